// The engines' services, measured on the controller's worker:
//   - moveFileExtentToBlockError on one extent of 1 MiB or 64 MiB, with
//     "verifyWrites" off and on, against the raw block mover copying the
//     same ranges with the same verify flag; the extent goes back and forth
//     between two places, and only the move (or the copy) is timed, the safe
//     point that frees its source is not;
//   - one-block moves per second through moveFileExtentToBlockError, against
//     the library's own one-block moves as bench/hfs_move_bench.cpp makes
//     them (mark, move, release), both with a safe point every 256 moves;
//   - clearing 10% of a 1 GiB aged volume with makeSpaceOfLengthAtBlockError:
//     the bytes moved per byte in use in the range, and the time.
// Images go to KORVANE_BENCH_DIR (default /tmp); the aged one is kept.
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTException.h"
#include "JTApp/JTUserDefaults.h"
#include "bench_disks.h"
#include "bench_files.h"
#include "bench_volumes.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVDefragEngine.h"
#include "image_builder.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/memory_backend.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t MiB = 1 << 20;
constexpr uint32_t kBlock = 4096;

std::string benchDir() {
    const char *d = std::getenv("KORVANE_BENCH_DIR");
    return d && *d ? d : "/tmp";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench_disks::backend;

// A controller whose read job runs a body of the benchmark's instead.
class BenchController : public QVDiskController {
  public:
    ~BenchController() override { stopWorker(); }
    QString disk;
    std::string failure;
    void runOnWorker(std::function<void()> body) {
        std::promise<void> done;
        body_ = std::move(body);
        finished_ = &done;
        readDiskInBackground(disk);
        done.get_future().wait();
    }

  protected:
    bool readDiskWithName(const QString *) override {
        try {
            body_();
        } catch (const std::exception &e) {
            failure = e.what();
        }
        finished_->set_value();
        return true;
    }

  private:
    std::function<void()> body_;
    std::promise<void> *finished_ = nullptr;
};

class Engine : public QVDefragEngine {
  public:
    explicit Engine(QVDiskController *controller) : QVDefragEngine(controller) {}
    QString identifier() const override { return QStringLiteral("Bench"); }
    QString name() const override { return QStringLiteral("Bench"); }
    bool run() override { return true; }
};

// Counts the blocks of the extents the engine reports moved.
class MoveCounter : public QVDiskControllerDelegate {
  public:
    uint64_t movedBlocks = 0;
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *e,
                                                  uint32_t) override {
        movedBlocks += e ? e->blockCount() : 0;
    }
};

uint64_t fileSize(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A builder image of `size` bytes with one file "/f" laid out in
// `fragments`, its holes written.
std::string makeImage(const std::string &name, uint64_t size, uint64_t bytes,
                      const std::vector<uint32_t> &fragments) {
    const std::string path = benchDir() + "/korvane-bench-services-" + name + ".img";
    hfs_test::BuilderOptions o;
    o.block_size = kBlock;
    o.size = size;
    hfs_test::ImageBuilder b(o);
    std::string data(bytes, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 + 7);
    b.add_file(hfs_test::ImageBuilder::kRoot, "f", data, fragments);
    std::string error;
    if (!b.write(path, &error) || !bench_files::fill_holes(path)) {
        std::fprintf(stderr, "builder: %s\n", error.c_str());
        return {};
    }
    return path;
}

// The data-fork extents of "/f".
std::vector<HFSPlusExtentDescriptor> extentsOfF(HFSVolume *v, uint32_t *cnid) {
    HFSFile *f =
        hfs_open_with_name(v, kHFSRootFolderID, "f", "r", uint32_t(0), uint32_t(0), uint16_t(0));
    if (!f) return {};
    *cnid = hfs_file_cnid(f);
    uint32_t n = 0;
    if (hfs_extents(f, HFSDataFork, nullptr, &n) < 0) std::abort(); // the bench cannot go on
    std::vector<HFSPlusExtentDescriptor> e(n);
    if (hfs_extents(f, HFSDataFork, e.data(), &n) < 0) std::abort(); // the bench cannot go on
    hfs_close(f);
    return e;
}

HFSVolume *openImage(const std::string &image) {
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDWR);
    if (!fd) return nullptr;
    HFSVolume *v = hfs_open(fd, 0, 0, fileSize(image), "r+");
    cache_release(fd);
    return v;
}

