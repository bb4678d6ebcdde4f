// Insertion and deletion edge cases, their error codes, node allocation and
// growth, the fast scan, and mutated trees.
#include "btree/btree_internal.h"
#include "btree/tests/bt_test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace bttest;

namespace {

// Stands in as the data address of a zero-length record: data() of an empty vector may be null,
// and insert() hands over a real address instead.
const uint8_t kDummy = 0;

// A tree together with the host that stores it. The host is declared first, so it exists before
// bt_create takes its address and outlives the close in the destructor. The tree works through
// that address, so a Fresh must stay where it was built.
struct Fresh {
    MemHost host;
    bt_tree *tree;
    // With the default of one total node the file holds just the header node, so the first
    // insertion already has to grow the file through the host.
    explicit Fresh(uint32_t nodeSize = 512, uint32_t attributes = kBTBigKeysMask | 0x4,
                   uint32_t totalNodes = 1) {
        tree = bt_create(&MemHost::callbacks, &host, compare_bytes, nodeSize, 32, attributes,
                         totalNodes);
    }
    // The close must succeed, so a test that damages the tree, edits nodes by hand or makes the
    // host fail has to undo that or drop the buffers before its Fresh goes out of scope.
    ~Fresh() { EXPECT_EQ(bt_close(tree), 0); }
    // Stores k as a four-byte key with dataLength bytes of data, each the low byte of k, so a
    // lookup can tell whose data it got: key 7 with 20 bytes reads 7 at index 19.
    int insert(uint32_t k, uint32_t dataLength = 4) {
        auto key = key32(k);
        std::vector<uint8_t> data(dataLength, uint8_t(k));
        return bt_insert_record_unsafe(tree, key.data(), 4, data.empty() ? &kDummy : data.data(),
                                       dataLength);
    }
    int remove(uint32_t k) {
        auto key = key32(k);
        return bt_delete_record_unsafe(tree, key.data(), 4);
    }
};

TEST(BTreeOps, FirstInsertMakesTheRootLeaf) {
    Fresh f;
    ASSERT_EQ(f.insert(5), 0);
    // This points at the tree's live header, so the same pointer shows the emptied state after the
    // deletion below.
    BTHeaderRec *h = bt_header(f.tree);
    EXPECT_EQ(h->treeDepth, 1u);
    EXPECT_NE(h->rootNode, 0u);
    EXPECT_EQ(h->firstLeafNode, h->rootNode);
    EXPECT_EQ(h->lastLeafNode, h->rootNode);
    EXPECT_EQ(h->leafRecords, 1u);
    EXPECT_EQ(check_tree(f.tree), "");
    // Deleting the only record empties the tree and frees its node.
    ASSERT_EQ(f.remove(5), 0);
    EXPECT_EQ(h->rootNode, 0u);
    EXPECT_EQ(h->treeDepth, 0u);
    EXPECT_EQ(h->firstLeafNode, 0u);
    EXPECT_EQ(h->lastLeafNode, 0u);
    EXPECT_EQ(h->leafRecords, 0u);
    EXPECT_EQ(check_tree(f.tree), "");
}

TEST(BTreeOps, ErrorCodesOfWholeTreeOperations) {
    Fresh f;
    // Two leaves: keys 10..400 by 10, split as insertion goes.
    for (uint32_t k = 10; k <= 400; k += 10) ASSERT_EQ(f.insert(k, 8), 0);
    // One record takes 2 bytes of key length, 4 of key, 8 of data and 2 in the offset table, 16 in
    // all. A 512-byte node has 496 left after its 14-byte descriptor and the free-space offset,
    // room for 31, so 40 records cannot stay in one leaf.
    ASSERT_GE(bt_header(f.tree)->treeDepth, 2u);
    ASSERT_EQ(check_tree(f.tree), "");

    // Key 20 is already there. The code is the insertion tag 0x1000 plus 0x0a; deletion below
    // carries 0x2000 and lookup 0x3000.
    EXPECT_EQ(f.insert(20), -1);
    EXPECT_EQ(bt_error(f.tree), 0x100au);

    EXPECT_EQ(f.remove(25), -1); // between two records of a leaf
    EXPECT_EQ(bt_error(f.tree), 0x200du);
    EXPECT_EQ(f.remove(405), -1); // after every key of its leaf
    EXPECT_EQ(bt_error(f.tree), 0x2006u);

    void *data = nullptr;
    uint32_t length = 0;
    // Lookup tells the same two misses apart as deletion does: 35 falls between two keys and ends
    // in 0x0d, 999 lies past the last key and ends in 0x06.
    auto key = key32(35);
    EXPECT_EQ(bt_data_for_key(f.tree, key.data(), 4, &data, &length), -1);
    EXPECT_EQ(bt_error(f.tree), 0x300du);
    key = key32(999);
    EXPECT_EQ(bt_data_for_key(f.tree, key.data(), 4, &data, &length), -1);
    EXPECT_EQ(bt_error(f.tree), 0x3006u);
    EXPECT_EQ(check_tree(f.tree), "") << "failed operations change nothing";
}

// A search that fails inside insert, delete or lookup reports the operation's
// tag plus the iterator's code; a read failure keeps the buffer layer's code
// for delete and lookup.
TEST(BTreeOps, SearchFailuresCarryTheIteratorCode) {
    // The state the search runs into: a tree without a root, a first leaf whose height byte
    // contradicts its level, or a first leaf the host refuses to read.
    enum Damage { EMPTY, LEAF_HEIGHT, UNREADABLE_LEAF };
    struct Case {
        const char *name;
        Damage damage;
        int op; // 0 insert, 1 delete, 2 lookup
        uint32_t error;
    };
    const Case cases[] = {
        {"delete in an empty tree", EMPTY, 1, 0x2003},
        {"lookup in an empty tree", EMPTY, 2, 0x3003},
        {"insert, leaf of wrong height", LEAF_HEIGHT, 0, 0x1004},
        {"delete, leaf of wrong height", LEAF_HEIGHT, 1, 0x2004},
        {"lookup, leaf of wrong height", LEAF_HEIGHT, 2, 0x3004},
        {"insert, unreadable leaf", UNREADABLE_LEAF, 0, 0x1001},
        {"delete, unreadable leaf", UNREADABLE_LEAF, 1, BT_ERR_READ},
        {"lookup, unreadable leaf", UNREADABLE_LEAF, 2, BT_ERR_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        if (c.damage != EMPTY) {
            for (uint32_t k = 10; k <= 400; k += 10) ASSERT_EQ(f.insert(k, 8), 0);
            ASSERT_GE(bt_header(f.tree)->treeDepth, 2u);
            // The damage is done to the host's bytes, so the nodes must be written out first; a
            // later flush of a changed buffer would otherwise overwrite it.
            ASSERT_EQ(bt_flush(f.tree), 0);
            const uint32_t leaf = bt_header(f.tree)->firstLeafNode;
            // Byte 9 of a node is its height. A leaf has height 1, so a 2 there contradicts the
            // level at which the search arrives.
            if (c.damage == LEAF_HEIGHT)
                f.host.bytes[size_t(leaf) * 512 + 9] = 2;
            else
                f.host.failReadOffset = int64_t(leaf) * 512;
            // The buffers still hold the sound leaf. Without dropping them the search would be
            // served from memory and never meet the damage.
            bt_invalidate_buffers(f.tree);
        }
        bt_set_error(f.tree, 0);
        // Taken after the damage, so the comparison below shows just what the failed operation
        // itself wrote.
        const std::vector<uint8_t> before = f.host.bytes;
        int result = 0;
        // Keys 5 and 10 both lead to the first leaf, the damaged one: 10 is the smallest key in
        // the tree and 5 sorts before it.
        if (c.op == 0) result = f.insert(5);
        if (c.op == 1) result = f.remove(10);
        if (c.op == 2) {
            void *data = nullptr;
            uint32_t length = 0;
            auto key = key32(10);
            result = bt_data_for_key(f.tree, key.data(), 4, &data, &length);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(bt_error(f.tree), c.error);
        // Flushing first brings any node the failed operation changed in memory into the host's
        // bytes, where the comparison can see it.
        ASSERT_EQ(bt_flush(f.tree), 0);
        EXPECT_EQ(f.host.bytes, before) << "a failed search changes nothing";
        // Reads must work again before the Fresh closes its tree at the end of this round.
        f.host.failReadOffset = -1;
    }
}

// The caller passes a buffer and its capacity. One that is too small is freed and replaced through
// the tree's callbacks, one that is large enough is kept, and in both cases the length comes back
// as that of the data.
TEST(BTreeOps, DataForKeyBuffers) {
    Fresh f;
    ASSERT_EQ(f.insert(7, 20), 0);
    auto key = key32(7);
    // Taken before the 8-byte buffer is allocated, so a net change of 20 proves both that the 8
    // bytes were freed and that exactly 20 were allocated in their place.
    int64_t base = g_allocated;
    void *data = f.tree->callbacks->alloc(8);
    uint32_t length = 8;
    ASSERT_EQ(bt_data_for_key(f.tree, key.data(), 4, &data, &length), 0);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(g_allocated - base, 20) << "the small buffer was replaced";
    EXPECT_EQ(static_cast<uint8_t *>(data)[19], 7);
    f.tree->callbacks->free(data, length);
    data = f.tree->callbacks->alloc(32);
    length = 32;
    void *kept = data;
    ASSERT_EQ(bt_data_for_key(f.tree, key.data(), 4, &data, &length), 0);
    EXPECT_EQ(data, kept);
    EXPECT_EQ(length, 20u);
    // The length now says 20, but the block is still the 32 bytes allocated above, and it is freed
    // by its allocated size.
    f.tree->callbacks->free(data, 32);
}

TEST(BTreeOps, BalancesIntoTheLeftSiblingBeforeSplitting) {
    // Leaves [10..40] (room left) and a full leaf from 50 up, by hand.
    MemHost host;
    BuiltTree t;
    {
        MemHost fresh;
        std::vector<uint32_t> left = {10, 20, 30, 40};
        // One leaf of four records in a file of 16 nodes leaves nodes 5 and 6 free for the full
        // leaf and the root made by hand below.
        t = build_tree(fresh, 512, left, 4, 8, 16);
        std::vector<std::vector<uint8_t>> records;
        // Each of these records takes 10 bytes and a 2-byte offset, so 41 of them fill 492 of the
        // 496 usable bytes. The 4 left over cannot hold another record of 12.
        for (uint32_t k = 50; k < 50 + 41; k++)
            records.push_back(big_key_record(key32(k), key32(k + 1)));
        // A leaf (kind -1) of height 1 with no next leaf and the left leaf as its previous one;
        // the forward link of the left leaf is set separately.
        auto full = make_node(512, -1, 1, 0, t.leaves[0], records);
        uint32_t node = 5;
        std::memcpy(&fresh.bytes[node * 512], full.data(), 512);
        // Link it after the left leaf and give the root a record for it.
        fresh.bytes[t.leaves[0] * 512 + 3] = uint8_t(node);
        // An index node of height 2. Each record carries the first key of its child and the
        // child's node number as four bytes.
        auto root = make_node(512, 0, 2, 0, 0,
                              {big_key_record(key32(10), key32(t.leaves[0])),
                               big_key_record(key32(50), key32(node))});
        uint32_t rootNode = 6;
        std::memcpy(&fresh.bytes[rootNode * 512], root.data(), 512);
        BTHeaderRec h = read_header(fresh);
        h.rootNode = rootNode;
        h.treeDepth = 2;
        h.lastLeafNode = node;
        // The left leaf's 4 records and the full leaf's 41. The four nodes in use, taken off the
        // free count below, are the header, the two leaves and the root.
        h.leafRecords = 45;
        h.freeNodes = h.totalNodes - 4;
        write_header(fresh, h);
        // The header's node map starts at byte 248 and gives each node one bit, highest bit first.
        // All four used nodes have numbers below 8, so the first byte describes them; the rest is
        // cleared to agree with the free count.
        std::fill(fresh.bytes.begin() + 248, fresh.bytes.begin() + 256, 0);
        fresh.bytes[248] = 0x80 | (0x80 >> t.leaves[0]) | (0x80 >> node) | (0x80 >> rootNode);
        host.bytes = fresh.bytes;
    }
    int error;
    bt_tree *tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(check_tree(tree), "");
    // Total minus free counts the nodes in use, and stays right even if the file were to grow,
    // since growth raises both.
    uint32_t usedBefore = bt_header(tree)->totalNodes - bt_header(tree)->freeNodes;
    // Key 95 sorts after 90, the last key of the full leaf, so the insertion lands in the leaf
    // that has no room, while its left sibling holds just four records.
    auto key = key32(95);
    auto data = key32(96);
    ASSERT_EQ(bt_insert_record_unsafe(tree, key.data(), 4, data.data(), 4), 0);
    EXPECT_EQ(bt_header(tree)->totalNodes - bt_header(tree)->freeNodes, usedBefore)
        << "no node allocated";
    EXPECT_EQ(check_tree(tree), "") << "the full leaf's parent key follows its new first key";
    // Both leaves now hold about the same number of bytes.
    bt_iterator it;
    bti_stack_init(&it, tree);
    ASSERT_EQ(bti_goto_record(&it, t.leaves[0], 0), 0);
    uint32_t left = bti_num_records(&it);
    ASSERT_EQ(bti_goto_record(&it, 5, 0), 0);
    uint32_t right = bti_num_records(&it);
    EXPECT_EQ(left + right, 46u);
    // The larger is taken first because the counts are unsigned. With 46 records in all, a
    // difference of at most 2 allows 23 and 23, or 22 and 24.
    EXPECT_LE(left > right ? left - right : right - left, 2u);
    bti_stack_cleanup_abc(&it);
    EXPECT_EQ(bt_close(tree), 0);
}

// Splits a root leaf by inserting ascending keys, then undoes it by deleting from the left. At 16
// bytes a record a leaf holds at most 31, so a 32nd key needs a second leaf and an index node
// above both.
TEST(BTreeOps, RootSplitAndCollapse) {
    Fresh f;
    uint32_t k = 0;
    while (bt_header(f.tree)->treeDepth < 2) ASSERT_EQ(f.insert(++k * 10, 8), 0);
    BTHeaderRec *h = bt_header(f.tree);
    EXPECT_EQ(h->treeDepth, 2u);
    EXPECT_NE(h->firstLeafNode, h->lastLeafNode);
    EXPECT_EQ(check_tree(f.tree), "");
    // The new root holds [new left leaf, old leaf].
    bt_iterator it;
    bti_stack_init(&it, f.tree);
    ASSERT_EQ(bti_goto_record(&it, h->rootNode, 0), 0);
    EXPECT_EQ(bti_num_records(&it), 2u);
    uint32_t length;
    auto *child = static_cast<const uint8_t *>(bti_data(&it, &length));
    // The child number is stored as four bytes, highest first, so the last byte is the whole
    // number as long as it stays below 256.
    EXPECT_EQ(uint32_t(child[3]), h->firstLeafNode);
    bti_stack_cleanup_abc(&it);
    // Deleting from the left until it empties collapses the root.
    for (uint32_t i = 1; bt_header(f.tree)->treeDepth == 2; i++) ASSERT_EQ(f.remove(i * 10), 0);
    EXPECT_EQ(h->treeDepth, 1u);
    EXPECT_EQ(h->firstLeafNode, h->rootNode);
    EXPECT_EQ(check_tree(f.tree), "");
}

TEST(BTreeOps, NodeLevelErrors) {
    Fresh f;
    ASSERT_EQ(f.insert(1), 0);
    bt_iterator it;
    bti_stack_init(&it, f.tree);
    ASSERT_EQ(bti_goto_first_record_unsafe(&it), 0);
    std::vector<uint8_t> huge(600, 0);
    // A record of 600 bytes is larger than the whole 512-byte node, so it is refused however empty
    // the node is.
    EXPECT_EQ(bti_ll_insert_record(&it, huge.data(), 600), -1);
    EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_NO_ROOM));
    // 11: a node without records.
    std::vector<bt_path_entry> path(4);
    ASSERT_EQ(bti_goto_record(&it, bt_header(f.tree)->rootNode, 0), 0);
    // This takes the record out of the node alone and leaves the tree's header as it was, which
    // gives a root leaf with no records, a state the full deletion does not leave behind.
    bti_ll_delete_record(&it);
    EXPECT_EQ(bti_record_index(&it), 0u);
    EXPECT_EQ(bti_delete_record_unsafe(&it, path.data()), -1);
    EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_EMPTY_NODE));
    bti_stack_cleanup_abc(&it);
    bt_invalidate_buffers(f.tree); // forget the hand-edited node
}

