// The rebuild of a torn tree from its leaf nodes, on hand-built trees torn
// as a cut or a hostile image leaves them: every record comes back once,
// stale nodes stay out, and lying links and counts end the scan.
#include "btree/btree_internal.h"
#include "btree/tests/bt_test_host.h"
#include "libfsutils/btree/bt_check.h"
#include "libfsutils/btree/bt_leaf_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace bttest;

namespace {

constexpr uint32_t kNodeSize = 512;
constexpr uint32_t kFree = 60; // a node the map leaves free (all zeros)

uint8_t *node_of(MemHost &host, uint32_t n) {
    return host.bytes.data() + uint64_t(n) * kNodeSize;
}

// The data of every record of a stored leaf changed: a copy that is not
// the one in use.
void change_data(MemHost &host, uint32_t n) {
    uint8_t *node = node_of(host, n);
    for (uint32_t i = 0; i < bt_node_nrecs(node); i++)
        node[bt_offset(node, kNodeSize, i) + 6] ^= 0xFF;
}

struct Tear {
    const char *what;
    std::function<void(MemHost &, const BuiltTree &)> apply;
    uint32_t duplicates;
};

const Tear kTears[] = {
    {"root zeroed",
     [](MemHost &h, const BuiltTree &t) { std::memset(node_of(h, t.root), 0, kNodeSize); }, 0},
    {"an index record pointing at a free node",
     [](MemHost &h, const BuiltTree &t) {
         uint8_t *root = node_of(h, t.root);
         bt_put32(root + bt_offset(root, kNodeSize, 3) - 4, kFree); // record 2's child
     },
     0},
    {"leaf links that loop",
     [](MemHost &h, const BuiltTree &t) {
         bt_set_flink(node_of(h, t.leaves[3]), t.leaves[1]);
         bt_set_blink(node_of(h, t.leaves[1]), t.leaves[3]);
         bt_set_flink(node_of(h, t.leaves[5]), t.leaves[5]);
     },
     0},
    {"a stale copy of a leaf in a free node, linked from no leaf",
     [](MemHost &h, const BuiltTree &t) {
         std::memcpy(node_of(h, kFree), node_of(h, t.leaves[2]), kNodeSize);
         change_data(h, kFree);
         std::memset(node_of(h, t.root), 0, kNodeSize);
     },
     0},
    {"a split cut before the old leaf was rewritten: its copy linked after it",
     [](MemHost &h, const BuiltTree &t) {
         const uint32_t leaf = t.leaves[2], next = t.leaves[3];
         std::memcpy(node_of(h, kFree), node_of(h, leaf), kNodeSize);
         change_data(h, kFree); // the search finds the old leaf: its copies stay
         bt_set_flink(node_of(h, kFree), next);
         bt_set_blink(node_of(h, kFree), leaf);
         bt_set_flink(node_of(h, leaf), kFree);
         bt_set_blink(node_of(h, next), kFree);
     },
     6},
    // One damaged byte of a leaf's descriptor or offset table: its records
    // are taken by their offsets and keys.
    {"the first leaf's height byte damaged",
     [](MemHost &h, const BuiltTree &t) { node_of(h, t.leaves.front())[9] = 2; }, 0},
    {"a middle leaf's kind byte damaged",
     [](MemHost &h, const BuiltTree &t) { node_of(h, t.leaves[t.leaves.size() / 2])[8] = 0x7F; },
     0},
    {"two record offsets of the last leaf swapped",
     [](MemHost &h, const BuiltTree &t) {
         uint8_t *leaf = node_of(h, t.leaves.back());
         std::swap_ranges(leaf + kNodeSize - 2, leaf + kNodeSize, leaf + kNodeSize - 4);
     },
     0},
    {"a header counting far more nodes than the file holds",
     [](MemHost &h, const BuiltTree &) {
         BTHeaderRec header = read_header(h);
         header.totalNodes = 0x7FFFFFF0;
         header.rootNode = kFree;
         write_header(h, header);
     },
     0},
};

TEST(LeafRebuild, EveryRecordComesBackOnceFromATornTree) {
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; k <= 60; k++) keys.push_back(k * 10);
    for (const Tear &t : kTears) {
        SCOPED_TRACE(t.what);
        MemHost host;
        const BuiltTree built = build_tree(host, kNodeSize, keys, 6, 4, 64);
        ASSERT_EQ(built.depth, 3u);
        Records expected;
        {
            int error = 0;
            bt_tree *sound = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
            ASSERT_NE(sound, nullptr);
            expected = records_of(sound);
            ASSERT_EQ(bt_node_is_allocated(sound, kFree), 0);
            ASSERT_EQ(bt_close(sound), 0);
        }
        ASSERT_EQ(expected.size(), keys.size());
        t.apply(host, built);
        const uint32_t fileNodes = uint32_t(host.bytes.size() / kNodeSize);
        int error = 0;
        bt_tree *torn = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        ASSERT_NE(torn, nullptr);
        EXPECT_NE(bt_check_structure(torn), BT_CHECK_OK);

        MemHost fresh_host;
        const BTHeaderRec h = read_header(host);
        bt_tree *fresh = bt_create(&MemHost::callbacks, &fresh_host, compare_bytes, kNodeSize,
                                   h.maxKeyLength, h.attributes, 1);
        ASSERT_NE(fresh, nullptr);
        bt_leaf_rebuild_stats stats{};
        ASSERT_EQ(bt_rebuild_from_leaves(torn, fresh, fileNodes, &stats), 0);
        EXPECT_EQ(stats.records, keys.size());
        EXPECT_EQ(stats.duplicates, t.duplicates);
        EXPECT_TRUE(records_of(fresh) == expected);
        EXPECT_EQ(check_tree(fresh), "");
        EXPECT_EQ(bt_close(fresh), 0);
        (void)bt_close(torn);
    }
}

