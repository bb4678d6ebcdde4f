// Moving file data on a writable volume and keeping the extent records true.
//
// A move to free blocks is one call, hfs_claim_and_move_extent, which does
// in this order what callers would otherwise repeat:
//
//   hfs_mark_allocated(volume, &to)          claim the destination
//   hfs_move_extent(file, fork, 0, &from, &to, flags, progress, context)
//   hfs_release(volume, &from)               only when the move succeeded;
//                                            after a failure `to` goes back
//
// The data is copied with the volume unlocked and the record is rewritten
// with it locked, so until the move returns 0 the records still name the
// source. The released source stays busy until the next durable flush
// (hfs_fs_sync): no later move is handed blocks that a record on the disk
// may still name. Every change to a fork's extent list is told
// to the volume's extent-change callback (hfs_set_extent_update_callback).
#pragma once

#include "libfsutils/cache.h"
#include "libhfs/hfs_format.h"

#include <cstdint>

struct HFSVolume;
struct HFSFile;

// Copies the blocks of `extent` to `new_extent` (equal counts, inside the
// volume) and rewrites the record naming it: the fork's record, or with a
// non-null `attribute` the record of that attribute of the file. `flags` is
// the block mover's flag byte (CACHE_MOVE_VERIFY: read back and compare
// every block, CACHE_MOVE_SKIP_BAD, CACHE_MOVE_ASK_BAD); the move always
// adds CACHE_MOVE_ROLLBACK, and with HFS_OPTION_TEST_MODE set copies nothing.
// `progress` (total, done, context) is told allocation blocks and may answer
// 1 to cancel (HFS_ERR_BLOCK_MOVE_CANCELLED). 0 / -1.
[[nodiscard]] int hfs_move_extent(HFSFile *file, int fork, const char *attribute,
                                  const HFSPlusExtentDescriptor *extent,
                                  const HFSPlusExtentDescriptor *new_extent, uint32_t flags,
                                  cache_progress_callback progress, void *context);
// With `share`, the copy of a move that may wait (a user file's, not over
// its own source) is not synced by the move on a volume without a journal:
// it waits for one sync that comes before any tree node that may name it is
// written (the durable flush, a transaction's start, a rebuild), so that
// the copies of many moves share it. A sync that fails then refuses every
// later tree write of the open. Off by default: each copy is synced before
// its move returns (a journaled volume's copies wait for its transaction
// either way).
void hfs_set_copies_share_syncs(HFSVolume *volume, bool share);
// What a move of `extent` to `new_extent` (equal counts) claims and what it
// releases: the blocks of each run outside the other, the whole runs when
// they do not overlap. `released` may be null.
void hfs_move_runs(const HFSPlusExtentDescriptor *extent, const HFSPlusExtentDescriptor *new_extent,
                   HFSPlusExtentDescriptor *claimed, HFSPlusExtentDescriptor *released);
// Claims `new_extent`, moves `extent` there and releases the source, as the
// comment at the top says. The extent belongs to the fork `fork` of the open
// `file` (its named attribute with a non-null `attribute`), or without a
// file to the attribute `attribute` of `cnid` (unused with a file). The runs
// may overlap (see hfs_move_runs). Flags, progress and cancelling as in
// hfs_move_extent. Below 0 nothing moved and the records still name
// `extent`; every result but 0 leaves an error on the stack.
enum hfs_claimed_move_result {
    HFS_MOVED = 0,
    // Moved, but the source could not be released: its blocks stay marked,
    // a leak that the check repairs.
    HFS_MOVED_SOURCE_KEPT = 1,
    // The move failed; the claim was given back (busy until the next
    // durable flush, as the copy may have written into it).
    HFS_MOVE_FAILED = -1,
    // The target could not be claimed (not free, or outside the volume).
    HFS_MOVE_CLAIM_REFUSED = -2,
};
[[nodiscard]] int hfs_claim_and_move_extent(HFSVolume *volume, HFSFile *file, uint32_t cnid,
                                            int fork, const char *attribute,
                                            const HFSPlusExtentDescriptor *extent,
                                            const HFSPlusExtentDescriptor *new_extent,
                                            uint32_t flags, cache_progress_callback progress,
                                            void *context);
// Replaces the fork's extent equal to `extent` by `new_extent` (equal
// counts) in the fork data or its overflow record. 0 / -1.
[[nodiscard]] int hfs_update_extent(HFSFile *file, int fork, const HFSPlusExtentDescriptor *extent,
                                    const HFSPlusExtentDescriptor *new_extent);
// Cuts the extent holding `file_block` so that a new extent starts there.
// With `split_block` the boundary actually made is stored there (rounded
// down to a node boundary for B-tree files, 0 when the fork must not be
// split) and refusals answer 0 without an error. 0 / -1.
[[nodiscard]] int hfs_split_extent(HFSFile *file, int fork, uint32_t file_block,
                                   uint32_t *split_block);
// Merges extents of the fork that have become physically adjacent and
// re-packs the overflow records. 0 / -1.
[[nodiscard]] int hfs_collapse_extents(HFSFile *file, int fork);
// Moves every extent of the fork that lies beyond the volume's alloc_limit
// into free space below it. `fork_data` as read from the catalog record
// (big-endian unless `host_order`). 0 / -1.
[[nodiscard]] int hfs_relocate_extents(HFSVolume *volume, uint32_t cnid, int fork,
                                       const HFSPlusForkData *fork_data, bool host_order);
// Slides the whole volume to byte offset `new_offset` of its cache, copying
// only used sectors. `flags` are the block mover's (CACHE_MOVE_*). The
// volume is closed whatever the result. Answers the block mover's result,
// or -1 without moving anything when closing the volume failed.
[[nodiscard]] int hfs_move_volume(HFSVolume *volume, uint64_t new_offset, uint32_t flags,
                                  cache_progress_callback progress, void *context);
// True for the ".journal" file in the root folder of a journaled HFS+ volume.
[[nodiscard]] bool hfs_is_journal_file(const HFSFile *file);
