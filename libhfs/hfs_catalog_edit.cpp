/*
 * Edits the catalog B-tree of an HFS+ volume: it creates, deletes, renames and hard-links items,
 * renames the volume, and drops the attribute records of deleted items. An item is held as two
 * records, one keyed by parent and name and a thread keyed by CNID that points back to that key,
 * and the edits keep the two in step. An entry point checks its arguments, then works under the
 * volume lock and a transaction, so a failure halfway can be rolled back. Around the record edits,
 * the parent's valence, the folder counts and the volume's totals in v->info are adjusted to
 * match. Hard links add a hidden folder of inodes, whose CNID is cached in v->file_link_folder,
 * and a chain of link records for each inode.
 */
#include "libhfs/hfs_catalog_edit.h"

#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libfsutils/fsu_alloc.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_time.h"
#include "libhfs/hfs_volume.h"

#include <cstdio>
#include <cstring>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_catalog_edit";

namespace {

// A catalog key without its length field: a 4-byte parent ID, a 2-byte name length and up to 255
// UTF-16 units, so 6 + 510 = 516 bytes.
constexpr uint32_t kKeyMax = 6 + 2 * kHFSPlusMaxNameLength;
// A thread record at its longest: type, reserved field, parent ID and name length take 2 + 2 + 4 +
// 2 = 10 bytes, then the name, 520 bytes in all.
constexpr uint32_t kThreadMax = 10 + 2 * kHFSPlusMaxNameLength;
// After the CNID counter wrapped, new CNIDs may be taken: try this many.
constexpr uint32_t kCnidTries = 1u << 16;

bt_tree *catalog(HFSVolume *v) {
    return v->btrees[HFS_BTREE_CATALOG];
}

// A pushed error is -1 even when the error stack drops the entry.
#define FAIL(...) (HFS_ERROR(__VA_ARGS__), -1)

// Reached when hfs_make_catalog_key gives a zero length, which is how the callers here learn that
// a name cannot be turned into a key.
int name_too_long() {
    return FAIL(HFS_ERR_INVALID_ARGUMENTS, 0,
                "Invalid arguments (name longer than 255 UTF-16 units, or not UTF-8)");
}

// Runs `body` inside a volume transaction unless one is open already.
template <typename F> int in_transaction(HFSVolume *v, F body) {
    // Taken before asking whether a transaction is open, so that the answer still holds when it is
    // used. Bodies run here call functions that take the lock again, such as
    // hfs_adjust_folder_count, so the lock must allow nesting in one thread.
    hfs_lock_guard lock(v);
    const bool own = !hfs_in_transaction(v);
    if (own) hfs_begin_transaction(v);
    int rc = body();
    if (own) {
        // A commit can fail, so its result replaces the body's. When the transaction belongs to an
        // outer caller, a failed body only returns its error, and that caller must roll back: the
        // records already edited stay changed until then.
        if (rc == 0)
            rc = hfs_commit_transaction(v);
        else
            hfs_rollback_transaction(v);
    }
    return rc;
}

// The tree reports a duplicate key as the sum of two codes, the insert failure and the iterator's
// duplicate error, so both have to be added to recognise it.
bool is_duplicate(HFSVolume *v) {
    return bt_error(catalog(v)) == uint32_t(BT_ERR_INSERT) + uint32_t(BTI_ERR_DUPLICATE);
}

// Inserts a record: 0, 1 when the key exists, -1 on other failures (no
// error pushed).
int insert(HFSVolume *v, const uint8_t *key, uint32_t kl, const uint8_t *data, uint32_t dl) {
    // Cleared first, because a duplicate error left from an earlier insert would make is_duplicate
    // misread the cause of this failure.
    bt_set_error(catalog(v), 0);
    if (bt_insert_record_unsafe(catalog(v), key, kl, data, dl) == 0) return 0;
    return is_duplicate(v) ? 1 : -1;
}

int remove(HFSVolume *v, const uint8_t *key, uint32_t kl) {
    return bt_delete_record_unsafe(catalog(v), key, kl);
}

// The thread record naming (parent, name), from that key.
uint32_t make_thread(int16_t type, const uint8_t *key, uint32_t kl, uint8_t *out) {
    // The thread is the reverse of the key: what was the key's parent and name becomes the
    // record's contents. The result is the encoded length, or 0 when the key does not decode.
    HFSPlusCatalogKey k;
    if (!hfs_decode_catalog_key(key, kl, &k)) return 0;
    HFSPlusCatalogThread t{};
    t.recordType = type;
    t.parentID = k.parentID;
    t.nodeName = k.nodeName;
    return uint32_t(hfs_encode_catalog_thread(&t, out));
}

// The fixed records of HFS+, decoded from a copy; false when it is too
// short or of another kind.
bool decode_file(const std::vector<uint8_t> &r, HFSPlusCatalogFile *file) {
    return hfs_decode_catalog_file(r.data(), r.size(), file) &&
           file->recordType == kHFSPlusFileRecord;
}
bool decode_folder(const uint8_t *d, size_t length, HFSPlusCatalogFolder *folder) {
    return hfs_decode_catalog_folder(d, length, folder) &&
           folder->recordType == kHFSPlusFolderRecord;
}

// Copies the record (parent, name) out; 1 found, 0 missing, -1 error.
int get_record(HFSVolume *v, uint32_t parent, const char *name, std::vector<uint8_t> *out) {
    // A null iterator means the lookup failed, while `found` tells a present name from a missing
    // one. The bytes are copied because the iterator is released on return and callers go on to
    // change the tree.
    int found = 0;
    hfs_iterator it(hfs_catalog_lookup(v, parent, name, true, &found));
    if (!it) return -1;
    if (!found) return 0;
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it.get(), &dl));
    if (!d) return -1;
    out->assign(d, d + dl);
    return 1;
}

// The record under `key`, copied out; 1 found, 0 missing, -1 error.
int get_by_key(HFSVolume *v, const uint8_t *key, uint32_t kl, std::vector<uint8_t> *out) {
    hfs_iterator holder(bti_create(catalog(v)));
    bt_iterator *it = holder.get();
    if (!it) return -1;
    // A search may end beyond the last record of a node, where there is nothing to read. A failed
    // search also counts as missing, so -1 here means just that no iterator could be made.
    if (bti_find_key(it, key, kl, nullptr) != 0 || bti_record_index(it) >= bti_num_records(it))
        return 0;
    uint32_t skl = 0, dl = 0;
    const void *sk = bti_key(it, &skl);
    const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
    // The search can stop on a neighbouring record, so the key found is compared with the key
    // asked for before its data is accepted.
    if (!sk || !d || bt_compare_keys(catalog(v), sk, skl, key, kl) != 0) return 0;
    out->assign(d, d + dl);
    return 1;
}

// The thread record of a CNID; 1 found, 0 missing, -1 error.
int get_thread(HFSVolume *v, uint32_t cnid, std::vector<uint8_t> *out) {
    uint8_t key[kKeyMax];
    const uint32_t kl = hfs_make_thread_key(v, key, cnid);
    return get_by_key(v, key, kl, out);
}

// Adds `delta` to a folder's valence and stamps its dates. 0, or -1
// without an error when the folder cannot be found or is not a folder.
int touch_folder(HFSVolume *v, uint32_t folder, int delta) {
    hfs_iterator it(hfs_catalog_lookup_cnid(v, folder, nullptr, true));
    if (!it) return -1;
    uint32_t dl = 0;
    // The iterator's data is written in place. That works because a folder record has a fixed
    // size, so encoding it again neither moves nor resizes anything in the node.
    auto *d = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &dl)));
    HFSPlusCatalogFolder f;
    if (!decode_folder(d, dl, &f)) return -1;
    // The valence is unsigned, so an empty folder stays at 0 instead of wrapping to 4294967295.
    // The sum is done in 64 bits: 5 with a delta of -1 gives 4.
    f.valence = delta < 0 && f.valence == 0 ? 0 : uint32_t(int64_t(f.valence) + delta);
    const uint32_t now = hfs_current_time();
    f.contentModDate = f.attributeModDate = f.accessDate = now;
    hfs_encode_catalog_folder(&f, d);
    // The bytes in the node were changed behind the tree's back, so the node has to be marked or
    // the change might not be written.
    bti_mark_dirty(it.get());
    return 0;
}

