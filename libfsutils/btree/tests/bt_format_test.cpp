// Node format: bt_create's bytes, record layouts, the node check, bt_open.
#include "btree/btree_internal.h"
#include "btree/tests/bt_test_host.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace bttest;

namespace {

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

TEST(BTreeFormat, CreateWritesHeaderNodeByteForByte) {
    MemHost host;
    bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, 512, 10, 0x2, 4);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(bt_close(tree), 0);
    ASSERT_EQ(host.bytes.size(), 4u * 512);

    // Expected node 0, built by hand.
    std::vector<uint8_t> want(512, 0);
    uint8_t desc[14] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 3, 0, 0};
    std::memcpy(&want[0], desc, 14);
    uint8_t hdr[] = {
        0,    0,          // treeDepth
        0,    0,    0, 0, // rootNode
        0,    0,    0, 0, // leafRecords
        0,    0,    0, 0, // firstLeafNode
        0,    0,    0, 0, // lastLeafNode
        0x02, 0x00,       // nodeSize 512
        0,    10,         // maxKeyLength
        0,    0,    0, 4, // totalNodes
        0,    0,    0, 3, // freeNodes
        0,    0,          // reserved1
        0,    0,    0, 0, // clumpSize
        0,    0,          // btreeType, keyCompareType
        0,    0,    0, 2, // attributes
    };
    std::memcpy(&want[14], hdr, sizeof hdr);
    want[248] = 0x80;
    uint8_t offsets[] = {0x01, 0xf8, 0x00, 0xf8, 0x00, 0x78, 0x00, 0x0e}; // 504 248 120 14
    std::memcpy(&want[504], offsets, 8);
    EXPECT_EQ(std::vector<uint8_t>(host.bytes.begin(), host.bytes.begin() + 512), want);
}

TEST(BTreeFormat, CreateTable) {
    struct Case {
        uint32_t nodeSize, maxKey, attributes, total;
        uint32_t wantTotal, wantFree, wantAttributes, mapNodes;
    };
    const Case cases[] = {
        {512, 10, 0, 0, 1, 0, 0, 0},                  // zero counts as one node
        {4096, 40, 0x2, 30000, 30000, 29999, 0x2, 0}, // header map covers 30720
        {4096, 41, 0x2, 40000, 40000, 39998, 0x6, 1}, // one map node
        {512, 10, 0, 2048, 2048, 2047, 0, 0},
        {512, 10, 0, 2049, 2049, 2047, 0, 1},
        {512, 10, 0, 2048 + 3936 * 2 + 1, 2048 + 3936 * 2 + 1, 2048 + 3936 * 2 - 3, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nodeSize << "/" << c.total);
        MemHost host;
        bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, c.nodeSize, c.maxKey,
                                  c.attributes, c.total);
        ASSERT_NE(tree, nullptr);
        BTHeaderRec *h = bt_header(tree);
        EXPECT_EQ(h->totalNodes, c.wantTotal);
        EXPECT_EQ(h->freeNodes, c.wantFree);
        EXPECT_EQ(h->attributes, c.wantAttributes);
        ASSERT_EQ(bt_close(tree), 0);
        const uint8_t *n0 = host.bytes.data();
        EXPECT_EQ(be32(n0), c.mapNodes ? 1u : 0u) << "header fLink";
        // Map bits of node 0 and each map node, nothing else.
        const uint8_t *map = n0 + 248;
        for (uint32_t n = 0; n < 64; n++)
            EXPECT_EQ(bool(map[n / 8] & (0x80 >> (n % 8))), n <= c.mapNodes) << n;
        for (uint32_t m = 1; m <= c.mapNodes; m++) {
            const uint8_t *node = host.bytes.data() + size_t(m) * c.nodeSize;
            EXPECT_EQ(be32(node), m < c.mapNodes ? m + 1 : 0) << "fLink of " << m;
            EXPECT_EQ(be32(node + 4), 0u);
            EXPECT_EQ(int8_t(node[8]), 2);
            EXPECT_EQ(node[9], 0);
            EXPECT_EQ(be16(node + 10), 1);
            EXPECT_EQ(be16(node + c.nodeSize - 2), 14);
            EXPECT_EQ(be16(node + c.nodeSize - 4), c.nodeSize - 6);
            for (uint32_t i = 14; i < c.nodeSize - 6; i++) ASSERT_EQ(node[i], 0) << i;
        }
        // Node 0 of a later-created tree reopens cleanly.
        int error = 0;
        tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        ASSERT_NE(tree, nullptr) << error;
        // The last node's bit is where the map records place it: in the
        // header's map, or in the record of the map node that covers it.
        const uint32_t last = c.wantTotal - 1;
        if (last > c.mapNodes) {
            EXPECT_EQ(bt_node_is_allocated(tree, last), 0);
            EXPECT_EQ(bt_mark_node_allocated(tree, last), 0);
        }
        EXPECT_EQ(bt_close(tree), 0);
        if (last > c.mapNodes) {
            const uint32_t headerBits = c.nodeSize * 8 - 2048, nodeBits = c.nodeSize * 8 - 160;
            size_t at = 248 + last / 8;
            if (last >= headerBits) {
                const uint32_t n = last - headerBits;
                at = size_t(1 + n / nodeBits) * c.nodeSize + 14 + n % nodeBits / 8;
            }
            EXPECT_EQ(host.bytes[at], 0x80 >> (last % 8)) << "map byte of node " << last;
        }
    }
}

