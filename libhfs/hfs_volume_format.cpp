/*
 * Formats a stretch of a cache as an HFS, HFS Plus or HFSX volume and hands it back open for
 * writing. The caller's parameters are first completed and checked in place, since the size
 * computation and the layout both read the block, clump and node sizes settled there. Creation
 * then writes the raw structures (cleared ends, both header copies, empty B-trees, a blank bitmap)
 * straight through the cache. After that it opens the result as a normal volume, so that the
 * ordinary allocation and catalog code marks the used blocks and inserts the root folder and
 * journal files. Clump sizes are counted in allocation blocks, not bytes. An external journal
 * device is found through a replaceable lookup function held in a file-wide variable.
 */
#include "libhfs/hfs_volume_format.h"

#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/text.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_time.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_wrapper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_volume_format";

namespace {

// The kErr values are error codes for HFS_ERROR. kMaxTotalBlocks steers the choice of a default
// block size, and kAttributesKeyLength serves both the node size check and the header of the
// attributes tree, which have to agree.
enum : uint32_t {
    kErrCatalogClump = 57,
    kErrExtentsClump = 58,
    kErrAttributesClump = 59,
    kErrAllocationClump = 60,
    kErrJournalDevice = 162,
    kJournaledMountVersion = 0x4846534A, // 'HFSJ'
    kJournalFileType = 0x6A726E6C,       // 'jrnl'
    kMaxTotalBlocks = 0xFFFFFC00,
    kAttributesKeyLength = 266,
};

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;
// Catalog and extents clumps (MiB) of volumes of 1 GiB and more, by
// log2(size / 2 GiB).
constexpr uint32_t kClumpTable[15][2] = {{4, 4},   {6, 4},    {8, 4},    {11, 5},   {14, 5},
                                         {19, 6},  {25, 7},   {34, 8},   {45, 9},   {60, 11},
                                         {80, 14}, {107, 16}, {144, 20}, {192, 25}, {256, 32}};
// Largest single write of zeros in zero_range.
constexpr uint64_t kZeroChunk = 64 * 1024;
// Smallest buffer hfs_write_empty_btree writes with; it grows when the header and map nodes need
// more.
constexpr uint64_t kBtreeChunk = 256 * 1024;

// Looks the identifier up as a file system UUID first and as a partition UUID second. The first
// path that exists decides: the result of opening it is returned as it is, without trying the
// other directory. Null means that neither path exists.
cache_ref default_journal_device(const char *uuid) {
    for (const char *dir : {"/dev/disk/by-uuid/", "/dev/disk/by-partuuid/"}) {
        std::string path = std::string(dir) + uuid;
        if (access(path.c_str(), F_OK) == 0) return jt_fd_open(nullptr, path.c_str(), O_RDWR);
    }
    return nullptr;
}
// Never null, because the setter puts the default back when given null; setup_external_journal
// therefore calls it without a test.
hfs_journal_device_lookup_fn g_journal_device_lookup = default_journal_device;

// Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
bool is_power_of_two(uint64_t v) {
    return v && !(v & (v - 1));
}

// Default size, in allocation blocks, of a tree file; `which` is the column of kClumpTable, 0 for
// the catalog and 1 for extents (also used for attributes). For 10 GiB, size / 2 GiB is 5, which
// halves twice before reaching 1, so the row goes from 1 to 3 and the catalog gets 11 MiB, or 2816
// blocks of 4096 bytes.
uint32_t clump_blocks(int which, uint64_t size, uint32_t node_size, uint32_t block_size) {
    uint64_t bytes;
    if (size >= kGiB) {
        unsigned row = 0;
        // Row 0 stands for 1 GiB up to 2 GiB, where the quotient below would be 0.
        if (size >= 2 * kGiB) {
            row = 1;
            for (uint64_t q = size / (2 * kGiB); q > 1; q >>= 1) row++;
        }
        // Sizes beyond the table keep using its last row.
        bytes = uint64_t(kClumpTable[std::min(row, 14u)][which]) * kMiB;
    } else {
        // Small volumes give 1/128 of their size, but at least eight nodes: 512 MiB yields 4 MiB.
        bytes = std::max<uint64_t>(size / 128, uint64_t(node_size) * 8);
    }
    // Node and block sizes are both powers of two by the time this is called, so a multiple of the
    // larger is a multiple of both and the file holds whole nodes and whole blocks.
    const uint64_t unit = std::max(node_size, block_size);
    bytes = bytes / unit * unit;
    // Rounding down can reach zero when a block is larger than the eight-node minimum, for example
    // 64 KiB blocks with 4 KiB nodes on a tiny volume; the file then gets one block.
    if (!bytes) bytes = unit;
    return uint32_t(bytes / block_size);
}

// Blocks before the allocation file: they must cover the boot blocks and
// the volume header (bytes 0 to 1535), two blocks when they are 1024 bytes.
uint32_t reserved_blocks(uint32_t block_size) {
    // Rounds up: 3 blocks of 512 bytes, 2 of 1024, and 1 for anything from 2048 upwards.
    return (1536 + block_size - 1) / block_size;
}

// The clump is given in blocks, so it is turned into bytes in 64 bits before the test. One
// 512-byte block fails for a 4096-byte node, eight of them pass.
bool clump_fits(uint32_t clump, uint32_t block_size, uint32_t node_size) {
    return (uint64_t(clump) * block_size) % node_size == 0;
}

bool legacy(const hfs_plus_format_parameters *p) {
    return p->kind == HFS_FORMAT_LEGACY;
}
bool journaled(const hfs_plus_format_parameters *p) {
    return p->flags & HFS_FORMAT_JOURNAL;
}

uint32_t sector_size_of(const hfs_plus_format_parameters *p) {
    return p->partition_block_size ? p->partition_block_size : 512;
}

// Sector of a legacy volume's first allocation block.
uint32_t legacy_first_sector(uint64_t size, uint32_t block_size) {
    // Two boot sectors and the master directory block make 3, followed by a bitmap with 4096 bits
    // to the sector. With 100 MiB in 2048-byte blocks there are 51200 blocks, so 13 bitmap
    // sectors, and the first block starts at sector 16.
    return uint32_t((size / block_size + 4095) / 4096 + 3);
}

// The volume name in the chosen encoding as a Pascal string; false when it
// does not convert back to the same name.
bool legacy_name(const char *name, uint32_t encoding, uint8_t out[28]) {
    char converted[256];
    size_t n = utf8_to_encoding(name, converted, sizeof converted, encoding);
    // The length limit also keeps the length byte and the text within the 28 bytes of `out`.
    if (n == 0 || n > kHFSMaxVolumeNameLength) return false;
    out[0] = uint8_t(n);
    std::memcpy(out + 1, converted, n);
    // Converting back exposes characters the encoding cannot hold, which would otherwise be
    // altered without notice.
    char back[512];
    pascal_to_utf8_with_encoding(out, back, sizeof back, encoding);
    return std::strcmp(back, name) == 0;
}

// Reports errno, so it has to be called right after the failed cache call, before anything else
// can change it.
int write_error(uint64_t at, const void *buffer, uint64_t bytes) {
    return HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                     "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                     (unsigned long long)at, buffer, size_t(bytes));
}

int write_at(cache_ref cache, uint64_t at, const void *buffer, uint64_t bytes) {
    if (cache_write(cache, at, buffer, bytes) < 0) return write_error(at, buffer, bytes);
    return 0;
}

// Whether the cache zeroes ranges itself (an image file through its file
// system); others are given zeros in writes of the sizes below.
bool zeroes_itself(cache_ref cache) {
    return cache->fns->zero_range != nullptr;
}

// Clears a byte range of the cache, taking absolute positions. A failure part of the way through
// leaves the earlier chunks already cleared.
int zero_range(cache_ref cache, uint64_t at, uint64_t bytes) {
    if (zeroes_itself(cache)) {
        if (cache_zero_range(cache, at, bytes) < 0) return write_error(at, nullptr, bytes);
        return 0;
    }
    // One shared block of zeros, built on first use and only read afterwards.
    static const std::vector<uint8_t> zeros(kZeroChunk, 0);
    for (uint64_t done = 0; done < bytes;) {
        uint64_t n = std::min(kZeroChunk, bytes - done);
        if (write_at(cache, at + done, zeros.data(), n) < 0) return -1;
        done += n;
    }
    return 0;
}

// Boot blocks and the last sector.
int zero_ends(cache_ref cache, uint64_t offset, uint64_t size) {
    // The two ranges stop just short of the header copies: the main one begins at byte 1024, and
    // the alternate one fills the sector before the last. Clearing the ends therefore does not
    // touch either copy.
    return zero_range(cache, offset, 1024) < 0 || zero_range(cache, offset + size - 512, 512) < 0
               ? -1
               : 0;
}

// Serves legacy and HFS Plus volumes alike, since both keep the main copy at byte 1024 and the
// alternate 1024 bytes before the end of the volume.
int write_header_copies(cache_ref cache, uint64_t offset, uint64_t size, const uint8_t *sector) {
    if (write_at(cache, offset + 1024, sector, 512) < 0) return -1;
    return write_at(cache, offset + size - 1024, sector, 512);
}

// Describes a fork that lies in one piece and fills its blocks completely, with its whole size as
// the clump size. Ten blocks of 4096 bytes give a logical size of 40960. A fork with another
// length must have logicalSize set afterwards.
void set_fork(HFSPlusForkData *fork, uint32_t start, uint32_t blocks, uint32_t block_size) {
    *fork = HFSPlusForkData{};
    fork->logicalSize = uint64_t(blocks) * block_size;
    fork->clumpSize = blocks * block_size;
    fork->totalBlocks = blocks;
    fork->extents[0] = {start, blocks};
}

// Gives a fresh empty file of the root folder the run `start`, `blocks`.
bool make_journal_file(HFSVolume *v, const char *name, uint32_t start, uint32_t blocks,
                       uint64_t length, uint32_t block_size) {
    // The file is created through the ordinary catalog code, so the root folder has to exist by
    // now.
    HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, name, "w", uint32_t(kJournalFileType),
                                    uint32_t(kHFSPlusCreator), 0x5000u);
    if (!f) return false;
    // The extent is put into the fork directly instead of being allocated. That is sound only
    // because hfs_fs_create has already marked these blocks as used; unmarked, they could be
    // handed out again to another file.
    HFSPlusForkData *fork = hfs_file_fork(f, HFSDataFork);
    set_fork(fork, start, blocks, block_size);
    fork->logicalSize = length;
    // The fork was changed without going through the file functions, so the file is marked as
    // changed by hand before its metadata is flushed.
    f->flags |= HFSFF_DIRTY;
    // The result is kept rather than returned at once, so that the file is closed on failure too.
    bool ok = hfs_flush_file_metadata(f) == 0;
    hfs_close(f);
    return ok;
}

