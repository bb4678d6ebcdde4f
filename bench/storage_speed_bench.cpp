// Storage speed on the paths a defragmentation run leans on, each next to
// the plain system calls doing the same work:
//  - 1 MiB sequential writes of 64 MiB: raw pwrite; the chunk cache over a
//    descriptor (adjacent dirty chunks go out in one vectored write); the
//    chunk cache over a kind that takes one write per chunk (as before
//    vectored write-back). In the page cache or with O_DIRECT (first arg
//    0/1), without or with the background writer (second arg 0/1), each MiB
//    in one call or in calls of 32 KiB (third arg 1024/32: a call that short
//    always passes through the chunks and their write-back). The cached cases
//    end by writing back every dirty chunk (without a device sync, as raw
//    pwrite has none). A copy into a ring and vectored writes of it, with
//    no cache at all, gives the ceiling of the 32 KiB page-cache cases.
//  - B-tree file host (btree_file_host.h, the host of btree_bench): 1 000 000
//    random inserts (16-byte keys and data, 8 KiB nodes); the counters give
//    the bytes written to the file, counted at the descriptor, against its
//    final size, per pool size (arg 0) and with or without the background
//    writer (arg 1). 8192 chunks without the writer is the host as it is;
//    512 chunks with the writer is the pool it had before.
//  - Cold 1 MiB sequential reads of 256 MiB: raw pread and through the chunk
//    cache (the file dropped from the page cache before each pass).
//  - Copying 256 MiB within one file in slices of 1, 4 and 16 MiB (arg 0), in
//    the page cache and with O_DIRECT (arg 1), ending with fsync as the block
//    mover does.
//
// The files live in $KORVANE_BENCH_DIR (default /tmp); the O_DIRECT cases
// are skipped with a message where its file system does not take O_DIRECT.
#include "btree_file_host.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t kFileSize = 640 * MiB;
constexpr uint64_t kWriteSpan = 64 * MiB;
constexpr uint64_t kReadSpan = 256 * MiB;
constexpr uint64_t kCopySpan = 256 * MiB;

std::string bench_path(const char *name) {
    const char *dir = std::getenv("KORVANE_BENCH_DIR");
    return std::string(dir ? dir : "/tmp") + "/" + name;
}

void die(const char *what) {
    std::perror(what);
    std::exit(1);
}

// One image of random bytes, made once per run.
struct image_file {
    std::string path = bench_path("korvane_storage_speed.img");
    image_file() {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) die(path.c_str());
        std::vector<uint8_t> block(MiB);
        std::mt19937 rng(1);
        for (auto &b : block) b = uint8_t(rng());
        for (uint64_t at = 0; at < kFileSize; at += MiB)
            if (pwrite(fd, block.data(), MiB, off_t(at)) != ssize_t(MiB)) die("pwrite");
        fsync(fd);
        close(fd);
    }
    ~image_file() { unlink(path.c_str()); }
    int open_raw(bool direct) const {
        int fd = open(path.c_str(), O_RDWR | (direct ? O_DIRECT : 0));
        if (fd < 0) die(path.c_str());
        return fd;
    }
    void drop_page_cache() const {
        int fd = open_raw(false);
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
};

image_file &image() {
    static image_file file;
    return file;
}

// Whether the bench folder's file system takes O_DIRECT (tmpfs does not).
bool direct_supported() {
    static const bool supported = [] {
        const std::string path = bench_path("korvane_storage_speed_direct.probe");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
        if (fd >= 0) close(fd);
        unlink(path.c_str());
        return fd >= 0;
    }();
    return supported;
}

// Skips a case that asks for O_DIRECT where it cannot be had.
bool skip_without_direct(benchmark::State &state, bool direct) {
    if (!direct || direct_supported()) return false;
    state.SkipWithError(
        ("O_DIRECT not supported in " + bench_path("") + " (set KORVANE_BENCH_DIR): case skipped")
            .c_str());
    return true;
}

uint8_t *aligned_buffer(uint64_t bytes) {
    void *p = nullptr;
    if (posix_memalign(&p, 4096, bytes) != 0) die("posix_memalign");
    std::memset(p, 0x5a, bytes);
    return static_cast<uint8_t *>(p);
}

