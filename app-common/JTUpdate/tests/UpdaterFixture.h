// An updater for a small app folder with its own defaults file, a fake
// reachability watch and dial-up connection, and a delegate that records
// what it is told and puts alerts on a window as sheets.
#pragma once

#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/LoopbackHttpServer.h"
#include "JTApp/testing/TempFolder.h"
#include "JTUpdate/JTUAlert.h"
#include "JTUpdate/JTUpdater.h"
#include "JTUpdate/JTUpdaterPanels.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QWidget>
#include <gtest/gtest.h>

struct FakeReachability : JTUReachability {
    // The fake objects are made by a factory, out of the test's reach. Static members let a test
    // set the flags beforehand and call the latest callback to simulate a network change.
    static inline uint32_t flags = JTUReachabilityFlags::Reachable;
    static inline Callback callback;
    bool getFlags(uint32_t &out) override {
        out = flags;
        return true;
    }
    bool setCallback(Callback c) override {
        callback = std::move(c);
        return true;
    }
};

// Answers start() as told, then hands the statuses to the test.
struct FakeDialUp : JTUDialUpConnection {
    static inline bool startSucceeds = true;
    static inline Callback callback;
    // The callback is kept even when start reports failure. As it is static, a test can deliver
    // statuses without holding the object.
    bool start(Callback c) override {
        callback = std::move(c);
        return startSucceeds;
    }
};

struct RecordingUpdaterDelegate : JTUpdaterDelegate {
    QWidget *window = nullptr;
    QList<JTError> errors;
    QStringList events;
    // While unset, errors get the answer of the default delegate. A value here overrides that, and
    // the error is recorded either way.
    std::optional<int> answer;
    bool allowAutoCheck = true;
    int shouldCheckCalls = 0;

    int updaterGotError(JTUpdater *u, const JTError &e) override {
        errors.append(e);
        return answer ? *answer : JTUpdaterDelegate::updaterGotError(u, e);
    }
    QWidget *updaterWindowForAlert(JTUpdater *) override { return window; }
    bool updaterShouldCheckForUpdates(JTUpdater *) override {
        // Counted before the answer is given, so refused checks count too.
        ++shouldCheckCalls;
        return allowAutoCheck;
    }
    void updaterWillCheckForUpdates(JTUpdater *) override { events << QStringLiteral("will"); }
    void updaterDidCheckForUpdates(JTUpdater *) override { events << QStringLiteral("did"); }
    void updaterDidChangeState(JTUpdater *u) override {
        events << QStringLiteral("state %1").arg(u->state());
    }
};

class UpdaterFixture : public ::testing::Test {
  protected:
    // The factories must be in place before a test creates its updater, so that it gets the fakes
    // instead of real network watching and dialling.
    void SetUp() override {
        FakeReachability::flags = JTUReachabilityFlags::Reachable;
        FakeDialUp::startSucceeds = true;
        JTUReachabilitySystem::setReachabilityFactory(
            [](const QString &host) -> std::unique_ptr<JTUReachability> {
                // An empty host gets no watch at all, which lets tests cover the case where none
                // can be made.
                if (host.isEmpty()) return nullptr;
                return std::make_unique<FakeReachability>();
            });
        JTUReachabilitySystem::setDialUpFactory([] { return std::make_unique<FakeDialUp>(); });
        bundle = QString::fromStdString(folder.path) + QStringLiteral("/Korvane");
        QDir().mkpath(bundle);
        writeFile(bundle + QStringLiteral("/Info.plist"), infoPlist("5.0"));
        tmp = QString::fromStdString(folder.path) + QStringLiteral("/tmp");
        QDir().mkpath(tmp);
        // The defaults file lies in the temporary folder, so tests neither read nor change the
        // user's own settings.
        defaults = std::make_unique<JTUserDefaults>(QString::fromStdString(folder.path) +
                                                    QStringLiteral("/defaults.ini"));
        window.resize(500, 300);
        window.show();
        delegate.window = &window;
    }

