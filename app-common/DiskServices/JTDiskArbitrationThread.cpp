#include "DiskServices/JTDiskArbitrationThread.h"

#include "DiskServices/JTDiskArbitration.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QThread>

#include <pthread.h>

JTDiskArbitrationThread::JTDiskArbitrationThread(JTGlobalLock &globalLock)
    : state_(std::make_shared<State>()) {
    state_->global = &globalLock;
    thread_ = QThread::create([s = state_] { run(s); });
    thread_->setObjectName(QStringLiteral("Disk Arbitration"));
    thread_->start();
}

JTDiskArbitrationThread::~JTDiskArbitrationThread() {
    stop();
}

void JTDiskArbitrationThread::stop() {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->stopping = true;
        if (state_->dispatcher) state_->dispatcher->wakeUp();
    }
    if (!thread_) return;
    if (is_current()) return; // stopped from its own work: it ends after it
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
}

bool JTDiskArbitrationThread::post(std::function<void()> work) {
    std::lock_guard<std::mutex> g(state_->lock);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(work));
    // Before the loop first runs there is nothing to wake: it looks at the
    // queue before it first sleeps.
    if (state_->dispatcher) state_->dispatcher->wakeUp();
    return true;
}

bool JTDiskArbitrationThread::is_current() const {
    return state_->id.load() == std::this_thread::get_id();
}

void JTDiskArbitrationThread::run(const std::shared_ptr<State> &state) {
    State &s = *state;
    s.id = std::this_thread::get_id();
    // Linux keeps the first 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), "Disk Arbitratio");
    QAbstractEventDispatcher *dispatcher = QThread::currentThread()->eventDispatcher();
    auto take = [&s] {
        if (s.held) return;
        s.global->lock();
        s.held = true;
    };
    auto release = [&s] {
        if (!s.held) return;
        s.held = false;
        s.global->unlock();
    };
    auto toBlock = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, release);
    auto awake = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, take);
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.dispatcher = dispatcher;
    }
    for (;;) {
        // Some dispatchers deliver what woke them before they say "awake".
        take();
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> g(s.lock);
            if (s.queue.empty() && s.stopping) break;
            if (!s.queue.empty()) {
                work = std::move(s.queue.front());
                s.queue.pop_front();
            }
        }
        if (work) {
            work();
            // Freed before anything else: dropping what the work held may be
            // the last reference to something that posts here.
            work = nullptr;
            continue;
        }
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    }
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.dispatcher = nullptr;
    }
    QObject::disconnect(toBlock);
    QObject::disconnect(awake);
    release();
    qWarning("Disk Arbitration thread terminated!");
}
