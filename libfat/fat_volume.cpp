/*
 * Opens, checks, relabels and closes a FAT volume that occupies a byte range of a cached device.
 * Opening reads the boot sector, derives the layout from it, builds the table object and then
 * looks for a label in the root directory. Setters change the in-memory info and mark the boot
 * sector dirty; the write functions encode it back, at the latest when the volume is closed.
 * Failures pass through one error routine, which keeps the newest code per thread and pushes an
 * entry on the shared error stack.
 */
#include "fat_format.h"
#include "fat_internal.h"

#include "libfsutils/fsu_alloc.h"
#include "libfsutils/fsu_error.h"
#include "libfsutils/fsu_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/time.h>

static const char fat_error_module[] = "libfat/fat_volume";

namespace {

// The newest code of the calling thread: two volumes used from two threads
// keep their own.
thread_local int t_last_error = 0;

const char *fat_error_text(int code) {
    switch (code) {
    case FAT_ERR_INCONSISTENT:
        return "Volume is inconsistent";
    case FAT_ERR_IO:
        return "I/O error";
    case FAT_ERR_NO_SPACE:
        return "Not enough free space";
    case FAT_ERR_INTERNAL:
        return "Internal error or bad argument";
    case FAT_ERR_FULL:
        return "No free cluster left";
    case FAT_ERR_NO_MEMORY:
        return "Out of memory";
    case FAT_ERR_TOO_MANY_CLUSTERS:
        return "Too many clusters";
    default:
        return "Unknown error";
    }
}

bool power_of_two(uint32_t v) {
    // Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is
    // 8. Zero needs its own test.
    return v != 0 && (v & (v - 1)) == 0;
}

// The cluster count alone decides the type, as the FAT format prescribes: 4084 clusters are FAT12,
// 4085 are FAT16 and 65525 are FAT32.
int type_of_count(uint32_t clusters) {
    if (clusters < 4085) return FAT12;
    if (clusters < 65525) return FAT16;
    return FAT32;
}

// Also serves opens that failed halfway, so the table may still be null here. The object was built
// by placement new in fsu_calloc memory, hence the explicit destructor call before fsu_free.
void destroy(fat_volume *v) {
    if (!v) return;
    fat_free_open_files(v);
    fatbuf_destroy(v->table);
    if (v->cache) cache_release(v->cache);
    v->~fat_volume();
    fsu_free(v, sizeof(fat_volume));
}

// A refusal at open: error 1 with the field that is wrong.
bool refuse(const char *why) {
    fat_error(FAT_ERR_INCONSISTENT, "%s", why);
    return false;
}

// Steps 2 to 9 of opening: parse and check the boot sector and FSInfo. Every
// refusal leaves its reason in the last-error word.
bool parse(fat_volume *v) {
    fat_info &i = v->info;
    const uint8_t *s = v->boot;
    fat_decode_bpb(s, &i);

    uint32_t bps = i.bytes_per_sector;
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return refuse("BPB_BytsPerSec is invalid");
    if (!power_of_two(i.sectors_per_cluster) || i.sectors_per_cluster > 128)
        return refuse("BPB_SecPerClus is invalid");
    // 512-byte sectors with 64 per cluster just pass at 32768 bytes; 4096-byte sectors with 16 per
    // cluster make 65536 and are refused.
    if (uint64_t(bps) * i.sectors_per_cluster > 32768)
        return refuse("cluster size is larger than 32768 bytes");
    if (i.reserved_sectors == 0) return refuse("BPB_RsvdSecCnt is zero");
    if (i.fat_count == 0) return refuse("BPB_NumFATs is zero");

    // The 16-bit count is used when it is nonzero. Zero selects the 32-bit field, which must then
    // hold a number too large for 16 bits.
    i.total_sectors = s[19] | (s[20] << 8);
    if (i.total_sectors == 0) {
        i.total_sectors =
            uint32_t(s[32]) | uint32_t(s[33]) << 8 | uint32_t(s[34]) << 16 | uint32_t(s[35]) << 24;
        if (i.total_sectors < 65536) return refuse("BPB_TotSec32 is below 65536");
    }
    // The volume must fit the device it is opened on: a larger count would
    // list clusters that do not exist.
    if (uint64_t(i.total_sectors) * bps > v->size)
        return refuse("total sectors exceed the size of the device");
    uint32_t spf16 = s[22] | (s[23] << 8);
    i.sectors_per_fat = spf16;
    if (spf16 == 0) {
        i.sectors_per_fat =
            uint32_t(s[36]) | uint32_t(s[37]) << 8 | uint32_t(s[38]) << 16 | uint32_t(s[39]) << 24;
        if (i.sectors_per_fat == 0) return refuse("BPB_FATSz32 is zero");
    }

    // 64-bit arithmetic: every factor comes from the disk.
    uint64_t root_sectors = (uint64_t(i.root_entries) * 32 + bps - 1) / bps;
    // With 1 reserved sector, 512 root entries in 512-byte sectors (32 sectors) and two FATs of 9
    // sectors, the data starts at sector 1 + 32 + 18 = 51.
    uint64_t first_data =
        i.reserved_sectors + root_sectors + uint64_t(i.fat_count) * i.sectors_per_fat;
    if (first_data > i.total_sectors) return refuse("the data area starts past the volume's end");
    i.root_dir_sectors = static_cast<uint32_t>(root_sectors);
    // The check against total_sectors makes this cast lossless and keeps the subtraction below
    // from wrapping.
    i.first_data_sector = static_cast<uint32_t>(first_data);
    i.cluster_count = (i.total_sectors - i.first_data_sector) / i.sectors_per_cluster;
    // Data clusters are numbered from 2, so the largest count accepted below, 0x0FFFFFF5, ends at
    // cluster 0x0FFFFFF6, one short of the bad mark 0x0FFFFFF7.
    int type = type_of_count(i.cluster_count);
    // Cluster numbers must stay below the bad mark.
    if (i.cluster_count > 0x0FFFFFF5) return refuse("too many clusters");

    if (type == FAT32) {
        fat_decode_extended(s, true, &i);
    } else {
        // The fixed root must fill whole sectors: 512 entries take exactly 32 sectors of 512
        // bytes, while 100 entries leave 128 bytes over and are refused.
        if (i.root_entries == 0 || (uint64_t(i.root_entries) * 32) % bps != 0)
            return refuse("BPB_RootEntCnt is invalid for FAT12/FAT16 volume");
        fat_decode_extended(s, false, &i);
    }

    unsigned bits = type == FAT12 ? 12 : type == FAT16 ? 16 : 32;
    uint64_t needed = (uint64_t(i.cluster_count) * bits + 8ull * bps - 1) / (8ull * bps);
    if (i.sectors_per_fat < needed) return refuse("the FAT is too small for the cluster count");

    if (type == FAT32) {
        if (spf16 != 0 || i.fat32_version != 0 || i.fsinfo_sector == 0 || i.root_entries != 0)
            return refuse("FAT32 fields are invalid");
        // A failed read has already recorded its own error, so this path returns false without
        // calling refuse.
        if (fat_volume_read(v, uint64_t(i.fsinfo_sector) * bps, v->fsinfo, 512) < 0) return false;
        fat_fsinfo_fields f;
        fat_decode_fsinfo(v->fsinfo, &f);
        if (f.lead_signature != FAT_FSINFO_LEAD || f.struct_signature != FAT_FSINFO_STRUCT ||
            f.trail_signature != FAT_FSINFO_TRAIL)
            return refuse("FSInfo signatures are invalid");
        // The FAT32 root directory occupies at least one cluster, so a free count equal to the
        // cluster count is as impossible as a larger one. Both are treated as unknown rather than
        // refused.
        i.free_clusters = f.free_count >= i.cluster_count ? FAT_UNKNOWN : f.free_count;
        i.next_free = f.next_free;
    } else {
        i.free_clusters = FAT_UNKNOWN;
        i.next_free = FAT_UNKNOWN;
    }
    return true;
}

} // namespace

