// Job 2 with test engines: every branch ends with exactly one ending
// message, the volume is unmounted and mounted again as it was, and the
// image stays consistent.
#include "engine/testing/JobTestSupport.h"

#include "JTApp/JTException.h"
#include "bench_volumes.h"
#include "block_fault_cache.h"
#include "engine/engines/QVDefragEngine.h"
#include "fixture_support.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "platform/diskarb/memory_backend.h"
#include "volume_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <unistd.h>

using namespace engine_test;

namespace {

// An engine whose run does what the test says.
class TestEngine : public QVDefragEngine {
  public:
    enum Outcome { Succeed, FailWithError, FailWithoutError, Abort, Throw, CloseVolume };
    explicit TestEngine(QVDiskController *c) : QVDefragEngine(c) {}
    QString identifier() const override { return QStringLiteral("Test"); }
    QString name() const override { return QStringLiteral("Test"); }
    bool isOffline() const override { return offline; }
    bool prepareToDefragment() override { return prepares; }
    bool run() override {
        ++runs;
        switch (outcome) {
        case Succeed:
            diskController()->setAdditionalFinishInfo(QStringLiteral(" Engine text."));
            return synchroniseWithDisk();
        case FailWithError:
            diskController()->setFailureError(QVDiskController::insufficientFreeSpaceError());
            return false;
        case FailWithoutError:
            return false;
        case Abort:
            diskController()->abort();
            return diskController()->shouldAbort();
        case Throw:
            throw JTException(QStringLiteral("TestEngine"), QStringLiteral("thrown"));
        case CloseVolume: // answers success with nothing left to write back through
            (void)diskController()->diskVolumeHolder()->close();
            return true;
        }
        return false;
    }
    Outcome outcome = Succeed;
    bool offline = true;
    bool prepares = true;
    int runs = 0;
};

// No run of its own.
class BareEngine : public QVDefragEngine {
  public:
    explicit BareEngine(QVDiskController *c) : QVDefragEngine(c) {}
    QString identifier() const override { return QStringLiteral("Bare"); }
    QString name() const override { return QStringLiteral("Bare"); }
};

// A job controller whose device fails every write of the volume header's
// block from the job's final close on.
class CloseFaultController : public JobController {
  public:
    engine_bench::BlockFaults faults;
    std::string image;

  protected:
    cache_ref deviceCacheForDescriptor(int fd, bool forWriting, const JTDiskPtr &) override {
        ::close(fd);
        return engine_bench::block_fault_cache_create(image, forWriting, &faults);
    }
    bool QVDCclose() override {
        faults.fail_writes(0);
        return JobController::QVDCclose();
    }
};

const QStringList kEndings{"diskControllerDefragmentationDidFail:", "diskController:didAbortJob:",
                           "diskControllerDidFinish:"};

class DiskControllerDefragment : public ::testing::Test {
  protected:
    void SetUp() override {
        diskBackend();
        controller = std::make_unique<JobController>();
        controller->setDelegate(&log);
        log.keepExtentLines = false;
        controller->setClassifier(benchClassSet());
        engine = QVDefragEngine::engineWithDiskController<TestEngine>(controller.get());
        controller->setDefragmenter(engine);
        std::string error;
        image = dir.path() + "/v.img";
        ASSERT_TRUE(engine_bench::write_bench_volume("scratch", 1, image, &error)) << error;
    }
    void TearDown() override { controller.reset(); }

    // Runs one job on a fresh attachment of the image; answers the main
    // messages and checks there is exactly one ending.
    QStringList defragment(bool mounted, QString *disk = nullptr, uint32_t *id = nullptr) {
        log.clear();
        const QString name = attachImage(image, mounted, &log);
        if (disk) *disk = name;
        const uint32_t job = runDefragment(*controller, name);
        if (id) *id = job;
        QStringList messages = mainMessages(log);
        int endings = 0;
        for (const QString &m : messages) endings += kEndings.contains(m);
        EXPECT_EQ(endings, 1) << messages.join("\n").toStdString();
        EXPECT_TRUE(kEndings.contains(messages.last())) << messages.join("\n").toStdString();
        return messages;
    }
    // The image after the job: our check and the independent readers. With
    // `sampled`, the readers look into the files whose paths begin with it
    // one by one (two processes a file) and only list the others.
    void expectConsistent(const std::string &sampled = "") {
        std::string why;
        auto holder = openHolder(image, "r", &why);
        ASSERT_TRUE(holder) << why;
        hfs_error_clear();
        EXPECT_EQ(hfs_check_volume(holder->hfsVolume(), 0, 1), 0) << hfs_test::last_message();
        EXPECT_EQ(hfs_test::check_allocation(holder->hfsVolume()), "");
        std::set<uint32_t> sample;
        for (const auto &[path, item] : hfs_test::read_tree(holder->hfsVolume()))
            if (!sampled.empty() && path.rfind(sampled, 0) == 0) sample.insert(item.cnid);
        EXPECT_TRUE(sampled.empty() || !sample.empty());
        EXPECT_EQ(hfs_test::check_with_tools(image, holder->hfsVolume(),
                                             sampled.empty() ? nullptr : &sample),
                  "");
    }

