// New FAT16 and FAT32 volumes, and the geometry a volume of a given size
// takes: sector size, type, cluster size, cluster count and FAT size. FAT12
// volumes are never created.
#pragma once

#include "libfat/fat_volume.h"

#include <cstdint>

// The format and geometry record (its layout is the object layer's opaque
// value "{fat_format_parameters=[12c]iIII[9c]QIIIIII}").
struct fat_format_parameters {
    char label[12];               // zero-terminated
    int32_t type;                 // FAT16 or FAT32
    uint32_t sectors_per_cluster; // 0 on input: choose
    uint32_t cluster_count;
    uint32_t fat_count;        // 2 when computed
    char oem_name[9];          // "MSWIN4.1" when computed
    uint64_t data_offset;      // bytes, of the first data sector
    uint32_t bytes_per_sector; // 0 on input: the disk's block size
    uint32_t free_clusters;    // of the new volume
    uint32_t total_sectors;
    uint32_t root_dir_sectors;
    uint32_t reserved_sectors;
    uint32_t sectors_per_fat;
};

// Smallest and largest cluster counts the library gives each type: 16
// clusters inside the type boundaries.
inline constexpr uint32_t FAT16_MIN_CLUSTERS = 4101;
inline constexpr uint32_t FAT16_MAX_CLUSTERS = 65508;
inline constexpr uint32_t FAT32_MIN_CLUSTERS = 65541;
inline constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF0;

// Cluster count and sectors per FAT from total, reserved and root directory
// sectors, number of FATs, cluster and sector size and type: 0 when the
// count fits the type, -2 too small, -1 too large (the record then holds the
// largest count and its FAT size, or the arguments are unusable: error 4).
[[nodiscard]] int fat_fs_compute_clusters(fat_format_parameters *parameters);
// Completes the record for a volume of `size` bytes; 0 or -1.
[[nodiscard]] int fat_fs_compute_layout(uint64_t size, fat_format_parameters *parameters);
// Formats the volume at byte `offset` of `cache` and answers it open, or
// null. The boot sector, its backup and FSInfo reach the disk at close.
fat_volume *fat_fs_create(cache_ref cache, uint64_t offset, uint64_t size,
                          fat_format_parameters *parameters);
// The cluster sizes in bytes, ascending, that a volume of `size` bytes may
// use; `count` holds the list's capacity on entry and the number on return.
[[nodiscard]] int fat_fs_allowed_cluster_sizes(uint64_t size, uint32_t sector_size, uint32_t *list,
                                               uint32_t *count);
