// The disk controller's jobs, measured:
//   - reading the free-block set of a 2^24-block volume (QVDCreadHFSBitmap)
//     at 1% and 50% fragmentation, against building the tree bitmap from
//     the same bytes in memory (tb_init_from_bitmap);
//   - a read job of the many-files builder image (open, free-block set,
//     class set, extent map, most fragmented files) against the extent
//     map's build alone;
//   - a defragment job on a bench volume with the test engine that moves
//     one extent of every file, printing the engine bench's metrics: the
//     moves it made and the raw block mover's time for the same moves;
//   - the Quick engine: its analysis of the many-files image against the
//     extent map's build of the same job (run with KORVANE_BENCH_FILES=333333
//     for 1 000 000 extents), and a Quick run on a 2 GiB aged volume: the
//     bytes its moves wrote against the bytes that had to move, and its time
//     against the raw block mover's replay of the same moves (verified, as
//     the run's moves are).
// Images go to KORVANE_BENCH_DIR (default /tmp) and are reused;
// KORVANE_BENCH_FILES sets the many-files image's size, KORVANE_BENCH_CLASSES
// the read job's class set.
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTApplication.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "bench_volumes.h"
#include "classification/QVClassificationEngine.h"
#include "engine/JTFolderTree.h"
#include "engine/QVDefragEngine.h"
#include "engine/QVDiskController.h"
#include "engine/QVHFSExtentMap.h"
#include "engine/QVQuickDefragEngine.h"
#include "engine/QVVolumeHolder.h"
#include "engine/testing/DiskControllerMessageLog.h"
#include "engine/testing/TestDefragEngine.h"
#include "image_builder.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "many_files_image.h"
#include "move_metrics.h"
#include "platform/diskarb/memory_backend.h"
#include "volume_manifest.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string benchDir() {
    const char *d = std::getenv("KORVANE_BENCH_DIR");
    return d && *d ? d : "/tmp";
}

// The process's disk arbitration back end: images attached as disks.
std::shared_ptr<diskarb::MemoryBackend> backend() {
    static auto b = [] {
        auto m = diskarb::MemoryBackend::create();
        JTDiskArbitration::setBackend(m);
        JTDiskArbitration::instance()->setMountTableSource(
            []() -> std::optional<std::vector<JTMountEntry>> {
                return std::vector<JTMountEntry>{};
            });
        return m;
    }();
    return b;
}

// A controller whose read jobs can run a body of the benchmark's instead.
class BenchController : public QVDiskController {
  public:
    ~BenchController() override { stopWorker(); }
    using QVDiskController::volumeHolder;
    std::function<void()> body;
    // Queues a read job and waits for its end.
    void runRead(const QString &name) {
        std::promise<void> done;
        finished_ = &done;
        readDiskInBackground(name);
        done.get_future().wait();
    }
    void runDefragment(const QString &name) {
        std::promise<void> done;
        finished_ = &done;
        defragmentDiskInBackgroundFromScript(name, false);
        done.get_future().wait();
    }

  protected:
    bool readDiskWithName(const QString *name) override {
        bool ok = true;
        if (body)
            body();
        else
            ok = QVDiskController::readDiskWithName(name);
        finished_->set_value();
        return ok;
    }
    bool defragmentDiskWithNameFromScript(const QString &name, bool fromScript) override {
        const bool ok = QVDiskController::defragmentDiskWithNameFromScript(name, fromScript);
        finished_->set_value();
        return ok;
    }

  private:
    std::promise<void> *finished_ = nullptr;
};

// Opens the devices for the controller and hears nothing else.
class QuietDelegate : public QVDiskControllerDelegate {
  public:
    std::string image;
    bool finished = false;
    std::optional<int>
    openFileDescriptorForDiskControllerWithNameForWriting(QVDiskController *, const QString &,
                                                          bool writing) override {
        return ::open(image.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    }
    void diskControllerDidFinish(QVDiskController *) override {
        finished = true;
        mark("finish");
    }
    // When each step began, for the read job's counters.
    void diskControllerWillOpenDisk(QVDiskController *) override { mark("open"); }
    void diskControllerWillReadBitmap(QVDiskController *) override { mark("bitmap"); }
    void diskControllerWillCompileClassifier(QVDiskController *) override { mark("compile"); }
    void diskControllerWillReadExtents(QVDiskController *) override { mark("extents"); }
    void diskControllerWillFindMostFragmented(QVDiskController *) override { mark("fragmented"); }
    std::vector<std::pair<std::string, Clock::time_point>> marks;

  private:
    void mark(const char *step) { marks.emplace_back(step, Clock::now()); }
};

std::shared_ptr<QVClassificationEngine> classSet(const QString &rules) {
    static QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/share/korvane");
    QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/builtin.classes"),
                dir.path() + "/share/korvane/builtin.classes");
    JTBundle::mainBundle().setBundlePath(dir.path());
    return QVClassificationEngine::classificationEngineFromFile(rules);
}

