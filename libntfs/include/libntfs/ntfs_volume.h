// The NTFS volume: opening a volume that lies at a byte offset inside a cache,
// its boot sector and backup, flushing and closing, the small volume
// information calls, the MFT zone, the error recorder and the debug mask.
//
// Every call answers 0 (or a count) on success and -1 (or null) on failure;
// the reason is the volume's last error code (ntfs_last_error below), and
// the same code with its text is pushed onto the calling thread's error ring
// (fsu_error.h, module "libntfs"). Diagnostics are single lines through the
// log hook (fsu_log.h) beginning "ntfs: ".
#pragma once

#include "libfsutils/cache.h"

#include <cstddef>
#include <cstdint>

struct ntfs_volume;

// Last-error codes.
enum : uint32_t {
    NTFS_ERR_NOMEM = 4,         // memory exhausted
    NTFS_ERR_IO = 5,            // device read or write failed
    NTFS_ERR_SHORT_RECORD = 6,  // short read of an MFT record
    NTFS_ERR_FIXUP = 7,         // update-sequence check failed
    NTFS_ERR_SIGNATURE = 8,     // wrong signature or sequence number
    NTFS_ERR_MALFORMED = 9,     // invalid name or malformed structure
    NTFS_ERR_FRAGMENTED = 10,   // clusters or runs cannot be found or do not fit
    NTFS_ERR_DIRTY = 11,        // $LogFile not clean or its restart pages disagree
    NTFS_ERR_BAD_LAYOUT = 12,   // bad boot sector or inconsistent layout
    NTFS_ERR_NO_ATTRIBUTE = 13, // attribute not found where one must exist
    NTFS_ERR_UNSUPPORTED = 14,  // not supported, or does not fit its record
    NTFS_ERR_LOG_VERSION = 15,  // unsupported $LogFile version
    NTFS_ERR_COMPRESSED = 16,   // malformed compressed data
    NTFS_ERR_INVALID = 17,      // invalid argument (no cache)
};

// A handle owned by the caller until ntfs_close or ntfs_free frees it.
ntfs_volume *ntfs_volume_alloc();
// mode: "!" accepts a dirty volume, "*" also clamps a sector count larger
// than the partition; "r" and "w" are accepted; null means no flags. The
// volume retains `cache` (the caller keeps its own reference). After a failed
// open the handle is still the caller's: free it with ntfs_free.
[[nodiscard]] int ntfs_open(ntfs_volume *volume, cache_ref cache, uint64_t offset, uint64_t size,
                            const char *mode);
void ntfs_reset_handle(ntfs_volume *volume);
// Empties $LogFile after writes and writes both boot sectors when changed,
// then flushes and releases the cache. Every step is tried; -1 when any failed.
[[nodiscard]] int ntfs_flush(ntfs_volume *volume);
// Flushes, then frees the handle with every stream and file entry still open
// on it and its cache reference: neither may be used or freed afterwards.
// -1 when the flush failed (the handle is freed all the same).
[[nodiscard]] int ntfs_close(ntfs_volume *volume);
// Frees the handle as ntfs_close does, without writing. Call one of the two
// once per handle, never both.
void ntfs_free(ntfs_volume *volume);
void ntfs_release_all_files(ntfs_volume *volume);
[[nodiscard]] int ntfs_write_boot_sectors(ntfs_volume *volume);

uint64_t ntfs_cluster_count(ntfs_volume *volume);
uint32_t ntfs_cluster_size(ntfs_volume *volume);
uint32_t ntfs_sector_size(ntfs_volume *volume);
uint32_t ntfs_mft_record_size(ntfs_volume *volume);
uint64_t ntfs_sector_count(ntfs_volume *volume);
uint32_t ntfs_get_hidden_sectors(ntfs_volume *volume);
void ntfs_get_geometry(ntfs_volume *volume, uint16_t *heads, uint16_t *sectors_per_track);
uint64_t ntfs_get_serial(ntfs_volume *volume);
uint64_t ntfs_mft_lcn(ntfs_volume *volume);
uint64_t ntfs_mftmirr_lcn(ntfs_volume *volume);
uint64_t ntfs_mft_record_count(ntfs_volume *volume);
cache_ref ntfs_cache(ntfs_volume *volume);
[[nodiscard]] uint32_t ntfs_last_error(ntfs_volume *volume);
uint64_t ntfs_backup_boot_offset(ntfs_volume *volume);
void ntfs_mft_zone(ntfs_volume *volume, uint64_t *start, uint64_t *size);
// Whether the open found $LogFile already reset (0xFF pages).
[[nodiscard]] bool ntfs_log_already_empty(ntfs_volume *volume);

void ntfs_set_hidden_sectors(ntfs_volume *volume, uint32_t hidden);
void ntfs_set_geometry(ntfs_volume *volume, uint16_t heads, uint16_t sectors_per_track);
void ntfs_new_serial(ntfs_volume *volume);

[[nodiscard]] int ntfs_get_volume_name(ntfs_volume *volume, char *buffer, size_t buffer_size);
[[nodiscard]] int ntfs_set_volume_name(ntfs_volume *volume, const char *utf8);
char *ntfs_get_version(ntfs_volume *volume, char *buffer); // at least 12 bytes
uint16_t ntfs_get_volume_flags(ntfs_volume *volume);
[[nodiscard]] int ntfs_set_dirty(ntfs_volume *volume);

void ntfs_compute_mft_zone(ntfs_volume *volume);
uint64_t ntfs_time_now();

int ntfs_set_error(int quiet, ntfs_volume *volume, uint32_t code, unsigned line, const char *file,
                   const char *caller);

void ntfs_set_debug_flags(uint32_t bits);
void ntfs_clear_debug_flags(uint32_t bits);
[[nodiscard]] bool ntfs_debug_flag_set(uint32_t bits);

void ntfs_lock(ntfs_volume *volume);
void ntfs_unlock(ntfs_volume *volume);

struct ntfs_io_request {
    ntfs_volume *volume;
    uint32_t kind; // 7 boot sector, 0 record 0 of $MFT
    uint16_t instance;
    uint8_t write;
    void *context;
};
typedef void (*ntfs_io_hook)(const ntfs_io_request *request, uint64_t *offset);
void ntfs_set_io_hook(ntfs_volume *volume, ntfs_io_hook hook, void *context);
