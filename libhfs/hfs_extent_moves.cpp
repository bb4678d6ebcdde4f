// Extent moves: copying an extent's blocks to a new run and rewriting the
// record that names it, relocation below a limit, and the whole-volume move.
#include "libhfs/hfs_extent_moves.h"

#include "hfs_extent_internal.h"
#include "hfs_file_internal.h"
#include "hfs_holders.h"
#include "hfs_journal_internal.h"
#include "hfs_volume_internal.h"

#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"

#include "libfsutils/jt_file_descriptor.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_extent_moves";

namespace {

const char *fork_name(int fork) {
    return fork == HFSRsrcFork ? "HFSRsrcFork" : "HFSDataFork";
}

// What one move reports to its caller's progress function: the mover counts
// cache blocks, the caller allocation blocks.
struct progress_adapter {
    uint32_t units_per_block;
    cache_progress_callback progress;
    void *context;
};

int adapt_progress(uint64_t total, uint64_t done, void *argument) {
    auto *a = static_cast<progress_adapter *>(argument);
    return a->progress(total / a->units_per_block, done / a->units_per_block, a->context) == 1;
}

// One extent's copy, worked out before anything changes.
struct block_copy {
    cache_ref cache;
    uint32_t unit;   // the cache's block size: the mover's unit
    uint64_t source; // byte offsets in the cache
    uint64_t destination;
    uint64_t count; // in units
    progress_adapter adapter;
    uint32_t first_block; // the destination's first allocation block
};

// Checks the extents (through the assertion hook) and the geometry. The
// mover copies whole cache blocks, so an allocation block that is not made
// of whole cache blocks could be copied only in part: such a move is refused
// before anything changes. 0 / -1.
int plan_copy(HFSVolume *volume, const HFSPlusExtentDescriptor *extent,
              const HFSPlusExtentDescriptor *newExtent, cache_progress_callback progress,
              void *context, block_copy *out) {
    HFS_ASSERT(extent && newExtent && extent->blockCount &&
               extent->blockCount == newExtent->blockCount &&
               newExtent->startBlock < volume->info.num_blks &&
               (volume->info.num_blks - newExtent->startBlock >= newExtent->blockCount));
    out->cache = volume->cache;
    out->unit = cache_block_size(volume->cache);
    const uint32_t block_size = volume->info.blk_size;
    if (out->unit == 0 || block_size < out->unit || block_size % out->unit != 0)
        return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
                         "Invalid arguments (allocation block size %u is not a multiple of the "
                         "disk block size %u)",
                         block_size, out->unit);
    uint64_t base = volume->offset;
    if (!hfs_is_hfs_plus(volume))
        base += uint64_t(volume->info.legacy_alblst) * volume->sector_size;
    out->source = base + uint64_t(extent->startBlock) * block_size;
    out->destination = base + uint64_t(newExtent->startBlock) * block_size;
    out->count = uint64_t(extent->blockCount) * block_size / out->unit;
    out->adapter = {block_size / out->unit, progress, context};
    out->first_block = newExtent->startBlock;
    return 0;
}

