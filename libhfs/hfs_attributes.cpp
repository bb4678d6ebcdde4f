/*
 * Finds, walks and edits records of the HFS Plus attributes B-tree, which is opened on first use
 * and then kept in the volume's table of trees. Searches build a key from a CNID, a name and a
 * start block, position an iterator, and compare the stored key themselves to tell a hit from a
 * neighbour. A walk is started by hfs_attr_iter, advanced by hfs_attr_iter_next and ended by
 * hfs_attr_iter_release, and it yields records, so an attribute with overflow extents shows up
 * more than once. The extent update runs under the volume lock and patches a record inside its
 * node.
 */
#include "libhfs/hfs_attributes.h"

#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libfsutils/text.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_keys.h"
#include "libhfs/hfs_printers.h"
#include "libhfs/hfs_volume.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

static const char hfs_error_module[] = "libhfs/hfs_attributes";

namespace {

// The 12 bytes are what an encoded key holds before the name; a nameless key is exactly that long,
// which hfs_attr_iter relies on for its buffer.
constexpr uint32_t kMaxAttrKey = 12 + 2 * kHFSPlusAttrMaxNameLength;

// The key of attribute `name` of `cnid`, for its record at `start_block`;
// its length, 0 when the name is too long.
uint32_t make_key(uint8_t *key, uint32_t cnid, const char *name, uint32_t start_block = 0) {
    // One unit more than a name may have, so that a name that is too long gives a count above the
    // maximum instead of passing as a shortened one.
    uint16_t units[kHFSPlusAttrMaxNameLength + 1];
    size_t n =
        name ? utf8_to_utf16(name, std::strlen(name), units, kHFSPlusAttrMaxNameLength + 1, true)
             : 0;
    // Zero cannot be mistaken for the key of an empty or null name, which still has its fixed
    // fields.
    if (n > kHFSPlusAttrMaxNameLength) return 0;
    HFSPlusAttrKey k{};
    k.fileID = cnid;
    k.startBlock = start_block;
    k.attrNameLen = uint16_t(n);
    std::memcpy(k.attrName, units, 2 * n);
    return uint32_t(hfs_encode_attr_key(&k, key));
}

// Reads the CNID out of the key under the iterator; false when there is no key or it is shorter
// than its fixed part, which callers treat as damage.
bool key_cnid(bt_iterator *it, uint32_t *cnid) {
    uint32_t kl = 0;
    const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
    if (!k || kl < kHFSPlusAttrKeyMinLength) return false;
    *cnid = hfs_read_attr_key_file_id(k, kl);
    return true;
}

struct attr_iterator_release {
    void operator()(hfs_attr_iterator *ai) const { hfs_attr_iter_release(ai); }
};

} // namespace

// Makes the tree available in v->btrees; the other functions here call it before they use that
// entry. Once the tree is open it returns 0 without taking the lock.
int hfs_attr_open(HFSVolume *v) {
    if (v->btrees[HFS_BTREE_ATTRIBUTES]) return 0;
    HFSFile *f = v->system_files[HFS_SYS_ATTRIBUTES];
    // A plain HFS volume, or one whose attributes file has no blocks, simply has no attributes, so
    // this error is raised without being logged.
    if (!hfs_is_hfs_plus(v) || !f || f->data_fork.totalBlocks == 0)
        return HFS_ERROR(HFS_ERR_OPEN_ATTRIBUTES_FILE, HFS_ERROR_FLAG_NOLOG,
                         "Unable to open attributes file");
    bool ok;
    {
        hfs_lock_guard lock(v);
        // Looked at again under the lock, since another thread may have opened the tree after the
        // first check; a second open would overwrite the pointer to the first.
        if (!v->btrees[HFS_BTREE_ATTRIBUTES])
            v->btrees[HFS_BTREE_ATTRIBUTES] = hfs_btree_open(f, hfs_attr_key_compare);
        ok = v->btrees[HFS_BTREE_ATTRIBUTES] != nullptr;
        if (ok) {
            bt_set_printers(v->btrees[HFS_BTREE_ATTRIBUTES], hfs_print_attr_key,
                            hfs_print_attr_record);
        }
    }
    if (!ok) return HFS_ERROR(HFS_ERR_OPEN_ATTRIBUTES_FILE, 0, "Unable to open attributes file");
    return 0;
}

