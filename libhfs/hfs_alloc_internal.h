// Private to libhfs: the allocator's free-space map, kept in the volume.
#pragma once

#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_format.h"

#include <cstdint>

struct HFSVolume;
struct tree_bitmap;

// A stretch of the allocation file, starting at block `start`, whose
// `count` bits are already loaded into the free-space tree bitmap.
struct hfs_scan_range {
    uint32_t start;
    uint32_t count;
};

// Allocator state of a volume; null until the allocator first needs it.
// Range 0 serves the search above the metadata zone from the roving start,
// range 1 the part above the zone below that start, range 2 the search from
// block 0.
struct hfs_alloc_state {
    tree_bitmap *free_blocks;
    hfs_scan_range ranges[3];
};

// Loads the next stretches of `range` into the free-space map while
// searching [start, end) for `wanted` blocks: 0 found (in *extent), 1 not
// found, 2 nothing to scan, -1 error.
int hfs_scan_bitmap(HFSVolume *volume, hfs_scan_range *range, uint32_t start, uint32_t end,
                    uint32_t wanted, HFSPlusExtentDescriptor *extent);
