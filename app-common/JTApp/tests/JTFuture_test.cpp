/*
 * Pins down how futures resolve: a value can be set once, delegates registered before that are
 * told in order, late ones are told on registration, and blocked readers wake up. The tests create
 * futures through their static factories, resolve them with setValue or setError on the same or
 * another thread, and read the outcome through delegates, valid(), value() or error(). Later tests
 * chain futures, so that one takes its value from another or a compound settles from its children.
 */
#include "JTApp/JTFuture.h"

#include "JTApp/testing/JTTestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

// Counts the calls it gets and remembers the value at the time.
class RecordingDelegate : public JTFutureDelegate {
  public:
    void didResolveFuture(JTFuture *future) override {
        ++calls;
        last = future;
        // Read inside the callback, so the tests can also show that the value is already stored by
        // the time delegates are told.
        seen = future->primitiveValue();
    }
    int calls = 0;
    JTFuture *last = nullptr;
    QVariant seen;
};

TEST(JTFutureTest, DelegatesAreToldExactlyOnceInOrder) {
    auto future = JTValueFuture::future();
    std::vector<int> order;
    // Appends to a vector shared by the three instances, which makes the order between delegates
    // visible; separate call counters could not show it.
    struct Ordered : JTFutureDelegate {
        std::vector<int> *order;
        int id;
        void didResolveFuture(JTFuture *) override { order->push_back(id); }
    } first, second, removed;
    // The callback follows this pointer without a check, so it has to be set before the future
    // resolves.
    first.order = second.order = removed.order = &order;
    first.id = 1, second.id = 2, removed.id = 3;
    future->addDelegate(&first);
    // Sits between the two that stay, so taking it out must leave the order of its neighbours
    // intact: 1, 2.
    future->addDelegate(&removed);
    future->addDelegate(&second);
    future->removeDelegate(&removed);
    EXPECT_FALSE(future->valid());

    future->setValue(QStringLiteral("x"));
    EXPECT_TRUE(future->valid());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Added after resolution: told at once, once; removing is a no-op.
    RecordingDelegate late;
    future->addDelegate(&late);
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(late.last, future.get());
    EXPECT_EQ(late.seen, QVariant(QStringLiteral("x")));
    future->removeDelegate(&late);
    // The late registration told only the newcomer; the earlier delegates got no second call.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(late.calls, 1);
}

TEST(JTFutureTest, SettingTwiceIsReported) {
    // Has to exist before the failing call, because its hook collects messages only while it is
    // alive.
    AssertionRecorder recorder;
    auto future = JTValueFuture::future();
    RecordingDelegate delegate;
    future->addDelegate(&delegate);
    future->setValue(1);
    // The second set is refused without side effects: the value stays 1 and the delegate count
    // stays at 1.
    EXPECT_THROW(future->setValue(2), JTAssertionFailure);
    EXPECT_EQ(recorder.recorded(), QStringList{QStringLiteral("Cannot set futures twice!")});
    EXPECT_EQ(future->value(), QVariant(1));
    EXPECT_EQ(delegate.calls, 1);
}

TEST(JTFutureTest, WaitBlocksUntilAnotherThreadResolves) {
    auto future = JTValueFuture::future();
    // Captures the future by copy, so the thread holds a reference of its own while it sleeps.
    std::thread resolver([future] {
        // Gives the main thread time to block in value() first. The result is the same if it does
        // not, but then the wake-up path is not exercised.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        future->setValue(QStringLiteral("done"));
    });
    EXPECT_EQ(future->value(), QVariant(QStringLiteral("done")));
    resolver.join();

    // A valid future answers at once, even with a deadline in the past.
    future->waitUntilDate(QDateTime::currentDateTimeUtc().addSecs(-10));
    EXPECT_EQ(future->value(), QVariant(QStringLiteral("done")));
}

TEST(JTFutureTest, WaitUntilDateReturnsAtTheDeadline) {
    auto future = JTValueFuture::future();
    const auto start = std::chrono::steady_clock::now();
    future->waitUntilDate(QDateTime::currentDateTimeUtc().addMSecs(50));
    // The deadline is wall-clock time and this check uses the steady clock, so 50 ms is tested
    // with 10 ms of slack. There is no upper bound, since a loaded machine may wake the thread
    // late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    // Running into the deadline leaves the future unresolved, so the setValue below still counts
    // as the first one and raises no assertion.
    EXPECT_FALSE(future->valid());
    // The synchronizer went away with the wait: resolving now tells nobody stale.
    future->setValue(3);
    EXPECT_EQ(future->value(), QVariant(3));
}

TEST(JTFutureTest, ManyWaitersAllWake) {
    // Repeated because the interleaving differs between rounds: a waiter may reach value() before
    // or after the value is set.
    for (int round = 0; round < 20; ++round) {
        auto future = JTValueFuture::future();
        std::vector<std::thread> waiters;
        std::atomic<int> woke{0};
        for (int i = 0; i < 4; ++i)
            waiters.emplace_back([&] {
                // The references to future, round and woke stay good because the four threads are
                // joined before the iteration ends. The counter is atomic since the waiters
                // increment it concurrently.
                if (future->value() == QVariant(round)) ++woke;
            });
        // Nothing lines this up with the waiters. Those already blocked must be woken, and those
        // that arrive later must find the value at once.
        future->setValue(round);
        for (auto &t : waiters) t.join();
        EXPECT_EQ(woke.load(), 4);
    }
}

