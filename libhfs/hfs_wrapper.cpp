/*
 * Builds a legacy HFS volume around the space for an HFS+ one: a few fixed files at the front,
 * then one extent reserved for the embedded volume. The geometry comes from
 * hfs_wrapper_compute_layout; hfs_wrapper_size searches through it for a wrapper that holds a
 * wanted embedded size, and hfs_build_wrapper calls it with the final size. The build writes the
 * MDB, bitmap and empty trees through the cache, then opens the result as an ordinary volume and
 * adds the remaining records and files through the library. The embedded volume's own contents are
 * not written here.
 */
#include "libhfs/hfs_wrapper.h"

#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/text.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_time.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_wrapper";

namespace {

enum : uint32_t {
    kErrWrapperSize = 41,
    kErrWrapperTooLarge = 42,
    kErrWrapperMdb = 44,
    kErrWrapperBitmap = 45,
    kErrWrapperExtents = 46,
    kErrWrapperCatalog = 47,
};

// Beyond this a wrapper's 16-bit block counts no longer reach the end.
constexpr uint64_t kMaxWrappedSize = 0x3FFFFC0000ull;
constexpr uint32_t kWrapperNodeSize = 512;

// The wrapper's trees get at least 1024 and 2048 bytes: a catalog of fewer
// than four 512-byte nodes cannot hold the root and the five files.
uint64_t extents_blocks(uint64_t b) {
    // Rounds up: 2 blocks when b is 512, 1 from 1024 on.
    return (1024 + b - 1) / b;
}
uint64_t catalog_blocks(uint64_t b) {
    return (2048 + b - 1) / b;
}

int always_equal(const void *, uint32_t, const void *, uint32_t, void *) {
    return 0;
}

// A length-prefixed Mac Roman name of at most 27 bytes.
void pascal_name(const char *name, uint8_t out[28]) {
    // A null or empty name becomes "untitled". Bytes of `out` after the name are not written, so
    // the caller passes a zeroed field.
    char roman[64];
    size_t n = utf8_to_mac_roman(name && *name ? name : "untitled", roman, sizeof roman);
    n = std::min<size_t>(n, kHFSMaxVolumeNameLength);
    out[0] = uint8_t(n);
    std::memcpy(out + 1, roman, n);
}

int write_sector(cache_ref cache, uint64_t at, const uint8_t *bytes) {
    return cache_write(cache, at, bytes, 512);
}

// Creates one of the wrapper's fixed files with `bytes` in `fork`.
bool make_file(HFSVolume *w, const char *name, uint32_t type, uint32_t creator, unsigned flags,
               int fork, const uint8_t *bytes, uint32_t length) {
    HFSFile *f = hfs_open_with_name(w, kHFSRootFolderID, name, "w", type, creator, flags);
    if (!f) return false;
    // An empty file skips the write, which is why `bytes` may be null then; a short write counts
    // as failure.
    bool ok = length == 0 || hfs_write(f, fork, 0, bytes, length) == int64_t(length);
    hfs_close(f);
    return ok;
}

// "Desktop DB": an empty B-tree whose comparator never orders keys.
bool make_desktop_db(HFSVolume *w, uint32_t block_size) {
    HFSFile *f = hfs_open_with_name(w, kHFSRootFolderID, "Desktop DB", "w", 0x4254464Cu /* BTFL */,
                                    0x444D4752u /* DMGR */, 0x4000u);
    if (!f) return false;
    // At least two nodes, and otherwise one wrapper block's worth: 20480 / 512 = 40. This is the
    // room the layout sets aside for the file.
    bt_tree *tree = bt_create(&hfs_btree_callbacks, f, always_equal, kWrapperNodeSize, 37, 0,
                              std::max<uint32_t>(block_size, 1024) / kWrapperNodeSize);
    bool ok = tree && bt_flush(tree) == 0;
    if (tree && bt_close(tree) < 0) ok = false;
    hfs_close(f);
    return ok;
}

// The embedded extent, owned by the bad-block file.
bool own_embedded_extent(HFSVolume *w, const hfs_wrapper_layout &l) {
    // The blocks are marked in the bitmap and also named by an extents record, so that they have
    // an owner in the wrapper's own structures.
    HFSPlusExtentDescriptor e{l.embedded_start, l.embedded_count};
    if (hfs_mark_allocated(w, &e) < 0) return false;
    HFSExtentKey k{};
    k.forkType = kHFSDataForkType;
    k.fileID = kHFSBadBlockFileID;
    HFSExtentRecord extents = {{uint16_t(l.embedded_start), uint16_t(l.embedded_count)}};
    uint8_t key[kHFSExtentKeyLength], record[kHFSExtentDensity * kHFSExtentDescriptorSize];
    hfs_encode_hfs_extent_key(&k, key);
    hfs_encode_hfs_extent_record(extents, record);
    return bt_insert_record_unsafe(w->btrees[HFS_BTREE_EXTENTS], key, sizeof key, record,
                                   sizeof record) == 0;
}

} // namespace

