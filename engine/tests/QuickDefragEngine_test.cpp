// The Quick engine inside real defragment jobs: the analysis, the file
// loops, the best-fitting run after the zone, the warnings for files that
// fit nowhere, aborts, and the shared attribute walk's mends. Every image a
// run wrote is judged by the verifier (our check, the allocation check and
// the independent tools) against the volume before.
#include "engine/testing/JobTestSupport.h"
#include "engine/testing/ServicesTestSupport.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include "InterfaceKit/JTBitmap.h"
#include "JTApp/testing/JTTestSupport.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <unistd.h>

using namespace engine_test;
using engine_bench::VolumeManifest;
using hfs_test::ImageBuilder;

namespace {

class QuickProbe;
QuickProbe *recording = nullptr;

// The map's own callback, with the kinds of change written down first.
void recordingCallback(HFSVolume *volume, extent_op_t kind, HFSPlusExtentDescriptor first,
                       HFSPlusExtentDescriptor second, uint32_t cnid, int fork, uint32_t fileBlock,
                       void *context);

// The Quick engine with what a test needs to see and set: the free set
// reduced to chosen runs, the file loop over chosen items, the files it
// processed, its merges and the kinds of extent change during the run.
class QuickProbe : public QVQuickDefragEngine {
  public:
    using QVQuickDefragEngine::QVQuickDefragEngine;
    enum Mode { Full, AnalysisOnly, ByID, ByObject };
    Mode mode = Full;
    std::vector<uint32_t> ids;                           // ByID, ByObject
    std::vector<std::pair<uint32_t, uint32_t>> onlyRuns; // start, length
    std::vector<uint32_t> processed;
    std::vector<int> kinds;
    int merges = 0;

    bool run() override {
        QVDiskController *c = diskController();
        if (!onlyRuns.empty()) {
            // Only these runs are free for the engine (they are free on
            // the disk too).
            tree_bitmap *set = c->bitmap();
            EXPECT_EQ(tb_clear_range(set, tb_range_make(0, c->totalBlocks())), 0);
            for (auto [start, length] : onlyRuns)
                EXPECT_EQ(tb_set_range(set, tb_range_make(start, length)), 0);
        }
        auto holder = c->diskVolumeHolder();
        HFSVolume *v = holder->hfsVolume();
        auto map = c->extentMap();
        recording = this;
        hfs_set_extent_update_callback(v, recordingCallback, map.get());
        bool ok = false;
        switch (mode) {
        case Full:
            ok = QVQuickDefragEngine::run();
            break;
        case AnalysisOnly:
            ok = QVQuickDefragEngine::run();
            break;
        case ByID:
            ok = defragmentFilesByID(ids);
            break;
        case ByObject: {
            std::vector<QVCatalogObjectRef> objects;
            for (uint32_t id : ids) objects.push_back(holder->catalog()->catalogObjectForCNID(id));
            ok = defragmentFiles(objects);
            break;
        }
        }
        hfs_set_extent_update_callback(v, extentCallback, map.get());
        recording = nullptr;
        return ok;
    }
    // The analysis alone: what it listed reaches the file loop, which
    // processes nothing.
    bool processFileWithID(uint32_t cnid) override {
        processed.push_back(cnid);
        return mode == AnalysisOnly || QVQuickDefragEngine::processFileWithID(cnid);
    }
    bool collapseExtentsForFileFork(HFSFile *file, int fork) override {
        ++merges;
        return QVQuickDefragEngine::collapseExtentsForFileFork(file, fork);
    }
};

void recordingCallback(HFSVolume *volume, extent_op_t kind, HFSPlusExtentDescriptor first,
                       HFSPlusExtentDescriptor second, uint32_t cnid, int fork, uint32_t fileBlock,
                       void *context) {
    if (recording) recording->kinds.push_back(int(kind));
    extentCallback(volume, kind, first, second, cnid, fork, fileBlock, context);
}

const QStringList kEndings{"diskControllerDefragmentationDidFail:", "diskController:didAbortJob:",
                           "diskControllerDidFinish:"};

// A run makes every move durable before the next: on a memory-backed
// folder the device flushes cost nothing, and the tests stay fast.
QByteArray memoryBackedTemp() {
    return access("/dev/shm", W_OK) == 0 ? QByteArray("/dev/shm") : qgetenv("TMPDIR");
}

class QuickJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<JobController>();
        controller->setDelegate(&log);
        log.keepExtentLines = false;
        controller->setClassifier(benchClassSet());
        engine = std::make_shared<QuickProbe>(controller.get());
        controller->setDefragmenter(engine);
    }
    void TearDown() override {
        log.setPrinter(nullptr);
        controller.reset();
    }

    // One defragment job on the image; answers its ending message.
    QString defragment(const std::string &image) {
        log.clear();
        engine->processed.clear();
        engine->kinds.clear();
        engine->merges = 0;
        controller->setFailureError(std::nullopt);
        runDefragment(*controller, attachImage(image, false, &log));
        const QStringList messages = mainMessages(log);
        QString ending;
        for (const QString &m : messages)
            if (kEndings.contains(m)) {
                EXPECT_TRUE(ending.isEmpty()) << messages.join("\n").toStdString();
                ending = m;
            }
        return ending;
    }
    QStringList lines(const QString &prefix) const {
        QStringList out;
        for (const auto &l : log.lines())
            if (l.text.startsWith(prefix)) out << l.text;
        return out;
    }
    static uint32_t cnidOf(const VolumeManifest &m, const std::string &path) {
        const engine_bench::ItemManifest *item = m.find(path);
        EXPECT_TRUE(item) << path;
        return item ? item->cnid : 0;
    }

    ScopedEnvironment temp{"TMPDIR", memoryBackedTemp()};
    hfs_test::TempDir dir;
    DiskControllerMessageLog log;
    std::unique_ptr<JobController> controller;
    std::shared_ptr<QuickProbe> engine;
};

