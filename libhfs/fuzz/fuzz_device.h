// A device in memory for the fuzz targets: a pristine image between two
// guard regions, restored after each run from a record of what was written.
#pragma once

#include "libfsutils/cache.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

inline constexpr uint64_t kGuard = 1 << 20;
// The chunk cache writes from its own thread too.
inline std::mutex g_device_mutex;

struct Device {
    cache_object header;
    std::vector<uint8_t> *bytes;
    std::vector<std::pair<uint64_t, uint64_t>> *written;
};

inline int device_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    auto *d = reinterpret_cast<Device *>(c);
    if (offset > d->bytes->size() || length > d->bytes->size() - offset) {
        errno = EIO;
        return -1;
    }
    std::memcpy(buffer, d->bytes->data() + offset, length);
    return 0;
}

inline int device_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    auto *d = reinterpret_cast<Device *>(c);
    std::lock_guard<std::mutex> lock(g_device_mutex);
    if (offset > d->bytes->size() || length > d->bytes->size() - offset) {
        errno = EIO;
        return -1;
    }
    d->written->push_back({offset, length});
    std::memcpy(d->bytes->data() + offset, buffer, length);
    return 0;
}

inline int device_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    auto *d = reinterpret_cast<Device *>(c);
    if (size) *size = d->bytes->size();
    if (block_size) *block_size = 512;
    return 0;
}

inline cache_fns device_fns = {
    .version = 0,
    .class_name = "fuzz_memory_device",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = device_read,
    .write = device_write,
    .flush_region = nullptr,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move_blocks = nullptr,
    .move = nullptr,
    .sync = nullptr,
    .get_geometry = device_geometry,
    .set_size = nullptr,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = nullptr,
};

inline cache_ref make_device(std::vector<uint8_t> *bytes,
                             std::vector<std::pair<uint64_t, uint64_t>> *written) {
    auto *d = reinterpret_cast<Device *>(cache_create_instance(&device_fns, sizeof(Device)));
    d->bytes = bytes;
    d->written = written;
    return &d->header;
}

// The image named by KORVANE_FUZZ_IMAGE (a decompressed fixture) between
// guard regions of 0xA5 bytes.
inline std::vector<uint8_t> load_guarded_image() {
    const char *path = std::getenv("KORVANE_FUZZ_IMAGE");
    if (!path) {
        std::fprintf(stderr, "set KORVANE_FUZZ_IMAGE to a decompressed HFS+ image\n");
        std::abort();
    }
    FILE *f = std::fopen(path, "rb");
    if (!f) std::abort();
    std::vector<uint8_t> out(kGuard, 0xA5);
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    out.insert(out.end(), kGuard, 0xA5);
    return out;
}

} // namespace fuzz