    hfs_test::TempDir dir;
    std::string image;
    DiskControllerMessageLog log;
    std::unique_ptr<JobController> controller;
    std::shared_ptr<TestEngine> engine;
};

const QStringList kReadSteps{
    "diskControllerWillOpenDisk:",           "diskControllerDidOpenDisk:",
    "diskControllerWillReadBitmap:",         "diskControllerUpdatedStatistics:",
    "diskControllerUpdatedStatistics:",      "diskControllerDidReadBitmap:",
    "diskControllerWillCompileClassifier:",  "diskControllerDidCompileClassifier:",
    "diskControllerWillReadExtents:",        "diskControllerDidReadExtents:",
    "diskControllerWillFindMostFragmented:", "diskControllerDidFindMostFragmented:",
    "diskControllerWillDefragment:",         "diskControllerDidDefragment:"};

TEST_F(DiskControllerDefragment, OfflineRunUnmountsOnlyAMountedVolumeAndMountsItAgain) {
    QString disk;
    QStringList expected = QStringList{"diskControllerDidStartDefragmentJob:"} + kReadSteps +
                           QStringList{"diskControllerWillFinish:", "diskControllerDidFinish:"};
    EXPECT_EQ(defragment(false, &disk).join("\n").toStdString(), expected.join("\n").toStdString());
    EXPECT_FALSE(diskIsMounted(disk));
    // The catalog has /System/Library/CoreServices: the boot-cache sentence
    // comes before the engine's own text.
    EXPECT_TRUE(
        controller->additionalFinishInfo().startsWith(" You might find that the first time"));
    EXPECT_TRUE(controller->additionalFinishInfo().endsWith("present. Engine text."));
    expectConsistent();

    expected = QStringList{"diskControllerDidStartDefragmentJob:", "diskControllerWillUnmountDisk:",
                           "diskControllerDidUnmountDisk:"} +
               kReadSteps +
               QStringList{"diskControllerWillFinish:", "diskControllerWillMountDisk:",
                           "diskControllerDidMountDisk:", "diskControllerDidFinish:"};
    EXPECT_EQ(defragment(true, &disk).join("\n").toStdString(), expected.join("\n").toStdString());
    EXPECT_TRUE(diskIsMounted(disk));
    expectConsistent();
}

TEST_F(DiskControllerDefragment, OnlineRunMountsAndReadsOnly) {
    engine->offline = false;
    const std::string before = readImage(image);
    QString disk;
    QStringList messages = defragment(false, &disk);
    EXPECT_EQ(messages.mid(0, 3),
              (QStringList{"diskControllerDidStartDefragmentJob:", "diskControllerWillMountDisk:",
                           "diskControllerDidMountDisk:"}));
    EXPECT_EQ(messages.last(), "diskControllerDidFinish:");
    EXPECT_EQ(log.count("diskControllerWillUnmountDisk:"), 0);
    for (const auto &line : log.lines())
        if (line.text.startsWith("openFileDescriptorForDiskController:")) {
            EXPECT_TRUE(line.text.endsWith(" 0")) << line.text.toStdString();
        }
    EXPECT_TRUE(diskIsMounted(disk));
    EXPECT_FALSE(controller->additionalFinishInfo().startsWith(" You might")); // on-line
    EXPECT_EQ(readImage(image), before);
}

TEST_F(DiskControllerDefragment, EngineFailuresEndAsFailures) {
    struct Case {
        TestEngine::Outcome outcome;
        bool prepares;
        int code;
        QString text;
    } cases[] = {
        {TestEngine::FailWithError, true, 5, "There is insufficient contiguous free space"},
        {TestEngine::FailWithoutError, true, 1, "Defragmenting failed in an unexpected way."},
        {TestEngine::Succeed, false, 1, "Defragmenting failed in an unexpected way."},
        {TestEngine::CloseVolume, true, QVDCErrorIO, "There was a hardware problem"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        engine->outcome = c.outcome;
        engine->prepares = c.prepares;
        engine->runs = 0;
        QString disk;
        QStringList messages = defragment(true, &disk);
        EXPECT_EQ(messages.last(), "diskControllerDefragmentationDidFail:");
        EXPECT_EQ(log.count("diskControllerFailedToDefragment:"), 1);
        EXPECT_EQ(log.count("diskControllerWillFinish:"), 0);
        EXPECT_EQ(engine->runs, c.prepares ? 1 : 0);
        auto e = controller->failureError();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), c.code);
        EXPECT_TRUE(e->localizedDescription().startsWith(c.text));
        EXPECT_TRUE(diskIsMounted(disk)); // mounted again all the same
        expectConsistent();
    }
}

