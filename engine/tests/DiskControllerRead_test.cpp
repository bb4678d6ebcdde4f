// Job 1, the read: open, free-block set, extents, most fragmented files,
// each failure ending the job with its own message.
#include "engine/testing/JobTestSupport.h"

#include "JTApp/JTUserDefaults.h"
#include "bench_volumes.h"
#include "classification/QVClassificationEngine.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVQuickOnlineDefragEngine.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/rbtree.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/memory_backend.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVCompressionInfoComputer.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"
#include "volume_checks.h"
#include "volume_manifest.h"
#include "volume_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace engine_test;

namespace {

// Runs read jobs, and a few defragment jobs, against HFS+ disk images and checks the messages
// sent, the state left in the controller and, in several failure tests, that the image's bytes are
// unchanged. A test builds or damages an image, attaches it under a disk name, runs a job by that
// name, then compares the log with the expected sequence. The log is the controller's delegate and
// is shared by the jobs of one test, so it is cleared between jobs whose messages are checked
// separately. Faults are injected through the controller's hooks (failing map builds, catalog
// lookups) or a log printer that throws or aborts. Two tests also run work on a second thread
// beside the controller's data.
class DiskControllerRead : public ::testing::Test {
  protected:
    // The result of diskBackend() is dropped, so the call is there for its effect and comes before
    // the controller exists. If the final assertion fails, GoogleTest skips the test body but
    // still runs TearDown().
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<JobController>();
        controller->setDelegate(&log);
        controller->setClassifier(benchClassSet());
        ASSERT_TRUE(controller->classifier());
    }
    // Closes the disk the last job left, passing a null name when there is none, and then destroys
    // the controller while the log it reports to is still alive.
    void TearDown() override {
        controller->closeDisk(controller->disk() ? controller->disk()->mediaBSDName() : QString());
        controller.reset();
    }

    // Reads the image and checks what every good read shows.
    void readAndCheck(const std::string &image, bool mounted) {
        // Callers run this in a loop, so messages of the previous image must go before the exact
        // comparison below.
        log.clear();
        // Extents are checked through extentCount() further down, so their separate lines are not
        // needed.
        log.keepExtentLines = false;
        const QString name = attachImage(image, mounted, &log);
        // A fatal assertion leaves this helper only, not the calling test; callers that look at
        // the controller afterwards therefore assert on what they fetch.
        ASSERT_FALSE(name.isEmpty());
        runRead(*controller, name);
        // The whole sequence must match, in order and with nothing extra. The statistics message
        // comes twice inside the bitmap step, and the compile pair belongs here because the class
        // set from SetUp() has to be compiled for these volumes.
        QStringList expected{"diskControllerWillOpenDisk:",
                             "diskControllerDidOpenDisk:",
                             "diskControllerWillReadBitmap:",
                             "diskControllerUpdatedStatistics:",
                             "diskControllerUpdatedStatistics:",
                             "diskControllerDidReadBitmap:",
                             "diskControllerWillCompileClassifier:",
                             "diskControllerDidCompileClassifier:",
                             "diskControllerWillReadExtents:",
                             "diskControllerDidReadExtents:",
                             "diskControllerWillFindMostFragmented:",
                             "diskControllerDidFindMostFragmented:",
                             "diskControllerDidFinish:"};
        ASSERT_EQ(mainMessages(log).join("\n").toStdString(), expected.join("\n").toStdString())
            << controller->failureString().toStdString();

        // One extent message per map entry; the entries and the free set
        // cover every block once.
        auto map = controller->extentMap();
        ASSERT_TRUE(map);
        tree_bitmap *free = controller->bitmap();
        ASSERT_TRUE(free);
        // The sum starts with the free blocks and gains the length of each map entry. With 100
        // blocks, 30 of them free, entries of 50 and 20 blocks give 30 + 50 + 20 = 100.
        uint64_t entries = 0, covered = tb_count_set_bits(free, tb_range_make(0, 0xFFFFFFFF));
        // The iterator starts before the first entry, so moveToNext() has to succeed before an
        // entry is read; a null iterator counts as an empty map.
        for (auto it = map->inOrderIterator(); it && it->moveToNext();) {
            ++entries;
            covered += it->blockCount();
            // The sum alone would miss an entry lying on free blocks if a gap of the same size
            // made up for it, so each entry is also held against the free set.
            EXPECT_EQ(tb_count_set_bits(free, tb_range_make(it->startBlock(), it->blockCount())),
                      0u)
                << "entry at " << it->startBlock() << " overlaps the free set";
        }
        EXPECT_EQ(uint64_t(log.extentCount()), entries);
        EXPECT_EQ(covered, uint64_t(controller->totalBlocks()));
        HFSVolume *v = controller->volumeHolder()->hfsVolume();
        ASSERT_TRUE(v);
        // These compare the controller's totals with what the library reports for the open volume,
        // which a successful read leaves open.
        EXPECT_EQ(controller->totalBlocks(), hfs_total_blocks(v));
        EXPECT_EQ(controller->freeBlocks(), hfs_free_blocks(v));
        EXPECT_EQ(controller->usedBlocks() + controller->freeBlocks(), controller->totalBlocks());
        // The statistics are the verifier's.
        const engine_bench::VolumeStats stats =
            engine_bench::volume_stats(v, engine_bench::take_manifest(v));
        EXPECT_EQ(controller->freeSpaceFragments(), stats.free_runs);
        EXPECT_EQ(controller->largestFreeSpace(), stats.largest_free_run);
        EXPECT_EQ(controller->freeBlocks(), stats.free_blocks);
        // The file ID is required in each row, but the name is optional: a file whose catalog
        // object was not found has neither name nor path. A row that has a name must also have a
        // path.
        for (const QVariant &item : controller->mostFragmented()) {
            QVariantMap m = item.toMap();
            EXPECT_TRUE(m.contains("fileID"));
            if (m.contains("filename")) {
                EXPECT_FALSE(m.value("path").toString().isEmpty());
            }
        }
    }