TEST(BTreeFormat, CreateFailsCleanly) {
    MemHost host;
    host.growFails = true;
    int64_t before = g_allocated;
    EXPECT_EQ(bt_create(&MemHost::callbacks, &host, compare_bytes, 512, 10, 0, 4), nullptr);
    host.growFails = false;
    host.failWriteOffset = 0;
    EXPECT_EQ(bt_create(&MemHost::callbacks, &host, compare_bytes, 512, 10, 0, 4), nullptr);
    EXPECT_EQ(g_allocated.load(), before);
}

// Record layouts: the engine's encoding against hand-made bytes, and the
// decoder's view of the same bytes.
TEST(BTreeFormat, RecordLayoutTable) {
    struct Case {
        const char *name;
        uint32_t attributes, maxKey, height;
        std::vector<uint8_t> key, data, want;
    };
    const std::vector<Case> cases = {
        // u8 length: pad when the key length is even.
        {"u8 even key", 0, 8, 1, {0xa1, 0xa2}, {0xd1, 0xd2}, {2, 0xa1, 0xa2, 0, 0xd1, 0xd2}},
        {"u8 odd key",
         0,
         8,
         1,
         {0xa1, 0xa2, 0xa3},
         {0xd1, 0xd2},
         {3, 0xa1, 0xa2, 0xa3, 0xd1, 0xd2}},
        {"u8 odd data", 0, 8, 1, {0xa1}, {0xd1}, {1, 0xa1, 0xd1, 0}},
        {"u8 index padded", 0, 4, 2, {0xa1}, {0, 0, 0, 7}, {4, 0xa1, 0, 0, 0, 0, 0, 0, 0, 7}},
        {"u8 index variable", 0x4, 4, 2, {0xa1}, {0, 0, 0, 7}, {1, 0xa1, 0, 0, 0, 7}},
        // u16 length: pad when the key length is odd.
        {"u16 odd key", 0x2, 8, 1, {0xa1}, {0xd1, 0xd2}, {0, 1, 0xa1, 0, 0xd1, 0xd2}},
        {"u16 even key", 0x2, 8, 1, {0xa1, 0xa2}, {0xd1}, {0, 2, 0xa1, 0xa2, 0xd1, 0}},
        {"u16 index padded",
         0x2,
         5,
         2,
         {0xa1},
         {0, 0, 0, 9},
         {0, 5, 0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
        {"u16 index variable",
         0x6,
         5,
         3,
         {0xa1, 0xa2},
         {0, 0, 0, 9},
         {0, 2, 0xa1, 0xa2, 0, 0, 0, 9}},
        // Fixed keys: no length field.
        {"fixed even", 0x8, 4, 1, {1, 2, 3, 4}, {0xd1, 0xd2}, {1, 2, 3, 4, 0xd1, 0xd2}},
        {"fixed odd", 0x8, 3, 1, {1, 2, 3}, {0xd1, 0xd2}, {1, 2, 3, 0, 0xd1, 0xd2}},
        {"fixed index", 0x8, 4, 2, {1, 2, 3, 4}, {0, 0, 0, 5}, {1, 2, 3, 4, 0, 0, 0, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemHost host;
        bt_tree *tree =
            bt_create(&MemHost::callbacks, &host, compare_bytes, 512, c.maxKey, c.attributes, 1);
        ASSERT_NE(tree, nullptr);
        uint8_t out[64] = {};
        uint32_t size = bt_encode_record(tree, c.height, out, c.key.data(), uint32_t(c.key.size()),
                                         c.data.data(), uint32_t(c.data.size()));
        EXPECT_EQ(size,
                  bt_record_size(tree, c.height, uint32_t(c.key.size()), uint32_t(c.data.size())));
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.want);
        bt_record_view v;
        ASSERT_EQ(tree->decoder(tree, c.want.data(), uint32_t(c.want.size()), &v), 0);
        std::vector<uint8_t> key(v.key, v.key + v.keyLength);
        std::vector<uint8_t> stored = c.key;
        if (c.height > 1 && !(c.attributes & 0x4)) stored.resize(c.maxKey, 0);
        if (c.attributes & 0x8) stored.resize(c.maxKey, 0);
        EXPECT_EQ(key, stored);
        std::vector<uint8_t> data(v.data, v.data + v.dataLength);
        std::vector<uint8_t> wantData = c.data;
        if (wantData.size() & 1) wantData.push_back(0); // the pad is part of the data
        EXPECT_EQ(data, wantData);
        EXPECT_EQ(bt_close(tree), 0);
    }
}

TEST(BTreeFormat, DecoderRefusesLengthsPastTheRecord) {
    MemHost host;
    bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, 512, 8, 0x2, 1);
    bt_record_view v;
    const uint8_t past[] = {0, 5, 1, 2};          // key of 5 in a 4-byte record
    const uint8_t tooLong[] = {0, 9, 1, 2, 3, 4}; // above maxKeyLength
    const uint8_t empty[] = {0};                  // no room for the length field
    EXPECT_LT(tree->decoder(tree, past, sizeof past, &v), 0);
    EXPECT_LT(tree->decoder(tree, tooLong, sizeof tooLong, &v), 0);
    EXPECT_LT(tree->decoder(tree, empty, sizeof empty, &v), 0);
    EXPECT_EQ(bt_close(tree), 0);
}

// Every message of the node check, each from a crafted node.
TEST(BTreeFormat, NodeCheckMessages) {
    const uint32_t NS = 512;
    MemHost host;
    bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, NS, 8, 0x2, 16);
    ASSERT_NE(tree, nullptr);
    auto leaf = [&] { return make_node(NS, -1, 1, 0, 0, {big_key_record({1, 2}, {3, 4})}); };
    struct Case {
        const char *name;
        uint32_t number;
        std::vector<uint8_t> node;
        std::string message;
    };
    std::vector<Case> cases;
    {
        auto n = std::vector<uint8_t>(host.bytes.begin(), host.bytes.begin() + NS);
        n[9] = 1; // height of the header node
        cases.push_back({"header", 0, n,
                         "bad BTree header node { fLink = 0, bLink = 0, kind = 1, height = 1, "
                         "numRecords = 3, reserved = 0 }\n"});
    }
    {
        auto n = leaf();
        n[8] = 3;
        cases.push_back({"kind", 5, n, "ERROR: Unknown node type 3 in node 5.\n"});
    }
    {
        auto n = leaf();
        n[NS - 1] = 16;
        cases.push_back({"first", 5, n, "ERROR: First record pointer 16 != 14 in node 5.\n"});
    }
    {
        auto n = make_node(NS, -1, 1, 16, 0, {});
        cases.push_back(
            {"flink", 5, n, "ERROR: Node 5's fLink is out of range (16, node count 16).\n"});
    }
    {
        auto n = make_node(NS, -1, 1, 0, 99, {});
        cases.push_back(
            {"blink", 5, n, "ERROR: Node 5's bLink is out of range (99, node count 16).\n"});
    }
    {
        auto n = leaf();
        n[13] = 1;
        cases.push_back(
            {"reserved", 5, n, "ERROR: Node 5's reserved field is set to 00000001 (non-zero).\n"});
    }
    const std::string damaged = "ERROR: Node 5 is damaged.  Run a repair utility.\n";
    {
        auto n = leaf();
        n[NS - 4] = 0x01; // free-space offset 0x100 + old: inside the offset table
        n[NS - 3] = 0xff;
        cases.push_back({"offset past table", 5, n, damaged});
    }
    {
        auto n =
            make_node(NS, -1, 1, 0, 0, {big_key_record({1}, {2, 3}), big_key_record({4}, {5, 6})});
        n[NS - 4] = 0; // record 1 starts before record 0
        n[NS - 3] = 10;
        cases.push_back({"descending", 5, n, damaged});
    }
    {
        auto n = leaf();
        n[10] = 0xff; // numRecords 65535: the table would wrap
        n[11] = 0xff;
        cases.push_back({"count", 5, n, damaged});
    }
    {
        auto n = leaf();
        n[14] = 0;
        n[15] = 200; // key length past the record
        cases.push_back({"key length", 5, n, damaged});
    }
    {
        auto n = make_node(NS, 0, 2, 0, 0, {big_key_record({1, 2}, {0, 1})});
        cases.push_back({"short index data", 5, n, damaged});
    }
    {
        auto n = make_node(NS, 2, 0, 0, 0, {std::vector<uint8_t>(NS - 24, 0)});
        cases.push_back({"map", 5, n, "ERROR: Map node 5 is invalid.  Run a repair utility.\n"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.clearStats();
        EXPECT_EQ(bt_check_node_internal(tree, c.node.data(), c.number), -1);
        EXPECT_TRUE(host.logged(c.message)) << (host.logs.empty() ? "" : host.logs.back());
        // The same node on disk cannot be read through the buffer layer.
        if (c.number != 0) {
            std::memcpy(host.bytes.data() + size_t(c.number) * NS, c.node.data(), NS);
            bt_set_error(tree, 0);
            EXPECT_EQ(bt_get_buffer(tree, c.number), nullptr);
            EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_BAD_NODE));
            bt_invalidate_buffers(tree);
        }
    }
    // Sound nodes pass: a leaf, an empty node, a map node as the engine writes it.
    EXPECT_EQ(bt_check_node_internal(tree, leaf().data(), 5), 0);
    EXPECT_EQ(bt_check_node_internal(tree, make_node(NS, 0, 2, 0, 0, {}).data(), 5), 0);
    auto map = make_node(NS, 2, 0, 0, 0, {std::vector<uint8_t>(NS - 20, 0)});
    EXPECT_EQ(bt_check_node_internal(tree, map.data(), 5), 0);
    EXPECT_EQ(bt_close(tree), 0);
}

// The per-record part of the node check in every layout, for leaves and
// index nodes, with the faulty record first, in the middle and last.
TEST(BTreeFormat, NodeCheckRecordsInEveryLayout) {
    const uint32_t NS = 512, MAX_KEY = 4;
    enum Layout { U8, U16, FIXED };
    // A record as stored: length field saying `declared`, the key bytes,
    // the pad byte, then the data.
    auto record = [](Layout layout, uint32_t declared, uint32_t keyBytes, uint32_t dataBytes) {
        std::vector<uint8_t> r;
        if (layout == U8) r.push_back(uint8_t(declared));
        if (layout == U16) {
            r.push_back(uint8_t(declared >> 8));
            r.push_back(uint8_t(declared));
        }
        r.insert(r.end(), keyBytes, 0x41);
        if (r.size() & 1) r.push_back(0);
        r.insert(r.end(), dataBytes, 0x07);
        return r;
    };
    struct Case {
        const char *name;
        bool index;
        uint32_t declared, keyBytes, dataBytes; // the record under test
        bool sound, fixedSound;                 // with a length field; with fixed-size keys
    };
    const Case cases[] = {
        {"longest key", false, MAX_KEY, MAX_KEY, 2, true, true},
        {"key without data", false, 3, 3, 0, true, true}, // fixed: 3 bytes and a pad
        {"key above maxKeyLength", false, MAX_KEY + 1, MAX_KEY + 1, 2, false, true},
        {"key past the record", false, 3, 1, 0, false, false},
        {"index record", true, MAX_KEY, MAX_KEY, 4, true, true},
        {"index child cut short", true, MAX_KEY, MAX_KEY, 3, false, false},
    };
    for (Layout layout : {U8, U16, FIXED}) {
        const uint32_t attributes = layout == U8 ? 0 : layout == U16 ? 0x6 : 0x8;
        MemHost host;
        bt_tree *tree =
            bt_create(&MemHost::callbacks, &host, compare_bytes, NS, MAX_KEY, attributes, 16);
        ASSERT_NE(tree, nullptr);
        const auto good = record(layout, MAX_KEY, MAX_KEY, 4);
        for (const Case &c : cases) {
            for (uint32_t at = 0; at < 3; at++) {
                SCOPED_TRACE(std::string(c.name) + ", layout " + std::to_string(layout) +
                             ", record " + std::to_string(at));
                std::vector<std::vector<uint8_t>> records(3, good);
                records[at] = record(layout, c.declared, c.keyBytes, c.dataBytes);
                auto node = make_node(NS, c.index ? 0 : -1, c.index ? 2 : 1, 0, 0, records);
                const bool sound = layout == FIXED ? c.fixedSound : c.sound;
                EXPECT_EQ(bt_check_node_internal(tree, node.data(), 5), sound ? 0 : -1);
            }
        }
        EXPECT_EQ(bt_close(tree), 0);
    }
}

// Offsets are checked eight at a time and then one by one: a fault in any
// record of a node with many records, in either part, fails the check.
TEST(BTreeFormat, NodeCheckOffsetsOfManyRecords) {
    const uint32_t NS = 512, COUNT = 21;
    MemHost host;
    bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, NS, 8, 0x6, 16);
    ASSERT_NE(tree, nullptr);
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t i = 0; i < COUNT; i++) records.push_back(big_key_record({uint8_t(i)}, {1, 2}));
    const auto sound = make_node(NS, -1, 1, 0, 0, records);
    EXPECT_EQ(bt_check_node_internal(tree, sound.data(), 5), 0);
    const uint32_t tableStart = NS - 2 * (COUNT + 1);
    for (uint32_t k = 1; k <= COUNT; k++) {
        SCOPED_TRACE("offset " + std::to_string(k));
        auto node = sound;
        uint8_t *slot = node.data() + NS - 2 * (k + 1);
        const uint32_t before = be16(slot + 2);
        // Below the record before it.
        slot[0] = uint8_t((before - 1) >> 8);
        slot[1] = uint8_t(before - 1);
        EXPECT_EQ(bt_check_node_internal(tree, node.data(), 5), -1);
        // Past the start of the offset table.
        slot[0] = uint8_t((tableStart + 1) >> 8);
        slot[1] = uint8_t(tableStart + 1);
        EXPECT_EQ(bt_check_node_internal(tree, node.data(), 5), -1);
        // Equal to it: the record before is empty, with no room for its key.
        slot[0] = uint8_t(before >> 8);
        slot[1] = uint8_t(before);
        EXPECT_EQ(bt_check_node_internal(tree, node.data(), 5), -1);
    }
    EXPECT_EQ(bt_close(tree), 0);
}

