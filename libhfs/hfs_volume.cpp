#include "libhfs/hfs_volume.h"

#include "libfsutils/fsu_log.h"

#include "hfs_alloc_internal.h"
#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libfsutils/btree/bt_write_order.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/text.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_keys.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_printers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_volume";

namespace {

std::atomic<uint32_t> g_volume_sequence{0};

struct system_file_entry {
    uint32_t cnid;
    const char *name;
};
const system_file_entry kSystemFiles[HFS_SYSTEM_FILE_COUNT] = {
    {kHFSAllocationFileID, ":/Allocation File/:"}, {kHFSExtentsFileID, ":/Extents File/:"},
    {kHFSCatalogFileID, ":/Catalog File/:"},       {kHFSAttributesFileID, ":/Attributes File/:"},
    {kHFSStartupFileID, ":/Startup File/:"},       {kHFSBadBlockFileID, ":/Bad Block File/:"},
};

void legacy_fork(HFSVolume *v, HFSPlusForkData *fork, uint32_t size, uint32_t clump,
                 const HFSExtentDescriptor *ext) {
    std::memset(fork, 0, sizeof *fork);
    fork->logicalSize = size;
    fork->clumpSize = clump;
    fork->totalBlocks = uint32_t((uint64_t(size) + v->info.blk_size - 1) / v->info.blk_size);
    for (unsigned i = 0; i < 3; i++) {
        fork->extents[i].startBlock = ext[i].startBlock;
        fork->extents[i].blockCount = ext[i].blockCount;
    }
}

// -1 when a tree's close failed to write what it held; all are closed.
int close_trees(HFSVolume *v) {
    int result = 0;
    for (unsigned i = 0; i < 4; i++) {
        if (v->btrees[i] && bt_close(v->btrees[i]) < 0) result = -1;
        v->btrees[i] = nullptr;
    }
    for (HFSFile *f : v->system_files)
        if (f) f->btree = nullptr;
    if (v->hot_files_file) {
        v->hot_files_file->btree = nullptr;
        cache_release(&v->hot_files_file->object);
        v->hot_files_file = nullptr;
    }
    return result;
}

void release_system_files(HFSVolume *v) {
    for (HFSFile *&f : v->system_files) {
        if (!f) continue;
        hfs_file_destroy(f);
        cache_release(&f->object);
        f = nullptr;
    }
}

// Undoes a partial open; errno is kept for the caller.
HFSVolume *fail_open(HFSVolume *v) {
    int saved = errno;
    (void)close_trees(v); // failing already; an open writes nothing to them
    hfs_alloc_drop(v);
    release_system_files(v);
    hfs_journal_close(v);
    if (v->cache) cache_release(v->cache);
    pthread_mutex_destroy(&v->mutex);
    v->~HFSVolume();
    std::free(v);
    errno = saved;
    return nullptr;
}

// A refused mode says which rule it broke and where, so that the caller's
// error names the fault and not only the mode.
int parse_mode(HFSVolume *v, const char *mode, bool *check, bool *embedded) {
    bool rw_seen = false;
    for (const char *m = mode; *m; m++) {
        const unsigned at = unsigned(m - mode);
        switch (*m) {
        case 'r':
        case 'w':
            if (rw_seen)
                return HFS_ERROR(HFS_ERR_BAD_MODE_FLAGS, 0,
                                 "Bad mode flags in hfs_open(): a second 'r' or 'w' at %u", at);
            rw_seen = true;
            if (*m == 'w') v->writable = 1;
            break;
        case '+':
            if (!rw_seen)
                return HFS_ERROR(HFS_ERR_BAD_MODE_FLAGS, 0,
                                 "Bad mode flags in hfs_open(): '+' at %u before 'r' or 'w'", at);
            v->writable = 1;
            break;
        case 'v':
            *check = true;
            break;
        case '{':
            *embedded = true;
            break;
        default:
            // Refused with its reason, as a file's open refuses a letter; a
            // byte that does not print is given by its value.
            if (std::isprint(static_cast<unsigned char>(*m)))
                return HFS_ERROR(HFS_ERR_BAD_MODE, 0, "Bad mode specifier '%c' at %u", *m, at);
            return HFS_ERROR(HFS_ERR_BAD_MODE, 0, "Bad mode specifier 0x%02x at %u",
                             unsigned(static_cast<unsigned char>(*m)), at);
        }
    }
    return 0;
}

int read_header(HFSVolume *v, uint64_t at, uint32_t cklen) {
    if (cache_read(v->cache, at, v->header, sizeof v->header) < 0)
        return HFS_ERROR(HFS_ERR_READ_VOLUME_HEADER, 0,
                         "Unable to read volume header (errno %d, offset %llu, cklen %u)", errno,
                         (unsigned long long)v->offset, cklen);
    return 0;
}

uint16_t header_signature(const HFSVolume *v) {
    return hfs_read_volume_signature(v->header, sizeof v->header);
}

bool known_signature(const HFSVolume *v) {
    uint16_t sig = header_signature(v);
    return sig == kHFSSigWord || sig == kHFSPlusSigWord || sig == kHFSXSigWord;
}

} // namespace

bool hfs_is_hfs_plus(const HFSVolume *volume) {
    return volume->info.signature != kHFSSigWord;
}

bool hfs_is_wrapped(const HFSVolume *volume) {
    if (volume->info.signature != kHFSSigWord) return false;
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(volume->header, &m);
    return m.drEmbedSigWord == kHFSPlusSigWord;
}

uint64_t hfs_alternate_header_offset(const HFSVolume *v) {
    // A length that is not a whole number of sectors leaves its tail
    // outside the volume: the copy goes in the last whole sector but one.
    return v->offset + v->length / v->sector_size * v->sector_size - 2ull * v->sector_size;
}

uint32_t hfs_boot_blocks(const HFSVolume *volume) {
    uint32_t bs = volume->info.blk_size ? volume->info.blk_size : 512;
    return (2 * volume->sector_size + bs - 1) / bs;
}