// Clears old contents from the external journal device. A journal under 1 MiB is cleared over its
// full length; otherwise the first and last 512 KiB of the device are cleared. All ranges are
// capped at the device's size.
int setup_external_journal(const hfs_plus_format_parameters *p) {
    cache_ref device = g_journal_device_lookup(p->journal_device_uuid);
    if (!device) return HFS_ERROR(kErrJournalDevice, 0, "Unable to access journal device");
    const uint64_t span = 512 * 1024;
    const uint64_t size = cache_size(device);
    int rc = 0;
    if (p->journal_size < 2 * span) {
        rc = zero_range(device, 0, std::min(p->journal_size, size));
    } else {
        rc = zero_range(device, 0, std::min(span, size));
        // The last range is counted from the end of the device, not of the journal. On a device
        // between 512 KiB and 1 MiB it overlaps the first, which merely writes some zeros twice.
        if (rc == 0 && size > span) rc = zero_range(device, size - span, span);
    }
    if (rc == 0 && cache_flush(device) < 0) rc = write_error(0, nullptr, 0);
    // The reference from the lookup function is given up here on success and failure alike, so a
    // replacement lookup must return one that the caller may release.
    cache_release(device);
    return rc;
}

// Expects parameters already completed by initialise_hfs_plus_format_parameters. The allocation
// area holds the extents tree from block 0 and the catalog right behind it; the directory block,
// the tree positions and the extent marked as used all repeat this order and must change together.
HFSVolume *create_legacy(cache_ref cache, uint64_t offset, uint64_t size,
                         const hfs_plus_format_parameters *p) {
    const uint32_t bs = p->block_size;
    const uint32_t first = legacy_first_sector(size, bs);
    const uint32_t blocks = p->total_blocks;
    // Starts out zeroed because all 28 bytes are copied into the directory block, including those
    // behind a short name. The result of the conversion needs no test, as the parameter check has
    // already refused names that fail it.
    uint8_t name[28] = {};
    legacy_name(p->volume_name, uint32_t(p->text_encoding), name);
    if (zero_ends(cache, offset, size) < 0) return nullptr;

    HFSMasterDirectoryBlock m{};
    const uint32_t now = hfs_current_local_time();
    m.drSigWord = kHFSSigWord;
    m.drCrDate = m.drLsMod = now;
    m.drAtrb = kHFSVolumeUnmountedMask;
    // The bitmap starts in sector 3, after the boot blocks and the directory block. The range
    // cleared below and legacy_first_sector count on the same place.
    m.drVBMSt = 3;
    m.drNmAlBlks = uint16_t(blocks);
    m.drAlBlkSiz = bs;
    m.drClpSiz = p->data_clump * bs;
    m.drAlBlSt = uint16_t(first);
    m.drNxtCNID = p->first_cnid;
    // All blocks count as free at first; marking the two trees after the open takes theirs off.
    m.drFreeBks = uint16_t(blocks);
    std::memcpy(m.drVN, name, sizeof name);
    m.drXTClpSiz = m.drXTFlSize = p->extents_clump * bs;
    m.drXTExtRec[0] = {0, uint16_t(p->extents_clump)};
    m.drCTClpSiz = m.drCTFlSize = p->catalog_clump * bs;
    m.drCTExtRec[0] = {uint16_t(p->extents_clump), uint16_t(p->catalog_clump)};
    m.drAllocPtr = uint16_t(p->extents_clump + p->catalog_clump);
    uint8_t sector[512] = {};
    hfs_encode_mdb(&m, sector);
    // Legacy allocation blocks are counted from this position, not from the start of the volume.
    const uint64_t area = offset + uint64_t(first) * 512;
    // The bitmap between sector 3 and the first allocation block is cleared here, so that marking
    // the trees later starts from an empty map.
    if (write_header_copies(cache, offset, size, sector) < 0 ||
        zero_range(cache, offset + 3 * 512, uint64_t(first - 3) * 512) < 0 ||
        hfs_write_empty_btree(cache, area, uint64_t(p->extents_clump) * bs, 512, 0,
                              kHFSExtentKeyLength, 0) < 0 ||
        hfs_write_empty_btree(cache, area + uint64_t(p->extents_clump) * bs,
                              uint64_t(p->catalog_clump) * bs, 512, 0, 37, 0) < 0)
        return nullptr;

    // Opening reads back what was just written, so the header and both trees have to be in place
    // first.
    HFSVolume *v = hfs_open(cache, offset, 0, size, "w");
    if (!v) return nullptr;
    v->journal_init_left = true;
    const HFSPlusExtentDescriptor trees{0, p->extents_clump + p->catalog_clump};
    // The trees' blocks are marked before the root folder goes in, so that no allocation made on
    // the way can land on them.
    if (hfs_mark_allocated(v, &trees) < 0 ||
        hfs_format_insert_root(v, name, uint32_t(p->text_encoding), now) < 0 ||
        hfs_fs_flush(v) < 0) {
        (void)hfs_fs_close(v); // already failing
        return nullptr;
    }
    return v;
}

} // namespace

