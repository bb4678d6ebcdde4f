// The B-tree validator of the tests: one function that checks a whole tree.
#pragma once

#include "libfsutils/btree/btree.h"

#include <string>

namespace bttest {

// Checks node kinds and heights, key order within and across nodes, index
// keys against their children's first keys, sibling links both ways, the
// first and last leaf, leafRecords, the map (set exactly for reachable
// nodes, node 0 and the map nodes) and freeNodes. Returns "" when the tree
// is sound, else the first fault found.
std::string bt_validate(bt_tree *tree);

} // namespace bttest
