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
//   - the two compaction engines on a 4 GiB aged volume with 1 GiB in use
//     and about 5,000 holes: bytes written against the bytes that had to
//     move, the run's throughput against the raw replay of its move log,
//     and its time outside the block mover against the job's extent-map
//     build, with the fragment and free-run counts before and after;
//   - "Optimize" on a 2 GiB aged volume (KORVANE_BENCH_OPTIMIZE_SCALE times
//     the aged bench volume, 43 by default): the bytes its moves wrote over
//     the bytes that had to move, its time against the raw replay of the
//     same move log, and the layout's computation against the extent map's
//     build of the same job;
//   - the layout list of 1,000,000 extents against std::sort of the same
//     entries with the same order;
//   - the Quick engine: its analysis of the many-files image against the
//     extent map's build of the same job (run with KORVANE_BENCH_FILES=333333
//     for 1 000 000 extents), and a Quick run on a 2 GiB aged volume: the
//     bytes its moves wrote against the bytes that had to move, and its time
//     against the raw block mover's replay of the same moves (verified, as
//     the run's moves are);
//   - Full Defrag on the "zone" volume with 2 GiB of fragmented files: per
//     step its time, the bytes of the extents it moved and the bytes
//     written for them; overall the throughput against the raw block
//     mover replaying the same moves, and the time spent outside the block
//     mover against the extent map's build;
//   - "Optimize" and "Full Defrag" on an aged journaled volume, committing
//     through its journal, against the same runs on that volume without the
//     journal (in place): bytes written and time, in one run, alternating;
//   - every engine run twice on the aged and the zone bench volumes: the
//     blocks the second run moved against the first's, and the first run's
//     device syncs and region flushes per move.
// Images go to KORVANE_BENCH_DIR (default /tmp) and are reused;
// KORVANE_BENCH_FILES sets the many-files image's size, KORVANE_BENCH_CLASSES
// the read job's class set.
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTApplication.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "bench_disks.h"
#include "bench_volumes.h"
#include "block_fault_cache.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVFullDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "engine/testing/DiskControllerMessageLog.h"
#include "engine/testing/TestDefragEngine.h"
#include "image_builder.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "many_files_image.h"
#include "move_metrics.h"
#include "platform/diskarb/memory_backend.h"
#include "volume/JTFolderTree.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string benchDir() {
    const char *d = std::getenv("KORVANE_BENCH_DIR");
    return d && *d ? d : "/tmp";
}

// Processor time of the calling thread, in seconds.
double threadCPUSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

using bench_disks::backend;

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

// Runs the defragment job on the disk, timing only the job.
void timedDefragment(benchmark::State &state, BenchController &controller,
                     const std::string &disk) {
    state.ResumeTiming();
    const auto start = Clock::now();
    controller.runDefragment(QString::fromStdString(disk));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.PauseTiming();
}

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
    void diskControllerDidReadExtents(QVDiskController *) override { mark("extents-done"); }
    void diskControllerWillDefragment(QVDiskController *) override { mark("defragment"); }
    void diskControllerDidDefragment(QVDiskController *) override { mark("defragment-done"); }
    double seconds(const std::string &from, const std::string &to) const {
        Clock::time_point a{}, b{};
        for (const auto &[step, at] : marks) {
            if (step == from) a = at;
            if (step == to) b = at;
        }
        return std::chrono::duration<double>(b - a).count();
    }
    // The worker's processor time between two steps.
    double cpuSeconds(const std::string &from, const std::string &to) const {
        double a = 0, b = 0;
        for (size_t i = 0; i < marks.size() && i < cpuMarks.size(); i++) {
            if (marks[i].first == from) a = cpuMarks[i];
            if (marks[i].first == to) b = cpuMarks[i];
        }
        return b - a;
    }
    std::vector<std::pair<std::string, Clock::time_point>> marks;
    // The worker's processor time at each mark.
    std::vector<double> cpuMarks;

  private:
    void mark(const char *step) {
        marks.emplace_back(step, Clock::now());
        cpuMarks.push_back(threadCPUSeconds());
    }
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
    (void)hfs_fs_close(v); // read-only: closing writes nothing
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
    double seconds = 0, cpuSeconds = 0, cpuTotal = 0;
    bool ok = true;
    controller.body = [&] {
        const auto start = Clock::now();
        const double cpuStart = threadCPUSeconds();
        ok = controller.QVDCreadBitmap();
        cpuSeconds = threadCPUSeconds() - cpuStart;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        controller.runRead(QStringLiteral("bitmap"));
        state.SetIterationTime(seconds);
        cpuTotal += cpuSeconds;
    }
    if (!ok) state.SkipWithError("read failed");
    // The worker's own processor time: on a loaded machine the wall time
    // mostly measures the wait for a processor.
    state.counters["worker_cpu_ms"] = 1000 * cpuTotal / double(state.iterations());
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
    if (hfs_read(hfs_system_file(v, HFS_SYS_ALLOCATION), HFSDataFork, 0, bytes.data(),
                 bytes.size()) < 0)
        std::abort();      // the bench cannot go on
    (void)hfs_fs_close(v); // read-only: closing writes nothing
    tree_bitmap *set = tb_create();
    double cpuTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpuStart = threadCPUSeconds();
        if (tb_init_from_bitmap(set, bytes.data(), kBitmapBlocks, true) < 0)
            std::abort(); // the figures need the whole set
        cpuTotal += threadCPUSeconds() - cpuStart;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["worker_cpu_ms"] = 1000 * cpuTotal / double(state.iterations());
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
        delegate.marks.clear();
        delegate.cpuMarks.clear();
        const auto start = Clock::now();
        controller.runRead(QString::fromStdString(disk));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (!delegate.finished) state.SkipWithError("the read did not finish");
    state.counters["files"] = fileCount();
    // The worker's processor time from the open to the finish of the last
    // read: the wall time mostly measures waits for a processor when the
    // machine is loaded.
    if (delegate.cpuMarks.size() >= 2)
        state.counters["worker_cpu_s"] = delegate.cpuMarks.back() - delegate.cpuMarks.front();
    // Seconds of each step of the last read, up to the next step, and the
    // worker's processor seconds in it.
    for (size_t i = 0; i + 1 < delegate.marks.size(); ++i) {
        state.counters[delegate.marks[i].first + "_s"] =
            std::chrono::duration<double>(delegate.marks[i + 1].second - delegate.marks[i].second)
                .count();
        state.counters[delegate.marks[i].first + "_cpu_s"] =
            delegate.cpuMarks[i + 1] - delegate.cpuMarks[i];
    }
    controller.closeDisk(QString::fromStdString(disk));
}

void BM_ExtentMapBuildAlone(benchmark::State &state) {
    using namespace many_files_image;
    if (!ensureImage()) return state.SkipWithError("no image");
    double cpuSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpuStart = threadCPUSeconds();
        auto holder = openImage();
        auto map = holder ? holder->extentMap() : nullptr;
        auto tree = JTFolderTree::folderTreeWithVolume(holder);
        if (!map || !map->buildExtentMapWithBitmap(nullptr, true, tree.get()))
            return state.SkipWithError("build failed");
        cpuSeconds = threadCPUSeconds() - cpuStart;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["files"] = fileCount();
    // Its thread's processor time, to set against the read job's worker_cpu_s.
    state.counters["build_cpu_s"] = cpuSeconds;
}

// ---- a defragment job on a bench volume

