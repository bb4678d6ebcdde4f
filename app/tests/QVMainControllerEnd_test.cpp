// The end of a run: the failure handlers' sheets, script errors and
// reports, the completion sheet, sound and mail, the outcome line, the power
// actions, and what a job that is no run gets.
#include "ProgressTestSupport.h"
#include "RunTestSupport.h"

#include "InterfaceKit/JTXCStatusBar.h"
#include "JTMail/JTMailClient.h"
#include "app/log/QVMessageLogController.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <cerrno>

using namespace apptest;

namespace {

// What is set through this object is read by code outside the test as well, so a test that loops
// over cases writes the values it depends on for each case.
JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// The power actions the in-process back end was asked for, by short name.
struct PowerActions {
    // Held jointly with the environment that supplied it, so the lists below show what has been
    // recorded up to the moment of the call.
    std::shared_ptr<JTInProcessPowerBackend> backend;
    // Events come first and forced actions after them, so the order between the two kinds is not
    // kept. An event with no short name is given as its hexadecimal code, so 0x1f would read "1f"
    // in a failed comparison.
    QStringList list() const {
        QStringList names;
        for (uint32_t event : backend->events)
            names << (event == JTLoginWindowSleep      ? QStringLiteral("sleep")
                      : event == JTLoginWindowShutDown ? QStringLiteral("shutdown")
                                                       : QString::number(event, 16));
        for (const QString &forced : backend->forcedActions)
            names << (forced == QStringLiteral("forceShutdown") ? QStringLiteral("force") : forced);
        return names;
    }
    bool isEmpty() const { return list().isEmpty(); }
    // Empties the back end's own records, not a copy. Without this between cases the actions of
    // one would be counted in the next.
    void clear() {
        backend->events.clear();
        backend->forcedActions.clear();
    }
};

// Stands in for a real mail client: a delivery is kept in memory and reported as successful, in
// the order of the calls, and nothing leaves the process.
class RecordingMail : public JTMailClient {
  public:
    QString name() const override { return QStringLiteral("Recording"); }
    QString applicationName() const override { return name(); }
    bool applicationIsInstalled() const override { return true; }
    bool deliverMessageHeaders(const JTAttributedString &message,
                               const QVariantMap &headers) override {
        // Keeps the plain text and drops the attributes, so tests compare the words of a report
        // and not its styling.
        sent.push_back({message.string(), headers});
        return true;
    }
    std::vector<std::pair<QString, QVariantMap>> sent;
};

// Each test gets a new fixture, and with it an empty recorder and an empty pending list of
// deliveries. Tests call the controller's end-of-run handlers directly instead of running a job.
class EndTest : public testing::Test, public RunFixture {
  protected:
    EndTest() {
        mail = std::make_shared<RecordingMail>();
        JTMailClient::setDefaultClient(mail);
    }
    // The default client is registered for the whole process; without the reset the recorder would
    // stay registered for the tests that follow.
    ~EndTest() override { JTMailClient::resetRegistry(); }

    QVMainController &c() { return *controller; }
    // Gives an empty string when there is no log or no view. The log belongs to a shared
    // controller, so a test that has to show nothing was written compares the text before and
    // after.
    QString logText() {
        QVMessageLogController *log = QVMessageLogController::sharedController();
        return log && log->logView() ? log->logView()->toPlainText() : QString();
    }
    // A defragment run in progress.
    void busy(bool fromScript = false) {
        // Sets the state of a run by hand; no job is started. The script flag is written on each
        // call, so a plain busy() also undoes an earlier busy(true). The Stop text lets a test see
        // that the end of the run puts Go back.
        c().setWeAreBusy(true);
        c().runningFromScript = fromScript;
        c().stopGoMenuItem->setText(QStringLiteral("Stop"));
    }
    // The arguments are in place before the class is initialised again, so initialize() runs with
    // them. The controller object itself is kept. An empty list removes the arguments of the
    // previous call.
    void restartWith(const QStringList &arguments) {
        defaults().setArgumentDomainFromArguments(arguments);
        QVMainController::resetClassForTesting();
        QVMainController::initialize();
    }

