/*
 * Gives the tests waits with a time limit, recorders, and helpers for files and child processes.
 * Both predicate waits share one polling loop and differ in whether Qt events are served between
 * checks. The recorders install a plain function as hook or message handler, which appends to a
 * list shared by the whole process under a mutex; readers work on a copy of that list. A recorder
 * puts the previous hook or handler back when it ends and empties its list.
 */
#include "JTTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <mutex>
#include <thread>

// GoogleTest finds PrintTo through the namespace of the argument's type, so these two stay outside
// the unnamed namespace below.
void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

void PrintTo(const QByteArray &b, std::ostream *os) {
    *os << '"' << b.toStdString() << '"';
}

namespace {

// The predicate is checked before the clock, so one that already holds succeeds even with a zero
// timeout, and one that came true during the last sleep still counts.
bool poll(const std::function<bool()> &predicate, std::chrono::milliseconds timeout,
          bool serveEvents) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (serveEvents) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents returns at once when nothing is pending; the sleep keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(serveEvents ? 1 : 5));
    }
    return true;
}

// What the recorders collect: hooks and handlers are plain functions, and the
// messages may come from any thread.
struct Recorded {
    std::mutex mutex;
    QStringList messages;

    void clear() {
        std::lock_guard lock(mutex);
        messages.clear();
    }
    void append(const QString &message) {
        std::lock_guard lock(mutex);
        messages.append(message);
    }
    // Returns a copy made under the lock, so callers can go through it while other threads append.
    QStringList snapshot() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// Built on first use, which C++ makes once even if several threads arrive together.
Recorded &assertions() {
    static Recorded recorded;
    return recorded;
}

Recorded &logged() {
    static Recorded recorded;
    return recorded;
}

void assertionHook(const QString &description, const char *, const char *, int) {
    assertions().append(description);
}

// Records the text only. The type is dropped and nothing is passed on to the previous handler, so
// messages do not appear elsewhere meanwhile.
void logHandler(QtMsgType, const QMessageLogContext &, const QString &message) {
    logged().append(message);
}

} // namespace

bool runEventLoopUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout) {
    return poll(predicate, timeout, true);
}

void runEventLoopFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool waitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout) {
    return poll(predicate, timeout, false);
}

AssertionRecorder::AssertionRecorder() : previous_(JTSetAssertionHook(&assertionHook)) {}

// The previous hook goes back first, so a failure reported after the clearing does not land in the
// list for the next recorder.
AssertionRecorder::~AssertionRecorder() {
    JTSetAssertionHook(previous_);
    assertions().clear();
}

QStringList AssertionRecorder::recorded() const {
    return assertions().snapshot();
}

// Clears before installing the handler; the other way round could lose a message logged in
// between.
LogRecorder::LogRecorder() {
    logged().clear();
    previous_ = qInstallMessageHandler(&logHandler);
}

LogRecorder::~LogRecorder() {
    qInstallMessageHandler(previous_);
    logged().clear();
}

QStringList LogRecorder::recorded() const {
    return logged().snapshot();
}

int LogRecorder::count(const QString &text) const {
    int n = 0;
    for (const QString &line : recorded()) n += line == text;
    return n;
}

bool LogRecorder::contains(const QString &text) const {
    for (const QString &line : recorded())
        if (line.contains(text)) return true;
    return false;
}

// Each check searches a fresh copy of the list. A message that only a queued event of the waiting
// thread would log cannot arrive here.
bool LogRecorder::waitFor(const QString &text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return contains(text); }, timeout);
}

// The old state is read before the change. had_ is needed because qgetenv gives an empty value
// both for an unset variable and for an empty one. Only the name's pointer is kept, so the string
// must outlive the object.
ScopedEnvironment::ScopedEnvironment(const char *name, const QByteArray &value)
    : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (had_)
        qputenv(name_, old_);
    else
        qunsetenv(name_);
}

ProcessResult runProgram(const QString &program, const QStringList &arguments,
                         const QByteArray &input) {
    QProcess process;
    process.start(program, arguments);
    ProcessResult result;
    // A program that does not start within 10 seconds leaves exitCode at -1, with the reason in
    // err.
    if (!process.waitForStarted(10000)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    process.write(input);
    // Gives the program the end of its input; one that reads until then would otherwise wait on.
    process.closeWriteChannel();
    process.waitForFinished(60000);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The script goes in as an argument, which leaves standard input free for the data.
ProcessResult runPython(const QString &script, const QByteArray &input) {
    return runProgram(QStringLiteral("python3"), {QStringLiteral("-c"), script}, input);
}

bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    if (file.write(bytes) != bytes.size()) return false;
    file.close();
    // Comes after the writing, so that even read-only permissions can be asked for. With none
    // given, the file keeps those it has.
    if (permissions) file.setPermissions(permissions);
    return true;
}

// A missing file and an empty one give the same result; callers that must tell them apart need
// another check.
QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}
