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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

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
        if (v) hfs_fs_close(v);
        cache_release(fd);
        std::remove(path.c_str());
    }
};

// 2^28 blocks; from block 2^20 on, every 8 blocks hold 4 used and 4 free,
// and every 8192 blocks one 8-block byte is wholly free (a 12-block hole).
// The free space below 2^20 is used up first so that every search lands in
// the fragmented part. The argument is the run length asked for: 4 fits the
// next hole, 8 only the rare larger ones; the second is the number of
// allocations per iteration (fewer for 8: each search is far slower).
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
    std::vector<uint8_t> pattern(1 << 20, 0xF0);
    for (size_t i = 0; i < pattern.size(); i += 1024) pattern[i] = 0;
    uint64_t used = 0;
    for (uint64_t at = first; at < last;) {
        uint64_t n = std::min<uint64_t>(pattern.size(), last - at);
        hfs_write(af, HFSDataFork, int64_t(at), pattern.data(), n);
        for (uint64_t i = 0; i < n; i++) used += uint64_t(__builtin_popcount(pattern[i]));
        at += n;
    }
    hfs_testing::mutable_info(v).freeBlocks -= uint32_t(used);
    const uint32_t wanted = uint32_t(state.range(0));
    uint64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hfs_alloc_drop(v);
        state.ResumeTiming();
        for (int64_t i = 0; i < state.range(1); i++) {
            HFSPlusExtentDescriptor e{0, wanted};
            if (hfs_allocate_extent(v, &e) < 0) {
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
    state.counters["allocations/s"] = benchmark::Counter(double(runs), benchmark::Counter::kIsRate);
    state.counters["s/allocation"] =
        benchmark::Counter(double(runs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ContiguousAllocationFragmented)
    ->Args({4, 10000})
    ->Args({8, 100})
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
    hfs_mkdir(v, kHFSRootFolderID, "files", &folder);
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
