// Installing the expanded update and relaunching, the offer to install into
// the Applications folder, and the update left pending for the next launch.
#include "JTUAlert.h"
#include "JTUpdater.h"
#include "JTUpdaterHelper.h"
#include "JTUpdaterPanels.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTPropertyList.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/utils/utils.h"
#include "authorization/rights.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>

#include <cstdlib>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Authorisation cancelled by the user.
constexpr int32_t kCancelled = -60006;

// Null until setTermination is called, which restart allows for. The pointer is only stored;
// nothing here deletes it.
JTUTermination *&termination() {
    static JTUTermination *t = nullptr;
    return t;
}

QString &applicationsFolderSetting() {
    static QString folder = QStringLiteral("/opt");
    return folder;
}

// The administrator's right alone, on the helper client's reference: it
// changes no right's definition and widens no disk access in the helper.
int copyInstallRight() {
    return JTHelperTool::sharedInstance()->copyRightForThisProcess("system.privilege.admin");
}

// A path that does not exist counts as not writable. For a folder, write access is what allows
// entries in it to be created or renamed.
bool writable(const QString &path) {
    return access(QFile::encodeName(path).constData(), W_OK) == 0;
}

std::optional<JTVersion> versionOfBundle(const QString &bundlePath) {
    return JTVersion::versionFromInfo(
        JTPropertyList::stringsFromFile(bundlePath + QStringLiteral("/Info.plist")));
}

} // namespace

void JTUpdater::setTermination(JTUTermination *t) {
    termination() = t;
}

QString JTUpdater::applicationsFolder() {
    return applicationsFolderSetting();
}

void JTUpdater::setApplicationsFolder(const QString &folder) {
    applicationsFolderSetting() = folder;
}

// Installation and relaunch -------------------------------------------------

void JTUpdater::installAndRestart() {
    // The two parts are joined without a separator, so downloadPath_ must already end with a
    // slash.
    const QString from = downloadPath_ + expectedBundleName();
    const QString to = bundlePath_;
    setState(Installing);
    if (!QFileInfo(from).isDir()) {
        doAlert(18, QStringLiteral("JTUUpdateMissing"), false, tr("Cannot find update"), {},
                &JTUpdater::JTU_resetWhenFailed,
                tr("%1 cannot find an update in the downloaded archive. If you have renamed the "
                   "component being updated then please change its name back, otherwise contact "
                   "the developer.")
                    .arg(bundleDisplayName()));
        return;
    }
    // The swap renames entries in the parent folder, so write access to the bundle alone is not
    // enough. The right is asked for here, while the user can still answer, because the move
    // itself runs during termination. A refusal goes back to readyToInstall before the panel or
    // the install paths are touched.
    if (!writable(to) || !writable(QFileInfo(to).absolutePath())) {
        if (copyInstallRight() != 0) return readyToInstall();
    }
    JTUpdaterPanels *p = panels();
    p->cancelButton->setEnabled(false);
    p->installButton->setEnabled(false);
    setDownloadProgress(-1);
    setStatusTexts(tr("Installing update…"), tr("Please wait"));
    // Kept in members because the move happens later, in JTU_appWillTerminate; both must be set
    // before restart asks the application to end.
    installToPath_ = to;
    installFromPath_ = from;
    restart();
}

// Relaunching has to be set before terminate is called, since JTU_appWillTerminate acts in that
// state alone. When terminate returns true, sudden termination stays disabled so that the move can
// run. When it returns false, or no termination object is set, the updater goes back to
// readyToInstall.
void JTUpdater::restart() {
    setState(Relaunching);
    JTUTermination *t = termination();
    if (t) t->setSuddenTerminationEnabled(false);
    if (t && t->terminate()) return;
    readyToInstall();
    if (t) t->setSuddenTerminationEnabled(true);
}

// An ordinary quit in another state installs nothing.
void JTUpdater::JTU_appWillTerminate() {
    if (state_ != Relaunching) return;
    askHelperToMove(installFromPath_, installToPath_);
}

