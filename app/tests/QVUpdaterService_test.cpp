// The application's real updater service, made by the real service factory:
// the feed named in the app folder's Info.plist on a loopback server, the
// menu's check, the automatic check on its schedule, and download,
// expansion, installation through the real helper and relaunch.
#include "AppFixture.h"
#include "ProgressTestSupport.h"

#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/LoopbackHttpServer.h"
#include "JTUpdate/JTUAlert.h"
#include "app/views/QVMainWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace apptest;

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// Runs before and after each test of the fixture, so neither settings left by an earlier run nor
// those a check stores, such as the last update date, reach another test.
void clearUpdaterDefaults() {
    for (const char *key :
         {"JTUpdate:autoUpdatesEnabled", "JTUpdate:autoUpdateInterval", "JTUpdate:lastUpdateStatus",
          "JTUpdate:ignoresPreRelease", "JTUpdate:lastUpdateDate", "JTUpdate:lastUpdateVersion"})
        defaults().removeObjectForKey(QLatin1String(key));
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lists /proc/self/fd, skipping "." and "..". The set also holds the descriptor of the listing
// itself, which is closed again before the function returns.
std::set<int> openDescriptors() {
    std::set<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// Each test sets up its feed and defaults first and calls start() afterwards, because the
// controller is built and launched there. Alerts are then driven through answerAlert, which keeps
// the event loop running.
class RealUpdater : public testing::Test {
  protected:
    RealUpdater() : env(folder.path()) {
        clearUpdaterDefaults();
        // No check at launch unless a test asks for one.
        defaults().setBoolForKey(false, QStringLiteral("JTUpdate:autoUpdatesEnabled"));
        writeInfo(folder.path(), "5.0", server.url("/feed"));
        // Only the updater factory is replaced here, by the one of the real services; the other
        // shared services stay as they are.
        QVAppServices::shared().makeUpdater = QVAppServices::real().makeUpdater;
        JTHelperTool *tool = JTHelperTool::sharedInstance();
        // A helper that is still running is ended before the path changes, so the next one comes
        // from the program the build names in KORVANE_HELPER_PROGRAM.
        tool->terminateHelper();
        tool->setHelperPath(QStringLiteral(KORVANE_HELPER_PROGRAM));
    }
    ~RealUpdater() override {
        // The controller goes while the server, the folder and the environment still exist, since
        // members are destroyed only after this body.
        controller.reset();
        // Iterates over a copy of the set, so an alert leaving the set as it closes cannot
        // invalidate the loop.
        for (JTUAlert *a : QSet<JTUAlert *>(JTUAlert::shownAlerts())) a->close();
        for (QWidget *w : QApplication::topLevelWidgets()) w->hide();
        // Delivers pending deleteLater requests now, so that widgets of this test do not linger
        // into the next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        clearUpdaterDefaults();
        JTHelperTool::sharedInstance()->terminateHelper();
        JTHelperTool::sharedInstance()->setHelperPath(QString());
    }

    // The version goes into the short version string, which the alert reports as the installed
    // one; CFBundleVersion stays the same for every copy. Version and URL are inserted without XML
    // escaping, so callers must pass text that needs none.
    static void writeInfo(const QString &bundle, const char *version, const QUrl &feed) {
        writeFile(bundle + QStringLiteral("/Info.plist"),
                  QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                             "<dict><key>CFBundleIdentifier</key>"
                             "<string>com.veltrane-systems.Korvane</string>"
                             "<key>CFBundleName</key><string>Korvane</string>"
                             "<key>CFBundleExecutable</key><string>Korvane</string>"
                             "<key>CFBundleVersion</key><string>512</string>"
                             "<key>CFBundleShortVersionString</key><string>") +
                      version + "</string><key>JTUpdateFeedURL</key><string>" +
                      feed.toString().toUtf8() + "</string></dict></plist>\n");
    }

    // Both values are substituted in a single arg call, so a percent sequence inside the URL is
    // not taken for another placeholder. %1 fills the title as well as the version attribute.
    QByteArray feed(const char *version, const QString &archive) {
        return QStringLiteral("<?xml version=\"1.0\"?><rss version=\"2.0\" "
                              "xmlns:jtu=\"http://www.veltrane.com/2006/jtupdate\"><channel><item>"
                              "<title>Korvane %1</title><description>Notes</description>"
                              "<enclosure url=\"%2\" jtu:bundle=\"com.veltrane-systems.Korvane\" "
                              "jtu:version=\"%1\"/></item></channel></rss>")
            .arg(QLatin1String(version), server.url(archive).toString())
            .toUtf8();
    }

    // A tar of a new app folder whose program records that it started.
    QByteArray archive(const char *version) {
        const QString stage = stageDir.path();
        // Empties the stage first, so that a second call does not pack remains of the previous
        // version.
        QDir(stage).removeRecursively();
        QDir().mkpath(stage + "/Korvane/bin");
        writeInfo(stage + "/Korvane", version, server.url("/feed"));
        const QString program = stage + "/Korvane/bin/Korvane";
        // The program of the new copy is a shell script that writes the marker. The marker sits in
        // a directory of its own, outside the folder that installation replaces, so its existence
        // can only come from a start of the program.
        writeFile(program, "#!/bin/sh\necho started > '" + QFile::encodeName(marker()) + "'\n");
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
        QProcess tar;
        tar.setWorkingDirectory(stage);
        // The archive goes to standard output and is collected in memory, so no tar file is left
        // in the stage.
        tar.start("tar", {"-cf", "-", "Korvane"});
        tar.waitForFinished();
        return tar.readAllStandardOutput();
    }
    QString marker() const { return markerDir.path() + "/started"; }

    // Class state is reset and initialised before the controller is made, and launching comes
    // last. Info.plist and the update defaults must be in place by then.
    QVMainController &start() {
        QVMainController::resetClassForTesting();
        QVMainController::initialize();
        controller = std::make_unique<QVMainController>();
        controller->awakeFromNib();
        controller->applicationDidFinishLaunching();
        return *controller;
    }

    // Looks one level deep in the menu bar and triggers the first item whose text matches exactly,
    // the ellipsis included. The function returns void because FAIL needs that.
    void chooseMenuItem(const QString &text) {
        for (QAction *menu : controller->mainWindow->menuBar()->actions())
            if (menu->menu())
                for (QAction *item : menu->menu()->actions())
                    if (item->text() == text) return item->trigger();
        FAIL() << "no menu item " << text.toStdString();
    }

    // Presses the button of the next alert the updater shows, also of one
    // that runs modally; answers its texts (title, message, buttons).
    QStringList answerAlert(const QString &button, const std::function<void()> &cause = {}) {
        QStringList texts;
        bool answered = false;
        QTimer poll;
        // Polling by timer reaches an alert that runs its own nested event loop inside cause(),
        // where the code after that call could not run yet.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (answered) return;
            // A modal message box is preferred; otherwise one of the updater's own shown alerts is
            // taken.
            auto *alert = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!alert && !JTUAlert::shownAlerts().isEmpty())
                alert = *JTUAlert::shownAlerts().begin();
            if (!alert || !alert->isVisible()) return;
            texts = QStringList{alert->text(), alert->informativeText()};
            QAbstractButton *press = nullptr;
            for (QAbstractButton *b : alert->buttons()) {
                texts << b->text();
                if (b->text() == button) press = b;
            }
            // Set before the click, because the click can start further event processing in which
            // this timer fires again. It is set even when no button matches: the texts are then
            // returned and the alert stays open.
            answered = true;
            if (press) press->click();
        });
        // The timer has to run before cause(), which may not return until the alert has been
        // answered.
        poll.start(20);
        if (cause) cause();
        // If no alert appears within 20 seconds the list stays empty, which callers detect by
        // isEmpty() or by value(0) giving an empty string.
        runEventLoopUntil([&] { return answered; }, std::chrono::seconds(20));
        return texts;
    }

    // Answers null while no visible button has this text, so it serves as a wait condition as well
    // as a lookup.
    static QPushButton *button(const QString &text) {
        for (QWidget *w : QApplication::topLevelWidgets())
            for (QPushButton *b : w->findChildren<QPushButton *>())
                if (b->text() == text && b->isVisible()) return b;
        return nullptr;
    }

    JTTesting::LoopbackHttpServer server;
    // Declared before env, whose constructor takes the path of this folder.
    AppFolder folder;
    AppEnvironment env;
    QTemporaryDir stageDir, markerDir;
    std::unique_ptr<QVMainController> controller;
};

} // namespace

