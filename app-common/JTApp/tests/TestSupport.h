// Helpers shared by the framework tests.
#pragma once

#include "JTApp/JTException.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

// Readable QStrings in test failures.
inline void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

// Serves the main thread's event loop until the predicate holds or the
// timeout passes; answers the predicate.
inline bool runEventLoopUntil(const std::function<bool()> &predicate,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Serves the event loop for a while.
inline void runEventLoopFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Records every assertion failure while it is alive.
class AssertionRecorder {
  public:
    AssertionRecorder() { previous_ = JTSetAssertionHook(&AssertionRecorder::hook); }
    ~AssertionRecorder() {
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
