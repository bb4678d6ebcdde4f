/*
 * Checks on which thread a proxied call runs, whether the caller waits for it and what the caller
 * gets back. The tests wrap a Target in a proxy, send lambdas through forward or forwardOneway,
 * and then look at the names and thread ids that Target recorded. Calls queued for the main thread
 * run only while that thread serves its event loop, so the tests pump the loop before they join a
 * worker or look for the result.
 */
#include "JTApp/JTThreadProxy.h"

#include "JTApp/testing/JTTestSupport.h"

#include <QCoreApplication>
#include <QEvent>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// The proxied object: remembers where and when each call ran.
struct Target {
    // Guards both lists, since note can run on another thread while the test polls.
    std::mutex mutex;
    QStringList calls;
    std::vector<std::thread::id> threads;
    void note(const QString &call) {
        std::lock_guard lock(mutex);
        calls << call;
        threads.push_back(std::this_thread::get_id());
    }
    int twice(int x) {
        note(QStringLiteral("twice"));
        return 2 * x;
    }
    // Hands out a copy made under the lock, so the caller can look at it while further calls are
    // recorded.
    QStringList snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Set during static initialisation, before main, and so on the thread that later runs the tests.
const std::thread::id mainThread = std::this_thread::get_id();

TEST(JTThreadProxyTest, MainThreadProxyBlocksAndAnswers) {
    Target target;
    std::atomic<bool> done{false};
    int answer = 0;
    QStringList seenAfterReturn;
    std::thread worker([&] {
        auto proxy = ThreadProxy::mainThreadProxy(&target);
        EXPECT_EQ(proxy.kind(), JTThreadProxy<Target>::MainThread);
        answer = proxy.forward([](Target &t) { return t.twice(21); });
        proxy.forward([](Target &t) { t.note(QStringLiteral("void")); });
        // Taken without waiting: if forward returned before a void call had run, that entry could
        // be missing here.
        seenAfterReturn = target.snapshot(); // the calls already ran
        done = true;
    });
    // The loop has to be served before the join. Joining first would deadlock, as the worker
    // blocks until the main thread has run its calls.
    ASSERT_TRUE(runEventLoopUntil([&] { return done.load(); }));
    worker.join();
    // Plain variables written by the worker can be read here without a lock because the join came
    // first.
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(seenAfterReturn, (QStringList{"twice", "void"}));
    EXPECT_EQ(target.threads, (std::vector<std::thread::id>{mainThread, mainThread}));

    // From the main thread itself the call runs at once.
    EXPECT_EQ(ThreadProxy::mainThreadProxy(&target).forward([](Target &t) { return t.twice(2); }),
              4);
}

TEST(JTThreadProxyTest, OnewayCallsDoNotWait) {
    Target target;
    // The proxy is a temporary that is gone at the end of this statement, while its call is still
    // queued; the call must not depend on it.
    ThreadProxy::mainThreadProxy(&target).forwardOneway(
        [](Target &t) { t.note(QStringLiteral("oneway")); });
    EXPECT_TRUE(target.snapshot().isEmpty()); // queued, not run yet
    ASSERT_TRUE(runEventLoopUntil([&] { return target.snapshot().size() == 1; }));
    EXPECT_EQ(target.threads.front(), mainThread);
}

TEST(JTThreadProxyTest, NewThreadProxyRunsOnAFreshThread) {
    Target target;
    auto proxy = ThreadProxy::createThreadProxy(&target);
    std::promise<void> release;
    // Shared because the lambda captures the gate by copy, which a plain std::future does not
    // allow.
    std::shared_future<void> gate = release.get_future().share();
    // Does not wait: the call is still blocked when forward returns. A call
    // with a result answers a value-initialised one.
    const int answer = proxy.forward([gate](Target &t) {
        gate.wait();
        return t.twice(5);
    });
    // The real result, 10, is computed only after forward has returned, and it reaches nobody.
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(target.snapshot().isEmpty());
    // Until this point the call cannot get past the gate, so the empty snapshot above is certain
    // and not a matter of timing.
    release.set_value();
    ASSERT_TRUE(runEventLoopUntil([&] { return target.snapshot().size() == 1; }));
    EXPECT_NE(target.threads.front(), mainThread);
}

TEST(JTThreadProxyTest, SafeMainThreadProxyDefersVoidCallsOnly) {
    Target target;
    // Needs no lock: the lambdas the worker forwards also run on the main thread, so that thread
    // makes all the appends.
    QStringList log;
    std::atomic<bool> workerDone{false};
    int answer = 0;
    const QEvent::Type type = static_cast<QEvent::Type>(QEvent::User + 12);
    struct Handler : QObject {
        std::function<void()> run;
        QEvent::Type type;
        bool event(QEvent *e) override {
            // Reacts only to the type posted below and leaves other events to QObject.
            if (e->type() != type) return QObject::event(e);
            run();
            return true;
        }
    } handler;
    handler.type = type;
    // Runs in the middle of event delivery on the main thread, which is the situation the safe
    // proxy treats differently: the void call is held back until this event has finished.
    handler.run = [&] {
        log << "begin";
        std::thread worker([&] {
            auto proxy = ThreadProxy::safeMainThreadProxy(&target);
            proxy.forward([&](Target &t) {
                t.note(QStringLiteral("void"));
                log << "void call";
            });
            // A call with a result waits for the main thread, even mid-event.
            answer = proxy.forward([&](Target &t) {
                log << "result call";
                return t.twice(4);
            });
            workerDone = true;
        });
        // A nested loop inside the event. It lets the call with a result through, so the worker
        // can finish; joining without it would deadlock.
        EXPECT_TRUE(runEventLoopUntil([&] { return workerDone.load(); }));
        worker.join();
        log << "end";
    };
    QCoreApplication::postEvent(&handler, new QEvent(type));
    // The fourth entry comes from the deferred void call, which runs once the handler has
    // returned. It was sent first but is logged last.
    ASSERT_TRUE(runEventLoopUntil([&] { return log.size() == 4; }));
    EXPECT_EQ(answer, 8);
    EXPECT_EQ(log, (QStringList{"begin", "result call", "end", "void call"}));
    EXPECT_EQ(target.threads, (std::vector<std::thread::id>{mainThread, mainThread}));
}

TEST(JTThreadProxyTest, DelayedProxySendsOnceAfterTheDelay) {
    Target target;
    // The delay is in seconds, so this is 50 ms; the check below accepts 45 ms to allow for timer
    // granularity.
    auto proxy = ThreadProxy::delayedProxy(&target, 0.05);
    EXPECT_EQ(proxy.kind(), JTThreadProxy<Target>::Delayed);
    EXPECT_DOUBLE_EQ(proxy.delay(), 0.05);
    const auto start = std::chrono::steady_clock::now();
    proxy.forward([](Target &t) { t.note(QStringLiteral("delayed")); });
    EXPECT_TRUE(target.snapshot().isEmpty());
    ASSERT_TRUE(runEventLoopUntil([&] { return !target.snapshot().isEmpty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    // Serves the loop for longer than another full delay, so a timer that repeated would show up
    // as a second entry.
    runEventLoopFor(std::chrono::milliseconds(80));
    EXPECT_EQ(target.snapshot(), QStringList{"delayed"});
    EXPECT_EQ(target.threads.front(), mainThread);
}

} // namespace