// The run's changes are on the disk, but the close cannot mark the volume
// unmounted cleanly: the job ends failed with an I/O error that carries the
// library's messages, is mounted again, and the volume checks whole.
TEST_F(DiskControllerDefragment, AFailedCloseFailsTheJob) {
    controller.reset();
    auto failing = std::make_unique<CloseFaultController>();
    failing->image = image;
    CloseFaultController *closing = failing.get();
    controller = std::move(failing);
    controller->setDelegate(&log);
    controller->setClassifier(benchClassSet());
    engine = QVDefragEngine::engineWithDiskController<TestEngine>(controller.get());
    controller->setDefragmenter(engine);

    QString disk;
    const QStringList messages = defragment(true, &disk);
    EXPECT_EQ(engine->runs, 1);
    EXPECT_EQ(messages.last(), "diskControllerDefragmentationDidFail:");
    EXPECT_EQ(log.count("diskControllerFailedToDefragment:"), 1);
    EXPECT_EQ(log.count("diskControllerWillFinish:"), 0);
    EXPECT_GT(closing->faults.writes_failed, 0u);
    auto e = controller->failureError();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), QVDCErrorIO);
    EXPECT_TRUE(e->localizedDescription().startsWith("There was a hardware problem"));
    EXPECT_FALSE(
        e->userInfo().value(QString::fromLatin1(kQVDCHFSErrorInfoKey)).toString().isEmpty());
    EXPECT_TRUE(diskIsMounted(disk));
    EXPECT_FALSE(controller->volumeHolder()->hfsVolume());
    expectConsistent();
}

TEST_F(DiskControllerDefragment, AbortInTheEngineRemountsAndEndsWithTheStaleJob) {
    engine->outcome = TestEngine::Abort;
    QString disk;
    uint32_t id = 0;
    QStringList messages = defragment(true, &disk, &id);
    EXPECT_EQ(log.count("diskControllerDidDefragment:"), 1);
    EXPECT_EQ(log.count("diskControllerWillFinish:"), 0);
    EXPECT_EQ(log.count("diskControllerDidMountDisk:"), 1);
    EXPECT_EQ(messages.last(), "diskController:didAbortJob:");
    EXPECT_EQ(log.lines().back().text, QStringLiteral("diskController:didAbortJob: %1").arg(id));
    EXPECT_TRUE(diskIsMounted(disk));
    expectConsistent();
}

TEST_F(DiskControllerDefragment, ThrowingOrMissingRunIsCaughtAndEndsAsAFailure) {
    engine->outcome = TestEngine::Throw;
    QString disk;
    defragment(true, &disk);
    EXPECT_TRUE(diskIsMounted(disk));
    controller->setDefragmenter(
        QVDefragEngine::engineWithDiskController<BareEngine>(controller.get()));
    QStringList messages = defragment(true, &disk);
    EXPECT_EQ(messages.last(), "diskControllerDefragmentationDidFail:");
    EXPECT_TRUE(diskIsMounted(disk));
    expectConsistent();
}

