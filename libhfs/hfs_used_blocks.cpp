/*
 * Works out which allocation blocks of an HFS or HFS+ volume are in use and presents that as a
 * bitmap or as runs of device sectors. The bitmap comes from the allocation file or is rebuilt
 * from the extents of the system files; for an HFS+ volume inside an HFS wrapper it describes the
 * embedded volume. The run map instead covers the device from sector 0, joining wrapper and
 * embedded bitmaps as a list of regions. Its create call comes first, then next and prev move one
 * shared position through the used runs, and its free call releases the bitmaps the regions point
 * into.
 */
#include "libhfs/hfs_used_blocks.h"

#include "hfs_volume_internal.h"

#include "libfsutils/bit_runs.h"
#include "libfsutils/fsu_alloc.h"
#include "libfsutils/used_bitmap.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_used_blocks";

namespace {

// Reads the first (blocks + 7) / 8 bytes of the allocation file.
uint8_t *read_bitmap(HFSVolume *v) {
    // Widened to 64 bits before adding 7, so a block count near the 32-bit limit cannot wrap; 9
    // blocks give 2 bytes.
    const uint64_t bytes = (uint64_t(v->info.num_blks) + 7) / 8;
    // At least one byte is asked for, so that a null result means lack of memory even on a volume
    // of no blocks.
    auto *bits = static_cast<uint8_t *>(std::calloc(bytes ? bytes : 1, 1));
    if (!bits) {
        HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        return nullptr;
    }
    HFSFile *alloc = v->system_files[HFS_SYS_ALLOCATION];
    // A short read counts as failure too, since the unread tail would stay zero and pass for free
    // blocks.
    if (bytes && (!alloc || hfs_read(alloc, HFSDataFork, 0, bits, bytes) != int64_t(bytes))) {
        std::free(bits);
        if (alloc) HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        return nullptr;
    }
    return bits;
}

// Marks a range as used, cut to the volume: with 100 blocks, start 98 and count 5 mark only 98 and
// 99. The start is tested first because blocks - start would otherwise wrap.
void set_blocks(uint8_t *bits, uint32_t blocks, uint64_t start, uint64_t count) {
    if (start >= blocks) return;
    bitmap_set_range(bits, start, std::min<uint64_t>(count, blocks - start));
}

// Marks the blocks of both forks; a null file succeeds with nothing marked. On -1 some bits may be
// set already, and the caller discards the bitmap.
int mark_file(HFSVolume *v, HFSFile *f, uint8_t *bits) {
    if (!f) return 0;
    for (int fork : {HFSDataFork, HFSRsrcFork}) {
        std::vector<HFSPlusExtentDescriptor> list(4096);
        uint32_t count = uint32_t(list.size());
        if (hfs_extents(f, fork, list.data(), &count) < 0) return -1;
        // A count above the capacity means the list was too short: it grows to that count and the
        // extents are fetched again.
        if (count > list.size()) {
            list.resize(count);
            if (hfs_extents(f, fork, list.data(), &count) < 0) return -1;
        }
        // The second bound keeps the loop inside the list should the repeated call report still
        // more extents.
        for (uint32_t i = 0; i < count && i < list.size(); i++)
            set_blocks(bits, v->info.num_blks, list[i].startBlock, list[i].blockCount);
    }
    return 0;
}

// Bitmap from the system files alone.
uint8_t *metadata_bitmap(HFSVolume *v) {
    const uint32_t blocks = v->info.num_blks, bs = v->info.blk_size;
    const uint64_t bytes = (uint64_t(blocks) + 7) / 8;
    auto *bits = static_cast<uint8_t *>(std::calloc(bytes ? bytes : 1, 1));
    if (!bits) {
        HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        return nullptr;
    }
    // 1536 bytes rounded up to whole blocks, marked at both ends of the volume: 3 blocks of 512
    // bytes, or 1 block of 4096.
    const uint32_t edge = (1536 + bs - 1) / bs;
    set_blocks(bits, blocks, 0, edge);
    // When the volume is no larger than the edge the range starts at 0, and set_blocks cuts it to
    // size.
    set_blocks(bits, blocks, blocks > edge ? blocks - edge : 0, edge);
    for (unsigned i : {HFS_SYS_ALLOCATION, HFS_SYS_CATALOG, HFS_SYS_EXTENTS, HFS_SYS_ATTRIBUTES,
                       HFS_SYS_BAD_BLOCKS}) {
        if (mark_file(v, v->system_files[i], bits) < 0) {
            std::free(bits);
            return nullptr;
        }
    }
    if (v->hot_files_file && mark_file(v, v->hot_files_file, bits) < 0) {
        std::free(bits);
        return nullptr;
    }
    if (hfs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask)) {
        const uint64_t offset = v->journal_info_block.offset, size = v->journal_info_block.size;
        set_blocks(bits, blocks, v->info.journalInfoBlock, 1);
        // The start rounds down and the end rounds up, so partly covered blocks count. With
        // 4096-byte blocks, offset 8192 and size 10000 give first 2 and end 5, marking blocks 2 to
        // 4.
        const uint64_t first = offset / bs, end = (offset + size + bs - 1) / bs;
        if (end > first) set_blocks(bits, blocks, first, end - first);
    }
    return bits;
}

} // namespace

