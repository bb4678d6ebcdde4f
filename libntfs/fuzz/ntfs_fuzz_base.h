// The 2 MiB volume the NTFS fuzz targets change (make_base_image.sh makes
// it), read once at start; a missing or short image aborts the target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<uint8_t> ntfs_fuzz_base_image() {
    std::string command =
        std::string("zstd -q -d -c ") + KORVANE_SOURCE_DIR + "/libntfs/fuzz/base.img.zst";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) std::abort();
    std::vector<uint8_t> image;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        image.insert(image.end(), chunk, chunk + n);
    if (pclose(pipe) != 0 || image.size() != (2u << 20)) std::abort();
    return image;
}