// The record type is the first field of every catalog record.
int16_t record_type(const std::vector<uint8_t> &record) {
    return hfs_read_record_type(record.data(), record.size());
}

// Folder counts are kept on HFSX volumes alone, so this decides both whether new folders get the
// count flag and whether hfs_adjust_folder_count does anything.
bool is_hfsx(const HFSVolume *v) {
    return v->info.signature == kHFSXSigWord;
}

// A file hard link is an ordinary file record with a reserved type and creator pair. Its
// permissions.special then holds the number of the inode it stands for.
bool is_file_hard_link(const std::vector<uint8_t> &r) {
    HFSPlusCatalogFile f;
    return decode_file(r, &f) && f.userInfo.fileType == kHardLinkFileType &&
           f.userInfo.fileCreator == kHFSPlusCreator;
}

// A directory hard link is stored as a file record too, told apart by the chain flag and the alias
// type and creator. Its permissions.special is the CNID of the real directory, which hfs_rename
// relies on.
bool is_dir_hard_link(const std::vector<uint8_t> &r) {
    HFSPlusCatalogFile f;
    return decode_file(r, &f) && (f.flags & kHFSHasLinkChainMask) &&
           f.userInfo.fileType == kHFSAliasType && f.userInfo.fileCreator == kHFSAliasCreator;
}

// Points open handles of `cnid` at their new parent and name.
void rename_open_file(HFSVolume *v, uint32_t cnid, uint32_t parent, const char *name) {
    // The table is hashed by CNID, so one bucket is enough. The walk goes on after a match, since
    // several handles may be open on the same file, and other CNIDs can share the bucket.
    for (HFSFile *f = v->open_file_table[cnid % HFS_OPEN_FILE_BUCKETS]; f; f = f->next_in_bucket) {
        if (f->cnid != cnid) continue;
        char *copy = fsu_strdup(name);
        // The new name is allocated before the old one is freed, so a handle whose copy fails
        // keeps its old name and parent as a matching pair.
        if (!copy) continue;
        fsu_free_string(f->name);
        f->name = copy;
        f->parent_cnid = parent;
    }
}

int not_supported() {
    return FAIL(HFS_ERR_NOT_SUPPORTED, 0, "Operation not supported");
}

// Inserts the thread of a new CNID first (retrying CNIDs taken after the
// counter wrapped), then the record itself.
int insert_new_item_at(HFSVolume *v, const uint8_t *key, uint32_t kl, uint32_t parent, bool folder,
                       std::vector<uint8_t> *record, uint32_t *cnid_out) {
    uint8_t tkey[kKeyMax], thread[kThreadMax];
    // The thread's contents depend on the parent and name but not on the CNID, so it is built once
    // and reused for each CNID tried.
    const uint32_t tl = make_thread(folder ? kHFSPlusFolderThreadRecord : kHFSPlusFileThreadRecord,
                                    key, kl, thread);
    uint32_t cnid = 0;
    for (uint32_t tries = 0;; tries++) {
        cnid = hfs_new_cnid(v);
        if (!cnid)
            return folder ? -1
                          : FAIL(HFS_ERR_CREATE_CNID, 0,
                                 "Unable to allocate a new catalog node ID whilst trying to "
                                 "create a new file");
        uint32_t tkl = hfs_make_thread_key(v, tkey, cnid);
        // Inserting the thread doubles as the test for a free CNID: a result of 1 means some item
        // already has a thread under that number. If 100 is taken, the loop asks for another CNID
        // and tries again, up to the limit; other failures stop at once.
        int rc = insert(v, tkey, tkl, thread, tl);
        if (rc == 0) break;
        if (rc == 1 && tries < kCnidTries) continue;
        return FAIL(HFS_ERR_CREATE_THREAD, 0,
                    "Unable to create a catalog thread record whilst trying to create a new file");
    }
    // The new CNID goes into the record's folderID or fileID.
    if (folder) {
        HFSPlusCatalogFolder f;
        (void)hfs_decode_catalog_folder(record->data(), record->size(), &f); // built whole here
        // The caller could not know the CNID when it encoded the record, so the record is decoded,
        // completed and encoded again into the same buffer. The buffer must therefore hold a whole
        // fixed-size record.
        f.folderID = cnid;
        hfs_encode_catalog_folder(&f, record->data());
    } else {
        HFSPlusCatalogFile f;
        (void)hfs_decode_catalog_file(record->data(), record->size(), &f); // built whole here
        f.fileID = cnid;
        hfs_encode_catalog_file(&f, record->data());
    }
    // A name that is already taken shows up here, after the new thread went in. Nothing removes
    // that thread in this function; the rollback of the surrounding transaction does.
    int rc = insert(v, key, kl, record->data(), uint32_t(record->size()));
    if (rc == 1)
        return FAIL(HFS_ERR_CATALOG_EXISTS, 0,
                    "Attempted to insert a catalog entry matches one that already exists (parent "
                    "%u, type %u)",
                    parent, unsigned(folder ? kHFSPlusFolderRecord : kHFSPlusFileRecord));
    if (rc < 0)
        return FAIL(HFS_ERR_CREATE_ENTRY, 0,
                    "Unable to create a catalog entry whilst trying to create a new file");
    // Set after both inserts succeeded, so a caller's variable is left alone when the item was not
    // made.
    if (cnid_out) *cnid_out = cnid;
    return 0;
}

int insert_new_item(HFSVolume *v, uint32_t parent, const char *name, bool folder,
                    std::vector<uint8_t> *record, uint32_t *cnid_out) {
    uint8_t key[kKeyMax];
    const uint32_t kl = hfs_make_catalog_key(v, key, parent, name);
    // Names arrive as UTF-8 here. A key that cannot be made from such a string goes straight to
    // insert_new_item_at instead, as the hidden link folder's does.
    if (!kl) return name_too_long();
    return insert_new_item_at(v, key, kl, parent, folder, record, cnid_out);
}

// Deletes the record (parent, name) and the thread of `cnid`.
int delete_record_and_thread(HFSVolume *v, uint32_t parent, const char *name, uint32_t cnid) {
    uint8_t key[kKeyMax];
    uint32_t kl = hfs_make_catalog_key(v, key, parent, name);
    if (!kl || remove(v, key, kl) < 0)
        return FAIL(HFS_ERR_DELETE_RECORD, 0,
                    "Unable to delete the catalog record for file %u in folder %u (btree error "
                    "%d, iterator error %d)",
                    cnid, parent, int(bt_error(catalog(v))), 0);
    // The same buffer is reused, since the record's own key is no longer needed. If this second
    // delete fails, the first has already happened and needs the transaction's rollback.
    kl = hfs_make_thread_key(v, key, cnid);
    if (remove(v, key, kl) < 0)
        return FAIL(HFS_ERR_DELETE_THREAD, 0,
                    "Unable to delete the thread record for file %2$u in folder %3$u (btree error "
                    "%1$x)",
                    unsigned(bt_error(catalog(v))), cnid, parent);
    return 0;
}

