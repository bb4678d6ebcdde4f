// Keeps one application folder up to date from a web feed: the settings in
// the user defaults, the state machine of a check, the feed fetch and the
// new-version question, the download with its time-left line and the
// expansion of the downloaded archive.
#pragma once

#include "JTApp/JTError.h"
#include "JTApp/JTVersion.h"
#include "JTURateEstimator.h"
#include "JTUReachability.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class JTUpdater;
class JTUserDefaults;
struct JTUpdaterPanels;
class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;
class QWidget;

// Keys of the update record (latestVersionInfo).
namespace JTUpdaterKeys {
inline const QString kJTUpdaterDownloadURL = QStringLiteral("kJTUpdaterDownloadURL");
inline const QString kJTUpdaterReleaseNotes = QStringLiteral("kJTUpdaterReleaseNotes");
inline const QString kJTUpdaterReleaseNotesURL = QStringLiteral("kJTUpdaterReleaseNotesURL");
inline const QString kJTUpdaterReleaseNotesBaseURL =
    QStringLiteral("kJTUpdaterReleaseNotesBaseURL");
inline const QString kJTUpdaterReleaseNotesTitle = QStringLiteral("kJTUpdaterReleaseNotesTitle");
inline const QString kJTUpdaterSendAuthData = QStringLiteral("kJTUpdaterSendAuthData");
inline const QString kJTUpdaterCriticalUpdate = QStringLiteral("kJTUpdaterCriticalUpdate");
// The archive's SHA-256 (hex) when the feed gives one: a download that does
// not match it is refused before anything is expanded.
inline const QString kJTUpdaterDownloadSHA256 = QStringLiteral("kJTUpdaterDownloadSHA256");
} // namespace JTUpdaterKeys

// Settings keys in the user defaults.
namespace JTUpdaterDefaults {
inline const QString autoUpdatesEnabled = QStringLiteral("JTUpdate:autoUpdatesEnabled");
inline const QString autoUpdateInterval = QStringLiteral("JTUpdate:autoUpdateInterval");
inline const QString lastUpdateStatus = QStringLiteral("JTUpdate:lastUpdateStatus");
inline const QString ignoresPreRelease = QStringLiteral("JTUpdate:ignoresPreRelease");
inline const QString lastUpdateDate = QStringLiteral("JTUpdate:lastUpdateDate");
inline const QString lastUpdateVersion = QStringLiteral("JTUpdate:lastUpdateVersion");
} // namespace JTUpdaterDefaults

// Every message has a default that does what "the delegate does not answer"
// means.
class JTUpdaterDelegate {
  public:
    virtual ~JTUpdaterDelegate() = default;
    // The button code for an alert of a quiet check; not answered: 1.
    virtual int updaterGotError(JTUpdater *, const JTError &) { return 1; }
    // A window for an alert's sheet, or none for a modal alert.
    virtual QWidget *updaterWindowForAlert(JTUpdater *) { return nullptr; }
    // Before an automatic check; false vetoes it.
    virtual bool updaterShouldCheckForUpdates(JTUpdater *) { return true; }
    virtual void updaterWillCheckForUpdates(JTUpdater *) {}
    virtual void updaterDidCheckForUpdates(JTUpdater *) {}
    virtual void updaterDidChangeState(JTUpdater *) {}
    virtual void updaterDownloadProgress(JTUpdater *, double) {}
};

// How the updater asks the application to end (the application's quit
// path). The application's will-terminate moment reaches the updater as
// QCoreApplication::aboutToQuit.
class JTUTermination {
  public:
    virtual ~JTUTermination() = default;
    // Asks the application to terminate; false when it refused.
    virtual bool terminate() = 0;
    virtual void setSuddenTerminationEnabled(bool) {}
};

class JTUpdater : public QObject {
    Q_OBJECT

  public:
    // Check options: either of the two lowest bits makes a check quiet.
    enum CheckOptions { Interactive = 0, Automatic = 1 };
    enum State {
        Idle = 1,
        CheckingReachability = 2,
        Connecting = 3,
        FetchingInfo = 4,
        AskingUser = 5,
        ShowingReleaseNotes = 6,
        Downloading = 7,
        Expanding = 8,
        ReadyToInstall = 9,
        Installing = 10,
        Relaunching = 11,
        AuthenticationFailed = 12,
    };

    // The feed scanners alone, for a bundle known by its identifier.
    JTUpdater(const QString &bundleIdentifier, std::optional<JTVersion> currentVersion);
    // The updater of the app folder at bundlePath; throws a JTException named
    // "JTUpdaterUnableToGetReachabilityRef" when the URL's host cannot be
    // watched.
    JTUpdater(const QString &bundlePath, JTUserDefaults *defaults, const QUrl &updateURL);
    // The same; logs the problem and answers none instead of throwing.
    static std::unique_ptr<JTUpdater> updaterForBundle(const QString &bundlePath,
                                                       JTUserDefaults *defaults,
                                                       const QUrl &updateURL = QUrl());
    ~JTUpdater() override;

