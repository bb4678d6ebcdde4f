// Installing and relaunching through the real helper program, the offer to
// install into the Applications folder and the pending update.
#include "JTApp/JTBundle.h"
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/testing/FakeHelper.h"
#include "UpdaterFixture.h"
#include "authorization/rights.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Answers the descriptor numbers listed under /proc/self/fd. Tests take one set before an action
// and one after it, and the difference is what the action opened. The listing also shows the
// descriptor opendir itself uses, which is closed again before the return, so a number in the set
// need not be open any more.
std::set<int> openDescriptors() {
    std::set<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        // Names starting with a dot are skipped because atoi would turn "." and ".." into 0 and so
        // report standard input.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// A missing or unreadable file gives an empty array, so a comparison with expected contents fails
// as an ordinary test failure.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Stands in for quitting the application: the test process has to live on to look at the result.
// It records what the updater asked for and in which state, and `accept` decides whether the quit
// goes through.
struct FakeTermination : JTUTermination {
    JTUpdater *updater = nullptr;
    bool accept = true;
    QList<bool> sudden;
    // Stays 0 until terminate() is called, which lets a test prove that no quit was requested.
    int stateSeen = 0;
    bool terminate() override {
        // The state is taken before JTU_appWillTerminate() runs, so it is the one in which the
        // updater asked to quit. `updater` must be set by then.
        stateSeen = updater->state();
        // The application's will-terminate moment.
        if (accept) updater->JTU_appWillTerminate();
        return accept;
    }
    // Keeps the calls in order: an accepted quit leaves {false}, a refused one {false, true},
    // because the setting is turned back on.
    void setSuddenTerminationEnabled(bool on) override { sudden << on; }
};

// Runs the updater against the real helper program, with termination faked. Tests that get as far
// as quitting must point termination.updater at their updater after makeUpdater().
class Install : public UpdaterFixture {
  protected:
    void SetUp() override {
        UpdaterFixture::SetUp();
        JTHelperTool *tool = JTHelperTool::sharedInstance();
        // The shared helper tool outlasts a single test, so a helper left from before is ended
        // before the path is changed.
        tool->terminateHelper();
        tool->setHelperPath(QString::fromUtf8(KORVANE_HELPER_PROGRAM));
        termination.updater = nullptr;
        JTUpdater::setTermination(&termination);
        // The relaunched program writes this file, so its existence is the sign that the new copy
        // has started.
        marker = QString::fromStdString(folder.path) + "/started";
    }
    void TearDown() override {
        // The pointer refers to a member of this fixture and must be dropped before the fixture is
        // destroyed.
        JTUpdater::setTermination(nullptr);
        UpdaterFixture::TearDown();
        JTHelperTool::sharedInstance()->terminateHelper();
        JTHelperTool::sharedInstance()->setHelperPath(QString());
    }

    // Downloads a tar of the new app folder (named `top`) to the ready state.
    void downloadUpdate(const QString &top = "Korvane") {
        // Builds the app folder on disk, packs it with the system's tar, serves it with a feed
        // offering 5.1, then drives the check until the download is complete. A `top` other than
        // the bundle's folder name gives an archive in which the updater cannot find the app.
        const QString stage = QString::fromStdString(folder.path) + "/stage";
        QDir().mkpath(stage + "/" + top + "/bin");
        writeFile(stage + "/" + top + "/Info.plist", infoPlist("5.1"));
        const QString program = stage + "/" + top + "/bin/Korvane";
        // The program reports the path it was started by and its library path.
        // `${LD_LIBRARY_PATH-unset}` prints "unset" only when the variable does not exist; an
        // empty value would print nothing.
        writeFile(program, "#!/bin/sh\necho \"$0 ${LD_LIBRARY_PATH-unset}\" > '" +
                               QFile::encodeName(marker) + "'\n");
        // The owner's execute bit travels in the tar; without it the installed copy could not be
        // started.
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
        QProcess tar;
        // Running tar inside the stage folder makes the archive's entries start at `top` and not
        // at a path of this machine.
        tar.setWorkingDirectory(stage);
        tar.start("tar", {"-cf", "-", top});
        tar.waitForFinished();
        server.setBody("/u.tar", tar.readAllStandardOutput(), "application/x-tar");
        server.setBody("/feed", feed("5.1", server.url("/u.tar")), "application/xml");
        updater->checkWithOptions(JTUpdater::Interactive);
        answerAlert(0);
        // A failed ASSERT leaves only this function, not the calling test, so the checks after the
        // call still run.
        ASSERT_TRUE(
            runEventLoopUntil([&] { return updater->state() == JTUpdater::ReadyToInstall; }));
    }

    static bool admin() { return geteuid() == 0; }

    // The bundle in the user's Downloads folder with an Applications folder
    // beside it, where the offer to install is made; answers the base folder.
    QString runFromDownloads() {
        // Must be called before the updater is made, since it redirects the configuration folder
        // and changes `bundle`. The new bundle folder has no Info.plist yet; the caller writes one
        // with the version it needs.
        const QString base = QString::fromStdString(folder.path);
        QDir().mkpath(base + "/config");
        QDir().mkpath(base + "/Downloads/Korvane");
        QDir().mkpath(base + "/Applications");
        // The XDG user folders file, which names the Downloads folder. With XDG_CONFIG_HOME
        // pointing here, the real user's setting has no influence.
        writeFile(base + "/config/user-dirs.dirs",
                  "XDG_DOWNLOAD_DIR=\"" + base.toUtf8() + "/Downloads\"\n");
        config.emplace("XDG_CONFIG_HOME", QFile::encodeName(base + "/config"));
        bundle = base + "/Downloads/Korvane";
        return base;
    }

    FakeTermination termination;
    QString marker;
    // Empty unless runFromDownloads() fills it, so the other tests keep their environment. It is
    // released with the fixture.
    std::optional<ScopedEnvironment> config;
};

TEST_F(Install, InstallThenRelaunchAfterTheProcessEnds) {
    if (!admin()) GTEST_SKIP() << "the helper grants install to administrators only";
    makeUpdater(server.url("/feed"));
    termination.updater = updater.get();
    downloadUpdate();
    // Taken after the download and right before the click, so connections that are already open do
    // not count as new.
    const std::set<int> before = openDescriptors();
    updater->panels()->installButton->click();

    // No event loop runs between the click and these checks: installing and the request to quit
    // happen within the click.
    EXPECT_EQ(termination.stateSeen, JTUpdater::Relaunching);
    EXPECT_EQ(termination.sudden, QList<bool>{false});
    EXPECT_EQ(updater->panels()->statusMessage->text(), "Installing update…");
    EXPECT_FALSE(updater->panels()->installButton->isEnabled());
    // The helper swapped the folders.
    EXPECT_EQ(readAll(bundle + "/Info.plist"), infoPlist("5.1"));
    EXPECT_TRUE(QFileInfo(bundle + "/bin/Korvane").isExecutable());

    // The passed descriptor is held: nothing starts while it is open.
    std::vector<int> held;
    for (int fd : openDescriptors()) {
        // New pipes are picked out. The fstat call must succeed, which drops the number of the
        // directory listing that is already closed.
        struct stat st;
        if (!before.count(fd) && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) held.push_back(fd);
    }
    // Exactly one pipe end may stay open here. A second one would keep the helper waiting after
    // the first is closed.
    ASSERT_EQ(held.size(), 1u);
    // Gives a relaunch that comes too early the time to show itself; the check for the missing
    // marker would mean little without the wait.
    runEventLoopFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(QFileInfo::exists(marker));
    // The process's end closes it: the new copy starts.
    close(held[0]);
    // Starting the copy is the work of another process, so the marker is polled for, up to ten
    // seconds.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(marker); }, std::chrono::seconds(10)));
    // The line begins with the script's $0, the full path, which shows that the copy in the
    // bundle's place was started and not the one in the stage folder.
    EXPECT_TRUE(readAll(marker).startsWith(QFile::encodeName(bundle + "/bin/Korvane")));
}

TEST_F(Install, RefusedTerminationAndMissingUpdate) {
    makeUpdater(server.url("/feed"));
    termination.updater = updater.get();
    termination.accept = false;
    downloadUpdate();
    updater->installAndRestart();
    EXPECT_EQ(updater->state(), JTUpdater::ReadyToInstall);
    // Sudden termination is switched off before the quit is requested and on again once it is
    // refused.
    EXPECT_EQ(termination.sudden, QList<bool>({false, true}));
    EXPECT_TRUE(updater->panels()->installButton->isEnabled());
    EXPECT_TRUE(updater->panels()->cancelButton->isEnabled());
    // With `accept` false the fake never calls JTU_appWillTerminate(), and the bundle keeps its
    // old version.
    EXPECT_EQ(readAll(bundle + "/Info.plist"), infoPlist("5.0"));

    // The panel stays while installing or relaunching.
    for (const int state : {JTUpdater::Installing, JTUpdater::Relaunching}) {
        // The states are forced, as nothing is really being installed; only the panel's answer to
        // close() matters.
        updater->setState(state);
        updater->panels()->updatingPanel->close();
        EXPECT_TRUE(updater->panels()->updatingPanel->isVisible());
    }
    // Puts back the state the updater was really in, so that the cancel below starts from a
    // finished download.
    updater->setState(JTUpdater::ReadyToInstall);

    // An archive without the app folder.
    updater->cancelUpgrade();
    // The archive holds "Other" while the bundle folder is "Korvane".
    downloadUpdate("Other");
    updater->installAndRestart();
    const QStringList texts = answerAlert(0);
    EXPECT_EQ(texts.value(0), "Cannot find update");
    EXPECT_EQ(texts.value(1),
              "Korvane cannot find an update in the downloaded archive. If you have renamed the "
              "component being updated then please change its name back, otherwise contact the "
              "developer.");
    EXPECT_EQ(texts.last(), "18");
    // A missing app folder ends the update, unlike a refused quit, which leaves it ready for
    // another try.
    EXPECT_EQ(updater->state(), JTUpdater::Idle);
}

// A folder the application cannot write asks for the administrator's right
// alone, on the helper client's reference: no global disk right, no right
// redefined. A cancel goes back to the ready state quietly; a grant goes on.
TEST_F(Install, AnUnwritableFolderAsksForTheInstallRightAlone) {
    if (!admin()) GTEST_SKIP() << "making a folder immutable needs root";
    makeUpdater(server.url("/feed"));
    termination.updater = updater.get();
    // The quit is refused in the granted run too, so the test stops at the request and the bundle
    // stays at 5.0.
    termination.accept = false;
    downloadUpdate();
    // The fake helper logs every request: none may come.
    FakeHelper::reset();
    const QByteArray parent = QFile::encodeName(QString::fromStdString(folder.path));
    // Permission bits do not hold back root, but the immutable flag does: no entry can be added,
    // removed or renamed in the folder.
    ASSERT_EQ(system(("chattr +i '" + parent + "'").constData()), 0);
    // Clears the flag on every way out, including a failed ASSERT; otherwise the temporary folder
    // could not be deleted.
    struct Thaw {
        QByteArray path;
        ~Thaw() { (void)!system(("chattr -i '" + path + "'").constData()); }
    } thaw{parent};
    authorization_script script;
    authorization_use_script(&script);
    // Declared after `script` and therefore destroyed first, so the authorisation code stops using
    // the script before it goes away.
    struct Restore {
        ~Restore() { authorization_use_script(nullptr); }
    } restore;

    script.set("system.privilege.admin", authorization_outcome::cancel);
    updater->panels()->installButton->click();
    // Has to hold before lastRequest() is looked at, hence the ASSERT.
    ASSERT_EQ(script.requestCount(), 1u);
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{"system.privilege.admin"});
    EXPECT_EQ(script.lastRequest().flags, kAuthorizationFlagInteractionAllowed |
                                              kAuthorizationFlagExtendRights |
                                              kAuthorizationFlagPreAuthorize);
    EXPECT_EQ(updater->state(), JTUpdater::ReadyToInstall);
    // The cancel came before any request to quit: terminate() was never called.
    EXPECT_EQ(termination.stateSeen, 0);
    EXPECT_TRUE(updater->panels()->installButton->isEnabled());
    EXPECT_TRUE(updater->panels()->cancelButton->isEnabled());

    script.set("system.privilege.admin", authorization_outcome::grant);
    updater->panels()->installButton->click();
    // The count goes on from the first click, so 2 means the right was asked for once more after
    // the cancel.
    EXPECT_EQ(script.requestCount(), 2u);
    EXPECT_EQ(termination.stateSeen, JTUpdater::Relaunching);
    EXPECT_EQ(readAll(bundle + "/Info.plist"), infoPlist("5.0"));
    EXPECT_TRUE(FakeHelper::requests().empty());
}

