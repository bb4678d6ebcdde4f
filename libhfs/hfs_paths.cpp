/*
 * Turns slash-separated paths into catalog records, following symbolic links and folder links, and
 * builds on that to open files and find CNIDs. hfs_resolve_path keeps a stack of folder CNIDs from
 * the root down and resolves one component at a time in the folder on top. resolve_name and
 * follow_link call each other for links inside link targets, bounded by a depth limit. The last
 * functions measure compressed files from their decmpfs attribute.
 */
#include "libhfs/hfs_paths.h"

#include "hfs_file_internal.h"

#include "hfs_holders.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <cstdarg>
#include <cstring>
#include <endian.h>
#include <string>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_paths";

namespace {

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxStack = 256;
constexpr unsigned kMaxLinkDepth = 64;

// A record found while resolving; it owns its iterator.
struct found_record {
    // Whoever needs the record after this object is gone must release the iterator, as
    // hfs_resolve_path does for its caller.
    hfs_iterator it;
    bool folder = false;
    uint32_t cnid = 0;
};

// Fills folder and cnid from the record under the iterator; the iterator must be set. False when
// the record is too short or cannot be converted.
bool classify(found_record *r) {
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(r->it.get(), &dl));
    if (!d || dl < 2) return false;
    const int16_t type = hfs_read_record_type(d, dl);
    r->folder = type == kHFSPlusFolderRecord || type == kHFSFolderRecord;
    hfs_catalog_record host;
    if (!hfs_catalog_record_to_host(d, dl, &host)) return false;
    r->cnid = hfs_catalog_record_cnid(&host);
    return true;
}

// Empty components vanish: "/a//b/" gives "a" and "b". "." and ".." are kept for follow_link to
// handle.
std::vector<std::string> split(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') i++;
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j;
    }
    return parts;
}

bool resolve_name(HFSVolume *v, std::vector<uint32_t> &stack, const std::string &name,
                  unsigned depth, found_record *out);

// The folder record of a CNID.
bool folder_record(HFSVolume *v, uint32_t cnid, found_record *out) {
    out->it.reset(hfs_catalog_lookup_cnid(v, cnid, nullptr, true));
    return out->it && classify(out) && out->folder;
}

// Follows a symbolic link found in the folder on top of `stack`.
bool follow_link(HFSVolume *v, std::vector<uint32_t> &stack, found_record *link, unsigned depth,
                 found_record *out) {
    // Links that lead to each other would recurse without end; depth grows by one for each link
    // nested in another's target.
    if (depth >= kMaxLinkDepth) return false;
    HFSFile *f = hfs_open_with_record(v, stack.back(), nullptr, link->it.get(), "r");
    if (!f) return false;
    // One byte more than is read, for the NUL written at target[n].
    char target[kMaxPath + 1];
    int64_t n = hfs_read(f, HFSDataFork, 0, target, kMaxPath);
    hfs_close(f);
    // Empty and absolute targets are refused: a target is resolved only from the folder that holds
    // the link.
    if (n <= 0 || target[0] == '/') return false;
    target[n] = 0;
    std::vector<std::string> parts = split(target);
    if (parts.empty()) return false;
    for (size_t i = 0; i < parts.size(); i++) {
        const bool last = i + 1 == parts.size();
        found_record r;
        if (parts[i] == "." || parts[i] == "..") {
            if (parts[i] == "..") {
                // The root is the only entry left, so ".." has nowhere to go and the link fails.
                if (stack.size() < 2) return false;
                stack.pop_back();
            }
            if (!last) continue;
            // The target ends in "." or "..", so the answer is the folder now on top: with stack
            // 2, 20, 21 the target ".." gives folder 20.
            return folder_record(v, stack.back(), out);
        }
        if (!resolve_name(v, stack, parts[i], depth + 1, &r)) return false;
        if (last) {
            *out = std::move(r);
            return true;
        }
        // Only a folder can have components below it, and the stack limit bounds how deep they go.
        if (!r.folder || stack.size() >= kMaxStack) return false;
        stack.push_back(r.cnid);
    }
    return false;
}

