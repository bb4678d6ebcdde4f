// The on-line relocation of one file: a 256 MiB file of 64 fragments
// rewritten into one new run by online_defrag's relocation (allocate, copy in
// 8 MiB chunks, make durable, switch the records, release), against the raw
// block mover copying the same 64 extents to free runs on the same volume.
// The figure is the ratio of the two rates.
#include "bench_files.h"
#include "image_builder.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "online_defrag.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFragments = 64;
constexpr uint64_t kFileBytes = 256 * MiB;

struct Volume {
    std::string path;
    cache_ref fd = nullptr;
    HFSVolume *v = nullptr;
    uint32_t cnid = 0;
    Volume() {
        char tmpl[] = "/tmp/online_defrag_benchXXXXXX";
        const int f = mkstemp(tmpl);
        if (f >= 0) ::close(f);
        path = tmpl;
        hfs_test::BuilderOptions o;
        o.block_size = kBlock;
        o.size = 1024 * MiB;
        hfs_test::ImageBuilder b(o);
        const uint32_t blocks = uint32_t(kFileBytes / kBlock);
        std::string data(kFileBytes, '\0');
        for (size_t i = 0; i < data.size(); i += 512) data[i] = char(i / 512);
        cnid = b.add_file(hfs_test::ImageBuilder::kRoot, "frag", data,
                          std::vector<uint32_t>(kFragments, blocks / kFragments));
        std::string error;
        if (!b.write(path, &error) || !bench_files::fill_holes(path)) return;
        fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        v = hfs_open(fd, 0, 0, o.size, "r+");
    }
    ~Volume() {
        if (v) (void)hfs_fs_close(v); // a scratch image, removed next
        cache_release(fd);
        std::remove(path.c_str());
    }
};

void BM_OnlineDefrag256MiB(benchmark::State &state) {
    Volume vol;
    if (!vol.v) return state.SkipWithError("no volume");
    for (auto _ : state)
        if (online_defrag_relocate(vol.v, "/frag", true, {}) != 0)
            return state.SkipWithError("relocation failed");
    state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}

// The same bytes, extent by extent, with the block mover alone.
void BM_RawBlockMover256MiB(benchmark::State &state) {
    Volume vol;
    if (!vol.v) return state.SkipWithError("no volume");
    HFSFile *f = hfs_open_with_cnid(vol.v, vol.cnid, "r");
    uint32_t n = 0;
    if (!f || hfs_extents(f, HFSDataFork, nullptr, &n) < 0) return state.SkipWithError("extents");
    std::vector<HFSPlusExtentDescriptor> extents(n);
    if (hfs_extents(f, HFSDataFork, extents.data(), &n) < 0) return state.SkipWithError("extents");
    hfs_close(f);
    const uint32_t unit = cache_block_size(hfs_volume_cache(vol.v));
    for (auto _ : state) {
        for (auto &e : extents) {
            HFSPlusExtentDescriptor to{0, e.blockCount};
            if (hfs_allocate_extent(vol.v, &to) < 0) return state.SkipWithError("no room");
            cache_move_options options{};
            options.block_size = unit;
            options.flags = CACHE_MOVE_ROLLBACK;
            if (cache_move(hfs_volume_cache(vol.v), uint64_t(e.startBlock) * kBlock,
                           uint64_t(to.startBlock) * kBlock, uint64_t(to.blockCount) * kBlock,
                           &options) != 0 ||
                hfs_release(vol.v, &e) < 0)
                return state.SkipWithError("move failed");
            e = to;
        }
        if (hfs_fs_sync(vol.v) < 0) return state.SkipWithError("sync failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}

} // namespace

BENCHMARK(BM_OnlineDefrag256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_RawBlockMover256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK_MAIN();
