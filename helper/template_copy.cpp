/*
 * Fills a new HFS+ image from an installation medium and then adapts the copy: folder permissions,
 * start-up folders, a start-up script, and the boot cache playlists that name blocks on disc.
 * copy_media_into_image comes first, because it stores in the scanned items the image's id of each
 * copied file. The playlist functions build a table from those ids, pairing the medium's extents
 * with the byte offset of each copy, and rewrite the loose playlists and the one inside the
 * extension archive with it. Most record edits share one pattern: look up the catalog record,
 * decode it, change fields, encode it over the same bytes and mark the iterator dirty. Failures
 * are printed to standard error and reported by return value.
 */
#include "template_copy.h"

#include "boot_disc.h"

#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <plist/plist.h>
#include <set>
#include <unistd.h>

namespace {

// Bytes moved per read and write, 1,048,576; the copy buffer must be at least this long.
constexpr uint64_t kChunk = 1 << 20;
// Finder flag: the folder (here the volume) has a custom icon.
constexpr uint16_t kHasCustomIconFlag = 0x0400;

// The library's text is handed over and freed here. A null message becomes an empty string, so
// callers can print the result without a check.
std::string newest_error() {
    char *text = hfs_error_message();
    std::string s = text ? text : "";
    free(text);
    return s;
}

// Releases the iterator on whichever path leaves the function. An edited record must be marked
// dirty before the holder goes out of scope.
struct iterator_release {
    void operator()(bt_iterator *it) const { bti_release(it); }
};
using iterator_holder = std::unique_ptr<bt_iterator, iterator_release>;

// What a copied folder or file keeps of its original: owner, group, mode,
// flags, dates, Finder information and text encoding.
template <typename Record> void keepSourceFields(Record &target, const Record &source) {
    // The remaining fields of the target, such as its own id and a file's fork data, must stay
    // those of the image, so the fields are named one by one instead of copying the whole record.
    target.createDate = source.createDate;
    target.contentModDate = source.contentModDate;
    target.attributeModDate = source.attributeModDate;
    target.accessDate = source.accessDate;
    target.backupDate = source.backupDate;
    target.permissions = source.permissions;
    target.userInfo = source.userInfo;
    target.finderInfo = source.finderInfo;
    target.textEncoding = source.textEncoding;
}

// The medium's record of `cnid` (folder or file).
bool medium_record(HFSVolume *medium, uint32_t cnid, uint8_t *record, uint32_t *length) {
    // The iterator is released on return, so callers go on with the bytes in `record` and the
    // length, not with the iterator's own data.
    iterator_holder it(hfs_catalog_lookup_cnid(medium, cnid, record, true));
    if (!it) return false;
    return bti_data(it.get(), length) != nullptr;
}

// Gives the image's record (parent, name) the owner, group, mode, flags,
// dates and Finder information of the medium's record. False when either
// cannot be read.
bool take_attributes(HFSVolume *image, uint32_t parent, const std::string &name,
                     const uint8_t *from, uint32_t from_length) {
    int found = 0;
    iterator_holder it(hfs_catalog_lookup(image, parent, name.c_str(), false, &found));
    if (!it || !found) return false;
    uint32_t length = 0;
    // The cast allows the record to be edited where the iterator holds it; the encoded result goes
    // back over the same bytes.
    auto *data = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &length)));
    if (!data) return false;
    HFSPlusCatalogFolder source_folder, target_folder;
    HFSPlusCatalogFile source_file, target_file;
    // The record's kind is not known beforehand, so it is tried as a folder and then as a file.
    // The image's record must be of the same kind, or nothing is changed.
    if (hfs_decode_catalog_folder(from, from_length, &source_folder) &&
        source_folder.recordType == kHFSPlusFolderRecord) {
        if (!hfs_decode_catalog_folder(data, length, &target_folder) ||
            target_folder.recordType != kHFSPlusFolderRecord)
            return false;
        keepSourceFields(target_folder, source_folder);
        hfs_encode_catalog_folder(&target_folder, data);
    } else if (hfs_decode_catalog_file(from, from_length, &source_file) &&
               source_file.recordType == kHFSPlusFileRecord) {
        if (!hfs_decode_catalog_file(data, length, &target_file) ||
            target_file.recordType != kHFSPlusFileRecord)
            return false;
        keepSourceFields(target_file, source_file);
        hfs_encode_catalog_file(&target_file, data);
    } else {
        return false;
    }
    // The bytes were changed behind the library's back, so it has to be told that they need
    // writing.
    bti_mark_dirty(it.get());
    return true;
}

