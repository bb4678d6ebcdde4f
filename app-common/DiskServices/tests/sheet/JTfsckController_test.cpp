// The checker sheet on the offscreen platform, on the layer's in-process
// back end: first with the fake helper playing scripted checker output,
// then with the real helper running the checker of the application folder
// on copies of a fixture.
#include "DiskServices/JTfsckController.h"
#include "JTApp/testing/FakeHelper.h"
#include "JTApp/testing/JTTestSupport.h"
#include "fixture_support.h"
#include "platform/diskarb/memory_backend.h"

#include "../TestLayer.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using diskarb::DescValue;

// Plays a user at the checker sheet: it starts a verification, waits in the event loop for the
// sheet to reach a state, presses its buttons and reads its fields. Disks come from the in-process
// back end, and what the checker prints and how it exits comes from files that script() writes for
// the fake helper, so the script must be in place before the run starts. The last test swaps in
// the real helper and works on an image file. The delegate here grants access, opens files with
// the test's own rights and counts the controller's notices.
struct TestDelegate : JTfsckControllerDelegate {
    // Atomic, so the count may be raised on a different thread from the one that reads it.
    std::atomic<int> willRepair{0};
    int finished = 0;
    QStringList authorised;
    bool authorise = true;
    bool authoriseAccessToForWriting(const QString &device, bool) override {
        authorised.append(device);
        return authorise;
    }
    int authOpenFileWritableInteractive(const QString &path, bool writable, bool) override {
        // O_CLOEXEC keeps the descriptor out of programs started while it is open. A failed open
        // gives -1.
        return ::open(path.toLocal8Bit().constData(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    }
    void fsckControllerWillRepairVolume(JTfsckController *, const JTDiskPtr &) override {
        ++willRepair;
    }
    void fsckControllerDidFinish(JTfsckController *) override { ++finished; }
};

// One counter serves every stem, so names do not repeat within the process. That matters because
// the back end is shared by all the tests and most disks stay on it.
std::string diskName(const char *stem) {
    static int serial = 0;
    return std::string(stem) + std::to_string(++serial);
}

// A mounted HFS+ partition of the back end, listed in the mount table.
std::string addMountedDisk(const std::string &name) {
    TestLayer::backend()->add_disk(
        name, {{diskarb::kDADiskDescriptionVolumeKindKey, std::string("hfs")},
               {diskarb::kDADiskDescriptionVolumeNameKey, std::string("Data")},
               {diskarb::kDADiskDescriptionVolumeMountableKey, true},
               {diskarb::kDADiskDescriptionMediaWholeKey, false},
               {diskarb::kDADiskDescriptionVolumePathKey, "/Volumes/" + name}});
    std::vector<JTMountEntry> table;
    // The device and path here must match the back end's description of the same disk. The new
    // table replaces the old one, so only the disk added last is listed as mounted.
    table.push_back(
        {QString::fromStdString("/dev/" + name), QString::fromStdString("/Volumes/" + name), 0});
    TestLayer::setMountTable(table);
    // Lets the layer handle the new disk before a test looks it up by name.
    TestLayer::settle();
    return name;
}

// Asks the back end directly, so it shows what really happened to the volume and not what the
// sheet believes. Empty means unmounted, or no such disk.
std::string volumePathOf(const std::string &name) {
    auto d = TestLayer::backend()->describe(name);
    return d ? diskarb::desc_string(*d, diskarb::kDADiskDescriptionVolumePathKey) : std::string();
}

class Sheet : public FakeHelper::Test {
  protected:
    void SetUp() override {
        // The base class goes first because the lines below need the fake helper's folder.
        FakeHelper::Test::SetUp();
        TestLayer::backend();
        // Scripts left by an earlier test would otherwise steer this one. unlink on a file that is
        // not there fails without harm.
        for (const char *f : {"fsck-output", "fsck-status", "fsck-hold"})
            unlink((FakeHelper::dir() + "/" + f).c_str());
        window.resize(600, 400);
        window.show();
        controller = JTfsckController::fsckController();
        controller->setDelegate(&delegate);
    }
    void TearDown() override {
        // The controller goes first, while its delegate, its window and the fake helper are all
        // still there.
        controller.reset();
        TestLayer::setMountTable({});
        FakeHelper::Test::TearDown();
    }

    // What the fake helper's checker prints and how it ends.
    static void script(const std::string &output, int exitCode = 0, bool hold = false) {
        std::ofstream(FakeHelper::dir() + "/fsck-output", std::ios::binary) << output;
        // The status is stored in the form wait() reports, with the exit code in the second byte:
        // code 4 is written as 1024.
        std::ofstream(FakeHelper::dir() + "/fsck-status") << (exitCode << 8) << "\n";
        const std::string holdFile = FakeHelper::dir() + "/fsck-hold";
        // The hold file works by being there, so a script without a hold has to remove it;
        // otherwise a second script in the same test would inherit the hold of the first.
        if (hold)
            std::ofstream(holdFile) << "";
        else
            unlink(holdFile.c_str());
    }

    // Waits for the title and the end of the run together, since either alone can be true too
    // early. On a timeout it records the title and detail text as a failure, and the comma
    // operator then makes the result false, so the caller's ASSERT_TRUE stops the test.
    bool finishedWith(const QString &title) {
        return runEventLoopUntil(
                   [&] {
                       return controller->titleField()->text() == title && !controller->running();
                   },
                   20s) ||
               (ADD_FAILURE() << "title " << controller->titleField()->text().toStdString()
                              << ", detail:\n"
                              << detail().toStdString(),
                false);
    }
    QString detail() const { return controller->detailView()->toPlainText(); }

    // Members are destroyed in reverse order, so the controller, declared last, goes before the
    // delegate and window it uses.
    QWidget window;
    TestDelegate delegate;
    std::unique_ptr<JTfsckController> controller;
};

TEST_F(Sheet, LiveOutputPlaceholdersProgressAndCancel) {
    const std::string name = addMountedDisk(diskName("sdf"));
    // The number closing each bracketed message says how many of the following lines are its
    // arguments. The first takes "one" and "two" and, as its placeholders are numbered in reverse,
    // reads "two one"; "(42)" is progress in percent. The hold keeps the checker running, so the
    // sheet can be examined in the middle of a check.
    script("(S, \"%2$@ %1$@\", 2)\none\ntwo\n(42)\n(S, \"%@ left\", 0)\nplain words\n", 0, true);
    LogRecorder log;
    controller->verifyDiskForWindow(QString::fromStdString("/dev/" + name), &window);
    QDialog *sheet = controller->fsckSheet();
    EXPECT_EQ(sheet->objectName(), QStringLiteral("fsckPanel"));
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isVisible());
    // The volume path's device cannot be read here: no live check.
    EXPECT_TRUE(log.contains(QString::fromStdString("getattrlist for `/Volumes/" + name +
                                                    "' failed: No such file or directory")));

    ASSERT_TRUE(runEventLoopUntil(
        [&] { return controller->progressField()->text() == QStringLiteral("42.0% complete"); },
        20s))
        << detail().toStdString();
    // This is the last line of the script, so once it shows, the messages before it have been
    // handled too and the checks below need no waiting.
    ASSERT_TRUE(runEventLoopUntil([&] { return detail().contains(QStringLiteral("plain")); }));
    EXPECT_EQ(controller->progressBar()->maximum(), 100);
    EXPECT_EQ(controller->progressBar()->value(), 42);
    // The message announced no arguments, so nothing fills its placeholder: the percent sign is
    // lost and the "@" stays.
    EXPECT_EQ(controller->statusField()->text(), QStringLiteral("@ left"));
    EXPECT_TRUE(detail().contains(QStringLiteral("two one\n")));
    EXPECT_TRUE(controller->didClaim());
    EXPECT_TRUE(controller->didUnmount());
    EXPECT_EQ(volumePathOf(name), "");
    const JTDiskPtr disk = controller->disk();
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->claimed());
    // The command the helper was asked for.
    const auto requests = FakeHelper::requests();
    ASSERT_FALSE(requests.empty());
    // The first element is skipped, as it is not part of the command. -n makes the checker answer
    // no to every repair, so a verification does not change the disk.
    EXPECT_EQ(std::vector<std::string>(requests.back().begin() + 1, requests.back().end()),
              (std::vector<std::string>{"fsck_hfs", "-l", "-f", "-g", "-n", "/dev/" + name}));

