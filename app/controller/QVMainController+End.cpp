// The end of a run: the completion or failure sheet, the log line, the
// script error, the sound, the report by mail, and the sleep or power-off
// the user chose; then the window returns to idle and the volume is read
// again.
#include "app/controller/QVMainController.h"
#include "app/controller/QVMainControllerShared.h"

#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTUserDefaults.h"
#include "JTMail/JTMailClient.h"
#include "app/log/QVMessageLogController.h"
#include "app/views/QVMainWindow.h"
#include "engine/controller/QVDiskController.h"

#include <QAction>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <unistd.h>

namespace {

using qvmain::defaults;
using qvmain::logLine;

// Brings a run to its end, whether it succeeded, failed or was aborted. On success
// QVMCwillFinishSuccessfully shows the sheet and sets the mail text, then passes to QVMCwillFinish
// for sound and mail; QVMCdidFinishReallyWithSuccess is a separate, later call that frees the
// controller and carries out sleep, power-off or quit. The failure handlers mostly go through
// reportFailure, which stores the script error and mail text before QVMCdidFail makes both closing
// calls. That order matters: QVMCwillFinish returns at once when weAreBusy is false, so sound and
// mail must come before the flag is cleared.
QString describedIn(const QVariantMap &info) {
    return info.value(QStringLiteral("NSLocalizedDescription")).toString();
}

// The disk arbitration's answer to a caller that is not privileged, stored
// as a signed or an unsigned 32-bit number.
bool notPrivileged(const QVariantMap &info) {
    // Cutting the number to 32 bits makes both forms compare equal: -1 and 4294967295 both become
    // 0xFFFFFFFF. A missing key reads as 0.
    return uint32_t(info.value(QString::fromLatin1(kQVDCSystemErrorCodeKey)).toLongLong()) ==
           diskarb::kDAReturnNotPrivileged;
}

// A missing key reads as false, so "Verify Disk" is offered only when the engine's info asks for
// it.
bool showCheckForErrors(const QVariantMap &info) {
    return info.value(QStringLiteral("QVShowCheckForErrorsKey")).toBool();
}

// One failure handler's texts.
struct FailureReport {
    // Handed to failWithScriptErrorCode. Codes are not unique: the bitmap and the deletion handler
    // both use 1003.
    int32_t code;
    const char *report; // host name, description
    const char *subject;
};

} // namespace

QString QVMainController::currentHostName() {
    char name[512];
    // A failed call still gives a usable word, so the mail text can be composed.
    if (gethostname(name, sizeof name) != 0) return QStringLiteral("Unknown");
    // A name that had to be cut need not be terminated, so the last byte is set to zero before the
    // buffer is read as a string.
    name[sizeof name - 1] = '\0';
    return QString::fromLocal8Bit(name);
}

// Has to run while weAreBusy is still set, and sets emailText before the call to QVMCwillFinish,
// which reads it. With no run busy, neither this method nor that one does anything.
void QVMainController::QVMCwillFinishSuccessfully() {
    if (weAreBusy) {
        // Follows the full stop of both texts directly; no space is put in between here.
        const QString additional =
            diskController ? diskController->additionalFinishInfo() : QString();
        // The sheet is left out for a scripted run and when the machine is to be turned off or put
        // to sleep. The mail text below is set in those cases too.
        if (!runningFromScript &&
            !defaults().boolForKey(QStringLiteral("turnMachineOffWhenDone")) &&
            !defaults().boolForKey(QStringLiteral("sendMachineToSleepWhenDone"))) {
            QString name = selectedDisk ? selectedDisk->volumeName() : QString();
            // A volume without a name is shown by its device name; with no disk selected the name
            // stays empty.
            if (name.isEmpty() && selectedDisk) name = selectedDisk->diskDeviceName();
            QVAppServices::shared().alerts->beginSheet(
                mainWindow,
                {QStringLiteral("Defragmentation complete"),
                 QStringLiteral("Defragmentation of the disk %1 has finished.%2")
                     .arg(name, additional),
                 {}},
                nullptr);
        }
        // Set whatever the mail preference says; QVMCwillFinish decides whether it is sent.
        emailText =
            QStringLiteral("Defragmentation complete on %1.%2").arg(currentHostName(), additional);
        emailSubject = QStringLiteral("Korvane: defragmentation complete");
    }
    QVMCwillFinish();
}

