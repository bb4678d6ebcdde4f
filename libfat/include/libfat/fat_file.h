// Files and directories of an open FAT volume by 8.3 path. Long names are
// not supported; callers upper-case paths first. Opening a file that is
// already open shares its handle.
#pragma once

#include "libfat/fat_volume.h"

#include <cstdint>
#include <ctime>

struct fat_file;
struct fat_dir;

// Attribute bits of a directory entry.
enum : uint8_t {
    FAT_ATTR_READ_ONLY = 0x01,
    FAT_ATTR_HIDDEN = 0x02,
    FAT_ATTR_SYSTEM = 0x04,
    FAT_ATTR_VOLUME_LABEL = 0x08,
    FAT_ATTR_DIRECTORY = 0x10,
    FAT_ATTR_ARCHIVE = 0x20,
};

// A directory entry in memory.
struct fat_dir_record {
    uint8_t root; // 1 only for the root directory
    uint8_t attributes;
    uint8_t create_hundredths;
    uint16_t create_time;
    uint16_t create_date;
    uint16_t access_date;
    uint16_t high_cluster; // as stored
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t first_cluster;
    uint32_t size;
    char name[14];     // display name: "NAME.EXT" without blanks
    char raw_name[12]; // the 11 name bytes as stored
};

fat_dir *fat_opendir(fat_volume *volume, const char *path, fat_dir *relative_to);
void fat_closedir(fat_dir *directory);
[[nodiscard]] int fat_readdir(fat_dir *directory, uint32_t index, fat_dir_record *record);
// Byte offset of the entry of `name`, its 32 bytes in `raw_entry`; -1.
[[nodiscard]] int64_t fat_dir_lookup(fat_dir *directory, const char *name, uint8_t raw_entry[32]);
[[nodiscard]] int fat_dir_find(fat_dir *directory, const char *name, fat_dir_record *record);
[[nodiscard]] int fat_dir_write_entry(fat_dir *directory, const char *name,
                                      const fat_dir_record *record);
fat_file *fat_dir_file(fat_dir *directory);

// Mode "r" or "w"; "-" as second character keeps the times and archive bit.
fat_file *fat_file_open(fat_volume *volume, const char *path, const char *mode);
fat_file *fat_file_open_entry(fat_volume *volume, const char *path, const char *mode,
                              const fat_dir_record *record);
[[nodiscard]] int fat_file_close(fat_file *file);
// Byte counts (at most 0x7FFFFFFF), 0 at or past the end, -1.
[[nodiscard]] int64_t fat_file_read(fat_file *file, uint64_t offset, void *buffer, uint64_t length);
[[nodiscard]] int64_t fat_file_write(fat_file *file, uint64_t offset, const void *buffer,
                                     uint64_t length);
[[nodiscard]] int fat_file_set_size(fat_file *file, uint64_t size);
uint32_t fat_file_size(const fat_file *file);
[[nodiscard]] int fat_file_dump(fat_file *file);
// The handle's reference count and record, for callers that show them.
[[nodiscard]] int fat_file_refcount(const fat_file *file);
const fat_dir_record *fat_file_record(const fat_file *file);

// DOS time = hour * 2048 + minute * 32 + second / 2;
// date = (year - 1980) * 512 + month * 32 + day. Answers the hundredths.
int fat_dos_time_now(uint16_t *time, uint16_t *date);
void fat_dos_time_from_tm(const struct tm *tm, uint16_t *time, uint16_t *date);
void fat_dos_time_to_tm(uint16_t time, uint16_t date, struct tm *tm);
uint8_t fat_short_name_checksum(const uint8_t name[11]);
