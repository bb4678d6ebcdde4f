// Keeps one application bundle up to date from a web feed. This holds the
// updater's settings and the steps that turn a fetched feed into the newest
// update for this copy.
#pragma once

#include "JTApp/JTError.h"
#include "JTApp/JTVersion.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <optional>

class JTUpdater;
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
} // namespace JTUpdaterKeys

// Every message has a default that does what "the delegate does not answer"
// means.
class JTUpdaterDelegate {
  public:
    virtual ~JTUpdaterDelegate() = default;
    // The button code for an alert of a quiet check; not answered: 1.
    virtual int updaterGotError(JTUpdater *, const JTError &) { return 1; }
    // A window for an alert's sheet, or none for a modal alert.
    virtual QWidget *updaterWindowForAlert(JTUpdater *) { return nullptr; }
};

class JTUpdater {
  public:
    // Check options: either of the two lowest bits makes a check quiet.
    enum CheckOptions { Interactive = 0, Automatic = 1 };

    JTUpdater(const QString &bundleIdentifier, std::optional<JTVersion> currentVersion);
    virtual ~JTUpdater() = default;

    const QString &bundleIdentifier() const { return bundleIdentifier_; }
    const std::optional<JTVersion> &currentVersion() const { return currentVersion_; }
    bool ignoresPreReleaseSoftware() const { return ignoresPreReleaseSoftware_; }
    void setIgnoresPreReleaseSoftware(bool ignores) { ignoresPreReleaseSoftware_ = ignores; }
    int checkOptions() const { return checkOptions_; }
    void setCheckOptions(int options) { checkOptions_ = options; }
    bool isQuietCheck() const { return (checkOptions_ & 3) != 0; }
    JTUpdaterDelegate *delegate() const { return delegate_; }
    void setDelegate(JTUpdaterDelegate *delegate) { delegate_ = delegate; }

    // Where an alert is shown: the delegate's window, else none (modal).
    QWidget *alertWindow();

    const std::optional<JTVersion> &latestVersion() const { return latestVersion_; }
    const QVariantMap &latestVersionInfo() const { return latestVersionInfo_; }

    // Each clears the newest version and its record, then reads the fetched
    // feed; false only when the document could not be read.
    bool JTU_processRSS(const QByteArray &data);
    bool JTU_processAtom(const QByteArray &data);
    bool JTU_processMacPADData(const QByteArray &data);

  private:
    // Pre-release updates are skipped only by a final build that ignores them.
    bool scannersIgnorePreRelease() const;
    void clearLatest();

    QString bundleIdentifier_;
    std::optional<JTVersion> currentVersion_;
    std::optional<JTVersion> latestVersion_;
    QVariantMap latestVersionInfo_;
    bool ignoresPreReleaseSoftware_ = true;
    int checkOptions_ = Interactive;
    JTUpdaterDelegate *delegate_ = nullptr;
};