    // Declared before the controller because members are destroyed in reverse order: the
    // controller holds this object's address as its delegate.
    DiskControllerMessageLog log;
    std::unique_ptr<JobController> controller;
};

TEST_F(DiskControllerRead, EveryFixtureImage) {
    for (const std::string &fixture : hfs_test::fixture_names()) {
        SCOPED_TRACE(fixture);
        hfs_test::FixtureImage image(fixture);
        ASSERT_TRUE(image.ok()) << image.error();
        readAndCheck(image.path(), false);
    }
}

TEST_F(DiskControllerRead, EveryBenchVolumeMountedOrNot) {
    hfs_test::TempDir dir;
    // Flips after each volume, so the first is read unmounted, the second mounted and so on. Both
    // states must give the same message sequence, and which one a volume gets depends on its place
    // in the name list.
    bool mounted = false;
    for (const std::string &name : engine_bench::bench_volume_names()) {
        SCOPED_TRACE(name);
        const std::string image = dir.path() + "/" + name + ".img";
        std::string error;
        ASSERT_TRUE(engine_bench::write_bench_volume(name, 7, image, &error)) << error;
        readAndCheck(image, mounted);
        mounted = !mounted;
    }
}

TEST_F(DiskControllerRead, MostFragmentedNamesSpecialFiles) {
    auto &defaults = JTUserDefaults::standardUserDefaults();
    // Must be set before the read, because the list is made during the job. The defaults object is
    // shared by the process, so the key is removed at the end to keep it from reaching other
    // tests.
    defaults.setIntegerForKey(40, QStringLiteral("numFragmentedFilesToList"));
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/aged.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("aged", 3, image, &error)) << error;
    readAndCheck(image, false);
    auto list = controller->mostFragmented();
    ASSERT_FALSE(list.isEmpty());
    for (const QVariant &item : list) {
        QVariantMap m = item.toMap();
        const uint32_t id = m.value("fileID").toUInt();
        // HFS+ reserves catalog IDs below 16 for the root folder and its own files; user files
        // start at 16. A reserved ID may lack a path, but if it has one it must be the fixed text,
        // while an ID from 16 up must have an absolute path.
        if (id < 16 && m.contains("path")) {
            EXPECT_EQ(m.value("path").toString(), "Special File");
        } else if (id >= 16) {
            EXPECT_TRUE(m.value("path").toString().startsWith('/')) << id;
        }
        // Stricter than readAndCheck(), which accepts rows without a name: on this volume each
        // listed file must have one.
        EXPECT_FALSE(m.value("filename").toString().isEmpty());
    }
    defaults.removeObjectForKey(QStringLiteral("numFragmentedFilesToList"));
}

// "Fragmented" has one rule for the tools and the window: a file whose data
// or resource fork lies in more than one extent. An attribute's fork is no
// file's fork, and a hard-linked file counts once. The driver's summary
// (korvanectl's count) and the window's statistics agree on a small volume.
TEST_F(DiskControllerRead, TheToolsAndTheWindowCountFragmentedFilesAlike) {
    hfs_test::BuilderOptions o;
    o.size = 4 << 20;
    o.layout_seed = 3;
    o.max_gap = 2;
    hfs_test::ImageBuilder b(o);
    using hfs_test::ImageBuilder;
    // Six files result: whole, split, rsrc, attr, the hard-linked one and many. Three are
    // fragmented: split (8000 bytes, two 4096-byte blocks placed as 1 + 1), rsrc (a 12000-byte
    // resource fork, three blocks placed as 1 + 2) and many. For attr only the attribute's own
    // fork is split, which does not count.
    b.add_file(ImageBuilder::kRoot, "whole", hfs_test::pattern(8000, 1));
    b.add_file(ImageBuilder::kRoot, "split", hfs_test::pattern(8000, 2), {1, 1});
    const uint32_t rsrc = b.add_file(ImageBuilder::kRoot, "rsrc", hfs_test::pattern(100, 3));
    b.set_resource_fork(rsrc, hfs_test::pattern(12000, 4), {1, 2});
    const uint32_t attr = b.add_file(ImageBuilder::kRoot, "attr", hfs_test::pattern(100, 5));
    b.add_attribute(attr, "com.example.big", hfs_test::pattern(8000, 6), true, {1, 1});
    // One file under two names. Counting names instead of files would make the total seven.
    b.add_hard_linked_file(hfs_test::pattern(100, 7),
                           {{ImageBuilder::kRoot, "one"}, {ImageBuilder::kRoot, "two"}});
    // Nine single-block extents are one more than the eight that fit in an HFS+ catalog record, so
    // the last one lives in the extents overflow file. The file must still count once.
    b.add_file(ImageBuilder::kRoot, "many", hfs_test::pattern(9 * 4096, 8),
               std::vector<uint32_t>(9, 1));
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(b.write(image, &error)) << error;

    // The driver runs as a separate process and is waited for before this process attaches the
    // same image.
    const std::string command = std::string(DC_DRIVER) + " --image " + image + " --job read";
    FILE *driver = popen(command.c_str(), "r");
    ASSERT_TRUE(driver);
    std::string summary, all;
    char line[4096];
    // Reads to the end of the output, so the driver is not cut off while writing and the complete
    // text is there for a failure message.
    while (fgets(line, sizeof line, driver)) {
        all += line;
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test. The line keeps its newline, hence the newline in the expected text.
        if (std::string(line).rfind("fragmented files: ", 0) == 0) summary = line;
    }
    ASSERT_EQ(pclose(driver), 0) << all;
    // A read job moves nothing, so the counts before and after are equal.
    EXPECT_EQ(summary, "fragmented files: 3 of 6 before, 3 after\n") << all;

    readAndCheck(image, false);
    const std::shared_ptr<QVHFSExtentMap> map = controller->extentMap();
    ASSERT_TRUE(map);
    // Must equal the driver's 3, now counted from the extent map made in this process.
    EXPECT_EQ(map->fragmentedFileCount(), 3u);
}

