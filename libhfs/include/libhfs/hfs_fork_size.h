// Growing and shrinking the forks of open files, and the B-tree files'
// growth through the B-tree engine's host callback.
#pragma once

#include <cstdint>

struct HFSFile;

// Sets a fork's logical size to `size` bytes, allocating or freeing blocks.
// `zero` zeroes newly allocated blocks on disk; `clump_round` rounds growth
// up to the clump size. 0 / -1.
int hfs_set_fork_size(HFSFile *file, int fork, uint64_t size, bool zero, bool clump_round);
// Frees blocks beyond what each fork's logical size needs; true when
// something was freed.
bool hfs_trim_extra(HFSFile *file);
// Grows the tree file to at least *nodes nodes of `node_size` bytes; on
// return *nodes is what the file now holds. 0 / -1 (error 74).
int hfs_btree_grow(uint32_t *nodes, uint32_t node_size, HFSFile *file);
