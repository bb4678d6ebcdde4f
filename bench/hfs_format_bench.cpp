// Formatting a sparse 1 TiB image (HFS+, journaled, default parameters)
// next to mkfs.ext4 of a sparse 1 TiB image, in the same run. Each reports
// the bytes the image then holds on disk; the format also reports the bytes
// it passed to write calls.
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kSize = 1ull << 40;

// The name is fixed for each benchmark, so a later iteration or run finds the same file again and
// truncates it.
std::string image_path(const char *name) {
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/korvane-format-bench-" + name + ".img";
}

// O_TRUNC drops the blocks of the previous iteration, and ftruncate then extends the empty file as
// one hole. What allocated_bytes finds afterwards therefore comes from the formatting alone.
bool sparse(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(kSize)) == 0;
    close(fd);
    return ok;
}

std::atomic<uint64_t> g_written{0};
// Adds what pwrite returned, not what was asked for: a short write counts in part, a failed one
// not at all.
ssize_t counting_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    ssize_t n = ::pwrite(fd, buffer, length, offset);
    if (n > 0) g_written += uint64_t(n);
    return n;
}

double allocated_bytes(const std::string &path) {
    // st_blocks is in units of 512 bytes whatever the block size of the file system: 8 of them are
    // 4096 bytes.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? double(st.st_blocks) * 512 : 0;
}

void BM_FormatHfsPlusJournaled(benchmark::State &state) {
    const std::string path = image_path("hfs");
    // A copy of the default table with one entry replaced, so bytes written through any other call
    // are not counted.
    jt_fd_system_calls counting = *jt_fd_default_system_calls();
    counting.pwrite = counting_pwrite;
    jt_fd_set_system_calls(&counting);
    g_written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sparse(path);
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        state.ResumeTiming();
        hfs_plus_format_parameters p{};
        p.flags = HFS_FORMAT_JOURNAL;
        p.partition_block_size = 512;
        p.volume_name = "Bench";
        HFSVolume *v = hfs_fs_create(fd, 0, kSize, &p);
        // Closing belongs to the timed part, as does the release of the cache below.
        if (!v || hfs_fs_close(v) < 0) state.SkipWithError("format failed");
        cache_release(fd);
    }
    jt_fd_set_system_calls(nullptr);
    // The last image only, since each iteration truncates the file; g_written runs over all
    // iterations and is divided by their number.
    state.counters["bytes_written"] = allocated_bytes(path);
    state.counters["bytes_passed_to_write"] = double(g_written.load()) / double(state.iterations());
    unlink(path.c_str());
}
BENCHMARK(BM_FormatHfsPlusJournaled)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MkfsExt4(benchmark::State &state) {
    const std::string path = image_path("ext4");
    for (auto _ : state) {
        state.PauseTiming();
        sparse(path);
        state.ResumeTiming();
        // The time includes starting the shell and the program. -F lets mkfs.ext4 work on a
        // regular file without asking.
        const std::string command = "mkfs.ext4 -F -q " + path;
        if (std::system(command.c_str()) != 0) state.SkipWithError("mkfs.ext4 failed");
    }
    state.counters["bytes_written"] = allocated_bytes(path);
    unlink(path.c_str());
}
BENCHMARK(BM_MkfsExt4)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