// A leaf whose keys are out of order holds a damaged key, not the trace of
// a cut: the rebuild refuses rather than bring it back under that key.
TEST(LeafRebuild, ALeafWithKeysOutOfOrderIsRefused) {
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; k <= 30; k++) keys.push_back(k * 10);
    MemHost host;
    const BuiltTree built = build_tree(host, kNodeSize, keys, 6, 4, 64);
    uint8_t *leaf = node_of(host, built.leaves[1]);
    leaf[bt_offset(leaf, kNodeSize, 1) + 5] = 0xFF; // its second key's last byte
    int error = 0;
    bt_tree *torn = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
    ASSERT_NE(torn, nullptr);
    MemHost fresh_host;
    const BTHeaderRec h = read_header(host);
    bt_tree *fresh = bt_create(&MemHost::callbacks, &fresh_host, compare_bytes, kNodeSize,
                               h.maxKeyLength, h.attributes, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(bt_rebuild_from_leaves(torn, fresh, uint32_t(host.bytes.size() / kNodeSize), nullptr),
              -1);
    EXPECT_EQ(bt_header(fresh)->leafRecords, 0u);
    (void)bt_close(fresh);
    (void)bt_close(torn);
}

// A damaged leaf whose records cannot all be read, or that its owner calls
// invalid, refuses the rebuild: the records it holds are never left out.
bool no_record_valid(const void *, uint32_t, const void *, uint32_t) {
    return false;
}

TEST(LeafRebuild, ADamagedLeafWhoseRecordsCannotAllBeReadIsRefused) {
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; k <= 30; k++) keys.push_back(k * 10);
    struct Case {
        std::function<void(uint8_t *)> damage; // besides its kind byte
        bt_record_check valid;
    };
    const Case cases[] = {
        {[](uint8_t *leaf) { bt_put16(leaf + kNodeSize - 4, kNodeSize - 8); }, nullptr},
        {[](uint8_t *leaf) { bt_put16(leaf + kNodeSize - 4, bt_offset(leaf, kNodeSize, 0)); },
         nullptr},
        {[](uint8_t *) {}, no_record_valid},
    };
    for (const Case &c : cases) {
        MemHost host;
        const BuiltTree built = build_tree(host, kNodeSize, keys, 6, 4, 64);
        uint8_t *leaf = node_of(host, built.leaves[1]);
        leaf[8] = 0x7F; // its kind
        c.damage(leaf);
        int error = 0;
        bt_tree *torn = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        ASSERT_NE(torn, nullptr);
        MemHost fresh_host;
        const BTHeaderRec h = read_header(host);
        bt_tree *fresh = bt_create(&MemHost::callbacks, &fresh_host, compare_bytes, kNodeSize,
                                   h.maxKeyLength, h.attributes, 1);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(bt_rebuild_from_leaves(torn, fresh, uint32_t(host.bytes.size() / kNodeSize),
                                         nullptr, c.valid),
                  -1);
        (void)bt_close(fresh);
        (void)bt_close(torn);
    }
}

// A node the device cannot give may be a leaf whose records nobody knows:
// the scan and the rebuild stop there instead of passing over it as a node
// that is no leaf. The node's kind does not matter; a free node too.
int count_record(void *context, uint32_t, const void *, uint32_t, const void *, uint32_t) {
    ++*static_cast<int *>(context);
    return 0;
}

TEST(LeafRebuild, ANodeThatCannotBeReadStopsTheScanAndTheRebuild) {
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; k <= 30; k++) keys.push_back(k * 10);
    MemHost sound_host;
    const BuiltTree built = build_tree(sound_host, kNodeSize, keys, 6, 4, 64);
    const struct {
        const char *what;
        uint32_t node;
    } kUnreadable[] = {{"a leaf", built.leaves[2]}, {"a free node", kFree}};
    for (const auto &u : kUnreadable) {
        SCOPED_TRACE(u.what);
        MemHost host;
        host.bytes = sound_host.bytes;
        const uint32_t fileNodes = uint32_t(host.bytes.size() / kNodeSize);
        int error = 0;
        bt_tree *tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        ASSERT_NE(tree, nullptr);
        int records = 0;
        ASSERT_EQ(bt_scan_leaf_nodes(tree, fileNodes, count_record, &records), 0);
        EXPECT_EQ(records, int(keys.size()));

        host.failReadOffset = int64_t(u.node) * kNodeSize;
        EXPECT_EQ(bt_scan_leaf_nodes(tree, fileNodes, count_record, &records), -1);
        MemHost fresh_host;
        const BTHeaderRec h = read_header(host);
        bt_tree *fresh = bt_create(&MemHost::callbacks, &fresh_host, compare_bytes, kNodeSize,
                                   h.maxKeyLength, h.attributes, 1);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(bt_rebuild_from_leaves(tree, fresh, fileNodes, nullptr), -1);
        EXPECT_EQ(bt_header(fresh)->leafRecords, 0u);
        const std::string told = "Node " + std::to_string(u.node) + " could not be read";
        EXPECT_TRUE(std::any_of(host.logs.begin(), host.logs.end(),
                                [&](const std::string &l) { return l.rfind(told, 0) == 0; }));
        (void)bt_close(fresh);
        (void)bt_close(tree);
    }
}

} // namespace
