/*
 * Exercises a red-black tree whose payloads are ordered by key, and compares its answers with
 * simpler models: fixed tables, recursive walks and a multiset. A tree is created first, then add
 * allocates a payload from it, fills it in and links it; deleting nodes or destroying the tree
 * gives the storage back. Only the random test installs an update callback, so only there does
 * update_max keep the subtree maxima that expect_valid recomputes. The death tests provoke
 * forbidden calls and expect the process to stop.
 */
#include "libfsutils/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// A payload that keeps the largest value of its subtree, the way the tree
// bitmap keeps its longest run.
struct item {
    uint32_t key;
    uint32_t value;
    // Covers the node itself as well as both subtrees. In trees created without an update callback
    // it simply keeps what add stored.
    uint32_t subtree_max;
};

// Compares instead of subtracting, because an unsigned difference turned into an int can flip
// sign: 3000000000 against 0 would come out negative. Value plays no part, so items with the same
// key count as equal.
int compare_items(const void *a, const void *b, void *) {
    uint32_t ka = static_cast<const item *>(a)->key;
    uint32_t kb = static_cast<const item *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Trusts the maxima stored in the children, so those must be right before this runs. With value 4
// and child maxima 9 and 2 the result is 9; an absent child is skipped.
uint32_t recompute(const rbtree *t, const item *n) {
    uint32_t m = n->value;
    if (auto *l = static_cast<const item *>(rbtree_left(t, n))) m = std::max(m, l->subtree_max);
    if (auto *r = static_cast<const item *>(rbtree_right(t, n))) m = std::max(m, r->subtree_max);
    return m;
}

// Recomputes the node and carries the change upwards: a larger value is
// stored in the parent directly, an equal one stops, a smaller one makes the
// parent recompute from its own children.
void update_max(void *payload, void *context) {
    auto *t = static_cast<const rbtree *>(context);
    auto *n = static_cast<item *>(payload);
    n->subtree_max = recompute(t, n);
    // Climbs until the root, whose parent reads as null.
    while (auto *p = static_cast<item *>(rbtree_parent(t, n))) {
        if (n->subtree_max > p->subtree_max) {
            // The parent's old maximum already covered its own value and its other child, so a
            // larger child value replaces it without looking at them: 8 becomes 12 when the child
            // reaches 12.
            p->subtree_max = n->subtree_max;
        } else if (n->subtree_max == p->subtree_max) {
            // The parent already holds this maximum, so neither it nor anything above it changes.
            return;
        } else {
            // The old maximum may have come from this child or from elsewhere, so it can't be
            // adjusted in place. If a parent with value 5 held 12 and this child drops from 12 to
            // 7 while the other has 6, the new maximum is 7.
            p->subtree_max = recompute(t, p);
        }
        n = p;
    }
}

struct counter {
    int released = 0;
    std::vector<uint32_t> keys;
};

// Reads the payload, so the tree has to call this before the node's memory goes away.
void count_release(void *payload, void *context) {
    auto *c = static_cast<counter *>(context);
    c->released++;
    c->keys.push_back(static_cast<item *>(payload)->key);
}

// The key must be set before the insert, because the comparator reads it to find the position. A
// new node has no children yet, so its own value is its subtree maximum.
item *add(rbtree *t, uint32_t key, uint32_t value = 0) {
    auto *n = static_cast<item *>(rbtree_alloc_node(t, sizeof(item)));
    n->key = key;
    n->value = value;
    n->subtree_max = value;
    rbtree_insert_node(t, n);
    return n;
}

// Maps null to a key that no test inserts, so "nothing found" can be compared like an ordinary
// key.
uint32_t key_of(void *p) {
    return p ? static_cast<item *>(p)->key : 0xFFFFFFFFu;
}

std::vector<uint32_t> in_order_keys(const rbtree *t) {
    std::vector<uint32_t> keys;
    for (void *p = rbtree_first(t); p; p = rbtree_next(t, p)) keys.push_back(key_of(p));
    return keys;
}

// Checks the red-black rules and that every subtree maximum equals a
// recomputation from scratch.
void expect_valid(const rbtree *t) {
    const char *why = nullptr;
    // A failed ASSERT leaves only this helper, not the calling test, so callers that must stop
    // have to look at HasFailure themselves.
    ASSERT_TRUE(rbtree_check(t, &why)) << why;
    // Builds each maximum from the values alone and ignores the stored maxima of the children, so
    // a wrong child can't hide behind a parent that agrees with it. An absent subtree gives 0,
    // which can't raise an unsigned maximum.
    std::function<uint32_t(const item *)> brute = [&](const item *n) -> uint32_t {
        if (!n) return 0;
        uint32_t m = n->value;
        m = std::max(m, brute(static_cast<const item *>(rbtree_left(t, n))));
        m = std::max(m, brute(static_cast<const item *>(rbtree_right(t, n))));
        EXPECT_EQ(n->subtree_max, m) << "augmented value wrong at key " << n->key;
        return m;
    };
    brute(static_cast<const item *>(rbtree_root(t)));
}

TEST(RbtreeTest, FindModes) {
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, 0);
    ASSERT_NE(t, nullptr);
    for (uint32_t k : {10u, 20u, 30u}) add(t, k);
    // Probes a gap (15), a stored key (20), and both ends, where no neighbour exists on one side.
    // Mode 7 is not a find mode and must find nothing.
    struct {
        uint32_t key;
        int mode;
        uint32_t expected; // 0xFFFFFFFF: nothing
    } cases[] = {
        {15, RBTREE_FIND_EXACT, 0xFFFFFFFF},
        {15, RBTREE_FIND_AT_OR_AFTER, 20},
        {15, RBTREE_FIND_AT_OR_BEFORE, 10},
        {15, RBTREE_FIND_AFTER, 20},
        {15, RBTREE_FIND_BEFORE, 10},
        {20, RBTREE_FIND_EXACT, 20},
        {20, RBTREE_FIND_AT_OR_AFTER, 20},
        {20, RBTREE_FIND_AT_OR_BEFORE, 20},
        {20, RBTREE_FIND_AFTER, 30},
        {20, RBTREE_FIND_BEFORE, 10},
        {5, RBTREE_FIND_AT_OR_BEFORE, 0xFFFFFFFF},
        {35, RBTREE_FIND_AT_OR_AFTER, 0xFFFFFFFF},
        {30, RBTREE_FIND_AFTER, 0xFFFFFFFF},
        {10, RBTREE_FIND_BEFORE, 0xFFFFFFFF},
        {20, 7, 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        // A plain item on the stack serves as the search key; only its key field matters to the
        // comparator.
        item key = {c.key, 0, 0};
        EXPECT_EQ(key_of(rbtree_find(t, c.mode, &key)), c.expected)
            << "key " << c.key << " mode " << c.mode;
    }
    rbtree_destroy(t);
}

TEST(RbtreeTest, EqualKeysKeepInsertionOrderAndStrictModesSkipThem) {
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, 0);
    std::vector<item *> fives;
    add(t, 1);
    // The value records the insertion index, so reading the fives in order must give 0 to 19.
    for (uint32_t i = 0; i < 20; i++) fives.push_back(add(t, 5, i));
    add(t, 9);
    std::vector<uint32_t> values;
    for (void *p = rbtree_first(t); p; p = rbtree_next(t, p))
        if (key_of(p) == 5) values.push_back(static_cast<item *>(p)->value);
    std::vector<uint32_t> expected(20);
    for (uint32_t i = 0; i < 20; i++) expected[i] = i;
    EXPECT_EQ(values, expected);
    item key = {5, 0, 0};
    // The strict modes have to step over all twenty equal nodes, not just the one the search meets
    // first.
    EXPECT_EQ(key_of(rbtree_find(t, RBTREE_FIND_AFTER, &key)), 9u);
    EXPECT_EQ(key_of(rbtree_find(t, RBTREE_FIND_BEFORE, &key)), 1u);
    rbtree_destroy(t);
}