// Copies one fork; false after the library's error.
bool copy_fork(HFSFile *from, HFSFile *to, int fork, std::vector<uint8_t> &buffer, uint64_t *copied,
               const std::function<void(uint64_t)> &advanced) {
    // The size is read once and fixes the loop. An empty fork skips both the resize and the loop
    // and counts as copied.
    const uint64_t size = hfs_file_fork(from, fork)->logicalSize;
    // The whole fork at once, without the clump a growing write takes: one
    // run where the volume has one (the boot caches are remapped on that),
    // and no spare blocks given back at the close, which stay taken until
    // the volume's next sync.
    if (size && hfs_set_fork_size(to, fork, size, false, false) != 0) return false;
    for (uint64_t at = 0; at < size;) {
        // A fork of 2.5 MiB goes in pieces of 1 MiB, 1 MiB and 0.5 MiB. A piece that comes back or
        // goes out shorter than asked is a failure and is not retried.
        const uint64_t want = std::min<uint64_t>(kChunk, size - at);
        const int64_t got = hfs_read(from, fork, int64_t(at), buffer.data(), want);
        if (got != int64_t(want)) return false;
        if (hfs_write(to, fork, int64_t(at), buffer.data(), want) != int64_t(want)) return false;
        at += want;
        *copied += want;
        advanced(*copied);
    }
    return true;
}

} // namespace

// Copies the items that are not excluded and returns 0, or -1 on failure or abort. `items` must
// list a folder before its subfolders, and `aborted` must be callable, while `progress` may be
// empty. On -1 the image keeps what was copied so far. Each copied file's image id is left in its
// item for find_places.
int copy_media_into_image(HFSVolume *medium, HFSVolume *image, std::vector<scanned_item> &items,
                          const std::function<void(double)> &progress,
                          const std::function<bool()> &aborted) {
    // Maps folder ids of the medium to those of the image, which numbers its folders anew. The
    // root has the same fixed id on both volumes and is seeded here, so top-level items find their
    // parent.
    std::map<uint32_t, uint32_t> folders{{kHFSRootFolderID, kHFSRootFolderID}};
    uint64_t total = 0;
    std::set<uint32_t> targets;
    // A hard-linked file counts once however many names it has, since its data is copied once: two
    // names of a 10 MB file add 10 MB, not 20.
    for (const scanned_item &item : items)
        if (!item.excluded && !item.folder &&
            (!item.hard_link || targets.insert(item.link_target).second))
            total += item.size;
    double reported = 0;
    const auto advanced = [&](uint64_t copied) {
        const double percent = total ? 100.0 * double(copied) / double(total) : 100.0;
        // Reports are held back until more than half a percent has been gained: after 10.0, a
        // value of 10.4 is dropped and 10.6 is passed on.
        if (percent - reported > 0.5) {
            reported = percent;
            if (progress) progress(percent);
        }
    };
    uint8_t record[HFS_CATALOG_RECORD_MAX];
    uint32_t length = 0;

    // Folders first, a parent before its children.
    for (const scanned_item &item : items) {
        if (!item.folder || item.excluded) continue;
        // An abort gives -1 like a failure, but without an error line.
        if (aborted()) return -1;
        const auto parent = folders.find(item.parent);
        uint32_t made = 0;
        // Cleared for each item, so that the text printed below cannot be left over from an
        // earlier one.
        hfs_error_clear();
        // The tests run in order and stop at the first failure: the parent must be made already,
        // the medium's record is read into `record`, and the new folder must exist before its
        // attributes can be replaced.
        if (parent == folders.end() || !medium_record(medium, item.id, record, &length) ||
            hfs_mkdir(image, parent->second, item.name.c_str(), &made) != 0 ||
            !take_attributes(image, parent->second, item.name, record, length)) {
            fprintf(stderr, "error: (errno %d) problem copying directory %s\n", EIO,
                    item.path.c_str());
            fprintf(stderr, "%s\n", newest_error().c_str());
            return -1;
        }
        // Children look up their parent here, which is why a folder listed ahead of its parent
        // would end the copy with an error.
        folders[item.id] = made;
    }

    std::vector<uint8_t> buffer(kChunk);
    uint64_t copied = 0;
    // The copy of each hard-linked file of the medium, by inode number.
    std::map<uint32_t, uint32_t> link_copies;
    for (scanned_item &item : items) {
        if (item.folder || item.excluded) continue;
        if (aborted()) return -1;
        const auto parent = folders.find(item.parent);
        hfs_error_clear();
        // The first name met of a hard-linked file is copied in full, and later names become links
        // to that copy. With link target 77 copied as image id 900, the next item with target 77
        // is linked to 900 and moves no data.
        const auto linked = item.hard_link ? link_copies.find(item.link_target) : link_copies.end();
        if (linked != link_copies.end()) {
            if (parent == folders.end() || hfs_make_hard_link(image, linked->second, parent->second,
                                                              item.name.c_str(), nullptr) != 0) {
                fprintf(stderr, "error: (errno %d) problem copying %s\n", EIO, item.path.c_str());
                fprintf(stderr, "%s\n", newest_error().c_str());
                return -1;
            }
            continue;
        }
        // A link's forks, owner, mode and dates are its inode's.
        const uint32_t source = item.hard_link ? item.inode : item.id;
        bool ok =
            parent != folders.end() && source && medium_record(medium, source, record, &length);
        // Each step runs only if the one before succeeded, so a non-null `from` also proves that
        // `parent` was found and may be dereferenced for `to`.
        HFSFile *from = ok ? hfs_open_with_cnid(medium, source, "r") : nullptr;
        HFSFile *to = from ? hfs_open_with_name(image, parent->second, item.name.c_str(), "w",
                                                uint32_t(0), uint32_t(0), 0)
                           : nullptr;
        ok = from && to && copy_fork(from, to, HFSDataFork, buffer, &copied, advanced) &&
             copy_fork(from, to, HFSRsrcFork, buffer, &copied, advanced);
        // The id has to be taken while the handle is open. Later names of the same hard link skip
        // this line, so the copy is recorded with the first name.
        if (to) item.copy = hfs_file_cnid(to);
        if (to && item.hard_link) link_copies[item.link_target] = item.copy;
        if (to) hfs_close(to);
        if (from) hfs_close(from);
        // Done after the data is written and the file closed, so that the medium's dates and owner
        // are put on last. The record is read afresh from the image, which keeps the fork fields
        // it has by then.
        ok = ok && take_attributes(image, parent->second, item.name, record, length);
        if (!ok) {
            fprintf(stderr, "error: (errno %d) problem copying %s\n", EIO, item.path.c_str());
            fprintf(stderr, "%s\n", newest_error().c_str());
            return -1;
        }
    }
    // Small last steps may have been held back, and a medium of empty files reports nothing at
    // all, so the end is announced here.
    if (progress && reported < 100.0) progress(100.0);
    return hfs_fs_sync(image) == 0 ? 0 : -1;
}