    // The updater goes first, while the delegate, window and defaults it was given still exist.
    // The alerts are closed next, over a copy of the set, because closing one may change the
    // original. No event loop is running here, so pending deferred deletions are carried out by
    // hand. Empty factories then take the fakes out again.
    void TearDown() override {
        updater.reset();
        for (JTUAlert *a : QSet<JTUAlert *>(JTUAlert::shownAlerts())) a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        JTUReachabilitySystem::setReachabilityFactory({});
        JTUReachabilitySystem::setDialUpFactory({});
    }

    static QByteArray infoPlist(const char *version) {
        return QByteArray(
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>com.veltrane.Korvane</string>"
                   "<key>CFBundleName</key><string>Korvane</string>"
                   "<key>CFBundleExecutable</key><string>Korvane</string>"
                   "<key>CFBundleShortVersionString</key><string>") +
               version + "</string></dict></plist>\n";
    }

    static void writeFile(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        // A failed assertion returns from this helper only; SetUp or the test that called it goes
        // on running.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // An RSS feed offering one version with its download URL.
    static QByteArray feed(const QString &version, const QUrl &download, bool critical = false,
                           bool sendAuth = false) {
        // The address is escaped because an "&" in its query would break the attribute. All values
        // go into one arg call, which fills the places in a single pass, so a "%20" in the address
        // can't be mistaken for a placeholder. With both flags off, the last two places become
        // empty.
        return QStringLiteral("<?xml version=\"1.0\"?><rss version=\"2.0\" "
                              "xmlns:jtu=\"http://www.veltrane.com/2006/jtupdate\"><channel><item>"
                              "<title>Korvane %1</title><description>Notes of %1</description>"
                              "<enclosure url=\"%2\" jtu:bundle=\"com.veltrane.Korvane\" "
                              "jtu:version=\"%1\"%3%4/></item></channel></rss>")
            .arg(version, download.toString().toHtmlEscaped(),
                 critical ? QStringLiteral(" jtu:critical=\"yes\"") : QString(),
                 sendAuth ? QStringLiteral(" jtu:sendAuthData=\"yes\"") : QString())
            .toUtf8();
    }

    // T may be a subclass of JTUpdater with the same constructor arguments. The fixture owns the
    // object, so the returned pointer is valid only until TearDown or the next makeUpdater. The
    // delegate is attached after construction and therefore records nothing from the constructor.
    template <typename T = JTUpdater> T *makeUpdater(const QUrl &url) {
        auto made = std::make_unique<T>(bundle, defaults.get(), url);
        T *raw = made.get();
        updater = std::move(made);
        setUpUpdater();
        return raw;
    }
    // Needs updater to be set already. A test that builds its updater another way can store it
    // there and call this.
    void setUpUpdater() {
        updater->setDelegate(&delegate);
        updater->setTemporaryFolder(tmp);
    }

    // The one alert shown as a sheet, waiting for it.
    JTUAlert *waitForAlert() {
        // The wait can end without an alert, hence the second check and the null result, which
        // callers must handle.
        runEventLoopUntil([] { return !JTUAlert::shownAlerts().isEmpty(); });
        return JTUAlert::shownAlerts().isEmpty() ? nullptr : *JTUAlert::shownAlerts().begin();
    }

    // Clicks a button of the shown alert; answers its title and message.
    QStringList answerAlert(int button) {
        JTUAlert *alert = waitForAlert();
        if (!alert) return {};
        // The texts are read before the click, since clicking may close and delete the alert. The
        // order is title, message, one entry for each button, then the error code: an alert with
        // two buttons gives five entries. The index must be valid for the button list.
        QStringList texts{alert->text(), alert->informativeText()};
        for (QAbstractButton *b : alert->buttonList()) texts << b->text();
        texts << QString::number(alert->error().code());
        alert->buttonList().at(button)->click();
        return texts;
    }

    // Members are destroyed in reverse order, so the folder is removed last, after the defaults
    // file and the server are finished with.
    TempFolder folder{"jtupdater"};
    QString bundle;
    QString tmp;
    std::unique_ptr<JTUserDefaults> defaults;
    QWidget window;
    RecordingUpdaterDelegate delegate;
    std::unique_ptr<JTUpdater> updater;
    JTTesting::LoopbackHttpServer server;
};
