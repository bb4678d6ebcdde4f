/*
 * Changes how many blocks a fork holds and keeps its logical size, the volume's block counts and
 * the dirty flag in step. hfs_set_fork_size turns a byte size into a wanted block count, then
 * either records the size, truncates, or enters grow, which adds one contiguous run per pass until
 * the count is reached. The allocation file takes its own path through grow, because enlarging it
 * also raises the number of blocks the volume has. hfs_btree_grow builds on this and works in tree
 * nodes, while hfs_trim_extra gives back the surplus that clump rounding left. The public calls
 * work under the volume lock.
 */
#include "libhfs/hfs_fork_size.h"

#include "hfs_alloc_internal.h"
#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cerrno>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_fork_size";

namespace {

constexpr uint64_t kZeroChunk = 256 * 1024;

// Needs b nonzero and a + b - 1 to fit in 64 bits. 4097 bytes in 4096-byte blocks give 2, and 0
// bytes give 0.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// A zero m means no rounding, so a fork without a clump size can pass its zero straight in.
uint64_t round_up(uint64_t a, uint64_t m) {
    return m ? ceil_div(a, m) * m : a;
}

// Zeroes the blocks of a run on disk.
int zero_run(HFSVolume *v, const HFSPlusExtentDescriptor &run) {
    static const std::vector<uint8_t> zeros(kZeroChunk, 0);
    uint64_t base = v->offset;
    // On plain HFS, block 0 starts legacy_alblst sectors into the volume; on HFS Plus it starts at
    // the volume's own offset.
    if (!hfs_is_hfs_plus(v)) base += uint64_t(v->info.legacy_alblst) * v->sector_size;
    uint64_t at = base + uint64_t(run.startBlock) * v->info.blk_size;
    uint64_t left = uint64_t(run.blockCount) * v->info.blk_size;
    // A 600 KiB run goes out as 256, 256 and 88 KiB. An empty run writes nothing and succeeds.
    while (left) {
        uint64_t chunk = std::min(left, kZeroChunk);
        if (cache_write(v->cache, at, zeros.data(), chunk) < 0) return -1;
        at += chunk;
        left -= chunk;
    }
    return 0;
}

// Both counts are totals for the fork, not the part that was still missing.
int out_of_space(HFSFile *f, int fork, uint32_t wanted, uint32_t got) {
    return HFS_ERROR(HFS_ERR_OUT_OF_SPACE, 0,
                     "Out of disk space during extend of file %u (resource fork? %u, wanted %u "
                     "blocks, got %u)",
                     f->cnid, unsigned(fork), wanted, got);
}

// Closes a successful size change in memory: the dirty flag leaves the record to be written later.
// The allocation file's clump size follows its whole allocation, so it is recomputed whenever the
// block count may have changed.
void finish(HFSFile *f, HFSPlusForkData *fd, uint64_t size) {
    fd->logicalSize = size;
    if (f->cnid == kHFSAllocationFileID) fd->clumpSize = fd->totalBlocks * f->volume->info.blk_size;
    f->flags |= HFSFF_DIRTY;
}

// The allocation file's new bytes describe new blocks: they start free.
int grow_bitmap(HFSFile *f, HFSPlusForkData *fd, const HFSPlusExtentDescriptor &run,
                uint64_t size) {
    HFSVolume *v = f->volume;
    if (zero_run(v, run) < 0)
        return HFS_ERROR(HFS_ERR_ZERO_ALLOCATION_FILE, 0,
                         "Unable to zero extended allocation file");
    // One bit describes one block, so 4096 bytes describe 32768 blocks. With num_blks at 32000,
    // both num_blks and freeBlocks rise by 768. The cap keeps the count within 32 bits, and a
    // bitmap that already covers no more than num_blks changes neither.
    uint64_t blocks = std::min<uint64_t>(size * 8, UINT32_MAX);
    if (blocks > v->info.num_blks) {
        v->info.freeBlocks += uint32_t(blocks) - v->info.num_blks;
        v->info.num_blks = uint32_t(blocks);
    }
    fd->logicalSize = size;
    return 0;
}

// The allocation file has an error code of its own; other files report a plain write failure.
int zero_failed(const HFSPlusExtentDescriptor &run, bool is_alloc) {
    if (is_alloc)
        return HFS_ERROR(HFS_ERR_ZERO_ALLOCATION_FILE, 0,
                         "Unable to zero extended allocation file");
    return HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                     "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                     (unsigned long long)run.startBlock, nullptr, size_t(run.blockCount));
}

// Marks the run allocated, zeroes it when asked and appends it to the
// fork. Marked first: a failure leaves the file as it was. 0 / -1.
int take_run(HFSFile *f, int fork, const HFSPlusExtentDescriptor &run, bool zero) {
    HFSVolume *v = f->volume;
    if (hfs_mark_allocated(v, &run) < 0) return -1;
    if (zero && zero_run(v, run) < 0) {
        // Already failing: blocks left marked are a leak, which is safe.
        (void)hfs_release(v, &run);
        return zero_failed(run, f->cnid == kHFSAllocationFileID);
    }
    // The extent is added last, so the fork does not name blocks that are still free in the
    // bitmap.
    if (hfs_add_extent(f, fork, &run, false) < 0) {
        (void)hfs_release(v, &run); // as above
        return HFS_ERROR(HFS_ERR_APPEND_EXTENT, 0,
                         "Unable to append extent to file %u (resource fork? %u, start block "
                         "%u, block count %u)",
                         f->cnid, unsigned(fork), run.startBlock, run.blockCount);
    }
    return 0;
}

// Adds runs until the fork holds `wanted` blocks. `fd` must be the fork that `fork` selects in
// `f`: nothing here raises totalBlocks, so the loop relies on hfs_add_extent to do it. A
// node_blocks of 0 or 1 means runs need no trimming.
int grow(HFSFile *f, int fork, HFSPlusForkData *fd, uint64_t size, uint32_t wanted, bool zero,
         uint32_t node_blocks) {
    HFSVolume *v = f->volume;
    const bool is_alloc = f->cnid == kHFSAllocationFileID;
    while (fd->totalBlocks < wanted) {
        // Worked out afresh on each pass, because a run may cover less than was asked: after 40 of
        // 100 blocks the next pass asks for 60.
        const uint32_t missing = wanted - fd->totalBlocks;
        HFSPlusExtentDescriptor run{0, missing};
        bool beyond = false;
        // The allocation file looks past the volume's end when nothing is
        // free inside it: not an error of its own.
        const int got = is_alloc ? hfs_allocate_contiguous_quiet(v, &run, false)
                                 : hfs_allocate_contiguous(v, &run, true);
        // For the allocation file -1 ends the growth, while another negative result leads on to
        // the space past the volume's end.
        if (got == -1 && is_alloc) return -1;
        if (got < 0) {
            if (!is_alloc) {
                // Runs taken by earlier passes stay with the fork. The size asked for is not
                // recorded; the old logical size is kept, limited to what the blocks can hold.
                fd->logicalSize = std::min<uint64_t>(fd->logicalSize,
                                                     uint64_t(fd->totalBlocks) * v->info.blk_size);
                f->flags |= HFSFF_DIRTY;
                return out_of_space(f, fork, wanted, fd->totalBlocks);
            }
            // Space a volume grow has just added: the first blocks the
            // bitmap does not describe yet.
            uint64_t first = fd->logicalSize * 8;
            // A logical size of 4096 describes blocks 0 to 32767, so `first` is 32768. The whole
            // missing run must end within the volume's length, since no shorter one is tried here.
            if (first + missing > v->length / v->info.blk_size)
                return out_of_space(f, fork, wanted, fd->totalBlocks);
            run = {uint32_t(first), missing};
            beyond = true;
        }
        // Runs are cut to whole nodes so that a node's blocks stay contiguous: at 2 blocks per
        // node, a run of 7 becomes 6. A run shorter than one node ends the growth as out of space.
        if (node_blocks > 1) {
            run.blockCount -= run.blockCount % node_blocks;
            if (!run.blockCount) return out_of_space(f, fork, wanted, fd->totalBlocks);
        }
        if (beyond) {
            // The run lies past num_blks until the new bytes describe it:
            // zero them and raise the count first, then take the run.
            if (grow_bitmap(f, fd, run, size) < 0) return -1;
            // The order is the reverse of take_run: the bits for this run lie past the old logical
            // size, in the bytes being added, so the file has to own them before they can be set.
            if (hfs_add_extent(f, fork, &run, false) < 0)
                return HFS_ERROR(HFS_ERR_APPEND_EXTENT, 0,
                                 "Unable to append extent to file %u (resource fork? %u, start "
                                 "block %u, block count %u)",
                                 f->cnid, unsigned(fork), run.startBlock, run.blockCount);
            if (hfs_mark_allocated(v, &run) < 0) return -1;
            f->flags |= HFSFF_DIRTY;
            continue;
        }
        // On a journaled volume, outside a transaction, the run's bits and
        // the record that names it go in one journal transaction: logged
        // apart, a cut or a failure between the two would leave the run
        // allocated with no owner. Its zeros go first, into blocks nobody
        // owns yet, so that they are not logged.
        const bool own = !is_alloc && !hfs_in_transaction(v) && hfs_journal_ready(v);
        if (own && zero && zero_run(v, run) < 0) return zero_failed(run, false);
        if (!own) {
            // The allocation file is zeroed even when the caller did not ask, since stale bytes
            // there would read as used blocks.
            if (take_run(f, fork, run, zero || is_alloc) < 0) return -1;
        } else {
            // The in-memory fork, flags and hints are put back by hand if the transaction does not
            // go through, so they are copied before take_run can change them.
            const HFSPlusForkData saved = *fd;
            const uint32_t flags = f->flags, hint_node = f->hint_node, hint_record = f->hint_record;
            hfs_begin_transaction(v);
            const int rc = take_run(f, fork, run, false);
            // Rollback is called for a failed take_run; a failed commit goes straight to restoring
            // the memory state.
            if (rc != 0) hfs_rollback_transaction(v);
            if (rc != 0 || hfs_commit_transaction(v) < 0) {
                // Undone whole: the fork names what it did before.
                *fd = saved;
                f->flags = flags;
                f->hint_node = hint_node;
                f->hint_record = hint_record;
                return -1;
            }
        }
        if (is_alloc && grow_bitmap(f, fd, run, size) < 0) return -1;
        f->flags |= HFSFF_DIRTY;
    }
    finish(f, fd, size);
    return 0;
}

} // namespace

