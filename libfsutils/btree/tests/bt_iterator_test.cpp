// Iterators: stepping both ways, key search and every iterator error.
#include "btree/btree_internal.h"
#include "btree/tests/bt_test_host.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace bttest;

namespace {

// Reads the bytes most significant first, the order in which the tests store keys and data, so 0,
// 0, 0, 70 gives 70. A length of 0 gives 0, and past four bytes the leading ones are shifted out.
uint32_t key_value(const void *key, uint32_t length) {
    auto *p = static_cast<const uint8_t *>(key);
    uint32_t v = 0;
    for (uint32_t i = 0; i < length; i++) v = v << 8 | p[i];
    return v;
}

// Returns ~0u when the iterator stands on no record, a value that none of the test trees holds as
// a key, so a lost position fails the comparison instead of crashing.
uint32_t current_key(bt_iterator *it) {
    uint32_t length = 0;
    const void *key = bti_key(it, &length);
    return key ? key_value(key, length) : ~0u;
}

// A tree of keys 10, 20, ... built by hand.
struct Tree {
    // Declared before the tree and destroyed after it, because bt_open receives its address and
    // the destructor still closes the tree through it. A Tree must therefore stay where it was
    // built, and a copy would close the same tree twice.
    MemHost host;
    bt_tree *tree = nullptr;
    BuiltTree built;
    Tree(uint32_t count, uint32_t perLeaf, uint32_t perIndex) {
        std::vector<uint32_t> keys;
        for (uint32_t i = 1; i <= count; i++) keys.push_back(10 * i);
        built = build_tree(host, 512, keys, perLeaf, perIndex);
        int error = 0;
        tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
    }
    ~Tree() { EXPECT_EQ(bt_close(tree), 0); }
    // Tests that patch host.bytes call this afterwards, so that the tree works from the edited
    // bytes and not from what an earlier open had read. It replaces the tree pointer, so iterators
    // have to be initialised after it.
    void reopen() {
        EXPECT_EQ(bt_close(tree), 0);
        int error = 0;
        tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        ASSERT_NE(tree, nullptr);
    }
};

TEST(BTreeIterators, StepForwardsAndBackwardsThroughLeaves) {
    Tree t(100, 3, 3); // 34 leaves, four levels
    // With three records to a node, 34 leaves need 12, then 4, 2 and 1 index nodes. Those four
    // index levels and the leaf level make a depth of 5.
    ASSERT_EQ(t.built.depth, 5u);
    // Both ways of owning an iterator must step alike. Each has its own ending: bti_create pairs
    // with bti_release, bti_stack_init with bti_stack_cleanup_abc.
    for (bool heap : {true, false}) {
        SCOPED_TRACE(heap ? "heap" : "stack");
        bt_iterator stack;
        bt_iterator *it = heap ? bti_create(t.tree) : &stack;
        if (!heap) bti_stack_init(it, t.tree);
        ASSERT_EQ(bti_goto_first_record_unsafe(it), 0);
        // The first key is taken here because bti_next_key moves before it returns a key, so the
        // loop starts with 20.
        std::vector<uint32_t> seen{current_key(it)};
        uint32_t length;
        while (const void *key = bti_next_key(it, &length)) seen.push_back(key_value(key, length));
        // A null key ends the loop on a failure as well as at the end; the error code tells the
        // two apart.
        EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_END));
        EXPECT_EQ(bti_record_index(it), bti_num_records(it)) << "left just past the last";
        ASSERT_EQ(seen.size(), 100u);
        for (uint32_t i = 0; i < 100; i++) EXPECT_EQ(seen[i], 10 * (i + 1));

        // This leaves the iterator just past the last record, unlike the move to the first record,
        // which lands on it. No key is read before the loop, and the first step back still yields
        // 1000.
        ASSERT_EQ(bti_goto_last_record_unsafe(it), 0);
        std::vector<uint32_t> back;
        while (const void *data = bti_prev_data(it, &length)) {
            ASSERT_EQ(length, 4u);
            back.push_back(key_value(data, length) - 1); // data = key + 1
        }
        EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_BEGIN));
        ASSERT_EQ(back.size(), 100u);
        for (uint32_t i = 0; i < 100; i++) EXPECT_EQ(back[i], 10 * (100 - i));
        if (heap)
            bti_release(it);
        else
            bti_stack_cleanup_abc(it);
    }
}

