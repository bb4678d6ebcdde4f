// The bug reporter: one object per process that takes a report from the
// user in its panel, gathers the program's logs, crash logs and a profile of
// the machine, compresses them, lays the report out with every file attached
// and either saves it as an RTFD document or hands it to a mail client. It
// also sends the process's standard output and error to a log file that
// later reports pick up.
#pragma once

#include "JTApp/JTError.h"
#include "JTMail/JTAttributedString.h"
#include "JTMail/JTBugReportPanel.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class JTBugReport;
class JTMailClient;

// What the reporter asks of the application's delegate (the main
// application's and the crash reporter's).
class JTBugReporterDelegate {
  public:
    virtual ~JTBugReporterDelegate() = default;
    // The recipient: "bugReportEmailName" and "bugReportEmailAddress".
    virtual QVariantMap vendorInfo() = 0;
    // Told how a send or save ended (no error: it succeeded). Answers whether
    // it took the end in hand; the default does not, and the reporter then
    // shows its own alert for an error.
    virtual bool bugReporterFinishedWithError(const std::optional<JTError> &error) {
        (void)error;
        return false;
    }
};

extern const QString JTBugReporterErrorDomain; // code 1: no mail client

class JTBugReporter : public QObject {
    Q_OBJECT

  public:
    enum ReportType { FeatureRequest = 0, MinorBug = 1, MajorBug = 2, CrasherBug = 3 };

    // The tools and places the reporter uses; tests point them elsewhere.
    struct Environment {
        QString gzipPath = QStringLiteral("/usr/bin/gzip");
        QString lsblkPath = QStringLiteral("/usr/bin/lsblk");
        double lsblkTimeLimit = 10;                            // seconds
        QString localLibraryPath = QStringLiteral("/Library"); // the user's is ~/Library
        double abortHoldSeconds = 4; // a report that allows time to abort waits this long
        qint64 maximumLogFileSize = 64 * 1024 * 1024; // larger files are left out
    };
    static Environment &environment();

    // Made on first use; a reporter made directly becomes the shared one.
    static JTBugReporter *sharedBugReporter();
    // The application's delegate (not owned), set once at start.
    static void setApplicationDelegate(JTBugReporterDelegate *delegate);
    static JTBugReporterDelegate *applicationDelegate();

    JTBugReporter();
    // Drops any running job and waits for its worker to end.
    ~JTBugReporter() override;

    QString shortDescription() const { return shortDescription_; }
    void setShortDescription(const QString &text);
    QString fullDescription() const { return fullDescription_; }
    void setFullDescription(const QString &text);
    QString additionalInfo() const { return additionalInfo_; }
    void setAdditionalInfo(const QString &text);
    QString emailAddress() const { return emailAddress_; }
    void setEmailAddress(const QString &text);
    // When set, exactly these files are attached.
    std::optional<QStringList> logFiles() const { return logFiles_; }
    void setLogFiles(const std::optional<QStringList> &paths) { logFiles_ = paths; }
    bool omitSystemProfile() const { return omitSystemProfile_; }
    void setOmitSystemProfile(bool omit) { omitSystemProfile_ = omit; }
    bool allowTimeToAbort() const { return allowTimeToAbort_; }
    void setAllowTimeToAbort(bool allow) { allowTimeToAbort_ = allow; }
    bool canAbort() const;
    void setCanAbort(bool canAbort);
    int reportType() const { return reportType_; }
    void setReportType(int type);
    // The folder whose Info.plist names the product; the main bundle when unset.
    QString productBundle() const;
    void setProductBundle(const QString &bundlePath) { productBundle_ = bundlePath; }
    // The client set, or the one chosen: the web mail client when the user
    // default "enableWebMailClient" is on and it serves the vendor's address,
    // else the default client.
    std::shared_ptr<JTMailClient> mailClient() const;
    void setMailClient(std::shared_ptr<JTMailClient> client) { mailClient_ = std::move(client); }
    bool busy() const { return busy_; }
    void setBusy(bool busy);
    QString currentStatus() const { return currentStatus_; }
    void setCurrentStatus(const QString &status);
    // From any thread, without waiting.
    void setCurrentStatusFromThread(const QString &status);
    QString saveName() const { return saveName_; }
    QString logPath() const { return logPath_; }
    quint32 currentJob() const;

    // The last path component of the product's executable.
    QString appName() const;
    // The name of a report type ("Unknown Bug Type" for others).
    static QString reportTypeName(int type);

    // The panel, made on first use.
    JTBugReportPanel *bugReportPanel();
    void showWindow();
    void doDefaultBugReport();
    void send();
    // Asks for a place with a save panel on the report panel, then saveToPath.
    void save();
    // The save panel's confirmation: saves the report as the RTFD document.
    void saveToPath(const QString &path);
    void abort();
    void doneSend();
    bool windowShouldClose() const { return !busy_; }
    // There is no script engine: always fails, logging why and the source.
    bool runScript(const QString &source);
    // The alert of the last failed send while it is shown.
    QMessageBox *alert() const { return alert_; }

    // Sends standard output and error to the named file in the user's
    // "Library/Logs/Veltrane", appending; false (with a line on standard
    // error) when that cannot be.
    bool redirectLogsTo(const QString &name);

    // The compressed files for a report as the reporter stands, gathered on
    // the calling thread; none when there is nothing to attach.
    std::optional<QList<JTFileWrapper>> gatherLogFiles();
    // The crash logs of the application, each after a "=== path ===" line;
    // none when there are none.
    std::optional<QByteArray> readCrashLog() const;
    QByteArray readSystemProfile() const;

  signals:
    void currentStatusChanged(const QString &status);
    void busyChanged(bool busy);

  protected:
    // The client when none was set (tests replace the choice).
    virtual std::shared_ptr<JTMailClient> chooseMailClient() const;

  private:
    struct Request;
    Request makeRequest(quint32 job) const;
    void startJob();
    void sendThreadWithJob(const Request &request);
    void doSendJob(const std::shared_ptr<const JTBugReport> &report, const Request &request);
    void sendFinishedWithError(quint32 job, const std::optional<JTError> &error);
    std::optional<QList<JTFileWrapper>> gatherLogFiles(const Request &request);
    bool jobIsCurrent(quint32 job) const;
    void showAlert(const QString &message, const QString &text);
    void updatePanel();

    QPointer<JTBugReportPanel> bugReportPanel_;
    QString shortDescription_, fullDescription_, additionalInfo_, emailAddress_;
    int reportType_ = FeatureRequest;
    bool omitSystemProfile_ = false;
    QString currentStatus_;
    bool busy_ = false;
    QString saveName_;
    QString logPath_;
    bool allowTimeToAbort_ = false;
    bool initialisedEmail_ = false;
    bool emailShown_ = true;
    std::optional<QStringList> logFiles_;
    QString productBundle_;
    std::shared_ptr<JTMailClient> mailClient_;
    QPointer<QMessageBox> alert_;

    // The job counter is the only cancellation signal: the worker reads it
    // before delivering, the main thread moves it on to drop a job.
    mutable std::mutex jobMutex_;
    std::condition_variable jobChanged_;
    quint32 currentJob_ = 0;
    bool canAbort_ = false;
    int runningWorkers_ = 0;
};
