// FAT12, FAT16 and FAT32 volumes inside a cache: opening, the parsed boot
// sector, writing the boot sector and FSInfo back, and the library's
// last-error word.
//
// Results are 0 (or a count) on success and -1 (or null) on failure, with the
// reason in fat_last_error() (the calling thread's newest code) and, with its
// message, in the calling thread's error ring (fsu_error.h, module "libfat").
// Diagnostics are single lines through the log hook (fsu_log.h) that begin
// "FAT: ".
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>

struct fat_volume;
struct fatbuf;

// The type follows from the cluster count: below 4085 FAT12, below 65525
// FAT16, otherwise FAT32.
enum : int { FAT12 = 1, FAT16 = 2, FAT32 = 3 };

// Codes of the last-error word.
enum : int {
    FAT_ERR_INCONSISTENT = 1, // bad boot sector field, corrupt directory or chain
    FAT_ERR_IO = 2,           // disk read or write failed
    FAT_ERR_NO_SPACE = 3,     // not enough free space for the requested size
    FAT_ERR_INTERNAL = 4,     // internal error or bad argument
    FAT_ERR_FULL = 5,         // no free cluster left
    FAT_ERR_NO_MEMORY = 6,
    FAT_ERR_TOO_MANY_CLUSTERS = 7,
};

inline constexpr uint32_t FAT_UNKNOWN = 0xFFFFFFFF; // free count or next-free hint not known

// The parsed boot sector, in this order; read-only for callers.
struct fat_info {
    uint32_t bytes_per_sector;
    uint32_t sectors_per_cluster;
    uint32_t reserved_sectors;
    uint32_t fat_count;
    uint32_t root_entries;
    uint32_t total_sectors;
    uint32_t media;
    uint32_t sectors_per_fat;
    uint32_t sectors_per_track;
    uint32_t heads;
    uint32_t hidden_sectors;
    uint32_t drive_number;
    uint32_t reserved;
    uint32_t serial;
    uint32_t fat32_flags;
    uint32_t fat32_version;
    uint32_t root_cluster;
    uint32_t fsinfo_sector;
    uint32_t backup_boot_sector;
    uint32_t free_clusters; // FAT_UNKNOWN when not known
    uint32_t next_free;     // FAT_UNKNOWN when none
    char oem_name[9];
    char label[12];
    char fs_type[9];
    uint32_t root_dir_sectors;
    uint32_t cluster_count;
    uint32_t first_data_sector;
};

// Opens the volume at byte `offset` of `cache` over `size` bytes; mode "w"
// marks it writable. The volume holds its own reference on the cache (the
// caller keeps and releases its own). Null on failure, with the reason in
// fat_last_error(); a boot sector whose sector count exceeds `size` is
// refused.
fat_volume *fat_fs_open(cache_ref cache, uint64_t offset, uint64_t size, const char *mode);
// Flushes the table, writes the boot sector and FSInfo when changed and frees
// the volume, its open file and folder handles and its cache reference:
// neither the volume nor those handles may be used or freed afterwards. -1
// when any write failed (the volume is freed all the same).
[[nodiscard]] int fat_fs_close(fat_volume *volume);
// Frees the volume as fat_fs_close does, without writing. Call one of the two
// once per volume, never both.
void fat_fs_free(fat_volume *volume);
[[nodiscard]] int fat_fs_write_boot_sector(fat_volume *volume);
[[nodiscard]] int fat_fs_write_fsinfo(fat_volume *volume);

[[nodiscard]] int fat_fs_type(const fat_volume *volume);
const fat_info *fat_fs_info(const fat_volume *volume);
uint64_t fat_fs_data_offset(const fat_volume *volume);
uint32_t fat_fs_cluster_count(const fat_volume *volume);
fatbuf *fat_fs_table(fat_volume *volume);

void fat_fs_lock(fat_volume *volume);
void fat_fs_unlock(fat_volume *volume);

// Sets the label (at most 11 bytes, blank-padded) in the root's label entry
// at once, made in the root's first free entry when there is none, and in
// the boot sector at close. A blank label removes the label: the entry is
// deleted and the boot sector says "NO NAME". -1 (error 5) when a root
// without a label entry has no free entry.
[[nodiscard]] int fat_fs_set_label(fat_volume *volume, const char *text);
[[nodiscard]] int fat_fs_set_hidden_sectors(fat_volume *volume, uint32_t count);
[[nodiscard]] int fat_fs_new_serial(fat_volume *volume);

// Stores `code` in the calling thread's last-error word and pushes it onto its
// error ring; with a format, the message is pushed and logged too. The
// library's own sources push through fat_error_at with their module and line.
void fat_error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void fat_error_at(unsigned line, const char *module, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
[[nodiscard]] int fat_last_error();
void fat_print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fat_assert_fail(const char *expression, const char *function, unsigned line,
                                  const char *file);

#define FAT_ASSERT(e) ((e) ? (void)0 : fat_assert_fail(#e, __func__, __LINE__, __FILE__))