// Records the offer instead of showing the panel.
class OfferingUpdater : public JTUpdater {
  public:
    using JTUpdater::JTUpdater;
    QStringList offers;
    // 0 declines the offer and 1 accepts it.
    int answer = 0;
    int exits = 0;

  protected:
    int JTU_runInstallPanel(const QString &text) override {
        offers << text;
        return answer;
    }
    // Counts the exit, which would otherwise take the test process with it.
    void JTU_exitAfterInstall() override { ++exits; }
};

TEST_F(Install, ApplicationsFolderOffer) {
    const QString base = runFromDownloads();
    const QString installed = base + "/Applications/Korvane";
    JTUpdater::setApplicationsFolder(base + "/Applications");

    struct Case {
        const char *running;
        const char *installed; // null: nothing installed
        bool skip;
        bool applications;
        bool offered;
    };
    // An offer needs an Applications folder, no skip setting, and either no installed copy or an
    // older one. Running 5.0 over an installed 4.0 is offered; over 5.0 or 6.0 it is not. The beta
    // 5.1b1 is not offered over 5.0 either.
    const Case cases[] = {
        {"5.0", nullptr, false, true, true},   {"5.0", "4.0", false, true, true},
        {"5.0", "6.0", false, true, false},    {"5.0", "5.0", false, true, false},
        {"5.1b1", "5.0", false, true, false},  {"5.0", nullptr, true, true, false},
        {"5.0", nullptr, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.running << " " << (c.installed ? c.installed : "-")
                                          << c.skip << c.applications);
        writeFile(bundle + "/Info.plist", infoPlist(c.running));
        // Removes the copy of the previous row, which would otherwise be compared in a row that
        // expects nothing installed.
        QDir(installed).removeRecursively();
        if (c.installed) {
            QDir().mkpath(installed);
            writeFile(installed + "/Info.plist", infoPlist(c.installed));
        }
        // Written for each row, false included, because the defaults carry over from one row to
        // the next.
        defaults->setBoolForKey(c.skip, "skipInstallMessage");
        JTUpdater::setApplicationsFolder(c.applications ? base + "/Applications" : base + "/none");
        LogRecorder log;
        auto *u = makeUpdater<OfferingUpdater>(server.url("/feed"));
        // The answer is 0 here, so a true result means that the offer was made, not that it was
        // accepted.
        EXPECT_EQ(u->checkInstall(), c.offered);
        EXPECT_EQ(u->offers.size(), c.offered ? 1 : 0);
        EXPECT_EQ(log.contains("Unable to locate Applications folder"), !c.applications);
        if (c.offered) {
            EXPECT_EQ(u->offers[0], "Korvane can install itself in your Applications folder. If "
                                    "you proceed, you might be prompted for an administrator "
                                    "username and password.");
        }
    }
    // Not in Downloads and not read-only: no offer.
    bundle = base + "/elsewhere/Korvane";
    QDir().mkpath(bundle);
    writeFile(bundle + "/Info.plist", infoPlist("5.0"));
    EXPECT_FALSE(makeUpdater<OfferingUpdater>(server.url("/feed"))->checkInstall());
    // The setting is static and outlives the test, so it must not keep pointing into the temporary
    // folder.
    JTUpdater::setApplicationsFolder("/opt");
}