TEST_F(DiskControllerRead, RetriesOnlyWhileAMountedVolumeChanges) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    // On an unmounted volume the first failure is final. On a mounted one a build is repeated
    // while the hash differs from the one before: 5, 6, 7 uses up three builds and reports a
    // changing volume, while 5, 5 stops at the second because nothing changed. A hash of 0 ends
    // the job at once.
    struct Case {
        bool mounted;
        // One value for each build that is to fail, in order. Builds beyond the end of the list
        // succeed, so 5, 6 fails twice and the third build gives a map.
        std::vector<uint32_t> hashes;
        // Map builds expected in total, the successful one included.
        int builds;
        // Start of the expected failure text. The number in "scripted failure" counts from 0, so 1
        // shows that the second build's error is the one reported.
        QString text;
    } cases[] = {
        {false, {5, 6, 7}, 1, "Unable to read extents; failure reason was:\n\nscripted failure 0"},
        {true,
         {5, 6, 7},
         3,
         "Unable to read consistent data from the volume because the volume "
         "is changing too much."},
        {true, {5, 5}, 2, "Unable to read extents; failure reason was:\n\nscripted failure 1"},
        {true, {0}, 1, "Unable to read extents; failure reason was:\n\nscripted failure 0"},
        {true, {5, 6}, 3, ""}, // the third build succeeds
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.builds);
        log.clear();
        // Attached again for each case because the mounted state is given at attach time.
        const QString name = attachImage(image, c.mounted, &log);
        controller->failingHashes = c.hashes;
        // The counter belongs to the controller and would otherwise carry on from the previous
        // case.
        controller->builds = 0;
        runRead(*controller, name);
        EXPECT_EQ(controller->builds.load(), c.builds);
        // A case without failure text is one that recovers; it has no error to examine.
        if (c.text.isEmpty()) {
            EXPECT_EQ(mainMessages(log).last(), "diskControllerDidFinish:");
            continue;
        }
        EXPECT_EQ(mainMessages(log).last(), "diskControllerFailedToReadExtents:");
        EXPECT_EQ(log.count("diskControllerDidFinish:"), 0);
        EXPECT_TRUE(controller->weFailed());
        EXPECT_TRUE(controller->failureString().startsWith(c.text))
            << controller->failureString().toStdString();
        EXPECT_EQ(controller->failureInfo().value("Failed Operation").toString(), "Read Extents");
        // A failed read must not leave the map of an earlier or partial build behind.
        EXPECT_FALSE(controller->extentMap());
    }
    controller->failingHashes.clear();
}

TEST_F(DiskControllerRead, ClassSetCompiledOnlyWhenItMustBe) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    auto names = nameOnlyClassSet();
    ASSERT_TRUE(names);
    // Replaces the set from SetUp(), which readAndCheck() expects to be compiled on each read.
    controller->setClassifier(names);
    const QString disk = attachImage(image, false, &log);
    runRead(*controller, disk);
    ASSERT_EQ(log.count("diskControllerDidFinish:"), 1);
    // Can be asked only after the first read, since it needs the volume that read opened. If the
    // set depends on the volume anyway, the second read has to compile again and there is nothing
    // to test.
    if (names->needsRecompileForVolume(controller->volumeHolder().get()))
        GTEST_SKIP() << "the built-in rules make every class set volume-specific";
    log.clear();
    // Same disk and same class set as before: the job must skip the compile step, with neither of
    // its messages, and still finish.
    runRead(*controller, disk);
    EXPECT_EQ(log.count("diskControllerWillCompileClassifier:"), 0);
    EXPECT_EQ(log.count("diskControllerDidCompileClassifier:"), 0);
    EXPECT_EQ(log.count("diskControllerDidFinish:"), 1);
}

// A class set that cannot be compiled for the volume: code 6, the read ends
// with the compilation's Failed message, and a defragment job fails.
TEST_F(DiskControllerRead, AFailedClassSetCompilationIsCodeSix) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    // The set is created without complaint and fails only when a job compiles it for a volume.
    // HFS+ creator codes are four bytes long and this one has three characters.
    auto bad = classSetWithRules("class \"Bad\"\n{\n    match files where creator = \"abc\"\n}\n");
    ASSERT_TRUE(bad);
    controller->setClassifier(bad);
    const QString name = attachImage(image, false, &log);
    // Used after the read and again after the defragment job, which must both leave the same
    // error. The fatal assertion inside returns from the lambda only.
    auto expectCodeSix = [&] {
        auto e = controller->failureError();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain(), "QVDCErrorDomain");
        EXPECT_EQ(e->code(), 6);
        EXPECT_TRUE(
            e->localizedDescription().startsWith("Class set compilation failed; HFS errors:\n\n"))
            << e->localizedDescription().toStdString();
        EXPECT_EQ(e->userInfo().value("Failed Operation").toString(), "Compile Class Set");
        EXPECT_TRUE(controller->weFailed());
    };
    runRead(*controller, name);
    // Compared as a complete list, which also proves that the extent step never began and that no
    // finish message followed the failure.
    EXPECT_EQ(mainMessages(log),
              (QStringList{"diskControllerWillOpenDisk:", "diskControllerDidOpenDisk:",
                           "diskControllerWillReadBitmap:", "diskControllerUpdatedStatistics:",
                           "diskControllerUpdatedStatistics:", "diskControllerDidReadBitmap:",
                           "diskControllerWillCompileClassifier:",
                           "diskControllerFailedToCompileClassifier:"}));
    expectCodeSix();

    log.clear();
    // A defragment job goes through the same compile step first. It reports the step's failure
    // once, never reaches the extents, and then adds the failure message of the job itself.
    runDefragment(*controller, name);
    const QStringList messages = mainMessages(log);
    EXPECT_EQ(messages.count("diskControllerFailedToCompileClassifier:"), 1);
    EXPECT_EQ(messages.count("diskControllerWillReadExtents:"), 0);
    EXPECT_EQ(messages.count("diskControllerWillDefragment:"), 0);
    EXPECT_EQ(messages.count("diskControllerDidFinish:"), 0);
    EXPECT_EQ(messages.last(), "diskControllerDefragmentationDidFail:");
    expectCodeSix();
}