TEST(BTreeOps, ParentNotPointingAtTheNode) {
    Fresh f;
    for (uint32_t k = 10; k <= 400; k += 10) ASSERT_EQ(f.insert(k, 8), 0);
    ASSERT_EQ(bt_header(f.tree)->treeDepth, 2u);
    // The first key of the second leaf, found with its path; then the path
    // is made to name the first leaf's parent record instead.
    bt_iterator it;
    bti_stack_init(&it, f.tree);
    ASSERT_EQ(bti_goto_record(&it, bt_header(f.tree)->firstLeafNode, 0), 0);
    uint32_t count = bti_num_records(&it);
    // Keys run 10, 20, 30 and so on, so a first leaf of count records ends at 10 * count and the
    // next leaf starts one step later. With 16 records in the first leaf that would be 170.
    uint32_t firstOfSecond = 10 * (count + 1);
    auto key = key32(firstOfSecond);
    std::vector<bt_path_entry> path(4);
    ASSERT_EQ(bti_find_key(&it, key.data(), 4, path.data()), 0);
    // The record must be the first of its leaf: removing it changes the key under which the parent
    // names the leaf, so the deletion has to consult the parent's record from the path.
    ASSERT_EQ(bti_record_index(&it), 0u);
    // The path is indexed by height: entry 2 is the level above the leaves, and its record 1 names
    // the second leaf.
    ASSERT_EQ(path[2].record, 1u);
    path[2].record = 0;
    EXPECT_EQ(bti_delete_record_unsafe(&it, path.data()), -1);
    EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_PARENT));
    bti_stack_cleanup_abc(&it);
    bt_invalidate_buffers(f.tree); // leave the half-done deletion unwritten
}