// Returns 0 when the move is done, 1 when it failed and 2 when the user cancelled: a status of
// -60006 gives 2, and another nonzero status gives 1. checkInstall shows its failure alert for 1
// only, so a cancel stays silent.
int JTUpdater::askHelperToMove(const QString &from, const QString &to) {
    const int32_t status =
        jt_helper_install(QFile::encodeName(from).constData(), QFile::encodeName(to).constData());
    if (status == kCancelled) return 2;
    if (status != 0) return 1;
    // The helper starts the installed copy's program once this process ended.
    QString executable = JTPropertyList::stringsFromFile(to + QStringLiteral("/Info.plist"))
                             .value(QStringLiteral("CFBundleExecutable"))
                             .toString();
    // Without a CFBundleExecutable entry the folder name less its last suffix is used, so
    // "/opt/Tool.app" starts "/opt/Tool.app/bin/Tool".
    if (executable.isEmpty()) executable = QFileInfo(to).completeBaseName();
    jt_helper_exec_on_term(
        QFile::encodeName(to + QStringLiteral("/bin/") + executable).constData());
    return 0;
}

// The Applications folder ---------------------------------------------------

bool JTUpdater::runningFromDownloadsFolder() const {
    // Canonical paths make a linked Downloads folder compare equal to its target. A folder that
    // does not exist gives an empty string, which must be ruled out first or it would equal
    // another path that cannot be resolved.
    const QString downloads =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)).canonicalPath();
    if (downloads.isEmpty()) return false;
    const QDir parent = QFileInfo(bundlePath_).absoluteDir();
    if (parent.canonicalPath() == downloads) return true;
    // One folder level in between is accepted, as when an archive unpacks into its own folder:
    // Downloads/Tool/Tool.app matches, Downloads/a/b/Tool.app does not.
    const QFileInfo grand(parent.absolutePath());
    return grand.absoluteDir().canonicalPath() == downloads;
}

// The test is for a read-only mount, so a bundle on another kind of read-only file system counts
// too. If statvfs fails the answer is false.
bool JTUpdater::runningFromDiskImage() const {
    struct statvfs vfs;
    return statvfs(QFile::encodeName(bundlePath_).constData(), &vfs) == 0 &&
           (vfs.f_flag & ST_RDONLY);
}

// Returns true once the panel has been shown, even if the user declined or the install failed, and
// false when no offer was made. After a successful move JTU_exitAfterInstall does not return.
bool JTUpdater::checkInstall() {
    if (!runningFromDownloadsFolder() && !runningFromDiskImage()) return false;
    if (defaults_ && defaults_->boolForKey(QStringLiteral("skipInstallMessage"))) return false;
    const QString applications = applicationsFolder();
    if (applications.isEmpty() || !QFileInfo(applications).isDir()) {
        JTLog("Unable to locate Applications folder");
        return false;
    }
    const QString destination = applications + QLatin1Char('/') + QFileInfo(bundlePath_).fileName();
    const auto installed = versionOfBundle(destination);
    // The offer is dropped when the installed copy is the same version or newer, or when it is
    // final and the running one is not: running 2.0 over an installed 2.1 compares below zero and
    // returns false. If either version is unknown, neither test applies and the offer is made.
    if (installed && currentVersion_) {
        if (currentVersion_->compare(*installed) <= 0) return false;
        if (installed->versionStatus() == JTVersion::Final &&
            currentVersion_->versionStatus() != JTVersion::Final)
            return false;
    }
    const QString text = tr("%1 can install itself in your Applications folder. If you proceed, "
                            "you might be prompted for an administrator username and password.")
                             .arg(bundleName());
    if (JTU_runInstallPanel(text) == 1) {
        const int result = doInstall(destination);
        if (result == 0) JTU_exitAfterInstall();
        if (result == 1) failedToInstall();
    }
    return true;
}

int JTUpdater::JTU_runInstallPanel(const QString &informativeText) {
    QMessageBox panel;
    panel.setObjectName(QStringLiteral("installPanel"));
    panel.setText(tr("Install %1?").arg(bundleName()));
    panel.setInformativeText(informativeText);
    QPushButton *install = panel.addButton(tr("Install"), QMessageBox::AcceptRole);
    panel.addButton(tr("Not Now"), QMessageBox::RejectRole);
    panel.exec();
    // Only the Install button gives 1; dismissing the panel in another way counts as Not Now.
    return panel.clickedButton() == install ? 1 : 0;
}