// Each read or defragment job starts a new compression summary on the open
// volume; it reports on its own thread with the sums of the library's
// per-file reader.
TEST_F(DiskControllerRead, JobsStartTheCompressionSummary) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/c.img";
    std::vector<uint32_t> compressed;
    {
        hfs_test::BuilderOptions o;
        o.size = 16 << 20;
        hfs_test::ImageBuilder b(o);
        // Files 0 and 2 hold 900 bytes, files 1 and 3 hold 70000, which is more than the
        // 65536-byte chunk of HFS+ compression and so takes two chunks.
        for (int i = 0; i < 4; i++)
            compressed.push_back(
                b.add_compressed_file(hfs_test::ImageBuilder::kRoot, "c" + std::to_string(i),
                                      std::string(i % 2 ? 70000 : 900, char('a' + i)), i % 2 == 1));
        // An uncompressed file that must add nothing to the summary; its ID is not in the list the
        // expected sums are made from.
        b.add_file(hfs_test::ImageBuilder::kRoot, "plain", "text");
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
    }
    // The expected sums come from the library's reader for single files, not from the sizes given
    // to the builder. The holder is local to the block, so this handle on the volume is gone
    // before the controller opens the image.
    uint64_t uncompressed = 0, overhead = 0;
    {
        std::string error;
        auto holder = openHolder(image, "r", &error);
        ASSERT_TRUE(holder) << error;
        for (uint32_t cnid : compressed) {
            uint64_t u = 0, o = 0;
            ASSERT_EQ(hfs_compressed_size(holder->hfsVolume(), cnid, &u, &o), 0);
            uncompressed += u;
            overhead += o;
        }
    }
    // With a sum of zero, a summary that found no files at all would pass the comparisons below.
    ASSERT_GT(uncompressed, 0u);
    // Filters by thread because the job sends the same statistics message itself while reading the
    // bitmap.
    auto summaryReports = [&] {
        int n = 0;
        for (const auto &line : log.lines())
            n += line.thread == kCompressionThread &&
                 line.text.startsWith("diskControllerUpdatedStatistics:");
        return n;
    };
    // Returns the count after the wait, so the caller's comparison with 1 fails both when no
    // report came in time and when there was more than one.
    auto waitForReport = [&] {
        waitUntil([&] { return summaryReports() > 0; });
        return summaryReports();
    };
    // The scan's thread lets go of the volume just after its message.
    auto stops = [](const std::shared_ptr<QVCompressionInfoComputer> &c) {
        return waitUntil([&] { return !c->running(); });
    };

    const QString name = attachImage(image, false, &log);
    // The summary is started by a job; attaching a disk does not create one.
    EXPECT_FALSE(controller->compressionInfoComputer());
    runRead(*controller, name);
    ASSERT_EQ(log.count("diskControllerDidFinish:"), 1);
    auto first = controller->compressionInfoComputer();
    ASSERT_TRUE(first);
    // The report is awaited first, then the end of the thread, and only then are the sums read.
    ASSERT_EQ(waitForReport(), 1);
    EXPECT_TRUE(stops(first));
    EXPECT_FALSE(first->encounteredError());
    EXPECT_EQ(first->uncompressedSize(), uncompressed);
    EXPECT_EQ(first->overhead(), overhead);

    // The next job replaces it; the volume closes at the job's end, so its
    // summary has ended (told or stopped) by then.
    log.clear();
    runDefragment(*controller, name);
    EXPECT_EQ(mainMessages(log).last(), "diskControllerDidFinish:");
    auto second = controller->compressionInfoComputer();
    ASSERT_TRUE(second);
    // The first object is still held here, so its address cannot have been reused and different
    // pointers really mean a new summary.
    EXPECT_NE(second, first);
    EXPECT_TRUE(stops(second));
    // Zero reports is allowed: the job may close the volume before the scan is through. The sums
    // are complete only if the scan reported, hence the condition on the next check.
    EXPECT_LE(summaryReports(), 1);
    if (summaryReports() == 1) {
        EXPECT_EQ(second->uncompressedSize(), uncompressed);
    }
}

