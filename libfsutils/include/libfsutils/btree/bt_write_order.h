// The order in which a host without a journal writes a tree's dirty nodes,
// so that the tree on the disk reads whole from its leaves at every barrier.
#pragma once

#include "libfsutils/btree/btree.h"

#include <cstdint>

// The groups of dirty nodes a host without a journal writes in turn, with a
// barrier after each, so that the tree on the disk reads whole at every
// barrier: nodes taken into use (named by nothing on the disk yet), then
// the other leaves, then the index nodes, then the header and map nodes,
// and last the nodes freed meanwhile (erased once nothing names them).
enum bt_write_group {
    BT_GROUP_NEW,
    BT_GROUP_LEAVES,
    BT_GROUP_INDEX,
    BT_GROUP_HEADER,
    BT_GROUP_ERASED,
};
// Records only move leftwards (into the left sibling, or into a new node
// made on the left): a leaf that gave records is written after the leaf on
// its left that the chain on the disk reaches them through. The dirty
// leaves are planned into waves, each written after the ones before it;
// answers the number of waves (0 without dirty leaves).
uint32_t bt_plan_leaf_waves(bt_tree *tree);
// Writes the tree's dirty nodes of one group (of the leaves, those of one
// wave, or all of them for wave ~0u); the number written, or -1.
[[nodiscard]] int bt_flush_group(bt_tree *tree, bt_write_group group, uint32_t wave = 0);
