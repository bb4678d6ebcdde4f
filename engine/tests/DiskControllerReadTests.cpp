// Job 1, the read: open, free-block set, extents, most fragmented files,
// each failure ending the job with its own message.
#include "JobTestSupport.h"

#include "bench_volumes.h"
#include "classification/QVClassificationEngine.h"
#include "engine/QVHFSExtentMap.h"
#include "fixture_support.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/memory_backend.h"
#include "volume_checks.h"

#include <gtest/gtest.h>

using namespace engine_test;

namespace {

// Fixture for the read job. Each test gets its own controller and message log; the controller is
// handed the address of the log, so the log has to outlive it. Declaring the log first and
// resetting the controller in TearDown both keep that order.
class DiskControllerRead : public ::testing::Test {
  protected:
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<JobController>();
        controller->setDelegate(&log);
        controller->setClassifier(benchClassSet());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no read runs without a
        // class set, which the compile step needs.
        ASSERT_TRUE(controller->classifier());
    }
    void TearDown() override {
        // A successful read leaves its volume open, so the disk is closed before the controller
        // goes. After a read that found no disk there may be none to name, and the empty string is
        // passed instead.
        controller->closeDisk(controller->disk() ? controller->disk()->mediaBSDName() : QString());
        controller.reset();
    }

    // Reads the image and checks what every good read shows.
    void readAndCheck(const std::string &image, bool mounted) {
        // Tests call this helper repeatedly with one log. Without the clear, the messages of
        // earlier reads would make the exact comparison below fail.
        log.clear();
        // Extent lines are not wanted in the log, but the number of extent messages is still
        // needed: it is compared with the map's entry count further down.
        log.keepExtentLines = false;
        const QString name = attachImage(image, mounted, &log);
        ASSERT_FALSE(name.isEmpty());
        runRead(*controller, name);
        // The whole list is compared, so order and repeats count: two statistics updates belong
        // between the start and the end of the bitmap step. The compile pair is expected on every
        // call, even when the same controller and class set have just read another volume.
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
        // ASSERT leaves only this helper, not the calling test, so a loop over images goes on with
        // the next one after a failure here.
        ASSERT_EQ(mainMessages(log), expected) << controller->failureString().toStdString();

        // One extent message per map entry; the entries and the free set
        // cover every block once.
        auto map = controller->extentMap();
        ASSERT_TRUE(map);
        tree_bitmap *free = controller->bitmap();
        ASSERT_TRUE(free);
        // The sum starts with the free blocks and each map entry adds its length. With 100 blocks
        // of which 40 are free, the entries must add up to 60. The total alone could hide an
        // overlap that makes up for a gap, so the loop also requires that no block of an entry is
        // in the free set.
        uint64_t entries = 0, covered = tb_count_set_bits(free, tb_range_make(0, 0xFFFFFFFF));
        // The iterator starts before the first entry, so moveToNext comes before any access. A
        // null iterator ends the loop with zero entries, which the two comparisons after it then
        // judge.
        for (auto it = map->inOrderIterator(); it && it->moveToNext();) {
            ++entries;
            covered += it->blockCount();
            EXPECT_EQ(tb_count_set_bits(free, tb_range_make(it->startBlock(), it->blockCount())),
                      0u)
                << "entry at " << it->startBlock() << " overlaps the free set";
        }
        EXPECT_EQ(uint64_t(log.extentCount()), entries);
        EXPECT_EQ(covered, uint64_t(controller->totalBlocks()));
        // The volume is still open after the job, so the controller's figures can be compared with
        // those the library reports for the same volume.
        HFSVolume *v = controller->volumeHolder()->hfsVolume();
        ASSERT_TRUE(v);
        EXPECT_EQ(controller->totalBlocks(), hfs_total_blocks(v));
        EXPECT_EQ(controller->freeBlocks(), hfs_free_blocks(v));
        EXPECT_EQ(controller->usedBlocks() + controller->freeBlocks(), controller->totalBlocks());
        // An entry must have a file ID but may lack a name. Where there is a name, there must be a
        // path as well.
        for (const QVariant &item : controller->mostFragmented()) {
            QVariantMap m = item.toMap();
            EXPECT_TRUE(m.contains("fileID"));
            if (m.contains("filename")) {
                EXPECT_FALSE(m.value("path").toString().isEmpty());
            }
        }
    }

    DiskControllerMessageLog log;
    std::unique_ptr<JobController> controller;
};

