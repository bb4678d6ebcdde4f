// The boot launcher under a test root: stub tools that record what they were
// given, a stub application, and the real application once.
#include "Ostrand.h"

#include "JTApp/testing/JTTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// stub() writes its scripts with this mode, because the launcher starts each tool by its path and
// so needs the execute bit.
constexpr auto kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Both settings are compared in each case, so a case that leaves one out also checks that it is
// absent. {} means that the file does not name the key, while "" means that it names it with
// nothing after the equals sign. Blanks before a value are dropped and those behind it stay:
// "device=/dev/sdb2  " gives the path with its two blanks.
TEST(RestartFile, ReadingRules) {
    struct Case {
        const char *name;
        std::string text;
        std::optional<std::string> device, apppath;
    } cases[] = {
        {"plain", "device=/dev/sdb2\nmountpoint=/.veltrane/mnt\napppath=/a/bin/Korvane\n",
         "/dev/sdb2", "/a/bin/Korvane"},
        {"blanks around key and equals sign", "  \tdevice \t=  /dev/sdb2\n", "/dev/sdb2", {}},
        {"trailing blanks are kept", "device=/dev/sdb2  \napppath = /a b/K \n", "/dev/sdb2  ",
         "/a b/K "},
        {"a comment first ends the file", "  # note\ndevice=/dev/sdb2\napppath=/K\n", {}, {}},
        {"a comment ends the file, not the line",
         "device=/dev/sdb2\n#\napppath=/K\n",
         "/dev/sdb2",
         {}},
        {"blank inside the key", "dev ice=/dev/sdb2\n", {}, {}},
        {"colon", "device:/dev/sdb2\n", {}, {}},
        {"capital letter", "Device=/dev/sdb2\n", {}, {}},
        {"last line wins, blank lines skipped", "device=/dev/a\n\n\napppath=/K\ndevice=/dev/b",
         "/dev/b", "/K"},
        {"empty value", "apppath=\n", {}, ""},
        {"other keys and bad lines", "x=1\n=2\nnothing\n", {}, {}},
    };
    for (const Case &c : cases) {
        const OstrandRestartSettings s = parse_restart_settings(c.text);
        EXPECT_EQ(s.device, c.device) << c.name;
        EXPECT_EQ(s.apppath, c.apppath) << c.name;
    }
    // A file that cannot be opened gives no settings object at all, unlike a readable file without
    // settings, which gives one with both fields absent.
    EXPECT_FALSE(read_restart_file("/nonexistent/.KorvaneOnReboot"));
}

