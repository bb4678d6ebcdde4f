// Sending standard output and error to the log, in a child program with its
// own home folder.
#include "JTApp/testing/JTTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Only HOME differs from the test's own environment. If the child does not finish within 60
// seconds, the result comes back as it was constructed, without exit code or output filled in.
ProcessResult runChild(const QString &home) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(REDIRECT_LOGS_CHILD), {QStringLiteral("Korvane.log")});
    ProcessResult r;
    if (!process.waitForFinished(60000)) return r;
    r.exitCode = process.exitCode();
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    return r;
}

// The mask drops the file type and keeps the permission and special bits. A path that cannot be
// examined gives 0, which matches neither mode expected below.
mode_t modeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RedirectLogs, BothStreamsLandInTheLogAndAppend) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString log = home.filePath("Library/Logs/Veltrane/Korvane.log");
    // Both runs share one home: the first has to create the folders and the log, the second must
    // append to it.
    for (int run = 1; run <= 2; ++run) {
        const ProcessResult r = runChild(home.path());
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // Nothing may leak to the parent, as both streams belong to the log by then.
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.isEmpty());
    }
    const QByteArray once =
        "to standard output\nto standard error\nlog path " + QFile::encodeName(log) + "\n";
    // A log that was truncated on opening would hold the text just once.
    EXPECT_EQ(readFile(log), once + once);
    EXPECT_EQ(modeOf(home.filePath("Library/Logs/Veltrane")), 0755u);
    EXPECT_EQ(modeOf(log), 0644u);
}

TEST(RedirectLogs, Failures) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // "Logs/Veltrane" is a file: the log cannot be opened (ENOTDIR).
    ASSERT_TRUE(writeFile(home.filePath("Library/Logs/Veltrane"), "in the way"));
    ProcessResult r = runChild(home.path());
    EXPECT_EQ(r.exitCode, 1);
    // The message still arrives on the child's real standard error, because the log it would have
    // gone to could not be opened.
    EXPECT_EQ(r.err, "unable to create log file - 20\n");
    // No home, or a home that is not a folder.
    for (const QString &badHome : {QString(""), home.filePath("Library/Logs/Veltrane")}) {
        // Both homes fail before the log is tried, hence the other message. The second one reuses
        // the file written above as its home.
        r = runChild(badHome);
        EXPECT_EQ(r.exitCode, 1) << badHome.toStdString();
        EXPECT_EQ(r.err, "unable to obtain library URL");
    }
}

} // namespace
