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
//   - Full Defrag on the "zone" volume with 2 GiB of fragmented files: per
//     step its time, the bytes of the extents it moved and the bytes
//     written for them; overall the throughput against the raw block
//     mover replaying the same moves, and the time spent outside the block
//     mover against the extent map's build.
// Images go to KORVANE_BENCH_DIR (default /tmp) and are reused;
// KORVANE_BENCH_FILES sets the many-files image's size, KORVANE_BENCH_CLASSES
// the read job's class set.
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTApplication.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "bench_volumes.h"
#include "block_fault_cache.h"
#include "classification/QVClassificationEngine.h"
#include "engine/JTFolderTree.h"
#include "engine/QVDefragEngine.h"
#include "engine/QVDiskController.h"
#include "engine/QVFullDefragEngine.h"
#include "engine/QVHFSExtentMap.h"
#include "engine/QVVolumeHolder.h"
#include "engine/testing/DiskControllerMessageLog.h"
#include "engine/testing/TestDefragEngine.h"
#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_catalog_edit.h"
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

// A controller whose device counts the bytes written through it.
class CountingController : public BenchController {
  public:
    engine_bench::BlockFaults writes;
    std::string image;

  protected:
    cache_ref deviceCacheForDescriptor(int fd, bool forWriting, const JTDiskPtr &) override {
        ::close(fd);
        return engine_bench::block_fault_cache_create(image, forWriting, &writes);
    }
};

// Splits the job into Full Defrag's three steps by their texts, and adds
// up per step the time, the bytes of the extents moved, the bytes written
// and the time inside the block mover (from the read notice of a move to
// its moved-extent message).
class StepDelegate : public QuietDelegate {
  public:
    struct Step {
        Clock::time_point start;
        double seconds = 0, moverSeconds = 0;
        uint64_t movedBytes = 0, written = 0;
    };
    Step steps[3];
    int step = -1;
    uint32_t blockSize = 4096;
    engine_bench::BlockFaults *writes = nullptr;
    Clock::time_point mapStart, mapEnd, finish, moveStart;
    bool moving = false;

    void diskControllerOperationText(QVDiskController *, const QString &text) override {
        if ((step == -1 && text == QLatin1String("Defragmenting")) ||
            (step == 0 && text == QLatin1String("Computing layout")) ||
            (step == 1 && text == QLatin1String("Defragmenting (Allocation file)")))
            begin(step + 1);
    }
    void diskControllerWillReadExtents(QVDiskController *c) override {
        mapStart = Clock::now();
        QuietDelegate::diskControllerWillReadExtents(c);
    }
    void diskControllerDidReadExtents(QVDiskController *) override { mapEnd = Clock::now(); }
    void diskControllerWillReadAt(uint32_t) override {
        moveStart = Clock::now();
        moving = true;
    }
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *e,
                                                  uint32_t) override {
        if (step < 0) return;
        steps[step].movedBytes += uint64_t(e->blockCount()) * blockSize;
        if (moving)
            steps[step].moverSeconds +=
                std::chrono::duration<double>(Clock::now() - moveStart).count();
        moving = false;
    }
    void diskControllerDidFinish(QVDiskController *c) override {
        begin(3);
        QuietDelegate::diskControllerDidFinish(c);
    }

  private:
    void begin(int next) {
        const auto now = Clock::now();
        const uint64_t written = writes ? writes->written() : 0;
        if (step >= 0 && step < 3) {
            steps[step].seconds = std::chrono::duration<double>(now - steps[step].start).count();
            steps[step].written = written - steps[step].written;
        }
        step = next;
        if (step < 3) {
            steps[step].start = now;
            steps[step].written = written;
        }
    }
};

void BM_FullDefragZoneVolume(benchmark::State &state) {
    const std::string pristine = fullDefragImage();
    if (pristine.empty()) return state.SkipWithError("cannot build the volume");
    auto rules = classSet(QStringLiteral(KORVANE_SOURCE_DIR "/engine/tests/data/bench.classes"));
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
        hfs_fs_close(v);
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
        delegate.writes = &controller.writes;
        controller.setDelegate(&delegate);
        controller.setClassifier(rules);
        controller.setDefragmenter(
            QVDefragEngine::engineWithDiskController<QVFullDefragEngine>(&controller));
        state.ResumeTiming();
        const auto start = Clock::now();
        controller.runDefragment(QString::fromStdString(disk));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.PauseTiming();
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
    uint64_t written = 0, moved = 0;
    double mover = 0;
    const char *names[3] = {"metadata1", "optimize", "metadata2"};
    for (int i = 0; i < 3; i++) {
        const auto &s = delegate.steps[i];
        state.counters[std::string(names[i]) + "_s"] = s.seconds;
        state.counters[std::string(names[i]) + "_moved_MiB"] = double(s.movedBytes) / (1 << 20);
        state.counters[std::string(names[i]) + "_written_per_moved"] =
            s.movedBytes ? double(s.written) / double(s.movedBytes) : 0;
        written += s.written;
        moved += s.movedBytes;
        mover += s.moverSeconds;
    }
    state.counters["moved_MiB"] = double(moved) / (1 << 20);
    state.counters["net_moved_MiB"] = double(netMoved) / (1 << 20);
    state.counters["written_per_moved"] = moved ? double(written) / double(moved) : 0;
    state.counters["written_per_net"] = netMoved ? double(written) / double(netMoved) : 0;
    state.counters["replay_s"] = replaySeconds;
    state.counters["throughput_vs_replay"] = engineSeconds ? replaySeconds / engineSeconds : 0;
    state.counters["outside_mover_s"] = engineSeconds - mover;
    state.counters["map_build_s"] = mapSeconds;
    state.counters["outside_mover_vs_map"] = mapSeconds ? (engineSeconds - mover) / mapSeconds : 0;
    state.counters["fragmented_before"] = fragmented(before);
    state.counters["fragmented_after"] = fragmented(after);
    unlink(image.c_str());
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
BENCHMARK(BM_FullDefragZoneVolume)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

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
