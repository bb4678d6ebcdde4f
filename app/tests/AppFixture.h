// What the application tests share: an app folder of their own (Info.plist,
// rule files, vendor information), stand-ins for every outside service that
// record what they were asked, fake engines, and a fixture that puts them
// in place and takes them away again.
#pragma once

#include "JTApp/JTBundle.h"
#include "JTApp/JTUserDefaults.h"
#include "app/controller/QVMainController.h"
#include "app/services/QVAppServices.h"
#include "engine/engines/QVDefragEngine.h"
#include "platform/diskarb/memory_backend.h"
#include "platform/iokit/smart.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace diskarb {
class MemoryBackend;
}

namespace apptest {

// An app folder: Info.plist with the version, the rule files of the
// repository (or a broken Default.classes) and the vendor information.
struct AppFolder {
    explicit AppFolder(const QString &shortVersion = QStringLiteral("5.0.0"),
                       bool brokenDefaultClasses = false, bool vendorInfo = true);
    QString path() const { return dir.path(); }
    QTemporaryDir dir;
};

struct RecordedAlert {
    QVAlert alert;
    bool sheet = false;
};

class AlertRecorder : public QVAlertPresenter {
  public:
    int runModal(const QVAlert &alert) override;
    void beginSheet(QWidget *window, const QVAlert &alert, std::function<void(int)> done) override;
    std::vector<RecordedAlert> alerts;
    int answer = 0;
};

class ToolRecorder : public QVToolLauncher {
  public:
    bool launch(const QString &path, const QStringList &arguments, QString *error) override;
    std::vector<std::pair<QString, QStringList>> launched;
};

class FixedClock : public QVClock {
  public:
    QDateTime now() const override { return time; }
    QDateTime time = QDateTime(QDate(2026, 3, 7), QTime(9, 5, 30));
};

class FakeUpdater : public QVUpdaterService {
  public:
    void checkInstall() override { ++checks; }
    void setFeedURL(const QUrl &url) override { feed = url; }
    int state() const override { return updaterState; }
    void checkForUpdates() override { ++userChecks; }
    void setDelegate(JTUpdaterDelegate *d) override { delegate = d; }
    int checks = 0;
    int userChecks = 0;
    int updaterState = 1;
    JTUpdaterDelegate *delegate = nullptr;
    QUrl feed;
};

class FakeEngine : public QVDefragEngine {
  public:
    FakeEngine(QVDiskController *controller, QString identifier)
        : QVDefragEngine(controller), identifier_(std::move(identifier)) {}
    QString identifier() const override { return identifier_; }
    QString name() const override { return identifier_; }
    bool run() override { return true; }

  private:
    QString identifier_;
};

// Factories of fake engines with the identifiers given.
std::vector<QVEngineFactory> fakeEngines(const QStringList &identifiers);

// Replaces the services, the main bundle and the defaults while it lives.
class AppEnvironment {
  public:
    explicit AppEnvironment(const QString &bundlePath);
    ~AppEnvironment();

    std::shared_ptr<AlertRecorder> alerts = std::make_shared<AlertRecorder>();
    std::shared_ptr<ToolRecorder> tools = std::make_shared<ToolRecorder>();
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
    int updatersMade = 0;
    FakeUpdater *updater = nullptr; // the last made
    int terminations = 0;
    int beeps = 0;
    std::vector<QStringList> helperCommands;
    std::optional<JTVersion> systemVersion =
        JTVersion::versionFromString(QStringLiteral("10.12.4"));
    bool root = false;
    bool rootReadOnly = false;
    // The system's power messages and the drives' SMART data.
    std::shared_ptr<JTInProcessPowerBackend> power = std::make_shared<JTInProcessPowerBackend>();
    std::shared_ptr<iokit::MemoryBackend> smart = std::make_shared<iokit::MemoryBackend>();

  private:
    QVAppServices saved_;
    QString savedBundle_;
    std::unique_ptr<QVDefragEngineRegistryScope> registry_;
};

// The keys tests set: removed before and after each test.
void clearDefaults();

// The in-process disk back end of the process (the layer is one per
// process), made and handed to the layer on first use.
std::shared_ptr<diskarb::MemoryBackend> diskBackend();

// Disks added to the in-process back end and a mount table of the test's
// own; `unstage` (also at the end) takes both away again.
class StagedDisks {
  public:
    StagedDisks();
    ~StagedDisks() { unstage(); }
    static void setMounts(std::vector<JTMountEntry> entries);
    // Adds a disk and, once the back end has settled, answers the layer's
    // object for it.
    JTDiskPtr add(const std::string &name, diskarb::Description d = {}, bool settle = true);
    void unstage();

  private:
    std::vector<std::string> added_;
    bool staged_ = true;
};

// The DejaVu font for the application and user settings in `settings`, so
// that a test program sees neither the machine's fonts nor its settings;
// false when the folder could not be made.
bool useTestFontAndSettings(const QTemporaryDir &settings);

} // namespace apptest
