// The write-back chunk cache against raw pread/pwrite on the same file:
// 4 KiB random and 1 MiB sequential reads and writes, cold (file dropped from
// the page cache, new chunk cache) and warm (working set already cached).
//
// The file is KORVANE_BENCH_FILE (default /tmp/korvane_cache_bench.img) of
// KORVANE_BENCH_FILE_MB MiB (default 1024); it is created when missing.
#include "libfsutils/simple_cache.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Times direct system calls and a chunk cache on one shared descriptor, so both sides meet the
// same file and page cache. A lazily built singleton owns that descriptor and a small provider
// object, whose callbacks turn cache reads and writes into pread and pwrite. Each benchmark body
// picks its side by mode, makes its own cache on the shared provider, and releases it at the end.
// Preparation such as dropping pages or filling the working set comes before the timed loop, or
// inside a paused stretch of it.
constexpr uint64_t KIB = 1024, MIB = 1024 * KIB;
// Must stay a multiple of every slice used on it: it holds 8192 slots of 4 KiB or 32 of 1 MiB.
constexpr uint64_t WARM_SET = 32 * MIB;

// The header has to stay the first member: the callbacks get a cache_ref and cast it straight back
// to this type.
struct file_object {
    cache_object header;
    int fd;
    uint64_t size;
};

// Loops because pread may return less than asked: if 4096 of 8192 bytes arrive, the next turn asks
// for 4096 at offset + 4096. Returns 0 only once the whole length is read.
int file_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    auto *f = reinterpret_cast<file_object *>(c);
    auto *p = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        ssize_t n = pread(f->fd, p, length, static_cast<off_t>(offset));
        if (n <= 0) {
            // End of file leaves errno untouched, so a value is set here; a negative return
            // already comes with its own.
            if (n == 0) errno = EIO;
            return -1;
        }
        p += n;
        offset += n;
        length -= n;
    }
    return 0;
}

int file_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    auto *f = reinterpret_cast<file_object *>(c);
    auto *p = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
        ssize_t n = pwrite(f->fd, p, length, static_cast<off_t>(offset));
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        p += n;
        offset += n;
        length -= n;
    }
    return 0;
}

int file_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    // Either output pointer may be null when the caller wants just the other value.
    if (size) *size = reinterpret_cast<file_object *>(c)->size;
    if (block_size) *block_size = 512;
    return 0;
}

// Designated initializers must keep the order in which cache_fns declares its members, so a new
// callback goes in its own slot, not at the end.
cache_fns g_file_fns = {
    .version = 0,
    .class_name = "bench_file",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = file_read,
    .write = file_write,
    .flush_region = nullptr,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move = nullptr,
    .sync = nullptr,
    .get_geometry = file_geometry,
    .set_size = nullptr,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = nullptr,
};

struct bench_file {
    int fd = -1;
    uint64_t size = 0;
    cache_ref provider = nullptr;

    bench_file() {
        const char *path = std::getenv("KORVANE_BENCH_FILE");
        const char *mb = std::getenv("KORVANE_BENCH_FILE_MB");
        std::string name = path ? path : "/tmp/korvane_cache_bench.img";
        // Always a whole number of MiB; the filling loop below and the wrap to zero in
        // sequential_read both depend on that.
        size = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * MIB;
        fd = open(name.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) std::abort();
        struct stat st {};
        fstat(fd, &st);
        // A file of exactly the right size is reused with whatever it holds. Otherwise one
        // pseudo-random MiB with a fixed seed is written over and over up to the size.
        if (static_cast<uint64_t>(st.st_size) != size) {
            std::vector<uint8_t> block(MIB);
            std::mt19937 rng(1);
            for (auto &b : block) b = static_cast<uint8_t>(rng());
            for (uint64_t at = 0; at < size; at += MIB)
                if (pwrite(fd, block.data(), MIB, static_cast<off_t>(at)) !=
                    static_cast<ssize_t>(MIB))
                    std::abort();
            fsync(fd);
        }
        provider = cache_create_instance(&g_file_fns, sizeof(file_object));
        reinterpret_cast<file_object *>(provider)->fd = fd;
        reinterpret_cast<file_object *>(provider)->size = size;
    }