// The menu item reaches the feed of the Info.plist and asks about the new
// version with the product's name; with nothing newer it says so.
TEST_F(RealUpdater, CheckForUpdatesFindsTheNewVersionWithTheProductName) {
    server.setBody("/feed", feed("5.1", "/u.tar"), "application/xml");
    start();
    const QStringList texts = answerAlert(
        QStringLiteral("Cancel"), [&] { chooseMenuItem(QStringLiteral("Check for Updates…")); });
    // A list that is not empty holds at least the title and the message, so indexes 0 and 1 are
    // valid from here on.
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts[0], QStringLiteral("A new version of Korvane is available"));
    EXPECT_TRUE(texts[1].startsWith(QStringLiteral("Korvane 5.1 is now available; you have 5.0")))
        << texts[1].toStdString();
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests()[0].path(), QByteArray("/feed"));

    // The feed now offers 5.0, the version Info.plist gives as installed, so there is nothing
    // newer.
    server.setBody("/feed", feed("5.0", "/u.tar"), "application/xml");
    EXPECT_EQ(answerAlert(QStringLiteral("OK"),
                          [&] { chooseMenuItem(QStringLiteral("Check for Updates…")); })
                  .value(0),
              QStringLiteral("There are no updates available."));
}

// Automatic checks on a one-second schedule: one at launch, the next once
// the interval has passed since the last.
TEST_F(RealUpdater, TheAutomaticCheckFiresOnItsSchedule) {
    server.setBody("/feed", feed("5.0", "/u.tar"), "application/xml");
    // Overrides the fixture's setting that turns automatic checks off, and has to happen before
    // start().
    defaults().setBoolForKey(true, QStringLiteral("JTUpdate:autoUpdatesEnabled"));
    defaults().setDoubleForKey(1.0, QStringLiteral("JTUpdate:autoUpdateInterval"));
    start();
    // Counts requests for the feed alone, so a request for another path would not pass as a check.
    const auto feeds = [&] {
        int n = 0;
        for (const auto &r : server.requests()) n += r.path() == QByteArray("/feed");
        return n;
    };
    ASSERT_TRUE(runEventLoopUntil([&] { return feeds() >= 1; }));
    ASSERT_TRUE(runEventLoopUntil([&] { return feeds() >= 2; }));
    // An automatic check that finds nothing newer stays silent, unlike the menu's check.
    EXPECT_TRUE(JTUAlert::shownAlerts().isEmpty());
    EXPECT_TRUE(defaults().objectForKey(QStringLiteral("JTUpdate:lastUpdateDate")).isValid());
}

