// Intrusive red-black tree.
//
// Every node is a three-word header followed directly by the caller's
// payload; every call takes and returns payload addresses. An optional update
// callback lets a node keep a value summarised over its subtree: the tree
// calls it on each node whose subtree changed, and the callback is expected to
// recompute that node and carry the change towards the root. Removed nodes can
// be kept readable on a deferred list until released in one go, and a tree can
// take its nodes from a private zone that is freed as a whole.
//
// Empty links and the links of detached nodes point to one shared sentinel
// node that lives in a read-only page: writing to it faults.
#pragma once

#include <cstddef>
#include <cstdint>

// The header in front of every payload. The parent word carries the colour in
// its lowest bit (1 = black).
struct rbtree_node {
    rbtree_node *left;
    rbtree_node *right;
    uintptr_t parent_and_colour;
};

struct rbtree;

// Compares a key (or a payload) with a payload: negative, zero or positive.
typedef int (*rbtree_compare_fn)(const void *a, const void *b, void *context);
typedef void (*rbtree_update_fn)(void *payload, void *context);
typedef void (*rbtree_release_fn)(void *payload, void *context);

struct rbtree_desc {
    size_t zone_size; // 0: nodes come from the heap; else a private zone of this initial size
    void *context;    // handed to every callback
    rbtree_compare_fn compare;
    rbtree_update_fn update;   // may be null
    rbtree_release_fn release; // may be null
};

// Search modes.
enum : int {
    RBTREE_FIND_EXACT = 0,
    RBTREE_FIND_AT_OR_AFTER = 1,
    RBTREE_FIND_AT_OR_BEFORE = 2,
    RBTREE_FIND_AFTER = 3,
    RBTREE_FIND_BEFORE = 4,
};

// Iteration orders; the last three take the right child before the left.
enum : int {
    RBTREE_IN_ORDER = 0,
    RBTREE_PRE_ORDER = 1,
    RBTREE_POST_ORDER = 2,
    RBTREE_REVERSE_IN_ORDER = 3,
    RBTREE_REVERSE_PRE_ORDER = 4,
    RBTREE_REVERSE_POST_ORDER = 5,
};

struct rbtree_iter {
    rbtree_node *node;
    int order;
};

// Null on allocation failure.
rbtree *rbtree_create(const rbtree_desc *desc);
rbtree *rbtree_create_with_comparator(rbtree_compare_fn compare, void *context, size_t zone_size);
void rbtree_destroy(rbtree *tree);

// A detached node with a zero-filled payload of the given size, or null.
void *rbtree_alloc_node(rbtree *tree, size_t payload_size);
// The node must be detached. Equal keys go after the ones already present.
void rbtree_insert_node(rbtree *tree, void *payload);
// The node must be in the tree; answers it, detached.
void *rbtree_remove_node(rbtree *tree, void *payload);
// The node must be detached: runs the release callback and frees it, or with
// deferred release on, puts it on the deferred list.
void rbtree_release_node(rbtree *tree, void *payload);
void rbtree_delete_node(rbtree *tree, void *payload);
// Turning deferred release off releases every deferred node first.
void rbtree_set_deferred_release(rbtree *tree, bool on);
void rbtree_flush_released(rbtree *tree);

void *rbtree_find_with(const rbtree *tree, int mode, rbtree_compare_fn compare, const void *key,
                       void *context);
void *rbtree_find(const rbtree *tree, int mode, const void *key);

void *rbtree_first(const rbtree *tree);
void *rbtree_last(const rbtree *tree);
void *rbtree_next(const rbtree *tree, const void *payload);
void *rbtree_prev(const rbtree *tree, const void *payload);
void *rbtree_root(const rbtree *tree);
void *rbtree_parent(const rbtree *tree, const void *payload); // null for the root
void *rbtree_left(const rbtree *tree, const void *payload);
void *rbtree_right(const rbtree *tree, const void *payload);
bool rbtree_is_left_child(const rbtree *tree, const void *payload);
bool rbtree_node_is_detached(const void *payload);
uint32_t rbtree_count(const rbtree *tree);
void rbtree_set_user_data(rbtree *tree, uintptr_t word);
uintptr_t rbtree_user_data(const rbtree *tree);
void rbtree_set_update_callback(rbtree *tree, rbtree_update_fn update);

// An iterator without a start node sits before the order's first node.
void rbtree_iter_init(const rbtree *tree, int order, rbtree_iter *iter, const void *start);
void rbtree_iter_set(rbtree_iter *iter, const void *payload); // null: at the end
void *rbtree_iter_current(const rbtree_iter *iter);
bool rbtree_iter_at_end(const rbtree_iter *iter);
void *rbtree_iter_next(rbtree_iter *iter); // the next node, or null after the last

// Walks the whole tree and checks order, colours, black heights, parent links,
// the count and the sentinel. Answers true when all hold; otherwise false with
// a description in *why (when given).
[[nodiscard]] bool rbtree_check(const rbtree *tree, const char **why);
