// The updater object, its settings, the state machine of a check and the
// alerts through which every failure is reported.
#include "JTUAlert.h"
#include "JTUpdateXMLIdentifier.h"
#include "JTUpdater.h"
#include "JTUpdaterPanels.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTMainQueue.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTPropertyList.h"
#include "JTApp/JTUserDefaults.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>

using namespace JTUpdaterKeys;
namespace D = JTUpdaterDefaults;

namespace {

const QString errorDomain = QStringLiteral("JTUErrorDomain");

// Seconds from the monotonic clock, so a change to the system time cannot disturb intervals
// measured with it. The count is taken in microseconds and divided by 1e6: 1,500,000 gives 1.5.
double steadySeconds() {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count()) /
           1e6;
}

} // namespace

// A null defaults argument selects the shared standard defaults. The constructor throws
// JTException when no reachability watch can be made for the URL; updaterForBundle turns that into
// a null result.
JTUpdater::JTUpdater(const QString &bundlePath, JTUserDefaults *defaults, const QUrl &updateURL)
    : bundlePath_(bundlePath),
      defaults_(defaults ? defaults : &JTUserDefaults::standardUserDefaults()),
      clock_(steadySeconds) {
    info_ = JTPropertyList::stringsFromFile(bundlePath_ + QStringLiteral("/Info.plist"));
    bundleIdentifier_ = info_.value(QStringLiteral("CFBundleIdentifier")).toString();
    nam_ = new QNetworkAccessManager(this);
    // With the manual policy Qt follows no redirect itself: the reply finishes with its 3xx
    // status, and going on to the target is left to the code that handles the reply.
    nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    nam_->setTransferTimeout(transferTimeout_);
    connect(nam_, &QNetworkAccessManager::authenticationRequired, this,
            &JTUpdater::connectionNeedsAuthentication);
    rateTimer_.setInterval(500);
    connect(&rateTimer_, &QTimer::timeout, this, &JTUpdater::JTU_updateRate);

    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &JTUpdater::JTU_appWillTerminate);
    // This can throw, and a throwing constructor never runs the destructor. It therefore comes
    // before the defaults observer is added, whose callback holds a raw this that only the
    // destructor takes back.
    setUpdateURL(updateURL);

    currentVersion_ = JTVersion::versionFromInfo(info_);
    registerDefaults();
    // The callback captures this, so the token must be kept for removal in the destructor. The
    // notification may arrive on any thread; runAutoUpdateCheck moves itself to the main one.
    defaultsObserver_ = JTNotificationCenter::defaultCenter().addObserverForName(
        JTUserDefaultsDidChangeNotification, defaults_,
        [this](const JTNotification &) { runAutoUpdateCheck(); });
}

// Returns null, after logging the reason, when the constructor throws JTException, so callers must
// test the result. Other exception types pass through.
std::unique_ptr<JTUpdater> JTUpdater::updaterForBundle(const QString &bundlePath,
                                                       JTUserDefaults *defaults,
                                                       const QUrl &updateURL) {
    try {
        return std::make_unique<JTUpdater>(bundlePath, defaults, updateURL);
    } catch (const JTException &e) {
        JTLogString(QStringLiteral("JTUpdater: problem setting update URL: %1: %2")
                        .arg(e.name(), e.reason()));
        return nullptr;
    }
}

// The observer goes first so that no defaults change can call into a half-destroyed object. A
// running expander thread is then waited for, which blocks until it ends.
JTUpdater::~JTUpdater() {
    if (defaultsObserver_) JTNotificationCenter::defaultCenter().removeObserver(defaultsObserver_);
    rateTimer_.stop();
    if (expander_.joinable()) expander_.join();
    dropConnection();
}

void JTUpdater::registerDefaults() {
    // The interval is in seconds, the unit reallyRunAutoUpdateCheck compares in: 604800 is seven
    // days. Status 0 is the "never checked" case of lastUpdateStatusString.
    defaults_->registerDefaults({{D::autoUpdatesEnabled, true},
                                 {D::autoUpdateInterval, 604800.0},
                                 {D::lastUpdateStatus, 0},
                                 {D::ignoresPreRelease, true}});
}