void BM_DefragmentJobBenchVolume(benchmark::State &state) {
    const std::string image = benchDir() + "/korvane-bench-engine-aged.img";
    std::string error;
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes"));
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
        (void)hfs_fs_close(v); // read-only: closing writes nothing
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
        timedDefragment(state, controller, disk);
        if (!delegate.finished) return state.SkipWithError("the job did not finish");
        fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
        v = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
        cache_release(fd);
        if (!v) return state.SkipWithError("reopen failed");
        after = engine_bench::take_manifest(v);
        (void)hfs_fs_close(v); // read-only: closing writes nothing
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

// ---- compaction

// The compaction bench volume: 4 GiB, 1 GiB in 2,500 files of two fragments
// each, laid out aged with a gap after every fragment (about 5,000 holes).
std::string compactionImage() {
    const std::string path = benchDir() + "/korvane-bench-compaction.img";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return path;
    hfs_test::BuilderOptions o;
    o.size = 4ull << 30;
    o.layout_seed = 27;
    o.max_gap = 64;
    hfs_test::ImageBuilder b(o);
    std::mt19937 random{27};
    const uint32_t folder = b.add_folder(hfs_test::ImageBuilder::kRoot, "data");
    const uint64_t perFile = (1ull << 30) / 2500;
    for (int i = 0; i < 2500; ++i) {
        const uint32_t blocks = uint32_t(perFile / 4096 - 20 + random() % 40);
        const uint32_t first = 1 + random() % (blocks - 1);
        b.add_file(folder, "f" + std::to_string(i),
                   hfs_test::pattern(uint64_t(blocks) * 4096 - random() % 4096, uint32_t(i)),
                   {first, blocks - first});
    }
    std::string error;
    if (!b.write(path, &error)) {
        std::fprintf(stderr, "builder: %s\n", error.c_str());
        return {};
    }
    return path;
}

// A controller whose device counts the bytes written to it.
class CountingController : public BenchController {
  public:
    engine_bench::BlockFaults counts;
    std::string image;

  protected:
    cache_ref deviceCacheForDescriptor(int fd, bool forWriting, const JTDiskPtr &) override {
        ::close(fd);
        return engine_bench::block_fault_cache_create(image, forWriting, &counts);
    }
};

struct ImageFacts {
    engine_bench::VolumeManifest manifest;
    engine_bench::VolumeStats stats;
    engine_bench::SystemBlocks system;
};

bool factsOf(const std::string &image, ImageFacts *facts) {
    struct stat st {};
    stat(image.c_str(), &st);
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
    HFSVolume *v = fd ? hfs_open(fd, 0, 0, uint64_t(st.st_size), "r") : nullptr;
    if (fd) cache_release(fd);
    if (!v) return false;
    facts->manifest = engine_bench::take_manifest(v);
    facts->stats = engine_bench::volume_stats(v, facts->manifest);
    facts->system = engine_bench::system_blocks(v);
    (void)hfs_fs_close(v); // read-only: closing writes nothing
    return true;
}

// Hears each move of a compaction. The block mover's share is the time
// from a move's read notice to its moved-extent message: the copy, its
// flush and its read-back (the record and map updates between are memory
// work). Everything else the run does (choosing holes, opening files,
// safe points) is outside it. Each extent's moves are kept, so that a move
// that is not an extent's last shows as staging, and the device's bytes
// are split into those written while a move ran and the rest.
class CompactionMoves : public QuietDelegate {
  public:
    engine_bench::BlockFaults *writes = nullptr;
    uint32_t blockSize = 4096;
    double moverSeconds = 0, moverCPUSeconds = 0;
    uint64_t moves = 0, writtenInMoves = 0;
    // Block counts of each extent's moves, by file, fork and file block.
    std::map<std::tuple<uint32_t, int, uint32_t>, std::vector<uint32_t>> byExtent;

    void diskControllerWillReadAt(uint32_t) override {
        moveStart = Clock::now();
        moveCPUStart = threadCPUSeconds();
        writtenAtStart = writes ? writes->written() : 0;
        moving = true;
    }
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *e,
                                                  uint32_t) override {
        ++moves;
        byExtent[{e->fileID(), e->fork(), e->fileBlock()}].push_back(e->blockCount());
        if (!moving) return;
        moverSeconds += std::chrono::duration<double>(Clock::now() - moveStart).count();
        moverCPUSeconds += threadCPUSeconds() - moveCPUStart;
        if (writes) writtenInMoves += writes->written() - writtenAtStart;
        moving = false;
    }
    // Bytes of moves that were not their extent's last, and of all moves.
    std::pair<uint64_t, uint64_t> stagedAndMoved() const {
        uint64_t staged = 0, all = 0;
        for (const auto &[key, counts] : byExtent)
            for (size_t i = 0; i < counts.size(); i++) {
                all += uint64_t(counts[i]) * blockSize;
                if (i + 1 < counts.size()) staged += uint64_t(counts[i]) * blockSize;
            }
        return {staged, all};
    }

  private:
    Clock::time_point moveStart;
    double moveCPUStart = 0;
    uint64_t writtenAtStart = 0;
    bool moving = false;
};

// A compaction engine that counts and times its safe points.
template <class Engine> class SafePointCounting : public Engine {
  public:
    using Engine::Engine;
    uint64_t safePoints = 0, writtenInSafePoints = 0;
    double seconds = 0, cpuSeconds = 0;
    engine_bench::BlockFaults *writes = nullptr;
    bool synchroniseWithDisk() override {
        ++safePoints;
        const auto start = Clock::now();
        const double cpuStart = threadCPUSeconds();
        const uint64_t before = writes ? writes->written() : 0;
        const bool ok = Engine::synchroniseWithDisk();
        if (writes) writtenInSafePoints += writes->written() - before;
        cpuSeconds += threadCPUSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        return ok;
    }
};

// Arg 0: the current engine; 1: the order-keeping one.
void BM_Compaction(benchmark::State &state) {
    const std::string pristine = compactionImage();
    if (pristine.empty()) return state.SkipWithError("no image");
    const std::string image = benchDir() + "/korvane-bench-compaction-run.img";
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes"));
    if (!rules) return state.SkipWithError("no class set");
    std::string error;
    ImageFacts before, after;
    double runSeconds = 0, mapSeconds = 0, replaySeconds = 0, moverSeconds = 0;
    uint64_t written = 0, mustMove = 0, inMoves = 0, staged = 0, dataMoved = 0, moves = 0;
    uint64_t safePoints = 0, inSafePoints = 0;
    double safePointSeconds = 0, safePointCPU = 0, outsideCPU = 0, mapCPU = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!engine_bench::copy_image(pristine, image) || !factsOf(image, &before))
            return state.SkipWithError("cannot copy the image");
        const std::string disk = backend()->attach_image(image);
        CountingController controller;
        controller.image = image;
        CompactionMoves delegate;
        delegate.image = image;
        delegate.writes = &controller.counts;
        controller.setDelegate(&delegate);
        controller.setClassifier(rules);
        auto current = std::make_shared<SafePointCounting<QVCompactingDefragEngine>>(&controller);
        auto ordered =
            std::make_shared<SafePointCounting<QVSimpleCompactingDefragEngine>>(&controller);
        current->writes = ordered->writes = &controller.counts;
        if (state.range(0) == 0)
            controller.setDefragmenter(current);
        else
            controller.setDefragmenter(ordered);
        timedDefragment(state, controller, disk);
        if (!delegate.finished) return state.SkipWithError("the job did not finish");
        runSeconds = delegate.seconds("defragment", "defragment-done");
        mapSeconds = delegate.seconds("extents", "extents-done");
        written = controller.counts.written();
        moverSeconds = delegate.moverSeconds;
        inMoves = delegate.writtenInMoves;
        moves = delegate.moves;
        safePoints = current->safePoints + ordered->safePoints;
        safePointSeconds = current->seconds + ordered->seconds;
        safePointCPU = current->cpuSeconds + ordered->cpuSeconds;
        inSafePoints = current->writtenInSafePoints + ordered->writtenInSafePoints;
        // The worker's processor time, which a loaded machine does not
        // stretch as it does the wall clock.
        outsideCPU =
            delegate.cpuSeconds("defragment", "defragment-done") - delegate.moverCPUSeconds;
        mapCPU = delegate.cpuSeconds("extents", "extents-done");
        std::tie(staged, dataMoved) = delegate.stagedAndMoved();
        controller.closeDisk(QString::fromStdString(disk));
        if (!factsOf(image, &after)) return state.SkipWithError("reopen failed");
        mustMove = engine_bench::moved_bytes(before.manifest, after.manifest);
        const auto log = engine_bench::move_log(before.manifest, after.manifest);
        const std::string replay = image + ".replay";
        if (!engine_bench::copy_image(pristine, replay) ||
            engine_bench::replay_moves(replay, log, 4096, CACHE_MOVE_VERIFY, &replaySeconds,
                                       &error) != 0)
            return state.SkipWithError(error.c_str());
        unlink(replay.c_str());
        state.ResumeTiming();
    }
    unlink(image.c_str());
    state.counters["mover_s"] = moverSeconds;
    state.counters["moved_MiB"] = double(mustMove) / (1 << 20);
    state.counters["written_per_moved"] = mustMove ? double(written) / double(mustMove) : 0;
    // The same with only the data the moves copied, staging included: the
    // device bytes above also count the records, nodes and allocation blocks.
    state.counters["data_per_moved"] = mustMove ? double(dataMoved) / double(mustMove) : 0;
    // Where the bytes went: every move's data, the part of it that was a
    // staging move, and what the device took outside the moves (records,
    // nodes, the allocation file and the header at safe points).
    state.counters["moves"] = double(moves);
    state.counters["safe_points"] = double(safePoints);
    state.counters["safe_point_s"] = safePointSeconds;
    state.counters["safe_point_cpu_s"] = safePointCPU;
    // The floor the guarantee sets: the safe points alone (each one durable
    // flush, its device wait included) against the map build. Outside the
    // mover cannot go below it while every safe point stays.
    state.counters["safe_points_vs_map"] = mapSeconds > 0 ? safePointSeconds / mapSeconds : 0;
    state.counters["outside_cpu_s"] = outsideCPU;
    state.counters["map_build_cpu_s"] = mapCPU;
    state.counters["outside_cpu_vs_map_cpu"] = mapCPU > 0 ? outsideCPU / mapCPU : 0;
    state.counters["data_MiB"] = double(dataMoved) / (1 << 20);
    state.counters["staged_MiB"] = double(staged) / (1 << 20);
    state.counters["in_moves_MiB"] = double(inMoves) / (1 << 20);
    state.counters["outside_moves_MiB"] = double(written - inMoves) / (1 << 20);
    // Of those, what the safe points wrote.
    state.counters["safe_point_MiB"] = double(inSafePoints) / (1 << 20);
    state.counters["run_s"] = runSeconds;
    state.counters["replay_s"] = replaySeconds;
    state.counters["throughput_vs_replay"] = runSeconds > 0 ? replaySeconds / runSeconds : 0;
    state.counters["outside_mover_s"] = runSeconds - moverSeconds;
    state.counters["map_build_s"] = mapSeconds;
    state.counters["outside_vs_map"] =
        mapSeconds > 0 ? (runSeconds - moverSeconds) / mapSeconds : 0;
    state.counters["fragments_before"] = double(before.stats.total_extents);
    state.counters["fragments_after"] = double(after.stats.total_extents);
    state.counters["free_runs_before"] = before.stats.free_runs;
    state.counters["free_runs_after"] = after.stats.free_runs;
}

