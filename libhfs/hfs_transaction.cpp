// Transactions on an open volume: begin, commit (through the journal on a
// journaled volume), roll back, and the callbacks held until a commit.
#include "libhfs/hfs_volume.h"

#include "hfs_alloc_internal.h"
#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_journal.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_transaction";

namespace {

// On a journaled volume, what the cache holds dirty (file data the
// transaction's records may name) goes to the device before a transaction
// begins, without a sync of its own: the journal's sync after its blocks,
// before its header names them, makes the data durable with them. Noted as
// not durable, so that a change that bypasses the journal syncs it before
// it goes in place. A cache that cannot say its size is flushed whole.
// 0 / -1.
int write_data_before_journal(HFSVolume *v) {
    const uint64_t size = cache_size(v->cache);
    const int rc = size ? cache_flush_region(v->cache, 0, size) : cache_flush(v->cache);
    if (rc == 0 && size) v->copies_not_durable = true;
    return rc;
}

// What a rollback restores besides the cache: both forks of each system
// file, and the decoded header (free blocks, next CNID, counts), which the
// cache's rollback alone would leave as the undone change set it.
// A callback raised inside a transaction, held until its commit.
struct held_callback {
    enum { extent, allocate, release } what;
    extent_op_t kind;
    HFSPlusExtentDescriptor first, second;
    uint32_t cnid;
    int fork;
    uint32_t file_block;
};

struct hfs_rollback_data {
    HFSPlusForkData forks[HFS_SYSTEM_FILE_COUNT][2];
    hfs_volume_info info;
    std::vector<held_callback> held;
};

hfs_rollback_data *transaction_of(HFSVolume *v) {
    return static_cast<hfs_rollback_data *>(v->rollback_data);
}

void deliver(HFSVolume *v, const held_callback &c) {
    switch (c.what) {
    case held_callback::extent:
        if (v->extent_update_callback)
            v->extent_update_callback(v, c.kind, c.first, c.second, c.cnid, c.fork, c.file_block,
                                      v->extent_update_context);
        break;
    case held_callback::allocate:
        if (v->allocate_callback)
            v->allocate_callback(v->alloc_callback_context, c.first.startBlock, c.first.blockCount);
        break;
    case held_callback::release:
        if (v->release_callback)
            v->release_callback(v->alloc_callback_context, c.first.startBlock, c.first.blockCount);
        break;
    }
}

} // namespace

void hfs_begin_transaction(HFSVolume *v) {
    hfs_lock_guard lock(v);
    HFS_ASSERT_STOP(!v->rollback_data);
    // What changed outside a transaction is not this one's to roll back: on
    // a journaled volume it goes through the journal first, as its own.
    hfs_commit_loose_changes(v);
    hfs_journal_prepare(v);
    hfs_journal_settle(v);
    // A volume whose changes could not be logged writes nothing more: its
    // trees keep what they hold, and the commit will fail.
    // In place, the nodes changed before the transaction go first, in their
    // order, so that its rollback drops none of them.
    bool dirty = false;
    for (bt_tree *tree : v->btrees) dirty = dirty || (tree && bt_has_dirty(tree));
    if (!v->journal_failed && dirty && !hfs_journal_in_use(v) &&
        (cache_flush(v->cache) < 0 || hfs_write_trees_in_order(v) < 0))
        hfs_log("hfs: unable to write the trees before a transaction (errno %d)\n", errno);
    if (!v->journal_failed)
        for (HFSFile *f : v->system_files)
            // A node that fails stays failed, and the commit fails on it.
            if (f && f->btree) (void)bt_flush(f->btree);
    // In place, moved copies that waited for a sync are durable before the
    // transaction's nodes can name them: none waits inside one.
    if (!v->journal_failed && !hfs_journal_in_use(v) && hfs_sync_waiting_copies(v) < 0)
        hfs_log("hfs: device sync before a transaction failed (errno %d)\n", errno);
    // File data written before the transaction is durable before the
    // journal can name records that point at it: with the journal's blocks.
    if (!v->journal_failed && hfs_journal_in_use(v) && write_data_before_journal(v) < 0)
        hfs_log("hfs: cache flush before a transaction failed (errno %d)\n", errno);
    cache_begin_transaction(v->cache);
    auto *r = new hfs_rollback_data;
    for (unsigned i = 0; i < HFS_SYSTEM_FILE_COUNT; i++) {
        r->forks[i][0] = v->system_files[i]->data_fork;
        r->forks[i][1] = v->system_files[i]->rsrc_fork;
    }
    r->info = v->info;
    v->busy_undo.clear();
    v->rollback_data = r;
}