bool hfs_decode_volume_header(HFSVolume *v, uint64_t length) {
    hfs_volume_info &in = v->info;
    std::memset(&in, 0, sizeof in);
    uint16_t sig = header_signature(v);
    uint64_t computed;
    if (sig == kHFSPlusSigWord || sig == kHFSXSigWord) {
        HFSPlusVolumeHeader h;
        hfs_decode_plus_volume_header(v->header, &h);
        if ((sig == kHFSPlusSigWord && h.version != kHFSPlusVersion) ||
            (sig == kHFSXSigWord && h.version != kHFSXVersion)) {
            HFS_ERROR(HFS_ERR_UNSUPPORTED_VERSION, 0,
                      "Unsupported HFS+ version (drSigWord %04x, version %u)", sig, h.version);
            return false;
        }
        in.signature = h.signature;
        in.version = h.version;
        in.attributes = h.attributes;
        in.lastMountedVersion = h.lastMountedVersion;
        in.journalInfoBlock = h.journalInfoBlock;
        in.createDate = h.createDate;
        in.modifyDate = h.modifyDate;
        in.backupDate = h.backupDate;
        in.checkedDate = h.checkedDate;
        in.nextAllocation = h.nextAllocation;
        in.num_blks = h.totalBlocks;
        in.freeBlocks = h.freeBlocks;
        in.blk_size = h.blockSize;
        in.data_clump_size = h.dataClumpSize;
        in.rsrc_clump_size = h.rsrcClumpSize;
        in.nextCatalogID = h.nextCatalogID;
        in.writeCount = h.writeCount;
        in.fileCount = h.fileCount;
        in.folderCount = h.folderCount;
        computed = 0;
    } else if (sig == kHFSSigWord) {
        HFSMasterDirectoryBlock m;
        hfs_decode_mdb(v->header, &m);
        in.signature = m.drSigWord;
        in.attributes = m.drAtrb;
        in.createDate = m.drCrDate;
        in.modifyDate = m.drLsMod;
        in.backupDate = m.drVolBkUp;
        in.legacy_vseq = m.drVSeqNum;
        in.nextAllocation = m.drAllocPtr;
        in.num_blks = m.drNmAlBlks;
        in.freeBlocks = m.drFreeBks;
        in.blk_size = m.drAlBlkSiz;
        in.data_clump_size = m.drClpSiz;
        in.rsrc_clump_size = m.drClpSiz;
        in.legacy_alblst = m.drAlBlSt;
        in.nextCatalogID = m.drNxtCNID;
        in.writeCount = m.drWrCnt;
        in.legacy_root_files = m.drNmFls;
        in.legacy_root_folders = m.drNmRtDirs;
        in.fileCount = m.drFilCnt;
        in.folderCount = m.drDirCnt;
        computed = (uint64_t(m.drAlBlSt) + 2) * v->sector_size;
    } else {
        HFS_ERROR(HFS_ERR_UNRECOGNISED_VOLUME_HEADER, 0,
                  "Unrecognised volume header (drSigWord %04x)", sig);
        return false;
    }
    if (in.blk_size < 512 || in.blk_size % v->sector_size) {
        HFS_ERROR(HFS_ERR_BAD_BLOCK_SIZE, 0, "Bad block size (%u)", in.blk_size);
        return false;
    }
    computed += uint64_t(in.blk_size) * in.num_blks;
    if (computed > length) {
        HFS_ERROR(HFS_ERR_VOLUME_TOO_SMALL, 0,
                  "Volume size smaller than computed size (size %llu, computed %llu)",
                  (unsigned long long)length, (unsigned long long)computed);
        return false;
    }
    return true;
}

namespace {

// A zero-filled volume with its lock and its chunk cache, or null.
HFSVolume *new_volume(cache_ref cache, const char *mode) {
    void *memory = std::calloc(1, sizeof(HFSVolume));
    if (!memory) {
        HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        return nullptr;
    }
    auto *v = new (memory) HFSVolume{};
    std::snprintf(v->mode, sizeof v->mode, "%s", mode);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&v->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        HFS_ERROR(HFS_ERR_MUTEX_INIT, 0, "Unable to initialise mutex (errno %d)", rc);
        std::free(v);
        return nullptr;
    }
    v->volume_sequence = g_volume_sequence.fetch_add(1);
    if (is_simple_cache(cache)) {
        v->cache = cache_retain(cache);
    } else {
        v->cache = simple_cache_create(cache, 0);
        if (!v->cache) return fail_open(v);
    }
    return v;
}

// The header, or for devices of larger sectors the header at two sectors;
// decoded and checked against the volume's length.
int read_and_check_header(HFSVolume *v) {
    if (read_header(v, v->offset + kHFSVolumeHeaderOffset, 512) < 0) return -1;
    if (!known_signature(v)) {
        uint32_t bs = cache_block_size(v->cache);
        if (bs == 512 || bs == 0)
            return HFS_ERROR(HFS_ERR_UNRECOGNISED_VOLUME_HEADER, 0,
                             "Unrecognised volume header (drSigWord %04x)", header_signature(v));
        if (read_header(v, v->offset + 2ull * bs, bs) < 0) return -1;
        if (!known_signature(v))
            return HFS_ERROR(HFS_ERR_UNRECOGNISED_VOLUME_HEADER, 0,
                             "Unrecognised volume header (drSigWord %04x)", header_signature(v));
        v->sector_size = bs;
    }
    return hfs_decode_volume_header(v, v->length) ? 0 : -1;
}

// A journaled volume's journal is opened (and may be replayed, in memory on
// a read-only open); the header is then read again, as the replay may have
// changed it.
int open_journal(HFSVolume *v) {
    if (!hfs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask)) return 0;
    if (hfs_journal_open(v) < 0) return -1;
    if (!v->writable && !v->journal_replayed) return 0;
    if (read_header(v, v->offset + 2ull * v->sector_size, 512) < 0) return -1;
    return hfs_decode_volume_header(v, v->length) ? 0 : -1;
}

int open_extents_tree(HFSVolume *v, bt_key_compare compare) {
    HFSFile *extents = v->system_files[HFS_SYS_EXTENTS];
    if (!hfs_btree_open(extents, compare))
        return HFS_ERROR(HFS_ERR_OPEN_EXTENTS_FILE, 0, "Unable to open extents overflow file");
    v->btrees[HFS_BTREE_EXTENTS] = extents->btree;
    return 0;
}

