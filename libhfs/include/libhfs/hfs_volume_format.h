// Making new HFS+, HFSX and legacy HFS volumes, bare or inside an HFS
// wrapper, journaled or not, and sizing them in advance.
//
// The caller fills an `hfs_plus_format_parameters` (zero fields take their
// defaults), `initialise_hfs_plus_format_parameters` checks and completes it,
// and `hfs_fs_create` writes the volume. Layout of a new HFS+ volume, in
// allocation blocks:
//
//   0            boot blocks and volume header (blocks 0-2 for 512-byte blocks)
//   ...          allocation file (its clump)
//   ...          journal info block and journal, when journaled
//   ...          extents file, then catalog file (their clumps)
//   last         alternate volume header (the last 2 blocks for 512-byte blocks)
#pragma once

#include "libfsutils/cache.h"
#include "libhfs/hfs_wrapper.h"

#include <cstdint>

struct HFSVolume;

enum : uint32_t {
    HFS_FORMAT_HFS_PLUS = 0,
    HFS_FORMAT_HFSX = 1,
    HFS_FORMAT_LEGACY = 2,
};

// hfs_plus_format_parameters::flags
enum : uint32_t {
    HFS_FORMAT_WRAPPER = 0x1,
    HFS_FORMAT_JOURNAL = 0x2,
    HFS_FORMAT_CASE_SENSITIVE = 0x8,
};

// Option mask bit: legacy HFS volumes may exceed 256 GiB.
inline constexpr uint32_t HFS_OPTION_LARGE_LEGACY = 1;

// Largest journal the format makes, and the largest legacy volume.
inline constexpr uint64_t HFS_FORMAT_MAX_JOURNAL = 0x20000000;
inline constexpr uint64_t HFS_FORMAT_MAX_LEGACY = 0x4000000000ull;

struct hfs_plus_format_parameters {
    uint32_t kind;
    uint32_t flags;
    uint32_t block_size;   // bytes
    uint32_t total_blocks; // computed
    // Clump sizes in allocation blocks.
    uint32_t attributes_clump;
    uint32_t allocation_clump;
    uint32_t catalog_clump;
    uint32_t data_clump;
    uint32_t extents_clump;
    uint32_t rsrc_clump;
    // Node sizes in bytes.
    uint32_t attributes_node_size;
    uint32_t catalog_node_size;
    uint32_t extents_node_size;
    uint64_t journal_size;      // bytes
    hfs_wrapper_layout wrapper; // computed
    uint32_t first_cnid;
    const char *volume_name; // UTF-8; null or empty: "untitled"
    int32_t text_encoding;   // negative: the system's encoding
    uint32_t partition_block_size;
    char journal_device_uuid[37]; // empty: the journal lies inside the volume
};

// The default block size for a volume of `size` bytes.
uint32_t hfs_default_block_size(uint64_t size);
// Checks the parameters and fills every zero field; 1 valid, 0 invalid
// (after a log line or an error entry). With `check_size` the volume they
// describe must fit in `size` bytes.
[[nodiscard]] int initialise_hfs_plus_format_parameters(uint64_t size,
                                                        hfs_plus_format_parameters *params,
                                                        int check_size);
[[nodiscard]] int hfs_check_format_parameters(uint64_t size, hfs_plus_format_parameters *params);
// Bytes a volume of these (initialised) parameters needs; -1 for null.
[[nodiscard]] int64_t hfs_fs_compute_format_size(uint64_t size,
                                                 const hfs_plus_format_parameters *params);
// The smallest size the parameters fit, or -1.
[[nodiscard]] int64_t hfs_fs_compute_minimum_format_size(const hfs_plus_format_parameters *params);
// Makes the volume at `offset` (size bytes, cut to whole 512-byte sectors;
// the offset must be one) of `cache`; answers it open with mode "w", or null.
HFSVolume *hfs_fs_create(cache_ref cache, uint64_t offset, uint64_t size,
                         hfs_plus_format_parameters *params);

// Finds the device of an external journal by UUID; replaceable by tests.
typedef cache_ref (*hfs_journal_device_lookup_fn)(const char *uuid);
hfs_journal_device_lookup_fn hfs_set_journal_device_lookup(hfs_journal_device_lookup_fn fn);
