// The move-blocks job on a builder volume with extents placed at known
// blocks: layouts kept, holes kept, splits at the range's ends, and every
// way it can refuse. Each image is judged afterwards by the verifier (our
// check, the allocation check, the tools) against the volume before.
#include "engine/testing/EngineTestSupport.h"
#include "engine/testing/ServicesTestSupport.h"

#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

using hfs_test::ImageBuilder;

class Events : public QVDiskControllerDelegate {
  public:
    std::function<void(QVDiskController *)> onWill;
    bool respondsToDiskControllerDidLogWithLevel() const override { return true; }
    void diskControllerDidLogWithLevel(QVDiskController *, const QString &text, int) override {
        add("log " + text.toStdString());
    }
    void diskControllerWillMoveBlocks(QVDiskController *c) override {
        add("Will");
        if (onWill) onWill(c);
    }
    void diskControllerDidMoveBlocks(QVDiskController *) override { add("Did"); }
    void diskControllerDidAbortJob(QVDiskController *, uint32_t) override { add("Aborted"); }
    void add(const std::string &e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::move(events);
    }
    std::mutex lock;
    std::vector<std::string> events;
};

class Controller : public QVDiskController {
  public:
    std::atomic<int> jobsDone{0}, raised{0}; // jobs done, and of those left by an exception
    std::atomic<bool> lastResult{false};
    ~Controller() override { stopWorker(); }

  protected:
    bool moveBlocksParameters(const QString &name, const QVariantMap &parameters) override {
        lastResult = false;
        try {
            lastResult = QVDiskController::moveBlocksParameters(name, parameters);
        } catch (...) {
            ++raised;
            ++jobsDone;
            throw;
        }
        ++jobsDone;
        return lastResult;
    }
};

constexpr uint32_t kA0 = 1000, kA1 = 1010, kA2 = 1020, kB = 1030;

class MoveBlocks : public ::testing::Test {
  protected:
    void SetUp() override {
        services_test::useMemoryBackend();
        image = dir.path() + "/move.img";
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        size = o.size;
        ImageBuilder b(o);
        b.add_file(ImageBuilder::kRoot, "a", hfs_test::pattern(12 * 4096, 1), {4, 4, 4});
        b.add_file(ImageBuilder::kRoot, "b", hfs_test::pattern(8 * 4096 - 5, 2));
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        for (auto [path, index, block] : {std::tuple{"/a", 0u, kA0}, std::tuple{"/a", 1u, kA1},
                                          std::tuple{"/a", 2u, kA2}, std::tuple{"/b", 0u, kB}})
            ASSERT_TRUE(engine_bench::place_extent(image, path, index, block, &error)) << error;
        ASSERT_TRUE(engine_bench::copy_image(image, dir.path() + "/pristine.img"));
        baseline = engine_bench::take_baseline(image);
        ASSERT_TRUE(baseline.error.empty()) << baseline.error;
        controller.setDelegate(&events);
    }

    // Runs the job on a fresh copy of the volume; answers its result.
    bool run(const QVariantMap &parameters) {
        EXPECT_TRUE(engine_bench::copy_image(dir.path() + "/pristine.img", image));
        EXPECT_TRUE(services_test::openInController(&controller, image, size));
        EXPECT_TRUE(services_test::loadFreeSetAndMap(&controller));
        const int before = controller.jobsDone.load();
        controller.moveBlocksInBackgroundParameters(services_test::hfsDiskName(), parameters);
        // The job counted itself, and the worker left it: only then is the
        // volume the test's again.
        engine_test::waitUntil(
            [&] { return controller.jobsDone.load() != before && !controller.isBusy(); });
        EXPECT_EQ(controller.jobsDone.load(), before + 1);
        EXPECT_FALSE(controller.isBusy());
        // Whatever the job did or refused, the map still holds the volume's
        // extents: the whole-map check against the volume, before it closes.
        const std::shared_ptr<QVHFSExtentMap> map = controller.extentMap();
        EXPECT_TRUE(map);
        if (map) {
            EXPECT_EQ(map->checkMap().toStdString(), "");
        }
        services_test::closeInController(&controller);
        return controller.lastResult.load();
    }