// The system files' forks from the MDB, and the extents B-tree.
int open_legacy_forks(HFSVolume *v) {
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(v->header, &m);
    v->extents_per_record = kHFSExtentDensity;
    legacy_fork(v, &v->system_files[HFS_SYS_EXTENTS]->data_fork, m.drXTFlSize, m.drXTClpSiz,
                m.drXTExtRec);
    if (open_extents_tree(v, hfs_hfs_extent_key_compare) < 0) return -1;
    uint64_t bytes = (uint64_t(v->info.num_blks) + 7) / 8;
    v->system_files[HFS_SYS_ALLOCATION]->data_fork.logicalSize = (bytes + 511) / 512 * 512;
    legacy_fork(v, &v->system_files[HFS_SYS_CATALOG]->data_fork, m.drCTFlSize, m.drCTClpSiz,
                m.drCTExtRec);
    return 0;
}

// The system files' forks from the volume header, the extents B-tree first
// (the others may need it), and the allocation file checked against the
// block count.
int open_plus_forks(HFSVolume *v) {
    HFSPlusVolumeHeader h;
    hfs_decode_plus_volume_header(v->header, &h);
    v->extents_per_record = kHFSPlusExtentDensity;
    v->system_files[HFS_SYS_EXTENTS]->data_fork = h.extentsFile;
    if (open_extents_tree(v, hfs_extent_key_compare) < 0) return -1;
    HFSPlusForkData &alloc = v->system_files[HFS_SYS_ALLOCATION]->data_fork;
    alloc = h.allocationFile;
    uint64_t needed = v->info.num_blks ? ((uint64_t(v->info.num_blks) - 1) >> 3) + 1 : 0;
    if (alloc.logicalSize < needed) {
        needed = (needed + v->info.blk_size - 1) / v->info.blk_size * v->info.blk_size;
        if (uint64_t(alloc.totalBlocks) * v->info.blk_size < needed)
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        alloc.logicalSize = needed;
    }
    v->system_files[HFS_SYS_CATALOG]->data_fork = h.catalogFile;
    v->system_files[HFS_SYS_ATTRIBUTES]->data_fork = h.attributesFile;
    v->system_files[HFS_SYS_STARTUP]->data_fork = h.startupFile;
    return 0;
}

// Set on the calling thread while a checker's repair opens the volume it
// is about to check and mend itself (the embedded volume of a wrapper too).
thread_local bool t_open_for_repair = false;

// The six system files, the extents and catalog B-trees with their
// printers, and the attribute check.
int open_system_files(HFSVolume *v) {
    for (unsigned i = 0; i < HFS_SYSTEM_FILE_COUNT; i++) {
        v->system_files[i] = hfs_file_create_system(v, kSystemFiles[i].cnid, kSystemFiles[i].name);
        if (!v->system_files[i]) return -1;
    }
    const bool plus = hfs_is_hfs_plus(v);
    if ((plus ? open_plus_forks(v) : open_legacy_forks(v)) < 0) return -1;

    bt_tree *cat = hfs_btree_open(v->system_files[HFS_SYS_CATALOG],
                                  plus ? hfs_catalog_key_compare : hfs_hfs_catalog_key_compare);
    if (!cat) return HFS_ERROR(HFS_ERR_OPEN_CATALOG_FILE, 0, "Unable to open catalog file");
    v->btrees[HFS_BTREE_CATALOG] = cat;
    if (plus) {
        if (!(bt_loaded_header(cat)->attributes & kBTBigKeysMask))
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        if (v->info.signature == kHFSXSigWord &&
            bt_loaded_header(cat)->keyCompareType == kHFSBinaryCompare)
            bt_set_compare(cat, hfs_catalog_key_compare_binary);
    }

    bt_tree *ext = v->btrees[HFS_BTREE_EXTENTS];
    bt_set_printers(ext, plus ? hfs_print_extent_key : hfs_print_hfs_extent_key,
                    plus ? hfs_print_extent_record : hfs_print_hfs_extent_record);
    bt_set_printers(cat, plus ? hfs_print_catalog_key : hfs_print_hfs_catalog_key,
                    hfs_print_catalog_record);

    if (plus && v->system_files[HFS_SYS_ATTRIBUTES]->data_fork.totalBlocks) {
        int found = hfs_attr_lookup(v, kHFSRootParentID, "system.xattrextents", nullptr);
        // A torn attributes tree cannot be searched. Reading needs no
        // answer, and the repair's check tells and rebuilds the tree; a
        // writable open that would change the volume refuses.
        if (found < 0 && v->writable && !t_open_for_repair) return -1;
        if (found < 0) hfs_log("hfs: the attributes b-tree cannot be searched\n");
        if (found > 0)
            return HFS_ERROR(HFS_ERR_ATTRIBUTE_EXTENTS, 0, "Attribute extents are unsupported");
    }
    return 0;
}

bool journaled(const HFSVolume *v) {
    return hfs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask);
}

// A writable open of a volume that was not cleanly unmounted checks it
// before anything is written, journaled or not: this library changes a
// journaled volume in place, so only a replay by this open vouches for it.
int check_before_writing(HFSVolume *v, bool check, bool embedded) {
    const bool clean = (v->info.attributes & 0x900) == kHFSVolumeUnmountedMask;
    if (!v->writable || t_open_for_repair || !(check || (!clean && !v->journal_replayed))) return 0;
    if (hfs_check_volume(v, 0, 0) == 0) return 0;
    if (embedded && hfs_is_wrapped(v)) {
        hfs_log("hfs: ignoring inconsistencies in wrapper\n");
        return 0;
    }
    return -1;
}

// Marks the volume in use on disk before anything else is written: a
// header that did not get there fails the open.
int mount_writable(HFSVolume *v) {
    if (hfs_is_hfs_plus(v)) {
        if (!(v->partition_offset && journaled(v)))
            v->info.lastMountedVersion = HFS_MOUNTED_VERSION;
        v->info.attributes &= ~uint32_t(kHFSVolumeUnmountedMask | kHFSBootVolumeInconsistentMask);
    } else {
        v->info.attributes &= ~uint32_t(kHFSVolumeUnmountedMask);
    }
    v->info.attributes |= kHFSBootVolumeInconsistentMask;
    if (hfs_write_volume_header(v) < 0) return -1;
    return hfs_flush_with_headers(v);
}

bool root_has(HFSVolume *v, const char *name) {
    int found = 0;
    hfs_iterator it(hfs_catalog_lookup(v, kHFSRootFolderID, name, false, &found));
    return found != 0;
}

// The folder CNID of a catalog record that is a folder record, else 0.
uint32_t folder_id(const void *data, uint32_t length) {
    HFSPlusCatalogFolder folder;
    if (!hfs_decode_catalog_folder(static_cast<const uint8_t *>(data), length, &folder)) return 0;
    return folder.recordType == kHFSPlusFolderRecord ? folder.folderID : 0;
}

