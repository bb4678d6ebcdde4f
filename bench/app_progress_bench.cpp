// The window's share of a run, each against its anchor in one run:
//  - one full tick of the extent-change ring (2048 ring drawn into a view
//    stub that records the ranges) against copying 2048 extent_update
//    records: at most 20x;
//  - re-counting 10 000 queued items of the most-fragmented list against
//    looking up their 10 000 catalog objects alone: at most 1.3x.
// The volume of 10 000 files in two extents each is read by the real disk
// controller's read job.
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTApplication.h"
#include "app/controller/QVMainController.h"
#include "engine/testing/JobTestSupport.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kTick = QVMainController::kExtentUpdatesPerTick;

// The ring as the window keeps it, filled with one tick of changes.
struct FullRing {
    std::vector<extent_update> ring =
        std::vector<extent_update>(QVMainController::kExtentUpdateSlots, extent_update{0, 0});
    std::atomic<int32_t> rx{0}, tx{0};
    std::atomic<bool> overflowed{false};
    FullRing() {
        for (uint64_t i = 0; i < uint64_t(kTick); ++i)
            QVExtentUpdateRing::push(ring, rx, tx, overflowed, {i * 16, i % 9 + 1});
    }
};

void BM_RingTick(benchmark::State &state) {
    FullRing ring;
    std::vector<std::pair<uint64_t, uint64_t>> drawn;
    drawn.reserve(kTick);
    // The view's calls, as the controller makes them.
    std::function<void(uint64_t, uint64_t)> drawExtent = [&](uint64_t start, uint64_t count) {
        drawn.emplace_back(start, count);
    };
    std::function<void()> updateDiskView = [] {};
    for (auto _ : state) {
        drawn.clear();
        ring.rx.store(0);
        updateDiskView();
        if (!ring.overflowed.load(std::memory_order_acquire))
            QVExtentUpdateRing::drain(
                ring.ring, ring.rx, ring.tx, kTick,
                [&](const extent_update &c) { drawExtent(c.start, c.count); });
        benchmark::DoNotOptimize(drawn.data());
    }
    if (drawn.size() != size_t(kTick)) state.SkipWithError("short tick");
}
BENCHMARK(BM_RingTick);

void BM_CopyTickRecords(benchmark::State &state) {
    FullRing ring;
    std::vector<extent_update> copy(kTick);
    for (auto _ : state) {
        std::copy_n(ring.ring.begin(), kTick, copy.begin());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyTickRecords);

// A volume of 10 000 files in two extents, read by the real read job.
struct ReadVolume {
    static constexpr int kFiles = 10000;
    ReadVolume() {
        engine_test::diskBackend();
        hfs_test::BuilderOptions o;
        o.block_size = 512;
        o.size = uint64_t(64) << 20;
        hfs_test::ImageBuilder b(o);
        const std::string data(1024, 'd');
        for (int i = 0; i < kFiles; ++i)
            cnids.push_back(b.add_file(hfs_test::ImageBuilder::kRoot, "file" + std::to_string(i),
                                       data, {1, 1}));
        image = dir.path() + "/fragmented.img";
        std::string error;
        if (!b.write(image, &error)) return;
        job = std::make_unique<engine_test::JobController>();
        job->setClassifier(engine_test::nameOnlyClassSet());
        job->setDelegate(&log);
        log.keepExtentLines = false;
        disk = engine_test::attachImage(image, false, &log);
        engine_test::runRead(*job, disk);
    }
    ~ReadVolume() {
        if (job) job->closeDisk(disk);
    }
    hfs_test::TempDir dir;
    std::string image;
    std::vector<uint32_t> cnids;
    DiskControllerMessageLog log;
    std::unique_ptr<engine_test::JobController> job;
    QString disk;
};

ReadVolume &volume() {
    static ReadVolume v;
    return v;
}

void BM_RecountQueuedItems(benchmark::State &state) {
    ReadVolume &v = volume();
    QVMainController controller;
    controller.diskController.reset(v.job.get());
    // The items carry their true counts: the re-count finds nothing to edit.
    std::vector<QVFragmentedItemRef> items;
    for (uint32_t cnid : v.cnids)
        items.push_back(std::make_shared<QVFragmentedItem>(cnid, 2, QVariantMap()));
    for (auto _ : state) controller.updateFragmentedItems(items);
    controller.diskController.release();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(items.size()));
}
BENCHMARK(BM_RecountQueuedItems)->Unit(benchmark::kMillisecond);

void BM_LookUpCatalogObjects(benchmark::State &state) {
    ReadVolume &v = volume();
    const std::shared_ptr<QVHFSVolumeHolder> holder = v.job->diskVolumeHolder();
    for (auto _ : state) {
        QVHFSVolumeBorrow borrow(holder.get());
        const std::shared_ptr<QVHFSCatalog> catalog = holder->catalog();
        for (uint32_t cnid : v.cnids) benchmark::DoNotOptimize(catalog->catalogObjectForCNID(cnid));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.cnids.size()));
}
BENCHMARK(BM_LookUpCatalogObjects)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    JTSafeDispatchApplication<QApplication> app(argc, argv);
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
