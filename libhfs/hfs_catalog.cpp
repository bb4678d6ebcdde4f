/*
 * Builds and reads catalog keys, checks and converts catalog records, and finds records by parent
 * and name, by CNID or by walking a folder. A search by CNID goes through the thread record, which
 * names the parent and name of the real record; on plain HFS, where a file may lack a thread, it
 * falls back to a scan of the leaves. Paths are put together by repeating that search from a
 * record up to the root folder. Lookups return an iterator that the caller owns, and the volume
 * lock may be taken again by a function whose caller already holds it.
 */
#include "libhfs/hfs_catalog.h"

#include "libfsutils/fsu_log.h"

#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "hfs_walk_guard.h"
#include "libfsutils/text.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_links.h"
#include "libhfs/hfs_volume.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_catalog";

namespace {

// Catalog keys are at most 6 + 2 * 255 bytes.
constexpr uint32_t kMaxKey = 6 + 2 * kHFSPlusMaxNameLength;

bt_tree *catalog(HFSVolume *v) {
    return v->btrees[HFS_BTREE_CATALOG];
}

// Tells whether the iterator stands on the very key searched for; a search that succeeds may have
// stopped at a neighbour.
bool is_exact(HFSVolume *v, bt_iterator *it, const uint8_t *key, uint32_t kl) {
    uint32_t sl = 0;
    const void *stored = bti_key(it, &sl);
    return stored && bt_compare_keys(catalog(v), key, kl, stored, sl) == 0;
}

int inconsistent() {
    return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
}

// The raw record under the iterator and its type; null when unreadable.
const uint8_t *record_of(bt_iterator *it, uint32_t *length) {
    // Two bytes are the least that can hold the record type, which callers read first.
    const auto *d = static_cast<const uint8_t *>(bti_data(it, length));
    if (!d || *length < 2) return nullptr;
    return d;
}

} // namespace

// Encodes the key for `name` in folder `parent` in the volume's own format and returns its length,
// or 0 when the name is too long. `key` needs room for kMaxKey bytes.
uint32_t hfs_make_catalog_key(const HFSVolume *v, uint8_t *key, uint32_t parent, const char *name) {
    std::string posix(name ? name : "");
    // The catalog stores a slash where a POSIX name has a colon: "a:b" is looked up as "a/b".
    // hfs_catalog_key_name swaps them back.
    for (char &c : posix)
        if (c == ':') c = '/';
    if (hfs_is_hfs_plus(v)) {
        // The spare unit makes a name over the limit show as a count above it, instead of being
        // cut to a name that could match another file.
        uint16_t units[kHFSPlusMaxNameLength + 1];
        size_t n =
            utf8_to_utf16(posix.data(), posix.size(), units, kHFSPlusMaxNameLength + 1, true);
        if (n > kHFSPlusMaxNameLength) return 0;
        HFSPlusCatalogKey k{};
        k.parentID = parent;
        k.nodeName.length = uint16_t(n);
        std::memcpy(k.nodeName.unicode, units, 2 * n);
        return uint32_t(hfs_encode_catalog_key(&k, key));
    }
    // Longer than an HFS name may be, so that a name over the limit is noticed and refused below.
    char roman[64];
    size_t n = utf8_to_mac_roman(posix.c_str(), roman, sizeof roman);
    if (n > kHFSMaxNameLength) return 0;
    HFSCatalogKey k{};
    k.parentID = parent;
    // HFS names are Pascal strings: the length is in byte 0 and the characters follow.
    k.nodeName[0] = uint8_t(n);
    std::memcpy(k.nodeName + 1, roman, n);
    return uint32_t(hfs_encode_hfs_catalog_key(&k, key));
}

// A thread record is kept under the object's own CNID as parent and an empty name, so its key
// sorts ahead of the entries in that folder.
uint32_t hfs_make_thread_key(const HFSVolume *v, uint8_t *key, uint32_t cnid) {
    return hfs_make_catalog_key(v, key, cnid, "");
}

uint32_t hfs_catalog_key_parent(const HFSVolume *v, const void *key, uint32_t kl) {
    const auto *k = static_cast<const uint8_t *>(key);
    return hfs_is_hfs_plus(v) ? hfs_read_catalog_key_parent(k, kl)
                              : hfs_read_hfs_catalog_key_parent(k, kl);
}

