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
// The image named by KORVANE_FUZZ_IMAGE (a decompressed image), or else the
// named fixture of testdata/hfsplus decompressed, between guard regions of
// 0xA5 bytes. Without a readable image the target cannot run at all.
inline std::vector<uint8_t> load_guarded_image(const char *fixture) {
    std::string command;
    if (const char *path = std::getenv("KORVANE_FUZZ_IMAGE"))
        command = std::string("cat '") + path + "'";
    else
        command = std::string("zstd -dc --long=27 '" KORVANE_SOURCE_DIR "/testdata/hfsplus/") +
                  fixture + ".img.zst'";
    FILE *f = popen(command.c_str(), "r");
    if (!f) std::abort();
    std::vector<uint8_t> out(kGuard, 0xA5);
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    if (pclose(f) != 0 || out.size() < kGuard + 4096) {
        std::fprintf(stderr, "no image: %s\n", command.c_str());
        std::abort();
    }
    out.insert(out.end(), kGuard, 0xA5);
    return out;
}

} // namespace fuzz