// Copies with nothing of the volume locked. 0, or -1 with
// HFS_ERR_BLOCK_MOVE_CANCELLED (not logged) or HFS_ERR_BLOCK_MOVE_FAILED.
int copy_blocks(block_copy *c, uint32_t flags) {
    hfs_trace(HFS_TRACE_MOVE, "move: block move %llu x %lu %llu => %llu",
              (unsigned long long)c->count, (unsigned long)c->unit,
              (unsigned long long)(c->source / c->unit),
              (unsigned long long)(c->destination / c->unit));
    const bool report = c->adapter.progress != nullptr;
    cache_move_options options{};
    options.block_size = c->unit;
    options.flags = flags;
    options.progress_callback = report ? adapt_progress : nullptr;
    options.progress_context = report ? &c->adapter : nullptr;
    uint64_t failed_write = UINT64_MAX;
    options.failed_write = &failed_write;
    if (cache_move(c->cache, c->source, c->destination, c->count * c->unit, &options) == 0)
        return 0;
    const int e = errno;
    const uint64_t block_bytes = uint64_t(c->unit) * c->adapter.units_per_block;
    if (e != ECANCELED && failed_write >= c->destination &&
        failed_write - c->destination < c->count * c->unit)
        // Which destination block would not take its data, for the caller
        // to keep out of later moves.
        HFS_ERROR(HFS_ERR_BAD_BLOCK_WRITE, HFS_ERROR_FLAG_INFO,
                  "Allocation block %u could not be written",
                  uint32_t(c->first_block + (failed_write - c->destination) / block_bytes));
    if (e == ECANCELED)
        return HFS_ERROR(HFS_ERR_BLOCK_MOVE_CANCELLED, HFS_ERROR_FLAG_NOLOG,
                         "Disk block move cancelled by user"),
               -1;
    return HFS_ERROR(HFS_ERR_BLOCK_MOVE_FAILED, 0,
                     "Disk block move failed (errno %d, from %llu, to %llu, blocks %llu, size %u)",
                     e, (unsigned long long)(c->source / c->unit),
                     (unsigned long long)(c->destination / c->unit), (unsigned long long)c->count,
                     c->unit),
           -1;
}

int extent_not_located(const HFSFile *file, int fork, const HFSPlusExtentDescriptor *extent) {
    return HFS_ERROR(HFS_ERR_EXTENT_LOCATE, 0,
                     "Unable to locate extent for file %u (resource fork? %u, start block %u, "
                     "length %u)",
                     file->cnid, unsigned(fork), extent->startBlock, extent->blockCount);
}

int record_not_located(const HFSFile *file, int fork, const HFSPlusExtentDescriptor *extent,
                       bt_iterator *it) {
    return HFS_ERROR(HFS_ERR_EXTENT_LOCATE_RECORD, 0,
                     "Unable to locate extent for file %u (resource fork? %u, start block %u, "
                     "length %u, iterator error %d, btree error %d)",
                     file->cnid, unsigned(fork), extent->startBlock, extent->blockCount,
                     it ? int(bti_error(it)) : 0, it ? int(bt_error(it->tree)) : 0),
           -1;
}

// A journal-info-block or journal move: what must follow the record. Called
// with the volume locked; 0 / -1.
int follow_journal(HFSFile *file, const HFSPlusExtentDescriptor *newExtent) {
    HFSVolume *v = file->volume;
    if (!file->name) return 0;
    const bool journal_info = std::strcmp(file->name, ".journal_info_block") == 0;
    if (!journal_info && std::strcmp(file->name, ".journal") != 0) return 0;
    if (journal_info) {
        hfs_trace(HFS_TRACE_MOVE, "update: moved journal info block");
        const uint32_t old = v->info.journalInfoBlock;
        v->info.journalInfoBlock = newExtent->startBlock;
        // The header naming the new block goes with the journal transaction
        // that carries the file's record and both runs' bits; the old block,
        // which the header on the disk names until then, stays busy.
        if (hfs_journal_in_use(v)) {
            if (!v->journal_info_on_disk) v->journal_info_on_disk = old;
            return 0;
        }
        if (hfs_write_volume_header(v) < 0) {
            v->info.journalInfoBlock = old;
            hfs_log("unable to flush volume header whilst trying to move the journal info block");
            return -1;
        }
        return 0;
    }
    {
        hfs_trace(HFS_TRACE_MOVE, "update: moved journal");
        // A journal in use switches with the next journal transaction.
        if (hfs_journal_in_use(v))
            return hfs_journal_begin_move(v, uint64_t(newExtent->startBlock) * v->info.blk_size);
        v->journal_info_block.offset = uint64_t(newExtent->startBlock) * v->info.blk_size;
        uint8_t disk[kJournalInfoBlockSize];
        hfs_encode_journal_info_block(&v->journal_info_block, disk);
        const uint64_t where = uint64_t(v->info.journalInfoBlock) * v->info.blk_size + v->offset;
        if (cache_write(v->cache, where, disk, sizeof disk) < 0) {
            hfs_log("unable to write journal info block whilst trying to move the journal");
            return -1;
        }
    }
    return 0;
}