// Returns 1 when the attribute exists, 0 when it does not and -1 on an error. On 1 the caller owns
// the iterator in *out; with a null `out` the call only tests for existence.
int hfs_attr_lookup(HFSVolume *v, uint32_t cnid, const char *name, bt_iterator **out) {
    if (out) *out = nullptr;
    if (hfs_attr_open(v) < 0) return -1;
    uint8_t key[kMaxAttrKey];
    uint32_t kl = make_key(key, cnid, name);
    // A name too long for a key cannot be in the tree, so this is a plain miss and not an error.
    if (kl == 0) return 0;
    bt_tree *tree = v->btrees[HFS_BTREE_ATTRIBUTES];
    hfs_iterator holder(bti_create(tree));
    bt_iterator *it = holder.get();
    if (!it) return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    int rc = bti_find_key(it, key, kl, nullptr);
    // An empty tree also makes the search fail, but it only means that the attribute is not there.
    if (rc < 0 && bti_error(it) != BTI_ERR_EMPTY) {
        // The code is read first because the next line gives up the iterator that holds it.
        uint32_t e = bti_error(it);
        holder.reset();
        HFS_ERROR(HFS_ERR_SEARCH_SYSTEM_FILE, HFS_ERROR_FLAG_ITERATOR,
                  "Problem searching system file (error %x, id %u)", e, kHFSAttributesFileID);
        return -1;
    }
    uint32_t sl = 0;
    const void *stored = rc == 0 ? bti_key(it, &sl) : nullptr;
    // A successful search may stop at a neighbouring record, so only an equal key counts as found.
    if (!stored || bt_compare_keys(tree, key, kl, stored, sl) != 0) return 0;
    if (out) *out = holder.release();
    return 1;
}

// Prepares a walk over the records of `cnid`. A file without attributes still gives 0 and a walk
// object, one whose iterator is null; -1 means an error or a volume without an attributes file.
int hfs_attr_iter(HFSVolume *v, uint32_t cnid, hfs_attr_iterator **out) {
    *out = nullptr;
    if (!hfs_is_hfs_plus(v) || v->system_files[HFS_SYS_ATTRIBUTES]->data_fork.totalBlocks == 0)
        return -1;
    if (hfs_attr_open(v) < 0) return -1;
    std::unique_ptr<hfs_attr_iterator, attr_iterator_release> ai(
        static_cast<hfs_attr_iterator *>(std::calloc(1, sizeof(hfs_attr_iterator))));
    // The calloc above leaves `started` false and the node counters at zero, the state
    // hfs_attr_iter_next expects for its first call.
    if (!ai) return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    ai->cnid = cnid;
    hfs_iterator it(bti_create(v->btrees[HFS_BTREE_ATTRIBUTES]));
    if (!it) return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    uint8_t key[12];
    // With no name and start block 0 this key sorts ahead of the CNID's named attributes, so the
    // search lands on the first of them.
    make_key(key, cnid, nullptr);
    if (bti_find_key_or_next(it.get(), key, sizeof key) < 0) {
        // An empty tree, or no key at or after the CNID's: no attributes.
        uint32_t e = bti_error(it.get());
        if (e != BTI_ERR_EMPTY && e != BTI_ERR_END) {
            HFS_ERROR(HFS_ERR_SEARCH_SYSTEM_FILE, HFS_ERROR_FLAG_ITERATOR,
                      "Problem searching system file (error %x, id %u)", e, kHFSAttributesFileID);
            return -1;
        }
    } else {
        uint32_t found = 0;
        if (!key_cnid(it.get(), &found))
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        // The search may have run on to a later CNID; then the iterator is dropped here and the
        // walk starts out empty.
        if (found == cnid) ai->iterator = it.release();
    }
    *out = ai.release();
    return 0;
}

// Gives the next record of the walk, or null in *out at its end. The iterator stays owned by `ai`:
// the caller must not release it, and the next call moves or frees it.
int hfs_attr_iter_next(hfs_attr_iterator *ai, bt_iterator **out) {
    *out = nullptr;
    if (!ai) return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    // hfs_attr_iter already stands on the first record, so the first call hands it out without
    // moving; it is null when there are no attributes.
    if (!ai->started) {
        ai->started = true;
        *out = ai->iterator;
        return 0;
    }
    // After the end, or after an error, the iterator is gone, and a further call is refused as a
    // wrong use.
    if (!ai->iterator) return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    // Held here, and handed back to `ai` only while the walk goes on: every
    // other way out ends the walk.
    hfs_iterator it(std::exchange(ai->iterator, nullptr));
    bt_tree *tree = it->tree;
    // bti_next_unsafe does no locking of its own, so the tree is locked around the step.
    bt_lock(tree);
    int rc = bti_next_unsafe(it.get());
    bt_unlock(tree);
    if (rc < 0) {
        uint32_t e = bti_error(it.get());
        if (e == BTI_ERR_END) return 0;
        HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_ITERATOR, "BTree error (%d)", int(e));
        return -1;
    }
    // Counts changes of node, not records, to bound the walk by the size of the tree.
    if (bti_node(it.get()) != ai->last_node) {
        ai->last_node = bti_node(it.get());
        ai->nodes_entered++;
    }
    uint32_t cnid = 0;
    // Damaged links between nodes could lead round in a circle. With 10 nodes in the tree the walk
    // is given up on the 12th node change; the 64-bit sum keeps the + 1 from wrapping.
    if (!key_cnid(it.get(), &cnid) ||
        ai->nodes_entered > uint64_t(bt_loaded_header(tree)->totalNodes) + 1)
        return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    // Keys are sorted by CNID first, so the first foreign one ends the walk; *out is still null.
    if (cnid != ai->cnid) return 0;
    ai->iterator = it.release();
    *out = ai->iterator;
    return 0;
}

void hfs_attr_iter_release(hfs_attr_iterator *ai) {
    if (!ai) return;
    bti_release(ai->iterator);
    std::free(ai);
}