// Looks `name` up in the folder on top of `stack`, following links.
bool resolve_name(HFSVolume *v, std::vector<uint32_t> &stack, const std::string &name,
                  unsigned depth, found_record *out) {
    int found = 0;
    found_record r;
    r.it.reset(hfs_catalog_lookup(v, stack.back(), name.c_str(), true, &found));
    // A lookup can return an iterator without a match, so found is tested as well.
    if (!r.it || !found || !classify(&r)) return false;
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(r.it.get(), &dl));
    HFSPlusCatalogFile file;
    if (hfs_read_record_type(d, dl) == kHFSPlusFileRecord &&
        hfs_decode_catalog_file(d, dl, &file)) {
        // The type bits of the mode mark a symbolic link.
        if ((file.permissions.fileMode & 0xF000) == 0xA000) {
            // The link's target moves through a copy, so a ".." in it does not change the folder
            // the caller goes on from.
            std::vector<uint32_t> inner = stack;
            return follow_link(v, inner, &r, depth, out);
        }
        if ((file.flags & kHFSHasLinkChainMask) && file.userInfo.fileType == kHFSAliasType &&
            file.userInfo.fileCreator == kHFSAliasCreator) {
            // A folder link names its folder's inode in the special field.
            const uint32_t linked = file.permissions.special;
            r.it.reset();
            // Looked up by CNID, so the result carries the real folder's id, and the components
            // after it are searched there and not under the link.
            return folder_record(v, linked, out);
        }
    }
    *out = std::move(r);
    return true;
}

} // namespace

// On success either iterator is set and the caller owns it, or the last component is missing and
// name points to it inside path, which must then outlive name. parent is written only on success.
// "." and ".." in path itself get no special treatment; they are looked up like other names.
bool hfs_resolve_path(HFSVolume *v, const char *path, uint32_t *parent, const char **name,
                      bt_iterator **iterator) {
    *iterator = nullptr;
    *name = nullptr;
    if (!path || std::strlen(path) > kMaxPath) return false;
    hfs_lock_guard lock(v);
    std::vector<uint32_t> stack{kHFSRootFolderID};
    const char *p = path;
    bool ok = false;
    for (;;) {
        while (*p == '/') p++;
        // Reached only when the path has no component, such as "" or "/", since p moves on only to
        // a non-empty rest; the answer is the root folder.
        if (!*p) {
            // The folder on top of the stack is the answer.
            found_record r;
            ok = folder_record(v, stack.back(), &r);
            if (ok) {
                uint32_t kl = 0;
                const void *k = bti_key(r.it.get(), &kl);
                *parent = k ? hfs_catalog_key_parent(v, k, kl) : kHFSRootParentID;
                *iterator = r.it.release();
            }
            break;
        }
        const char *end = std::strchr(p, '/');
        std::string component(p, end ? size_t(end - p) : std::strlen(p));
        const char *rest = end;
        while (rest && *rest == '/') rest++;
        // Trailing slashes do not count as a further component, so "a/b/" ends at "b".
        const bool last = !rest || !*rest;
        found_record r;
        if (!resolve_name(v, stack, component, 0, &r)) {
            if (last) {
                // Missing last component: where it would be created.
                int found = 0;
                // resolve_name also fails on a link whose target is missing. The probe looks for
                // the name itself without following it, so such a link is not reported as a free
                // name.
                hfs_iterator probe(
                    hfs_catalog_lookup(v, stack.back(), component.c_str(), true, &found));
                if (!found) {
                    *parent = stack.back();
                    *name = p;
                    ok = true;
                }
            }
            break;
        }
        if (last) {
            // After a link was followed the record may lie elsewhere, so the parent comes from its
            // key and not from the stack.
            uint32_t kl = 0;
            const void *k = bti_key(r.it.get(), &kl);
            *parent = k ? hfs_catalog_key_parent(v, k, kl) : stack.back();
            *iterator = r.it.release();
            ok = true;
            break;
        }
        if (!r.folder || stack.size() >= kMaxStack) break;
        // For a folder link this is the linked folder's own CNID.
        stack.push_back(r.cnid);
        p = rest;
    }
    return ok;
}

