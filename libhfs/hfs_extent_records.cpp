/*
 * Grows and shrinks the extent list of a file fork, which starts in the descriptors of the fork
 * data and continues in overflow records of the extents B-tree, each keyed by the file block where
 * it begins. The fork's totalBlocks decides which descriptor is the live tail, so additions and
 * removals first walk the block counts until they meet that total. Tree changes load the records
 * into host order, edit a copy, and then either rewrite it in place or insert or delete a keyed
 * record. The total and the dirty flag change only after the underlying write or release has
 * succeeded, and the extent change is then reported through raise. Adding extents and deleting
 * record ranges run under the volume lock inside a transaction wrapper, while truncation repeats
 * the removal of the last extent.
 */
#include "libhfs/hfs_extent_records.h"

#include "hfs_alloc_internal.h"
#include "hfs_file_internal.h"
#include "hfs_journal_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_extent_internal.h"
#include "hfs_holders.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <cstring>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_extent_records";

namespace {

// Room for the larger HFS+ record; classic HFS uses three descriptors. Loops must be bounded by
// the volume's extents_per_record, which may not exceed this.
constexpr uint32_t kMaxExtentsPerRecord = 8;

// One overflow record of a fork, in host order.
struct overflow_record {
    // File block mapped by the first extent. It is also the record's key, so editing the extents
    // must leave it alone.
    uint32_t start;
    HFSPlusExtentDescriptor extents[kMaxExtentsPerRecord];
};

bt_tree *extents_tree(HFSVolume *v) {
    return v->btrees[HFS_BTREE_EXTENTS];
}

uint32_t record_bytes(const HFSVolume *v) {
    return hfs_extent_record_bytes(v);
}

void encode_record(const HFSVolume *v, const overflow_record &r, uint8_t *p) {
    hfs_encode_extent_record(v, r.extents, p);
}

// Callers pass kind 0 for a new extent, with a and b equal, and kind 1 for a changed one, with a
// the state after and b the state before. A removed extent is a kind 1 change whose new block
// count is 0. file_block is where the extent begins in the file.
void raise(HFSFile *f, int fork, int kind, const HFSPlusExtentDescriptor &a,
           const HFSPlusExtentDescriptor &b, uint32_t file_block) {
    hfs_raise_extent_update(f->volume, extent_op_t(kind), a, b, f->cnid, fork, file_block);
}

int iterator_failed(bt_tree *tree) {
    // The comma expression makes the result -1 whatever the macro yields, so callers can return
    // this call directly.
    return HFS_ERROR(HFS_ERR_ITERATOR_CREATE, HFS_ERROR_FLAG_BTREE,
                     "Unable to create B-Tree iterator (btree error %d)", int(bt_error(tree))),
           -1;
}

int record_missing(uint32_t tree_error, const HFSFile *f, int fork, uint32_t block) {
    // The tree error is the first argument but is printed last, through positional conversions.
    // load_records passes the iterator error shifted into the upper 16 bits; the other callers
    // pass 0.
    return HFS_ERROR(HFS_ERR_EXTENT_RECORD_NOT_FOUND, HFS_ERROR_FLAG_ITERATOR,
                     "Unable to find extent record for file %2$u (resource fork? %3$u, block "
                     "%4$u, tree error %1$d)",
                     int(tree_error), f->cnid, unsigned(fork), block),
           -1;
}

// Blocks the fork data's extents hold (0 for the bad-block file, which keeps
// every extent in the tree).
uint32_t record_blocks(const HFSFile *f, const HFSPlusForkData *fd, uint32_t per_record) {
    if (f->cnid == kHFSBadBlockFileID) return 0;
    uint32_t sum = 0;
    // Counting stops at the total, so descriptors left behind it are ignored: counts 8, 4, 6 with
    // a total of 12 give 12, not 18. The result is also the file block where the first overflow
    // record must start.
    for (uint32_t i = 0; i < per_record && fd->extents[i].blockCount && sum < fd->totalBlocks; i++)
        sum += fd->extents[i].blockCount;
    return sum;
}

// Reads every overflow record of the fork from file block `from` on. 0 / -1.
int load_records(HFSFile *f, int fork, uint32_t from, std::vector<overflow_record> *out) {
    HFSVolume *v = f->volume;
    bt_tree *tree = extents_tree(v);
    hfs_iterator holder(bti_create(tree));
    bt_iterator *it = holder.get();
    if (!it) return iterator_failed(tree);
    int rc = hfs_extent_find_record(v, f->cnid, fork, from, it);
    while (rc == 0) {
        uint32_t kl = 0, dl = 0;
        const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
        const void *d = bti_data(it, &dl);
        if (!k || !d || dl < record_bytes(v))
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        // Zeroed first, so the slots past extents_per_record read as unused on a volume with
        // smaller records.
        overflow_record r{};
        r.start = hfs_is_hfs_plus(v) ? hfs_read_extent_key_start_block(k, kl)
                                     : hfs_read_hfs_extent_key_start_block(k, kl);
        for (uint32_t i = 0; i < v->extents_per_record; i++)
            r.extents[i] = hfs_record_extent(v, d, i);
        out->push_back(r);
        rc = hfs_extent_next_record(v, it);
    }
    // The error must be read before the iterator is released on the next line.
    uint32_t e = bti_error(it);
    holder.reset();
    // Running off the end or finding an empty tree is a normal finish, so success may leave the
    // output empty and callers have to check for that.
    if (e != BTI_ERR_END && e != BTI_ERR_EMPTY) return record_missing(e << 16, f, fork, from);
    return 0;
}

// Rewrites the record keyed `r.start` in place. 0 / -1.
int rewrite_record(HFSFile *f, int fork, const overflow_record &r) {
    HFSVolume *v = f->volume;
    bt_tree *tree = extents_tree(v);
    hfs_iterator holder(bti_create(tree));
    bt_iterator *it = holder.get();
    if (!it) return iterator_failed(tree);
    int rc = hfs_extent_find_record(v, f->cnid, fork, r.start, it);
    uint32_t dl = 0;
    // A successful lookup is not taken as an exact match. Without comparing file, fork and start
    // block, the write below could land on a neighbouring record.
    auto *d = rc == 0 && hfs_extent_key_matches(
                             v, it, f->cnid,
                             fork == HFSRsrcFork ? kHFSResourceForkType : kHFSDataForkType, r.start)
                  ? const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it, &dl)))
                  : nullptr;
    if (!d || dl < record_bytes(v)) return record_missing(0, f, fork, r.start);
    // Encodes straight into the iterator's data, hence the cast above and the dirty mark below.
    // Key and size stay the same, so the tree keeps its shape.
    encode_record(v, r, d);
    bti_mark_dirty(it);
    holder.reset();
    hfs_journal_note_change(v);
    return 0;
}

