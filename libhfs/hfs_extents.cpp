/*
 * Finds where the blocks of a fork lie on the volume, on HFS Plus and legacy HFS alike. A fork's
 * first extents come from its in-memory fork data; blocks beyond them are looked up in the extents
 * B-tree, keyed by fork type, CNID and the fork block where a record starts. hfs_extents gathers a
 * fork's whole list and hfs_extent_for_block finds one block, both under the volume lock. The
 * record functions position or step an iterator the caller supplies, and hfs_verify_file_extents
 * logs where a data fork's extents disagree with its block count.
 */
#include "libhfs/hfs_extents.h"

#include "libfsutils/fsu_log.h"

#include "hfs_extent_internal.h"
#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <cstdio>

static const char hfs_error_module[] = "libhfs/hfs_extents";

// Returns an empty holder, with the error recorded, when the volume has no extents tree or no
// iterator can be made, so callers test the holder before using it.
hfs_iterator hfs_extents_iterator(HFSVolume *v) {
    bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
    hfs_iterator holder(tree ? bti_create(tree) : nullptr);
    if (!holder)
        (void)HFS_ERROR(HFS_ERR_ITERATOR_CREATE, HFS_ERROR_FLAG_BTREE,
                        "Unable to create B-Tree iterator (btree error %d)",
                        tree ? int(bt_error(tree)) : 0);
    return holder;
}

namespace {

uint8_t fork_type(int fork) {
    return fork == HFSRsrcFork ? kHFSResourceForkType : kHFSDataForkType;
}

uint32_t record_size(const HFSVolume *v) {
    // A descriptor takes 8 bytes on HFS Plus and 4 on legacy HFS: eight per record make 64 bytes,
    // three make 12. Callers refuse a record shorter than this before reading any descriptor from
    // it.
    return v->extents_per_record * (hfs_is_hfs_plus(v) ? 8 : 4);
}

// True when the key under the iterator belongs to (cnid, fork); its start
// block in *start.
bool key_of_fork(const HFSVolume *v, bt_iterator *it, uint32_t cnid, int fork, uint32_t *start) {
    // *start is written only on a match. A missing or undecodable key counts as another fork's,
    // which makes the callers stop there and not follow bad data.
    uint32_t kl = 0;
    const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
    if (!k) return false;
    if (hfs_is_hfs_plus(v)) {
        HFSPlusExtentKey key;
        if (!hfs_decode_extent_key(k, kl, &key)) return false;
        if (key.forkType != fork_type(fork) || key.fileID != cnid) return false;
        *start = key.startBlock;
    } else {
        HFSExtentKey key;
        if (!hfs_decode_hfs_extent_key(k, kl, &key)) return false;
        if (key.forkType != fork_type(fork) || key.fileID != cnid) return false;
        *start = key.startBlock;
    }
    return true;
}

int extent_not_found(uint32_t tree_error, uint32_t block, uint32_t cnid, uint32_t total,
                     uint32_t extents, int fork, uint32_t flag) {
    // The conversions pick their arguments by number, so the text can name the block first while
    // the tree error stays argument 1. Moving an argument means renumbering the format.
    return HFS_ERROR(HFS_ERR_EXTENT_NOT_FOUND, flag,
                     "Unable to find the extent for block %2$u of file with CNID %3$u, fork %6$u "
                     "(tree error %1$d, total blocks %4$u, extents %5$u)",
                     int(tree_error), block, cnid, total, extents, unsigned(fork));
}

// Packs two errors into one value: the iterator's in the high 16 bits and, for a failed read, the
// low 16 bits of the tree's own error below it. An iterator error of 3 alone gives 0x30000.
uint32_t tree_error_of(bt_iterator *it) {
    uint32_t e = bti_error(it);
    uint32_t result = e << 16;
    if (e == BTI_ERR_READ) result |= bt_error(it->tree) & 0xFFFF;
    return result;
}

} // namespace

// Encodes the key in the volume's format and returns its length in bytes. The callers here pass a
// 16-byte buffer, which holds either format. A legacy key stores the start block in 16 bits.
uint32_t hfs_make_extent_key(const HFSVolume *v, uint8_t *key, uint32_t cnid, int fork,
                             uint32_t start_block) {
    if (hfs_is_hfs_plus(v)) {
        const HFSPlusExtentKey k{kHFSPlusExtentKeyLength, fork_type(fork), 0, cnid, start_block};
        return uint32_t(hfs_encode_extent_key(&k, key));
    }
    const HFSExtentKey k{kHFSExtentKeyLength, fork_type(fork), cnid, uint16_t(start_block)};
    return uint32_t(hfs_encode_hfs_extent_key(&k, key));
}