// The on-line engines' refresh after each file drops the volume's cache and
// the extents and catalog trees' buffers while the job's compression
// summary reads the attributes tree on its own thread. Many attribute
// records make a scan last; each round overlaps one scan with refreshes
// (ThreadSanitizer, a loaded machine), and the sums stay whole.
TEST_F(DiskControllerRead, OnLineRefreshesBesideTheCompressionSummary) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/r.img";
    {
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        hfs_test::ImageBuilder b(o);
        // Six blocks in three extents of two give the refresh several runs to release and claim
        // again.
        b.add_file(hfs_test::ImageBuilder::kRoot, "a", hfs_test::pattern(6 * 4096, 1), {2, 2, 2});
        for (int i = 0; i < 4; i++)
            b.add_compressed_file(hfs_test::ImageBuilder::kRoot, "z" + std::to_string(i),
                                  std::string(900, char('a' + i)));
        const uint32_t tagged = b.add_file(hfs_test::ImageBuilder::kRoot, "tagged", "x");
        // 400 attributes of 1200 bytes put about 480000 bytes into the attributes tree, to keep
        // the scan busy while refreshes run.
        for (int i = 0; i < 400; i++)
            b.add_attribute(tagged, "user.n" + std::to_string(i),
                            std::string(1200, char('a' + i % 26)));
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
    }
    const QString name = attachImage(image, false, &log);
    runRead(*controller, name);
    ASSERT_EQ(log.count("diskControllerDidFinish:"), 1);
    auto file = controller->diskVolumeHolder()->catalog()->catalogObjectForPath("/a");
    ASSERT_TRUE(file);
    // No defragment job runs here; the test calls the engine's refresh directly from its own
    // thread.
    QVQuickOnlineDefragEngine engine(controller.get());
    auto first = controller->compressionInfoComputer();
    ASSERT_TRUE(first);
    // The summary started by the read must be over before the rounds begin. It also gives the
    // undisturbed result, 4 files of 900 bytes, that the later rounds have to match.
    ASSERT_TRUE(waitUntil([&] { return !first->running(); }));
    EXPECT_EQ(first->uncompressedSize(), 4u * 900);
    int overlapped = 0;
    for (int round = 0; round < 12; round++) {
        controller->restartCompressionSummary();
        auto summary = controller->compressionInfoComputer();
        int refreshes = 0;
        // Ends with the scan or after 100 refreshes, whichever comes first, so a slow scan cannot
        // hold a round here for long.
        while (summary->running() && refreshes < 100) {
            engine.refreshExtentsFor(file);
            refreshes++;
        }
        // Adds 1 if at least two refreshes ran. The second starts only if the scan was still
        // running after the first returned, so that first refresh lay wholly within the scan; a
        // single one might have outlasted it.
        overlapped += refreshes > 1;
        ASSERT_TRUE(waitUntil([&] { return !summary->running(); }));
        EXPECT_FALSE(summary->encounteredError());
        EXPECT_EQ(summary->uncompressedSize(), 4u * 900);
    }
    // A scan may be over before a round gets two refreshes in, so one overlapping round out of
    // twelve is enough. With none, the test would have shown nothing about the two threads.
    EXPECT_GT(overlapped, 0);
    // The file's extents are where they were: each refresh released and
    // claimed the same runs.
    EXPECT_EQ(controller->extentMap()->checkMap().toStdString(), "");
}

// Optimize's layout sort reads entries of the map that no iterator stands
// on, while the window's walks store a changed drawing parity in entries
// under the write lock (here every entry's, round after round): the sort
// reads them under the read lock (ThreadSanitizer), and its order is the
// same every time.
TEST_F(DiskControllerRead, TheLayoutSortBesideTheWindowsParityStores) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    {
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        hfs_test::ImageBuilder b(o);
        // 40 files of three separate blocks give 120 entries. The volume's own files add more,
        // which is why the size check below asks for more than 120.
        for (int i = 0; i < 40; i++)
            b.add_file(hfs_test::ImageBuilder::kRoot, "f" + std::to_string(i),
                       hfs_test::pattern(3 * 4096, uint32_t(i)), {1, 1, 1});
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
    }
    runRead(*controller, attachImage(image, false, &log));
    auto map = controller->extentMap();
    ASSERT_TRUE(map && map->tree());
    // Holds plain pointers; the local map reference and the controller keep the objects alive for
    // as long as the context is used.
    QVAdvancedDefragEngine::LayoutSortContext context{controller->classifier().get(), true,
                                                      map.get(), controller.get()};
    // The reference order, taken before the second thread starts.
    const std::vector<extentMapEntry *> first =
        QVAdvancedDefragEngine::sortedLayoutEntries(context, nullptr);
    // This fatal assertion has to stay ahead of the thread: returning from the test with an
    // unjoined std::thread would terminate the process.
    ASSERT_GT(first.size(), 120u);
    std::atomic<bool> stop{false};
    // Stands in for the window. It captures locals by reference, so it must be joined before they
    // go out of scope.
    std::thread window([&] {
        while (!stop) {
            // The lock is static, one for all maps, and is held for the whole walk, so the tree
            // cannot change between rbtree_first() and the last rbtree_next().
            QVHFSExtentMap::writeLock();
            for (void *p = rbtree_first(map->tree()); p; p = rbtree_next(map->tree(), p)) {
                QVHFSExtentMapObject o(map.get(), static_cast<extentMapEntry *>(p));
                // Inverting the value makes sure that each pass really stores a change in each
                // entry; setting a fixed parity would change nothing after the first pass.
                o.setOddIndex(!o.isOddIndex());
            }
            QVHFSExtentMap::unlock();
            // Done after unlocking, to give the sorting thread a chance to take the lock.
            std::this_thread::yield();
        }
    });
    // Compares entry pointers, so the same entries must come back in the same order. The check is
    // non-fatal on purpose: the loop always reaches the join below.
    for (int round = 0; round < 50; ++round)
        EXPECT_EQ(QVAdvancedDefragEngine::sortedLayoutEntries(context, nullptr), first);
    stop = true;
    window.join();
}

