// Private to libhfs: the fork-size calls of a file's close and of the
// B-tree engine's growth callback.
#pragma once

#include <cstdint>

struct HFSFile;

// Frees blocks beyond what each fork's logical size needs; true when
// something was freed.
bool hfs_trim_extra(HFSFile *file);
// Grows the tree file to at least *nodes nodes of `node_size` bytes; on
// return *nodes is what the file now holds. 0 / -1 (error 74).
int hfs_btree_grow(uint32_t *nodes, uint32_t node_size, HFSFile *file);
