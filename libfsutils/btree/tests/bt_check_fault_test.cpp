// The B-tree checker finds each fault of a tree's structure: one damage of a
// sound hand-built tree per case.
#include "btree/tests/bt_test_host.h"

#include <gtest/gtest.h>

using namespace bttest;

namespace {

constexpr uint32_t NS = 512;

// Stores the value big-endian, most significant byte first: i = 0 shifts by 24, i = 3 by 0. The
// caller must keep at + 4 within the host's bytes, since nothing here checks it.
void set_u32(MemHost &host, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) host.bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// Last byte of the key of a leaf record: records are {u16 4, key, data}.
size_t key_low_byte(uint32_t node, uint32_t record) {
    // Keys are big-endian, so the low byte follows the two length bytes and three key bytes, at
    // offset 5. Records are 10 bytes each from offset 14: record 1 of a node has its low key byte
    // at 14 + 10 + 5 = 29. This holds only while data stays 4 bytes long.
    return size_t(node) * NS + 14 + 10 * record + 5;
}

// Bits run from the high end of each byte: node 12 is mask 0x08 in byte 249 of node 0. Being an
// XOR, it sets a clear bit and clears a set one.
void flip_map_bit(MemHost &host, uint32_t node) {
    host.bytes[248 + node / 8] ^= uint8_t(0x80 >> (node % 8));
}

TEST(BtCheckStructure, FindsEachFault) {
    struct Case {
        const char *name;
        void (*damage)(MemHost &, const BuiltTree &);
        const char *fault;
    };
    // The leaves hold 10-30, 40-60, 70-90 and 100-120, and the new key values are picked to break
    // one rule each. Turning 30 into 45 keeps its leaf ascending but passes the next leaf's 40;
    // turning 40 into 41 keeps all leaves in order but no longer equals the parent's key.
    const Case cases[] = {
        {"leaf height", [](MemHost &h, const BuiltTree &t) { h.bytes[t.leaves[1] * NS + 9] = 2; },
         "incorrect node height"},
        {"keys out of order in a node",
         [](MemHost &h, const BuiltTree &t) { h.bytes[key_low_byte(t.leaves[0], 1)] = 5; },
         "keys out of order in node"},
        {"key above the next leaf's keys",
         [](MemHost &h, const BuiltTree &t) { h.bytes[key_low_byte(t.leaves[0], 2)] = 45; },
         "leaf keys out of order across leaves"},
        {"index key other than the child's first key",
         [](MemHost &h, const BuiltTree &t) { h.bytes[key_low_byte(t.leaves[1], 0)] = 41; },
         "key mismatch"},
        {"forward link",
         [](MemHost &h, const BuiltTree &t) { set_u32(h, t.leaves[0] * NS, t.leaves[2]); },
         "key mismatch"},
        {"backward link",
         [](MemHost &h, const BuiltTree &t) { set_u32(h, t.leaves[2] * NS + 4, 0); },
         "sibling links"},
        {"first leaf",
         [](MemHost &h, const BuiltTree &t) {
             BTHeaderRec hdr = read_header(h);
             hdr.firstLeafNode = t.leaves[1];
             write_header(h, hdr);
         },
         "leftmost leaf node"},
        {"last leaf",
         [](MemHost &h, const BuiltTree &t) {
             BTHeaderRec hdr = read_header(h);
             hdr.lastLeafNode = t.leaves[2];
             write_header(h, hdr);
         },
         "rightmost leaf node"},
        {"leafRecords",
         [](MemHost &h, const BuiltTree &) {
             BTHeaderRec hdr = read_header(h);
             hdr.leafRecords++;
             write_header(h, hdr);
         },
         "leafRecords"},
        {"map bit of an unreachable node",
         [](MemHost &h, const BuiltTree &) {
             flip_map_bit(h, 12);
             BTHeaderRec hdr = read_header(h);
             // The count follows the newly set bit, so that the map and freeNodes still agree and
             // only the unreachable node is at fault.
             hdr.freeNodes--;
             write_header(h, hdr);
         },
         "map bits set for"},
        {"map bit of a leaf",
         [](MemHost &h, const BuiltTree &t) {
             flip_map_bit(h, t.leaves[3]);
             BTHeaderRec hdr = read_header(h);
             // Clearing the leaf's bit makes one more node look free, so the count rises with it.
             hdr.freeNodes++;
             write_header(h, hdr);
         },
         "allocated in b-tree map"},
        {"freeNodes",
         [](MemHost &h, const BuiltTree &) {
             BTHeaderRec hdr = read_header(h);
             // Here the map stays as it was, which leaves the count alone in disagreement.
             hdr.freeNodes--;
             write_header(h, hdr);
         },
         "freeNodes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemHost host;
        // Keys 10 .. 120: four leaves of three, two index nodes, a root.
        std::vector<uint32_t> keys;
        for (uint32_t k = 10; k <= 120; k += 10) keys.push_back(k);
        BuiltTree t = build_tree(host, NS, keys, 3, 2);
        ASSERT_EQ(t.depth, 3u);
        int error = 0;
        bt_tree *tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(check_tree(tree), "");
        // Closed before the damage, so that the second open starts from the changed bytes and not
        // from buffers cached by the first.
        EXPECT_EQ(bt_close(tree), 0);

        c.damage(host, t);
        tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        ASSERT_NE(tree, nullptr);
        std::string fault = check_tree(tree);
        EXPECT_NE(fault.find(c.fault), std::string::npos) << "checker said: " << fault;
        EXPECT_EQ(bt_close(tree), 0);
    }
}

} // namespace