// Files whose fragments the analysis table places; each has two extents
// of 2 and 3 blocks unless said otherwise.
struct AnalysisVolume {
    std::string image;
    std::map<std::string, uint32_t> cnids;
    uint32_t zoneEnd = 0; // inclusive, 0 without a zone
};

AnalysisVolume writeAnalysisVolume(const std::string &dir, bool withZone) {
    AnalysisVolume out;
    out.image = dir + (withZone ? "/zone.img" : "/plain.img");
    hfs_test::BuilderOptions o;
    o.size = withZone ? 10ull << 30 : 64 << 20;
    o.journal_size = withZone ? 8 << 20 : 0;
    ImageBuilder b(o);
    uint32_t seed = 1;
    auto add = [&](uint32_t parent, const std::string &path,
                   const std::vector<uint32_t> &fragments) {
        uint32_t blocks = 0;
        for (uint32_t p : fragments) blocks += p;
        out.cnids[path] = b.add_file(parent, path.substr(path.rfind('/') + 1),
                                     hfs_test::pattern(blocks * 4096 - 100, seed++), fragments);
    };
    add(ImageBuilder::kRoot, "/a-outside", {2, 3});
    add(ImageBuilder::kRoot, "/b-first-in-zone", {2, 3});
    add(ImageBuilder::kRoot, "/c-zone-only", {2, 3});
    add(ImageBuilder::kRoot, "/d-out-of-zone", {2, 3});
    add(ImageBuilder::kRoot, "/e-whole", {5});
    add(ImageBuilder::kRoot, "/f-three", {1, 1, 1});
    add(b.add_folder(ImageBuilder::kRoot, "locked"), "/locked/l", {2, 3});
    const uint32_t system = b.add_folder(ImageBuilder::kRoot, "System");
    const uint32_t library = b.add_folder(system, "Library");
    add(b.add_folder(library, "CoreServices"), "/System/Library/CoreServices/s", {2, 3});
    std::string error;
    EXPECT_TRUE(b.write(out.image, &error)) << error;
    if (!withZone) return out;
    {
        engine_bench::OpenImage open(out.image, "r");
        uint32_t zone[6];
        hfs_get_metadata_zone(open.volume(), zone);
        out.zoneEnd = zone[HFS_ZONE_END];
    }
    EXPECT_GT(out.zoneEnd, 0u);
    const uint32_t A = out.zoneEnd + 1000;
    struct Place {
        const char *path;
        uint32_t index, block;
    } places[] = {
        {"/a-outside", 0, A},
        {"/a-outside", 1, A + 100},
        {"/b-first-in-zone", 1, A + 50},
        {"/d-out-of-zone", 0, A + 200},
        // Starts in the zone and reaches out of it.
        {"/d-out-of-zone", 1, out.zoneEnd - 1},
        {"/e-whole", 0, A + 250},
        {"/f-three", 0, A + 400},
        {"/f-three", 1, A + 402},
        {"/f-three", 2, A + 404},
        {"/locked/l", 0, A + 300},
        {"/locked/l", 1, A + 310},
        {"/System/Library/CoreServices/s", 0, A + 320},
        {"/System/Library/CoreServices/s", 1, A + 330},
    };
    for (const Place &p : places)
        EXPECT_TRUE(engine_bench::place_extent(out.image, p.path, p.index, p.block, &error))
            << p.path << ": " << error;
    return out;
}