// Every order against a recursive walk of the same shape.
TEST(RbtreeTest, IterationOrders) {
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, 0);
    std::mt19937 rng(7);
    for (int i = 0; i < 200; i++) add(t, rng() % 1000);
    // Depends on the numbering of the orders: the remainder by 3 says when the node is visited (0
    // between its subtrees, 1 before, 2 after), and 3 or more swaps left and right. Order 4
    // therefore gives node, right, left.
    std::function<void(void *, int, std::vector<void *> &)> walk = [&](void *n, int order,
                                                                       std::vector<void *> &out) {
        if (!n) return;
        bool mirror = order >= 3;
        void *first = mirror ? rbtree_right(t, n) : rbtree_left(t, n);
        void *second = mirror ? rbtree_left(t, n) : rbtree_right(t, n);
        if (order % 3 == 1) out.push_back(n);
        walk(first, order, out);
        if (order % 3 == 0) out.push_back(n);
        walk(second, order, out);
        if (order % 3 == 2) out.push_back(n);
    };
    for (int order = 0; order < 6; order++) {
        std::vector<void *> expected, got;
        walk(rbtree_root(t), order, expected);
        rbtree_iter it;
        rbtree_iter_init(t, order, &it, nullptr);
        // Without a start node the iterator stands before the first element: it has no current
        // node, yet it is not at the end.
        EXPECT_EQ(rbtree_iter_current(&it), nullptr);
        EXPECT_FALSE(rbtree_iter_at_end(&it));
        while (void *p = rbtree_iter_next(&it)) {
            EXPECT_EQ(rbtree_iter_current(&it), p);
            got.push_back(p);
        }
        EXPECT_TRUE(rbtree_iter_at_end(&it));
        EXPECT_EQ(rbtree_iter_next(&it), nullptr);
        EXPECT_EQ(got, expected) << "order " << order;

        // Starting at a node continues from it.
        void *start = expected[expected.size() / 2];
        rbtree_iter_init(t, order, &it, start);
        // The start node counts as already visited, so next gives its successor and the start is
        // put in by hand. With 200 nodes, 100 are expected from index 100 on.
        got.assign(1, start);
        while (void *p = rbtree_iter_next(&it)) got.push_back(p);
        EXPECT_EQ(got, std::vector<void *>(expected.begin() + expected.size() / 2, expected.end()));
    }
    rbtree_iter it;
    rbtree_iter_init(t, RBTREE_IN_ORDER, &it, rbtree_first(t));
    // Setting null means the end, unlike null at init, which means before the first node.
    rbtree_iter_set(&it, nullptr);
    EXPECT_TRUE(rbtree_iter_at_end(&it));
    EXPECT_EQ(rbtree_iter_next(&it), nullptr);

    // Reverse walks with prev match the forward walk reversed.
    std::vector<uint32_t> fwd = in_order_keys(t), back;
    for (void *p = rbtree_last(t); p; p = rbtree_prev(t, p)) back.push_back(key_of(p));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(fwd, back);
    EXPECT_TRUE(std::is_sorted(fwd.begin(), fwd.end()));
    rbtree_destroy(t);

    // An empty tree ends at once in every order.
    t = rbtree_create_with_comparator(compare_items, nullptr, 0);
    for (int order = 0; order < 6; order++) {
        rbtree_iter_init(t, order, &it, nullptr);
        EXPECT_EQ(rbtree_iter_next(&it), nullptr);
        EXPECT_TRUE(rbtree_iter_at_end(&it));
    }
    EXPECT_EQ(rbtree_first(t), nullptr);
    EXPECT_EQ(rbtree_root(t), nullptr);
    rbtree_destroy(t);
}

