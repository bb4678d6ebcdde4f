// Reshaping a fork's extent list for the defragmenter: cutting an extent in
// two (hfs_split_extent) and merging extents that have become physically
// adjacent (hfs_collapse_extents). Both rewrite the fork data and the
// fork's extents-overflow records inside one volume transaction, so that a
// failure leaves the records and the fork data as they were before the call
// (a collapse of the fork data alone on a journaled volume joins the
// changes waiting for the next journal transaction instead).
#include "hfs_file_internal.h"
#include "hfs_journal_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_extent_internal.h"
#include "hfs_holders.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_extent_split";

namespace {

constexpr uint32_t kMaxExtentsPerRecord = 8;

const char *fork_name(int fork) {
    return fork == HFSRsrcFork ? "HFSRsrcFork" : "HFSDataFork";
}

// The rule of hfs_is_journal_file, kept here so that this file stands alone.
bool is_journal_file(const HFSFile *f) {
    const HFSVolume *v = f->volume;
    return hfs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask) &&
           f->parent_cnid == kHFSRootFolderID && f->name && std::strcmp(f->name, ".journal") == 0;
}

// Tree-error word of error flag 2: the iterator's error in the high half,
// and the tree's own in the low half when the iterator's is an I/O error.
uint32_t tree_error_word(const bt_iterator *it) {
    const uint32_t e = bti_error(it);
    uint32_t word = e << 16;
    if (e == BTI_ERR_READ) word |= bt_error(it->tree) & 0xFFFF;
    return word;
}

void error_record_missing(uint32_t tree_error, const HFSFile *f, int fork, uint32_t block) {
    HFS_ERROR(HFS_ERR_EXTENT_RECORD_NOT_FOUND, HFS_ERROR_FLAG_ITERATOR,
              "Unable to find extent record for file %2$u (resource fork? %3$u, block %4$u, tree "
              "error %1$d)",
              int(tree_error), f->cnid, unsigned(fork), block);
}

void error_iterator(bt_tree *tree) {
    HFS_ERROR(HFS_ERR_ITERATOR_CREATE, HFS_ERROR_FLAG_BTREE,
              "Unable to create B-Tree iterator (btree error %d)", tree ? int(bt_error(tree)) : 0);
}

void error_insert(const HFSFile *f, int fork, uint32_t block, bt_tree *tree) {
    HFS_ERROR(HFS_ERR_EXTENT_INSERT, 0,
              "Unable to insert new extent record for file %u (resource fork? %u, new block %u, "
              "btree error %d)",
              f->cnid, unsigned(fork), block, int(bt_error(tree)));
}

void error_inconsistent(uint32_t tree_error) {
    HFS_ERROR(HFS_ERR_EXTENTS_INCONSISTENT, HFS_ERROR_FLAG_ITERATOR,
              "The extents overflow btree is inconsistent and needs repair (btree error %d)",
              int(tree_error));
}

// Every extent of the fork (hfs_extents into a buffer of 2048 descriptors,
// doubled while it is full). 0 / -1 with hfs_extents' error or error 1.
int read_all_extents(HFSFile *f, int fork, std::vector<HFSPlusExtentDescriptor> *out) {
    uint32_t capacity = 2048;
    for (;;) {
        try {
            out->assign(capacity, HFSPlusExtentDescriptor{0, 0});
        } catch (const std::bad_alloc &) {
            HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
            return -1;
        }
        uint32_t count = capacity;
        if (hfs_extents(f, fork, out->data(), &count) < 0) return -1;
        if (count < capacity) {
            out->resize(count);
            return 0;
        }
        if (capacity > 0x40000000u) {
            HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
            return -1;
        }
        capacity *= 2;
    }
}

// The r descriptors of `list` from `first` on, empty past its end.
void record_slice(const std::vector<HFSPlusExtentDescriptor> &list, size_t first, uint32_t r,
                  HFSPlusExtentDescriptor *out) {
    for (uint32_t s = 0; s < r; s++)
        out[s] = first + s < list.size() ? list[first + s] : HFSPlusExtentDescriptor{0, 0};
}