// The index must be below extents_per_record and the record already checked against record_size,
// as nothing is checked here. Legacy descriptors are widened to the HFS Plus form so that callers
// handle one type.
HFSPlusExtentDescriptor hfs_record_extent(const HFSVolume *v, const void *record, uint32_t index) {
    const auto *p = static_cast<const uint8_t *>(record);
    if (hfs_is_hfs_plus(v)) {
        HFSPlusExtentDescriptor e;
        hfs_decode_extent_descriptor(p + kHFSPlusExtentDescriptorSize * index, &e);
        return e;
    }
    HFSExtentDescriptor e;
    hfs_decode_hfs_extent_descriptor(p + kHFSExtentDescriptorSize * index, &e);
    return {e.startBlock, e.blockCount};
}

// On entry *count is the room in extents; on return it is the number of extents found, which can
// be larger. With a null extents nothing is stored and *count is not read, so a caller can count
// first and fetch later. If no iterator can be made, *count is left as it was.
int hfs_extents(HFSFile *file, int fork, HFSPlusExtentDescriptor *extents, uint32_t *count) {
    HFSVolume *v = file->volume;
    const uint32_t capacity = extents ? *count : 0;
    uint32_t n = 0;
    hfs_lock_guard lock(v);
    const HFSPlusForkData *fd = hfs_file_fork(file, fork);
    const uint32_t total = fd->totalBlocks;
    // Blocks covered so far, and so also the fork block at which the next extent begins. It is
    // 64-bit so that damaged block counts cannot wrap it back below the total.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < v->extents_per_record && sum < total; i++) {
        const HFSPlusExtentDescriptor &e = fd->extents[i];
        if (e.blockCount == 0) break;
        if (n < capacity) extents[n] = e;
        n++;
        sum += e.blockCount;
    }
    int result = 0;
    if (sum < total) {
        hfs_iterator holder = hfs_extents_iterator(v);
        bt_iterator *it = holder.get();
        if (!it) return -1;
        uint8_t key[16];
        // The overflow record to look for starts where the fork's own extents end. With 100 blocks
        // in total and first extents of 40 and 30, the search is for start block 70.
        uint32_t kl = hfs_make_extent_key(v, key, file->cnid, fork, uint32_t(sum));
        bool ok = bti_find_key_or_next(it, key, kl) == 0;
        const uint32_t rsize = record_size(v);
        while (ok && sum < total) {
            uint32_t start = 0, dl = 0;
            const void *data = bti_data(it, &dl);
            // Each record must start where the extents so far end: a gap or
            // overlap in a damaged tree must not be read as this fork's.
            if (!data || dl < rsize || !key_of_fork(v, it, file->cnid, fork, &start) ||
                start > sum) {
                ok = false;
                break;
            }
            // A record that starts inside what was read is one that a
            // collapse cut short by a crash left behind: no chain reaches it.
            if (start < sum) {
                ok = bti_next_unsafe(it) == 0;
                continue;
            }
            const uint64_t before = sum;
            for (uint32_t i = 0; i < v->extents_per_record && sum < total; i++) {
                HFSPlusExtentDescriptor e = hfs_record_extent(v, data, i);
                if (e.blockCount == 0) break;
                if (n < capacity) extents[n] = e;
                n++;
                sum += e.blockCount;
            }
            // An empty record ends the list: stepping on could only come
            // back to it through a damaged leaf chain.
            if (sum == before) ok = false;
            if (ok && sum < total && bti_next_unsafe(it) < 0) ok = false;
        }
        if (sum < total) {
            result = extent_not_found(tree_error_of(it), uint32_t(sum), file->cnid, total, n, fork,
                                      HFS_ERROR_FLAG_ITERATOR);
        }
    }
    *count = n;
    return result;
}