TEST(JTFutureTest, TakesTheValueOfAnotherFuture) {
    auto target = JTValueFuture::future();
    auto first = JTValueFuture::future();
    auto second = JTValueFuture::future();
    RecordingDelegate delegate;
    target->addDelegate(&delegate);

    target->takeValueFrom(first);
    target->takeValueFrom(first); // the same again changes nothing
    // Moving to another source detaches the target from the first one. Otherwise "stale" would
    // resolve it and "fresh" would then be a second set.
    target->takeValueFrom(second);
    first->setValue(QStringLiteral("stale")); // no longer observed
    EXPECT_FALSE(target->valid());
    second->setValue(QStringLiteral("fresh"));
    EXPECT_EQ(target->value(), QVariant(QStringLiteral("fresh")));
    EXPECT_EQ(delegate.calls, 1);

    // Already resolved source: taken at once. A target with a value keeps it.
    auto resolved = JTValueFuture::future();
    resolved->setValue(5);
    auto late = JTValueFuture::future();
    late->takeValueFrom(resolved);
    EXPECT_EQ(late->value(), QVariant(5));
    auto own = JTValueFuture::future();
    own->setValue(1);
    auto source = JTValueFuture::future();
    // The target already holds 1, so the later 2 is dropped quietly: it neither overwrites the
    // value nor raises the set-twice failure.
    own->takeValueFrom(source);
    source->setValue(2);
    EXPECT_EQ(own->value(), QVariant(1));
}

TEST(JTFutureTest, ObserverGoneBeforeResolutionIsNotCalled) {
    auto source = JTValueFuture::future();
    {
        // Leaving this block drops the test's references to both observers while the source is
        // still unresolved and lives on.
        auto target = JTValueFuture::future();
        target->takeValueFrom(source);
        auto compound = JTCompoundFuture::futureWithChildren({source});
    }
    source->setValue(1); // would touch freed observers if they stayed registered
    EXPECT_TRUE(source->valid());
}

TEST(JTFutureTest, CompoundResolvesWithTheFirstValue) {
    auto a = JTValueFuture::future(), b = JTValueFuture::future(), c = JTValueFuture::future();
    auto compound = JTCompoundFuture::futureWithChildren({a, b, c});
    RecordingDelegate delegate;
    compound->addDelegate(&delegate);
    // An invalid QVariant resolves the child but counts as no value, so the compound goes on
    // waiting for the others.
    a->setValue(QVariant());
    EXPECT_FALSE(compound->valid());
    b->setValue(QStringLiteral("x"));
    EXPECT_TRUE(compound->valid());
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(delegate.seen, QVariant(QStringLiteral("x")));
    c->setValue(QVariant()); // later children are ignored
    EXPECT_EQ(compound->value(), QVariant(QStringLiteral("x")));
    EXPECT_EQ(delegate.calls, 1);
}

TEST(JTFutureTest, CompoundOfNullsResolvesAfterTheLast) {
    auto a = JTValueFuture::future(), b = JTValueFuture::future();
    b->setValue(QVariant()); // resolved before the compound exists
    auto compound = JTCompoundFuture::futureWithChildren({a, b});
    // The child that was resolved beforehand already counts as done, but a is still open.
    EXPECT_FALSE(compound->valid());
    RecordingDelegate delegate;
    compound->addDelegate(&delegate);
    a->setValue(QVariant());
    EXPECT_TRUE(compound->valid());
    EXPECT_EQ(delegate.calls, 1);
    // Two meanings of valid meet here: the compound is resolved, while the QVariant it holds is
    // empty because no child gave a value.
    EXPECT_FALSE(compound->value().isValid());

    // Nothing to wait for: resolved from the start, late observers still told.
    auto empty = JTCompoundFuture::futureWithChildren({});
    EXPECT_TRUE(empty->valid());
    RecordingDelegate emptyDelegate;
    empty->addDelegate(&emptyDelegate);
    EXPECT_EQ(emptyDelegate.calls, 1);
}

TEST(JTFutureTest, CompoundAcrossThreads) {
    std::vector<std::shared_ptr<JTFuture>> children;
    // Holds the same futures as children, but under the derived type on which setValue is called;
    // the factory takes the list of base pointers.
    std::vector<std::shared_ptr<JTValueFuture>> values;
    for (int i = 0; i < 8; ++i) {
        values.push_back(JTValueFuture::future());
        children.push_back(values.back());
    }
    auto compound = JTCompoundFuture::futureWithChildren(children);
    std::vector<std::thread> threads;
    // Eight threads each resolve one child with null, so whichever comes last has to complete the
    // compound. A lost count would leave wait() below blocked.
    for (auto &v : values) threads.emplace_back([v] { v->setValue(QVariant()); });
    compound->wait();
    for (auto &t : threads) t.join();
    EXPECT_TRUE(compound->valid());
    EXPECT_FALSE(compound->value().isValid());
}

TEST(JTFutureTest, ErrorFuture) {
    auto ok = JTErrorFuture::future();
    // No error means success, yet it still resolves the future, so succeeded() answers without
    // blocking.
    ok->setError(std::nullopt);
    EXPECT_TRUE(ok->succeeded());
    EXPECT_FALSE(ok->error().has_value());

    auto failed = JTErrorFuture::future();
    const JTError error(QStringLiteral("JTUErrorDomain"), 7, {{"reason", "disk full"}});
    std::thread resolver([failed, error] { failed->setError(error); });
    EXPECT_FALSE(failed->succeeded()); // waits for the resolution
    resolver.join();
    // Stops the test here if there is no error, because the next line dereferences the optional.
    ASSERT_TRUE(failed->error().has_value());
    EXPECT_EQ(*failed->error(), error);
}

} // namespace
