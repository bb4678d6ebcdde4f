// Timed program, in one run: a shrink of a 3 GiB NTFS volume that relocates
// about 1 GiB of files, by the NTFS library and by ntfsresize -f -s on a copy
// of the same image (MB/s of relocated data, ratio against ntfsresize); and
// the format of a sparse 1 TiB image by the library and by mkntfs -F -Q
// (seconds, bytes written, ratio). Needs ntfs-3g; images live in /tmp (or
// $KORVANE_BENCH_DIR) and are removed at the end.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace ntfs_testing;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Bytes a sparse file really holds.
uint64_t allocated_bytes(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

int fail(const char *what) {
    std::fprintf(stderr, "ntfs_resize_bench: %s failed\n", what);
    return 1;
}

int shrink(const std::string &dir) {
    std::string image = dir + "/ntfs_resize_bench.img", copy = dir + "/ntfs_resize_bench.copy";
    uint64_t size = 3ull << 30, small = (1600ull << 20) + 512;
    if (!make_volume(image, size, 512, 4096, "Shrink")) return fail("mkntfs");
    // 32 files of 64 MiB from the data zone upward; the first 16 are cut to
    // nothing, so the upper 16 (about 1 GiB, past the new end) move down.
    scratch_dir scratch;
    std::string host = scratch.file("f");
    if (!write_file(host, pattern_bytes(64ull << 20, 1))) return fail("writing");
    std::string script = "set -e\n";
    for (int i = 0; i < 32; ++i)
        script += "ntfscp -f -q " + quote(image) + " " + quote(host) + " /f" + std::to_string(i) +
                  " >/dev/null 2>&1\n";
    for (int i = 0; i < 16; ++i)
        script += "ntfstruncate -f -q " + quote(image) + " $(ntfsls -f -i " + quote(image) +
                  " | awk '$2==\"f" + std::to_string(i) + "\"{print $1}') 0 >/dev/null 2>&1\n";
    script += "cp --sparse=always " + quote(image) + " " + quote(copy) + "\n";
    tool_result filled = run_tool(script);
    if (filled.status != 0) {
        std::fprintf(stderr, "%s", filled.out.c_str());
        return fail("filling");
    }
    struct moved_bytes {
        uint64_t total = 0;
        static void progress(uint32_t, uint32_t, void *) {}
    } moved;
    cache_ref cache = open_image_cache(image, true);
    ntfs_volume *v = ntfs_volume_alloc();
    if (ntfs_open(v, cache, 0, size, "w") != 0) return fail("open");
    uint64_t used_before = ntfs_used_cluster_count(v);
    auto start = clock_type::now();
    if (ntfs_resize(v, small, moved_bytes::progress, &moved) != 0) return fail("our shrink");
    if (ntfs_close(v) != 0) return fail("close");
    if (cache_flush(cache) != 0) return fail("flush");
    cache_release(cache);
    double ours = seconds_since(start);
    start = clock_type::now();
    tool_result theirs = run_tool("ntfsresize -f -f -s " + std::to_string(small - 512) + " " +
                                  quote(copy) + " >/dev/null 2>&1");
    double theirs_seconds = seconds_since(start);
    if (theirs.status != 0) return fail("ntfsresize");
    // About 16 files of 64 MiB lay past the new end.
    double mb = 16.0 * 64 * 1048576 / 1e6;
    std::printf("shrink 3 GiB -> 1.6 GiB, %.0f MB relocated (%llu clusters in use)\n", mb,
                static_cast<unsigned long long>(used_before));
    std::printf("  ours %6.2f s %8.1f MB/s   ntfsresize -f -s %6.2f s %8.1f MB/s   ratio %.2fx\n",
                ours, mb / ours, theirs_seconds, mb / theirs_seconds, theirs_seconds / ours);
    std::remove(image.c_str());
    std::remove(copy.c_str());
    return 0;
}

int format(const std::string &dir) {
    std::string ours_path = dir + "/ntfs_format_bench.ours",
                theirs_path = dir + "/ntfs_format_bench.mkntfs";
    uint64_t size = 1ull << 40;
    for (const std::string &p : {ours_path, theirs_path})
        if (run_tool("rm -f " + quote(p) + " && truncate -s " + std::to_string(size) + " " +
                     quote(p))
                .status != 0)
            return fail("truncate");
    auto start = clock_type::now();
    cache_ref cache = open_image_cache(ours_path, true);
    ntfs_volume *v = ntfs_volume_alloc();
    if (ntfs_format(v, cache, 0, size, "Bench") != 0) return fail("our format");
    if (ntfs_close(v) != 0) return fail("close");
    if (cache_flush(cache) != 0) return fail("flush");
    cache_release(cache);
    double ours = seconds_since(start);
    start = clock_type::now();
    if (run_tool("mkntfs -F -Q -q -s 512 -c 4096 -L Bench " + quote(theirs_path) +
                 " >/dev/null 2>&1")
            .status != 0)
        return fail("mkntfs");
    double theirs = seconds_since(start);
    std::printf("format of a sparse 1 TiB image\n");
    std::printf("  ours %6.3f s, %.1f MB written   mkntfs -F -Q %6.3f s, %.1f MB written   "
                "ratio %.2fx of its time\n",
                ours, double(allocated_bytes(ours_path)) / 1e6, theirs,
                double(allocated_bytes(theirs_path)) / 1e6, ours / theirs);
    std::remove(ours_path.c_str());
    std::remove(theirs_path.c_str());
    return 0;
}

} // namespace

int main() {
    const char *base = std::getenv("KORVANE_BENCH_DIR");
    std::string dir = base ? base : "/tmp";
    if (format(dir) != 0) return 1;
    return shrink(dir);
}
