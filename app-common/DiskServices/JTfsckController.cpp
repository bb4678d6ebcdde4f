#include "JTfsckController.h"

#include "DiskServices/JTfsckLineBuffer.h"
#include "DiskServices/JTfsckMessages.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTMainQueue.h"
#include "JTApp/JTNSStringExtensions.h"
#include "JTApp/helper/JTHelperTool.h"
#include "authorization/rights.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/diskarb.h"

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int32_t kVolumeInUse = int32_t(diskarb::kDAReturnVolumeInUse);
constexpr uint16_t kJournaledBit = 1u << 13; // of the volume header's attributes

const QString kEllipsis = QStringLiteral("\u2026");

// No string tables exist here: a lookup answers the text itself.
QString localised(const QString &text) {
    return text;
}

// The text with each "%@" replaced by the next argument.
QString fill(const QString &format, const QStringList &arguments) {
    return JTfsckExpandFormat(format, arguments);
}

QString hex8(int32_t code) {
    return QStringLiteral("0x%1").arg(uint32_t(code), 8, 16, QLatin1Char('0'));
}

// The panel resizes itself between the two sizes; its outlets tell the
// controller when it reaches one.
class FsckPanel : public QDialog {
  public:
    explicit FsckPanel(QWidget *parent) : QDialog(parent) {}
    std::function<void()> didResize;
    std::function<void()> rejected;

  protected:
    void resizeEvent(QResizeEvent *event) override {
        QDialog::resizeEvent(event);
        if (didResize) didResize();
    }
    // Escape and the window's close button act as Cancel.
    void reject() override {
        if (rejected) rejected();
    }
};

} // namespace

// One disk operation's completion: bounced to the main thread, then gone.
class JTfsckController::Operation : public JTDiskOperationCallback {
  public:
    enum Kind { claim, unmount };
    Operation(JTfsckController *owner, Kind kind) : owner_(owner), kind_(kind) {}
    void operationSucceededForDisk(const JTDiskPtr &disk) override {
        QPointer<JTfsckController> owner = owner_;
        const Kind kind = kind_;
        JTMainQueue::async([owner, kind, disk] {
            if (!owner) return;
            kind == claim ? owner->claimSucceededForDisk(disk)
                          : owner->unmountSucceededForDisk(disk);
        });
        delete this;
    }
    void operationFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                               const QString &reason) override {
        QPointer<JTfsckController> owner = owner_;
        const Kind kind = kind_;
        JTMainQueue::async([owner, kind, disk, code, reason] {
            if (!owner) return;
            kind == claim ? owner->claimFailedForDiskErrorCodeReason(disk, code, reason)
                          : owner->unmountFailedForDiskErrorCodeReason(disk, code, reason);
        });
        delete this;
    }

  private:
    QPointer<JTfsckController> owner_;
    const Kind kind_;
};

// What the controller and one check's thread share.
struct JTfsckController::Check {
    std::shared_ptr<JTHelperCommand> command;
    std::atomic<bool> cancel{false};
    // The helper replied the final status: the checker has ended, so what
    // the pipe still holds is read and then the reading stops.
    std::atomic<bool> pipeClosed{false};
};

class JTfsckController::HelperDelegate : public JTHelperToolDelegate {
  public:
    HelperDelegate(JTfsckController *owner, std::shared_ptr<Check> check)
        : owner_(owner), check_(std::move(check)) {}
    void helperToolCommandDidFinish(JTHelperCommand *command) override {
        if (auto check = check_.lock()) check->pipeClosed = true;
        if (owner_) owner_->helperToolCommandDidFinish(command);
    }

  private:
    QPointer<JTfsckController> owner_;
    std::weak_ptr<Check> check_; // the check holds the command, which holds this
};

std::unique_ptr<JTfsckController> JTfsckController::fsckController() {
    return std::make_unique<JTfsckController>();
}

JTfsckController::JTfsckController() : diskArbitration_(JTDiskArbitration::init()) {}

JTfsckController::~JTfsckController() {
    // A check still running stops at its next read; it posts nothing here.
    if (check_) check_->cancel = true;
    delete fsckSheet_.data();
}

QDialog *JTfsckController::fsckSheet() {
    if (!fsckSheet_) loadPanel();
    return fsckSheet_;
}

