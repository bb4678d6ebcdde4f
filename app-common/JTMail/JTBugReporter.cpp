/*
 * Runs bug reports from the panel to a mail client or a saved document. The main thread copies the
 * inputs into a Request, and a worker gathers and compresses logs, builds the report, then saves
 * or delivers it; results return to the main thread as queued calls. Each job has a number, and
 * aborting or destroying the reporter raises it, so that older work sees it is stale and drops
 * out. jobMutex_ guards that number, the abort flag and the count of running workers. The panel is
 * optional: the setters work without one, and a new panel is filled from the stored values.
 */
#include "JTMail/JTBugReporter.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTEmailAddress.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTMainQueue.h"
#include "JTApp/JTPropertyList.h"
#include "JTApp/JTThreadProxy.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/utils/utils.h"
#include "JTMail/JTBugReport.h"
#include "JTMail/JTBugReportFiles.h"
#include "JTMail/JTBugReportPanel.h"
#include "JTMail/JTLinkField.h"
#include "JTMail/JTMailClient.h"
#include "JTMail/JTSystemProfile.h"
#include "JTMail/JTWebMailClient.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString JTBugReporterErrorDomain = QStringLiteral("JTBugReporterErrorDomain");

namespace {

// Set by the constructor and cleared by the destructor of the same object.
JTBugReporter *sharedInstance = nullptr;
// A plain pointer that is not owned here. It may be null, and its users then go on with empty
// vendor details.
JTBugReporterDelegate *appDelegate = nullptr;

const QString defaultTemplate = QStringLiteral(
    "This area is free-format, so you can say what you like, but for bug reports, please ensure "
    "that you supply at least the information requested in the template below:\n"
    "\n"
    "* 1. What you did\n"
    "Please list, step by step, the actions that led to the problem.\n"
    "\n"
    "\n"
    "* 2. What happened?\n"
    "Please describe what happened.\n"
    "\n"
    "\n"
    "* 3. How did this differ from what you expected?\n"
    "Please tell us what you expected to happen instead.\n");

// The strings of a bundle's information dictionary.
QVariantMap infoDictionary(const QString &bundlePath) {
    return JTPropertyList::stringsFromFile(bundlePath + QStringLiteral("/Info.plist"));
}

// The gathered files, in order, before compression.
struct LogList {
    // The three lists run in parallel: index i names one entry in each. add() is the way in that
    // keeps them the same length. An entry without data stands for a file that could not be read
    // and is skipped at compression.
    QStringList names;
    QList<std::optional<QByteArray>> data;
    QStringList paths;

    void add(const QString &name, const std::optional<QByteArray> &bytes,
             const QString &path = {}) {
        names << name;
        data << bytes;
        paths << path;
    }
    // Each readable file of that path below "Logs" of the user's, then the
    // local Library folder.
    void addLogFilesWithSuffix(const QString &suffix) {
        // Both libraries can contribute: "Veltrane/hfs.log" may be added once from the user's
        // folder and once from the local one.
        for (const QString &library : JTBugReportFiles::libraryPaths()) {
            const QString path = library + QStringLiteral("/Logs/") + suffix;
            if (std::optional<QByteArray> bytes = JTBugReportFiles::readLogFile(path))
                add(QFileInfo(path).fileName(), bytes, path);
        }
    }
};

} // namespace

// Everything a job needs, taken on the main thread when it starts, so that
// the worker never reads what the panel may change meanwhile.
struct JTBugReporter::Request {
    // Compared with currentJob_ to learn whether this job has been abandoned.
    quint32 job = 0;
    int reportType = FeatureRequest;
    QString shortDescription, fullDescription, additionalInfo, emailAddress;
    // No value means the reporter picks the logs itself; an empty list means that no log files are
    // wanted.
    std::optional<QStringList> logFiles;
    bool omitSystemProfile = false;
    bool allowTimeToAbort = false;
    // Empty for a send; otherwise the path of the document to write. This alone decides which of
    // the two the job does.
    QString saveName;
    QString logPath;
    QVariantMap info;
    QString appName;
    QVariantMap vendorInfo;
    // Filled for a send. It stays null for a save, and also when no mail client could be found.
    std::shared_ptr<JTMailClient> client;
};

