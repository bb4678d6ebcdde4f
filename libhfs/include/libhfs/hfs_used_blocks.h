// Which parts of a volume are in use, for code that copies or resizes a
// volume without looking at its files: a per-block bitmap, and a map of
// used sector runs walked forwards or backwards.
#pragma once

#include <cstdint>

struct HFSVolume;

// For a wrapped volume every value describes the embedded HFS+ volume, and
// first_sector is its allocation area's sector in the wrapper's device; 0
// for a bare HFS+ volume, the first allocation sector for legacy HFS.
struct hfs_used_bitmap_result {
    uint32_t first_sector;
    uint8_t *bitmap; // malloc'ed, one bit per block, most significant first
    uint32_t length; // (blocks + 7) / 8
    uint32_t blocks;
    uint32_t free_blocks;
    uint32_t block_size;
    uint32_t sector_size;
};

enum : uint32_t {
    HFS_USED_FROM_METADATA = 1, // system files only, not the allocation file
};

// Fills `out` with the used-block bitmap: read from the allocation file, or
// with HFS_USED_FROM_METADATA rebuilt from the system files' extents. 0, or
// -1 with the bitmap freed and cleared.
[[nodiscard]] int hfs_used_bitmap(HFSVolume *volume, hfs_used_bitmap_result *out, uint32_t flags);
void hfs_used_bitmap_free(hfs_used_bitmap_result *result);

struct used_bitmap;
// The same bits in the partition layer's record (libfsutils/used_bitmap.h):
// the bits from fsu_calloc (rounded up to whole 64-bit words), `offset` the
// first allocation block's place in the partition in 512-byte sectors (the
// embedded volume's allocation area for a wrapper, drAlBlSt for legacy
// HFS). Everything in front of it is the caller's to copy. 0, or -1 with
// the record cleared.
[[nodiscard]] int hfs_used_bitmap(HFSVolume *volume, used_bitmap *out, uint32_t flags);

struct hfs_used_run_map;

// Null on failure. The map holds copies of the bitmaps, not the volume.
hfs_used_run_map *hfs_used_run_map_create(HFSVolume *volume);
void hfs_used_run_map_free(hfs_used_run_map *map);
uint64_t hfs_used_run_map_free_sectors(const hfs_used_run_map *map);
void hfs_used_run_map_rewind(hfs_used_run_map *map);
void hfs_used_run_map_rewind_end(hfs_used_run_map *map);
// The next used run (forwards or backwards) in sectors; count 0 at the end.
void hfs_used_run_map_next(hfs_used_run_map *map, uint64_t *start, uint64_t *count);
void hfs_used_run_map_prev(hfs_used_run_map *map, uint64_t *start, uint64_t *count);