// The wrapper holds, in order, two boot sectors, the MDB, the bitmap from sector 3, padding, the
// allocation blocks and two closing sectors. A block size of 0 selects 4096 for the embedded
// volume or 512 for the partition. A nonzero embedded block size must be at least 512, since the
// alignment below divides by its sector count.
void hfs_wrapper_compute_layout(uint64_t size, uint32_t embedded_block_size,
                                uint32_t partition_block_size, hfs_wrapper_layout *layout) {
    const uint64_t ebs = embedded_block_size ? embedded_block_size : 4096;
    const uint64_t pbs = partition_block_size ? partition_block_size : 512;
    // The smallest multiple of ebs that reaches 512 * (size / 32 MiB + 1), which keeps size / b
    // below 65536 and so within 16 bits. For 1 GiB and ebs 4096: 4096 * (1 + 16895 / 4096) =
    // 20480, hence 52428 blocks.
    const uint64_t b = ebs * (1 + (512 * (size / 33554432) + 511) / ebs);
    const uint64_t bitmap_sectors = (((size / b) + 7) / 8 + 511) / 512;
    // Blocks ahead of the embedded volume: extents tree, catalog, Desktop DB, System's resource
    // fork and ReadMe. Keep the terms in step with the files hfs_build_wrapper creates, or these
    // no longer fit before the embedded extent.
    const uint64_t start = extents_blocks(b) + catalog_blocks(b) + std::max<uint64_t>(b, 1024) / b +
                           (b + HFS_WRAPPER_SYSTEM_RSRC_SIZE - 1) / b +
                           (b + HFS_WRAPPER_README_SIZE - 1) / b;
    const uint64_t a = ebs <= 4096 ? ebs / 512 : 8;
    // Rounds up to a multiple of a: with 13 bitmap sectors and a = 8, 16 stays 16; with 14, 17
    // becomes 24.
    uint64_t first = (bitmap_sectors + 3 + a - 1) / a * a;
    // Moves the first block so that the embedded volume starts on a partition block boundary,
    // counted from the wrapper's start. With pbs 4096 and a remainder of 1024, 6 sectors are
    // added.
    const uint64_t rem = (first * 512 + start * b) % pbs;
    if (rem) first += (pbs - rem) / 512;
    const uint64_t sectors = size / 512;
    // The test keeps the unsigned subtraction from wrapping on a tiny size; the count is then 0.
    const uint64_t count = sectors > 2 + first ? (sectors - 2 - first) / (b / 512) : 0;
    layout->embedded_start = uint16_t(start);
    layout->embedded_count = uint16_t(count > start ? count - start : 0);
    layout->first_alloc_sector = uint16_t(first);
    layout->wrapper_block_count = uint16_t(count);
    layout->wrapper_block_size = uint32_t(b);
    layout->embedded_block_size = uint32_t(ebs);
}

