// Restart into a snapshot: preparing the startup volume and restarting.
// An off-line run cannot work on the volume the machine started from; the
// helper prepares a work area and a boot script on it, the machine restarts
// into a snapshot, and the boot launcher starts us there.
#include "JTApp/JTBundle.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTNSStringExtensions.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTPropertyList.h"
#include "JTApp/helper/JTHelperTool.h"
#include "app/controller/QVMainController.h"
#include "app/views/QVMainWindow.h"
#include "authorization/rights.h"
#include "engine/controller/QVDiskController.h"

#include <QDialog>
#include <QLocale>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

const QString QVMainController::kRestartRight =
    QStringLiteral("com.veltrane-systems.Korvane.restart");
const QString QVMainController::kWillPowerOffNotification =
    QStringLiteral("NSWorkspaceWillPowerOffNotification");
QString QVMainController::blessToolPath = QStringLiteral("/usr/sbin/bless");

namespace {

// A status of "prepare_for_restart" after which the helper said why itself.
constexpr int32_t kEndedQuietly = 81;

// The helper reports to the controller through this object; a reply that
// arrives after the controller went is dropped.
class QVRebootCommandDelegate : public JTHelperToolDelegate {
  public:
    explicit QVRebootCommandDelegate(QVMainController *controller) : controller_(controller) {}
    void helperToolCommandDidFinish(JTHelperCommand *command) override {
        if (controller_) controller_->helperToolCommandDidFinish(command);
    }

  private:
    QPointer<QVMainController> controller_;
};

// The right for this process, on the helper client's reference.
int copyRestartRight() {
    // The bytes are kept in a local variable because the pointer passed on the next line is valid
    // only as long as they exist.
    const QByteArray right = QVMainController::kRestartRight.toUtf8();
    return JTHelperTool::sharedInstance()->copyRightForThisProcess(right.constData());
}

} // namespace

// Asks the tool for the startup device and compares its name with the given one. Exit status 2 or
// another name counts as different. Every failure to get an answer counts as not different, so
// that the user is warned only on a definite result; a failed pipe is reported separately, with
// errno left for the caller.
bool QVMainController::startupDiskDiffers(const QString &blessPath, const QString &deviceName,
                                          bool *pipeFailed) {
    if (pipeFailed) *pipeFailed = false;
    int fds[2];
    // Both ends close on exec, so they do not leak into the tool or other programs. The copy that
    // dup2 makes as standard output does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (pipeFailed) *pipeFailed = true;
        return false;
    }
    // Converted before the fork, because the child must not allocate memory between fork and
    // execve.
    const QByteArray path = blessPath.toLocal8Bit();
    char arg0[] = "bless", arg1[] = "--getBoot";
    char *const argv[] = {arg0, arg1, nullptr};
    char *const envp[] = {nullptr};
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls here; a tool that cannot be started
        // ends the child with a status that is not 2.
        if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
        execve(path.constData(), argv, envp);
        _exit(127);
    }
    // The parent has to give up its own writing end, or the read loop would never see the end of
    // the output.
    close(fds[1]);
    QByteArray output;
    if (child > 0) {
        // Read to the end before waiting, so that a talkative tool cannot
        // fill the pipe and wait for us while we wait for it.
        char buffer[256];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            // A signal that interrupts the read is no end of the output.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Keeps the first 63 bytes and reads the rest only to empty the pipe. With 50 bytes
            // kept and 40 read, 13 are added; after that the length is 0.
            output.append(buffer, qsizetype(std::min<ssize_t>(n, 63 - output.size())));
        }
    }
    close(fds[0]);
    if (child < 0) return false;
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal has no exit status to judge by.
    if (waited != child || !WIFEXITED(status)) return false;
    if (WEXITSTATUS(status) == 2) return true;
    // A complete answer ends with a newline. One cut off at 63 bytes lacks it unless the cut falls
    // right after one, and is then not compared at all.
    if (WEXITSTATUS(status) != 0 || output.isEmpty() || !output.endsWith('\n')) return false;
    output.chop(1);
    return QString::fromLocal8Bit(output) != deviceName;
}

