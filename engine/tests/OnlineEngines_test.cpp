// The on-line engines: when they are registered, the request they send the
// helper, the outcome of a run from the helper's answers (scripted per
// file), the class commands around each file, the files they never choose
// and the warnings of "Selected Files (on-line)".
#include "engine/testing/JobTestSupport.h"

#include "JTApp/testing/FakeHelper.h"
#include "JTApp/testing/JTTestSupport.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVDefragFilesOnlineEngine.h"
#include "engine/engines/QVQuickOnlineDefragEngine.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

using namespace engine_test;
using hfs_test::ImageBuilder;

namespace {

// The on-line pair needs a known system version below a limit that these rows place between
// 10.12.4 and 10.12.5, and no snapshot mode. The 10.9 row shows that snapshot mode rules the pair
// out however old the system is.
TEST(OnlineEngineRegistration, OnlyOutsideSnapshotModeBelowTheThreshold) {
    diskBackend();
    JobController controller;
    struct Row {
        bool snapshot;
        const char *version; // null: the system's version is unknown
        // Doubles as the expected answer of the availability check: 8 means the on-line pair is
        // offered, 6 that it is not.
        int engines;
    } rows[] = {{false, "10.12.4", 8}, {false, "10.12.5", 6}, {false, "10.13", 6},
                {false, nullptr, 6},   {true, "10.12.4", 6},  {true, "10.9", 6}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.snapshot ? "snapshot " : "") + (r.version ? r.version : "?"));
        const std::optional<JTVersion> version =
            r.version ? JTVersion::versionFromString(QLatin1String(r.version)) : std::nullopt;
        // The check and the registration get the same inputs in each row, so a change to the rule
        // in one of them alone fails here.
        EXPECT_EQ(QVOnlineEnginesAvailable(r.snapshot, version), r.engines == 8);
        // One scope per row: the list compared below is exact, so engines registered for the row
        // before must not show up in it.
        QVDefragEngineRegistryScope scope;
        QVRegisterDefragEngines(&controller, r.snapshot, version);
        QStringList ids;
        // A missing registry reads as an empty list, so the comparison fails with the names
        // instead of dereferencing an empty optional.
        for (const auto &entry :
             QVDefragEngine::engines().value_or(std::vector<QVDefragEngineRegistration>{}))
            ids << entry.identifier;
        // List equality is ordered: this also pins the order of registration, with the on-line
        // engines last.
        QStringList expected{"Compact",     "Metadata", "Optimize",
                             "Full Defrag", "Quick",    "Selected Files"};
        if (r.engines == 8)
            expected << "Quick (on-line)"
                     << "Selected Files (on-line)";
        EXPECT_EQ(ids, expected);
    }
    // This build's system counts as 10.12.4: both are offered, with no pane.
    QVDefragEngineRegistryScope scope;
    QVRegisterDefragEngines(&controller, false);
    auto quick = QVDefragEngine::engineOfClass<QVQuickOnlineDefragEngine>();
    auto files = QVDefragEngine::engineOfClass<QVDefragFilesOnlineEngine>();
    ASSERT_TRUE(quick && files);
    // The selected-files engine works through the registered quick engine, the very same object,
    // not through one of its own.
    EXPECT_EQ(files->engine(), quick);
    // The casts give both pointers one type for the list; ownership stays with `quick` and
    // `files`, which outlive the loop.
    for (const QVDefragEngine *e :
         {static_cast<QVDefragEngine *>(quick.get()), static_cast<QVDefragEngine *>(files.get())}) {
        EXPECT_FALSE(e->isOffline());
        EXPECT_FALSE(e->hasPreferencePane());
        EXPECT_EQ(e->name(), e->identifier());
    }
}