// Bisects wrapper sizes between the embedded size and one and a half times it. `layout` is set
// only on success, and may offer more than `embedded_bytes`.
int hfs_wrapper_size(uint64_t embedded_bytes, uint32_t embedded_block_size,
                     uint32_t partition_block_size, hfs_wrapper_layout *layout) {
    uint64_t low = embedded_bytes, high = embedded_bytes + embedded_bytes / 2;
    bool found = false;
    uint64_t best_bytes = 0;
    hfs_wrapper_layout best{};
    while (high - low > 512) {
        const uint64_t middle = low + (high - low) / 2;
        hfs_wrapper_layout l;
        hfs_wrapper_compute_layout(middle, embedded_block_size, partition_block_size, &l);
        const uint64_t got = uint64_t(l.embedded_count) * l.wrapper_block_size;
        if (got == embedded_bytes) {
            *layout = l;
            return 0;
        }
        if (got > embedded_bytes) {
            // Capacity moves in whole wrapper blocks, and the block size itself changes with the
            // volume size, so an exact match may not exist. The smallest surplus among the sizes
            // probed is kept.
            if (!found || got < best_bytes) best = l, best_bytes = got, found = true;
            high = middle;
        } else {
            low = middle;
        }
    }
    if (!found)
        return HFS_ERROR(kErrWrapperSize, 0,
                         "Unable to compute a valid wrapper volume size (size %llu)",
                         (unsigned long long)embedded_bytes);
    *layout = best;
    return 0;
}

// Can be less than the size the layout was computed from, because a tail shorter than one block is
// dropped.
uint64_t hfs_wrapper_total_size(const hfs_wrapper_layout *l) {
    return uint64_t(l->wrapper_block_size) * l->wrapper_block_count +
           uint64_t(l->first_alloc_sector) * 512 + 1024;
}

