#include "libhfs/hfs_rebuild.h"

#include "hfs_file_internal.h"
#include "hfs_holders.h"
#include "hfs_volume_internal.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_volume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

static const char hfs_error_module[] = "libhfs/hfs_rebuild";

namespace {

// Blocks of the fork's own record, up to its first empty extent.
uint32_t record_blocks(const HFSVolume *v, const HFSPlusForkData &fork) {
    uint32_t blocks = 0;
    for (uint32_t i = 0; i < v->extents_per_record && fork.extents[i].blockCount; i++)
        blocks += fork.extents[i].blockCount;
    return blocks;
}

// Each extent of the fork's record, told as now belonging to `cnid`.
void raise_owner(HFSVolume *v, const HFSPlusForkData &fork, uint32_t cnid) {
    for (uint32_t i = 0; i < v->extents_per_record && fork.extents[i].blockCount; i++)
        hfs_raise_extent_update(v, kExtentOwnerChanged, fork.extents[i], fork.extents[i], cnid,
                                HFSDataFork, 0);
}

// "Ko<UTC time>-<cnid>.tmp": two rebuilds in one second differ by CNID.
void temporary_name(uint32_t cnid, char *out, size_t size) {
    char stamp[80];
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    if (strftime(stamp, sizeof stamp, "Ko%Y%m%d%H%M%S", &utc) == 0) stamp[0] = 0;
    std::snprintf(out, size, "%.79s-%u.tmp", stamp, cnid);
}

// The temporary file is not zeroed when it grows: the clone writes every
// node it takes, and the nodes it leaves free are written as zeros here,
// before the tree is closed. Scanned from the top, where they lie.
int zero_free_nodes(bt_tree *tree) {
    const BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    uint32_t zeroed = 0;
    for (uint32_t n = h->totalNodes; n-- > 1 && zeroed < h->freeNodes;) {
        const int allocated = bt_node_is_allocated(tree, n);
        if (allocated < 0) return -1;
        if (allocated) continue;
        uint8_t *bytes = bt_new_buffer(tree, n);
        if (!bytes) return -1;
        std::memset(bytes, 0, h->nodeSize);
        bt_mark_buffer_dirty(tree, bytes);
        bt_release_buffer(tree, bytes);
        zeroed++;
    }
    return 0;
}

// Writes the temporary file's catalog record with a logical size of 0:
// its record names the blocks, so that nothing is lost if the rebuild stops
// half way, but a stray file left by a crash shows none of their earlier
// contents.
int flush_unsized(HFSFile *temporary) {
    const uint64_t size = temporary->data_fork.logicalSize;
    temporary->data_fork.logicalSize = 0;
    const int rc = hfs_flush_file_metadata(temporary);
    temporary->data_fork.logicalSize = size;
    return rc;
}

int delete_temporary(HFSVolume *v, const char *name) {
    if (hfs_delete_file(v, kHFSRootFolderID, name) < 0)
        return HFS_ERROR(HFS_ERR_REPLACE_DELETE_TEMPORARY, 0,
                         "Unable to delete temporary file during B-Tree replacement");
    return 0;
}

// The swap of the two data forks, all or nothing: one transaction in which
// the rebuilt file takes the new tree, the old tree's overflow records are
// deleted and the new tree is opened in the slot. On failure the old tree
// stays in its slot.
int swap_trees(HFSFile *file, HFSFile *temporary, bt_tree **slot, bt_key_compare comparator) {
    HFSVolume *v = file->volume;
    bt_tree *old = *slot;
    // The new tree's nodes reach the disk before any record that names
    // them: a cut after the swap's commit must find a whole tree there.
    if (cache_flush(v->cache) < 0 || cache_sync(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
    hfs_begin_transaction(v); // flushes the old tree
    const HFSPlusForkData file_fork = file->data_fork, temporary_fork = temporary->data_fork;
    const uint32_t old_total = file->data_fork.totalBlocks;
    const uint32_t old_record = record_blocks(v, file->data_fork);
    // The old tree's overflow extents go first, while the file still names
    // them, through the truncation: last extent first, so that each
    // callback names the extent where it still is. The temporary file keeps
    // only the old record's extents. The callbacks are held until the
    // commit.
    int rc = 0;
    if (old_record < old_total) rc = hfs_truncate_extents(file, HFSDataFork, old_record);
    std::swap(file->data_fork, temporary->data_fork);
    raise_owner(v, file->data_fork, file->cnid);
    raise_owner(v, temporary->data_fork, temporary->cnid);
    temporary->data_fork.totalBlocks = old_record;
    temporary->data_fork.logicalSize = uint64_t(old_record) * v->info.blk_size;
    file->flags |= HFSFF_DIRTY;
    temporary->flags |= HFSFF_DIRTY;
    file->btree = nullptr;
    bt_tree *fresh = nullptr;
    if (rc == 0) rc = hfs_flush_file_metadata(file);
    if (rc == 0) {
        fresh = hfs_btree_open(file, comparator);
        if (!fresh)
            rc = HFS_ERROR(HFS_ERR_REPLACE_REOPEN, 0,
                           "Unable to open replacement B-Tree after B-Tree replacement");
    }
    if (rc == 0) {
        *slot = fresh;
        if (file->cnid == kHFSCatalogFileID) hfs_forget_catalog_hints(v);
        rc = hfs_flush_file_metadata(temporary);
        if (rc < 0) *slot = old;
    }
    if (rc < 0) {
        if (fresh) bt_close(fresh);
        // The hot-files file is no system file: the rollback would not
        // give its fork back.
        file->data_fork = file_fork;
        temporary->data_fork = temporary_fork;
        file->btree = old;
        hfs_rollback_transaction(v);
        return -1;
    }
    if (hfs_commit_transaction(v) < 0) {
        // Undone by the volume: the old tree stands again.
        bt_close(fresh);
        *slot = old;
        file->data_fork = file_fork;
        temporary->data_fork = temporary_fork;
        file->btree = old;
        return -1;
    }
    // Nothing of the old handle is dirty: it was flushed when the
    // transaction began, and it is not used since.
    bt_close(old);
    return 0;
}

} // namespace

void hfs_forget_catalog_hints(HFSVolume *v) {
    hfs_lock_guard lock(v);
    for (HFSFile *f = v->open_files; f; f = f->next_open) f->hint_node = f->hint_record = 0;
}

bt_tree **hfs_volume_btree_slot(HFSVolume *v, unsigned index) {
    return v && index < 4 ? &v->btrees[index] : nullptr;
}

int hfs_rebuild_btree(HFSFile *file, bt_tree **slot, void *context, bt_clone_filter filter,
                      bt_clone_duplicate_key duplicate_key, bt_clone_inserted inserted,
                      bt_progress_fn progress, int verify_count) {
    bt_tree *old = slot ? *slot : nullptr;
    const BTHeaderRec *h = old ? bt_header(old) : nullptr;
    if (!h)
        return HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                         old ? int(bt_error(old)) : 0);
    return hfs_replace_btree(file, slot, h->keyCompareType, bt_get_compare(old), context, filter,
                             duplicate_key, inserted, progress, verify_count);
}

int hfs_replace_btree(HFSFile *file, bt_tree **slot, uint8_t key_compare_type,
                      bt_key_compare comparator, void *context, bt_clone_filter filter,
                      bt_clone_duplicate_key duplicate_key, bt_clone_inserted inserted,
                      bt_progress_fn progress, int verify_count) {
    bt_tree *old = slot ? *slot : nullptr;
    const BTHeaderRec *oh = old ? bt_header(old) : nullptr;
    if (!file || !oh)
        return HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                         old ? int(bt_error(old)) : 0);
    const BTHeaderRec header = *oh;
    HFSVolume *v = file->volume;
    // The swap needs a transaction of its own.
    if (hfs_in_transaction(v))
        return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
                         "Invalid arguments (B-tree replacement inside a transaction)");
    hfs_lock_guard lock(v);

    // A file already of that name is never touched.
    char name[128];
    temporary_name(file->cnid, name, sizeof name);
    if (hfs_create_file(v, kHFSRootFolderID, name, 0, 0, 0, nullptr) < 0)
        return HFS_ERROR(HFS_ERR_REPLACE_TEMPORARY_FILE, 0,
                         "Unable to create a temporary file for B-Tree replacement");
    HFSFile *temporary = hfs_open_with_name(v, kHFSRootFolderID, name, "r+");
    if (!temporary) {
        delete_temporary(v, name);
        return HFS_ERROR(HFS_ERR_REPLACE_TEMPORARY_FILE, 0,
                         "Unable to create a temporary file for B-Tree replacement");
    }
    temporary->flags |= HFSFF_ZERO_FILL;
    if (file->flags & HFSFF_SYSTEM) {
        temporary->flags |= HFSFF_OWN_CLUMP;
        temporary->data_fork.clumpSize = file->data_fork.clumpSize;
    }
    auto give_up = [&](int code, const char *text) {
        if (temporary->btree) bt_close(temporary->btree);
        temporary->btree = nullptr;
        hfs_close(temporary);
        if (code) HFS_ERROR(uint32_t(code), 0, "%s", text);
        delete_temporary(v, name);
        return -1;
    };
    // The new tree must fit its file's own record: overflow records would
    // stay under the temporary file's CNID after the swap. So the file is
    // grown to its full size before the clone and checked after it.
    const uint32_t nodes = bt_compacted_node_count(old);
    auto fits = [&] {
        return record_blocks(v, temporary->data_fork) == temporary->data_fork.totalBlocks;
    };
    // Its record names the blocks at once, so that a rebuild whose clean-up
    // fails leaves a stray file, never blocks that nobody owns; one
    // transaction takes the blocks and writes the record.
    const HFSPlusForkData unsized = temporary->data_fork;
    hfs_begin_transaction(v);
    if (hfs_set_fork_size(temporary, HFSDataFork, uint64_t(nodes) * header.nodeSize, false, true) <
            0 ||
        flush_unsized(temporary) < 0) {
        temporary->data_fork = unsized;
        hfs_rollback_transaction(v);
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    }
    if (hfs_commit_transaction(v) < 0) {
        temporary->data_fork = unsized;
        return -1;
    }
    if (!fits())
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    // The tree takes every block the clump rounding gave (as the host's
    // growth would), with nothing zeroed yet: see zero_free_nodes.
    temporary->data_fork.logicalSize =
        uint64_t(temporary->data_fork.totalBlocks) * v->info.blk_size;
    bt_tree *fresh = bt_create(&hfs_btree_callbacks, temporary, comparator, header.nodeSize,
                               header.maxKeyLength, header.attributes, nodes);
    if (!fresh)
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    temporary->btree = fresh;
    BTHeaderRec *nh = bt_header(fresh);
    nh->keyCompareType = key_compare_type;
    nh->btreeType = header.btreeType;
    bt_store_header(fresh);

    if (bt_clone(old, fresh, context, filter, duplicate_key, inserted, progress, verify_count) <
        0) {
        const uint32_t old_error = bt_error(old), new_error = bt_error(fresh);
        // The clone changed nothing of the old tree but its error word.
        bt_set_error(old, 0);
        if (old_error == BT_ERR_CLONE_STOPPED) return give_up(0, "");
        HFS_ERROR(HFS_ERR_REPLACE_CLONE, 0,
                  "Unable to clone B-Tree (old tree error %d, new tree error %d)", int(old_error),
                  int(new_error));
        return give_up(0, "");
    }
    if (zero_free_nodes(fresh) < 0)
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    temporary->btree = nullptr;
    const bool closed = bt_close(fresh) == 0;
    if (!closed || !fits())
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");

    if (swap_trees(file, temporary, slot, comparator) < 0) return give_up(0, "");
    hfs_close(temporary);
    // The temporary file now owns the old tree's blocks: its deletion frees
    // them. A failure here leaves a stray file, not a wrong tree.
    delete_temporary(v, name);
    return 0;
}