// Each test gets its own temporary root, filled by the constructor with stub tools, a restart file
// and logs on both sides of the mount point. A test steers a stub through small files: /exit plus
// the tool's name holds the exit code, and /kill plus the name makes the stub kill itself with
// signal 9. What the stub was given is read back from /log plus the name. The systemctl stub has
// no such switches.
class OstrandTest : public testing::Test {
  protected:
    OstrandTest() {
        setup.root = root.path().toStdString();
        setup.checkPauseSeconds = 0;
        setup.retryPauseSeconds = 0;
        // The restart stub succeeds from its third call on, so three attempts cover two failures
        // and one success. The default of 0 would repeat for ever.
        setup.shutdownAttempts = 3;
        // The default is worked out from the folder of the running program, here the test's own,
        // so a fixed path is set under which the stub can be found.
        setup.fsck = "/app/bin/fsck_hfs";
        // Each tool appends its arguments to a log named after it.
        for (const char *tool : {"/bin/launchctl", "/app/bin/fsck_hfs", "/bin/mount"})
            stub(tool, "echo \"$*\" >> '" + path("/log" + QFileInfo(tool).fileName()) +
                           "'\ntest -f '" + path("/kill" + QFileInfo(tool).fileName()) +
                           "' && kill -9 $$\nexit $(cat '" +
                           path("/exit" + QFileInfo(tool).fileName()) + "' 2>/dev/null || echo 0)");
        // The restart fails twice.
        stub("/bin/systemctl", "echo \"$*\" >> '" + path("/logsystemctl") + "'\ntest $(wc -l < '" +
                                   path("/logsystemctl") + "') -ge 3");
        // $0 is the script's path and $* the arguments after it, so the log tells the program
        // started from what it was passed. The log is overwritten on each start, while the tools'
        // logs grow by a line per call.
        stub("/app/bin/Korvane", "echo \"$0|$*\" > '" + path("/logapp") + "'\ntest -f '" +
                                     path("/killapp") + "' && kill -9 $$\nexit $(cat '" +
                                     path("/exitapp") + "' 2>/dev/null || echo 0)");
        // The application path already contains the test root, since the launcher starts it
        // exactly as the file writes it.
        restartFile("device = /dev/sdz9\nmountpoint=/.veltrane/mnt\napppath=" +
                    path("/app/bin/Korvane") + "\n");

        // This boot's logs, and the real volume behind the mount point.
        write("/Library/Logs/DiagnosticReports/Korvane.crash", "crash\n");
        write("/Library/Logs/Veltrane/Korvane.log", "log\n");
        // The target lies outside the copied folder. A copy that followed the link would leave a
        // plain file, and the check on the link target would fail.
        symlink("/etc/passwd", path("/Library/Logs/Veltrane/link").toUtf8().constData());
        // The same log exists on the running system and on the volume with different text, so that
        // appending ("old" then "new") can be told from replacing.
        write("/private/var/log/system.log", "new\n");
        write("/.veltrane/mnt/private/var/log/system.log", "old\n");
        chmod(path("/private/var/log/system.log").toUtf8().constData(), 0600);
        QDir().mkpath(path("/.veltrane/mnt/Library/Logs"));
        // The path repeats because the first /.veltrane/mnt is the mount point and the second is
        // the hidden folder on the volume mounted there.
        write("/.veltrane/mnt/.veltrane/mnt/work", "scratch");
    }

    QString path(const QString &absolute) const { return root.path() + absolute; }
    // ASSERT macros return from the function they stand in and cannot be used directly in a
    // constructor, hence these void helpers. A failure leaves only the helper; the caller goes on,
    // with the test marked as failed.
    void write(const QString &absolute, const QByteArray &bytes) {
        ASSERT_TRUE(writeFile(path(absolute), bytes));
    }
    void stub(const QString &absolute, const QString &body) {
        ASSERT_TRUE(writeFile(path(absolute), "#!/bin/sh\n" + body.toUtf8() + "\n", kExecutable));
    }
    void restartFile(const QString &text) { write("/var/db/.KorvaneOnReboot", text.toUtf8()); }
    // One entry per call, with the arguments joined by blanks; a tool that never ran gives an
    // empty list. A call without arguments would leave a blank line and not be counted.
    QStringList log(const QString &tool) const {
        return QString::fromUtf8(readFile(path("/log" + tool))).split('\n', Qt::SkipEmptyParts);
    }

    // Runs the launcher until its restart loop gives up.
    void run() {
        delegate = std::make_unique<AppDelegate>(setup);
        // Recording the text replaces the modal box, which would wait for a click that no one
        // makes.
        delegate->showAlert = [this](const QString &message, const QString &text) {
            alerts << message + "|" + text;
        };
        delegate->report = [this](const std::string &line) { reports += line; };
        delegate->log = [this](const std::string &line) { logged += line; };
        // This returns once the application is launched. The cleanup is handed to the main thread
        // later, so it happens only while the event loop below runs.
        ASSERT_TRUE(delegate->applicationDidFinishLaunching());
        // The condition looks at the log file alone. A test that calls run() again must delete
        // that log first, or the wait ends at once.
        ASSERT_TRUE(runEventLoopUntil([&] { return log("systemctl").size() >= 3; }));
    }

    // Declared first and so destroyed last: the folder stays until the delegate is gone.
    QTemporaryDir root;
    OstrandSetup setup;
    std::unique_ptr<AppDelegate> delegate;
    QStringList alerts;
    std::string reports, logged;
};