// Writes the key's name as a POSIX name in UTF-8 and returns its length: 0 for the empty name of a
// thread key, -1 when it cannot be decoded or converted.
int hfs_catalog_key_name(const HFSVolume *v, const void *key, uint32_t kl, char *buffer,
                         size_t size) {
    const auto *k = static_cast<const uint8_t *>(key);
    if (size == 0 || kl < 6) return -1;
    size_t n;
    if (hfs_is_hfs_plus(v)) {
        HFSPlusCatalogKey decoded;
        if (!hfs_decode_catalog_key(k, kl, &decoded)) return -1;
        const uint32_t units = decoded.nodeName.length;
        n = utf16_to_utf8(decoded.nodeName.unicode, units, buffer, size, true);
        // No output for a name that has units means the conversion failed; an empty name rightly
        // gives 0.
        if (units && n == 0) return -1;
    } else {
        HFSCatalogKey decoded;
        if (!hfs_decode_hfs_catalog_key(k, kl, &decoded)) return -1;
        const uint32_t len = decoded.nodeName[0];
        n = len ? pascal_to_utf8(decoded.nodeName, buffer, size) : 0;
        if (len && n == 0) return -1;
        // The converter was skipped for an empty name, so the terminator is set here.
        if (!len) buffer[0] = 0;
    }
    // Undoes the swap of hfs_make_catalog_key, so that a name from the catalog holds no slash and
    // can serve as one part of a path.
    for (size_t i = 0; i < n; i++)
        if (buffer[i] == '/') buffer[i] = ':';
    return int(n);
}

// Checks that a record has the expected type and a length that fits it. The type values of HFS and
// HFS Plus differ, so one switch serves both.
bool hfs_catalog_record_valid(const HFSVolume *, const void *data, uint32_t length, int16_t type) {
    if (!data || length < 2) return false;
    const auto *d = static_cast<const uint8_t *>(data);
    if (hfs_read_record_type(d, length) != type) return false;
    switch (type) {
    // Folder and file records have one size; any other is a damaged record.
    case kHFSPlusFolderRecord:
        return length == kHFSPlusFolderRecordSize;
    case kHFSPlusFileRecord:
        return length == kHFSPlusFileRecordSize;
    case kHFSPlusFolderThreadRecord:
    case kHFSPlusFileThreadRecord:
        // The minimum size is tested first so that the name length lies inside the record. A name
        // of 5 units then needs 10 bytes beyond that minimum; spare bytes at the end are accepted.
        return length >= kHFSPlusThreadRecordMinSize &&
               hfs_read_thread_name_length(d, length) <= kHFSPlusMaxNameLength &&
               kHFSPlusThreadRecordMinSize + 2u * hfs_read_thread_name_length(d, length) <= length;
    case kHFSFolderRecord:
        return length == kHFSFolderRecordSize;
    case kHFSFileRecord:
        return length == kHFSFileRecordSize;
    case kHFSFolderThreadRecord:
    case kHFSFileThreadRecord:
        // An HFS thread has a fixed size with room for the longest name, so only the length byte
        // needs a check.
        return length == kHFSThreadRecordSize &&
               hfs_read_hfs_thread_name_length(d, length) <= kHFSMaxNameLength;
    default:
        return false;
    }
}

// Decodes a raw record into the member of `out` that matches its type. False for an unknown type
// or a failed decode; `out` may then be zeroed or partly filled and must not be used.
bool hfs_catalog_record_to_host(const void *data, uint32_t length, hfs_catalog_record *out) {
    const auto *d = static_cast<const uint8_t *>(data);
    if (!d || length < 2) return false;
    std::memset(out, 0, sizeof *out);
    switch (hfs_read_record_type(d, length)) {
    case kHFSPlusFolderRecord:
        return hfs_decode_catalog_folder(d, length, &out->folder);
    case kHFSPlusFileRecord:
        return hfs_decode_catalog_file(d, length, &out->file);
    case kHFSPlusFolderThreadRecord:
    case kHFSPlusFileThreadRecord:
        return hfs_decode_catalog_thread(d, length, &out->thread);
    case kHFSFolderRecord:
        return hfs_decode_hfs_catalog_folder(d, length, &out->hfs_folder);
    case kHFSFileRecord:
        return hfs_decode_hfs_catalog_file(d, length, &out->hfs_file);
    case kHFSFolderThreadRecord:
    case kHFSFileThreadRecord:
        return hfs_decode_hfs_catalog_thread(d, length, &out->hfs_thread);
    default:
        return false;
    }
}