JTBugReporter::Environment &JTBugReporter::environment() {
    // One table for the whole process, handed out by reference, so a change is seen by later
    // calls.
    static Environment table;
    return table;
}

JTBugReporter *JTBugReporter::sharedBugReporter() {
    if (!sharedInstance) new JTBugReporter; // registers itself
    return sharedInstance;
}

void JTBugReporter::setApplicationDelegate(JTBugReporterDelegate *delegate) {
    appDelegate = delegate;
}

JTBugReporterDelegate *JTBugReporter::applicationDelegate() {
    return appDelegate;
}

JTBugReporter::JTBugReporter() {
    // A reporter made directly also becomes the shared one, replacing an earlier registration.
    sharedInstance = this;
}

JTBugReporter::~JTBugReporter() {
    {
        std::unique_lock lock(jobMutex_);
        // Raising the number makes running jobs stale, and the notification ends the hold in
        // sendThreadWithJob() early. Workers use this object until their last step, so the members
        // may go only once the count is zero.
        ++currentJob_;
        jobChanged_.notify_all();
        jobChanged_.wait(lock, [this] { return runningWorkers_ == 0; });
    }
    // The panel has no parent widget that would delete it.
    delete bugReportPanel_.data();
    if (sharedInstance == this) sharedInstance = nullptr;
}

void JTBugReporter::setShortDescription(const QString &text) {
    shortDescription_ = text;
    // The comparison matters when the text comes from the field itself: setting it again would
    // move the cursor while the user types.
    if (bugReportPanel_ && bugReportPanel_->shortDescriptionField->text() != text)
        bugReportPanel_->shortDescriptionField->setText(text);
}

void JTBugReporter::setFullDescription(const QString &text) {
    fullDescription_ = text;
    if (bugReportPanel_ && bugReportPanel_->fullDescriptionView->toPlainText() != text) {
        // Without the blocker, setPlainText() would emit textChanged and call this setter again.
        const QSignalBlocker blocker(bugReportPanel_->fullDescriptionView);
        bugReportPanel_->fullDescriptionView->setPlainText(text);
    }
}

void JTBugReporter::setAdditionalInfo(const QString &text) {
    additionalInfo_ = text;
    if (bugReportPanel_ && bugReportPanel_->additionalInfoView->toPlainText() != text) {
        const QSignalBlocker blocker(bugReportPanel_->additionalInfoView);
        bugReportPanel_->additionalInfoView->setPlainText(text);
    }
}

void JTBugReporter::setEmailAddress(const QString &text) {
    emailAddress_ = text;
    if (bugReportPanel_ && bugReportPanel_->emailField->text() != text)
        bugReportPanel_->emailField->setText(text);
}

void JTBugReporter::setReportType(int type) {
    reportType_ = type;
    if (!bugReportPanel_) return;
    const int index = bugReportPanel_->typePopUp->findData(type);
    // findData gives -1 for a type the pop-up does not list; the reporter then keeps the type and
    // the pop-up stays as it was.
    if (index >= 0 && index != bugReportPanel_->typePopUp->currentIndex()) {
        const QSignalBlocker blocker(bugReportPanel_->typePopUp);
        bugReportPanel_->typePopUp->setCurrentIndex(index);
    }
}

bool JTBugReporter::canAbort() const {
    std::lock_guard lock(jobMutex_);
    return canAbort_;
}

void JTBugReporter::setCanAbort(bool canAbort) {
    std::lock_guard lock(jobMutex_);
    canAbort_ = canAbort;
}

quint32 JTBugReporter::currentJob() const {
    std::lock_guard lock(jobMutex_);
    return currentJob_;
}