    // The extents of a data fork after the run, as {start, count} pairs.
    std::vector<std::pair<uint32_t, uint32_t>> extentsOf(const std::string &path) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        const engine_bench::ItemManifest *item = after.find(path);
        if (item)
            for (const auto &e : item->data.extents) out.push_back({e.startBlock, e.blockCount});
        return out;
    }

    // The verifier's verdict: the volume is sound and holds what it held.
    void expectSound() {
        engine_bench::Verdict v =
            engine_bench::verify_image(image, baseline.manifest, baseline.tools);
        EXPECT_TRUE(v.ok()) << v.text();
        after = v.manifest;
    }

    static QVariantMap params(QVariant start, QVariant length, QVariant destination) {
        QVariantMap p;
        if (start.isValid()) p.insert(QStringLiteral("Start"), start);
        if (length.isValid()) p.insert(QStringLiteral("Length"), length);
        if (destination.isValid()) p.insert(QStringLiteral("Destination"), destination);
        return p;
    }

    services_test::MemoryBackendFirst backendFirst;
    hfs_test::TempDir dir;
    std::string image;
    uint64_t size = 0;
    engine_bench::Baseline baseline;
    engine_bench::VolumeManifest after;
    Events events;
    Controller controller;
};

using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(MoveBlocks, RangeWithHolesKeepsItsLayout) {
    EXPECT_TRUE(run(params(kA0, 38u, 1500u)));
    expectSound();
    EXPECT_EQ(extentsOf("/a"), (Extents{{1500, 4}, {1510, 4}, {1520, 4}}));
    EXPECT_EQ(extentsOf("/b"), (Extents{{1530, 8}}));
    const std::vector<std::string> expected = {"Will", "Did"};
    EXPECT_EQ(events.take(), expected);
    EXPECT_FALSE(controller.failureError());
}

TEST_F(MoveBlocks, RangeEndsInsideExtentsAreSplit) {
    // From the middle of /a's first extent to the middle of its third.
    EXPECT_TRUE(run(params(kA0 + 2, 20u, 1502u)));
    expectSound();
    EXPECT_EQ(extentsOf("/a"), (Extents{{1000, 2}, {1502, 2}, {1510, 4}, {1520, 2}, {1022, 2}}));
    EXPECT_EQ(extentsOf("/b"), (Extents{{kB, 8}}));
}