// Thread records give 0, so comparing the result with a real CNID also rejects a thread.
uint32_t hfs_catalog_record_cnid(const hfs_catalog_record *r) {
    switch (r->recordType) {
    case kHFSPlusFolderRecord:
        return r->folder.folderID;
    case kHFSPlusFileRecord:
        return r->file.fileID;
    case kHFSFolderRecord:
        return r->hfs_folder.folderID;
    case kHFSFileRecord:
        return r->hfs_file.fileID;
    default:
        return 0;
    }
}

// Places an iterator at the folder's thread key, or at the next key when there is no thread. That
// key may belong to another folder, so callers must compare the parent before using the record. It
// does not take the volume lock.
bt_iterator *hfs_catalog_first_in_folder(HFSVolume *v, uint32_t folder, bool quiet) {
    uint8_t key[kMaxKey];
    uint32_t kl = hfs_make_thread_key(v, key, folder);
    hfs_iterator it(bti_create(catalog(v)));
    if (it && bti_find_key_or_next(it.get(), key, kl) == 0) return it.release();
    if (!quiet)
        HFS_ERROR(HFS_ERR_FOLDER_FIRST_ENTRY, 0,
                  "Unable to locate the first catalog entry in the folder %u (iterator error %d, "
                  "btree error %d)",
                  folder, it ? int(bti_error(it.get())) : 0, int(bt_error(catalog(v))));
    return nullptr;
}

// For callers that do not hold the volume lock; it covers only the search, not later use of the
// iterator.
bt_iterator *hfs_catalog_first_in_folder_locked(HFSVolume *v, uint32_t folder, bool quiet) {
    hfs_lock_guard lock(v);
    return hfs_catalog_first_in_folder(v, folder, quiet);
}

// Finds the record of an open file by its remembered parent and name, then by CNID if no such
// entry exists, as after a rename or move that the HFSFile did not follow.
bt_iterator *hfs_catalog_find_file(HFSFile *f) {
    HFSVolume *v = f->volume;
    switch (f->cnid) {
    case kHFSAllocationFileID:
    case kHFSExtentsFileID:
    case kHFSCatalogFileID:
    case kHFSAttributesFileID:
    case kHFSStartupFileID:
        HFS_ERROR(HFS_ERR_SPECIAL_FILE, 0, "Special files do not have catalog entries (cnid %u)",
                  f->cnid);
        return nullptr;
    default:
        break;
    }
    // Passing `found` keeps a simple miss from raising an error, since a second way to find the
    // file is left.
    int found = 0;
    hfs_iterator it(hfs_catalog_lookup(v, f->parent_cnid, f->name, false, &found));
    // On a miss the iterator may stand on a neighbouring record, so a non-null iterator alone does
    // not mean success.
    if (it && found) return it.release();
    it.reset();
    hfs_log("unable to find file %u (\"%s\" in %u)... trying for cnid", f->cnid, f->name,
            f->parent_cnid);
    return hfs_catalog_lookup_cnid(v, f->cnid, nullptr, false);
}