// The answer can be out of date once the lock is released. That is enough for leaving early, but
// the step into delivery repeats the comparison under the lock it also uses to clear canAbort_.
bool JTBugReporter::jobIsCurrent(quint32 job) const {
    std::lock_guard lock(jobMutex_);
    return currentJob_ == job;
}

QString JTBugReporter::productBundle() const {
    // An empty productBundle_ stands for the running program's own bundle.
    return productBundle_.isEmpty() ? JTBundle::mainBundle().bundlePath() : productBundle_;
}

QString JTBugReporter::appName() const {
    const QString executable =
        infoDictionary(productBundle()).value(QStringLiteral("CFBundleExecutable")).toString();
    // CFBundleExecutable may hold a path, so just its last part is used.
    if (!executable.isEmpty()) return QFileInfo(executable).fileName();
    // The main bundle's executable is the running program.
    if (productBundle_.isEmpty() && QCoreApplication::instance())
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // Another product's bundle that names no executable gives an empty name, and the logs found by
    // application name are then left out.
    return {};
}

QString JTBugReporter::reportTypeName(int type) {
    switch (type) {
    case FeatureRequest:
        return QStringLiteral("Feature Request");
    case MinorBug:
        return QStringLiteral("Minor Bug");
    case MajorBug:
        return QStringLiteral("Major Bug");
    case CrasherBug:
        return QStringLiteral("Crasher Bug");
    default:
        return QStringLiteral("Unknown Bug Type");
    }
}

std::shared_ptr<JTMailClient> JTBugReporter::mailClient() const {
    // A client set explicitly wins; otherwise the choice is made anew at each call, so a changed
    // preference takes effect at the next send.
    return mailClient_ ? mailClient_ : chooseMailClient();
}

std::shared_ptr<JTMailClient> JTBugReporter::chooseMailClient() const {
    if (JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("enableWebMailClient"))) {
        const QVariantMap vendor = appDelegate ? appDelegate->vendorInfo() : QVariantMap();
        std::shared_ptr<JTWebMailClient> web = JTWebMailClient::mailClient();
        // The web client needs both the user default and its own consent for this address.
        // Otherwise the choice falls to the default client.
        if (web->shouldUseClientToDeliverTo(
                vendor.value(QStringLiteral("bugReportEmailAddress")).toString()))
            return web;
    }
    return JTMailClient::defaultClient();
}

// Cancel stays enabled while busy, since it is what aborts the job. Going idle also clears the
// status line. The signal is sent even when the value has not changed.
void JTBugReporter::setBusy(bool busy) {
    busy_ = busy;
    if (bugReportPanel_) {
        bugReportPanel_->progressIndicator->setVisible(busy);
        bugReportPanel_->sendButton->setEnabled(!busy);
        bugReportPanel_->saveButton->setEnabled(!busy);
        if (!busy) setCurrentStatus(QString());
    }
    emit busyChanged(busy);
}

void JTBugReporter::setCurrentStatus(const QString &status) {
    currentStatus_ = status;
    if (bugReportPanel_) bugReportPanel_->statusField->setText(status);
    // Clearing the status is not announced, so listeners get real messages only.
    if (!status.isEmpty()) emit currentStatusChanged(status);
}

void JTBugReporter::setCurrentStatusFromThread(const QString &status) {
    // Queued to the reporter's thread because widgets may be touched there alone. The text is
    // captured by value, as the worker's string may be gone by then.
    QMetaObject::invokeMethod(
        this, [this, status] { setCurrentStatus(status); }, Qt::QueuedConnection);
}

JTBugReportPanel *JTBugReporter::bugReportPanel() {
    if (!bugReportPanel_) {
        bugReportPanel_ = new JTBugReportPanel(this);
        const QByteArray frame = JTUserDefaults::standardUserDefaults()
                                     .objectForKey(JTBugReportPanelFrameKey)
                                     .toByteArray();
        // Without a saved frame, or with one that Qt rejects, the panel is centred in the free
        // area of the primary screen.
        if (frame.isEmpty() || !bugReportPanel_->restoreGeometry(frame)) {
            if (QScreen *screen = QApplication::primaryScreen()) {
                QRect frameRect = bugReportPanel_->frameGeometry();
                frameRect.moveCenter(screen->availableGeometry().center());
                bugReportPanel_->move(frameRect.topLeft());
            }
        }
        // A new panel contains the e-mail row, so the flag must say so before showWindow() decides
        // whether to take it away.
        emailShown_ = true;
        updatePanel();
    }
    return bugReportPanel_;
}