// ---- the free-block set

constexpr uint32_t kBitmapBlocks = 1u << 24;

// A 2^24-block volume of 512-byte blocks whose allocation file holds runs
// that end at each block with the given chance (percent).
std::string bitmapImage(int percent) {
    const std::string path =
        benchDir() + "/korvane-bench-bitmap-" + std::to_string(percent) + ".img";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return path;
    hfs_test::BuilderOptions o;
    o.block_size = 512;
    o.size = uint64_t(kBitmapBlocks) * 512;
    hfs_test::ImageBuilder b(o);
    std::string error;
    if (!b.write(path, &error)) {
        std::fprintf(stderr, "builder: %s\n", error.c_str());
        return {};
    }
    // Where the allocation file lies, then its bytes overwritten in place.
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
    HFSVolume *v = fd ? hfs_open(fd, 0, 0, o.size, "r") : nullptr;
    if (fd) cache_release(fd);
    if (!v) return {};
    const HFSPlusForkData fork =
        *hfs_file_fork(hfs_system_file(v, HFS_SYS_ALLOCATION), HFSDataFork);
    hfs_fs_close(v);
    std::vector<uint8_t> bits(kBitmapBlocks / 8);
    std::mt19937 random{uint32_t(percent)};
    std::uniform_int_distribution<int> hundred(0, 99);
    bool used = true;
    for (uint32_t block = 0; block < kBitmapBlocks; ++block) {
        if (hundred(random) < percent) used = !used;
        if (used) bits[block / 8] |= uint8_t(0x80 >> (block % 8));
    }
    const int out = ::open(path.c_str(), O_WRONLY);
    uint64_t written = 0;
    for (uint32_t i = 0; i < 8 && fork.extents[i].blockCount && written < bits.size(); ++i) {
        const uint64_t bytes =
            std::min<uint64_t>(uint64_t(fork.extents[i].blockCount) * 512, bits.size() - written);
        if (pwrite(out, bits.data() + written, bytes, off_t(fork.extents[i].startBlock) * 512) !=
            ssize_t(bytes))
            break;
        written += bytes;
    }
    ::close(out);
    return written == bits.size() ? path : std::string();
}

void BM_ReadHFSBitmap(benchmark::State &state) {
    const std::string image = bitmapImage(int(state.range(0)));
    if (image.empty()) return state.SkipWithError("no image");
    backend();
    BenchController controller;
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
    HFSVolume *v = hfs_open(fd, 0, 0, uint64_t(kBitmapBlocks) * 512, "r");
    cache_release(fd);
    if (!v) return state.SkipWithError("open failed");
    controller.volumeHolder()->setHFSVolume(v);
    double seconds = 0;
    bool ok = true;
    controller.body = [&] {
        const auto start = Clock::now();
        ok = controller.QVDCreadBitmap();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        controller.runRead(QStringLiteral("bitmap"));
        state.SetIterationTime(seconds);
    }
    if (!ok) state.SkipWithError("read failed");
    state.counters["free_runs"] = controller.freeSpaceFragments();
    controller.volumeHolder()->close();
}