// The hidden folders of file and folder hard links; a folder-link folder
// whose record cannot be read fails the open.
int find_link_folders(HFSVolume *v) {
    bt_tree *cat = v->btrees[HFS_BTREE_CATALOG];
    // The file hard-link folder's name begins with NUL characters, which
    // the UTF-8 interface cannot carry: build its key directly.
    HFSPlusCatalogKey key{};
    key.parentID = kHFSRootFolderID;
    key.nodeName.length = kHFSPlusMetadataFolderNameLength;
    for (unsigned i = 0; i < kHFSPlusMetadataFolderNameLength; i++)
        key.nodeName.unicode[i] = uint16_t(kHFSPlusMetadataFolderName[i]);
    uint8_t kb[6 + 2 * kHFSPlusMetadataFolderNameLength];
    const uint32_t kl = uint32_t(hfs_encode_catalog_key(&key, kb));
    hfs_iterator fi(bti_create(cat));
    if (fi && bti_find_key(fi.get(), kb, kl, nullptr) == 0) {
        uint32_t fkl, dl;
        const void *k = bti_key(fi.get(), &fkl);
        const void *d = bti_data(fi.get(), &dl);
        if (k && d && bt_compare_keys(cat, kb, kl, k, fkl) == 0)
            v->file_link_folder = folder_id(d, dl);
    }
    fi.reset();

    int found = 0;
    hfs_iterator it(
        hfs_catalog_lookup(v, kHFSRootFolderID, kHFSPlusDirMetadataFolderName, false, &found));
    if (it && found) {
        uint32_t dl = 0;
        const void *d = bti_data(it.get(), &dl);
        HFSPlusCatalogFolder folder;
        if (!d || !hfs_decode_catalog_folder(static_cast<const uint8_t *>(d), dl, &folder))
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        v->dir_link_folder = folder.folderID;
    }
    return 0;
}

} // namespace

HFSVolume *hfs_open(cache_ref cache, uint64_t offset, uint64_t partition_offset, uint64_t length,
                    const char *mode) {
    if (!cache || !mode) {
        HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
        return nullptr;
    }
    HFSVolume *v = new_volume(cache, mode);
    if (!v) return nullptr;
    v->sector_size = 512;
    v->offset = offset;
    v->partition_offset = partition_offset;
    v->length = length;
    bool check = false, embedded = false;
    if (parse_mode(v, mode, &check, &embedded) < 0) return fail_open(v);
    if (read_and_check_header(v) < 0 || open_journal(v) < 0 || open_system_files(v) < 0 ||
        check_before_writing(v, check, embedded) < 0)
        return fail_open(v);

    if (embedded && hfs_is_wrapped(v)) {
        HFSVolume *inner = hfs_open_embedded(v, mode);
        v->writable = 0;
        (void)hfs_fs_close(v); // made read-only above: closing writes nothing
        return inner;
    }

    // Everything that can still refuse the volume is read before the
    // in-use mark: a refused open leaves the volume as it found it.
    v->has_quotas = root_has(v, ".quota.user") || root_has(v, ".quota.group");
    if (hfs_is_hfs_plus(v) && find_link_folders(v) < 0) return fail_open(v);
    hfs_compute_metadata_zone(v);
    if (hfs_hotfiles_open(v) < 0) return fail_open(v);
    if (v->writable) {
        std::memcpy(v->header_before_mount, v->header, sizeof v->header_before_mount);
        v->before_mount_kept =
            cache_read(v->cache, hfs_alternate_header_offset(v), v->alternate_before_mount,
                       sizeof v->alternate_before_mount) >= 0;
        if (mount_writable(v) < 0) return fail_open(v);
        v->write_count_at_mount = v->info.writeCount;
        v->free_at_mount = v->info.freeBlocks;
    }
    return v;
}

HFSVolume *hfs_open_for_repair(cache_ref cache, uint64_t offset, uint64_t partition_offset,
                               uint64_t length, const char *mode) {
    t_open_for_repair = true;
    HFSVolume *v = hfs_open(cache, offset, partition_offset, length, mode);
    t_open_for_repair = false;
    return v;
}

HFSVolume *hfs_open_embedded(HFSVolume *wrapper, const char *mode) {
    if (!hfs_is_wrapped(wrapper)) {
        HFS_ERROR(HFS_ERR_NOT_WRAPPER, 0, "Not a wrapper volume");
        return nullptr;
    }
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(wrapper->header, &m);
    uint64_t offset = wrapper->offset + uint64_t(m.drAlBlSt) * wrapper->sector_size +
                      uint64_t(m.drEmbedExtent.startBlock) * wrapper->info.blk_size;
    uint64_t length = uint64_t(m.drEmbedExtent.blockCount) * wrapper->info.blk_size;
    // The embedded volume is never itself descended into: a damaged wrapper
    // whose extent points back at itself would otherwise recurse forever.
    char inner_mode[sizeof wrapper->mode];
    size_t n = 0;
    for (const char *c = mode; *c && n + 1 < sizeof inner_mode; c++)
        if (*c != '{') inner_mode[n++] = *c;
    inner_mode[n] = 0;
    HFSVolume *inner = hfs_open(wrapper->cache, offset, wrapper->offset, length, inner_mode);
    if (inner && !hfs_is_hfs_plus(inner)) {
        uint16_t signature = inner->info.signature;
        (void)hfs_fs_close(inner); // refused: the close's own error joins the stack
        HFS_ERROR(HFS_ERR_UNRECOGNISED_VOLUME_HEADER, 0,
                  "Unrecognised volume header (drSigWord %04x)", signature);
        return nullptr;
    }
    return inner;
}

namespace {

uint32_t free_count_to_write(HFSVolume *v) {
    const uint32_t free_blocks = v->info.freeBlocks;
    if (hfs_journal_in_use(v)) return free_blocks;
    return free_blocks - uint32_t(std::min<uint64_t>(free_blocks, hfs_busy_block_count(v)));
}

// True when the header last written holds another free count than the one
// to write now.
bool free_count_stale(HFSVolume *v) {
    if (hfs_is_hfs_plus(v)) {
        HFSPlusVolumeHeader vh;
        hfs_decode_plus_volume_header(v->header, &vh);
        return vh.freeBlocks != free_count_to_write(v);
    }
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(v->header, &m);
    return m.drFreeBks != uint16_t(free_count_to_write(v));
}

} // namespace