// Returns the previous function so that a caller can restore it later; null selects the built-in
// search by UUID.
hfs_journal_device_lookup_fn hfs_set_journal_device_lookup(hfs_journal_device_lookup_fn fn) {
    hfs_journal_device_lookup_fn old = g_journal_device_lookup;
    g_journal_device_lookup = fn ? fn : default_journal_device;
    return old;
}

// Doubles the block size from 4096 until the block count fits under kMaxTotalBlocks. At exactly 16
// TiB, 4096-byte blocks would number 2^32, which is too many, so the result is 8192.
uint32_t hfs_default_block_size(uint64_t size) {
    uint64_t bs = 4096;
    while (size / bs > kMaxTotalBlocks) bs *= 2;
    return uint32_t(bs);
}

// Returns 1 on success and 0 on failure, unlike the functions here that return 0 or a negative
// value. A zero field asks for a default and is filled in place, while a nonzero one is checked or
// adjusted. After a failure the structure may be left partly filled.
int initialise_hfs_plus_format_parameters(uint64_t size, hfs_plus_format_parameters *p,
                                          int check_size) {
    if (!p) {
        hfs_log("null argument to initialise_hfs_plus_format_parameters()\n");
        return 0;
    }
    const bool wrap = p->flags & HFS_FORMAT_WRAPPER;
    if (p->kind >= 3) {
        hfs_log("bad filesystem type %u in hfs_fs_create()\n", p->kind);
        return 0;
    }
    if (legacy(p) && wrap) {
        hfs_log("unable to wrap legacy HFS filesystems\n");
        return 0;
    }
    if ((p->flags & HFS_FORMAT_CASE_SENSITIVE) && p->kind != HFS_FORMAT_HFSX) {
        hfs_log("case sensitive filesystems must use HFSX\n");
        return 0;
    }
    // With a wrapper, this becomes the size of the embedded volume, and the HFS Plus defaults
    // further down are worked out from it rather than from the whole partition.
    uint64_t volume_size = size;
    if (wrap) {
        if (p->kind == HFS_FORMAT_HFSX) {
            hfs_log("HFSX filesystems never have a wrapper\n");
            return 0;
        }
        if (!p->partition_block_size) {
            hfs_log("need partition block size to create wrapper\n");
            return 0;
        }
        // The layout needs a block size before the embedded size is known, so the default comes
        // from the full size. It is stored in the parameters at once, which keeps the later
        // default from choosing a different one for the smaller embedded volume.
        const uint32_t embedded = p->block_size ? p->block_size : hfs_default_block_size(size);
        hfs_wrapper_compute_layout(size, embedded, p->partition_block_size, &p->wrapper);
        volume_size = uint64_t(p->wrapper.embedded_count) * p->wrapper.wrapper_block_size;
        p->block_size = embedded;
    }
    if (journaled(p)) {
        if (legacy(p)) {
            hfs_log("unable to journal legacy HFS filesystems\n");
            return 0;
        }
        if (p->journal_size > HFS_FORMAT_MAX_JOURNAL) {
            hfs_log("journal size too large (>512MB)\n");
            return 0;
        }
    }
    // The default is a string literal, so the field must not be freed or written through
    // afterwards.
    if (!p->volume_name || !*p->volume_name) p->volume_name = "untitled";
    const size_t name_bytes = std::strlen(p->volume_name);
    if (!legacy(p) && name_bytes > kHFSPlusMaxNameLength) {
        hfs_log("volume names for HFS filesystems must be %u characters or less in length\n",
                unsigned(kHFSPlusMaxNameLength));
        return 0;
    }
    if (legacy(p)) {
        if (name_bytes > kHFSMaxVolumeNameLength) {
            hfs_log(
                "volume names for legacy HFS filesystems must be %u characters or less in length\n",
                unsigned(kHFSMaxVolumeNameLength));
            return 0;
        }
        if (size > HFS_FORMAT_MAX_LEGACY && !(hfs_get_options() & HFS_OPTION_LARGE_LEGACY)) {
            hfs_log("legacy HFS filesystems must be <= 256GB in size\n");
            return 0;
        }
    }
    if (p->first_cnid == 0) p->first_cnid = kHFSFirstUserCatalogNodeID;
    if (p->first_cnid < kHFSFirstUserCatalogNodeID) {
        hfs_log("first catalog node ID must be > %u\n", kHFSFirstUserCatalogNodeID - 1);
        return 0;
    }
    if (p->text_encoding < 0) p->text_encoding = 0; // this system's encoding is Mac Roman
    const auto encoding = uint32_t(p->text_encoding);
    // These are the values hfs_fs_create can record in the header's encoding bitmap: those below
    // 48 use their own bit, 152 uses bit 48 and 140 uses bit 49.
    if (!(encoding < 48 || encoding == 140 || encoding == 152)) {
        hfs_log("string encoding value %u out of range; must be below 48, %u or %u\n", encoding,
                152u, 140u);
        return 0;
    }
    if (legacy(p)) {
        uint8_t pascal[28];
        // Only the verdict matters here; create_legacy converts the name again and depends on this
        // test having passed.
        if (!legacy_name(p->volume_name, encoding, pascal)) {
            hfs_log("volume name \"%s\" cannot be held in text encoding %u\n", p->volume_name,
                    encoding);
            return 0;
        }
    }

    if (!legacy(p)) {
        if (!p->block_size) p->block_size = hfs_default_block_size(volume_size);
        const uint32_t bs = p->block_size;
        if (!is_power_of_two(bs) || bs < 512) {
            hfs_log("bad block size %u\n", bs);
            return 0;
        }
        // Block numbers and total_blocks are 32 bits wide, so a larger count would be cut off by
        // the cast below.
        if (volume_size / bs > 0xFFFFFFFFull) {
            hfs_log("block size %u is too small for a volume of %llu bytes\n", bs,
                    (unsigned long long)volume_size);
            return 0;
        }
        if (journaled(p)) {
            const uint32_t sector = sector_size_of(p);
            // The default size is for a journal inside the volume with no size given. A requested
            // size, or a journal on another device, goes through the adjustment for requests
            // instead.
            if (p->journal_size == 0 && !p->journal_device_uuid[0])
                p->journal_size = hfs_journal_default_size(volume_size, bs, sector);
            else
                p->journal_size = hfs_journal_size_for_request(p->journal_size, bs, sector);
        }
        // 64 KiB rounded up to whole blocks: 16 blocks of 4096 bytes, or a single block once
        // blocks reach 64 KiB.
        if (!p->data_clump) p->data_clump = (bs + 65535) / bs;
        if (!p->rsrc_clump) p->rsrc_clump = (bs + 65535) / bs;
        // Nodes of 8192 bytes are chosen only when the volume has at least 1 GiB and its blocks at
        // least 4096 bytes.
        if (!p->catalog_node_size)
            p->catalog_node_size = volume_size < kGiB || bs < 4096 ? 4096 : 8192;
        if (!p->extents_node_size) p->extents_node_size = 4096;
        if (!p->attributes_node_size) p->attributes_node_size = 4096;
        // A node must hold two of its tree's largest keys (as the B-tree
        // check asks), or a tree of long names could not be split.
        const std::pair<uint32_t, uint32_t> trees[] = {
            {p->catalog_node_size, 516},
            {p->extents_node_size, kHFSPlusExtentKeyLength},
            {p->attributes_node_size, kAttributesKeyLength}};
        // The 20 bytes are the 14-byte node descriptor and three 2-byte record offsets, and keys
        // are rounded to an even length. Two catalog keys take 2 * 516 = 1032 bytes, more than the
        // 1004 left in a 1024-byte node, so the catalog needs at least 2048. Testing for 512 first
        // keeps the subtraction from wrapping.
        for (const auto &[node, key] : trees)
            if (!is_power_of_two(node) || node < 512 || node > 32768 ||
                2 * ((key + 1) & ~1u) > node - 20) {
                hfs_log("bad B-tree node size %u\n", node);
                return 0;
            }
        // A requested clump can be judged only once the node size is settled. Clumps computed
        // below need no such test, since clump_blocks rounds them to whole nodes.
        if (p->catalog_clump && !clump_fits(p->catalog_clump, bs, p->catalog_node_size)) {
            HFS_ERROR(kErrCatalogClump, 0,
                      "Catalog file clump size must be a multiple of node size (clump size %u, "
                      "node size %u)",
                      p->catalog_clump, p->catalog_node_size);
            return 0;
        }
        if (p->extents_clump && !clump_fits(p->extents_clump, bs, p->extents_node_size)) {
            HFS_ERROR(kErrExtentsClump, 0,
                      "Extents file clump size must be a multiple of node size (clump size %u, "
                      "node size %u)",
                      p->extents_clump, p->extents_node_size);
            return 0;
        }
        if (!p->catalog_clump)
            p->catalog_clump = clump_blocks(0, volume_size, p->catalog_node_size, bs);
        if (!p->extents_clump)
            p->extents_clump = clump_blocks(1, volume_size, p->extents_node_size, bs);
        if (p->attributes_clump && !clump_fits(p->attributes_clump, bs, p->attributes_node_size)) {
            HFS_ERROR(kErrAttributesClump, 0,
                      "Attribute file clump size must be a multiple of node size (clump size %u, "
                      "node size %u)",
                      p->attributes_clump, p->attributes_node_size);
            return 0;
        }
        // Readers such as libfshfs refuse a volume without an attributes
        // B-tree: a fresh volume gets one sized like its extents file.
        if (!p->attributes_clump)
            p->attributes_clump = clump_blocks(1, volume_size, p->attributes_node_size, bs);
        p->total_blocks = uint32_t(volume_size / bs);
        // One bit for each block, rounded up to bytes and then to blocks. A 10 GiB volume with
        // 4096-byte blocks has 2621440 blocks, needing 327680 bytes or 80 blocks of bitmap.
        const uint64_t bitmap_bytes = (uint64_t(p->total_blocks) + 7) / 8;
        const auto minimum = std::max<uint32_t>(1, uint32_t((bitmap_bytes + bs - 1) / bs));
        if (!p->allocation_clump) p->allocation_clump = minimum;
        // Can fail only for a size the caller asked for, as the default is the minimum itself.
        if (p->allocation_clump < minimum) {
            HFS_ERROR(kErrAllocationClump, 0,
                      "Allocation bitmap clump size too small (clump size %u blocks, minimum %u "
                      "blocks)",
                      p->allocation_clump, minimum);
            return 0;
        }
    } else {
        // Adds 512 bytes to the block for each full 32 MiB, which keeps the count within 16 bits.
        // 100 MiB gives 3 * 512 + 512 = 2048 bytes and 51200 blocks. Unlike HFS Plus, the result
        // need not be a power of two.
        if (!p->block_size) p->block_size = uint32_t((size / (32 * kMiB)) * 512 + 512);
        const uint32_t bs = p->block_size;
        // The directory block stores block counts and numbers in 16 bits.
        if (bs % 512 || size / bs > 0xFFFF) {
            hfs_log("bad block size %u for a legacy HFS filesystem of %llu bytes\n", bs,
                    (unsigned long long)size);
            return 0;
        }
        const uint32_t clump = bs > 256 * 1024 ? 1 : 4;
        if (!p->data_clump) p->data_clump = clump;
        if (!p->rsrc_clump) p->rsrc_clump = clump;
        // Both trees get 1/128 of the volume, at most 1 MiB, or four blocks on a volume of 64 KiB
        // or less. For 100 MiB that is 819200 bytes, or 400 blocks of 2048 bytes.
        uint64_t base = size > 64 * 1024 ? std::min<uint64_t>(size / 128, kMiB) : 4ull * bs;
        // With blocks of 1 MiB or more, one block is enough for each tree.
        if (bs >= kMiB) base = bs;
        const uint64_t unit = std::max<uint32_t>(bs, 512);
        base = base / unit * unit;
        if (!base) base = unit;
        if (!p->catalog_clump) p->catalog_clump = uint32_t(base / bs);
        if (!p->extents_clump) p->extents_clump = uint32_t(base / bs);
        p->catalog_node_size = p->extents_node_size = 512;
        // Sets aside the sectors before the first allocation block and the last 1024 bytes, which
        // hold the alternate directory block and the final sector. For 100 MiB with 2048-byte
        // blocks this is 9216 bytes, leaving 51195 blocks.
        const uint64_t head = uint64_t(legacy_first_sector(size, bs)) * 512 + 1024;
        p->total_blocks = size > head ? uint32_t((size - head) / bs) : 0;
    }
    // The search for the smallest size turns this off, because it starts from sizes far too small
    // to pass.
    if (check_size) {
        const int64_t needed = hfs_fs_compute_format_size(size, p);
        if (needed < 0) return 0;
        if (uint64_t(needed) > size) {
            hfs_log("not enough space for the filesystem (%llu bytes needed, %llu available)\n",
                    (unsigned long long)needed, (unsigned long long)size);
            return 0;
        }
    }
    return 1;
}