// Returns the extent that holds the fork block, and in *offset how far into it the block lies.
// With extents {500, 10} and {800, 20}, block 15 is past the first 10, so the result is {800, 20}
// with offset 5, which is allocation block 805.
int hfs_extent_for_block(HFSFile *file, int fork, uint32_t block, HFSPlusExtentDescriptor *extent,
                         uint32_t *offset) {
    HFSVolume *v = file->volume;
    hfs_lock_guard lock(v);
    const HFSPlusForkData *fd = hfs_file_fork(file, fork);
    const uint32_t total = fd->totalBlocks;
    auto fail = [&](uint32_t tree_error, uint32_t flag) {
        return extent_not_found(tree_error, block, file->cnid, total, 0, fork, flag);
    };
    if (block >= total) return fail(0, HFS_ERROR_FLAG_BTREE);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < v->extents_per_record; i++) {
        const HFSPlusExtentDescriptor &e = fd->extents[i];
        // The block is below the total, so an empty descriptor before it is reached means the fork
        // data contradicts itself. An overflow record is used only after a full set of first
        // extents.
        if (e.blockCount == 0) return fail(0, HFS_ERROR_FLAG_ITERATOR);
        if (block < sum + e.blockCount) {
            *extent = e;
            if (offset) *offset = uint32_t(block - sum);
            return 0;
        }
        sum += e.blockCount;
    }
    bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
    // The extents file cannot be looked up in its own tree: reading that tree's nodes comes back
    // here to locate them, and the search would never end.
    if (file->cnid == kHFSExtentsFileID || !tree) return fail(0, HFS_ERROR_FLAG_BTREE);
    hfs_iterator holder = hfs_extents_iterator(v);
    bt_iterator *it = holder.get();
    if (!it) return -1;
    uint8_t key[16];
    uint32_t kl = hfs_make_extent_key(v, key, file->cnid, fork, block);
    // The record of this fork with the greatest start not above the block.
    int rc = bti_find_key_or_prev(it, key, kl);
    uint32_t start = 0, dl = 0;
    const void *data = rc == 0 ? bti_data(it, &dl) : nullptr;
    // The search can land on another file, the other fork, or a record that starts inside the
    // first extents; none of these can hold the block. After this check the record starts at or
    // before it.
    if (!data || dl < record_size(v) || !key_of_fork(v, it, file->cnid, fork, &start) ||
        start > block || start < sum)
        return fail(tree_error_of(it), HFS_ERROR_FLAG_ITERATOR);
    // Counting restarts at the record's own start block, since the records before it were not
    // read. A block past the record's last extent falls out of the loop and fails.
    sum = start;
    for (uint32_t i = 0; i < v->extents_per_record; i++) {
        HFSPlusExtentDescriptor e = hfs_record_extent(v, data, i);
        if (e.blockCount == 0) break;
        if (block < sum + e.blockCount) {
            *extent = e;
            if (offset) *offset = uint32_t(block - sum);
            return 0;
        }
        sum += e.blockCount;
    }
    return fail(0, HFS_ERROR_FLAG_ITERATOR);
}

// Tells an exact hit from the nearest later record, which hfs_extent_find_record also accepts.
bool hfs_extent_key_matches(const HFSVolume *v, bt_iterator *it, uint32_t cnid, uint8_t type,
                            uint32_t start_block) {
    uint32_t start = 0;
    return key_of_fork(v, it, cnid, type == kHFSResourceForkType ? HFSRsrcFork : HFSDataFork,
                       &start) &&
           start == start_block;
}

// Leaves the iterator on the fork's first record that starts at or after start_block, which need
// not be an exact match.
int hfs_extent_find_record(HFSVolume *v, uint32_t cnid, int fork, uint32_t start_block,
                           bt_iterator *it) {
    uint8_t key[16];
    uint32_t kl = hfs_make_extent_key(v, key, cnid, fork, start_block);
    if (bti_find_key_or_next(it, key, kl) < 0) return -1;
    uint32_t start = 0;
    if (!key_of_fork(v, it, cnid, fork, &start)) {
        // The search found a record, but of another fork. Setting the end error makes this look to
        // the caller like running off the tree.
        bti_set_error(it, BTI_ERR_END);
        return -1;
    }
    return 0;
}