// An insert or delete may split or merge nodes, which no order of writes
// makes safe: on a journaled volume, outside a transaction, it is logged as
// a transaction of its own. A commit the volume undoes puts the file's
// fork back too (the volume restores only the system files'): the fork
// would otherwise name a run the caller then releases.
template <typename F> int as_transaction(HFSFile *f, int fork, F body) {
    HFSVolume *v = f->volume;
    // Inside an open transaction the body simply joins it, and undoing a failure is left to
    // whoever opened it.
    if (hfs_in_transaction(v) || !hfs_journal_ready(v)) return body();
    const HFSPlusForkData saved = *hfs_file_fork(f, fork);
    const uint32_t flags = f->flags, hint_node = f->hint_node, hint_record = f->hint_record;
    hfs_begin_transaction(v);
    const int rc = body();
    // The commit is tried only when the body succeeded. A failed commit has already been undone by
    // the volume, so the explicit rollback below is for a failed body alone.
    if (rc == 0 && hfs_commit_transaction(v) == 0) return 0;
    if (rc != 0) hfs_rollback_transaction(v);
    *hfs_file_fork(f, fork) = saved;
    // The body may have set HFSFF_DIRTY for a change that no longer exists, so the flags go back
    // together with the fork.
    f->flags = flags;
    f->hint_node = hint_node;
    f->hint_record = hint_record;
    return -1;
}

int insert_record(HFSFile *f, int fork, const overflow_record &r) {
    HFSVolume *v = f->volume;
    // The buffer holds the largest record: 8 descriptors of two 32-bit fields make 64 bytes. Only
    // record_bytes of it are inserted.
    uint8_t key[16], data[64] = {};
    uint32_t kl = hfs_make_extent_key(v, key, f->cnid, fork, r.start);
    encode_record(v, r, data);
    if (bt_insert_record_unsafe(extents_tree(v), key, kl, data, record_bytes(v)) < 0)
        return HFS_ERROR(HFS_ERR_EXTENT_INSERT, 0,
                         "Unable to insert new extent record for file %u (resource fork? %u, new "
                         "block %u, btree error %d)",
                         f->cnid, unsigned(fork), r.start, int(bt_error(extents_tree(v)))),
               -1;
    return 0;
}