void QVMainController::rebootWithSnapshot() {
    QVAppServices &services = QVAppServices::shared();
    const auto endRootDeviceSheet = [this] {
        if (rootDeviceSheet) rootDeviceSheet->hide();
    };
    // Without a selected disk the name is null, so any device the tool names counts as different.
    const QString device = selectedDisk ? selectedDisk->diskDeviceName() : QString();

    bool pipeFailed = false;
    const bool differs = startupDiskDiffers(blessToolPath, device, &pipeFailed);
    if (pipeFailed) {
        JTLog("pipe() failed with errno %d", errno);
        return;
    }
    // Button 0 is "Continue"; any other result gives up. The alert is not shown at all when the
    // startup volume matches.
    if (differs &&
        services.alerts->runModal(
            {QStringLiteral("Your startup volume is different."),
             QStringLiteral("It looks like your startup volume is set to something other than "
                            "the one you are currently running from so you might need to check "
                            "this if you find Korvane does not load as expected."),
             {QStringLiteral("Continue"), QStringLiteral("Cancel")}}) != 0) {
        endRootDeviceSheet();
        return;
    }

    const int authorised = copyRestartRight();
    // Cancelling the authorisation is the user's decision, so it ends without an alert. Other
    // errors are logged and reported.
    if (authorised == authorization_canceled) {
        endRootDeviceSheet();
        return;
    }
    if (authorised != 0) {
        JTLog("AuthorizationCopyRights returned %d", authorised);
        showUnexpectedErrorAlert();
        return;
    }

    const QString command = JTNSStringExtensions::stringWithArguments(
        QStringLiteral("prepare_for_restart"),
        {selectedDisk ? selectedDisk->rawDiskDeviceName() : QString()});
    if (!rebootDelegate_) rebootDelegate_ = std::make_shared<QVRebootCommandDelegate>(this);
    // Must be set before the disk controller is paused: QVMC_didPause looks at it to leave the
    // toolbar and status alone. It is also what helperToolCommandDidFinish compares a reply with.
    rebootCommand = JTHelperCommand::commandWithString(command);
    rebootCommand->setDelegate(rebootDelegate_);
    if (diskController) diskController->pause();
    // If the command cannot be issued, showUnexpectedErrorAlert undoes the steps above: it resumes
    // the disk controller and drops the command.
    if (!JTHelperTool::sharedInstance()->issue(rebootCommand)) {
        JTLog("Unable to issue helper command");
        showUnexpectedErrorAlert();
        return;
    }

    endRootDeviceSheet();
    // Shared between the controller and the callback below. Its "closed" flag tells the callback
    // whether the program ended the sheet or the user pressed the button.
    auto sheet = std::make_shared<QVRestartSheet>();
    restartSheet_ = sheet;
    services.alerts->beginSheet(
        mainWindow,
        {QStringLiteral("Your machine should restart shortly."),
         QStringLiteral("It can take a few minutes to make the necessary preparations so please "
                        "be patient."),
         {QStringLiteral("Abort")}},
        [this, sheet](int button) {
            // Forgets the sheet only if it is still the current one, so the late end of an old
            // sheet does not affect a newer one.
            if (restartSheet_ == sheet) restartSheet_.reset();
            // "Abort" was pressed: the helper is told to undo its preparations and the disk
            // controller goes on. Dropping the command makes a reply that still arrives fail the
            // comparison in helperToolCommandDidFinish.
            if (button == 0 && !sheet->closed) {
                JTHelperTool::sharedInstance()->performCommand(QStringLiteral("abort_restart"));
                if (diskController) diskController->resume();
                if (rebootCommand) rebootCommand->abort();
                rebootCommand.reset();
            }
            // However the sheet ends, the observer goes with it. An id of 0 means that none is
            // registered, which lets a later attempt register again.
            if (willPowerOffObserver_) {
                JTNotificationCenter::defaultCenter().removeObserver(willPowerOffObserver_);
                willPowerOffObserver_ = 0;
            }
        });
}

// Closes the sheets of the main window: the wait sheet of this file (its
// end then counts as no button pressed) and any window-modal dialog.
static void endSheetsOfWindow(QWidget *window,
                              std::shared_ptr<QVMainController::QVRestartSheet> &own) {
    if (own) {
        // Set before any dialog is rejected, because rejecting can run the callback of the sheet
        // at once, and that callback reads the flag.
        own->closed = true;
        own.reset();
    }
    if (!window) return;
    // Takes in all nested dialogs but rejects only those that are visible and block the window;
    // independent dialogs stay open.
    for (QDialog *dialog : window->findChildren<QDialog *>())
        if (dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) dialog->reject();
}