// Extent `index` of an overflow record, written in place: the reverse of
// hfs_record_extent.
void put_record_extent(const HFSVolume *v, void *record, uint32_t index,
                       const HFSPlusExtentDescriptor &e) {
    auto *p = static_cast<uint8_t *>(record);
    if (hfs_is_hfs_plus(v)) {
        hfs_encode_extent_descriptor(&e, p + kHFSPlusExtentDescriptorSize * index);
    } else {
        const HFSExtentDescriptor legacy{uint16_t(e.startBlock), uint16_t(e.blockCount)};
        hfs_encode_hfs_extent_descriptor(&legacy, p + kHFSExtentDescriptorSize * index);
    }
}

// The extent in the fork's overflow records, from file block `block` on.
// Called with the volume locked; raises kind 1 before returning 0.
int update_overflow(HFSFile *file, int fork, const HFSPlusExtentDescriptor *extent,
                    const HFSPlusExtentDescriptor *newExtent, uint32_t block, uint32_t total) {
    HFSVolume *v = file->volume;
    if (file->cnid == kHFSExtentsFileID) return extent_not_located(file, fork, extent);
    hfs_iterator holder = hfs_extents_iterator(v);
    bt_iterator *it = holder.get();
    if (!it) return -1;
    if (hfs_extent_find_record(v, file->cnid, fork, block, it) < 0)
        return record_not_located(file, fork, extent, it);
    const uint32_t record_bytes = v->extents_per_record * (hfs_is_hfs_plus(v) ? 8 : 4);
    uint64_t fb = block;
    while (fb < total) {
        uint32_t dl = 0;
        void *data = const_cast<void *>(bti_data(it, &dl));
        if (!data || dl < record_bytes) break;
        for (uint32_t i = 0; i < v->extents_per_record && fb < total; i++) {
            const HFSPlusExtentDescriptor e = hfs_record_extent(v, data, i);
            if (e.blockCount == 0) break;
            hfs_trace(HFS_TRACE_MOVE, "update: (%u) %u, %u @ %u", i, e.startBlock, e.blockCount,
                      uint32_t(fb));
            if (e.startBlock == extent->startBlock && e.blockCount == extent->blockCount) {
                put_record_extent(v, data, i, *newExtent);
                bti_mark_dirty(it);
                hfs_journal_note_change(v);
                holder.reset();
                hfs_raise_extent_update(v, kExtentMoved, *newExtent, *extent, file->cnid, fork,
                                        uint32_t(fb));
                return 0;
            }
            fb += e.blockCount;
        }
        if (fb >= total) break;
        if (hfs_extent_next_record(v, it) < 0) {
            if (bti_error(it) != BTI_ERR_END)
                HFS_ERROR(HFS_ERR_EXTENT_NEXT_RECORD, 0,
                          "Unable to proceed to next extent record for file %u (resource fork? "
                          "%u, curblock %u, iterator error %d, btree error %d)",
                          file->cnid, unsigned(fork), uint32_t(fb), int(bti_error(it)),
                          int(bt_error(v->btrees[HFS_BTREE_EXTENTS])));
            break;
        }
    }
    return record_not_located(file, fork, extent, it);
}

// The copy must be on the disk before any record that names its new place
// can get there. The block mover ends a copy with a sync of the device it
// copied on (unless asked not to, for a copy that waits for the journal):
// a descriptor's copy (a device move request is done by the device) and
// that of any device without a move of its own are durable already. A
// device that moves by itself is synced here.
int make_copy_durable(HFSVolume *v) {
    const cache_ref base = cache_base_provider(v->cache);
    if (base && (is_jt_fd(base) || !base->fns->move)) return 0;
    if (cache_sync(v->cache) == 0) return 0;
    return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
}

