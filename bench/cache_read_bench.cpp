// cache_read through a descriptor against raw pread on the same 1 GiB file:
// 1 MiB sequential and 4 KiB random reads. The file lives in the page cache
// after the first pass, so both sides measure the call path, not the disk.
// The file is made in $KORVANE_BENCH_DIR (default /tmp) and deleted at exit.
#include "libfsutils/jt_file_descriptor.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Compares reads through a cache reference with direct pread calls, using one templated loop per
// access pattern so that both sides share everything around the read. The benchmarks draw on a
// single file object, which offers a raw descriptor and a cache reference opened separately on the
// same path. It is filled before the first timed loop starts, and each loop reports its throughput
// in bytes.
constexpr uint64_t FILE_SIZE = 1ULL << 30;

struct bench_file {
    std::string path;
    int fd = -1;
    cache_ref cache = nullptr;

    bench_file() {
        const char *dir = std::getenv("KORVANE_BENCH_DIR");
        path = std::string(dir ? dir : "/tmp") + "/korvane_cache_read_XXXXXX";
        // mkstemp overwrites the X's in place, so from here on path holds the real name that the
        // later open and the unlink need.
        fd = mkstemp(path.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::exit(1);
        }
        std::vector<uint8_t> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 7);
        // The size is an exact multiple of the chunk, so 1024 full writes end precisely at 1 GiB.
        for (uint64_t o = 0; o < FILE_SIZE; o += chunk.size()) {
            if (pwrite(fd, chunk.data(), chunk.size(), off_t(o)) != ssize_t(chunk.size())) {
                std::perror("pwrite");
                std::exit(1);
            }
        }
        cache = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        if (!cache) {
            std::perror("jt_fd_open");
            std::exit(1);
        }
    }
    ~bench_file() {
        cache_release(cache);
        close(fd);
        unlink(path.c_str());
    }
};

// Built on the first call and kept until exit, so repeated runs of a benchmark function don't
// write the file again.
bench_file &file() {
    static bench_file f;
    return f;
}

template <bool through_cache> void sequential_1mib(benchmark::State &state) {
    bench_file &f = file();
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t offset = 0;
    for (auto _ : state) {
        if (through_cache) {
            if (cache_read(f.cache, offset, buffer.data(), buffer.size()) != 0)
                state.SkipWithError("cache_read failed");
        } else {
            if (pread(f.fd, buffer.data(), buffer.size(), off_t(offset)) != ssize_t(buffer.size()))
                state.SkipWithError("pread failed");
        }
        benchmark::DoNotOptimize(buffer.data());
        // Wraps to 0 after the read at 1023 MiB; since the size is a multiple of the buffer, no
        // read crosses the end of the file.
        offset = (offset + buffer.size()) % FILE_SIZE;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

template <bool through_cache> void random_4kib(benchmark::State &state) {
    bench_file &f = file();
    std::vector<uint8_t> buffer(4096);
    std::mt19937_64 random(42); // the same offsets for both sides
    for (auto _ : state) {
        // Picks one of 262144 aligned blocks. The last starts at 262143 * 4096 = 1073737728 and
        // ends exactly at the file size, so a full read always fits.
        uint64_t offset = (random() % (FILE_SIZE / 4096)) * 4096;
        if (through_cache) {
            if (cache_read(f.cache, offset, buffer.data(), buffer.size()) != 0)
                state.SkipWithError("cache_read failed");
        } else {
            if (pread(f.fd, buffer.data(), buffer.size(), off_t(offset)) != ssize_t(buffer.size()))
                state.SkipWithError("pread failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
}

void BM_pread_sequential_1MiB(benchmark::State &state) {
    sequential_1mib<false>(state);
}
void BM_cache_read_sequential_1MiB(benchmark::State &state) {
    sequential_1mib<true>(state);
}
void BM_pread_random_4KiB(benchmark::State &state) {
    random_4kib<false>(state);
}
void BM_cache_read_random_4KiB(benchmark::State &state) {
    random_4kib<true>(state);
}

BENCHMARK(BM_pread_sequential_1MiB)->MinTime(2.0);
BENCHMARK(BM_cache_read_sequential_1MiB)->MinTime(2.0);
BENCHMARK(BM_pread_random_4KiB)->MinTime(2.0);
BENCHMARK(BM_cache_read_random_4KiB)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