    controller->cancelButton()->click();
    // The click only asks for the end. The title changes later, when the run has really stopped.
    EXPECT_EQ(controller->statusField()->text(), QStringLiteral("Cancelling\u2026"));
    ASSERT_TRUE(finishedWith(QStringLiteral("Verification Cancelled")));
    EXPECT_EQ(controller->statusField()->text(), QStringLiteral("Verification was cancelled."));
    EXPECT_TRUE(detail().contains(QStringLiteral("Verification cancelled.")));
    EXPECT_FALSE(controller->repairButton()->isVisible());
    EXPECT_TRUE(controller->okButton()->isVisible());
    // Remounted and unclaimed.
    ASSERT_TRUE(runEventLoopUntil([&] { return !volumePathOf(name).empty(); }));
    EXPECT_FALSE(disk->claimed());
    controller->okButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    // The end of the check and the closing of the sheet together give one notice, not two.
    EXPECT_EQ(delegate.finished, 1);
}

TEST_F(Sheet, ErrorsOfferRepairOnAWritableVolumeThenTheRepairRuns) {
    const std::string name = addMountedDisk(diskName("sdg"));
    // The doubled percent sign stands in an argument, not in a message format, so it must reach
    // the detail text unchanged. Exit code 4 together with the "needs to be repaired" message
    // leads to the offer of a repair.
    script("(S, \"Checking %@ volume.\", 1)\nHFS Plus\n(E, \"%@\", 1)\nInvalid free block count "
           "(100%% off)\n(S, \"The volume %@ needs to be repaired.\", 1)\nData\n",
           4);
    controller->verifyDiskForWindow(QString::fromStdString("/dev/" + name), &window);
    // finishedWith would time out here: the run still counts as running while the sheet waits for
    // an answer.
    ASSERT_TRUE(runEventLoopUntil([&] { return controller->waitingToBeToldToRepair(); }, 20s))
        << detail().toStdString();
    EXPECT_EQ(controller->titleField()->text(), QStringLiteral("Disk Contains Errors"));
    EXPECT_EQ(controller->statusField()->text(), QStringLiteral("This disk needs repairs."));
    EXPECT_TRUE(detail().contains(QStringLiteral("Invalid free block count (100%% off)")));
    EXPECT_TRUE(detail().contains(QStringLiteral("fsck exited with code 4")));
    EXPECT_TRUE(controller->repairButton()->isVisible());
    EXPECT_TRUE(controller->cancelButton()->isVisible());
    EXPECT_LT(controller->cancelButton()->x(), controller->repairButton()->x());
    EXPECT_FALSE(controller->okButton()->isVisible());
    // The detail opens by itself.
    EXPECT_TRUE(controller->toggleDetailButton()->isChecked());
    EXPECT_EQ(controller->showHideText()->text(), QStringLiteral("Hide Detail"));
    EXPECT_TRUE(controller->detailScrollView()->isVisible());
    // Still claimed and unmounted while the user decides.
    EXPECT_TRUE(controller->running());
    EXPECT_TRUE(controller->disk()->claimed());
    EXPECT_EQ(volumePathOf(name), "");

    // Replaces the first script before the click, because the click starts a second run of the
    // checker. That run exits with 1 and still has to end as "Repair Complete", so a non-zero code
    // alone is not a failed repair.
    script("(S, \"Repairing volume.\", 0)\n(S, \"The volume %@ was repaired successfully.\", "
           "1)\nData\n",
           1);
    controller->repairButton()->click();
    EXPECT_EQ(controller->titleField()->text(), QStringLiteral("Repairing Disk"));
    // Unlike a verification, a repair cannot be cancelled from the sheet once it has begun.
    EXPECT_FALSE(controller->cancelButton()->isEnabled());
    ASSERT_TRUE(finishedWith(QStringLiteral("Repair Complete")));
    EXPECT_EQ(delegate.willRepair, 1);
    const auto requests = FakeHelper::requests();
    // -y takes the place of -n, so the checker may now write, and -l is gone.
    EXPECT_EQ(std::vector<std::string>(requests.back().begin() + 1, requests.back().end()),
              (std::vector<std::string>{"fsck_hfs", "-f", "-g", "-y", "/dev/" + name}));
    ASSERT_TRUE(runEventLoopUntil([&] { return !volumePathOf(name).empty(); }));
}