// The meaning of a miss depends on `found`. Without it the result is null and an error is raised;
// with it *found is 0 and the iterator may still come back, standing near the place of the key.
// Callers that pass it must test *found, not just the pointer.
bt_iterator *hfs_catalog_lookup(HFSVolume *v, uint32_t parent, const char *name, bool holds_lock,
                                int *found) {
    if (found) *found = 0;
    uint8_t key[kMaxKey];
    uint32_t kl = hfs_make_catalog_key(v, key, parent, name);
    if (kl == 0) {
        HFS_ERROR(HFS_ERR_CATALOG_ENTRY_NOT_FOUND, HFS_ERROR_FLAG_NOLOG,
                  "Unable to find the catalog entry for file with parent %1$u", parent);
        return nullptr;
    }
    // Takes the lock only if the caller does not already hold it.
    hfs_lock_guard lock(v, !holds_lock);
    hfs_iterator it(bti_create(catalog(v)));
    if (!it) {
        HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        return nullptr;
    }
    int rc = bti_find_key(it.get(), key, kl, nullptr);
    // An empty tree is treated as a miss; other failures of the search are errors.
    if (rc < 0 && bti_error(it.get()) != BTI_ERR_EMPTY) {
        uint32_t e = bti_error(it.get());
        HFS_ERROR(HFS_ERR_SEARCH_SYSTEM_FILE, HFS_ERROR_FLAG_ITERATOR,
                  "Problem searching system file (error %x, id %u)", e, kHFSCatalogFileID);
        return nullptr;
    }
    if (rc == 0 && is_exact(v, it.get(), key, kl)) {
        uint32_t dl = 0;
        const uint8_t *d = record_of(it.get(), &dl);
        // The record is checked against its own type, so a hit handed to the caller has a known
        // type and a fitting length.
        if (!d || !hfs_catalog_record_valid(v, d, dl, hfs_read_record_type(d, dl))) {
            inconsistent();
            return nullptr;
        }
        if (found) *found = 1;
        return it.release();
    }
    if (found && rc == 0) return it.release();
    if (!found)
        HFS_ERROR(HFS_ERR_CATALOG_ENTRY_NOT_FOUND, HFS_ERROR_FLAG_NOLOG,
                  "Unable to find the catalog entry for file with parent %1$u", parent);
    return nullptr;
}

// Moves `it` from a thread record to the folder or file record it names, and returns 0 only if
// that record has the right kind and the CNID `cnid`. If `record` is given it receives the raw
// bytes, not the host form, and must have room for HFS_CATALOG_RECORD_MAX bytes.
int hfs_catalog_follow_thread(HFSVolume *v, bt_iterator *it, uint8_t *record, uint32_t cnid) {
    uint32_t dl = 0;
    const uint8_t *d = record_of(it, &dl);
    const bool plus = hfs_is_hfs_plus(v);
    int16_t type = hfs_read_record_type(d, dl);
    int16_t wanted;
    // A folder thread must lead to a folder record and a file thread to a file record, each in the
    // volume's own format; other types under the iterator are damage.
    if (plus && (type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord))
        wanted = type == kHFSPlusFolderThreadRecord ? kHFSPlusFolderRecord : kHFSPlusFileRecord;
    else if (!plus && (type == kHFSFolderThreadRecord || type == kHFSFileThreadRecord))
        wanted = type == kHFSFolderThreadRecord ? kHFSFolderRecord : kHFSFileRecord;
    else
        return inconsistent();
    if (!hfs_catalog_record_valid(v, d, dl, type)) return inconsistent();
    uint8_t key[kMaxKey];
    uint32_t kl;
    uint32_t parent;
    // The thread names the record's key: its parent and its name.
    if (plus) {
        HFSPlusCatalogThread thread;
        if (!hfs_decode_catalog_thread(d, dl, &thread)) return inconsistent();
        HFSPlusCatalogKey k{};
        k.parentID = parent = thread.parentID;
        k.nodeName = thread.nodeName;
        kl = uint32_t(hfs_encode_catalog_key(&k, key));
    } else {
        HFSCatalogThread thread;
        if (!hfs_decode_hfs_catalog_thread(d, dl, &thread)) return inconsistent();
        HFSCatalogKey k{};
        k.parentID = parent = thread.parentID;
        std::memcpy(k.nodeName, thread.nodeName, sizeof k.nodeName);
        kl = uint32_t(hfs_encode_hfs_catalog_key(&k, key));
    }
    hfs_lock_guard lock(v);
    // This moves the iterator off the thread, so the parent and name were copied into `key`
    // beforehand.
    int rc = bti_find_key(it, key, kl, nullptr);
    if (rc == 0 && is_exact(v, it, key, kl)) {
        const uint8_t *r = record_of(it, &dl);
        if (!r) {
            return HFS_ERROR(HFS_ERR_CATALOG_RECORD_DATA, 0,
                             "Unable to get the data from the catalog record for cnid %u", cnid);
        }
        hfs_catalog_record host;
        // The CNID must match too: another object may now have the name that a stale thread still
        // gives.
        if (!hfs_catalog_record_valid(v, r, dl, wanted) ||
            !hfs_catalog_record_to_host(r, dl, &host) || hfs_catalog_record_cnid(&host) != cnid) {
            return inconsistent();
        }
        if (record) {
            // Zeroed first, so that the bytes after a shorter record hold no old data.
            std::memset(record, 0, HFS_CATALOG_RECORD_MAX);
            std::memcpy(record, r, dl < HFS_CATALOG_RECORD_MAX ? dl : HFS_CATALOG_RECORD_MAX);
        }
        return 0;
    }
    // Saved before the scan below, whose own tree calls could replace it.
    uint32_t tree_error = bt_error(catalog(v));
    // The scan only serves the log message; the call fails whatever it finds.
    if (plus && rc == 0) {
        // Tell what the record is really called, when it is in the parent.
        hfs_iterator scan(hfs_catalog_first_in_folder(v, parent, true));
        hfs_walk_guard guard;
        while (scan && guard.step(scan.get())) {
            uint32_t sl = 0, rl = 0;
            const void *sk = bti_key(scan.get(), &sl);
            const uint8_t *r = record_of(scan.get(), &rl);
            // Keys of one folder are adjacent, so another parent means the folder has been
            // searched to its end.
            if (!sk || hfs_catalog_key_parent(v, sk, sl) != parent) break;
            hfs_catalog_record host;
            if (r && hfs_catalog_record_to_host(r, rl, &host) &&
                hfs_catalog_record_cnid(&host) == cnid) {
                char stored[1024], wanted_name[1024];
                if (hfs_catalog_key_name(v, sk, sl, stored, sizeof stored) < 0) stored[0] = 0;
                if (hfs_catalog_key_name(v, key, kl, wanted_name, sizeof wanted_name) < 0)
                    wanted_name[0] = 0;
                hfs_log("Thread record doesn't match: %s != %s (parent %u)", stored, wanted_name,
                        parent);
                break;
            }
            if (bti_next_unsafe(scan.get()) < 0) break;
        }
    }
    HFS_ERROR(HFS_ERR_THREAD_TARGET_NOT_FOUND, HFS_ERROR_FLAG_ITERATOR,
              "Unable to locate the catalog record for cnid %2$u based on its thread record "
              "(btree error %1$x)",
              tree_error, cnid);
    return -1;
}