// What follows an accepted offer is the helper's answer: the process ends
// after a move, a cancelled authorisation ends the offer quietly, any other
// failure shows the failure alert.
TEST_F(Install, TheHelperAnswerDecidesWhatFollowsTheOffer) {
    const QString base = runFromDownloads();
    writeFile(bundle + "/Info.plist", infoPlist("5.0"));
    JTUpdater::setApplicationsFolder(base + "/Applications");

    struct Case {
        int helperStatus;
        int result;
        int exits;
        bool alert;
    };
    // Status 0 gives result 0 and one exit. Status -60006 gives 2 with neither exit nor alert.
    // Status 13 gives 1 and the alert.
    for (const Case c : {Case{0, 0, 1, false}, Case{-60006, 2, 0, false}, Case{13, 1, 0, true}}) {
        SCOPED_TRACE(c.helperStatus);
        FakeHelper::reset();
        FakeHelper::setAnswer(c.helperStatus);
        auto *u = makeUpdater<OfferingUpdater>(server.url("/feed"));
        // doInstall() is called directly first for its result, then again by way of the accepted
        // offer. The exit count covers both calls, so a count of 1 shows that doInstall() alone
        // does not end the process.
        EXPECT_EQ(u->doInstall(base + "/Applications/Korvane"), c.result);
        u->answer = 1;
        EXPECT_TRUE(u->checkInstall());
        EXPECT_EQ(u->exits, c.exits);
        QMessageBox *alert = nullptr;
        // The alert does not block, so it is searched for among the open windows by object name.
        // Asking for visibility leaves out alerts closed in earlier rows.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "installFailure" && w->isVisible())
                alert = static_cast<QMessageBox *>(w);
        EXPECT_EQ(alert != nullptr, c.alert);
        if (alert) alert->close();
    }
    JTUpdater::setApplicationsFolder("/opt");
}