TEST_F(QuickJobs, AnalysisListsFragmentedFilesOutsideTheZoneTable) {
    struct Case {
        bool zone;
        std::vector<std::string> listed;
    } cases[] = {
        // In block order of each file's first extent after its first;
        // extents starting in the zone are passed over, locked and special
        // files never listed.
        {true, {"/b-first-in-zone", "/a-outside", "/f-three"}},
        // Without a zone nothing is passed over.
        {false, {"/a-outside", "/b-first-in-zone", "/c-zone-only", "/d-out-of-zone", "/f-three"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        const AnalysisVolume v = writeAnalysisVolume(dir.path(), c.zone);
        engine->mode = QuickProbe::AnalysisOnly;
        ASSERT_EQ(defragment(v.image), "diskControllerDidFinish:");
        std::vector<std::string> listed;
        for (uint32_t id : engine->processed) {
            std::string path = "<" + std::to_string(id) + ">";
            for (const auto &[p, cnid] : v.cnids)
                if (cnid == id) path = p;
            listed.push_back(path);
        }
        EXPECT_EQ(listed, c.listed);
        // Progress of the analysis: from 0, by tenths of the whole.
        QStringList progress;
        bool analysing = false;
        for (const auto &l : log.lines()) {
            if (l.text.startsWith("diskController:operationText: "))
                analysing = l.text.endsWith("Analyzing");
            else if (analysing && l.text.startsWith("diskController:progress: "))
                progress << l.text.mid(25);
        }
        ASSERT_GE(progress.size(), 2) << progress.join(" ").toStdString();
        EXPECT_EQ(progress.first(), "0.0");
        EXPECT_LE(progress.size(), 11);
        for (int i = 1; i < progress.size(); ++i)
            EXPECT_GE(progress[i].toDouble() - progress[i - 1].toDouble(), 9.95)
                << progress.join(" ").toStdString();
    }
}

// A small journaled volume with one file of each kind a selection may hold.
TEST_F(QuickJobs, FileLoopsPassOverWhatIsNotAFile) {
    const std::string image = dir.path() + "/loop.img";
    hfs_test::BuilderOptions o;
    o.size = 32 << 20;
    o.journal_size = 1 << 20;
    ImageBuilder b(o);
    const uint32_t frag =
        b.add_file(ImageBuilder::kRoot, "frag", hfs_test::pattern(9 * 4096, 1), {2, 3, 4});
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "folder");
    const uint32_t fileInode = b.add_hard_linked_file(
        hfs_test::pattern(5000, 2), {{ImageBuilder::kRoot, "l1"}, {folder, "l2"}});
    const uint32_t folderInode =
        b.add_hard_linked_folder({{ImageBuilder::kRoot, "d1"}, {folder, "d2"}});
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    const engine_bench::Baseline base = engine_bench::take_baseline(image);
    ASSERT_TRUE(base.error.empty()) << base.error;
    const uint32_t journal = cnidOf(base.manifest, "/.journal");
    const uint32_t infoBlock = cnidOf(base.manifest, "/.journal_info_block");
    const std::string pristine = dir.path() + "/loop-pristine.img";
    ASSERT_TRUE(engine_bench::copy_image(image, pristine));

    for (QuickProbe::Mode mode : {QuickProbe::ByID, QuickProbe::ByObject}) {
        SCOPED_TRACE(int(mode));
        ASSERT_TRUE(engine_bench::copy_image(pristine, image));
        engine->mode = mode;
        engine->ids = {0, 99999, folder, journal, infoBlock, folderInode, fileInode, frag};
        LogRecorder processLog;
        ASSERT_EQ(defragment(image), "diskControllerDidFinish:");
        EXPECT_EQ(engine->processed, (std::vector<uint32_t>{fileInode, frag}));
        EXPECT_EQ(processLog.count("Found file ID 0 in list of fragmented files."),
                  mode == QuickProbe::ByID ? 1 : 0);
        const engine_bench::Verdict v =
            engine_bench::verify_image(image, base.manifest, base.tools);
        EXPECT_TRUE(v.ok()) << v.text();
        EXPECT_EQ(engine_bench::fork_contiguous(v.manifest, "/frag"), "");
    }
}

// One fork or attribute of 100 blocks in fragments of 30, 30 and 40, and the
// free runs the engine may see.
TEST_F(QuickJobs, BestFitAfterTheZoneOrAWarningTable) {
    const std::string image = dir.path() + "/fit.img";
    hfs_test::BuilderOptions o;
    o.size = 64 << 20;
    ImageBuilder b(o);
    const std::string hundred = hfs_test::pattern(100 * 4096 - 33, 7);
    const uint32_t data = b.add_file(ImageBuilder::kRoot, "data", hundred, {30, 30, 40});
    const uint32_t rsrc = b.add_file(ImageBuilder::kRoot, "rsrc", "r");
    b.set_resource_fork(rsrc, hundred, {30, 30, 40});
    const uint32_t attr = b.add_file(ImageBuilder::kRoot, "attr", "a");
    b.add_attribute(attr, "big.attr", hundred, true, {30, 30, 40});
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    // The tools judge the first case's image; the acceptance routine asks
    // them about many more runs.
    const engine_bench::Baseline base = engine_bench::take_baseline(image);
    ASSERT_TRUE(base.error.empty()) << base.error;
    engine_bench::VerifyOptions withoutTools;
    withoutTools.tools = false;
    bool first = true;
    const std::string pristine = dir.path() + "/fit-pristine.img";
    ASSERT_TRUE(engine_bench::copy_image(image, pristine));

    using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
    const Runs exact = {{5000, 99}, {6000, 100}, {7000, 101}, {8000, 5000}};
    const Runs longer = {{5000, 99}, {7000, 102}, {8000, 101}, {9000, 5000}};
    const Runs short1 = {{5000, 99}, {6000, 50}};
    struct Case {
        uint32_t cnid;
        Runs runs;
        uint32_t placedAt; // 0: left alone with the warning
        QString warning;
    } cases[] = {
        {data, exact, 6000, {}},
        {data, longer, 8000, {}},
        {data, short1, 0,
         QStringLiteral("Not enough contiguous free space to defragment /data (CNID %1)")
             .arg(data)},
        {rsrc, exact, 6000, {}},
        {rsrc, short1, 0,
         QStringLiteral(
             "Not enough contiguous free space to defragment the resource fork of /rsrc (CNID %1)")
             .arg(rsrc)},
        {attr, exact, 6000, {}},
        {attr, short1, 0,
         QStringLiteral(
             "Not enough contiguous free space to defragment attribute big.attr of /attr (CNID %1)")
             .arg(attr)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cnid);
        SCOPED_TRACE(c.runs.size());
        ASSERT_TRUE(engine_bench::copy_image(pristine, image));
        engine->mode = QuickProbe::ByID;
        engine->ids = {c.cnid};
        engine->onlyRuns = c.runs;
        ASSERT_EQ(defragment(image), "diskControllerDidFinish:");
        const QStringList warnings = lines("diskController:didLog:withLevel: ");
        const engine_bench::Verdict v = engine_bench::verify_image(
            image, base.manifest, base.tools, first ? engine_bench::VerifyOptions() : withoutTools);
        first = false;
        EXPECT_TRUE(v.ok()) << v.text();
        const auto &before = base.manifest.items.at(c.cnid), &after = v.manifest.items.at(c.cnid);
        const auto &forkBefore = c.cnid == data   ? before.data
                                 : c.cnid == rsrc ? before.rsrc
                                                  : before.attributes.at("big.attr");
        const auto &forkAfter = c.cnid == data   ? after.data
                                : c.cnid == rsrc ? after.rsrc
                                                 : after.attributes.at("big.attr");
        if (c.placedAt) {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
            // One extent; an attribute's extents (never merged) one after
            // another.
            ASSERT_EQ(forkAfter.extents.size(), c.cnid == attr ? 3u : 1u);
            uint32_t at = c.placedAt;
            for (const auto &e : forkAfter.extents) {
                EXPECT_EQ(e.startBlock, at);
                at += e.blockCount;
            }
            // Moved fragment by fragment, each once, then merged once (attribute
            // extents are not merged).
            EXPECT_EQ(lines("diskController:defragMovedExtent:fromBlock: ").size(), 3);
            EXPECT_EQ(engine->merges, c.cnid == attr ? 0 : 1);
            // The extent-change callback heard moves and merges only.
            EXPECT_FALSE(engine->kinds.empty());
            for (int k : engine->kinds) EXPECT_TRUE(k == 1 || k == 2 || k == 3) << k;
        } else {
            EXPECT_EQ(warnings, QStringList{QStringLiteral("diskController:didLog:withLevel: 1 ") +
                                            c.warning});
            EXPECT_EQ(forkAfter.extents.size(), 3u);
            EXPECT_TRUE(forkAfter == forkBefore);
            EXPECT_TRUE(lines("diskController:defragMovedExtent:fromBlock: ").isEmpty());
        }
        // Nothing else moved.
        std::vector<std::string> others;
        for (const auto &[cnid, item] : base.manifest.items)
            if (cnid != c.cnid) others.push_back(item.paths.front());
        EXPECT_EQ(engine_bench::extents_unmoved(base.manifest, v.manifest, others), "");
    }
    engine->onlyRuns.clear();
}

// Several moves share a safe point, so what a move gave back is not free
// at once. A file that fits only in the blocks an earlier file left is
// still placed there: when no run is long enough, the waiting moves' safe
// point comes first and the search runs again.
TEST_F(QuickJobs, FileFitsWhereAnEarlierFileWasBeforeItsSafePoint) {
    const std::string image = dir.path() + "/reuse.img";
    hfs_test::BuilderOptions o;
    o.size = 64 << 20;
    ImageBuilder b(o);
    const uint32_t first = b.add_file(ImageBuilder::kRoot, "first",
                                      hfs_test::pattern(100 * 4096 - 5, 3), {30, 30, 40});
    const uint32_t second =
        b.add_file(ImageBuilder::kRoot, "second", hfs_test::pattern(30 * 4096 - 9, 4), {15, 15});
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    const engine_bench::Baseline base = engine_bench::take_baseline(image);
    ASSERT_TRUE(base.error.empty()) << base.error;
    engine->mode = QuickProbe::ByID;
    engine->ids = {first, second};
    // Only the run the first file fits: once it moved in, the second fits
    // nowhere but in the first file's old blocks.
    engine->onlyRuns = {{6000, 100}};
    ASSERT_EQ(defragment(image), "diskControllerDidFinish:");
    engine->onlyRuns.clear();
    EXPECT_TRUE(lines("diskController:didLog:withLevel: ").isEmpty());
    const engine_bench::Verdict v = engine_bench::verify_image(image, base.manifest, base.tools);
    EXPECT_TRUE(v.ok()) << v.text();
    const auto &firstAfter = v.manifest.items.at(first).data;
    ASSERT_EQ(firstAfter.extents.size(), 1u);
    EXPECT_EQ(firstAfter.extents[0].startBlock, 6000u);
    const auto &secondAfter = v.manifest.items.at(second).data;
    ASSERT_EQ(secondAfter.extents.size(), 1u);
    const uint32_t at = secondAfter.extents[0].startBlock;
    bool inOldPlace = false;
    for (const auto &e : base.manifest.items.at(first).data.extents)
        inOldPlace |= at >= e.startBlock && at + 30 <= uint64_t(e.startBlock) + e.blockCount;
    EXPECT_TRUE(inOldPlace) << at;
}

// 2% free: the largest fragmented file fits nowhere. Warnings only, the
// run succeeds, and only files that fit moved, each into one extent.
TEST_F(QuickJobs, TightVolumeWarnsAndMovesOnlyWhatFits) {
    const std::string image = dir.path() + "/tight.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("tight", 1, image, &error)) << error;
    engine_bench::VerifyOptions withoutTools;
    withoutTools.tools = false;
    const engine_bench::Baseline base = engine_bench::take_baseline(image, withoutTools);
    ASSERT_TRUE(base.error.empty()) << base.error;
    engine->mode = QuickProbe::Full;
    ASSERT_EQ(defragment(image), "diskControllerDidFinish:");
    const QStringList logged = lines("diskController:didLog:withLevel: ");
    ASSERT_FALSE(logged.isEmpty());
    for (const QString &l : logged)
        EXPECT_TRUE(l.startsWith("diskController:didLog:withLevel: 1 Not enough contiguous free "
                                 "space to defragment "))
            << l.toStdString();
    const engine_bench::Verdict v =
        engine_bench::verify_image(image, base.manifest, base.tools, withoutTools);
    EXPECT_TRUE(v.ok()) << v.text();
    for (const auto &[cnid, item] : base.manifest.items) {
        const auto &now = v.manifest.items.at(cnid).data;
        if (now.extents.size() == item.data.extents.size() &&
            std::equal(now.extents.begin(), now.extents.end(), item.data.extents.begin(),
                       [](const auto &a, const auto &b) {
                           return a.startBlock == b.startBlock && a.blockCount == b.blockCount;
                       }))
            continue;
        SCOPED_TRACE(item.paths.front());
        EXPECT_GT(item.data.extents.size(), 1u);
        EXPECT_EQ(now.extents.size(), 1u);
    }
}

// An abort while a long copy runs fails that move with code 12: the job
// ends as aborted and the file is as it was.
TEST_F(QuickJobs, AbortInsideACopyEndsTheJobAsAborted) {
    const std::string image = dir.path() + "/abort.img";
    hfs_test::BuilderOptions o;
    o.size = 96 << 20;
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "big", hfs_test::pattern(4200 * 4096 - 7, 2), {2100, 2100});
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;
    const engine_bench::Baseline base = engine_bench::take_baseline(image);
    ASSERT_TRUE(base.error.empty()) << base.error;
    engine->mode = QuickProbe::Full;
    log.setPrinter([&](const DiskControllerMessageLog::Line &line) {
        if (line.text.startsWith("diskControllerWillWriteAt: ")) controller->abort();
    });
    EXPECT_EQ(defragment(image), "diskController:didAbortJob:");
    log.setPrinter(nullptr);
    ASSERT_TRUE(controller->failureError());
    EXPECT_EQ(controller->failureError()->code(), 12);
    EXPECT_TRUE(lines("diskController:defragMovedExtent:fromBlock: ").isEmpty());
    const engine_bench::Verdict v = engine_bench::verify_image(image, base.manifest, base.tools);
    EXPECT_TRUE(v.ok()) << v.text();
    EXPECT_EQ(engine_bench::extents_unmoved(base.manifest, v.manifest, {"/big"}), "");
}