// ---- Allocation and growth -----------------------------------------------

TEST(BTreeAlloc, LowestFreeNodeFirst) {
    Fresh f(512, 0x6, 100);
    // Marking takes a node by number, without a search; marking one that is already in use fails,
    // as node 3 shows next.
    for (uint32_t n = 1; n <= 40; n++) ASSERT_EQ(bt_mark_node_allocated(f.tree, n), 0);
    EXPECT_EQ(bt_mark_node_allocated(f.tree, 3), -1);
    EXPECT_EQ(bt_alloc_node(f.tree), 41u);
    EXPECT_EQ(bt_free_node(f.tree, 17), 0);
    EXPECT_EQ(bt_node_is_allocated(f.tree, 17), 0);
    EXPECT_EQ(bt_alloc_node(f.tree), 17u);
    EXPECT_EQ(bt_node_is_allocated(f.tree, 17), 1);
    // Freeing node 0 reports success but has no effect: the free count below still has 42 nodes in
    // use, the header and nodes 1 to 41.
    EXPECT_EQ(bt_free_node(f.tree, 0), 0);
    // Node numbers run from 0 to 99 here, so 100 is the first one out of range.
    EXPECT_EQ(bt_free_node(f.tree, 100), -1);
    EXPECT_EQ(bt_error(f.tree), uint32_t(BT_ERR_BAD_NODE_NUMBER));
    EXPECT_EQ(bt_header(f.tree)->freeNodes, 100u - 42);
    // A freed node is written as zeros.
    ASSERT_EQ(bt_flush(f.tree), 0);
    // The tree is clean after the flush, then node 41 is freed and a byte of it is spoilt in the
    // host. A zero there after the next flush can only come from the freed node being written.
    ASSERT_EQ(bt_free_node(f.tree, 41), 0);
    f.host.bytes[41 * 512 + 100] = 0x55;
    ASSERT_EQ(bt_flush(f.tree), 0);
    EXPECT_EQ(f.host.bytes[41 * 512 + 100], 0);
}

