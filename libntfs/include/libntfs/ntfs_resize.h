// Relocation of clusters that lie beyond a volume's new end.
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