TEST(RbtreeTest, NavigationAndUserData) {
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, 0);
    item *a = add(t, 1);
    item *b = add(t, 2);
    item *c = add(t, 3);
    // Ascending inserts 1, 2, 3 would form a chain, so rebalancing has to lift 2 to the root.
    EXPECT_EQ(rbtree_root(t), b);
    EXPECT_EQ(rbtree_parent(t, b), nullptr);
    EXPECT_EQ(rbtree_parent(t, a), b);
    EXPECT_EQ(rbtree_left(t, b), a);
    EXPECT_EQ(rbtree_right(t, b), c);
    EXPECT_TRUE(rbtree_is_left_child(t, a));
    EXPECT_FALSE(rbtree_is_left_child(t, c));
    EXPECT_FALSE(rbtree_is_left_child(t, b));
    EXPECT_FALSE(rbtree_node_is_detached(a));
    EXPECT_EQ(rbtree_count(t), 3u);
    rbtree_set_user_data(t, 0xfeed);
    EXPECT_EQ(rbtree_user_data(t), 0xfeedu);
    // Removing only unlinks: the payload comes back intact and stays allocated, which is why it
    // can be inserted again below.
    EXPECT_EQ(rbtree_remove_node(t, a), a);
    EXPECT_TRUE(rbtree_node_is_detached(a));
    EXPECT_EQ(rbtree_count(t), 2u);
    rbtree_insert_node(t, a); // a detached node can go back in
    EXPECT_EQ(in_order_keys(t), (std::vector<uint32_t>{1, 2, 3}));
    rbtree_destroy(t);
}