QString JTUpdater::bundleName() const {
    const QString name = info_.value(QStringLiteral("CFBundleName")).toString();
    // Without a CFBundleName the last suffix is cut from the folder name, so "My.Tool.app" gives
    // "My.Tool".
    return name.isEmpty() ? QFileInfo(bundlePath_).completeBaseName() : name;
}

QString JTUpdater::bundleDisplayName() const {
    const QString name = info_.value(QStringLiteral("CFBundleDisplayName")).toString();
    return name.isEmpty() ? bundleName() : name;
}

// Builds the name from the executable and the suffix of the installed path, so a folder the user
// has renamed does not matter as long as the plist names an executable: "Tool" installed as "Tool
// copy.app" gives "Tool.app".
QString JTUpdater::expectedBundleName() const {
    QString executable = info_.value(QStringLiteral("CFBundleExecutable")).toString();
    if (executable.isEmpty()) executable = bundleName();
    const QString suffix = QFileInfo(bundlePath_).suffix();
    return suffix.isEmpty() ? executable : executable + QLatin1Char('.') + suffix;
}

// An open progress panel takes precedence over the window offered by the delegate. The result is
// null when there is neither.
QWidget *JTUpdater::alertWindow() {
    if (panels_ && panels_->updatingPanel->isVisible()) return panels_->updatingPanel;
    return delegate_ ? delegate_->updaterWindowForAlert(this) : nullptr;
}

void JTUpdater::setUpdateURL(const QUrl &url) {
    // The same URL is a no-op only if its watch exists or none is needed. After a failed attempt
    // updateInfoURL_ is already set but reachabilityRef_ is null, so setting the same URL again
    // retries.
    if (url == updateInfoURL_ && (reachabilityRef_ || url.isEmpty())) return;
    updateInfoURL_ = url;
    reachabilityRef_.reset();
    if (url.isEmpty()) return;
    // The watch stays in a local until its callback is installed. If either step fails, the
    // exception leaves reachabilityRef_ null rather than holding a watch that reports nothing.
    auto watch = JTUReachabilitySystem::makeReachability(url.host());
    if (!watch ||
        !watch->setCallback([this](uint32_t flags) { JTU_reachabilityChangedForTarget(flags); }))
        throw JTException(
            QStringLiteral("JTUpdaterUnableToGetReachabilityRef"),
            QStringLiteral("Unable to obtain SCReachabilityRef for host %1.").arg(url.host()));
    reachabilityRef_ = std::move(watch);
    // The watch reports changes only: start from the flags as they are.
    uint32_t flags = 0;
    if (reachabilityRef_->getFlags(flags)) currentReachabilityFlags_ = flags;
}

// Settings ---------------------------------------------------------------

bool JTUpdater::autoUpdatesEnabled() const {
    return defaults_ && defaults_->boolForKey(D::autoUpdatesEnabled);
}

void JTUpdater::setAutoUpdatesEnabled(bool enabled) {
    JTU_setDefault(enabled, D::autoUpdatesEnabled);
}

// The field changes at once for readers of this object, while the stored value is what
// reallyRunAutoUpdateCheck reads back later. Both must be set, or the next check would restore the
// old interval.
void JTUpdater::setAutoUpdateInterval(double seconds) {
    autoUpdateInterval_ = seconds;
    JTU_setDefault(seconds, D::autoUpdateInterval);
}

void JTUpdater::setIgnoresPreReleaseSoftware(bool ignores) {
    ignoresPreReleaseSoftware_ = ignores;
    if (defaults_) JTU_setDefault(ignores, D::ignoresPreRelease);
}