namespace {

// Changes the image's record of `path` in place. False when it is missing.
bool edit_record(HFSVolume *image, const std::string &path,
                 const std::function<void(HFSPlusCatalogFolder *)> &change) {
    uint32_t parent = 0;
    std::string name;
    if (path == "/") {
        // The root's record lies under its parent's id, named as the volume.
        char volume_name[1024];
        if (hfs_get_volume_name(image, volume_name, sizeof volume_name) < 0) return false;
        parent = kHFSRootParentID;
        name = volume_name;
    } else {
        // Paths must start with a slash. "/Library/Preferences" splits at 8 into "/Library" and
        // "Preferences"; "/Applications" splits at 0, and the empty parent is replaced by "/".
        const size_t slash = path.rfind('/');
        parent = hfs_cnid_for_path(image, slash ? path.substr(0, slash).c_str() : "/");
        name = path.substr(slash + 1);
    }
    int found = 0;
    // A parent id of 0 means that the path was not found; no lookup is made then.
    iterator_holder it(parent ? hfs_catalog_lookup(image, parent, name.c_str(), false, &found)
                              : nullptr);
    if (!it || !found) return false;
    uint32_t length = 0;
    auto *data = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &length)));
    HFSPlusCatalogFolder folder;
    // Only folder records are accepted, since `change` is given a folder structure; a file at this
    // path counts as missing.
    if (!data || !hfs_decode_catalog_folder(data, length, &folder) ||
        folder.recordType != kHFSPlusFolderRecord)
        return false;
    change(&folder);
    hfs_encode_catalog_folder(&folder, data);
    bti_mark_dirty(it.get());
    return true;
}