TEST(RbtreeTest, CheckerFindsFaultsAndCreateRejectsBadInput) {
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, 0);
    std::vector<item *> nodes;
    for (uint32_t k = 1; k <= 7; k++) nodes.push_back(add(t, k * 10));
    const char *why = nullptr;
    EXPECT_TRUE(rbtree_check(t, &why));
    EXPECT_EQ(why, nullptr);
    auto *root = static_cast<item *>(rbtree_root(t));
    uint32_t key = root->key;
    // Breaks the order against the right subtree, whose keys are 50 to 70. The key is put back
    // before the next fault, so each check sees just one.
    root->key = 1000; // out of order
    EXPECT_FALSE(rbtree_check(t, &why));
    EXPECT_STREQ(why, "nodes out of order");
    root->key = key;
    // The tree's header lies directly in front of the payload, one rbtree_node back.
    rbtree_node *header = reinterpret_cast<rbtree_node *>(root) - 1;
    // The lowest bit holds the colour, set for black, and shares the word with the parent pointer;
    // clearing just that bit leaves the link alone.
    header->parent_and_colour &= ~uintptr_t(1); // paint the root red
    EXPECT_FALSE(rbtree_check(t, &why));
    EXPECT_STREQ(why, "root is red");
    header->parent_and_colour |= 1;
    EXPECT_TRUE(rbtree_check(t, &why));
    rbtree_destroy(t);

    // Cleared first so that EINVAL can only come from the call below.
    errno = 0;
    EXPECT_EQ(rbtree_create(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    rbtree_desc no_comparator = {0, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(rbtree_create(&no_comparator), nullptr);
}

TEST(RbtreeTest, ReleaseDeferredAndDestroy) {
    // A zone size of 0 takes nodes from the heap; 65536 takes them from a zone.
    for (size_t zone : {size_t(0), size_t(1) << 16}) {
        SCOPED_TRACE(zone ? "zone" : "heap");
        counter c;
        rbtree_desc desc = {zone, &c, compare_items, nullptr, count_release};
        rbtree *t = rbtree_create(&desc);
        ASSERT_NE(t, nullptr);
        std::vector<item *> nodes;
        for (uint32_t k = 0; k < 100; k++) nodes.push_back(add(t, k));

        rbtree_delete_node(t, nodes[0]); // released at once
        EXPECT_EQ(c.released, 1);

        // From here deletes unlink nodes but hold back the callback until a flush, which brings
        // the count from 1 to 11.
        rbtree_set_deferred_release(t, true);
        for (int i = 1; i <= 10; i++) rbtree_delete_node(t, nodes[i]);
        EXPECT_EQ(c.released, 1);
        for (uint32_t i = 1; i <= 10; i++) EXPECT_EQ(nodes[i]->key, i); // still readable
        rbtree_flush_released(t);
        EXPECT_EQ(c.released, 11);
        for (int i = 11; i <= 20; i++) rbtree_delete_node(t, nodes[i]);
        EXPECT_EQ(nodes[20]->key, 20u);
        // Turning deferral off also flushes what is waiting: 11 plus 10 gives 21.
        rbtree_set_deferred_release(t, false);
        EXPECT_EQ(c.released, 21);
        rbtree_delete_node(t, nodes[21]);
        EXPECT_EQ(c.released, 22);

        // Leave some deferred nodes for destroy to deal with.
        rbtree_set_deferred_release(t, true);
        rbtree_delete_node(t, nodes[22]);
        rbtree_destroy(t);
        // A zone goes in one step without callbacks; the heap releases every node.
        EXPECT_EQ(c.released, zone ? 22 : 100);
    }
}

TEST(RbtreeTest, ZoneReusesFreedNodesAndMixesSizes) {
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, 4096);
    std::set<void *> seen;
    for (int round = 0; round < 3; round++) {
        std::vector<item *> nodes;
        for (uint32_t k = 0; k < 5000; k++) {
            // The middle round asks for a larger size, so the last round shows that small nodes
            // are found again after other sizes were in use.
            auto *n = static_cast<item *>(rbtree_alloc_node(t, round == 1 ? 40 : sizeof(item)));
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->key | n->value | n->subtree_max, 0u); // zero-filled
            n->key = k;
            // Leaves non-zero bytes behind, so a reused node that was not cleared would fail the
            // zero check.
            n->value = 0xFFFFFFFF;
            rbtree_insert_node(t, n);
            nodes.push_back(n);
            if (round != 1) seen.insert(n);
        }
        for (item *n : nodes) rbtree_delete_node(t, n);
    }
    EXPECT_EQ(seen.size(), 5000u); // rounds 0 and 2 used the same memory
    // One mebibyte is far more than the 4096-byte zone size given at creation, and the allocation
    // must return null.
    EXPECT_EQ(rbtree_alloc_node(t, 1 << 20), nullptr);
    rbtree_destroy(t);
}

