// The block mover's slice size: 256 MiB moved forward within one file over a
// descriptor, slice by slice through the mover's own read and write routines
// (as block_move_run does) with slices of 1, 4 and 16 MiB (arg 0), in the
// page cache and with O_DIRECT (arg 1), each ending with the mover's sync;
// and cache_move_generic itself. The whole-process comparison with dd is
// bench/mover_vs_dd.sh.
//
// The file lives in $KORVANE_BENCH_DIR (default /var/tmp, on a disk rather
// than in memory); O_DIRECT cases are skipped with a message where the file
// system refuses it.
#include "bench_files.h"
#include "libfsutils/block_mover.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t kImageSize = 640 * MiB;
constexpr uint64_t kMoveSize = 256 * MiB;
constexpr uint64_t kDestination = 320 * MiB;

struct image_file {
    std::string path;
    image_file() {
        const char *dir = std::getenv("KORVANE_BENCH_DIR");
        path = std::string(dir ? dir : "/var/tmp") + "/korvane_mover_bench.img";
        close(bench_files::create_pattern_file(path, kImageSize));
    }
    ~image_file() { unlink(path.c_str()); }
};

image_file &image() {
    static image_file file;
    return file;
}

// A descriptor over the image, or null with the reason in `why`.
cache_ref open_image(bool direct, std::string *why) {
    int fd = open(image().path.c_str(), O_RDWR | (direct ? O_DIRECT : 0));
    if (fd < 0) {
        *why = std::string(direct ? "O_DIRECT refused: " : "open: ") + std::strerror(errno);
        return nullptr;
    }
    cache_ref cache = jt_fd_create_with_fd(fd);
    if (!cache) {
        close(fd);
        *why = std::strerror(errno);
    }
    return cache;
}

void BM_MoverSlices(benchmark::State &state) {
    const uint64_t slice = uint64_t(state.range(0)) * MiB;
    const bool direct = state.range(1) != 0;
    std::string why;
    cache_ref cache = open_image(direct, &why);
    if (!cache) {
        state.SkipWithError(why.c_str());
        return;
    }
    cache_move_options options{};
    options.block_size = 512;
    block_mover_context context;
    block_mover_context_init(&context, cache, &options);
    void *buffer = nullptr;
    if (posix_memalign(&buffer, 4096, slice) != 0) {
        state.SkipWithError("no buffer");
        cache_release(cache);
        return;
    }
    const uint64_t blocks = slice / 512;
    for (auto _ : state) {
        for (uint64_t at = 0; at < kMoveSize; at += slice) {
            if (disk_block_read(&context, buffer, blocks, at) != int64_t(blocks) ||
                disk_block_write(&context, buffer, blocks, kDestination + at) != int64_t(blocks)) {
                state.SkipWithError(std::strerror(errno));
                break;
            }
        }
        if (cache_sync(cache) < 0) state.SkipWithError("sync failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kMoveSize));
    std::free(buffer);
    cache_release(cache);
}
BENCHMARK(BM_MoverSlices)
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The mover as the libraries call it, with its own slice size.
void BM_MoverRun(benchmark::State &state) {
    std::string why;
    cache_ref cache = open_image(state.range(0) != 0, &why);
    if (!cache) {
        state.SkipWithError(why.c_str());
        return;
    }
    cache_move_options options{};
    options.block_size = 512;
    for (auto _ : state) {
        if (cache_move_generic(cache, 0, kDestination, kMoveSize, &options) != 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kMoveSize));
    cache_release(cache);
}
BENCHMARK(BM_MoverRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
