// Allocation blocks of an open volume.
//
// The allocation file holds one bit per allocation block, most significant
// bit first within each byte; a set bit means the block is in use:
//
//   byte n of the allocation file:  bit 7  bit 6  ...  bit 0
//   block:                          8n     8n+1   ...  8n+7
//
// Every change to it goes through `hfs_mark_allocated` and `hfs_release`,
// which keep freeBlocks, the in-memory free-space map and the volume's
// allocation callbacks (called with the volume lock held) in step. The
// contiguous allocator searches a tree bitmap of FREE blocks that it fills
// from the allocation file lazily, 32768 blocks (4096 bytes) at a time, so a
// large volume is read only as far as a fitting run needs.
#pragma once

#include "libhfs/hfs_format.h"

#include <cstdint>

struct HFSVolume;

// Sets the run's bits; the whole run must lie inside the volume and be
// free, else error 119 and nothing changes. A run that holds busy blocks
// (released since the last durable flush) is made durable first
// (`hfs_fs_sync`); inside a transaction the busy blocks are taken back
// instead. 0 / -1.
[[nodiscard]] int hfs_mark_allocated(HFSVolume *volume, const HFSPlusExtentDescriptor *extent);
// Releases the run: freeBlocks rises at once, but the run stays busy (its
// bits set, not handed out, the release callback not yet told) until the
// next durable flush. The whole run must lie inside the volume, be
// allocated and not be busy already, else error 119 and nothing changes.
// 0 / -1.
[[nodiscard]] int hfs_release(HFSVolume *volume, const HFSPlusExtentDescriptor *extent);
// Blocks released since the last durable flush, still busy.
uint64_t hfs_busy_block_count(HFSVolume *volume);
// 0 when every block of the run is free, -1 otherwise (no error entry).
[[nodiscard]] int hfs_extent_is_free(HFSVolume *volume, const HFSPlusExtentDescriptor *extent);
// Finds a free run of extent->blockCount blocks (a shorter one when
// `accept_shorter`); the run is not marked. 0 / -1 (error 53).
[[nodiscard]] int hfs_allocate_contiguous(HFSVolume *volume, HFSPlusExtentDescriptor *extent,
                                          bool accept_shorter);
// Finds and marks a run of exactly extent->blockCount blocks.
[[nodiscard]] int hfs_allocate_extent(HFSVolume *volume, HFSPlusExtentDescriptor *extent);
// Allocations stay below `block` (0: the whole volume).
void hfs_set_alloc_limit(HFSVolume *volume, uint32_t block);
// The header's next-allocation hint, where the operating system's allocator
// starts looking; written with the header at the next flush. A block outside
// the volume is taken as 0.
void hfs_set_next_allocation(HFSVolume *volume, uint32_t block);
// The highest allocated block below `limit` (0: the whole volume). The
// progress function may cancel (false) the backward scan.
typedef bool (*hfs_progress_fn)(uint64_t done, uint64_t total, void *context, uint64_t end);
[[nodiscard]] int hfs_find_last_used_block(HFSVolume *volume, uint32_t *block, uint32_t limit,
                                           hfs_progress_fn progress, void *context);
// Drops the free-space map; the next search rebuilds it from disk.
void hfs_alloc_drop(HFSVolume *volume);
