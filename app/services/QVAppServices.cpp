#include "app/services/QVAppServices.h"

#include "DiskServices/JTDiskArbitration.h"
#include "DiskServices/JTPowerManager.h"
#include "JTApp/JTBundle.h"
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
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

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

// The updater's feed part; installing updates is not built yet, so the
// check of a pending installation finds none.
class FeedUpdater : public QVUpdaterService {
  public:
    FeedUpdater(JTBundle &bundle, JTUserDefaults &)
        : updater_(
              bundle.objectForInfoDictionaryKey(QStringLiteral("CFBundleIdentifier")).toString(),
              JTVersion::versionFromInfo(bundle.infoDictionary())) {}
    void checkInstall() override {}
    void setFeedURL(const QUrl &url) override { feedURL_ = url; }
    int state() const override { return updater_.state(); }
    void checkForUpdates() override { updater_.checkForUpdates(); }
    void setDelegate(JTUpdaterDelegate *delegate) override { updater_.setDelegate(delegate); }

  private:
    JTUpdater updater_;
    QUrl feedURL_;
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
        return std::make_unique<FeedUpdater>(bundle, defaults);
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