// Puts the reporter's values into a newly made panel.
void JTBugReporter::updatePanel() {
    setShortDescription(shortDescription_);
    setFullDescription(fullDescription_);
    setAdditionalInfo(additionalInfo_);
    setEmailAddress(emailAddress_);
    setReportType(reportType_);
    // Busy state goes before the status, because setBusy(false) clears the status. With a job
    // running, the next line puts its current status into the new panel.
    setBusy(busy_);
    setCurrentStatus(currentStatus_);
}

void JTBugReporter::showWindow() {
    JTBugReportPanel *panel = bugReportPanel();
    const std::shared_ptr<JTMailClient> client = mailClient();
    const bool needsSender = client && client->supportsFeature(JTMailClient::FeatureNeedsSender);
    // The panel grows or shrinks by exactly the row's height, so the other widgets keep their
    // size: with a row of 30, a panel of 600 becomes 570, and 600 again later. emailShown_ keeps
    // this from being applied twice.
    const int height = panel->emailContainer->sizeHint().height();
    if (needsSender) {
        // The address is looked up once per reporter, so what the user typed is not replaced when
        // the window is shown again.
        if (!initialisedEmail_) {
            initialisedEmail_ = true;
            const QString address = JTEmailAddressForCurrentUser();
            if (!address.isNull()) setEmailAddress(address);
        }
        if (!emailShown_) {
            panel->emailContainer->show();
            panel->resize(panel->width(), panel->height() + height);
            emailShown_ = true;
        }
    } else if (emailShown_) {
        panel->emailContainer->hide();
        panel->resize(panel->width(), panel->height() - height);
        emailShown_ = false;
    }
    const QVariantMap vendor = appDelegate ? appDelegate->vendorInfo() : QVariantMap();
    panel->supportLink->setText(vendor.value(QStringLiteral("bugReportEmailAddress")).toString());
    panel->show();
    panel->raise();
    panel->activateWindow();
}

void JTBugReporter::doDefaultBugReport() {
    // A report already on screen is brought to the front with its text untouched.
    if (bugReportPanel_ && bugReportPanel_->isVisible()) {
        bugReportPanel_->raise();
        bugReportPanel_->activateWindow();
        return;
    }
    // Additional information and the e-mail address are not reset and carry over from the last
    // report.
    setShortDescription(QString());
    setFullDescription(defaultTemplate);
    setReportType(FeatureRequest);
    showWindow();
}

// Must run on the thread that owns the reporter's values, as it reads them without a lock. The
// vendor details and the mail client are not filled in here; startJob() adds them for a send.
JTBugReporter::Request JTBugReporter::makeRequest(quint32 job) const {
    Request r;
    r.job = job;
    r.reportType = reportType_;
    r.shortDescription = shortDescription_;
    r.fullDescription = fullDescription_;
    r.additionalInfo = additionalInfo_;
    r.emailAddress = emailAddress_;
    r.logFiles = logFiles_;
    r.omitSystemProfile = omitSystemProfile_;
    r.allowTimeToAbort = allowTimeToAbort_;
    r.saveName = saveName_;
    r.logPath = logPath_;
    // The information dictionary is read from disk now, so the subject and the report text of one
    // job name the same version.
    r.info = infoDictionary(productBundle());
    r.appName = appName();
    return r;
}

void JTBugReporter::send() {
    // saveToPath() leaves its path behind, and a job with a path would save instead of sending.
    saveName_.clear();
    startJob();
}