// Writes the attribute's name as UTF-8 into `buffer` and returns the converter's count, or -1 for
// a key that cannot be decoded or a buffer of size 0.
int hfs_attr_key_name(const void *key, uint32_t kl, char *buffer, size_t size) {
    const auto *k = static_cast<const uint8_t *>(key);
    if (!k || kl < kHFSPlusAttrKeyMinLength || size == 0) return -1;
    HFSPlusAttrKey decoded;
    if (!hfs_decode_attr_key(k, kl, &decoded)) return -1;
    return int(utf16_to_utf8(decoded.attrName, decoded.attrNameLen, buffer, size, true));
}

int hfs_update_attr_extent(HFSVolume *v, uint32_t cnid, const char *name,
                           const HFSPlusExtentDescriptor *extent,
                           const HFSPlusExtentDescriptor *newExtent) {
    // Equal counts keep the total and the start blocks in the keys of later extents records valid,
    // so a single descriptor is all that changes.
    HFS_ASSERT(extent && newExtent && extent->blockCount == newExtent->blockCount);
    // Held from the search to the edit, so that the record cannot move in between. hfs_attr_open
    // may take the same lock again inside the lookup.
    hfs_lock_guard lock(v);
    bt_iterator *found_it = nullptr;
    int found = hfs_attr_lookup(v, cnid, name, &found_it);
    hfs_iterator holder(found_it);
    bt_iterator *it = holder.get();
    // Releases the iterator before raising the error; codes other than HFS_ERR_INCONSISTENT are
    // reported as an attribute not found.
    auto fail = [&](uint32_t code) {
        holder.reset();
        if (code == HFS_ERR_INCONSISTENT)
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        return HFS_ERROR(HFS_ERR_ATTRIBUTE_NOT_FOUND, 0, "Unable to find attribute");
    };
    if (found < 0) return -1;
    if (found == 0) return fail(HFS_ERR_ATTRIBUTE_NOT_FOUND);
    uint8_t expected[kMaxAttrKey];
    // The start block has a fixed width in the key, so this length also fits the keys built for
    // the overflow records below.
    const uint32_t expected_length = make_key(expected, cnid, name);
    bt_tree *tree = v->btrees[HFS_BTREE_ATTRIBUTES];
    uint64_t file_block = 0;
    uint64_t total = 0;
    for (bool first = true;; first = false) {
        uint32_t dl = 0;
        // The data is edited in place in the node, hence the cast that drops const.
        auto *data = static_cast<uint8_t *>(const_cast<void *>(bti_data(it, &dl)));
        if (!data || dl < 4) return fail(HFS_ERR_INCONSISTENT);
        // The first record holds the fork data, the following ones its
        // overflow extents.
        HFSPlusAttrForkData fork;
        HFSPlusAttrExtents more;
        HFSPlusExtentDescriptor *extents;
        if (first) {
            if (!hfs_decode_attr_fork_data(data, dl, &fork) ||
                fork.recordType != kHFSPlusAttrForkData)
                return fail(HFS_ERR_INCONSISTENT);
            total = fork.theFork.totalBlocks;
            extents = fork.theFork.extents;
        } else {
            if (!hfs_decode_attr_extents(data, dl, &more) || more.recordType != kHFSPlusAttrExtents)
                return fail(HFS_ERR_INCONSISTENT);
            extents = more.extents;
        }
        for (uint32_t i = 0; i < kHFSPlusExtentDensity; i++) {
            HFSPlusExtentDescriptor &e = extents[i];
            // An unused descriptor, or as many blocks passed as the fork has, ends the list: the
            // extent is not part of this attribute.
            if (e.blockCount == 0 || file_block >= total) return fail(HFS_ERR_ATTRIBUTE_NOT_FOUND);
            if (e.startBlock == extent->startBlock && e.blockCount == extent->blockCount) {
                // This changes only the decoded copy; encoding it back puts it into the node, and
                // the dirty mark gets the node written.
                e = *newExtent;
                if (first)
                    hfs_encode_attr_fork_data(&fork, data);
                else
                    hfs_encode_attr_extents(&more, data);
                bti_mark_dirty(it);
                // The iterator is let go before the update is announced, so none is held while
                // others react to it.
                holder.reset();
                hfs_raise_extent_update(v, kExtentMoved, *newExtent, *extent, cnid,
                                        kHFSAttributeForkValue, uint32_t(file_block));
                return 0;
            }
            file_block += e.blockCount;
        }
        // The next record must be this attribute's extents record that
        // starts where these extents end.
        if (bti_next_unsafe(it) < 0) return fail(HFS_ERR_ATTRIBUTE_NOT_FOUND);
        // If the eight extents of the first record have 4 blocks each, file_block is 32 here and
        // the next record must have start block 32.
        make_key(expected, cnid, name, uint32_t(file_block));
        uint32_t kl = 0;
        const void *key = bti_key(it, &kl);
        if (!key || bt_compare_keys(tree, expected, expected_length, key, kl) != 0)
            return fail(HFS_ERR_ATTRIBUTE_NOT_FOUND);
    }
}
