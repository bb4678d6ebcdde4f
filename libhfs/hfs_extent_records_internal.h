// Private to libhfs: the truncation steps a fork's shrinking and a tree's
// rebuild take.
#pragma once

#include <cstdint>

struct HFSFile;

// Frees the fork's blocks from `target` on, last extent first. 0 / -1.
int hfs_truncate_extents(HFSFile *file, int fork, uint32_t target);
// One step of truncation: frees the last extent, or its tail from `target`.
int hfs_remove_last_extent(HFSFile *file, int fork, uint32_t target);