void QVMainController::helperToolCommandDidFinish(JTHelperCommand *command) {
    // A reply to a command given up with Abort changes nothing any more.
    if (!command || command != rebootCommand.get()) return;
    const int32_t status = command->status();
    // The preparations are done. The command, the pause and the wait sheet all stay in place until
    // the machine goes down, so "Abort" still works in the meantime.
    if (status == 0) {
        if (!willPowerOffObserver_)
            willPowerOffObserver_ = JTNotificationCenter::defaultCenter().addObserverForName(
                kWillPowerOffNotification, nullptr,
                [self = QPointer<QVMainController>(this)](const JTNotification &) {
                    // The work is handed to the controller's own thread, since the notification
                    // may be posted from another one. The pointer is tested again there because
                    // the controller can go in between.
                    if (self)
                        QMetaObject::invokeMethod(self.data(), [self] {
                            if (self) self->willPowerOff();
                        });
                });
        if (!powerManager || !powerManager->restartSystem())
            JTLog("The restart could not be asked for.");
        return;
    }
    // Taken before the command is dropped below; the message about missing space needs it.
    const QByteArray data = command->data();
    if (diskController) diskController->resume();
    rebootCommand.reset();
    endSheetsOfWindow(mainWindow, restartSheet_);

    QVAppServices &services = QVAppServices::shared();
    // In these cases the reason is already known to the user, so no alert follows.
    if (status == kEndedQuietly || status == kRestartCancelled) return;
    if (status == kRestartTooFragmented) {
        services.alerts->beginSheet(
            mainWindow,
            {QStringLiteral("Your volume is too fragmented."),
             QStringLiteral("To be able to restart, Korvane needs some temporary disk space. "
                            "Whilst you have enough free space, it is too fragmented to be of "
                            "use. If you can free up some disk space you might be able to get "
                            "enough contiguous free space to continue. Alternatively, you can "
                            "boot from a different volume and run Korvane that way."),
             {}},
            nullptr);
        return;
    }
    // The reply carries a property list with the space needed. If it cannot be read, the default
    // values lead to a variant that is no number, and the general alert at the end is shown
    // instead.
    if (status == kRestartNoSpace && !data.isEmpty()) {
        const QVariant required = JTPropertyList::fromData(data)
                                      .value_or(QVariant())
                                      .toMap()
                                      .value(QStringLiteral("scratchSpaceRequired"));
        bool isNumber = false;
        const qlonglong megabytes = required.toLongLong(&isNumber);
        // Only a value stored as a 64-bit integer is accepted. Text such as "120" would convert as
        // well but is refused by the type test.
        if (isNumber && (required.typeId() == QMetaType::LongLong ||
                         required.typeId() == QMetaType::ULongLong)) {
            QLocale locale;
            // Clearing the flag turns the grouping on, whatever the default of the locale: 12345
            // reads 12,345 in US English.
            locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
            services.alerts->beginSheet(
                mainWindow,
                {QStringLiteral("Insufficient free space on this volume."),
                 QStringLiteral("To be able to restart, Korvane needs to use some temporary disk "
                                "space (at least %1 MB). Either free up some space or boot from "
                                "a different volume and run Korvane that way.")
                     .arg(locale.toString(megabytes)),
                 {}},
                nullptr);
            return;
        }
    }
    JTLog("Unexpected error %d", status);
    showUnexpectedErrorAlert();
}

void QVMainController::showUnexpectedErrorAlert() {
    // The open sheets have to go first; done after beginSheet, this could reject the new alert as
    // well. Ending the wait sheet this way does not count as "Abort", so the resuming and dropping
    // is done below.
    endSheetsOfWindow(mainWindow, restartSheet_);
    QVAppServices::shared().alerts->beginSheet(
        mainWindow,
        {QStringLiteral("Unexpected problem encountered when preparing to restart."),
         QStringLiteral("This is usually caused by other software interfering with Korvane."),
         {QStringLiteral("Cancel")}},
        [this](int code) { unexpectedErrorSheetDidDismiss(code); });
    if (diskController) diskController->resume();
    if (rebootCommand) rebootCommand->abort();
    rebootCommand.reset();
}

void QVMainController::willPowerOff() {
    // The wait sheet ends as if no button had been pressed, so its callback does not call off the
    // restart that is under way.
    endSheetsOfWindow(mainWindow, restartSheet_);
}

void QVMainController::showRestartHelp() {
    const JTBundle &bundle = JTBundle::mainBundle();
    const QString book =
        bundle.objectForInfoDictionaryKey(QStringLiteral("CFBundleHelpBookName")).toString();
    QUrl page = QUrl::fromLocalFile(bundle.resourcePath() + QStringLiteral("/help/") + book +
                                    QStringLiteral("/index.html"));
    // Set on the finished URL and not added to the path, because fromLocalFile would treat a "#"
    // as part of the file name.
    page.setFragment(QStringLiteral("page:startup-volume"));
    QString why;
    if (!QVAppServices::shared().tools->launch(QStringLiteral("/usr/bin/xdg-open"),
                                               {page.toString()}, &why))
        JTLog("%s", qUtf8Printable(why));
}

bool QVMainController::powerManagerSystemWillPowerOff(JTPowerManager *) {
    // The system's shutdown notice stands for the workspace's here.
    JTNotificationCenter::defaultCenter().postNotificationName(kWillPowerOffNotification, this);
    return true;
}