uint32_t big_endian(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

// Opens some folders to everyone and marks the volume as having a custom icon. It stops at the
// first folder that cannot be edited, returns -1, and leaves earlier edits in place.
int set_template_permissions(HFSVolume *image) {
    const auto open_to_all = [](HFSPlusCatalogFolder *f) {
        // The file type bits are kept and the rest is replaced, so 040755 becomes 040777, and
        // 041755 also becomes 040777 because the sticky bit lies outside the mask.
        f->permissions.fileMode = uint16_t((f->permissions.fileMode & 0170000) | 0777);
    };
    for (const char *path : {"/Library/Application Support", "/Applications"}) {
        if (!edit_record(image, path, open_to_all)) {
            fprintf(stderr, "error: problem changing permission of %s\n", path);
            return -1;
        }
    }
    // The permissions copied from the medium bring its flags along, and the mode change above does
    // not touch them, so they are cleared in a separate edit.
    if (!edit_record(image, "/Applications", [](HFSPlusCatalogFolder *f) {
            f->permissions.adminFlags = 0;
            f->permissions.ownerFlags = 0;
        })) {
        fputs("error: problem changing flags of /Applications\n", stderr);
        return -1;
    }
    if (!edit_record(image, "/Library/Preferences", open_to_all)) {
        fputs("error: problem changing permission of /Library/Preferences\n", stderr);
        return -1;
    }
    if (!edit_record(image, "/", [](HFSPlusCatalogFolder *f) {
            // Combined with OR so that the volume's other Finder flags survive.
            f->userInfo.finderFlags |= kHasCustomIconFlag;
        })) {
        fputs("error: failed to set custom icon flag for image\n", stderr);
        return -1;
    }
    return 0;
}

// Translates the medium's start-up ids into the image's. Ids differ between the volumes, so each
// one is turned into a path on the medium and looked up by that path in the image. The start-up
// folder must be found; the boot file is required only if the medium names one.
bool find_blessing(HFSVolume *medium, HFSVolume *image, template_blessing *out) {
    const uint8_t *header = hfs_volume_header_bytes(medium);
    // The first two Finder information words of the volume header are the start-up folder's id and
    // the boot file's id, stored big-endian.
    const uint32_t folder = big_endian(header + kHFSPlusFinderInfoOffset);
    const uint32_t file = big_endian(header + kHFSPlusFinderInfoOffset + 4);
    char path[4096];
    *out = {};
    if (folder && hfs_get_filesystem_path(medium, folder, path, sizeof path) == 0)
        out->folder = hfs_cnid_for_path(image, path);
    if (out->folder && file && hfs_get_filesystem_path(medium, file, path, sizeof path) == 0)
        out->boot_file = hfs_cnid_for_path(image, path);
    out->open_folder = hfs_cnid_for_path(image, "/Applications");
    // Lookups that found nothing may have left an error behind; the outcome is judged from the ids
    // below instead.
    hfs_error_clear();
    if (!out->folder || (file && !out->boot_file)) {
        fputs("error: unable to get boot information\n", stderr);
        return false;
    }
    return true;
}

// Writes the ids straight into the volume header and its copy, past the HFS library. Returns 0 or
// an errno value.
int write_blessing(const std::string &device, const template_blessing &blessing) {
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    const off_t end = lseek(fd, 0, SEEK_END);
    uint8_t words[24];
    // Word 0 and word 5 both get the start-up folder. The zeros at 3 and 4 are placeholders that
    // the loop below skips.
    const uint32_t values[6] = {blessing.folder, blessing.boot_file, blessing.open_folder, 0, 0,
                                blessing.folder};
    int error = 0;
    // The header at 1024 and its copy 1024 bytes before the end.
    for (const off_t at : {off_t(1024), end - 1024}) {
        // The old words are read first so that the two skipped ones go back unchanged. A failed
        // seek or a device under 2048 bytes gives a position below 1024 and is refused before any
        // access there.
        if (at < 1024 || pread(fd, words, sizeof words, at + kHFSPlusFinderInfoOffset) != 24) {
            error = EIO;
            break;
        }
        for (int i = 0; i < 6; ++i) {
            // Word 3 (the classic system folder) and 4 stay as they are.
            if (i == 3 || i == 4) continue;
            // Highest byte first: the id 0x00012345 is stored as 00 01 23 45.
            for (int b = 0; b < 4; ++b) words[4 * i + b] = uint8_t(values[i] >> (24 - 8 * b));
        }
        if (pwrite(fd, words, sizeof words, at + kHFSPlusFinderInfoOffset) != 24) {
            error = errno ? errno : EIO;
            break;
        }
    }
    // The first error is the one returned; a failing sync counts only if nothing failed before it.
    if (fsync(fd) != 0 && !error) error = errno;
    close(fd);
    return error;
}

namespace {

// A file's data fork, whole; false when it cannot be read or is bigger than
// `limit`.
bool read_image_file(HFSVolume *image, const std::string &path, size_t limit, std::string *out) {
    HFSFile *file = hfs_open_with_path(image, path.c_str(), "r?");
    if (!file) return false;
    const uint64_t size = hfs_file_fork(file, HFSDataFork)->logicalSize;
    // The size is checked before memory is taken for it; a file of exactly `limit` bytes is still
    // read.
    bool ok = size <= limit;
    if (ok) {
        out->assign(size, '\0');
        ok = hfs_read(file, HFSDataFork, 0, out->data(), size) == int64_t(size);
    }
    hfs_close(file);
    return ok;
}

// "/etc" of the image, through its symbolic link when it is one (a target
// inside the image, absolute or from the root).
std::string image_folder(HFSVolume *image, const std::string &path) {
    // A path that is missing, is no symbolic link or has an unreadable target comes back
    // unchanged, so callers must still check that the folder exists. One link is followed, and the
    // result is not resolved again.
    hfs_catalog_record record;
    const size_t slash = path.rfind('/');
    const uint32_t parent = hfs_cnid_for_path(image, slash ? path.substr(0, slash).c_str() : "/");
    if (!parent ||
        hfs_catalog_get_record(image, parent, path.substr(slash + 1).c_str(), &record, true) != 0)
        return path;
    if (record.recordType != kHFSPlusFileRecord ||
        record.file.userInfo.fileType != kSymLinkFileType)
        return path;
    std::string target;
    if (!read_image_file(image, path, 1024, &target) || target.empty()) return path;
    // A relative target counts from the link's own folder: for "/etc" the kept part is "/", so
    // "private/etc" becomes "/private/etc".
    if (target[0] != '/') target = path.substr(0, slash + 1) + target;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    return target;
}

} // namespace

bool template_system_version(HFSVolume *image, unsigned *major, unsigned *minor) {
    std::string text;
    // Tells in the error line how far the reading got: 1 the file was not read, 2 it did not
    // parse, 3 it has no ProductVersion string, 4 the string does not begin with two numbers.
    int step = 1;
    plist_t root = nullptr;
    if (read_image_file(image, "/System/Library/CoreServices/SystemVersion.plist", 1 << 20,
                        &text)) {
        step = 2;
        plist_from_memory(text.data(), uint32_t(text.size()), &root);
    }
    hfs_error_clear();
    char *version = nullptr;
    if (root) {
        step = 3;
        plist_t item = plist_get_node_type(root) == PLIST_DICT
                           ? plist_dict_get_item(root, "ProductVersion")
                           : nullptr;
        if (item && plist_get_node_type(item) == PLIST_STRING) {
            step = 4;
            plist_get_string_val(item, &version);
        }
        // Frees the whole tree, `item` included. The version string is a copy of its own and is
        // freed separately below.
        plist_free(root);
    }
    // "10.6.8" gives 10 and 6, and the rest is ignored. "10" alone fills one number and fails, so
    // the outputs count only when the result is true.
    const bool ok = version && sscanf(version, "%u.%u", major, minor) == 2;
    free(version);
    if (!ok) fprintf(stderr, "error: unable to get OS X version on template (%d)\n", step);
    return ok;
}

int write_startup_file(HFSVolume *image, const std::string &text) {
    // The record is looked up later by parent id and name, so a linked "/etc" has to be resolved
    // to the real folder first.
    const std::string folder = image_folder(image, "/etc");
    const uint32_t parent = hfs_cnid_for_path(image, folder.c_str());
    HFSFile *file = parent ? hfs_open_with_name(image, parent, "rc.cdrom.postWS", "w", uint32_t(0),
                                                uint32_t(0), 0)
                           : nullptr;
    if (!file) {
        fputs("error: unable to write startup file\n", stderr);
        return -1;
    }
    const bool written =
        hfs_write(file, HFSDataFork, 0, text.data(), text.size()) == int64_t(text.size());
    hfs_close(file);
    int found = 0;
    // Looked up after the close, so that owner and mode are set on the record of the finished
    // file. A failed write skips the lookup and ends in the error below.
    iterator_holder it(written ? hfs_catalog_lookup(image, parent, "rc.cdrom.postWS", false, &found)
                               : nullptr);
    uint32_t length = 0;
    auto *data =
        it && found
            ? const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it.get(), &length)))
            : nullptr;
    HFSPlusCatalogFile record;
    if (!data || !hfs_decode_catalog_file(data, length, &record) ||
        record.recordType != kHFSPlusFileRecord) {
        fputs("error: problem writing startup file\n", stderr);
        return -1;
    }
    record.permissions.ownerID = 0;
    record.permissions.groupID = 0;
    // A regular file that its owner, user 0, may read, write and execute, and nobody else.
    record.permissions.fileMode = 0100700;
    hfs_encode_catalog_file(&record, data);
    bti_mark_dirty(it.get());
    return 0;
}

