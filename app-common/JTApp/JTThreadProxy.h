// Proxies that forward calls on an object to another thread: the main thread
// (waiting for the result), a new detached thread, the main thread after any
// event being dispatched, or the calling thread's event loop after a delay.
// A call is a callable taking the object: proxy.forward([](T &t) { ... }).
#pragma once

#include "JTApp/JTApplication.h"
#include "JTApp/JTMainQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace JTThreadProxyDetail {
// Detaches a new thread that runs the function.
void detachThread(std::function<void()> function);
} // namespace JTThreadProxyDetail

template <class T> class JTThreadProxy {
  public:
    enum Kind : std::uint32_t { MainThread = 0, NewThread = 1, SafeMainThread = 2, Delayed = 3 };

    static JTThreadProxy proxyWithObject(T *object, Kind kind) {
        return JTThreadProxy(object, kind, 0);
    }
    static JTThreadProxy delayedProxyWithObject(T *object, double delay) {
        return JTThreadProxy(object, Delayed, delay);
    }

    T *object() const { return object_; }
    Kind kind() const { return kind_; }
    double delay() const { return delay_; }

    // Forwards the call by kind. Main thread: runs there and waits for it.
    // New thread, delayed: does not wait. Safe main thread: a call without a
    // result is deferred past any event being dispatched, without waiting;
    // one with a result goes as to the main thread. When the caller does not
    // wait, a call with a result answers a value-initialised result.
    // The callable and what it captures are copied for calls that do not wait.
    template <class F> auto forward(F call) const -> std::invoke_result_t<F, T &> {
        using R = std::invoke_result_t<F, T &>;
        T *object = object_;
        switch (kind_) {
        case MainThread:
            return onMainThread(call);
        case NewThread:
            JTThreadProxyDetail::detachThread([object, call]() mutable { (void)call(*object); });
            break;
        case SafeMainThread:
            if constexpr (std::is_void_v<R>) {
                JTApplication::sharedApplication()->safelyPerformOnMainThread(
                    [object, call]() mutable { call(*object); });
                return;
            } else {
                return onMainThread(call);
            }
        case Delayed:
            JTMainQueue::afterDelay(delay_, [object, call]() mutable { (void)call(*object); });
            break;
        }
        if constexpr (!std::is_void_v<R>) return R{};
    }

    // For calls declared one-way: the main-thread kind does not wait; the
    // other kinds forward as forward() does.
    template <class F> void forwardOneway(F call) const {
        if (kind_ == MainThread) {
            T *object = object_;
            JTMainQueue::async([object, call]() mutable { (void)call(*object); });
            return;
        }
        (void)forward(std::move(call));
    }

  private:
    JTThreadProxy(T *object, Kind kind, double delay)
        : object_(object), kind_(kind), delay_(delay) {}

    template <class F> auto onMainThread(F &call) const -> std::invoke_result_t<F, T &> {
        using R = std::invoke_result_t<F, T &>;
        T *object = object_;
        if constexpr (std::is_void_v<R>) {
            JTMainQueue::sync([&] { call(*object); });
        } else {
            std::optional<R> result;
            JTMainQueue::sync([&] { result.emplace(call(*object)); });
            return std::move(*result);
        }
    }

    T *object_; // not owned
    Kind kind_;
    double delay_;
};

// Proxies of any object, by kind.
namespace ThreadProxy {

template <class T> JTThreadProxy<T> mainThreadProxy(T *object) {
    return JTThreadProxy<T>::proxyWithObject(object, JTThreadProxy<T>::MainThread);
}
template <class T> JTThreadProxy<T> createThreadProxy(T *object) {
    return JTThreadProxy<T>::proxyWithObject(object, JTThreadProxy<T>::NewThread);
}
template <class T> JTThreadProxy<T> safeMainThreadProxy(T *object) {
    return JTThreadProxy<T>::proxyWithObject(object, JTThreadProxy<T>::SafeMainThread);
}
template <class T> JTThreadProxy<T> delayedProxy(T *object, double seconds) {
    return JTThreadProxy<T>::delayedProxyWithObject(object, seconds);
}

} // namespace ThreadProxy