TEST(BTreeAlloc, GrowsThroughTheHost) {
    Fresh f(512, 0x6, 3);
    // A host that rounds its growth up must not be asked while a node is
    // free: the last free node is handed out first and the file stays.
    f.host.growExtra = 5;
    // Forgets growth asked for while the tree was created, so the list holds just the requests of
    // this test.
    f.host.growCalls.clear();
    EXPECT_EQ(bt_alloc_node(f.tree), 1u);
    EXPECT_EQ(bt_alloc_node(f.tree), 2u);
    EXPECT_TRUE(f.host.growCalls.empty()) << "a free node was left";
    EXPECT_EQ(bt_header(f.tree)->totalNodes, 3u);
    EXPECT_EQ(bt_header(f.tree)->freeNodes, 0u);
    EXPECT_EQ(bt_reserve_free_nodes(f.tree, 0), 0);
    EXPECT_TRUE(f.host.growCalls.empty()) << "nothing wanted";
    // No node free: one more is asked for, and the host may grant more.
    EXPECT_EQ(bt_alloc_node(f.tree), 3u);
    // The host is asked for a new total, not an increment: 3 nodes plus one is 4. It adds its
    // extra 5 to make 9, of which 4 are in use and 5 free.
    EXPECT_EQ(f.host.growCalls, (std::vector<uint32_t>{4}));
    EXPECT_EQ(bt_header(f.tree)->totalNodes, 9u) << "the host granted more";
    EXPECT_EQ(bt_header(f.tree)->freeNodes, 5u);
    // Reserving exactly the free count asks nothing; one more grows.
    f.host.growExtra = 0;
    f.host.growCalls.clear();
    EXPECT_EQ(bt_reserve_free_nodes(f.tree, 5), 0);
    EXPECT_TRUE(f.host.growCalls.empty());
    EXPECT_EQ(bt_reserve_free_nodes(f.tree, 6), 0);
    // Six free nodes wanted with five at hand means one more than the present 9, so the request is
    // for 10.
    EXPECT_EQ(f.host.growCalls, (std::vector<uint32_t>{10}));
    // A failing host still lets every free node be used.
    f.host.growFails = true;
    for (int i = 0; i < 6; i++) ASSERT_NE(bt_alloc_node(f.tree), 0u);
    EXPECT_EQ(bt_header(f.tree)->freeNodes, 0u);
    // Node 0 is the header and can never be handed out, which lets 0 stand for failure.
    EXPECT_EQ(bt_alloc_node(f.tree), 0u);
    EXPECT_EQ(bt_error(f.tree), uint32_t(BT_ERR_GROW));
    EXPECT_EQ(bt_header(f.tree)->totalNodes, 10u);
}