// A transaction of the volume that this call began (or joined when one was
// open already: it is then the opener's to end). Restores the file's fork
// data, flags and catalog hints on rollback, which the volume's own
// rollback leaves alone for files other than the system files.
class Change {
  public:
    Change(HFSFile *f, int fork)
        : f_(f), fork_(fork), saved_(*hfs_file_fork(f, fork)), flags_(f->flags),
          hint_node_(f->hint_node), hint_record_(f->hint_record),
          own_(!hfs_in_transaction(f->volume)) {
        if (own_) hfs_begin_transaction(f->volume);
    }
    // 0, or -1 when the volume could not store it and undid it.
    int commit() {
        done_ = true;
        if (!own_ || hfs_commit_transaction(f_->volume) == 0) return 0;
        restore();
        return -1;
    }
    void rollback() {
        if (own_) hfs_rollback_transaction(f_->volume);
        restore();
    }
    ~Change() {
        if (!done_) rollback();
    }
    Change(const Change &) = delete;
    Change &operator=(const Change &) = delete;

  private:
    void restore() {
        *hfs_file_fork(f_, fork_) = saved_;
        f_->flags = flags_;
        f_->hint_node = hint_node_;
        f_->hint_record = hint_record_;
        done_ = true;
    }
    HFSFile *f_;
    int fork_;
    HFSPlusForkData saved_;
    uint32_t flags_, hint_node_, hint_record_;
    bool own_;
    bool done_ = false;
};

// Writes the overflow record keyed (fork, cnid, block) holding `extents`
// (the volume's extents per record of them): inserted, or written over the
// record already under that key. 0 / -1 with error 69 or 116.
int put_record(HFSFile *f, int fork, bt_iterator *it, uint32_t block,
               const HFSPlusExtentDescriptor *extents) {
    HFSVolume *v = f->volume;
    bt_tree *tree = it->tree;
    uint8_t key[16], data[64] = {};
    const uint32_t kl = hfs_make_extent_key(v, key, f->cnid, fork, block);
    const uint32_t rb = hfs_extent_record_bytes(v);
    hfs_encode_extent_record(v, extents, data);
    BTHeaderRec *h = bt_header(tree);
    if (!h) {
        error_insert(f, fork, block, tree);
        return -1;
    }
    std::vector<bt_path_entry> path(h->treeDepth + 2u, bt_path_entry{0, 0});
    if (bti_find_key_unsafe(it, key, kl, path.data()) < 0 && bti_error(it) != BTI_ERR_EMPTY) {
        error_insert(f, fork, block, tree);
        return -1;
    }
    if (bti_insert_record_unsafe(it, path.data(), key, kl, data, rb) == 0) return 0;
    if (bti_error(it) != BTI_ERR_DUPLICATE) {
        error_insert(f, fork, block, tree);
        return -1;
    }
    uint32_t dl = 0;
    auto *d = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it, &dl)));
    if (!d || dl < rb) {
        error_inconsistent(tree_error_word(it));
        return -1;
    }
    std::memcpy(d, data, rb);
    bti_mark_dirty(it);
    return 0;
}

} // namespace