namespace {

// Every extent of a fork; empty when it cannot be read.
std::vector<HFSPlusExtentDescriptor> fork_extents(HFSFile *file, int fork) {
    uint32_t count = 0;
    // The first call, without a buffer, asks for the number of extents; the second fills the list.
    // The final resize drops entries the second call did not deliver.
    if (hfs_extents(file, fork, nullptr, &count) != 0) return {};
    std::vector<HFSPlusExtentDescriptor> extents(count);
    if (count && hfs_extents(file, fork, extents.data(), &count) != 0) return {};
    extents.resize(std::min<size_t>(count, extents.size()));
    return extents;
}

} // namespace

namespace {

// Where the copied files lie: the medium's extents of every copied file
// (sorted by start) and the byte offset of each copy's first block in the
// image, keyed by the medium's file id.
struct copy_places {
    std::vector<media_extent> extents;
    std::map<uint32_t, uint64_t> placed;
};

copy_places find_places(HFSVolume *medium, HFSVolume *image,
                        const std::vector<scanned_item> &items) {
    copy_places places;
    const uint64_t image_block = hfs_block_size(image);
    std::set<uint32_t> inodes_seen;
    for (const scanned_item &item : items) {
        if (item.folder || item.excluded) continue;
        // A hard-linked file's blocks once, through its first name.
        if (item.hard_link && !inodes_seen.insert(item.link_target).second) continue;
        // The data blocks of a hard link belong to its inode, but the table is keyed by the item's
        // own id; both halves of the table must use that same key.
        HFSFile *from = hfs_open_with_cnid(medium, item.hard_link ? item.inode : item.id, "r");
        HFSFile *to = from && item.copy ? hfs_open_with_cnid(image, item.copy, "r") : nullptr;
        if (!from || !to) {
            // A file that cannot be opened on either side costs a warning and its place in the
            // table, not the whole run.
            fprintf(stderr, "warning: unable to locate `%s' on copied template\n",
                    item.path.c_str());
        } else {
            uint32_t file_block = 0;
            for (const HFSPlusExtentDescriptor &e : fork_extents(from, HFSDataFork)) {
                // The running count is the extent's first block within the file: extents of 10 and
                // 5 blocks are entered with 0 and 10.
                places.extents.push_back({e.startBlock, e.blockCount, file_block, item.id});
                file_block += e.blockCount;
            }
            const auto copy = fork_extents(to, HFSDataFork);
            // One offset stands for the whole copy, which relies on copy_fork having asked for the
            // space in one piece. Block 300 with 4096-byte blocks gives 1,228,800. A file without
            // data blocks gets no entry.
            if (!copy.empty()) places.placed[item.id] = uint64_t(copy[0].startBlock) * image_block;
        }
        if (to) hfs_close(to);
        if (from) hfs_close(from);
    }
    hfs_error_clear();
    // Sorted for the remapping, as copy_places promises its users.
    std::sort(places.extents.begin(), places.extents.end(),
              [](const media_extent &a, const media_extent &b) { return a.start < b.start; });
    return places;
}

// Remaps a parsed playlist to the copy and adds the image's catalog.
void remap_to_copy(playlist *list, HFSVolume *medium, HFSVolume *image, const copy_places &places) {
    const uint64_t image_block = hfs_block_size(image);
    // Only the first extent of the catalog is entered in the playlist.
    const HFSPlusForkData *catalog =
        hfs_file_fork(hfs_system_file(image, HFS_SYS_CATALOG), HFSDataFork);
    playlist_entry catalog_entry;
    catalog_entry.offset = uint64_t(catalog->extents[0].startBlock) * image_block;
    catalog_entry.length = uint64_t(catalog->extents[0].blockCount) * image_block;
    // Pads the entry to the playlist's own entry size, with 16 bytes already accounted for: a size
    // of 24 leaves 8 zero bytes. The size must not be below 16.
    catalog_entry.further = std::string(list->entry_size - 16, '\0');
    remap_playlist(
        list, hfs_block_size(medium), places.extents,
        [&](uint32_t file) -> std::optional<uint64_t> {
            const auto it = places.placed.find(file);
            if (it == places.placed.end()) return std::nullopt;
            return it->second;
        },
        catalog_entry);
}

} // namespace

