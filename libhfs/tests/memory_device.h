// A device in memory for the volume tests: an image held in a string, a
// chosen sector size, writes that can be made to fail after a number of
// successful ones, and optionally a count of writes per 512-byte sector.
#pragma once

#include "libfsutils/cache.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hfs_test {

// Serves reads and writes from a string the caller owns, through a table of callbacks that a cache
// object dispatches to. The factory at the end creates the object and fills in its fields; each
// callback casts the cache reference back to this struct, which works only while header stays the
// first member. Writes change the caller's string directly, so a test can inspect the image or
// wrap it in a new device.
struct MemoryDevice {
    cache_object header;
    std::string *bytes;
    uint32_t sector;
    int writes_left;                      // -1: never fail
    std::vector<uint32_t> *sector_writes; // null: not counted
};

inline bool memory_out_of_range(const MemoryDevice *m, uint64_t offset, uint64_t length) {
    // Subtracting after the first test avoids the wrap that offset + length could have near the
    // top of uint64_t.
    return offset > m->bytes->size() || length > m->bytes->size() - offset;
}

inline int memory_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    auto *m = reinterpret_cast<MemoryDevice *>(c);
    if (memory_out_of_range(m, offset, length)) {
        errno = EIO;
        return -1;
    }
    std::memcpy(buffer, m->bytes->data() + offset, length);
    return 0;
}

inline int memory_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    auto *m = reinterpret_cast<MemoryDevice *>(c);
    // Both refusals come before the copy, so a failed write changes no bytes and uses up none of
    // the budget.
    if (memory_out_of_range(m, offset, length) || m->writes_left == 0) {
        errno = EIO;
        return -1;
    }
    // Only a positive budget counts down, so -1 never reaches the failing value 0.
    if (m->writes_left > 0) m->writes_left--;
    std::memcpy(m->bytes->data() + offset, buffer, length);
    // Counts partly covered sectors too: 100 bytes at 1000 raise entries 1 and 2. The vector needs
    // an entry for every sector written.
    if (m->sector_writes)
        for (uint64_t s = offset / 512; s < (offset + length + 511) / 512; s++)
            (*m->sector_writes)[s]++;
    return 0;
}

inline int memory_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    auto *m = reinterpret_cast<MemoryDevice *>(c);
    if (size) *size = m->bytes->size();
    if (block_size) *block_size = m->sector;
    return 0;
}

inline cache_fns memory_device_fns = {
    .version = 0,
    .class_name = "test_memory_device",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = memory_read,
    .write = memory_write,
    .flush_region = nullptr,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move_blocks = nullptr,
    .move = nullptr,
    .sync = nullptr,
    .get_geometry = memory_geometry,
    .set_size = nullptr,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = nullptr,
};

inline cache_ref memory_device(std::string *bytes, uint32_t sector = 512, int writes_left = -1,
                               std::vector<uint32_t> *sector_writes = nullptr) {
    auto *m = reinterpret_cast<MemoryDevice *>(
        cache_create_instance(&memory_device_fns, sizeof(MemoryDevice)));
    m->bytes = bytes;
    m->sector = sector;
    m->writes_left = writes_left;
    m->sector_writes = sector_writes;
    return &m->header;
}

} // namespace hfs_test