// Declared early because the two functions call each other: deleting a link lowers its inode's
// count, and when that reaches zero the inode's file is deleted in turn. An inode made here keeps
// its file's own type and creator, so the inner call does not take it for a link.
int delete_file_locked(HFSVolume *v, uint32_t parent, const char *name);

int delete_inode_link(HFSVolume *v, uint32_t inode) {
    char name[32];
    // Inodes are found by name in the hidden folder, so number 57 is looked up as "iNode57".
    std::snprintf(name, sizeof name, "iNode%u", inode);
    std::vector<uint8_t> r;
    HFSPlusCatalogFile node;
    if (!v->file_link_folder || get_record(v, v->file_link_folder, name, &r) != 1 ||
        !decode_file(r, &node))
        return FAIL(HFS_ERR_HARD_LINK_NOT_FOUND, 0,
                    "Unable to find the hard link with iNode number %u", inode);
    int found = 0;
    // The first lookup gave a checked copy; this one gives the bytes inside the node, which are
    // what has to change.
    hfs_iterator it(hfs_catalog_lookup(v, v->file_link_folder, name, true, &found));
    uint32_t dl = 0;
    auto *d = it && found
                  ? const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &dl)))
                  : nullptr;
    if (!hfs_decode_catalog_file(d, dl, &node))
        return FAIL(HFS_ERR_HARD_LINK_NOT_FOUND, 0,
                    "Unable to find the hard link with iNode number %u", inode);
    // The inode's link count.
    uint32_t &links = node.permissions.special;
    // A count of 2 becomes 1 and the inode stays. A count of 1 becomes 0 and the inode is deleted
    // below; a count already at 0 is held there rather than wrapping, and leads to deletion as
    // well.
    links = links ? links - 1 : 0;
    hfs_encode_catalog_file(&node, d);
    bti_mark_dirty(it.get());
    // Released before the deletion below, which changes the tree that the iterator points into.
    it.reset();
    if (links == 0 && delete_file_locked(v, v->file_link_folder, name) < 0)
        return FAIL(HFS_ERR_HARD_LINK_DELETE, 0,
                    "Unable to delete the hard link with iNode number %u", inode);
    return 0;
}

// The journal and its info block: the volume header and the info block
// name their places, and this library knows the journal file by this name
// (a move of it must update the info block). Deleting or renaming either
// would free or lose blocks the journal still lives in.
bool is_journal_name(HFSVolume *v, uint32_t parent, const char *name) {
    // The names are special in the root folder of a journaled HFS+ volume. Elsewhere a file called
    // ".journal" is an ordinary file and can be deleted or renamed.
    return hfs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask) &&
           parent == kHFSRootFolderID &&
           (std::strcmp(name, ".journal") == 0 || std::strcmp(name, ".journal_info_block") == 0);
}

int refuse_journal_change() {
    return FAIL(HFS_ERR_INVALID_ARGUMENTS, 0,
                "Invalid arguments (the journal and its info block cannot be deleted or renamed)");
}

// Must run inside a transaction, since it edits several records in turn and leaves undoing them to
// the caller. The order is forks, then catalog records, then the inode of a link, then the parent
// and the totals, and attributes last.
int delete_file_locked(HFSVolume *v, uint32_t parent, const char *name) {
    HFSFile *f = hfs_open_with_name(v, parent, name, "r+");
    if (!f) return -1;
    if (f->flags & HFSFF_DIR_HARD_LINK) {
        hfs_close(f);
        return FAIL(HFS_ERR_NOT_A_FILE, 0,
                    "Attempted to open something that isn't a file (record type %u)", 0x80000000u);
    }
    const uint32_t cnid = f->cnid;
    int rc = 0;
    // Both forks are cut to zero length while the catalog record still exists to describe them. A
    // failure on the data fork skips the resource fork and, below, the deletion itself.
    for (int fork : {HFSDataFork, HFSRsrcFork})
        if (rc == 0) rc = hfs_set_fork_size(f, fork, 0, false, false);
    // Closed before rc is tested, so that the handle is given back when cutting a fork failed as
    // well.
    hfs_close(f);
    if (rc < 0) return -1;
    std::vector<uint8_t> r;
    if (get_record(v, parent, name, &r) != 1)
        return FAIL(HFS_ERR_DELETE_LOOKUP, 0,
                    "Unable to locate catalog record for file %u for deletion in folder %u "
                    "(btree error %d)",
                    cnid, parent, int(bt_error(catalog(v))));
    HFSPlusCatalogFile record;
    // The record is decoded into a local copy now because the inode number in it is needed after
    // the record has been deleted. `record` is filled just when `link` is true, which is why it is
    // read under that test.
    const bool link = is_file_hard_link(r) && decode_file(r, &record);
    if (delete_record_and_thread(v, parent, name, cnid) < 0) return -1;
    if (link && delete_inode_link(v, record.permissions.special) < 0) return -1;
    if (touch_folder(v, parent, -1) < 0)
        return FAIL(HFS_ERR_DECREASE_VALENCE, 0,
                    "Unable to locate the containing folder %u to decrease its valence whilst "
                    "trying to delete a new file",
                    parent);
    // The total is unsigned and comes from the volume, so a count already at zero is left there
    // instead of wrapping.
    if (v->info.fileCount) v->info.fileCount--;
    v->system_files[HFS_SYS_CATALOG]->flags |= HFSFF_DIRTY;
    return hfs_delete_all_attrs_with_cnid(v, cnid);
}

} // namespace

int hfs_create_file(HFSVolume *v, uint32_t parent, const char *name, uint32_t type,
                    uint32_t creator, uint16_t finder_flags, uint32_t *cnid) {
    if (!hfs_is_hfs_plus(v)) return not_supported();
    return in_transaction(v, [&] {
        HFSPlusCatalogFile file{};
        const uint32_t now = hfs_current_time();
        file.recordType = kHFSPlusFileRecord;
        // The flag promises a thread record, which insert_new_item adds along with this one. The
        // fileID stays zero here and is filled in once a CNID has been chosen.
        file.flags = kHFSThreadExistsMask;
        file.createDate = file.contentModDate = file.attributeModDate = file.accessDate = now;
        file.permissions.fileMode = 0x81B4; // regular file, 0664
        file.userInfo.fileType = type;
        file.userInfo.fileCreator = creator;
        file.userInfo.finderFlags = finder_flags;
        std::vector<uint8_t> r(kHFSPlusFileRecordSize);
        hfs_encode_catalog_file(&file, r.data());
        if (insert_new_item(v, parent, name, false, &r, cnid) < 0) return -1;
        // The parent is not looked up before the insert, so a parent that is missing or is not a
        // folder is noticed here. The error makes in_transaction roll back the two records just
        // added, if it opened the transaction.
        if (touch_folder(v, parent, +1) < 0)
            return FAIL(HFS_ERR_CREATE_VALENCE, 0,
                        "Unable to locate the containing folder %u to increase its valence",
                        parent);
        v->info.fileCount++;
        v->system_files[HFS_SYS_CATALOG]->flags |= HFSFF_DIRTY;
        return 0;
    });
}

int hfs_delete_file(HFSVolume *v, uint32_t parent, const char *name) {
    if (!hfs_is_hfs_plus(v)) return not_supported();
    // Refused before the transaction begins, so that nothing is written.
    if (name && is_journal_name(v, parent, name)) return refuse_journal_change();
    return in_transaction(v, [&] { return delete_file_locked(v, parent, name); });
}

