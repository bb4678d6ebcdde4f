// The restart into a snapshot, application side: the startup-disk check with
// a stub bless, the restart right through the scripted authorisation back
// end, and the helper's answers through the fake helper.
#include "AppFixture.h"

#include "JTApp/JTNotificationCenter.h"
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/testing/FakeHelper.h"
#include "JTApp/testing/JTTestSupport.h"
#include "app/views/QVMainWindow.h"
#include "authorization/rights.h"
#include "engine/controller/QVDiskController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

using namespace apptest;

namespace {

// Modal alerts answer at once; sheets are the real window-modal boxes, kept
// open until the test presses a button or the program closes them.
class SheetAlerts : public QVAlertPresenter {
  public:
    // Never opens a box: the alert is recorded with its sheet flag false and the preset
    // modalAnswer goes straight back, so a modal question cannot block a test.
    int runModal(const QVAlert &alert) override {
        alerts.push_back({alert, false});
        return modalAnswer;
    }
    // Recorded first, then forwarded with the caller's own callback, so pressing a button in the
    // real box runs the program's code as a user's click would.
    void beginSheet(QWidget *window, const QVAlert &alert, std::function<void(int)> done) override {
        alerts.push_back({alert, true});
        real->beginSheet(window, alert, std::move(done));
    }
    QStringList messages() const {
        QStringList texts;
        for (const RecordedAlert &a : alerts) texts << a.alert.messageText;
        return texts;
    }
    std::vector<RecordedAlert> alerts;
    // Index into the alert's button list: for the startup-disk question 0 is "Continue" and 1 is
    // "Cancel".
    int modalAnswer = 0;
    // Taken from real() and not from shared(), because SetUp puts this very object into shared()
    // and forwarding there would come back here.
    std::shared_ptr<QVAlertPresenter> real = QVAppServices::real().alerts;
};

// Counts the disk controller's resume notices in place of the window.
class ResumeCounter : public QVDiskControllerDelegate {
  public:
    void diskControllerDidResume(QVDiskController *) override { ++resumes; }
    int resumes = 0;
};

// Tells whether the authorisation rule accepts the user running the tests. Both ends of the socket
// pair belong to this process, so judging the peer of one end judges the process itself. A pair
// that cannot be made counts as no right, which skips the tests instead of failing them.
bool mayHaveRights() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    const bool judged = authorization_judge_peer(pair[0]) == 0;
    close(pair[0]);
    close(pair[1]);
    return judged;
}

const QString kWait = QStringLiteral("Your machine should restart shortly.");
const QString kUnexpected =
    QStringLiteral("Unexpected problem encountered when preparing to restart.");
const QString kDifferent = QStringLiteral("Your startup volume is different.");

// Gives each test a controller with sdb1 selected, a stub bless that names the same disk, a
// scripted authorisation and a counter as the resume delegate. A test then changes just the
// answers it is about.
class RestartTest : public FakeHelper::Test {
  protected:
    // The member folder is declared before env and so is already built when its path is passed on;
    // swapping the two declarations would break this.
    RestartTest() : env(folder.path()) {}

    void SetUp() override {
        FakeHelper::Test::SetUp();
        if (!mayHaveRights()) GTEST_SKIP() << "the right needs root or the group sudo";
        // The free-space alert is compared with "1,234,567", so the digit grouping must not depend
        // on the machine's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVAppServices::shared().alerts = alerts;
        authorization_use_script(&script);
        savedBless = QVMainController::blessToolPath;
        // The selected disk is /dev/sdb1 too, so by default the startup-disk check finds no
        // difference and asks nothing.
        bless("printf '/dev/sdb1\\n'");
        diskBackend()->add_disk("sdb1", {});
        // Settled here so that the lookup of sdb1 by name further down finds the disk; the
        // ASSERT_NE there stops the test if it does not.
        diskBackend()->settle();
        QVMainController::initialize();
        controller = std::make_unique<QVMainController>();
        controller->awakeFromNib();
        controller->diskController->setDelegate(&counter);
        controller->selectedDisk = JTDiskArbitration::instance()->diskFromBSDName("sdb1");
        ASSERT_NE(controller->selectedDisk, nullptr);
        // A plain widget stands in for the root device sheet. It must start out visible, or the
        // later checks that it was closed would prove nothing.
        rootSheet.show();
        controller->rootDeviceSheet = &rootSheet;
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp has skipped the test, and then there is no
        // controller yet.
        if (controller) {
            controller->diskController->setDelegate(controller.get());
            controller.reset();
        }
        diskBackend()->remove_disk("sdb1");
        diskBackend()->settle();
        // The script is a member registered by its address, so the back end has to let go of it
        // before the fixture is destroyed.
        authorization_use_script(nullptr);
        QVMainController::blessToolPath = savedBless;
        QLocale::setDefault(QLocale::c());
        FakeHelper::Test::TearDown();
    }