// ---- "Optimize" on an aged volume

// Hears what the optimising run's figures need.
class OptimizeDelegate : public QuietDelegate {
  public:
    uint64_t movedBlocks = 0;
    Clock::time_point layoutStart, layoutEnd, extentsStart, extentsEnd, finish;
    void diskControllerDidReadExtents(QVDiskController *) override { extentsEnd = Clock::now(); }
    void diskControllerWillReadExtents(QVDiskController *c) override {
        QuietDelegate::diskControllerWillReadExtents(c);
        extentsStart = Clock::now();
    }
    void diskControllerOperationText(QVDiskController *, const QString &text) override {
        if (text == QLatin1String("Computing layout")) layoutStart = Clock::now();
        if (text == QLatin1String("Defragmenting")) layoutEnd = Clock::now();
    }
    // Every move: the fork's blocks it carried and where to.
    struct Move {
        uint32_t file, fileBlock, count, from, to;
        int fork;
        std::string attribute;
    };
    std::vector<Move> moves;
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *e,
                                                  uint32_t from) override {
        if (!e) return;
        movedBlocks += e->blockCount();
        moves.push_back({e->fileID(), e->fileBlock(), e->blockCount(), from, e->startBlock(),
                         e->fork(), e->attributeName() ? e->attributeName() : ""});
    }
    void diskControllerDidFinish(QVDiskController *c) override {
        finish = Clock::now();
        QuietDelegate::diskControllerDidFinish(c);
    }
    // The blocks moves wrote to their fork's final place and elsewhere
    // (moved aside); with KORVANE_BENCH_OPTIMIZE_MOVES each move goes to that
    // file with its reason.
    void sortMoves(const engine_bench::VolumeManifest &after,
                   const std::vector<std::vector<uint32_t>> &systemAfter, uint64_t *toFinal,
                   uint64_t *aside) const {
        *toFinal = *aside = 0;
        const char *logPath = std::getenv("KORVANE_BENCH_OPTIMIZE_MOVES");
        FILE *log = logPath && *logPath ? std::fopen(logPath, "w") : nullptr;
        for (const Move &m : moves) {
            const engine_bench::ForkManifest *fork = nullptr;
            if (auto it = after.items.find(m.file); it != after.items.end()) {
                if (m.fork == 0) fork = &it->second.data;
                if (m.fork == 1) fork = &it->second.rsrc;
                if (auto at = it->second.attributes.find(m.attribute);
                    m.fork == 2 && at != it->second.attributes.end())
                    fork = &at->second;
            }
            std::vector<uint32_t> blocks =
                fork ? engine_bench::fork_blocks(*fork) : std::vector<uint32_t>();
            // The system files, in the order systemFileBlocks reads them.
            const uint32_t systemIDs[] = {6, 3, 4, 8, 7};
            for (size_t f = 0; f < std::size(systemIDs) && f < systemAfter.size(); ++f)
                if (m.file == systemIDs[f] && m.fork == 0) blocks = systemAfter[f];
            uint32_t final = 0;
            for (uint32_t i = 0; i < m.count; ++i)
                final += m.fileBlock + i < blocks.size() && blocks[m.fileBlock + i] == m.to + i;
            *toFinal += final;
            *aside += m.count - final;
            if (log)
                std::fprintf(log, "%s\t%u\t%d\t%s\t%u\t%u\t%u\t%u\n",
                             final == m.count ? "final"
                             : final          ? "part"
                                              : "aside",
                             m.file, m.fork, m.attribute.c_str(), m.fileBlock, m.count, m.from,
                             m.to);
        }
        if (log) std::fclose(log);
    }
};

engine_bench::VolumeManifest manifestOf(const std::string &image) {
    struct stat st {};
    stat(image.c_str(), &st);
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
    HFSVolume *v = fd ? hfs_open(fd, 0, 0, uint64_t(st.st_size), "r") : nullptr;
    if (fd) cache_release(fd);
    if (!v) return {};
    engine_bench::VolumeManifest m = engine_bench::take_manifest(v);
    (void)hfs_fs_close(v); // read-only: closing writes nothing
    return m;
}

// The blocks of the system files, block by block: the manifest lists only
// what the catalog names, but the layout moves the trees too.
std::vector<std::vector<uint32_t>> systemFileBlocks(const std::string &image) {
    struct stat st {};
    stat(image.c_str(), &st);
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
    HFSVolume *v = fd ? hfs_open(fd, 0, 0, uint64_t(st.st_size), "r") : nullptr;
    if (fd) cache_release(fd);
    std::vector<std::vector<uint32_t>> out;
    if (!v) return out;
    for (unsigned which : {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES,
                           HFS_SYS_STARTUP}) {
        std::vector<uint32_t> blocks;
        HFSFile *f = hfs_system_file(v, which);
        const HFSPlusForkData *fork = f ? hfs_file_fork(f, 0) : nullptr;
        for (uint32_t x = 0; fork && x < fork->totalBlocks;) {
            HFSPlusExtentDescriptor e{};
            uint32_t offset = 0;
            if (hfs_extent_for_block(f, 0, x, &e, &offset) != 0 || e.blockCount <= offset) break;
            for (uint32_t i = offset; i < e.blockCount; ++i, ++x)
                blocks.push_back(e.startBlock + i);
        }
        out.push_back(std::move(blocks));
    }
    (void)hfs_fs_close(v); // read-only: closing writes nothing
    return out;
}

