// The records behind the library's opaque handles, shared by its sources.
#pragma once

#include "libfat/fat_file.h"
#include "libfat/fat_table.h"
#include "libfat/fat_volume.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

// Inside the library an error names the pushing module and line: each source
// defines `fat_error_module` (e.g. "libfat/fat_table").
#define fat_error(code, ...) fat_error_at(__LINE__, fat_error_module, (code), __VA_ARGS__)

inline constexpr unsigned FAT_OPEN_BUCKETS = 1024;
inline constexpr uint32_t FAT_PAGE_ENTRIES = 16384;
inline constexpr unsigned FAT_PAGE_SLOTS = 64;

struct fat_volume {
    uint8_t boot[512];
    uint8_t fsinfo[512];
    fat_info info;
    fatbuf *table;
    fat_file *open_files[FAT_OPEN_BUCKETS];
    bool writable;
    bool boot_dirty;
    bool fsinfo_dirty;
    cache_ref cache; // retained while open
    uint64_t offset; // bytes
    uint64_t size;   // bytes
    std::recursive_mutex mutex;
};

struct fat_page {
    uint32_t flags;   // FAT_PAGE_LOADED, FAT_PAGE_DIRTY
    uint32_t base;    // first entry, a multiple of FAT_PAGE_ENTRIES
    uint32_t present; // entries read from the FAT; the rest lie past its end
    uint32_t entries[FAT_PAGE_ENTRIES];
};
enum : uint32_t { FAT_PAGE_LOADED = 1, FAT_PAGE_DIRTY = 2 };
enum : uint8_t { FATBUF_CHANGED = 2 };

struct fatbuf {
    fat_volume *volume;
    std::mutex mutex;
    uint8_t flags;
    int type;
    // FAT12/FAT16: entries 0 to cluster count + 1, cut at the FAT's end.
    uint8_t *array;
    uint32_t array_bytes;
    uint32_t array_entries; // entries wholly inside the array
    fat_page *pages[FAT_PAGE_SLOTS];
};

// Brent's cycle finding over a walk of a chain: every cluster the walk
// reaches is shown to it; it answers true once a cluster comes round again.
struct fat_cycle_guard {
    uint32_t tortoise;
    uint32_t power;
    uint32_t steps;
    void start(uint32_t first) {
        tortoise = first;
        power = 1;
        steps = 0;
    }
    bool cycled(uint32_t cluster) {
        if (cluster == tortoise) return true;
        if (++steps == power) {
            tortoise = cluster;
            power <<= 1;
            steps = 0;
        }
        return false;
    }
};

enum : uint32_t { FAT_FILE_WRITABLE = 1, FAT_FILE_CHANGED = 2, FAT_FILE_KEEP_TIMES = 4 };

struct fat_file {
    fat_file *next;
    fat_file *prev;
    fat_volume *volume;
    uint32_t mode;
    int refcount;
    fat_dir_record record;
    char *path;
    // Where the last walk of the chain stopped, so that sequential access
    // does not walk from the first cluster again: cluster number `cursor_index`
    // of the chain is `cursor_cluster` (0: no cursor).
    uint32_t cursor_index;
    uint32_t cursor_cluster;
    fat_cycle_guard guard; // of the walk that brought the cursor there
};

struct fat_dir {
    fat_volume *volume;
    fat_file *file;
};

// Byte I/O inside the volume: -1 with error 2 when the device fails or the
// range leaves [0, size) of the volume.
int fat_volume_read(fat_volume *v, uint64_t offset, void *buffer, uint64_t length);
int fat_volume_write(fat_volume *v, uint64_t offset, const void *buffer, uint64_t length);

// The entry of a cluster, or -1 with the error set (4 out of range or past
// the FAT's end, 2 a page that cannot be read). Buffer lock held.
int fatbuf_entry(fatbuf *b, uint32_t cluster, uint32_t *value);

// The volume-label entry of the root directory: its byte offset in the root
// and its 32 bytes; 0 found, 1 none, -1 failure. With `free_slot`, the
// offset of the root's first free entry is stored there too when there is
// no label entry, and 2 means the root has no free entry either.
int fat_find_label_entry(fat_volume *v, uint64_t *offset, uint8_t raw[32],
                         uint64_t *free_slot = nullptr);
// Directory entries and records.
void fat_record_from_raw(const fat_volume *v, const uint8_t raw[32], fat_dir_record *record);
void fat_record_to_raw(const fat_volume *v, const fat_dir_record *record, uint8_t raw[32]);
// The 11 name bytes of a path component of `length` bytes; -1 with error 4
// and a message when it is not an 8.3 name.
int fat_short_name(const char *component, size_t length, uint8_t name[11]);

// Frees handles still open at close.
void fat_free_open_files(fat_volume *v);

// The serial number for a local time with microseconds.
uint32_t fat_serial_from_time(const struct tm *tm, long microseconds);