// Removes the tree entry only. Releasing the blocks it named is up to the caller.
int delete_record(HFSFile *f, int fork, uint32_t start) {
    HFSVolume *v = f->volume;
    uint8_t key[16];
    uint32_t kl = hfs_make_extent_key(v, key, f->cnid, fork, start);
    if (bt_delete_record_unsafe(extents_tree(v), key, kl) < 0)
        return HFS_ERROR(HFS_ERR_EXTENT_RECORD_DELETE, HFS_ERROR_FLAG_BTREE,
                         "Unable to delete extent record of file %u (resource fork? %u, iterator "
                         "error %d, btree error %d)",
                         f->cnid, unsigned(fork), 0, int(bt_error(extents_tree(v)))),
               -1;
    return 0;
}

// Index of the last used extent of a record whose first extent starts at
// file block `start`, given the fork's total; -1 when the record does not
// reach the total. *file_block: where that extent starts in the file.
int last_in_record(const HFSPlusExtentDescriptor *e, uint32_t n, uint32_t start, uint32_t total,
                   uint32_t *file_block) {
    // 64 bits wide, so that damaged block counts cannot wrap around and appear to match the total.
    uint64_t sum = start;
    for (uint32_t i = 0; i < n && e[i].blockCount; i++) {
        if (sum + e[i].blockCount >= total) {
            *file_block = uint32_t(sum);
            // The total has to fall exactly on the end of an extent. With start 0 and counts 10
            // and 5, a total of 15 returns index 1 and file block 10; a total of 12 ends inside
            // the second extent and returns -1.
            return sum + e[i].blockCount == total ? int(i) : -1;
        }
        sum += e[i].blockCount;
    }
    return -1;
}

int add_locked(HFSFile *f, int fork, const HFSPlusExtentDescriptor *ext, bool record_only) {
    HFSVolume *v = f->volume;
    HFSPlusForkData *fd = hfs_file_fork(f, fork);
    const uint32_t per = v->extents_per_record;
    const uint32_t total = fd->totalBlocks;
    if (f->cnid != kHFSBadBlockFileID) {
        uint32_t used = 0;
        uint64_t sum = 0;
        while (used < per && fd->extents[used].blockCount && sum < total)
            sum += fd->extents[used++].blockCount;
        // Equality means the fork data maps the whole fork and the tail is here. A smaller sum
        // means the tail lies in an overflow record.
        if (sum == total) {
            if (used > 0) {
                HFSPlusExtentDescriptor &last = fd->extents[used - 1];
                // The new run continues the last one on disk, so that one is lengthened instead of
                // using a slot. With {100,10}, a total of 10 and a new {110,5}, the extent becomes
                // {100,15}, the total 15, and the change is reported at file block 0.
                if (uint64_t(last.startBlock) + last.blockCount == ext->startBlock) {
                    HFSPlusExtentDescriptor before = last;
                    last.blockCount += ext->blockCount;
                    fd->totalBlocks += ext->blockCount;
                    f->flags |= HFSFF_DIRTY;
                    raise(f, fork, 1, last, before, total - before.blockCount);
                    return 0;
                }
            }
            if (used < per) {
                fd->extents[used] = *ext;
                // Leftover descriptors behind the old total would become live once the total
                // grows, so the rest of the slots are cleared.
                for (uint32_t i = used + 1; i < per; i++) fd->extents[i] = {0, 0};
                fd->totalBlocks += ext->blockCount;
                f->flags |= HFSFF_DIRTY;
                raise(f, fork, 0, *ext, *ext, total);
                return 0;
            }
        }
    }
    // The extents file cannot keep its own overflow in the tree it stores. With record_only the
    // caller accepts the fork data alone. Both fail with -1 and leave the fork untouched.
    if (f->cnid == kHFSExtentsFileID || record_only) return -1;
    if (!extents_tree(v)) return iterator_failed(nullptr);
    const uint32_t first = record_blocks(f, fd, per);
    std::vector<overflow_record> records;
    if (load_records(f, fork, first, &records) < 0) return -1;
    overflow_record changed{};
    bool insert = false;
    int kind = 0;
    HFSPlusExtentDescriptor now = *ext, before = *ext;
    uint32_t file_block = total;
    if (records.empty()) {
        // With no overflow record, the fork data must account for the whole total; otherwise some
        // blocks are mapped nowhere and a new record would hide the gap. For the bad-block file
        // the first block is 0, so its total must be 0 as well.
        if (first != total) return record_missing(0, f, fork, first);
        changed.start = first;
        changed.extents[0] = *ext;
        insert = true;
    } else {
        // A copy is edited, so a failed tree write leaves the fork as it was.
        changed = records.back();
        uint32_t fb = 0;
        int j = last_in_record(changed.extents, per, changed.start, total, &fb);
        if (j < 0) return record_missing(0, f, fork, changed.start);
        HFSPlusExtentDescriptor &last = changed.extents[j];
        if (uint64_t(last.startBlock) + last.blockCount == ext->startBlock) {
            before = last;
            last.blockCount += ext->blockCount;
            now = last;
            kind = 1;
            file_block = fb;
        } else if (uint32_t(j + 1) < per) {
            // A free slot follows the tail. The report keeps its defaults: a new extent at the old
            // total.
            changed.extents[j + 1] = *ext;
        } else {
            // The last record is full, so a new one is keyed by the old total, the first file
            // block it maps. If the full record ends at file block 100, the new one starts at 100.
            changed = overflow_record{};
            changed.start = total;
            changed.extents[0] = *ext;
            insert = true;
        }
    }
    if ((insert ? insert_record(f, fork, changed) : rewrite_record(f, fork, changed)) < 0)
        return -1;
    fd->totalBlocks += ext->blockCount;
    f->flags |= HFSFF_DIRTY;
    raise(f, fork, kind, now, before, file_block);
    return 0;
}

