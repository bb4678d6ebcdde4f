#include "JTApp/JTApplication.h"
#include "JTApp/JTMainQueue.h"

#include "JTApp/testing/JTTestSupport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

const QEvent::Type kTestEvent = static_cast<QEvent::Type>(QEvent::User + 11);

// Runs a handler for each test event it receives, the way a view runs its
// mouse-down code.
class Handler : public QObject {
  public:
    explicit Handler(std::function<void()> handler) : handler_(std::move(handler)) {}
    bool event(QEvent *e) override {
        if (e->type() != kTestEvent) return QObject::event(e);
        handler_();
        return true;
    }

  private:
    std::function<void()> handler_;
};

class Receiver : public QObject {
  public:
    void record(QString s) { log.append(s); }
    QStringList log;
};

TEST(JTApplicationTest, RequestFromWorkerWaitsForTheEventInProgress) {
    QStringList log;
    bool handled = false;
    Handler inner([&] {
        // A nested event whose handler asks too, from the main thread.
        log << "inner";
        JTApplication::sharedApplication()->safelyPerformOnMainThread([&] { log << "perform 2"; });
    });
    Handler outer([&] {
        log << "begin";
        EXPECT_TRUE(JTApplication::sharedApplication()->processingEvent());
        std::thread worker([&] {
            JTApplication::sharedApplication()->safelyPerformOnMainThread(
                [&] { log << "perform 1"; });
        });
        worker.join();
        // The handler spins the loop (as a modal loop would) and sends a
        // nested event: the requests are delivered, but must not run yet.
        runEventLoopFor(std::chrono::milliseconds(30));
        QEvent nested(kTestEvent);
        QCoreApplication::sendEvent(&inner, &nested);
        runEventLoopFor(std::chrono::milliseconds(30));
        log << "end";
        handled = true;
    });
    QCoreApplication::postEvent(&outer, new QEvent(kTestEvent));
    ASSERT_TRUE(runEventLoopUntil([&] { return log.size() == 5; }));
    EXPECT_TRUE(handled);
    EXPECT_EQ(log, (QStringList{"begin", "inner", "end", "perform 1", "perform 2"}));
    EXPECT_FALSE(JTApplication::sharedApplication()->processingEvent());
}

TEST(JTApplicationTest, RequestWithoutAnEventRunsWhenTheLoopServesIt) {
    std::atomic<bool> ran{false};
    bool onMain = false;
    std::thread worker([&] {
        JTApplication::sharedApplication()->safelyPerformOnMainThread([&] {
            onMain = JTMainQueue::isMainThread();
            ran = true;
        });
    });
    worker.join();
    EXPECT_FALSE(ran.load()); // never runs on the requesting thread
    ASSERT_TRUE(runEventLoopUntil([&] { return ran.load(); }));
    EXPECT_TRUE(onMain);
}

TEST(JTApplicationTest, SendEventRunsHeldRequestsInOrderAfterwards) {
    JTApplication *app = JTApplication::sharedApplication();
    QStringList log;
    app->sendEvent([&] {
        app->performOnMainThread([&] {
            log << "a";
            // Runs at once: no event is being dispatched any more.
            app->performOnMainThread([&] { log << "a2"; });
        });
        app->sendEvent([&] {
            log << "nested";
            app->performOnMainThread([&] { log << "b"; });
        });
        log << "dispatched";
    });
    EXPECT_EQ(log, (QStringList{"nested", "dispatched", "a", "a2", "b"}));
    // Outside of any event a request runs at once.
    app->performOnMainThread([&] { log << "now"; });
    EXPECT_EQ(log.last(), QStringLiteral("now"));
}

TEST(JTApplicationTest, ExceptionsOfEventsAndRequests) {
    JTApplication *app = JTApplication::sharedApplication();
    QStringList log;
    // The event's exception comes after the held requests ran.
    EXPECT_THROW(app->sendEvent([&] {
        app->performOnMainThread([&] { log << "held"; });
        throw std::runtime_error("handler failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(log, QStringList{"held"});
    EXPECT_FALSE(app->processingEvent());

    // A failing held request propagates and drops the rest of its batch.
    log.clear();
    EXPECT_THROW(app->sendEvent([&] {
        app->performOnMainThread([&] { log << "first"; });
        app->performOnMainThread([] { throw std::logic_error("request failed"); });
        app->performOnMainThread([&] { log << "dropped"; });
    }),
                 std::logic_error);
    EXPECT_EQ(log, QStringList{"first"});
    app->sendEvent([] {});
    EXPECT_EQ(log, QStringList{"first"});
}

TEST(JTApplicationTest, DelayedAndObjectRequests) {
    auto receiver = std::make_unique<Receiver>();
    // Timed from before the request: the delay runs from the call.
    const auto start = std::chrono::steady_clock::now();
    JTSafePerform::safelyPerformSelectorWithObjectAfterDelay(receiver.get(), &Receiver::record,
                                                             QStringLiteral("late"), 0.05);
    JTSafePerform::safelyPerformSelectorOnMainThreadWithObject(receiver.get(), &Receiver::record,
                                                               QStringLiteral("soon"));
    ASSERT_TRUE(runEventLoopUntil([&] { return receiver->log.size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(receiver->log, (QStringList{"soon", "late"}));
    runEventLoopFor(std::chrono::milliseconds(60));
    EXPECT_EQ(receiver->log.size(), 2); // once

    // A receiver that is gone by the time the request runs is skipped.
    std::thread worker([&] {
        JTSafePerform::safelyPerformSelectorOnMainThreadWithObject(
            receiver.get(), &Receiver::record, QStringLiteral("gone"));
    });
    worker.join();
    receiver.reset();
    runEventLoopFor(std::chrono::milliseconds(20));
}

} // namespace
