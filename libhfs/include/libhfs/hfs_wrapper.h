// The HFS wrapper: a small legacy HFS volume whose allocation area holds an
// HFS+ volume as one extent (drEmbedExtent), which legacy systems see as bad
// blocks. Layout of a wrapper of `size` bytes:
//
//   sector 0-1   boot blocks (zero)
//   sector 2     MDB (again 1024 bytes before the end)
//   sector 3..   allocation bitmap
//   drAlBlSt     wrapper block 0: extents file, catalog file, desktop files,
//                ReadMe, Finder, System
//   embedded     the HFS+ volume, `embedded_count` wrapper blocks from
//                `embedded_start`, at a multiple of the partition block size
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>

struct HFSVolume;

struct hfs_wrapper_layout {
    uint16_t embedded_start;      // first wrapper block of the HFS+ volume
    uint16_t embedded_count;      // wrapper blocks of the HFS+ volume
    uint16_t first_alloc_sector;  // drAlBlSt, 512-byte sectors
    uint16_t wrapper_block_count; // drNmAlBlks
    uint32_t wrapper_block_size;  // drAlBlkSiz
    uint32_t embedded_block_size; // the HFS+ volume's block size
};

// Sizes of the wrapper's fixed files.
inline constexpr uint32_t HFS_WRAPPER_SYSTEM_RSRC_SIZE = 22233;
inline constexpr uint32_t HFS_WRAPPER_README_SIZE = 586;
// The fixed contents (assets compiled into the library).
extern const unsigned char hfs_wrapper_readme[HFS_WRAPPER_README_SIZE];
extern const unsigned char hfs_wrapper_system_rsrc[HFS_WRAPPER_SYSTEM_RSRC_SIZE];

// The layout of a wrapper of `size` bytes; an embedded count of 0 when `size`
// is too small to hold an embedded volume.
void hfs_wrapper_compute_layout(uint64_t size, uint32_t embedded_block_size,
                                uint32_t partition_block_size, hfs_wrapper_layout *layout);
// The smallest layout whose embedded volume holds at least `embedded_bytes`;
// 0, or -1 with error 41.
[[nodiscard]] int hfs_wrapper_size(uint64_t embedded_bytes, uint32_t embedded_block_size,
                                   uint32_t partition_block_size, hfs_wrapper_layout *layout);
// Bytes a wrapper of this layout spans.
uint64_t hfs_wrapper_total_size(const hfs_wrapper_layout *layout);
// Writes a fresh wrapper of `size` bytes at `offset` around the space of an
// embedded volume (which it does not touch) and answers it open with mode
// "w", or null.
HFSVolume *hfs_build_wrapper(cache_ref cache, uint64_t offset, uint64_t size,
                             const char *volume_name, uint32_t embedded_block_size,
                             uint32_t partition_block_size);
