// Helpers shared by the object layer's tests: readable Qt values in
// failures, waits, recorders of assertion failures and log messages, a
// scoped environment variable, files and child processes.
#pragma once

#include "JTApp/JTException.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <ostream>

// Readable QStrings and QByteArrays in test failures.
void PrintTo(const QString &s, std::ostream *os);
void PrintTo(const QByteArray &b, std::ostream *os);

// Serves the main thread's event loop until the predicate holds or the
// timeout passes; answers the predicate.
bool runEventLoopUntil(const std::function<bool()> &predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Serves the event loop for a while.
void runEventLoopFor(std::chrono::milliseconds duration);

// Sleeps until the predicate holds or the timeout passes, without serving
// the event loop: for work that other threads finish; answers the predicate.
bool waitUntil(const std::function<bool()> &predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Records every assertion failure while it is alive.
class AssertionRecorder {
  public:
    AssertionRecorder();
    ~AssertionRecorder();
    AssertionRecorder(const AssertionRecorder &) = delete;
    AssertionRecorder &operator=(const AssertionRecorder &) = delete;
    QStringList recorded() const;

  private:
    JTAssertionHook previous_;
};

// Records every message logged through Qt while it is alive; starts empty.
class LogRecorder {
  public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;
    QStringList recorded() const;
    // How many messages are exactly the text.
    int count(const QString &text) const;
    // Whether a message holds the text.
    bool contains(const QString &text) const;
    // Waits (without serving the event loop) for a message holding the text,
    // as one logged by another thread.
    bool waitFor(const QString &text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    QtMessageHandler previous_ = nullptr;
};

// Sets an environment variable (unsets it for a null value) while it is
// alive; puts back what was there before.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char *name, const QByteArray &value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

  private:
    const char *name_;
    bool had_;
    QByteArray old_;
};

struct ProcessResult {
    int exitCode = -1; // -1 also for a program that did not start or crashed
    QByteArray out;
    QByteArray err;
};

// Runs a program with input on its standard input.
ProcessResult runProgram(const QString &program, const QStringList &arguments,
                         const QByteArray &input = {});

// Runs a Python program given as text with the input on its standard input.
ProcessResult runPython(const QString &script, const QByteArray &input = {});

// Writes a file, making its folder.
bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {});

// The file's bytes; empty for one that cannot be read.
QByteArray readFile(const QString &path);