int hfs_mkdir(HFSVolume *v, uint32_t parent, const char *name, uint32_t *cnid) {
    if (!hfs_is_hfs_plus(v)) return not_supported();
    return in_transaction(v, [&] {
        HFSPlusCatalogFolder folder{};
        const uint32_t now = hfs_current_time();
        folder.recordType = kHFSPlusFolderRecord;
        // hfs_adjust_folder_count changes the count of folders that carry this flag, so a new
        // folder needs it from the start for its subfolders to be counted.
        if (is_hfsx(v)) folder.flags = kHFSHasFolderCountMask;
        folder.createDate = folder.contentModDate = folder.accessDate = folder.backupDate = now;
        folder.permissions.fileMode = 0x41FF; // folder, 0777
        std::vector<uint8_t> r(kHFSPlusFolderRecordSize);
        hfs_encode_catalog_folder(&folder, r.data());
        if (insert_new_item(v, parent, name, true, &r, cnid) < 0) return -1;
        // The folder count covers subfolders, while the valence changed below covers all the items
        // inside. A folder with two files and one subfolder has a valence of 3 and a folder count
        // of 1, so making a folder must raise both.
        if (hfs_adjust_folder_count(v, parent, +1) < 0) return -1;
        v->info.folderCount++;
        if (touch_folder(v, parent, +1) < 0)
            return FAIL(HFS_ERR_CREATE_VALENCE, 0,
                        "Unable to locate the containing folder %u to increase its valence",
                        parent);
        v->system_files[HFS_SYS_CATALOG]->flags |= HFSFF_DIRTY;
        return 0;
    });
}

int hfs_rmdir(HFSVolume *v, uint32_t parent, const char *name) {
    if (!hfs_is_hfs_plus(v)) return not_supported();
    return in_transaction(v, [&] {
        if (!bt_header(catalog(v)))
            return FAIL(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                        int(bt_error(catalog(v))));
        std::vector<uint8_t> r;
        int got = get_record(v, parent, name, &r);
        if (got < 0) return -1;
        if (got == 0)
            return FAIL(HFS_ERR_FOLDER_NOT_FOUND, 0, "Folder not found (parent CNID %u)", parent);
        HFSPlusCatalogFolder record;
        // Files end here, and so do directory hard links, because those are stored as file
        // records.
        if (!decode_folder(r.data(), r.size(), &record))
            return FAIL(HFS_ERR_NOT_A_FOLDER, 0,
                        "Attempt to rmdir() something in CNID %u that isn't a folder.", parent);
        const uint32_t folder = record.folderID;
        // Emptiness is judged by the valence alone, without looking for children. That is why the
        // operations that add, move or delete items must keep it exact through touch_folder.
        if (record.valence != 0)
            return FAIL(HFS_ERR_FOLDER_NOT_EMPTY, 0, "Folder with CNID %u is not empty", folder);
        std::vector<uint8_t> t;
        // The thread is checked before anything is deleted, so a folder whose thread is missing or
        // of the wrong type is refused with its records untouched. The two-byte minimum is the
        // size of the record type.
        if (get_thread(v, folder, &t) != 1 || t.size() < 2 ||
            record_type(t) != kHFSPlusFolderThreadRecord)
            return FAIL(HFS_ERR_FOLDER_THREAD_NOT_FOUND, 0,
                        "Cannot find a thread record for folder with CNID %u", folder);
        if (delete_record_and_thread(v, parent, name, folder) < 0) return -1;
        if (touch_folder(v, parent, -1) < 0)
            return FAIL(HFS_ERR_DECREASE_VALENCE, 0,
                        "Unable to locate the containing folder %u to decrease its valence "
                        "whilst trying to delete a new file",
                        parent);
        if (v->info.folderCount) v->info.folderCount--;
        v->system_files[HFS_SYS_CATALOG]->flags |= HFSFF_DIRTY;
        if (hfs_adjust_folder_count(v, parent, -1) < 0) return -1;
        return hfs_delete_all_attrs_with_cnid(v, folder);
    });
}

// Callable with or without the lock held. On plain HFS+ it reports success without doing anything,
// so callers need not test the volume's kind.
int hfs_adjust_folder_count(HFSVolume *v, uint32_t folder, int delta) {
    // The root folder's parent ID is not a real folder and has no record to edit, so its count is
    // kept in the volume information as a 16-bit number.
    if (folder == kHFSRootParentID) {
        v->info.legacy_root_folders = uint16_t(v->info.legacy_root_folders + delta);
        return 0;
    }
    if (!is_hfsx(v)) return 0;
    hfs_lock_guard lock(v);
    hfs_iterator it(hfs_catalog_lookup_cnid(v, folder, nullptr, true));
    uint32_t dl = 0;
    auto *d =
        it ? const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &dl))) : nullptr;
    HFSPlusCatalogFolder f;
    if (!decode_folder(d, dl, &f))
        return FAIL(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    // A folder without the flag does not keep a count, so its field is left untouched and the call
    // still succeeds.
    if (f.flags & kHFSHasFolderCountMask) {
        // Held at zero for the same reason as the valence in touch_folder: 0 with -1 stays 0, and
        // 3 with +1 becomes 4.
        f.folderCount =
            delta < 0 && f.folderCount == 0 ? 0 : uint32_t(int64_t(f.folderCount) + delta);
        hfs_encode_catalog_folder(&f, d);
        bti_mark_dirty(it.get());
    }
    return 0;
}

int hfs_increment_folder_count(HFSVolume *v, uint32_t folder) {
    return hfs_adjust_folder_count(v, folder, +1);
}

int hfs_decrement_folder_count(HFSVolume *v, uint32_t folder) {
    return hfs_adjust_folder_count(v, folder, -1);
}