int hfs_check_format_parameters(uint64_t size, hfs_plus_format_parameters *p) {
    return initialise_hfs_plus_format_parameters(size, p, 1);
}

// Bytes taken by the structures of an empty volume. The parameters must have been completed first,
// since zero fields are counted as zero rather than given defaults. Returns -1 on failure.
int64_t hfs_fs_compute_format_size(uint64_t size, const hfs_plus_format_parameters *p) {
    (void)size;
    if (!p) {
        hfs_log("null argument to hfs_fs_compute_format_size ()\n");
        return -1;
    }
    const uint64_t bs = p->block_size;
    if (legacy(p)) {
        const uint64_t blocks = uint64_t(p->catalog_clump) + p->extents_clump;
        // Counts bitmap bits for the two trees' blocks alone, so the result is a lower bound for
        // the volume and not its actual layout.
        const uint64_t bitmap_sectors = (blocks + 4095) / 4096;
        return int64_t((3 + bitmap_sectors) * 512 + blocks * bs + 1024);
    }
    // The constant stands for the reserved blocks at the front and the tail at the end. With
    // 512-byte blocks, 3 + 2 matches the three reserved and two last blocks of hfs_fs_create
    // exactly; with larger blocks the sum is one more than the layout takes.
    uint64_t blocks = uint64_t(p->catalog_clump) + p->allocation_clump + p->extents_clump +
                      p->attributes_clump + 3;
    if (bs == 512) blocks += 2;
    if (bs == 1024) blocks += 1; // a second reserved block
    // The extra block holds the journal info block.
    if (journaled(p)) blocks += p->journal_size / bs + 1;
    uint64_t bytes = blocks * bs;
    if (p->flags & HFS_FORMAT_WRAPPER) {
        if (!p->partition_block_size) {
            hfs_log("need partition block size to create wrapper\n");
            return -1;
        }
        const hfs_wrapper_layout &w = p->wrapper;
        // Adds the wrapper's share: the sectors before its first allocation block, its blocks
        // before the embedded volume, and 1024 bytes at its end.
        bytes +=
            (uint64_t(w.wrapper_block_size) / 512 * w.embedded_start + w.first_alloc_sector) * 512 +
            1024;
    }
    return int64_t(bytes);
}

