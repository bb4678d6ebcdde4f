// Resizing a volume in place, and the relocation of clusters that lie
// beyond its new end.
#pragma once

#include "libntfs/ntfs_attr.h"

#include <cstdint>

// One move: count clusters from source to destination.
struct ntfs_relocation {
    uint64_t source;
    uint64_t destination;
    uint64_t count;
};

inline constexpr uint32_t NTFS_RELOCATION_TABLE_SIZE = 16384;

// Allocates destination space for source_run (in as many runs as free space
// needs, at most capacity) and fills the table with consecutive source
// ranges. Answers the entries written; 0 with error 10 when there is no
// room, nothing then left allocated.
uint32_t ntfs_relocation_targets(ntfs_volume *volume, const ntfs_run *source_run,
                                 ntfs_relocation *table, uint32_t capacity);

// Progress of a resize: phase 0 resizing the volume, phase 1 relocating
// data; value 0 to 10000, or NTFS_PROGRESS_UNKNOWN.
typedef void (*ntfs_resize_progress)(uint32_t phase, uint32_t value, void *context);
inline constexpr uint32_t NTFS_PROGRESS_UNKNOWN = 0xFFFFFFFF;

// Resizes the volume to new_size bytes of partition (one sector stays for
// the backup boot sector). A grow expects the storage already extended; a
// shrink first moves every run that reaches past the new end. The volume stays
// open with its new size; closing it writes the boot sectors and resets
// $LogFile. 0 or -1: 12 for a size out of range (nothing written), 10 when
// there is no room (the old volume is left whole), 5 for device failures.
[[nodiscard]] int ntfs_resize(ntfs_volume *volume, uint64_t new_size, ntfs_resize_progress progress,
                              void *context);