// Jobs that run what the test gives them, on the worker, over a map built
// as the test says: here one that passes over bad attribute records, so
// that the engine's own walk meets them.
class WorkerController : public QVDiskController {
  public:
    ~WorkerController() override { stopWorker(); }
    void runOnWorker(std::function<void()> work) {
        job_ = std::move(work);
        const int before = done_.load();
        readDiskInBackground(services_test::hfsDiskName());
        engine_test::waitUntil([&] { return done_.load() != before; });
        ASSERT_EQ(done_.load(), before + 1);
    }

  protected:
    bool readDiskWithName(const QString *) override {
        if (job_) job_();
        ++done_;
        return true;
    }

  private:
    std::function<void()> job_;
    std::atomic<int> done_{0};
};

class QuickBadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        image = dir.path() + "/bad.img";
        hfs_test::BuilderOptions o;
        o.size = 16 << 20;
        ImageBuilder b(o);
        frag = b.add_file(ImageBuilder::kRoot, "frag", hfs_test::pattern(9 * 4096, 1), {2, 3, 4});
        bad = b.add_file(ImageBuilder::kRoot, "bad", "b");
        b.add_attribute(bad, "m.bad", "BADRECORD-Q9");
        // After the bad record: never reached.
        b.add_attribute(bad, "z.frag", hfs_test::pattern(4 * 4096, 2), true, {2, 2});
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        ASSERT_TRUE(engine_test::corruptInlineAttributeRecord(image, "BADRECORD-Q9"));
        before = manifest();
        ASSERT_TRUE(services_test::openInController(&controller, image, o.size));
        bool ok = false;
        controller.runOnWorker([&] {
            ok = controller.QVDCreadBitmap();
            auto map = controller.diskVolumeHolder()->extentMap();
            ok = ok && map->buildExtentMapWithBitmap(&controller, true, nullptr);
            controller.setExtentMap(map);
        });
        ASSERT_TRUE(ok);
        engine = std::make_shared<QVQuickDefragEngine>(&controller);
    }
    void TearDown() override { services_test::closeInController(&controller); }
    VolumeManifest manifest() {
        engine_bench::OpenImage open(image, "r");
        return open.volume() ? engine_bench::take_manifest(open.volume()) : VolumeManifest();
    }
    // Nothing moved and every byte is where it was.
    void expectUnchanged() {
        services_test::closeInController(&controller);
        const VolumeManifest now = manifest();
        const auto differences = engine_bench::compare_manifests(before, now, true);
        EXPECT_TRUE(differences.empty()) << differences.front();
        EXPECT_FALSE(now.items.empty());
    }

    services_test::MemoryBackendFirst backendFirst;
    ScopedEnvironment temp{"TMPDIR", memoryBackedTemp()};
    hfs_test::TempDir dir;
    std::string image;
    uint32_t frag = 0, bad = 0;
    VolumeManifest before;
    WorkerController controller;
    std::shared_ptr<QVQuickDefragEngine> engine;
};