// The panel "fsckPanel": title, status and progress lines, the bar, the
// detail toggle with its label, the detail text and the buttons.
void JTfsckController::loadPanel() {
    auto *panel = new FsckPanel(nullptr);
    panel->setObjectName(QStringLiteral("fsckPanel"));
    panel->setWindowTitle(QStringLiteral("Verify Disk"));
    QFont small = panel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    QFont bold = panel->font();
    bold.setBold(true);

    titleField_ = new QLabel(panel);
    titleField_->setObjectName(QStringLiteral("titleField"));
    titleField_->setFont(bold);
    statusField_ = new QLabel(panel);
    statusField_->setObjectName(QStringLiteral("statusField"));
    progressField_ = new QLabel(panel);
    progressField_->setObjectName(QStringLiteral("progressField"));
    progressField_->setFont(small);
    progressBar_ = new QProgressBar(panel);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressBar_->setTextVisible(false);
    toggleDetailButton_ = new QToolButton(panel);
    toggleDetailButton_->setObjectName(QStringLiteral("toggleDetailButton"));
    toggleDetailButton_->setCheckable(true);
    toggleDetailButton_->setArrowType(Qt::RightArrow);
    toggleDetailButton_->setAutoRaise(true);
    showHideText_ = new QLabel(panel);
    showHideText_->setObjectName(QStringLiteral("showHideText"));
    showHideText_->setFont(small);
    detailView_ = new QTextEdit(panel);
    detailView_->setObjectName(QStringLiteral("detailView"));
    detailView_->setReadOnly(true);
    detailView_->setLineWrapMode(QTextEdit::WidgetWidth);
    detailScrollView_ = detailView_;
    detailView_->setMinimumHeight(160);
    repairButton_ = new QPushButton(QStringLiteral("Repair"), panel);
    repairButton_->setObjectName(QStringLiteral("repairButton"));
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), panel);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    okButton_ = new QPushButton(QStringLiteral("OK"), panel);
    okButton_->setObjectName(QStringLiteral("okButton"));

    auto *layout = new QVBoxLayout(panel);
    layout->addWidget(titleField_);
    layout->addWidget(statusField_);
    layout->addWidget(progressBar_);
    layout->addWidget(progressField_);
    auto *toggleRow = new QHBoxLayout;
    toggleRow->addWidget(toggleDetailButton_);
    toggleRow->addWidget(showHideText_);
    toggleRow->addStretch();
    layout->addLayout(toggleRow);
    layout->addWidget(detailView_, 1);
    // Cancel sits directly left of Repair, or in its place when Repair is
    // hidden; OK takes the same right-hand place.
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(repairButton_);
    buttons->addWidget(okButton_);
    layout->addLayout(buttons);
    panel->setMinimumWidth(420);

    connect(repairButton_, &QPushButton::clicked, this, [this] { repair(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    connect(okButton_, &QPushButton::clicked, this, [this] { ok(); });
    connect(toggleDetailButton_, &QToolButton::clicked, this, [this] { toggleDetail(); });
    panel->didResize = [this] { windowDidResize(); };
    panel->rejected = [this] { cancel(); };
    connect(panel, &QDialog::finished, this, [this](int) {
        if (delegate_) delegate_->fsckControllerDidFinish(this);
    });
    fsckSheet_ = panel;

    // The two sizes: with the detail shown, and the least without it.
    detailView_->show();
    panel->adjustSize();
    fullSize_ = panel->size().expandedTo(QSize(520, 400));
    detailView_->hide();
    panel->adjustSize();
    minSize_ = panel->minimumSizeHint();
}

void JTfsckController::windowDidResize() {
    if (!fsckSheet_ || !toggleDetailButton_->isChecked()) return;
    if (fsckSheet_->size() == fullSize_) detailScrollView_->show();
}

void JTfsckController::message(const QString &text, Style style) {
    if (!detailView_) return;
    QTextCharFormat format;
    QFont font = detailView_->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setBold(style != Style::plain);
    format.setFont(font);
    format.setForeground(style == Style::error ? QBrush(Qt::red) : detailView_->palette().text());
    QTextCursor cursor(detailView_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text + QLatin1Char('\n'), format);
    detailView_->verticalScrollBar()->setValue(detailView_->verticalScrollBar()->maximum());
}

void JTfsckController::setStatus(const QString &status, const QString &progress) {
    statusField_->setText(status);
    progressField_->setText(progress);
}

void JTfsckController::setIndeterminate() {
    progressBar_->setRange(0, 0);
    progressBar_->setValue(0);
}

void JTfsckController::setDeterminateAt100() {
    progressBar_->setRange(0, 100);
    progressBar_->setValue(100);
}

void JTfsckController::verifyDiskForWindow(const QString &devicePath, QWidget *window) {
    if (fsckSheet_ && fsckSheet_->isVisible()) return;
    waitingToBeToldToRepair_ = runningRepair_ = didClaim_ = false;
    didUnmount_ = false;
    QDialog *panel = fsckSheet();
    panel->resize(minSize_);

    // "/dev/sdb1" names the disk "sdb1" (Linux has no separate raw node);
    // any other path, an image's, names itself.
    QString name = devicePath;
    if (name.startsWith(QStringLiteral("/dev/"))) name = name.mid(5);
    disk_ = diskArbitration_->diskFromBSDName(name);
    devicePath_ = devicePath;

    detailScrollView_->hide();
    repairButton_->hide();
    okButton_->hide();
    cancelButton_->show();
    cancelButton_->setEnabled(true);
    toggleDetailButton_->setChecked(false);
    toggleDetailButton_->setArrowType(Qt::RightArrow);
    showHideText_->setText(QStringLiteral("Show Detail"));
    setIndeterminate();
    titleField_->setText(QStringLiteral("Verifying Disk"));
    detailView_->clear();
    cancel_ = false;
    needsRepairs_ = hadErrors_ = false;
    running_ = true;

    const bool live = disk_ && shouldUseLiveVerifyForDisk(disk_);
    const bool root = disk_ && disk_->isRootDevice();
    if (live || root) {
        setStatus(QStringLiteral("Initializing") + kEllipsis,
                  QStringLiteral("Please wait") + kEllipsis);
        if (!live)
            message(QStringLiteral(
                        "PLEASE NOTE: Because the disk cannot be unmounted, you may see spurious "
                        "error messages in the output from this test. This is normal, as the "
                        "operating system and other programs are using this disk, so changes "
                        "during the verification process could confuse fsck into thinking that "
                        "there are errors when there are none.\n"),
                    Style::bold);
        message(QStringLiteral("Starting fsck") + kEllipsis, Style::bold);
    } else {
        setStatus(fill(QStringLiteral("Unmounting %@"), {devicePath}),
                  QStringLiteral("Please wait") + kEllipsis);
        message(fill(QStringLiteral("Claiming volume %@") + kEllipsis,
                     {disk_ ? disk_->volumeNameForDisplay() : devicePath}),
                Style::bold);
    }

    // A sheet: modal to its window only.
    if (window) {
        panel->setParent(window, panel->windowFlags() | Qt::Sheet);
        panel->setWindowModality(Qt::WindowModal);
    }
    panel->open();

    if (!disk_) {
        running_ = false;
        message(fill(QStringLiteral("No such disk: %@"), {devicePath}), Style::error);
        failureDisplay();
    } else if (live || root) {
        startCheckingThread(false);
    } else {
        disk_->claimWithCallback(new Operation(this, Operation::claim));
    }
}

bool JTfsckController::shouldUseLiveVerifyForDisk(const JTDiskPtr &disk) {
    const QString path = disk->volumePath();
    if (path.isEmpty()) return false;
    // The journal is active when the volume header carries the journaled bit.
    const QByteArray device = disk->diskDeviceName().toLocal8Bit();
    const int fd = ::open(device.constData(), O_RDONLY | O_CLOEXEC);
    unsigned char header[1024 + 16];
    const ssize_t got = fd >= 0 ? pread(fd, header, sizeof header, 0) : -1;
    const int error = fd < 0 ? errno : got < 0 ? errno : got < ssize_t(sizeof header) ? EIO : 0;
    if (fd >= 0) ::close(fd);
    if (error) {
        JTLog("getattrlist for `%s' failed: %s", path.toLocal8Bit().constData(), strerror(error));
        return false;
    }
    const unsigned char *attributes = header + 1024 + 4;
    const uint32_t value = uint32_t(attributes[0]) << 24 | uint32_t(attributes[1]) << 16 |
                           uint32_t(attributes[2]) << 8 | attributes[3];
    const bool hfsPlus = (header[1024] == 'H' && (header[1025] == '+' || header[1025] == 'X'));
    return hfsPlus && (value & kJournaledBit);
}

void JTfsckController::claimSucceededForDisk(const JTDiskPtr &) {
    if (!JTMainQueue::isMainThread()) {
        QPointer<JTfsckController> self = this;
        return JTMainQueue::async([self] {
            if (self) self->claimSucceeded();
        });
    }
    claimSucceeded();
}

void JTfsckController::claimFailedForDiskErrorCodeReason(const JTDiskPtr &, int32_t code,
                                                         const QString &) {
    if (!JTMainQueue::isMainThread()) {
        QPointer<JTfsckController> self = this;
        return JTMainQueue::async([self, code] {
            if (self) self->claimFailed(code);
        });
    }
    claimFailed(code);
}

void JTfsckController::unmountSucceededForDisk(const JTDiskPtr &) {
    didUnmount_ = true;
    if (!JTMainQueue::isMainThread()) {
        QPointer<JTfsckController> self = this;
        return JTMainQueue::async([self] {
            if (self) self->unmountSucceeded();
        });
    }
    unmountSucceeded();
}

void JTfsckController::unmountFailedForDiskErrorCodeReason(const JTDiskPtr &, int32_t code,
                                                           const QString &) {
    if (!JTMainQueue::isMainThread()) {
        QPointer<JTfsckController> self = this;
        return JTMainQueue::async([self, code] {
            if (self) self->unmountFailed(code);
        });
    }
    unmountFailed(code);
}

void JTfsckController::claimSucceeded() {
    if (!disk_) return;
    const QString name = disk_->volumeNameForDisplay();
    message(fill(QStringLiteral("Volume %@ claimed for exclusive access."), {name}), Style::bold);
    message(fill(QStringLiteral("Unmounting volume %@") + kEllipsis, {name}), Style::bold);
    didClaim_ = true;
    const auto mounts = disk_->currentMounts();
    if (!mounts || mounts->empty())
        unmountSucceeded();
    else
        disk_->unmountWithCallback(new Operation(this, Operation::unmount));
}

void JTfsckController::claimFailed(int32_t code) {
    running_ = false;
    const QString name = disk_ ? disk_->volumeNameForDisplay() : devicePath_;
    message(QStringLiteral("Could not claim volume %1; the error was %2 (%3).")
                .arg(name, hex8(code), JTDiskArbitration::stringForErrorCode(code)),
            Style::error);
    failureDisplay();
}

void JTfsckController::unmountSucceeded() {
    if (!disk_) return;
    message(fill(QStringLiteral("Volume %@ unmounted."), {disk_->volumeNameForDisplay()}),
            Style::bold);
    if (runningRepair_) return repairStart();
    setStatus(QStringLiteral("Initializing") + kEllipsis,
              QStringLiteral("Please wait") + kEllipsis);
    message(QStringLiteral("Starting fsck") + kEllipsis, Style::bold);
    startCheckingThread(false);
}

void JTfsckController::unmountFailed(int32_t code) {
    running_ = false;
    const QString reason = code == kVolumeInUse ? localised(QStringLiteral("the volume is in use"))
                                                : JTDiskArbitration::stringForErrorCode(code);
    const QString name = disk_ ? disk_->volumeNameForDisplay() : devicePath_;
    message(QStringLiteral("Could not unmount volume %1; the error was %2 (%3).")
                .arg(name, hex8(code), reason),
            Style::error);
    if (disk_ && didClaim_) {
        disk_->unclaim();
        didClaim_ = false;
    }
    failureDisplay();
}

void JTfsckController::remountAndUnclaim() {
    if (!disk_) return;
    if (didUnmount_) {
        disk_->mountWithCallback(nullptr);
        didUnmount_ = false;
    }
    if (didClaim_) {
        disk_->unclaim();
        didClaim_ = false;
    }
}

void JTfsckController::failureDisplay() {
    if (runningRepair_) {
        titleField_->setText(QStringLiteral("Repair Failed"));
        statusField_->setText(QStringLiteral("There was a problem performing the repair."));
    } else {
        titleField_->setText(QStringLiteral("Verification Failed"));
        statusField_->setText(QStringLiteral("There was a problem running the check."));
    }
    progressField_->setText(QStringLiteral("See detail for more information."));
    setDeterminateAt100();
    QApplication::alert(fsckSheet_);
    cancelButton_->hide();
    okButton_->show();
    remountAndUnclaim();
    running_ = runningRepair_ = false;
    disk_.reset();
}

// The command is made here, so that its reply is matched on this thread;
// the checking thread issues it.
void JTfsckController::startCheckingThread(bool repair) {
    check_ = std::make_shared<Check>();
    const QString device = disk_->rawDiskDeviceName();
    const QStringList words =
        repair
            ? QStringList{QStringLiteral("-f"), QStringLiteral("-g"), QStringLiteral("-y"), device}
            : QStringList{QStringLiteral("-l"), QStringLiteral("-f"), QStringLiteral("-g"),
                          QStringLiteral("-n"), device};
    QVariantList more;
    for (const QString &word : words) more.append(word);
    check_->command = JTHelperCommand::commandWithString(
        JTNSStringExtensions::stringWithArguments(QStringLiteral("fsck_hfs"), more));
    check_->command->setDelegate(std::make_shared<HelperDelegate>(this, check_));
    check_->command->retainDelegate();
    std::thread(checkingThread, QPointer<JTfsckController>(this), delegate_, check_, disk_, repair)
        .detach();
}

// The checking thread: runs the checker through the helper, reads its
// output and posts what it says to the main thread. It touches the
// controller only through what it posts.
void JTfsckController::checkingThread(QPointer<JTfsckController> self,
                                      JTfsckControllerDelegate *delegate,
                                      std::shared_ptr<Check> check, JTDiskPtr disk, bool repair) {
    if (repair && delegate) delegate->fsckControllerWillRepairVolume(self.data(), disk);
    const auto post = [self](std::function<void(JTfsckController *)> work) {
        JTMainQueue::async([self, work = std::move(work)] {
            if (self) work(self);
        });
    };

    JTHelperTool::sharedInstance()->issue(check->command);
    const int fd = check->command->getFileDescriptor();
    if (fd < 0) {
        const bool refused = check->command->status() == authorization_canceled;
        post([refused](JTfsckController *c) {
            if (refused) c->cancel_ = true;
            c->checkEnded(-1);
        });
        return;
    }

    JTfsckLineBuffer buffer;
    JTfsckMessageParser parser;
    char bytes[4096];
    for (;;) {
        if (check->cancel) {
            check->command->abort();
            break;
        }
        // Waits in short steps, so that a cancel is seen while the checker
        // is quiet; once the helper has replied, what is left is drained.
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, check->pipeClosed ? 0 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (check->pipeClosed && ready == 0) break;
            continue;
        }
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.appendBytesLength(bytes, uint32_t(n));
        while (auto line = buffer.nextLine()) {
            const auto m = parser.parseLine(*line);
            if (!m) continue;
            if (m->kind == JTfsckMessage::Kind::message) {
                post([type = m->type, format = m->format, args = m->arguments](
                         JTfsckController *c) { c->statusMessage(type, format, args); });
            } else if (m->kind == JTfsckMessage::Kind::progress) {
                post([value = m->progress](JTfsckController *c) { c->progressValue(value); });
            } else {
                post([text = m->text](JTfsckController *c) { c->otherMessage(text); });
            }
        }
    }
    ::close(fd);
    // The checker's wait status: killed by a signal is -1, else its exit code.
    const int32_t status = check->command->getStatus();
    const int result = (status & 0x7f) ? -1 : (status >> 8) & 0xff;
    post([result](JTfsckController *c) { c->checkEnded(result); });
}

void JTfsckController::helperToolCommandDidFinish(JTHelperCommand *command) {
    if (check_ && check_->command.get() == command) check_->pipeClosed = true;
}

void JTfsckController::statusMessage(const QString &type, const QString &format,
                                     const QStringList &arguments) {
    const QString text = fill(localised(format), arguments);
    if (type == QStringLiteral("S")) {
        if (!cancel_) statusField_->setText(text);
        message(text, Style::bold);
    } else if (type == QStringLiteral("E")) {
        needsRepairs_ = true;
        message(text, Style::error);
    }
}

void JTfsckController::otherMessage(const QString &line) {
    const QString text = localised(line);
    for (const char *start : {"ERROR:", "Can't", "Cannot", "Unable"}) {
        if (text.startsWith(QLatin1String(start))) {
            hadErrors_ = true;
            return message(text, Style::error);
        }
    }
    message(text, Style::plain);
}

void JTfsckController::progressValue(int percent) {
    if (cancel_) return;
    progressBar_->setRange(0, 100);
    progressBar_->setValue(std::clamp(percent, 0, 100));
    progressField_->setText(QString::asprintf("%.1f%% complete", double(percent)));
}

void JTfsckController::checkEnded(int result) {
    check_.reset();
    const bool offer = !runningRepair_ && needsRepairs_ && !cancel_ && disk_ &&
                       !disk_->isRootDevice() && disk_->mediaIsWritable();
    // The checker exits with 1 when it repaired the volume: for a repair
    // that is success, not an error.
    const bool repaired = runningRepair_ && result == 1;
    if (result == -1 && cancel_) {
        message(QStringLiteral("Verification cancelled."), Style::plain);
    } else {
        message(QStringLiteral("fsck exited with code %1").arg(result),
                result == 0 || repaired ? Style::bold : Style::error);
    }
    if (result != 0 && !repaired) {
        hadErrors_ = true;
        if (!needsRepairs_ && !cancel_) probeUnformatted();
    }

    if (cancel_) {
        titleField_->setText(QStringLiteral("Verification Cancelled"));
        setStatus(QStringLiteral("Verification was cancelled."), QStringLiteral("Cancelled."));
    } else if (runningRepair_ && hadErrors_) {
        titleField_->setText(QStringLiteral("Repair Failed"));
        setStatus(QStringLiteral("There was a problem performing the repair."),
                  QStringLiteral("See detail for more information."));
        showDetail();
    } else if (runningRepair_) {
        titleField_->setText(QStringLiteral("Repair Complete"));
        setStatus(QStringLiteral("No errors detected."), QStringLiteral("Repair complete."));
    } else if (needsRepairs_) {
        titleField_->setText(QStringLiteral("Disk Contains Errors"));
        setStatus(QStringLiteral("This disk needs repairs."),
                  QStringLiteral("See detail for more information."));
        showDetail();
    } else if (hadErrors_) {
        titleField_->setText(QStringLiteral("Verification Failed"));
        setStatus(QStringLiteral("There was a problem running the check."),
                  QStringLiteral("See detail for more information."));
        showDetail();
    } else {
        titleField_->setText(QStringLiteral("Verification Complete"));
        setStatus(QStringLiteral("No errors detected."), QStringLiteral("Verification complete."));
    }

    if (!offer) {
        if (disk_ && didUnmount_)
            message(fill(QStringLiteral("Remounting volume %@") + kEllipsis,
                         {disk_->volumeNameForDisplay()}),
                    Style::bold);
        remountAndUnclaim();
        disk_.reset();
    }
    setDeterminateAt100();
    QApplication::alert(fsckSheet_);
    if (offer) {
        repairButton_->show();
        cancelButton_->show();
        cancelButton_->setEnabled(true);
        okButton_->hide();
        waitingToBeToldToRepair_ = true;
    } else {
        cancelButton_->hide();
        okButton_->show();
        running_ = false;
    }
    runningRepair_ = false;
}

// A check that failed without naming a problem: is there an HFS volume at
// all? Opened read-only through the application's authorised open.
void JTfsckController::probeUnformatted() {
    if (!delegate_ || !disk_) return;
    const int fd =
        delegate_->authOpenFileWritableInteractive(disk_->rawDiskDeviceName(), false, true);
    if (fd < 0) return;
    cache_ref device = jt_fd_create_with_fd(fd);
    if (!device) {
        ::close(fd);
        return;
    }
    cache_ref cache = simple_cache_create(device, 512);
    cache_release(device);
    if (!cache) return;
    hfs_error_clear();
    HFSVolume *volume = hfs_open(cache, 0, 0, cache_size(cache), "r{");
    if (volume) {
        (void)hfs_fs_close(volume); // read-only: closing writes nothing
    } else if (hfs_error_code() == HFS_ERR_UNRECOGNISED_VOLUME_HEADER) {
        message(QStringLiteral("The volume is either unformatted, or too badly damaged to be "
                               "repaired by the standard tools."),
                Style::error);
    }
    // A read-only check: the cache holds nothing to write back.
    (void)cache_flush(cache);
    cache_release(cache);
}

void JTfsckController::showDetail() {
    if (!toggleDetailButton_->isChecked()) {
        toggleDetailButton_->setChecked(true);
        toggleDetail();
    }
}

void JTfsckController::repair() {
    waitingToBeToldToRepair_ = false;
    repairButton_->hide();
    titleField_->setText(QStringLiteral("Repairing Disk"));
    setIndeterminate();
    detailView_->clear();
    cancelButton_->setEnabled(false);
    runningRepair_ = true;
    if (!didUnmount_ && disk_) {
        setStatus(fill(QStringLiteral("Unmounting %@"), {disk_->rawDiskDeviceName()}),
                  QStringLiteral("Please wait") + kEllipsis);
        message(
            fill(QStringLiteral("Claiming volume %@") + kEllipsis, {disk_->volumeNameForDisplay()}),
            Style::bold);
        disk_->claimWithCallback(new Operation(this, Operation::claim));
        return;
    }
    repairStart();
}

void JTfsckController::repairStart() {
    hadErrors_ = false;
    setStatus(QStringLiteral("Initializing") + kEllipsis,
              QStringLiteral("Please wait") + kEllipsis);
    if (geteuid() != 0) {
        message(QStringLiteral("Requesting authorization") + kEllipsis, Style::bold);
        const bool granted =
            delegate_ && disk_ &&
            delegate_->authoriseAccessToForWriting(disk_->rawDiskDeviceName(), true);
        if (!granted) {
            titleField_->setText(QStringLiteral("Not Authorized"));
            setStatus(QStringLiteral("You are not authorized to repair this disk."),
                      QStringLiteral("Ask your systems administrator for assistance."));
            setDeterminateAt100();
            remountAndUnclaim();
            disk_.reset();
            running_ = runningRepair_ = false;
            cancelButton_->hide();
            okButton_->show();
            return;
        }
    }
    message(QStringLiteral("Starting fsck") + kEllipsis, Style::bold);
    startCheckingThread(true);
}

void JTfsckController::cancel() {
    if (running_ && !waitingToBeToldToRepair_ && !runningRepair_) {
        setStatus(QStringLiteral("Cancelling") + kEllipsis,
                  QStringLiteral("Please wait") + kEllipsis);
        setIndeterminate();
        cancel_ = true;
        if (check_) check_->cancel = true;
        return;
    }
    if (waitingToBeToldToRepair_ || runningRepair_) {
        remountAndUnclaim();
        disk_.reset();
        waitingToBeToldToRepair_ = false;
        running_ = false;
        return endSheet();
    }
    if (!running_) endSheet();
}

void JTfsckController::ok() {
    endSheet();
}

void JTfsckController::endSheet() {
    if (fsckSheet_ && fsckSheet_->isVisible()) fsckSheet_->done(0);
}

void JTfsckController::toggleDetail() {
    QDialog *panel = fsckSheet();
    const QPoint topLeft = panel->pos();
    if (toggleDetailButton_->isChecked()) {
        toggleDetailButton_->setArrowType(Qt::DownArrow);
        showHideText_->setText(QStringLiteral("Hide Detail"));
        panel->resize(fullSize_);
        panel->move(topLeft);
        windowDidResize();
    } else {
        toggleDetailButton_->setArrowType(Qt::RightArrow);
        showHideText_->setText(QStringLiteral("Show Detail"));
        detailScrollView_->hide();
        panel->resize(minSize_);
        panel->move(topLeft);
    }
}