namespace {

// The header as the volume's info and system files have it now, encoded
// over `h` (which holds the header last written).
void encode_volume_header(HFSVolume *v, uint8_t *h) {
    hfs_volume_info &in = v->info;
    uint32_t boot = hfs_boot_blocks(v);
    if (in.num_blks < boot || in.nextAllocation >= in.num_blks - boot) in.nextAllocation = 0;
    const bool plus = hfs_is_hfs_plus(v);
    // Runs released since the last durable flush keep their bits set until
    // it: the count written leaves them out, so that it agrees with the
    // bitmap at every flush and one flush is a safe point. A journal
    // transaction clears their bits itself, with the records that stopped
    // naming them, and counts them free.
    const uint32_t free_on_disk = free_count_to_write(v);
    // Decoded from the bytes as read, so that every field the info does not
    // hold (encodings bitmap, Finder info, drVBMSt, drVN, the embedding
    // fields) is written back unchanged.
    HFSPlusVolumeHeader vh;
    HFSMasterDirectoryBlock m;
    if (plus) {
        hfs_decode_plus_volume_header(h, &vh);
        vh.signature = in.signature;
        vh.version = in.version;
        vh.attributes = in.attributes;
        vh.lastMountedVersion = in.lastMountedVersion;
        vh.journalInfoBlock = in.journalInfoBlock;
        vh.createDate = in.createDate;
        vh.modifyDate = in.modifyDate;
        vh.backupDate = in.backupDate;
        vh.checkedDate = in.checkedDate;
        vh.fileCount = in.fileCount;
        vh.folderCount = in.folderCount;
        vh.blockSize = in.blk_size;
        vh.totalBlocks = in.num_blks;
        vh.freeBlocks = free_on_disk;
        vh.nextAllocation = in.nextAllocation;
        vh.rsrcClumpSize = in.rsrc_clump_size;
        vh.dataClumpSize = in.data_clump_size;
        vh.nextCatalogID = in.nextCatalogID;
        vh.writeCount = in.writeCount;
    } else {
        // 16-bit fields take the low 16 bits.
        hfs_decode_mdb(h, &m);
        m.drSigWord = in.signature;
        m.drCrDate = in.createDate;
        m.drLsMod = in.modifyDate;
        m.drAtrb = uint16_t(in.attributes);
        m.drNmFls = in.legacy_root_files;
        m.drAllocPtr = uint16_t(in.nextAllocation);
        m.drNmAlBlks = uint16_t(in.num_blks);
        m.drAlBlkSiz = in.blk_size;
        m.drClpSiz = in.data_clump_size;
        m.drAlBlSt = in.legacy_alblst;
        m.drNxtCNID = in.nextCatalogID;
        m.drFreeBks = uint16_t(free_on_disk);
        m.drVolBkUp = in.backupDate;
        m.drVSeqNum = in.legacy_vseq;
        m.drWrCnt = in.writeCount;
        m.drNmRtDirs = in.legacy_root_folders;
        m.drFilCnt = in.fileCount;
        m.drDirCnt = in.folderCount;
    }
    if (plus) {
        HFSPlusForkData *slots[] = {&vh.allocationFile, &vh.extentsFile, &vh.catalogFile,
                                    &vh.attributesFile, &vh.startupFile};
        for (unsigned i = 0; i < HFS_SYS_BAD_BLOCKS; i++) *slots[i] = v->system_files[i]->data_fork;
        hfs_encode_plus_volume_header(&vh, h);
    } else {
        // Logical and clump sizes as 32-bit byte counts, the first three
        // extents as 16-bit start and count.
        struct slot {
            HFSFile *file;
            uint32_t *size, *clump;
            HFSExtentDescriptor *ext;
        } slots[2] = {
            {v->system_files[HFS_SYS_EXTENTS], &m.drXTFlSize, &m.drXTClpSiz, m.drXTExtRec},
            {v->system_files[HFS_SYS_CATALOG], &m.drCTFlSize, &m.drCTClpSiz, m.drCTExtRec}};
        for (const slot &s : slots) {
            const HFSPlusForkData &fork = s.file->data_fork;
            *s.size = uint32_t(fork.logicalSize);
            *s.clump = fork.clumpSize;
            for (unsigned e = 0; e < kHFSExtentDensity; e++)
                s.ext[e] = {uint16_t(fork.extents[e].startBlock),
                            uint16_t(fork.extents[e].blockCount)};
        }
        hfs_encode_mdb(&m, h);
    }
}

// Whether writing the header now would change nothing but its write count.
bool header_unchanged(HFSVolume *v) {
    hfs_lock_guard lock(v);
    uint8_t h[sizeof v->header];
    std::memcpy(h, v->header, sizeof h);
    encode_volume_header(v, h);
    return std::memcmp(h, v->header, sizeof h) == 0;
}

} // namespace

int hfs_write_volume_header(HFSVolume *v) {
    if (!v->writable) return 0;
    if (v->journal_failed && !hfs_in_transaction(v))
        return HFS_ERROR(HFS_ERR_WRITE_VOLUME_HEADER, 0,
                         "Unable to write volume header (earlier changes could not be logged in "
                         "the journal; the volume takes no more)");
    hfs_lock_guard lock(v);
    v->info.writeCount++;
    uint8_t *h = v->header;
    encode_volume_header(v, h);
    const bool plus = hfs_is_hfs_plus(v);
    const uint32_t bytes = plus ? kHFSPlusVolumeHeaderSize : kHFSMasterDirectoryBlockSize;
    // A journal transaction carries both copies at once; in place the
    // alternate one waits until the primary one is durable.
    const bool both = hfs_journal_in_use(v);
    const uint64_t at[2] = {v->offset + 2ull * v->sector_size, hfs_alternate_header_offset(v)};
    for (uint64_t where : at) {
        if (where != at[0] && !both) {
            v->alternate_stale = true;
            break;
        }
        if (cache_write(v->cache, where, h, bytes) < 0) {
            int e = errno;
            return HFS_ERROR(HFS_ERR_WRITE_VOLUME_HEADER, 0,
                             "Unable to write volume header (errno %d, offset %llu, buffer %p, "
                             "bytes %lu)",
                             e, (unsigned long long)where, (void *)h, (unsigned long)bytes);
        }
    }
    for (HFSFile *f : v->system_files)
        if (f) f->flags &= ~HFSFF_DIRTY;
    return 0;
}