int hfs_rename(HFSVolume *v, uint32_t sp, const char *sn, uint32_t dp, const char *dn) {
    if (sp == dp && std::strcmp(sn, dn) == 0) return 0;
    if (!hfs_is_hfs_plus(v)) return not_supported();
    if (sn && is_journal_name(v, sp, sn)) return refuse_journal_change();
    hfs_lock_guard lock(v);
    HFS_ASSERT(!hfs_in_transaction(v));
    // Only a transaction begun here is ended here.
    const bool own = !hfs_in_transaction(v);
    // The checks come before the transaction starts but leave through the same helper, so it has
    // to know whether there is anything to commit or roll back.
    bool began = false;
    // The returns below go through this. It ends the transaction if one was begun and lets a
    // commit failure replace a success, so a direct return after the begin would leave the
    // transaction open.
    auto done = [&](int rc) {
        if (began) {
            if (rc == 0)
                rc = hfs_commit_transaction(v);
            else
                hfs_rollback_transaction(v);
        }
        return rc;
    };
    std::vector<uint8_t> r;
    if (get_record(v, sp, sn, &r) != 1)
        return done(FAIL(HFS_ERR_RENAME_SOURCE, HFS_ERROR_FLAG_INFO,
                         "Unable to locate source for renaming in folder %u (btree error %d)", sp,
                         int(bt_error(catalog(v)))));
    const int16_t type = record_type(r);
    bool folder = false, child_links = false;
    uint32_t linked = 0, cnid = 0;
    HFSPlusCatalogFolder source_folder;
    HFSPlusCatalogFile source_file;
    if (decode_folder(r.data(), r.size(), &source_folder)) {
        folder = true;
        // A folder with directory hard links somewhere beneath it passes that property on to the
        // folders above its new place, as a directory hard link does itself.
        child_links = source_folder.flags & kHFSHasChildLinkMask;
        cnid = source_folder.folderID;
    } else if (decode_file(r, &source_file)) {
        cnid = source_file.fileID;
        if (is_dir_hard_link(r)) {
            if (dp == kHFSRootParentID)
                return done(FAIL(HFS_ERR_RENAME_DIR_LINK_IN_ROOT, 0,
                                 "Directory hard links are not allowed in the root folder (id: "
                                 "%u)",
                                 cnid));
            // The real directory's CNID is remembered beside the link's own, because moving the
            // link into the directory it stands for would make a loop just as moving a folder into
            // itself would.
            linked = source_file.permissions.special;
            child_links = true;
        }
    } else {
        return done(FAIL(HFS_ERR_RENAME_SOURCE, 0,
                         "Unable to locate source for renaming in folder %u (btree error %d)", sp,
                         0));
    }
    if (dp == cnid || (linked && dp == linked))
        return done(FAIL(HFS_ERR_RENAME_INTO_ITSELF, 0, "Attempt to move folder within itself"));
    std::vector<uint32_t> ancestors;
    // Files are left out, since nothing can lie beneath them. A destination that is the root needs
    // no walk either, because it has no folders above it that could be the one being moved.
    if ((folder || linked) && dp != kHFSRootFolderID) {
        uint32_t c = dp;
        for (unsigned step = 0; c != kHFSRootFolderID; step++) {
            // Moving folder 20 into folder 35, whose parent is 20, starts with c = 35, steps up to
            // 20 and stops here. Without this test the moved folder would become its own ancestor
            // and lose its path to the root.
            if (c == cnid || (linked && c == linked))
                return done(
                    FAIL(HFS_ERR_RENAME_INTO_ITSELF, 0, "Attempt to move folder within itself"));
            // A damaged volume can hold a loop of parents that does not reach the root, so the
            // climb is bounded by depth.
            if (step >= HFS_MAX_FOLDER_DEPTH)
                return done(FAIL(HFS_ERR_INCONSISTENT, HFS_ERROR_FLAG_INFO,
                                 "Volume is inconsistent and needs repair"));
            std::vector<uint8_t> t;
            int got = get_thread(v, c, &t);
            // At step 0, c is the destination the caller gave, so a missing thread is a bad
            // argument. Higher up, it was named by another thread, so its absence means that the
            // volume is inconsistent.
            if (got != 1)
                return done(step == 0 ? FAIL(HFS_ERR_RENAME_DESTINATION, HFS_ERROR_FLAG_INFO,
                                             "Unable to locate destination %u for renaming", c)
                                      : FAIL(HFS_ERR_INCONSISTENT, HFS_ERROR_FLAG_INFO,
                                             "Volume is inconsistent and needs repair"));
            // Eight bytes cover the type, the reserved field and the parent ID, which is as much
            // of the thread as the walk reads.
            if (t.size() < 8 || record_type(t) != kHFSPlusFolderThreadRecord)
                return done(step == 0 ? FAIL(HFS_ERR_RENAME_NOT_FOLDER, 0,
                                             "The destination does not appear to be a folder "
                                             "(id: %u)",
                                             c)
                                      : FAIL(HFS_ERR_INCONSISTENT, HFS_ERROR_FLAG_INFO,
                                             "Volume is inconsistent and needs repair"));
            // Something that is, or contains, a directory hard link may not go anywhere below the
            // hidden folder of directory inodes. A volume without such a folder has a zero here,
            // and the test is skipped.
            if (child_links && v->dir_link_folder && c == v->dir_link_folder)
                return done(FAIL(HFS_ERR_RENAME_HARD_LINK, 0,
                                 "This rename operation is not permitted due to hard link "
                                 "restrictions (ids: %u, %u, %u)",
                                 cnid, dp, c));
            // Collected from the destination upward, with the root left out because the loop ends
            // on reaching it. The order matters to the flagging below.
            ancestors.push_back(c);
            c = hfs_read_thread_parent(t.data(), t.size());
            if (c == kHFSRootParentID) break;
        }
    }
    // Begun after the checks on both ends, so the refusals above write nothing to the volume.
    if (own) {
        hfs_begin_transaction(v);
        began = true;
    }
    if (child_links) {
        for (uint32_t a : ancestors) {
            hfs_iterator it(hfs_catalog_lookup_cnid(v, a, nullptr, true));
            uint32_t dl = 0;
            auto *d =
                it ? const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &dl)))
                   : nullptr;
            HFSPlusCatalogFolder f;
            // Flags are set from the bottom up, so a folder that has the flag already has it on
            // the folders above, and the climb can stop. With ancestors 35, 30 and 25 and the flag
            // on 30, just 35 is changed.
            if (!hfs_decode_catalog_folder(d, dl, &f) || (f.flags & kHFSHasChildLinkMask)) break;
            f.flags |= kHFSHasChildLinkMask;
            hfs_encode_catalog_folder(&f, d);
            bti_mark_dirty(it.get());
        }
    }
    uint8_t key[kKeyMax], tkey[kKeyMax], thread[kThreadMax];
    uint32_t kl = hfs_make_catalog_key(v, key, sp, sn);
    // The old record goes before the new one is inserted. On a volume that ignores case, a rename
    // from "Foo" to "foo" gives an equal key, and inserting first would fail as a duplicate.
    if (!kl || remove(v, key, kl) < 0)
        return done(FAIL(HFS_ERR_DELETE_RECORD, 0,
                         "Unable to delete the catalog record for file %u in folder %u (btree "
                         "error %d, iterator error %d)",
                         cnid, sp, int(bt_error(catalog(v))), 0));
    // The buffer now holds the destination key, which the insert below and then make_thread both
    // use. A name that cannot be encoded is found after the old record was removed, and the
    // rollback puts that back.
    kl = hfs_make_catalog_key(v, key, dp, dn);
    if (!kl) return done(name_too_long());
    // The record's bytes go in as they were read, so the CNID, dates and forks do not change; the
    // move lies in the key. An item already at the destination is not replaced but makes the
    // rename fail.
    int rc = insert(v, key, kl, r.data(), uint32_t(r.size()));
    if (rc == 1)
        return done(FAIL(HFS_ERR_CATALOG_EXISTS, 0,
                         "Attempted to insert a catalog entry matches one that already exists "
                         "(parent %u, type %u)",
                         dp, unsigned(uint16_t(type))));
    if (rc < 0)
        return done(FAIL(HFS_ERR_CATALOG_INSERT, 0,
                         "Unable to insert new catalog record (iterator error %d, btree error %d)",
                         0, int(bt_error(catalog(v)))));
    // The thread keeps its key, because the CNID is the same, but needs the new parent and name.
    // It is deleted and inserted again rather than edited in place, since its length follows the
    // name's: 3 units take 16 bytes, 8 units take 26.
    uint32_t tkl = hfs_make_thread_key(v, tkey, cnid);
    if (remove(v, tkey, tkl) < 0)
        return done(FAIL(HFS_ERR_DELETE_THREAD, 0,
                         "Unable to delete the thread record for file %2$u in folder %3$u (btree "
                         "error %1$x)",
                         unsigned(bt_error(catalog(v))), cnid, sp));
    uint32_t tl = make_thread(folder ? kHFSPlusFolderThreadRecord : kHFSPlusFileThreadRecord, key,
                              kl, thread);
    if (insert(v, tkey, tkl, thread, tl) != 0)
        return done(FAIL(HFS_ERR_CATALOG_THREAD_INSERT, 0,
                         "Unable to create a new catalog record whilst trying to create a thread "
                         "record (parent %u, cnid %u, type %u)",
                         dp, cnid, unsigned(uint16_t(hfs_read_record_type(thread, tl)))));
    // A rename within one folder changes neither how many items it holds nor how many of them are
    // folders, so its valence, count and dates are left as they are.
    if (sp != dp) {
        if (touch_folder(v, sp, -1) < 0 || touch_folder(v, dp, +1) < 0)
            return done(FAIL(HFS_ERR_RENAME_DESTINATION, HFS_ERROR_FLAG_INFO,
                             "Unable to locate destination %u for renaming", dp));
        if (folder &&
            (hfs_adjust_folder_count(v, sp, -1) < 0 || hfs_adjust_folder_count(v, dp, +1) < 0))
            return done(-1);
    }
    // Open handles are found by CNID, which the move did not change, and they carry the parent and
    // name they were opened with, so these have to follow.
    rename_open_file(v, cnid, dp, dn);
    return done(0);
}