    PowerActions powerActions{env.power};
    std::shared_ptr<RecordingMail> mail;
    // Taken from the controller's own function, so the expected report texts match on whatever
    // machine the tests run.
    const QString host = QVMainController::currentHostName();
};

// The cast keeps the code at 64 bits: 0xF8DA0009 is 4175036425, more than a signed 32-bit number
// holds.
QVariantMap failure(const QString &description, int64_t code = 5) {
    QVariantMap info{{QStringLiteral("System Error Code"), qlonglong(code)},
                     {QStringLiteral("Device Name"), QStringLiteral("/dev/sdw1")}};
    // A null description leaves the key out, while an empty one is stored. The "mount, no reason"
    // row relies on this: it passes an empty string that is not null.
    if (!description.isNull()) info.insert(QStringLiteral("NSLocalizedDescription"), description);
    return info;
}

// ---- The failure handlers ----

TEST_F(EndTest, EachFailureHandlerHasItsSheetScriptErrorAndReport) {
    QVariantMap check = failure(QStringLiteral("boom"));
    check.insert(QStringLiteral("QVShowCheckForErrorsKey"), true);
    QVariantMap writing = failure(QStringLiteral("boom"));
    writing.insert(QStringLiteral("QVDCErrorForWritingKey"), true);
    // The handler for extents takes an error object instead of a map, so the check flag travels in
    // its user info here.
    const JTError checkError(QStringLiteral("QVDCErrorDomain"), 2,
                             {{QStringLiteral("NSLocalizedDescription"), QStringLiteral("boom")},
                              {QStringLiteral("QVShowCheckForErrorsKey"), true}});
    const QStringList verify{QStringLiteral("OK"), QStringLiteral("Verify Disk")};
    // One call of a handler and what it must leave behind. In the report %1 stands for the host
    // name. An empty button list means the alert names no buttons of its own. Script codes are not
    // unique: 1003 belongs to both the bitmap and the delete row.
    struct Row {
        const char *what;
        std::function<void()> fail;
        const char *message;
        QString informative;
        QStringList buttons;
        int32_t code;
        const char *report;
        const char *subject;
    };
    // The reason lands in different places: unmount adds it after its advice, while open for
    // writing leaves "boom" out of the sheet and keeps it in the report alone.
    const Row rows[] = {
        {"unmount",
         [&] { c().QVMCunmountFailedWithInfo(failure("boom")); },
         "Unable to unmount volume",
         "Please ensure that no other applications are using the selected volume and try "
         "again.\n\nboom",
         {},
         1001,
         "Unable to unmount volume on %1; error was:\n\nboom",
         "Korvane: unable to unmount volume"},
        {"open for writing", [&] { c().QVMCopenFailedWithInfo(writing); },
         "Korvane was unable to open the volume for write access.",
         "Your volume might be inconsistent. Please check your disk for errors.", verify, 1002,
         "Unable to open volume on %1; error was:\n\nboom", "Korvane: unable to open volume"},
        {"read bitmap",
         [&] { c().QVMCreadBitmapFailedWithInfo(failure("boom")); },
         "Unable to read allocation bitmap",
         "boom",
         {},
         1003,
         "Unable to read allocation bitmap on %1; error was:\n\nboom",
         "Korvane: unable to read allocation bitmap"},
        {"delete files",
         [&] { c().QVMCdeleteFailedWithInfo(failure("boom")); },
         "Unable to delete files",
         "boom",
         {},
         1003,
         "Unable to delete temporary files on %1; error was:\n\nboom",
         "Korvane: unable to delete files"},
        {"compile",
         [&] { c().QVMCcompileFailedWithInfo(failure("boom")); },
         "Unable to compile classifier",
         "boom",
         {},
         1000,
         "Unable to compile class set on %1; error was:\n\nboom",
         "Korvane: unable to compile class set"},
        {"read extents, with a check", [&] { c().QVMCreadExtentsFailedWithError(checkError); },
         "Unable to read file extents", "boom", verify, 1004,
         "Unable to read extents on %1; error was:\n\nboom", "Korvane: unable to read extents"},
        {"read extents, no check",
         [&] {
             // The same error without the check flag: the sheet then has no Verify Disk button.
             c().QVMCreadExtentsFailedWithError(
                 JTError(QStringLiteral("QVDCErrorDomain"), 2,
                         {{QStringLiteral("NSLocalizedDescription"), QStringLiteral("boom")}}));
         },
         "Unable to read file extents",
         "boom",
         {},
         1004,
         "Unable to read extents on %1; error was:\n\nboom",
         "Korvane: unable to read extents"},
        {"mount, no reason",
         [&] { c().QVMCmountFailedWithInfo(failure(QStringLiteral(""))); },
         "Unable to mount volume",
         "The system did not give a reason",
         {},
         1006,
         "Unable to mount volume on %1; error was:\n\n",
         "Korvane: unable to mount volume"},
        {"defragment, with a check", [&] { c().QVMCdefragFailedWithInfo(check); },
         "Unable to defragment", "boom", verify, 1005,
         "Unable to defragment on %1; error was:\n\nboom", "Korvane: unable to defragment"},
        {"defragment, no check",
         [&] { c().QVMCdefragFailedWithInfo(failure("boom")); },
         "Unable to defragment",
         "boom",
         {},
         1005,
         "Unable to defragment on %1; error was:\n\nboom",
         "Korvane: unable to defragment"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // All rows share one controller and one alert list, so the old sheet goes first, or the
        // count of one below would fail from the second row on.
        env.alerts->alerts.clear();
        // Two neighbouring rows both expect 1003. Without the reset the second could pass on the
        // code left by the first.
        c().resetScriptingErrors();
        // A failure ends the run, as the checks at the foot of the loop show, so each row has to
        // start a new one.
        busy();
        row.fail();
        ASSERT_EQ(env.alerts->alerts.size(), 1u);
        const QVAlert &alert = env.alerts->alerts[0].alert;
        EXPECT_TRUE(env.alerts->alerts[0].sheet);
        EXPECT_EQ(alert.messageText, QLatin1String(row.message));
        EXPECT_EQ(alert.informativeText, row.informative);
        EXPECT_EQ(alert.buttons, row.buttons);
        EXPECT_EQ(c().lastScriptError, row.code);
        // Mail is off: the report stays pending.
        EXPECT_EQ(c().emailText, QString::fromUtf8(row.report).arg(host));
        EXPECT_EQ(c().emailSubject, QLatin1String(row.subject));
        EXPECT_FALSE(c().weAreBusy);
        EXPECT_EQ(c().stopGoMenuItem->text(), "Go");
        // The action is a property apart from the text, so both have to return to their idle
        // values for the item to start a run again.
        EXPECT_EQ(c().stopGoMenuItem->property("action").toString(), "go:");
    }
    EXPECT_TRUE(mail->sent.empty());
    // Outcome lines of failures name the controller's error.
    EXPECT_TRUE(logText().contains("Failed - ")) << logText().toStdString();
}

TEST_F(EndTest, FailuresFromAScriptShowNoSheetAndAnUnprivilegedRefusalNone) {
    // The script flag suppresses the sheet, but the script error is still set for the caller to
    // read.
    busy(true);
    c().QVMCreadBitmapFailedWithInfo(failure("boom"));
    EXPECT_EQ(c().lastScriptError, 1003);
    EXPECT_TRUE(env.alerts->alerts.empty());

    // Here busy() clears the script flag, so it is the error code that keeps the sheet away. The
    // script error and the report are still recorded.
    for (auto handler : {&QVMainController::QVMCunmountFailedWithInfo,
                         &QVMainController::QVMCmountFailedWithInfo}) {
        busy();
        c().resetScriptingErrors();
        (c().*handler)(failure("refused", 0xF8DA0009));
        EXPECT_TRUE(env.alerts->alerts.empty());
        EXPECT_NE(c().lastScriptError, 0);
        EXPECT_TRUE(c().emailText.contains("refused"));
    }
    // The mount handler ran last, so its code stands and not the 1001 of unmount.
    EXPECT_EQ(c().lastScriptError, 1006);
}

TEST_F(EndTest, APermissionRefusalOnANeverAuthorisedDeviceShowsTheLockOverlay) {
    // The same device that failure() names under "Device Name"; the authorisation further down is
    // given for that path too.
    selectDisk("sdw1");
    // The refusal asks for authorisation instead of counting as a failure, hence no script error,
    // no report and no sheet.
    c().QVMCopenFailedWithInfo(failure("denied", EACCES));
    EXPECT_TRUE(c().needsAuthorisation());
    EXPECT_EQ(c().lastScriptError, 0);
    EXPECT_TRUE(c().emailText.isNull());
    EXPECT_TRUE(env.alerts->alerts.empty());
    // Once authorised, the same refusal is a failure to open.
    c().showMainView();
    c().authoriseAccessToForWriting(QStringLiteral("/dev/sdw1"), false);
    c().QVMCopenFailedWithInfo(failure("denied", EACCES));
    EXPECT_EQ(c().lastScriptError, 1002);
    EXPECT_FALSE(c().needsAuthorisation());
}

TEST_F(EndTest, AnAbortOfTheRunsJobIsAScriptErrorAndLogsAborted) {
    busy(true);
    c().currentJobId = 7;
    // Job 8 is not the current job 7, so its abort must leave the script error at zero.
    c().QVMCdidAbortJob(8);
    EXPECT_EQ(c().lastScriptError, 0);
    // Sets the run up afresh, so the second half does not depend on what the first abort did to
    // the busy state.
    busy(true);
    c().waitingToStop = true;
    c().terminateWhenDone = true;
    // Together with terminateWhenDone this asks for both a shutdown and a quit. That neither
    // happens is then due to the abort, not to settings that were off.
    defaults().setBoolForKey(true, QStringLiteral("turnMachineOffWhenDone"));
    c().QVMCdidAbortJob(7);
    EXPECT_EQ(c().lastScriptError, 1007);
    EXPECT_EQ(c().lastScriptErrorString, "Aborted by user");
    EXPECT_TRUE(logText().contains("Aborted")) << logText().toStdString();
    // Stopped: no power action, no quit.
    EXPECT_TRUE(powerActions.isEmpty());
    EXPECT_EQ(env.terminations, 0);
    EXPECT_FALSE(c().waitingToStop);
    c().terminateWhenDone = false;
}

// ---- A successful run ----

TEST_F(EndTest, ASuccessShowsTheSheetLogsFinishedAndReadsTheVolumeAgain) {
    selectDisk("sdw2", {{diskarb::kDADiskDescriptionVolumeNameKey, std::string("Work")}});
    busy();
    // The new read is compared with this count, since selecting the disk may already have caused
    // reads.
    const int reads = dc->reads.load();
    // An empty list still counts as set, so the later check shows that the end of the run discards
    // the value itself.
    c().newVolumeList = QVariantList{};
    c().QVMCwillFinishSuccessfully();
    c().QVMCdidFinishReally();
    ASSERT_EQ(env.alerts->alerts.size(), 1u);
    EXPECT_EQ(env.alerts->alerts[0].alert.messageText, "Defragmentation complete");
    EXPECT_EQ(env.alerts->alerts[0].alert.informativeText,
              "Defragmentation of the disk Work has finished.");
    EXPECT_EQ(c().emailText, QStringLiteral("Defragmentation complete on %1.").arg(host));
    EXPECT_EQ(c().emailSubject, "Korvane: defragmentation complete");
    EXPECT_TRUE(logText().contains("Finished"));
    // No sound file: the beep.
    EXPECT_EQ(env.beeps, 1);
    EXPECT_FALSE(c().newVolumeList);
    // The read need not have begun when the handlers return, so the event loop runs until the
    // count rises; the wait fails if it does not.
    EXPECT_TRUE(runMainUntil([&] { return dc->reads.load() > reads; }));
    EXPECT_TRUE(powerActions.isEmpty());

    // A volume without a name is named by its device.
    selectDisk("sdw3");
    busy();
    env.alerts->alerts.clear();
    c().QVMCwillFinishSuccessfully();
    c().QVMCdidFinishReally();
    ASSERT_EQ(env.alerts->alerts.size(), 1u);
    EXPECT_EQ(env.alerts->alerts[0].alert.informativeText,
              "Defragmentation of the disk /dev/sdw3 has finished.");
}

TEST_F(EndTest, PowerActionsFollowTheOutcomeTheModeAndTheBootDisc) {
    struct Row {
        const char *what;
        QStringList arguments;
        bool bootDisc, success, turnOff, sleep;
        QStringList actions;
    };
    // A request to turn off gives a shutdown after success but sleep after failure. Snapshot mode
    // or a boot disc turns the successful case into a forced shutdown. A request to sleep is
    // dropped on a boot disc, so that row expects an empty list.
    const Row rows[] = {
        {"turn off after success", {}, false, true, true, false, {"shutdown"}},
        {"turn off after failure", {}, false, false, true, false, {"sleep"}},
        {"turn off in snapshot mode",
         {"-snapshotMode", "YES"},
         false,
         true,
         true,
         false,
         {"force"}},
        {"turn off on a boot disc", {}, true, true, true, false, {"force"}},
        {"sleep", {}, false, true, false, true, {"sleep"}},
        {"sleep on a boot disc", {}, true, true, false, true, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Set before the restart, so the class is initialised with the root state of this row.
        env.root = env.rootReadOnly = row.bootDisc;
        restartWith(row.arguments);
        // Both settings are written even when false, or the request of an earlier row would still
        // hold.
        defaults().setBoolForKey(row.turnOff, QStringLiteral("turnMachineOffWhenDone"));
        defaults().setBoolForKey(row.sleep, QStringLiteral("sendMachineToSleepWhenDone"));
        powerActions.clear();
        env.alerts->alerts.clear();
        busy();
        if (row.success) {
            c().QVMCwillFinishSuccessfully();
            c().QVMCdidFinishReally();
        } else {
            // Called directly and not through one of the failure handlers, which would put up a
            // sheet of their own and break the check for no alerts.
            c().QVMCdidFail();
        }
        EXPECT_EQ(powerActions.list(), row.actions);
        // Asked to turn off or sleep: no completion sheet.
        EXPECT_TRUE(env.alerts->alerts.empty());
    }
    env.root = env.rootReadOnly = false;
    restartWith({});
}

TEST_F(EndTest, AJobThatIsNoRunGetsNoSoundMailOutcomeOrPowerAction) {
    // No busy() call comes before the failure: that is what makes this job no run. Mail and power
    // off are switched on so that their absence means something.
    defaults().setBoolForKey(true, QStringLiteral("sendMailWhenDone"));
    defaults().setBoolForKey(true, QStringLiteral("turnMachineOffWhenDone"));
    // Turned on by hand to show that the indicator is still taken down although no run was in
    // progress.
    c().statusBar->setShowsProgressIndicator(true);
    const QString before = logText();
    c().QVMCreadBitmapFailedWithInfo(failure("boom"));
    // Mail is delivered from the event loop, so the check for an empty list proves something only
    // after the loop has run.
    drainMain();
    EXPECT_EQ(env.beeps, 0);
    EXPECT_TRUE(mail->sent.empty());
    EXPECT_EQ(logText(), before);
    EXPECT_TRUE(powerActions.isEmpty());
    EXPECT_FALSE(c().statusBar->showsProgressIndicator());
    // The report of the failure waits for a run's end.
    EXPECT_TRUE(c().emailText.contains("boom"));
    EXPECT_EQ(c().lastScriptError, 1003);
}

TEST_F(EndTest, TheReportGoesByMailOnlyWhenAskedAndTheNextReplacesAPendingOne) {
    busy();
    c().QVMCdeleteFailedWithInfo(failure("first"));
    EXPECT_TRUE(c().emailText.contains("first"));
    busy();
    c().QVMCdeleteFailedWithInfo(failure("second"));
    EXPECT_TRUE(c().emailText.contains("second"));
    EXPECT_FALSE(c().emailText.contains("first"));
    drainMain();
    EXPECT_TRUE(mail->sent.empty());

    // The second failure's report is still pending at this point. The success below replaces it,
    // so turning mail on must yield one message and not two.
    defaults().setBoolForKey(true, QStringLiteral("sendMailWhenDone"));
    defaults().setObjectForKey(QStringLiteral("me@example.org"),
                               QStringLiteral("addressToSendEmailTo"));
    busy();
    c().QVMCwillFinishSuccessfully();
    c().QVMCdidFinishReally();
    // The pending report is taken as soon as delivery is queued, before the message is sent, so it
    // cannot go out a second time.
    EXPECT_TRUE(c().emailText.isNull());
    // Delivered from the event loop.
    EXPECT_TRUE(mail->sent.empty());
    drainMain();
    ASSERT_EQ(mail->sent.size(), 1u);
    EXPECT_EQ(mail->sent[0].first, QStringLiteral("Defragmentation complete on %1.").arg(host));
    EXPECT_EQ(mail->sent[0].second.value("To").toString(), "me@example.org");
    EXPECT_EQ(mail->sent[0].second.value("Subject").toString(),
              "Korvane: defragmentation complete");
}

TEST_F(EndTest, TheSoundGoesToAPlayerOnThePath) {
    QTemporaryDir bin;
    const QString player = bin.path() + QStringLiteral("/paplay");
    {
        QFile f(player);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
    }
    // A search of the path accepts only executable files. The block above has closed the script by
    // now, so its content is on disk.
    QFile::setPermissions(player, QFile::ReadOwner | QFile::ExeOwner);
    const QString sound = bin.path() + QStringLiteral("/done.wav");
    QFile(sound).open(QIODevice::WriteOnly);
    defaults().setObjectForKey(sound, QStringLiteral("soundToPlayWhenDone"));
    const QByteArray path = qgetenv("PATH");
    // The temporary directory becomes the whole path, so a player installed on the machine cannot
    // be found in its place.
    qputenv("PATH", bin.path().toUtf8());
    busy();
    c().QVMCdidFail();
    // Restored before the assertions, because a failed ASSERT leaves the test at once and would
    // keep the changed path for later tests.
    qputenv("PATH", path);
    ASSERT_EQ(env.tools->launched.size(), 1u);
    EXPECT_EQ(env.tools->launched[0].first, player);
    EXPECT_EQ(env.tools->launched[0].second, QStringList{sound});
    // The recorder's player did not start: the beep instead.
    EXPECT_EQ(env.beeps, 1);
}

} // namespace