void JTUpdater::JTU_setDefault(const QVariant &value, const QString &key) {
    // The lambda takes its own copy of the map. The write goes through the main queue because
    // JTU_updateDefaults also reads the state of the check, which belongs to the main thread.
    const QVariantMap values{{key, value}};
    JTMainQueue::sync([this, values] { JTU_updateDefaults(values); });
}

void JTUpdater::JTU_updateDefaults(const QVariantMap &values) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        // A null QVariant means "remove the key"; JTU_resetWhenFailed uses this to forget the last
        // found version.
        if (it.value().isNull())
            defaults_->removeObjectForKey(it.key());
        else
            defaults_->setObjectForKey(it.value(), it.key());
    }
    if (doingAutoCheck_ && !autoUpdatesEnabled()) JTU_resetWhenFailed();
    // New settings may make a check due. The call only queues one, so a run of writes leads to a
    // single evaluation.
    runAutoUpdateCheck();
}

// Maps the stored status code to text. JTU_resetWhenFailed sets 1, and JTU_gotUpdateInfo sets 3, 4
// or 5. The number is persisted, so these meanings must stay as they are. A missing version leaves
// the placeholder empty, and the default branch covers unknown values read from the defaults.
QString JTUpdater::lastUpdateStatusString() const {
    const QString version = lastUpdateVersion_ ? lastUpdateVersion_->stringValue() : QString();
    switch (lastUpdateStatus_) {
    case 0:
        return tr("Never checked for updates.");
    case 1:
        return tr("Update check/download failed.");
    case 2:
        return tr("No update information available.");
    case 3:
        return tr("Found a new version: %1.").arg(version);
    case 4:
        return tr("Critical update available: %1.").arg(version);
    case 5:
        return tr("Up to date.");
    default:
        return tr("Unrecognised status %1.").arg(unsigned(lastUpdateStatus_));
    }
}

void JTUpdater::setState(int state) {
    // Setting the current state again is silent, so delegate and signal report real changes only.
    // Both are told after state_ and doingAutoCheck_ are updated, so they may query the updater or
    // start a new check from Idle.
    if (state == state_) return;
    state_ = state;
    if (state == Idle) doingAutoCheck_ = false;
    if (delegate_) delegate_->updaterDidChangeState(this);
    emit stateChanged(state);
}

// Automatic checks -------------------------------------------------------

void JTUpdater::runAutoUpdateCheck() {
    // Defaults may change on any thread; the timer lives on the main one.
    if (!JTMainQueue::isMainThread()) {
        // The updater may be destroyed before the queued block runs; the QPointer is then null and
        // the block does nothing.
        QPointer<JTUpdater> self(this);
        JTMainQueue::async([self] {
            if (self) self->runAutoUpdateCheck();
        });
        return;
    }
    // Requests within 100 ms collapse into one. JTU_gotUpdateInfo, for example, writes three
    // defaults in a row, each of which asks for a check. The flag needs no lock, as it is touched
    // on the main thread only.
    if (autoUpdateCheckQueued_) return;
    autoUpdateCheckQueued_ = true;
    QTimer::singleShot(100, this, &JTUpdater::reallyRunAutoUpdateCheck);
}

