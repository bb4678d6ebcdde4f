// What the main controller asks of the world outside the window, each behind
// a small interface so that tests can stand in for it: alerts, launched
// programs, the clock, the helper tool, the updater, the power manager, the
// operating-system version, the boot-disc probes, the engines to register
// and the end of the process. `QVAppServices::shared()` starts with the real
// ones; tests replace members and put the old value back.
#pragma once

#include "JTApp/JTVersion.h"

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class JTBundle;
class JTDADisk;
class JTUserDefaults;
class QWidget;
class QVDefragEngine;
class QVDiskController;

// One alert: its message, informative text and button titles, the first
// button being the default. An empty list means one "OK" button.
struct QVAlert {
    QString messageText;
    QString informativeText;
    QStringList buttons;
};

class QVAlertPresenter {
  public:
    virtual ~QVAlertPresenter() = default;
    // An application-modal alert; answers the index of the button pressed.
    virtual int runModal(const QVAlert &alert) = 0;
    // A window-modal alert on the window; `done` gets the button index.
    virtual void beginSheet(QWidget *window, const QVAlert &alert,
                            std::function<void(int)> done) = 0;
};

// Starts a program and does not wait for it; false with the reason when the
// program cannot be started.
class QVToolLauncher {
  public:
    virtual ~QVToolLauncher() = default;
    virtual bool launch(const QString &path, const QStringList &arguments, QString *error) = 0;
};

class QVClock {
  public:
    virtual ~QVClock() = default;
    virtual QDateTime now() const = 0;
};

// The updater's installation check and feed address.
class QVUpdaterService {
  public:
    virtual ~QVUpdaterService() = default;
    virtual void checkInstall() = 0;
    virtual void setFeedURL(const QUrl &url) = 0;
};

// Sleep and power-off questions go to the main controller once scheduled.
class QVPowerManagerService {
  public:
    virtual ~QVPowerManagerService() = default;
    virtual void scheduleInRunLoop() = 0;
    // The actions at the end of a run; each answers whether it was sent.
    virtual bool sleepSystem() { return false; }
    virtual bool shutdownSystem() { return false; }
    virtual bool forceShutdown() { return false; }
};

class QVMainController;

// The drive-temperature monitor of a run.
class QVTemperatureMonitorService {
  public:
    virtual ~QVTemperatureMonitorService() = default;
    virtual bool overheated() const = 0;
    virtual void setOverheatThreshold(float celsius) = 0;
    virtual void setOverheatEndThreshold(float celsius) = 0;
    // Reports to the controller from the main thread's event loop until
    // unscheduled.
    virtual void setDelegate(QVMainController *) {}
    virtual void scheduleInRunLoop() {}
    virtual void unschedule() {}
};

using QVEngineFactory = std::function<std::shared_ptr<QVDefragEngine>(QVDiskController *)>;

struct QVAppServices {
    std::shared_ptr<QVAlertPresenter> alerts;
    std::shared_ptr<QVToolLauncher> tools;
    std::shared_ptr<QVClock> clock;
    std::function<std::unique_ptr<QVUpdaterService>(JTBundle &, JTUserDefaults &)> makeUpdater;
    std::function<std::unique_ptr<QVPowerManagerService>()> makePowerManager;
    // The running system's version, for the engines' thresholds.
    std::function<std::optional<JTVersion>()> systemVersion;
    // A helper command's words; answers its status.
    std::function<int32_t(const QStringList &words)> helperCommand;
    // A volume's own icon, as the helper reads it; null when it has none.
    std::function<QImage(const std::shared_ptr<JTDADisk> &disk)> volumeIcon;
    // Ends the application (after the current event).
    std::function<void()> terminate;
    // Boot-disc probes: whether the real user is root, and whether the root
    // file system cannot be queried or is mounted read-only.
    std::function<bool()> realUserIsRoot;
    std::function<bool()> rootFileSystemIsReadOnlyOrUnknown;
    // The engines registered at set-up: the off-line ones always, the
    // on-line ones only outside snapshot mode on a system below 10.12.5.
    std::vector<QVEngineFactory> offlineEngines;
    std::vector<QVEngineFactory> onlineEngines;
    // The temperature monitor of a disk device; null when the disk cannot
    // report its temperature.
    std::function<std::unique_ptr<QVTemperatureMonitorService>(const QString &device)>
        makeTemperatureMonitor;
    // The system beep.
    std::function<void()> beep;

    static QVAppServices &shared();
    static QVAppServices real();
};
