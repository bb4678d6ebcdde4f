#include "JTApp/JTMainQueue.h"

#include "JTApp/JTException.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>

namespace {

// Qt posts and takes events, and drops its last reference to one, under its
// own futex-based mutex and atomics, which ThreadSanitizer cannot see. So what
// one thread wrote into a function would look like a race with its call, or
// with its destruction, on another. Every thread that touches a parcel passes
// through this counter first and last: a hand-off the sanitizer follows.
std::atomic<uint64_t> handOffs{0};

void handOff() {
    handOffs.fetch_add(1, std::memory_order_acq_rel);
}

// A function on its way to the main thread.
class Parcel {
  public:
    explicit Parcel(std::function<void()> function) : function_(std::move(function)) { handOff(); }
    Parcel(Parcel &&other) noexcept : function_(std::move(other.function_)) { handOff(); }
    Parcel(const Parcel &) = delete;
    Parcel &operator=(const Parcel &) = delete;
    Parcel &operator=(Parcel &&) = delete;
    // Qt destroys the event on whichever thread lets go of it last.
    ~Parcel() { handOff(); }

    void operator()() {
        struct Turn {
            Turn() { handOff(); }
            ~Turn() { handOff(); }
        } turn;
        if (function_) function_();
    }

  private:
    std::function<void()> function_;
};

} // namespace

namespace JTMainQueue {

bool isMainThread() {
    QCoreApplication *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void async(std::function<void()> function) {
    QCoreApplication *app = QCoreApplication::instance();
    JT_ASSERT(app, QStringLiteral("No application object to run the main queue"));
    QMetaObject::invokeMethod(app, Parcel(std::move(function)), Qt::QueuedConnection);
}

void sync(const std::function<void()> &function) {
    if (isMainThread()) {
        function();
        return;
    }
    QCoreApplication *app = QCoreApplication::instance();
    JT_ASSERT(app, QStringLiteral("No application object to run the main queue"));
    // An exception is handed back to the waiting caller instead of unwinding
    // through the main event loop. Qt wakes the caller through its own
    // semaphore; the flag makes that hand-off one ThreadSanitizer sees too.
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    QMetaObject::invokeMethod(app, Parcel([&] {
                                  try {
                                      function();
                                  } catch (...) {
                                      failure = std::current_exception();
                                  }
                                  done.store(true, std::memory_order_release);
                              }),
                              Qt::BlockingQueuedConnection);
    if (!done.load(std::memory_order_acquire)) return;
    if (failure) std::rethrow_exception(failure);
}

void afterDelay(double seconds, std::function<void()> function) {
    const double ms = std::ceil(std::max(0.0, seconds) * 1000.0);
    QTimer::singleShot(static_cast<int>(std::min(ms, 2147483647.0)), std::move(function));
}

} // namespace JTMainQueue