int hfs_set_volume_name(HFSVolume *v, const char *name) {
    if (!v->writable) return -1;
    if (!hfs_is_hfs_plus(v)) return not_supported();
    return in_transaction(v, [&] {
        // The volume's name is the name of the root folder's record, whose parent is the root
        // parent ID. Taking the first record under that parent finds it without knowing the old
        // name.
        hfs_iterator holder(hfs_catalog_first_in_folder_locked(v, kHFSRootParentID, true));
        bt_iterator *it = holder.get();
        if (!it)
            return FAIL(HFS_ERR_VOLUME_NAME_LOOKUP, 0,
                        "Unable to find first catalog entry in HFS(+) root folder (btree error "
                        "%d)",
                        int(bt_error(catalog(v))));
        uint32_t okl = 0, dl = 0;
        const auto *ok = static_cast<const uint8_t *>(bti_key(it, &okl));
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        // The key length is checked before the copy into old_key, which has kKeyMax bytes. The
        // parent and type checks make sure that the record found really is a folder under the root
        // parent.
        if (!ok || !d || okl > kKeyMax || hfs_catalog_key_parent(v, ok, okl) != kHFSRootParentID ||
            dl < kHFSPlusFolderRecordSize || hfs_read_record_type(d, dl) != kHFSPlusFolderRecord)
            return FAIL(HFS_ERR_VOLUME_NAME_READ, 0, "Unable to read volume name catalog entry");
        uint8_t old_key[kKeyMax];
        std::memcpy(old_key, ok, okl);
        std::vector<uint8_t> record(d, d + dl);
        // Given back before the tree changes under it.
        holder.reset();
        uint8_t key[kKeyMax], tkey[kKeyMax], thread[kThreadMax];
        const uint32_t kl = hfs_make_catalog_key(v, key, kHFSRootParentID, name);
        if (!kl) return name_too_long();
        // The thread first, so that the root always has one naming a record.
        const uint32_t tkl = hfs_make_thread_key(v, tkey, kHFSRootFolderID);
        if (remove(v, tkey, tkl) < 0)
            return FAIL(HFS_ERR_VOLUME_NAME_DELETE_THREAD, 0,
                        "Unable to delete original thread record (iterator error %d, btree error "
                        "%d)",
                        0, int(bt_error(catalog(v))));
        const uint32_t tl = make_thread(kHFSPlusFolderThreadRecord, key, kl, thread);
        if (insert(v, tkey, tkl, thread, tl) != 0)
            return FAIL(HFS_ERR_VOLUME_NAME_CREATE_THREAD, 0,
                        "Unable to create thread record for volume name (btree error %d)",
                        int(bt_error(catalog(v))));
        // Removed before the new one is inserted, so that a name with an equal key, such as the
        // same name or one differing in case alone, does not collide with the old record. The
        // copied bytes keep the root's record alive in between.
        if (remove(v, old_key, okl) < 0)
            return FAIL(HFS_ERR_VOLUME_NAME_DELETE_OLD, 0,
                        "Unable to delete original volume name (iterator error %d, btree error "
                        "%d)",
                        0, int(bt_error(catalog(v))));
        if (insert(v, key, kl, record.data(), uint32_t(record.size())) != 0)
            return FAIL(HFS_ERR_VOLUME_NAME_CREATE, 0,
                        "Unable to create new catalog entry for HFS root folder (btree error %d)",
                        int(bt_error(catalog(v))));
        return 0;
    });
}

int hfs_delete_all_attrs_with_cnid(HFSVolume *v, uint32_t cnid) {
    HFSFile *af = v->system_files[HFS_SYS_ATTRIBUTES];
    // Without an attributes file, or with one that has no blocks yet, there is nothing to delete,
    // and the deletion of the item goes on as a success.
    if (!hfs_is_hfs_plus(v) || !af || af->data_fork.totalBlocks == 0) return 0;
    if (hfs_attr_open(v) < 0) return -1;
    bt_tree *tree = v->btrees[HFS_BTREE_ATTRIBUTES];
    hfs_lock_guard lock(v);
    int rc = 0;
    // Each pass deletes one record and then searches again from the start, because a deletion
    // changes the tree under an iterator. A file with three attribute records takes four passes,
    // the last finding another file's key or the end of the tree.
    for (;;) {
        // The first key of the file: no start block, an empty name.
        HFSPlusAttrKey first{};
        first.fileID = cnid;
        uint8_t key[kHFSPlusAttrKeyMinLength];
        hfs_encode_attr_key(&first, key);
        hfs_iterator holder(bti_create(tree));
        bt_iterator *it = holder.get();
        if (!it) {
            rc = FAIL(HFS_ERR_NO_MEMORY, 0, "Out of memory");
            break;
        }
        // This key sorts before the file's own records, so the search lands on the first of them,
        // or on whatever follows when none is left. Reaching the end, or an empty tree, is the
        // normal way out and not an error.
        if (bti_find_key_or_next(it, key, sizeof key) < 0) {
            uint32_t e = bti_error(it);
            if (e != BTI_ERR_EMPTY && e != BTI_ERR_END)
                rc = FAIL(HFS_ERR_SEARCH_SYSTEM_FILE, HFS_ERROR_FLAG_ITERATOR,
                          "Problem searching system file (error %x, id %u)", e,
                          kHFSAttributesFileID);
            break;
        }
        uint32_t kl = 0;
        const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
        // Both bounds are checked before use: the lower so that the file ID can be read, the upper
        // because the key is copied into the fixed buffer `found`.
        if (!k || kl < kHFSPlusAttrKeyMinLength ||
            kl > kHFSPlusAttrKeyMinLength + 2 * kHFSPlusAttrMaxNameLength) {
            rc = FAIL(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
            break;
        }
        if (hfs_read_attr_key_file_id(k, kl) != cnid) break;
        uint8_t found[kHFSPlusAttrKeyMinLength + 2 * kHFSPlusAttrMaxNameLength];
        std::memcpy(found, k, kl);
        // A fork-data or extents record owns blocks: free them once the
        // record is gone, or they would stay allocated with no owner.
        std::vector<HFSPlusExtentDescriptor> owned;
        uint32_t dl = 0;
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        const uint32_t type = hfs_read_attr_record_type(d, dl);
        HFSPlusAttrForkData fork;
        HFSPlusAttrExtents extents;
        const HFSPlusExtentDescriptor *list = nullptr;
        if (type == kHFSPlusAttrForkData && hfs_decode_attr_fork_data(d, dl, &fork))
            list = fork.theFork.extents;
        else if (type == kHFSPlusAttrExtents && hfs_decode_attr_extents(d, dl, &extents))
            list = extents.extents;
        // `list` stays null for a record that holds its value inline, so nothing is collected.
        // Extent slots with no blocks are unused and skipped.
        for (unsigned i = 0; list && i < kHFSPlusExtentDensity; i++)
            if (list[i].blockCount) owned.push_back(list[i]);
        holder.reset();
        if (bt_delete_record_unsafe(tree, found, kl) < 0) {
            rc = FAIL(HFS_ERR_ATTRIBUTE_DELETE, HFS_ERROR_FLAG_BTREE,
                      "Unable to delete record in attributes file (error %x)",
                      unsigned(bt_error(tree)));
            break;
        }
        // The remaining extents are still released after one fails, and the failure then ends the
        // outer loop. The release works on local copies, as the record itself is gone.
        for (HFSPlusExtentDescriptor &e : owned)
            if (hfs_release(v, &e) < 0) rc = -1;
        if (rc < 0) break;
    }
    return rc;
}

namespace {

// Finder flags and place of the hidden folder of file hard-link inodes:
// invisible, its name locked, and far out of any window.
constexpr uint16_t kIsInvisible = 0x4000, kNameLocked = 0x1000;
constexpr int16_t kHiddenFolderPlace = 22460;

// The record of `cnid` decoded as a file or folder (false when missing or
// of the other kind).
bool read_file(HFSVolume *v, uint32_t cnid, HFSPlusCatalogFile *file) {
    uint8_t record[HFS_CATALOG_RECORD_MAX];
    hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, record, true));
    uint32_t dl = 0;
    // The decoding reads the local buffer handed to the lookup; the iterator supplies the record's
    // length. The decoded result does not depend on the iterator after the return.
    return it && bti_data(it.get(), &dl) && hfs_decode_catalog_file(record, dl, file) &&
           file->recordType == kHFSPlusFileRecord;
}
bool read_folder(HFSVolume *v, uint32_t cnid, HFSPlusCatalogFolder *folder) {
    uint8_t record[HFS_CATALOG_RECORD_MAX];
    hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, record, true));
    uint32_t dl = 0;
    return it && bti_data(it.get(), &dl) && decode_folder(record, dl, folder);
}

