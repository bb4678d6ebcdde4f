// Test support: a volume opened on a copy of an image held in memory.
#pragma once

#include "libfsutils/cache.h"
#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_volume.h"

#include <cstdint>
#include <vector>

namespace hfs_test {

struct MemoryVolume {
    std::vector<uint8_t> image;
    cache_ref dev = nullptr;
    HFSVolume *v = nullptr;

    // The volume on a copy of `bytes`, opened with `mode` (null when the open
    // failed).
    MemoryVolume(const std::vector<uint8_t> &bytes, const char *mode) : image(bytes) {
        dev = fsu_testing::memory_device(&image);
        v = hfs_open(dev, 0, 0, image.size(), mode);
    }
    MemoryVolume(const MemoryVolume &) = delete;
    MemoryVolume &operator=(const MemoryVolume &) = delete;
    // Closes the volume; what the close answered.
    int close() {
        const int rc = hfs_fs_close(v);
        v = nullptr;
        return rc;
    }
    ~MemoryVolume() {
        // A test that cares about the close calls close() and checks its answer.
        if (v) (void)hfs_fs_close(v);
        if (dev) cache_release(dev);
    }
};

} // namespace hfs_test