TEST_F(MoveBlocks, RefusalsMoveNothing) {
    struct Case {
        const char *name;
        QVariantMap parameters;
        const char *log;
        bool did; // diskControllerDidMoveBlocks ends it, else didAbortJob
    } cases[] = {
        // The alternate header's block ends the destination one short.
        {"short destination", params(kA0, 38u, 2048u - 38), "Destination not free", true},
        {"overlapping destination", params(kA0, 38u, kA0 + 4), "Destination not free", true},
        {"missing start", params({}, 38u, 1500u), "\"Start\" is missing", false},
        {"length not a number", params(kA0, QStringLiteral("38"), 1500u), "\"Length\" is missing",
         false},
        {"negative destination", params(kA0, 38u, -1), "\"Destination\" is missing", false},
        {"empty range", params(kA0, 0u, 1500u), "beyond the end", true},
        {"start past the end", params(2047u, 38u, 1500u), "beyond the end", true},
        {"destination past the end", params(kA0, 38u, 2040u), "beyond the end", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        controller.setFailureError(std::nullopt);
        EXPECT_FALSE(run(c.parameters));
        const std::vector<std::string> e = events.take();
        ASSERT_FALSE(e.empty());
        EXPECT_NE(e.front().find(c.log), std::string::npos) << e.front();
        EXPECT_EQ(std::count(e.begin(), e.end(), "Will"), 0);
        EXPECT_EQ(std::count(e.begin(), e.end(), "Did"), c.did ? 1 : 0);
        EXPECT_EQ(std::count(e.begin(), e.end(), "Aborted"), c.did ? 0 : 1);
        // The failure is on record for the window, with the logged text.
        ASSERT_TRUE(controller.failureError());
        EXPECT_EQ(controller.failureError()->code(), 1);
        EXPECT_EQ("log " + controller.failureString().toStdString(), e.front());
        expectSound();
        EXPECT_EQ(extentsOf("/a"), (Extents{{kA0, 4}, {kA1, 4}, {kA2, 4}}));
    }
}

TEST_F(MoveBlocks, StaleJobStillSendsDid) {
    events.onWill = [](QVDiskController *c) { c->abort(); };
    EXPECT_FALSE(run(params(kA0, 38u, 1500u)));
    const std::vector<std::string> expected = {"Will", "Did"};
    EXPECT_EQ(events.take(), expected);
    expectSound();
    EXPECT_EQ(extentsOf("/b"), (Extents{{kB, 8}}));
}

// Once the job has begun, the map holds /b's extent one block short, so its
// change callback fails when the library splits the extent at the range's
// end. The failure is raised only after the split returned: the lock is
// free when it is reported, the job ends through the worker's catch, and
// the image reopens sound with the split whole on disk.
TEST_F(MoveBlocks, AMapThatDisagreesEndsTheJobAfterTheLibraryReturned) {
    ASSERT_TRUE(engine_bench::copy_image(dir.path() + "/pristine.img", image));
    ASSERT_TRUE(services_test::openInController(&controller, image, size));
    ASSERT_TRUE(services_test::loadFreeSetAndMap(&controller));
    events.onWill = [](QVDiskController *c) {
        std::optional<QVHFSExtentMapObject> b = c->extentMap()->extentMapEntryForBlock(kB);
        if (!b) return;
        QVHFSExtentMap::writeLock();
        b->entry()->blockCount -= 1;
        QVHFSExtentMap::unlock();
    };
    const int before = controller.jobsDone.load();
    int reports = 0, reportsWithTheLockFree = 0;
    {
        services_test::VolumeLockProbe probe(controller.diskVolumeHolder()->hfsVolume());
        controller.moveBlocksInBackgroundParameters(services_test::hfsDiskName(),
                                                    params(kB, 6u, 1500u));
        engine_test::waitUntil(
            [&] { return controller.jobsDone.load() != before && !controller.isBusy(); });
        reports = probe.reports();
        reportsWithTheLockFree = probe.reportsWithTheLockFree();
    }
    events.onWill = nullptr;
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reportsWithTheLockFree, 1);
    EXPECT_EQ(controller.jobsDone.load(), before + 1);
    EXPECT_EQ(controller.raised.load(), 1); // it raised instead of returning
    const std::vector<std::string> e = events.take();
    EXPECT_EQ(std::count(e.begin(), e.end(), "Did"), 1); // ended once all the same
    EXPECT_EQ(std::count(e.begin(), e.end(), "Aborted"), 0);
    EXPECT_FALSE(controller.extentMap() && controller.extentMap()->hasHeldChangeFailure());
    // The job's end leaves the map in step with the volume again.
    ASSERT_TRUE(controller.extentMap());
    EXPECT_EQ(controller.extentMap()->checkMap().toStdString(), "");
    services_test::closeInController(&controller);
    expectSound();
    EXPECT_EQ(extentsOf("/b"), (Extents{{kB, 6}, {kB + 6, 2}}));
}

// An exception once the volume is ready (here from the delegate) still ends
// the job with one diskControllerDidMoveBlocks; nothing moved, and the
// worker takes the next job.
TEST_F(MoveBlocks, AnExceptionStillEndsTheJobOnce) {
    events.onWill = [](QVDiskController *) { throw std::runtime_error("fault"); };
    EXPECT_FALSE(run(params(kA0, 38u, 1500u)));
    events.onWill = nullptr;
    const std::vector<std::string> expected = {"Will", "Did"};
    EXPECT_EQ(events.take(), expected);
    expectSound();
    EXPECT_EQ(extentsOf("/a"), (Extents{{kA0, 4}, {kA1, 4}, {kA2, 4}}));
    EXPECT_TRUE(run(params(kB, 8u, 1500u)));
    expectSound();
    EXPECT_EQ(extentsOf("/b"), (Extents{{1500, 8}}));
}

} // namespace