// Searches for a size that needs exactly itself. Default clumps depend on the volume size, so each
// step completes the parameters for the current size and takes the resulting need as the next one,
// until the two agree.
int64_t hfs_fs_compute_minimum_format_size(const hfs_plus_format_parameters *params) {
    if (!params) {
        hfs_log("null argument to hfs_fs_compute_minimum_format_size ()\n");
        return -1;
    }
    uint64_t size = 1;
    // The limit ends a search that keeps moving between sizes.
    for (int step = 0; step < 64; step++) {
        // A fresh copy each time: defaults chosen for one size would otherwise count as requests
        // at the next, and the caller's structure must stay unchanged.
        hfs_plus_format_parameters p = *params;
        if (!initialise_hfs_plus_format_parameters(size, &p, 0)) return -1;
        const int64_t needed = hfs_fs_compute_format_size(size, &p);
        if (needed < 0) return -1;
        if (uint64_t(needed) == size) return needed;
        size = uint64_t(needed);
    }
    hfs_log("the minimum filesystem size does not settle\n");
    return -1;
}

// Writes a tree with no records: a header node, any map nodes right behind it, and zeros up to the
// last whole node. The position is absolute in the cache and file_bytes is the full length of the
// tree file.
int hfs_write_empty_btree(cache_ref cache, uint64_t position, uint64_t file_bytes,
                          uint32_t node_size, uint32_t attributes, uint32_t max_key_length,
                          uint8_t key_compare_type) {
    if (!cache || node_size < 512 || node_size > 32768 || file_bytes < node_size) {
        hfs_log("bad arguments to hfs_write_empty_btree()\n");
        return -1;
    }
    const uint64_t total = file_bytes / node_size;
    // The map record in the header node runs from byte 248 to 8 bytes before the end, so a
    // 4096-byte node tracks 3840 * 8 = 30720 nodes itself.
    const uint64_t header_bits = (uint64_t(node_size) - 256) * 8;
    // A map node loses 20 bytes to its descriptor and offsets; with 4096 bytes that leaves 32608
    // bits. A tree of 40000 such nodes exceeds the header's map by 9280 and so needs one map node.
    const uint64_t per_map_node = (uint64_t(node_size) * 8 - 160) & ~uint64_t(31);
    const uint64_t map_nodes =
        total > header_bits ? (total - header_bits + per_map_node - 1) / per_map_node : 0;
    // The second test matters because the used bits of all map nodes are set in the header node's
    // own map, which must have room for them.
    if (map_nodes >= total || map_nodes >= header_bits) {
        hfs_log("B-tree of %llu nodes too large for its node size %u\n", (unsigned long long)total,
                node_size);
        return -1;
    }
    // Everything the header and map nodes do not cover is zero.
    std::vector<uint8_t> chunk(std::max<uint64_t>(kBtreeChunk, node_size * (map_nodes + 1)), 0);
    uint8_t *node = chunk.data();
    bt_write_descriptor(node, {map_nodes ? 1u : 0u, 0, kBTHeaderNode, 0, 3, 0});
    BTHeaderRec h{};
    h.nodeSize = uint16_t(node_size);
    h.maxKeyLength = uint16_t(max_key_length);
    h.totalNodes = uint32_t(total);
    // The header node and the map nodes are in use from the start.
    h.freeNodes = uint32_t(total - 1 - map_nodes);
    h.clumpSize = uint32_t(file_bytes);
    h.keyCompareType = key_compare_type;
    h.attributes = attributes;
    bt_encode_header(h, node + BT_NODE_DESCRIPTOR_SIZE);
    // Marks node 0 and the map nodes as used, highest bit first. With one map node the first byte
    // becomes 0xC0.
    for (uint64_t n = 0; n <= map_nodes; n++) node[248 + n / 8] |= uint8_t(0x80 >> (n % 8));
    auto put_offset = [&](uint8_t *at, uint32_t slot, uint32_t value) {
        bt_write_record_offset(at, node_size, slot, uint16_t(value));
    };
    // Three records follow the 14-byte descriptor: the header record, the user data record at 120
    // and the map at 248. The fourth offset marks the start of free space, which is also where the
    // four 2-byte offsets begin.
    put_offset(node, 0, 14);
    put_offset(node, 1, 120);
    put_offset(node, 2, 248);
    put_offset(node, 3, node_size - 8);
    // Each map node links to the next one and the last links to 0; the header node's own link
    // starts the chain at node 1.
    for (uint64_t m = 1; m <= map_nodes; m++) {
        uint8_t *map = node + m * node_size;
        bt_write_descriptor(map, {m < map_nodes ? uint32_t(m + 1) : 0u, 0, kBTMapNode, 0, 1, 0});
        put_offset(map, 0, 14);
        // Ends the map record 6 bytes before the end of the node, which gives it node_size - 20
        // bytes, the number per_map_node is based on.
        put_offset(map, 1, node_size - 6);
    }
    const uint64_t bytes = total * node_size;
    // A cache that zeroes ranges itself is given only the header and map
    // nodes.
    const uint64_t written =
        zeroes_itself(cache) ? std::min(bytes, node_size * (map_nodes + 1)) : bytes;
    for (uint64_t done = 0; done < written;) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), written - done);
        if (write_at(cache, position + done, chunk.data(), n) < 0) return -1;
        // From the second write on, the same buffer supplies only zeros.
        if (done == 0) std::memset(chunk.data(), 0, chunk.size());
        done += n;
    }
    if (written < bytes && cache_zero_range(cache, position + written, bytes - written) < 0)
        return write_error(position + written, nullptr, bytes - written);
    return 0;
}