// The leaves hold 10 to 30, 40 to 60 and 70 to 90. Once the middle one has no records, a step in
// either direction has to pass through it to the next leaf that has some.
TEST(BTreeIterators, SkipsEmptyLeaves) {
    Tree t(9, 3, 8); // leaves 1, 2, 3
    // Empty the middle leaf by hand.
    uint8_t *leaf = t.host.bytes.data() + 2 * 512;
    // Type -1 at height 1 is a leaf, and 3 and 1 are its neighbours, so the chain of leaves stays
    // whole and just the records are gone.
    auto empty = make_node(512, -1, 1, 3, 1, {});
    std::memcpy(leaf, empty.data(), 512);
    t.reopen();
    bt_iterator it;
    bti_stack_init(&it, t.tree);
    // Record 2 is key 30, the last in leaf 1, so the next step must leave the leaf.
    ASSERT_EQ(bti_goto_record(&it, 1, 2), 0);
    ASSERT_EQ(bti_next_unsafe(&it), 0);
    EXPECT_EQ(bti_node(&it), 3u);
    EXPECT_EQ(current_key(&it), 70u);
    ASSERT_EQ(bti_prev_unsafe(&it), 0);
    EXPECT_EQ(bti_node(&it), 1u);
    EXPECT_EQ(current_key(&it), 30u);
    bti_stack_cleanup_abc(&it);
}

TEST(BTreeIterators, GotoRecordCutsToTheNode) {
    Tree t(7, 7, 8);
    bt_iterator it;
    bti_stack_init(&it, t.tree);
    // An index beyond the records is no error: it is cut to the record count, here 7, which is the
    // position just past the last record.
    ASSERT_EQ(bti_goto_record(&it, 1, ~0u), 0);
    EXPECT_EQ(bti_record_index(&it), 7u);
    // The starting value of 99 shows that the length is set to 0 when there is no record, and not
    // left alone.
    uint32_t length = 99;
    EXPECT_EQ(bti_record(&it, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(bti_key(&it, &length), nullptr);
    ASSERT_EQ(bti_prev_unsafe(&it), 0);
    EXPECT_EQ(bti_record_index(&it), 6u);
    EXPECT_EQ(current_key(&it), 70u);
    // Raw record: u16 key length 4, key, data.
    const uint8_t *raw = static_cast<const uint8_t *>(bti_record(&it, &length));
    // Two bytes of key length, four of key and four of data.
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 10),
              (std::vector<uint8_t>{0, 4, 0, 0, 0, 70, 0, 0, 0, 71}));
    EXPECT_EQ(bti_record_len(&it, 0), 10u);
    EXPECT_EQ(bti_node_type(&it), kBTLeafNode);
    EXPECT_EQ(bti_node_height(&it), 1);
    // The 14-byte node header, seven records of 10 bytes and eight 2-byte offsets are taken, which
    // leaves 412. There is one offset more than records, as the last one marks where the free
    // space starts.
    EXPECT_EQ(bti_free_space_in_node(&it), 512u - 14 - 7 * 10 - 8 * 2);
    // The failed step still moves the index from 6 to 7, so a following step back would return the
    // last record again.
    EXPECT_EQ(bti_next_in_node(&it), -1);
    EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_END));
    EXPECT_EQ(bti_record_index(&it), 7u);
    bti_reset_record(&it);
    EXPECT_EQ(bti_prev_in_node(&it), -1);
    EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_BEGIN));
    EXPECT_EQ(bti_goto_map_record(&it), 0);
    EXPECT_EQ(bti_node(&it), 0u);
    // Record 2 of node 0 starts at byte 248 and ends where the four 2-byte offsets at the end of
    // the node begin, so it has 256 bytes.
    EXPECT_EQ(bti_record_len(&it, 2), 512u - 8 - 248);
    bti_stack_cleanup_abc(&it);
}

TEST(BTreeIterators, SearchInOneLeaf) {
    Tree t(3, 3, 8); // keys 10, 20, 30 in one leaf
    struct Case {
        uint32_t key, record;
    };
    // The search stops at the first record whose key is not below the searched one. It returns 0
    // without an exact match too: 25 stops at record 2, key 30, and 35 at record 3, past the last.
    // Callers must compare the key themselves.
    for (Case c : {Case{20, 1}, {25, 2}, {5, 0}, {35, 3}, {10, 0}, {30, 2}}) {
        SCOPED_TRACE(c.key);
        bt_iterator it;
        bti_stack_init(&it, t.tree);
        auto key = key32(c.key);
        bt_path_entry path[3] = {};
        ASSERT_EQ(bti_find_key(&it, key.data(), 4, path), 0);
        EXPECT_EQ(bti_record_index(&it), c.record);
        // The path is indexed by height, with the leaf at 1, so the array needs an entry at the
        // index of the tree's depth.
        EXPECT_EQ(path[1].node, 1u);
        bti_stack_cleanup_abc(&it);
    }
    bt_iterator it;
    bti_stack_init(&it, t.tree);
    auto key = key32(35);
    // Key 35 lands past the last record and no leaf follows, so there is no next key to give.
    EXPECT_EQ(bti_find_key_or_next(&it, key.data(), 4), -1);
    EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_END));
    bti_stack_cleanup_abc(&it);
}

