/*
 * Opens, closes, searches and deletes from the B-tree stored in the volume's ".hotfiles.btree"
 * file. A fork has two records there: a thread record, keyed by a fixed marker temperature and
 * holding the real temperature as its data, and a second one keyed by that real temperature.
 * Reading a temperature or deleting a fork therefore starts at the thread record. The open tree
 * and its file live in two fields of the volume; a null tree slot means there is nothing to
 * search, so hfs_hotfiles_open has to run before the lookups.
 */
#include "libhfs/hfs_hotfiles.h"

#include "libfsutils/fsu_log.h"

#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <cstdio>
#include <cstring>

static const char hfs_error_module[] = "libhfs/hfs_hotfiles";

namespace {

// The caller's buffer must hold HFS_HOTFILE_KEY_LENGTH bytes, since the encoder fills it without
// being told a size.
void make_key(uint8_t *key, uint32_t temperature, uint32_t cnid, bool rsrc) {
    HotFileKey k{};
    k.forkType = rsrc ? kHFSResourceForkType : kHFSDataForkType;
    k.temperature = temperature;
    k.fileID = cnid;
    hfs_encode_hotfile_key(&k, key);
}

void print_key(const void *bytes, uint32_t length) {
    HotFileKey k;
    if (length != HFS_HOTFILE_KEY_LENGTH ||
        !hfs_decode_hotfile_key(static_cast<const uint8_t *>(bytes), length, &k)) {
        fsu_log_text("Bad key length!");
        return;
    }
    fsu_log_text("%u", k.fileID);
    if (k.forkType > 254) fsu_log_text(" (rsrc)");
    // A thread key carries the marker in place of a temperature, so no number is printed for it.
    if (k.temperature != HFS_HOTFILE_THREAD_TEMPERATURE) fsu_log_text(", temp: %u", k.temperature);
}

void print_record(const void *bytes, uint32_t length) {
    const auto *d = static_cast<const uint8_t *>(bytes);
    if (length != 4) {
        fsu_log_text("Bad length!");
        return;
    }
    // The same four bytes are shown both as a number and as text, because the key is not at hand
    // to tell which reading applies. The precision in %.4s stops the read at four bytes, as no
    // terminator follows them.
    fsu_log_text("temp/file: %u/%.4s", hfs_read_hotfile_temperature(d, length),
                 reinterpret_cast<const char *>(d));
}

// -1 when the tree's close failed to write what it held.
int close_tree(HFSVolume *v) {
    // The tree goes before the file it was opened on. Either may be absent, as when
    // hfs_hotfiles_open fails halfway, and clearing both fields makes a second call do nothing.
    const int closed =
        v->btrees[HFS_BTREE_HOT_FILES] ? bt_close(v->btrees[HFS_BTREE_HOT_FILES]) : 0;
    v->btrees[HFS_BTREE_HOT_FILES] = nullptr;
    if (v->hot_files_file) {
        v->hot_files_file->btree = nullptr;
        hfs_close(v->hot_files_file);
        v->hot_files_file = nullptr;
    }
    return closed;
}

bool has_hot_files_file(HFSVolume *v) {
    int found = 0;
    // The answer comes from `found` alone; the iterator is held just so that it is released.
    hfs_iterator it(hfs_catalog_lookup(v, kHFSRootFolderID, ".hotfiles.btree", false, &found));
    return found != 0;
}

} // namespace

// Sorts by temperature, then file ID, then fork type: (5, file 9) comes before (7, file 2). Thread
// keys share one temperature, so they lie together in file order. If either key cannot be decoded,
// only the lengths decide.
int hfs_hotfile_key_compare(const void *key1, uint32_t len1, const void *key2, uint32_t len2,
                            void *) {
    HotFileKey a, b;
    if (!hfs_decode_hotfile_key(static_cast<const uint8_t *>(key1), len1, &a) ||
        !hfs_decode_hotfile_key(static_cast<const uint8_t *>(key2), len2, &b))
        return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
    if (a.temperature != b.temperature) return a.temperature < b.temperature ? -1 : 1;
    if (a.fileID != b.fileID) return a.fileID < b.fileID ? -1 : 1;
    return a.forkType < b.forkType ? -1 : a.forkType > b.forkType ? 1 : 0;
}