void BM_TreeBitmapFromBytes(benchmark::State &state) {
    const std::string image = bitmapImage(int(state.range(0)));
    if (image.empty()) return state.SkipWithError("no image");
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
    HFSVolume *v = hfs_open(fd, 0, 0, uint64_t(kBitmapBlocks) * 512, "r");
    cache_release(fd);
    if (!v) return state.SkipWithError("open failed");
    std::vector<uint8_t> bytes(kBitmapBlocks / 8);
    hfs_read(hfs_system_file(v, HFS_SYS_ALLOCATION), HFSDataFork, 0, bytes.data(), bytes.size());
    hfs_fs_close(v);
    tree_bitmap *set = tb_create();
    for (auto _ : state) {
        const auto start = Clock::now();
        tb_init_from_bitmap(set, bytes.data(), kBitmapBlocks, true);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["free_runs"] = tb_count_ranges(set);
    tb_destroy(set);
}

// ---- a read job of the many-files image

void BM_ReadJobManyFiles(benchmark::State &state) {
    using namespace many_files_image;
    if (!ensureImage()) return state.SkipWithError("no image");
    // KORVANE_BENCH_CLASSES chooses another class set.
    const char *chosen = std::getenv("KORVANE_BENCH_CLASSES");
    auto rules =
        classSet(chosen && *chosen
                     ? QString::fromLocal8Bit(chosen)
                     : QStringLiteral(KORVANE_SOURCE_DIR "/bench/classification_bench.classes"));
    if (!rules) return state.SkipWithError("no class set");
    const std::string disk = backend()->attach_image(imagePath());
    BenchController controller;
    QuietDelegate delegate;
    delegate.image = imagePath();
    controller.setDelegate(&delegate);
    controller.setClassifier(rules);
    for (auto _ : state) {
        const auto start = Clock::now();
        controller.runRead(QString::fromStdString(disk));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (!delegate.finished) state.SkipWithError("the read did not finish");
    state.counters["files"] = fileCount();
    // Seconds of each step of the last read, up to the next step.
    for (size_t i = 0; i + 1 < delegate.marks.size(); ++i)
        state.counters[delegate.marks[i].first + "_s"] =
            std::chrono::duration<double>(delegate.marks[i + 1].second - delegate.marks[i].second)
                .count();
    controller.closeDisk(QString::fromStdString(disk));
}

void BM_ExtentMapBuildAlone(benchmark::State &state) {
    using namespace many_files_image;
    if (!ensureImage()) return state.SkipWithError("no image");
    for (auto _ : state) {
        const auto start = Clock::now();
        auto holder = openImage();
        auto map = holder ? holder->extentMap() : nullptr;
        auto tree = JTFolderTree::folderTreeWithVolume(holder);
        if (!map || !map->buildExtentMapWithBitmap(nullptr, true, tree.get()))
            return state.SkipWithError("build failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["files"] = fileCount();
}

// ---- a defragment job on a bench volume

void BM_DefragmentJobBenchVolume(benchmark::State &state) {
    const std::string image = benchDir() + "/korvane-bench-engine-aged.img";
    std::string error;
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/tests/data/bench.classes"));
    if (!rules) return state.SkipWithError("no class set");
    size_t moves = 0;
    double replaySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!engine_bench::write_bench_volume("aged", 11, image, &error, 4))
            return state.SkipWithError(error.c_str());
        engine_bench::VolumeManifest before, after;
        cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
        struct stat st {};
        stat(image.c_str(), &st);
        HFSVolume *v = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
        cache_release(fd);
        if (!v) return state.SkipWithError("open failed");
        before = engine_bench::take_manifest(v);
        hfs_fs_close(v);
        const std::string copy = image + ".before";
        engine_bench::copy_image(image, copy);
        const std::string disk = backend()->attach_image(image);
        BenchController controller;
        QuietDelegate delegate;
        delegate.image = image;
        controller.setDelegate(&delegate);
        controller.setClassifier(rules);
        auto engine = std::make_shared<TestDefragEngine>(&controller, "shuffle");
        controller.setDefragmenter(engine);
        state.ResumeTiming();
        const auto start = Clock::now();
        controller.runDefragment(QString::fromStdString(disk));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.PauseTiming();
        if (!delegate.finished) return state.SkipWithError("the job did not finish");
        fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
        v = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
        cache_release(fd);
        if (!v) return state.SkipWithError("reopen failed");
        after = engine_bench::take_manifest(v);
        hfs_fs_close(v);
        auto log = engine_bench::move_log(before, after);
        moves = log.size();
        if (engine_bench::replay_moves(copy, log, 4096, 0, &replaySeconds, &error) != 0)
            return state.SkipWithError(error.c_str());
        unlink(copy.c_str());
        state.ResumeTiming();
    }
    state.counters["moves"] = double(moves);
    state.counters["replay_s"] = replaySeconds;
}

// ---- the Quick engine

// The analysis alone, on the worker inside a job as in a run: the map is
// built (timed) and then walked by the analysis (timed).
void BM_QuickAnalysisAgainstMapBuild(benchmark::State &state) {
    using namespace many_files_image;
    if (!ensureImage()) return state.SkipWithError("no image");
    backend();
    BenchController controller;
    auto engine = std::make_shared<QVQuickDefragEngine>(&controller);
    double buildSeconds = 0, analysisSeconds = 0;
    size_t listed = 0, extents = 0;
    bool ok = true;
    for (auto _ : state) {
        struct stat st {};
        stat(imagePath().c_str(), &st);
        cache_ref fd = jt_fd_open(nullptr, imagePath().c_str(), O_RDONLY);
        HFSVolume *v = fd ? hfs_open(fd, 0, 0, uint64_t(st.st_size), "r") : nullptr;
        if (fd) cache_release(fd);
        if (!v) return state.SkipWithError("open failed");
        controller.volumeHolder()->setHFSVolume(v);
        controller.body = [&] {
            auto map = controller.volumeHolder()->extentMap();
            auto start = Clock::now();
            ok = map->buildExtentMapWithBitmap(nullptr, true, nullptr);
            buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            controller.setExtentMap(map);
            extents = map->totalExtents();
            start = Clock::now();
            listed = engine->fragmentedFiles().size();
            analysisSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        };
        controller.runRead(QStringLiteral("quick-analysis"));
        state.SetIterationTime(analysisSeconds);
        controller.setExtentMap(nullptr);
        controller.volumeHolder()->close();
    }
    if (!ok) return state.SkipWithError("build failed");
    state.counters["extents"] = double(extents);
    state.counters["listed"] = double(listed);
    state.counters["build_s"] = buildSeconds;
    state.counters["analysis_over_build"] = analysisSeconds / buildSeconds;
}

// Counts what the moves of a run wrote, and times the engine's own step
// (the job's open, free set and extent map build aside).
class MoveCounter : public QuietDelegate {
  public:
    uint64_t blocksMoved = 0;
    Clock::time_point defragStart, defragEnd;
    void diskControllerWillDefragment(QVDiskController *) override { defragStart = Clock::now(); }
    void diskControllerDidDefragment(QVDiskController *) override { defragEnd = Clock::now(); }
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *extent,
                                                  uint32_t) override {
        blocksMoved += extent->blockCount();
    }
};

void BM_QuickRunAged2GiB(benchmark::State &state) {
    const std::string image = benchDir() + "/korvane-bench-quick-aged-2g.img";
    const std::string pristine = image + ".pristine";
    std::string error;
    struct stat st {};
    // Aged volumes are 48 MiB a scale step: 43 steps make 2 GiB.
    if (stat(pristine.c_str(), &st) != 0 &&
        !engine_bench::write_bench_volume("aged", 11, pristine, &error, 43))
        return state.SkipWithError(error.c_str());
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/tests/data/bench.classes"));
    if (!rules) return state.SkipWithError("no class set");
    double quickSeconds = 0, jobSeconds = 0, replaySeconds = 0;
    uint64_t written = 0, hadToMove = 0, size = 0;
    for (auto _ : state) {
        engine_bench::copy_image(pristine, image);
        stat(image.c_str(), &st);
        size = uint64_t(st.st_size);
        cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
        HFSVolume *v = hfs_open(fd, 0, 0, size, "r");
        cache_release(fd);
        if (!v) return state.SkipWithError("open failed");
        const engine_bench::VolumeManifest before = engine_bench::take_manifest(v);
        hfs_fs_close(v);
        const std::string disk = backend()->attach_image(image);
        BenchController controller;
        MoveCounter delegate;
        delegate.image = image;
        controller.setDelegate(&delegate);
        controller.setClassifier(rules);
        controller.setDefragmenter(std::make_shared<QVQuickDefragEngine>(&controller));
        const auto start = Clock::now();
        controller.runDefragment(QString::fromStdString(disk));
        jobSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        quickSeconds =
            std::chrono::duration<double>(delegate.defragEnd - delegate.defragStart).count();
        state.SetIterationTime(quickSeconds);
        if (!delegate.finished) return state.SkipWithError("the run did not finish");
        fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
        v = hfs_open(fd, 0, 0, size, "r");
        cache_release(fd);
        if (!v) return state.SkipWithError("reopen failed");
        const engine_bench::VolumeManifest after = engine_bench::take_manifest(v);
        hfs_fs_close(v);
        written = delegate.blocksMoved * before.block_size;
        hadToMove = engine_bench::moved_bytes(before, after);
        const auto log = engine_bench::move_log(before, after);
        const std::string copy = image + ".replay";
        engine_bench::copy_image(pristine, copy);
        if (engine_bench::replay_moves(copy, log, before.block_size, CACHE_MOVE_VERIFY,
                                       &replaySeconds, &error) != 0)
            return state.SkipWithError(error.c_str());
        unlink(copy.c_str());
    }
    state.counters["volume_GiB"] = double(size) / double(1ull << 30);
    state.counters["bytes_written"] = double(written);
    state.counters["bytes_to_move"] = double(hadToMove);
    state.counters["written_over_needed"] = hadToMove ? double(written) / double(hadToMove) : 0;
    state.counters["job_s"] = jobSeconds;
    state.counters["replay_s"] = replaySeconds;
    state.counters["throughput_vs_replay"] = quickSeconds > 0 ? replaySeconds / quickSeconds : 0;
}

} // namespace

BENCHMARK(BM_ReadHFSBitmap)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TreeBitmapFromBytes)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ReadJobManyFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ExtentMapBuildAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DefragmentJobBenchVolume)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

BENCHMARK(BM_QuickAnalysisAgainstMapBuild)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_QuickRunAged2GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char **argv) {
    JTCoreApplication app(argc, argv);
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    QVRegisterDefragEngineDefaults();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
