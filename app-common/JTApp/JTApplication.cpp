#include "JTApp/JTApplication.h"

#include "JTApp/JTException.h"
#include "JTApp/JTMainQueue.h"

#include <exception>

JTApplication *JTApplication::sharedApplication() {
    static JTApplication application;
    return &application;
}

void JTApplication::safelyPerformOnMainThread(Request request) {
    JTMainQueue::async([request = std::move(request)]() mutable {
        JTApplication::sharedApplication()->performOnMainThread(std::move(request));
    });
}

void JTApplication::safelyPerformAfterDelay(Request request, double seconds) {
    // The timer runs on the calling thread; the request itself always goes
    // through the main thread's queue.
    JTMainQueue::afterDelay(seconds, [request = std::move(request)]() mutable {
        JTApplication *app = JTApplication::sharedApplication();
        if (JTMainQueue::isMainThread())
            app->performOnMainThread(std::move(request));
        else
            app->safelyPerformOnMainThread(std::move(request));
    });
}

void JTApplication::performOnMainThread(Request request) {
    JT_ASSERT(JTMainQueue::isMainThread(),
              QStringLiteral("performOnMainThread called off the main thread"));
    if (processingEvent_)
        performQueue_.push_back(std::move(request));
    else
        request();
}

void JTApplication::sendEvent(const std::function<void()> &dispatch) {
    if (processingEvent_) {
        dispatch();
        return;
    }
    processingEvent_ = true;
    std::exception_ptr failure;
    try {
        dispatch();
    } catch (...) {
        failure = std::current_exception();
    }
    processingEvent_ = false;
    // Requests queued by a deferred request run at once now; one that throws
    // drops the rest of this batch.
    std::vector<Request> queue;
    queue.swap(performQueue_);
    for (Request &request : queue) performOnMainThread(std::move(request));
    if (failure) std::rethrow_exception(failure);
}