    const QString &bundleIdentifier() const { return bundleIdentifier_; }
    const QString &bundlePath() const { return bundlePath_; }
    QString bundleName() const;
    QString bundleDisplayName() const;
    // The executable name followed by the extension of the bundle path.
    QString expectedBundleName() const;
    const std::optional<JTVersion> &currentVersion() const { return currentVersion_; }
    int checkOptions() const { return checkOptions_; }
    void setCheckOptions(int options) { checkOptions_ = options; }
    bool isQuietCheck() const { return (checkOptions_ & 3) != 0; }
    JTUpdaterDelegate *delegate() const { return delegate_; }
    void setDelegate(JTUpdaterDelegate *delegate) { delegate_ = delegate; }
    // Where an alert is shown: the visible updating panel, else the
    // delegate's window, else none (modal).
    QWidget *alertWindow();

    const std::optional<JTVersion> &latestVersion() const { return latestVersion_; }
    const QVariantMap &latestVersionInfo() const { return latestVersionInfo_; }

    // Each clears the newest version and its record, then reads the fetched
    // feed; false only when the document could not be read.
    bool JTU_processRSS(const QByteArray &data);
    bool JTU_processAtom(const QByteArray &data);
    bool JTU_processMacPADData(const QByteArray &data);

    // Settings.
    bool autoUpdatesEnabled() const;
    void setAutoUpdatesEnabled(bool enabled);
    double autoUpdateInterval() const { return autoUpdateInterval_; }
    void setAutoUpdateInterval(double seconds);
    bool ignoresPreReleaseSoftware() const { return ignoresPreReleaseSoftware_; }
    void setIgnoresPreReleaseSoftware(bool ignores);

    // Record of the last check.
    const QDateTime &lastUpdateDate() const { return lastUpdateDate_; }
    int lastUpdateStatus() const { return lastUpdateStatus_; }
    QString lastUpdateStatusString() const;
    const std::optional<JTVersion> &lastUpdateVersion() const { return lastUpdateVersion_; }

    int state() const { return state_; }
    void setState(int state);
    QUrl updateURL() const { return updateInfoURL_; }
    // Throws "JTUpdaterUnableToGetReachabilityRef" when the host cannot be
    // watched.
    void setUpdateURL(const QUrl &url);
    const QByteArray &authData() const { return authData_; }
    void setAuthData(const QByteArray &data) { authData_ = data; }
    double downloadProgress() const { return downloadProgress_; }
    void setDownloadProgress(double progress);
    const QString &downloadPath() const { return downloadPath_; }
    const QString &downloadFilename() const { return downloadFilename_; }

    // Checks.
    void checkForUpdates();
    void checkWithOptions(int options);
    void runAutoUpdateCheck();
    void reallyRunAutoUpdateCheck();

    // Download and expansion.
    void beginUpdate();
    void upgrade();
    void cancelUpgrade();
    void readyToInstall();
    void resetControls();
    // A new folder under the temporary (or, pending, the updates) folder.
    QString createTempDir();

    // The panels, built on first use.
    JTUpdaterPanels *panels();
    void loadNibFile();

    // Test seams: the transfer time-out, the clock of the rate line and the
    // folder createTempDir works in.
    void setTransferTimeout(int milliseconds);
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
    void setTemporaryFolder(const QString &folder) { temporaryFolder_ = folder; }

    // Installation and relaunch.
    void installAndRestart();
    void restart();
    void JTU_appWillTerminate();
    // 0 done, 1 failed, 2 the user cancelled the authorisation.
    static int askHelperToMove(const QString &from, const QString &to);
    static void setTermination(JTUTermination *termination);

    // The offer to install into the Applications folder; true when the
    // install panel was shown.
    bool checkInstall();
    bool runningFromDownloadsFolder() const;
    bool runningFromDiskImage() const;
    // Moves the running app folder to the destination: the askHelperToMove
    // result; 0 ends the process.
    int doInstall(const QString &destination);
    void failedToInstall();
    // "/opt" unless set.
    static QString applicationsFolder();
    static void setApplicationsFolder(const QString &folder);

    // Finishes an update recorded in "update.plist" at launch.
    static void checkPendingUpdate();
    static void deleteEverythingInUpdatesFolder();

    // The process's mode that finishes updates at the next launch.
    static void setPendingUpdateMode(bool pending);
    static bool pendingUpdateMode();
    // The user's data folder + "Korvane/updates".
    static QString updatesFolder();

