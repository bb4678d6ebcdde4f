/*
 * Opens an NTFS volume that lies in a byte range of a cache object, checks its layout, and later
 * writes back and tears down the handle. Opening decodes the boot sector, derives the sector,
 * cluster and record sizes, then opens $MFT, $Bitmap and $UpCase in that order and ends with the
 * log check that decides whether the volume is dirty. Setters change the boot sector copy in
 * memory and mark it, and ntfs_flush carries it to disk. Flushing also gives up the cache, so
 * device access works between ntfs_open and ntfs_flush.
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_error.h"
#include "libfsutils/fsu_log.h"
#include "libfsutils/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <sys/time.h>

namespace {

// One mask serves every volume and thread; bits change by atomic or/and, so concurrent updates are
// not lost.
std::atomic<uint32_t> debug_mask{0};

// v & (v - 1) drops the lowest set bit, so 4096 & 4095 is 0 while 4608 & 4607 leaves 4096. Zero
// would pass that test too and is excluded first.
bool is_power_of_two(uint64_t v) {
    return v && !(v & (v - 1));
}

// Clears everything the handle holds but its mutex.
void clear_handle(ntfs_volume *volume) {
    uint16_t *upcase = volume->upcase;
    volume->cache = nullptr;
    std::memset(volume->boot, 0, sizeof volume->boot);
    volume->sector_size = volume->cluster_size = volume->mft_record_size = 0;
    volume->sector_count = volume->num_clusters = volume->offset = volume->size = 0;
    volume->mft_stream = volume->mft_bitmap_stream = volume->bitmap_stream = nullptr;
    volume->upcase = upcase; // kept across reopen
    volume->upcase_length = 0;
    volume->entry_count = 0;
    volume->mft_zone_start = volume->mft_zone_size = 0;
    volume->log_already_empty = 0;
    volume->used_clusters = 0;
    volume->last_error = 0;
    volume->boot_dirty = volume->log_reset_pending = 0;
    volume->accept_dirty = volume->clamp_sectors = 0;
    volume->pending = nullptr;
}

// Keeps errno as it was, so a caller that failed can still report the original cause after the
// cache is let go. The pointer is nulled, which makes a second call do nothing.
void release_cache(ntfs_volume *volume) {
    if (!volume->cache) return;
    int saved = errno;
    cache_release(volume->cache);
    volume->cache = nullptr;
    errno = saved;
}

// Decodes the copy in memory, not the disk, so values changed by a setter are seen before they are
// flushed.
ntfs_boot_fields boot_fields(const ntfs_volume *volume) {
    ntfs_boot_fields b;
    ntfs_decode_boot(volume->boot, &b);
    return b;
}

// Reads through cache_read directly and needs cache, offset and size to be set in the handle. The
// position starts at 0 and the hook may replace it.
int read_boot(ntfs_volume *volume, uint8_t *buffer) {
    uint64_t at = 0;
    // clear_handle leaves io_hook alone, so a hook installed before ntfs_open takes part in this
    // first read.
    if (volume->io_hook) {
        ntfs_io_request request{volume, 7, 0xFFFF, 0, volume->io_hook_context};
        volume->io_hook(&request, &at);
    }
    if (volume->size < NTFS_BOOT_SECTOR_SIZE ||
        cache_read(volume->cache, volume->offset + at, buffer, NTFS_BOOT_SECTOR_SIZE) < 0)
        return NTFS_ERROR(volume, NTFS_ERR_IO);
    return 0;
}

} // namespace

namespace {

// A code without a case here is reported as "Unknown error", so a new NTFS_ERR_ value needs its
// own line.
const char *ntfs_error_text(uint32_t code) {
    switch (code) {
    case NTFS_ERR_NOMEM:
        return "Out of memory";
    case NTFS_ERR_IO:
        return "Device read or write failed";
    case NTFS_ERR_SHORT_RECORD:
        return "Short read of an MFT record";
    case NTFS_ERR_FIXUP:
        return "Update sequence check failed";
    case NTFS_ERR_SIGNATURE:
        return "Wrong signature or sequence number";
    case NTFS_ERR_MALFORMED:
        return "Invalid name or malformed structure";
    case NTFS_ERR_FRAGMENTED:
        return "Too fragmented";
    case NTFS_ERR_DIRTY:
        return "Volume is dirty";
    case NTFS_ERR_BAD_LAYOUT:
        return "Bad boot sector or inconsistent layout";
    case NTFS_ERR_NO_ATTRIBUTE:
        return "Attribute not found";
    case NTFS_ERR_UNSUPPORTED:
        return "Not supported";
    case NTFS_ERR_LOG_VERSION:
        return "Unsupported log file version";
    case NTFS_ERR_COMPRESSED:
        return "Malformed compressed data";
    case NTFS_ERR_INVALID:
        return "Invalid argument";
    default:
        return "Unknown error";
    }
}

} // namespace

// Stores the code in the handle, if there is one, and pushes it to the error ring with the
// caller's return address. A nonzero quiet suppresses logging even for a fragmented volume, though
// the ring still gets the entry. The fixed -1 lets a caller record the error and return failure in
// one statement.
int ntfs_set_error(int quiet, ntfs_volume *volume, uint32_t code, unsigned line, const char *file,
                   const char *caller) {
    (void)file;
    if (volume) volume->last_error = code;
    // Into the calling thread's error ring as well; logged when the debug
    // mask asks for it, or always for a fragmented volume (the user's case).
    const bool log = !quiet && (code == NTFS_ERR_FRAGMENTED || ntfs_debug_flag_set(1));
    fsu_error_push(code, log ? 0u : uint32_t(FSU_ERROR_FLAG_NOLOG), line, "libntfs",
                   __builtin_return_address(0), "%s (in %s)", ntfs_error_text(code), caller);
    return -1;
}

void ntfs_set_debug_flags(uint32_t bits) {
    debug_mask.fetch_or(bits);
}
void ntfs_clear_debug_flags(uint32_t bits) {
    debug_mask.fetch_and(~bits);
}
// True when at least one of the given bits is set, not necessarily all of them.
bool ntfs_debug_flag_set(uint32_t bits) {
    return (debug_mask.load() & bits) != 0;
}

// Accepts a cluster range that ends at or before the limit. During a resize the larger of the two
// counts applies, so clusters of the old area still pass. Comparing count with limit - lcn avoids
// a sum that could wrap: with a limit of 1000, lcn 990 takes a count of 10 but not 11.
int ntfs_check_clusters(ntfs_volume *volume, uint64_t lcn, uint64_t count) {
    uint64_t limit = std::max(volume->num_clusters, volume->resize_old_clusters);
    if (lcn > limit || count > limit - lcn) return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    return 0;
}

// Offsets are relative to the volume's start; volume->offset is added only after the range is
// checked. With a size of 4096, offset 4000 allows 96 bytes and 97 are refused. A zero length
// succeeds without touching the cache, even at the very end. Once ntfs_flush has dropped the
// cache, calls fail with NTFS_ERR_IO.
int ntfs_volume_read(ntfs_volume *volume, uint64_t offset, void *buffer, uint64_t length) {
    if (!volume->cache) return NTFS_ERROR(volume, NTFS_ERR_IO);
    if (offset > volume->size || length > volume->size - offset)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    if (length && cache_read(volume->cache, volume->offset + offset, buffer, length) < 0)
        return NTFS_ERROR(volume, NTFS_ERR_IO);
    return 0;
}

// Applies the same range rules as ntfs_volume_read. Success means the cache took the data;
// ntfs_flush is what calls cache_flush.
int ntfs_volume_write(ntfs_volume *volume, uint64_t offset, const void *buffer, uint64_t length) {
    if (!volume->cache) return NTFS_ERROR(volume, NTFS_ERR_IO);
    if (offset > volume->size || length > volume->size - offset)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    if (length && cache_write(volume->cache, volume->offset + offset, buffer, length) < 0)
        return NTFS_ERROR(volume, NTFS_ERR_IO);
    return 0;
}

// Gives null instead of throwing when memory runs out. The handle ends in ntfs_close or ntfs_free,
// which delete it.
ntfs_volume *ntfs_volume_alloc() {
    return new (std::nothrow) ntfs_volume();
}

// Starts with an eighth of the volume and halves it until the zone ends before the last cluster
// boundary. With 1000 clusters and a start of 900, 125 would reach 1025, so the zone becomes 62. A
// start beyond the volume leaves the stored size unchanged.
void ntfs_compute_mft_zone(ntfs_volume *volume) {
    if (volume->mft_zone_start >= volume->num_clusters) return;
    uint64_t size = volume->num_clusters / 8;
    while (size && volume->mft_zone_start + size >= volume->num_clusters) size /= 2;
    volume->mft_zone_size = size;
}

// Each check guards the arithmetic or the stream opens after it, so the order matters. A failure
// returns at once and leaves what was set up so far, the retained cache included, for a later
// release or reopen to clean up.
static int open_volume(ntfs_volume *volume, cache_ref cache, uint64_t offset, uint64_t size,
                       const char *mode) {
    ntfs_call_scope scope(volume, false);
    if (!volume) return -1;
    if (!cache) return NTFS_ERROR(volume, NTFS_ERR_INVALID);
    // Must come before clear_handle, which nulls the stream and cache pointers without freeing
    // what they point to.
    ntfs_release_all_files(volume);
    clear_handle(volume);
    volume->cache = cache_retain(cache);
    volume->offset = offset;
    volume->size = size;
    // A null mode means no flags. 'r' and 'w' are accepted but change nothing here, '*' includes
    // the effect of '!', and an unknown letter is logged and skipped.
    for (const char *m = mode; m && *m; ++m) {
        if (*m == '!') {
            volume->accept_dirty = 1;
        } else if (*m == '*') {
            volume->accept_dirty = 1;
            volume->clamp_sectors = 1;
        } else if (*m != 'r' && *m != 'w') {
            fsu_log("ntfs: unrecognised mode flag '%c'\n", *m);
        }
    }

    if (read_boot(volume, volume->boot) < 0) return -1;
    ntfs_boot_fields b = boot_fields(volume);
    // Refused quietly, like a wrong OEM name below: a device holding something other than NTFS is
    // an ordinary answer, not worth a log line. The zero test also protects the division by
    // sectors_per_cluster.
    if (b.sectors_per_cluster == 0 || b.total_sectors == 0)
        return NTFS_ERROR_QUIET(volume, NTFS_ERR_BAD_LAYOUT);
    if (std::memcmp(b.oem, "NTFS    ", 8) != 0)
        return NTFS_ERROR_QUIET(volume, NTFS_ERR_BAD_LAYOUT);
    if (b.bytes_per_sector == 0) {
        fsu_log("ntfs: volume has sector size of zero!\n");
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    }
    // Every number below is used as a size or a shift: check it first.
    if (!is_power_of_two(b.bytes_per_sector) || b.bytes_per_sector < 256 ||
        b.bytes_per_sector > 4096 || !is_power_of_two(b.sectors_per_cluster) ||
        b.sectors_per_cluster > 128)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    volume->sector_size = b.bytes_per_sector;
    volume->cluster_size = uint32_t(b.sectors_per_cluster) * b.bytes_per_sector;
    volume->sector_count = b.total_sectors;
    volume->num_clusters = b.total_sectors / b.sectors_per_cluster;
    // Proves that the product on the next line, and the smaller num_clusters * cluster_size later,
    // cannot wrap around 64 bits.
    if (b.total_sectors > UINT64_MAX / b.bytes_per_sector)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    if (b.total_sectors * b.bytes_per_sector > size) {
        fsu_log("ntfs: volume looks like NTFS but has bad number of sectors (is %llu, "
                "should be %llu)\n",
                (unsigned long long)b.total_sectors,
                (unsigned long long)(size / b.bytes_per_sector));
        // Only '*' lets an oversized count through. A 1048576-byte volume that claims 4096 sectors
        // of 512 bytes is then cut to 2048 sectors.
        if (!volume->clamp_sectors) return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
        volume->sector_count = size / b.bytes_per_sector;
    }

    // The byte is signed. A positive value counts clusters, a negative one is a power of two in
    // bytes: -10 gives 1 << 10 = 1024, which allows records smaller than a cluster.
    int8_t per_record = b.clusters_per_mft_record;
    if (per_record == 0 || per_record == -128) return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    if (per_record < 0) {
        if (-per_record > 16) return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
        volume->mft_record_size = 1u << -per_record;
    } else {
        volume->mft_record_size = uint32_t(per_record) * volume->cluster_size;
    }
    // Fix-ups protect 512-byte strides, so a record is a whole number of them.
    if (volume->mft_record_size < 512 || volume->mft_record_size > 65536 ||
        !is_power_of_two(volume->mft_record_size))
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    // Rounded up: a 1024-byte record in 4096-byte clusters takes 1, a 4096-byte record in 512-byte
    // clusters takes 8.
    uint64_t record_clusters =
        (volume->mft_record_size + volume->cluster_size - 1) / volume->cluster_size;
    // The first two tests make the subtractions below them valid, since an LCN past the end would
    // wrap. Room is required here for one whole record at each place.
    if (b.mft_lcn >= volume->num_clusters || b.mftmirr_lcn >= volume->num_clusters ||
        volume->num_clusters - b.mft_lcn < record_clusters ||
        volume->num_clusters - b.mftmirr_lcn < record_clusters)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);

    // Clusters set aside at the front. With 4096-byte clusters this gives 3, which covers 12288
    // bytes.
    uint64_t boot_area = (2ull * volume->cluster_size + 8191) / volume->cluster_size;
    // Raises the area to at least 16384 bytes, so the 3 clusters of 4096 become 4, while 2
    // clusters of 65536 stay as they are.
    if (boot_area * volume->cluster_size < 16384)
        boot_area = (volume->cluster_size + 16383ull) / volume->cluster_size;
    // An $MFT that starts inside the front area does not anchor the zone, which then begins at
    // cluster 0.
    volume->mft_zone_start = b.mft_lcn > boot_area ? b.mft_lcn : 0;
    ntfs_compute_mft_zone(volume);

    // Has to be the first stream, because the records of the other system files are found through
    // $MFT. It relies on the record and cluster sizes set above.
    volume->mft_stream = ntfs_open_stream(volume, NTFS_FILE_MFT, NTFS_AT_DATA, "");
    if (!volume->mft_stream) {
        fsu_log("ntfs: unable to open MFT file\n");
        return -1;
    }
    // $MFT lies on the volume: a data size the volume cannot hold is damage,
    // and every walk over its records and every table sized by their count
    // would run past the disk.
    uint64_t volume_bytes = std::min(volume->num_clusters * volume->cluster_size, volume->size);
    // The smaller of two figures is the bound because num_clusters still comes from the boot
    // sector after sector_count was clamped, and may describe more than the device range holds.
    if (ntfs_stream_size(volume->mft_stream) > volume_bytes) {
        fsu_log("ntfs: MFT of %llu bytes does not fit the volume\n",
                (unsigned long long)ntfs_stream_size(volume->mft_stream));
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    }
    // $Bitmap has one bit per cluster, so 1000 clusters need at least 125 bytes.
    volume->bitmap_stream = ntfs_open_stream(volume, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
    if (!volume->bitmap_stream) return -1;
    // A $Bitmap larger than the volume needs is read by slices of the
    // clusters that exist; the check refuses it.
    if (ntfs_stream_size(volume->bitmap_stream) < volume->num_clusters / 8)
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    if (ntfs_load_upcase(volume) < 0) return -1;

    // Dirtiness is judged by the log file, not by the flag in the volume information. A log that
    // cannot be checked fails the open even with '!' or '*'.
    bool clean = false;
    if (ntfs_check_logfile(volume, &clean) < 0) return -1;
    if (clean) return 0;
    fsu_log("ntfs: volume is dirty\n");
    if (volume->accept_dirty) return 0;
    // This refusal comes after everything is loaded, so -1 with NTFS_ERR_DIRTY tells the caller
    // that the layout itself passed and that '!' would get further.
    return NTFS_ERROR_QUIET(volume, NTFS_ERR_DIRTY);
}

int ntfs_open(ntfs_volume *volume, cache_ref cache, uint64_t offset, uint64_t size,
              const char *mode) {
    return ntfs_no_throw<int>(volume, -1,
                              [&] { return open_volume(volume, cache, offset, size, mode); });
}

// Loads the 65536 units of two bytes that name comparison uses; a file of another length is
// refused. A buffer already in the handle is reused, and ntfs_release_all_files frees it.
int ntfs_load_upcase(ntfs_volume *volume) {
    ntfs_stream *stream = ntfs_open_stream(volume, NTFS_FILE_UPCASE, NTFS_AT_DATA, nullptr);
    if (!stream) {
        fsu_log("ntfs: failed to open uppercase file\n");
        return -1;
    }
    if (ntfs_stream_size(stream) != 131072) {
        ntfs_close_stream(stream);
        fsu_log("ntfs: uppercase file has unexpected length\n");
        return NTFS_ERROR(volume, NTFS_ERR_BAD_LAYOUT);
    }
    if (!volume->upcase) {
        volume->upcase = static_cast<uint16_t *>(std::calloc(65536, sizeof(uint16_t)));
        if (!volume->upcase) {
            ntfs_close_stream(stream);
            return NTFS_ERROR(volume, NTFS_ERR_NOMEM);
        }
    }
    int64_t got = ntfs_read_stream(stream, 0, volume->upcase, 131072);
    ntfs_close_stream(stream);
    // A short or failed read is not an error. If 1001 bytes arrive, units 0 to 499 are kept and
    // the loop fills from 500, overwriting the half-read unit; a negative count fills the whole
    // table.
    if (got != 131072) {
        fsu_log("ntfs: problem reading uppercase file\n");
        // Names still compare; unread units map to themselves.
        for (uint32_t i = got > 0 ? uint32_t(got / 2) : 0; i < 65536; ++i) volume->upcase[i] = i;
    }
    volume->upcase_length = 65536;
    return 0;
}

// Drops pending changes without writing them, then leaves the handle empty and ready for another
// ntfs_open.
void ntfs_reset_handle(ntfs_volume *volume) {
    if (!volume) return;
    ntfs_release_all_files(volume);
    clear_handle(volume);
}

// Writes the same 512-byte image to both places. The backup is attempted even when the primary
// fails, so one good copy may still reach the disk; either failure gives -1.
int ntfs_write_boot_sectors(ntfs_volume *volume) {
    ntfs_call_scope scope(volume, false);
    int result = 0;
    uint64_t at = 0;
    // This request carries 1 in its fourth field where read_boot passes 0. The hook moves the
    // primary copy only, not the backup.
    if (volume->io_hook) {
        ntfs_io_request request{volume, 7, 0xFFFF, 1, volume->io_hook_context};
        volume->io_hook(&request, &at);
    }
    if (ntfs_volume_write(volume, at, volume->boot, NTFS_BOOT_SECTOR_SIZE) < 0) {
        fsu_log("ntfs: failed to write boot file\n");
        result = -1;
    }
    if (ntfs_volume_write(volume, ntfs_backup_boot_offset(volume), volume->boot,
                          NTFS_BOOT_SECTOR_SIZE) < 0) {
        fsu_log("ntfs: failed to write backup boot file\n");
        result = -1;
    }
    return result;
}

// Runs the pending work before cache_flush, so that the flush covers it. Later steps still run
// after an earlier one fails, and a mark is cleared only when its own step succeeds. The cache is
// released on success and failure alike, so a second call returns -1.
int ntfs_flush(ntfs_volume *volume) {
    ntfs_call_scope scope(volume, false);
    if (!volume || !volume->cache) return -1;
    int result = 0;
    if (volume->log_reset_pending) {
        if (ntfs_reset_logfile(volume) < 0) {
            fsu_log("ntfs: failed to reset log file\n");
            result = -1;
        } else {
            volume->log_reset_pending = 0;
        }
    }
    if (volume->boot_dirty) {
        if (ntfs_write_boot_sectors(volume) < 0)
            result = -1;
        else
            volume->boot_dirty = 0;
    }
    if (cache_flush(volume->cache) < 0) result = NTFS_ERROR(volume, NTFS_ERR_IO);
    // Makes sure a failed flush leaves some code behind for ntfs_last_error, without replacing a
    // more exact one.
    if (result < 0 && !volume->last_error) volume->last_error = NTFS_ERR_IO;
    release_cache(volume);
    return result;
}

// Closes streams first, then frees file entries, then the table and the cache, since closing a
// stream may still need its entry and the volume. Nothing pending is written by this function
// itself. It can be called again, as pointers are nulled and lists emptied.
void ntfs_release_all_files(ntfs_volume *volume) {
    ntfs_call_scope scope(volume, false);
    if (!volume) return;
    // mft_stream stands last, so $MFT is still open while the two bitmaps close.
    ntfs_stream **own[] = {&volume->mft_bitmap_stream, &volume->bitmap_stream, &volume->mft_stream};
    for (ntfs_stream **s : own) {
        if (*s) ntfs_close_stream(*s);
        *s = nullptr;
    }
    // Streams the caller left open.
    while (!volume->streams.empty()) {
        // The cast needs the list link to be the first member of the stream. The loop ends because
        // closing a stream takes it off this list.
        ntfs_stream *stream = reinterpret_cast<ntfs_stream *>(volume->streams.next);
        ntfs_close_stream(stream);
    }
    while (!volume->entries.empty()) {
        ntfs_file_entry *entry = reinterpret_cast<ntfs_file_entry *>(volume->entries.next);
        // A count left here means somebody still holds the entry. It is reported and freed all the
        // same, so such a pointer dangles afterwards.
        if (entry->ref_cnt)
            fsu_log("ntfs: warning: file entry leaked (ndx %llu)\n",
                    (unsigned long long)(entry->reference & NTFS_RECORD_NUMBER_MASK));
        entry->link.unlink();
        entry->extension.unlink();
        // Destructor and free are separate because the entry's memory is handled with malloc and
        // free, not new and delete.
        entry->~ntfs_file_entry();
        std::free(entry);
        --volume->entry_count;
    }
    if (volume->entry_count != 0) {
        fsu_log("ntfs: warning: unexpected inconsistency\n");
        volume->entry_count = 0;
    }
    std::free(volume->upcase);
    volume->upcase = nullptr;
    volume->upcase_length = 0;
    release_cache(volume);
}

// Flushes only while a cache is held, so closing after an explicit ntfs_flush returns 0 and not
// the -1 of a second flush. The handle is gone even when the result is -1.
int ntfs_close(ntfs_volume *volume) {
    if (!volume) return -1;
    int result = volume->cache ? ntfs_flush(volume) : 0;
    ntfs_release_all_files(volume);
    delete volume;
    return result;
}

// Unlike ntfs_close it skips ntfs_flush, so a marked boot sector or log reset is dropped.
void ntfs_free(ntfs_volume *volume) {
    if (!volume) return;
    ntfs_release_all_files(volume);
    delete volume;
}

// The size getters return what open_volume derived, and read 0 after ntfs_reset_handle.
uint64_t ntfs_cluster_count(ntfs_volume *volume) {
    return volume->num_clusters;
}
uint32_t ntfs_cluster_size(ntfs_volume *volume) {
    return volume->cluster_size;
}
uint32_t ntfs_sector_size(ntfs_volume *volume) {
    return volume->sector_size;
}
uint32_t ntfs_mft_record_size(ntfs_volume *volume) {
    return volume->mft_record_size;
}
uint64_t ntfs_sector_count(ntfs_volume *volume) {
    return volume->sector_count;
}
uint32_t ntfs_get_hidden_sectors(ntfs_volume *volume) {
    return boot_fields(volume).hidden_sectors;
}
uint64_t ntfs_get_serial(ntfs_volume *volume) {
    return boot_fields(volume).serial;
}
uint64_t ntfs_mft_lcn(ntfs_volume *volume) {
    return boot_fields(volume).mft_lcn;
}
uint64_t ntfs_mftmirr_lcn(ntfs_volume *volume) {
    return boot_fields(volume).mftmirr_lcn;
}
// Hands out the handle's own pointer without retaining it; it is null once ntfs_flush has run.
cache_ref ntfs_cache(ntfs_volume *volume) {
    return volume->cache;
}
uint32_t ntfs_last_error(ntfs_volume *volume) {
    return volume->last_error;
}
bool ntfs_log_already_empty(ntfs_volume *volume) {
    return volume->log_already_empty;
}

void ntfs_mft_zone(ntfs_volume *volume, uint64_t *start, uint64_t *size) {
    if (start) *start = volume->mft_zone_start;
    if (size) *size = volume->mft_zone_size;
}

void ntfs_get_geometry(ntfs_volume *volume, uint16_t *heads, uint16_t *sectors_per_track) {
    ntfs_boot_fields b = boot_fields(volume);
    if (heads) *heads = b.heads;
    if (sectors_per_track) *sectors_per_track = b.sectors_per_track;
}

// Counts record slots, used or not: 262144 bytes of $MFT at 1024 each give 256. The test avoids a
// division by zero on a handle that is not open.
uint64_t ntfs_mft_record_count(ntfs_volume *volume) {
    if (!volume->mft_stream || !volume->mft_record_size) return 0;
    return ntfs_stream_size(volume->mft_stream) / volume->mft_record_size;
}

// When the sector count does not fill the range, the copy sits in the last sector: 2047 sectors of
// 512 bytes in 1048576 bytes give 1048064. When it fills the range exactly, the middle cluster is
// used: 256 clusters of 4096 give 524288.
uint64_t ntfs_backup_boot_offset(ntfs_volume *volume) {
    if (volume->sector_count * volume->sector_size != volume->size)
        return volume->size - volume->sector_size;
    return uint64_t(volume->cluster_size) * (volume->num_clusters / 2);
}

// Decodes, changes one field and encodes back into the copy in memory. An unchanged value returns
// early, so boot_dirty is not set and no write follows.
void ntfs_set_hidden_sectors(ntfs_volume *volume, uint32_t hidden) {
    ntfs_boot_fields b = boot_fields(volume);
    if (b.hidden_sectors == hidden) return;
    b.hidden_sectors = hidden;
    ntfs_encode_boot(&b, volume->boot);
    volume->boot_dirty = 1;
}

void ntfs_set_geometry(ntfs_volume *volume, uint16_t heads, uint16_t sectors_per_track) {
    ntfs_boot_fields b = boot_fields(volume);
    if (b.heads == heads && b.sectors_per_track == sectors_per_track) return;
    b.heads = heads;
    b.sectors_per_track = sectors_per_track;
    ntfs_encode_boot(&b, volume->boot);
    volume->boot_dirty = 1;
}

void ntfs_new_serial(ntfs_volume *volume) {
    std::random_device random;
    ntfs_boot_fields b = boot_fields(volume);
    uint64_t high = random();
    uint64_t low = random();
    // Two 32-bit draws make one number: 0x12 and 0x34 become 0x0000001200000034.
    b.serial = (high << 32) | (low & 0xFFFFFFFFu);
    ntfs_encode_boot(&b, volume->boot);
    volume->boot_dirty = 1;
}

// Copies the label as UTF-8 with a terminating zero, or fails rather than cut it. A label of 8
// bytes, "DATA", needs a buffer of at least 5. An empty attribute gives an empty string.
int ntfs_get_volume_name(ntfs_volume *volume, char *buffer, size_t buffer_size) {
    ntfs_call_scope scope(volume, false);
    ntfs_stream *stream = ntfs_open_stream(volume, NTFS_FILE_VOLUME, NTFS_AT_VOLUME_NAME, nullptr);
    if (!stream) return -1;
    uint64_t size = ntfs_stream_size(stream);
    if (size > 65536 || (size & 1)) {
        ntfs_close_stream(stream);
        return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    }
    std::vector<uint16_t> units(size / 2 + 1);
    int64_t got = ntfs_read_stream(stream, 0, units.data(), size);
    ntfs_close_stream(stream);
    if (got != int64_t(size)) return -1;
    if (buffer_size == 0) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    // Three bytes for each byte of UTF-16 is more than the conversion can need, so a short result
    // never comes from this buffer.
    std::vector<char> out(size * 3 + 4);
    size_t written = utf16_to_utf8(units.data(), size / 2, out.data(), out.size(), true);
    if (written >= buffer_size) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    std::memcpy(buffer, out.data(), written);
    buffer[written] = 0;
    return 0;
}

int ntfs_set_volume_name(ntfs_volume *volume, const char *utf8) {
    ntfs_call_scope scope(volume, false);
    if (!utf8 || !*utf8 || !utf8_is_valid(utf8, -1, false))
        return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    size_t length = std::strlen(utf8);
    // UTF-8 yields at most one UTF-16 unit per byte, so the byte length is enough room.
    std::vector<uint16_t> units(length + 2);
    size_t count = utf8_to_utf16(utf8, length, units.data(), units.size(), true);
    if (count == 0) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    if (count > 128) count = 128;
    ntfs_stream *stream = ntfs_open_stream(volume, NTFS_FILE_VOLUME, NTFS_AT_VOLUME_NAME, nullptr);
    if (!stream) return -1;
    int result = -1;
    // The size is set first, so the attribute is exactly as long as the new label whether it grows
    // or shrinks.
    if (ntfs_truncate_stream(stream, count * 2) == 0 &&
        ntfs_write_non_resident(stream, 0, units.data(), count * 2) == int64_t(count * 2))
        result = 0;
    ntfs_close_stream(stream);
    return result;
}

namespace {

// Reads the 12-byte value, for which the caller provides the room. If out is given, the stream
// stays open on success and the caller must close it; on failure it is already closed.
int volume_information(ntfs_volume *volume, uint8_t *value, ntfs_stream **out) {
    ntfs_stream *stream =
        ntfs_open_stream(volume, NTFS_FILE_VOLUME, NTFS_AT_VOLUME_INFORMATION, nullptr);
    if (!stream) return -1;
    if (ntfs_read_stream(stream, 0, value, 12) != 12) {
        ntfs_close_stream(stream);
        return -1;
    }
    if (out)
        *out = stream;
    else
        ntfs_close_stream(stream);
    return 0;
}

} // namespace

// Bytes 8 and 9 hold the major and minor version, so 3 and 1 print as "3.1". The buffer must have
// 12 bytes.
char *ntfs_get_version(ntfs_volume *volume, char *buffer) {
    ntfs_call_scope scope(volume, false);
    uint8_t value[12];
    if (volume_information(volume, value, nullptr) < 0) return nullptr;
    std::snprintf(buffer, 12, "%u.%u", value[8], value[9]);
    return buffer;
}

// A failed read returns 0, which looks the same as no flags set.
uint16_t ntfs_get_volume_flags(ntfs_volume *volume) {
    ntfs_call_scope scope(volume, false);
    uint8_t value[12];
    if (volume_information(volume, value, nullptr) < 0) {
        fsu_log("ntfs: warning: unable to read volume attribute information\n");
        return 0;
    }
    return ntfs_le16(value + 10);
}

// Sets the lowest flag bit and writes the other bytes back as they were read.
int ntfs_set_dirty(ntfs_volume *volume) {
    ntfs_call_scope scope(volume, false);
    uint8_t value[12];
    ntfs_stream *stream = nullptr;
    if (volume_information(volume, value, &stream) < 0) return -1;
    ntfs_put16(value + 10, ntfs_le16(value + 10) | 1);
    int64_t written = ntfs_write_non_resident(stream, 0, value, 12);
    ntfs_close_stream(stream);
    return written == 12 ? 0 : -1;
}

// Counts 100-nanosecond steps since 1601, as NTFS stores times. The constant is the distance to
// 1970, so one second after that epoch gives 116444736010000000.
uint64_t ntfs_time_now() {
    timeval now;
    gettimeofday(&now, nullptr);
    return uint64_t(now.tv_sec) * 10000000ull + uint64_t(now.tv_usec) * 10ull +
           0x019DB1DED53E8000ull;
}

// Owner and depth are written after the mutex is held. The depth counts nested locks of the same
// thread.
void ntfs_lock(ntfs_volume *volume) {
    volume->lock.lock();
    volume->lock_owner = std::this_thread::get_id();
    ++volume->lock_depth;
}

// Releasing a lock this thread does not hold does nothing.
void ntfs_unlock(ntfs_volume *volume) {
    if (volume->lock_depth == 0 || volume->lock_owner != std::this_thread::get_id()) return;
    // The owner is cleared before the mutex is released, or it could wipe out the next thread's
    // entry.
    if (--volume->lock_depth == 0) volume->lock_owner = std::thread::id();
    volume->lock.unlock();
}

void ntfs_set_io_hook(ntfs_volume *volume, ntfs_io_hook hook, void *context) {
    volume->io_hook = hook;
    volume->io_hook_context = context;
}