// Changes the file record of `cnid` in place. 0, or -1 when it is missing.
template <typename F> int edit_file(HFSVolume *v, uint32_t cnid, F change) {
    // `change` works on a decoded copy, which is then encoded over the same bytes in the node. The
    // iterator is held meanwhile, so `change` should set fields and not touch the tree.
    hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, nullptr, true));
    uint32_t dl = 0;
    auto *d =
        it ? const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &dl))) : nullptr;
    HFSPlusCatalogFile f;
    if (!d || !hfs_decode_catalog_file(d, dl, &f) || f.recordType != kHFSPlusFileRecord)
        return FAIL(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    change(&f);
    hfs_encode_catalog_file(&f, d);
    bti_mark_dirty(it.get());
    return 0;
}

// The hidden folder of file hard-link inodes in the root, made when the
// volume has none. Its name begins with four NUL characters, so that no
// UTF-8 name can reach it; it takes the root's creation date, which its
// links carry too: that is how readers tell a link from a look-alike file.
int make_file_link_folder(HFSVolume *v) {
    if (v->file_link_folder) return 0;
    HFSPlusCatalogFolder root;
    if (!read_folder(v, kHFSRootFolderID, &root))
        return FAIL(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    HFSPlusCatalogFolder folder{};
    folder.recordType = kHFSPlusFolderRecord;
    if (is_hfsx(v)) folder.flags = kHFSHasFolderCountMask;
    // Copied from the root and copied on to each link by add_link, so the three dates agree. The
    // current time here would break the match that readers look for.
    folder.createDate = root.createDate;
    folder.contentModDate = folder.attributeModDate = folder.accessDate = hfs_current_time();
    folder.permissions.fileMode = 040000; // a folder open to no one
    folder.userInfo.finderFlags = kIsInvisible | kNameLocked;
    folder.userInfo.location = {kHiddenFolderPlace, kHiddenFolderPlace};
    std::vector<uint8_t> r(kHFSPlusFolderRecordSize);
    hfs_encode_catalog_folder(&folder, r.data());
    // Built by hand because hfs_make_catalog_key takes a C string, which would end at the name's
    // first NUL. Each character is widened to a UTF-16 unit instead.
    HFSPlusCatalogKey key{};
    key.parentID = kHFSRootFolderID;
    key.nodeName.length = kHFSPlusMetadataFolderNameLength;
    for (unsigned i = 0; i < kHFSPlusMetadataFolderNameLength; i++)
        key.nodeName.unicode[i] = uint16_t(kHFSPlusMetadataFolderName[i]);
    uint8_t kb[kKeyMax];
    const uint32_t kl = uint32_t(hfs_encode_catalog_key(&key, kb));
    uint32_t cnid = 0;
    if (insert_new_item_at(v, kb, kl, kHFSRootFolderID, true, &r, &cnid) < 0) return -1;
    if (hfs_adjust_folder_count(v, kHFSRootFolderID, +1) < 0) return -1;
    v->info.folderCount++;
    if (touch_folder(v, kHFSRootFolderID, +1) < 0)
        return FAIL(HFS_ERR_CREATE_VALENCE, 0,
                    "Unable to locate the containing folder %u to increase its valence",
                    unsigned(kHFSRootFolderID));
    // Kept in memory once the folder is complete, and later calls then return at once. This field
    // is not a catalog record, so hfs_make_hard_link restores it when the change is undone.
    v->file_link_folder = cnid;
    return 0;
}

// Adds the link record (key) in `parent` naming inode `number` (CNID
// `inode`) at the head of the inode's chain of links.
int add_link(HFSVolume *v, const uint8_t *key, uint32_t kl, uint32_t parent, uint32_t inode,
             uint32_t number, uint32_t *cnid_out) {
    HFSPlusCatalogFile node;
    HFSPlusCatalogFolder folder;
    if (!read_file(v, inode, &node) || !read_folder(v, v->file_link_folder, &folder))
        return FAIL(HFS_ERR_HARD_LINK_NOT_FOUND, 0,
                    "Unable to find the hard link with iNode number %u", number);
    // With the chain flag set, the inode's reserved1 holds the CNID of its first link. Without the
    // flag the field is not a link, so the new link's next is 0, the end of the chain.
    const uint32_t next = (node.flags & kHFSHasLinkChainMask) ? node.reserved1 : 0;
    HFSPlusCatalogFile link{};
    link.recordType = kHFSPlusFileRecord;
    link.flags = kHFSThreadExistsMask | kHFSHasLinkChainMask;
    link.createDate = folder.createDate;
    link.contentModDate = node.contentModDate;
    link.attributeModDate = node.attributeModDate;
    link.accessDate = node.accessDate;
    link.backupDate = node.backupDate;
    // A link's owner and group fields chain it to the previous and next link.
    link.permissions.groupID = next;
    link.permissions.fileMode = node.permissions.fileMode;
    // The number that forms the inode's name, which is how delete_inode_link finds the inode
    // again. It need not equal the inode's CNID.
    link.permissions.special = number;
    link.userInfo.fileType = kHardLinkFileType;
    link.userInfo.fileCreator = kHFSPlusCreator;
    link.textEncoding = node.textEncoding;
    std::vector<uint8_t> r(kHFSPlusFileRecordSize);
    hfs_encode_catalog_file(&link, r.data());
    uint32_t cnid = 0;
    if (insert_new_item_at(v, key, kl, parent, false, &r, &cnid) < 0) return -1;
    // The old head can point back to the new link only now that the link's CNID is known. Adding
    // link 59 before link 58 sets the group of 59 to 58 here above, the owner of 58 to 59, and the
    // inode's reserved1 to 59. The new head's own owner field stays 0.
    if (next &&
        edit_file(v, next, [&](HFSPlusCatalogFile *f) { f->permissions.ownerID = cnid; }) < 0)
        return -1;
    // The new link becomes the head and the inode's count rises by one in the same edit, so the
    // count and the chain grow together.
    if (edit_file(v, inode, [&](HFSPlusCatalogFile *f) {
            f->flags |= kHFSHasLinkChainMask;
            f->reserved1 = cnid;
            f->permissions.special++;
        }) < 0)
        return -1;
    if (touch_folder(v, parent, +1) < 0)
        return FAIL(HFS_ERR_CREATE_VALENCE, 0,
                    "Unable to locate the containing folder %u to increase its valence", parent);
    v->info.fileCount++;
    v->system_files[HFS_SYS_CATALOG]->flags |= HFSFF_DIRTY;
    if (cnid_out) *cnid_out = cnid;
    return 0;
}

// The number of an inode's name "iNode<digits>", 0 for another name.
uint32_t inode_number(const HFSUniStr255 &name) {
    static const char prefix[] = "iNode";
    // The prefix takes 5 units and a 32-bit number at most 10 digits, so valid names have 6 to 15
    // units.
    if (name.length <= 5 || name.length > 15) return 0;
    uint64_t number = 0;
    for (unsigned i = 0; i < name.length; i++) {
        const uint16_t c = name.unicode[i];
        // The first five units must match the prefix and the rest must be digits. "iNode57" gives
        // 5 and then 5 * 10 + 7 = 57.
        if (i < 5 ? c != uint8_t(prefix[i]) : c < '0' || c > '9') return 0;
        if (i >= 5) number = number * 10 + (c - '0');
    }
    // Ten digits can reach 9999999999, which fits the 64-bit sum but not the result, so numbers
    // above 4294967295 count as another kind of name.
    return number <= UINT32_MAX ? uint32_t(number) : 0;
}

// Tells three cases apart: the target is itself a link, it is an inode in the hidden folder, or it
// is a plain file that has to be turned into an inode first. Must run in a transaction, since the
// last case moves records before it adds links.
int make_hard_link_locked(HFSVolume *v, uint32_t target, const uint8_t *key, uint32_t kl,
                          uint32_t parent, uint32_t *cnid_out) {
    if (make_file_link_folder(v) < 0) return -1;
    const uint32_t folder = v->file_link_folder;
    std::vector<uint8_t> r;
    HFSPlusCatalogThread thread;
    // The caller gives just a CNID, so the thread is read first to learn the parent and name under
    // which the file's record is stored.
    if (get_thread(v, target, &r) != 1 || !hfs_decode_catalog_thread(r.data(), r.size(), &thread))
        return FAIL(HFS_ERR_FILE_NOT_FOUND, 0, "Couldn't find the specified file");
    if (thread.recordType != kHFSPlusFileThreadRecord)
        return FAIL(HFS_ERR_NOT_A_FILE, 0,
                    "Attempted to open something that isn't a file (record type %u)",
                    unsigned(thread.recordType));
    // The key is rebuilt from the thread's UTF-16 name as it stands, with no trip through UTF-8,
    // so it names the very record the thread points to.
    HFSPlusCatalogKey where{};
    where.parentID = thread.parentID;
    where.nodeName = thread.nodeName;
    uint8_t target_key[kKeyMax];
    const uint32_t target_kl = uint32_t(hfs_encode_catalog_key(&where, target_key));
    HFSPlusCatalogFile file;
    if (get_by_key(v, target_key, target_kl, &r) != 1 || !decode_file(r, &file))
        return FAIL(HFS_ERR_FILE_NOT_FOUND, 0, "Couldn't find the specified file");
    char inode_name[32];
    if (file.userInfo.fileType == kHardLinkFileType &&
        file.userInfo.fileCreator == kHFSPlusCreator) {
        // Another name of a file that has links already: the inode it names.
        const uint32_t number = file.permissions.special;
        std::snprintf(inode_name, sizeof inode_name, "iNode%u", number);
        HFSPlusCatalogFile node;
        // The inode is looked up because its CNID can differ from the number in its name, and
        // add_link needs both.
        if (get_record(v, folder, inode_name, &r) != 1 || !decode_file(r, &node))
            return FAIL(HFS_ERR_HARD_LINK_NOT_FOUND, 0,
                        "Unable to find the hard link with iNode number %u", number);
        return add_link(v, key, kl, parent, node.fileID, number, cnid_out);
    }
    if (thread.parentID == folder) {
        // The target was named by the inode's own CNID, so the number has to come from its name.
        // Other files in the hidden folder have no such number and are refused.
        const uint32_t number = inode_number(thread.nodeName);
        if (!number) return not_supported();
        return add_link(v, key, kl, parent, target, number, cnid_out);
    }
    // The file's first extra name: it moves into the hidden folder as
    // "iNode<its CNID>", keeping its CNID (so its extents and attributes
    // stay its own), and a link takes its place.
    const uint32_t number = target;
    std::snprintf(inode_name, sizeof inode_name, "iNode%u", number);
    uint8_t inode_key[kKeyMax], thread_key[kKeyMax], thread_record[kThreadMax];
    const uint32_t inode_kl = hfs_make_catalog_key(v, inode_key, folder, inode_name);
    // The flag with a zero reserved1 describes an empty chain, so the first add_link below reads 0
    // as the next link.
    file.flags |= kHFSHasLinkChainMask;
    file.reserved1 = 0;
    file.permissions.special = 0; // counted as links are added
    hfs_encode_catalog_file(&file, r.data());
    // Frees the file's old key, which the first link takes over below. The record then goes in
    // under the inode's name with its contents kept.
    if (remove(v, target_key, target_kl) < 0)
        return FAIL(HFS_ERR_DELETE_RECORD, 0,
                    "Unable to delete the catalog record for file %u in folder %u (btree error "
                    "%d, iterator error %d)",
                    target, thread.parentID, int(bt_error(catalog(v))), 0);
    if (insert(v, inode_key, inode_kl, r.data(), uint32_t(r.size())) != 0)
        return FAIL(HFS_ERR_CREATE_ENTRY, 0,
                    "Unable to create a catalog entry whilst trying to create a new file");
    // The file's CNID must now lead to the hidden folder, so its thread is replaced by one naming
    // the inode's new place.
    const uint32_t thread_kl = hfs_make_thread_key(v, thread_key, target);
    const uint32_t thread_length =
        make_thread(kHFSPlusFileThreadRecord, inode_key, inode_kl, thread_record);
    if (remove(v, thread_key, thread_kl) < 0 ||
        insert(v, thread_key, thread_kl, thread_record, thread_length) != 0)
        return FAIL(HFS_ERR_CREATE_THREAD, 0,
                    "Unable to create a catalog thread record whilst trying to create a new file");
    rename_open_file(v, target, folder, inode_name);
    // The file has left its old folder for the hidden one. The first link added below raises the
    // old folder's valence again, so that folder ends where it started.
    if (touch_folder(v, folder, +1) < 0 || touch_folder(v, thread.parentID, -1) < 0)
        return FAIL(HFS_ERR_CREATE_VALENCE, 0,
                    "Unable to locate the containing folder %u to increase its valence", folder);
    // Two links are made, one at the file's old place and one at the new name, and the caller gets
    // the CNID of the second. File 57 ends as "iNode57" with a count of 2, say with links 58 and
    // 59, so the volume's file count grows by two.
    if (add_link(v, target_key, target_kl, thread.parentID, target, number, nullptr) < 0) return -1;
    return add_link(v, key, kl, parent, target, number, cnid_out);
}

} // namespace

int hfs_make_hard_link(HFSVolume *v, uint32_t target, uint32_t parent, const char *name,
                       uint32_t *cnid) {
    if (!hfs_is_hfs_plus(v)) return not_supported();
    uint8_t key[kKeyMax];
    // The key is made before the transaction begins, so a null name, or one that cannot be
    // encoded, is refused with nothing written.
    const uint32_t kl = name ? hfs_make_catalog_key(v, key, parent, name) : 0;
    if (!kl) return name_too_long();
    // Remembered so that a failure can restore it: a rollback takes the new folder out of the
    // catalog, and a CNID left cached would point later calls at a folder that does not exist.
    const uint32_t had_folder = v->file_link_folder;
    const int rc =
        in_transaction(v, [&] { return make_hard_link_locked(v, target, key, kl, parent, cnid); });
    // A folder made in a change that was undone is gone again.
    if (rc != 0) v->file_link_folder = had_folder;
    return rc;
}