// Null both when resolving fails and when only the last component is missing. The caller owns the
// iterator.
bt_iterator *hfs_lookup_path(HFSVolume *v, const char *path) {
    uint32_t parent = 0;
    const char *name = nullptr;
    bt_iterator *it = nullptr;
    if (!hfs_resolve_path(v, path, &parent, &name, &it)) return nullptr;
    return it;
}

uint32_t hfs_cnid_for_path(HFSVolume *v, const char *path) {
    found_record r;
    r.it.reset(hfs_lookup_path(v, path));
    if (!r.it) return 0;
    return classify(&r) ? r.cnid : 0;
}

HFSFile *hfs_open_with_path(HFSVolume *v, const char *path, const char *mode, ...) {
    uint32_t parent = 0;
    const char *name = nullptr;
    bt_iterator *found = nullptr;
    // A missing last component is no error here: the open below gets its parent and name with a
    // null iterator, and the mode goes along.
    if (!hfs_resolve_path(v, path, &parent, &name, &found)) {
        HFS_ERROR(HFS_ERR_FILE_NOT_FOUND, 0, "Couldn't find the specified file");
        return nullptr;
    }
    // Owned here, so the iterator lives until the open has returned.
    hfs_iterator it(found);
    HFS_ASSERT(name || it);
    va_list args;
    va_start(args, mode);
    HFSFile *f = hfs_open_with_record_v(v, parent, name, it.get(), mode, args);
    va_end(args);
    return f;
}

// The outputs are written only once every check has passed.
int hfs_decmpfs_record_size(uint32_t kl, const void *data, uint32_t dl, uint64_t *uncompressed,
                            uint64_t *compressed) {
    const auto *d = static_cast<const uint8_t *>(data);
    // Only the inline record's fixed part and the decmpfs header's magic and
    // size are read: the compression summary calls this once per record of
    // the attributes tree. A size of at least 16 inside the record keeps
    // every read below inside it.
    HFSPlusAttrInlineData inline_data;
    if (!d || dl < 18 || hfs_read_attr_record_type(d, dl) != kHFSPlusAttrInlineData)
        return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    if (!hfs_decode_attr_inline_data(d, dl, &inline_data) || inline_data.attrSize < 16)
        return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
    const uint8_t *h = d + kHFSPlusAttrInlineDataHeaderSize;
    uint32_t magic = 0;
    uint64_t bytes = 0;
    // Copied bytewise because the header need not be aligned inside the record; both fields are
    // little-endian.
    std::memcpy(&magic, h, sizeof magic);
    std::memcpy(&bytes, h + 8, sizeof bytes);
    if (le32toh(magic) != 0x636D7066) // 'cmpf'
        return HFS_ERROR(HFS_ERR_COMPRESSED_CORRUPT, 0,
                         "Compressed file is corrupt (error %u); volume is inconsistent and "
                         "needs repair",
                         2u);
    *uncompressed = le64toh(bytes);
    *compressed = uint64_t(kl) + dl + 4;
    return 0;
}

int hfs_compressed_size(HFSVolume *v, uint32_t cnid, uint64_t *uncompressed, uint64_t *compressed) {
    bt_iterator *found = nullptr;
    // The file must be known to be compressed: a missing attribute is reported as corruption with
    // error 1, a wrong magic with error 2.
    int rc = hfs_attr_lookup(v, cnid, "com.apple.decmpfs", &found);
    // Taken over before rc is tested, so the early returns release it too.
    hfs_iterator it(found);
    if (rc < 0) return -1;
    if (rc == 0)
        return HFS_ERROR(HFS_ERR_COMPRESSED_CORRUPT, 0,
                         "Compressed file is corrupt (error %u); volume is inconsistent and needs "
                         "repair",
                         1u);
    uint32_t kl = 0, dl = 0;
    bti_key(it.get(), &kl);
    const void *d = bti_data(it.get(), &dl);
    return hfs_decmpfs_record_size(kl, d, dl, uncompressed, compressed);
}