TEST_F(DiskControllerRead, OpenFailures) {
    hfs_test::TempDir dir;
    // A device nobody opens for the controller: the raw device is missing.
    {
        log.clear();
        const std::string image = dir.path() + "/v.img";
        std::string error;
        ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
        const QString name = attachImage(image, false, nullptr);
        runRead(*controller, name);
        EXPECT_EQ(mainMessages(log),
                  (QStringList{"diskControllerWillOpenDisk:", "diskControllerFailedToOpenDisk:"}));
        auto e = controller->failureError();
        ASSERT_TRUE(e);
        // The garbage volume further down has code 11 too; the description and the user info tell
        // a missing device from an unreadable volume.
        EXPECT_EQ(e->code(), 11);
        const QString raw = controller->disk()->rawDiskDeviceName();
        EXPECT_EQ(e->localizedDescription(),
                  QStringLiteral("Unable to open \"%1\" for reading: (2) No such file or directory")
                      .arg(raw));
        EXPECT_EQ(e->userInfo().value("Failed Operation").toString(), "Open");
        // 2 is ENOENT, the same number as in the description.
        EXPECT_EQ(e->userInfo().value("System Error Code").toInt(), 2);
        EXPECT_EQ(e->userInfo().value("Device Name").toString(), raw);
        // toBool() gives false for an absent key as well, so this holds whether the key is missing
        // or stored as false.
        EXPECT_EQ(e->userInfo().value("QVDCErrorForWritingKey").toBool(), false);
    }
    // Garbage where an HFS+ volume should be.
    {
        log.clear();
        const std::string image = dir.path() + "/garbage.img";
        // The HFS+ volume header begins at byte 1024. Only its two signature bytes are right, so a
        // check of the signature alone would accept this image.
        std::string bytes(1 << 20, '\x5a');
        bytes[1024] = 'H';
        bytes[1025] = '+';
        writeImage(image, bytes);
        const QString name = attachImage(image, false, &log);
        // The volume kind is set by hand so that the job goes as far as opening the volume and
        // fails there with HFS errors. A disk of another kind ends earlier, as the next block
        // shows.
        diskBackend()->set_value(name.toStdString(), diskarb::kDADiskDescriptionVolumeKindKey,
                                 std::string("hfs"));
        runRead(*controller, name);
        EXPECT_EQ(mainMessages(log),
                  (QStringList{"diskControllerWillOpenDisk:", "diskControllerFailedToOpenDisk:"}));
        auto e = controller->failureError();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), 11);
        EXPECT_TRUE(e->localizedDescription().startsWith("Unable to open volume; HFS errors:\n\n"));
        EXPECT_FALSE(e->userInfo().value("HFS Error Info").toString().isEmpty());
        EXPECT_EQ(readImage(image), bytes); // nothing written
    }
    // Not an HFS+ kind at all: the failure message without an error.
    {
        log.clear();
        const std::string image = dir.path() + "/other.img";
        writeImage(image, std::string(1 << 20, '\0'));
        const QString name = attachImage(image, false, &log);
        // This is the last block, so skipping here drops no other check of the test.
        if (name.isEmpty()) GTEST_SKIP() << "the back end does not attach an empty image";
        runRead(*controller, name);
        EXPECT_EQ(mainMessages(log),
                  (QStringList{"diskControllerWillOpenDisk:", "diskControllerFailedToOpenDisk:"}));
        // The previous block left an error in the same controller, so this also shows that a new
        // job does not keep the old one.
        EXPECT_FALSE(controller->failureError());
    }
}

// An allocation file too short for its bitmap, whose blocks cannot hold it
// either: the library refuses the volume; nothing is written.
TEST_F(DiskControllerRead, AllocationFileShorterThanItsBitmapFailsCleanly) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/short.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    // Volume header at 1024: the allocation file's fork data at 0x70
    // (logical size, clump size, total blocks, then the extents).
    std::string bytes = readImage(image);
    // Clears the eight-byte big-endian logical size; setting its last byte then makes it 16. At
    // one bit per block, 16 bytes describe only 128 blocks.
    for (int i = 0; i < 8; ++i) bytes[1024 + 0x70 + i] = 0;
    bytes[1024 + 0x70 + 7] = 16;
    // Offset 12 follows the eight-byte logical size and the four-byte clump size.
    putBE32(&bytes, 1024 + 0x70 + 12, 0); // no blocks
    writeImage(image, bytes);
    const QString name = attachImage(image, false, &log);
    runRead(*controller, name);
    EXPECT_EQ(mainMessages(log).last(), "diskControllerFailedToOpenDisk:");
    EXPECT_EQ(log.count("diskControllerDidFinish:"), 0);
    EXPECT_EQ(readImage(image), bytes);
}

// A truncated image: the read ends with a Failed message and no DidFinish,
// and not a byte of the image changes.
TEST_F(DiskControllerRead, TruncatedImageFailsCleanlyWithoutWriting) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/truncated.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    std::string bytes = readImage(image);
    // The volume header lies near the start and survives, still describing the full-size volume.
    bytes.resize(bytes.size() / 2);
    writeImage(image, bytes);
    const QString name = attachImage(image, false, &log);
    ASSERT_FALSE(name.isEmpty());
    runRead(*controller, name);
    const QStringList messages = mainMessages(log);
    ASSERT_FALSE(messages.isEmpty());
    // Any step's failure message will do, because the step that first touches the missing half
    // depends on the volume's layout.
    EXPECT_TRUE(messages.last().startsWith("diskControllerFailedTo"))
        << messages.join(", ").toStdString();
    EXPECT_EQ(log.count("diskControllerDidFinish:"), 0);
    // Closed before the comparison so that a write made while closing would be noticed too.
    controller->closeDisk(name);
    EXPECT_EQ(readImage(image), bytes);
}