// Returns 0 when done, 1 when the image has no playlist, and -1 after an error line. The items
// must come from a finished copy, since their image ids are needed.
int remap_playlist_file(HFSVolume *medium, HFSVolume *image,
                        const std::vector<scanned_item> &items) {
    const std::string folder = image_folder(image, "/var") + "/db";
    std::string bytes;
    if (!read_image_file(image, folder + "/BootCache.playlist", 64 << 20, &bytes)) {
        hfs_error_clear();
        return 1;
    }
    // Built after the first read, because it opens every copied file twice over and would be
    // wasted without a playlist. Both playlists share it.
    const copy_places places = find_places(medium, image, items);
    // The playlist, then the one of 32-bit systems when there is one.
    for (const char *name : {"/BootCache.playlist", "/BootCache.playlist32"}) {
        const std::string path = folder + name;
        const bool second = std::strcmp(name, "/BootCache.playlist32") == 0;
        // The first playlist is still in `bytes` from the check above; the second is read here,
        // and its absence ends the loop as a success.
        if (second && !read_image_file(image, path, 64 << 20, &bytes)) {
            hfs_error_clear();
            break;
        }
        playlist list;
        const std::string problem = parse_playlist(bytes, &list);
        if (!problem.empty()) {
            fprintf(stderr, "%s\n", problem.c_str());
            return -1;
        }
        remap_to_copy(&list, medium, image, places);
        const std::string out = write_playlist(list);
        HFSFile *file = hfs_open_with_path(image, path.c_str(), "+");
        bool ok =
            file && hfs_write(file, HFSDataFork, 0, out.data(), out.size()) == int64_t(out.size());
        // The file is overwritten in place, so a shorter playlist would keep the old tail: 9000
        // bytes written over 10,000 need the fork cut to 9000.
        ok = ok && hfs_set_fork_size(file, HFSDataFork, out.size(), false, false) == 0;
        if (file) hfs_close(file);
        if (!ok) {
            fputs("error: problem writing playlist\n", stderr);
            return -1;
        }
    }
    return 0;
}

namespace {

// Neither this nor put_be32 checks bounds; four bytes must exist at `at`.
uint32_t be32_at(const std::string &b, size_t at) {
    return big_endian(reinterpret_cast<const uint8_t *>(b.data()) + at);
}
void put_be32(std::string *b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*b)[at + size_t(i)] = char(value >> (24 - 8 * i));
}

// The bundle identifier of an extension's property list, or empty after
// its warning.
std::string bundle_identifier(const std::string &text) {
    plist_t root = nullptr;
    plist_from_memory(text.data(), uint32_t(text.size()), &root);
    if (!root) {
        fputs("warning: problem parsing plist\n", stderr);
        return {};
    }
    std::string id;
    if (plist_get_node_type(root) != PLIST_DICT) {
        fputs("warning: unexpected plist type\n", stderr);
    } else {
        // The value must be a string; otherwise the result is empty, which matches no extension
        // the caller looks for.
        plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
        char *value = nullptr;
        if (item && plist_get_node_type(item) == PLIST_STRING) plist_get_string_val(item, &value);
        if (value)
            id = value;
        else
            fputs("warning: unexpected type for bundle name\n", stderr);
        free(value);
    }
    plist_free(root);
    return id;
}