// Blocks of the system files that are elsewhere after the run.
uint64_t movedSystemBlocks(const std::vector<std::vector<uint32_t>> &before,
                           const std::vector<std::vector<uint32_t>> &after) {
    uint64_t moved = 0;
    for (size_t f = 0; f < std::min(before.size(), after.size()); ++f)
        for (size_t i = 0; i < std::min(before[f].size(), after[f].size()); ++i)
            moved += before[f][i] != after[f][i];
    return moved;
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void BM_OptimizeAgedVolume(benchmark::State &state) {
    const char *scaled = std::getenv("KORVANE_BENCH_OPTIMIZE_SCALE");
    const unsigned scale = scaled && *scaled ? unsigned(std::atoi(scaled)) : 43;
    const std::string pristine =
        benchDir() + "/korvane-bench-optimize-aged-" + std::to_string(scale) + ".img";
    const std::string image = pristine + ".run", replay = pristine + ".replay";
    std::string error;
    struct stat st {};
    if (stat(pristine.c_str(), &st) != 0 &&
        !engine_bench::write_bench_volume("aged", 17, pristine, &error, scale))
        return state.SkipWithError(error.c_str());
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes"));
    if (!rules) return state.SkipWithError("no class set");
    const engine_bench::VolumeManifest before = manifestOf(pristine);
    if (before.items.empty()) return state.SkipWithError("open failed");
    const std::vector<std::vector<uint32_t>> systemBefore = systemFileBlocks(pristine);
    double writtenFinal = 0, writtenAside = 0;
    double written = 0, ratio = 0, replayRatio = 0, layoutRatio = 0, runSeconds = 0,
           replaySeconds = 0, layoutSeconds = 0, mapSeconds = 0, moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine_bench::copy_image(pristine, image);
        const std::string disk = backend()->attach_image(image);
        BenchController controller;
        OptimizeDelegate delegate;
        delegate.image = image;
        controller.setDelegate(&delegate);
        controller.setClassifier(rules);
        controller.setDefragmenter(
            QVDefragEngine::engineWithDiskController<QVAdvancedDefragEngine>(&controller));
        timedDefragment(state, controller, disk);
        controller.closeDisk(QString::fromStdString(disk));
        if (!delegate.finished) return state.SkipWithError("the job did not finish");
        const engine_bench::VolumeManifest after = manifestOf(image);
        // Every block whose place changed had to move once: the files' and
        // the system files'.
        const std::vector<std::vector<uint32_t>> systemAfter = systemFileBlocks(image);
        moved = double(engine_bench::moved_bytes(before, after) +
                       movedSystemBlocks(systemBefore, systemAfter) * before.block_size);
        written = double(delegate.movedBlocks) * before.block_size;
        ratio = moved > 0 ? written / moved : 0;
        uint64_t toFinal = 0, aside = 0;
        delegate.sortMoves(after, systemAfter, &toFinal, &aside);
        writtenFinal = double(toFinal) * before.block_size;
        writtenAside = double(aside) * before.block_size;
        // The same blocks moved by the raw block mover, verified as the run did.
        engine_bench::copy_image(pristine, replay);
        const auto log = engine_bench::move_log(before, after);
        if (engine_bench::replay_moves(replay, log, before.block_size, CACHE_MOVE_VERIFY,
                                       &replaySeconds, &error) != 0)
            return state.SkipWithError(error.c_str());
        unlink(replay.c_str());
        runSeconds = seconds(delegate.layoutEnd, delegate.finish);
        replayRatio = runSeconds > 0 ? replaySeconds / runSeconds : 0;
        layoutSeconds = seconds(delegate.layoutStart, delegate.layoutEnd);
        mapSeconds = seconds(delegate.extentsStart, delegate.extentsEnd);
        layoutRatio = mapSeconds > 0 ? layoutSeconds / mapSeconds : 0;
        state.ResumeTiming();
    }
    unlink(image.c_str());
    state.counters["files"] = double(before.items.size());
    state.counters["moved_MB"] = moved / 1e6;
    state.counters["written_MB"] = written / 1e6;
    state.counters["written_per_moved"] = ratio;
    state.counters["written_final_MB"] = writtenFinal / 1e6;
    state.counters["written_aside_MB"] = writtenAside / 1e6;
    state.counters["move_phase_s"] = runSeconds;
    state.counters["replay_s"] = replaySeconds;
    state.counters["throughput_vs_replay"] = replayRatio;
    state.counters["layout_s"] = layoutSeconds;
    state.counters["map_build_s"] = mapSeconds;
    state.counters["layout_vs_map"] = layoutRatio;
}

// ---- the layout list of a million extents

// The controller, its classes and a map of `count` entries of files of
// every class, over a small volume whose header counts them all.
struct MillionExtents {
    BenchController controller;
    std::shared_ptr<QVClassificationEngine> rules;
    std::shared_ptr<QVHFSExtentMap> map;
    std::string disk;
    bool ok = false;
    explicit MillionExtents(uint32_t count) {
        rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes"));
        const std::string image = benchDir() + "/korvane-bench-layout.img";
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        hfs_test::ImageBuilder b(o);
        std::string error;
        if (!rules || !b.write(image, &error)) return;
        disk = backend()->attach_image(image);
        controller.setDiskByName(QString::fromStdString(disk));
        cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
        HFSVolume *v = hfs_open(fd, 0, 0, o.size, "r");
        cache_release(fd);
        if (!v) return;
        // The header's file count bounds the list; this one counts them all.
        const_cast<hfs_volume_info *>(hfs_get_volume_info(v))->fileCount = count;
        controller.diskVolumeHolder()->setHFSVolume(v);
        controller.setClassifier(rules);
        map = std::make_shared<QVHFSExtentMap>(controller.diskVolumeHolder());
        if (!map->createTree()) return;
        std::mt19937 random{7};
        const auto classes = rules->classes();
        // Files of one to eight extents, their classes at random.
        uint32_t file = 16, left = 0, fileBlock = 0;
        uint16_t category = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (left == 0) {
                ++file;
                left = 1 + random() % 8;
                fileBlock = 0;
                category = classes[int(random() % classes.size())]->classID();
            }
            extentMapEntry *in = map->insertEntry({100 + 4 * i, 3, file, fileBlock, 0, nullptr});
            if (!in) return;
            QVHFSExtentMapObject(map.get(), in).setCategory(category);
            fileBlock += 3;
            --left;
        }
        controller.setExtentMap(map);
        ok = true;
    }
    ~MillionExtents() {
        map.reset();
        controller.setExtentMap(nullptr);
        controller.diskVolumeHolder()->close();
    }
};

constexpr uint32_t kLayoutExtents = 1000000;

void BM_OptimizeGetFilesMillionExtents(benchmark::State &state) {
    backend();
    MillionExtents m(kLayoutExtents);
    if (!m.ok) return state.SkipWithError("setup failed");
    auto engine = QVDefragEngine::engineWithDiskController<QVAdvancedDefragEngine>(&m.controller);
    uint32_t listed = 0;
    double cpu = 0;
    for (auto _ : state) {
        double s = 0;
        m.controller.body = [&] {
            std::vector<uint32_t> files;
            const auto start = Clock::now();
            const double cpuStart = threadCPUSeconds();
            engine->getFilesCount(&files, &listed);
            cpu += threadCPUSeconds() - cpuStart;
            s = seconds(start, Clock::now());
        };
        m.controller.runRead(QStringLiteral("layout"));
        state.SetIterationTime(s);
    }
    // Processor time too: on a loaded machine the wall time is mostly waiting.
    state.counters["cpu_s"] = cpu / double(state.iterations());
    state.counters["extents"] = kLayoutExtents;
    state.counters["files"] = listed;
}