using RbtreeDeathTest = ::testing::Test;

TEST_F(RbtreeDeathTest, MisuseStops) {
    // This style runs the test again in a fresh process for each death check, so a call that dies
    // there leaves the tree here unchanged.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, 0);
    item *n = add(t, 1);
    EXPECT_DEATH(rbtree_release_node(t, n), "pnode->left == sentinel");
    EXPECT_DEATH(rbtree_insert_node(t, n), "node_parent \\(pnode\\) == sentinel");
    // Only now is the node detached in this process, which makes a second remove the error and the
    // later release valid.
    rbtree_remove_node(t, n);
    EXPECT_DEATH(rbtree_remove_node(t, n), "node_parent \\(z\\) != sentinel");
    rbtree_release_node(t, n);
    rbtree_destroy(t);
}

TEST_F(RbtreeDeathTest, SentinelIsReadOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rbtree *t = rbtree_create_with_comparator(compare_items, nullptr, 0);
    void *n = rbtree_alloc_node(t, sizeof(item));
    // A detached node's links point at the sentinel.
    rbtree_node *sentinel = static_cast<rbtree_node *>(n)[-1].left;
    EXPECT_EQ(sentinel->left, sentinel);
    EXPECT_DEATH(
        {
            volatile rbtree_node *s = sentinel;
            s->left = nullptr;
        },
        "");
    rbtree_release_node(t, n);
    rbtree_destroy(t);
}

// Random inserts and erases against a multiset, checking the red-black rules
// and every augmented value every few thousand steps and at the end.
TEST(RbtreeTest, RandomInsertsAndErasesKeepInvariants) {
    const uint32_t seeds[] = {1, 20240611, 0xC0FFEE};
    // Gives 333334 operations per seed, just over a million for the three together.
    const int kOpsPerSeed = 1000000 / 3 + 1;
    for (uint32_t seed : seeds) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // The update callback reaches the tree through the context.
        struct holder {
            // The context must be handed over before the tree exists, so it points at this holder,
            // which is filled in once create returns and before the first insert.
            rbtree *t;
        } h{};
        auto trampoline = [](void *payload, void *context) {
            update_max(payload, static_cast<holder *>(context)->t);
        };
        rbtree_desc desc = {seed == 1 ? size_t(0) : size_t(1) << 16, &h, compare_items, trampoline,
                            nullptr};
        rbtree *t = h.t = rbtree_create(&desc);
        ASSERT_NE(t, nullptr);

        std::vector<item *> live;
        std::multiset<std::pair<uint32_t, uint32_t>> model;
        for (int op = 0; op < kOpsPerSeed; op++) {
            // Grow to a few thousand nodes, then hover around that size.
            bool insert = live.size() < 50 || (live.size() < 4000 ? rng() % 3 != 0 : rng() % 2);
            if (insert) {
                // Keys come from only 10000 values while thousands of nodes are live, so
                // duplicates are common.
                uint32_t key = rng() % 10000, value = rng() % 1000000;
                live.push_back(add(t, key, value));
                model.insert({key, value});
            } else {
                // Inserting is forced below 50 nodes, so live is never empty here and the modulo
                // is valid.
                size_t i = rng() % live.size();
                item *n = live[i];
                // Must come before the delete, as it reads the node. Erasing through the iterator
                // drops a single entry, where erasing by value would drop every equal pair.
                model.erase(model.find({n->key, n->value}));
                rbtree_delete_node(t, n);
                // Fills the gap with the last pointer, since the order of live doesn't matter.
                live[i] = live.back();
                live.pop_back();
            }
            if (op % 20000 == 0 || op == kOpsPerSeed - 1) {
                expect_valid(t);
                ASSERT_EQ(rbtree_count(t), model.size());
                std::vector<uint32_t> keys;
                for (const auto &kv : model) keys.push_back(kv.first);
                // Compares keys only: the tree keeps equal keys in insertion order, while the
                // model sorts them by value.
                ASSERT_EQ(in_order_keys(t), keys);
                // Stops at the first broken state, including failures inside expect_valid that did
                // not end this test.
                if (HasFailure()) return;
            }
        }
        rbtree_destroy(t);
    }
}

} // namespace