// How a check ends when the checker's output or the helper goes wrong.
TEST_F(Sheet, FailuresEndInTheFailureDisplay) {
    hfs_test::TempDir dir;
    const std::string zeros = dir.path() + "/zeros.img";
    {
        std::ofstream out(zeros, std::ios::binary);
        // A megabyte of zeros (1 << 20 is 1048576 bytes) has no volume header, so it stands for an
        // unformatted disk.
        out << std::string(1 << 20, '\0');
    }
    // The first case exits with 0, so the ERROR line alone must be enough to fail the check.
    // loseHelper also serves as the script's hold, which keeps the checker alive until the helper
    // is ended under it. unformatted selects the image file, named by its full path without
    // "/dev/".
    struct Case {
        const char *what;
        std::string output;
        int exitCode;
        bool loseHelper;
        bool unformatted;
    } cases[] = {
        {"an ERROR line with exit 0", "ERROR: the checker stopped\n", 0, false, false},
        {"a device that is not HFS+", "ERROR: no HFS Plus volume\n", 8, false, true},
        {"the helper lost mid-check", "(S, \"Checking.\", 0)\n", 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A disk named by its image, not mounted: no claim of a mounted one.
        const std::string name = c.unformatted ? zeros : addMountedDisk(diskName("sdh"));
        if (c.unformatted) TestLayer::backend()->add_disk(name, {});
        TestLayer::settle();
        script(c.output, c.exitCode, c.loseHelper);
        controller->verifyDiskForWindow(
            QString::fromStdString(c.unformatted ? name : "/dev/" + name), &window);
        if (c.loseHelper) {
            // Proves the check is under way; ending the helper sooner would try a failed start and
            // not a loss in the middle.
            ASSERT_TRUE(runEventLoopUntil([&] { return detail().contains("Checking."); }, 20s));
            JTHelperTool::sharedInstance()->terminateHelper();
        }
        ASSERT_TRUE(finishedWith(QStringLiteral("Verification Failed")));
        EXPECT_TRUE(controller->hadErrors());
        EXPECT_EQ(controller->statusField()->text(),
                  QStringLiteral("There was a problem running the check."));
        EXPECT_TRUE(controller->okButton()->isVisible());
        EXPECT_FALSE(controller->repairButton()->isVisible());
        // Compares in both directions: the advice must appear for the unformatted image and must
        // be absent in the other two cases.
        EXPECT_EQ(detail().contains(QStringLiteral("The volume is either unformatted, or too "
                                                   "badly damaged to be repaired by the standard "
                                                   "tools.")),
                  c.unformatted);
        // The same controller serves the next case, so its sheet is closed first.
        controller->okButton()->click();
        FakeHelper::reset();
    }
}

TEST_F(Sheet, ClaimAndUnmountRefusals) {
    // The first expected text stops at "0x" and leaves the number open; the second also fixes the
    // eight-digit form and the reason in brackets.
    struct Case {
        diskarb::Operation op;
        uint32_t code;
        const char *expected;
    } cases[] = {
        {diskarb::Operation::claim, diskarb::kDAReturnBusy,
         "Could not claim volume Data; the error was 0x"},
        {diskarb::Operation::unmount, 0xC001,
         "Could not unmount volume Data; the error was 0x0000c001 (the volume is in use)."},
    };
    for (const Case &c : cases) {
        const std::string name = addMountedDisk(diskName("sdi"));
        // The refusal has to be set before the check starts. Only a code is given and the second
        // field stays empty, so the reason in the expected text is not supplied by the test.
        TestLayer::backend()->preset_dissenter(c.op, name, {c.code, {}});
        controller->verifyDiskForWindow(QString::fromStdString("/dev/" + name), &window);
        ASSERT_TRUE(finishedWith(QStringLiteral("Verification Failed")));
        EXPECT_TRUE(detail().contains(QString::fromUtf8(c.expected))) << detail().toStdString();
        // False in both cases: a refused unmount leaves no claim behind.
        EXPECT_FALSE(controller->didClaim());
        EXPECT_EQ(volumePathOf(name), "/Volumes/" + name); // never unmounted
        EXPECT_TRUE(FakeHelper::requests().empty());       // the checker never ran
        controller->okButton()->click();
    }
}

TEST_F(Sheet, LiveVerificationNeedsAMountedJournaledVolume) {
    hfs_test::FixtureImage journaled("small-frag-journaled"), plain("small-frag");
    ASSERT_TRUE(journaled.ok()) << journaled.error();
    ASSERT_TRUE(plain.ok()) << plain.error();
    // Only the volume that is both mounted and journaled qualifies. The other two rows each take
    // away one condition, so neither can be dropped from the decision unnoticed.
    struct Case {
        std::string image;
        bool mounted, live;
    } cases[] = {{journaled.path(), true, true},
                 {journaled.path(), false, false},
                 {plain.path(), true, false}};
    for (const Case &c : cases) {
        // Only a label for the failure message. The loop variable is a reference into the array,
        // so the subtraction gives the row's index, as in "#1" for the second.
        const std::string name = c.image + "#" + std::to_string(&c - cases);
        diskarb::Description d;
        // Being mounted is only a volume path in the description here; nothing is mounted on the
        // machine.
        if (c.mounted) d[diskarb::kDADiskDescriptionVolumePathKey] = std::string("/Volumes/J");
        TestLayer::backend()->add_disk(c.image, d);
        TestLayer::settle();
        JTDiskPtr disk =
            JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(c.image));
        ASSERT_TRUE(disk);
        // The first two rows use the same image path, so facts cached for the mounted one must not
        // answer for the unmounted one.
        disk->flushCachedInformation();
        EXPECT_EQ(controller->shouldUseLiveVerifyForDisk(disk), c.live) << name;
        // Takes the disk off, and lets the layer notice, before the next row adds the same name
        // with another description.
        TestLayer::backend()->remove_disk(c.image);
        TestLayer::settle();
    }
}