void BM_OptimizeStdSortMillionExtents(benchmark::State &state) {
    backend();
    MillionExtents m(kLayoutExtents);
    if (!m.ok) return state.SkipWithError("setup failed");
    std::vector<extentMapEntry *> entries;
    auto it = m.map->inOrderIterator();
    while (it->moveToNext()) entries.push_back(it->entry());
    it.reset();
    // The per-class sort as getFiles has it outside a run: off.
    QVAdvancedDefragEngine::LayoutSortContext context{m.rules.get(), false, m.map.get(),
                                                      &m.controller};
    double cpu = 0;
    for (auto _ : state) {
        std::vector<extentMapEntry *> sorted = entries;
        const auto start = Clock::now();
        const double cpuStart = threadCPUSeconds();
        QVHFSExtentMapObject a(m.map.get(), nullptr), b(m.map.get(), nullptr);
        std::sort(sorted.begin(), sorted.end(), [&](extentMapEntry *x, extentMapEntry *y) {
            a.setEntry(x);
            b.setEntry(y);
            return QVAdvancedDefragEngine::compare_layout_extents(a, b, &context) < 0;
        });
        cpu += threadCPUSeconds() - cpuStart;
        state.SetIterationTime(seconds(start, Clock::now()));
        benchmark::DoNotOptimize(sorted.data());
    }
    state.counters["cpu_s"] = cpu / double(state.iterations());
    state.counters["extents"] = kLayoutExtents;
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
    double buildSeconds = 0, analysisSeconds = 0, buildCPU = 0, analysisCPU = 0;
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
            // The worker's processor time too: on a busy machine the wall
            // clock of either step swings with the other processes.
            auto start = Clock::now();
            double cpu = threadCPUSeconds();
            ok = map->buildExtentMapWithBitmap(nullptr, true, nullptr);
            buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            buildCPU = threadCPUSeconds() - cpu;
            controller.setExtentMap(map);
            extents = map->totalExtents();
            start = Clock::now();
            cpu = threadCPUSeconds();
            listed = engine->fragmentedFiles().size();
            analysisSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            analysisCPU = threadCPUSeconds() - cpu;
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
    state.counters["cpu_analysis_over_build"] = buildCPU > 0 ? analysisCPU / buildCPU : 0;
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
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes"));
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
        (void)hfs_fs_close(v); // read-only: closing writes nothing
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
        (void)hfs_fs_close(v); // read-only: closing writes nothing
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

// ---- Full Defrag on a zone volume holding 2 GiB of files

// The "zone" bench volume with 2 GiB more in "/bulk": files of 1 to 8 MiB
// written by interleaved appends, so that most are in many fragments.
// Built once and kept as the pristine copy.
std::string fullDefragImage() {
    const std::string path = benchDir() + "/korvane-bench-engine-zone-2g.img";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return path;
    const std::string building = path + ".building";
    std::string error;
    if (!engine_bench::write_bench_volume("zone", 11, building, &error)) {
        std::fprintf(stderr, "zone volume: %s\n", error.c_str());
        return {};
    }
    stat(building.c_str(), &st);
    cache_ref fd = jt_fd_open(nullptr, building.c_str(), O_RDWR);
    HFSVolume *v = fd ? hfs_open(fd, 0, 0, uint64_t(st.st_size), "r+") : nullptr;
    if (fd) cache_release(fd);
    uint32_t bulk = 0;
    if (!v || hfs_mkdir(v, 2, "bulk", &bulk) != 0) return {};
    std::mt19937 random(2);
    std::vector<std::pair<HFSFile *, uint64_t>> files; // file, bytes still to write
    for (uint64_t planned = 0; planned < (2ull << 30);) {
        const uint64_t size = (1ull << 20) + random() % (7ull << 20);
        const std::string name = "b" + std::to_string(files.size());
        HFSFile *f = hfs_open_with_name(v, bulk, name.c_str(), "w", 0u, 0u, 0);
        if (!f) return {};
        files.push_back({f, size});
        planned += size;
    }
    std::vector<uint8_t> chunk(256 << 10);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t(random());
    // Round-robin appends of a quarter MiB to 64 files at a time.
    for (size_t first = 0; first < files.size(); first += 64) {
        const size_t last = std::min(files.size(), first + 64);
        for (bool more = true; more;) {
            more = false;
            for (size_t i = first; i < last; i++) {
                auto &[f, left] = files[i];
                if (!left) continue;
                const uint64_t n = std::min<uint64_t>(left, chunk.size());
                const int64_t at = int64_t(hfs_file_fork(f, HFSDataFork)->logicalSize);
                chunk[0] = uint8_t(i), chunk[1] = uint8_t(at >> 18);
                if (hfs_write(f, HFSDataFork, at, chunk.data(), n) != int64_t(n)) return {};
                left -= n;
                more |= left != 0;
            }
        }
        for (size_t i = first; i < last; i++) hfs_close(files[i].first);
    }
    if (hfs_fs_close(v) != 0) return {};
    return rename(building.c_str(), path.c_str()) == 0 ? path : std::string();
}

// Splits the job into Full Defrag's three steps by their texts, and adds
// up per step the time, the bytes of the extents moved, the bytes written
// and the time inside the block mover: from the read notice of a move to
// its moved-extent message (the copy and its verify), plus the device's
// syncs (the durable flush after each move). Every move is kept with the
// operation text it came under and whether it went to the block the engine
// was filling (placed) or elsewhere (cleared out of the way), so that the
// blocks moved more than once can be told by why.
class StepDelegate : public QuietDelegate {
  public:
    struct Step {
        Clock::time_point start;
        double seconds = 0, moverSeconds = 0;
        double syncSeconds = 0; // the syncs outside the copies' windows
        double syncStart = 0, syncInCopies = 0;
        uint64_t movedBytes = 0, written = 0, moves = 0;
        uint64_t copyWritten = 0; // inside the copies' windows
        uint64_t syncs = 0;       // the device's syncs
        // The worker's processor time in the step and inside the copies.
        double cpuStart = 0, cpuSeconds = 0, moverCPUSeconds = 0;
    };
    struct Move {
        int step;
        int reason; // index into `reasons`
        uint32_t fileID, fork, attribute, fileBlock, count, from, to;
    };
    Step steps[3];
    int step = -1;
    uint32_t blockSize = 4096;
    engine_bench::BlockFaults *writes = nullptr;
    Clock::time_point mapStart, mapEnd, finish, moveStart;
    bool moving = false;
    std::vector<Move> moves;
    std::vector<std::string> reasons;

    void diskControllerOperationText(QVDiskController *, const QString &text) override {
        workerCPU = threadCPUSeconds();
        if ((step == -1 && text == QLatin1String("Defragmenting")) ||
            (step == 0 && text == QLatin1String("Computing layout")) ||
            (step == 1 && text == QLatin1String("Defragmenting (Allocation file)")))
            begin(step + 1);
        operation = text.toStdString();
        reasonOf[0] = reasonOf[1] = -1;
    }
    void diskControllerWillReadExtents(QVDiskController *c) override {
        mapStart = Clock::now();
        QuietDelegate::diskControllerWillReadExtents(c);
    }
    void diskControllerDidReadExtents(QVDiskController *c) override {
        mapEnd = Clock::now();
        QuietDelegate::diskControllerDidReadExtents(c);
    }
    void diskControllerWillDefragAt(uint32_t block) override {
        target = block;
        workerCPU = threadCPUSeconds();
    }
    void diskControllerProgress(QVDiskController *, double) override {
        workerCPU = threadCPUSeconds();
    }
    void diskControllerWillReadAt(uint32_t) override {
        moveStart = Clock::now();
        moveCPUStart = workerCPU = threadCPUSeconds();
        moveSynced = writes ? writes->synced() : 0;
        moveWritten = writes ? writes->written() : 0;
        moving = true;
    }
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *e,
                                                  uint32_t from) override {
        if (step < 0) return;
        steps[step].movedBytes += uint64_t(e->blockCount()) * blockSize;
        workerCPU = threadCPUSeconds();
        if (moving) {
            steps[step].moverSeconds +=
                std::chrono::duration<double>(Clock::now() - moveStart).count();
            steps[step].moverCPUSeconds += workerCPU - moveCPUStart;
            // The syncs inside the copy's window are counted there already.
            if (writes) {
                steps[step].syncInCopies += writes->synced() - moveSynced;
                steps[step].copyWritten += writes->written() - moveWritten;
            }
        }
        steps[step].moves++;
        moving = false;
        // The reason's text is looked up once per operation text: the
        // bookkeeping after the move counts as the engine's time.
        const bool placed = e->startBlock() == target;
        int &reason = reasonOf[placed];
        if (reason < 0) {
            const std::string why = std::string(kStepNames[step]) + " / " + operation + " / " +
                                    (placed ? "placed" : "cleared");
            auto at = std::find(reasons.begin(), reasons.end(), why);
            if (at == reasons.end()) at = reasons.insert(at, why);
            reason = int(at - reasons.begin());
        }
        const char *attribute = e->attributeName();
        moves.push_back({step, reason, e->fileID(), uint32_t(e->fork()),
                         attribute ? uint32_t(qHash(QByteArray(attribute))) : 0u, e->fileBlock(),
                         e->blockCount(), from, e->startBlock()});
    }
    void diskControllerDidFinish(QVDiskController *c) override {
        begin(3);
        QuietDelegate::diskControllerDidFinish(c);
    }

    static constexpr const char *kStepNames[3] = {"metadata1", "optimize", "metadata2"};

  private:
    std::string operation;
    int reasonOf[2] = {-1, -1}; // cleared, placed: under this step and operation
    uint32_t target = 0;
    // The worker's processor time at its last message: the job's end is
    // heard on another thread.
    double workerCPU = 0, moveCPUStart = 0;
    double moveSynced = 0;
    uint64_t moveWritten = 0;

    void begin(int next) {
        const auto now = Clock::now();
        const uint64_t written = writes ? writes->written() : 0;
        const double synced = writes ? writes->synced() : 0;
        const uint64_t syncs = writes ? writes->syncCount() : 0;
        if (step >= 0 && step < 3) {
            steps[step].syncs = syncs - steps[step].syncs;
            steps[step].seconds = std::chrono::duration<double>(now - steps[step].start).count();
            steps[step].written = written - steps[step].written;
            steps[step].syncSeconds = synced - steps[step].syncStart - steps[step].syncInCopies;
            steps[step].cpuSeconds = workerCPU - steps[step].cpuStart;
        }
        step = next;
        if (step < 3) {
            steps[step].start = now;
            steps[step].cpuStart = workerCPU;
            steps[step].written = written;
            steps[step].syncStart = synced;
            steps[step].syncs = syncs;
        }
    }
};