void JTUpdater::reallyRunAutoUpdateCheck() {
    // Cleared before anything else so that a change made while this runs can queue another pass.
    // The settings are then read afresh, because the defaults may have been changed by something
    // other than this object's setters.
    autoUpdateCheckQueued_ = false;
    ignoresPreReleaseSoftware_ = defaults_->boolForKey(D::ignoresPreRelease);
    autoUpdateInterval_ = defaults_->doubleForKey(D::autoUpdateInterval);
    lastUpdateDate_ = defaults_->objectForKey(D::lastUpdateDate).toDateTime();
    lastUpdateStatus_ = int(defaults_->integerForKey(D::lastUpdateStatus));
    lastUpdateVersion_ =
        JTVersion::versionFromString(defaults_->stringForKey(D::lastUpdateVersion));

    using namespace JTUReachabilityFlags;
    const uint32_t mask =
        Reachable | ConnectionRequired | ConnectionOnTraffic | InterventionRequired;
    // The masked flags must equal Reachable exactly. Reachable together with ConnectionRequired
    // fails the test, so an automatic check waits for a network that is already up instead of
    // asking for a connection.
    if ((currentReachabilityFlags_ & mask) != Reachable || !autoUpdatesEnabled() || state_ != Idle)
        return;
    // No valid date means no recorded check, so one is due at once. With an interval of 604800, a
    // check six days ago (518400 s) returns here and one eight days ago (691200 s) goes on.
    if (lastUpdateDate_.isValid() &&
        double(lastUpdateDate_.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0 <
            autoUpdateInterval_)
        return;
    // The delegate has the last word and is asked only when everything else already allows a
    // check.
    if (delegate_ && !delegate_->updaterShouldCheckForUpdates(this)) return;
    // Marks the check as automatic before its first state change; setState(Idle) clears the mark
    // when the check ends.
    doingAutoCheck_ = true;
    checkWithOptions(Automatic);
}

void JTUpdater::JTU_reachabilityChangedForTarget(uint32_t flags) {
    using namespace JTUReachabilityFlags;
    const uint32_t mask = Reachable | ConnectionRequired | InterventionRequired;
    // Taken before the flags are overwritten, because an automatic check should follow only a
    // change from unreachable to reachable, not each change of flags.
    const bool wasReachable = (currentReachabilityFlags_ & mask) == Reachable;
    currentReachabilityFlags_ = flags;
    if ((flags & mask) != Reachable) return;
    // In Connecting, a check is waiting for the network and goes on now. Both the watch and
    // JTU_statusChangedTo can lead here; whichever comes first moves the state to FetchingInfo, so
    // the second finds nothing to do.
    if (state_ == Connecting)
        JTU_fetchInfoFromUpdateURL();
    else if (!wasReachable)
        runAutoUpdateCheck();
}

// The check --------------------------------------------------------------

void JTUpdater::checkForUpdates() {
    // A request while a check or update is under way starts nothing new but brings its window
    // forward, the release notes before the progress panel. The comparison with ReadyToInstall
    // relies on the order of the state constants: from there on, even a hidden panel is shown
    // again.
    if (state_ == Idle) return checkWithOptions(Interactive);
    if (!panels_) return;
    if (panels_->whatsNewWindow->isVisible())
        panels_->whatsNewWindow->raise();
    else if (panels_->updatingPanel->isVisible() || state_ >= ReadyToInstall) {
        panels_->updatingPanel->show();
        panels_->updatingPanel->raise();
    }
}

void JTUpdater::checkWithOptions(int options) {
    checkOptions_ = options;
    if (state_ != Idle) return;
    setState(CheckingReachability);
    uint32_t flags = 0;
    // Reads the flags directly, as the last reported change may be old. If the read fails, the
    // last known flags stay in use.
    if (reachabilityRef_ && reachabilityRef_->getFlags(flags)) currentReachabilityFlags_ = flags;
    if (delegate_) delegate_->updaterWillCheckForUpdates(this);

    using namespace JTUReachabilityFlags;
    // This alert has no end callback, so the state returns to Idle here and the delegate is told
    // that the check has ended. An earlier result is kept: only status 0 becomes 1. The date is
    // untouched, so an automatic check stays due for when the network returns.
    if (!(currentReachabilityFlags_ & Reachable)) {
        doAlert(3, QStringLiteral("JTUCannotContactUpdateService"), true,
                tr("Unable to contact update service"), {}, nullptr,
                tr("%1 cannot contact the update service because it is not reachable via any "
                   "network currently connected to this computer. Please set-up an Internet "
                   "connection in order to use this feature.")
                    .arg(bundleDisplayName()));
        setState(Idle);
        if (lastUpdateStatus_ == 0) {
            lastUpdateStatus_ = 1;
            emit lastUpdateChanged();
        }
        if (delegate_) delegate_->updaterDidCheckForUpdates(this);
        return;
    }
    // The host can be reached, but only after a connection is made, so the user is asked first.
    // The state stays CheckingReachability until JTU_startResponse continues or ends the check.
    if (currentReachabilityFlags_ & ConnectionRequired) {
        doAlert(4, QStringLiteral("JTUInternetConnectionRequired"), true,
                tr("Start Internet connection?"), {tr("OK"), tr("No, don't connect now")},
                &JTUpdater::JTU_startResponse,
                tr("In order to check for updates, %1 needs to connect to the Internet.")
                    .arg(bundleDisplayName()));
        return;
    }
    JTU_fetchInfoFromUpdateURL();
}

void JTUpdater::JTU_startResponse(int code) {
    if (code == JTUAlert::FirstButton || code == 1) return JTU_startConnection();
    // Any other answer ends the check. The delegate was told that it began, so it is also told
    // that it is over.
    setState(Idle);
    if (delegate_) delegate_->updaterDidCheckForUpdates(this);
}

// A null string leaves its label alone, while an empty but non-null one clears it. As panels()
// creates the windows on demand, callers may use panels_ directly after this call.
void JTUpdater::setStatusTexts(const QString &status, const QString &progress) {
    JTUpdaterPanels *p = panels();
    if (!status.isNull()) p->statusMessage->setText(status);
    if (!progress.isNull()) p->progressMessage->setText(progress);
}

void JTUpdater::JTU_startConnection() {
    if (!isQuietCheck()) loadNibFile();
    setStatusTexts(tr("Connecting to Internet…"), tr("Connecting…"));
    // A range of 0 to 0 turns the bar into Qt's busy indicator, since the duration of connecting
    // is unknown.
    panels_->progressBar->setRange(0, 0);
    if (!isQuietCheck()) panels_->updatingPanel->show();
    // Must come before start(): JTU_statusChangedTo drops every status that arrives in another
    // state.
    setState(Connecting);
    connectionRef_.reset();
    connectionRef_ = JTUReachabilitySystem::makeDialUpConnection();
    if (!connectionRef_ ||
        !connectionRef_->start([this](int status) { JTU_statusChangedTo(status); })) {
        connectionRef_.reset();
        alertConnectionNotStarted();
    }
}

// Shared by a connection that would not start and one that failed while being set up. The check
// ends when the alert does, through JTU_resetWhenFailed.
void JTUpdater::alertConnectionNotStarted() {
    doAlert(1, QStringLiteral("JTUUnableToStartInternetConnectionError"), true,
            tr("Unable to start Internet connection"), {}, &JTUpdater::JTU_resetWhenFailed,
            tr("%1 was not able to establish a connection to the Internet. This may be due to a "
               "configuration error in the Internet preference pane.")
                .arg(bundleDisplayName()));
}

void JTUpdater::JTU_statusChangedTo(int status) {
    // Statuses that arrive after the fetch has begun or the check was cancelled are ignored.
    if (state_ != Connecting) return;
    switch (status) {
    case JTUDialUpConnection::Invalid:
    case JTUDialUpConnection::Disconnected:
        setStatusTexts(QString(), status == JTUDialUpConnection::Invalid ? tr("Invalid connection")
                                                                         : tr("Disconnected"));
        connectionRef_.reset();
        alertConnectionNotStarted();
        return;
    case JTUDialUpConnection::Connecting:
        setStatusTexts(QString(), tr("Connecting…"));
        return;
    case JTUDialUpConnection::Connected: {
        setStatusTexts(QString(), tr("Connected"));
        // Being connected does not yet mean that the host is reachable. If these flags do not show
        // it, the state stays Connecting and the next change reported by the watch starts the
        // fetch.
        uint32_t flags = 0;
        if (reachabilityRef_ && reachabilityRef_->getFlags(flags))
            JTU_reachabilityChangedForTarget(flags);
        return;
    }
    case JTUDialUpConnection::Disconnecting:
        setStatusTexts(QString(), tr("Disconnecting…"));
        return;
    default:
        return;
    }
}

void JTUpdater::JTU_fetchInfoFromUpdateURL() {
    setState(FetchingInfo);
    setStatusTexts(tr("Looking for updates…"), tr("Contacting server…"));
    // Drops the earlier request and its collected bytes first, so that no part of an old response
    // ends up in the new one.
    dropConnection();
    receivedData_.clear();
    const QUrl url = updateInfoURL_;
    // The scheme is tested separately because QUrl accepts relative addresses as valid:
    // "host/feed.xml" passes isValid() but has no scheme to fetch with.
    if (!url.isValid() || url.scheme().isEmpty()) {
        releaseDialUpConnection();
        doAlert(2, QStringLiteral("JTUUnableToCommunicateWithUpdateService"), true,
                tr("Unable to communicate with update service"), {},
                &JTUpdater::JTU_resetWhenFailed,
                tr("%1 cannot communicate with the update service; the update URL may be "
                   "invalid.")
                    .arg(bundleDisplayName()));
        return;
    }
    startRequest(QNetworkRequest(url), nullptr);
}

void JTUpdater::JTU_gotUpdateInfo(const QByteArray &data) {
    bool understood = false;
    // The kind of document selects the parser. An unknown kind and a parser that returns false
    // both end as a malformed response, which JTU_resetWhenFailed records as a failed check.
    switch (JTUpdateXMLIdentifier::identifier().kindOfData(data)) {
    case 1:
        understood = JTU_processMacPADData(data);
        break;
    case 2:
    case 3:
        understood = JTU_processRSS(data);
        break;
    case 4:
        understood = JTU_processAtom(data);
        break;
    default:
        break;
    }
    if (!understood) {
        doAlert(5, QStringLiteral("JTUMalformedResponse"), true,
                tr("Malformed response from update service"), {}, &JTUpdater::JTU_resetWhenFailed,
                tr("The response returned by the update service was not understood. Please try "
                   "again later."));
        return;
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only an installed version that compares lower counts as an update. Equal or newer versions,
    // and a missing version on either side, fall into the "up to date" branch. An installed 1.2
    // against an offered 1.3 gives status 3, or 4 if marked critical.
    if (latestVersion_ && currentVersion_ && currentVersion_->compare(*latestVersion_) < 0) {
        lastUpdateDate_ = now;
        lastUpdateStatus_ = latestVersionInfo_.value(kJTUpdaterCriticalUpdate).toBool() ? 4 : 3;
        lastUpdateVersion_ = latestVersion_;
        JTU_setDefault(now, D::lastUpdateDate);
        JTU_setDefault(lastUpdateStatus_, D::lastUpdateStatus);
        JTU_setDefault(latestVersion_->stringValue(), D::lastUpdateVersion);
        emit lastUpdateChanged();
        JTU_askUserWhatToDo();
    } else {
        // The date is stored while the state is still FetchingInfo. The automatic pass queued by
        // these writes then finds a recent check and does not start over once the state is Idle.
        lastUpdateDate_ = now;
        lastUpdateStatus_ = 5;
        lastUpdateVersion_ = latestVersion_;
        JTU_setDefault(now, D::lastUpdateDate);
        JTU_setDefault(5, D::lastUpdateStatus);
        if (latestVersion_) JTU_setDefault(latestVersion_->stringValue(), D::lastUpdateVersion);
        emit lastUpdateChanged();
        // The alert below has no end callback, so nothing later would bring the state back to
        // Idle.
        setState(Idle);
        doAlert(14, QStringLiteral("JTUNoUpdatesFound"), true,
                tr("There are no updates available."), {}, nullptr,
                tr("There are no updates currently available for %1. Please try again later, or "
                   "enable automatic checking (if not already enabled).")
                    .arg(bundleDisplayName()));
    }
    if (delegate_) delegate_->updaterDidCheckForUpdates(this);
}

// Ends a failed check or update; the unused int lets it serve as the end callback of an alert. A
// failure also sets the date, so the next automatic attempt waits a full interval instead of
// retrying at once.
void JTUpdater::JTU_resetWhenFailed(int) {
    lastUpdateDate_ = QDateTime::currentDateTimeUtc();
    lastUpdateVersion_.reset();
    lastUpdateStatus_ = 1;
    JTU_updateDefaults({{D::lastUpdateDate, lastUpdateDate_},
                        {D::lastUpdateStatus, 1},
                        {D::lastUpdateVersion, QVariant()}});
    emit lastUpdateChanged();
    // Up to AskingUser the delegate has not yet heard that the check ended; later failures belong
    // to the update itself. The state is tested before cancelUpgrade has a chance to change it.
    if (state_ < AskingUser && delegate_) delegate_->updaterDidCheckForUpdates(this);
    cancelUpgrade();
}

void JTUpdater::JTU_askUserWhatToDo() {
    setState(AskingUser);
    const bool critical = latestVersionInfo_.value(kJTUpdaterCriticalUpdate).toBool();
    // latestVersion_ must be set here, which the comparison in JTU_gotUpdateInfo ensures. The
    // installed version may be missing and is then shown as empty text.
    const QString latest = latestVersion_->stringValue();
    const QString current = currentVersion_ ? currentVersion_->stringValue() : QString();
    const QString title = critical ? tr("Critical update available")
                                   : tr("A new version of %1 is available").arg(bundleName());
    const QString message =
        critical ? tr("A critical update is available for this program. It is strongly "
                      "recommended that you install this update before making further use of "
                      "the product. Please review the \"What's New?\" information for further "
                      "details.\n\nThe new version is %1 %2; you currently have %3. Would you "
                      "like to upgrade now?")
                 : tr("%1 %2 is now available; you have %3. Would you like to upgrade now?");
    // The button order is a contract with JTU_userChoseWhatToDo, which acts on first, second and
    // third. The three-argument arg() fills all places in one pass, so a "%2" inside the program's
    // name is not replaced.
    doAlert(9, QStringLiteral("JTUFoundNewVersion"), true, title,
            {tr("Upgrade Now"), tr("Cancel"), tr("What's New?")}, &JTUpdater::JTU_userChoseWhatToDo,
            message.arg(bundleDisplayName(), latest, current),
            {{QStringLiteral("JTUVersion"), latest}});
}

void JTUpdater::JTU_userChoseWhatToDo(int code) {
    if (!isQuietCheck()) loadNibFile();
    switch (code) {
    case JTUAlert::FirstButton:
        return beginUpdate();
    case JTUAlert::SecondButton:
        return setState(Idle);
    case JTUAlert::ThirdButton:
        return JTU_displayWhatsNew();
    default:
        // An unanswered quiet check: the version is recorded; a later check
        // may ask again.
        if (state_ == AskingUser) setState(Idle);
        return;
    }
}

void JTUpdater::JTU_displayWhatsNew() {
    setState(ShowingReleaseNotes);
    JTUpdaterPanels *p = panels();
    QTextBrowser *view = p->whatsNewWebView;
    QFont font = view->font();
    font.setPointSize(12);
    view->document()->setDefaultFont(font);
    // Notes contained in the feed win over a link to them, which saves a request.
    if (latestVersionInfo_.contains(kJTUpdaterReleaseNotes)) {
        view->document()->setMetaInformation(
            QTextDocument::DocumentUrl,
            latestVersionInfo_.value(kJTUpdaterReleaseNotesBaseURL).toUrl().toString());
        view->setHtml(latestVersionInfo_.value(kJTUpdaterReleaseNotes).toString());
    } else if (latestVersionInfo_.contains(kJTUpdaterReleaseNotesURL)) {
        // The text browser reads no network: fetch the page, then show it.
        QNetworkRequest request(latestVersionInfo_.value(kJTUpdaterReleaseNotesURL).toUrl());
        QNetworkReply *reply = nam_->get(request);
        // The view is the context object, so the handler is dropped if the view is destroyed
        // first. The window opens without waiting for the page, and a failed request leaves the
        // view as it was. deleteLater is needed because the reply is still emitting its signal.
        connect(reply, &QNetworkReply::finished, view, [reply, view] {
            reply->deleteLater();
            if (reply->error() == QNetworkReply::NoError)
                view->setHtml(QString::fromUtf8(reply->readAll()));
        });
    }
    const QString title = latestVersionInfo_.value(kJTUpdaterReleaseNotesTitle).toString();
    p->whatsNewTitle->setText(
        title.isEmpty() ? tr("Release notes for %1 %2")
                              .arg(bundleDisplayName(),
                                   latestVersion_ ? latestVersion_->stringValue() : QString())
                        : title);
    p->whatsNewWindow->setWindowTitle(p->whatsNewTitle->text());
    p->whatsNewWindow->show();
}

// Alerts -----------------------------------------------------------------

void JTUpdater::doAlert(int code, const QString &label, bool checking, const QString &title,
                        const QStringList &buttons, void (JTUpdater::*didEnd)(int),
                        const QString &message, const QVariantMap &extra) {
    // The label and the checking flag are inserted last and so replace entries of the same name in
    // extra. A null didEnd means that nothing runs after the alert, so the caller must settle the
    // state itself.
    QVariantMap info = extra;
    info.insert(QStringLiteral("JTULabel"), label);
    info.insert(QStringLiteral("JTUChecking"), checking);
    JTUAlert *alert = JTUAlert::alertWithUpdaterError(this, JTError(errorDomain, code, info));
    alert->setText(title);
    alert->setInformativeText(message);
    // An empty list adds no button here. An empty first title becomes OK, while later titles are
    // used as given; their order decides the code passed to didEnd.
    if (!buttons.isEmpty()) {
        alert->addButtonWithTitle(buttons.first().isEmpty() ? tr("OK") : buttons.first());
        for (qsizetype i = 1; i < buttons.size(); ++i) alert->addButtonWithTitle(buttons[i]);
    }
    alert->showWithDidEndSelector(didEnd);
}

// Panels -----------------------------------------------------------------

JTUpdaterPanels *JTUpdater::panels() {
    if (!panels_) loadNibFile();
    return panels_.get();
}

void JTUpdater::loadNibFile() {
    // Safe to call repeatedly: the windows are built and connected once, so no button gets a
    // second connection.
    if (panels_) return;
    panels_ = std::make_unique<JTUpdaterPanels>();
    JTUpdaterPanels *p = panels_.get();
    p->updatingPanel->setWindowTitle(tr("Updating %1").arg(bundleName()));
    // The panel refuses to close while files are being installed or the program relaunched; in
    // other states closing it cancels, like the Cancel button.
    p->updatingPanel->shouldClose = [this] {
        return state_ != Installing && state_ != Relaunching;
    };
    p->updatingPanel->willClose = [this] { cancelUpgrade(); };
    p->whatsNewWindow->willClose = [this] {
        releaseDialUpConnection();
        // Only a window closed while the notes are the current step ends the process. If an
        // upgrade has already moved the state on, closing the notes must not reset it.
        if (state_ == ShowingReleaseNotes) setState(Idle);
    };
    connect(p->cancelButton, &QPushButton::clicked, this, &JTUpdater::cancelUpgrade);
    connect(p->installButton, &QPushButton::clicked, this, &JTUpdater::installAndRestart);
    connect(p->whatsNewUpgradeButton, &QPushButton::clicked, this, &JTUpdater::upgrade);
    connect(p->whatsNewWebView, &QTextBrowser::anchorClicked, this,
            [](const QUrl &url) { QDesktopServices::openUrl(url); });
    resetControls();
}
