// The file allocation table of an open volume, held in memory: the whole
// first FAT for FAT12 and FAT16, 64 direct-mapped pages of 16384 entries for
// FAT32. Entry values are given in the FAT32 range whatever the type.
#pragma once

#include "libfat/fat_volume.h"
#include "libfsutils/used_bitmap.h"

#include <cstdint>

inline constexpr uint32_t FAT_FREE = 0;
inline constexpr uint32_t FAT_BAD = 0x0FFFFFF7;
inline constexpr uint32_t FAT_END = 0x0FFFFFFF; // what the library writes; 0x0FFFFFF8 up all end

inline bool fat_is_end(uint32_t value) {
    return value >= 0x0FFFFFF8;
}

fatbuf *fatbuf_create(fat_volume *volume);
void fatbuf_destroy(fatbuf *buffer);
[[nodiscard]] int fatbuf_flush(fatbuf *buffer);
[[nodiscard]] int fatbuf_flush_and_drop(fatbuf *buffer);

// Without the buffer's lock (for callers that hold it) and with it. A cluster
// out of range, or an entry that cannot be read, reads as FAT_BAD.
uint32_t fatbuf_get(fatbuf *buffer, uint32_t cluster);
[[nodiscard]] int fatbuf_set(fatbuf *buffer, uint32_t cluster, uint32_t value);
uint32_t fatbuf_get_locked(fatbuf *buffer, uint32_t cluster);
[[nodiscard]] int fatbuf_set_locked(fatbuf *buffer, uint32_t cluster, uint32_t value);
void fatbuf_lock(fatbuf *buffer);
void fatbuf_unlock(fatbuf *buffer);

// One contiguous stretch of a chain: start cluster in the low 32 bits, the
// number of clusters in the high 32 bits; `next` gets the entry that ended it.
uint64_t fat_chain_run(fatbuf *buffer, uint32_t cluster, uint32_t *next);
inline uint32_t fat_run_start(uint64_t run) {
    return static_cast<uint32_t>(run);
}
inline uint32_t fat_run_length(uint64_t run) {
    return static_cast<uint32_t>(run >> 32);
}

[[nodiscard]] int fat_free_chain(fatbuf *buffer, uint32_t cluster);
[[nodiscard]] int fat_free_chain_locked(fatbuf *buffer, uint32_t cluster);
// First cluster of a new chain of `count` clusters, FAT_END on failure.
// `limit` (exclusive) of 0 means the end of the volume.
uint32_t fat_alloc_chain(fatbuf *buffer, uint32_t start, uint32_t count, uint32_t limit);

// Fills `bitmap` (cluster 2 is bit 0). With a cluster from 2 on, answers the
// used clusters that are not bad from it to the end; otherwise 0. -1 on
// failure, with nothing allocated.
[[nodiscard]] int64_t fat_fs_used_bitmap(fat_volume *volume, used_bitmap *bitmap, uint32_t cluster);

// Answers nonzero to go on.
typedef int (*fat_progress_fn)(uint64_t done, uint64_t total, void *context);
// FAT32 only: counts the free clusters into the volume's free count and
// answers it, or -1.
[[nodiscard]] int64_t fat32_compute_free(fat_volume *volume, fat_progress_fn progress,
                                         void *context);