TEST_F(OstrandTest, CleanEndCopiesTheLogsRemovesTheWorkFolderAndRetriesTheRestart) {
    run();
    EXPECT_EQ(log("launchctl"),
              (QStringList{"remove com.apple.backupd-auto", "remove com.apple.backupd",
                           "remove com.apple.metadata.mds", "remove com.apple.metadata.mds.index",
                           "remove com.apple.metadata.mds.scan",
                           "remove com.apple.metadata.mds.spindump"}));
    // The path stands on both sides of the bar because the launcher also passes it as the first
    // real argument, ahead of -snapshotMode and its value.
    EXPECT_EQ(log("app"), QStringList{path("/app/bin/Korvane") + "|" + path("/app/bin/Korvane") +
                                      " -snapshotMode <true/>"});
    // The application exited with 0, so the volume is not checked.
    EXPECT_TRUE(log("fsck_hfs").isEmpty());
    // The tool is given the real mount point without the test root, although the files are copied
    // below the root.
    EXPECT_EQ(log("mount"), QStringList{"-t hfsplus /dev/sdz9 /.veltrane/mnt"});
    EXPECT_TRUE(alerts.isEmpty());
    // Folders copied, the link as a link; the system log appended with mode
    // 0640 where it is new; the missing kernel log leaves nothing behind.
    EXPECT_EQ(readFile(path("/.veltrane/mnt/Library/Logs/DiagnosticReports/Korvane.crash")),
              "crash\n");
    EXPECT_EQ(readFile(path("/.veltrane/mnt/Library/Logs/Veltrane/Korvane.log")), "log\n");
    EXPECT_EQ(QFileInfo(path("/.veltrane/mnt/Library/Logs/Veltrane/link")).symLinkTarget(),
              "/etc/passwd");
    // This source folder does not exist here, and the copy must not leave an empty one on the
    // volume.
    EXPECT_FALSE(QFileInfo::exists(path("/.veltrane/mnt/Library/Logs/CrashReporter")));
    EXPECT_EQ(readFile(path("/.veltrane/mnt/private/var/log/system.log")), "old\nnew\n");
    EXPECT_FALSE(QFileInfo::exists(path("/.veltrane/mnt/private/var/log/kernel.log")));
    // The whole hidden folder has to go, not only the work file in it.
    EXPECT_FALSE(QFileInfo::exists(path("/.veltrane/mnt/.veltrane")));
    EXPECT_EQ(log("systemctl"), (QStringList{"reboot", "reboot", "reboot"}));
    EXPECT_EQ(reports, "");
}