bool is_mach_o(const std::string &module) {
    if (module.size() < 4) return false;
    const uint32_t magic = be32_at(module, 0);
    // The 32-bit and 64-bit Mach-O magics, each in both byte orders.
    return magic == 0xFEEDFACE || magic == 0xCEFAEDFE || magic == 0xFEEDFACF || magic == 0xCFFAEDFE;
}

// Remaps the playlist found inside a module in place (its area keeps its
// size). False after its warning.
bool remap_module_playlist(std::string *module, HFSVolume *medium, HFSVolume *image,
                           const copy_places &places) {
    // The playlist's place in the module is not recorded, so it is found by its magic number in
    // either byte order. The length 4 is passed so that the search covers exactly those bytes.
    static const char kMagic[] = "\xA1\xB2\xC3\xD6", kSwapped[] = "\xD6\xC3\xB2\xA1";
    size_t at = module->find(std::string(kMagic, 4));
    if (at == std::string::npos) at = module->find(std::string(kSwapped, 4));
    playlist list;
    if (at == std::string::npos || !parse_playlist(module->substr(at), &list).empty()) {
        fputs("warning: failed to update playlist\n", stderr);
        return false;
    }
    // Taken before the remapping, which can change the number of entries. Written with the old
    // capacity, the area fills the same bytes as before and nothing else in the module moves.
    const uint32_t capacity = uint32_t(list.entries.size());
    remap_to_copy(&list, medium, image, places);
    const std::string area = write_playlist(list, capacity);
    module->replace(at, area.size(), area);
    return true;
}