TEST_F(QuickBadInput, BadAttributeRecordStopsTheRunWithNo) {
    LogRecorder log;
    bool ok = true;
    controller.runOnWorker([&] { ok = engine->defragmentFilesByID({bad, frag}); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.count("Bad record in attributes file - expected HFSPlusAttrForkData, got 32"), 1)
        << log.recorded().join("\n").toStdString();
    ASSERT_TRUE(controller.failureError());
    EXPECT_EQ(controller.failureError()->code(),
              QVDiskController::volumeInconsistentError().code());
    // The loop stopped at the bad file: "/frag" stays fragmented.
    expectUnchanged();
}

TEST_F(QuickBadInput, MapOutOfStepWithTheRecordsMovesNothing) {
    auto entry = controller.extentMap()->extentMapEntryForBlock(
        before.find("/frag")->data.extents[1].startBlock);
    ASSERT_TRUE(entry);
    entry->entry()->fileBlock += 1;
    LogRecorder log;
    bool ok = true;
    controller.runOnWorker([&] { ok = engine->defragmentFilesByID({frag}); });
    entry->entry()->fileBlock -= 1;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.contains("File blocks different (3 != 2)"))
        << log.recorded().join("\n").toStdString();
    EXPECT_EQ(controller.failureInfo().value("NSLocalizedDescription").toString(),
              QStringLiteral("Inconsistency detected between extent map and filesystem.  Please "
                             "check your disk for errors. (Block %1, CNID %2)")
                  .arg(entry->startBlock())
                  .arg(frag));
    expectUnchanged();
}

TEST(QuickEngine, RegisteredAsQuickWithoutOptions) {
    diskBackend();
    QVDiskController controller;
    // The engines hold the controller: they go first.
    QVDefragEngineRegistryScope scope;
    QVRegisterDefragEngines(&controller, false);
    auto quick = QVDefragEngine::engineOfClass<QVQuickDefragEngine>();
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->identifier(), QStringLiteral("Quick"));
    EXPECT_EQ(quick->name(), QStringLiteral("Quick"));
    EXPECT_FALSE(quick->hasPreferencePane());
    EXPECT_FALSE(quick->wantsCatalogInfo());
    EXPECT_TRUE(quick->isOffline());
    bool listed = false;
    const auto all = QVDefragEngine::engines();
    ASSERT_TRUE(all);
    for (const auto &entry : *all)
        listed |= entry.identifier == QStringLiteral("Quick") && entry.instance == quick;
    EXPECT_TRUE(listed);
}

} // namespace
