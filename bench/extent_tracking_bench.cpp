// What following the library's changes costs the extent map, and the
// compression summary's scan.
//
// BM_MoveOneBlockExtents/0 and /1: one-block moves (allocate, mark, move,
// release; a durable flush every 256 moves) on a copy of the sparse volume
// of many files (three one-block fragments each, see many_files_image.h),
// without and with a built map following every move (3 000 000 entries and
// more). BM_AttributesTreeScan and BM_CompressionSummary: a bare fast scan of
// the attributes tree of a builder volume of many compressed files, and the
// compression summary over the same tree.
//
// KORVANE_BENCH_FILES and KORVANE_BENCH_DIR as for many_files_image.h;
// KORVANE_BENCH_COMPRESSED sets the compressed files (default 100 000).
#include "libfsutils/btree/btree.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "many_files_image.h"
#include "volume/QVCompressionInfoComputer.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace many_files_image;

// A holder on the image file at `path`, opened with `mode`.
std::shared_ptr<QVHFSVolumeHolder> openAt(const std::string &path, const char *mode, int flags) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return nullptr;
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), flags);
    HFSVolume *volume = fd ? hfs_open(fd, 0, 0, uint64_t(st.st_size), mode) : nullptr;
    if (fd) cache_release(fd);
    if (!volume) return nullptr;
    auto holder = QVHFSVolumeHolder::volumeHolder();
    holder->setHFSVolume(volume);
    return holder;
}

void BM_MoveOneBlockExtents(benchmark::State &state) {
    const bool withMap = state.range(0) != 0;
    if (!ensureImage()) {
        state.SkipWithError("the builder could not make the image");
        return;
    }
    // A fresh copy each time: the moves change the image.
    const std::string copy = imagePath() + ".moves";
    const std::string cp = "cp --sparse=always '" + imagePath() + "' '" + copy + "'";
    if (std::system(cp.c_str()) != 0) {
        state.SkipWithError("cannot copy the image");
        return;
    }
    auto holder = openAt(copy, "r+", O_RDWR);
    if (!holder) {
        state.SkipWithError("cannot open the copy");
        return;
    }
    HFSVolume *v = holder->hfsVolume();
    std::shared_ptr<QVHFSExtentMap> map;
    if (withMap) {
        map = holder->extentMap();
        if (!map->buildExtentMapWithBitmap(nullptr, false, nullptr)) {
            state.SkipWithError("map build failed");
            return;
        }
    }
    // The extents of the files of the first folders, moved in turn.
    struct Extent {
        HFSFile *file;
        HFSPlusExtentDescriptor at;
    };
    std::vector<Extent> extents;
    std::vector<HFSFile *> files;
    for (uint32_t cnid = kHFSFirstUserCatalogNodeID; files.size() < 2000; cnid++) {
        HFSFile *f = hfs_open_with_cnid(v, cnid, "+");
        if (!f) continue;
        HFSPlusExtentDescriptor e[8];
        uint32_t n = 8;
        if (hfs_extents(f, HFSDataFork, e, &n) != 0 || n == 0) {
            hfs_close(f);
            continue;
        }
        files.push_back(f);
        for (uint32_t i = 0; i < n && i < 8; i++) extents.push_back({f, e[i]});
    }
    uint64_t moves = 0;
    size_t i = 0;
    for (auto _ : state) {
        Extent &x = extents[i];
        HFSPlusExtentDescriptor to{0, 1};
        if (hfs_allocate_contiguous(v, &to, false) < 0 ||
            hfs_claim_and_move_extent(v, x.file, hfs_file_cnid(x.file), HFSDataFork, nullptr, &x.at,
                                      &to, 0, nullptr, nullptr) != HFS_MOVED) {
            state.SkipWithError("move failed");
            break;
        }
        if (map) map->raiseHeldChangeFailure();
        x.at = to;
        i = (i + 1) % extents.size();
        moves++;
        if (moves % 256 == 0 && hfs_fs_sync(v) < 0) {
            state.SkipWithError("sync failed");
            break;
        }
    }
    for (HFSFile *f : files) hfs_close(f);
    state.counters["moves/s"] = benchmark::Counter(double(moves), benchmark::Counter::kIsRate);
    if (map) state.counters["entries"] = map->totalExtents();
    map.reset();
    holder->close();
    unlink(copy.c_str());
}