// The overflow records of the fork from file block `from` to `to`, deleted
// one by one. Called with the volume locked. 0 / -1.
int delete_records(HFSFile *f, int fork, uint32_t from, uint32_t to, hfs_extent_action action) {
    HFSVolume *v = f->volume;
    int rc = 0;
    // Works in whole records: from must be the start of one, and a record reaching past the end of
    // the range still goes completely. With from 20 and extents of 8 and 4 blocks, from moves to
    // 32 even if to is 30. The fork's totalBlocks is not changed here.
    while (rc == 0 && from < to) {
        std::vector<overflow_record> records;
        rc = load_records(f, fork, from, &records);
        if (rc < 0) break;
        // The lookup may yield a record with another start; deleting under a key that was not
        // found has to be ruled out first.
        if (records.empty() || records[0].start != from) {
            rc = record_missing(0, f, fork, from);
            break;
        }
        const overflow_record r = records[0];
        // The record goes first: a failure after this point can only leave
        // blocks allocated that no file owns, never a file owning free ones.
        if ((rc = delete_record(f, fork, from)) < 0) break;
        for (uint32_t i = 0; i < v->extents_per_record && r.extents[i].blockCount; i++) {
            HFSPlusExtentDescriptor e = r.extents[i];
            uint32_t count = e.blockCount;
            // Without an action the blocks stay the file's (the extents
            // live on under other keys): nothing to report.
            if (action) {
                // A failing action does not skip the record's remaining extents, since the record
                // naming them is already gone. The outer loop stops afterwards.
                if (action(v, &e) < 0) rc = -1;
                raise(f, fork, 1, HFSPlusExtentDescriptor{e.startBlock, 0}, e, from);
            }
            // Adding up the counts leads to the key of the next record.
            from += count;
        }
    }
    return rc;
}

} // namespace

int hfs_add_extent(HFSFile *f, int fork, const HFSPlusExtentDescriptor *ext, bool record_only) {
    HFSVolume *v = f->volume;
    if (ext->blockCount == 0) return 0;
    // A fork never names blocks outside the volume.
    if (ext->startBlock >= v->info.num_blks || ext->blockCount > v->info.num_blks - ext->startBlock)
        return HFS_ERROR(HFS_ERR_OVERLAPPED_ALLOCATION, 0,
                         "Overlapped allocation detected near block %u", v->info.num_blks);
    // The guard outlives the return expression, so the lock also covers the commit or rollback.
    hfs_lock_guard lock(v);
    return as_transaction(f, fork, [&] { return add_locked(f, fork, ext, record_only); });
}