// `zero` asks for new blocks to be cleared, and `clump_round` lets the fork take or keep more
// blocks than the size needs. The logical size becomes exactly `size` on success, whatever the
// rounding added.
int hfs_set_fork_size(HFSFile *f, int fork, uint64_t size, bool zero, bool clump_round) {
    HFSVolume *v = f->volume;
    if (!v->writable || !(f->flags & HFSFF_WRITABLE))
        return HFS_ERROR(HFS_ERR_WRITE_READ_ONLY_FILE, 0,
                         "Attempt to write to file %u opened as read only (resource fork? %u)",
                         f->cnid, unsigned(fork));
    if (!hfs_is_hfs_plus(v) && (f->cnid == kHFSAllocationFileID ||
                                f->cnid == kHFSAttributesFileID || f->cnid == kHFSStartupFileID))
        return HFS_ERROR(HFS_ERR_NO_ATTRIBUTES_ON_HFS, 0,
                         "There is no attributes or startup file on HFS");
    const uint32_t bs = v->info.blk_size;
    const bool is_alloc = f->cnid == kHFSAllocationFileID;
    // hfs_btree_grow already holds this lock when it calls in, so the lock has to allow nesting
    // within a thread.
    hfs_lock_guard lock(v);
    HFSPlusForkData *fd = hfs_file_fork(f, fork);
    const uint32_t current = fd->totalBlocks;
    uint64_t wanted = ceil_div(size, bs);
    uint32_t clump = 0;
    if (clump_round && !is_alloc) {
        // The fork's own clump size counts for system files and files flagged as having one,
        // provided it is nonzero. Otherwise the volume's default for that kind of fork applies.
        clump = (f->flags & (HFSFF_OWN_CLUMP | HFSFF_SYSTEM)) && fd->clumpSize
                    ? fd->clumpSize
                    : (fork == HFSRsrcFork ? v->info.rsrc_clump_size : v->info.data_clump_size);
    }
    uint32_t node_blocks = 0;
    // With 8192-byte nodes and 4096-byte blocks, node_blocks is 2 and 5 wanted blocks become 6.
    // Clump rounding is skipped in this case. Nodes no larger than a block leave node_blocks at 0.
    if (f->btree && bt_loaded_header(f->btree)->nodeSize > bs) {
        node_blocks = bt_loaded_header(f->btree)->nodeSize / bs;
        wanted = round_up(wanted, node_blocks);
    } else if (clump && wanted > current) {
        // The increase is rounded, not the total: going from 10 to 13 blocks with a 16-block clump
        // gives 26. A clump smaller than a block counts as one block.
        wanted = current + round_up(wanted - current, std::max<uint32_t>(1, clump / bs));
    }
    int rc = 0;
    // Block counts are 32 bits wide on disk, and the casts further down rely on this test.
    if (wanted > UINT32_MAX) {
        rc = out_of_space(f, fork, UINT32_MAX, current);
    } else if (wanted == current) {
        // The size may still move within the last block, so it is recorded even though no block
        // changes hands.
        finish(f, fd, size);
    } else if (wanted < current) {
        // A surplus smaller than a clump is kept, which spares a truncation that the next write
        // might undo. With 20 blocks held, a size of 10 blocks and a 16-block clump, 20 is below
        // 26 and only the logical size changes. Without clump rounding the clump is 0, so this
        // test fails and the blocks are freed.
        if (!is_alloc && current < ceil_div(size + clump, bs)) {
            fd->logicalSize = size;
            f->flags |= HFSFF_DIRTY;
        } else if (hfs_truncate_extents(f, fork, uint32_t(wanted)) < 0) {
            rc = HFS_ERROR(HFS_ERR_TRUNCATE_EXTENTS, 0,
                           "Unable to truncate extents of file %u (resource fork? %u, current "
                           "size %u blocks, wanted size %u blocks)",
                           f->cnid, unsigned(fork), current, uint32_t(wanted));
        } else {
            finish(f, fd, size);
        }
    } else {
        rc = grow(f, fork, fd, size, uint32_t(wanted), zero, node_blocks);
    }
    return rc;
}

