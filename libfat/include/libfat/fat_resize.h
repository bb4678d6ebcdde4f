// Resizing FAT16 and FAT32 volumes in place: the type, the reserved sectors
// and the first FAT's start stay; the FATs grow or shrink with the cluster
// count, so the other FAT copies, the FAT16 root directory and the data area
// move. Shrinking first moves the used clusters past the new end below it.
#pragma once

#include "libfat/fat_create.h"
#include "libfat/fat_table.h"
#include "libfat/fat_volume.h"

#include <cstdint>

// Phases of a resize, each announced with value 0; values run to 10000.
enum : int {
    FAT_RESIZE_RELOCATE = 0, // used clusters from beyond the new end
    FAT_RESIZE_DATA = 1,     // the data area
    FAT_RESIZE_FATS = 2,     // FAT copies 2 to N
    FAT_RESIZE_ZERO = 3,     // new FAT entries (growing)
};
typedef void (*fat_resize_progress_fn)(int phase, uint32_t value, void *context);

// New size in bytes. Answers the volume, or null with the last error set and
// the volume freed without anything more written (do not close it).
fat_volume *fat_fs_resize(fat_volume *volume, uint64_t new_size, fat_resize_progress_fn progress,
                          void *context);
uint64_t fat_fs_compute_maximum_size(fat_volume *volume);
// Bytes, 0 when it cannot tell. On FAT32 with an unknown free count, a set
// `skip` flag is cleared and 0 answered at once instead of counting.
uint64_t fat_fs_compute_minimum_size(fat_volume *volume, uint8_t *skip, fat_progress_fn progress,
                                     void *context);
[[nodiscard]] int fat_fs_get_parameters(fat_volume *volume, fat_format_parameters *parameters);
