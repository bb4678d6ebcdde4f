// The fuzz targets' image: a pristine image between two guard regions, run
// as a memory device of the testing library and restored after each run from
// its list of the ranges written.
#pragma once

#include "libfsutils/testing/memory_device.h"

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