// A kind that passes whole writes to a descriptor one call each: the chunk
// cache writes one chunk per call over it, as it did before vectored
// write-back.
struct one_by_one {
    cache_object header;
    cache_ref inner;
};
int obo_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    return cache_read(reinterpret_cast<one_by_one *>(c)->inner, offset, buffer, length);
}
int obo_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    return cache_write(reinterpret_cast<one_by_one *>(c)->inner, offset, buffer, length);
}
int obo_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    return cache_get_geometry(reinterpret_cast<one_by_one *>(c)->inner, size, block_size);
}
int obo_flush(cache_ref) {
    return 0;
}
void obo_finalize(cache_ref c) {
    cache_release(reinterpret_cast<one_by_one *>(c)->inner);
}
cache_fns g_one_by_one_fns = {
    .version = 0,
    .class_name = "bench_one_by_one",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = obo_flush,
    .invalidate = nullptr,
    .read = obo_read,
    .write = obo_write,
    .flush_region = nullptr,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move = nullptr,
    .sync = nullptr,
    .get_geometry = obo_geometry,
    .set_size = nullptr,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = obo_finalize,
};

enum class path { raw, vectored, one_by_one };

// A chunk cache on the image: over its descriptor, or over the one-by-one
// kind on it. The cache holds the only references below it.
cache_ref open_cache(bool direct, bool vectored, uint64_t chunks, bool writer) {
    cache_ref fd = jt_fd_open(nullptr, image().path.c_str(), O_RDWR | (direct ? O_DIRECT : 0));
    if (!fd) die("jt_fd_open");
    cache_ref provider = fd;
    if (!vectored) {
        provider = cache_create_instance(&g_one_by_one_fns, sizeof(one_by_one));
        reinterpret_cast<one_by_one *>(provider)->inner = fd;
    }
    simple_cache_options options{!writer, chunks};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    cache_release(provider);
    if (!cache) die("simple_cache_create");
    return cache;
}

// One pass over the write span: raw pwrite on `fd` or writes through `cache`,
// `slice` bytes a call; the cache's dirty chunks are then written back, but
// not synced: raw pwrite has no sync either.
bool write_pass(int fd, cache_ref cache, uint8_t *buffer, uint64_t slice) {
    for (uint64_t at = 0; at < kWriteSpan; at += MiB) {
        buffer[0] = uint8_t(at >> 20);
        for (uint64_t in = 0; in < MiB; in += slice) {
            bool ok = cache ? cache_write(cache, at + in, buffer + in, slice) == 0
                            : pwrite(fd, buffer + in, slice, off_t(at + in)) == ssize_t(slice);
            if (!ok) return false;
        }
    }
    return !cache || cache_flush_region(cache, 0, kFileSize) == 0;
}

void sequential_writes(benchmark::State &state, path p) {
    const bool direct = state.range(0) != 0;
    if (skip_without_direct(state, direct)) return;
    uint8_t *buffer = aligned_buffer(MiB);
    int fd = p == path::raw ? image().open_raw(direct) : -1;
    const bool writer = state.range(1) != 0;
    const uint64_t slice = (state.range(2) ? uint64_t(state.range(2)) : 1024) * 1024;
    cache_ref cache = p == path::raw ? nullptr : open_cache(direct, p == path::vectored, 0, writer);
    for (auto _ : state)
        if (!write_pass(fd, cache, buffer, slice)) state.SkipWithError("write failed");
    state.SetBytesProcessed(int64_t(state.iterations() * kWriteSpan));
    if (fd >= 0) close(fd);
    cache_release(cache);
    std::free(buffer);
}

