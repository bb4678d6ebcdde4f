// The URL connection of the feed fetch and the download, the download into a
// fresh folder with its time-left line, and the expansion of the archive on
// a thread of its own.
#include "JTUAlert.h"
#include "JTUArchiveMembers.h"
#include "JTUDiskImageCopy.h"
#include "JTUpdater.h"
#include "JTUpdaterPanels.h"

#include "JTApp/JTLog.h"
#include "JTApp/JTUserDefaults.h"

#include <QApplication>
#include <QAuthenticator>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace JTUpdaterKeys;

// Handed to posix_spawn, so that the tools started here run with this process's own environment.
extern char **environ;

namespace {

// A feed is a few kilobytes: a server that sends on and on is not one.
constexpr qsizetype kMaxFeedSize = 8 << 20;

// One flag for the whole process, shared by its updaters. The static is local to the function, so
// it exists before the first use whatever the order of static initialization. It decides where
// createTempDir puts its folder and whether JTU_decompressComplete writes a record.
bool &pendingMode() {
    static bool pending = false;
    return pending;
}

// The gate for a download's file name. JTU_downloadComplete and its thread choose the expansion
// tool by the same endings, so a suffix added here needs a branch there too, or the expansion ends
// as failed.
const QStringList acceptedSuffixes = {
    QStringLiteral(".tar.bz2"), QStringLiteral(".tbz"), QStringLiteral(".tar.gz"),
    QStringLiteral(".tgz"),     QStringLiteral(".tar"), QStringLiteral(".dmg"),
    QStringLiteral(".zip"),
};

// Case does not count: "Update.TAR.GZ" ends in ".tar.gz" here.
bool hasSuffix(const QString &name, const QString &suffix) {
    return name.endsWith(suffix, Qt::CaseInsensitive);
}

// The platform's short texts for HTTP statuses.
QString textForStatusCode(int status) {
    // Statuses with a text of their own come first, the rest fall back to their hundred: 418 gives
    // "client error" and 206 "success". A reply without an HTTP status reads as 0 and gives
    // "unknown".
    switch (status) {
    case 300:
        return QStringLiteral("multiple choices");
    case 301:
        return QStringLiteral("moved permanently");
    case 302:
        return QStringLiteral("found");
    case 303:
        return QStringLiteral("see other");
    case 304:
        return QStringLiteral("not modified");
    case 307:
        return QStringLiteral("temporarily redirected");
    case 400:
        return QStringLiteral("bad request");
    case 401:
        return QStringLiteral("unauthorized");
    case 402:
        return QStringLiteral("payment required");
    case 403:
        return QStringLiteral("forbidden");
    case 404:
        return QStringLiteral("not found");
    case 405:
        return QStringLiteral("method not allowed");
    case 406:
        return QStringLiteral("unacceptable");
    case 407:
        return QStringLiteral("proxy authentication required");
    case 408:
        return QStringLiteral("request timed out");
    case 409:
        return QStringLiteral("conflict");
    case 410:
        return QStringLiteral("no longer exists");
    case 411:
        return QStringLiteral("length required");
    case 412:
        return QStringLiteral("precondition failed");
    case 413:
        return QStringLiteral("request too large");
    case 414:
        return QStringLiteral("requested URL too long");
    case 415:
        return QStringLiteral("unsupported media type");
    case 416:
        return QStringLiteral("requested range not satisfiable");
    case 417:
        return QStringLiteral("expectation failed");
    case 500:
        return QStringLiteral("internal server error");
    case 501:
        return QStringLiteral("unimplemented");
    case 502:
        return QStringLiteral("bad gateway");
    case 503:
        return QStringLiteral("service unavailable");
    case 504:
        return QStringLiteral("gateway timed out");
    case 505:
        return QStringLiteral("unsupported version");
    default:
        if (status >= 200 && status < 300) return QStringLiteral("success");
        if (status >= 300 && status < 400) return QStringLiteral("redirected");
        if (status >= 400 && status < 500) return QStringLiteral("client error");
        if (status >= 500 && status < 600) return QStringLiteral("server error");
        return QStringLiteral("unknown");
    }
}

// The file name the server suggests: Content-Disposition, else the last
// component of the URL's path.
QString suggestedFilename(QNetworkReply *reply) {
    // For an answer of attachment; filename="Foo 2.zip"; size=9 the text after "filename=" is cut
    // at the semicolon, trimmed and stripped of its quotes, leaving Foo 2.zip. The result is still
    // the server's word and may hold slashes: connectionDidReceiveResponse reduces it to its last
    // component before making a path of it.
    const QByteArray disposition = reply->rawHeader("Content-Disposition");
    const qsizetype at = disposition.indexOf("filename=");
    if (at >= 0) {
        QByteArray name = disposition.mid(at + 9);
        const qsizetype semicolon = name.indexOf(';');
        if (semicolon >= 0) name.truncate(semicolon);
        name = name.trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
            name = name.mid(1, name.size() - 2);
        // An empty name in the header falls through to the URL, as does a header without one.
        if (!name.isEmpty()) return QString::fromUtf8(name);
    }
    const QString last = reply->url().fileName();
    return last.isEmpty() ? QStringLiteral("Unknown") : last;
}

// Runs a tool with its standard input from inFd (or none); its exit status,
// or -1 when it cannot be started.
pid_t spawnTool(const char *path, const QStringList &arguments, int inFd, int outFd = -1) {
    // Returns the child's process id, not its exit status: each id above 0 must be handed to
    // waitTool once, which collects the child and gives the status. The byte arrays own the
    // argument texts that argv points into, so the list must not change once argv is built.
    QList<QByteArray> bytes;
    bytes << QByteArray(path);
    for (const QString &a : arguments) bytes << QFile::encodeName(a);
    std::vector<char *> argv;
    for (QByteArray &b : bytes) argv.push_back(b.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not carry close-on-exec, so descriptors opened with
    // O_CLOEXEC reach the tool as its standard input or output and under no other number. A
    // negative descriptor leaves the tool with the one this process has.
    if (inFd >= 0) posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Blocks until the child ends. A signal that interrupts the wait only restarts it.
int waitTool(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal has no exit status and counts as -1, so a caller that tests for 0
    // takes it as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

void JTUpdater::setPendingUpdateMode(bool pending) {
    pendingMode() = pending;
}

bool JTUpdater::pendingUpdateMode() {
    return pendingMode();
}

// The path has no slash at its end; callers add their own.
QString JTUpdater::updatesFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Korvane/updates");
}

// The value is kept because the access manager may not exist yet; startRequest also sets it on
// each request it makes.
void JTUpdater::setTransferTimeout(int milliseconds) {
    transferTimeout_ = milliseconds;
    if (nam_) nam_->setTransferTimeout(milliseconds);
}

// Progress runs from 0 to 1, and a negative value means unknown. A range of 0 to 0 turns the bar
// into a busy indicator; otherwise the bar counts thousandths, so 0.25 becomes 250. The range is
// set again each time, since the last call may have been the busy one.
void JTUpdater::setDownloadProgress(double progress) {
    downloadProgress_ = progress;
    if (panels_) {
        if (progress < 0) {
            panels_->progressBar->setRange(0, 0);
        } else {
            panels_->progressBar->setRange(0, 1000);
            panels_->progressBar->setValue(int(progress * 1000));
        }
    }
    if (delegate_) delegate_->updaterDownloadProgress(this, progress);
    emit downloadProgressChanged(progress);
}

// The connection ----------------------------------------------------------

void JTUpdater::dropConnection() {
    // Does nothing without a connection, so callers need not check. The pointer is cleared and the
    // signals are disconnected before abort, because abort emits finished and would otherwise run
    // connectionDidFinish for a connection being given up. Deletion is deferred, as this is often
    // called from within a signal of the same reply.
    if (!urlConnection_) return;
    QNetworkReply *reply = urlConnection_;
    urlConnection_ = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

namespace {

// A redirect answer: a 3xx status with somewhere to go.
bool isRedirect(QNetworkReply *reply) {
    // A reply without a status reads as 0 and is no redirect. 304 is left out because it means
    // "not modified" and names no new place. A 3xx without a Location header is an ordinary
    // response, which a download then refuses by its status.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 300 && status < 400 && status != 304 && reply->hasRawHeader("Location");
}

// Updates come from the web only: a feed (or a server redirecting) must not
// make the updater read a local file ("file:") or anything else as the update.
bool isWebURL(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

} // namespace

bool JTUpdater::followRedirect(QNetworkReply *reply) {
    // The policy of every state: a non-HTTP redirect is followed, one with an
    // error status refused (the access manager only reports 3xx); a 303
    // after a POST continues as a GET without a body, as does a 301 or 302
    // after a POST (what the URL system proposes); others as proposed.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Location may be relative: "c.zip" in an answer for /a/b.zip becomes /a/c.zip on the same
    // host.
    const QUrl target = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
    // The count is raised before the test, so twenty redirects in a row are followed and the
    // twenty-first is refused. Only a first request sets it back to 0.
    if (++redirects_ > 20 || !target.isValid()) return false;
    if (!isWebURL(target)) {
        // Kept so that connectionDidFinish can name the address in its message; while it is empty,
        // the message speaks of too many redirects.
        refusedRedirect_ = target;
        return false;
    }
    // The copy carries over the headers of the request just answered, which is why those
    // describing a body have to be taken out again below when the POST turns into a GET.
    QNetworkRequest next = reply->request();
    next.setUrl(target);
    const bool wasPost = reply->operation() == QNetworkAccessManager::PostOperation;
    if (wasPost && (status == 303 || status == 301 || status == 302)) {
        next.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
        next.setRawHeader("Content-type", QByteArray());
        next.setHeader(QNetworkRequest::ContentLengthHeader, QVariant());
        startRequest(next, nullptr, false);
    } else {
        // The saved body is sent again. Passing postBody_ by address works because a request that
        // is not the first leaves postBody_ as it is.
        startRequest(next, wasPost ? &postBody_ : nullptr, false);
    }
    return true;
}

// The one place where a connection is opened, for a first request and for each hop of a redirect.
// A first request resets the redirect count and keeps a copy of the body, since the caller's may
// be gone when a redirect needs it; beginUpdate passes a local one.
void JTUpdater::startRequest(QNetworkRequest request, const QByteArray *postBody, bool first) {
    if (first) {
        redirects_ = 0;
        refusedRedirect_.clear();
        postBody_ = postBody ? *postBody : QByteArray();
    }
    // The old connection goes before the per-connection state is reset, so none of its data can
    // land in the new one. responseSeen_ must be false here, or the new reply's status and file
    // name would not be looked at.
    dropConnection();
    receivedData_.clear();
    responseSeen_ = false;
    // Neither read from a cache nor written to one: the answer comes from the network each time.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(transferTimeout_);
    QNetworkReply *reply = postBody ? nam_->post(request, *postBody) : nam_->get(request);
    urlConnection_ = reply;
    connect(reply, &QNetworkReply::readyRead, this, &JTUpdater::connectionDidReceiveData);
    connect(reply, &QNetworkReply::finished, this, &JTUpdater::connectionDidFinish);
}

void JTUpdater::connectionDidReceiveResponse() {
    // Runs once for each connection, from connectionDidReceiveData. Only a download has its status
    // and name judged here; for a feed, the length is noted and the body goes on to
    // JTU_gotUpdateInfo. Each refusal drops the connection before its alert, which leaves
    // urlConnection_ null, and that is how the caller learns that it must stop.
    responseSeen_ = true;
    QNetworkReply *reply = urlConnection_;
    receivedData_.clear();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // -1 stands for a length the server did not give.
    totalSize_ = length.isValid() ? length.toLongLong() : -1;
    if (state_ != Downloading) return;

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Integer division keeps the hundred: 206 gives 2 and passes, 404 gives 4 and is refused, as
    // is a missing status, which reads as 0.
    if (status / 100 != 2) {
        dropConnection();
        doAlert(13, QStringLiteral("JTUReceivedDownloadError"), false,
                tr("Unable to download update"), {}, &JTUpdater::JTU_resetWhenFailed,
                tr("The server returned error %1 - \"%2\" in response to your request to "
                   "download the update.")
                    .arg(status)
                    .arg(textForStatusCode(status)),
                {{QStringLiteral("JTUHTTPStatus"), status}});
        return;
    }
    const QString suggested = suggestedFilename(reply);
    bool accepted = false;
    for (const QString &suffix : acceptedSuffixes) accepted |= hasSuffix(suggested, suffix);
    if (!accepted) {
        dropConnection();
        doAlert(15, QStringLiteral("JTUUnrecognizedFileType"), false,
                tr("Unrecognized update file type"), {}, &JTUpdater::JTU_resetWhenFailed,
                tr("%1 did not recognize the type of the update. Please report this problem to "
                   "the developer; in the meantime, you can download the update from the "
                   "developer's website.")
                    .arg(bundleDisplayName()));
        return;
    }
    // Only the last component: a name with folders in it must not write
    // outside the download folder.
    const QString name = suggested.section(QLatin1Char('/'), -1);
    // downloadPath_ ends in a slash, as createTempDir builds it, so the name is simply appended.
    downloadFilename_ = downloadPath_ + name;
    downloadFile_.close();
    downloadFile_.setFileName(downloadFilename_);
    // NewOnly makes the open fail if the file is already there, so nothing existing is
    // overwritten.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        !downloadFile_.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        dropConnection();
        doAlert(16, QStringLiteral("JTUUnableToCreateTemporaryFile"), false,
                tr("Unable to create temporary file"), {}, &JTUpdater::JTU_resetWhenFailed,
                tr("%1 was unable to create a temporary file to hold the downloaded data. "
                   "Repairing the permissions on your startup disk may help, or alternatively "
                   "you can download the update from the developer's website.")
                    .arg(bundleDisplayName()));
        return;
    }
    setStatusTexts(tr("Downloading update…"),
                   tr("%1 of %2").arg(JTU_formatBytes(0), JTU_formatBytes(totalSize_)));
    // Moves the bar from the busy state that beginUpdate set to a measured one. The rate is
    // started before connectionDidReceiveData counts its first bytes, as starting it sets the byte
    // count to 0.
    setDownloadProgress(0);
    JTU_startRateUpdates();
}

void JTUpdater::connectionDidReceiveData() {
    // Takes what has arrived, as often as readyRead fires, and once more from connectionDidFinish.
    // The first call that is not for a redirect has the response examined before any byte is used.
    QNetworkReply *reply = urlConnection_;
    if (!reply) return;
    // The body of a redirect answer is read and thrown away; the redirect itself is followed when
    // the reply has finished. responseSeen_ stays false, so connectionDidFinish still recognizes
    // it.
    if (!responseSeen_ && isRedirect(reply)) {
        reply->readAll();
        return;
    }
    if (!responseSeen_) {
        connectionDidReceiveResponse();
        // The response was refused and the connection dropped, so the reply must not be read any
        // further.
        if (reply != urlConnection_) return;
    }
    if (state_ == Downloading) {
        // Through one buffer kept for the download: readAll joins what came
        // since the last signal into a fresh allocation, and faulting in those
        // pages cost more than writing the file.
        if (downloadChunk_.size() != kDownloadChunk) downloadChunk_.resize(kDownloadChunk);
        qint64 got;
        while ((got = reply->read(downloadChunk_.data(), kDownloadChunk)) > 0) {
            {
                // The lock guards the byte count, which the expansion threads also add to later.
                // It is held for the addition only, not for the write to disk.
                std::lock_guard lock(rateLock_);
                doneSinceLastTick_ += got;
            }
            // fromRawData wraps the buffer without copying it, so the bytes must be written before
            // the next read overwrites them. Code that keeps this array for later would have to
            // copy it first.
            if (!JTU_writeDownloadData(QByteArray::fromRawData(downloadChunk_.constData(), got))) {
                dropConnection();
                doAlert(8, QStringLiteral("JTUUnableToDownload"), false,
                        tr("Unable to download update"), {}, &JTUpdater::JTU_resetWhenFailed,
                        tr("There was a problem writing data to disk."));
                return;
            }
        }
        return;
    }
    const QByteArray data = reply->readAll();
    // In other states the data has been read off the reply but is not kept.
    if (state_ != FetchingInfo) return;
    // Tested before appending, so what is held never exceeds the limit; a feed of exactly 8 MiB
    // still passes.
    if (receivedData_.size() + data.size() > kMaxFeedSize) {
        dropConnection();
        receivedData_.clear();
        doAlert(5, QStringLiteral("JTUMalformedResponse"), true,
                tr("Malformed response from update service"), {}, &JTUpdater::JTU_resetWhenFailed,
                tr("The response returned by the update service was not understood. Please try "
                   "again later."));
        return;
    }
    receivedData_ += data;
}

bool JTUpdater::JTU_writeDownloadData(const QByteArray &data) {
    // A short write counts as a failure as well as an error does.
    return downloadFile_.write(data) == data.size();
}

void JTUpdater::connectionDidFinish() {
    // The end of a connection, sorted in a fixed order: network failure, then redirect, then the
    // rest of the body, then the step that belongs to the state. A connection dropped earlier has
    // left urlConnection_ null and is ignored.
    QNetworkReply *reply = urlConnection_;
    if (!reply) return;
    // Errors of the network layer (time-outs, resets, refused connections) are
    // connection failures; the HTTP statuses are the response's to judge.
    if (reply->error() != QNetworkReply::NoError &&
        reply->error() < QNetworkReply::ContentAccessDenied) {
        // Read before the connection is dropped, since abort can change the reply's error.
        const QString description = reply->errorString();
        dropConnection();
        if (state_ == AuthenticationFailed) return;
        doAlert(12, QStringLiteral("JTUConnectionFailed"), state_ != Downloading,
                tr("Connection failure"), {}, &JTUpdater::JTU_resetWhenFailed,
                tr("There was a problem communicating with the update service. The error "
                   "description was \"%1\".")
                    .arg(description),
                {{QStringLiteral("NSUnderlyingError"), description}});
        return;
    }
    if (!responseSeen_ && isRedirect(reply)) {
        // Clearing the pointer first keeps startRequest from aborting this reply through
        // dropConnection. followRedirect can still read it, because deleteLater deletes it only
        // once control is back in the event loop.
        urlConnection_ = nullptr;
        reply->disconnect(this);
        reply->deleteLater();
        if (followRedirect(reply)) return;
        return doAlert(12, QStringLiteral("JTUConnectionFailed"), state_ != Downloading,
                       tr("Connection failure"), {}, &JTUpdater::JTU_resetWhenFailed,
                       tr("There was a problem communicating with the update service. The "
                          "error description was \"%1\".")
                           .arg(refusedRedirect_.isEmpty()
                                    ? tr("too many redirects")
                                    : tr("redirected to %1, which is not a web address")
                                          .arg(refusedRedirect_.toDisplayString())));
    }
    // Fetches bytes that no readyRead has announced. It also has the response examined when the
    // body was empty and no data signal ever came, so that a 404 without a body is still reported.
    connectionDidReceiveData();
    if (reply != urlConnection_) return;
    // The connection is let go before the next step runs, so that step may start a new one without
    // meeting the old.
    urlConnection_ = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    if (state_ == AuthenticationFailed) return;
    if (state_ == FetchingInfo) return JTU_gotUpdateInfo(receivedData_);
    if (state_ == Downloading) {
        releaseDialUpConnection();
        stopRateTimer();
        // Closing flushes the file's buffer, and has to come before JTU_downloadComplete, which
        // takes the file's size and has it read by another thread.
        downloadFile_.close();
        JTU_downloadComplete();
    }
}

// Authentication ------------------------------------------------------------

int JTUpdater::JTU_runAuthenticationPanel() {
    // Blocks in an event loop of its own until the user answers, and returns the dialog's result.
    // Over a visible updating panel it becomes a sheet of that panel.
    JTUpdaterPanels *p = panels();
    if (p->updatingPanel->isVisible()) {
        p->authenticatePanel->setParent(p->updatingPanel, Qt::Sheet);
        p->authenticatePanel->setWindowModality(Qt::WindowModal);
    }
    return p->authenticatePanel->exec();
}

void JTUpdater::connectionNeedsAuthentication(QNetworkReply *reply, QAuthenticator *authenticator) {
    // Credentials are asked for only for the current download, and not during a quiet check, which
    // shows no panels. Returning without filling in the authenticator lets the request fail with
    // its 401.
    if (reply != urlConnection_ || state_ != Downloading || isQuietCheck()) return;
    // Five prompts are allowed for each download; the sixth demand ends it. beginUpdate sets the
    // count back to 0.
    if (authFailures_ >= 5) {
        setState(AuthenticationFailed);
        dropConnection();
        JTU_showUnrecognizedCredentials();
        return;
    }
    ++authFailures_;
    JTUpdaterPanels *p = panels();
    // Only the process keeps a remembered credential: the access manager's
    // own cache.
    p->usernameField->setText(authenticator->user());
    p->passwordField->setText(authenticator->password());
    // 1 is QDialog::Accepted. The answer has to be in the authenticator before this returns,
    // because the access manager reads it then; that is why the panel is run blocking. On cancel
    // nothing is set, and the 401 that follows is reported by connectionDidReceiveResponse as
    // "unauthorized".
    if (JTU_runAuthenticationPanel() == 1) {
        authenticator->setUser(p->usernameField->text());
        authenticator->setPassword(p->passwordField->text());
    }
}

void JTUpdater::JTU_showUnrecognizedCredentials() {
    JTUpdaterPanels *p = panels();
    auto *box = new QMessageBox(p->updatingPanel);
    box->setObjectName(QStringLiteral("unrecognizedCredentials"));
    box->setText(tr("Unrecognized credentials"));
    box->setInformativeText(tr("The user name and password you were trying to use were not "
                               "recognized by the update server. Please contact the developer "
                               "for assistance."));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the state stays AuthenticationFailed while the box is up, and
    // beginUpdate does nothing in that state. Closing the box brings the updater back to Idle
    // through cancelUpgrade, and WA_DeleteOnClose frees the box.
    connect(box, &QDialog::finished, this, [this](int) { cancelUpgrade(); });
    box->open();
}

// Download ------------------------------------------------------------------

QString JTUpdater::createTempDir() {
    // Creates a folder of its own for each download and returns its path with a slash at the end,
    // which callers rely on when they append names. An empty string means that it could not be
    // made. In pending mode the folder lies under updatesFolder(), beside the record that
    // JTU_decompressComplete writes about it.
    const QString base = pendingUpdateMode()          ? updatesFolder()
                         : temporaryFolder_.isEmpty() ? QDir::tempPath()
                                                      : temporaryFolder_;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    for (int attempt = 0; attempt < 10; ++attempt) {
        QString path;
        // The random part is a 32-bit number padded to eight hex digits, 0x1A2B becoming 00001a2b,
        // so two downloads begun in the same second still get different names. A path that exists
        // is drawn again without using up an attempt; only a failed mkpath does that, ten at most.
        do {
            path = QStringLiteral("%1/JTUpdater-%2-%3/")
                       .arg(base, stamp)
                       .arg(qulonglong(QRandomGenerator::global()->generate()), 8, 16,
                            QLatin1Char('0'));
        } while (QFileInfo::exists(path));
        if (QDir().mkpath(path)) return path;
    }
    return QString();
}

void JTUpdater::beginUpdate() {
    // Calls in other states return without a word, so a second click during a download does not
    // start another.
    if (state_ != Idle && state_ != AskingUser && state_ != ShowingReleaseNotes) return;
    if (lastUpdateStatus_ != 3 && lastUpdateStatus_ != 4) return;
    struct statvfs vfs;
    // The volume that holds the running bundle is tested before anything is downloaded. If statvfs
    // itself fails, the update goes on.
    if (statvfs(QFile::encodeName(bundlePath_).constData(), &vfs) == 0 &&
        (vfs.f_flag & ST_RDONLY)) {
        doAlert(6, QStringLiteral("JTUReadOnly"), false, tr("Unable to update"), {},
                &JTUpdater::JTU_resetWhenFailed,
                tr("%1 cannot update because it is being run from a read-only location. Try "
                   "again whilst running from a writable location; e.g. a volume on your hard "
                   "drive.")
                    .arg(bundleDisplayName()));
        return;
    }
    QNetworkRequest request(latestVersionInfo_.value(kJTUpdaterDownloadURL).toUrl());
    downloadPath_ = createTempDir();
    if (downloadPath_.isEmpty()) {
        releaseDialUpConnection();
        doAlert(7, QStringLiteral("JTUUnableToCreateTemporaryFolder"), false,
                tr("Unable to create temporary folder"), {}, &JTUpdater::JTU_resetWhenFailed,
                tr("%1 cannot create a temporary folder into which to download the update "
                   "files. Repairing file system permissions may fix this problem, or "
                   "alternatively you can download the update manually from the developer's "
                   "website.")
                    .arg(bundleDisplayName()));
        return;
    }
    setStatusTexts(tr("Downloading update…"), tr("Connecting…"));
    // Negative for the busy bar: the size is unknown until the response arrives.
    setDownloadProgress(-1);
    resetControls();
    if (!isQuietCheck() && !panels_->updatingPanel->isVisible()) panels_->updatingPanel->show();
    // Must be set before startRequest, because the connection handlers choose by state between
    // writing to the file and collecting a feed.
    setState(Downloading);
    authFailures_ = 0;

    if (!isWebURL(request.url())) {
        releaseDialUpConnection();
        doAlert(8, QStringLiteral("JTUUnableToDownload"), false, tr("Unable to download update"),
                {}, &JTUpdater::JTU_resetWhenFailed,
                tr("%1 cannot download the update; the update URL may be invalid.")
                    .arg(bundleDisplayName()));
        return;
    }
    // The authentication data goes out only when there is some and the feed's entry asks for it;
    // the download is then a POST with the data as its body, otherwise a plain GET.
    if (!authData_.isEmpty() && latestVersionInfo_.value(kJTUpdaterSendAuthData).toBool()) {
        request.setRawHeader("Content-type", "multipart/form-data, boundary=JTUpdater=_=_--");
        QByteArray body = QByteArrayLiteral("--JTUpdater=_=_--\r\nContent-disposition: form-data; "
                                            "name=\"auth\"\r\nContent-type: "
                                            "application/octet-stream\r\nContent-length: ") +
                          QByteArray::number(qulonglong(authData_.size())) +
                          QByteArrayLiteral("\r\nContent-Transfer-Encoding: binary\r\n\r\n");
        body += authData_;
        body += QByteArrayLiteral("\r\n--JTUpdater=_=_--\r\n");
        // The body is local to this block; startRequest copies it into postBody_, from where a
        // redirect can send it again.
        startRequest(request, &body);
    } else {
        startRequest(request, nullptr);
    }
}

void JTUpdater::upgrade() {
    if (panels_ && panels_->whatsNewWindow->isVisible()) panels_->whatsNewWindow->hide();
    beginUpdate();
}

void JTUpdater::cancelUpgrade() {
    // Works whether or not a connection or a panel exists. The connection goes first, so that no
    // more data arrives for the file closed below.
    dropConnection();
    receivedData_.clear();
    downloadFile_.close();
    resetControls();
    releaseDialUpConnection();
    setState(Idle);
    stopRateTimer();
    if (panels_) panels_->updatingPanel->hide();
}

void JTUpdater::resetControls() {
    JTUpdaterPanels *p = panels();
    // The first call only notes the cancel button's place and returns. A width of 0 marks the
    // place as not yet noted, so a button that really has no width is stored with width 1;
    // otherwise each later call would take this branch again and never reset the buttons.
    if (p->origCancelButtonFrame.width() == 0) {
        p->origCancelButtonFrame = p->cancelButton->geometry();
        if (p->origCancelButtonFrame.width() == 0) p->origCancelButtonFrame.setWidth(1);
        return;
    }
    p->cancelButton->setEnabled(true);
    p->installButton->hide();
    p->installButton->setEnabled(true);
    p->updatingPanel->update();
}

// Begins a measurement with no bytes counted; totalSize_ must be set before. Used for the download
// and again for reading a tar archive.
void JTUpdater::JTU_startRateUpdates() {
    {
        std::lock_guard lock(rateLock_);
        doneSinceLastTick_ = 0;
    }
    rate_.totalSize = totalSize_;
    rate_.start(clock_());
    rateTimer_.start();
}

void JTUpdater::JTU_updateRate() {
    int64_t d;
    {
        // The count is taken and zeroed under one lock, so bytes added by another thread fall into
        // this tick or the next and none are lost. The estimator and the panel are updated after
        // the lock is released, so a reading thread does not wait for them.
        std::lock_guard lock(rateLock_);
        d = doneSinceLastTick_;
        doneSinceLastTick_ = 0;
    }
    const JTURateEstimator::Tick tick = rate_.tick(d, clock_());
    // Either part of a tick may be absent, and what is shown then stays as it was.
    if (tick.progress) setDownloadProgress(*tick.progress);
    if (tick.text) setStatusTexts(QString(), *tick.text);
}

void JTUpdater::JTU_downloadComplete() {
    setState(Expanding);
    setStatusTexts(tr("Expanding update…"), QString());
    const QString archive = downloadFilename_;
    // Disk images and zip archives are expanded without reporting bytes, so they get the busy bar.
    // Tar archives are read by the thread below, which counts what it reads against the archive's
    // size.
    const bool tool =
        hasSuffix(archive, QStringLiteral(".dmg")) || hasSuffix(archive, QStringLiteral(".zip"));
    if (tool) {
        setStatusTexts(QString(), tr("Please wait"));
        setDownloadProgress(-1);
    } else {
        totalSize_ = QFileInfo(archive).size();
        setStatusTexts(QString(),
                       tr("%1 of %2").arg(JTU_formatBytes(0), JTU_formatBytes(totalSize_)));
        // Started before the thread, since this sets the byte count to 0 and would wipe out what
        // the thread had already counted.
        JTU_startRateUpdates();
        setDownloadProgress(0);
    }
    // Assigning to a std::thread that is still joinable ends the process, so an earlier one is
    // waited for first.
    if (expander_.joinable()) expander_.join();
    const QString folder = downloadPath_;
    const QVariant sha256 = latestVersionInfo_.value(kJTUpdaterDownloadSHA256);
    // The file names and the checksum are captured by value, so the thread does not read members
    // that the main thread may change. Through the updater itself it touches only the locked byte
    // count and the queued calls that report the result.
    expander_ = std::thread([this, archive, folder, sha256] {
        // A tool that exits early must not end the process by SIGPIPE: keep
        // the signal pending on this thread, which ends soon after.
        sigset_t pipeSignal;
        // The feeder thread started below inherits this mask, so a write to a filter that has gone
        // returns an error there too.
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

        // Stays false unless a tool or the image reader reports success, so a branch that gives up
        // early ends in JTU_decompressFailed.
        bool ok = false;
        // A checksum the feed gives must match before anything is expanded.
        if (sha256.isValid()) {
            QFile file(archive);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            // The feed's value is trimmed and put in lower case to match toHex, so " AB12"
            // compares as "ab12". An archive that cannot be opened or read gives an empty result,
            // which is refused even if the feed's checksum is empty too.
            const QByteArray got =
                file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : "";
            if (got.isEmpty() || got != sha256.toString().trimmed().toLower().toLatin1()) {
                JTLog("JTUpdater: the download's SHA-256 %s is not the feed's %s: refused",
                      got.constData(), qUtf8Printable(sha256.toString()));
                QMetaObject::invokeMethod(this, &JTUpdater::JTU_decompressFailed,
                                          Qt::QueuedConnection);
                QFile::remove(archive);
                return;
            }
        }
        // The decompressor runs on its own between the feeder and tar: tar's
        // own -z or -j on a pipe copies the archive to it through a child
        // of its own in 10 KiB records, which doubled the time.
        const char *filter = nullptr;
        bool isTar = true;
        if (hasSuffix(archive, QStringLiteral(".tar.bz2")) ||
            hasSuffix(archive, QStringLiteral(".tbz")))
            filter = "/usr/bin/bzip2";
        else if (hasSuffix(archive, QStringLiteral(".tar.gz")) ||
                 hasSuffix(archive, QStringLiteral(".tgz")))
            filter = "/usr/bin/gzip";
        else
            isTar = hasSuffix(archive, QStringLiteral(".tar"));

        if (isTar) {
            // Every member is checked before tar writes any: a plain archive
            // is read once for the check; a compressed one is decompressed
            // once, checked on the way into a file that tar then reads.
            const QString checked = archive + QStringLiteral(".checked");
            // The file tar will read: the archive itself, or its decompressed copy. It is the same
            // data the member check has seen.
            const QString &plain = filter ? checked : archive;
            JTUTarMemberCheck members;
            // Set only when the data was read to its end without an error. It is kept apart from
            // the verdict on the members, and tar needs both.
            bool whole = false;
            const int in = ::open(QFile::encodeName(archive).constData(), O_RDONLY | O_CLOEXEC);
            // Counts bytes of the archive as stored, so that they match totalSize_ for a
            // compressed archive as well.
            const auto count = [this](ssize_t n) {
                std::lock_guard lock(rateLock_);
                doneSinceLastTick_ += n;
            };
            if (in >= 0 && !filter) {
                std::vector<char> chunk(256 << 10);
                for (;;) {
                    const ssize_t n = ::read(in, chunk.data(), chunk.size());
                    if (n < 0 && errno == EINTR) continue;
                    // 0 is the end of the file, a negative value a read error; only the first
                    // makes the archive whole.
                    if (n <= 0) {
                        whole = n == 0;
                        break;
                    }
                    count(n);
                    // Stops at the first member refused; whole stays false.
                    if (!members.feed(chunk.data(), size_t(n))) break;
                }
            } else if (in >= 0) {
                int fds[2], middle[2];
                // O_EXCL refuses a file that is already there, and mode 0600 keeps the copy to
                // this user.
                const int out = ::open(QFile::encodeName(checked).constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (out >= 0 && pipe2(fds, O_CLOEXEC) == 0) {
                    if (pipe2(middle, O_CLOEXEC) == 0) {
                        // Asks for pipes of 1 MiB, so the three stages switch less often. The
                        // result is not checked: if the system refuses, the pipes keep their usual
                        // size and the work is the same.
                        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
                        fcntl(middle[0], F_SETPIPE_SZ, 1 << 20);
                        // After the start, this process closes its copies of the two ends the
                        // filter uses. With middle[1] still open the reader below would never see
                        // the end of the stream, and with fds[0] open the feeder would block
                        // rather than get an error once the filter had ended.
                        const pid_t filterPid =
                            spawnTool(filter, {QStringLiteral("-dc")}, fds[0], middle[1]);
                        ::close(middle[1]);
                        ::close(fds[0]);
                        // The feeder runs beside the reader of the decompressed stream.
                        bool fed = false;
                        // A single thread doing both could hang: with both pipes full it would
                        // wait to write while the filter waited for its output to be read. Closing
                        // fds[1] at the end of the feeder is what tells the filter that its input
                        // is complete.
                        std::thread feeder([&] {
                            std::vector<char> chunk(256 << 10);
                            bool ok = filterPid > 0;
                            while (ok) {
                                const ssize_t n = ::read(in, chunk.data(), chunk.size());
                                if (n < 0 && errno == EINTR) continue;
                                if (n <= 0) {
                                    ok = n == 0;
                                    break;
                                }
                                for (ssize_t off = 0; off < n && ok;) {
                                    // A pipe may take less than was offered: of 262144 bytes it
                                    // may accept 65536, and the loop then goes on from that
                                    // offset.
                                    const ssize_t w =
                                        ::write(fds[1], chunk.data() + off, size_t(n - off));
                                    if (w < 0 && errno == EINTR) continue;
                                    if (w <= 0)
                                        ok = false;
                                    else
                                        off += w;
                                }
                                count(n);
                            }
                            ::close(fds[1]);
                            fed = ok;
                        });
                        std::vector<char> chunk(256 << 10);
                        bool read = filterPid > 0, good = true;
                        while (read) {
                            const ssize_t n = ::read(middle[0], chunk.data(), chunk.size());
                            if (n < 0 && errno == EINTR) continue;
                            if (n <= 0) {
                                read = n == 0;
                                break;
                            }
                            // Each chunk is checked before it is written, and after a refusal
                            // neither happens again while the loop reads on.
                            if (good && !members.feed(chunk.data(), size_t(n))) good = false;
                            for (ssize_t off = 0; good && off < n;) {
                                const ssize_t w = ::write(out, chunk.data() + off, size_t(n - off));
                                if (w < 0 && errno == EINTR) continue;
                                if (w <= 0)
                                    good = false;
                                else
                                    off += w;
                            }
                            // A refused archive is still drained, so the filter ends.
                        }
                        ::close(middle[0]);
                        // fed is written by the feeder without a lock, so it may be read only
                        // after this join.
                        feeder.join();
                        const int filterStatus = filterPid > 0 ? waitTool(filterPid) : -1;
                        // All four are needed: the output read to its end, each chunk accepted and
                        // written, the whole archive fed in, and the filter ending with 0. A
                        // truncated archive can still give readable output, and it is the filter's
                        // status that shows it.
                        whole = read && good && fed && filterStatus == 0;
                    } else {
                        ::close(fds[0]);
                        ::close(fds[1]);
                    }
                }
                if (out >= 0) ::close(out);
            }
            if (in >= 0) ::close(in);
            // Called even when the archive could not be opened or read through. Without a refusal
            // but with whole false, tar is not run and ok stays false.
            if (!members.finish())
                JTLog("%s: refused: %s", QFile::encodeName(archive).constData(),
                      members.error().c_str());
            else if (whole) {
                const int tarIn =
                    ::open(QFile::encodeName(plain).constData(), O_RDONLY | O_CLOEXEC);
                // tar gets the archive as its standard input. The child has a descriptor of its
                // own, so this one is closed right after the start, before waiting.
                const pid_t pid =
                    tarIn >= 0 ? spawnTool("/usr/bin/tar", {QStringLiteral("-xC"), folder}, tarIn)
                               : -1;
                if (tarIn >= 0) ::close(tarIn);
                ok = pid > 0 && waitTool(pid) == 0;
            }
            // The decompressed copy lies in the folder the update is expanded into, and is removed
            // whether or not tar succeeded.
            if (filter) QFile::remove(checked);
        } else if (hasSuffix(archive, QStringLiteral(".dmg"))) {
            // No disk-image tool here: the image is read as a bare HFS+ volume.
            std::string error;
            ok = jtu_copy_hfs_image(QFile::encodeName(archive).constData(),
                                    QFile::encodeName(folder).constData(), &error) == 0;
            if (!ok) JTLog("%s: %s", QFile::encodeName(archive).constData(), error.c_str());
        } else if (hasSuffix(archive, QStringLiteral(".zip"))) {
            std::string refused;
            // The member names are checked before unzip is started, so a refused archive writes
            // nothing.
            if (!jtu_zip_members_safe(QFile::encodeName(archive).toStdString(), &refused)) {
                JTLog("%s: refused: %s", QFile::encodeName(archive).constData(), refused.c_str());
            } else {
                const pid_t pid =
                    spawnTool("/usr/bin/unzip", {QStringLiteral("-qd"), folder, archive}, -1);
                ok = pid > 0 && waitTool(pid) == 0;
            }
        }
        // Queued, so the handler runs on the updater's thread. It joins this thread, which would
        // never end if the call were made directly from here. The join also means that the archive
        // removed below is gone before the handler goes on.
        QMetaObject::invokeMethod(
            this, ok ? &JTUpdater::JTU_decompressComplete : &JTUpdater::JTU_decompressFailed,
            Qt::QueuedConnection);
        QFile::remove(archive);
    });
}

void JTUpdater::JTU_decompressFailed() {
    // Also reached from JTU_decompressComplete when the record cannot be written; the thread has
    // been joined by then, and joinable() skips it.
    if (expander_.joinable()) expander_.join();
    stopRateTimer();
    // Ends the busy bar that a disk image or zip archive was shown with.
    setDownloadProgress(1.0);
    doAlert(11, QStringLiteral("JTUDecompressionError"), false,
            tr("A problem was detected during decompression."), {}, &JTUpdater::JTU_resetWhenFailed,
            tr("The update did not decompress properly; this may mean that the download was "
               "corrupted. Please retry the update, and if it fails again, notify the "
               "developer."));
}

void JTUpdater::JTU_decompressComplete() {
    if (expander_.joinable()) expander_.join();
    // In pending mode the update counts as ready only once the record with its version and path is
    // on disk; a failure to write it is treated like a failed expansion.
    if (pendingUpdateMode()) {
        QDir().mkpath(updatesFolder());
        // QSaveFile writes to a temporary file and replaces the old record on commit, so a reader
        // finds the old record or the complete new one. Without a commit the old one stays.
        QSaveFile record(updatesFolder() + QStringLiteral("/update.plist"));
        const QString version = latestVersion_ ? latestVersion_->stringValue() : QString();
        // Both values are escaped, because an ampersand or angle bracket in the bundle's name or
        // version would break the XML. An unknown version is recorded as an empty string.
        const QString xml =
            QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                           "<dict>\n<key>version</key><string>%1</string>\n"
                           "<key>path</key><string>%2</string>\n</dict>\n</plist>\n")
                .arg(version.toHtmlEscaped(),
                     (downloadPath_ + expectedBundleName()).toHtmlEscaped());
        if (!record.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            record.write(xml.toUtf8()) < 0 || !record.commit()) {
            JTLog("Failed to write %s", "update.plist");
            return JTU_decompressFailed();
        }
    }
    // A duration of 0 keeps the alert up until the window becomes active.
    if (!isQuietCheck() && panels_) QApplication::alert(panels_->updatingPanel, 0);
    readyToInstall();
}

void JTUpdater::readyToInstall() {
    // The timer stops first, so that no late tick overwrites the progress and texts set here.
    stopRateTimer();
    setDownloadProgress(1);
    JTUpdaterPanels *p = panels();
    // A quiet check reaches the same state with its controls prepared, but does not bring up the
    // panel.
    if (!isQuietCheck()) {
        p->updatingPanel->show();
        p->updatingPanel->raise();
    }
    setStatusTexts(tr("Ready to install"),
                   tr("Click \"Install and Relaunch\" to install the update and relaunch."));
    p->installButton->show();
    p->cancelButton->setEnabled(true);
    p->installButton->setEnabled(true);
    p->updatingPanel->update();
    // Set last, when the buttons and texts already fit the new state.
    setState(ReadyToInstall);
}