// Rewrites one archive of the file with the BootCache extension's module
// remapped: the module compressed again, the parts behind it moved by the
// change of size, the length and checksum updated. 0 done or nothing to do
// (after a warning), -1 after an "error: " line.
int update_archive(std::string *file, size_t index, HFSVolume *medium, HFSVolume *image,
                   const copy_places &places) {
    // Parsed again from the current bytes, because rewriting an earlier archive can move the later
    // ones and make the caller's positions stale.
    std::vector<mkext_archive> archives;
    (void)parse_mkext(*file, &archives); // parsed once already: it holds
    const mkext_archive &archive = archives[index];
    // An archive whose stored checksum does not match is left as it is; the file's other archives
    // are still handled.
    if (be32_at(*file, size_t(archive.at + 12)) != mkext_checksum(*file, archive)) {
        fputs("warning: unrecognised mkext header\n", stderr);
        return 0;
    }
    for (size_t i = 0; i < archive.extensions.size(); ++i) {
        const auto &[plist_part, module_part] = archive.extensions[i];
        const auto text = mkext_part_bytes(*file, archive, plist_part);
        if (!text) {
            fputs("warning: couldn't decompress plist\n", stderr);
            continue;
        }
        // An extension without a module (a property list alone) has no playlist.
        if (bundle_identifier(*text) != "com.apple.BootCache" || !module_part.full_size) continue;
        auto module = mkext_part_bytes(*file, archive, module_part);
        if (!module) {
            fputs("warning: failed to update playlist\n", stderr);
            return 0;
        }
        if (!is_mach_o(*module)) {
            fputs("error: unrecognised mach-o header\n", stderr);
            return -1;
        }
        if (!remap_module_playlist(&*module, medium, image, places)) return 0;
        // A compressed size of 0 marks a part stored plain. Such a module keeps its length, so the
        // change of size is then 0.
        const bool compressed = module_part.compressed_size != 0;
        const std::string stored = compressed ? lzss_compress(*module) : *module;
        const uint64_t old_size = compressed ? module_part.compressed_size : module_part.full_size;
        // Signed, since the module may compress better or worse than before: 5000 bytes becoming
        // 5200 give 200, and 4900 give -100.
        const int64_t delta = int64_t(stored.size()) - int64_t(old_size);
        const size_t begin = size_t(archive.at + module_part.offset);
        // Runs from the start of the file to this archive's end, so positions up to the module are
        // the same in `file` and `rebuilt`. What follows the archive is kept apart in `after`.
        std::string rebuilt =
            file->substr(0, begin) + stored +
            file->substr(begin + size_t(old_size),
                         size_t(archive.at + archive.length) - begin - size_t(old_size));
        const size_t end = size_t(archive.at + archive.length);
        const std::string after = file->substr(end);
        // Parts stored behind the module move with the change of size.
        for (size_t k = 0; k < archive.extensions.size(); ++k)
            for (int half = 0; half < 2; ++half) {
                // The part table starts 32 bytes into the archive, with 32 bytes per extension: 16
                // for the property list, then 16 for the module. Each half begins with the part's
                // offset from the archive's start.
                const size_t field = size_t(archive.at) + 32 + k * 32 + size_t(half) * 16;
                const uint32_t offset = be32_at(rebuilt, field);
                // The module's own offset is not greater than itself and stays. With the module at
                // 4000 and a change of 200, a part at 9000 moves to 9200.
                if (offset > module_part.offset)
                    put_be32(&rebuilt, field, uint32_t(int64_t(offset) + delta));
            }
        const size_t module_field = size_t(archive.at) + 32 + i * 32 + 16;
        // The full size needs no update, as the remapped module is as long as the old one.
        if (compressed) put_be32(&rebuilt, module_field + 4, uint32_t(stored.size()));
        const uint32_t length = uint32_t(int64_t(archive.length) + delta);
        put_be32(&rebuilt, size_t(archive.at + 8), length);
        mkext_archive changed = archive;
        changed.length = length;
        // Must be the last change within the archive, since it is computed from the rebuilt bytes.
        // The copy carries the new length; `archive` still holds the old one.
        put_be32(&rebuilt, size_t(archive.at + 12), mkext_checksum(rebuilt, changed));
        // Without the universal header the file has no architecture table to correct.
        if (be32_at(*file, 0) != 0xCAFEBABE) {
            *file = rebuilt + after;
            return 0;
        }
        // Inside a universal file: this architecture's size (the last one's
        // too, which nothing follows), and the offsets of those behind it
        // (kept aligned).
        uint64_t shift = 0;
        const uint32_t count = be32_at(*file, 4);
        for (uint32_t a = 0; a < count; ++a) {
            // The table starts at byte 8 with 20 bytes per architecture; offset, size and
            // alignment exponent lie at 8, 12 and 16 within each record.
            const size_t record = 8 + size_t(a) * 20;
            const uint32_t offset = be32_at(rebuilt, record + 8);
            if (offset == archive.at) put_be32(&rebuilt, record + 12, length);
            if (offset > archive.at) {
                const uint64_t align = uint64_t(1)
                                       << std::min<uint32_t>(be32_at(rebuilt, record + 16), 15);
                const uint64_t grow = delta > 0 ? uint64_t(delta) : 0;
                // Growth is rounded up to the alignment: 200 bytes at exponent 12 shift the
                // followers by 4096. Shrinking gives a shift of 0. Alignments are powers of two,
                // so the largest rounded value is a multiple of the smaller ones too.
                shift = std::max(shift, (grow + align - 1) / align * align);
            }
        }
        for (uint32_t a = 0; a < count; ++a) {
            const size_t record = 8 + size_t(a) * 20;
            const uint32_t offset = be32_at(rebuilt, record + 8);
            if (offset > archive.at) put_be32(&rebuilt, record + 8, uint32_t(offset + shift));
        }
        // The room between this archive's new end and the next one is zeros.
        const size_t new_end = size_t(archive.at) + length;
        // With growth of 200 and a shift of 4096, 3896 zeros are added; with a shrink of 200 and
        // no shift, 200 zeros keep the followers in place.
        const size_t next = end + size_t(shift);
        rebuilt.resize(new_end);
        if (next > new_end) rebuilt.append(next - new_end, '\0');
        *file = rebuilt + after;
        return 0;
    }
    return 0;
}

} // namespace

// Remaps the playlists inside the extension archive file. The work is done on a copy in memory, so
// an error in one archive leaves the image's file untouched. Returns 0 also when a warning left
// things as they were.
int update_mkext_playlist(HFSVolume *medium, HFSVolume *image,
                          const std::vector<scanned_item> &items) {
    const std::string path = "/System/Library/Extensions.mkext";
    std::string file;
    if (!read_image_file(image, path, 64 << 20, &file)) {
        hfs_error_clear();
        fputs("error: unable to open Extensions.mkext\n", stderr);
        return -1;
    }
    std::vector<mkext_archive> archives;
    const std::string problem = parse_mkext(file, &archives);
    if (!problem.empty()) {
        fprintf(stderr, "%s\n", problem.c_str());
        // The prefix of the message decides: an "error: " text fails the call, while other texts
        // are warnings that leave the file unchanged.
        return problem.rfind("error: ", 0) == 0 ? -1 : 0;
    }
    const copy_places places = find_places(medium, image, items);
    const std::string before = file;
    for (size_t i = 0; i < archives.size(); ++i)
        if (update_archive(&file, i, medium, image, places) != 0) return -1;
    // Archives skipped with a warning leave the bytes equal, and then the image is not written to.
    if (file == before) return 0;
    HFSFile *out = hfs_open_with_path(image, path.c_str(), "+");
    bool ok =
        out && hfs_write(out, HFSDataFork, 0, file.data(), file.size()) == int64_t(file.size());
    // Cuts the old tail when the rebuilt file is shorter than the one it overwrites.
    ok = ok && hfs_set_fork_size(out, HFSDataFork, file.size(), false, false) == 0;
    if (out) hfs_close(out);
    if (!ok) {
        fputs("error: problem writing playlist\n", stderr);
        return -1;
    }
    return 0;
}
