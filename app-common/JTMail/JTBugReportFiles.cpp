/*
 * Finds log files below the Library folders, reads them within a size limit and compresses them
 * through an external gzip. libraryPaths() sets the search order, user before local, and
 * crashLog() relies on it when it picks the first match. Failures are logged and come back as an
 * empty optional, so one bad file does not stop a report. The paths, the size limit and the gzip
 * program come from JTBugReporter::environment(), which is read at each call.
 */
#include "JTMail/JTBugReportFiles.h"

#include "JTApp/JTLog.h"
#include "JTMail/JTBugReporter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <cstring>
#include <stdlib.h>

namespace {
// A gzip that never ends must not hold the report forever.
constexpr int gzipTimeLimitMs = 120 * 1000;
} // namespace

namespace JTBugReportFiles {

// The user's Library folder, or an empty string when there is no home.
QString userLibraryPath() {
    const QString home = qEnvironmentVariable("HOME");
    // A HOME that is unset or names no folder counts as having no home.
    if (home.isEmpty() || !QFileInfo(home).isDir()) return {};
    return QDir::cleanPath(home) + QStringLiteral("/Library");
}

QStringList libraryPaths() {
    QStringList paths;
    const QString user = userLibraryPath();
    if (!user.isEmpty()) paths << user;
    paths << JTBugReporter::environment().localLibraryPath;
    return paths;
}

// A log file's bytes; none when missing, unreadable or too large to attach.
std::optional<QByteArray> readLogFile(const QString &path) {
    const QFileInfo info(path);
    // An absent log is normal, so it is passed over without a log line, unlike the cases below.
    if (!info.exists()) return std::nullopt;
    const qint64 limit = JTBugReporter::environment().maximumLogFileSize;
    if (!info.isFile() || info.size() > limit) {
        JTLogString(QStringLiteral("Leaving %1 out of the bug report: it is not a file of at "
                                   "most %2 bytes")
                        .arg(path)
                        .arg(limit));
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        JTLogString(
            QStringLiteral("Leaving %1 out of the bug report: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    // The limit applies again here, because a live log can grow between the size check and the
    // read.
    const QByteArray bytes = file.read(limit);
    if (file.error() != QFileDevice::NoError) {
        JTLogString(
            QStringLiteral("Leaving %1 out of the bug report: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    return bytes;
}

// The data compressed with "gzip -9" as a file named after the entry, or none.
std::optional<JTFileWrapper> compress(const QString &name, const QByteArray &data) {
    const QFileInfo nameInfo(name);
    const QString suffix = nameInfo.suffix();
    // For "hfs.log" the pattern is "hfs-XXXXXX.log" in the temporary folder. The suffix stays
    // last, and mkstemps is told its length with the dot, here 4. It fills in the X characters in
    // place, so the pattern then holds the real path.
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') +
                                           nameInfo.completeBaseName() + QStringLiteral("-XXXXXX"));
    if (!suffix.isEmpty()) pattern += '.' + QFile::encodeName(suffix);
    const int fd = mkstemps(pattern.data(), suffix.isEmpty() ? 0 : int(suffix.size() + 1));
    if (fd < 0) {
        JTLog("Unable to make a temporary file for %s: %s", name.toUtf8().constData(),
              strerror(errno));
        return std::nullopt;
    }
    const QString path = QFile::decodeName(pattern);
    const QString compressed = path + QStringLiteral(".gz");
    QFile out;
    // AutoCloseHandle gives the descriptor to the QFile, so the close below also closes fd.
    const bool written = out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) &&
                         out.write(data) == data.size() && out.flush();
    out.close();
    if (!written) {
        JTLog("Unable to write %s: %s", path.toUtf8().constData(),
              out.errorString().toUtf8().constData());
        QFile::remove(path);
        return std::nullopt;
    }
    const QString gzip = JTBugReporter::environment().gzipPath;
    QProcess process;
    // With the null device as its input, gzip cannot wait for an answer from a terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(gzip, {QStringLiteral("-9"), path});
    if (!process.waitForStarted(gzipTimeLimitMs)) {
        JTLogString(QStringLiteral("Exception trying to run gzip: %1: %2, %3")
                        .arg(QStringLiteral("NSInvalidArgumentException"), process.errorString(),
                             QStringLiteral("{launchPath = \"%1\"}").arg(gzip)));
        QFile::remove(path);
        return std::nullopt;
    }
    // A timeout leads to kill(), and the second wait collects the dead process before its files
    // are removed.
    const bool finished = process.waitForFinished(gzipTimeLimitMs);
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        JTLog("gzip could not compress %s (status %d)", path.toUtf8().constData(),
              process.exitCode());
        // Depending on where gzip stopped, either file may exist, so both names are removed.
        QFile::remove(path);
        QFile::remove(compressed);
        return std::nullopt;
    }
    QFile result(compressed);
    std::optional<JTFileWrapper> wrapper;
    // The attachment keeps the temporary name, for example "hfs-Ab12Cd.log.gz", so equal log names
    // from two folders stay apart.
    if (result.open(QIODevice::ReadOnly))
        wrapper = JTFileWrapper{QFileInfo(compressed).fileName(), result.readAll()};
    else
        JTLog("Unable to read %s", compressed.toUtf8().constData());
    // The wrapper holds the bytes: no temporary file is left behind.
    QFile::remove(compressed);
    // gzip normally deletes its input on success; this covers the case where it is still there.
    QFile::remove(path);
    return wrapper;
}

// The crash logs of the application named, each after a line with its path.
std::optional<QByteArray> crashLog(const QString &app) {
    if (app.isEmpty()) return std::nullopt;
    QByteArray log;
    bool any = false;
    const auto append = [&](const QString &path, const QByteArray &bytes) {
        log += "\n=== " + QFile::encodeName(path) + " ===\n";
        log += bytes;
        any = true;
    };
    const QStringList libraries = libraryPaths();
    for (const QString &folder :
         {QStringLiteral("/Logs/CrashReporter/"), QStringLiteral("/Logs/DiagnosticReports")}) {
        for (const QString &library : libraries) {
            const QString path =
                library + folder +
                (folder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + app +
                QStringLiteral(".crash.log");
            // The fixed name is taken from the first library that yields a readable file, so the
            // user's log hides the local one.
            if (std::optional<QByteArray> bytes = readLogFile(path)) {
                append(path, *bytes);
                break;
            }
        }
        // Here there is no early stop: matching reports from both libraries are added.
        for (const QString &library : libraries) {
            QStringList found;
            QDirIterator it(library + folder, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QFileInfo info(it.next());
                const QString fileName = info.fileName();
                // The name must start with app, in either case of letters, and be at least 25
                // characters longer: for "Abc", 28 or more. The suffix after the last dot must be
                // "crash", so the "Abc.crash.log" read above is not taken twice.
                if (fileName.size() >= app.size() + 25 &&
                    fileName.startsWith(app, Qt::CaseInsensitive) &&
                    info.suffix() == QLatin1String("crash"))
                    found << info.filePath();
            }
            // QDirIterator promises no order, so sorting keeps the result the same from run to
            // run.
            found.sort();
            for (const QString &path : found)
                if (std::optional<QByteArray> bytes = readLogFile(path)) append(path, *bytes);
        }
    }
    // A log that was found but could not be read does not count, so the caller never gets an empty
    // log.
    return any ? std::optional<QByteArray>(log) : std::nullopt;
}

} // namespace JTBugReportFiles