// Raw pwrite of 1 MiB calls and the chunk cache in turn on the same file,
// pass by pass, the order swapped each iteration, so that both meet the same
// machine and page cache; on a loaded machine the separate cases above drift
// apart. Counter raw_time_per_cache_time: at least 0.8 (page cache) and 0.9
// (O_DIRECT) is the goal; raw_cpu_per_cache_cpu compares the calling
// thread's processor time, which a busy machine disturbs less. Args: O_DIRECT, background writer, KiB per cached
// call, vectored provider (1) or one write per chunk (0).
void BM_SequentialWriteAgainstRaw(benchmark::State &state) {
    const bool direct = state.range(0) != 0;
    if (skip_without_direct(state, direct)) return;
    const bool writer = state.range(1) != 0;
    const uint64_t slice = uint64_t(state.range(2)) * 1024;
    const bool vectored = state.range(3) != 0;
    uint8_t *buffer = aligned_buffer(MiB);
    int fd = image().open_raw(direct);
    cache_ref cache = open_cache(direct, vectored, 0, writer);
    double raw_seconds = 0, cache_seconds = 0, cpu[2] = {0, 0}; // cpu: raw, cached
    bool cache_first = false;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool cached = (turn == 0) == cache_first;
            const auto start = std::chrono::steady_clock::now();
            struct timespec t0, t1;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            if (!write_pass(fd, cached ? cache : nullptr, buffer, cached ? slice : MiB))
                state.SkipWithError("write failed");
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            cpu[cached] += double(t1.tv_sec - t0.tv_sec) + 1e-9 * double(t1.tv_nsec - t0.tv_nsec);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            (cached ? cache_seconds : raw_seconds) += took.count();
        }
        cache_first = !cache_first;
    }
    state.counters["raw_time_per_cache_time"] = cache_seconds > 0 ? raw_seconds / cache_seconds : 0;
    state.counters["raw_cpu_per_cache_cpu"] = cpu[1] > 0 ? cpu[0] / cpu[1] : 0;
    close(fd);
    cache_release(cache);
    std::free(buffer);
}
BENCHMARK(BM_SequentialWriteAgainstRaw)
    ->ArgsProduct({{0, 1}, {0, 1}, {1024, 32}, {1}})
    ->Args({0, 0, 1024, 0})
    ->Args({1, 0, 1024, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// What the chunk cache's 32 KiB writes can reach at best through the page
// cache: each call copied once into a 4 MiB ring of the cache's size, 2 MiB
// runs of it written with one pwritev, no bookkeeping at all, against raw
// 1 MiB pwrite in turn as above. Counter raw_time_per_copy_time: the ceiling
// of BM_SequentialWriteAgainstRaw/0/x/32/1 on this machine.
void BM_SequentialWriteCopyCeiling(benchmark::State &state) {
    constexpr uint64_t kRing = 4 * MiB, kRun = 2 * MiB, kSlice = 32 * 1024;
    uint8_t *buffer = aligned_buffer(MiB);
    uint8_t *ring = aligned_buffer(kRing);
    int fd = image().open_raw(false);
    double raw_seconds = 0, copy_seconds = 0;
    bool copy_first = false;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool copied = (turn == 0) == copy_first;
            const auto start = std::chrono::steady_clock::now();
            bool ok = true;
            for (uint64_t at = 0; at < kWriteSpan && ok; at += copied ? kSlice : MiB) {
                if (!copied) {
                    ok = pwrite(fd, buffer, MiB, off_t(at)) == ssize_t(MiB);
                    continue;
                }
                const uint64_t in = at % kRing;
                std::memcpy(ring + in, buffer + at % MiB, kSlice);
                if ((in + kSlice) % kRun == 0) {
                    struct iovec run = {ring + in + kSlice - kRun, kRun};
                    ok = pwritev(fd, &run, 1, off_t(at + kSlice - kRun)) == ssize_t(kRun);
                }
            }
            if (!ok) state.SkipWithError("write failed");
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            (copied ? copy_seconds : raw_seconds) += took.count();
        }
        copy_first = !copy_first;
    }
    state.counters["raw_time_per_copy_time"] = copy_seconds > 0 ? raw_seconds / copy_seconds : 0;
    close(fd);
    std::free(ring);
    std::free(buffer);
}
BENCHMARK(BM_SequentialWriteCopyCeiling)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SequentialWriteRaw(benchmark::State &state) {
    sequential_writes(state, path::raw);
}
void BM_SequentialWriteCacheVectored(benchmark::State &state) {
    sequential_writes(state, path::vectored);
}
void BM_SequentialWriteCacheOneByOne(benchmark::State &state) {
    sequential_writes(state, path::one_by_one);
}
BENCHMARK(BM_SequentialWriteRaw)
    ->Args({0, 0, 1024})
    ->Args({1, 0, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SequentialWriteCacheVectored)
    ->ArgsProduct({{0, 1}, {0, 1}, {1024, 32}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SequentialWriteCacheOneByOne)
    ->ArgsProduct({{0, 1}, {0, 1}, {1024, 32}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- B-tree file host ----------------------------------------------------

std::atomic<uint64_t> g_bytes_written{0};
std::atomic<uint64_t> g_write_calls{0};

ssize_t counting_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    ssize_t n = pwrite(fd, buffer, length, offset);
    if (n > 0) g_bytes_written += uint64_t(n);
    ++g_write_calls;
    return n;
}
ssize_t counting_pwritev(int fd, const struct iovec *buffers, int count, off_t offset) {
    ssize_t n = pwritev(fd, buffers, count, offset);
    if (n > 0) g_bytes_written += uint64_t(n);
    ++g_write_calls;
    return n;
}

constexpr uint32_t NODE_SIZE = 8192, KEY = 16, DATA = 16, RECORDS = 1000000;

int compare16(const void *a, uint32_t la, const void *b, uint32_t lb, void *) {
    int c = std::memcmp(a, b, std::min(la, lb));
    return c ? c : int(la) - int(lb);
}

void BM_BTreeFileHostInserts(benchmark::State &state) {
    const uint64_t chunks = uint64_t(state.range(0));
    const bool writer = state.range(1) != 0;
    std::mt19937_64 rng(1);
    std::vector<std::array<uint8_t, KEY>> keys(RECORDS);
    for (uint32_t i = 0; i < RECORDS; i++) {
        uint64_t a = rng(), b = i;
        std::memcpy(keys[i].data(), &a, 8);
        for (int j = 0; j < 8; j++) keys[i][8 + j] = uint8_t(b >> (56 - 8 * j));
    }
    const std::string path = bench_path("korvane_storage_speed_btree.img");
    double ratio = 0, calls = 0;
    for (auto _ : state) {
        cache_ref cache = btree_file_host::open_cache(path, chunks, writer);
        if (!cache) die(path.c_str());
        static const jt_fd_system_calls counting = {jt_fd_default_system_calls()->pread,
                                                    counting_pwrite,
                                                    jt_fd_default_system_calls()->ioctl};
        g_bytes_written = 0;
        g_write_calls = 0;
        jt_fd_set_system_calls(&counting);
        jt_fd_set_pwritev_call(counting_pwritev);
        bt_tree *tree =
            bt_create(&btree_file_host::callbacks, cache, compare16, NODE_SIZE, KEY, 0x6, 1);
        if (!tree) die("bt_create");
        uint8_t data[DATA] = {};
        for (const auto &k : keys)
            if (bt_insert_record_unsafe(tree, k.data(), KEY, data, DATA) < 0) die("bt_insert");
        if (bt_close(tree) < 0) die("bt_close");
        if (cache_flush(cache) != 0) state.SkipWithError("flush failed");
        const uint64_t size = cache_size(cache);
        cache_release(cache);
        jt_fd_set_system_calls(nullptr);
        jt_fd_set_pwritev_call(nullptr);
        ratio = double(g_bytes_written.load()) / double(size);
        calls = double(g_write_calls.load());
        unlink(path.c_str());
    }
    state.counters["written_per_file_byte"] = ratio;
    state.counters["write_calls"] = calls;
    state.SetItemsProcessed(int64_t(state.iterations() * RECORDS));
}
BENCHMARK(BM_BTreeFileHostInserts)
    ->Args({512, 1})
    ->Args({8192, 1})
    ->Args({8192, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Cold sequential reads -----------------------------------------------

void cold_reads(benchmark::State &state, bool cached) {
    uint8_t *buffer = aligned_buffer(MiB);
    for (auto _ : state) {
        state.PauseTiming();
        image().drop_page_cache();
        int fd = cached ? -1 : image().open_raw(false);
        cache_ref cache = cached ? open_cache(false, true, 0, true) : nullptr;
        state.ResumeTiming();
        for (uint64_t at = 0; at < kReadSpan; at += MiB) {
            bool ok = cached ? cache_read(cache, at, buffer, MiB) == 0
                             : pread(fd, buffer, MiB, off_t(at)) == ssize_t(MiB);
            if (!ok) state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(buffer);
        state.PauseTiming();
        if (fd >= 0) close(fd);
        cache_release(cache);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kReadSpan));
    std::free(buffer);
}
void BM_ColdSequentialReadRaw(benchmark::State &state) {
    cold_reads(state, false);
}
void BM_ColdSequentialReadCache(benchmark::State &state) {
    cold_reads(state, true);
}
BENCHMARK(BM_ColdSequentialReadRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ColdSequentialReadCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- Copy slice size -----------------------------------------------------

// Copies 256 MiB forward to 320 MiB further on, slice by slice, then fsync.
void BM_CopySlices(benchmark::State &state) {
    const uint64_t slice = uint64_t(state.range(0)) * MiB;
    const bool direct = state.range(1) != 0;
    if (skip_without_direct(state, direct)) return;
    uint8_t *buffer = aligned_buffer(slice);
    int fd = image().open_raw(direct);
    for (auto _ : state) {
        for (uint64_t at = 0; at < kCopySpan; at += slice) {
            if (pread(fd, buffer, slice, off_t(at)) != ssize_t(slice) ||
                pwrite(fd, buffer, slice, off_t(at + 320 * MiB)) != ssize_t(slice))
                state.SkipWithError("copy failed");
        }
        fsync(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kCopySpan));
    close(fd);
    std::free(buffer);
}
BENCHMARK(BM_CopySlices)
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