// Adds the two catalog records of the root folder: the folder itself, keyed by its parent and
// name, and the thread, keyed by the folder's own ID. The type behind `name` depends on the
// volume: a UTF-8 C string for HFS Plus and HFSX, a Pascal string already in the volume's encoding
// for legacy HFS, where `encoding` is not used.
int hfs_format_insert_root(HFSVolume *v, const void *name, uint32_t encoding, uint32_t date) {
    bt_tree *cat = v->btrees[HFS_BTREE_CATALOG];
    uint8_t key[6 + 2 * kHFSPlusMaxNameLength], tkey[6 + 2 * kHFSPlusMaxNameLength];
    uint8_t folder[kHFSPlusFolderRecordSize] = {};
    uint8_t thread[kHFSPlusThreadRecordMinSize + 2 * kHFSPlusMaxNameLength] = {};
    uint32_t kl, fl, tl;
    if (hfs_is_hfs_plus(v)) {
        kl = hfs_make_catalog_key(v, key, kHFSRootParentID, static_cast<const char *>(name));
        HFSPlusCatalogFolder f{};
        f.recordType = kHFSPlusFolderRecord;
        // Only HFSX volumes get the flag saying that the folder keeps a count of its subfolders.
        if (v->info.signature == kHFSXSigWord) f.flags = kHFSHasFolderCountMask;
        f.folderID = kHFSRootFolderID;
        f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = date;
        f.permissions.fileMode = 0x41ED; // folder, 0755
        f.textEncoding = encoding;
        fl = uint32_t(hfs_encode_catalog_folder(&f, folder));
        // The thread names the root's parent and name, as its key does.
        HFSPlusCatalogKey k;
        HFSPlusCatalogThread t{};
        t.recordType = kHFSPlusFolderThreadRecord;
        if (hfs_decode_catalog_key(key, kl, &k)) {
            t.parentID = k.parentID;
            t.nodeName = k.nodeName;
        }
        tl = uint32_t(hfs_encode_catalog_thread(&t, thread));
    } else {
        const auto *pascal = static_cast<const uint8_t *>(name);
        HFSCatalogKey k{};
        k.parentID = kHFSRootParentID;
        // Copies the length byte together with the text; the length must fit the record's name
        // field, which legacy_name ensures for create_legacy.
        std::memcpy(k.nodeName, pascal, 1 + pascal[0]);
        kl = uint32_t(hfs_encode_hfs_catalog_key(&k, key));
        HFSCatalogFolder f{};
        f.recordType = kHFSFolderRecord;
        f.folderID = kHFSRootFolderID;
        f.createDate = f.modifyDate = date;
        fl = uint32_t(hfs_encode_hfs_catalog_folder(&f, folder));
        HFSCatalogThread t{};
        t.recordType = kHFSFolderThreadRecord;
        t.parentID = kHFSRootParentID;
        std::memcpy(t.nodeName, pascal, 1 + pascal[0]);
        tl = uint32_t(hfs_encode_hfs_catalog_thread(&t, thread));
    }
    const uint32_t tkl = hfs_make_thread_key(v, tkey, kHFSRootFolderID);
    // A key length of zero means that no key could be built, so nothing is inserted in that case.
    if (!kl || !tkl || bt_insert_record_unsafe(cat, key, kl, folder, fl) < 0 ||
        bt_insert_record_unsafe(cat, tkey, tkl, thread, tl) < 0)
        return HFS_ERROR(HFS_ERR_WRITE_DATA, 0, "Unable to create the root folder");
    return 0;
}

