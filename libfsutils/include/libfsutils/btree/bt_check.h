// Structural check of one B-tree: header, node map, heights, kinds, leaf
// chain ends, parent keys, key order, child and sibling pointers. Can rebuild the
// tree's node-allocation map from the nodes it walks.
#pragma once

#include "libfsutils/btree/btree.h"

#include <cstdint>

enum : int {
    BT_CHECK_OK = 0,
    BT_CHECK_INCONSISTENT = 1,
    BT_CHECK_UNABLE = 2,
};

typedef void (*bt_check_progress)(uint32_t visited, uint32_t total);

// 0 consistent, 1 inconsistent, 2 unable to check (an unreadable node,
// tree error 6, counts as inconsistent). Keys must ascend within each node
// and across the leaves, and each index key must equal its child's first
// key, so that a search from the root finds every leaf record. Messages go
// to the tree's log callback. With `keep_going` a bad key, pointer or subtree is noted and the
// walk goes on. After a sound walk the header's leafRecords must count the
// leaf records; `rebuild_map` sets it to the count. The caller keeps the
// tree still.
[[nodiscard]] int bt_check(bt_tree *tree, bool rebuild_map, bt_check_progress progress,
                           bool keep_going);

// What a search relies on, and nothing that a map rebuild mends: heights,
// kinds, key order, index keys against their children, child and sibling
// pointers, the header's tree pointers. A tree that fails it is torn: only
// a rebuild from its leaf records mends it. Changes nothing.
[[nodiscard]] int bt_check_structure(bt_tree *tree);

// bt_check (no rebuild, stopping at the first fault) and also the structure
// rules the volume check leaves out: an empty leaf is refused, sibling links
// match each level both ways, and the map has a bit set for exactly
// the nodes in use with freeNodes counting the others. What tests call after
// every change of a tree.
[[nodiscard]] int bt_check_strict(bt_tree *tree);

// How many nodes the map leaves free still hold bytes (a freed node is
// erased once nothing names it; a cut between the map's write and the
// erase leaves one behind, which other checkers refuse). The first few are
// logged; a map rebuild (bt_check with rebuild_map) erases them. -1 when a
// node cannot be read. Changes nothing.
[[nodiscard]] int bt_unerased_free_nodes(bt_tree *tree);

// Erases the nodes the map leaves free that still hold bytes, for a tree
// whose map is not rebuilt: only when the tree passes bt_check_strict (its
// map marks exactly the nodes in use), else that check's result and
// nothing written.
[[nodiscard]] int bt_erase_free_nodes(bt_tree *tree);

// While on (calls nest: each on is undone by one off), a node read from the
// device right after the nodes read before it starts a run: the nodes from it
// are read 1 MiB at a time and the next ones answered from that window. For
// walks that read each node of a large tree about once in node order (the
// check, a walk of the leaves). A node written through the tree drops the
// window; a tree whose storage is written by other means must not be read
// with it on.
void bt_read_ahead(bt_tree *tree, bool on);
