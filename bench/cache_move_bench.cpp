// cache_move_generic over a descriptor against a plain 1 MiB pread/pwrite
// loop moving the same 256 MiB within one image file. Both end with an fsync,
// as the mover does.
//
// The image lives in $KORVANE_BENCH_DIR (default /tmp).
#include "bench_files.h"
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

struct image_file {
    std::string path;
    int fd = -1;
    image_file() {
        const char *dir = std::getenv("KORVANE_BENCH_DIR");
        path = std::string(dir ? dir : "/tmp") + "/korvane_move_bench.img";
        fd = bench_files::create_pattern_file(path, kImageSize);
    }
    ~image_file() {
        close(fd);
        unlink(path.c_str());
    }
};

image_file &image() {
    static image_file file;
    return file;
}

// Source and destination of each case: apart, or overlapping by all but
// 1 MiB in either direction.
void move_ranges(int64_t which, uint64_t *source, uint64_t *destination) {
    switch (which) {
    case 0:
        *source = 0, *destination = 320 * MiB;
        break;
    case 1:
        *source = 0, *destination = MiB;
        break;
    default:
        *source = MiB, *destination = 0;
        break;
    }
}

void BM_cache_move_generic(benchmark::State &state) {
    uint64_t source, destination;
    move_ranges(state.range(0), &source, &destination);
    cache_ref cache = jt_fd_create_with_fd(dup(image().fd));
    if (!cache) {
        state.SkipWithError(std::strerror(errno));
        return;
    }
    cache_move_options options{};
    options.block_size = 512;
    for (auto _ : state) {
        if (cache_move_generic(cache, source, destination, kMoveSize, &options) != 0) {
            state.SkipWithError(std::strerror(errno));
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMoveSize));
    cache_release(cache);
}

// The plain loop, with a buffer of `slice` bytes.
void pread_pwrite_loop(benchmark::State &state, uint64_t slice) {
    uint64_t source, destination;
    move_ranges(state.range(0), &source, &destination);
    int fd = image().fd;
    std::vector<uint8_t> buffer(slice);
    const bool backward = source < destination;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kMoveSize; i += slice) {
            uint64_t off = backward ? kMoveSize - slice - i : i;
            if (pread(fd, buffer.data(), slice, static_cast<off_t>(source + off)) !=
                    ssize_t(slice) ||
                pwrite(fd, buffer.data(), slice, static_cast<off_t>(destination + off)) !=
                    ssize_t(slice)) {
                state.SkipWithError("short transfer");
                break;
            }
        }
        fsync(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMoveSize));
}

void BM_pread_pwrite_1MiB(benchmark::State &state) {
    pread_pwrite_loop(state, MiB);
}
// The mover's own buffer size, to tell its overhead from the buffer's.
void BM_pread_pwrite_16MiB(benchmark::State &state) {
    pread_pwrite_loop(state, 16 * MiB);
}

// 0: apart, 1: overlapping upward, 2: overlapping downward.
BENCHMARK(BM_cache_move_generic)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pread_pwrite_1MiB)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pread_pwrite_16MiB)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