int hfs_split_extent(HFSFile *f, int fork, uint32_t file_block, uint32_t *split_block) {
    HFSVolume *v = f->volume;
    const uint32_t r = v->extents_per_record;

    // 1. Attribute forks are not split.
    if (fork == kHFSAttributeForkValue) {
        if (split_block) {
            *split_block = 0;
            return 0;
        }
        HFS_ERROR(HFS_ERR_SPLIT_ATTRIBUTE, 0, "Splitting attribute extents is not supported");
        return -1;
    }
    // The bad-block file keeps every extent in overflow records; the record
    // rewrite below assumes the first r live in the fork data.
    if ((fork != HFSDataFork && fork != HFSRsrcFork) || f->cnid == kHFSBadBlockFileID) {
        HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
        return -1;
    }

    // 2. The extents tree's header (its depth sizes the search path).
    bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
    if (!tree || !bt_header(tree)) {
        HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                  tree ? int(bt_error(tree)) : 0);
        return -1;
    }

    // 3. B-tree files with nodes larger than a block: only at node boundaries.
    if (f->btree) {
        const BTHeaderRec *fh = bt_header(f->btree);
        if (!fh) {
            HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                      int(bt_error(f->btree)));
            return -1;
        }
        if (fh->nodeSize > v->info.blk_size) {
            const uint32_t node_blocks = fh->nodeSize / v->info.blk_size;
            if (file_block % node_blocks) {
                if (!split_block) {
                    HFS_ERROR(HFS_ERR_SPLIT_BTREE_NODE, 0,
                              "Unable to split b-tree file (%u) within node", f->cnid);
                    return -1;
                }
                file_block -= file_block % node_blocks;
            }
        }
    } else if (is_journal_file(f)) {
        // 4. The journal stays in one extent.
        if (split_block) {
            *split_block = 0;
            return 0;
        }
        HFS_ERROR(HFS_ERR_JOURNAL_UNFRAGMENTED, 0, "The journal file must remain unfragmented");
        return -1;
    }

    // 5. The boundary that will be made.
    if (split_block) *split_block = file_block;
    if (file_block == 0) return 0;

    // 6. The whole list.
    std::vector<HFSPlusExtentDescriptor> list;
    hfs_lock_guard lock(v);
    if (read_all_extents(f, fork, &list) < 0) return -1;
    if (list.empty()) {
        error_record_missing(0, f, fork, file_block);
        return -1;
    }

    // 7. The extent holding the block; a boundary already there needs nothing.
    size_t i = 0;
    uint64_t before = 0; // file block where extent i starts
    while (i < list.size() && file_block >= before + list[i].blockCount)
        before += list[i++].blockCount;
    if (i == list.size()) {
        error_record_missing(0, f, fork, file_block);
        return -1;
    }
    if (file_block == before) return 0;
    const uint32_t R = uint32_t(i / r * r); // index of the first extent of i's record
    uint64_t record_block = 0;              // file block where that record begins
    for (size_t j = 0; j < R; j++) record_block += list[j].blockCount;

    // 8. The extents file has no overflow records.
    if (f->cnid == kHFSExtentsFileID && list.size() >= r) {
        if (split_block) {
            *split_block = 0;
            return 0;
        }
        HFS_ERROR(HFS_ERR_EXTENTS_FILE_FULL, 0, "The extents file cannot be fragmented further");
        return -1;
    }

    // 9. The new list: head and tail in place of extent i.
    const HFSPlusExtentDescriptor old = list[i];
    const HFSPlusExtentDescriptor head{old.startBlock, uint32_t(file_block - before)};
    const HFSPlusExtentDescriptor tail{old.startBlock + head.blockCount,
                                       old.blockCount - head.blockCount};
    const size_t old_count = list.size();
    list[i] = head;
    list.insert(list.begin() + ptrdiff_t(i) + 1, tail);
    const size_t n = list.size();

    // 10. Iterator, lock (held since 6) and transaction.
    hfs_iterator holder(bti_create(tree));
    bt_iterator *it = holder.get();
    if (!it) {
        error_iterator(tree);
        return -1;
    }
    HFSPlusForkData *fd = hfs_file_fork(f, fork);
    Change change(f, fork);

    // 11. The records. P: end of the record holding the head.
    const size_t P = (i + 1 + r - 1) / r * r;
    const size_t H = P < n ? P : n;
    std::vector<uint64_t> starts(n + 1, 0); // file block where new extent j starts
    for (size_t j = 0; j < n; j++) starts[j + 1] = starts[j] + list[j].blockCount;
    int rc = 0;
    // Every following record of the new layout, under keys one extent
    // earlier than the old ones (so never an old key).
    for (size_t j = H; rc == 0 && j < n; j += r) {
        HFSPlusExtentDescriptor rec[kMaxExtentsPerRecord];
        record_slice(list, j, r, rec);
        rc = put_record(f, fork, it, uint32_t(starts[j]), rec);
    }
    // The record holding the head.
    if (rc == 0 && i < r) {
        for (size_t j = i; j < H; j++) fd->extents[j] = list[j];
        f->extent_moves++;
        f->flags |= HFSFF_DIRTY;
    } else if (rc == 0) {
        uint8_t key[16];
        const uint32_t kl = hfs_make_extent_key(v, key, f->cnid, fork, uint32_t(record_block));
        std::vector<bt_path_entry> path(bt_header(tree) ? bt_loaded_header(tree)->treeDepth + 2u
                                                        : 2u);
        if (bti_find_key_unsafe(it, key, kl, path.data()) < 0) {
            HFS_ERROR(HFS_ERR_EXTENT_OLD_RECORD, 0,
                      "Unable to find old extent record for file %u (resource fork? %u, block "
                      "%u, iterator error %d, btree error %d)",
                      f->cnid, unsigned(fork), uint32_t(record_block), int(bti_error(it)),
                      int(bt_error(tree)));
            rc = -1;
        } else {
            uint32_t dl = 0;
            const bool found = hfs_extent_key_matches(
                v, it, f->cnid, fork == HFSRsrcFork ? kHFSResourceForkType : kHFSDataForkType,
                uint32_t(record_block));
            auto *d = found ? const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it, &dl)))
                            : nullptr;
            if (!d || dl < hfs_extent_record_bytes(v)) {
                error_inconsistent(tree_error_word(it));
                rc = -1;
            } else {
                HFSPlusExtentDescriptor rec[kMaxExtentsPerRecord];
                uint8_t bytes[64];
                record_slice(list, R, r, rec);
                hfs_encode_extent_record(v, rec, bytes);
                // Only the slots of extents i .. H - 1 change.
                const uint32_t unit = hfs_is_hfs_plus(v) ? 8 : 4;
                for (size_t j = i; j < H; j++)
                    std::memcpy(d + unit * (j - R), bytes + unit * (j - R), unit);
                bti_mark_dirty(it);
            }
        }
    }
    holder.reset();
    // The old records after the head's record: the first old key is where
    // new extent H ends.
    if (rc == 0 && H < old_count) {
        if (hfs_delete_extent_records(f, fork, uint32_t(starts[H + 1]), fd->totalBlocks, nullptr) <
            0)
            rc = -1;
    }
    if (rc < 0) {
        // 13. Nothing stays: records, fork data and cache as at step 10.
        change.rollback();
        return -1;
    }
    // 12.
    hfs_raise_extent_update(v, kExtentSplit, head, tail, f->cnid, fork, file_block);
    return change.commit();
}