namespace {

// Writes what the volume holds in memory: open files' records, the trees,
// the journal device and the header, then flushes the cache. Without a
// journal in use, in the order a cut anywhere can leave: file data and set
// allocation bits first, then the trees group by group, then the primary
// header and last the alternate one, a barrier between each. With one, a
// journal transaction just logged (`logged`) made all of it durable, the
// header too; otherwise the device is synced. `free_busy`, in place: the
// runs released since the last durable flush are freed as soon as the trees
// that stopped naming them are durable, so that their cleared bits and the
// header with their count share the header's flush. 0 / -1.
int write_back(HFSVolume *v, bool logged = false, bool free_busy = false) {
    int result = 0;
    for (HFSFile *f = v->open_files; f; f = f->next_open)
        if ((f->flags & HFSFF_DIRTY) && hfs_flush_file_metadata(f) < 0) result = -1;
    if (hfs_in_transaction(v) || hfs_journal_in_use(v)) {
        for (int i :
             {HFS_BTREE_HOT_FILES, HFS_BTREE_ATTRIBUTES, HFS_BTREE_CATALOG, HFS_BTREE_EXTENTS})
            if (v->btrees[i] && bt_flush(v->btrees[i]) < 0) result = -1;
        if (!logged) {
            // A header written in place outside the journal must not be
            // put back by a replay of the transaction the journal still
            // names (in place already): the journal empties with this sync.
            if (!hfs_in_transaction(v) && hfs_journal_drop_applied(v, false) < 0) result = -1;
            if (hfs_journal_sync(v) < 0) result = -1;
            if (hfs_write_volume_header(v) < 0) result = -1;
        }
        if (cache_flush(v->cache) < 0) result = -1;
        return result;
    }
    if (hfs_journal_sync(v) < 0) result = -1;
    if (cache_flush(v->cache) < 0) result = -1;
    if (result == 0 && hfs_write_trees_in_order(v) < 0) result = -1;
    // Every tree write so far is behind a barrier: each record that
    // stopped naming a busy run is durable, and its bits may be cleared.
    // A replay of a transaction the journal still names must not set the
    // bits again.
    if (result == 0 && free_busy && !v->busy_runs.empty() &&
        (hfs_journal_drop_applied(v, true) < 0 || hfs_alloc_free_busy(v, true) < 0))
        result = -1;
    // A header that would change only its write count is not written again
    // (after a safe point that freed runs, the second write-back finds the
    // new count written already): its flush would cost a sync for nothing.
    // Once written since the open, so that the volume reads as changed.
    if ((v->info.writeCount == v->write_count_at_mount || !header_unchanged(v)) &&
        hfs_write_volume_header(v) < 0)
        result = -1;
    if (hfs_flush_with_headers(v) < 0) result = -1;
    return result;
}

} // namespace

int hfs_write_trees_in_order(HFSVolume *v) {
    hfs_lock_guard lock(v);
    uint32_t waves = 0;
    for (bt_tree *tree : v->btrees)
        if (tree) waves = std::max(waves, bt_plan_leaf_waves(tree));
    // One step: the trees' nodes of a group (of the leaves, one wave), then
    // a barrier when any was written.
    auto step = [&](bt_write_group group, uint32_t wave) {
        int written = 0;
        for (bt_tree *tree : v->btrees) {
            const int n = tree ? bt_flush_group(tree, group, wave) : 0;
            if (n < 0) return -1;
            written += n;
        }
        if (written && cache_flush(v->cache) < 0)
            return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
        return 0;
    };
    if (step(BT_GROUP_NEW, 0) < 0) return -1;
    for (uint32_t wave = 0; wave < waves; wave++)
        if (step(BT_GROUP_LEAVES, wave) < 0) return -1;
    if (step(BT_GROUP_LEAVES, ~0u) < 0) return -1;
    for (bt_write_group group : {BT_GROUP_INDEX, BT_GROUP_HEADER, BT_GROUP_ERASED})
        if (step(group, 0) < 0) return -1;
    return 0;
}

namespace {

// Without a journal in use, the end of a write-back is a safe point: the
// device's sync marks it, after every write of it.
int sync_safe_point(HFSVolume *v) {
    if (!v->writable || hfs_journal_in_use(v) || cache_sync(v->cache) == 0) return 0;
    return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
}

} // namespace

int hfs_sync_waiting_copies(HFSVolume *v) {
    if (v->copies_sync_failed) return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", EIO);
    if (!v->copies_not_durable || hfs_journal_in_use(v)) return 0;
    if (cache_sync(v->cache) < 0) {
        const int e = errno;
        v->copies_sync_failed = true;
        return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", e);
    }
    v->copies_not_durable = false;
    return 0;
}