// Returns 0 without a tree when the volume has no hot-files file, so callers must still check the
// slot. A file that exists but cannot be opened or has the wrong magic or version is an error, and
// nothing stays open.
int hfs_hotfiles_open(HFSVolume *v) {
    if (v->btrees[HFS_BTREE_HOT_FILES]) return 0;
    if (!has_hot_files_file(v)) return 0;
    HFSFile *f =
        hfs_open_with_name(v, kHFSRootFolderID, ".hotfiles.btree", v->writable ? "r+" : "r");
    if (!f) return -1;
    // Stored before the tree is opened, so that close_tree can close the file if that fails.
    v->hot_files_file = f;
    bt_tree *tree = hfs_btree_open(f, hfs_hotfile_key_compare);
    if (!tree) {
        (void)close_tree(v); // failing already; nothing was written
        return HFS_ERROR(HFS_ERR_OPEN_HOT_FILES, 0, "Unable to open hot files btree");
    }
    bt_set_printers(tree, print_key, print_record);
    // The slot must be set before the header is read, because hfs_hotfiles_header_user_data takes
    // the tree from it.
    v->btrees[HFS_BTREE_HOT_FILES] = tree;
    // Starts zeroed, so a header without a user record is reported below as magic 0.
    HotFilesInfo info{};
    if (const uint8_t *user = hfs_hotfiles_header_user_data(v))
        hfs_decode_hotfiles_info(user, &info);
    const uint32_t magic = info.magic;
    const uint32_t version = info.version;
    if (magic != HFS_HOTFILES_MAGIC) {
        (void)close_tree(v); // failing already; nothing was written
        return HFS_ERROR(HFS_ERR_HOT_FILES_MAGIC, 0,
                         "Hot files btree header contains incorrect magic value (should be %u, "
                         "found %u)",
                         HFS_HOTFILES_MAGIC, magic);
    }
    if (version != HFS_HOTFILES_VERSION) {
        (void)close_tree(v); // failing already; nothing was written
        return HFS_ERROR(HFS_ERR_HOT_FILES_VERSION, 0, "Unsupported hot files btree version %u",
                         version);
    }
    return 0;
}

// A failed flush does not stop the close; the tree and file are given up either way and -1 reports
// the failure.
int hfs_hotfiles_close(HFSVolume *v) {
    int rc = 0;
    if (v->writable && v->btrees[HFS_BTREE_HOT_FILES] &&
        bt_flush(v->btrees[HFS_BTREE_HOT_FILES]) < 0)
        rc = -1;
    if (close_tree(v) < 0) rc = -1;
    return rc;
}

const uint8_t *hfs_hotfiles_header_user_data(HFSVolume *v) {
    bt_tree *tree = v->btrees[HFS_BTREE_HOT_FILES];
    return tree ? bt_header_user_record(tree) : nullptr;
}

// On a match the caller owns the iterator and `key` holds the encoded search key, ready for a
// deletion. Null means either no such record, which logs nothing here, or a failure, which is
// reported.
bt_iterator *hfs_hotfile_find(HFSVolume *v, uint32_t temperature, uint32_t cnid, bool rsrc,
                              uint8_t *key) {
    bt_tree *tree = v->btrees[HFS_BTREE_HOT_FILES];
    if (!tree) {
        HFS_ERROR(HFS_ERR_NO_HOT_FILES, 0,
                  "The hot files btree code was invoked but there is no hot files btree");
        return nullptr;
    }
    make_key(key, temperature, cnid, rsrc);
    hfs_iterator it(bti_create(tree));
    if (!it) {
        HFS_ERROR(HFS_ERR_ITERATOR_CREATE, HFS_ERROR_FLAG_BTREE,
                  "Unable to create B-Tree iterator (btree error %d)", int(bt_error(tree)));
        return nullptr;
    }
    uint32_t kl = 0;
    const void *k = bti_find_key(it.get(), key, HFS_HOTFILE_KEY_LENGTH, nullptr) == 0
                        ? bti_key(it.get(), &kl)
                        : nullptr;
    // A successful search is not taken as a match by itself: the key under the iterator must equal
    // the one asked for.
    if (k && bt_compare_keys(tree, key, HFS_HOTFILE_KEY_LENGTH, k, kl) == 0) return it.release();
    return nullptr;
}

