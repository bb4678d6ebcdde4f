// The volume checker's sheet: verifies an HFS+ volume with the checker the
// privileged helper runs ("fsck_hfs"), shows its output live, offers a
// repair when the volume needs one and can take it, and leaves the volume
// mounted and unclaimed as it found it.
//
//   idle -> claiming -> unmounting -> checking -> finished
//   idle -> checking (live check of a journaled volume, or the startup disk)
//   finished with an offered repair -> waiting -> (claiming, unmounting)
//        -> authorising -> repairing -> finished
//
// Interface work happens on the main thread. The checking thread reads the
// checker's output, parses its "-g" lines and posts every message, progress
// value and the final result to the main thread without waiting.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/helper/JTHelperCommand.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QToolButton;
class QWidget;
class JTfsckController;

class JTfsckControllerDelegate {
  public:
    virtual ~JTfsckControllerDelegate() = default;
    // Asked before a repair when the process does not run as root.
    virtual bool authoriseAccessToForWriting(const QString &device, bool forWriting) = 0;
    // The main application's authorised open: a descriptor, or -1 with errno.
    virtual int authOpenFileWritableInteractive(const QString &path, bool writable,
                                                bool interactive) = 0;
    // On the checking thread just before a repair starts.
    virtual void fsckControllerWillRepairVolume(JTfsckController *, const JTDiskPtr &) {}
    // When the sheet ends.
    virtual void fsckControllerDidFinish(JTfsckController *) {}
};

class JTfsckController : public QObject {
  public:
    static std::unique_ptr<JTfsckController> fsckController();
    JTfsckController();
    ~JTfsckController() override;

    JTfsckControllerDelegate *delegate() const { return delegate_; }
    void setDelegate(JTfsckControllerDelegate *delegate) { delegate_ = delegate; }

    // Starts a verification of the device (ignored while the sheet shows).
    void verifyDiskForWindow(const QString &devicePath, QWidget *window);
    bool shouldUseLiveVerifyForDisk(const JTDiskPtr &disk);

    // Actions of the sheet's buttons.
    void repair();
    void cancel();
    void ok();
    void toggleDetail();

    // The layer's completions; any thread.
    void claimSucceededForDisk(const JTDiskPtr &disk);
    void claimFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                           const QString &reason);
    void unmountSucceededForDisk(const JTDiskPtr &disk);
    void unmountFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                             const QString &reason);
    // The helper has replied the command's final status.
    void helperToolCommandDidFinish(JTHelperCommand *command);

    // The panel "fsckPanel" and its outlets, made on first use.
    QDialog *fsckSheet();
    QLabel *titleField() const { return titleField_; }
    QLabel *statusField() const { return statusField_; }
    QLabel *progressField() const { return progressField_; }
    QLabel *showHideText() const { return showHideText_; }
    QProgressBar *progressBar() const { return progressBar_; }
    QPushButton *okButton() const { return okButton_; }
    QPushButton *cancelButton() const { return cancelButton_; }
    QPushButton *repairButton() const { return repairButton_; }
    QToolButton *toggleDetailButton() const { return toggleDetailButton_; }
    QTextEdit *detailView() const { return detailView_; }
    QWidget *detailScrollView() const { return detailScrollView_; }
    QSize fullSize() const { return fullSize_; }
    QSize minSize() const { return minSize_; }

    bool running() const { return running_; }
    bool needsRepairs() const { return needsRepairs_; }
    bool hadErrors() const { return hadErrors_; }
    bool didUnmount() const { return didUnmount_; }
    bool didClaim() const { return didClaim_; }
    bool waitingToBeToldToRepair() const { return waitingToBeToldToRepair_; }
    bool runningRepair() const { return runningRepair_; }
    JTDiskPtr disk() const { return disk_; }

  private:
    enum class Style { bold, error, plain };
    class Operation;
    class HelperDelegate;
    friend class Operation;
    friend class HelperDelegate;

    void loadPanel();
    void windowDidResize();
    void message(const QString &text, Style style);
    void setStatus(const QString &status, const QString &progress);
    void setIndeterminate();
    void setDeterminateAt100();
    void failureDisplay();
    void remountAndUnclaim();
    struct Check;
    void startCheckingThread(bool repair);
    static void checkingThread(QPointer<JTfsckController> self, JTfsckControllerDelegate *delegate,
                               std::shared_ptr<Check> check, JTDiskPtr disk, bool repair);
    void claimSucceeded();
    void claimFailed(int32_t code);
    void unmountSucceeded();
    void unmountFailed(int32_t code);
    void repairStart();
    void statusMessage(const QString &type, const QString &format, const QStringList &arguments);
    void otherMessage(const QString &line);
    void progressValue(int percent);
    void checkEnded(int result);
    void probeUnformatted();
    void showDetail();
    void endSheet();

    JTfsckControllerDelegate *delegate_ = nullptr;
    std::shared_ptr<JTDiskArbitrationProxy> diskArbitration_;
    std::shared_ptr<HelperDelegate> helperDelegate_;

    QPointer<QDialog> fsckSheet_;
    QLabel *titleField_ = nullptr, *statusField_ = nullptr, *progressField_ = nullptr,
           *showHideText_ = nullptr;
    QProgressBar *progressBar_ = nullptr;
    QPushButton *okButton_ = nullptr, *cancelButton_ = nullptr, *repairButton_ = nullptr;
    QToolButton *toggleDetailButton_ = nullptr;
    QTextEdit *detailView_ = nullptr;
    QWidget *detailScrollView_ = nullptr;
    QSize fullSize_, minSize_;

    bool running_ = false, needsRepairs_ = false, hadErrors_ = false;
    std::atomic<bool> didUnmount_{false};
    bool didClaim_ = false, waitingToBeToldToRepair_ = false, runningRepair_ = false;
    JTDiskPtr disk_;
    QString devicePath_;
    // Set on the main thread, polled by the checking thread once per read.
    std::atomic<bool> cancel_{false};
    // The current check's command and flags (shared with its thread).
    std::shared_ptr<Check> check_;
};