// Whether the copy may wait for a later sync instead of being synced now,
// so that the copies of many moves share one: the record naming it reaches
// the disk only through the next journal transaction, which syncs the
// device before it names any of its blocks, or, without a journal (where
// the caller lets copies share syncs), through a tree node write, which
// syncs the device first (hfs_sync_waiting_copies).
// Not for a copy that overwrites part of its own source, nor for the
// journal's files and the system files (whose records the volume header
// carries, written in place), nor in the test mode.
bool copy_may_wait(const HFSFile *file, uint32_t cnid, const HFSPlusExtentDescriptor &extent,
                   const HFSPlusExtentDescriptor &newExtent, uint32_t mover_flags) {
    if (mover_flags & CACHE_MOVE_COPY_NOTHING) return false;
    if (uint64_t(extent.startBlock) < uint64_t(newExtent.startBlock) + newExtent.blockCount &&
        uint64_t(newExtent.startBlock) < uint64_t(extent.startBlock) + extent.blockCount)
        return false;
    if (cnid < kHFSFirstUserCatalogNodeID) return false;
    if (!file) return true;
    if ((file->flags & HFSFF_SYSTEM) || file->cnid < kHFSFirstUserCatalogNodeID) return false;
    return !(file->parent_cnid == kHFSRootFolderID && file->name &&
             std::strncmp(file->name, ".journal", 8) == 0);
}

} // namespace

bool hfs_is_journal_file(const HFSFile *file) {
    const HFSVolume *v = file->volume;
    return hfs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask) &&
           file->parent_cnid == kHFSRootFolderID && file->name &&
           std::strcmp(file->name, ".journal") == 0;
}

int hfs_update_extent(HFSFile *file, int fork, const HFSPlusExtentDescriptor *extent,
                      const HFSPlusExtentDescriptor *newExtent) {
    HFS_ASSERT(fork == HFSDataFork || fork == HFSRsrcFork);
    HFS_ASSERT(extent && newExtent && extent->blockCount == newExtent->blockCount);
    HFSVolume *v = file->volume;
    hfs_trace(HFS_TRACE_MOVE,
              "hfs_update_extent (<file %u: %s>, %s, <extent %u, %u>, <extent %u, %u>)", file->cnid,
              file->name ? file->name : "", fork_name(fork), extent->startBlock, extent->blockCount,
              newExtent->startBlock, newExtent->blockCount);
    HFSPlusForkData *fd = hfs_file_fork(file, fork);
    if (fd->totalBlocks == 0) return extent_not_located(file, fork, extent);
    hfs_lock_guard lock(v);
    const uint32_t total = fd->totalBlocks;
    uint64_t fb = 0;
    for (uint32_t i = 0; i < v->extents_per_record; i++) {
        const HFSPlusExtentDescriptor e = fd->extents[i];
        if (e.blockCount == 0) return extent_not_located(file, fork, extent);
        hfs_trace(HFS_TRACE_MOVE, "update: (%u) %u, %u @ %u", i, e.startBlock, e.blockCount,
                  uint32_t(fb));
        if (e.startBlock == extent->startBlock && e.blockCount == extent->blockCount) {
            if (i == 0 && hfs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask) &&
                file->parent_cnid == kHFSRootFolderID && follow_journal(file, newExtent) < 0)
                return -1;
            fd->extents[i] = *newExtent;
            file->extent_moves++;
            file->flags |= HFSFF_DIRTY;
            // On a journaled volume the record waits in memory for the next
            // journal transaction, which carries it with the bits of both
            // runs; the old run stays busy until then.
            hfs_journal_note_change(v);
            lock.unlock();
            hfs_raise_extent_update(v, kExtentMoved, *newExtent, *extent, file->cnid, fork,
                                    uint32_t(fb));
            return 0;
        }
        fb += e.blockCount;
        if (fb >= total) return extent_not_located(file, fork, extent);
    }
    return update_overflow(file, fork, extent, newExtent, uint32_t(fb), total);
}