    // A bless stub running the shell commands.
    void bless(const QByteArray &commands) {
        // The same file every time: a second call replaces the stub, so a test can change the
        // tool's answer midway.
        const QString path = tools.filePath(QStringLiteral("bless"));
        writeFile(path, "#!/bin/sh\n" + commands + "\n",
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVMainController::blessToolPath = path;
    }

    // Joins the second and third word of each recorded request, giving for example
    // "prepare_for_restart /dev/sdb1", or just "abort_restart" when there is no third. Shorter
    // requests are left out.
    std::vector<std::string> requestWords() {
        std::vector<std::string> words;
        for (const auto &r : FakeHelper::requests())
            if (r.size() >= 2) words.push_back(r[1] + (r.size() > 2 ? " " + r[2] : ""));
        return words;
    }

    // The visible window-modal boxes of the main window.
    QList<QMessageBox *> openSheets() {
        // A closed box can stay a child of the window until it is deleted, so the children alone
        // would count too many.
        QList<QMessageBox *> open;
        for (QMessageBox *box : controller->mainWindow->findChildren<QMessageBox *>())
            if (box->isVisible()) open << box;
        return open;
    }

    // Starts the road with the fake helper answering the status and data,
    // and waits for the answer to reach the window.
    void prepare(int status, const std::string &data = "") {
        // The answer has to be in place before the restart asks for it. A failed wait ends only
        // this method, not the calling test. Success keeps the command alive, which is why a
        // recorded power event also ends the wait; such an event stays recorded, so a further call
        // in the same test would not wait at all.
        FakeHelper::setAnswer(status, data);
        controller->rebootWithSnapshot();
        // Delivered: the command is dropped, or the restart was asked for.
        ASSERT_TRUE(runEventLoopUntil(
            [&] { return !controller->rebootCommand || !env.power->events.empty(); }));
    }

    AppFolder folder;
    AppEnvironment env;
    std::shared_ptr<SheetAlerts> alerts = std::make_shared<SheetAlerts>();
    authorization_script script;
    QTemporaryDir tools;
    QString savedBless;
    ResumeCounter counter;
    QWidget rootSheet;
    std::unique_ptr<QVMainController> controller;
};

} // namespace

