// HFS+ allocation: contiguous allocations on a 2^28-block volume whose free
// space is cut into 4-block holes, and creating empty files. The volumes are
// sparse files written by the test image builder.
#include "image_builder.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Volume {
    std::string path;
    cache_ref fd = nullptr;
    HFSVolume *v = nullptr;
    Volume(uint32_t block_size, uint64_t size) {
        char tmpl[] = "/tmp/hfs_alloc_benchXXXXXX";
        int f = mkstemp(tmpl);
        if (f >= 0) ::close(f);
        path = tmpl;
        hfs_test::BuilderOptions o;
        o.block_size = block_size;
        o.size = size;
        hfs_test::ImageBuilder b(o);
        std::string error;
        if (!b.write(path, &error)) return;
        fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        v = hfs_open(fd, 0, 0, size, "r+");
    }
    ~Volume() {
        if (v) (void)hfs_fs_close(v); // a scratch image, removed next
        cache_release(fd);
        std::remove(path.c_str());
    }
};

// 2^28 blocks; from block 2^20 on, every 8 blocks hold 4 used and 4 free,
// every 8192 blocks one 8-block byte is wholly free (a 12-block hole), every
// 2^20 blocks ten bytes are (an 88-block hole), and every 2^22 blocks 600
// bytes are (a 4808-block hole). The free space below 2^20 is used up first
// so that every search lands in the fragmented part. The first argument is
// the run length asked for: 4 fits the next hole, 8, 64 and 4096 only the
// rarer larger ones, as a defragmenter's requests mostly do; the second is
// the number of allocations per iteration, the same for every length, each
// taking a hole that stays taken. The whole allocation file is loaded into
// the allocator's free-space tree before timing, as it is after the first
// searches of a run (first_load_s: that load, stretch by stretch, as the
// allocator does it, first_load_cpu_s its processor time), so this times
// the search and the marking.
// Besides the wall time, cpu_us is the allocating thread's processor time
// per allocation: the write-back of the marked chunks runs on the Cache
// Writer, and on a busy machine waits for it dominate the wall time.
void BM_ContiguousAllocationFragmented(benchmark::State &state) {
    Volume vol(512, uint64_t(1) << 37);
    HFSVolume *v = vol.v;
    if (!v) {
        state.SkipWithError("no volume");
        return;
    }
    const uint32_t fragmented = 1u << 20;
    for (;;) {
        HFSPlusExtentDescriptor e{0, fragmented};
        if (hfs_allocate_contiguous(v, &e, true) < 0 || e.startBlock >= fragmented) break;
        e.blockCount = std::min(e.blockCount, fragmented - e.startBlock);
        if (hfs_mark_allocated(v, &e) < 0) {
            state.SkipWithError("cannot fill the unfragmented space");
            return;
        }
    }
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    const uint64_t first = fragmented / 8, last = (uint64_t(1) << 28) / 8 - 1;
    std::vector<uint8_t> pattern(1 << 19, 0xF0);
    for (size_t i = 0; i < pattern.size(); i += 1024) pattern[i] = 0;
    for (size_t i = 512; i < pattern.size(); i += 1 << 17) std::fill_n(&pattern[i], 10, 0);
    std::fill_n(&pattern[4096], 600, 0);
    uint64_t used = 0;
    for (uint64_t at = first; at < last;) {
        uint64_t n = std::min<uint64_t>(pattern.size(), last - at);
        if (hfs_write(af, HFSDataFork, int64_t(at), pattern.data(), n) < 0)
            std::abort(); // the bench cannot go on
        for (uint64_t i = 0; i < n; i++) used += uint64_t(__builtin_popcount(pattern[i]));
        at += n;
    }
    hfs_testing::mutable_info(v).freeBlocks -= uint32_t(used);
    const uint32_t wanted = uint32_t(state.range(0));
    double tload = 0, tload_cpu = 0;
    {
        // A request no run can meet, shorter runs accepted: loads every chunk.
        hfs_alloc_drop(v);
        HFSPlusExtentDescriptor all{0, 1u << 27};
        const double c0 = thread_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        if (hfs_allocate_contiguous(v, &all, true) < 0) std::abort(); // the bench cannot go on
        tload = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        tload_cpu = thread_cpu_seconds() - c0;
    }
    uint64_t runs = 0;
    double tfind = 0, tmark = 0, tcpu = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(1); i++) {
            HFSPlusExtentDescriptor e{0, wanted};
            const double c0 = thread_cpu_seconds();
            auto t0 = std::chrono::steady_clock::now();
            int rc1 = hfs_allocate_contiguous(v, &e, false);
            auto t1 = std::chrono::steady_clock::now();
            int rc2 = rc1 ? rc1 : hfs_mark_allocated(v, &e);
            auto t2 = std::chrono::steady_clock::now();
            tcpu += thread_cpu_seconds() - c0;
            tfind += std::chrono::duration<double>(t1 - t0).count();
            tmark += std::chrono::duration<double>(t2 - t1).count();
            if (rc2 < 0) {
                state.SkipWithError("allocation failed");
                return;
            }
            if (e.startBlock < fragmented) {
                state.SkipWithError("allocated outside the fragmented part");
                return;
            }
            runs++;
        }
    }
    state.counters["first_load_s"] = tload;
    state.counters["first_load_cpu_s"] = tload_cpu;
    state.counters["cpu_us"] = tcpu * 1e6 / double(runs);
    state.counters["find_us"] = tfind * 1e6 / double(runs);
    state.counters["mark_us"] = tmark * 1e6 / double(runs);
    state.counters["allocations/s"] = benchmark::Counter(double(runs), benchmark::Counter::kIsRate);
    state.counters["s/allocation"] =
        benchmark::Counter(double(runs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ContiguousAllocationFragmented)
    ->Args({4, 20})
    ->Args({8, 20})
    ->Args({64, 20})
    ->Args({4096, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_CreateEmptyFiles(benchmark::State &state) {
    Volume vol(4096, uint64_t(1) << 30);
    HFSVolume *v = vol.v;
    if (!v) {
        state.SkipWithError("no volume");
        return;
    }
    uint32_t folder = 0, made = 0;
    if (hfs_mkdir(v, kHFSRootFolderID, "files", &folder) < 0)
        std::abort(); // the bench cannot go on
    for (auto _ : state) {
        for (int i = 0; i < 100000; i++) {
            std::string name = "file " + std::to_string(made++);
            if (hfs_create_file(v, folder, name.c_str(), 0, 0, 0, nullptr) < 0) {
                state.SkipWithError("create failed");
                return;
            }
        }
    }
    state.counters["files/s"] = benchmark::Counter(double(made), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateEmptyFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
