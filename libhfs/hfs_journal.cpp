#include "libhfs/hfs_journal.h"

#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

static const char hfs_error_module[] = "libhfs/hfs_journal";

namespace {

enum : uint32_t {
    kJIJournalInFSMask = 1,
    kJIJournalOnOtherDeviceMask = 2,
    kJIJournalNeedInitMask = 4,
    JOURNAL_HEADER_MAGIC = 0x4a4e4c78,
    JOURNAL_ENDIAN = 0x12345678,
    JOURNAL_ENDIAN_SWAPPED = 0x78563412,
    JOURNAL_HEADER_SIZE = 44,
};

uint32_t swap32(uint32_t x) {
    return __builtin_bswap32(x);
}
uint64_t swap64(uint64_t x) {
    return __builtin_bswap64(x);
}

} // namespace

uint32_t hfs_journal_checksum(const uint8_t *bytes, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; i++) sum = (sum << 8) ^ (sum + bytes[i]);
    return ~sum;
}

void hfs_journal_close(HFSVolume *v) {
    std::free(v->journal_header_buffer);
    v->journal_header_buffer = nullptr;
    std::memset(&v->journal_header, 0, sizeof v->journal_header);
    v->journal_cache = nullptr;
    v->journal_offset = 0;
}

int hfs_journal_open(HFSVolume *v) {
    hfs_journal_close(v);
    if (!hfs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask)) return 0;
    uint8_t *jib = v->journal_info_block;
    uint64_t at = v->offset + uint64_t(v->info.blk_size) * v->info.journalInfoBlock;
    if (cache_read(v->cache, at, jib, sizeof v->journal_info_block) < 0)
        return HFS_ERROR(HFS_ERR_READ_JOURNAL_INFO, 0,
                         "Unable to read journal info block (errno %d, offset %llu)", errno,
                         (unsigned long long)at);
    // flags, device_signature[8], offset, size to host order in place.
    uint32_t flags = hfs_get_be32(jib);
    std::memcpy(jib, &flags, 4);
    for (unsigned i = 0; i < 8; i++) {
        uint32_t w = hfs_get_be32(jib + 4 + 4 * i);
        std::memcpy(jib + 4 + 4 * i, &w, 4);
    }
    uint64_t joffset = hfs_get_be64(jib + 36), jsize = hfs_get_be64(jib + 44);
    std::memcpy(jib + 36, &joffset, 8);
    std::memcpy(jib + 44, &jsize, 8);
    if (flags & kJIJournalNeedInitMask) return 0;
    if (!(flags & kJIJournalInFSMask))
        return HFS_ERROR(HFS_ERR_JOURNAL_ON_OTHER_DEVICE, 0,
                         "Journal is marked as present but on another device (flags %08x)", flags);
    v->journal_cache = v->cache;
    v->journal_offset = v->offset + joffset;
    v->journal_header_buffer = static_cast<uint8_t *>(std::calloc(1, JOURNAL_HEADER_SIZE));
    if (!v->journal_header_buffer) {
        hfs_journal_close(v);
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    uint8_t *b = v->journal_header_buffer;
    if (cache_read(v->cache, v->journal_offset, b, JOURNAL_HEADER_SIZE) < 0) {
        int e = errno;
        uint64_t where = v->journal_offset;
        hfs_journal_close(v);
        return HFS_ERROR(HFS_ERR_READ_JOURNAL_HEADER, 0,
                         "Unable to read journal header (errno %d, offset %llu)", e,
                         (unsigned long long)where);
    }
    // Stored in the journal's own byte order, which `endian` tells.
    hfs_journal_header h;
    std::memcpy(&h.magic, b, 4);
    std::memcpy(&h.endian, b + 4, 4);
    std::memcpy(&h.start, b + 8, 8);
    std::memcpy(&h.end, b + 16, 8);
    std::memcpy(&h.size, b + 24, 8);
    std::memcpy(&h.blhdr_size, b + 32, 4);
    std::memcpy(&h.checksum, b + 36, 4);
    std::memcpy(&h.jhdr_size, b + 40, 4);
    if (h.endian == JOURNAL_ENDIAN_SWAPPED) {
        h.magic = swap32(h.magic);
        h.endian = swap32(h.endian);
        h.start = swap64(h.start);
        h.end = swap64(h.end);
        h.size = swap64(h.size);
        h.blhdr_size = swap32(h.blhdr_size);
        h.checksum = swap32(h.checksum);
        h.jhdr_size = swap32(h.jhdr_size);
    }
    v->journal_header = h;
    if (h.magic != JOURNAL_HEADER_MAGIC || h.endian != JOURNAL_ENDIAN || h.size != jsize ||
        h.start > h.size || h.end > h.size || h.jhdr_size < JOURNAL_HEADER_SIZE ||
        h.start < h.jhdr_size || h.end < h.jhdr_size || h.blhdr_size > 0x100000) {
        hfs_journal_close(v);
        return HFS_ERROR(HFS_ERR_JOURNAL_HEADER_INCORRECT, 0, "The journal header seems incorrect");
    }
    uint8_t copy[JOURNAL_HEADER_SIZE];
    std::memcpy(copy, b, sizeof copy);
    std::memset(copy + 36, 0, 4);
    uint32_t computed = hfs_journal_checksum(copy, sizeof copy);
    if (computed != h.checksum) {
        hfs_journal_close(v);
        return HFS_ERROR(HFS_ERR_JOURNAL_HEADER_CHECKSUM, 0,
                         "The journal header is corrupt (checksum %08x, should be %08x)",
                         h.checksum, computed);
    }
    if (h.start == h.end || !v->writable) return 0;
    // Transactions are waiting: only a read-only open may go on (it sees the
    // volume as it lies on disk) until replay is available.
    hfs_journal_close(v);
    return HFS_ERROR(HFS_ERR_NOT_SUPPORTED, 0, "Operation not supported");
}