// Releases the bitmap but not the struct, which belongs to the caller. The pointer is cleared, so
// a second call does nothing.
void hfs_used_bitmap_free(hfs_used_bitmap_result *r) {
    if (!r) return;
    std::free(r->bitmap);
    r->bitmap = nullptr;
}

// Fills the caller's struct; on success the caller owns the bitmap and releases it with
// hfs_used_bitmap_free. On -1 the bitmap is null, though other fields may be filled.
int hfs_used_bitmap(HFSVolume *volume, hfs_used_bitmap_result *out, uint32_t flags) {
    std::memset(out, 0, sizeof *out);
    HFSVolume *v = volume;
    uint32_t first_sector = 0;
    if (hfs_is_wrapped(volume)) {
        HFSMasterDirectoryBlock m;
        hfs_decode_mdb(volume->header, &m);
        v = hfs_open_embedded(volume, "r");
        if (!v) return -1;
        first_sector = uint32_t(uint64_t(m.drEmbedExtent.startBlock) * volume->info.blk_size /
                                    volume->sector_size +
                                m.drAlBlSt);
    } else if (!hfs_is_hfs_plus(volume)) {
        first_sector = volume->info.legacy_alblst;
    }
    // What is needed from v is copied out and the bitmap built before the close below, which frees
    // an embedded volume.
    out->first_sector = first_sector;
    out->blocks = v->info.num_blks;
    out->free_blocks = v->info.freeBlocks;
    out->block_size = v->info.blk_size;
    out->sector_size = v->sector_size;
    out->length = uint32_t((uint64_t(v->info.num_blks) + 7) / 8);
    out->bitmap = (flags & HFS_USED_FROM_METADATA) ? metadata_bitmap(v) : read_bitmap(v);
    if (v != volume) (void)hfs_fs_close(v); // opened read-only: closing writes nothing
    return out->bitmap ? 0 : -1;
}