TEST(OnlineEngineRegistration, SelectedFilesWithoutTheQuickEngineIsAnAssertion) {
    diskBackend();
    JobController controller;
    QVDefragEngineRegistryScope scope;
    // Construction succeeds without a quick engine. The lookup happens in engine(), and that is
    // where the assertion is raised.
    QVDefragFilesOnlineEngine files(&controller);
    EXPECT_THROW(files.engine(), JTAssertionFailure);
}

class OnlineEngineHelper : public FakeHelper::Test {};

TEST_F(OnlineEngineHelper, AsksForTheFileCheckedAndContiguous) {
    diskBackend();
    JobController controller;
    QVQuickOnlineDefragEngine engine(&controller);
    EXPECT_TRUE(FakeHelper::bounded([&] { return engine.startHelper(); }));
    EXPECT_EQ(FakeHelper::bounded([&] { return engine.getHelperToDefragment("/mnt/V/a b"); }), 0);
    // The scripted errno must come back unchanged as the return value, where the call before
    // returned 0.
    FakeHelper::setAnswer(ENOSPC);
    EXPECT_EQ(FakeHelper::bounded([&] { return engine.getHelperToDefragment("/mnt/V/c"); }),
              ENOSPC);
    const auto requests = FakeHelper::requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first element of a request is left out of the comparison. The space in "a b" shows that
    // a path travels as one argument, without splitting or quoting.
    EXPECT_EQ(std::vector<std::string>(requests[0].begin() + 1, requests[0].end()),
              (std::vector<std::string>{"online_defrag", "/mnt/V/a b", "1", "1"}));
    EXPECT_EQ(std::vector<std::string>(requests[1].begin() + 1, requests[1].end()),
              (std::vector<std::string>{"online_defrag", "/mnt/V/c", "1", "1"}));
    // The helper tool is a shared instance that outlives this test, so its path is cleared for
    // whatever runs next.
    JTHelperTool::sharedInstance()->setHelperPath(QString());
}