namespace {

// The move behind hfs_move_extent and hfs_move_attr_extent: a file handle
// for a fork or a named attribute of a file, or a CNID and attribute name.
int move_extent(HFSVolume *volume, HFSFile *file, uint32_t cnid, int fork, const char *attribute,
                const HFSPlusExtentDescriptor *extent, const HFSPlusExtentDescriptor *newExtent,
                uint32_t flags, cache_progress_callback progress, void *context) {
    block_copy copy{};
    if (plan_copy(volume, extent, newExtent, progress, context, &copy) < 0) return -1;
    const bool journal = file && hfs_is_journal_file(file);
    hfs_lock_guard lock(volume);
    if (journal) {
        hfs_trace(HFS_TRACE_MOVE, "move: we're moving the journal");
        if (hfs_journal_flush(volume) < 0) {
            lock.unlock();
            hfs_log("unable to flush journal whilst trying to move it");
            return -1;
        }
    }
    uint32_t mover_flags = (flags & 0xFF & ~uint32_t(CACHE_MOVE_NO_SYNC)) | CACHE_MOVE_ROLLBACK;
    if ((hfs_get_options() & HFS_OPTION_TEST_MODE) &&
        !(file && (file->parent_cnid == 1 || file->parent_cnid == kHFSRootFolderID)))
        mover_flags |= CACHE_MOVE_COPY_NOTHING;
    // In place, a copy waits only where the caller lets copies share syncs,
    // and never inside a transaction: its nodes are written when it
    // commits, which syncs nothing first.
    const bool wait = !journal &&
                      (hfs_journal_in_use(volume) ||
                       (volume->copies_share_syncs && !hfs_in_transaction(volume))) &&
                      copy_may_wait(file, cnid, *extent, *newExtent, mover_flags);
    if (wait) mover_flags |= CACHE_MOVE_NO_SYNC;
    lock.unlock();

    if (copy_blocks(&copy, mover_flags) < 0) return -1;
    if (!wait && make_copy_durable(volume) < 0) return -1;

    hfs_lock_guard relock(volume);
    if (wait) {
        // Noted before the record changes, under the lock the journal's
        // transactions and the tree writes take; a journal given up
        // meanwhile writes records in place, so there the copy is synced
        // now unless copies share syncs.
        if (hfs_journal_in_use(volume) ||
            (volume->copies_share_syncs && !hfs_in_transaction(volume)))
            volume->copies_not_durable = true;
        else if (cache_sync(volume->cache) < 0)
            return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
    }
    int rc = attribute ? hfs_update_attr_extent(volume, cnid, attribute, extent, newExtent)
                       : hfs_update_extent(file, fork, extent, newExtent);
    if (rc == 0 && journal && !volume->journal_moving && hfs_journal_reopen(volume) < 0) {
        hfs_log("unable to re-enable the journal after moving it");
        rc = -1;
    }
    return rc;
}

} // namespace

void hfs_set_copies_share_syncs(HFSVolume *volume, bool share) {
    if (!volume) return;
    hfs_lock_guard lock(volume);
    volume->copies_share_syncs = share;
}

int hfs_move_extent(HFSFile *file, int fork, const char *attribute,
                    const HFSPlusExtentDescriptor *extent,
                    const HFSPlusExtentDescriptor *new_extent, uint32_t flags,
                    cache_progress_callback progress, void *context) {
    if (extent && new_extent)
        hfs_trace(HFS_TRACE_MOVE,
                  "hfs_move_extent (<file %u: %s>, %s, <extent %u, %u>, <extent %u, %u>)",
                  file->cnid, file->name ? file->name : "", fork_name(fork), extent->startBlock,
                  extent->blockCount, new_extent->startBlock, new_extent->blockCount);
    return move_extent(file->volume, file, file->cnid, fork, attribute, extent, new_extent, flags,
                       progress, context);
}

int hfs_move_attr_extent(HFSVolume *volume, uint32_t cnid, const char *name,
                         const HFSPlusExtentDescriptor *extent,
                         const HFSPlusExtentDescriptor *new_extent, uint32_t flags,
                         cache_progress_callback progress, void *context) {
    if (extent && new_extent)
        hfs_trace(HFS_TRACE_MOVE,
                  "hfs_move_attr_extent (<attr %u: %s>, <extent %u, %u>, <extent %u, %u>)", cnid,
                  name ? name : "", extent->startBlock, extent->blockCount, new_extent->startBlock,
                  new_extent->blockCount);
    if (!name) return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    return move_extent(volume, nullptr, cnid, kHFSAttributeForkValue, name, extent, new_extent,
                       flags, progress, context);
}