    // Every button of the new-version question, the dial-up question and the
    // authentication panel arrives here.
    void JTU_startResponse(int code);
    void JTU_userChoseWhatToDo(int code);
    void JTU_reachabilityChangedForTarget(uint32_t flags);
    void JTU_statusChangedTo(int status);

  signals:
    void stateChanged(int state);
    // lastUpdateDate, lastUpdateVersion, lastUpdateStatus and its text.
    void lastUpdateChanged();
    void downloadProgressChanged(double progress);

  protected:
    // Writes downloaded bytes to the open file; false on failure.
    virtual bool JTU_writeDownloadData(const QByteArray &data);
    // Runs the authentication panel; answers 1 (OK) or 0 (Cancel).
    virtual int JTU_runAuthenticationPanel();
    // Runs the install panel modally; answers the pressed button's tag
    // (1 install, 0 not now).
    virtual int JTU_runInstallPanel(const QString &informativeText);
    // Ends the process after a successful move (the helper starts the
    // installed copy).
    virtual void JTU_exitAfterInstall();

  private:
    bool scannersIgnorePreRelease() const;
    void clearLatest();
    void registerDefaults();

    void JTU_startConnection();
    void JTU_fetchInfoFromUpdateURL();
    void JTU_gotUpdateInfo(const QByteArray &data);
    void JTU_askUserWhatToDo();
    void JTU_displayWhatsNew();
    void JTU_resetWhenFailed(int = 0);
    void JTU_resetWhenFailedNoArg() { JTU_resetWhenFailed(); }
    void JTU_setDefault(const QVariant &value, const QString &key);
    void JTU_updateDefaults(const QVariantMap &values);
    void releaseDialUpConnection() { connectionRef_.reset(); }
    void alertConnectionNotStarted();

    void doAlert(int code, const QString &label, bool checking, const QString &title,
                 const QStringList &buttons, void (JTUpdater::*didEnd)(int), const QString &message,
                 const QVariantMap &extra = {});

    // The one URL connection of the feed fetch and the download.
    void startRequest(QNetworkRequest request, const QByteArray *postBody, bool first = true);
    bool followRedirect(QNetworkReply *reply);
    void dropConnection();
    void connectionDidReceiveResponse();
    void connectionDidReceiveData();
    void connectionDidFinish();
    void connectionNeedsAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void JTU_showUnrecognizedCredentials();

    void JTU_startRateUpdates();
    void JTU_updateRate();
    void stopRateTimer() { rateTimer_.stop(); }
    void JTU_downloadComplete();
    void JTU_decompressComplete();
    void JTU_decompressFailed();
    void setStatusTexts(const QString &status, const QString &progress);

    QString bundleIdentifier_;
    QString bundlePath_;
    QVariantMap info_;
    JTUserDefaults *defaults_ = nullptr;
    QUrl updateInfoURL_;
    std::optional<JTVersion> currentVersion_;
    std::optional<JTVersion> latestVersion_;
    QVariantMap latestVersionInfo_;
    QDateTime lastUpdateDate_;
    int lastUpdateStatus_ = 0;
    std::optional<JTVersion> lastUpdateVersion_;
    QByteArray authData_;
    double autoUpdateInterval_ = 604800.0;
    bool ignoresPreReleaseSoftware_ = true;
    std::unique_ptr<JTUReachability> reachabilityRef_;
    std::unique_ptr<JTUDialUpConnection> connectionRef_;
    uint32_t currentReachabilityFlags_ = 0;
    int state_ = Idle;
    int checkOptions_ = Interactive;
    bool doingAutoCheck_ = false;
    bool autoUpdateCheckQueued_ = false;
    JTUpdaterDelegate *delegate_ = nullptr;
    quint64 defaultsObserver_ = 0;

    QNetworkAccessManager *nam_ = nullptr;
    QPointer<QNetworkReply> urlConnection_;
    QByteArray receivedData_;
    bool responseSeen_ = false;
    int authFailures_ = 0;
    int redirects_ = 0;
    QUrl refusedRedirect_; // the last redirect refused for not being a web address
    QByteArray postBody_;
    int transferTimeout_ = 60000;

    // Download.
    QString downloadPath_;
    QString downloadFilename_;
    QFile downloadFile_;
    static constexpr qint64 kDownloadChunk = 1 << 20;
    QByteArray downloadChunk_;
    int64_t totalSize_ = -1;
    double downloadProgress_ = 0;
    std::mutex rateLock_;
    int64_t doneSinceLastTick_ = 0;
    JTURateEstimator rate_;
    QTimer rateTimer_;
    std::function<double()> clock_;
    QString temporaryFolder_;
    std::thread expander_;

    QString installToPath_;
    QString installFromPath_;

    std::unique_ptr<JTUpdaterPanels> panels_;
};