    void drop_page_cache() const {
        // POSIX_FADV_DONTNEED leaves dirty pages in place, so they are written out first. A length
        // of 0 means up to the end of the file.
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
};

bench_file &file() {
    // Built on the first call, so the file is opened or filled only when a benchmark body runs,
    // and before its timed loop.
    static bench_file f;
    return f;
}

// The caller owns the returned cache and must release it; the provider stays with the singleton
// for the next one.
cache_ref new_cache(uint64_t chunks) {
    simple_cache_options options{false, chunks};
    return simple_cache_create_with_options(file().provider, &options);
}

enum class mode { raw, cache };

// Random 4 KiB reads, over the whole file (cold) or a working set read once
// before timing (warm).
void random_read(benchmark::State &state, mode m, bool warm) {
    bench_file &f = file();
    const uint64_t span = warm ? WARM_SET : f.size;
    // Warm runs get 32 MiB / 8 KiB = 4096 chunks; cold runs get just 512.
    cache_ref cache = m == mode::cache ? new_cache(warm ? WARM_SET / (8 * KIB) : 512) : nullptr;
    // The warm-up reads 1 MiB at a time into this buffer, while the timed reads use only its first
    // 4 KiB.
    std::vector<uint8_t> buffer(warm ? MIB : 4 * KIB);
    f.drop_page_cache();
    if (warm) {
        for (uint64_t at = 0; at < span; at += MIB) {
            if (m == mode::raw)
                benchmark::DoNotOptimize(pread(f.fd, buffer.data(), MIB, at));
            else if (cache_read(cache, at, buffer.data(), MIB) < 0)
                std::abort(); // the bench cannot go on
        }
    }
    // The fixed seed gives raw and cached runs the same sequence of offsets.
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        // Picks an aligned slot: on the warm set, a draw of 8195 modulo 8192 slots is slot 3,
        // offset 12288.
        uint64_t at = (rng() % (span / (4 * KIB))) * 4 * KIB;
        // A short read counts as a failure too. A result of -1 converts to a huge unsigned number
        // here, so it cannot equal the size.
        int r = m == mode::raw ? (pread(f.fd, buffer.data(), 4 * KIB, at) == 4 * KIB ? 0 : -1)
                               : cache_read(cache, at, buffer.data(), 4 * KIB);
        if (r != 0) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(state.iterations() * 4 * KIB);
    cache_release(cache);
}

// Sequential 1 MiB reads, through the whole file (cold) or a working set.
void sequential_read(benchmark::State &state, mode m, bool warm) {
    bench_file &f = file();
    const uint64_t span = warm ? WARM_SET : f.size;
    cache_ref cache = m == mode::cache ? new_cache(warm ? WARM_SET / (8 * KIB) : 512) : nullptr;
    std::vector<uint8_t> buffer(MIB);
    f.drop_page_cache();
    uint64_t at = 0;
    // The negation before the void cast keeps GCC quiet about pread's ignored result, which a cast
    // alone does not.
    if (warm)
        for (; at < span; at += MIB)
            m == mode::raw ? (void)!pread(f.fd, buffer.data(), MIB, at)
                           : (void)cache_read(cache, at, buffer.data(), MIB);
    at = 0;
    for (auto _ : state) {
        int r = m == mode::raw ? (pread(f.fd, buffer.data(), MIB, at) == MIB ? 0 : -1)
                               : cache_read(cache, at, buffer.data(), MIB);
        if (r != 0) state.SkipWithError("read failed");
        // With a 1024 MiB span, the read at 1023 MiB brings the offset back to exactly 0, which
        // marks the end of a pass.
        at = (at + MIB) % span;
        if (!warm && at == 0) {
            // A second pass would find the file in the page cache (and in the
            // chunks): start every pass cold.
            state.PauseTiming();
            cache_release(cache);
            f.drop_page_cache();
            cache = m == mode::cache ? new_cache(512) : nullptr;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * MIB);
    cache_release(cache);
}

// Writes of `slice` bytes, random or sequential over the warm set; the cache's
// final flush is inside the timing.
void write_bench(benchmark::State &state, mode m, uint64_t slice, bool random) {
    bench_file &f = file();
    // 512 chunks is an eighth of what the warm reads get for the same 32 MiB.
    cache_ref cache = m == mode::cache ? new_cache(512) : nullptr;
    // These bytes replace the file's contents in the written range and stay there for later runs;
    // the read benchmarks check only return values, not data.
    std::vector<uint8_t> buffer(slice, 0x5a);
    std::mt19937_64 rng(9);
    uint64_t at = 0;
    for (auto _ : state) {
        // Slices must divide WARM_SET, so that random slots and the sequential wrap below both
        // stay inside it.
        if (random) at = (rng() % (WARM_SET / slice)) * slice;
        int r = m == mode::raw ? (pwrite(f.fd, buffer.data(), slice, at) == (ssize_t)slice ? 0 : -1)
                               : cache_write(cache, at, buffer.data(), slice);
        if (r != 0) state.SkipWithError("write failed");
        if (!random) at = (at + slice) % WARM_SET;
    }
    // A successful cache_write may have reached only the chunks, so a failure to write them back
    // can first show up here.
    if (cache && cache_flush(cache) != 0) state.SkipWithError("flush failed");
    state.SetBytesProcessed(state.iterations() * slice);
    cache_release(cache);
}

BENCHMARK_CAPTURE(random_read, raw_cold, mode::raw, false)->MinTime(2);
BENCHMARK_CAPTURE(random_read, cache_cold, mode::cache, false)->MinTime(2);
BENCHMARK_CAPTURE(random_read, raw_warm, mode::raw, true);
BENCHMARK_CAPTURE(random_read, cache_warm, mode::cache, true);
// Long enough for two whole cold passes at disk speed.
BENCHMARK_CAPTURE(sequential_read, raw_cold, mode::raw, false)->MinTime(4);
BENCHMARK_CAPTURE(sequential_read, cache_cold, mode::cache, false)->MinTime(4);
BENCHMARK_CAPTURE(sequential_read, raw_warm, mode::raw, true);
BENCHMARK_CAPTURE(sequential_read, cache_warm, mode::cache, true);
BENCHMARK_CAPTURE(write_bench, random_4k_raw, mode::raw, 4 * KIB, true);
BENCHMARK_CAPTURE(write_bench, random_4k_cache, mode::cache, 4 * KIB, true);
BENCHMARK_CAPTURE(write_bench, sequential_1m_raw, mode::raw, MIB, false);
BENCHMARK_CAPTURE(write_bench, sequential_1m_cache, mode::cache, MIB, false);

} // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