TEST_F(Install, DoInstallResults) {
    if (!admin()) GTEST_SKIP() << "the helper grants install to administrators only";
    auto *u = makeUpdater<OfferingUpdater>(server.url("/feed"));
    const QString base = QString::fromStdString(folder.path);
    // Into a folder that does not exist: the failure alert.
    EXPECT_EQ(u->doInstall(base + "/none/Korvane"), 1);
    // Called by the test itself, because doInstall() only reports the failure in its result.
    u->failedToInstall();
    QMessageBox *alert = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "installFailure" && w->isVisible())
            alert = static_cast<QMessageBox *>(w);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "There was a problem installing Korvane in the Applications folder.");
    EXPECT_EQ(alert->informativeText(),
              "Despite our best efforts, we encountered an unexpected problem installing Korvane "
              "so you will have to install it yourself. Sorry about that. You might also report a "
              "bug to our support team so that we can do better next time.");
    alert->close();
    // Into an existing folder: moved, and the process would end.
    QDir().mkpath(base + "/Applications");
    // The snapshot precedes the successful install, so the loop below closes only what that
    // install left open.
    const std::set<int> before = openDescriptors();
    EXPECT_EQ(u->doInstall(base + "/Applications/Korvane"), 0);
    EXPECT_EQ(readAll(base + "/Applications/Korvane/Info.plist"), infoPlist("5.0"));
    for (int fd : openDescriptors())
        if (!before.count(fd)) close(fd); // as the process's end would
}

