// CD images of raw 2352-byte sectors: the cache shows the 2048 bytes of user
// data of each sector and is read-only.
#include "simple_cache/simple_cache_internal.h"

#include <algorithm>
#include <cstring>

namespace simple_cache_detail {

// Reads from the provider, unwrapping raw sectors one at a time through the shared `raw_sector`
// buffer, which `raw_mutex` guards. `detect_raw` allocates that buffer and sets the data offset
// used here. A failed read may leave the output partly filled.
int real_read(simple_cache *s, uint64_t offset, void *buffer, uint64_t length) {
    if (!s->raw) return cache_read(s->provider, offset, buffer, length);
    FSU_ASSERT(!(offset % RAW_BLOCK));
    std::lock_guard lock(s->raw_mutex);
    auto *out = static_cast<uint8_t *>(buffer);
    // Byte 4096 is block 2, read from provider byte 4704.
    for (uint64_t block = offset / RAW_BLOCK; length > 0; ++block) {
        int r = cache_read(s->provider, block * RAW_SECTOR, s->raw_sector, RAW_SECTOR);
        if (r != 0) return r;
        uint64_t slice = std::min<uint64_t>(length, RAW_BLOCK);
        std::memcpy(out, s->raw_sector + s->raw_offset, slice);
        out += slice;
        length -= slice;
    }
    return 0;
}

bool detect_raw(simple_cache *s, uint64_t &size, uint32_t &block_size) {
    if (block_size != RAW_SECTOR || size < RAW_SECTOR) return false;
    if (!s->raw_sector) s->raw_sector = static_cast<uint8_t *>(fsu_malloc(RAW_SECTOR));
    if (!s->raw_sector || cache_read(s->provider, 0, s->raw_sector, RAW_SECTOR) != 0) return false;
    static const uint8_t sync[12] = {0,    0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0};
    if (std::memcmp(s->raw_sector, sync, sizeof sync) != 0) return false;
    uint8_t mode = s->raw_sector[15];
    if (mode != 1 && mode != 2) return false;
    // User data follows 12 sync bytes, a 4-byte header and, in mode 2, an 8-byte subheader.
    s->raw_offset = mode == 1 ? 16 : 24;
    block_size = RAW_BLOCK;
    // Dividing first drops a trailing partial sector: 5000 bytes become 4096.
    size = size / RAW_SECTOR * RAW_BLOCK;
    return true;
}

} // namespace simple_cache_detail