namespace {

// One merge, told to the callback once the merged records are stored.
struct Merge {
    extent_op_t kind;
    HFSPlusExtentDescriptor first, second;
    uint32_t file_block;
};

void trace_record(const HFSPlusExtentDescriptor *w, size_t count) {
    for (size_t s = 0; s < count; s++)
        hfs_trace(HFS_TRACE_COLLAPSE, "collapse: (%u) %u, %u", unsigned(s), w[s].startBlock,
                  w[s].blockCount);
}

// Merges physically adjacent extents of `list` record by record, as
// hfs_collapse_extents does with its refill: a merge frees a slot of its
// record, the following extents move forward by one, and the record is
// examined again (so an extent pulled in from the next record may merge
// too); a record without merges is left for the next one. Merges never
// cross a record boundary otherwise.
std::vector<Merge> merge_records(std::vector<HFSPlusExtentDescriptor> *list, uint32_t r,
                                 uint32_t total) {
    std::vector<HFSPlusExtentDescriptor> &l = *list;
    std::vector<Merge> merges;
    size_t base = 0;         // index of the record's first extent
    uint64_t base_block = 0; // file block where it starts
    while (base < l.size()) {
        size_t end = std::min(base + r, l.size());
        hfs_trace(HFS_TRACE_COLLAPSE, "collapse: at %u", uint32_t(base_block));
        trace_record(l.data() + base, end - base);
        uint32_t k = 0;
        uint64_t block = base_block;
        for (size_t i = base; i + 1 < end; i++) {
            while (i + 1 < end &&
                   uint64_t(l[i].startBlock) + l[i].blockCount == l[i + 1].startBlock) {
                const bool whole =
                    i == 0 && uint64_t(l[i].blockCount) + l[i + 1].blockCount >= total;
                merges.push_back({whole ? kExtentMergedIntoOne : kExtentMerged, l[i], l[i + 1],
                                  whole ? 0u : uint32_t(block)});
                l[i].blockCount += l[i + 1].blockCount;
                l.erase(l.begin() + ptrdiff_t(i) + 1);
                end--;
                k++;
            }
            block += l[i].blockCount;
        }
        if (k) {
            hfs_trace(HFS_TRACE_COLLAPSE, "collapse: merged %u extents:", k);
            trace_record(l.data() + base, std::min(base + r, l.size()) - base);
            continue; // the same record again, with what the refill brought
        }
        for (size_t i = base; i < end; i++) base_block += l[i].blockCount;
        base = end;
    }
    return merges;
}

// The overflow records of a list: key block and first index of each.
std::vector<std::pair<uint32_t, size_t>>
overflow_layout(const std::vector<HFSPlusExtentDescriptor> &l, uint32_t r) {
    std::vector<std::pair<uint32_t, size_t>> out;
    uint64_t block = 0;
    for (size_t j = 0; j < l.size(); j++) {
        if (j >= r && j % r == 0) out.push_back({uint32_t(block), j});
        block += l[j].blockCount;
    }
    return out;
}

using record_layout = std::vector<std::pair<uint32_t, size_t>>;

// The collapse on a volume that is written in place. Merges never change
// where a file block lies, so every record, old or new, is true from its
// key on; what must never reach the disk is a fork whose chain of records
// stops short. Hence: the new records first, from the last to the first
// (one whose key an old record has replaces it, and the chain through it
// goes on in records already written), made durable; then the fork data
// (the catalog record or volume header), made durable; then the old
// records that no new one replaced. A crash in between leaves records that
// no chain reaches: the readers pass over them. 0 / -1.
int collapse_in_order(HFSFile *f, int fork, bt_iterator *it,
                      const std::vector<HFSPlusExtentDescriptor> &list,
                      const record_layout &old_records, const record_layout &new_records,
                      size_t q0) {
    HFSVolume *v = f->volume;
    const uint32_t r = v->extents_per_record;
    HFSPlusForkData *fd = hfs_file_fork(f, fork);
    for (size_t q = new_records.size(); q-- > q0;) {
        hfs_trace(HFS_TRACE_COLLAPSE, "collapse: updating extent record %u", new_records[q].first);
        HFSPlusExtentDescriptor rec[kMaxExtentsPerRecord];
        record_slice(list, new_records[q].second, r, rec);
        if (put_record(f, fork, it, new_records[q].first, rec) < 0) return -1;
    }
    if (q0 < new_records.size() && hfs_fs_sync(v) < 0) return -1;
    HFSPlusExtentDescriptor first[kMaxExtentsPerRecord];
    record_slice(list, 0, r, first);
    if (std::memcmp(first, fd->extents, sizeof(HFSPlusExtentDescriptor) * r) != 0) {
        hfs_trace(HFS_TRACE_COLLAPSE, "collapse: updating cached fork data");
        for (uint32_t s = 0; s < r; s++) fd->extents[s] = first[s];
        f->extent_moves++;
        f->flags |= HFSFF_DIRTY;
    }
    if (hfs_flush_file_metadata(f) < 0) {
        HFS_ERROR(HFS_ERR_COLLAPSE_FLUSH, 0,
                  "Unable to flush file metadata during collapse (file %u, resource fork? %u)",
                  f->cnid, unsigned(fork));
        return -1;
    }
    bool stale = false;
    for (size_t q = q0; q < old_records.size() && !stale; q++)
        stale = std::none_of(new_records.begin(), new_records.end(),
                             [&](const auto &n) { return n.first == old_records[q].first; });
    if (stale && hfs_fs_sync(v) < 0) return -1;
    bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
    for (size_t q = q0; q < old_records.size(); q++) {
        const uint32_t key_block = old_records[q].first;
        if (std::any_of(new_records.begin(), new_records.end(),
                        [&](const auto &n) { return n.first == key_block; }))
            continue;
        uint8_t key[16];
        const uint32_t kl = hfs_make_extent_key(v, key, f->cnid, fork, key_block);
        if (bt_delete_record_unsafe(tree, key, kl) < 0) {
            HFS_ERROR(HFS_ERR_COLLAPSE_DELETE_CHAIN, 0,
                      "Unable to delete original extents chain during collapse of file %u "
                      "(resource fork? %u, oldCurBlock %u, endBlock %u)",
                      f->cnid, unsigned(fork), key_block, fd->totalBlocks);
            return -1;
        }
    }
    return 0;
}

} // namespace