TEST(BTreeAlloc, HostGrantingLessThanAskedFailsTheGrowth) {
    // With 3 nodes the tree asks for 4. Short by one, the host grants 3, which is no growth; short
    // by two it grants 2, fewer than the tree already has. In neither case may the totals change.
    for (uint32_t shortBy : {1u, 2u}) {
        SCOPED_TRACE(shortBy);
        Fresh f(512, 0x6, 3);
        ASSERT_EQ(bt_alloc_node(f.tree), 1u);
        ASSERT_EQ(bt_alloc_node(f.tree), 2u);
        f.host.growShort = shortBy;
        EXPECT_EQ(bt_alloc_node(f.tree), 0u);
        EXPECT_EQ(bt_error(f.tree), uint32_t(BT_ERR_GROW));
        EXPECT_EQ(bt_header(f.tree)->totalNodes, 3u);
        EXPECT_EQ(bt_header(f.tree)->freeNodes, 0u);
        EXPECT_EQ(bt_extend_tree(f.tree, 3000), -1);
        EXPECT_EQ(bt_header(f.tree)->totalNodes, 3u);
        f.host.growShort = 0;
        // The same request succeeds once the host grants it in full, so the failed attempts left
        // the tree usable.
        EXPECT_EQ(bt_alloc_node(f.tree), 3u);
    }
}

TEST(BTreeAlloc, GrowthAddsMapNodes) {
    // The header's map is 256 bytes, enough for nodes 0 to 2047. Growing from 2000 to 2100 nodes
    // passes that limit and needs a map node.
    Fresh f(512, 0x6, 2000);
    ASSERT_EQ(bt_extend_tree(f.tree, 2100), 0);
    BTHeaderRec *h = bt_header(f.tree);
    EXPECT_EQ(h->totalNodes, 2100u);
    // Of the 2000 nodes 1999 were free; the growth adds 100, and the new map node takes one of
    // them.
    EXPECT_EQ(h->freeNodes, 1999u + 99);
    ASSERT_EQ(bt_flush(f.tree), 0);
    const uint8_t *header = f.host.bytes.data();
    // The map chain hangs on the forward link of the header node. The new map node is 2048, the
    // first node the header's own map cannot describe.
    EXPECT_EQ(bt_read_descriptor(header).fLink, 2048u);
    const uint8_t *map = f.host.bytes.data() + 2048 * 512;
    bt_node_descriptor d = bt_read_descriptor(map);
    EXPECT_EQ(d.kind, kBTMapNode);
    EXPECT_EQ(d.fLink, 0u);
    EXPECT_EQ(d.numRecords, 1u);
    // The map node's record starts right after the 14-byte descriptor, and its first bit stands
    // for node 2048, the map node itself.
    EXPECT_EQ(map[14], 0x80);
    EXPECT_EQ(bt_node_is_allocated(f.tree, 2048), 1);
    EXPECT_EQ(check_tree(f.tree), "");
    // Filling the tree allocates past the header's map into the map node's.
    for (uint32_t n = 1; n < 2048; n++) ASSERT_EQ(bt_mark_node_allocated(f.tree, n), 0);
    EXPECT_EQ(bt_alloc_node(f.tree), 2049u);
    // Growth far beyond: a chain of map nodes, each marking itself.
    ASSERT_EQ(bt_extend_tree(f.tree, 2048 + 3936 * 2 + 10), 0);
    EXPECT_EQ(bt_node_is_allocated(f.tree, 2048 + 3936), 1);
    EXPECT_EQ(bt_node_is_allocated(f.tree, 2048 + 3936 * 2), 1);
    EXPECT_EQ(bt_node_is_allocated(f.tree, 2048 + 3936 * 2 + 1), 0);
    // Closing and reopening shows that the whole chain reached the host. The new tree goes back
    // into f.tree so that the destructor closes it.
    EXPECT_EQ(bt_close(f.tree), 0);
    int error;
    f.tree = bt_open(&MemHost::callbacks, &f.host, compare_bytes, &error);
    ASSERT_NE(f.tree, nullptr);
    EXPECT_EQ(bt_node_is_allocated(f.tree, 2048 + 3936 * 2), 1);
}