// What the moves of Full Defrag did, block by block: per step the blocks
// that ended somewhere else than they were when the step began (counted
// once), over all steps the same against the start, and the blocks moved
// more than once, by the reasons of their first and their next move.
struct MoveAccount {
    uint64_t netBlocks[3] = {0, 0, 0};
    uint64_t overallNetBlocks = 0, movedBlocks = 0;
    std::map<std::pair<int, int>, uint64_t> repeats; // (reason, next reason) -> blocks
    std::map<std::pair<int, int>, std::set<uint32_t>> repeatedFiles;
};

MoveAccount accountMoves(const std::vector<StepDelegate::Move> &moves) {
    // A block: file, fork, attribute and file block.
    using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
    struct Place {
        uint32_t first, stepStart, now;
        int step, reason;
    };
    std::map<Key, Place> blocks;
    MoveAccount a;
    for (const auto &m : moves) {
        a.movedBlocks += m.count;
        for (uint32_t i = 0; i < m.count; i++) {
            const Key key{m.fileID, m.fork, m.attribute, m.fileBlock + i};
            auto it = blocks.find(key);
            if (it == blocks.end()) {
                blocks.emplace(key, Place{m.from + i, m.from + i, m.to + i, m.step, m.reason});
                continue;
            }
            Place &p = it->second;
            a.repeats[{p.reason, m.reason}]++;
            a.repeatedFiles[{p.reason, m.reason}].insert(m.fileID);
            if (p.step != m.step) {
                a.netBlocks[p.step] += p.now != p.stepStart;
                p.stepStart = p.now;
                p.step = m.step;
            }
            p.now = m.to + i;
            p.reason = m.reason;
        }
    }
    for (const auto &[key, p] : blocks) {
        a.netBlocks[p.step] += p.now != p.stepStart;
        a.overallNetBlocks += p.now != p.first;
    }
    return a;
}

void BM_FullDefragZoneVolume(benchmark::State &state) {
    const std::string pristine = fullDefragImage();
    if (pristine.empty()) return state.SkipWithError("cannot build the volume");
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes"));
    if (!rules) return state.SkipWithError("no class set");
    const std::string image = benchDir() + "/korvane-bench-engine-zone-2g-run.img";
    struct stat st {};
    stat(pristine.c_str(), &st);
    auto manifestOf = [&](const std::string &path) {
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        HFSVolume *v = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
        cache_release(fd);
        engine_bench::VolumeManifest m;
        if (v) m = engine_bench::take_manifest(v);
        (void)hfs_fs_close(v); // read-only: closing writes nothing
        return m;
    };
    auto fragmented = [](const engine_bench::VolumeManifest &m) {
        uint64_t n = 0;
        for (const auto &[cnid, item] : m.items) n += item.data.extents.size() > 1;
        return double(n);
    };
    const engine_bench::VolumeManifest before = manifestOf(pristine);
    StepDelegate delegate;
    double engineSeconds = 0, replaySeconds = 0, mapSeconds = 0;
    uint64_t netMoved = 0;
    engine_bench::VolumeManifest after;
    for (auto _ : state) {
        state.PauseTiming();
        if (!engine_bench::copy_image(pristine, image)) return state.SkipWithError("copy failed");
        const std::string disk = backend()->attach_image(image);
        CountingController controller;
        controller.image = image;
        delegate = StepDelegate();
        delegate.image = image;
        delegate.blockSize = before.block_size;
        delegate.writes = &controller.counts;
        controller.setDelegate(&delegate);
        controller.setClassifier(rules);
        controller.setDefragmenter(
            QVDefragEngine::engineWithDiskController<QVFullDefragEngine>(&controller));
        timedDefragment(state, controller, disk);
        if (!delegate.finished) return state.SkipWithError("the job did not finish");
        engineSeconds =
            delegate.steps[0].seconds + delegate.steps[1].seconds + delegate.steps[2].seconds;
        mapSeconds = std::chrono::duration<double>(delegate.mapEnd - delegate.mapStart).count();
        controller.closeDisk(QString::fromStdString(disk));
        after = manifestOf(image);
        netMoved = engine_bench::moved_bytes(before, after);
        const std::string replay = image + ".replay";
        std::string error;
        if (!engine_bench::copy_image(pristine, replay) ||
            engine_bench::replay_moves(replay, engine_bench::move_log(before, after),
                                       before.block_size, CACHE_MOVE_VERIFY, &replaySeconds,
                                       &error) != 0)
            return state.SkipWithError(error.c_str());
        unlink(replay.c_str());
        state.ResumeTiming();
    }
    // "Had to move": the blocks that ended in another place, counted once
    // (per step against the step's start, overall against the start); the
    // moves' own account also holds the system files, which the manifest
    // does not.
    const MoveAccount account = accountMoves(delegate.moves);
    const double bs = before.block_size;
    uint64_t written = 0, moved = 0, copyWritten = 0;
    double mover = 0, outsideCPU = 0;
    for (int i = 0; i < 3; i++) {
        const auto &s = delegate.steps[i];
        const std::string n = StepDelegate::kStepNames[i];
        const double net = double(account.netBlocks[i]) * bs;
        const double inside = s.moverSeconds + s.syncSeconds;
        state.counters[n + "_s"] = s.seconds;
        state.counters[n + "_moves"] = double(s.moves);
        state.counters[n + "_device_syncs"] = double(s.syncs);
        state.counters[n + "_mover_s"] = inside;
        state.counters[n + "_outside_s"] = s.seconds - inside;
        state.counters[n + "_outside_cpu_s"] = s.cpuSeconds - s.moverCPUSeconds;
        outsideCPU += s.cpuSeconds - s.moverCPUSeconds;
        state.counters[n + "_moved_MiB"] = double(s.movedBytes) / (1 << 20);
        state.counters[n + "_net_MiB"] = net / (1 << 20);
        state.counters[n + "_written_MiB"] = double(s.written) / (1 << 20);
        state.counters[n + "_moved_per_net"] = net ? double(s.movedBytes) / net : 0;
        state.counters[n + "_written_per_net"] = net ? double(s.written) / net : 0;
        state.counters[n + "_copy_written_per_net"] = net ? double(s.copyWritten) / net : 0;
        written += s.written;
        copyWritten += s.copyWritten;
        moved += s.movedBytes;
        mover += inside;
    }
    const double net = double(account.overallNetBlocks) * bs;
    state.counters["moved_MiB"] = double(moved) / (1 << 20);
    state.counters["net_moved_MiB"] = net / (1 << 20);
    state.counters["net_files_MiB"] = double(netMoved) / (1 << 20);
    state.counters["moved_per_net"] = net ? double(moved) / net : 0;
    state.counters["written_per_net"] = net ? double(written) / net : 0;
    state.counters["copy_written_per_net"] = net ? double(copyWritten) / net : 0;
    state.counters["replay_s"] = replaySeconds;
    state.counters["throughput_vs_replay"] = engineSeconds ? replaySeconds / engineSeconds : 0;
    state.counters["outside_mover_s"] = engineSeconds - mover;
    state.counters["map_build_s"] = mapSeconds;
    state.counters["outside_mover_vs_map"] = mapSeconds ? (engineSeconds - mover) / mapSeconds : 0;
    // The same in the worker's processor time, which a loaded machine
    // disturbs less.
    const double mapCPU = delegate.cpuSeconds("extents", "extents-done");
    state.counters["outside_mover_cpu_s"] = outsideCPU;
    state.counters["map_build_cpu_s"] = mapCPU;
    state.counters["outside_mover_cpu_vs_map"] = mapCPU > 0 ? outsideCPU / mapCPU : 0;
    std::vector<uint64_t> byReason(delegate.reasons.size());
    for (const auto &m : delegate.moves) byReason[size_t(m.reason)] += m.count;
    for (size_t i = 0; i < byReason.size(); i++)
        std::fprintf(stderr, "moved: %.0f KiB  %s\n", double(byReason[i]) * bs / 1024,
                     delegate.reasons[i].c_str());
    // The blocks moved more than once, by why they moved each time.
    for (const auto &[pair, blocks] : account.repeats) {
        std::string files;
        for (uint32_t id : account.repeatedFiles.at(pair))
            if (files.size() < 100) {
                const auto item = after.items.find(id);
                files += " " + (item != after.items.end() && !item->second.paths.empty()
                                    ? item->second.paths.front()
                                    : std::to_string(id));
            }
        std::fprintf(stderr, "moved again: %.0f KiB  %s  ->  %s  (files%s)\n",
                     double(blocks) * bs / 1024, delegate.reasons[size_t(pair.first)].c_str(),
                     delegate.reasons[size_t(pair.second)].c_str(), files.c_str());
    }
    state.counters["fragmented_before"] = fragmented(before);
    state.counters["fragmented_after"] = fragmented(after);
    unlink(image.c_str());
}