int hfs_collapse_extents(HFSFile *f, int fork) {
    HFSVolume *v = f->volume;
    const uint32_t r = v->extents_per_record;
    if (fork != HFSDataFork && fork != HFSRsrcFork) {
        HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
        return -1;
    }
    HFSPlusForkData *fd = hfs_file_fork(f, fork);
    // 1. One extent already (or none), or the bad-block file, whose extents
    // all live in overflow records and are never merged.
    if (fd->extents[0].blockCount >= fd->totalBlocks || f->cnid == kHFSBadBlockFileID) return 0;
    hfs_trace(HFS_TRACE_COLLAPSE, "hfs_collapse_extents (<file %u: %s>, %s)", f->cnid,
              f->name ? f->name : "", fork_name(fork));
    hfs_lock_guard lock(v);

    // 2. to 5. The whole list, merged record by record with the refill.
    std::vector<HFSPlusExtentDescriptor> old_list;
    if (read_all_extents(f, fork, &old_list) < 0) {
        bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
        HFS_ERROR(HFS_ERR_COLLAPSE_READ_RECORD, 0,
                  "Unable to read extent record during collapse (file %u, resource fork? %u, "
                  "block %u, iterator error %d, btree error %d)",
                  f->cnid, unsigned(fork), 0u, 0, tree ? int(bt_error(tree)) : 0);
        return -1;
    }
    std::vector<HFSPlusExtentDescriptor> list = old_list;
    const std::vector<Merge> merges = merge_records(&list, r, fd->totalBlocks);
    if (merges.empty()) return 0;

    // The records that change: the fork data's, and the overflow records
    // from the first one whose key or extents differ.
    const auto old_records = overflow_layout(old_list, r);
    const auto new_records = overflow_layout(list, r);
    size_t q0 = 0;
    auto same = [&](size_t q) {
        if (q >= old_records.size() || q >= new_records.size()) return false;
        if (old_records[q].first != new_records[q].first) return false;
        HFSPlusExtentDescriptor a[kMaxExtentsPerRecord], b[kMaxExtentsPerRecord];
        record_slice(old_list, old_records[q].second, r, a);
        record_slice(list, new_records[q].second, r, b);
        for (uint32_t s = 0; s < r; s++)
            if (a[s].startBlock != b[s].startBlock || a[s].blockCount != b[s].blockCount)
                return false;
        return true;
    };
    while (q0 < old_records.size() && same(q0)) q0++;

    // On a journaled volume, outside a transaction, a collapse that changes
    // the fork data alone is a change like a move's: it waits in memory
    // with the others for the next journal transaction, which carries them
    // all or none. Merges move no block, so the record before and after
    // both name the fork's blocks. One that rewrites overflow records keeps
    // a transaction of its own, which undoes it whole if a tree change
    // fails half-way.
    if (q0 >= old_records.size() && q0 >= new_records.size() && !hfs_in_transaction(v) &&
        v->writable && !(f->flags & HFSFF_SYSTEM) && f->cnid >= kHFSFirstUserCatalogNodeID &&
        !is_journal_file(f) && hfs_journal_ready(v)) {
        HFSPlusExtentDescriptor first[kMaxExtentsPerRecord];
        record_slice(list, 0, r, first);
        for (uint32_t s = 0; s < r; s++) fd->extents[s] = first[s];
        f->extent_moves++;
        f->flags |= HFSFF_DIRTY;
        hfs_journal_note_change(v);
        for (const Merge &m : merges)
            hfs_raise_extent_update(v, m.kind, m.first, m.second, f->cnid, fork, m.file_block);
        return 0;
    }

    bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
    hfs_iterator holder;
    if (q0 < new_records.size()) {
        if (tree) holder.reset(bti_create(tree));
        if (!holder) {
            error_iterator(tree);
            return -1;
        }
    }

    // Outside a transaction the steps are made durable one by one, so that
    // a crash never leaves a list that is too short; a journaled volume
    // logs the collapse as one transaction instead.
    if (!hfs_in_transaction(v) && v->writable && !hfs_journal_ready(v)) {
        HFSPlusExtentDescriptor saved_extents[kMaxExtentsPerRecord];
        std::memcpy(saved_extents, fd->extents, sizeof saved_extents);
        const int ordered =
            collapse_in_order(f, fork, holder.get(), list, old_records, new_records, q0);
        holder.reset();
        // Once the fork data names the merged extents they are the fork's,
        // whether or not every old record could be deleted after.
        if (ordered == 0 || std::memcmp(fd->extents, saved_extents, sizeof saved_extents) != 0)
            for (const Merge &m : merges)
                hfs_raise_extent_update(v, m.kind, m.first, m.second, f->cnid, fork, m.file_block);
        return ordered;
    }

    // 6. to 8. in one transaction (the records, the fork data and the
    // catalog record change together or not at all).
    Change change(f, fork);
    int rc = 0;
    HFSPlusExtentDescriptor first[kMaxExtentsPerRecord];
    record_slice(list, 0, r, first);
    if (std::memcmp(first, fd->extents, sizeof(HFSPlusExtentDescriptor) * r) != 0) {
        hfs_trace(HFS_TRACE_COLLAPSE, "collapse: updating cached fork data");
        for (uint32_t s = 0; s < r; s++) fd->extents[s] = first[s];
        f->extent_moves++;
        f->flags |= HFSFF_DIRTY;
    }
    // Old records first: a new key may equal an old one of another place.
    if (q0 < old_records.size()) {
        const uint32_t from = old_records[q0].first;
        if (hfs_delete_extent_records(f, fork, from, fd->totalBlocks, nullptr) < 0) {
            HFS_ERROR(HFS_ERR_COLLAPSE_DELETE_CHAIN, 0,
                      "Unable to delete original extents chain during collapse of file %u "
                      "(resource fork? %u, oldCurBlock %u, endBlock %u)",
                      f->cnid, unsigned(fork), from, fd->totalBlocks);
            rc = -1;
        }
    }
    for (size_t q = q0; rc == 0 && q < new_records.size(); q++) {
        hfs_trace(HFS_TRACE_COLLAPSE, "collapse: updating extent record %u", new_records[q].first);
        HFSPlusExtentDescriptor rec[kMaxExtentsPerRecord];
        record_slice(list, new_records[q].second, r, rec);
        rc = put_record(f, fork, holder.get(), new_records[q].first, rec);
    }
    holder.reset();
    // 7. The catalog record (the volume header for a system file).
    if (rc == 0 && hfs_flush_file_metadata(f) < 0) {
        HFS_ERROR(HFS_ERR_COLLAPSE_FLUSH, 0,
                  "Unable to flush file metadata during collapse (file %u, resource fork? %u)",
                  f->cnid, unsigned(fork));
        rc = -1;
    }
    if (rc < 0) {
        change.rollback();
        return -1;
    }
    if (change.commit() < 0) return -1;
    // Told only once stored, in the order they were made.
    for (const Merge &m : merges)
        hfs_raise_extent_update(v, m.kind, m.first, m.second, f->cnid, fork, m.file_block);
    return 0;
}