// Looks up the thread record, whose four data bytes are the temperature. On failure `*temperature`
// is left untouched.
int hfs_hotfile_get_temperature(HFSVolume *v, uint32_t cnid, bool rsrc, uint32_t *temperature) {
    uint8_t key[HFS_HOTFILE_KEY_LENGTH];
    hfs_iterator it(hfs_hotfile_find(v, HFS_HOTFILE_THREAD_TEMPERATURE, cnid, rsrc, key));
    if (!it) return -1;
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it.get(), &dl));
    int rc = 0;
    if (!d || dl != 4)
        rc = HFS_ERROR(HFS_ERR_HOT_FILE_RECORD, 0,
                       "Unable to obtain hot file record from hot files btree (length %u, data "
                       "%p)",
                       dl, static_cast<const void *>(d));
    else
        *temperature = hfs_read_hotfile_temperature(d, dl);
    return rc;
}

// Having no tree is reported but returns 0, so it does not fail the caller. For file 20 with
// temperature 7, the first pass deletes the thread record and reads 7 from it, and the second
// deletes the record keyed (7, 20).
int hfs_hotfile_delete(HFSVolume *v, uint32_t cnid, bool rsrc) {
    bt_tree *tree = v->btrees[HFS_BTREE_HOT_FILES];
    if (!tree) {
        HFS_ERROR(HFS_ERR_NO_HOT_FILES, 0,
                  "The hot files btree code was invoked but there is no hot files btree");
        return 0;
    }
    // Held over both passes, so the temperature read in the first still applies in the second.
    hfs_lock_guard lock(v);
    uint8_t key[HFS_HOTFILE_KEY_LENGTH];
    uint32_t temperature = HFS_HOTFILE_THREAD_TEMPERATURE;
    if (!bt_header(tree))
        return HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                         int(bt_error(tree)));
    // The thread record first: it names the temperature of the other one.
    for (int step = 0; step < 2; step++) {
        hfs_iterator it(hfs_hotfile_find(v, temperature, cnid, rsrc, key));
        if (!it)
            return HFS_ERROR(HFS_ERR_HOT_FILE_NOT_FOUND, 0,
                             "Cannot file hot file record for deletion (file %u, resource fork? "
                             "%u, temperature %u)",
                             cnid, unsigned(rsrc), temperature);
        uint32_t next = temperature;
        if (step == 0) {
            uint32_t dl = 0;
            const auto *d = static_cast<const uint8_t *>(bti_data(it.get(), &dl));
            if (!d || dl != 4)
                return HFS_ERROR(HFS_ERR_HOT_FILE_RECORD, 0,
                                 "Unable to obtain hot file record from hot files btree (length "
                                 "%u, data %p)",
                                 dl, static_cast<const void *>(d));
            // Must be read before the iterator is released and the record deleted.
            next = hfs_read_hotfile_temperature(d, dl);
        }
        it.reset(); // the deletion changes the node it stands on
        if (bt_delete_record_unsafe(tree, key, HFS_HOTFILE_KEY_LENGTH) < 0)
            return HFS_ERROR(HFS_ERR_HOT_FILE_DELETE, 0,
                             "Unable to delete hot file record for file %u (resource fork? %u, "
                             "temperature %u, iterator error %d, btree error %d)",
                             cnid, unsigned(rsrc), temperature, 0, int(bt_error(tree)));
        // Changed only after the deletion, so the error messages above name the record being
        // worked on.
        temperature = next;
    }
    return 0;
}
