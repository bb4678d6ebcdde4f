// Timed program: reads every file of a 1 GiB NTFS volume filled by ntfscp
// (files of 1 to 64 MiB) and a 4 MiB LZNT1-compressed file (as large as one
// MFT record's mapping pairs allow our test tool to write) through the NTFS
// library, and the same files with ntfscat to /dev/null, in the same run.
// Prints MB/s of both and their ratio. Needs ntfs-3g; the image lives in
// /tmp (or $KORVANE_BENCH_DIR) and is removed at the end.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ntfs_testing;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct timing {
    double ours = 1e9, theirs = 1e9;
};

// Best of three for both readers over the same files.
timing time_files(const std::string &image, uint64_t size, const std::vector<std::string> &names,
                  uint64_t *bytes) {
    timing t;
    std::vector<uint8_t> buffer(1 << 20);
    for (int round = 0; round < 3; ++round) {
        cache_ref cache = open_image_cache(image, false);
        ntfs_volume *v = ntfs_volume_alloc();
        if (ntfs_open(v, cache, 0, size, "r") != 0) std::exit(1);
        uint64_t total = 0;
        auto start = clock_type::now();
        for (const std::string &name : names) {
            uint64_t ref = ntfs_lookup_name(v, NTFS_FILE_ROOT, name.c_str());
            ntfs_stream *s =
                ntfs_open_stream(v, ref & NTFS_RECORD_NUMBER_MASK, NTFS_AT_DATA, nullptr);
            if (!s) std::exit(1);
            for (uint64_t at = 0; at < ntfs_stream_size(s); at += buffer.size()) {
                int64_t got = ntfs_read_stream(s, at, buffer.data(), buffer.size());
                if (got <= 0) std::exit(1);
                total += uint64_t(got);
            }
            ntfs_close_stream(s);
        }
        t.ours = std::min(t.ours, seconds_since(start));
        *bytes = total;
        ntfs_free(v);
        cache_release(cache);
        start = clock_type::now();
        for (const std::string &name : names)
            if (run_tool("ntfscat -f " + quote(image) + " " + quote("/" + name) + " >/dev/null")
                    .status != 0)
                std::exit(1);
        t.theirs = std::min(t.theirs, seconds_since(start));
    }
    return t;
}

void report(const char *what, uint64_t bytes, const timing &t) {
    double mb = double(bytes) / 1e6;
    std::printf("%-28s %8.1f MB  ours %8.1f MB/s  ntfscat %8.1f MB/s  ratio %.2fx\n", what, mb,
                mb / t.ours, mb / t.theirs, t.theirs / t.ours);
}

} // namespace

int main() {
    const char *base = std::getenv("KORVANE_BENCH_DIR");
    std::string dir = base ? base : "/tmp";
    std::string image = dir + "/ntfs_read_bench.img";
    uint64_t size = 1ull << 30;
    auto fail = [](const char *what) {
        std::fprintf(stderr, "ntfs_read_bench: %s failed\n", what);
        return 1;
    };
    if (!make_volume(image, size, 512, 4096, "Bench")) return fail("mkntfs");
    scratch_dir scratch;
    std::vector<uint8_t> text;
    while (text.size() < (4u << 20)) {
        std::string line = "line " + std::to_string(text.size() % 9973) + " of compressible text\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(4u << 20);
    // First, while the free space is one slice: the rewrite needs one run.
    if (!ntfs_put(scratch, image, "/packed.bin", text)) return fail("ntfscp");
    std::vector<std::string> names;
    uint64_t filled = 0;
    for (int i = 0; filled < (700ull << 20); ++i) {
        uint64_t file_size = (1ull + (uint64_t(i) * 37) % 64) << 20;
        std::string name = "file" + std::to_string(i) + ".bin";
        if (!ntfs_put(scratch, image, "/" + name, pattern_bytes(file_size, uint32_t(i))))
            return fail("ntfscp");
        names.push_back(name);
        filled += file_size;
    }
    uint64_t record;
    {
        cache_ref cache = open_image_cache(image, false);
        ntfs_volume *v = ntfs_volume_alloc();
        if (ntfs_open(v, cache, 0, size, "r") != 0) return fail("open");
        record = ntfs_lookup_name(v, NTFS_FILE_ROOT, "packed.bin") & NTFS_RECORD_NUMBER_MASK;
        ntfs_free(v);
        cache_release(cache);
    }
    if (rewrite_compressed(image, record, text) <= 0) return fail("compressing");
    uint64_t bytes = 0;
    timing files = time_files(image, size, names, &bytes);
    report("all files (ntfscp-filled)", bytes, files);
    timing packed = time_files(image, size, {"packed.bin"}, &bytes);
    report("4 MiB LZNT1-compressed", bytes, packed);
    std::remove(image.c_str());
    return 0;
}
