// Timed program: the full check of a volume of 100 000 files by the NTFS
// library against ntfsresize --info --no-action, which walks the same
// records, in the same run. The volume is made once through an ntfs-3g
// mount (root and /dev/fuse needed) and kept as
// $KORVANE_BENCH_DIR/ntfs_check_bench.img (default /tmp) for later runs.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace ntfs_testing;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The folder loop in make_image is fixed at 100 and each folder gets FILES / 100 files, so keep
// this a multiple of 100 or the count printed by main will be wrong.
constexpr int FILES = 100000;

// A false result can leave a partly filled image behind, which the caller has to delete.
bool make_image(const std::string &image, uint64_t size) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "ntfs_check_bench: making the volume needs root and /dev/fuse\n");
        return false;
    }
    if (!make_volume(image, size, 512, 4096, "Many")) return false;
    std::string mount_point = image + ".mnt";
    run_tool("mkdir -p " + quote(mount_point));
    if (run_tool("ntfs-3g " + quote(image) + " " + quote(mount_point)).status != 0) return false;
    bool ok = true;
    // 100 folders of 1000 small files each.
    for (int d = 0; d < 100 && ok; ++d) {
        std::string folder = mount_point + "/d" + std::to_string(d);
        ok = run_tool("mkdir " + quote(folder)).status == 0;
        for (int f = 0; f < FILES / 100 && ok; ++f) {
            std::ofstream out(folder + "/f" + std::to_string(f));
            out << "file " << d << "/" << f << "\n";
            ok = bool(out);
        }
    }
    // The unmount comes first in the expression so that it runs even when filling failed; with ok
    // in front, && would skip it and leave the volume mounted.
    ok = run_tool("umount " + quote(mount_point)).status == 0 && ok;
    run_tool("rmdir " + quote(mount_point));
    return ok;
}

} // namespace

int main() {
    const char *base = std::getenv("KORVANE_BENCH_DIR");
    std::string image = std::string(base ? base : "/tmp") + "/ntfs_check_bench.img";
    uint64_t size = 2ull << 30;
    // A readable image is reused without a look at its contents, so after a change to size, FILES
    // or the file layout the kept image must be deleted by hand.
    if (access(image.c_str(), R_OK) != 0 && !make_image(image, size)) {
        // Without this, the next run would find the partial image and measure it as a finished
        // one.
        std::remove(image.c_str());
        std::fprintf(stderr, "ntfs_check_bench: could not make the volume\n");
        return 1;
    }
    // Starting values far above any real time, so the first round replaces them and std::min then
    // keeps the fastest of three.
    double ours = 1e9, theirs = 1e9;
    uint64_t used = 0;
    for (int round = 0; round < 3; ++round) {
        // The clock covers opening and freeing as well as the check, since the ntfsresize time
        // includes its process start and its own opening of the volume.
        auto start = clock_type::now();
        cache_ref cache = open_image_cache(image, false);
        ntfs_volume *v = ntfs_volume_alloc();
        if (ntfs_open(v, cache, 0, size, "r") != 0 || ntfs_check(v, false) != 0) {
            std::fprintf(stderr, "ntfs_check_bench: our check failed\n");
            return 1;
        }
        used = ntfs_used_cluster_count(v);
        ntfs_free(v);
        cache_release(cache);
        ours = std::min(ours, seconds_since(start));
        start = clock_type::now();
        if (run_tool("ntfsresize -f --info --no-action " + quote(image) + " >/dev/null 2>&1")
                .status != 0) {
            std::fprintf(stderr, "ntfs_check_bench: ntfsresize failed\n");
            return 1;
        }
        theirs = std::min(theirs, seconds_since(start));
    }
    std::printf("full check of %d files (%llu clusters in use)\n", FILES,
                static_cast<unsigned long long>(used));
    // Below 1 means ours is faster: 0.5 s against 2 s prints 0.25x.
    std::printf("  ours %6.3f s   ntfsresize --info %6.3f s   ratio %.2fx of its time\n", ours,
                theirs, ours / theirs);
    return 0;
}