// Same bitmap in the form of used_bitmap, with positions in 512-byte sectors. On failure the
// output stays empty.
int hfs_used_bitmap(HFSVolume *volume, used_bitmap *out, uint32_t flags) {
    *out = used_bitmap{};
    hfs_used_bitmap_result r;
    if (hfs_used_bitmap(volume, &r, flags) < 0) return -1;
    // Where allocation block 0 lies, in bytes: drAlBlSt counts 512-byte
    // sectors whatever the device's sector size.
    uint64_t first = 0;
    if (hfs_is_wrapped(volume)) {
        HFSMasterDirectoryBlock m;
        hfs_decode_mdb(volume->header, &m);
        // With startBlock 10, 4096-byte wrapper blocks and drAlBlSt 16 this is 40960 + 8192 =
        // 49152 bytes, stored below as offset 96.
        first = uint64_t(m.drEmbedExtent.startBlock) * volume->info.blk_size +
                uint64_t(m.drAlBlSt) * 512;
    } else if (!hfs_is_hfs_plus(volume)) {
        first = uint64_t(volume->info.legacy_alblst) * 512;
    }
    // Rounded up to a multiple of 8 bytes and never less than 8: a length of 13 gives 16, a length
    // of 0 gives 8.
    const uint64_t bytes = std::max<uint64_t>((uint64_t(r.length) + 7) / 8 * 8, 8);
    auto *bits = static_cast<uint8_t *>(fsu_calloc(bytes));
    if (!bits) {
        hfs_used_bitmap_free(&r);
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    // The bits are copied because r's buffer holds only r.length bytes and comes from std::calloc;
    // it is freed once copied.
    std::memcpy(bits, r.bitmap, r.length);
    hfs_used_bitmap_free(&r);
    out->offset = first / 512;
    out->sectorSize = 512;
    out->blockSize = r.block_size;
    out->length = r.blocks;
    out->bitmap = bits;
    out->bitmap_bytes = bytes;
    out->free = r.free_blocks;
    return 0;
}

// ---- Sector-run map ---------------------------------------------------------

namespace {

// One stretch of the device: either wholly used (bits null) or blocks
// [first_block, first_block + blocks) of a bitmap, each `spb` sectors, the
// first at sector `sector`.
struct Region {
    uint64_t sector;
    // Cut at the end of the device by hfs_used_run_map_create, so it may be less than blocks *
    // spb, or 0.
    uint64_t sectors;
    const uint8_t *bits;
    // Index of the region's first bit in the bitmap; not 0 for the wrapper blocks that follow the
    // embedded volume.
    uint64_t first_block;
    uint64_t blocks;
    uint64_t spb;
};

} // namespace

struct hfs_used_run_map {
    int kind; // 0 legacy HFS, 5 bare HFS+, 1 wrapped
    uint64_t free_sectors;
    // Sector the next search starts from, shared by both directions.
    uint64_t position;
    uint64_t total_sectors;
    uint32_t sector_size;
    // Both bitmaps are owned here and the regions only borrow them; inner stays null unless the
    // volume is wrapped.
    uint8_t *outer;
    uint8_t *inner;
    // Kept in ascending sector order: the searches return the first hit they meet, without
    // comparing regions.
    std::vector<Region> regions;
};

namespace {

uint64_t region_end(const Region &r) {
    return r.sector + r.sectors;
}

// The first used run at or after `pos`.
bool find_forward(const hfs_used_run_map *m, uint64_t pos, uint64_t *start, uint64_t *end) {
    for (const Region &r : m->regions) {
        if (region_end(r) <= pos) continue;
        if (!r.bits) {
            *start = std::max(pos, r.sector);
            *end = region_end(r);
            return true;
        }
        // A position inside a block rounds up to the following one: with 8 sectors per block, 4
        // sectors into the region gives block 1.
        uint64_t b = pos > r.sector ? (pos - r.sector + r.spb - 1) / r.spb : 0;
        const uint64_t last = r.first_block + r.blocks;
        // From here b indexes the bitmap, whose highest bit in each byte is the lowest block. In a
        // region at sector 100 with 8 sectors per block, a first byte of 0x30 means blocks 2 and
        // 3, giving sectors 116 up to 132.
        b += r.first_block;
        while (b < last && !(r.bits[b / 8] & (0x80 >> (b % 8)))) b++;
        if (b >= last) continue;
        // The run ends with its region at the latest, so used stretches that touch across two
        // regions come back as two runs.
        uint64_t e = b;
        while (e < last && (r.bits[e / 8] & (0x80 >> (e % 8)))) e++;
        *start = r.sector + (b - r.first_block) * r.spb;
        *end = std::min(region_end(r), r.sector + (e - r.first_block) * r.spb);
        return true;
    }
    return false;
}

// The last used run ending at or before `pos`.
bool find_backward(const hfs_used_run_map *m, uint64_t pos, uint64_t *start, uint64_t *end) {
    for (auto i = m->regions.rbegin(); i != m->regions.rend(); ++i) {
        const Region &r = *i;
        if (r.sector >= pos) continue;
        if (!r.bits) {
            *start = r.sector;
            *end = std::min(pos, region_end(r));
            return true;
        }
        const uint64_t limit = std::min(pos, region_end(r));
        // Rounds down, leaving out a block only partly before pos. In a region at sector 100 with
        // 8 sectors per block, pos 132 gives block 4 as the exclusive end, while pos 130 gives 3.
        uint64_t e = r.first_block + std::min(r.blocks, (limit - r.sector) / r.spb);
        while (e > r.first_block && !(r.bits[(e - 1) / 8] & (0x80 >> ((e - 1) % 8)))) e--;
        // No used block before pos in this region, so the search goes on to the one before it.
        if (e == r.first_block) continue;
        uint64_t b = e;
        while (b > r.first_block && (r.bits[(b - 1) / 8] & (0x80 >> ((b - 1) % 8)))) b--;
        *start = r.sector + (b - r.first_block) * r.spb;
        *end = std::min(region_end(r), r.sector + (e - r.first_block) * r.spb);
        return true;
    }
    return false;
}

} // namespace

hfs_used_run_map *hfs_used_run_map_create(HFSVolume *v) {
    // Value-initialised, so both bitmap pointers start null and hfs_used_run_map_free can undo a
    // half-built map.
    auto *m = new (std::nothrow) hfs_used_run_map();
    if (!m) {
        HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        return nullptr;
    }
    const uint32_t ss = v->sector_size;
    m->sector_size = ss;
    m->total_sectors = v->length / ss;
    m->outer = read_bitmap(v);
    if (!m->outer) {
        delete m;
        return nullptr;
    }
    // Divides evenly, as hfs_decode_volume_header refuses a block size that is not a multiple of
    // the sector size.
    const uint64_t spb = v->info.blk_size / ss;
    m->free_sectors = uint64_t(v->info.freeBlocks) * v->info.blk_size / ss;
    if (hfs_is_hfs_plus(v)) {
        m->kind = 5;
        m->regions.push_back(
            {0, uint64_t(v->info.num_blks) * spb, m->outer, 0, v->info.num_blks, spb});
    } else {
        const uint64_t alloc = v->info.legacy_alblst;
        // The sectors before allocation block 0 have no bits in the bitmap, so they are entered as
        // wholly used.
        m->regions.push_back({0, alloc, nullptr, 0, 0, 1});
        if (!hfs_is_wrapped(v)) {
            m->kind = 0;
            m->regions.push_back(
                {alloc, uint64_t(v->info.num_blks) * spb, m->outer, 0, v->info.num_blks, spb});
        } else {
            m->kind = 1;
            HFSMasterDirectoryBlock mdb;
            hfs_decode_mdb(v->header, &mdb);
            HFSVolume *inner = hfs_open_embedded(v, "r");
            if (!inner) {
                hfs_used_run_map_free(m);
                return nullptr;
            }
            m->inner = read_bitmap(inner);
            const uint64_t ispb = inner->info.blk_size / ss;
            const uint32_t iblocks = inner->info.num_blks;
            // Adds the embedded volume's free space to the wrapper's own. These figures must be
            // taken before the close, which frees inner.
            m->free_sectors += uint64_t(inner->info.freeBlocks) * inner->info.blk_size / ss;
            (void)hfs_fs_close(inner); // opened read-only: closing writes nothing
            // Tested only after the close, so that the embedded volume is let go on failure too.
            if (!m->inner) {
                hfs_used_run_map_free(m);
                return nullptr;
            }
            // The wrapper's bitmap is split around the embedded extent, whose place the inner
            // bitmap takes. With alloc 16, spb 8, es 2, ec 100 and 110 wrapper blocks, the regions
            // start at sector 16 for blocks 0 and 1, 32 for the embedded volume and 832 for blocks
            // 102 to 109.
            const uint64_t es = mdb.drEmbedExtent.startBlock, ec = mdb.drEmbedExtent.blockCount;
            // Capped so that a start block beyond the wrapper cannot lead the searches past the
            // end of its bitmap.
            const uint64_t eblocks = std::min<uint64_t>(es, v->info.num_blks);
            m->regions.push_back({alloc, eblocks * spb, m->outer, 0, eblocks, spb});
            const uint64_t isector = alloc + es * spb;
            m->regions.push_back({isector, uint64_t(iblocks) * ispb, m->inner, 0, iblocks, ispb});
            if (es + ec < v->info.num_blks)
                m->regions.push_back({alloc + (es + ec) * spb, (v->info.num_blks - es - ec) * spb,
                                      m->outer, es + ec, v->info.num_blks - es - ec, spb});
        }
    }
    // Nothing lies past the device.
    for (Region &r : m->regions) {
        // Compared first because the subtraction below would wrap. Only the sector count is cut;
        // the searches still scan the region's blocks and limit the run with region_end.
        if (r.sector >= m->total_sectors)
            r.sectors = 0;
        else
            r.sectors = std::min(r.sectors, m->total_sectors - r.sector);
    }
    return m;
}

void hfs_used_run_map_free(hfs_used_run_map *m) {
    if (!m) return;
    std::free(m->outer);
    std::free(m->inner);
    delete m;
}

// Taken from the free counts in the volume headers, not counted from the bitmaps.
uint64_t hfs_used_run_map_free_sectors(const hfs_used_run_map *m) {
    return m->free_sectors;
}

void hfs_used_run_map_rewind(hfs_used_run_map *m) {
    m->position = 0;
}

// Prepares for walking backwards with hfs_used_run_map_prev.
void hfs_used_run_map_rewind_end(hfs_used_run_map *m) {
    m->position = m->total_sectors;
}

void hfs_used_run_map_next(hfs_used_run_map *m, uint64_t *start, uint64_t *count) {
    uint64_t s = 0, e = 0;
    // A region cut to nothing yields an end not past its start, which also means no more runs. The
    // caller sees a count of 0 and the position stays put.
    if (!find_forward(m, m->position, &s, &e) || e <= s) {
        *start = m->position;
        *count = 0;
        return;
    }
    *start = s;
    *count = e - s;
    // Moves to the run's end, so the following call cannot return the same run; a call to prev
    // would look back from here.
    m->position = e;
}

void hfs_used_run_map_prev(hfs_used_run_map *m, uint64_t *start, uint64_t *count) {
    uint64_t s = 0, e = 0;
    if (!find_backward(m, m->position, &s, &e) || e <= s) {
        *start = m->position;
        *count = 0;
        return;
    }
    *start = s;
    *count = e - s;
    // Moves to the run's start, from where a further call finds the run before it.
    m->position = s;
}
