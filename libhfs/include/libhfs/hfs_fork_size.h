// Growing and shrinking the forks of open files, and the B-tree files'
// growth through the B-tree engine's host callback.
#pragma once

#include <cstdint>

struct HFSFile;

// Sets a fork's logical size to `size` bytes, allocating or freeing blocks.
// `zero` zeroes newly allocated blocks on disk; `clump_round` rounds growth
// up to the clump size. 0 / -1.
[[nodiscard]] int hfs_set_fork_size(HFSFile *file, int fork, uint64_t size, bool zero,
                                    bool clump_round);