// Gives the image to the controller, attached as a disk of the back end,
// and reads the free set and the extent map on the worker.
bool openInController(BenchController &c, const std::string &image) {
    c.disk = QString::fromStdString(backend()->attach_image(image));
    c.setDiskByName(c.disk);
    auto holder = c.diskVolumeHolder();
    HFSVolume *v = holder ? openImage(image) : nullptr;
    if (!v) return false;
    holder->close();
    holder->setHFSVolume(v);
    c.forgetScratchFile();
    bool ok = false;
    c.runOnWorker([&] {
        ok = c.QVDCreadBitmap();
        auto map = holder->extentMap();
        ok = ok && map->buildExtentMapWithBitmap(&c, false, nullptr);
        c.setExtentMap(map);
    });
    return ok;
}

void closeInController(BenchController &c) {
    if (auto holder = c.diskVolumeHolder()) holder->close();
}

// A fresh copy of an image open in a controller with a bare engine, the
// moves it reports counted.
struct EngineRun {
    BenchController controller;
    MoveCounter counter;
    std::shared_ptr<Engine> engine = std::make_shared<Engine>(&controller);

    bool open(const std::string &pristine, const std::string &image, bool verify) {
        if (!engine_bench::copy_image(pristine, image)) return false;
        JTUserDefaults::standardUserDefaults().setBoolForKey(verify,
                                                             QStringLiteral("verifyWrites"));
        controller.setDelegate(&counter);
        return openInController(controller, image);
    }
};

// ---- moveFile against the raw block mover

// Arguments: the extent's size in MiB, and 1 to verify.
constexpr uint64_t kPingPongVolume = 512 * MiB;

std::string pingPongImage(uint64_t mib) {
    static std::map<uint64_t, std::string> made;
    if (!made.count(mib))
        made[mib] = makeImage("extent-" + std::to_string(mib), kPingPongVolume, mib * MiB, {});
    return made[mib];
}

// The far place the extent goes to and comes back from.
uint32_t farPlace(uint32_t totalBlocks, uint32_t count) {
    return totalBlocks - 2 * count - 64;
}

void BM_MoveFileExtent(benchmark::State &state) {
    const uint64_t mib = uint64_t(state.range(0));
    const bool verify = state.range(1) != 0;
    const std::string pristine = pingPongImage(mib);
    if (pristine.empty()) return state.SkipWithError("no image");
    const std::string image = pristine + ".run";
    EngineRun run;
    if (!run.open(pristine, image, verify)) return state.SkipWithError("open failed");
    BenchController &controller = run.controller;
    const MoveCounter &counter = run.counter;
    const std::shared_ptr<Engine> &engine = run.engine;
    std::string failed;
    controller.runOnWorker([&] {
        HFSVolume *v = controller.diskVolumeHolder()->hfsVolume();
        uint32_t cnid = 0;
        const std::vector<HFSPlusExtentDescriptor> list = extentsOfF(v, &cnid);
        if (list.size() != 1) {
            failed = "not one extent";
            return;
        }
        HFSFile *f = engine->fileForCNID(cnid);
        uint32_t places[2] = {list[0].startBlock,
                              farPlace(controller.totalBlocks(), list[0].blockCount)};
        auto map = controller.extentMap();
        for (auto _ : state) {
            std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(places[0]);
            std::optional<JTError> error;
            const auto start = Clock::now();
            const bool ok =
                entry && f && engine->moveFileExtentToBlockError(f, *entry, places[1], &error);
            state.SetIterationTime(secondsSince(start));
            // The safe point that frees the source for the way back.
            if (!ok || !engine->synchroniseWithDisk()) {
                failed = "move failed";
                break;
            }
            std::swap(places[0], places[1]);
        }
        if (f) hfs_close(f);
    });
    closeInController(controller);
    JTUserDefaults::standardUserDefaults().removeObjectForKey(QStringLiteral("verifyWrites"));
    unlink(image.c_str());
    if (!failed.empty() || !controller.failure.empty())
        return state.SkipWithError((failed + controller.failure).c_str());
    state.SetBytesProcessed(int64_t(counter.movedBlocks * kBlock));
}