// Upgrade, download, expansion, "Install and Relaunch": the real helper
// replaces the app folder once the application ends, then starts the new
// copy when the process's descriptor closes.
TEST_F(RealUpdater, InstallAndRelaunchThroughTheHelper) {
    if (geteuid() != 0) GTEST_SKIP() << "the helper grants install to administrators only";
    server.setBody("/feed", feed("5.1", "/u.tar"), "application/xml");
    server.setBody("/u.tar", archive("5.1"), "application/x-tar");
    start();
    answerAlert(QStringLiteral("Upgrade Now"),
                [&] { chooseMenuItem(QStringLiteral("Check for Updates…")); });
    ASSERT_TRUE(runEventLoopUntil([] { return button(QStringLiteral("Install and Relaunch")); },
                                  std::chrono::seconds(20)));
    // Taken before the click, so that a pipe opened for the relaunch stands out as a new
    // descriptor.
    const std::set<int> before = openDescriptors();
    button(QStringLiteral("Install and Relaunch"))->click();
    EXPECT_FALSE(controller->mainWindow->isVisible());
    // The application's event loop ends; its will-terminate moment comes as
    // the loop returns.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(1); }); // never a hung run
    // A normal quit returns 0, while the 20-second timer above ends the loop with 1 and so turns a
    // hang into a failure.
    EXPECT_EQ(QApplication::exec(), 0);

    // The new version is already in the folder when exec() returns, although the new copy has not
    // started yet.
    EXPECT_TRUE(readAll(folder.path() + "/Info.plist").contains("<string>5.1</string>"));
    std::vector<int> held;
    for (int fd : openDescriptors()) {
        struct stat st;
        // Keeps the new pipes only. fstat fails for a number that is no longer open, such as the
        // one the directory listing used.
        if (!before.count(fd) && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) held.push_back(fd);
    }
    ASSERT_EQ(held.size(), 1u);
    // While the pipe is still open the marker must be missing, which shows that the new copy waits
    // for it.
    EXPECT_FALSE(QFileInfo::exists(marker()));
    // Closing the pipe by hand gives the helper the signal that the end of this process would
    // otherwise give.
    close(held[0]);
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(marker()); }));
}

// An unreachable feed and a truncated archive each end with their message;
// the installed application is untouched.
TEST_F(RealUpdater, FailuresLeaveTheApplicationUntouched) {
    const QByteArray installed = readAll(folder.path() + "/Info.plist");
    // Nobody listens on the feed's port.
    {
        // The server lives just long enough to supply a URL with a real port; at the end of the
        // block it is gone and connections to that port fail.
        JTTesting::LoopbackHttpServer gone;
        writeInfo(folder.path(), "5.0", gone.url("/feed"));
    }
    const QByteArray unreachable = readAll(folder.path() + "/Info.plist");
    start();
    EXPECT_EQ(answerAlert(QStringLiteral("OK"),
                          [&] { chooseMenuItem(QStringLiteral("Check for Updates…")); })
                  .value(0),
              QStringLiteral("Connection failure"));
    EXPECT_EQ(readAll(folder.path() + "/Info.plist"), unreachable);
    // Destroyed explicitly, because start() assigns a new controller and would otherwise build it
    // while the old one still exists.
    controller.reset();

    // Puts back the plist that points at the running server, before the second start.
    writeFile(folder.path() + "/Info.plist", installed);
    const QByteArray tar = archive("5.1");
    server.setBody("/feed", feed("5.1", "/u.tar"), "application/xml");
    // A third of the archive is served as if it were whole, for instance 3413 bytes of 10240, so
    // the download succeeds and the expansion fails.
    server.setBody("/u.tar", tar.left(tar.size() / 3), "application/x-tar");
    start();
    answerAlert(QStringLiteral("Upgrade Now"),
                [&] { chooseMenuItem(QStringLiteral("Check for Updates…")); });
    // No cause is passed: the download and expansion set going by the previous answer bring up
    // this alert while the event loop runs.
    EXPECT_EQ(answerAlert(QStringLiteral("OK")).value(0),
              QStringLiteral("A problem was detected during decompression."));
    EXPECT_EQ(readAll(folder.path() + "/Info.plist"), installed);
}