// Returns the wrapper still open for writing, for the caller to close, or null on failure. Sectors
// written before a failure are not restored.
HFSVolume *hfs_build_wrapper(cache_ref cache, uint64_t offset, uint64_t size,
                             const char *volume_name, uint32_t embedded_block_size,
                             uint32_t partition_block_size) {
    hfs_wrapper_layout l;
    hfs_wrapper_compute_layout(size, embedded_block_size, partition_block_size, &l);
    if (size > kMaxWrappedSize && !(hfs_get_options() & HFS_OPTION_UNCAPPED_WRAPPER)) {
        HFS_ERROR(kErrWrapperTooLarge, 0,
                  "File systems larger than 256GB cannot be wrapped (sector count %llu, size %u)",
                  (unsigned long long)(size / 512), 512u);
        return nullptr;
    }
    const uint32_t b = l.wrapper_block_size;
    const auto xt = uint32_t(extents_blocks(b)), ct = uint32_t(catalog_blocks(b));
    if (l.embedded_count == 0 || l.wrapper_block_count < l.embedded_start) {
        HFS_ERROR(kErrWrapperSize, 0, "Unable to compute a valid wrapper volume size (size %llu)",
                  (unsigned long long)size);
        return nullptr;
    }

    // Clears both boot sectors and the last sector; the two MDB copies go just inside them.
    uint8_t sector[512] = {};
    for (uint64_t at : {offset, offset + 512, offset + size - 512})
        if (write_sector(cache, at, sector) < 0) {
            HFS_ERROR(kErrWrapperMdb, 0, "Unable to build a new MDB on disk (errno %d)", errno);
            return nullptr;
        }

    HFSMasterDirectoryBlock m{};
    const uint32_t now = hfs_current_local_time();
    m.drSigWord = kHFSSigWord;
    m.drCrDate = m.drLsMod = now;
    m.drAtrb = kHFSVolumeUnmountedMask;
    m.drVBMSt = 3;
    m.drNmAlBlks = l.wrapper_block_count;
    m.drAlBlkSiz = b;
    m.drClpSiz = b;
    m.drAlBlSt = l.first_alloc_sector;
    m.drNxtCNID = kHFSFirstUserCatalogNodeID;
    pascal_name(volume_name, m.drVN);
    m.drWrCnt = 2;
    // The extents tree takes the first blocks and the catalog follows directly. The bitmap bits
    // and tree positions below rely on this same order.
    m.drXTClpSiz = m.drXTFlSize = xt * b;
    m.drXTExtRec[0] = {0, uint16_t(xt)};
    m.drCTClpSiz = m.drCTFlSize = ct * b;
    m.drCTExtRec[0] = {uint16_t(xt), uint16_t(ct)};
    m.drAllocPtr = uint16_t(xt + ct);
    // Only the trees are taken so far, matching the bits set below; the embedded extent is claimed
    // after the open.
    m.drFreeBks = uint16_t(l.wrapper_block_count - xt - ct);
    m.drFndrInfo[0] = 2;
    m.drFndrInfo[4] = 0x656E6300; // "enc"
    m.drEmbedSigWord = kHFSPlusSigWord;
    m.drEmbedExtent = {l.embedded_start, l.embedded_count};
    hfs_encode_mdb(&m, sector);
    for (uint64_t at : {offset + 1024, offset + size - 1024})
        if (write_sector(cache, at, sector) < 0) {
            HFS_ERROR(kErrWrapperMdb, 0, "Unable to build a new MDB on disk (errno %d)", errno);
            return nullptr;
        }

    // Every bitmap byte up to the last block's, including a last partial
    // byte that starts a sector of its own.
    const uint64_t bitmap_bytes = (uint64_t(l.wrapper_block_count) + 7) / 8;
    // The block count never exceeds the size / b used for the layout's bitmap sectors, so this
    // ends before the first allocation block.
    std::vector<uint8_t> bitmap((bitmap_bytes + 511) / 512 * 512, 0);
    // The highest bit is the lowest block: with b = 512, 2 + 4 tree blocks make the first byte
    // 0xFC.
    for (uint32_t i = 0; i < xt + ct; i++) bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
    if (cache_write(cache, offset + 3 * 512, bitmap.data(), bitmap.size()) < 0) {
        HFS_ERROR(kErrWrapperBitmap, 0,
                  "Unable to build a new allocation bitmap on disk (errno %d)", errno);
        return nullptr;
    }

    const uint64_t area = offset + uint64_t(l.first_alloc_sector) * 512;
    if (hfs_write_empty_btree(cache, area, uint64_t(xt) * b, kWrapperNodeSize, 0,
                              kHFSExtentKeyLength, 0) < 0) {
        HFS_ERROR(kErrWrapperExtents, 0,
                  "Unable to build a new extents overflow file on disk (errno %d)", errno);
        return nullptr;
    }
    if (hfs_write_empty_btree(cache, area + uint64_t(xt) * b, uint64_t(ct) * b, kWrapperNodeSize, 0,
                              37, 0) < 0) {
        HFS_ERROR(kErrWrapperCatalog, 0, "Unable to build a new catlaog file on disk (errno %d)",
                  errno);
        return nullptr;
    }

    // The open needs the MDB, bitmap and both trees in place, so it comes after all the direct
    // writes.
    HFSVolume *w = hfs_open(cache, offset, offset, size, "w");
    if (!w) return nullptr;
    // The embedded extent is claimed first, so that no file can be allocated inside it, and the
    // root folder must exist before files are created in it. The first failure stops the chain.
    bool ok = own_embedded_extent(w, l) && hfs_format_insert_root(w, m.drVN, 0, now) == 0 &&
              make_file(w, "Desktop DF", 0x4454464Cu /* DTFL */, 0x444D4752u /* DMGR */, 0x4000,
                        HFSDataFork, nullptr, 0) &&
              make_desktop_db(w, b) &&
              make_file(w, "ReadMe", 0x7474726Fu /* ttro */, 0x74747874u /* ttxt */, 0x1000,
                        HFSDataFork, hfs_wrapper_readme, HFS_WRAPPER_README_SIZE) &&
              make_file(w, "Finder", 0x464E4452u /* FNDR */, 0x4D414353u /* MACS */, 0x5100,
                        HFSDataFork, nullptr, 0) &&
              make_file(w, "System", 0x7A737973u /* zsys */, 0x4D414353u /* MACS */, 0x5100,
                        HFSRsrcFork, hfs_wrapper_system_rsrc, HFS_WRAPPER_SYSTEM_RSRC_SIZE) &&
              hfs_fs_flush(w) == 0;
    if (!ok) {
        (void)hfs_fs_close(w); // already failing
        return nullptr;
    }
    return w;
}