// Calls the static check directly and so needs neither the fixture nor the right. The disk differs
// in two cases: exit status 2, or status 0 with a complete line naming another device. Whatever
// else the tool does counts as no difference, so a broken tool never raises the question.
TEST(StartupDisk, BlessOutcomes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bless"));
    const QString args = dir.filePath(QStringLiteral("args"));
    // In "long output" the tool prints 5 + 70 + 1 = 76 bytes, so the line feed lies beyond the 63
    // that are looked at and the case ends like "no final line feed".
    struct Case {
        const char *name;
        QByteArray script; // null: no tool at all
        bool differs;
    } cases[] = {
        {"status 2", "exit 2", true},
        {"another disk", "printf '/dev/sdc1\\n'", true},
        {"the same disk", "printf '/dev/sdb1\\n'", false},
        {"no final line feed", "printf '/dev/sdc1'", false},
        {"status 1", "printf '/dev/sdc1\\n'; exit 1", false},
        {"empty output", "exit 0", false},
        {"killed", "printf '/dev/sdc1\\n'; kill -9 $$", false},
        {"absent tool", QByteArray(), false},
        // Only the first 63 bytes count: a long name loses its line feed.
        {"long output", "printf '/dev/%070d\\n' 1", false},
    };
    for (const Case &c : cases) {
        // Removes the previous case's stub; without this "absent tool" would run the script left
        // by "killed".
        QFile::remove(path);
        // A null array means no tool, unlike an empty script. The echo stands before the case's
        // own commands because those may exit or kill the shell.
        if (!c.script.isNull())
            writeFile(path,
                      "#!/bin/sh\necho \"$# $1 [$HOME]\" > '" + args.toUtf8() + "'\n" + c.script +
                          "\n",
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Starts as true so that the check below proves the function cleared it, even where the
        // tool is absent.
        bool pipeFailed = true;
        EXPECT_EQ(
            QVMainController::startupDiskDiffers(path, QStringLiteral("/dev/sdb1"), &pipeFailed),
            c.differs)
            << c.name;
        EXPECT_FALSE(pipeFailed);
        // One argument, --getBoot, and an empty environment (the shell makes
        // up a PATH of its own, so HOME tells).
        if (!c.script.isNull()) {
            EXPECT_EQ(readFile(args), "1 --getBoot []\n") << c.name;
        }
    }
}

// The startup-disk question comes before the authorisation and the helper, so after "Cancel"
// neither has been asked.
TEST_F(RestartTest, DifferentStartupDiskAsksAndCancelEndsTheRootSheet) {
    bless("exit 2");
    alerts->modalAnswer = 1; // "Cancel"
    controller->rebootWithSnapshot();
    ASSERT_EQ(alerts->messages(), QStringList{kDifferent});
    EXPECT_EQ(alerts->alerts[0].alert.buttons,
              (QStringList{QStringLiteral("Continue"), QStringLiteral("Cancel")}));
    EXPECT_FALSE(alerts->alerts[0].sheet);
    EXPECT_FALSE(rootSheet.isVisible());
    EXPECT_EQ(script.requestCount(), 0u);
    EXPECT_TRUE(requestWords().empty());
    EXPECT_EQ(controller->rebootCommand, nullptr);

    // "Continue" carries on to the helper.
    rootSheet.show();
    alerts->modalAnswer = 0;
    // Status 81 adds no alert of its own. The list was not cleared, so it holds the question from
    // both runs and then the wait sheet.
    prepare(81);
    EXPECT_EQ(alerts->messages(), (QStringList{kDifferent, kDifferent, kWait}));
    EXPECT_EQ(requestWords(), std::vector<std::string>{"prepare_for_restart /dev/sdb1"});
}

// Refusal takes two forms: a cancel by the user ends the restart without a word, while a denial is
// logged and shown. In both the helper receives no request.
TEST_F(RestartTest, TheRightIsAskedWithInteractionAndACancelIsQuiet) {
    script.set("com.veltrane-systems.Korvane.restart", authorization_outcome::cancel);
    controller->rebootWithSnapshot();
    ASSERT_EQ(script.requestCount(), 1u);
    EXPECT_EQ(script.lastRequest().rights,
              std::vector<std::string>{"com.veltrane-systems.Korvane.restart"});
    EXPECT_EQ(script.lastRequest().flags, kAuthorizationFlagInteractionAllowed |
                                              kAuthorizationFlagExtendRights |
                                              kAuthorizationFlagPreAuthorize);
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_FALSE(rootSheet.isVisible());
    EXPECT_TRUE(requestWords().empty());

    LogRecorder log;
    rootSheet.show();
    script.set("com.veltrane-systems.Korvane.restart", authorization_outcome::deny);
    controller->rebootWithSnapshot();
    EXPECT_TRUE(log.contains(QStringLiteral("AuthorizationCopyRights returned -60005")));
    // The cancelled attempt recorded nothing, so the denial's alert is the only entry and
    // alerts[0] is the right one to look at.
    EXPECT_EQ(alerts->messages(), QStringList{kUnexpected});
    EXPECT_EQ(alerts->alerts[0].alert.buttons, QStringList{QStringLiteral("Cancel")});
    EXPECT_TRUE(requestWords().empty());
    EXPECT_EQ(controller->rebootCommand, nullptr);
}

TEST_F(RestartTest, HelperAnswersEndTheWaitSheet) {
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>scratchSpaceRequired</key><integer>1234567</integer>"
        "<key>errno</key><integer>28</integer></dict></plist>\n";
    // The key is there but holds a string, so no size can be shown and the general alert has to
    // appear instead.
    const std::string notANumber =
        "<plist version=\"1.0\"><dict><key>scratchSpaceRequired</key><string>lots</string>"
        "</dict></plist>";
    // An empty informative text means that it is not compared, not that the alert has none.
    struct Case {
        int status;
        std::string data;
        QString message; // empty: nothing shown
        QString informative;
    } cases[] = {
        {28, plist, QStringLiteral("Insufficient free space on this volume."),
         QStringLiteral("To be able to restart, Korvane needs to use some temporary disk space "
                        "(at least 1,234,567 MB). Either free up some space or boot from a "
                        "different volume and run Korvane that way.")},
        {28, "", kUnexpected, {}},
        {28, notANumber, kUnexpected, {}},
        {59, "", QStringLiteral("Your volume is too fragmented."),
         QStringLiteral("To be able to restart, Korvane needs some temporary disk space. Whilst "
                        "you have enough free space, it is too fragmented to be of use. If you "
                        "can free up some disk space you might be able to get enough contiguous "
                        "free space to continue. Alternatively, you can boot from a different "
                        "volume and run Korvane that way.")},
        {81, "", {}, {}},
        {89, "", {}, {}},
        {5, "", kUnexpected,
         QStringLiteral("This is usually caused by other software interfering with Korvane.")},
    };
    // All cases run on one controller, so the alerts, the count and the root sheet are put back
    // each time. This also shows that a failed attempt leaves the window ready for the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        alerts->alerts.clear();
        counter.resumes = 0;
        rootSheet.show();
        LogRecorder log;
        prepare(c.status, c.data);
        ASSERT_GE(alerts->alerts.size(), 1u);
        EXPECT_EQ(alerts->alerts[0].alert.messageText, kWait);
        EXPECT_EQ(alerts->alerts[0].alert.buttons, QStringList{QStringLiteral("Abort")});
        EXPECT_FALSE(rootSheet.isVisible());
        // The wait sheet is gone; only the answer's alert is open.
        const QList<QMessageBox *> open = openSheets();
        if (c.message.isEmpty()) {
            EXPECT_EQ(alerts->alerts.size(), 1u);
            EXPECT_TRUE(open.isEmpty());
        } else {
            ASSERT_EQ(alerts->alerts.size(), 2u);
            EXPECT_EQ(alerts->alerts[1].alert.messageText, c.message);
            if (!c.informative.isEmpty()) {
                EXPECT_EQ(alerts->alerts[1].alert.informativeText, c.informative);
            }
            ASSERT_EQ(open.size(), 1);
            EXPECT_EQ(open[0]->text(), c.message);
            // The click closes the box, so the next case starts with no open sheet, and for the
            // unexpected alert it brings the second resume. Status 5, for example, resumes once on
            // the answer and once here, which makes 2.
            open[0]->buttons().first()->click();
        }
        if (c.message == kUnexpected) {
            EXPECT_TRUE(log.contains(QStringLiteral("Unexpected error %1").arg(c.status)));
        }
        // Resumed once: by the answer and, for the unexpected alert, by it too.
        EXPECT_EQ(counter.resumes, c.message == kUnexpected ? 2 : 1);
        EXPECT_EQ(controller->rebootCommand, nullptr);
        EXPECT_TRUE(env.power->events.empty());
    }
    // No request but the preparations, and never "abort_restart".
    for (const std::string &w : requestWords()) EXPECT_EQ(w, "prepare_for_restart /dev/sdb1");
}