int hfs_delete_extent_records(HFSFile *f, int fork, uint32_t from, uint32_t to,
                              hfs_extent_action action) {
    HFSVolume *v = f->volume;
    bt_tree *tree = extents_tree(v);
    if (!tree || !bt_header(tree))
        return HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                         tree ? int(bt_error(tree)) : 0),
               -1;
    hfs_lock_guard lock(v);
    return as_transaction(f, fork, [&] { return delete_records(f, fork, from, to, action); });
}

// Removes or shortens one extent per call, so the total can still be above the target after a
// success.
int hfs_remove_last_extent(HFSFile *f, int fork, uint32_t target) {
    HFSVolume *v = f->volume;
    HFSPlusForkData *fd = hfs_file_fork(f, fork);
    const uint32_t per = v->extents_per_record;
    const uint32_t total = fd->totalBlocks;
    if (total <= target) return 0;
    hfs_lock_guard lock(v);
    int rc = -1;
    uint32_t fb = 0;
    // A negative index means the tail is not in the fork data, and the search moves on to the
    // overflow records. The bad-block file goes there directly.
    int j = f->cnid == kHFSBadBlockFileID ? -1 : last_in_record(fd->extents, per, 0, total, &fb);
    if (j >= 0) {
        HFSPlusExtentDescriptor &e = fd->extents[j];
        const HFSPlusExtentDescriptor before = e;
        HFSPlusExtentDescriptor freed = e, now = e;
        // An extent starting at or after the target goes entirely; one that crosses it keeps its
        // front part. For {500,10} at file block 20, target 25 keeps {500,5} and frees {505,5},
        // while target 15 frees all ten blocks and leaves a total of 20.
        if (fb >= target) {
            now.blockCount = 0;
        } else {
            now.blockCount = target - fb;
            freed.startBlock += now.blockCount;
            freed.blockCount -= now.blockCount;
        }
        // The descriptor is changed only after the release worked, so a failure leaves the fork
        // still owning the blocks.
        if (hfs_release(v, &freed) == 0) {
            e = now.blockCount ? now : HFSPlusExtentDescriptor{0, 0};
            fd->totalBlocks = fb + now.blockCount;
            f->flags |= HFSFF_DIRTY;
            raise(f, fork, 1, now, before, fb);
            rc = 0;
        }
        return rc;
    }
    std::vector<overflow_record> records;
    if (!extents_tree(v)) return iterator_failed(nullptr);
    if (load_records(f, fork, record_blocks(f, fd, per), &records) < 0) return -1;
    overflow_record r = records.empty() ? overflow_record{} : records.back();
    j = records.empty() ? -1 : last_in_record(r.extents, per, r.start, total, &fb);
    if (j < 0) return record_missing(0, f, fork, records.empty() ? 0 : r.start);
    const HFSPlusExtentDescriptor before = r.extents[j];
    HFSPlusExtentDescriptor freed = before, now = before;
    if (fb >= target) {
        now.blockCount = 0;
    } else {
        now.blockCount = target - fb;
        freed.startBlock += now.blockCount;
        freed.blockCount -= now.blockCount;
    }
    if (hfs_release(v, &freed) == 0) {
        r.extents[j] = now.blockCount ? now : HFSPlusExtentDescriptor{0, 0};
        // Emptying the first slot would leave a record without extents, in which last_in_record
        // finds no tail, so the record is deleted. Otherwise the zeroed slot marks where the
        // record now ends.
        bool drop = j == 0 && now.blockCount == 0;
        rc = drop ? delete_record(f, fork, r.start) : rewrite_record(f, fork, r);
        if (rc < 0) {
            // The record still names the blocks: take them back.
            hfs_alloc_take_back(v, &freed);
        } else {
            fd->totalBlocks = fb + now.blockCount;
            f->flags |= HFSFF_DIRTY;
            raise(f, fork, 1, now, before, fb);
        }
    }
    return rc;
}

int hfs_truncate_extents(HFSFile *f, int fork, uint32_t target) {
    // Each success lowers the total, so the loop ends. With three extents of 10 blocks and a
    // target of 15, the total goes from 30 to 20 to 15. After a failure the removals already made
    // stay in effect.
    while (hfs_file_fork(f, fork)->totalBlocks > target)
        if (hfs_remove_last_extent(f, fork, target) < 0) return -1;
    return 0;
}
