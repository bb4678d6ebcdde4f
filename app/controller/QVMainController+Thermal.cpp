// The drive's temperature during a run: pausing when it overheats and
// resuming when it has cooled; the power manager's questions, which depend
// on the same state.
#include "app/controller/QVMainController.h"
#include "app/controller/QVMainControllerShared.h"

#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTUserDefaults.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVRunPanels.h"
#include "engine/controller/QVDiskController.h"

namespace {

using qvmain::defaults;

// Reads the defaults afresh at each call, so a changed threshold counts the next time
// makeThermalMonitor() runs.
float thresholdDefault(const char *key) {
    return float(defaults().doubleForKey(QString::fromLatin1(key)));
}

QString coolingEstimate(float celsius) {
    return QString::asprintf("temperature: %.1f \u00b0C", double(celsius));
}

} // namespace

// ---- The monitor over a run ----

void QVMainController::makeThermalMonitor() {
    // The old monitor goes first, so each early return below leaves the run without one; the other
    // methods take a null monitor to mean no heat control.
    thermalMonitor.reset();
    if (defaults().boolForKey(QStringLiteral("disableThermalMonitoringCompletely"))) return;
    if (!selectedDisk) return;
    thermalMonitor =
        JTDiskTemperatureMonitor::temperatureMonitorForBSDDevice(selectedDisk->diskDeviceName());
    if (!thermalMonitor) return;
    thermalMonitor->setOverheatThreshold(thresholdDefault("overheatThreshold"));
    thermalMonitor->setOverheatEndThreshold(thresholdDefault("overheatEndThreshold"));
}

void QVMainController::startThermalMonitor() {
    if (!thermalMonitor) return;
    // The delegate is set before scheduling, so the first report already has a receiver.
    thermalMonitor->setDelegate(this);
    thermalMonitor->scheduleInRunLoop();
}

void QVMainController::dropThermalMonitor() {
    if (thermalMonitor) thermalMonitor->unschedule();
    thermalMonitor.reset();
    // Cleared with the monitor, so that a late call of temperatureMonitorOverheatEnded() cannot
    // resume a run.
    pausedForOverheat = false;
}

// ---- Overheating ----

void QVMainController::temperatureMonitorDetectedOverheat(JTDiskTemperatureMonitor *monitor) {
    // A run already paused or pausing is left as it is, so a pause the user asked for is not
    // turned into one for cooling.
    if (!enableThermalMonitor || waitingToPause || weArePaused || !monitor) return;
    statusBar->setShouldAnimateProgressIndicator(false);
    statusBar->setShowsProgressIndicator(false);
    // A line saved earlier is kept, as resume() puts it back once the disk has cooled.
    if (!statusBeforePause || statusBeforePause->isEmpty()) statusBeforePause = progressStatus;
    setProgressStatusTimeEstimate(QStringLiteral("Allowing disk to cool"),
                                  coolingEstimate(monitor->temperature()));
    monitor->setShouldReportTemperatureToDelegate(true);
    // Must be set before pause(), which tests it and would otherwise write "pausing…" over the
    // cooling text.
    pausedForOverheat = true;
    pause();
}

void QVMainController::temperatureMonitorReadTemperature(JTDiskTemperatureMonitor *,
                                                         float celsius) {
    setProgressStatusTimeEstimate(QStringLiteral("Allowing disk to cool"),
                                  coolingEstimate(celsius));
}

void QVMainController::temperatureMonitorOverheatEnded(JTDiskTemperatureMonitor *monitor) {
    // Only a pause made for heat ends by itself; one made by the user waits for the user.
    if (!pausedForOverheat) return;
    if (monitor) monitor->setShouldReportTemperatureToDelegate(false);
    // Cleared before resume(), because resume() may find the disk hot again and set it anew;
    // clearing it afterwards would lose that.
    pausedForOverheat = false;
    resume();
}

// ---- Pause and resume ----

void QVMainController::pause() {
    if (!waitingToGo && !weAreBusy) return;
    if (waitingToPause || weArePaused) return;
    // This only asks for the pause: waitingToPause is set here, weArePaused is not.
    if (diskController) diskController->pause();
    waitingToPause = true;
    if (!pausedForOverheat) setTimeEstimate(QStringLiteral("pausing\u2026"));
}

void QVMainController::resume() {
    // Also accepts a pause that was asked for but has not taken hold yet.
    if (waitingToResume || (!weArePaused && !waitingToPause)) return;
    if (statusBeforePause) {
        statusBar->setShowsProgressIndicator(true);
        statusBar->setShouldAnimateProgressIndicator(true);
        setProgressStatusTimeEstimate(*statusBeforePause, QString());
        statusBeforePause.reset();
    }
    // Both flags are cleared because temperatureMonitorDetectedOverheat() returns at once while
    // either is set; it then pauses again and sets waitingToPause itself.
    if (enableThermalMonitor && thermalMonitor && thermalMonitor->overheated()) {
        // Still too hot: the run stays paused, now for cooling.
        waitingToPause = weArePaused = false;
        temperatureMonitorDetectedOverheat(thermalMonitor.get());
        return;
    }
    if (diskController) diskController->resume();
    waitingToResume = true;
}

// ---- The warning sheet and the preferences ----

void QVMainController::showThermalMonitorWarningSheet(std::function<void(int)> didEnd) {
    thermalMonitorWarningSheetDidEnd = std::move(didEnd);
    if (!thermalMonitorWarningSheet)
        thermalMonitorWarningSheet = QVRunPanels::makeThermalMonitorWarningSheet(this);
    thermalMonitorWarningSheet->show();
}

void QVMainController::thermalMonitorWarningSheetButtonPressed(int tag) {
    if (thermalMonitorWarningSheet) thermalMonitorWarningSheet->hide();
    // The stored function is emptied before it is called, so it may show the sheet again with a
    // new one, and a second press calls nothing.
    if (auto didEnd = std::exchange(thermalMonitorWarningSheetDidEnd, nullptr)) didEnd(tag);
}

// Keeps the end threshold from lying above the overheat threshold by moving the one the user did
// not touch. With 50 for overheating and 55 for the end, tag 0 lowers the end to 50, while another
// tag raises the overheat threshold to 55.
void QVMainController::temperaturePreferenceChanged(int senderTag) {
    const float threshold = thresholdDefault("overheatThreshold");
    const float end = thresholdDefault("overheatEndThreshold");
    if (end - 0.000001f <= threshold) return;
    if (senderTag == 0)
        defaults().setDoubleForKey(threshold, QStringLiteral("overheatEndThreshold"));
    else
        defaults().setDoubleForKey(end, QStringLiteral("overheatThreshold"));
}

// ---- The power manager's questions ----

bool QVMainController::powerManagerCanSystemSleep(JTPowerManager *) {
    if (!waitingToGo && !weAreBusy) return true;
    // A pause that is still being waited for counts as running, so the machine stays awake until
    // it has taken hold.
    if (!weArePaused) return false;
    // Paused by the user: the machine may sleep; paused for cooling: not.
    return !(thermalMonitor && thermalMonitor->overheated());
}

// Stricter than sleep: pausing makes no difference here, and a run that is busy or about to start
// refuses.
bool QVMainController::powerManagerCanSystemPowerOff(JTPowerManager *) {
    return !waitingToGo && !weAreBusy;
}