void hfs_move_runs(const HFSPlusExtentDescriptor *extent, const HFSPlusExtentDescriptor *new_extent,
                   HFSPlusExtentDescriptor *claimed, HFSPlusExtentDescriptor *released) {
    const uint32_t s = extent->startBlock, t = new_extent->startBlock, n = extent->blockCount;
    // Where the runs overlap, the shared blocks stay the file's throughout.
    HFSPlusExtentDescriptor claim{t, n}, source{s, n};
    if (t != s && uint64_t(t) < uint64_t(s) + n && uint64_t(s) < uint64_t(t) + n) {
        claim = s < t ? HFSPlusExtentDescriptor{s + n, t - s} : HFSPlusExtentDescriptor{t, s - t};
        source = s < t ? HFSPlusExtentDescriptor{s, t - s} : HFSPlusExtentDescriptor{t + n, s - t};
    }
    if (claimed) *claimed = claim;
    if (released) *released = source;
}

int hfs_claim_and_move_extent(HFSVolume *volume, HFSFile *file, uint32_t cnid, int fork,
                              const char *attribute, const HFSPlusExtentDescriptor *extent,
                              const HFSPlusExtentDescriptor *new_extent, uint32_t flags,
                              cache_progress_callback progress, void *context) {
    if (!volume || !extent || !new_extent || (!file && !attribute) ||
        (file && file->volume != volume) || extent->blockCount == 0 ||
        extent->blockCount != new_extent->blockCount)
        return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments"), HFS_MOVE_CLAIM_REFUSED;
    if (extent->startBlock == new_extent->startBlock) return HFS_MOVED;
    HFSPlusExtentDescriptor claim, source;
    hfs_move_runs(extent, new_extent, &claim, &source);
    if (hfs_mark_allocated(volume, &claim) < 0) return HFS_MOVE_CLAIM_REFUSED;
    const int moved =
        file ? hfs_move_extent(file, fork, attribute, extent, new_extent, flags, progress, context)
             : hfs_move_attr_extent(volume, cnid, attribute, extent, new_extent, flags, progress,
                                    context);
    if (moved < 0) {
        // The records still name the source: only the claim goes back, busy
        // like any release, since the copy may have written into it. Already
        // failing: a claim left marked is a leak the check repairs.
        (void)hfs_release(volume, &claim);
        return HFS_MOVE_FAILED;
    }
    return hfs_release(volume, &source) < 0 ? HFS_MOVED_SOURCE_KEPT : HFS_MOVED;
}

// ---------------------------------------------------------------------------
// Relocation below the allocation limit.

namespace {

// Every extent of a fork as the catalog record (or the volume header) gives
// it: the fork data's extents, then the overflow records in key order.
// 0 / -1 (error 29 when the counts do not add up to the total).
int catalog_extents(HFSVolume *v, uint32_t cnid, int fork, const HFSPlusForkData &fd,
                    std::vector<HFSPlusExtentDescriptor> *out) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < v->extents_per_record && sum < fd.totalBlocks; i++) {
        if (fd.extents[i].blockCount == 0) break;
        out->push_back(fd.extents[i]);
        sum += fd.extents[i].blockCount;
    }
    bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
    if (sum < fd.totalBlocks && cnid != kHFSExtentsFileID && tree) {
        hfs_iterator holder = hfs_extents_iterator(v);
        bt_iterator *it = holder.get();
        if (!it) return -1;
        const uint32_t record_bytes = v->extents_per_record * (hfs_is_hfs_plus(v) ? 8 : 4);
        bool ok = hfs_extent_find_record(v, cnid, fork, uint32_t(sum), it) == 0;
        while (ok && sum < fd.totalBlocks) {
            uint32_t dl = 0;
            const void *data = bti_data(it, &dl);
            if (!data || dl < record_bytes) break;
            const uint64_t before = sum;
            for (uint32_t i = 0; i < v->extents_per_record && sum < fd.totalBlocks; i++) {
                const HFSPlusExtentDescriptor e = hfs_record_extent(v, data, i);
                if (e.blockCount == 0) break;
                out->push_back(e);
                sum += e.blockCount;
            }
            if (sum == before) break;
            if (sum < fd.totalBlocks) ok = hfs_extent_next_record(v, it) == 0;
        }
    }
    if (sum != fd.totalBlocks)
        return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    return 0;
}

