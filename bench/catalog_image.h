// The built volume of the catalog benchmarks (the check's and the rebuild's):
// files of 100 bytes in folders of 1000 under the root, 8 KiB catalog
// nodes. Written to TMPDIR (default /tmp) and removed when it goes.
#pragma once

#include "image_builder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace catalog_image {

constexpr uint32_t kPerFolder = 1000;

// "d12": appended, since GCC 12 at -O3 takes "d" + std::to_string(n) for an
// overlapping copy (-Wrestrict).
inline std::string numbered(char prefix, uint32_t n) {
    std::string s(1, prefix);
    s += std::to_string(n);
    return s;
}

// The count an environment variable sets, or `fallback`.
inline uint32_t file_count(const char *variable, uint32_t fallback) {
    const char *n = std::getenv(variable);
    return n && *n ? uint32_t(std::strtoul(n, nullptr, 10)) : fallback;
}

struct Image {
    std::string path;
    std::vector<uint32_t> folders; // the root, then the folders of files
    uint32_t files = 0;
    uint64_t size = 0;

    // File f is numbered('f', f) in folders[1 + f / kPerFolder].
    Image(const char *name, uint32_t count) : files(count) {
        hfs_test::BuilderOptions o;
        o.size = uint64_t(files) * 4096 * 2 + (uint64_t(1) << 30);
        o.catalog_node_size = 8192;
        hfs_test::ImageBuilder b(o);
        folders.push_back(hfs_test::ImageBuilder::kRoot);
        uint32_t folder = 0;
        for (uint32_t f = 0; f < files; f++) {
            if (f % kPerFolder == 0) {
                folder = b.add_folder(hfs_test::ImageBuilder::kRoot, numbered('d', f));
                folders.push_back(folder);
            }
            b.add_file(folder, numbered('f', f), std::string(100, char('a' + f % 26)));
        }
        const char *tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
        std::string error;
        if (!b.write(path, &error)) std::fprintf(stderr, "build failed: %s\n", error.c_str());
        struct stat st {};
        stat(path.c_str(), &st);
        size = uint64_t(st.st_size);
    }
    ~Image() { unlink(path.c_str()); }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
};

} // namespace catalog_image
