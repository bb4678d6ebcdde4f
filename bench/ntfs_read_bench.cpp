// Timed program: reads every file of a 1 GiB NTFS volume filled by ntfscp
// (files of 1 to 64 MiB) and a 64 MiB LZNT1-compressed file through the NTFS
// library, and the same files with ntfscat to /dev/null, in the same run.
// Prints MB/s of both and their ratio. Needs ntfs-3g; the image lives in
// /tmp (or $KORVANE_BENCH_DIR) and is removed at the end.
//
// ntfs-3g compresses only through a mount: as root with /dev/fuse the
// volume is mounted, a folder gets the compressed attribute and the 64 MiB
// file is written into it (its run lists spread over extension records).
// Without them the compressed file is a 4 MiB one written by our test
// compressor, which fills a single record.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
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
                  uint64_t *bytes, const std::string &folder = "") {
    timing t;
    std::vector<uint8_t> buffer(1 << 20);
    for (int round = 0; round < 3; ++round) {
        cache_ref cache = open_image_cache(image, false);
        ntfs_volume *v = ntfs_volume_alloc();
        if (ntfs_open(v, cache, 0, size, "r") != 0) std::exit(1);
        uint64_t total = 0;
        auto start = clock_type::now();
        for (const std::string &name : names) {
            uint64_t parent = NTFS_FILE_ROOT;
            if (!folder.empty())
                parent =
                    ntfs_lookup_name(v, NTFS_FILE_ROOT, folder.c_str()) & NTFS_RECORD_NUMBER_MASK;
            uint64_t ref = ntfs_lookup_name(v, parent, name.c_str());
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
            if (run_tool("ntfscat -f " + quote(image) + " " +
                         quote((folder.empty() ? "/" : "/" + folder + "/") + name) + " >/dev/null")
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

// Writes `text` repeated to 64 MiB into a compressed folder through an
// ntfs-3g mount; false when this machine cannot mount.
bool write_compressed_through_mount(const std::string &image, const std::string &dir,
                                    const std::vector<uint8_t> &text) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) return false;
    std::string mount_point = dir + "/ntfs_read_bench.mnt";
    run_tool("mkdir -p " + quote(mount_point));
    if (run_tool("ntfs-3g -o compression " + quote(image) + " " + quote(mount_point)).status != 0)
        return false;
    bool ok = run_tool("mkdir " + quote(mount_point + "/packed")).status == 0;
    uint32_t attributes = 0x00000810; // directory, compressed; big-endian in this name
    uint32_t be = __builtin_bswap32(attributes);
    ok = ok && setxattr((mount_point + "/packed").c_str(), "system.ntfs_attrib_be", &be, sizeof be,
                        0) == 0;
    if (ok) {
        std::ofstream out(mount_point + "/packed/packed.bin", std::ios::binary);
        for (int i = 0; i < 16; ++i)
            out.write(reinterpret_cast<const char *>(text.data()), std::streamsize(text.size()));
        ok = bool(out);
    }
    ok = run_tool("umount " + quote(mount_point)).status == 0 && ok;
    run_tool("rmdir " + quote(mount_point));
    return ok;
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
    bool large = write_compressed_through_mount(image, dir, text);
    uint64_t bytes = 0;
    timing files = time_files(image, size, names, &bytes);
    report("all files (ntfscp-filled)", bytes, files);
    timing packed = large ? time_files(image, size, {"packed.bin"}, &bytes, "packed")
                          : time_files(image, size, {"packed.bin"}, &bytes);
    report(large ? "64 MiB LZNT1-compressed" : "4 MiB LZNT1-compressed", bytes, packed);
    std::remove(image.c_str());
    return 0;
}