HFSFile *system_file(HFSVolume *v, uint32_t cnid) {
    for (HFSFile *f : v->system_files)
        if (f && f->cnid == cnid) return f;
    return nullptr;
}

// The extents of the open file's fork, with the file block each starts at.
int fork_extents(HFSFile *f, int fork, std::vector<HFSPlusExtentDescriptor> *out) {
    uint32_t n = 0;
    if (hfs_extents(f, fork, nullptr, &n) < 0) return -1;
    out->assign(n, HFSPlusExtentDescriptor{0, 0});
    if (hfs_extents(f, fork, out->data(), &n) < 0) return -1;
    out->resize(n);
    return 0;
}

// Moves one whole extent (starting at file block `fb`) below the limit, or
// cuts its head to the longest free run below it. 0 / -1.
int relocate_one(HFSFile *f, int fork, uint32_t fb, const HFSPlusExtentDescriptor &old) {
    HFSVolume *vol = f->volume;
    HFSPlusExtentDescriptor new_extent{0, old.blockCount};
    if (hfs_allocate_contiguous(vol, &new_extent, true) < 0) return -1;
    HFS_ASSERT(new_extent.startBlock + new_extent.blockCount <= vol->alloc_limit);
    if (new_extent.blockCount < old.blockCount) {
        uint32_t split = 0;
        if (new_extent.blockCount == 0 ||
            hfs_split_extent(f, fork, fb + new_extent.blockCount, &split) < 0)
            return -1;
        if (split <= fb)
            return HFS_ERROR(HFS_ERR_NO_CONTIGUOUS_SPACE_MOVE, 0,
                             "Not enough contiguous space to move file (defragmentation "
                             "required)");
        return 0; // the head is moved on the next pass
    }
    return hfs_claim_and_move_extent(vol, f, f->cnid, fork, nullptr, &old, &new_extent,
                                     CACHE_MOVE_VERIFY, nullptr, nullptr) == 0
               ? 0
               : -1;
}

} // namespace

int hfs_relocate_extents(HFSVolume *volume, uint32_t cnid, int fork,
                         const HFSPlusForkData *fork_data, bool host_order) {
    HFSPlusForkData fd;
    if (host_order)
        fd = *fork_data;
    else
        hfs_decode_fork_data(reinterpret_cast<const uint8_t *>(fork_data), &fd);
    const uint32_t limit = volume->alloc_limit ? volume->alloc_limit : volume->info.num_blks;
    std::vector<HFSPlusExtentDescriptor> listed;
    if (catalog_extents(volume, cnid, fork, fd, &listed) < 0) return -1;
    size_t first = 0;
    while (first < listed.size() &&
           uint64_t(listed[first].startBlock) + listed[first].blockCount <= limit)
        first++;
    if (first == listed.size()) return 0;

    HFSFile *f = system_file(volume, cnid);
    const bool opened = f == nullptr;
    if (opened) f = hfs_open_with_cnid(volume, cnid, "r+t");
    if (!f) return HFS_ERROR(HFS_ERR_RESIZE_MOVE_FILE, 0, "Unable to move file for resize");
    int rc = 0;
    std::vector<HFSPlusExtentDescriptor> now;
    if (fork_extents(f, fork, &now) < 0 || first >= now.size() ||
        now[first].startBlock != listed[first].startBlock ||
        now[first].blockCount != listed[first].blockCount) {
        HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        rc = -1;
    }
    // Each pass changes the fork (a split or a move), so the extents are
    // read again. `whole_from`: the file block of an extent already cut at
    // the limit (or that may not be cut there), now moved as a whole.
    uint32_t whole_from = UINT32_MAX;
    while (rc == 0) {
        if (fork_extents(f, fork, &now) < 0) {
            rc = -1;
            break;
        }
        uint64_t fb = 0;
        size_t i = 0;
        for (; i < now.size(); fb += now[i].blockCount, i++)
            if (uint64_t(now[i].startBlock) + now[i].blockCount > limit) break;
        if (i == now.size()) break;
        const HFSPlusExtentDescriptor e = now[i];
        if (e.startBlock < limit && fb != whole_from) {
            uint32_t split = 0;
            const bool full_extents_record =
                cnid == kHFSExtentsFileID &&
                f->data_fork.extents[volume->extents_per_record - 1].blockCount != 0;
            if (!full_extents_record &&
                hfs_split_extent(f, fork, uint32_t(fb) + (limit - e.startBlock), &split) < 0) {
                rc = -1;
                break;
            }
            whole_from = split > fb ? split : uint32_t(fb);
            continue;
        }
        rc = relocate_one(f, fork, uint32_t(fb), e);
    }
    if (rc == 0) {
        uint64_t sum = 0;
        if (fork_extents(f, fork, &now) < 0) rc = -1;
        for (const HFSPlusExtentDescriptor &e : now) sum += e.blockCount;
        if (rc == 0 && sum != hfs_file_fork(f, fork)->totalBlocks)
            rc = HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    }
    if (opened) hfs_close(f);
    return rc;
}

