// The volume model's figures: the folder tree against a reserved
// std::unordered_map doing the same adds and lookups, and the Shell sort of
// pointers against std::sort with the same callback comparison.
//
//   volume_model_bench --benchmark_filter=FolderTree
//   volume_model_bench --benchmark_filter=Sort
#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_volume.h"
#include "volume/JTFolderTree.h"
#include "volume/QVVolumeHolder.h"
#include "volume/shell_sort_with_progress.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Constant-initialised, so allocations made by static constructors before main are already counted
// correctly. Atomic because the replaced operator new below may run on any thread.
std::atomic<uint64_t> g_allocations{0};

constexpr uint32_t kFolders = 1000000;
constexpr size_t kSortCount = 3000000;

// A builder volume whose header announces a million folders, so that the
// tree is sized as for such a volume.
std::shared_ptr<QVHFSVolumeHolder> millionFolderVolume(hfs_test::TempDir &dir) {
    // The image itself holds only what the builder puts there by default. Just the count in its
    // header is raised, which avoids writing a million real folders.
    hfs_test::ImageBuilder b(hfs_test::BuilderOptions{});
    std::string error;
    const std::string path = dir.path() + "/bench.img";
    if (!b.write(path, &error)) return nullptr;
    {
        // Opening with in and out together keeps the image's contents; out alone would truncate
        // it. The block closes the stream, and so flushes the patch, before the volume is opened
        // from the same path.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1024 + 36); // folderCount
        // HFS+ header fields are big-endian, so the highest byte goes first: 1000000 is 0x000F4240
        // and is written as 00 0F 42 40.
        const char count[4] = {char(kFolders >> 24), char(kFolders >> 16), char(kFolders >> 8),
                               char(kFolders)};
        f.write(count, 4);
    }
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    HFSVolume *volume = fd ? hfs_open(fd, 0, 0, 4 << 20, "r") : nullptr;
    // This function's own reference to the descriptor is dropped whether or not the volume opened.
    if (fd) cache_release(fd);
    if (!volume) return nullptr;
    auto holder = QVHFSVolumeHolder::volumeHolder();
    holder->setHFSVolume(volume);
    return holder;
}

void BM_FolderTree(benchmark::State &state) {
    hfs_test::TempDir dir;
    auto holder = millionFolderVolume(dir);
    if (!holder) return state.SkipWithError("no volume");
    uint64_t afterTable = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = JTFolderTree::folderTreeWithVolume(holder);
        // Read after the tree exists, so that the allocations of its table stay out of the
        // difference taken below.
        const uint64_t before = g_allocations.load();
        state.ResumeTiming();
        uint64_t sum = 0;
        // Seven consecutive children share a parent: 21 to 27 all get 5. The IDs run from 16 to
        // 1000015, the last with parent 142861. The unordered_map benchmark uses the same formula,
        // which keeps the two comparable.
        for (uint32_t c = 16; c < 16 + kFolders; c++) tree->addParentForChild(c / 7 + 2, c);
        for (uint32_t c = 16; c < 16 + kFolders; c++) sum += tree->parentOf(c);
        // Using the sum keeps the compiler from dropping the lookups.
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        afterTable += g_allocations.load() - before;
        tree.reset();
        state.ResumeTiming();
    }
    // A total over all iterations, not a figure per iteration.
    state.counters["allocations_after_table"] = double(afterTable);
}

void BM_FolderTreeUnorderedMap(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unordered_map<uint32_t, uint32_t> map;
        // The buckets are made outside the timing and no rehash follows, but each emplace still
        // allocates its node inside it.
        map.reserve(kFolders);
        state.ResumeTiming();
        uint64_t sum = 0;
        for (uint32_t c = 16; c < 16 + kFolders; c++) map.emplace(c, c / 7 + 2);
        // The result of find is used unchecked because the loop above has just inserted every one
        // of these keys.
        for (uint32_t c = 16; c < 16 + kFolders; c++) sum += map.find(c)->second;
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        map = {};
        state.ResumeTiming();
    }
}

// The arguments are the array's elements themselves, pointers to values. Comparing instead of
// subtracting matters: the difference of two uint32_t values can wrap and give the wrong sign.
int compareValues(const void *a, const void *b, void *) {
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y;
}

int goOn(void *, uint64_t, uint64_t, size_t) {
    return 1;
}

// The pointers refer into the values vector of the same object, which must therefore neither grow
// nor be copied away from. The fixed seed gives both sort benchmarks identical input.
struct SortInput {
    std::vector<uint32_t> values;
    std::vector<void *> pointers;
    SortInput() : values(kSortCount) {
        std::mt19937 random(5);
        for (uint32_t &v : values) v = random();
        for (uint32_t &v : values) pointers.push_back(&v);
    }
};

void BM_ShellSortWithProgress(benchmark::State &state) {
    SortInput input;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh copy each time, since the sort rearranges the pointers; without it later
        // iterations would measure input that is already sorted.
        std::vector<void *> work = input.pointers;
        state.ResumeTiming();
        shell_sort_with_progress(work.data(), work.size(), nullptr, compareValues, goOn);
        benchmark::DoNotOptimize(work.data());
    }
}

void BM_StdSortSameCallback(benchmark::State &state) {
    SortInput input;
    shell_sort_compare_fn compare = compareValues;
    // Hides from the compiler which function the pointer holds, so that std::sort also pays for an
    // indirect call instead of getting an inlined comparison.
    benchmark::DoNotOptimize(compare);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<void *> work = input.pointers;
        state.ResumeTiming();
        std::sort(work.begin(), work.end(),
                  [compare](void *a, void *b) { return compare(a, b, nullptr) < 0; });
        benchmark::DoNotOptimize(work.data());
    }
}

} // namespace

// Counts allocations, so that the folder tree's "none after the table is
// made" shows in the figures.
void *operator new(size_t size) {
    g_allocations++;
    // malloc may return null for a size of 0, while operator new must return a valid pointer, so
    // at least one byte is requested.
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    // Has to be free, because the operator new above takes its memory from malloc.
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

BENCHMARK(BM_FolderTree)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FolderTreeUnorderedMap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ShellSortWithProgress)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdSortSameCallback)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
