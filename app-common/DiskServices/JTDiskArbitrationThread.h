// The "Disk Arbitration" thread: a Qt event loop on which every callback of
// the layer's sessions runs, in the order posted. It holds the layer's global
// lock while it works: the lock is released just before the event dispatcher
// sleeps (aboutToBlock) and taken again as it wakes (awake), and taken before
// any posted work runs, whichever dispatcher Qt chose.
#pragma once

#include "platform/diskarb/diskarb.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class JTGlobalLock;
class QAbstractEventDispatcher;
class QThread;

class JTDiskArbitrationThread : public diskarb::Dispatcher {
  public:
    explicit JTDiskArbitrationThread(JTGlobalLock &globalLock);
    ~JTDiskArbitrationThread() override;
    [[nodiscard]] bool post(std::function<void()> work) override;
    [[nodiscard]] bool is_current() const override;
    // Ends the loop after the work already posted; the layer's thread never
    // ends, but a test's may.
    void stop();

  private:
    // What the thread uses, shared with it. The work queue is ours (guarded by
    // a mutex of ours): the event dispatcher only wakes the loop.
    struct State {
        std::mutex lock;
        std::deque<std::function<void()>> queue;
        bool stopping = false;
        QAbstractEventDispatcher *dispatcher = nullptr; // under lock; null once ended
        std::atomic<std::thread::id> id{};
        JTGlobalLock *global = nullptr;
        bool held = false; // touched by the thread only
    };
    static void run(const std::shared_ptr<State> &state);
    std::shared_ptr<State> state_;
    QThread *thread_ = nullptr;
};