// The catalog's first leaf overwritten with garbage: the scan passes over a
// node it cannot read, so the records it held are missing. A read and an
// off-line defragment job both fail reading the extents, and the read
// writes nothing.
TEST_F(DiskControllerRead, GarbageCatalogLeafFailsCleanly) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/leaf.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    std::string bytes = readImage(image);
    // The cast to uint8_t matters where char is signed: without it a byte such as 0x80 would be
    // sign-extended and spoil the upper bits. The bytes 0x12 0x80 give 0x1280.
    auto be16 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 8 | uint8_t(bytes[at + 1]);
    };
    auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
    // The volume header at 1024: block size at 0x28, the catalog's fork data
    // at 0x110 (its first extent at 0x120); the B-tree header record after
    // the node descriptor: first leaf at 10, node size at 18.
    const uint64_t blockSize = be32(1024 + 0x28);
    // Start block times block size gives the catalog's byte offset in the image. blockSize is 64
    // bits wide, so the product does not wrap at 4 GB.
    const uint64_t catalog = be32(1024 + 0x120) * blockSize;
    // The second word of an extent is its block count, so this is the length in bytes of the
    // catalog's first extent.
    const uint64_t inFirstExtent = be32(1024 + 0x124) * blockSize;
    // 14 is the size of the B-tree node descriptor that precedes the header record.
    const uint32_t nodeSize = be16(catalog + 14 + 18);
    // A node number times the node size is an offset within the catalog file: with 8192-byte
    // nodes, node 1 starts at 8192. The catalog's own offset is added when the bytes are accessed.
    const uint64_t leaf = uint64_t(be32(catalog + 14 + 10)) * nodeSize;
    // Adding file offsets to the catalog's start is right only inside its first extent; beyond
    // that the bytes would belong to something else.
    ASSERT_LT(leaf + nodeSize, inFirstExtent);
    // Byte 8 of a node descriptor is the node's kind, and a leaf is -1, stored as 0xFF. This
    // confirms the offsets before anything is overwritten.
    ASSERT_EQ(uint8_t(bytes[catalog + leaf + 8]), 0xFF) << "not a leaf node";
    std::fill_n(bytes.begin() + int64_t(catalog + leaf), nodeSize, '\x5a');
    writeImage(image, bytes);

    const QString name = attachImage(image, false, &log);
    runRead(*controller, name);
    QStringList messages = mainMessages(log);
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last(), "diskControllerFailedToReadExtents:")
        << messages.join(", ").toStdString();
    EXPECT_EQ(log.count("diskControllerDidFinish:"), 0);
    // The unreadable node is not reported as such. The loss is noticed because too few file
    // records turned up.
    EXPECT_TRUE(controller->failureString().contains("fewer catalog file records"))
        << controller->failureString().toStdString();
    EXPECT_FALSE(controller->extentMap());
    controller->closeDisk(name);
    EXPECT_EQ(readImage(image), bytes);

    log.clear();
    // The disk is still attached under the same name, so a new job can open it again after
    // closeDisk(). The image was compared before this job.
    runDefragment(*controller, name);
    messages = mainMessages(log);
    EXPECT_EQ(messages.count("diskControllerFailedToReadExtents:"), 1);
    EXPECT_EQ(messages.count("diskControllerWillDefragment:"), 0);
    EXPECT_EQ(messages.last(), "diskControllerDefragmentationDidFail:");
}

// The most fragmented files whose catalog object has no name or no path,
// or is not found at all.
TEST_F(DiskControllerRead, MostFragmentedWithoutNameOrPath) {
    // Overrides only the kind and the data fork's size and hands the base class a null pointer, so
    // name and path are whatever the base gives for an object without one.
    class Nameless : public QVCatalogObject {
      public:
        explicit Nameless(int kind) : QVCatalogObject(nullptr), kind_(kind) {}
        int kind() const override { return kind_; }
        // An arbitrary size that the rows below must show, proving that they were made from these
        // objects.
        uint64_t dataForkSize() const override { return 77; }

      private:
        int kind_;
    };
    auto &defaults = JTUserDefaults::standardUserDefaults();
    defaults.setIntegerForKey(8, QStringLiteral("numFragmentedFilesToList"));
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/aged.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("aged", 3, image, &error)) << error;
    // The first three lookups: not found, a file and a system file without
    // name or path; the rest as the volume has them.
    int lookups = 0;
    // Counts calls instead of looking at the ID, which relies on one lookup per listed file in
    // list order: calls 0, 1 and 2 become rows 0, 1 and 2.
    controller->catalogObjects = [&](uint32_t cnid) -> QVCatalogObjectRef {
        switch (lookups++) {
        case 0:
            return nullptr;
        case 1:
            return std::make_shared<Nameless>(QVCatalogObjectKindRecord);
        case 2:
            return std::make_shared<Nameless>(QVCatalogObjectKindSystemFile);
        default:
            return controller->volumeHolder()->catalog()->catalogObjectForCNID(cnid);
        }
    };
    runRead(*controller, attachImage(image, false, &log));
    // The function refers to the local counter, so it is removed before the test's variables go
    // out of scope.
    controller->catalogObjects = nullptr;
    defaults.removeObjectForKey(QStringLiteral("numFragmentedFilesToList"));
    ASSERT_EQ(log.count("diskControllerDidFinish:"), 1);
    const QVariantList list = controller->mostFragmented();
    // Three scripted rows and at least one real one are needed for the checks below.
    ASSERT_GE(list.size(), 4);
    const QVariantMap notFound = list[0].toMap();
    // keys() returns the keys sorted, so this is an exact match: a file that was not found has no
    // name, path or size entry.
    EXPECT_EQ(notFound.keys(), (QStringList{"fileID", "fragments"}));
    struct Row {
        const char *filename, *path;
    } rows[] = {{"<unknown>", "<unknown>"}, {"<unknown>", "Special File"}};
    // Row i belongs to list entry i + 1, as entry 0 is the file that was not found. Without a
    // path, an ordinary file shows the placeholder and a system file the fixed text.
    for (int i = 0; i < 2; ++i) {
        const QVariantMap m = list[i + 1].toMap();
        EXPECT_EQ(m.value("filename").toString(), rows[i].filename);
        EXPECT_EQ(m.value("path").toString(), rows[i].path);
        EXPECT_EQ(m.value("size").toULongLong(), 77u);
    }
    EXPECT_TRUE(list[3].toMap().value("path").toString().startsWith('/'));
}