TEST(BTreeAlloc, MapAndFreeNodesDisagree) {
    Fresh f(512, 0x6, 8);
    // All 8 nodes are now in use, so the free count of 5 set below promises nodes that the map
    // does not have.
    for (uint32_t n = 1; n < 8; n++) ASSERT_EQ(bt_mark_node_allocated(f.tree, n), 0);
    bt_header(f.tree)->freeNodes = 5; // damaged: the map is full
    bt_store_header(f.tree);
    // The map's bytes within the header node, kept to show that the failed allocation set no bit.
    std::vector<uint8_t> mapBefore(f.tree->headerNode + 248, f.tree->headerNode + 504);
    // The failure prints a dump of the header node to stderr; capturing it keeps the test output
    // quiet and lets the text be checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(bt_alloc_node(f.tree), 0u);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bt_error(f.tree), uint32_t(BT_ERR_GROW));
    EXPECT_NE(printed.find("node 0 {"), std::string::npos);
    EXPECT_EQ(std::vector<uint8_t>(f.tree->headerNode + 248, f.tree->headerNode + 504), mapBefore);
    // The count is made to agree with the full map again before the Fresh closes the tree.
    bt_header(f.tree)->freeNodes = 0;
    bt_store_header(f.tree);
}

// ---- Fast scan -----------------------------------------------------------

int count_records(bt_iterator *it, void *context) {
    auto *seen = static_cast<std::vector<uint32_t> *>(context);
    uint32_t length;
    auto *key = static_cast<const uint8_t *>(bti_key(it, &length));
    // Puts the four key bytes back together, highest first, undoing key32. Returning 0 afterwards
    // lets the scan go on; another value would stop it.
    seen->push_back(uint32_t(key[0]) << 24 | key[1] << 16 | key[2] << 8 | key[3]);
    return 0;
}

// Looks through the names of this process's threads under /proc, so it works on Linux alone. A
// thread that ends between the listing and the open leaves the name empty and does not match.
bool reader_thread_alive() {
    DIR *dir = opendir("/proc/self/task");
    bool found = false;
    while (dirent *e = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "BTree Reader") found = true;
    }
    closedir(dir);
    return found;
}

TEST(BTreeScan, ReadsRunsOfUsedNodes) {
    MemHost host;
    std::vector<uint32_t> keys;
    for (uint32_t i = 1; i <= 20; i++) keys.push_back(i * 10);
    // Leaves 1-10 and 20-29, root 30: used nodes 0-10 and 20-30 of 64.
    build_tree(host, 4096, keys, 1, 64, 64, 11, 9);
    int error;
    bt_tree *tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(check_tree(tree), "");
    host.nodeSize = 4096;
    // Drops the reads made by opening and checking the tree, leaving those of the scan.
    host.clearStats();
    std::vector<uint32_t> seen;
    ASSERT_EQ(bt_read_fast(tree, count_records, &seen, nullptr, false), 0);
    // Each pair is an offset and a length. Nodes 0 to 10 and 20 to 30 are two runs of 11 nodes,
    // each read in one call, and the free nodes between them are not read at all.
    EXPECT_EQ(host.readCalls,
              (std::vector<std::pair<uint64_t, uint64_t>>{{0, 11 * 4096}, {20 * 4096, 11 * 4096}}));
    for (const std::string &name : host.readThreads) EXPECT_EQ(name, "BTree Reader");
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "lower-numbered leaves first";
    // The reader thread has ended by the time the scan returns, so the tree can be closed without
    // a read still under way.
    EXPECT_FALSE(reader_thread_alive());
    EXPECT_EQ(bt_close(tree), 0);
}

