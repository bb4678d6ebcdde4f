// Safe main-thread performs. Any thread may ask for work to run on the main
// thread; while the main thread is dispatching an event the request is held
// back and run right after that event returns, so requests never run in the
// middle of the handling of an event, even when the handler spins a nested
// event loop.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <type_traits>
#include <vector>

class JTApplication {
  public:
    using Request = std::function<void()>;

    // The one dispatcher of the main thread.
    static JTApplication *sharedApplication();

    // From any thread: has performOnMainThread run with the request on the
    // main thread, without waiting.
    void safelyPerformOnMainThread(Request request);
    // The same after the delay, timed on the calling thread's event loop.
    void safelyPerformAfterDelay(Request request, double seconds);

    // Main thread: runs the request at once unless an event is being
    // dispatched, otherwise queues it for the end of that event.
    void performOnMainThread(Request request);

    // Main thread: dispatches one event. A nested call dispatches at once;
    // the outermost one runs the held-back requests in order afterwards and
    // then rethrows any exception of the dispatch.
    void sendEvent(const std::function<void()> &dispatch);

    bool processingEvent() const { return processingEvent_; }

  private:
    bool processingEvent_ = false;
    std::vector<Request> performQueue_;
};

// The Qt application classes route every event through
// JTApplication::sendEvent; use JTCoreApplication (or this template over
// QApplication) as the process's application object.
template <class Base> class JTSafeDispatchApplication : public Base {
  public:
    using Base::Base;

    bool notify(QObject *receiver, QEvent *event) override {
        // Events of other threads' loops are not the main thread's business.
        if (QThread::currentThread() != this->thread()) return Base::notify(receiver, event);
        bool result = false;
        try {
            JTApplication::sharedApplication()->sendEvent(
                [&] { result = Base::notify(receiver, event); });
        } catch (const std::exception &e) {
            // Unwinding through Qt's event loop is not supported: report and
            // carry on with the next event.
            qCritical("Exception while dispatching an event: %s", e.what());
        } catch (...) {
            qCritical("Unknown exception while dispatching an event");
        }
        return result;
    }
};

using JTCoreApplication = JTSafeDispatchApplication<QCoreApplication>;

namespace JTSafePerform {

// [receiver selector:object] on the main thread, deferred past any event
// being dispatched; a QObject receiver that is gone by then is skipped.
template <class T, class Method, class Arg>
void safelyPerformSelectorOnMainThreadWithObject(T *receiver, Method selector, Arg object) {
    if constexpr (std::is_base_of_v<QObject, T>) {
        QPointer<T> guard(receiver);
        JTApplication::sharedApplication()->safelyPerformOnMainThread([guard, selector, object] {
            if (guard) (guard.data()->*selector)(object);
        });
    } else {
        JTApplication::sharedApplication()->safelyPerformOnMainThread(
            [receiver, selector, object] { (receiver->*selector)(object); });
    }
}

template <class T, class Method, class Arg>
void safelyPerformSelectorWithObjectAfterDelay(T *receiver, Method selector, Arg object,
                                               double seconds) {
    if constexpr (std::is_base_of_v<QObject, T>) {
        QPointer<T> guard(receiver);
        JTApplication::sharedApplication()->safelyPerformAfterDelay(
            [guard, selector, object] {
                if (guard) (guard.data()->*selector)(object);
            },
            seconds);
    } else {
        JTApplication::sharedApplication()->safelyPerformAfterDelay(
            [receiver, selector, object] { (receiver->*selector)(object); }, seconds);
    }
}

} // namespace JTSafePerform