TEST_F(DiskControllerRead, EveryFixtureImage) {
    // All images go through one controller, so each read also shows that nothing left from the
    // previous volume disturbs the next.
    for (const std::string &fixture : hfs_test::fixture_names()) {
        SCOPED_TRACE(fixture);
        hfs_test::FixtureImage image(fixture);
        ASSERT_TRUE(image.ok()) << image.error();
        readAndCheck(image.path(), false);
    }
}

TEST_F(DiskControllerRead, EveryBenchVolumeMountedOrNot) {
    hfs_test::TempDir dir;
    // The flag flips after each volume: the first is read unmounted, the second mounted, the third
    // unmounted. Each volume is read in one state only, so inserting or reordering names changes
    // the state of those that follow.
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
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/aged.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("aged", 3, image, &error)) << error;
    readAndCheck(image, false);
    auto list = controller->mostFragmented();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(list.isEmpty());
    for (const QVariant &item : list) {
        QVariantMap m = item.toMap();
        const uint32_t id = m.value("fileID").toUInt();
        // HFS+ reserves catalog IDs below 16, and user files start at 16. A reserved ID may come
        // without a path, but if it has one it must be the fixed text. From 16 on a path is
        // required, because a missing one reads as an empty string and fails the test for the
        // slash.
        if (id < 16 && m.contains("path")) {
            EXPECT_EQ(m.value("path").toString(), "Special File");
        } else if (id >= 16) {
            EXPECT_TRUE(m.value("path").toString().startsWith('/')) << id;
        }
    }
}

TEST_F(DiskControllerRead, RetriesOnlyWhileAMountedVolumeChanges) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
    // Each hash belongs to one build of the extent map that is made to fail, and the failure texts
    // count builds from 0. On a mounted volume a new hash means another try: 5, 6, 7 uses up three
    // builds and reports too much change. With 5, 5 the second failure shows an unchanged volume,
    // so that failure is reported. A hash of 0 stops after one build, as does any failure on an
    // unmounted volume. After 5, 6 the third build is unscripted and succeeds.
    struct Case {
        bool mounted;
        std::vector<uint32_t> hashes;
        int builds;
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
        const QString name = attachImage(image, c.mounted, &log);
        controller->failingHashes = c.hashes;
        // The counter runs on across jobs, so it has to be zeroed before each case.
        controller->builds = 0;
        runRead(*controller, name);
        EXPECT_EQ(controller->builds.load(), c.builds);
        if (c.text.isEmpty()) {
            EXPECT_EQ(mainMessages(log).last(), "diskControllerDidFinish:");
            continue;
        }
        // A failed read ends with the message of the step that failed; no general ending message
        // follows it.
        EXPECT_EQ(mainMessages(log).last(), "diskControllerFailedToReadExtents:");
        EXPECT_EQ(log.count("diskControllerDidFinish:"), 0);
        EXPECT_TRUE(controller->weFailed());
        EXPECT_TRUE(controller->failureString().startsWith(c.text))
            << controller->failureString().toStdString();
        EXPECT_EQ(controller->failureInfo().value("Failed Operation").toString(), "Read Extents");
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
    controller->setClassifier(names);
    const QString disk = attachImage(image, false, &log);
    runRead(*controller, disk);
    ASSERT_EQ(log.count("diskControllerDidFinish:"), 1);
    // The question is put to the volume the first read left open. If the set depends on the
    // volume, compiling again would be right and the counts below would prove nothing.
    if (names->needsRecompileForVolume(controller->volumeHolder().get()))
        GTEST_SKIP() << "the built-in rules make every class set volume-specific";
    // Only the second read of the same disk is counted, since the first may compile the set.
    log.clear();
    runRead(*controller, disk);
    EXPECT_EQ(log.count("diskControllerWillCompileClassifier:"), 0);
    EXPECT_EQ(log.count("diskControllerDidCompileClassifier:"), 0);
    EXPECT_EQ(log.count("diskControllerDidFinish:"), 1);
}