// A mounted volume of fragmented files, and a controller that runs the
// on-line engines on it.
class OnlineRun : public testing::Test {
  protected:
    void SetUp() override {
        // The options are filled in by a lambda called on the spot, because the builder takes them
        // in its constructor.
        ImageBuilder b([] {
            hfs_test::BuilderOptions o;
            o.size = 8 << 20;
            return o;
        }());
        // Six blocks of 4096 bytes in runs of 2 + 2 + 2, so each of these files starts with three
        // fragments.
        for (const char *name : {"a", "b", "c", "fails", "wrapped"})
            b.add_file(ImageBuilder::kRoot, name, hfs_test::pattern(6 * 4096, 1), {2, 2, 2});
        // The locked and special files get folders of their own because the class rules below
        // match them by folder.
        b.add_file(b.add_folder(ImageBuilder::kRoot, "locked"), "l", hfs_test::pattern(4 * 4096, 2),
                   {2, 2});
        b.add_file(b.add_folder(ImageBuilder::kRoot, "sys"), "s", hfs_test::pattern(4 * 4096, 3),
                   {2, 2});
        // Four blocks in a single run: the control file, which the quick engine must leave alone.
        b.add_file(ImageBuilder::kRoot, "whole", hfs_test::pattern(4 * 4096, 4), {4});
        image = dir.path() + "/v.img";
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
        name = attachImage(image, true, &log);
        ASSERT_FALSE(name.isEmpty());
        log.keepExtentLines = false;
        controller.setDelegate(&log);
        // A null class set stops the setup here, before the controller is given it. In the rules,
        // the failing pre command writes its mark before it exits with 1, which proves that it
        // ran. The marks file is named without a folder and marks() reads it at the mount point,
        // so the commands have to run with that as their working directory.
        ASSERT_TRUE(classes = classSetWithRules(R"(
class "Locked"
{
    match files where file is within "/locked"
    locked
}
class "Special"
{
    match files where file is within "/sys"
    special
}
class "Failing"
{
    match files where name ~= "^fails$"
    pre command "echo pre $0 >> marks; exit 1"
    post command "echo post $0 >> marks"
}
class "Wrapped"
{
    match files where name ~= "^wrapped$"
    pre command "echo pre $0 >> marks"
    post command "echo post $0 >> marks"
}
)"));
        controller.setClassifier(classes);
        // The helper's answers, scripted by path inside the volume (0 for
        // a path not listed); nothing is written.
        quick = std::make_shared<QVQuickOnlineDefragEngine>(&controller);
        quick->setHelperForTesting([this](const QString &path) {
            // Cuts the mount point off the front: with "/mnt/V", six characters, "/mnt/V/a" is
            // recorded as "/a", the form of the keys in `answers`.
            asked << path.mid(mountPoint().size());
            const auto it = answers.find(asked.back());
            return it == answers.end() ? 0 : it->second;
        });
        // Registered so that the selected-files engine finds this instance and is served by the
        // same scripted helper.
        QVDefragEngine::registerEngine(quick);
    }
    // The engine's run as a defragment job: whether it finished (not
    // failed), with the log of this run alone.
    bool runJob(const std::shared_ptr<QVDefragEngine> &engine) {
        // The log and the asked paths start afresh, but `answers` is kept: a test can change one
        // entry and run again.
        log.clear();
        asked.clear();
        controller.setDefragmenter(engine);
        runDefragment(controller, name);
        // The outcome is read from the messages: a run without the failure message counts as
        // finished, whatever else was logged.
        return !log.names().contains("diskControllerDefragmentationDidFail:");
    }
    QString failureText() const {
        return controller.failureInfo().value("NSLocalizedDescription").toString();
    }
    // Gives an empty string when no command has written the file. The commands append, so marks of
    // several runs in one test would add up.
    std::string marks() const {
        std::ifstream in(mountPoint().toStdString() + "/marks");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    QString mountPoint() const { return quick->mountPoint(); }

    // The in-process disks before the controller, which looks its disks up
    // from its start.
    bool memoryDisks = (diskBackend(), true);
    hfs_test::TempDir dir;
    std::string image;
    QString name;
    // Declared before the controller, which holds its address as delegate: members are destroyed
    // in reverse order, so the log outlives the controller.
    DiskControllerMessageLog log;
    JobController controller;
    // Declared after the controller, so the scope ends while the controller that the registered
    // engine points to still exists.
    QVDefragEngineRegistryScope scope;
    std::shared_ptr<QVClassificationEngine> classes;
    std::shared_ptr<QVQuickOnlineDefragEngine> quick;
    std::map<QString, int> answers;
    QStringList asked;
};

TEST_F(OnlineRun, OutcomeOfTheRunFromTheHelpersAnswers) {
    const QString note = "\n\nNOTE: ";
    const QString code =
        "which is generally unexpected and, whilst it is nothing to worry about, we would like to "
        "know about it; please report this to our support team. If you need all files to be "
        "completely defragmented, please use one of the other algorithms instead.";
    // Used for both texts of the locked row, where the finish text only puts two line breaks in
    // front.
    const QString locked = "None of the fragmented files could be defragmented; some or all of "
                           "the files were locked to prevent changes (which can be the case on "
                           "disks that Time Machine uses). You should be able to defragment these "
                           "files using an offline algorithm.";
    // The finish and failure texts are checked independently of `finished`, since the locked row
    // finishes and still sets both. Lack of space takes precedence when nothing was done: ENOSPC
    // with EIO gives the free-space text and no code.
    struct Row {
        int a, b, c;   // the helper's answers for /a, /b and /c
        bool finished; // the job finished rather than failed
        QString finish, failure;
    } rows[] = {
        // Some done, some without space, an unexpected code.
        {0, ENOSPC, EIO, true,
         note +
             "Some files were skipped due to lack of contiguous free space and therefore "
             "remain fragmented. Some other files were skipped for a different reason (code " +
             QString::number(EIO) +
             ") which is generally unexpected and, whilst it it is nothing to worry about, we "
             "would like to know about it; please report this to our support team. If you need "
             "all files to be completely defragmented, please use one of the other algorithms "
             "instead.",
         ""},
        // In use is logged, not counted.
        {0, ENOSPC, EBUSY, true,
         note + "Some files were skipped due to lack of contiguous free space and therefore "
                "remain fragmented.",
         ""},
        // A file gone meanwhile counts as done.
        {ENOENT, EPERM, 0, true,
         note + "Some files could not be defragmented because they are locked to prevent changes "
                "(which can be the case on volumes that Time Machine uses). You should be able "
                "to defragment these files using an offline algorithm.",
         ""},
        {0, EIO, 0, true,
         note + "Some files could not be defragmented. Korvane encountered an error (code " +
             QString::number(EIO) + ") " + code,
         ""},
        {0, 0, ENOENT, true, "", ""},
        {ENOSPC, EBUSY, EIO, false, "",
         "There is not enough contiguous free space on the disk. Please try running one of the "
         "other algorithms."},
        {EBUSY, EAGAIN, EBUSY, true, "", ""},
        // Locked files: the run finishes, and says so in its finish text too.
        {EPERM, EBUSY, EBUSY, true, "\n\n" + locked, locked},
        {EIO, EBUSY, EBUSY, false, "",
         "None of the fragmented files could be defragmented. Korvane encountered an error (code " +
             QString::number(EIO) + ") " + code},
    };
    // "/fails" and "/wrapped" answer as done; scripted here as in use.
    answers = {{"/fails", EBUSY}, {"/wrapped", EBUSY}};
    // All rows share one controller, so they also show that a run clears the texts of the one
    // before: the row of files in use follows a failed row and expects no error. "/wrapped" has to
    // be in use throughout, because its default answer of 0 would count as a file done and no row
    // could fail.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.a << " " << r.b << " " << r.c);
        answers["/a"] = r.a;
        answers["/b"] = r.b;
        answers["/c"] = r.c;
        EXPECT_EQ(runJob(quick), r.finished);
        EXPECT_EQ(controller.additionalFinishInfo(), r.finish);
        if (r.failure.isEmpty()) {
            EXPECT_FALSE(controller.failureError());
        } else {
            EXPECT_EQ(failureText(), r.failure);
            EXPECT_EQ(controller.failureInfo().value(kQVDCFailedOperationKey).toString(),
                      "Defragment");
        }
        // The text is matched at both ends because the full path and the CNID stand in between.
        int inUse = 0;
        for (const auto &l : log.lines())
            inUse += l.text.startsWith("diskController:didLog:withLevel: 1 The file /") &&
                     l.text.endsWith(") cannot be defragmented as it is currently in use.");
        // EAGAIN counts as in use just like EBUSY, and the added 1 is "/wrapped". The row EBUSY,
        // EAGAIN, EBUSY therefore expects 3 + 1 = 4 lines, and the first row 0 + 1 = 1. "/fails"
        // adds none, as its pre command stops it before the helper.
        EXPECT_EQ(inUse, (r.a == EBUSY || r.a == EAGAIN) + (r.b == EBUSY || r.b == EAGAIN) +
                             (r.c == EBUSY || r.c == EAGAIN) + 1);
    }
    // The level-1 text names the file and its CNID.
    bool named = false;
    // The log holds the last row's run alone, so this relies on "/b" being in use in that row.
    // Keep that in mind when adding rows at the end.
    for (const auto &l : log.lines())
        named |= l.text.startsWith("diskController:didLog:withLevel: 1 The file /b (CNID ");
    EXPECT_TRUE(named);
}

TEST_F(OnlineRun, ClassCommandsAroundEachFileAndFilesNeverChosen) {
    LogRecorder console;
    EXPECT_TRUE(runJob(quick));
    // Locked and special classes are passed over; "/fails" never reaches
    // the helper; whole files are not fragmented.
    QStringList got = asked;
    // Sorted because the order in which the quick engine takes the files is not under test here.
    got.sort();
    EXPECT_EQ(got, QStringList({"/a", "/b", "/c", "/wrapped"}));
    const std::string m = mountPoint().toStdString();
    // A failed pre command also suppresses the post command: "/fails" leaves one mark, "/wrapped"
    // two. The commands receive the full path in $0.
    EXPECT_EQ(marks(), "pre " + m + "/fails\npre " + m + "/wrapped\npost " + m + "/wrapped\n");
    // The console shows the command as written in the rules, with $0 unexpanded, then the path and
    // the exit status.
    EXPECT_TRUE(console.contains(QStringLiteral("echo pre $0 >> marks; exit 1 %1/fails returned "
                                                "status 1")
                                     .arg(mountPoint())))
        << console.recorded().join("\n").toStdString();
    // Each file the helper was asked about is told to the window.
    EXPECT_EQ(log.count("diskControllerDidDefragmentFileWithID:"), 4);
}

TEST_F(OnlineRun, SelectedFilesWarnsPerFileAndFailsWhenNoneWasDone) {
    auto files = std::make_shared<QVDefragFilesOnlineEngine>(&controller);
    // The selection, read from the image: locked files are chosen too, a
    // folder is passed over.
    std::string why;
    // Opened read-only, just to look up the catalog objects for the selection.
    auto holder = openHolder(image, "r", &why);
    ASSERT_TRUE(holder) << why;
    std::vector<QVCatalogObjectRef> selection;
    for (const char *path : {"/a", "/b", "/c", "/fails", "/locked", "/locked/l"})
        selection.push_back(holder->catalog()->catalogObjectForPath(path));
    // The image is closed before the job starts, so the selected references have to be usable
    // without this holder.
    holder.reset();
    controller.setSelectedFiles(selection);
    answers = {{"/a", ENOSPC}, {"/b", EBUSY}, {"/c", EIO}, {"/locked/l", EAGAIN}};
    EXPECT_FALSE(runJob(files));
    // Compared unsorted: the helper is asked in the order of the selection. "/fails" is missing
    // because its pre command fails here too, while the locked class does not hold back a file
    // chosen by hand.
    EXPECT_EQ(asked, QStringList({"/a", "/b", "/c", "/locked/l"}));
    QStringList warnings;
    for (const auto &l : log.lines())
        if (l.text.startsWith("diskController:didLog:withLevel: 1 "))
            warnings << l.text.mid(35).replace(mountPoint(), "M");
    // One warning for each of the four files asked about, in the same order, and none for "/fails"
    // or the folder.
    EXPECT_EQ(warnings, QStringList({"Insufficient contiguous space to defragment M/a",
                                     "Skipping M/b as it is in use",
                                     QStringLiteral("Cannot defragment M/c: %1 - %2")
                                         .arg(EIO)
                                         .arg(QString::fromLocal8Bit(strerror(EIO))),
                                     "Skipping M/locked/l as it is in use"}));
    // One file done: the run finishes.
    answers["/c"] = 0;
    // The other three answers still stand, so a single success among four files is enough to
    // finish.
    EXPECT_TRUE(runJob(files));
}

TEST_F(OnlineRun, AnUnmountedDiskHasNoMountPoint) {
    LogRecorder console;
    // The same image is attached a second time, unmounted and without a log, beside the mounted
    // disk of the setup.
    const QString unmounted = attachImage(image, false, nullptr);
    ASSERT_FALSE(unmounted.isEmpty());
    controller.setDiskByName(unmounted);
    // A new engine is used because `quick` belongs to the mounted disk of the setup.
    QVQuickOnlineDefragEngine engine(&controller);
    EXPECT_FALSE(engine.updateMountPoint());
    EXPECT_TRUE(console.contains(QStringLiteral("Disk %1 is not mounted").arg(unmounted)))
        << console.recorded().join("\n").toStdString();
}

} // namespace