void BM_RawMoverExtent(benchmark::State &state) {
    const uint64_t mib = uint64_t(state.range(0));
    const bool verify = state.range(1) != 0;
    const std::string pristine = pingPongImage(mib);
    if (pristine.empty()) return state.SkipWithError("no image");
    const std::string image = pristine + ".raw";
    if (!engine_bench::copy_image(pristine, image)) return state.SkipWithError("copy failed");
    HFSVolume *v = openImage(image);
    uint32_t cnid = 0;
    const std::vector<HFSPlusExtentDescriptor> list =
        v ? extentsOfF(v, &cnid) : std::vector<HFSPlusExtentDescriptor>{};
    if (list.size() != 1) {
        (void)hfs_fs_close(v); // already failing
        return state.SkipWithError("no volume");
    }
    const uint32_t count = list[0].blockCount;
    uint32_t places[2] = {list[0].startBlock, farPlace(hfs_total_blocks(v), count)};
    cache_ref cache = hfs_volume_cache(v);
    const uint32_t unit = cache_block_size(cache);
    const uint32_t flags =
        uint32_t(CACHE_MOVE_ROLLBACK) | (verify ? uint32_t(CACHE_MOVE_VERIFY) : 0u);
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        cache_move_options options{};
        options.block_size = unit;
        options.flags = flags;
        const int rc = cache_move(cache, uint64_t(places[0]) * kBlock, uint64_t(places[1]) * kBlock,
                                  uint64_t(count) * kBlock, &options);
        state.SetIterationTime(secondsSince(start));
        if (rc < 0 || hfs_fs_flush(v) < 0) {
            state.SkipWithError("move failed");
            break;
        }
        bytes += uint64_t(count) * kBlock;
        std::swap(places[0], places[1]);
    }
    (void)hfs_fs_close(v); // a scratch copy, removed next
    unlink(image.c_str());
    state.SetBytesProcessed(int64_t(bytes));
}

// ---- one-block moves

constexpr uint32_t kFragments = 2000;
constexpr uint64_t kSyncEvery = 256;

std::string oneBlockImage() {
    static const std::string made = makeImage("one-block", 256 * MiB, uint64_t(kFragments) * kBlock,
                                              std::vector<uint32_t>(kFragments, 1));
    return made;
}

// As bench/hfs_move_bench.cpp's BM_MoveOneBlockExtents/2000/256: the library
// alone, a durable flush every 256 moves.
void BM_LibraryOneBlockMoves(benchmark::State &state) {
    const std::string pristine = oneBlockImage();
    const std::string image = pristine + ".raw";
    if (pristine.empty() || !engine_bench::copy_image(pristine, image))
        return state.SkipWithError("no image");
    HFSVolume *v = openImage(image);
    uint32_t cnid = 0;
    std::vector<HFSPlusExtentDescriptor> e =
        v ? extentsOfF(v, &cnid) : std::vector<HFSPlusExtentDescriptor>{};
    HFSFile *f = e.empty() ? nullptr : hfs_open_with_cnid(v, cnid, "+");
    if (!f) {
        (void)hfs_fs_close(v); // already failing
        return state.SkipWithError("no volume");
    }
    uint64_t moves = 0;
    size_t i = 0;
    for (auto _ : state) {
        HFSPlusExtentDescriptor &from = e[i];
        HFSPlusExtentDescriptor to{0, 1};
        if (hfs_allocate_contiguous(v, &to, false) < 0 ||
            hfs_claim_and_move_extent(v, f, hfs_file_cnid(f), HFSDataFork, nullptr, &from, &to, 0,
                                      nullptr, nullptr) != HFS_MOVED) {
            state.SkipWithError("move failed");
            break;
        }
        from = to;
        i = (i + 1) % e.size();
        moves++;
        if (moves % kSyncEvery == 0 && hfs_fs_sync(v) < 0) {
            state.SkipWithError("sync failed");
            break;
        }
    }
    hfs_close(f);
    (void)hfs_fs_close(v); // a scratch copy, removed next
    unlink(image.c_str());
    state.counters["moves/s"] = benchmark::Counter(double(moves), benchmark::Counter::kIsRate);
}