bool hfs_trim_extra(HFSFile *f) {
    HFS_ASSERT(f->flags & HFSFF_WRITABLE);
    // System files keep their surplus blocks.
    if (f->flags & HFSFF_SYSTEM) return false;
    HFSVolume *v = f->volume;
    bool freed = false;
    hfs_lock_guard lock(v);
    for (int fork : {HFSDataFork, HFSRsrcFork}) {
        HFSPlusForkData *fd = hfs_file_fork(f, fork);
        uint64_t need = ceil_div(fd->logicalSize, v->info.blk_size);
        if (fd->totalBlocks <= need) continue;
        // A failure stops the loop and is not reported apart: the result tells whether an earlier
        // fork was trimmed.
        if (hfs_truncate_extents(f, fork, uint32_t(need)) < 0) break;
        f->flags |= HFSFF_DIRTY;
        freed = true;
    }
    return freed;
}

namespace {

// A compacted tree asks for fewer nodes: the tail beyond the asked size,
// rounded up to the file's clump and to whole nodes, is freed through the
// truncation, which tells the callbacks.
int shrink_btree(uint32_t *nodes, uint32_t node_size, HFSFile *f) {
    HFSVolume *v = f->volume;
    const uint32_t bs = v->info.blk_size;
    // 100 nodes of 8192 bytes are 819200 bytes; a 1 MiB clump raises that to 1048576, or 256
    // blocks of 4096.
    uint64_t bytes = round_up(uint64_t(*nodes) * node_size, std::max<uint32_t>(node_size, bs));
    bytes = round_up(bytes, f->data_fork.clumpSize);
    const uint64_t blocks = ceil_div(bytes, bs);
    // Rounding can reach or pass what the file already holds; then nothing is freed, but the size
    // and node count below are still refreshed.
    if (blocks < f->data_fork.totalBlocks &&
        hfs_truncate_extents(f, HFSDataFork, uint32_t(blocks)) < 0)
        return -1;
    // The tree is told about each whole node in the blocks kept, so *nodes may come back larger
    // than asked: 128 in the case of 256 blocks and 8192-byte nodes.
    f->data_fork.logicalSize = uint64_t(f->data_fork.totalBlocks) * bs;
    f->flags |= HFSFF_DIRTY;
    *nodes = uint32_t(std::min<uint64_t>(f->data_fork.logicalSize / node_size, UINT32_MAX));
    // Only a compaction shrinks a tree, and it moved the nodes.
    if (f->cnid == kHFSCatalogFileID) hfs_forget_catalog_hints(v);
    return 0;
}

} // namespace