// The real helper of the application folder runs the checker beside it on
// a copy of a fixture: clean, then damaged, repaired and clean again.
TEST_F(Sheet, RealHelperAndCheckerVerifyAndRepairAnImage) {
    hfs_test::FixtureImage fixture("small-frag");
    ASSERT_TRUE(fixture.ok()) << fixture.error();
    std::string bytes;
    ASSERT_TRUE(hfs_test::read_file(fixture.path(), &bytes));
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/volume.img";
    // Rewrites the image in place under the same name. The temporary stream closes at the end of
    // the statement, so the bytes are in the file before the next check opens it.
    const auto writeImage = [&](const std::string &b) {
        std::ofstream(image, std::ios::binary | std::ios::trunc) << b;
    };
    writeImage(bytes);
    // No volume path is given, so this disk counts as not mounted.
    TestLayer::backend()->add_disk(
        image, {{diskarb::kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                {diskarb::kDADiskDescriptionVolumeNameKey, std::string("small-frag")}});
    TestLayer::settle();
    // Ends any helper already running before the path changes, so that the fake one does not go on
    // answering.
    JTHelperTool::sharedInstance()->terminateHelper();
    JTHelperTool::sharedInstance()->setHelperPath(QString::fromUtf8(KORVANE_HELPER_PROGRAM));

    controller->verifyDiskForWindow(QString::fromStdString(image), &window);
    ASSERT_TRUE(finishedWith(QStringLiteral("Verification Complete")));
    EXPECT_TRUE(detail().contains(QStringLiteral("fsck exited with code 0")));
    EXPECT_TRUE(detail().contains(QStringLiteral("appears to be OK.")));
    controller->okButton()->click();

    std::string damaged = bytes;
    // The HFS+ volume header starts at byte 1024 and keeps this count big-endian in its bytes 48
    // to 51, so the change hits the lowest byte: 10 free blocks become 13. A low byte above 252
    // wraps round, which is just as wrong a count.
    damaged[1024 + 51] = char(damaged[1024 + 51] + 3); // the free-block count
    writeImage(damaged);
    controller->verifyDiskForWindow(QString::fromStdString(image), &window);
    ASSERT_TRUE(runEventLoopUntil([&] { return controller->waitingToBeToldToRepair(); }, 30s))
        << detail().toStdString();
    // Keep a picture of the sheet offering the repair when asked.
    const QByteArray shot = qgetenv("KORVANE_SHEET_SCREENSHOT");
    if (!shot.isEmpty()) {
        // Gives the sheet time to be laid out and painted before it is grabbed.
        runEventLoopFor(300ms);
        controller->fsckSheet()->grab().save(QString::fromLocal8Bit(shot));
    }
    controller->repairButton()->click();
    ASSERT_TRUE(finishedWith(QStringLiteral("Repair Complete")));
    EXPECT_TRUE(detail().contains(QStringLiteral("was repaired successfully.")));
    controller->okButton()->click();

    // A third run reads the file afresh, which shows that the repair was written to the image and
    // not merely reported.
    controller->verifyDiskForWindow(QString::fromStdString(image), &window);
    ASSERT_TRUE(finishedWith(QStringLiteral("Verification Complete")));
    controller->okButton()->click();
}

} // namespace