// ---- through the journal against in place

// An aged 2 GiB volume with a journal (too small for a metadata zone, so
// that the journal changes nothing of the engines' plans): 300 MiB in 1,200
// files of two to four fragments laid out with gaps; and the same bytes with
// the journaled attribute cleared in both headers, on which the engines
// write every change in place, in order.
std::string journalImage(bool journaled) {
    const std::string path = benchDir() + "/korvane-bench-engine-journal.img";
    const std::string plain = path + ".plain";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::string error;
        const std::string building = path + ".building";
        hfs_test::BuilderOptions o;
        o.size = 2ull << 30;
        o.journal_size = 16 << 20;
        o.layout_seed = 31;
        o.max_gap = 16;
        hfs_test::ImageBuilder b(o);
        std::mt19937 random{31};
        const uint32_t folder = b.add_folder(hfs_test::ImageBuilder::kRoot, "data");
        for (int i = 0; i < 1200; ++i) {
            const uint32_t blocks = 40 + random() % 40;
            std::vector<uint32_t> fragments;
            for (uint32_t left = blocks, n = 2 + random() % 3; left;) {
                const uint32_t f = --n ? std::max<uint32_t>(1, left / (n + 1)) : left;
                fragments.push_back(f);
                left -= f;
            }
            b.add_file(folder, "f" + std::to_string(i),
                       hfs_test::pattern(uint64_t(blocks) * 4096 - random() % 4096, uint32_t(i)),
                       fragments);
        }
        if (!b.write(building, &error)) {
            std::fprintf(stderr, "builder: %s\n", error.c_str());
            return {};
        }
        if (!engine_bench::copy_image(building, plain)) return {};
        stat(plain.c_str(), &st);
        const int fd = ::open(plain.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return {};
        bool ok = true;
        for (const uint64_t header : {uint64_t(1024), uint64_t(st.st_size) - 1024}) {
            uint8_t b[4];
            ok = ok && ::pread(fd, b, 4, off_t(header + 4)) == 4;
            b[2] &= uint8_t(~(kHFSVolumeJournaledMask >> 8));
            ok = ok && ::pwrite(fd, b, 4, off_t(header + 4)) == 4;
        }
        ::close(fd);
        if (!ok || std::rename(building.c_str(), path.c_str()) != 0) return {};
    }
    return journaled ? path : plain;
}

// Arg 0: "Optimize", 1: "Full Defrag". Each runs on the journaled volume
// (its changes committed through the journal) and on the same volume
// without a journal (written in place, in order), alternating, twice each:
// the bytes the device received and the job's time, journal over in place.
void BM_EngineJournalAgainstInPlace(benchmark::State &state) {
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes"));
    if (!rules) return state.SkipWithError("no class set");
    const std::string pristine[2] = {journalImage(false), journalImage(true)};
    if (pristine[0].empty() || pristine[1].empty())
        return state.SkipWithError("cannot build the volume");
    double seconds[2] = {0, 0}, syncSeconds[2] = {0, 0}, cpuSeconds[2] = {0, 0};
    // The processor time of every thread of the process, which a loaded
    // machine stretches less than the wall clock.
    auto processCPU = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    uint64_t written[2] = {0, 0}, syncs[2] = {0, 0};
    for (auto _ : state) {
        state.PauseTiming();
        for (int round = 0; round < 4; round++) {
            const int journaled = (round + 1) % 2;
            const std::string image = pristine[journaled] + ".run";
            if (!engine_bench::copy_image(pristine[journaled], image))
                return state.SkipWithError("copy failed");
            const std::string disk = backend()->attach_image(image);
            CountingController controller;
            controller.image = image;
            QuietDelegate delegate;
            delegate.image = image;
            controller.setDelegate(&delegate);
            controller.setClassifier(rules);
            if (state.range(0) == 0)
                controller.setDefragmenter(
                    QVDefragEngine::engineWithDiskController<QVAdvancedDefragEngine>(&controller));
            else
                controller.setDefragmenter(
                    QVDefragEngine::engineWithDiskController<QVFullDefragEngine>(&controller));
            const double cpuStart = processCPU();
            controller.runDefragment(QString::fromStdString(disk));
            controller.closeDisk(QString::fromStdString(disk));
            cpuSeconds[journaled] += processCPU() - cpuStart;
            if (!delegate.finished) return state.SkipWithError("the job did not finish");
            seconds[journaled] += delegate.seconds("defragment", "defragment-done");
            written[journaled] += controller.counts.written();
            syncs[journaled] += controller.counts.syncCount();
            syncSeconds[journaled] += controller.counts.synced();
            unlink(image.c_str());
        }
        state.SetIterationTime(seconds[0] + seconds[1]);
        state.ResumeTiming();
    }
    state.counters["journal_s"] = seconds[1] / 2;
    state.counters["in_place_s"] = seconds[0] / 2;
    state.counters["journal_written_MiB"] = double(written[1]) / 2 / (1 << 20);
    state.counters["in_place_written_MiB"] = double(written[0]) / 2 / (1 << 20);
    state.counters["journal_syncs"] = double(syncs[1]) / 2;
    state.counters["in_place_syncs"] = double(syncs[0]) / 2;
    // How much of each job's time its device syncs took.
    state.counters["journal_sync_s"] = syncSeconds[1] / 2;
    state.counters["in_place_sync_s"] = syncSeconds[0] / 2;
    state.counters["journal_cpu_s"] = cpuSeconds[1] / 2;
    state.counters["in_place_cpu_s"] = cpuSeconds[0] / 2;
    state.counters["written_journal_vs_in_place"] =
        written[0] ? double(written[1]) / double(written[0]) : 0;
    state.counters["time_journal_vs_in_place"] = seconds[0] ? seconds[1] / seconds[0] : 0;
}

// ---- a second run on a finished volume

// Hears the blocks each move of a run moved.
class MovedBlocksDelegate : public QuietDelegate {
  public:
    uint64_t blocks = 0, moves = 0;
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *e,
                                                  uint32_t) override {
        blocks += e->blockCount();
        ++moves;
    }
};

const char *const kRerunEngines[] = {"Compact",  "compact-ordered", "Metadata",
                                     "Optimize", "Full Defrag",     "Quick"};