// After success the command and the wait sheet both stay, since the machine is about to go down.
TEST_F(RestartTest, SuccessRestartsAndThePowerOffNoticeClosesTheSheetQuietly) {
    prepare(0);
    EXPECT_EQ(env.power->events, std::vector<uint32_t>{JTLoginWindowRestart});
    EXPECT_NE(controller->rebootCommand, nullptr);
    ASSERT_EQ(openSheets().size(), 1);
    EXPECT_EQ(openSheets()[0]->text(), kWait);

    // The system's power-off message reaches the window as the notice.
    EXPECT_EQ(env.power->send(JTPowerMessageSystemWillPowerOff), JTInProcessPowerBackend::Allowed);
    ASSERT_TRUE(runEventLoopUntil([&] { return openSheets().isEmpty(); }));
    // Leaves time for stray work: if closing the sheet by program were taken for "Abort", an
    // abort_restart request or a resume would show up in the checks below.
    runEventLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(requestWords(), std::vector<std::string>{"prepare_for_restart /dev/sdb1"});
    EXPECT_EQ(counter.resumes, 0);
    EXPECT_EQ(controller->willPowerOffObserver_, 0u);
}

TEST_F(RestartTest, AbortTellsTheHelperResumesAndDropsTheCommand) {
    // The preparation's answer stays queued until the loop runs: Abort comes
    // first, and the helper's later answer changes nothing.
    FakeHelper::setAnswer(89);
    // Called directly, because prepare() would run the event loop and let the answer win.
    controller->rebootWithSnapshot();
    ASSERT_NE(controller->rebootCommand, nullptr);
    const std::weak_ptr<JTHelperCommand> command = controller->rebootCommand;
    ASSERT_EQ(openSheets().size(), 1);
    openSheets()[0]->buttons().first()->click();
    EXPECT_EQ(controller->rebootCommand, nullptr);
    EXPECT_EQ(counter.resumes, 1);
    const std::vector<std::string> words = requestWords();
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], "prepare_for_restart /dev/sdb1");
    EXPECT_EQ(std::count(words.begin(), words.end(), "abort_restart"), 1);
    // Now the queued 89 can arrive. In the table test that status resumes once by itself, so a
    // late answer still acted upon would raise the count to 2.
    runEventLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(counter.resumes, 1);
    EXPECT_TRUE(openSheets().isEmpty());
    EXPECT_EQ(alerts->messages(), QStringList{kWait});
}