// Finds the folder or file record of `cnid`; the iterator returned stands on that record, not on
// its thread. `record`, if given, receives the raw bytes. `quiet` silences only the final
// not-found error, not those for a damaged thread.
bt_iterator *hfs_catalog_lookup_cnid(HFSVolume *v, uint32_t cnid, uint8_t *record, bool quiet) {
    uint8_t key[kMaxKey];
    uint32_t kl = hfs_make_thread_key(v, key, cnid);
    hfs_lock_guard lock(v);
    hfs_iterator owned(bti_create(catalog(v)));
    bt_iterator *it = owned.get();
    if (!it) {
        HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        return nullptr;
    }
    if (bti_find_key(it, key, kl, nullptr) == 0 && is_exact(v, it, key, kl)) {
        int rc = hfs_catalog_follow_thread(v, it, record, cnid);
        if (rc == 0) return owned.release();
        // A thread that exists but leads nowhere is damage, already reported, so the leaf scan is
        // not tried.
        return nullptr;
    }
    if (!hfs_is_hfs_plus(v)) {
        // HFS file threads are optional: look for the file record itself.
        bool found = false;
        hfs_walk_guard guard;
        // Without a thread there is no key to search for, so the leaf records are read from the
        // first one on, which costs time in proportion to the catalog.
        if (bti_goto_first_record_unsafe(it) == 0) {
            while (guard.step(it)) {
                uint32_t dl = 0;
                const uint8_t *d = record_of(it, &dl);
                // HFS keeps a record's type in its first byte; the second is
                // reserved.
                HFSCatalogFile file;
                // Only the high byte of the type is compared: 0x0200 and 0x0201 both give 2 and
                // pass. The cast to unsigned keeps a negative type from being shifted with its
                // sign.
                if (d && dl == kHFSFileRecordSize &&
                    uint16_t(hfs_read_record_type(d, dl)) >> 8 == kHFSFileRecord >> 8 &&
                    hfs_decode_hfs_catalog_file(d, dl, &file) && file.fileID == cnid) {
                    found = true;
                    break;
                }
                if (bti_next_unsafe(it) < 0) break;
            }
        }
        if (found) {
            uint32_t dl = 0;
            const uint8_t *d = record_of(it, &dl);
            if (record) {
                std::memset(record, 0, HFS_CATALOG_RECORD_MAX);
                // Needs no cap, as the scan accepted only a record of exactly kHFSFileRecordSize
                // bytes.
                std::memcpy(record, d, dl);
            }
            return owned.release();
        }
    }
    if (!quiet)
        HFS_ERROR(HFS_ERR_THREAD_NOT_FOUND, HFS_ERROR_FLAG_INFO,
                  "Unable to locate thread record for cnid %u", cnid);
    return nullptr;
}