TEST_F(OstrandTest, UncleanEndsAreCheckedAndMountFailuresAlert) {
    struct Case {
        const char *name;
        const char *app; // "exit N" or "kill"
        const char *fsck;
        const char *mount;
        // Empty where the application exits with 0, since no check is run then.
        const char *report;
        // The code at the end of the alert tells how mount ended: B and the exit code when it
        // exits (32 gives B32), A and the signal number when it is killed (9 gives A9). An empty
        // text means that no alert is expected.
        QString alert;
    } cases[] = {
        {"app exits 1, fsck passes", "1", "0", "0", "fsck succeeded\n", {}},
        {"app killed, fsck fails", "kill", "8", "0", "fsck failed with code 8\n", {}},
        {"fsck killed", "1", "kill", "0", "fsck died with signal 9\n", {}},
        {"mount exits 32", "0", "0", "32", "", "(Code OT-B32)"},
        {"mount killed", "0", "0", "kill", "", "(Code OT-A9)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the traces of the previous one are removed. A leftover
        // kill file would win over a new exit code, because the stubs test for it first, and a
        // leftover systemctl log would already count as three restarts.
        for (const QString tool : {"app", "fsck_hfs", "mount", "systemctl"}) {
            QFile::remove(path("/log" + tool));
            QFile::remove(path("/kill" + tool));
            QFile::remove(path("/exit" + tool));
        }
        const auto set = [&](const QString &tool, const char *what) {
            if (QByteArray(what) == "kill")
                write("/kill" + tool, "");
            else
                write("/exit" + tool, what);
        };
        set("app", c.app);
        set("fsck_hfs", c.fsck);
        set("mount", c.mount);
        alerts.clear();
        reports.clear();
        run();
        const bool checked = QByteArray(c.app) != "0";
        EXPECT_EQ(log("fsck_hfs"), checked ? QStringList{"/dev/sdz9"} : QStringList{});
        EXPECT_EQ(reports, c.report);
        if (c.alert.isEmpty()) {
            EXPECT_TRUE(alerts.isEmpty());
        } else {
            ASSERT_EQ(alerts.size(), 1);
            EXPECT_EQ(alerts[0],
                      "Unable to copy log files|We were unable to copy the log files back to your "
                      "disk. This isn\u2019t harmful, by itself, but it will make it hard to tell "
                      "what went wrong if there is a problem. " +
                          c.alert);
        }
        // Neither a failed check nor a failed mount may keep the machine in the snapshot.
        EXPECT_EQ(log("systemctl").size(), 3);
    }
}

// Without a restart file naming both paths this is no boot into a prepared
// snapshot: the launcher says why, runs no tool at all (no service stopped,
// no check, no mount, no restart) and exits with a failure status.
TEST_F(OstrandTest, WithoutTheRestartFileOrAPathItRefusesAndRunsNothing) {
    struct Case {
        const char *name;
        std::optional<QString> file;
        // The last case hides both settings behind the "#", yet only the device is named: it is
        // tested before the application path.
        std::string why;
    } cases[] = {
        {"no file", std::nullopt,
         "cannot read the restart file /var/db/.KorvaneOnReboot (No such file or directory)"},
        {"no application path", QString("device=/dev/sdz9\n"),
         "the restart file /var/db/.KorvaneOnReboot names no application path"},
        {"no device", "apppath=" + path("/app/bin/Korvane") + "\n",
         "the restart file /var/db/.KorvaneOnReboot names no device"},
        {"device after a comment", "#\ndevice=/dev/sdz9\napppath=/K\n",
         "the restart file /var/db/.KorvaneOnReboot names no device"},
    };
    const QStringList tools{"launchctl", "app", "fsck_hfs", "mount", "systemctl"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor has already written a complete restart file, which the case without a
        // file must not find.
        QFile::remove(path("/var/db/.KorvaneOnReboot"));
        if (c.file) restartFile(*c.file);
        reports.clear();
        logged.clear();
        int status = 0;
        char name[] = "Ostrand";
        char *argv[] = {name, nullptr};
        // The seams are set before the delegate starts, so the refusal itself is caught.
        status = ostrand_main(1, argv, setup, [this](AppDelegate &d) {
            d.showAlert = [this](const QString &m, const QString &) { alerts << m; };
            d.report = [this](const std::string &line) { reports += line; };
            d.log = [this](const std::string &line) { logged += line; };
        });
        EXPECT_EQ(status, 1);
        const std::string said =
            "Ostrand: " + c.why + "; nothing is done and the machine is not restarted";
        // The report line carries its own newline, while the system log gets the bare text.
        EXPECT_EQ(reports, said + "\n");
        EXPECT_EQ(logged, said);
        for (const QString &tool : tools) EXPECT_TRUE(log(tool).isEmpty()) << tool.toStdString();
        EXPECT_TRUE(alerts.isEmpty());
        // The work folder is still there, which shows that the cleanup was never entered.
        EXPECT_TRUE(QFileInfo::exists(path("/.veltrane/mnt/.veltrane/mnt/work")));
    }
}

// An application that cannot start leaves the snapshot all the same.
TEST_F(OstrandTest, AnApplicationThatIsNotThereStillCleansUpAndRestarts) {
    // The blanks inside and after the path belong to it. The launch is still accepted, and the
    // failed start then counts as an unclean end, so the volume is checked.
    restartFile("device=/dev/sdz9\napppath=/no such/Korvane \n");
    run();
    EXPECT_TRUE(log("app").isEmpty());
    EXPECT_EQ(log("fsck_hfs"), QStringList{"/dev/sdz9"});
    EXPECT_EQ(reports, "fsck succeeded\n");
    EXPECT_EQ(log("mount").size(), 1);
    EXPECT_FALSE(QFileInfo::exists(path("/.veltrane/mnt/.veltrane")));
    EXPECT_EQ(log("systemctl").size(), 3);
}

// The checker the launcher runs is ours, beside it in the application
// folder, and takes the device as the launcher gives it.
TEST(OstrandTools, TheCheckerIsOursFromTheApplicationFolder) {
    EXPECT_EQ(OstrandSetup{}.fsck, ostrand_program_folder() + "/fsck_hfs");
    const std::string fsck = KORVANE_APP_DIR "/bin/fsck_hfs";
    ASSERT_EQ(access(fsck.c_str(), X_OK), 0);
    // The argument vector takes pointers to writable characters, so the words are kept in strings
    // that outlive the call.
    std::string word = fsck, device = "/nonexistent/device";
    char *argv[] = {word.data(), device.data(), nullptr};
    const int status = run_and_wait(fsck.c_str(), argv);
    // Bad device: an operational error, not a usage error.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 8);
}

TEST(RunAndWait, StatusesAndAToolThatCannotStart) {
    // $$ is the shell's own process number, so the shell itself dies by the signal instead of
    // exiting with a code.
    char sh[] = "/bin/sh", c[] = "-c", exit3[] = "exit 3", kill[] = "kill -15 $$";
    char *three[] = {sh, c, exit3, nullptr};
    char *killed[] = {sh, c, kill, nullptr};
    int status = run_and_wait("/bin/sh", three);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    status = run_and_wait("/bin/sh", killed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    char missing[] = "/nonexistent";
    char *none[] = {missing, nullptr};
    status = run_and_wait("/nonexistent", none);
    // A missing program shows up as an ordinary exit with a code other than 0, not as a negative
    // result, so callers must look at the exit code too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// The application itself, started as the launcher starts it, takes the
// arguments as snapshot mode: it then starts the snapshot system's settings
// tool, which is missing here, and says so in its log.
TEST_F(OstrandTest, TheRealApplicationStartsInSnapshotMode) {
    QTemporaryDir home;
    // The application inherits this environment: its log lands in the temporary home, and it needs
    // no display.
    ScopedEnvironment homeVariable("HOME", home.path().toUtf8());
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    restartFile("device=/dev/sdz9\napppath=" KORVANE_APP_DIR "/bin/Korvane\n");
    delegate = std::make_unique<AppDelegate>(setup);
    delegate->showAlert = [](const QString &, const QString &) {};
    delegate->report = [this](const std::string &line) { reports += line; };
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    // The test must stop here without a process: task() is then -1, and kill() with -1 signals
    // every process this user may signal.
    ASSERT_GT(delegate->task(), 0);
    const QString appLog = home.path() + "/Library/Logs/Veltrane/Korvane.log";
    const bool said = waitUntil([&] { return readFile(appLog).contains("activateSettings"); },
                                std::chrono::seconds(60));
    // The application is ended before the result is checked, so it does not stay running when the
    // expected text never came.
    kill(delegate->task(), SIGTERM);
    EXPECT_TRUE(said) << readFile(appLog).toStdString();
    ASSERT_TRUE(runEventLoopUntil([&] { return log("systemctl").size() >= 3; }));
    // Ended by a signal: the volume is checked.
    EXPECT_EQ(log("fsck_hfs"), QStringList{"/dev/sdz9"});
}

// The alert a failed mount shows (scripts/screenshots.sh).
TEST_F(OstrandTest, PictureOfTheMountFailureAlert) {
    const QString folder = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    if (folder.isEmpty()) GTEST_SKIP() << "KORVANE_SCREENSHOT_DIR not set";
    QDir().mkpath(folder);
    write("/exitmount", "32");
    delegate = std::make_unique<AppDelegate>(setup);
    bool saved = false;
    delegate->showAlert = [&](const QString &message, const QString &text) {
        // The box is built by the launcher's own function but shown without waiting for an answer.
        // Pending events are handled before the picture is taken so that the box is laid out and
        // drawn.
        std::unique_ptr<QMessageBox> box = AppDelegate::makeAlert(message, text);
        box->show();
        QApplication::processEvents();
        saved = box->grab().save(folder + "/ostrand-alert.png");
    };
    delegate->report = [](const std::string &) {};
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    ASSERT_TRUE(runEventLoopUntil([&] { return log("systemctl").size() >= 3; }));
    // Stays false when the alert never came or the picture could not be written.
    EXPECT_TRUE(saved);
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // Qt picks its platform when the application object is made, so this has to come before it.
    // The object must live through all tests, since they use widgets and the event loop.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