int hfs_flush_with_headers(HFSVolume *v) {
    hfs_lock_guard lock(v);
    if (cache_flush(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
    if (!v->alternate_stale || !v->writable) return sync_safe_point(v);
    const uint32_t bytes =
        hfs_is_hfs_plus(v) ? kHFSPlusVolumeHeaderSize : kHFSMasterDirectoryBlockSize;
    const uint64_t at = hfs_alternate_header_offset(v);
    if (cache_write(v->cache, at, v->header, bytes) < 0)
        return HFS_ERROR(HFS_ERR_WRITE_VOLUME_HEADER, 0,
                         "Unable to write volume header (errno %d, offset %llu, buffer %p, bytes "
                         "%lu)",
                         errno, (unsigned long long)at, static_cast<void *>(v->header),
                         (unsigned long)bytes);
    v->alternate_stale = false;
    if (cache_flush(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
    return sync_safe_point(v);
}

namespace {

// Whether the volume holds nothing in memory that the disk does not have:
// no record, node, waiting bit or released run, a journal with nothing to
// put in place, and a header that would change only its write count.
bool nothing_to_write_back(HFSVolume *v) {
    if (v->journal_failed || v->loose_changes || v->alternate_stale || v->journal_named_applied ||
        !v->busy_runs.empty() || !v->pending_runs.empty())
        return false;
    if (hfs_journal_in_use(v) && v->journal_header.start != v->journal_header.end) return false;
    for (bt_tree *tree : v->btrees)
        if (tree && bt_has_dirty(tree)) return false;
    for (HFSFile *f : v->system_files)
        if (f && (f->flags & HFSFF_DIRTY)) return false;
    for (HFSFile *f = v->open_files; f; f = f->next_open)
        if (f->flags & HFSFF_DIRTY) return false;
    return header_unchanged(v);
}

} // namespace

int hfs_fs_sync(HFSVolume *v) {
    if (!v || !v->writable) return 0;
    hfs_lock_guard lock(v);
    // A transaction's writes are held back until its commit: nothing of it
    // can be made durable here.
    if (hfs_in_transaction(v))
        return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
                         "Invalid arguments (durable flush inside a transaction)");
    // Nothing to write back: no header is rewritten for it (a new write
    // count alone would cost the device a write and a sync). What the cache
    // still holds (file data copied) is written and made durable; the
    // device skips a sync with nothing written since the last one.
    if (nothing_to_write_back(v)) {
        if (hfs_journal_sync(v) < 0) return -1;
        if (cache_flush(v->cache) < 0)
            return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
        return sync_safe_point(v);
    }
    // On a journaled volume what changed since the last transaction goes
    // through the journal, never in place on its own.
    const uint64_t transactions = v->journal_transactions;
    if (hfs_commit_loose_changes(v) < 0) return -1;
    // A transaction logged just now synced the device before its header
    // named it, after every write before it: what the journal names and
    // what it does not are both durable, and the header needs no other.
    const bool logged = hfs_journal_in_use(v) && v->journal_transactions != transactions &&
                        v->journal_header.start == v->journal_header.end;
    if (write_back(v, logged, true) < 0)
        return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
    // What the journal held is in place now (one it still names while in
    // place goes with the next transaction's header).
    if (hfs_journal_empty(v) < 0) return -1;
    // Every record that stopped naming the busy runs is on the disk: they
    // may be freed and reused now (in place the write-back freed them
    // already, durable with its header). On a journaled volume their
    // cleared bits go into the cache, durable with the next flush, so that
    // no second flush is needed here.
    const bool freeing = !v->busy_runs.empty();
    // Bits cleared in place: a replay of the transaction the journal still
    // names must not set them again.
    if (freeing && hfs_journal_drop_applied(v, true) < 0) return -1;
    if (hfs_alloc_free_busy(v, true) < 0) return -1;
    if (freeing && !hfs_journal_in_use(v) && hfs_write_volume_header(v) < 0) return -1;
    return 0;
}

int hfs_fs_flush(HFSVolume *v) {
    if (!v || !v->writable) return 0;
    hfs_lock_guard lock(v);
    if (!hfs_in_transaction(v)) return hfs_fs_sync(v) < 0 ? -1 : 0;
    return write_back(v);
}

namespace {

// Flushes the volume's cache; a failure is reported, not ignored.
int flush_cache(HFSVolume *v) {
    if (cache_flush(v->cache) == 0) return 0;
    return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
}

} // namespace

int hfs_fs_close(HFSVolume *v) {
    if (!v) return 0;
    HFS_ASSERT(!v->lockcount);
    hfs_fs_lock(v);
    int result = 0;
    if (v->open_files) {
        // The hot-files tree's file is the volume's own: only another open
        // file was leaked by whoever opened it. All go now, so that their
        // records join the journal transaction below.
        bool leaked = false;
        for (const HFSFile *f = v->open_files; f && !leaked; f = f->next_open)
            leaked = f != v->hot_files_file;
        if (leaked) fsu_log("hfs: leaked files!\n");
        while (v->open_files) hfs_file_destroy(v->open_files);
    }
    if (v->writable) {
        if (hfs_commit_loose_changes(v) < 0) result = -1;
        // Trees are flushed here so that a failure is seen; closing them
        // would drop it. Changes the journal could not log are dropped.
        // In place, what the nodes name goes first, then the trees in order.
        if (!v->journal_failed && !hfs_journal_in_use(v)) {
            if (cache_flush(v->cache) < 0 || hfs_write_trees_in_order(v) < 0) result = -1;
        }
        for (int i :
             {HFS_BTREE_HOT_FILES, HFS_BTREE_ATTRIBUTES, HFS_BTREE_CATALOG, HFS_BTREE_EXTENTS})
            if (v->btrees[i] && !v->journal_failed && bt_flush(v->btrees[i]) < 0) result = -1;
    }
    // Nodes the journal could not log are dropped, never written.
    if (v->journal_failed)
        for (bt_tree *tree : v->btrees)
            if (tree) bt_invalidate_buffers(tree);
    // After the journal transaction above, which carries the hot-files
    // tree's nodes too: closing it writes what it holds.
    if (hfs_hotfiles_close(v) < 0) result = -1;
    if (close_trees(v) < 0) result = -1;
    // Blocks taken since the header was last written have their bits set
    // already: the count goes with them into this flush.
    if (v->writable && !v->journal_failed && !hfs_journal_in_use(v) && free_count_stale(v) &&
        hfs_write_volume_header(v) < 0)
        result = -1;
    if (v->writable && hfs_flush_with_headers(v) < 0) result = -1;
    if (!v->writable) (void)flush_cache(v);
    // A clean close leaves the journal empty: everything is in place. The
    // header that still names the last transaction empties with the flush
    // below (replaying it meanwhile rewrites what it put in place), unless
    // blocks are freed in place before: then at once.
    if (v->writable && result == 0 &&
        (hfs_journal_empty(v) < 0 || hfs_journal_drop_applied(v, !v->busy_runs.empty()) < 0))
        result = -1;
    hfs_journal_close(v);
    // The records that stopped naming the busy runs are on the disk now.
    if (v->writable && result == 0 && hfs_alloc_free_busy(v, false) < 0) result = -1;
    // Marked cleanly unmounted only when everything before reached the disk:
    // after a failure the volume stays marked in use, so that the next
    // writable open checks it.
    if (v->writable && result == 0 && !v->leave_in_use) {
        v->info.attributes = (v->info.attributes &
                              ~uint32_t(kHFSBootVolumeInconsistentMask | kHFSVolumeUnmountedMask)) |
                             kHFSVolumeUnmountedMask;
        if (hfs_write_volume_header(v) < 0) result = -1;
        if (hfs_flush_with_headers(v) < 0) result = -1;
    }
    v->writable = 0;
    hfs_alloc_drop(v);
    release_system_files(v);
    hfs_fs_unlock(v);
    pthread_mutex_destroy(&v->mutex);
    int saved = errno;
    cache_release(v->cache);
    errno = saved;
    v->~HFSVolume();
    std::free(v);
    return result;
}

namespace {

// Whether nothing but the trees' nodes in memory changed since the open
// marked the volume in use: no header written, no block taken or freed.
bool nothing_written(HFSVolume *v) {
    bool unchanged = v->writable && v->before_mount_kept && !v->journal_failed &&
                     v->info.writeCount == v->write_count_at_mount &&
                     v->info.freeBlocks == v->free_at_mount && v->busy_runs.empty() &&
                     v->pending_runs.empty() && !v->open_files && !hfs_in_transaction(v);
    for (HFSFile *f : v->system_files)
        if (f && (f->flags & HFSFF_DIRTY)) unchanged = false;
    return unchanged;
}

} // namespace

int hfs_fs_close_unchanged(HFSVolume *v, bool drop_unwritten_nodes) {
    if (!v) return 0;
    hfs_fs_lock(v);
    bool unchanged = nothing_written(v);
    // A writable volume keeps its dirty nodes in memory until it writes
    // them: a refused repair's nodes never reached the device, and go.
    if (unchanged && drop_unwritten_nodes)
        for (bt_tree *tree : v->btrees)
            if (tree) bt_invalidate_buffers(tree);
    for (bt_tree *tree : v->btrees)
        if (tree && bt_has_dirty(tree)) unchanged = false;
    if (unchanged &&
        cache_write(v->cache, v->offset + 2ull * v->sector_size, v->header_before_mount,
                    sizeof v->header_before_mount) >= 0 &&
        cache_write(v->cache, hfs_alternate_header_offset(v), v->alternate_before_mount,
                    sizeof v->alternate_before_mount) >= 0 &&
        cache_flush(v->cache) >= 0)
        v->writable = 0; // nothing left to write: the close only lets go
    hfs_fs_unlock(v);
    return hfs_fs_close(v);
}

int hfs_fs_close_refused(HFSVolume *v) {
    if (!v) return 0;
    hfs_fs_lock(v);
    v->leave_in_use = v->writable && !nothing_written(v);
    const bool left = v->leave_in_use;
    hfs_fs_unlock(v);
    const int rc = left ? hfs_fs_close(v) : hfs_fs_close_unchanged(v, true);
    return rc < 0 ? -1 : left ? 1 : 0;
}

void hfs_fs_lock_real(HFSVolume *v, const char *, unsigned) {
    int rc = pthread_mutex_lock(&v->mutex);
    if (rc != 0) {
        fsu_log("pthread_mutex_lock() returned %d\n", rc);
        hfs_debugger_stop();
        HFS_ASSERT(0);
    }
    v->owner = pthread_self();
    v->lockcount++;
}

void hfs_fs_unlock_real(HFSVolume *v, const char *, unsigned) {
    HFS_ASSERT_STOP(v->lockcount);
    if (--v->lockcount == 0) v->owner = pthread_t{};
    int mutex_ret = pthread_mutex_unlock(&v->mutex);
    if (mutex_ret != 0) {
        fsu_log("pthread_mutex_unlock() returned %d\n", mutex_ret);
        hfs_debugger_stop();
        HFS_ASSERT(mutex_ret == 0);
    }
}

bool hfs_fs_trylock_real(HFSVolume *v, const char *, unsigned) {
    int rc = pthread_mutex_trylock(&v->mutex);
    if (rc == EBUSY) return false;
    if (rc != 0) {
        fsu_log("pthread_mutex_lock() returned %d\n", rc);
        hfs_debugger_stop();
        HFS_ASSERT(0);
    }
    v->owner = pthread_self();
    v->lockcount++;
    return true;
}

uint32_t hfs_new_cnid(HFSVolume *v) {
    hfs_lock_guard lock(v);
    uint32_t next = v->info.nextCatalogID, result;
    if (next == 0xFFFFFFFF) {
        if (!hfs_is_hfs_plus(v)) {
            HFS_ERROR(HFS_ERR_OUT_OF_CNIDS, 0, "Out of catalog node IDs");
            return 0;
        }
        v->info.attributes |= kHFSCatalogNodeIDsReusedMask;
        result = kHFSFirstUserCatalogNodeID;
    } else {
        result = next < kHFSFirstUserCatalogNodeID ? kHFSFirstUserCatalogNodeID : next;
    }
    v->info.nextCatalogID = result + 1;
    return result;
}

int hfs_get_volume_name(HFSVolume *v, char *buffer, size_t size) {
    if (!hfs_is_hfs_plus(v)) {
        HFSMasterDirectoryBlock m;
        hfs_decode_mdb(v->header, &m);
        if (m.drVN[0] > kHFSMaxVolumeNameLength) m.drVN[0] = kHFSMaxVolumeNameLength;
        return int(pascal_to_utf8(m.drVN, buffer, size));
    }
    hfs_iterator it(hfs_catalog_first_in_folder(v, kHFSRootParentID, true));
    if (!it) {
        return HFS_ERROR(HFS_ERR_VOLUME_NAME_LOOKUP, 0,
                         "Unable to find first catalog entry in HFS(+) root folder (btree error "
                         "%d)",
                         int(bt_error(v->btrees[HFS_BTREE_CATALOG])));
    }
    int n = -1;
    {
        hfs_lock_guard lock(v);
        uint32_t kl = 0;
        const void *k = bti_key(it.get(), &kl);
        if (k && hfs_catalog_key_parent(v, k, kl) == kHFSRootParentID)
            n = hfs_catalog_key_name(v, k, kl, buffer, size);
    }
    it.reset();
    if (n < 0)
        return HFS_ERROR(HFS_ERR_VOLUME_NAME_READ, 0, "Unable to read volume name catalog entry");
    return n;
}

void hfs_set_allocate_callback(HFSVolume *v, hfs_alloc_callback callback) {
    v->allocate_callback = callback;
}
void hfs_set_release_callback(HFSVolume *v, hfs_alloc_callback callback) {
    v->release_callback = callback;
}
void hfs_set_extent_update_callback(HFSVolume *v, hfs_extent_update_callback callback,
                                    void *context) {
    v->extent_update_callback = callback;
    v->extent_update_context = context;
}
void hfs_set_alloc_callback_context(HFSVolume *v, void *context) {
    v->alloc_callback_context = context;
}