// The command fails before the wait sheet is shown, so the unexpected alert is the only one. The
// single resume happens without any button being pressed.
TEST_F(RestartTest, AHelperThatCannotBeStartedShowsTheUnexpectedAlert) {
    JTHelperTool::sharedInstance()->setHelperPath(QString(""));
    LogRecorder log;
    controller->rebootWithSnapshot();
    EXPECT_TRUE(log.contains(QStringLiteral("Unable to issue helper command")));
    EXPECT_EQ(alerts->messages(), QStringList{kUnexpected});
    EXPECT_EQ(counter.resumes, 1);
    EXPECT_EQ(controller->rebootCommand, nullptr);
}

// The restart's alerts and sheets as the window shows them
// (scripts/screenshots.sh).
TEST_F(RestartTest, PicturesOfTheSheets) {
    const QString folder = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    if (folder.isEmpty()) GTEST_SKIP() << "KORVANE_SCREENSHOT_DIR not set";
    QDir().mkpath(folder);
    // Expects exactly one open sheet, lets it paint before the grab, then presses its first button
    // so that the next picture starts from a window without sheets.
    const auto shoot = [&](const QString &name) {
        const QList<QMessageBox *> open = openSheets();
        ASSERT_EQ(open.size(), 1) << name.toStdString();
        QApplication::processEvents();
        EXPECT_TRUE(open[0]->grab().save(folder + "/" + name + ".png"));
        open[0]->buttons().first()->click();
        runEventLoopFor(std::chrono::milliseconds(20));
    };
    bless("exit 2");
    alerts->modalAnswer = 1;
    controller->rebootWithSnapshot();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    // The startup question is modal and was only recorded, so the recorded alert is opened again
    // as a real sheet to have something to photograph.
    alerts->real->beginSheet(controller->mainWindow, alerts->alerts[0].alert, nullptr);
    shoot("restart-startup-volume");
    bless("exit 0");

    FakeHelper::setAnswer(81);
    // Not through prepare(), which would return only once the answer had already closed the wait
    // sheet.
    controller->rebootWithSnapshot();
    shoot("restart-wait");
    runEventLoopFor(std::chrono::milliseconds(50));
    const std::string plist = "<plist version=\"1.0\"><dict><key>scratchSpaceRequired</key>"
                              "<integer>1234567</integer></dict></plist>";
    const std::pair<int, std::string> answers[] = {{28, plist}, {59, ""}, {5, ""}};
    const char *names[] = {"restart-free-space", "restart-fragmented", "restart-unexpected"};
    // Answers and names are paired by index, so the two arrays must keep the same order and
    // length.
    for (size_t i = 0; i < 3; ++i) {
        prepare(answers[i].first, answers[i].second);
        shoot(names[i]);
    }
}