int fat_volume_read(fat_volume *v, uint64_t offset, void *buffer, uint64_t length) {
    // Comparing length with the space left avoids the wrap that offset + length could suffer. With
    // size 1000 and offset 900, a length of 100 passes and 101 fails.
    if (offset > v->size || length > v->size - offset) {
        fat_error(FAT_ERR_IO, nullptr);
        return -1;
    }
    if (cache_read(v->cache, v->offset + offset, buffer, length) < 0) {
        fat_error(FAT_ERR_IO, nullptr);
        return -1;
    }
    return 0;
}

int fat_volume_write(fat_volume *v, uint64_t offset, const void *buffer, uint64_t length) {
    if (offset > v->size || length > v->size - offset) {
        fat_error(FAT_ERR_IO, nullptr);
        return -1;
    }
    if (cache_write(v->cache, v->offset + offset, buffer, length) < 0) {
        fat_error(FAT_ERR_IO, nullptr);
        return -1;
    }
    return 0;
}

fat_volume *fat_fs_open(cache_ref cache, uint64_t offset, uint64_t size, const char *mode) {
    // The last test catches a range whose end wraps past 64 bits.
    if (!cache || size == 0 || !mode || offset + size < offset) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    if (size < 512) {
        fat_error(FAT_ERR_INCONSISTENT, "the volume is smaller than one sector");
        return nullptr;
    }
    void *memory = fsu_calloc(sizeof(fat_volume));
    if (!memory) {
        fat_error(FAT_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    fat_volume *v = new (memory) fat_volume;
    // The volume holds its own cache reference, released in destroy. Cache, offset and size must
    // be set before the first fat_volume_read, which uses all three.
    v->cache = cache_retain(cache);
    v->offset = offset;
    v->size = size;
    v->writable = std::strcmp(mode, "w") == 0;
    if (fat_volume_read(v, 0, v->boot, 512) < 0 || !parse(v)) {
        destroy(v);
        return nullptr;
    }
    v->table = fatbuf_create(v);
    if (!v->table) {
        destroy(v);
        return nullptr;
    }
    uint64_t at;
    uint8_t raw[32];
    int found = fat_find_label_entry(v, &at, raw);
    if (found < 0) {
        // A root directory that cannot be walked (a cycle, a bad cluster).
        destroy(v);
        return nullptr;
    }
    // Zero means a label entry was found, and it overrides the label taken from the boot sector. A
    // first byte of 0x05 stands for 0xE5, because 0xE5 itself marks a deleted entry.
    if (found == 0) {
        std::memcpy(v->info.label, raw, 11);
        if (static_cast<uint8_t>(v->info.label[0]) == 0x05) v->info.label[0] = char(0xE5);
        v->info.label[11] = 0;
    }
    return v;
}

// Each write is attempted even if an earlier one failed, and -1 reports that at least one did. The
// volume is destroyed either way, so the pointer must not be used again.
int fat_fs_close(fat_volume *v) {
    if (!v) return 0;
    int result = 0;
    fat_free_open_files(v);
    if (fatbuf_flush(v->table) < 0) result = -1;
    if (fat_fs_write_boot_sector(v) < 0) result = -1;
    if (fat_fs_write_fsinfo(v) < 0) result = -1;
    destroy(v);
    return result;
}

// Drops the volume without the table flush and the boot sector and FSInfo writes that fat_fs_close
// performs.
void fat_fs_free(fat_volume *v) {
    destroy(v);
}

int fat_fs_write_boot_sector(fat_volume *v) {
    if (!v->boot_dirty) return 0;
    fat_encode_boot_sector(&v->info, fat_fs_type(v) == FAT32, v->boot);
    if (fat_volume_write(v, 0, v->boot, 512) < 0) return -1;
    if (v->info.backup_boot_sector != 0 &&
        fat_volume_write(v, uint64_t(v->info.backup_boot_sector) * v->info.bytes_per_sector,
                         v->boot, 512) < 0)
        return -1;
    // Reached only once the main sector and any backup are written; after a failure the flag stays
    // set, so a later call tries both again.
    v->boot_dirty = false;
    return 0;
}

int fat_fs_write_fsinfo(fat_volume *v) {
    if (!v->fsinfo_dirty || fat_fs_type(v) != FAT32) return 0;
    fat_fsinfo_fields f;
    // Decoding the sector first carries its other fields, such as the signatures, through the
    // encode; only the two counters are replaced.
    fat_decode_fsinfo(v->fsinfo, &f);
    f.free_count = v->info.free_clusters;
    f.next_free = v->info.next_free;
    fat_encode_fsinfo(&f, v->fsinfo);
    if (fat_volume_write(v, uint64_t(v->info.fsinfo_sector) * v->info.bytes_per_sector, v->fsinfo,
                         512) < 0)
        return -1;
    v->fsinfo_dirty = false;
    return 0;
}

int fat_fs_type(const fat_volume *v) {
    return type_of_count(v->info.cluster_count);
}
const fat_info *fat_fs_info(const fat_volume *v) {
    return &v->info;
}
// Relative to the volume's start, not the device's: first data sector 51 with 512-byte sectors
// gives 26112.
uint64_t fat_fs_data_offset(const fat_volume *v) {
    return uint64_t(v->info.bytes_per_sector) * v->info.first_data_sector;
}
uint32_t fat_fs_cluster_count(const fat_volume *v) {
    return v->info.cluster_count;
}
// The table still belongs to the volume and dies with it.
fatbuf *fat_fs_table(fat_volume *v) {
    return v->table;
}
void fat_fs_lock(fat_volume *v) {
    v->mutex.lock();
}
void fat_fs_unlock(fat_volume *v) {
    v->mutex.unlock();
}

int fat_fs_set_label(fat_volume *v, const char *text) {
    if (!v || !text) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    char label[12];
    size_t n = strnlen(text, 11);
    // Pads with spaces to the fixed 11 bytes: "DISK" gets seven, and longer text is cut.
    std::memcpy(label, text, n);
    std::memset(label + n, ' ', 11 - n);
    label[11] = 0;
    // Checkers take a blank label for a broken one: no label is "NO NAME"
    // in the boot sector and no label entry in the root.
    const bool blank = std::strspn(label, " ") == 11;
    if (blank) std::memcpy(label, "NO NAME    ", 12);

    uint64_t at = 0, free_slot = 0;
    uint8_t raw[32];
    // A result of 0 puts the existing entry in raw and its position in at. Other non-negative
    // results mean there is no label entry, and 2 that no slot is free for one either.
    int found = fat_find_label_entry(v, &at, raw, &free_slot);
    if (found < 0) return -1;
    if (found == 2 && !blank) {
        // The boot sector alone would disagree with the root: refuse.
        fat_error(FAT_ERR_FULL, "FAT: no free root entry for the volume label");
        return -1;
    }
    std::memcpy(v->info.label, label, 12);
    v->boot_dirty = true;
    // With no entry to remove, a blank label changes only the boot sector.
    if (blank && found != 0) return 0;
    if (blank) {
        // Marks the existing entry deleted; its other 31 bytes go back as they were read.
        raw[0] = 0xE5;
    } else {
        if (found != 0) {
            at = free_slot;
            // A new entry starts from zeros, so it carries no first cluster or size.
            std::memset(raw, 0, 32);
            raw[11] = FAT_ATTR_VOLUME_LABEL;
        }
        std::memcpy(raw, label, 11);
        if (raw[0] == 0xE5) raw[0] = 0x05;
    }
    fat_dir *root = fat_opendir(v, "", nullptr);
    if (!root) return -1;
    // The position counts bytes within the root directory, so the entry is written through the
    // directory's own file. A short write counts as failure.
    int64_t done = fat_file_write(fat_dir_file(root), at, raw, 32);
    fat_closedir(root);
    return done == 32 ? 0 : -1;
}

int fat_fs_set_hidden_sectors(fat_volume *v, uint32_t count) {
    v->info.hidden_sectors = count;
    v->boot_dirty = true;
    return 0;
}

// For 6 May 2024, 10:20:30 and 123450 microseconds, high is 7737 + 1286 = 0x233F and low is 2580 +
// 232 = 0x0AFC, giving 0x233F0AFC.
uint32_t fat_serial_from_time(const struct tm *tm, long microseconds) {
    uint32_t high = uint32_t(tm->tm_sec * 256 + (microseconds / 10) % 256) +
                    uint32_t((tm->tm_mon + 1) * 256 + tm->tm_mday);
    uint32_t low = uint32_t(tm->tm_hour * 256 + tm->tm_min) + uint32_t((tm->tm_year + 1900) % 256);
    return ((high & 0xFFFF) << 16) | (low & 0xFFFF);
}

int fat_fs_new_serial(fat_volume *v) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    // The serial is built from local time, unlike the UTC stamps of fat_dos_time_now.
    localtime_r(&now.tv_sec, &local);
    v->info.serial = fat_serial_from_time(&local, now.tv_usec);
    v->boot_dirty = true;
    return 0;
}

void fat_print_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fsu_log_text("FAT: ");
    fsu_vlog_text(format, args);
    fsu_log_text("\n");
    va_end(args);
}

