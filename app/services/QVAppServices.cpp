#include "app/services/QVAppServices.h"

#include "DiskServices/JTDiskArbitration.h"
#include "DiskServices/JTPowerManager.h"
#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/helper/perform_helper_command.h"
#include "JTUpdate/JTUpdater.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVCompactingDefragEngine.h"
#include "engine/engines/QVDefragFilesEngine.h"
#include "engine/engines/QVDefragFilesOnlineEngine.h"
#include "engine/engines/QVFullDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "engine/engines/QVQuickOnlineDefragEngine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

QMessageBox *makeBox(QWidget *parent, const QVAlert &alert, QList<QAbstractButton *> *buttons) {
    auto *box = new QMessageBox(parent);
    box->setText(alert.messageText);
    // The message is the alert's title: bold, as the system's own alerts show it.
    box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label { font-weight: bold; }"));
    box->setInformativeText(alert.informativeText);
    const QStringList titles =
        alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    for (qsizetype i = 0; i < titles.size(); ++i)
        buttons->append(
            box->addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    box->setDefaultButton(qobject_cast<QPushButton *>(buttons->first()));
    return box;
}

class MessageBoxAlerts : public QVAlertPresenter {
  public:
    int runModal(const QVAlert &alert) override {
        QList<QAbstractButton *> buttons;
        QMessageBox *box = makeBox(nullptr, alert, &buttons);
        box->exec();
        const int index = int(buttons.indexOf(box->clickedButton()));
        delete box;
        return std::max(index, 0);
    }
    void beginSheet(QWidget *window, const QVAlert &alert, std::function<void(int)> done) override {
        QList<QAbstractButton *> buttons;
        QMessageBox *box = makeBox(window, alert, &buttons);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done] {
            if (done) done(std::max(int(buttons.indexOf(box->clickedButton())), 0));
        });
        box->open();
    }
};

class ProcessTools : public QVToolLauncher {
  public:
    bool launch(const QString &path, const QStringList &arguments, QString *error) override {
        if (!QFileInfo(path).isExecutable()) {
            if (error) *error = QStringLiteral("%1: no such program").arg(path);
            return false;
        }
        if (QProcess::startDetached(path, arguments)) return true;
        if (error) *error = QStringLiteral("%1 could not be started").arg(path);
        return false;
    }
};

class SystemClock : public QVClock {
  public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

// The application's own quit road, for the updater's relaunch: the main
// window is closed as the user would close it, so that a busy run refuses;
// once it has closed the application's event loop ends, and its
// will-terminate moment has the helper install the update.
class ApplicationTermination : public JTUTermination {
  public:
    bool terminate() override {
        for (QWidget *window : QApplication::topLevelWidgets())
            if (qobject_cast<QMainWindow *>(window) && window->isVisible() && !window->close())
                return false;
        // exit, not quit: quit would ask every window again, and the updating
        // panel refuses to close while it relaunches.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        return true;
    }
};

// The updater of the running application folder: its settings in the user
// defaults, the feed, reachability, the checks the user asks for and the
// automatic ones on their schedule, the download, expansion, installation
// and relaunch through the helper.
class BundleUpdater : public QVUpdaterService {
  public:
    BundleUpdater(JTBundle &bundle, JTUserDefaults &defaults)
        : defaults_(defaults),
          builtInFeed_(
              bundle.objectForInfoDictionaryKey(QStringLiteral("JTUpdateFeedURL")).toString()),
          updater_(JTUpdater::updaterForBundle(bundle.bundlePath(), &defaults)) {
        static ApplicationTermination termination;
        JTUpdater::setTermination(&termination);
        // The interval may be short: each tick asks again when the last check
        // was; the updater itself decides whether it is due.
        QObject::connect(&schedule_, &QTimer::timeout, [this] { scheduleNext(); });
    }
    void checkInstall() override {
        if (updater_) updater_->checkInstall();
    }
    // The user's "updateURL" wins; otherwise the feed the application folder
    // names in its Info.plist, else the address given.
    void setFeedURL(const QUrl &url) override {
        if (!updater_) return;
        QUrl feed = url;
        const QUrl own(builtInFeed_);
        if (defaults_.stringForKey(QStringLiteral("updateURL")).isEmpty() && own.isValid() &&
            !own.isEmpty())
            feed = own;
        try {
            updater_->setUpdateURL(feed);
        } catch (const JTException &e) {
            JTLogString(QStringLiteral("JTUpdater: problem setting update URL: %1: %2")
                            .arg(e.name(), e.reason()));
            return;
        }
        scheduleNext();
    }
    int state() const override { return updater_ ? updater_->state() : JTUpdater::Idle; }
    void checkForUpdates() override {
        if (updater_) updater_->checkForUpdates();
    }
    void setDelegate(JTUpdaterDelegate *delegate) override {
        if (updater_) updater_->setDelegate(delegate);
    }