TEST(BTreeFormat, OpenFailures) {
    {
        MemHost host; // shorter than 512 bytes
        host.bytes.assign(100, 0);
        int error = 0;
        EXPECT_EQ(bt_open(&MemHost::callbacks, &host, compare_bytes, &error), nullptr);
        EXPECT_EQ(error, 5);
    }
    {
        MemHost host;
        host.bytes.assign(1024, 0);
        host.bytes[32] = 1; // node size 256
        int error = 0;
        EXPECT_EQ(bt_open(&MemHost::callbacks, &host, compare_bytes, &error), nullptr);
        EXPECT_EQ(error, 9);
        EXPECT_TRUE(host.logged("bt_open: probably not a BTree file (node size: 256)"));
    }
    {
        // Node 0 with a node size other than the one read at open: the first
        // 512 bytes say 1024 but node 0 read at that size says 512.
        MemHost host;
        bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, 1024, 8, 0, 4);
        EXPECT_EQ(bt_close(tree), 0);
        host.bytes[32] = 0x02;
        host.bytes[33] = 0x00;
        int error = 0;
        EXPECT_EQ(bt_open(&MemHost::callbacks, &host, compare_bytes, &error), nullptr);
        EXPECT_EQ(error, 9);
    }
    {
        // A node 0 that cannot be read whole.
        MemHost host;
        bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, 4096, 8, 0, 1);
        EXPECT_EQ(bt_close(tree), 0);
        host.bytes.resize(2048);
        int error = 0;
        EXPECT_EQ(bt_open(&MemHost::callbacks, &host, compare_bytes, &error), nullptr);
        EXPECT_EQ(error, 5);
    }
    {
        MemHost host;
        bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, 512, 8, 0, 4);
        EXPECT_EQ(bt_close(tree), 0);
        host.bytes[12] = 1; // reserved
        int error = 0;
        EXPECT_EQ(bt_open(&MemHost::callbacks, &host, compare_bytes, &error), nullptr);
        EXPECT_EQ(error, 9);
        g_fail_alloc_from = sizeof(bt_tree);
        host.bytes[12] = 0;
        EXPECT_EQ(bt_open(&MemHost::callbacks, &host, compare_bytes, &error), nullptr);
        g_fail_alloc_from = 0;
        EXPECT_EQ(error, 12);
    }
}

TEST(BTreeFormat, CloseReturnsHostResult) {
    MemHost host;
    host.closeResult = 42;
    bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, 512, 8, 0, 4);
    EXPECT_EQ(bt_close(tree), 42);
    EXPECT_EQ(host.closeCalls, 1);
}

TEST(BTreeFormat, StoreHeaderRoundTrips) {
    MemHost host;
    bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, 512, 8, 0, 4);
    BTHeaderRec *h = bt_header(tree);
    h->clumpSize = 0x12345678;
    h->reserved3[15] = 0xdeadbeef;
    bt_store_header(tree);
    EXPECT_EQ(bt_flush_header(tree), 0);
    EXPECT_EQ(read_header(host).clumpSize, 0x12345678u);
    EXPECT_EQ(read_header(host).reserved3[15], 0xdeadbeefu);
    EXPECT_EQ(bt_close(tree), 0);
}

TEST(BTreeFormat, AssertionHook) {
    MemHost host;
    EXPECT_DEATH(bt_create(&MemHost::callbacks, &host, compare_bytes, 256, 8, 0, 4),
                 "Assertion .*nodeSize.* failed in bt_create");
}

} // namespace