// The read buffers are kept between scans: trees of other sizes scanned one
// after another, and two at once, each see exactly their own records.
TEST(BTreeScan, KeptBuffersServeTreesOfAnySizeAndConcurrentScans) {
    struct tree_case {
        uint32_t nodeSize, records;
    };
    const tree_case cases[] = {{512, 300}, {4096, 3000}, {512, 20}};
    // Each tree works through the address of the host inside its Fresh, so the objects are held by
    // pointer and do not move when the vector grows.
    std::vector<std::unique_ptr<Fresh>> trees;
    for (const tree_case &c : cases) {
        trees.push_back(std::make_unique<Fresh>(c.nodeSize));
        for (uint32_t k = 0; k < c.records; k++) ASSERT_EQ(trees.back()->insert(k * 7 + 1), 0);
    }
    auto scan = [&](size_t i) {
        std::vector<uint32_t> seen;
        EXPECT_EQ(bt_read_fast(trees[i]->tree, count_records, &seen, nullptr, false), 0);
        // The scan follows node numbers, and splits leave leaves in an order that differs from
        // that of the keys, so the keys are sorted before they are compared.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen.size(), cases[i].records);
        for (uint32_t k = 0; k < seen.size(); k++) EXPECT_EQ(seen[k], k * 7 + 1);
    };
    // Starts with the tree of the largest nodes, goes down to the small ones and back, so buffers
    // left by one scan are met by trees of both larger and smaller nodes.
    for (size_t i : {1, 0, 2, 1}) scan(i);
    std::thread other([&] { scan(1); });
    scan(0);
    // The other scan uses trees and cases of this function, so it must end before they are
    // destroyed.
    other.join();
}

TEST(BTreeScan, CallbackStopsTheScan) {
    MemHost host;
    std::vector<uint32_t> keys;
    for (uint32_t i = 1; i <= 20; i++) keys.push_back(i);
    build_tree(host, 512, keys, 3, 8);
    int error;
    bt_tree *tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
    int calls = 0;
    // Stops at the fifth of 20 records by returning nonzero. The errno it sets must still be there
    // after the scan has ended its reader thread and freed its bitmaps.
    auto stopAtFive = [](bt_iterator *, void *context) {
        int *n = static_cast<int *>(context);
        if (++*n == 5) {
            errno = EINTR;
            return 1;
        }
        return 0;
    };
    int64_t base = g_allocated;
    EXPECT_EQ(bt_read_fast(tree, stopAtFive, &calls, nullptr, false), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_SCAN_CALLBACK));
    EXPECT_EQ(g_allocated.load(), base) << "bitmaps freed";
    EXPECT_FALSE(reader_thread_alive());
    EXPECT_EQ(bt_close(tree), 0);
}

TEST(BTreeScan, ReaderFailure) {
    MemHost host;
    std::vector<uint32_t> keys = {1, 2, 3, 4, 5, 6};
    build_tree(host, 512, keys, 2, 8);
    int error;
    bt_tree *tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
    // Node 2 is one of the three leaves, so the failure strikes in the middle of the used run, on
    // the reader thread, and has to be carried back to the caller.
    host.failReadOffset = 2 * 512;
    host.lastError = 0;
    std::vector<uint32_t> seen;
    uint64_t readerError = 0;
    EXPECT_EQ(bt_read_fast(tree, count_records, &seen, &readerError, false), -1);
    EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_SCAN_READER));
    EXPECT_EQ(readerError, 5u);
    EXPECT_EQ(bt_close(tree), 0);
}

TEST(BTreeScan, ReaderThatCannotStartFailsTheScan) {
    MemHost host;
    build_tree(host, 512, {1, 2, 3, 4, 5, 6}, 2, 8);
    int error;
    bt_tree *tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
    ASSERT_NE(tree, nullptr);
    const bt_thread_start start = bt_start_scan_reader;
    // The scan starts its thread through this replaceable pointer. The replacement fails as
    // pthread_create would, by returning the error number instead of setting errno.
    bt_start_scan_reader = [](pthread_t *, void *(*)(void *), void *) { return EAGAIN; };
    std::vector<uint32_t> seen;
    uint64_t readerError = 0;
    int64_t base = g_allocated;
    EXPECT_EQ(bt_read_fast(tree, count_records, &seen, &readerError, false), -1);
    // The pointer is shared by all scans in the process, so it is put back before anything else
    // runs, including the second scan below.
    bt_start_scan_reader = start;
    EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_SCAN_READER));
    EXPECT_EQ(readerError, uint64_t(EAGAIN));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(g_allocated.load(), base) << "bitmaps freed";
    // The tree is untouched: the next scan sees every record.
    bt_set_error(tree, 0);
    EXPECT_EQ(bt_read_fast(tree, count_records, &seen, nullptr, false), 0);
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(bt_close(tree), 0);
}