TEST_F(Install, PendingUpdate) {
    if (!admin()) GTEST_SKIP() << "the helper grants install to administrators only";
    const QString base = QString::fromStdString(folder.path);
    ScopedEnvironment data("XDG_DATA_HOME", QFile::encodeName(base + "/data"));
    const QString updates = JTUpdater::updatesFolder();
    // Guards the real user's data: the code below writes to this folder and has it emptied, so it
    // must lie inside the temporary one.
    ASSERT_TRUE(updates.startsWith(base + "/data"));

    // A missing folder is silent.
    {
        LogRecorder log;
        JTUpdater::deleteEverythingInUpdatesFolder();
        EXPECT_TRUE(log.recorded().isEmpty());
    }

    // `pending` is the version named in update.plist, where null stands for a file that breaks off
    // in the middle; `updates` tells whether it gets installed over 5.0.
    struct Case {
        const char *pending;
        bool updates;
    };
    for (const Case c : {Case{"4.0", false}, Case{"5.1", true}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.pending ? c.pending : "none");
        QFile::remove(marker);
        // The 5.1 row replaces the bundle's contents, so the old version is written back for each
        // row.
        writeFile(bundle + "/Info.plist", infoPlist("5.0"));
        QDir().mkpath(updates + "/new/Korvane/bin");
        writeFile(updates + "/new/Korvane/Info.plist", infoPlist("5.1"));
        // A shell under the program's name shows the argv[0] it was given.
        QFile::remove(updates + "/new/Korvane/bin/Korvane");
        // QFile::copy does not overwrite, hence the removal above. A real binary is needed: for a
        // #! script the kernel passes the script's path, and the given argv[0] would be lost.
        ASSERT_TRUE(QFile::copy("/bin/bash", updates + "/new/Korvane/bin/Korvane"));
        writeFile(base + "/report.sh",
                  "echo \"$0 ${LD_LIBRARY_PATH-unset}\" > '" + QFile::encodeName(marker) + "'\n");
        if (c.pending)
            writeFile(updates + "/update.plist",
                      QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>version"
                                 "</key><string>") +
                          c.pending + "</string><key>path</key><string>" +
                          QFile::encodeName(updates + "/new/Korvane") + "</string></dict></plist>");
        else
            writeFile(updates + "/update.plist", "<plist><dict><key>version</key>");

        // Ends the parent's helper before the fork, so that the child does not share one with it.
        JTHelperTool::sharedInstance()->terminateHelper();
        // An update that goes through ends or replaces the calling process, so the check runs in a
        // child and the parent examines what is left.
        const pid_t child = fork();
        if (child == 0) {
            // With empty standard input the copied shell reads end of file and exits with 0 after
            // its report.
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            // A shell that is not interactive runs the file named in BASH_ENV first, which is how
            // the copy reports without being given arguments.
            setenv("BASH_ENV", QFile::encodeName(base + "/report.sh").constData(), 1);
            // A value that must not reach the new program; the marker has to say "unset".
            setenv("LD_LIBRARY_PATH", "/nowhere", 1);
            JTBundle::mainBundle().setBundlePath(bundle);
            JTUpdater::checkPendingUpdate();
            // _exit skips the exit handlers and buffered output the child inherited from the test
            // program.
            _exit(0); // only when nothing was pending
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The folder is emptied in each case, so a rejected or unreadable update is not tried
        // again at the next start.
        EXPECT_TRUE(QDir(updates).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        if (c.updates) {
            // No polling is needed, as the child has already been waited for. "Korvane" is the
            // bare argv[0], not a path.
            EXPECT_EQ(readAll(marker), "Korvane unset\n");
            EXPECT_EQ(readAll(bundle + "/Info.plist"), infoPlist("5.1"));
        } else {
            EXPECT_FALSE(QFileInfo::exists(marker));
            EXPECT_EQ(readAll(bundle + "/Info.plist"), infoPlist("5.0"));
        }
    }
}

} // namespace