std::shared_ptr<QVDefragEngine> rerunEngine(int index, QVDiskController *c) {
    switch (index) {
    case 0:
        return QVDefragEngine::engineWithDiskController<QVCompactingDefragEngine>(c);
    case 1:
        return QVDefragEngine::engineWithDiskController<QVSimpleCompactingDefragEngine>(c);
    case 2:
        return QVDefragEngine::engineWithDiskController<QVMetadataDefragEngine>(c);
    case 3:
        return QVDefragEngine::engineWithDiskController<QVAdvancedDefragEngine>(c);
    case 4:
        return QVDefragEngine::engineWithDiskController<QVFullDefragEngine>(c);
    default:
        return QVDefragEngine::engineWithDiskController<QVQuickDefragEngine>(c);
    }
}

// Where a run's device bytes went, by what the written block holds after
// the run: a file block that changed place (its final place), another file
// block (the journal's among them), the allocation file, the other system
// files (B-tree nodes), the volume headers; or, for a block free after the
// run, what it held before: a system file (nodes written before their tree
// moved), a file (given back), or nothing (a staging place).
std::map<std::string, uint64_t>
writtenByKind(const ImageFacts &before, const ImageFacts &after,
              const std::vector<std::pair<uint64_t, uint64_t>> &log) {
    enum : uint8_t { kFree, kMovedFile, kFile, kBitmap, kTrees, kWasTree, kWasFile };
    const char *names[] = {"free_free", "moved_file", "other_file", "bitmap",
                           "trees",     "free_tree",  "free_file"};
    std::vector<uint8_t> kind(after.manifest.total_blocks, kFree);
    auto mark = [&](const std::vector<uint32_t> &blocks, uint8_t k) {
        for (uint32_t b : blocks)
            if (b < kind.size()) kind[b] = k;
    };
    for (const auto &[cnid, item] : before.manifest.items) {
        mark(engine_bench::fork_blocks(item.data), kWasFile);
        mark(engine_bench::fork_blocks(item.rsrc), kWasFile);
    }
    for (const auto &blocks : before.system) mark(blocks, kWasTree);
    // What is in use after the run overrides what was before.
    auto forkAfter = [&](const engine_bench::ForkManifest &now,
                         const engine_bench::ForkManifest *then) {
        const std::vector<uint32_t> y = engine_bench::fork_blocks(now);
        const std::vector<uint32_t> x = then ? engine_bench::fork_blocks(*then) : y;
        for (size_t i = 0; i < y.size(); i++)
            if (y[i] < kind.size()) kind[y[i]] = i < x.size() && x[i] != y[i] ? kMovedFile : kFile;
    };
    for (const auto &[cnid, item] : after.manifest.items) {
        auto was = before.manifest.items.find(cnid);
        const engine_bench::ItemManifest *old =
            was == before.manifest.items.end() ? nullptr : &was->second;
        forkAfter(item.data, old ? &old->data : nullptr);
        forkAfter(item.rsrc, old ? &old->rsrc : nullptr);
        for (const auto &[name, fork] : item.attributes) {
            const engine_bench::ForkManifest *then = nullptr;
            if (old && old->attributes.count(name)) then = &old->attributes.at(name);
            forkAfter(fork, then);
        }
    }
    for (const auto &blocks : after.system) mark(blocks, kTrees);
    mark(after.system[HFS_SYS_ALLOCATION], kBitmap);
    const uint32_t bs = after.manifest.block_size;
    std::map<std::string, uint64_t> out;
    for (const auto &[offset, length] : log)
        for (uint64_t o = offset; o < offset + length;) {
            const uint64_t b = o / bs, end = std::min(offset + length, (b + 1) * bs);
            const bool header = o < 1024 + 512 || b + 1 >= kind.size();
            out[header ? "header" : names[kind[b]]] += end - o;
            o = end;
        }
    return out;
}

// Arg 0: the volume, 0 "aged" (four times the test size), 1 "zone"; arg 1:
// the engine of kRerunEngines. The engine runs twice on a fresh copy; the
// blocks its second run moved over the first's (the anchor) stay below
// 0.01 when a finished volume stays finished. The first run's device syncs
// per move (many moves share one durable point: at most 0.1), and its
// region flushes per move (a descriptor syncs for each of those too).
void BM_SecondRunAgainstFirst(benchmark::State &state) {
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/testing/data/bench.classes"));
    if (!rules) return state.SkipWithError("no class set");
    const bool zone = state.range(0) == 1;
    const std::string pristine = benchDir() + (zone ? "/korvane-bench-engine-rerun-zone.img"
                                                    : "/korvane-bench-engine-rerun-aged.img");
    struct stat st {};
    std::string error;
    if (stat(pristine.c_str(), &st) != 0 &&
        !engine_bench::write_bench_volume(zone ? "zone" : "aged", 11, pristine, &error,
                                          zone ? 1 : 4))
        return state.SkipWithError(error.c_str());
    const int engine = int(state.range(1));
    state.SetLabel(std::string(zone ? "zone " : "aged ") + kRerunEngines[engine]);
    uint64_t moved[2] = {0, 0}, moves = 0, syncs = 0, flushes = 0, writeBacks = 0;
    uint64_t written = 0, mustMove = 0, blockSize = 0;
    std::map<std::string, uint64_t> byKind;
    double seconds[2] = {0, 0};
    ImageFacts before, after;
    if (!factsOf(pristine, &before)) return state.SkipWithError("cannot read the volume");
    for (auto _ : state) {
        state.PauseTiming();
        const std::string image = pristine + ".run";
        if (!engine_bench::copy_image(pristine, image)) return state.SkipWithError("copy failed");
        for (int run = 0; run < 2; run++) {
            const std::string disk = backend()->attach_image(image);
            CountingController controller;
            controller.image = image;
            controller.counts.log_writes = run == 0;
            MovedBlocksDelegate delegate;
            delegate.image = image;
            controller.setDelegate(&delegate);
            controller.setClassifier(rules);
            controller.setDefragmenter(rerunEngine(engine, &controller));
            controller.runDefragment(QString::fromStdString(disk));
            controller.closeDisk(QString::fromStdString(disk));
            if (!delegate.finished) return state.SkipWithError("the job did not finish");
            moved[run] = delegate.blocks;
            seconds[run] = delegate.seconds("defragment", "defragment-done");
            if (run == 0) {
                moves = delegate.moves;
                syncs = controller.counts.syncCount();
                flushes = controller.counts.flushCount();
                writeBacks = controller.counts.writeBackCount();
                written = controller.counts.written();
                if (!factsOf(image, &after)) return state.SkipWithError("reopen failed");
                blockSize = before.manifest.block_size;
                mustMove =
                    engine_bench::moved_bytes(before.manifest, after.manifest) +
                    engine_bench::moved_system_blocks(before.system, after.system) * blockSize;
                byKind = writtenByKind(before, after, controller.counts.write_log);
            }
        }
        unlink(image.c_str());
        state.SetIterationTime(seconds[0] + seconds[1]);
        state.ResumeTiming();
    }
    state.counters["first_blocks"] = double(moved[0]);
    state.counters["second_blocks"] = double(moved[1]);
    state.counters["second_vs_first"] = moved[0] ? double(moved[1]) / double(moved[0]) : 0;
    state.counters["first_moves"] = double(moves);
    state.counters["syncs_per_move"] = moves ? double(syncs) / double(moves) : 0;
    state.counters["flushes_per_move"] = moves ? double(flushes) / double(moves) : 0;
    state.counters["write_backs_per_move"] = moves ? double(writeBacks) / double(moves) : 0;
    // The first run's device bytes over the file bytes that changed place,
    // and of those the moves' own data (a block carried twice counts twice).
    state.counters["moved_MiB"] = double(mustMove) / (1 << 20);
    state.counters["written_per_moved"] = mustMove ? double(written) / double(mustMove) : 0;
    state.counters["data_per_moved"] =
        mustMove ? double(moved[0] * blockSize) / double(mustMove) : 0;
    for (const auto &[kind, bytes] : byKind)
        state.counters["w_" + kind] = mustMove ? double(bytes) / double(mustMove) : 0;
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

BENCHMARK(BM_Compaction)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_OptimizeAgedVolume)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_OptimizeGetFilesMillionExtents)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_OptimizeStdSortMillionExtents)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_QuickAnalysisAgainstMapBuild)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_QuickRunAged2GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FullDefragZoneVolume)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EngineJournalAgainstInPlace)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_SecondRunAgainstFirst)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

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