  private:
    void scheduleNext() {
        updater_->runAutoUpdateCheck();
        const double interval =
            defaults_.doubleForKey(QStringLiteral("JTUpdate:autoUpdateInterval"));
        // At least a second between looks, at most an hour.
        const double seconds = std::clamp(interval, 1.0, 3600.0);
        schedule_.start(int(seconds * 1000));
    }

    JTUserDefaults &defaults_;
    QString builtInFeed_;
    std::unique_ptr<JTUpdater> updater_;
    QTimer schedule_;
};

int32_t performHelperCommand(const QStringList &words) {
    std::vector<QByteArray> bytes;
    for (const QString &w : words) bytes.push_back(w.toUtf8());
    std::vector<const char *> argv;
    for (const QByteArray &b : bytes) argv.push_back(b.constData());
    helper_command_request request{};
    request.argc = int(argv.size());
    request.argv = argv.data();
    return perform_helper_command(&request);
}

template <class Engine> QVEngineFactory factory() {
    return [](QVDiskController *controller) -> std::shared_ptr<QVDefragEngine> {
        return QVDefragEngine::engineWithDiskController<Engine>(controller);
    };
}

} // namespace

QVAppServices QVAppServices::real() {
    QVAppServices s;
    s.alerts = std::make_shared<MessageBoxAlerts>();
    s.tools = std::make_shared<ProcessTools>();
    s.clock = std::make_shared<SystemClock>();
    s.makeUpdater = [](JTBundle &bundle, JTUserDefaults &defaults) {
        return std::make_unique<BundleUpdater>(bundle, defaults);
    };
    s.makePowerManager = [] { return JTPowerManager::powerManager(); };
    s.systemVersion = [] { return JTVersion::OSXVersion(); };
    s.helperCommand = performHelperCommand;
    s.volumeIcon = [](const JTDiskPtr &disk) { return disk ? disk->volumeIcon() : QImage(); };
    // Queued, so that a request made before the event loop runs still ends it.
    s.terminate = [] {
        if (QCoreApplication *app = QCoreApplication::instance())
            QTimer::singleShot(0, app, &QCoreApplication::quit);
    };
    s.realUserIsRoot = [] { return getuid() == 0; };
    s.rootFileSystemIsReadOnlyOrUnknown = [] {
        struct statvfs root {};
        return statvfs("/", &root) != 0 || (root.f_flag & ST_RDONLY) != 0;
    };
    s.offlineEngines = {factory<QVCompactingDefragEngine>(), factory<QVMetadataDefragEngine>(),
                        factory<QVAdvancedDefragEngine>(),   factory<QVFullDefragEngine>(),
                        factory<QVQuickDefragEngine>(),      factory<QVDefragFilesEngine>()};
    s.onlineEngines = {factory<QVQuickOnlineDefragEngine>(), factory<QVDefragFilesOnlineEngine>()};
    s.beep = [] { QApplication::beep(); };
    return s;
}

QVAppServices &QVAppServices::shared() {
    static QVAppServices services = real();
    return services;
}