TEST_F(DiskControllerRead, OpenFailures) {
    hfs_test::TempDir dir;
    // A device nobody opens for the controller: the raw device is missing.
    {
        log.clear();
        const std::string image = dir.path() + "/v.img";
        std::string error;
        ASSERT_TRUE(engine_bench::write_bench_volume("no-attributes", 1, image, &error)) << error;
        // With no log passed, nothing opens the device for the controller, so the open ends in
        // error 2, no such file.
        const QString name = attachImage(image, false, nullptr);
        runRead(*controller, name);
        EXPECT_EQ(mainMessages(log),
                  (QStringList{"diskControllerWillOpenDisk:", "diskControllerFailedToOpenDisk:"}));
        auto e = controller->failureError();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), 11);
        const QString raw = controller->disk()->rawDiskDeviceName();
        EXPECT_EQ(e->localizedDescription(),
                  QStringLiteral("Unable to open \"%1\" for reading: (2) No such file or directory")
                      .arg(raw));
        EXPECT_EQ(e->userInfo().value("Failed Operation").toString(), "Open");
        EXPECT_EQ(e->userInfo().value("System Error Code").toInt(), 2);
        EXPECT_EQ(e->userInfo().value("Device Name").toString(), raw);
        EXPECT_EQ(e->userInfo().value("QVDCErrorForWritingKey").toBool(), false);
    }
    // Garbage where an HFS+ volume should be.
    {
        log.clear();
        const std::string image = dir.path() + "/garbage.img";
        std::string bytes(1 << 20, '\x5a');
        // The two signature bytes sit at offset 1024, where the HFS+ volume header begins;
        // everything around them is filler. Together with the volume kind set by hand below, this
        // takes the job as far as the library's own open, whose messages the error must carry.
        bytes[1024] = 'H';
        bytes[1025] = '+';
        writeImage(image, bytes);
        const QString name = attachImage(image, false, &log);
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
        // The skip leaves the whole test, not just this block, so a block added after this one
        // would be skipped too.
        if (name.isEmpty()) GTEST_SKIP() << "the back end does not attach an empty image";
        runRead(*controller, name);
        EXPECT_EQ(mainMessages(log),
                  (QStringList{"diskControllerWillOpenDisk:", "diskControllerFailedToOpenDisk:"}));
        // The previous block left an error on this same controller, so this also shows that a new
        // job does not keep an old one.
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
    // The logical size is a big-endian 64-bit number: clearing eight bytes and setting the last to
    // 16 gives 16 bytes, enough bits for only 128 blocks.
    for (int i = 0; i < 8; ++i) bytes[1024 + 0x70 + i] = 0;
    bytes[1024 + 0x70 + 7] = 16;
    // Offset 12 skips the 8-byte logical size and the 4-byte clump size, and so reaches the total
    // block count.
    putBE32(&bytes, 1024 + 0x70 + 12, 0); // no blocks
    writeImage(image, bytes);
    const QString name = attachImage(image, false, &log);
    runRead(*controller, name);
    EXPECT_EQ(mainMessages(log).last(), "diskControllerFailedToOpenDisk:");
    EXPECT_EQ(log.count("diskControllerDidFinish:"), 0);
    EXPECT_EQ(readImage(image), bytes);
}

TEST_F(DiskControllerRead, NameWithoutADiskSendsNothing) {
    runRead(*controller, QStringLiteral("no-disk-of-this-name"));
    // All logged names are checked here, not just the main messages, so even a side message would
    // fail the test.
    EXPECT_TRUE(log.names().isEmpty());
}

TEST_F(DiskControllerRead, AbortDuringTheReadEndsWithTheStaleIdentifier) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/v.img";
    std::string error;
    ASSERT_TRUE(engine_bench::write_bench_volume("aged", 2, image, &error)) << error;
    const QString name = attachImage(image, false, &log);
    // The abort is called from inside the delivery of the message that announces the extent step,
    // so the request is in place before that step can report its end.
    log.printer = [&](const DiskControllerMessageLog::Line &line) {
        if (line.text.startsWith("diskControllerWillReadExtents:")) controller->abort();
    };
    // The job is started directly because its identifier is needed for the comparison at the end.
    const uint32_t id = controller->readDiskInBackground(name);
    // The name matches no disk, so the call is not there to close one. The log is read straight
    // afterwards, and the test relies on this call returning only once the background job has
    // ended.
    controller->closeDisk(QStringLiteral("no-such-disk"));
    // The log outlives the test body, so the printer is removed before TearDown can cause more
    // messages.
    log.printer = nullptr;
    QStringList messages = mainMessages(log);
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last(), "diskController:didAbortJob:");
    // The full line is compared because the main messages leave out the argument. The number must
    // be the one returned when the job was started.
    EXPECT_EQ(log.lines().back().text, QStringLiteral("diskController:didAbortJob: %1").arg(id));
    EXPECT_EQ(log.count("diskControllerDidFinish:"), 0);
    EXPECT_EQ(log.count("diskControllerFailedToReadExtents:"), 0);
}

} // namespace