// Steps within one fork. The fork type and CNID are decoded from the current key before the step,
// because afterwards the iterator shows only the next record's key.
int hfs_extent_next_record(HFSVolume *v, bt_iterator *it) {
    uint32_t kl = 0;
    const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
    if (!k) return -1;
    uint8_t type;
    uint32_t cnid;
    if (hfs_is_hfs_plus(v)) {
        HFSPlusExtentKey key;
        if (!hfs_decode_extent_key(k, kl, &key)) {
            bti_set_error(it, BTI_ERR_END);
            return -1;
        }
        type = key.forkType;
        cnid = key.fileID;
    } else {
        HFSExtentKey key;
        if (!hfs_decode_hfs_extent_key(k, kl, &key)) {
            bti_set_error(it, BTI_ERR_END);
            return -1;
        }
        type = key.forkType;
        cnid = key.fileID;
    }
    const int fork = type == kHFSResourceForkType ? HFSRsrcFork : HFSDataFork;
    int rc;
    {
        hfs_lock_guard lock(v);
        rc = bti_next_unsafe(it);
    }
    if (rc < 0) return -1;
    uint32_t start = 0;
    if (!key_of_fork(v, it, cnid, fork, &start)) {
        bti_set_error(it, BTI_ERR_END);
        return -1;
    }
    return 0;
}

// Only logs what it finds and changes nothing. It covers the data fork of an HFS Plus file and
// returns silently when the CNID has no file record.
void hfs_verify_file_extents(HFSVolume *v, uint32_t cnid) {
    if (!hfs_is_hfs_plus(v)) return;
    uint8_t raw[HFS_CATALOG_RECORD_MAX];
    if (!hfs_iterator(hfs_catalog_lookup_cnid(v, cnid, raw, false))) return;
    hfs_catalog_record r;
    if (!hfs_catalog_record_to_host(raw, kHFSPlusFileRecordSize, &r) ||
        r.recordType != kHFSPlusFileRecord)
        return;
    const HFSPlusForkData &fork = r.file.dataFork;
    uint64_t sum = 0;
    for (const HFSPlusExtentDescriptor &e : fork.extents) {
        if (e.startBlock == 0 && e.blockCount == 0) continue;
        // Blocks still to be covered before this extent. For a total of 10 with extents of 6 and
        // 5, the second has 4 missing, so it is logged with "(!= 4!)". Once nothing is missing,
        // any value left in a descriptor is marked.
        const uint64_t missing = fork.totalBlocks > sum ? fork.totalBlocks - sum : 0;
        if (missing == 0)
            fsu_log_text("  %u%s, %u%s\n", e.startBlock, e.startBlock ? " (!= 0!)" : "",
                         e.blockCount, e.blockCount ? " (!= 0!)" : "");
        else if (e.blockCount > missing)
            fsu_log_text("  %u, %u (!= %u!)\n", e.startBlock, e.blockCount, unsigned(missing));
        else
            fsu_log_text("  %u, %u%s\n", e.startBlock, e.blockCount,
                         e.blockCount ? "" : " (== 0!)");
        sum += e.blockCount;
    }
    bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
    hfs_iterator holder(tree ? bti_create(tree) : nullptr);
    bt_iterator *it = holder.get();
    if (!it) return;
    uint8_t key[16];
    uint32_t kl = hfs_make_extent_key(v, key, cnid, HFSDataFork, 0);
    bool ok = bti_find_key_or_next(it, key, kl) == 0;
    // The cap on records ends the walk even if a damaged leaf chain loops back on itself.
    for (unsigned records = 0; ok && records < 1000000; records++) {
        uint32_t start = 0, dl = 0;
        const void *data = bti_data(it, &dl);
        if (!data || dl < record_size(v) || !key_of_fork(v, it, cnid, HFSDataFork, &start)) break;
        // A wrong start block is logged and the walk goes on, so that the rest of the fork's
        // records are still listed. hfs_extents is stricter and stops at a gap.
        if (start != sum)
            fsu_log_text("  incorrect start_block (%u != %u)!\n", start, unsigned(sum));
        for (uint32_t i = 0; i < v->extents_per_record; i++) {
            HFSPlusExtentDescriptor e = hfs_record_extent(v, data, i);
            if (e.blockCount == 0) break;
            fsu_log_text("  %u, %u\n", e.startBlock, e.blockCount);
            sum += e.blockCount;
        }
        hfs_lock_guard lock(v);
        ok = bti_next_unsafe(it) == 0;
    }
    holder.reset();
    if (sum < fork.totalBlocks)
        fsu_log_text("  missing %u blocks!\n", unsigned(fork.totalBlocks - sum));
}