TEST(BTreeIterators, SearchFollowsIndexRecords) {
    // Leaves [10..40] and [50..80]: the root holds keys 10 and 50.
    Tree t(8, 4, 8);
    ASSERT_EQ(t.built.depth, 2u);
    const uint32_t left = t.built.leaves[0], right = t.built.leaves[1];
    struct Case {
        uint32_t key, leaf, indexRecord, record;
    };
    // The index record taken is the last one whose key is not above the searched key: 49 lies
    // between 10 and 50 and goes left, ending past that leaf's four records. Key 5 is below both
    // and still goes to the first child.
    for (Case c : {Case{50, right, 1, 0},
                   {49, left, 0, 4},
                   {5, left, 0, 0},
                   {85, right, 1, 4},
                   {10, left, 0, 0}}) {
        SCOPED_TRACE(c.key);
        bt_iterator it;
        bti_stack_init(&it, t.tree);
        auto key = key32(c.key);
        bt_path_entry path[4] = {};
        ASSERT_EQ(bti_find_key(&it, key.data(), 4, path), 0);
        EXPECT_EQ(bti_node(&it), c.leaf);
        EXPECT_EQ(bti_record_index(&it), c.record);
        EXPECT_EQ(path[2].node, t.built.root);
        EXPECT_EQ(path[2].record, c.indexRecord);
        EXPECT_EQ(path[1].node, c.leaf);
        bti_stack_cleanup_abc(&it);
    }
}

// A host without a journal writes the leaves before their index node: a cut
// between them leaves records that moved into the left leaf under an index
// key that still names them in the right leaf. Lookups find them there; a
// search for a change keeps the place the index gives.
TEST(BTreeIterators, LookupsFindRecordsTheIndexStillPlacesInTheRightLeaf) {
    // Leaves [10..40] and [50..80]; the root names the right leaf at 35, as
    // if 35 and 40 had moved left and the root were not yet rewritten.
    Tree t(8, 4, 8);
    ASSERT_EQ(t.built.depth, 2u);
    const uint32_t left = t.built.leaves[0], right = t.built.leaves[1];
    // Only the root changes. Its second key becomes 35 while the right leaf still starts at 50, so
    // searches for 35 to 49 are led to a leaf that does not hold them.
    const std::vector<uint8_t> root = make_node(
        512, kBTIndexNode, 2, 0, 0,
        {big_key_record(key32(10), key32(left)), big_key_record(key32(35), key32(right))});
    std::copy(root.begin(), root.end(), t.host.bytes.begin() + long(t.built.root) * 512);
    t.reopen();
    bt_iterator it;
    bti_stack_init(&it, t.tree);
    struct Case {
        // exact is 0 where the key is not in the tree; next and prev are the keys that the two
        // nearest-key searches must give.
        uint32_t key, exact, next, prev, leaf;
    };
    // For 35 the index leads right, but the left leaf ends at 40, so the search ends there, with
    // 40 after and 30 before. For 45 the left leaf has nothing as high, so the position stays at
    // 50 in the right leaf, and the key before it is found by stepping back to 40.
    for (Case c : {Case{40, 40, 40, 40, left},
                   {35, 0, 40, 30, left},
                   {45, 0, 50, 40, right},
                   {50, 50, 50, 50, right},
                   {20, 20, 20, 20, left}}) {
        SCOPED_TRACE(c.key);
        const auto key = key32(c.key);
        ASSERT_EQ(bti_find_key(&it, key.data(), 4, nullptr), 0);
        EXPECT_EQ(bti_node(&it), c.leaf);
        if (c.exact) {
            EXPECT_EQ(current_key(&it), c.exact);
        }
        ASSERT_EQ(bti_find_key_or_next(&it, key.data(), 4), 0);
        EXPECT_EQ(current_key(&it), c.next);
        ASSERT_EQ(bti_find_key_or_prev(&it, key.data(), 4), 0);
        EXPECT_EQ(current_key(&it), c.prev);
    }
    // With a path: where the index leads.
    bt_path_entry path[4] = {};
    const auto key = key32(40);
    ASSERT_EQ(bti_find_key(&it, key.data(), 4, path), 0);
    EXPECT_EQ(bti_node(&it), right);
    // Key 40 is below 50, the first key in this leaf, so its place by the index is record 0,
    // although the key itself is in the left leaf.
    EXPECT_EQ(bti_record_index(&it), 0u);
    EXPECT_EQ(path[1].node, right);
    bti_stack_cleanup_abc(&it);
}