int hfs_btree_grow(uint32_t *nodes, uint32_t node_size, HFSFile *f) {
    HFSVolume *v = f->volume;
    hfs_lock_guard lock(v);
    // Kept because the calls below change the logical size, and zeroing has to start where the old
    // tree ended.
    const uint64_t old_size = f->data_fork.logicalSize;
    // Fewer nodes than the file holds means a shrink, which needs no zeroing.
    if (uint64_t(*nodes) * node_size < old_size) {
        const int rc = shrink_btree(nodes, node_size, f);
        if (rc < 0)
            return HFS_ERROR(HFS_ERR_TRUNCATE_EXTENTS, 0,
                             "Unable to truncate extents of file %u (resource fork? %u, current "
                             "size %u blocks, wanted size %u blocks)",
                             f->cnid, 0u, f->data_fork.totalBlocks, *nodes);
        return 0;
    }
    if (hfs_set_fork_size(f, HFSDataFork, uint64_t(*nodes) * node_size,
                          (f->flags & HFSFF_ZERO_FILL) != 0, true) < 0) {
        return HFS_ERROR(HFS_ERR_BTREE_GROW, 0,
                         "Insufficient space to grow btree file %u (need %u nodes, node size %u)",
                         f->cnid, *nodes, node_size);
    }
    // The engine gets every node the allocation holds.
    f->data_fork.logicalSize = uint64_t(f->data_fork.totalBlocks) * v->info.blk_size;
    // Set again because the logical size was raised after hfs_set_fork_size had recorded the
    // smaller one.
    f->flags |= HFSFF_DIRTY;
    *nodes = uint32_t(std::min<uint64_t>(f->data_fork.logicalSize / node_size, UINT32_MAX));
    static const std::vector<uint8_t> zeros(kZeroChunk, 0);
    // Starts at the old logical size rather than at the first new block, so unused space at the
    // end of blocks already held is cleared too.
    for (uint64_t at = old_size; at < f->data_fork.logicalSize;) {
        uint64_t chunk = std::min(kZeroChunk, f->data_fork.logicalSize - at);
        // A short write counts as a failure; the fork keeps its new size in that case.
        if (hfs_write(f, HFSDataFork, int64_t(at), zeros.data(), chunk) != int64_t(chunk))
            return -1;
        at += chunk;
    }
    return 0;
}