void JTBugReporter::save() {
    saveName_.clear();
    auto *dialog =
        new QFileDialog(bugReportPanel(), QStringLiteral("Save Bug Report"), QDir::homePath(),
                        QStringLiteral("Rich Text with Attachments (*.rtfd)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("rtfd"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &JTBugReporter::saveToPath);
    // open() returns at once. The job starts from fileSelected, so cancelling the dialog starts
    // nothing.
    dialog->open();
}

void JTBugReporter::saveToPath(const QString &path) {
    // "Report" becomes "Report.rtfd", while a path that already ends in ".rtfd" is kept.
    saveName_ = path.endsWith(QStringLiteral(".rtfd")) ? path : path + QStringLiteral(".rtfd");
    startJob();
}

void JTBugReporter::startJob() {
    // Text typed last is in the reporter before the job takes it.
    if (bugReportPanel_) {
        if (QWidget *focus = bugReportPanel_->focusWidget()) focus->clearFocus();
    }
    setBusy(true);
    quint32 job = 0;
    {
        // The worker is counted before it starts, so the destructor waits even for a thread that
        // has not reached its first line. The new number also makes an earlier job stale.
        std::lock_guard lock(jobMutex_);
        canAbort_ = true;
        job = ++currentJob_;
        ++runningWorkers_;
    }
    Request request = makeRequest(job);
    if (request.saveName.isEmpty()) {
        request.vendorInfo = appDelegate ? appDelegate->vendorInfo() : QVariantMap();
        request.client = mailClient(); // the registry lives on the main thread
    }
    // The request is captured by value and outlives this function.
    ThreadProxy::createThreadProxy(this).forward(
        [request](JTBugReporter &reporter) { reporter.sendThreadWithJob(request); });
}

void JTBugReporter::sendThreadWithJob(const Request &request) {
    // Lowers the worker count on whichever path the function is left. Being declared first, it is
    // destroyed after the other locals, so it is the worker's last use of the reporter. It
    // notifies with the lock held, so the waiting destructor cannot continue and destroy
    // jobChanged_ in the middle of the call.
    struct Finished {
        JTBugReporter *reporter;
        ~Finished() {
            std::lock_guard lock(reporter->jobMutex_);
            --reporter->runningWorkers_;
            reporter->jobChanged_.notify_all();
        }
    } finished{this};
    // Taken before gathering, so the time spent on log files counts towards the hold below.
    const auto start = std::chrono::steady_clock::now();
    const std::optional<QList<JTFileWrapper>> attachments = gatherLogFiles(request);
    setCurrentStatusFromThread(QStringLiteral("Finalizing…"));
    const JTBugReport::Fields fields{
        request.info.value(QStringLiteral("CFBundleName")).toString(),
        request.info.value(QStringLiteral("CFBundleShortVersionString")).toString(),
        request.info.value(QStringLiteral("CFBundleVersion")).toString(),
        reportTypeName(request.reportType),
        request.shortDescription,
        request.fullDescription,
        request.additionalInfo};
    // Shared and const, because delivery may move to the main thread after this function has
    // returned.
    const auto report =
        std::make_shared<const JTBugReport>(fields, attachments.value_or(QList<JTFileWrapper>()));
    const quint32 job = request.job;

    if (!request.saveName.isEmpty()) {
        // An aborted save writes nothing and leaves the panel alone.
        if (!jobIsCurrent(job)) return;
        JTError error;
        const bool written = report->writeRTFD(request.saveName, &error);
        if (!written)
            JTLog("Unable to save the bug report: %s", error.description().toUtf8().constData());
        QMetaObject::invokeMethod(
            this,
            [this, job, written, error] {
                // Checked again on the main thread, since the user may have aborted after the file
                // was written. A successful save ends in doneSend() directly, without telling the
                // delegate; a failed one goes the same way as a failed send.
                if (!jobIsCurrent(job)) return;
                if (written)
                    doneSend();
                else
                    sendFinishedWithError(job, error);
            },
            Qt::QueuedConnection);
        return;
    }
    if (request.allowTimeToAbort) {
        // Gives the user a minimum time to abort. With a hold of 5 seconds and 2 spent gathering,
        // this waits 3 more; with 7 spent, it goes straight on. An abort changes the number and
        // wakes the wait early.
        const auto until =
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(environment().abortHoldSeconds));
        std::unique_lock lock(jobMutex_);
        jobChanged_.wait_until(lock, until, [&] { return currentJob_ != job; });
    }
    doSendJob(report, request);
}

// May run twice for one job: first on the worker, then on the main thread if the client demands
// it. The job is therefore checked on entry both times.
void JTBugReporter::doSendJob(const std::shared_ptr<const JTBugReport> &report,
                              const Request &request) {
    const quint32 job = request.job;
    if (!jobIsCurrent(job)) return;
    const std::shared_ptr<JTMailClient> client = request.client;
    if (!client) {
        // sendFinishedWithError() recognises this domain and code, and tells the user that no
        // client is configured.
        const JTError error(JTBugReporterErrorDomain, 1);
        QMetaObject::invokeMethod(
            this, [this, job, error] { sendFinishedWithError(job, error); }, Qt::QueuedConnection);
        return;
    }
    // On the second pass isMainThread() is true, so the call goes on instead of queuing itself
    // again.
    if (!client->supportsFeature(JTMailClient::FeatureAnyThread) && !JTMainQueue::isMainThread()) {
        QMetaObject::invokeMethod(
            this, [this, report, request] { doSendJob(report, request); }, Qt::QueuedConnection);
        return;
    }
    QVariantMap headers;
    headers.insert(
        QStringLiteral("To"),
        QStringLiteral("%1 <%2>").arg(
            request.vendorInfo.value(QStringLiteral("bugReportEmailName")).toString(),
            request.vendorInfo.value(QStringLiteral("bugReportEmailAddress")).toString()));
    headers.insert(
        QStringLiteral("Subject"),
        QStringLiteral("Bug Report : %1 : %2 (%3)")
            .arg(request.info.value(QStringLiteral("CFBundleName")).toString(),
                 request.info.value(QStringLiteral("CFBundleShortVersionString")).toString(),
                 request.info.value(QStringLiteral("CFBundleVersion")).toString()));
    // Without an address the header is left out altogether, not sent empty.
    if (!request.emailAddress.isEmpty())
        headers.insert(QStringLiteral("From"), request.emailAddress);

    JTError error;
    bool ok = false;
    // An exception must not leave the worker or an event handler, so it is turned into an ordinary
    // error that reaches the user.
    try {
        // A client that constructs gets the message with canAbort_ still set, so the user can
        // abandon the job during that call and its result is then ignored.
        if (client->supportsFeature(JTMailClient::FeatureConstructs)) {
            ok = client->constructMessageHeadersError(report->message(), headers, &error);
        } else {
            // On the main thread a queued status would not be shown until the delivery, which runs
            // on this same thread, had returned.
            if (JTMainQueue::isMainThread())
                setCurrentStatus(QStringLiteral("Sending…"));
            else
                setCurrentStatusFromThread(QStringLiteral("Sending…"));
            {
                // From here on the job can no longer be aborted.
                std::lock_guard lock(jobMutex_);
                // Check and flag change share one lock with abort(). Either the abort came first
                // and the number differs, or delivery begins and abort() finds canAbort_ false.
                if (currentJob_ != job) return;
                canAbort_ = false;
            }
            ok = client->deliverMessageHeadersError(report->message(), headers, &error);
        }
    } catch (const std::exception &e) {
        JTLog("Exception trying to send the bug report: %s", e.what());
        ok = false;
        error = JTError(JTMailErrorDomain, 1,
                        {{QStringLiteral("NSLocalizedDescription"), QString::fromUtf8(e.what())}});
    }
    // A client that failed without saying why still failed.
    if (!ok && error.domain().isEmpty()) error = JTError(JTMailErrorDomain, 1);
    // An empty optional means success; whatever the client left in error is then ignored.
    const std::optional<JTError> outcome = ok ? std::nullopt : std::optional<JTError>(error);
    QMetaObject::invokeMethod(
        this, [this, job, outcome] { sendFinishedWithError(job, outcome); }, Qt::QueuedConnection);
}

void JTBugReporter::sendFinishedWithError(quint32 job, const std::optional<JTError> &error) {
    // The result of a job the user has abandoned is not shown.
    if (!jobIsCurrent(job)) return;
    // The delegate hears of success and failure alike. Returning true for a failure means it has
    // dealt with the error, and no alert is shown here.
    const bool taken = appDelegate && appDelegate->bugReporterFinishedWithError(error);
    if (!error) {
        doneSend();
        return;
    }
    if (!taken) {
        if (error->domain() == JTBugReporterErrorDomain && error->code() == 1) {
            showAlert(QStringLiteral("No e-mail client configured"),
                      QStringLiteral("%1 cannot send e-mail because there is no configured e-mail "
                                     "client on this machine. Please save the bug report and "
                                     "e-mail it later.")
                          .arg(infoDictionary(productBundle())
                                   .value(QStringLiteral("CFBundleName"))
                                   .toString()));
        } else {
            showAlert(QStringLiteral("We were unable to send/compose the report."),
                      QStringLiteral("There was a problem composing/sending the report. Please "
                                     "contact our support team directly."));
        }
    }
    // After a failure the panel stays open with its texts, so the user can try again or save.
    setBusy(false);
}

void JTBugReporter::showAlert(const QString &message, const QString &text) {
    auto *box = new QMessageBox(QMessageBox::Warning, message, message, QMessageBox::Ok,
                                bugReportPanel_.data());
    box->setInformativeText(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Without a panel there is no window to be modal to, so the alert blocks the whole application
    // instead. open() does not wait for the answer, and the box deletes itself when closed.
    box->setWindowModality(bugReportPanel_ ? Qt::WindowModal : Qt::ApplicationModal);
    alert_ = box;
    box->open();
}

void JTBugReporter::doneSend() {
    setBusy(false);
    // Hiding also stores the panel's frame, through its hideEvent().
    if (bugReportPanel_) bugReportPanel_->hide();
}

void JTBugReporter::abort() {
    // Cancel has two meanings: with no job running it closes the panel, otherwise it abandons the
    // job and leaves the panel open.
    if (!busy_) {
        if (bugReportPanel_) bugReportPanel_->close();
        return;
    }
    {
        std::lock_guard lock(jobMutex_);
        // Delivery has begun and cannot be taken back, so the request is ignored and the panel
        // stays busy.
        if (!canAbort_) return;
        // The worker is not stopped. It notices the new number at its next check, and the
        // notification cuts the hold short.
        ++currentJob_;
        jobChanged_.notify_all();
    }
    // Called after the lock is released, because it emits busyChanged and a listener may call
    // canAbort(), which takes the same lock.
    setBusy(false);
}

// Runs nothing: it logs a fixed error and the script's text, and returns false.
bool JTBugReporter::runScript(const QString &source) {
    JTLogString(QStringLiteral("Applescript error %1")
                    .arg(QStringLiteral("{NSAppleScriptErrorMessage = \"There is no script "
                                        "engine on this system.\"}")));
    JTLogString(source);
    return false;
}

bool JTBugReporter::redirectLogsTo(const QString &name) {
    // Line buffering makes each line reach the log as it ends; a file would otherwise get stdout
    // in large blocks, and a crash would lose the last one.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const QString library = JTBugReportFiles::userLibraryPath();
    if (library.isEmpty()) {
        fputs("unable to obtain library URL", stderr);
        return false;
    }
    const QString folder = library + QStringLiteral("/Logs/Veltrane");
    // Each missing level with mode 0755; a failure shows when the file is opened.
    QByteArray partial;
    for (const QByteArray &part : QFile::encodeName(folder).split('/')) {
        // The leading slash gives an empty first part. The path then grows level by level:
        // "/home", "/home/u", and so on down to the log folder. Levels that exist make mkdir fail
        // harmlessly.
        if (part.isEmpty()) continue;
        partial += '/' + part;
        ::mkdir(partial.constData(), 0755);
    }
    const QString path = folder + QLatin1Char('/') + name;
    // O_APPEND keeps the text of earlier runs and puts each write at the end. O_CLOEXEC applies to
    // this descriptor alone: the copies made by dup2 do not carry it, so child processes inherit
    // the redirected output.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "unable to create log file - %d\n", errno);
        return false;
    }
    // Text still buffered belongs to the old outputs and must leave before the descriptors are
    // switched.
    fflush(stdout);
    fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Remembered so that gatherLogFiles() can attach this log to a bug report.
    logPath_ = path;
    return true;
}

std::optional<QList<JTFileWrapper>> JTBugReporter::gatherLogFiles() {
    // Gathers on the calling thread with the present settings and without starting a new job.
    return gatherLogFiles(makeRequest(currentJob()));
}

std::optional<QByteArray> JTBugReporter::readCrashLog() const {
    return JTBugReportFiles::crashLog(appName());
}

QByteArray JTBugReporter::readSystemProfile() const {
    return JTSystemProfile::collect(environment().lsblkPath, environment().lsblkTimeLimit);
}

std::optional<QList<JTFileWrapper>> JTBugReporter::gatherLogFiles(const Request &request) {
    LogList list;
    // A list set by the caller replaces the automatic choice completely, and is used for feature
    // requests as well.
    if (request.logFiles) {
        for (const QString &path : *request.logFiles)
            list.add(QFileInfo(path).fileName(), JTBugReportFiles::readLogFile(path), path);
    } else if (request.reportType != FeatureRequest) {
        setCurrentStatusFromThread(QStringLiteral("Fetching log files…"));
        list.addLogFilesWithSuffix(QStringLiteral("Veltrane/hfs.log"));
        if (!request.appName.isEmpty())
            list.addLogFilesWithSuffix(QStringLiteral("Veltrane/") + request.appName +
                                       QStringLiteral(".log"));
        // Relies on CrasherBug being the highest report type: lesser bugs do not get the crash
        // logs.
        if (request.reportType >= CrasherBug) {
            setCurrentStatusFromThread(QStringLiteral("Fetching crash report…"));
            if (std::optional<QByteArray> crashLog = JTBugReportFiles::crashLog(request.appName))
                list.add(QStringLiteral("CrashLog.log"), crashLog);
        }
        // The redirected log may already have been found by its name, and the path comparison
        // keeps it from being attached twice.
        if (!request.logPath.isEmpty() && !list.paths.contains(request.logPath)) {
            if (std::optional<QByteArray> bytes = JTBugReportFiles::readLogFile(request.logPath))
                list.add(QFileInfo(request.logPath).fileName(), bytes, request.logPath);
        }
    }
    // The profile is added for bug reports even when the caller chose the log files;
    // omitSystemProfile is the way to leave it out.
    if (request.reportType != FeatureRequest && !request.omitSystemProfile) {
        setCurrentStatusFromThread(QStringLiteral("Generating system profile…"));
        list.add(QStringLiteral("SystemProfile.spx"), readSystemProfile());
    }
    // No value means there was nothing to gather. An empty list means that entries existed but
    // none could be read and compressed. sendThreadWithJob() treats both as a report without
    // attachments.
    if (list.names.isEmpty()) return std::nullopt;
    setCurrentStatusFromThread(QStringLiteral("Compressing…"));
    QList<JTFileWrapper> files;
    for (qsizetype i = 0; i < list.names.size(); ++i) {
        // Entries that could not be read are dropped here, as are those that fail to compress; the
        // report goes out with the rest, in the order gathered.
        if (!list.data[i]) continue;
        if (std::optional<JTFileWrapper> file =
                JTBugReportFiles::compress(list.names[i], *list.data[i]))
            files << *file;
    }
    return files;
}