uint32_t compressedCount() {
    const char *n = std::getenv("KORVANE_BENCH_COMPRESSED");
    return n && *n ? uint32_t(std::strtoul(n, nullptr, 10)) : 100000u;
}

const std::string &compressedImage() {
    static const std::string path = [] {
        const char *d = std::getenv("KORVANE_BENCH_DIR");
        const std::string p = std::string(d && *d ? d : "/tmp") + "/korvane-bench-compressed-" +
                              std::to_string(compressedCount()) + ".img";
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) return p;
        hfs_test::BuilderOptions o;
        o.size = (uint64_t(compressedCount()) * 4096) + (1ull << 30);
        hfs_test::ImageBuilder b(o);
        uint32_t folder = 0;
        for (uint32_t i = 0; i < compressedCount(); i++) {
            if (i % kPerFolder == 0)
                folder = b.add_folder(hfs_test::ImageBuilder::kRoot, "d" + std::to_string(i));
            // Every tenth in a resource fork, the rest inside the attribute.
            b.add_compressed_file(folder, "c" + std::to_string(i),
                                  std::string(100 + i % 400, char('a' + i % 26)), i % 10 == 0);
        }
        std::string error;
        if (!b.write(p, &error)) return std::string();
        return p;
    }();
    return path;
}

int countRecord(bt_iterator *iterator, void *context) {
    uint32_t length = 0;
    benchmark::DoNotOptimize(bti_key(iterator, &length));
    ++*static_cast<uint64_t *>(context);
    return 0;
}

// Processor time of the calling thread, in seconds: on a loaded machine
// the wall time of a scan on a thread of its own mostly measures the waits
// for a processor at its start and end.
double threadCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_AttributesTreeScan(benchmark::State &state) {
    if (compressedImage().empty()) {
        state.SkipWithError("the builder could not make the image");
        return;
    }
    auto holder = openAt(compressedImage(), "r", O_RDONLY);
    if (!holder) {
        state.SkipWithError("cannot open the image");
        return;
    }
    uint64_t records = 0;
    double cpu = 0;
    for (auto _ : state) {
        records = 0;
        uint64_t readerError = 0;
        const double start = threadCPUSeconds();
        if (bt_read_fast(hfs_volume_btree(holder->hfsVolume(), HFS_BTREE_ATTRIBUTES), countRecord,
                         &records, &readerError, true) != 0)
            state.SkipWithError("scan failed");
        cpu += threadCPUSeconds() - start;
    }
    state.counters["records"] = double(records);
    state.counters["scan_cpu_ms"] = 1000 * cpu / double(state.iterations());
    holder->close();
}

void BM_CompressionSummary(benchmark::State &state) {
    if (compressedImage().empty()) {
        state.SkipWithError("the builder could not make the image");
        return;
    }
    auto holder = openAt(compressedImage(), "r", O_RDONLY);
    if (!holder) {
        state.SkipWithError("cannot open the image");
        return;
    }
    // Told on the scan's thread; the benchmark's thread waits for it.
    struct Finish : QVCompressionInfoComputerDelegate {
        std::mutex mutex;
        std::condition_variable told;
        bool done = false;
        double cpu = 0; // the scan thread's, up to its finish message
        void didFinishComputingCompressionInfo(QVCompressionInfoComputer *) override {
            std::lock_guard<std::mutex> guard(mutex);
            cpu += threadCPUSeconds();
            done = true;
            told.notify_all();
        }
    } finish;
    uint64_t size = 0;
    for (auto _ : state) {
        finish.done = false;
        auto computer = std::make_shared<QVCompressionInfoComputer>(holder, &finish);
        computer->start();
        std::unique_lock<std::mutex> wait(finish.mutex);
        finish.told.wait(wait, [&] { return finish.done; });
        if (computer->encounteredError()) state.SkipWithError("summary failed");
        size = computer->uncompressedSize();
    }
    state.counters["uncompressed"] = double(size);
    state.counters["scan_cpu_ms"] = 1000 * finish.cpu / double(state.iterations());
    holder->close();
}

} // namespace

BENCHMARK(BM_MoveOneBlockExtents)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AttributesTreeScan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressionSummary)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