// The same moves through the engine: the destination from the same
// allocator, the entry from the map, the engine's safe point every 256.
void BM_EngineOneBlockMoves(benchmark::State &state) {
    const std::string pristine = oneBlockImage();
    if (pristine.empty()) return state.SkipWithError("no image");
    const std::string image = pristine + ".run";
    EngineRun run;
    if (!run.open(pristine, image, false)) return state.SkipWithError("open failed");
    BenchController &controller = run.controller;
    const std::shared_ptr<Engine> &engine = run.engine;
    std::string failed;
    uint64_t moves = 0;
    controller.runOnWorker([&] {
        HFSVolume *v = controller.diskVolumeHolder()->hfsVolume();
        uint32_t cnid = 0;
        std::vector<HFSPlusExtentDescriptor> e = extentsOfF(v, &cnid);
        HFSFile *f = e.empty() ? nullptr : engine->fileForCNID(cnid);
        if (!f) {
            failed = "no file";
            return;
        }
        auto map = controller.extentMap();
        size_t i = 0;
        for (auto _ : state) {
            HFSPlusExtentDescriptor &from = e[i];
            HFSPlusExtentDescriptor to{0, 1};
            std::optional<QVHFSExtentMapObject> entry =
                map->extentMapEntryForBlock(from.startBlock);
            std::optional<JTError> error;
            if (!entry || hfs_allocate_contiguous(v, &to, false) < 0 ||
                !engine->moveFileExtentToBlockError(f, *entry, to.startBlock, &error)) {
                failed = "move failed";
                break;
            }
            from = to;
            i = (i + 1) % e.size();
            moves++;
            if (moves % kSyncEvery == 0 && !engine->synchroniseWithDisk()) {
                failed = "sync failed";
                break;
            }
        }
        hfs_close(f);
    });
    closeInController(controller);
    JTUserDefaults::standardUserDefaults().removeObjectForKey(QStringLiteral("verifyWrites"));
    unlink(image.c_str());
    if (!failed.empty() || !controller.failure.empty())
        return state.SkipWithError((failed + controller.failure).c_str());
    state.counters["moves/s"] = benchmark::Counter(double(moves), benchmark::Counter::kIsRate);
}

// ---- clearing 10% of a 1 GiB aged volume

// Aged volumes are 48 MiB a scale step: 21 steps make about 1 GiB.
constexpr unsigned kAgedScale = 21;

void BM_MakeSpaceTenPercentAged1GiB(benchmark::State &state) {
    const std::string pristine =
        benchDir() + "/korvane-bench-services-aged-" + std::to_string(kAgedScale) + ".img";
    std::string error;
    if (fileSize(pristine) == 0 &&
        !engine_bench::write_bench_volume("aged", 23, pristine, &error, kAgedScale))
        return state.SkipWithError(error.c_str());
    const std::string image = pristine + ".run";
    // Where the range lies, in tenths of the volume.
    const uint32_t tenth = uint32_t(state.range(0));
    uint64_t inUse = 0, moved = 0;
    double seconds = 0;
    for (auto _ : state) {
        EngineRun run;
        if (!run.open(pristine, image, false)) return state.SkipWithError("open failed");
        BenchController &controller = run.controller;
        const MoveCounter &counter = run.counter;
        const std::shared_ptr<Engine> &engine = run.engine;
        std::string failed;
        controller.runOnWorker([&] {
            const uint32_t total = controller.totalBlocks();
            const uint32_t length = total / 10, block = length * tenth;
            inUse = length - tb_count_set_bits(controller.bitmap(), tb_range_make(block, length));
            std::optional<JTError> moveError;
            const auto start = Clock::now();
            if (!engine->makeSpaceOfLengthAtBlockError(length, block, &moveError))
                failed = moveError ? moveError->description().toStdString() : "make space failed";
            seconds = secondsSince(start);
            state.SetIterationTime(seconds);
            if (failed.empty() &&
                tb_count_set_bits(controller.bitmap(), tb_range_make(block, length)) != length)
                failed = "the range is not free";
        });
        moved = counter.movedBlocks;
        closeInController(controller);
        JTUserDefaults::standardUserDefaults().removeObjectForKey(QStringLiteral("verifyWrites"));
        if (!failed.empty() || !controller.failure.empty())
            return state.SkipWithError((failed + controller.failure).c_str());
    }
    unlink(image.c_str());
    state.counters["volume_MiB"] = double(fileSize(pristine)) / double(MiB);
    state.counters["in_use_MiB"] = double(inUse * kBlock) / double(MiB);
    state.counters["moved_MiB"] = double(moved * kBlock) / double(MiB);
    state.counters["moved_per_in_use"] = inUse ? double(moved) / double(inUse) : 0;
    state.counters["MiB/s"] = seconds > 0 ? double(moved * kBlock) / double(MiB) / seconds : 0;
}

} // namespace

BENCHMARK(BM_MoveFileExtent)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawMoverExtent)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryOneBlockMoves)->UseRealTime();
BENCHMARK(BM_EngineOneBlockMoves)->UseRealTime();
// The range at 1/10 and at 5/10 of the volume.
BENCHMARK(BM_MakeSpaceTenPercentAged1GiB)
    ->Arg(1)
    ->Arg(5)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // The user's own settings stay untouched: "verifyWrites" is set here.
    char home[] = "/tmp/korvane-bench-services-XXXXXX";
    if (mkdtemp(home)) setenv("XDG_CONFIG_HOME", home, 1);
    // Controllers make their client when made: the back end comes first.
    backend();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