namespace {

void push_error(unsigned line, const char *module, void *caller, int code, const char *format,
                va_list args) __attribute__((format(printf, 5, 0)));

void push_error(unsigned line, const char *module, void *caller, int code, const char *format,
                va_list args) {
    // Set before the branch, so fat_last_error sees the code whether or not a message is logged.
    t_last_error = code;
    if (!format) {
        // A code alone: recorded for the caller, not logged (the step that
        // found it has said what it was).
        fsu_error_push(uint32_t(code), FSU_ERROR_FLAG_NOLOG, line, module, caller, "%s",
                       fat_error_text(code));
        return;
    }
    fsu_error_vpush(uint32_t(code), FSU_ERROR_FLAG_NOLOG, line, module, caller, format, args);
    // The library's own line in the log: "FAT: " and the message.
    if (const fsu_error *entry = fsu_error_entry(0); entry && entry->message)
        fat_print_error("%s", entry->message);
}

} // namespace

// Parenthesised: the name is the library's own push macro in this file.
void(fat_error)(int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The return address is taken here because inside push_error it would point at this wrapper
    // instead of its caller.
    push_error(0, "libfat", __builtin_return_address(0), code, format, args);
    va_end(args);
}

void fat_error_at(unsigned line, const char *module, int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    push_error(line, module, __builtin_return_address(0), code, format, args);
    va_end(args);
}

int fat_last_error() {
    return t_last_error;
}

void fat_assert_fail(const char *expression, const char *function, unsigned line,
                     const char *file) {
    fsu_log("%s:%u: FAT assertion failure: %s in %s", file, line, expression, function);
    std::abort();
}