TEST(BTreeIterators, ExactBeforeAndAfterInADeepTree) {
    Tree t(200, 4, 3);
    bt_iterator it;
    bti_stack_init(&it, t.tree);
    // Steps of 5 alternate between stored keys and gaps, and the range runs past both ends of 10
    // to 2000. One iterator serves all the searches, so an error left by one must not disturb the
    // next.
    for (uint32_t k = 0; k <= 2010; k += 5) {
        SCOPED_TRACE(k);
        auto key = key32(k);
        // After: the smallest key not below k.
        uint32_t after = (k + 9) / 10 * 10;
        // Rounding up turns 15 into 20 and leaves 20 as it is, but 0 stays 0, and the smallest key
        // in the tree is 10.
        if (after == 0) after = 10;
        int r = bti_find_key_or_next(&it, key.data(), 4);
        if (after > 2000) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_END));
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(current_key(&it), after);
        }
        // Before: the greatest key not above k.
        uint32_t before = k / 10 * 10;
        r = bti_find_key_or_prev(&it, key.data(), 4);
        // True for 0 and 5, which lie below the first key.
        if (before == 0) {
            EXPECT_EQ(r, -1) << "no key at or before the searched one";
            EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_BEGIN));
        } else {
            ASSERT_EQ(r, 0);
            // The cap matters for 2010, which rounds to itself although the last key is 2000.
            EXPECT_EQ(current_key(&it), before > 2000 ? 2000 : before);
        }
        // Exact.
        ASSERT_EQ(bti_find_key(&it, key.data(), 4, nullptr), 0);
        // For other values the search also returns 0, but stands at a neighbouring key or past the
        // end, so there is no exact key to compare.
        if (k % 10 == 0 && k && k <= 2000) {
            EXPECT_EQ(current_key(&it), k);
        }
    }
    bti_stack_cleanup_abc(&it);
}

