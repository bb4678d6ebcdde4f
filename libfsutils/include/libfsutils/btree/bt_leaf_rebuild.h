// Rebuilding a torn B-tree from its leaf records: the records are found by
// reading every node of the tree's file rather than by following its index
// or a chain, so neither a torn index nor a looping link can lose or hold
// them.
#pragma once

#include "libfsutils/btree/btree.h"

#include <cstdint>

// bt_scan_leaf_nodes reads the first `fileNodes` nodes of the tree's file
// (the header's count may be wrong either way) and visits every record of
// every node whose descriptor says leaf and that passes the node check,
// and of every other node whose records can be salvaged as the rebuild
// salvages a damaged leaf's (so that no block they name is taken for free); a
// non-zero answer of `visit`, or a node that cannot be read, stops it with
// -1.
typedef int (*bt_leaf_visit)(void *context, uint32_t node, const void *key, uint32_t keyLength,
                             const void *data, uint32_t dataLength);
[[nodiscard]] int bt_scan_leaf_nodes(bt_tree *tree, uint32_t fileNodes, bt_leaf_visit visit,
                                     void *context);
struct bt_leaf_rebuild_stats {
    uint32_t leaves;     // leaf nodes whose records were taken
    uint32_t records;    // records inserted
    uint32_t duplicates; // copies of a key left out
};
// Whether a salvaged record is one the tree's owner can hold (its record
// type and size).
typedef bool (*bt_record_check)(const void *key, uint32_t keyLength, const void *data,
                                uint32_t dataLength);
// Inserts the records of the source's leaves into destination, a fresh
// empty tree, in key order, one copy of each key. The leaves taken are those
// the map has in use and those such a leaf links to; of two copies of a
// key, the one a search of the source finds is kept, else the first in a
// node the map has in use, else the one in the lowest-numbered node. 0, or
// -1 with the destination's error set (a node of the source that cannot be
// read refuses the rebuild: its records are unknown). A node the header or
// a taken leaf names as a leaf whose height, kind or offset table is
// damaged gives its records by their offsets and keys, each of which must
// decode, ascend and pass `valid` (when given), else the rebuild is refused:
// no record that can be read is ever left out. The source is only read.
[[nodiscard]] int bt_rebuild_from_leaves(bt_tree *source, bt_tree *destination, uint32_t fileNodes,
                                         bt_leaf_rebuild_stats *stats,
                                         bt_record_check valid = nullptr);
