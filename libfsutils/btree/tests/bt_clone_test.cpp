// Compaction in place and the clone into a fresh tree, on in-memory trees
// with small and large nodes.
#include "btree/btree_internal.h"
#include "btree/tests/bt_test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace bttest;

namespace {

struct Tree {
    MemHost host;
    bt_tree *tree;
    explicit Tree(uint32_t nodeSize) {
        tree = bt_create(&MemHost::callbacks, &host, compare_bytes, nodeSize, 32,
                         kBTBigKeysMask | kBTVariableIndexKeysMask, 1);
    }
    ~Tree() { EXPECT_EQ(bt_close(tree), 0); }
    int insert(uint32_t k, uint32_t dataLength) {
        auto key = key32(k);
        std::vector<uint8_t> data(dataLength, uint8_t(k));
        return bt_insert_record_unsafe(tree, key.data(), 4, data.data(), dataLength);
    }
    int remove(uint32_t k) {
        auto key = key32(k);
        return bt_delete_record_unsafe(tree, key.data(), 4);
    }
};

// Per level from the root down, the record counts of its nodes in sibling
// order; and the highest node number met.
struct Shape {
    std::vector<std::vector<uint32_t>> levels;
    uint32_t highest = 0;
    bool operator==(const Shape &o) const { return levels == o.levels; }
};

Shape shape_of(bt_tree *tree) {
    Shape s;
    uint32_t node = bt_header(tree)->rootNode;
    while (node) {
        std::vector<uint32_t> counts;
        uint32_t first = node, child = 0;
        for (uint32_t n = first; n;) {
            uint8_t *bytes = bt_get_buffer(tree, n);
            if (!bytes) return s;
            s.highest = std::max(s.highest, n);
            counts.push_back(bt_node_nrecs(bytes));
            if (n == first && bt_node_kind(bytes) == kBTIndexNode) {
                bt_iterator it;
                bti_stack_init(&it, tree);
                if (bti_goto_record(&it, n, 0) < 0) ADD_FAILURE() << "node " << n;
                uint32_t length = 0;
                auto *d = static_cast<const uint8_t *>(bti_data(&it, &length));
                child = d ? bt_get32(d) : 0;
                bti_stack_cleanup_abc(&it);
            }
            uint32_t next = bt_node_flink(bytes);
            bt_release_buffer(tree, bytes);
            n = next;
        }
        s.levels.push_back(counts);
        node = child;
    }
    return s;
}

// The map chain's node numbers after the header.
std::vector<uint32_t> map_chain(bt_tree *tree) {
    std::vector<uint32_t> chain;
    uint8_t *bytes = bt_get_buffer(tree, 0);
    uint32_t n = bt_node_flink(bytes);
    bt_release_buffer(tree, bytes);
    while (n && chain.size() < 1000) {
        chain.push_back(n);
        bytes = bt_get_buffer(tree, n);
        n = bt_node_flink(bytes);
        bt_release_buffer(tree, bytes);
    }
    return chain;
}

// A tree grown by random inserts and thinned by random deletions.
void fill(Tree &t, uint32_t count, uint32_t dataLength, uint32_t keepOneIn, uint32_t seed) {
    std::vector<uint32_t> keys(count);
    for (uint32_t i = 0; i < count; i++) keys[i] = i * 3 + 1;
    std::mt19937 rng(seed);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (uint32_t k : keys) ASSERT_EQ(t.insert(k, dataLength), 0);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (uint32_t i = 0; i < count; i++)
        if (i % keepOneIn) {
            ASSERT_EQ(t.remove(keys[i]), 0);
        }
}

struct Stopper {
    uint32_t stopAt; // the call that answers 0 (0: never)
    uint32_t calls = 0;
    uint32_t lastTotal = 0;
};
int stop_at(void *context, uint32_t total, uint32_t) {
    auto *s = static_cast<Stopper *>(context);
    s->lastTotal = total;
    return ++s->calls != s->stopAt;
}

TEST(BTreeCompact, MovesEveryNodeBelowTheUsedCountKeepingRecordsAndShape) {
    struct Case {
        uint32_t nodeSize, count, dataLength, keepOneIn;
    };
    // 512-byte nodes of many records make map nodes; 4 KiB nodes a deep
    // header map; keeping every record gives a tree with nothing to move.
    for (const Case &c : {Case{512, 9000, 40, 3}, Case{4096, 6000, 100, 4}, Case{512, 300, 8, 1},
                          Case{512, 2000, 40, 1000}}) {
        SCOPED_TRACE(testing::Message() << c.nodeSize << " " << c.count << " " << c.keepOneIn);
        Tree t(c.nodeSize);
        fill(t, c.count, c.dataLength, c.keepOneIn, c.count);
        ASSERT_EQ(check_tree(t.tree), "");
        const Records before = records_of(t.tree);
        const Shape shapeBefore = shape_of(t.tree);
        BTHeaderRec *h = bt_header(t.tree);
        const uint32_t used = h->totalNodes - h->freeNodes;
        const uint32_t compacted = bt_compacted_node_count(t.tree);
        EXPECT_LE(compacted, used);
        EXPECT_EQ(bt_compacted_size(t.tree), uint64_t(compacted) * c.nodeSize);
        Stopper progress{0};
        ASSERT_EQ(bt_compact(t.tree, &progress, stop_at), 0) << bt_error(t.tree);
        EXPECT_EQ(progress.lastTotal, used);
        EXPECT_EQ(check_tree(t.tree), "");
        h = bt_header(t.tree);
        EXPECT_EQ(h->totalNodes, used);
        EXPECT_EQ(records_of(t.tree), before);
        const Shape shapeAfter = shape_of(t.tree);
        EXPECT_EQ(shapeAfter, shapeBefore);
        EXPECT_LT(shapeAfter.highest, used);
        // The chain keeps only the map nodes the shorter tree needs.
        const std::vector<uint32_t> chain = map_chain(t.tree);
        EXPECT_LE(bt_map_coverage(c.nodeSize, used) - (uint64_t(c.nodeSize) * 8 - 2048),
                  uint64_t(chain.size()) * (c.nodeSize * 8 - 160));
        for (uint32_t m : chain) EXPECT_LT(m, used);
        if (!chain.empty()) {
            EXPECT_LT(uint64_t(c.nodeSize) * 8 - 2048 +
                          uint64_t(chain.size() - 1) * (c.nodeSize * 8 - 160),
                      used);
        }
        // The shorter tree still takes new records.
        ASSERT_EQ(t.insert(3 * c.count + 7, c.dataLength), 0);
        EXPECT_EQ(check_tree(t.tree), "");
    }
}

TEST(BTreeCompact, AStopKeepsTheCountsAndLeavesASoundTree) {
    // Each stop point of a thinned tree: at once, inside the index walk and
    // late in the walk.
    for (uint32_t stopAt : {1u, 2u, 5u, 40u, 300u}) {
        SCOPED_TRACE(stopAt);
        Tree t(512);
        fill(t, 4000, 40, 3, 7);
        const Records before = records_of(t.tree);
        const Shape shapeBefore = shape_of(t.tree);
        BTHeaderRec *h = bt_header(t.tree);
        const uint32_t total = h->totalNodes, free = h->freeNodes;
        const std::vector<uint32_t> chain = map_chain(t.tree);
        Stopper progress{stopAt};
        ASSERT_EQ(bt_compact(t.tree, &progress, stop_at), 0);
        EXPECT_EQ(progress.calls, stopAt);
        h = bt_header(t.tree);
        EXPECT_EQ(h->totalNodes, total);
        EXPECT_EQ(h->freeNodes, free);
        EXPECT_EQ(map_chain(t.tree).size(), chain.size());
        EXPECT_EQ(check_tree(t.tree), "");
        EXPECT_EQ(records_of(t.tree), before);
        EXPECT_EQ(shape_of(t.tree), shapeBefore);
        // A later full run finishes the job.
        ASSERT_EQ(bt_compact(t.tree, nullptr, nullptr), 0);
        EXPECT_EQ(check_tree(t.tree), "");
        EXPECT_EQ(records_of(t.tree), before);
    }
}

TEST(BTreeCompact, EmptyTreesAndFailures) {
    {
        // No root: only the map chain is walked and the tree cut.
        Tree t(512);
        ASSERT_EQ(bt_extend_tree(t.tree, 5000), 0);
        ASSERT_EQ(map_chain(t.tree).size(), 1u);
        // The header and the map node (at node 2048) are in use; the map
        // node is surplus and lies beyond the two used nodes.
        ASSERT_EQ(bt_compacted_node_count(t.tree), 2u);
        ASSERT_EQ(bt_compact(t.tree, nullptr, nullptr), 0);
        EXPECT_EQ(map_chain(t.tree).size(), 0u);
        EXPECT_EQ(bt_header(t.tree)->totalNodes, 2u);
        EXPECT_EQ(bt_header(t.tree)->freeNodes, 1u);
        EXPECT_EQ(check_tree(t.tree), "");
    }
    {
        // A node that cannot be read: -1 with the compaction's error bit, and
        // the nodes moved so far leave a sound tree.
        Tree t(512);
        fill(t, 3000, 40, 3, 9);
        const Records before = records_of(t.tree);
        const uint32_t lastLeaf = bt_header(t.tree)->lastLeafNode;
        ASSERT_EQ(bt_flush(t.tree), 0);
        bt_invalidate_buffers(t.tree);
        t.host.failReadOffset = int64_t(lastLeaf) * 512;
        EXPECT_EQ(bt_compact(t.tree, nullptr, nullptr), -1);
        EXPECT_EQ(bt_error(t.tree) & 0xf000u, 0x4000u);
        t.host.failReadOffset = -1;
        bt_set_error(t.tree, 0);
        EXPECT_EQ(check_tree(t.tree), "");
        EXPECT_EQ(records_of(t.tree), before);
    }
}

// Clone hooks: keys are 4-byte big-endian numbers.
uint32_t key_value(const void *key) {
    return bt_get32(static_cast<const uint8_t *>(key));
}
int skip_odd(void *, bt_tree *, bt_tree *, const void *key, uint32_t, const void *, uint32_t) {
    return key_value(key) % 2 == 0;
}
uint32_t add_million(void *, void *key, uint32_t length) {
    bt_put32(static_cast<uint8_t *>(key), key_value(key) + 1000000);
    return length;
}
struct Inserted {
    std::vector<uint32_t> keys;
    uint32_t failAt = ~0u;
};
int note_inserted(void *context, bt_tree *, const void *key, uint32_t, const void *, uint32_t) {
    auto *n = static_cast<Inserted *>(context);
    n->keys.push_back(key_value(key));
    return n->keys.size() == n->failAt ? -1 : 0;
}

TEST(BTreeClone, CopiesEveryRecordIntoAFreshTree) {
    for (uint32_t nodeSize : {512u, 4096u}) {
        SCOPED_TRACE(nodeSize);
        Tree source(nodeSize), destination(nodeSize);
        fill(source, 3000, 30, 2, 3);
        uint8_t *node = bt_get_buffer(source.tree, 0);
        std::memset(node + BT_NODE_DESCRIPTOR_SIZE + BT_HEADER_RECORD_SIZE, 0x5a, 16);
        bt_mark_buffer_dirty(source.tree, node);
        bt_release_buffer(source.tree, node);
        Stopper progress{0};
        ASSERT_EQ(bt_clone(source.tree, destination.tree, &progress, nullptr, nullptr, nullptr,
                           stop_at, 1),
                  0);
        EXPECT_EQ(progress.calls, bt_header(source.tree)->leafRecords);
        EXPECT_EQ(records_of(destination.tree), records_of(source.tree));
        EXPECT_EQ(check_tree(destination.tree), "");
        EXPECT_EQ(bt_header_user_record(destination.tree)[15], 0x5a);
        // Inserted in key order the new tree is dense: no more nodes than
        // the compacted source.
        const BTHeaderRec *h = bt_header(destination.tree);
        EXPECT_LE(h->totalNodes - h->freeNodes, bt_compacted_node_count(source.tree));
    }
    Tree empty(512), into(512);
    EXPECT_EQ(bt_clone(empty.tree, into.tree, nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(bt_header(into.tree)->leafRecords, 0u);
    EXPECT_EQ(bt_header(into.tree)->rootNode, 0u);
}

TEST(BTreeClone, HooksFilterRenameAndSeeEachRecord) {
    Tree source(512), destination(512);
    for (uint32_t k = 1; k <= 200; k++) ASSERT_EQ(source.insert(k, 8), 0);
    for (uint32_t k = 10; k <= 20; k++) ASSERT_EQ(destination.insert(k, 8), 0);
    Inserted seen;
    // Odd keys are skipped, keys already there are moved up by a million.
    ASSERT_EQ(bt_clone(source.tree, destination.tree, &seen, skip_odd, add_million, note_inserted,
                       nullptr, 0),
              0);
    EXPECT_EQ(seen.keys.size(), 100u);
    EXPECT_EQ(bt_header(destination.tree)->leafRecords, 111u);
    auto key = key32(1000012);
    void *data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(bt_data_for_key(destination.tree, key.data(), 4, &data, &length), 0);
    bt_host_callbacks(destination.tree)->free(data, length);
    EXPECT_EQ(check_tree(destination.tree), "");

    // An inserted hook that fails ends the clone.
    Tree again(512);
    Inserted failing;
    failing.failAt = 5;
    EXPECT_EQ(
        bt_clone(source.tree, again.tree, &failing, nullptr, nullptr, note_inserted, nullptr, 0),
        -1);
    EXPECT_EQ(bt_error(again.tree) & 0xf000u, 0x5000u);
    EXPECT_EQ(failing.keys.size(), 5u);
}

TEST(BTreeClone, ErrorsComeWithTheirLogLines) {
    struct Case {
        const char *name;
        uint32_t error;
        const char *line;
    };
    const Case cases[] = {
        {"count", 8, "Leaf record count differs after clone (from = 300, to = 150)."},
        {"excess", 9,
         "Leaf record chain contains more records than indicated in the B-Tree "
         "header."},
        {"kind", 10, "is in the leaf node chain but has type 0."},
        {"stopped", 11, ""}, // no line
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tree source(512), destination(512);
        for (uint32_t k = 1; k <= 300; k++) ASSERT_EQ(source.insert(k, 16), 0);
        BTHeaderRec *h = bt_header(source.tree);
        bt_clone_filter filter = nullptr;
        bt_progress_fn progress = nullptr;
        Stopper stopper{7};
        if (c.error == 8) filter = skip_odd;
        if (c.error == 9) {
            h->leafRecords = 250;
            bt_store_header(source.tree);
        }
        if (c.error == 10) {
            // The first leaf's next link names the root, an index node.
            uint8_t *leaf = bt_get_buffer(source.tree, h->firstLeafNode);
            bt_set_flink(leaf, h->rootNode);
            bt_mark_buffer_dirty(source.tree, leaf);
            bt_release_buffer(source.tree, leaf);
        }
        if (c.error == 11) progress = stop_at;
        EXPECT_EQ(bt_clone(source.tree, destination.tree, &stopper, filter, nullptr, nullptr,
                           progress, 1),
                  -1);
        EXPECT_EQ(bt_error(source.tree), c.error);
        EXPECT_EQ(bt_error(destination.tree), c.error);
        bool found = !*c.line;
        for (const std::string &line : source.host.logs)
            found = found || line.find(c.line) != std::string::npos;
        EXPECT_TRUE(found) << c.line;
        if (c.error == 11) {
            EXPECT_EQ(stopper.calls, 7u);
        }
        bt_set_error(source.tree, 0);
        if (c.error == 9 || c.error == 10) {
            // Leave a sound tree for the handle's close.
            h->leafRecords = 300;
            bt_store_header(source.tree);
        }
    }
}

} // namespace