TEST(BTreeScan, Inconsistencies) {
    // One way to make the tree contradict itself. The plain scan must report each as inconsistent;
    // passesWithoutChecks says whether the scan still returns 0 when its last argument is true.
    struct Case {
        const char *name;
        void (*damage)(MemHost &, const BuiltTree &);
        bool passesWithoutChecks;
    };
    const Case cases[] = {
        {"child marked free",
         [](MemHost &h, const BuiltTree &t) {
             uint32_t n = t.leaves[1];
             // Clears the map bit of a leaf that the root still names. The free count is raised to
             // match, so the map and the header agree and the contradiction lies between map and
             // index.
             h.bytes[248 + n / 8] &= uint8_t(~(0x80 >> (n % 8)));
             BTHeaderRec hdr = read_header(h);
             hdr.freeNodes++;
             write_header(h, hdr);
         },
         true},
        {"two records name one child",
         [](MemHost &h, const BuiltTree &t) {
             // The root's second record names the first leaf.
             uint8_t *root = &h.bytes[size_t(t.root) * 512];
             // Record offsets are stored backwards from the end of the node: the first in the last
             // two bytes, the second in the two before. In the record, 2 bytes of key length and 4
             // of key come before the child number, whose low byte is the last of four.
             uint16_t second = uint16_t(root[512 - 4] << 8 | root[512 - 3]);
             root[second + 2 + 4 + 3] = uint8_t(t.leaves[0]);
         },
         true},
        {"damaged leaf",
         [](MemHost &h, const BuiltTree &t) {
             // The first record starts at byte 14 with a two-byte key length. Its low byte becomes
             // 200, where the keys are 4 bytes long.
             h.bytes[size_t(t.leaves[2]) * 512 + 14 + 1] = 200; // key length past the record
         },
         true},
        {"leaf overwritten with bytes of no node kind",
         [](MemHost &h, const BuiltTree &t) {
             std::memset(&h.bytes[size_t(t.leaves[1]) * 512], 0xEE, 512);
         },
         true},
        {"leaf overwritten with a map node",
         [](MemHost &h, const BuiltTree &t) {
             // Byte 8 is the node's kind. The rest of the leaf stays whole, so the kind alone
             // contradicts the index that names it.
             h.bytes[size_t(t.leaves[1]) * 512 + 8] = uint8_t(kBTMapNode);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemHost host;
        std::vector<uint32_t> keys;
        for (uint32_t i = 1; i <= 12; i++) keys.push_back(i);
        BuiltTree t = build_tree(host, 512, keys, 3, 8);
        c.damage(host, t);
        int error;
        bt_tree *tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        ASSERT_NE(tree, nullptr);
        std::vector<uint32_t> seen;
        EXPECT_EQ(bt_read_fast(tree, count_records, &seen, nullptr, false), -1);
        EXPECT_EQ(bt_error(tree), uint32_t(BT_ERR_SCAN_INCONSISTENT));
        seen.clear();
        EXPECT_EQ(bt_read_fast(tree, count_records, &seen, nullptr, true),
                  c.passesWithoutChecks ? 0 : -1);
        EXPECT_EQ(bt_close(tree), 0);
    }
}

// ---- Mutated trees --------------------------------------------------------

// Random bytes flipped in a valid tree: insertion, deletion and the scan
// fail or succeed, but never crash or write outside the tree's nodes (the
// host refuses such writes and the test counts them).
TEST(BTreeOps, MutatedTreesNeverCrash) {
    MemHost pristine;
    bt_tree *tree =
        bt_create(&MemHost::callbacks, &pristine, compare_bytes, 512, 32, kBTBigKeysMask | 0x4, 1);
    for (uint32_t k = 0; k < 600; k++) {
        // 7919 shares no factor with 1000, so the 600 keys are distinct and no insertion meets a
        // duplicate, yet they come in scattered order: 0, 919, 838 and so on.
        auto key = key32(k * 7919 % 1000);
        ASSERT_EQ(bt_insert_record_unsafe(tree, key.data(), 4, key.data(), 4), 0);
    }
    ASSERT_EQ(check_tree(tree), "");
    EXPECT_EQ(bt_close(tree), 0);
    // The fixed seed makes each run repeat the same damage and operations, so a round number in a
    // failure message can be reproduced.
    std::mt19937 rng(42);
    testing::internal::CaptureStderr(); // dumps and "Yikes" messages
    for (int round = 0; round < 300; round++) {
        MemHost host;
        host.bytes = pristine.bytes;
        size_t nodes = host.bytes.size() / 512;
        // One to eight single-bit flips, in any node but the header, which is node 0.
        for (int flips = 0; flips < 1 + round % 8; flips++) {
            size_t node = 1 + rng() % (nodes - 1);
            host.bytes[node * 512 + rng() % 512] ^= uint8_t(1 << (rng() % 8));
        }
        // Every fifth round also flips a bit in the first 16 bytes of the header's map, which
        // describe nodes 0 to 127, so that used nodes may look free and free ones used.
        if (round % 5 == 0) host.bytes[248 + rng() % 16] ^= uint8_t(1 << (rng() % 8));
        int error;
        tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        if (!tree) continue;
        size_t limit = host.bytes.size();
        for (int op = 0; op < 40; op++) {
            // The stored keys are below 1000 and these go up to 1199, so the operations meet both
            // present and absent keys, some past the end of the tree. Two of three are insertions.
            auto key = key32(rng() % 1200);
            if (op % 3)
                (void)bt_insert_record_unsafe(tree, key.data(), 4, key.data(), 4); // may fail
            else
                (void)bt_delete_record_unsafe(tree, key.data(), 4); // may fail
        }
        std::vector<uint32_t> seen;
        // A mutated tree may well fail the scan: what matters here is that it
        // neither crashes nor writes.
        (void)bt_read_fast(tree, count_records, &seen, nullptr, round % 2);
        bt_invalidate_buffers(tree); // whatever failed to write stays unwritten
        (void)bt_close(tree);        // what it could not write was dropped above
        EXPECT_EQ(host.refusedWrites, 0) << "round " << round;
        (void)limit;
    }
    // Ends the capture begun before the rounds; the text itself is of no interest.
    testing::internal::GetCapturedStderr();
}

} // namespace
