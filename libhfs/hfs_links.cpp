/*
 * Recognises hard links in catalog records and finds the links that belong to one inode. A walk
 * begins at an inode's record with a first-link call and goes on with the matching next-link call
 * until the result is 0. File inodes and folder inodes lie in separate folders whose ids the
 * volume holds. Zero stands for the end of a chain as well as for a failure, so the result alone
 * does not tell them apart.
 */
#include "libhfs/hfs_links.h"

#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <cstring>

static const char hfs_error_module[] = "libhfs/hfs_links";

namespace {

// Decides by the parent ID in the key under the iterator. A folder id of 0 means the volume has no
// such folder, so nothing is in it; without that test a parent of 0 would match.
bool in_folder(HFSVolume *v, bt_iterator *it, uint32_t folder) {
    if (!hfs_is_hfs_plus(v) || !folder) return false;
    uint32_t kl = 0;
    const void *key = bti_key(it, &kl);
    if (!key || kl < 6) {
        HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        return false;
    }
    return hfs_catalog_key_parent(v, key, kl) == folder;
}

uint32_t next_link(HFSVolume *v, uint32_t cnid, bool folder) {
    HFS_ASSERT(cnid != 0);
    uint8_t record[HFS_CATALOG_RECORD_MAX];
    uint32_t dl = 0;
    {
        // The iterator lives only in this block and supplies the record's length; the decoding
        // below works on the copy in record.
        hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, record, false));
        if (!it) return 0;
        bti_data(it.get(), &dl);
    }
    HFSPlusCatalogFile link;
    // A folder link is stored as a file record too, so this test holds for both kinds.
    if (!hfs_decode_catalog_file(record, dl, &link) || link.recordType != kHFSPlusFileRecord)
        return 0;
    if (!(link.flags & kHFSHasLinkChainMask)) return 0;
    if (folder &&
        (link.userInfo.fileType != kHFSAliasType || link.userInfo.fileCreator != kHFSAliasCreator))
        return 0;
    // Links chain through their ownerID (the previous link) and groupID (the next).
    return link.permissions.groupID;
}

} // namespace

bool hfs_is_file_hard_link(const hfs_catalog_record *r) {
    return r->recordType == kHFSPlusFileRecord && r->file.userInfo.fileType == kHardLinkFileType &&
           r->file.userInfo.fileCreator == kHFSPlusCreator;
}

// The link chain flag is required besides type and creator: a file that has only the alias type
// and creator is not taken for a folder link.
bool hfs_is_directory_hard_link(const hfs_catalog_record *r) {
    return r->recordType == kHFSPlusFileRecord && (r->file.flags & kHFSHasLinkChainMask) &&
           r->file.userInfo.fileType == kHFSAliasType &&
           r->file.userInfo.fileCreator == kHFSAliasCreator;
}

bool hfs_in_file_link_folder(HFSVolume *v, bt_iterator *it) {
    return in_folder(v, it, v->file_link_folder);
}

bool hfs_in_dir_link_folder(HFSVolume *v, bt_iterator *it) {
    return in_folder(v, it, v->dir_link_folder);
}

uint32_t hfs_file_inode_first_link(HFSVolume *v, bt_iterator *it) {
    if (!hfs_in_file_link_folder(v, it)) return 0;
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
    HFSPlusCatalogFile inode;
    if (!hfs_decode_catalog_file(d, dl, &inode) || inode.recordType != kHFSPlusFileRecord) {
        HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        return 0;
    }
    if (!(inode.flags & kHFSHasLinkChainMask)) return 0;
    // An inode keeps its first link in reserved1.
    return inode.reserved1;
}

uint32_t hfs_dir_inode_first_link(HFSVolume *v, bt_iterator *it) {
    if (!hfs_in_dir_link_folder(v, it)) return 0;
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
    HFSPlusCatalogFolder inode;
    if (!hfs_decode_catalog_folder(d, dl, &inode) || inode.recordType != kHFSPlusFolderRecord)
        return 0;
    bt_iterator *found = nullptr;
    const int rc = hfs_attr_lookup(v, inode.folderID, "com.apple.system.hfs.firstlink", &found);
    hfs_iterator attr(found);
    // A missing attribute gives 0 without an error, unlike a malformed one below.
    if (rc != 1) return 0;
    uint32_t al = 0;
    const auto *a = static_cast<const uint8_t *>(bti_data(attr.get(), &al));
    uint32_t result = 0;
    // The attribute holds the first link's CNID as NUL-terminated decimal text.
    HFSPlusAttrInlineData header;
    bool ok = a && al >= 18 && hfs_read_attr_record_type(a, al) == kHFSPlusAttrInlineData &&
              hfs_decode_attr_inline_data(a, al, &header);
    const uint32_t size = ok ? header.attrSize : 0;
    const uint8_t *text = ok ? a + kHFSPlusAttrInlineDataHeaderSize : nullptr;
    // The last byte must be the NUL, so the loop reads size - 1 digits: "21" with its NUL has size
    // 3 and gives 21.
    ok = ok && size >= 1 && text[size - 1] == 0;
    if (ok) {
        uint64_t value = 0;
        for (uint32_t i = 0; i + 1 < size && ok; i++) {
            char c = char(text[i]);
            // Testing the value before it is multiplied keeps it far from 64-bit overflow, however
            // long the text is.
            if (c < '0' || c > '9' || value > 0xFFFFFFFFull) ok = false;
            value = value * 10 + uint32_t(c - '0');
        }
        // Text without digits leaves value at 0 and is refused here, as are the low ids up to
        // kHFSBogusExtentFileID.
        ok = ok && value > kHFSBogusExtentFileID && value <= 0xFFFFFFFFull;
        result = uint32_t(value);
    }
    if (!ok) {
        HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        return 0;
    }
    return result;
}

uint32_t hfs_next_hard_link_file(HFSVolume *v, uint32_t cnid) {
    return next_link(v, cnid, false);
}

uint32_t hfs_next_hard_link_folder(HFSVolume *v, uint32_t cnid) {
    return next_link(v, cnid, true);
}
