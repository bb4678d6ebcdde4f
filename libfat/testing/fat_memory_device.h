// A sparse device in memory for the FAT tests and fuzz targets: it loads and
// saves image files, logs every write, fails the Nth write on request and
// refuses (and counts) any access outside an allowed byte range.
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fat_test {

struct MemoryState {
    static constexpr uint64_t chunk = 65536;
    uint64_t size = 0;
    std::map<uint64_t, std::vector<uint8_t>> chunks;   // by chunk index; absent reads as zeros
    std::vector<std::pair<uint64_t, uint64_t>> writes; // offset, length of each write
    long writes_until_failure = -1;                    // 0: the next write fails; -1: none fails
    uint64_t allowed_start = 0, allowed_end = UINT64_MAX;
    uint64_t strays = 0; // accesses outside [allowed_start, allowed_end)
    std::mutex mutex;
};

// A new device of `size` bytes, all zeros.
cache_ref memory_device_create(uint64_t size);
MemoryState &memory_state(cache_ref device);

// Copies an image file in (holes stay absent) or out (absent chunks stay holes).
bool memory_device_load(cache_ref device, const std::string &path);
bool memory_device_save(cache_ref device, const std::string &path);
// Loads bytes given in memory at offset 0.
void memory_device_fill(cache_ref device, const uint8_t *bytes, uint64_t length);

std::vector<uint8_t> memory_device_bytes(cache_ref device, uint64_t offset, uint64_t length);
void memory_device_put(cache_ref device, uint64_t offset, const void *bytes, uint64_t length);

} // namespace fat_test