int JTUpdater::doInstall(const QString &destination) {
    // The helper client's own authorisation serves the move; it asks for the
    // administrator right itself when it needs it.
    return askHelperToMove(bundlePath_, destination);
}

// Ends the process without running destructors or exit handlers. The system then closes the
// descriptor kept by jt_helper_exec_on_term, which is the helper's signal to start the installed
// copy.
void JTUpdater::JTU_exitAfterInstall() {
    _exit(0);
}

void JTUpdater::failedToInstall() {
    // Application-modal, and it deletes itself when answered.
    auto *alert = new QMessageBox;
    alert->setObjectName(QStringLiteral("installFailure"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::ApplicationModal);
    alert->setText(
        tr("There was a problem installing %1 in the Applications folder.").arg(bundleName()));
    alert->setInformativeText(
        tr("Despite our best efforts, we encountered an unexpected problem installing %1 so you "
           "will have to install it yourself. Sorry about that. You might also report a bug to "
           "our support team so that we can do better next time.")
            .arg(bundleName()));
    // Returns at once, unlike exec, so the alert is still showing when checkInstall returns.
    alert->open();
}

// The pending update --------------------------------------------------------

void JTUpdater::deleteEverythingInUpdatesFolder() {
    const QString folder = updatesFolder();
    QDir dir(folder);
    if (!dir.exists()) return;
    // An unreadable folder would otherwise look like an empty one, because entryList reports no
    // error.
    if (!dir.isReadable()) {
        JTLogString(QStringLiteral("Unable to get dir contents of '%1': %2")
                        .arg(folder, QStringLiteral("permission denied")));
        return;
    }
    // Hidden and System bring in dot files and dangling links. Without NoDotAndDotDot the list
    // would name the folder itself and its parent, and both would be deleted.
    for (const QString &name :
         dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        delete_file_object(QFile::encodeName(folder + QLatin1Char('/') + name).constData());
}

// Returns only when there is nothing to install; otherwise the process is replaced by the program
// in the bundle or exits. Both ways empty the updates folder, record included, so one record leads
// to one attempt and the restarted program does not install again.
void JTUpdater::checkPendingUpdate() {
    setPendingUpdateMode(true);
    const QString bundlePath = JTBundle::mainBundle().bundlePath();
    const QVariantMap record =
        JTPropertyList::stringsFromFile(updatesFolder() + QStringLiteral("/update.plist"));
    const auto pending =
        JTVersion::versionFromString(record.value(QStringLiteral("version")).toString());
    const auto running = versionOfBundle(bundlePath);
    const QString path = record.value(QStringLiteral("path")).toString();
    // A record for the running version or an older one is stale: running 3.0 with 3.0 pending
    // compares as 0, so the folder is cleared and the launch goes on.
    if (!pending || !running || path.isEmpty() || running->compare(*pending) >= 0) {
        deleteEverythingInUpdatesFolder();
        return;
    }
    JTLogString(QStringLiteral("Updating to %1").arg(pending->stringValue()));
    if (jt_helper_install(QFile::encodeName(path).constData(),
                          QFile::encodeName(bundlePath).constData()) != 0)
        JTLog("Update failed to install!");
    // Must follow the install, as the update may lie in this folder, and precede execl, after
    // which none of this code runs.
    deleteEverythingInUpdatesFolder();
    // The environment survives execl, so without this the new program would search the library
    // paths set for the old one.
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("DYLD_LIBRARY_PATH");
    unsetenv("DYLD_FRAMEWORK_PATH");
    QString executable = JTPropertyList::stringsFromFile(bundlePath + QStringLiteral("/Info.plist"))
                             .value(QStringLiteral("CFBundleExecutable"))
                             .toString();
    if (executable.isEmpty()) executable = QStringLiteral("Korvane");
    const QByteArray program = QFile::encodeName(bundlePath + QStringLiteral("/bin/") + executable);
    const QByteArray base = QFile::encodeName(executable);
    execl(program.constData(), base.constData(), static_cast<char *>(nullptr));
    // Reached only if execl failed.
    _exit(1);
}