// ---------------------------------------------------------------------------
// Whole-volume move.

namespace {

struct volume_move {
    hfs_used_run_map *map;
    uint64_t count; // the mover's count, in sectors
    cache_progress_callback progress;
    void *context;
};

cache_range_t next_used_run(int request, void *argument) {
    auto *m = static_cast<volume_move *>(argument);
    uint64_t start = 0, count = 0;
    switch (request) {
    case CACHE_RANGE_NEXT_FORWARD:
        hfs_used_run_map_next(m->map, &start, &count);
        break;
    case CACHE_RANGE_NEXT_BACKWARD:
        hfs_used_run_map_prev(m->map, &start, &count);
        break;
    case CACHE_RANGE_RESTART_FIRST:
        hfs_used_run_map_rewind(m->map);
        break;
    case CACHE_RANGE_RESTART_LAST:
        hfs_used_run_map_rewind_end(m->map);
        break;
    default:
        break;
    }
    return cache_range_make(start, count);
}

// The mover counts every sector of the volume as its total; only the used
// ones are copied.
int volume_move_progress(uint64_t total, uint64_t done, void *argument) {
    auto *m = static_cast<volume_move *>(argument);
    const uint64_t free_sectors = hfs_used_run_map_free_sectors(m->map);
    if (total == m->count && total >= free_sectors) total -= free_sectors;
    return m->progress(total, done, m->context);
}

} // namespace

int hfs_move_volume(HFSVolume *volume, uint64_t new_offset, uint32_t flags,
                    cache_progress_callback progress, void *context) {
    cache_ref cache = cache_retain(volume->cache);
    const uint32_t sector = volume->sector_size;
    const uint64_t offset = volume->offset, length = volume->length;
    volume_move m{hfs_used_run_map_create(volume), length / sector, progress, context};
    // A volume that did not reach the disk whole is not moved.
    if (hfs_fs_close(volume) < 0) {
        if (m.map) hfs_used_run_map_free(m.map);
        cache_release(cache);
        return -1;
    }
    cache_move_options options{};
    options.block_size = sector;
    options.flags = flags;
    if (m.map) {
        options.range_callback = next_used_run;
        options.range_context = &m;
        options.progress_callback = progress ? volume_move_progress : nullptr;
        options.progress_context = progress ? &m : nullptr;
    } else {
        options.progress_callback = progress;
        options.progress_context = context;
    }
    int rc = cache_move(cache, offset, new_offset, m.count * sector, &options);
    if (m.map) hfs_used_run_map_free(m.map);
    const int e = errno;
    if (cache_flush(cache) < 0 && rc == 0) rc = -1;
    cache_release(cache);
    errno = e;
    return rc;
}
