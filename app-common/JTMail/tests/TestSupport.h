// Helpers shared by the mail tests.
#pragma once

#include "JTApp/JTException.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <mutex>
#include <ostream>

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the global
// namespace where QString is declared. Failed comparisons then show quoted text.
inline void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray &b, std::ostream *os) {
    *os << '"' << b.toStdString() << '"';
}

// Records every message logged through Qt while it is alive.
class LogRecorder {
  public:
    // Qt takes a plain function pointer with no context argument, so the handler and the list it
    // fills are static and shared by every recorder. The handler that was active is kept for the
    // destructor and gets no messages meanwhile.
    LogRecorder() { previous_ = qInstallMessageHandler(&LogRecorder::handler); }
    ~LogRecorder() {
        // The old handler goes back before the list is cleared. In the other order a message from
        // another thread could arrive after the clearing and turn up in the next recorder.
        qInstallMessageHandler(previous_);
        std::lock_guard lock(mutex());
        lines().clear();
    }
    QStringList recorded() const {
        // The returned copy is made before the lock is released, so callers can walk it while
        // other threads go on logging.
        std::lock_guard lock(mutex());
        return lines();
    }
    int count(const QString &text) const {
        int n = 0;
        // A line counts when it equals the text exactly; each comparison adds 0 or 1.
        for (const QString &line : recorded()) n += line == text;
        return n;
    }

  private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static QStringList &lines() {
        static QStringList l;
        return l;
    }
    // Qt may call this from whichever thread logs, hence the lock. The message type is dropped, so
    // a warning and a debug line look the same to a test.
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message) {
        std::lock_guard lock(mutex());
        lines().append(message);
    }
    QtMessageHandler previous_ = nullptr;
};

// Records assertion failures while it is alive.
class AssertionRecorder {
  public:
    AssertionRecorder() { previous_ = JTSetAssertionHook(&AssertionRecorder::hook); }
    ~AssertionRecorder() {
        // Same order as in LogRecorder: unhook first, then empty the shared list.
        JTSetAssertionHook(previous_);
        std::lock_guard lock(mutex());
        messages().clear();
    }
    QStringList recorded() const {
        std::lock_guard lock(mutex());
        return messages();
    }

  private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static QStringList &messages() {
        static QStringList list;
        return list;
    }
    static void hook(const QString &description, const char *, const char *, int) {
        std::lock_guard lock(mutex());
        messages().append(description);
    }
    JTAssertionHook previous_;
};

struct ProcessResult {
    // Stays -1 when the program could not be started; a crash gives -1 too.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program with input on its standard input.
inline ProcessResult runProgram(const QString &program, const QStringList &arguments,
                                const QByteArray &input = {}) {
    QProcess process;
    process.start(program, arguments);
    ProcessResult result;
    // On a failed start the reason goes into err, so a test that prints err with its exit code
    // check shows why.
    if (!process.waitForStarted(10000)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    process.write(input);
    // Ends the program's standard input once the written bytes are out. Programs that read to the
    // end of their input would otherwise keep waiting.
    process.closeWriteChannel();
    process.waitForFinished(60000);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Runs a Python program given as text with the input on its standard input.
inline ProcessResult runPython(const QString &script, const QByteArray &input = {}) {
    // The script travels as an argument, which leaves standard input free for the data.
    return runProgram(QStringLiteral("python3"), {QStringLiteral("-c"), script}, input);
}

// Writes a file, making its folder.
inline bool writeFile(const QString &path, const QByteArray &bytes,
                      QFile::Permissions permissions = {}) {
    // A folder that cannot be made shows up as the failed open below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    if (file.write(bytes) != bytes.size()) return false;
    file.close();
    // An empty set leaves the permissions the file was created with.
    if (permissions) file.setPermissions(permissions);
    return true;
}

inline QByteArray readFile(const QString &path) {
    QFile file(path);
    // An unreadable file and an empty one give the same result, so compare with contents that are
    // not empty.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}