// Calls `callback` for the folders and files directly in `folder`, in key order and with the
// volume lock held. A negative return stops the walk and becomes the result; other values let it
// go on. A folder for which no starting record is found gives 0 without a call.
int hfs_catalog_enumerate_folder_content(HFSVolume *v, uint32_t folder,
                                         hfs_enumerate_callback callback, void *context) {
    hfs_lock_guard lock(v);
    hfs_iterator owned(hfs_catalog_first_in_folder(v, folder, true));
    bt_iterator *it = owned.get();
    int result = 0;
    if (!it) return 0;
    std::vector<char> name(1024);
    hfs_walk_guard guard;
    for (;;) {
        // A walk that the guard stops is reported as damage rather than as a complete listing.
        if (!guard.step(it)) {
            result = inconsistent();
            break;
        }
        uint32_t kl = 0, dl = 0;
        const void *key = bti_key(it, &kl);
        const uint8_t *d = record_of(it, &dl);
        // The first key of another parent ends the folder. This also covers a start that already
        // landed past it.
        if (!key || hfs_catalog_key_parent(v, key, kl) != folder) break;
        int16_t type = hfs_read_record_type(d, dl);
        // The folder's own thread comes first under this parent and is passed over here, as are
        // records of other types.
        if (type == kHFSPlusFolderRecord || type == kHFSPlusFileRecord ||
            type == kHFSFolderRecord || type == kHFSFileRecord) {
            hfs_catalog_record host;
            int n = hfs_catalog_key_name(v, key, kl, name.data(), name.size());
            // Only a thread may have an empty name, so a length of 0 is as wrong here as a failed
            // conversion.
            if (n <= 0 || !hfs_catalog_record_valid(v, d, dl, type) ||
                !hfs_catalog_record_to_host(d, dl, &host)) {
                result = inconsistent();
                break;
            }
            int rc = callback(name.data(), &host, context);
            if (rc < 0) {
                result = rc;
                break;
            }
        }
        if (bti_next_unsafe(it) < 0) {
            // Running off the end of the tree is normal for the folder with the last keys; other
            // errors are damage.
            if (bti_error(it) != BTI_ERR_END) result = inconsistent();
            break;
        }
    }
    return result;
}

// Fetches the folder or file record of `name` in `parent` in host form. `quiet` silences only the
// error for a missing or unsuitable record; damage and failed searches are still reported.
int hfs_catalog_get_record(HFSVolume *v, uint32_t parent, const char *name,
                           hfs_catalog_record *record, bool quiet) {
    hfs_lock_guard lock(v);
    int found = 0;
    // The lock is held until the record is converted, because the data read below belongs to the
    // iterator's position in the tree.
    hfs_iterator it(hfs_catalog_lookup(v, parent, name, true, &found));
    uint32_t dl = 0;
    // Without a hit the iterator may stand on a neighbour, whose data must not be taken for the
    // answer.
    const uint8_t *d = it && found ? record_of(it.get(), &dl) : nullptr;
    int16_t type = hfs_read_record_type(d, dl);
    int result = 0;
    // An empty name makes a thread key, so a lookup can hit a thread; that is not an entry and is
    // refused.
    if (!d || !(type == kHFSPlusFolderRecord || type == kHFSPlusFileRecord ||
                type == kHFSFolderRecord || type == kHFSFileRecord)) {
        result = quiet
                     ? -1
                     : HFS_ERROR(HFS_ERR_CATALOG_RECORD_DATA, 0,
                                 "Unable to get the data from the catalog record for cnid %u", 0u);
    } else if (dl > HFS_CATALOG_RECORD_MAX) {
        result = HFS_ERROR(HFS_ERR_RECORD_TOO_LARGE, 0,
                           "Catalog record too large for buffer (parent CNID %u)", parent);
    } else if (!hfs_catalog_record_to_host(d, dl, record)) {
        result = inconsistent();
    }
    return result;
}