// Iterator errors 1 to 9 that reading can meet (the others come from changes).
TEST(BTreeIterators, ErrorCodes) {
    {
        SCOPED_TRACE("3: empty tree");
        MemHost host;
        bt_tree *tree = bt_create(&MemHost::callbacks, &host, compare_bytes, 512, 8, 0x6, 4);
        bt_iterator it;
        bti_stack_init(&it, tree);
        // An empty tree has its own code, distinct from running off the beginning or the end of a
        // filled one.
        EXPECT_EQ(bti_goto_first_record_unsafe(&it), -1);
        EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_EMPTY));
        EXPECT_EQ(bti_goto_last_record_unsafe(&it), -1);
        EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_EMPTY));
        auto key = key32(1);
        EXPECT_EQ(bti_find_key_unsafe(&it, key.data(), 4, nullptr), -1);
        EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_EMPTY));
        EXPECT_EQ(bti_find_key_or_prev(&it, key.data(), 4), -1);
        bti_stack_cleanup_abc(&it);
        EXPECT_EQ(bt_close(tree), 0);
    }
    {
        SCOPED_TRACE("1: unreadable node");
        Tree t(8, 4, 8);
        // Set after the tree was opened, so the failure meets the iterator's read of the second
        // leaf and not the opening.
        t.host.failReadOffset = int64_t(t.built.leaves[1]) * 512;
        bt_iterator it;
        bti_stack_init(&it, t.tree);
        EXPECT_EQ(bti_goto_record(&it, t.built.leaves[1], 0), -1);
        EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_READ));
        // Record 3 is the last of the left leaf, so the position itself is good and the step after
        // it has to read the failing leaf.
        ASSERT_EQ(bti_goto_record(&it, t.built.leaves[0], 3), 0);
        EXPECT_EQ(bti_next_unsafe(&it), -1);
        EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_READ));
        EXPECT_EQ(bti_goto_record(&it, 1000, 0), -1) << "beyond the tree";
        EXPECT_EQ(bti_error(&it), uint32_t(BTI_ERR_READ));
        bti_stack_cleanup_abc(&it);
    }
    {
        SCOPED_TRACE("2: no memory for a copy");
        Tree t(8, 4, 8);
        bt_iterator *it = bti_create(t.tree);
        ASSERT_EQ(bti_goto_record(it, t.built.leaves[1], 2), 0);
        bt_iterator *copy = bti_copy(it);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(current_key(copy), 70u);
        // The copy shares the node buffer and holds its own reference, so both iterators need
        // their own release.
        EXPECT_EQ(bt_buffer_refcount(bti_buffer(it)), 2u);
        bti_release(copy);
        // Makes the allocation of the copy fail. The setting is global, so it goes back to 0
        // straight after the call, before other code allocates.
        g_fail_alloc_from = sizeof(bt_iterator);
        EXPECT_EQ(bti_copy(it), nullptr);
        g_fail_alloc_from = 0;
        // With no copy to carry the error, it is reported on the source iterator.
        EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_NO_MEMORY));
        bti_release(it);
    }
    // Damaged index levels: 4 height, 8 zero child, 9 kind.
    struct Damage {
        const char *name;
        uint32_t error;
        std::string message;
        void (*apply)(Tree &);
    };
    // The patches use the node's place in the host bytes, node number times 512: byte 8 holds the
    // kind and byte 9 the height.
    const Damage damages[] = {
        {"4: child height", BTI_ERR_HEIGHT,
         "Incorrect node height detected during search (expected 1, saw 2).\n",
         [](Tree &t) { t.host.bytes[size_t(t.built.leaves[0]) * 512 + 9] = 2; }},
        {"4: root height", BTI_ERR_HEIGHT,
         "Incorrect node height detected during search (expected 2, saw 3).\n",
         [](Tree &t) { t.host.bytes[size_t(t.built.root) * 512 + 9] = 3; }},
        {"8: zero child", BTI_ERR_ZERO_CHILD, "Bad (zero) next node during search.\n",
         [](Tree &t) {
             // Child of the root's first record (data after u16 length + 4-byte key).
             std::memset(&t.host.bytes[size_t(t.built.root) * 512 + 14 + 6], 0, 4);
         }},
        {"9: index at leaf height", BTI_ERR_KIND, "Node of type 0 has leaf-node height!\n",
         [](Tree &t) { t.host.bytes[size_t(t.built.leaves[0]) * 512 + 8] = 0; }},
        {"9: map node as root", BTI_ERR_KIND,
         "Non-leaf node of type 2 encountered during search.\n",
         [](Tree &t) {
             // Height 2 is what the search expects of this root, so the kind is what stops it. The
             // 492-byte record fits with the 14-byte header and two 2-byte offsets: 510 of 512
             // bytes.
             auto n = make_node(512, 2, 2, 0, 0, {std::vector<uint8_t>(512 - 20, 0)});
             std::memcpy(&t.host.bytes[size_t(t.built.root) * 512], n.data(), 512);
         }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        Tree t(8, 4, 8);
        d.apply(t);
        t.reopen();
        t.host.clearStats();
        bt_iterator it;
        bti_stack_init(&it, t.tree);
        // Key 15 lies between the root keys 10 and 50, so the search goes through the root's first
        // record to the left leaf, the places that the cases damage.
        auto key = key32(15);
        bt_path_entry path[4];
        EXPECT_EQ(bti_find_key(&it, key.data(), 4, path), -1);
        EXPECT_EQ(bti_error(&it), d.error);
        EXPECT_TRUE(t.host.logged(d.message)) << (t.host.logs.empty() ? "" : t.host.logs[0]);
        bti_stack_cleanup_abc(&it);
    }
}

TEST(BTreeIterators, ReleaseRules) {
    Tree t(8, 4, 8);
    bt_iterator stack;
    bti_stack_init(&stack, t.tree);
    // The death checks run in a child process, so the iterator here is untouched by them. The
    // pattern is a regular expression, hence the escaped bars.
    EXPECT_DEATH(bti_release(&stack), "free \\|\\| iterator->magic == BTI_MAGIC_STATIC");
    bt_iterator fixed;
    bti_static_init(&fixed, t.tree);
    ASSERT_EQ(bti_goto_record(&fixed, t.built.leaves[0], 0), 0);
    // A static iterator may be released, but its memory stays with the caller, which is why its
    // fields can be read afterwards.
    bti_release(&fixed);
    EXPECT_EQ(fixed.magic, BTI_MAGIC_RELEASED);
    EXPECT_EQ(bti_buffer(&fixed), nullptr);
    // The first release changed the magic, so a second one is caught by the same assertion.
    EXPECT_DEATH(bti_release(&fixed), "free \\|\\| iterator->magic == BTI_MAGIC_STATIC");
    bt_iterator *heap = bti_create(t.tree);
    EXPECT_DEATH(bti_stack_cleanup_abc(heap), "iter->magic == BTI_MAGIC_STACK");
    // The failed cleanup happened in the child process, so the heap iterator is still live here
    // and needs its proper release before the tree closes.
    bti_release(heap);
    bti_release(nullptr);
}

} // namespace
