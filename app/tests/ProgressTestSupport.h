// What the progress and selection tests share: a main controller whose
// block-map calls are recorded with the thread that made them, whose disk
// controller is a real one that opens images of the test, and helpers to
// run the main thread until a condition holds.
#pragma once

#include "AppFixture.h"

#include "engine/testing/JobTestSupport.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace apptest {

// One call into the block map.
struct BlockMapCall {
    std::string name;
    uint64_t a = 0, b = 0;
    std::thread::id thread;
    bool operator==(const BlockMapCall &o) const { return name == o.name && a == o.a && b == o.b; }
};

// The window's controller answering the device opens for the images the
// test attached.
class ImageController : public QVMainController {
  public:
    std::map<QString, std::string> devices;
    std::optional<int> openFileDescriptorForDiskControllerWithNameForWriting(QVDiskController *,
                                                                             const QString &name,
                                                                             bool writing) override;
};

class BlockMapRecorder {
  public:
    // Connects every call of the controller's block map to this recorder.
    void attach(QVMainController &controller);
    std::vector<BlockMapCall> calls() const;
    std::vector<BlockMapCall> named(const std::string &name) const;
    void clear();
    bool showsBlocks = true;

  private:
    void add(const std::string &name, uint64_t a = 0, uint64_t b = 0);
    mutable std::mutex lock_;
    std::vector<BlockMapCall> calls_;
};

// Runs the main thread's events until the condition holds; false after
// the limit (thirty seconds unless told: it only ends a failing test).
inline bool runMainUntil(const std::function<bool()> &condition,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs what is queued for the main thread now.
inline void drainMain() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A controller made as at start-up, with a real disk controller (a job
// controller of the engine tests) that reports to it.
class ProgressFixture {
  public:
    ProgressFixture();
    ~ProgressFixture();

    engine_test::JobController &job() const { return *job_; }
    // Attaches the image and reads it with the real read job; the queued
    // messages are handled before it returns.
    QString readImage(const std::string &path);

    AppFolder folder;
    AppEnvironment env;
    std::unique_ptr<ImageController> controller;
    BlockMapRecorder blockMap;

  private:
    engine_test::JobController *job_ = nullptr;
    QString disk_;
};

} // namespace apptest