// Returns as soon as one player has been launched. Each other outcome ends in the beep: running
// from CD, no sound chosen, a file that is unreadable or not audio, or no player that starts.
void QVMainController::playCompletionSound() {
    QVAppServices &services = QVAppServices::shared();
    const QString sound = defaults().stringForKey(QStringLiteral("soundToPlayWhenDone"));
    if (!runningFromCD() && !sound.isEmpty()) {
        const QString type = QMimeDatabase().mimeTypeForFile(sound).name();
        // Tested before the type, so that an unreadable file is logged as such and not as a file
        // of the wrong kind.
        if (!QFileInfo(sound).isReadable())
            logLine(QStringLiteral("The completion sound %1 cannot be read").arg(sound), 1);
        else if (!type.startsWith(QLatin1String("audio/")))
            logLine(QStringLiteral("The completion sound %1 is not a sound (%2)").arg(sound, type),
                    1);
        else
            for (const char *player : {"paplay", "pw-play", "aplay"}) {
                // An empty path means the player is not installed where programs are searched for;
                // that, or a launch that returns false, moves on to the next name.
                const QString path = QStandardPaths::findExecutable(QLatin1String(player));
                if (!path.isEmpty() && services.tools->launch(path, {sound}, nullptr)) return;
            }
    }
    services.beep();
}

void QVMainController::QVMCwillFinish() {
    if (!weAreBusy) return;
    if (defaults().boolForKey(QStringLiteral("playSoundWhenDone"))) playCompletionSound();
    // Null, not merely empty, stands for "nothing to report".
    if (!emailText.isNull() && defaults().boolForKey(QStringLiteral("sendMailWhenDone"))) {
        const QVariantMap headers{
            {QStringLiteral("To"), defaults().stringForKey(QStringLiteral("addressToSendEmailTo"))},
            {QStringLiteral("Subject"), emailSubject}};
        // Delivered from the event loop, as the mail client's delayed proxy does.
        QTimer::singleShot(0, this, [text = emailText, headers] {
            // The client is looked up at delivery, and without one the report is dropped. The
            // timer is bound to the controller, so nothing runs if the controller is destroyed
            // first.
            if (const std::shared_ptr<JTMailClient> client = JTMailClient::defaultClient())
                client->deliverMessageHeaders(JTAttributedString(text), headers);
        });
        // Cleared once queued, so that a further call does not send the same report twice; the
        // lambda holds its own copies.
        emailText = QString();
        emailSubject = QString();
    }
}

// Also called when no run is busy, as for a failed read: the first call then does nothing and the
// second only tidies up.
void QVMainController::QVMCdidFail() {
    QVMCwillFinish();
    QVMCdidFinishReallyWithSuccess(false);
}

void QVMainController::QVMCdidAbortJob(uint32_t job) {
    // The error is recorded before QVMCdidFail, which leads to finishedScriptCommand. A job number
    // other than the current one records no error, but the end of the run follows all the same.
    if (job == currentJobId) failWithScriptErrorCode(1007, QStringLiteral("Aborted by user"));
    QVMCdidFail();
}

// The steps before the weAreBusy test also serve the end of a plain read; logging, the script's
// answer and the power choices belong to a run alone.
void QVMainController::QVMCdidFinishReallyWithSuccess(bool success) {
    hideProgress();
    stopExtentUpdates();
    blockMap.setReadWritePointersShown(false);
    // Goes through the members' addresses so that each is nulled as well as deleted. Deleting null
    // does nothing, so a timer that was not made needs no test.
    for (QTimer **timer : {&rateEstimateTimer, &statsUpdateTimer}) {
        delete *timer;
        *timer = nullptr;
    }
    if (diskController) diskController->resume();
    waitingToPause = waitingToResume = false;
    // While waitingToGo is set the monitor is kept, and further down the volume is not read again.
    if (!waitingToGo) dropThermalMonitor();
    pausedForOverheat = false;
    setProgressStatusTimeEstimate(QString(), QString());
    if (!weAreBusy) {
        // The end of a read: Jump to File follows the open volume.
        validateVisibleToolbarItems();
        return;
    }

    // Success is tested first: a run that completes although a stop was asked for is logged as
    // "Finished", yet the waitingToStop test below still keeps it from sleep, power-off and quit.
    if (success)
        logLine(QStringLiteral("Finished"), 0);
    else if (waitingToStop)
        logLine(QStringLiteral("Aborted"), 0);
    else
        logLine(QStringLiteral("Failed - %1")
                    .arg(diskController && diskController->failureError()
                             ? diskController->failureError()->localizedDescription()
                             : QString()),
                2);
    finishedScriptCommand();
    setWeAreBusy(false);
    setStopGoItemStops(false);
    if (!waitingToStop) {
        const bool bootDisc = runningFromCD();
        // Turning off outranks sleeping when both are set. A failed run puts the machine to sleep
        // instead of turning it off, and does so even from the boot disc, where the sleep
        // preference itself is ignored.
        if (defaults().boolForKey(QStringLiteral("turnMachineOffWhenDone"))) {
            if (powerManager) {
                if (!success)
                    powerManager->sleepSystem();
                else if (snapshotMode() || bootDisc)
                    powerManager->forceShutdown();
                else
                    powerManager->shutdownSystem();
            }
        } else if (defaults().boolForKey(QStringLiteral("sendMachineToSleepWhenDone")) &&
                   !bootDisc) {
            if (powerManager) powerManager->sleepSystem();
        }
        // A quit asked for during the run has had its answer deferred; both
        // roads end the application now.
        if (success && terminateWhenDone) QVAppServices::shared().terminate();
    }
    // Cleared only now, because the log line and the power choices above depend on it.
    waitingToStop = false;
    if (!waitingToGo) {
        // The run may have moved the volume's blocks, so the map is read afresh; a list waiting in
        // newVolumeList is put in place after that.
        readSelectedVolume();
        if (newVolumeList) setVolumeList(*newVolumeList);
    }
    validateVisibleToolbarItems();
}