namespace {

// Writes what the transaction changed in memory (open files' records, the
// trees' nodes, the header) into the cache, so that all of it is logged.
// -1 when a write failed: a chunk cache too small for the transaction's
// blocks answers ENOBUFS, and what reached it is then only part of it.
int write_into_transaction(HFSVolume *v) {
    int rc = 0;
    for (HFSFile *f = v->open_files; f; f = f->next_open)
        if ((f->flags & HFSFF_DIRTY) && hfs_flush_file_metadata(f) < 0) rc = -1;
    for (int i : {HFS_BTREE_HOT_FILES, HFS_BTREE_ATTRIBUTES, HFS_BTREE_CATALOG, HFS_BTREE_EXTENTS})
        if (v->btrees[i] && bt_flush(v->btrees[i]) < 0) rc = -1;
    if (hfs_write_volume_header(v) < 0) rc = -1;
    return rc;
}

// A journaled volume's transaction goes to the journal first, durable, and
// only then in place; once that is durable too the journal is emptied.
// The bits of the blocks it released go with it, and the blocks are free
// once it is in place and durable. Where the journal cannot serve the
// volume (its layout), the transaction goes in place as on a volume without
// one. A transaction the journal fails to take whole (its blocks do not all
// fit the cache, a journal write or flush failed) never goes in place: it
// is undone in the cache, and the caller restores what memory holds. 0 / -1.
int commit_through_journal(HFSVolume *v, const std::map<uint32_t, uint32_t> &busy_before) {
    if (v->journal_failed) {
        cache_rollback_transaction(v->cache);
        return HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                         "Unable to write data (earlier changes could not be logged in the "
                         "journal; the volume takes no more)");
    }
    const bool written =
        hfs_alloc_mark_released(v, busy_before, true) == 0 && write_into_transaction(v) == 0;
    if (!written) {
        const int e = errno;
        cache_rollback_transaction(v->cache);
        return HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                         "Unable to write data (errno %d): the transaction's blocks did not all "
                         "reach the cache, so the journal cannot log it; it is undone",
                         e);
    }
    cache_commit_transaction_held(v->cache);
    const int logged = hfs_journal_log_held(v);
    if (logged < 0) {
        cache_rollback_held(v->cache);
        return -1;
    }
    v->loose_changes = false;
    v->loose_count = 0;
    if (logged > 0) {
        // The journal cannot serve it: in place, as on a volume without
        // one. The released runs' bits are set again, to be cleared only
        // after the durable flush that makes this change's records durable.
        if (hfs_alloc_mark_released(v, busy_before, false) < 0)
            hfs_log("hfs: unable to keep released blocks' bits set until the flush\n");
        cache_release_held(v->cache);
        if (hfs_journal_finish_move(v) < 0)
            hfs_log("hfs: unable to write the moved journal's info block\n");
        v->journal_info_on_disk = 0;
        return 0;
    }
    cache_release_held(v->cache);
    if (cache_flush(v->cache) < 0) {
        // The journal still holds the change: the next open replays it.
        hfs_log("hfs: cache flush after a journal transaction failed (errno %d)\n", errno);
        return 0;
    }
    v->journal_info_on_disk = 0; // the header naming a moved info block is in place
    // The journal keeps the transaction until it is durable in place: its
    // records are durable there already, so the blocks it freed may go.
    if (hfs_journal_applied(v) == 0) hfs_alloc_free_released(v, busy_before);
    return 0;
}

// Puts back what a transaction changed in memory once its cache writes are
// undone: the system files' forks (their trees read again), the decoded
// header and the busy runs; the allocator reloads its map.
void restore_memory(HFSVolume *v, hfs_rollback_data *r) {
    for (unsigned i = 0; i < HFS_SYSTEM_FILE_COUNT; i++) {
        HFSFile *f = v->system_files[i];
        f->data_fork = r->forks[i][0];
        f->rsrc_fork = r->forks[i][1];
        f->extent_moves++;
        if (f->btree) bt_invalidate_buffers(f->btree);
        if (i != HFS_SYS_BAD_BLOCKS) f->flags |= HFSFF_DIRTY;
    }
    v->info = r->info;
    hfs_alloc_undo_busy(v);
    hfs_alloc_drop(v); // it may hold blocks the rollback took back
}

// On a journaled volume whose journal takes no changes (one on another
// device, or one this open leaves as it is), says once, at the first
// change, that they go in place.
void say_in_place(HFSVolume *v) {
    const bool journaled = hfs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask);
    if (!journaled || !v->writable || v->journal_refused) return;
    v->journal_refused = true;
    hfs_log("hfs: %s; changes are written in place, in order, without the journal\n",
            hfs_journal_is_external(v) ? "journal on another device" : "journal not initialised");
}

} // namespace