TEST_F(DiskControllerDefragment, UnmountAndMountAnswers) {
    using diskarb::Operation;
    QString disk;
    // Something else uses the volume.
    {
        log.clear();
        disk = attachImage(image, true, &log);
        diskBackend()->preset_dissenter(Operation::unmount, disk.toStdString(),
                                        {0xC001, "Spotlight"});
        runDefragment(*controller, disk);
        QStringList messages = mainMessages(log);
        EXPECT_EQ(
            messages,
            (QStringList{
                "diskControllerDidStartDefragmentJob:", "diskControllerWillUnmountDisk:",
                "diskControllerFailedToUnmountDisk:", "diskControllerDefragmentationDidFail:"}));
        auto e = controller->failureError();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), 9);
        EXPECT_TRUE(e->localizedDescription().startsWith(
            "Mac OS X has reported that something else is using the volume"));
        EXPECT_EQ(e->userInfo().value("Failed Operation").toString(), "Unmount");
        EXPECT_EQ(e->userInfo().value("System Error Code").toInt(), 0xC001);
        EXPECT_EQ(engine->runs, 0);
    }
    // Not mounted after all: a success, and nothing to mount again.
    {
        log.clear();
        disk = attachImage(image, true, &log);
        diskBackend()->preset_dissenter(Operation::unmount, disk.toStdString(),
                                        {diskarb::kDAReturnNotMounted, ""});
        runDefragment(*controller, disk);
        QStringList messages = mainMessages(log);
        EXPECT_EQ(messages.last(), "diskControllerDidFinish:");
        EXPECT_EQ(log.count("diskControllerDidMountDisk:"), 0);
        EXPECT_EQ(log.count("diskControllerWillMountDisk:"), 0);
    }
    // The remount answered busy: a success only if the volume is found
    // mounted, which it is not here.
    {
        log.clear();
        disk = attachImage(image, true, &log);
        diskBackend()->preset_dissenter(Operation::mount, disk.toStdString(),
                                        {diskarb::kDAReturnBusy, ""});
        runDefragment(*controller, disk);
        QStringList messages = mainMessages(log);
        EXPECT_EQ(messages.mid(messages.size() - 3),
                  (QStringList{"diskControllerWillMountDisk:", "diskControllerFailedToMountDisk:",
                               "diskControllerDidFinish:"}));
        auto e = controller->failureError();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), 10);
    }
    // A refused remount is a failure.
    {
        log.clear();
        disk = attachImage(image, true, &log);
        diskBackend()->preset_dissenter(Operation::mount, disk.toStdString(),
                                        {diskarb::kDAReturnNotPermitted, "no"});
        runDefragment(*controller, disk);
        QStringList messages = mainMessages(log);
        EXPECT_EQ(messages.mid(messages.size() - 2),
                  (QStringList{"diskControllerFailedToMountDisk:",
                               "diskControllerDefragmentationDidFail:"}));
        auto e = controller->failureError();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), 10);
        EXPECT_TRUE(e->localizedDescription().startsWith("Unable to mount volume "));
        EXPECT_TRUE(e->localizedDescription().endsWith(" - no."));
    }
    expectConsistent();
}

TEST_F(DiskControllerDefragment, FailedOpenEndsAsAFailure) {
    log.refuseWritingWith = EACCES;
    const std::string before = readImage(image);
    QStringList messages = defragment(false);
    log.refuseWritingWith = 0;
    EXPECT_EQ(
        messages,
        (QStringList{"diskControllerDidStartDefragmentJob:", "diskControllerWillOpenDisk:",
                     "diskControllerFailedToOpenDisk:", "diskControllerDefragmentationDidFail:"}));
    auto e = controller->failureError();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 11);
    EXPECT_TRUE(e->localizedDescription().contains("for writing: (13) Permission denied"));
    EXPECT_EQ(e->userInfo().value("QVDCErrorForWritingKey").toBool(), true);
    EXPECT_EQ(engine->runs, 0);
    EXPECT_EQ(readImage(image), before);
}

// A cut's state the writable open refuses (not cleanly unmounted, block 0
// marked free): the failure names the repair that lets it open, and
// nothing is written.
TEST_F(DiskControllerDefragment, OpenRefusedByTheCheckNamesTheRepair) {
    std::string bytes = readImage(image);
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
    };
    bytes[1024 + 6] = char(uint8_t(bytes[1024 + 6]) & ~1u); // the unmounted bit (0x100)
    const uint64_t bitmap = uint64_t(be32(1024 + 128)) * be32(1024 + 40);
    bytes[bitmap] = char(uint8_t(bytes[bitmap]) & 0x7f); // block 0
    writeImage(image, bytes);
    const QStringList messages = defragment(false);
    EXPECT_TRUE(messages.contains("diskControllerFailedToOpenDisk:"));
    auto e = controller->failureError();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 11);
    const QString raw = controller->disk()->rawDiskDeviceName();
    EXPECT_TRUE(e->localizedDescription().startsWith(
        QStringLiteral("Unable to open volume for writing: it needs repair. Run \"fsck_hfs -y "
                       "%1\"")
            .arg(raw)))
        << e->localizedDescription().toStdString();
    EXPECT_TRUE(e->localizedDescription().contains("(29) Volume is inconsistent and needs repair"));
    EXPECT_EQ(engine->runs, 0);
    EXPECT_EQ(readImage(image), bytes);
}