// ---- Failure reports ----

namespace {

// Records the script error and the pending report, ends the job, then shows
// the sheet unless the run came from a script.
struct FailureSheet {
    QString message;
    QString informative;
    bool verifyDisk = false; // buttons "OK" and "Verify Disk"
};

} // namespace

static void reportFailure(QVMainController &c, const FailureReport &r, const QString &description,
                          const std::optional<FailureSheet> &sheet) {
    // Read before the job is ended, since the calls below finish the script command and the flag
    // may not survive them.
    const bool fromScript = c.runningFromScript;
    c.failWithScriptErrorCode(r.code, description);
    // The two-argument form fills both places in one pass, so a "%1" inside the description is
    // left as it is.
    c.emailText = QString::fromUtf8(r.report).arg(QVMainController::currentHostName(), description);
    c.emailSubject = QString::fromUtf8(r.subject);
    c.QVMCdidFail();
    // No sheet is passed where the handler wants none or chooses its own afterwards.
    if (fromScript || !sheet) return;
    // The answer can arrive after the controller is gone; the guard is then null and the button is
    // ignored.
    QPointer<QVMainController> guard(&c);
    QVAppServices::shared().alerts->beginSheet(
        c.mainWindow,
        {sheet->message, sheet->informative,
         sheet->verifyDisk ? QStringList{QStringLiteral("OK"), QStringLiteral("Verify Disk")}
                           : QStringList{}},
        [guard](int button) {
            // Buttons count from 0 in list order, so 1 is "Verify Disk".
            if (guard && button == 1) guard->checkForErrors();
        });
}

void QVMainController::QVMCunmountFailedWithInfo(const QVariantMap &info) {
    const QString d = describedIn(info);
    std::optional<FailureSheet> sheet;
    // A refusal for lack of privilege gets no sheet, but the script error and the mail text are
    // still set.
    if (!notPrivileged(info))
        sheet = FailureSheet{QStringLiteral("Unable to unmount volume"),
                             QStringLiteral("Please ensure that no other applications are using "
                                            "the selected volume and try again.\n\n%1")
                                 .arg(d)};
    reportFailure(*this,
                  {1001, "Unable to unmount volume on %1; error was:\n\n%2",
                   "Korvane: unable to unmount volume"},
                  d, sheet);
}

// Tells a vanished volume from one that cannot be opened. Three error numbers settle it alone;
// with any other, the volume is gone only if its BSD name is missing from the disk list. Without a
// selected disk or a list the answer is false, so the failure is reported as usual.
bool QVMainController::volumeWentAway(int64_t openErrno) {
    if (openErrno == ENOENT || openErrno == ENXIO || openErrno == ENODEV) return true;
    if (!selectedDisk || !volumeListLock) return false;
    std::lock_guard<std::mutex> g(volumeListLock->mutex);
    if (!disks) return false;
    // Compared by name and not by pointer, so a list rebuilt with new disk objects still matches.
    for (const JTDiskPtr &disk : *disks)
        if (disk->mediaBSDName() == selectedDisk->mediaBSDName()) return false;
    return true;
}

