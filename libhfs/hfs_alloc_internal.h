// Private to libhfs: the allocator's free-space map, kept in the volume.
#pragma once

#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_format.h"

#include <cstdint>
#include <map>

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

// Frees the busy runs: clears their bits, adds them to the free-space map
// and, with `tell`, tells the release callback. Called by the durable flush
// once the device holds every record that stopped naming them, and by the
// close (whose owner may be gone: not told). 0 / -1.
int hfs_alloc_free_busy(HFSVolume *volume, bool tell);
// hfs_allocate_contiguous without an error entry when no run is free: -2
// then (for a caller that has another place to look), -1 on a failure.
int hfs_allocate_contiguous_quiet(HFSVolume *volume, HFSPlusExtentDescriptor *extent,
                                  bool accept_shorter);
// Clears (or, with `clear` false, sets again) the bits of the busy runs
// that were not busy in `before`: a journaled transaction carries the bits
// its releases freed together with the records that stopped naming them.
// The runs stay busy for the allocator meanwhile. 0 / -1.
int hfs_alloc_mark_released(HFSVolume *volume, const std::map<uint32_t, uint32_t> &before,
                            bool clear);
// Frees the busy runs that were not busy in `before` once the transaction
// that released them (and cleared their bits) is in place and durable:
// they join the free-space map and the release callback hears of them.
int hfs_alloc_free_released(HFSVolume *volume, const std::map<uint32_t, uint32_t> &before);
// Puts the busy runs back as they were when the transaction began (see
// busy_undo), in a rollback.
void hfs_alloc_undo_busy(HFSVolume *volume);
// Takes a run released by the caller back for the owner that released it
// (its record still names it): the run stops being busy. 0, or -1 when the
// run is not busy as a whole.
int hfs_alloc_take_back(HFSVolume *volume, const HFSPlusExtentDescriptor *extent);
// Writes the bits of the pending runs (marked allocated outside a
// transaction on a journaled volume) into the bitmap; the caller's
// transaction carries them. 0 / -1.
int hfs_alloc_write_pending(HFSVolume *volume);
