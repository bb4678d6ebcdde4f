/*
 * Judges from the NTFS log file whether a volume is clean, and resets that log by filling it with
 * 0xFF bytes. After reading the first 512 bytes the check takes one of two paths: it samples a log
 * that looks reset, or compares two restart pages that must agree. Both functions share
 * volume->log_already_empty, set when the samples are all empty or after a full overwrite; once it
 * is set, a reset returns without writing.
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t RESET_CHUNK = 65536;
constexpr uint32_t COMPARED_AREA = 48;

bool is_signature(const uint8_t *p, const char *s) {
    return std::memcmp(p, s, 4) == 0;
}

} // namespace

// A return of 0 means a verdict was reached and *clean holds it; errors leave *clean false.
int ntfs_check_logfile(ntfs_volume *volume, bool *clean) {
    ntfs_call_scope scope(volume, false);
    *clean = false;
    ntfs_stream *stream = ntfs_open_stream(volume, NTFS_FILE_LOGFILE, NTFS_AT_DATA, nullptr);
    if (!stream) return -1;
    uint64_t size = ntfs_stream_size(stream);
    uint8_t first[512];
    // Code 0 means the failing call has already recorded its error, so the stream is closed and -1
    // passed on.
    auto fail = [&](int code) {
        ntfs_close_stream(stream);
        return code ? NTFS_ERROR(volume, uint32_t(code)) : -1;
    };
    if (ntfs_read_stream(stream, 0, first, sizeof first) != int64_t(sizeof first))
        return fail(NTFS_ERR_IO);
    if (ntfs_le32(first) == 0xFFFFFFFF) {
        // A reset log: every page probed must be empty too.
        for (uint64_t pos = 512; 2 * pos <= size; pos *= 2) {
            // The distance doubles: a 4096-byte log is sampled at 512, 1024 and 2048. Since pos is
            // at least 512, 2 * pos <= size guarantees a full 512 bytes after pos.
            uint8_t page[512];
            if (ntfs_read_stream(stream, pos, page, sizeof page) != int64_t(sizeof page))
                return fail(NTFS_ERR_IO);
            if (ntfs_le32(page) != 0xFFFFFFFF) {
                ntfs_close_stream(stream);
                return 0;
            }
        }
        *clean = true;
        volume->log_already_empty = 1;
        ntfs_close_stream(stream);
        return 0;
    }
    if (!is_signature(first, "RSTR") && !is_signature(first, "CHKD"))
        return fail(NTFS_ERR_SIGNATURE);
    ntfs_restart_page page;
    ntfs_decode_restart_page(first, &page);
    bool known = (page.major_version == 1 && page.minor_version == 1) ||
                 (page.major_version == 2 && page.minor_version == 0);
    if (!known) return fail(NTFS_ERR_LOG_VERSION);
    // Offset 494 is the highest accepted: 494 + 16 = 510 keeps the first 16 bytes of the area
    // clear of the two bytes a fixup replaces at the end of the stride. The cap of 0x20000 bounds
    // the two buffers allocated below.
    if (page.restart_area_offset + 16u >= 511 || page.system_page_size > 0x20000)
        return fail(NTFS_ERR_BAD_LAYOUT);
    // Both pages are read whole and must carry the restart area compared below.
    uint32_t page_size = page.system_page_size;
    if (page_size < 512 || (page_size & 511) ||
        page.restart_area_offset + COMPARED_AREA > page_size || 2ull * page_size > size)
        return fail(NTFS_ERR_BAD_LAYOUT);
    std::vector<uint8_t> pages[2];
    for (int i = 0; i < 2; ++i) {
        pages[i].resize(page_size);
        int64_t got = ntfs_read_multisector(stream, uint64_t(i) * page_size, pages[i].data(),
                                            page_size, reinterpret_cast<const char *>(first));
        if (got < 0) {
            // The second copy must carry the first one's signature.
            if (i == 1 && volume->last_error == NTFS_ERR_SIGNATURE) return fail(NTFS_ERR_DIRTY);
            return fail(0);
        }
        if (got < int64_t(page_size)) return fail(NTFS_ERR_IO);
    }
    ntfs_restart_page a, b;
    ntfs_decode_restart_page(pages[0].data(), &a);
    ntfs_decode_restart_page(pages[1].data(), &b);
    const uint8_t *area_a = pages[0].data() + a.restart_area_offset;
    const uint8_t *area_b = pages[1].data() + a.restart_area_offset;
    // The offsets are compared before memcmp runs, so area_b, computed with a's offset, is used
    // only when both pages agree on it.
    if (a.chkdsk_lsn != b.chkdsk_lsn || a.system_page_size != b.system_page_size ||
        a.log_page_size != b.log_page_size || a.minor_version != b.minor_version ||
        a.major_version != b.major_version || a.restart_area_offset != b.restart_area_offset ||
        std::memcmp(area_a, area_b, COMPARED_AREA) != 0)
        return fail(NTFS_ERR_DIRTY);
    // The result is false only when in_use differs from 0xFFFF and the flag value 2 is clear:
    // in_use 0 with flags 0 is not clean, in_use 0 with flags 2 is.
    uint16_t in_use = ntfs_le16(area_a + 0x0C);
    uint16_t flags = ntfs_le16(area_a + 0x0E);
    *clean = !(in_use != 0xFFFF && !(flags & 2));
    ntfs_close_stream(stream);
    return 0;
}

int ntfs_reset_logfile(ntfs_volume *volume) {
    ntfs_call_scope scope(volume, false);
    if (volume->log_already_empty) return 0;
    fsu_log("ntfs: resetting log file");
    ntfs_stream *stream = ntfs_open_stream(volume, NTFS_FILE_LOGFILE, NTFS_AT_DATA, nullptr);
    if (!stream) return -1;
    uint64_t size = ntfs_stream_size(stream);
    std::vector<uint8_t> ff(RESET_CHUNK, 0xFF);
    int result = 0;
    // The last slice may be shorter: 100000 bytes go out as 65536 and 34464. A failure stops the
    // loop and leaves log_already_empty unset, so a later call starts again from offset 0.
    for (uint64_t done = 0; done < size; done += RESET_CHUNK) {
        uint64_t slice = std::min<uint64_t>(RESET_CHUNK, size - done);
        if (ntfs_write_non_resident(stream, done, ff.data(), slice) != int64_t(slice)) {
            result = -1;
            break;
        }
    }
    ntfs_close_stream(stream);
    if (result == 0) volume->log_already_empty = 1;
    return result;
}