void QVMainController::QVMCopenFailedWithInfo(const QVariantMap &info) {
    // Kept for the branches after reportFailure, which ends the job.
    const bool fromScript = runningFromScript;
    const int64_t code = info.value(QString::fromLatin1(kQVDCSystemErrorCodeKey)).toLongLong();
    const bool forWriting = info.value(QString::fromLatin1(kQVDCErrorForWritingKey)).toBool();
    const QString device = info.value(QString::fromLatin1(kQVDCDeviceNameKey)).toString();
    // A read (no run is busy) of a volume that went away, as after a run on
    // an image that was detached: nothing asked for failed, so a finished
    // command keeps its result and the volume simply leaves the list.
    if (!weAreBusy && !waitingToGo && volumeWentAway(code)) {
        // With no run busy this brings no sound, mail or "Failed" line.
        QVMCdidFail();
        logLine(QStringLiteral("The volume %1 is no longer available").arg(device), 0);
        showNothingSelectedOverlay(true);
        return;
    }
    // A refusal without authorised access is not reported as error 1002: the run ends, and a read
    // shows the not-authorised view.
    if (code == EACCES && !haveAuthorisedAccessFor(device)) {
        QVMCdidFail();
        if (!forWriting) showNotAuthorisedView();
        return;
    }
    // Passes no sheet, because reading and writing are answered differently below.
    reportFailure(
        *this,
        {1002, "Unable to open volume on %1; error was:\n\n%2", "Korvane: unable to open volume"},
        describedIn(info), std::nullopt);
    if (!fromScript) {
        if (!forWriting) {
            showErrorOpeningVolumeView();
            return;
        }
        QPointer<QVMainController> guard(this);
        QVAppServices::shared().alerts->beginSheet(
            mainWindow,
            {QStringLiteral("Korvane was unable to open the volume for write access."),
             QStringLiteral(
                 "Your volume might be inconsistent. Please check your disk for errors."),
             {QStringLiteral("OK"), QStringLiteral("Verify Disk")}},
            [guard](int button) {
                if (guard && button == 1) guard->checkForErrors();
            });
    } else if (code != EACCES) {
        // A scripted run gets neither sheet nor error view. EACCES comes this far only when
        // authorised access was already held.
        showNothingSelectedOverlay(true);
    } else if (!forWriting) {
        showNotAuthorisedView();
    }
}

void QVMainController::QVMCreadBitmapFailedWithInfo(const QVariantMap &info) {
    const QString d = describedIn(info);
    reportFailure(*this,
                  {1003, "Unable to read allocation bitmap on %1; error was:\n\n%2",
                   "Korvane: unable to read allocation bitmap"},
                  d, FailureSheet{QStringLiteral("Unable to read allocation bitmap"), d});
}

void QVMainController::QVMCdeleteFailedWithInfo(const QVariantMap &info) {
    const QString d = describedIn(info);
    reportFailure(*this,
                  {1003, "Unable to delete temporary files on %1; error was:\n\n%2",
                   "Korvane: unable to delete files"},
                  d, FailureSheet{QStringLiteral("Unable to delete files"), d});
}

void QVMainController::QVMCcompileFailedWithInfo(const QVariantMap &info) {
    const QString d = describedIn(info);
    reportFailure(*this,
                  {1000, "Unable to compile class set on %1; error was:\n\n%2",
                   "Korvane: unable to compile class set"},
                  d, FailureSheet{QStringLiteral("Unable to compile classifier"), d});
}

void QVMainController::QVMCreadExtentsFailedWithError(const std::optional<JTError> &error) {
    // Without an error object the sheet still appears, with no explanation and no "Verify Disk"
    // button.
    const QString d = error ? error->localizedDescription() : QString();
    reportFailure(
        *this,
        {1004, "Unable to read extents on %1; error was:\n\n%2", "Korvane: unable to read extents"},
        d,
        FailureSheet{QStringLiteral("Unable to read file extents"), d,
                     error && showCheckForErrors(error->userInfo())});
}

void QVMainController::QVMCmountFailedWithInfo(const QVariantMap &info) {
    const QString d = describedIn(info);
    std::optional<FailureSheet> sheet;
    if (!notPrivileged(info))
        sheet = FailureSheet{QStringLiteral("Unable to mount volume"),
                             d.isEmpty() ? QStringLiteral("The system did not give a reason") : d};
    reportFailure(
        *this,
        {1006, "Unable to mount volume on %1; error was:\n\n%2", "Korvane: unable to mount volume"},
        d, sheet);
}

void QVMainController::QVMCdefragFailedWithInfo(const QVariantMap &info) {
    blockMap.setReadWritePointersShown(false);
    blockMap.redrawAll();
    const QString d = describedIn(info);
    // Without a description the job ends as failed, with no script error, mail text or sheet set
    // here.
    if (d.isEmpty()) {
        QVMCdidFail();
        return;
    }
    reportFailure(
        *this,
        {1005, "Unable to defragment on %1; error was:\n\n%2", "Korvane: unable to defragment"}, d,
        FailureSheet{QStringLiteral("Unable to defragment"), d, showCheckForErrors(info)});
}
