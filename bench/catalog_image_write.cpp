// Writes the catalog benchmarks' built volume to a path and keeps it, for the
// scripts that time whole tools over it (bench/check_vs_e2fsck.sh).
//   catalog_image_write PATH [FILES]
#include "catalog_image.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: catalog_image_write PATH [FILES]\n");
        return 2;
    }
    const uint32_t files = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1000000u;
    const catalog_image::Image image("korvane_catalog_image_write.img", files);
    // The image removes its own name when it goes: keep a second one.
    unlink(argv[1]);
    if (image.size == 0 || link(image.path.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