// The remount answered busy, but the volume was mounted meanwhile (here by
// another session's approval, before the back end acts): a success.
TEST_F(DiskControllerDefragment, BusyMountAnswerFoundMountedIsASuccess) {
    log.clear();
    const QString disk = attachImage(image, true, &log);
    auto session = diskarb::Session::create(diskBackend());
    session->on_approval(diskarb::Approval::mount, [&](const diskarb::DADisk &) {
        diskBackend()->set_value(disk.toStdString(), diskarb::kDADiskDescriptionVolumePathKey,
                                 "/Volumes/" + disk.toStdString());
        return diskarb::Result();
    });
    runDefragment(*controller, disk);
    session->invalidate();
    const QStringList messages = mainMessages(log);
    EXPECT_EQ(messages.mid(messages.size() - 4),
              (QStringList{"diskControllerWillFinish:", "diskControllerWillMountDisk:",
                           "diskControllerDidMountDisk:", "diskControllerDidFinish:"}));
    EXPECT_FALSE(controller->failureError());
    EXPECT_TRUE(diskIsMounted(disk));
}

// A free-block read or a deletion that fails ends the job as a failure: the
// engine never runs.
TEST_F(DiskControllerDefragment, FailedBitmapReadOrDeletionEndsAsAFailure) {
    // The allocation file's first extent holds no blocks: its size still
    // fits the volume, but its bytes cannot be read.
    std::string bytes = readImage(image);
    const std::string good = bytes;
    putBE32(&bytes, 1024 + 0x84, 0);
    writeImage(image, bytes);
    QStringList messages = defragment(false);
    EXPECT_EQ(messages.count("diskControllerFailedToReadBitmap:"), 1)
        << messages.join(", ").toStdString();
    EXPECT_EQ(messages.last(), "diskControllerDefragmentationDidFail:");
    EXPECT_EQ(messages.count("diskControllerWillFinish:"), 0);
    EXPECT_TRUE(controller->failureError());
    EXPECT_EQ(engine->runs, 0);

    // On a snapshot a deleted file moves into "/tmp", which this volume
    // lacks: the deletion fails before anything changes.
    writeImage(image, good);
    controller->snapshot = true;
    controller->setFilesToDelete(
        QVariantList{QVariantMap{{"filename", "/System"}, {"recursive", true}}});
    messages = defragment(false);
    controller->setFilesToDelete(std::nullopt);
    controller->snapshot = false;
    EXPECT_EQ(messages.count("diskControllerFailedToDeleteFiles:"), 1)
        << messages.join(", ").toStdString();
    EXPECT_EQ(messages.count("diskControllerWillReadBitmap:"), 0);
    EXPECT_EQ(messages.last(), "diskControllerDefragmentationDidFail:");
    EXPECT_EQ(engine->runs, 0);
    // The readers go through the files the deletion aimed at one by one, and
    // list the others.
    expectConsistent("/System/");
}

// An exception at any step of an off-line run on a mounted volume: the job
// ends once, as a failure unless its own ending was sent already, the
// volume is closed and mounted again, and the image stays consistent.
TEST_F(DiskControllerDefragment, AnExceptionAtAnyStepEndsTheJobOnce) {
    const char *const points[] = {
        "diskControllerWillUnmountDisk:", "diskControllerDidUnmountDisk:",
        "diskControllerDidOpenDisk:",     "diskControllerWillReadBitmap:",
        "diskControllerWillReadExtents:", "diskControllerDidFindMostFragmented:",
        "diskControllerWillDefragment:",  "diskControllerDidDefragment:",
        "diskControllerWillFinish:",      "diskControllerWillMountDisk:",
        "diskControllerDidMountDisk:",    "diskControllerDidFinish:"};
    for (const char *at : points) {
        SCOPED_TRACE(at);
        // Lines come on the worker and on the compression scan's thread.
        auto thrown = std::make_shared<std::atomic<bool>>(false);
        log.setPrinter([thrown, at](const DiskControllerMessageLog::Line &line) {
            if (line.text.startsWith(QString::fromLatin1(at)) && !thrown->exchange(true))
                throw std::runtime_error("fault");
        });
        QString disk;
        const QStringList messages = defragment(true, &disk); // one ending
        log.setPrinter(nullptr);
        EXPECT_TRUE(*thrown);
        EXPECT_EQ(messages.last(), QString::fromLatin1(at) == "diskControllerDidFinish:"
                                       ? "diskControllerDidFinish:"
                                       : "diskControllerDefragmentationDidFail:");
        EXPECT_TRUE(diskIsMounted(disk));
        EXPECT_FALSE(controller->defragmenting());
        EXPECT_FALSE(controller->volumeHolder()->hfsVolume());
    }
    engine->runs = 0;
    EXPECT_EQ(defragment(true).last(), "diskControllerDidFinish:");
    EXPECT_EQ(engine->runs, 1);
    expectConsistent();
}

} // namespace
