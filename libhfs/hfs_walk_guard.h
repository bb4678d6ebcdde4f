// Bounds a walk along a tree's leaf chain: in a damaged tree the sibling
// links can form a cycle, which would make a walk go round for ever. A walk
// that enters more leaf nodes than the tree has nodes has met one.
#pragma once

#include "libfsutils/btree/btree.h"

#include <cstdint>

struct hfs_walk_guard {
    uint32_t last_node = 0;
    uint64_t nodes_entered = 0;

    // False once the iterator has moved through more nodes than the tree holds.
    bool step(bt_iterator *it) {
        uint32_t node = bti_node(it);
        if (node != last_node) {
            last_node = node;
            nodes_entered++;
        }
        return nodes_entered <= uint64_t(bt_loaded_header(it->tree)->totalNodes) + 1;
    }
};