// Returns the new volume open for writing, to be closed by the caller, or null. `p` is completed
// in place, so the caller can read the chosen sizes from it afterwards. A failure after writing
// has begun leaves a partly formatted range behind.
HFSVolume *hfs_fs_create(cache_ref cache, uint64_t offset, uint64_t size,
                         hfs_plus_format_parameters *p) {
    if (!cache || !p) {
        hfs_log("null arguments to hfs_fs_create()\n");
        return nullptr;
    }
    // The volume is a whole number of 512-byte sectors, so that its
    // alternate header lies where every reader looks for it (1024 bytes
    // before the end of the last whole sector); a tail of a partial sector
    // stays outside it.
    size -= size % 512;
    if (offset % 512) {
        HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
                  "Invalid arguments (volume offset %llu is not a whole number of sectors)",
                  (unsigned long long)offset);
        return nullptr;
    }
    if (!hfs_check_format_parameters(size, p)) return nullptr;
    const uint64_t device = cache_size(cache);
    // The first comparison catches a sum that wraps around 64 bits. A cache that reports size 0 is
    // not held to any limit.
    if (offset + size < offset || (device && offset + size > device)) {
        HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
                  "Invalid arguments (volume at %llu of %llu bytes ends beyond the device's %llu "
                  "bytes)",
                  (unsigned long long)offset, (unsigned long long)size, (unsigned long long)device);
        return nullptr;
    }
    if (legacy(p)) return create_legacy(cache, offset, size, p);

    uint64_t voff = offset, vsize = size, partition = 0;
    // The wrapper is built and closed before the embedded volume is touched. From here on voff and
    // vsize describe the embedded volume, while `partition` keeps the start of the whole.
    if (p->flags & HFS_FORMAT_WRAPPER) {
        HFSVolume *w = hfs_build_wrapper(cache, offset, size, p->volume_name, p->block_size,
                                         p->partition_block_size);
        if (!w) return nullptr;
        if (hfs_fs_close(w) < 0) return nullptr;
        voff = offset + uint64_t(p->wrapper.first_alloc_sector) * 512 +
               uint64_t(p->wrapper.embedded_start) * p->wrapper.wrapper_block_size;
        vsize = uint64_t(p->wrapper.embedded_count) * p->wrapper.wrapper_block_size;
        partition = offset;
    }
    const uint32_t bs = p->block_size;
    const uint32_t total = uint32_t(vsize / bs);
    const bool journal = journaled(p);
    // The alternate header and the last sector fill the final 1024 bytes: two blocks of 512 bytes,
    // or part of a single larger one.
    const uint32_t reserved = reserved_blocks(bs), tail = bs == 512 ? 2 : 1;
    // Order on disk: reserved blocks, bitmap, journal info block and journal if there is one, then
    // extents, catalog and attributes. For 10 GiB with 4096-byte blocks, default sizes and no
    // journal, the bitmap starts at block 1, extents at 81, catalog at 1361 and attributes at
    // 4177, and `end` is 5457.
    const uint32_t alloc_start = reserved;
    const uint32_t info_block = journal ? alloc_start + p->allocation_clump : 0;
    const auto journal_blocks = uint32_t(journal ? p->journal_size / bs : 0);
    const uint32_t extents_start =
        alloc_start + p->allocation_clump + (journal ? 1 + journal_blocks : 0);
    const uint32_t catalog_start = extents_start + p->extents_clump;
    const uint32_t attributes_start = catalog_start + p->catalog_clump;
    const uint32_t end = attributes_start + p->attributes_clump;
    // Compares with the blocks really available in the volume, which inside a wrapper are fewer
    // than the given size suggests. The sum is formed in 64 bits so that it cannot wrap.
    if (uint64_t(end) + tail > total) {
        hfs_log("not enough space for the filesystem (%u blocks needed, %u available)\n",
                end + tail, total);
        return nullptr;
    }
    if (zero_ends(cache, voff, vsize) < 0) return nullptr;

    HFSPlusVolumeHeader h{};
    const bool hfsx = p->kind == HFS_FORMAT_HFSX;
    h.signature = hfsx ? kHFSXSigWord : kHFSPlusSigWord;
    h.version = hfsx ? kHFSXVersion : kHFSPlusVersion;
    h.attributes =
        0x80000000u | kHFSVolumeUnmountedMask | (journal ? uint32_t(kHFSVolumeJournaledMask) : 0u);
    h.lastMountedVersion = journal ? kJournaledMountVersion : HFS_MOUNTED_VERSION;
    h.journalInfoBlock = info_block;
    // HFS Plus keeps the volume's creation date in local time and its other dates in UTC, hence
    // the two clocks.
    h.createDate = hfs_current_local_time();
    h.modifyDate = h.backupDate = h.checkedDate = hfs_current_time();
    h.blockSize = bs;
    h.totalBlocks = total;
    // The free count starts at the total: marking the used blocks below
    // brings it down to what the bitmap says.
    h.freeBlocks = total;
    const uint64_t used = uint64_t(p->catalog_clump) + reserved + p->allocation_clump +
                          p->extents_clump + p->attributes_clump + 2 +
                          (journal ? journal_blocks + 1 : 0);
    const uint64_t free_after = total > used ? total - used : 0;
    // The search for free blocks starts behind the trees, and ten catalog clumps further on if
    // more than that is free. In the 10 GiB example that is 5457 + 28160 = 33617.
    h.nextAllocation = end;
    if (free_after > 10ull * p->catalog_clump) h.nextAllocation += 10 * p->catalog_clump;
    h.rsrcClumpSize = p->rsrc_clump * bs;
    h.dataClumpSize = p->data_clump * bs;
    h.nextCatalogID = p->first_cnid;
    const auto encoding = uint32_t(p->text_encoding);
    // Bit 0, Mac Roman, is set whatever encoding was chosen.
    h.encodingsBitmap = 1;
    if (encoding < 48) h.encodingsBitmap |= 1ull << encoding;
    if (encoding == 152) h.encodingsBitmap |= 1ull << 48;
    if (encoding == 140) h.encodingsBitmap |= 1ull << 49;
    set_fork(&h.allocationFile, alloc_start, p->allocation_clump, bs);
    set_fork(&h.extentsFile, extents_start, p->extents_clump, bs);
    set_fork(&h.catalogFile, catalog_start, p->catalog_clump, bs);
    set_fork(&h.attributesFile, attributes_start, p->attributes_clump, bs);
    uint8_t sector[512] = {};
    hfs_encode_plus_volume_header(&h, sector);
    // A first version with all blocks free, needed so that the volume can be opened; it is written
    // again once the blocks are marked.
    if (write_header_copies(cache, voff, vsize, sector) < 0) return nullptr;

    // Decides the comparison recorded in the catalog's header, by which names are later ordered
    // and looked up.
    const bool binary = p->flags & HFS_FORMAT_CASE_SENSITIVE;
    if (hfs_write_empty_btree(cache, voff + uint64_t(catalog_start) * bs,
                              uint64_t(p->catalog_clump) * bs, p->catalog_node_size, 6, 516,
                              binary ? kHFSBinaryCompare : kHFSCaseFolding) < 0 ||
        hfs_write_empty_btree(cache, voff + uint64_t(extents_start) * bs,
                              uint64_t(p->extents_clump) * bs, p->extents_node_size, 2,
                              kHFSPlusExtentKeyLength, 0) < 0 ||
        hfs_write_empty_btree(cache, voff + uint64_t(attributes_start) * bs,
                              uint64_t(p->attributes_clump) * bs, p->attributes_node_size, 6,
                              kAttributesKeyLength, 0) < 0)
        return nullptr;

    if (journal) {
        JournalInfoBlock info{};
        if (p->journal_device_uuid[0]) {
            // The flag tells whoever mounts the volume to set up the journal, so no journal header
            // is written here.
            info.flags = kJIJournalNeedInitMask;
            // The length is capped one short of the field, so an identifier that fills it without
            // a terminator is not read past its end.
            std::memcpy(info.ext_jnl_uuid, p->journal_device_uuid,
                        strnlen(p->journal_device_uuid, sizeof p->journal_device_uuid - 1));
            if (setup_external_journal(p) < 0) return nullptr;
        } else {
            info.flags = kJIJournalInFSMask | kJIJournalNeedInitMask;
        }
        // The journal starts in the block after the info block. The offset is in bytes from the
        // start of this volume, not of the device, so voff is not added.
        info.offset = uint64_t(info_block + 1) * bs;
        info.size = p->journal_size;
        uint8_t jib[512] = {};
        hfs_encode_journal_info_block(&info, jib);
        if (write_at(cache, voff + uint64_t(info_block) * bs, jib, sizeof jib) < 0) return nullptr;
    }
    // The bitmap starts empty.
    if (zero_range(cache, voff + uint64_t(alloc_start) * bs, uint64_t(p->allocation_clump) * bs) <
        0)
        return nullptr;

    // The bitmap, both headers and all three trees must be on the cache by now, since opening
    // reads them.
    HFSVolume *v = hfs_open(cache, voff, partition, vsize, "w");
    if (!v) return nullptr;
    v->journal_init_left = true;
    // The first run covers everything from the reserved blocks to the end of the attributes tree,
    // journal included; the second covers the alternate header's blocks.
    const HFSPlusExtentDescriptor head{0, end}, last{total - tail, tail};
    // Blocks are marked before the root folder is inserted, so that nothing can be allocated on
    // top of the structures, and the header is rewritten with the lowered free count.
    bool ok = hfs_mark_allocated(v, &head) == 0 && hfs_mark_allocated(v, &last) == 0 &&
              hfs_write_volume_header(v) == 0 &&
              hfs_format_insert_root(v, p->volume_name, encoding, hfs_current_time()) == 0;
    // Comes last because the files go into the root folder and take over blocks that the first
    // marked run already covers.
    if (ok && journal)
        ok =
            make_journal_file(v, ".journal", info_block + 1, journal_blocks, p->journal_size, bs) &&
            make_journal_file(v, ".journal_info_block", info_block, 1, bs, bs);
    if (!ok || hfs_fs_flush(v) < 0) {
        (void)hfs_fs_close(v); // already failing
        return nullptr;
    }
    return v;
}