// An exception at any step ends a read with one message: the Failed...
// message of the step it was in, none after the job's own ending. The
// volume is closed, the image unchanged, and the worker takes the next job.
TEST_F(DiskControllerRead, AnExceptionAtAnyStepEndsTheJobOnce) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    const std::string bytes = readImage(image);
    const QString name = attachImage(image, false, &log);
    // The message whose delivery throws, and the last message expected. A step extends past its
    // Did message: a throw at DidOpenDisk still counts as a failed open, and one at
    // DidFindMostFragmented as failed extents. A throw at DidFinish must not bring a second
    // ending.
    struct Case {
        const char *at, *ending;
    } const cases[] = {
        {"diskControllerWillOpenDisk:", "diskControllerFailedToOpenDisk:"},
        {"diskControllerDidOpenDisk:", "diskControllerFailedToOpenDisk:"},
        {"diskControllerWillReadBitmap:", "diskControllerFailedToReadBitmap:"},
        {"diskControllerDidReadBitmap:", "diskControllerFailedToReadBitmap:"},
        {"diskControllerWillCompileClassifier:", "diskControllerFailedToCompileClassifier:"},
        {"diskControllerWillReadExtents:", "diskControllerFailedToReadExtents:"},
        {"diskControllerDidFindMostFragmented:", "diskControllerFailedToReadExtents:"},
        {"diskControllerDidFinish:", "diskControllerDidFinish:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        log.clear();
        // Lines come on the worker and on the compression scan's thread.
        auto thrown = std::make_shared<std::atomic<bool>>(false);
        const QString at = QString::fromLatin1(c.at);
        // The prefix is tested first, so other lines do not use up the flag. exchange() lets just
        // one line throw even if two threads log at once, and the failure message that follows
        // gets through.
        log.setPrinter([thrown, at](const DiskControllerMessageLog::Line &line) {
            if (line.text.startsWith(at) && !thrown->exchange(true))
                throw std::runtime_error("fault");
        });
        runRead(*controller, name);
        log.setPrinter(nullptr);
        EXPECT_TRUE(*thrown);
        const QStringList messages = mainMessages(log);
        int endings = 0;
        // Failure, abort and finish all count as endings, so a failure followed by a finish would
        // give 2.
        for (const QString &m : messages)
            endings += m.startsWith("diskControllerFailedTo") ||
                       m == "diskController:didAbortJob:" || m == "diskControllerDidFinish:";
        EXPECT_EQ(endings, 1) << messages.join(", ").toStdString();
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_EQ(messages.last(), c.ending) << messages.join(", ").toStdString();
        // In the DidFinish case the read was already complete when the exception came, so no
        // failure state is required of it.
        if (strcmp(c.at, c.ending) != 0) {
            EXPECT_TRUE(controller->weFailed());
            ASSERT_TRUE(controller->failureError());
            EXPECT_EQ(controller->failureError()->code(), 1);
        }
        // Holds for the DidFinish case too, although a read that ends undisturbed keeps its volume
        // open.
        EXPECT_FALSE(controller->volumeHolder()->hfsVolume());
    }
    log.clear();
    // After eight faults the same controller must still complete an ordinary read of the same
    // disk.
    runRead(*controller, name);
    EXPECT_EQ(mainMessages(log).last(), "diskControllerDidFinish:");
    controller->closeDisk(name);
    EXPECT_EQ(readImage(image), bytes);
}

TEST_F(DiskControllerRead, NameWithoutADiskSendsNothing) {
    runRead(*controller, QStringLiteral("no-disk-of-this-name"));
    // Not even the WillOpenDisk message is sent, so a delegate hears nothing of a job for an
    // unknown name.
    EXPECT_TRUE(log.names().isEmpty());
}

TEST_F(DiskControllerRead, AbortDuringTheReadEndsWithTheStaleIdentifier) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("aged", 2, image, &error)) << error;
    const QString name = attachImage(image, false, &log);
    // Aborts from inside the delivery of the message, which places the request at the start of the
    // extent step without depending on timing.
    log.setPrinter([&](const DiskControllerMessageLog::Line &line) {
        if (line.text.startsWith("diskControllerWillReadExtents:")) controller->abort();
    });
    const uint32_t id = runRead(*controller, name);
    log.setPrinter(nullptr);
    QStringList messages = mainMessages(log);
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last(), "diskController:didAbortJob:");
    // The number in the message must be the one runRead() returned for this job. It is compared on
    // the raw last line because mainMessages() gives the message name without it.
    EXPECT_EQ(log.lines().back().text, QStringLiteral("diskController:didAbortJob: %1").arg(id));
    // An abort is an ending of its own, so neither the finish nor the failure message of the
    // interrupted step may appear.
    EXPECT_EQ(log.count("diskControllerDidFinish:"), 0);
    EXPECT_EQ(log.count("diskControllerFailedToReadExtents:"), 0);
}

} // namespace
