#include "JTApp/JTMainQueue.h"

#include "JTApp/JTException.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <cmath>
#include <exception>

namespace JTMainQueue {

bool isMainThread() {
    QCoreApplication *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void async(std::function<void()> function) {
    QCoreApplication *app = QCoreApplication::instance();
    JT_ASSERT(app, QStringLiteral("No application object to run the main queue"));
    QMetaObject::invokeMethod(app, std::move(function), Qt::QueuedConnection);
}

void sync(const std::function<void()> &function) {
    if (isMainThread()) {
        function();
        return;
    }
    QCoreApplication *app = QCoreApplication::instance();
    JT_ASSERT(app, QStringLiteral("No application object to run the main queue"));
    // An exception is handed back to the waiting caller instead of unwinding
    // through the main event loop.
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                function();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure) std::rethrow_exception(failure);
}

void afterDelay(double seconds, std::function<void()> function) {
    const double ms = std::ceil(std::max(0.0, seconds) * 1000.0);
    QTimer::singleShot(static_cast<int>(std::min(ms, 2147483647.0)), std::move(function));
}

} // namespace JTMainQueue