// Builds the absolute path of the record under `start`, which stays owned by the caller. Returns
// -1 for the root folder itself, for records that are not HFS Plus folders or files, and when the
// path does not fit. The caller should hold the volume lock so that the chain of parents does not
// change on the way.
int hfs_get_filesystem_path_internal(HFSVolume *v, bt_iterator *start, char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    // Names from the record up to the root, then joined in reverse.
    std::vector<std::string> names;
    bt_iterator *it = start;
    // Owns the iterators looked up on the way; `it` points either to the caller's or to this one.
    hfs_iterator owned;
    int result = -1;
    for (unsigned depth = 0;; depth++) {
        // Damaged parent links could form a circle, so the climb stops beyond the deepest nesting
        // allowed.
        if (depth > HFS_MAX_FOLDER_DEPTH) {
            inconsistent();
            break;
        }
        // The content behind a hard link sits in a private folder. Its path is given through its
        // first link, so the climb goes on from that link's record.
        uint32_t link = hfs_file_inode_first_link(v, it);
        if (!link) link = hfs_dir_inode_first_link(v, it);
        // An object in a private folder that has no link leading to it has no path a user could
        // open.
        if (link || hfs_in_file_link_folder(v, it) || hfs_in_dir_link_folder(v, it)) {
            bt_iterator *next = link ? hfs_catalog_lookup_cnid(v, link, nullptr, true) : nullptr;
            if (!next) {
                HFS_ERROR(HFS_ERR_PRIVATE_FOLDER_PATH, 0,
                          "Unable to get path because object is in a private folder");
                break;
            }
            // The new iterator was looked up before this releases the old one, which `it` still
            // pointed to until now.
            owned.reset(next);
            it = next;
        }
        uint32_t kl = 0, dl = 0;
        const void *key = bti_key(it, &kl);
        const uint8_t *d = record_of(it, &dl);
        int16_t type = hfs_read_record_type(d, dl);
        if (type != kHFSPlusFolderRecord && type != kHFSPlusFileRecord) {
            fsu_log("hfs_get_filesystem_path: record type 0x%0x unsupported\n",
                    unsigned(uint16_t(type)));
            break;
        }
        char name[1024];
        if (!key || kl < 6 || hfs_catalog_key_name(v, key, kl, name, sizeof name) < 0) break;
        names.emplace_back(name);
        uint32_t parent = hfs_catalog_key_parent(v, key, kl);
        // The root folder's own name is left out, so the climb ends at its direct child.
        if (parent == kHFSRootFolderID) {
            result = 0;
            break;
        }
        if (parent == kHFSRootParentID) break; // the root folder has no path
        if (parent == 0) {
            inconsistent();
            break;
        }
        bt_iterator *next = hfs_catalog_lookup_cnid(v, parent, nullptr, true);
        if (!next) {
            // A folder on the chain without its record.
            inconsistent();
            break;
        }
        owned.reset(next);
        it = next;
    }
    if (result < 0) return -1;
    std::string path;
    // For a file c in folder b in folder a the names are c, b, a, and the path becomes "/a/b/c".
    for (auto n = names.rbegin(); n != names.rend(); ++n) path += "/" + *n;
    // The terminator counts as well: a path of 6 characters needs a buffer of 7. A path that is
    // too long is refused, not cut.
    if (path.size() + 1 > size) return -1;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
}

// Holds the lock over both the lookup and the climb, so that the path comes from one state of the
// catalog.
int hfs_get_filesystem_path(HFSVolume *v, uint32_t cnid, char *buffer, size_t size) {
    hfs_lock_guard lock(v);
    hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, nullptr, false));
    return it ? hfs_get_filesystem_path_internal(v, it.get(), buffer, size) : -1;
}