// Changes made on a journaled volume outside a transaction (records in
// memory, bits waiting, runs released) as one journal transaction of their
// own. Every journal transaction writes all that the volume holds in memory,
// so it carries the cleared bits of every busy run: the records that
// stopped naming them go with it. Elsewhere the waiting bits go in place.
int hfs_commit_loose_changes(HFSVolume *v) {
    hfs_lock_guard lock(v);
    if (hfs_in_transaction(v) || !v->writable) return 0;
    bool loose = v->loose_changes || !v->pending_runs.empty();
    // Nodes the trees keep dirty (a record rewritten as a file closed); the
    // trees first, as a run that keeps thousands of files open would walk
    // them all at every flush. Without a journal only the waiting bits
    // matter here: the flush writes the rest in place.
    for (bt_tree *tree : v->btrees)
        if (!loose && tree) loose = bt_has_dirty(tree);
    const bool no_journal = !(v->info.attributes & kHFSVolumeJournaledMask) || v->journal_refused;
    if (!loose && no_journal) return 0;
    for (HFSFile *f = v->open_files; f && !loose; f = f->next_open)
        loose = (f->flags & HFSFF_DIRTY) != 0;
    if (!loose) return 0;
    hfs_journal_prepare(v);
    if (!hfs_journal_in_use(v)) {
        say_in_place(v);
        if (!v->pending_runs.empty()) hfs_alloc_write_pending(v);
        v->loose_changes = false;
        v->loose_count = 0;
        return 0;
    }
    const std::map<uint32_t, uint32_t> pending = v->pending_runs;
    hfs_journal_settle(v);
    // File data first: the records the transaction carries may name it.
    // Durable with the journal's blocks, before its header names them.
    if (write_data_before_journal(v) < 0)
        return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
    cache_begin_transaction(v->cache);
    const int rc = hfs_alloc_write_pending(v) < 0 ? -1 : 0;
    if (rc < 0) cache_rollback_transaction(v->cache);
    if (rc == 0 && commit_through_journal(v, {}) == 0) return 0;
    // What memory holds can no longer be told apart from what the disk
    // holds: rather than write any of it in place, the volume stops taking
    // changes. The disk keeps the last logged state, and the blocks the
    // changes released stay busy.
    if (!v->journal_failed) {
        char *why = hfs_error_message();
        hfs_log("hfs: changes could not be logged in the journal (%s); none of them is written, "
                "and the volume takes no more\n",
                why ? why : "");
        std::free(why);
    }
    v->journal_failed = true;
    v->pending_runs = pending;
    hfs_alloc_drop(v);
    return -1;
}

int hfs_commit_transaction(HFSVolume *v) {
    hfs_lock_guard lock(v);
    HFS_ASSERT_STOP(v->rollback_data);
    hfs_rollback_data *r = transaction_of(v);
    if (hfs_journal_in_use(v)) {
        // Changes made before the transaction began went through the
        // journal then, so every busy run's record is in this one.
        if (commit_through_journal(v, {}) < 0) {
            // Undone whole: the callbacks raised meanwhile are dropped.
            restore_memory(v, r);
            v->rollback_data = nullptr;
            delete r;
            return -1;
        }
    } else {
        say_in_place(v);
        cache_commit_transaction(v->cache);
    }
    v->rollback_data = nullptr;
    v->busy_undo.clear();
    // Callbacks raised meanwhile now name stored changes.
    for (const held_callback &c : r->held) deliver(v, c);
    delete r;
    return 0;
}

void hfs_rollback_transaction(HFSVolume *v) {
    hfs_lock_guard lock(v);
    HFS_ASSERT_STOP(v->rollback_data);
    auto *r = static_cast<hfs_rollback_data *>(v->rollback_data);
    cache_rollback_transaction(v->cache);
    restore_memory(v, r);
    delete r;
    v->rollback_data = nullptr;
}

bool hfs_in_transaction(const HFSVolume *v) {
    return v->rollback_data != nullptr;
}

// Inside a transaction a callback is held until the commit and dropped by
// a rollback, so that it never names a change that was not stored.
void hfs_raise_extent_update(HFSVolume *v, extent_op_t kind, const HFSPlusExtentDescriptor &first,
                             const HFSPlusExtentDescriptor &second, uint32_t cnid, int fork,
                             uint32_t file_block) {
    const held_callback c{held_callback::extent, kind, first, second, cnid, fork, file_block};
    if (hfs_rollback_data *r = transaction_of(v); r && v->extent_update_callback)
        r->held.push_back(c);
    else
        deliver(v, c);
}
void hfs_raise_allocation(HFSVolume *v, bool released, uint32_t start, uint32_t count) {
    const held_callback c{released ? held_callback::release : held_callback::allocate,
                          extent_op_t(0),
                          {start, count},
                          {},
                          0,
                          0,
                          0};
    if (hfs_rollback_data *r = transaction_of(v);
        r && (released ? v->release_callback : v->allocate_callback))
        r->held.push_back(c);
    else
        deliver(v, c);
}
