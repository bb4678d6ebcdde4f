/*
 * Checks a lock with a built-in wait queue that remembers which thread holds it. The tests run
 * real threads against one condition object: plain flags and counters are changed under its lock,
 * and waiters sleep on it until another thread signals or the deadline passes. Misuse is expected
 * to reach an assertion hook that throws, so a recorder can compare the messages in order.
 * Destroying a held condition is tested in a child process because it ends the program.
 */
#include "JTApp/JTCondition.h"

#include "JTApp/testing/JTTestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(JTConditionTest, NameAndDescription) {
    JTCondition condition;
    const QString address =
        QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(&condition), 16);
    EXPECT_EQ(condition.description(), QStringLiteral("<JTCondition: %1>").arg(address));
    condition.setName(QStringLiteral("controller"));
    EXPECT_EQ(condition.name(), QStringLiteral("controller"));
    EXPECT_EQ(condition.description(),
              QStringLiteral("<JTCondition: %1> 'controller'").arg(address));
    JTCondition named(QStringLiteral("queue"));
    EXPECT_EQ(named.name(), QStringLiteral("queue"));
}

// A default-constructed thread id stands for "no owner", so it must come back before the first
// lock and after each unlock.
TEST(JTConditionTest, KnowsItsOwningThread) {
    JTCondition condition;
    EXPECT_EQ(condition.threadWithLock(), std::thread::id());
    condition.lock();
    EXPECT_EQ(condition.threadWithLock(), std::this_thread::get_id());
    EXPECT_TRUE(condition.isLockedByCurrentThread());
    std::thread other([&] {
        EXPECT_FALSE(condition.isLockedByCurrentThread());
        EXPECT_FALSE(condition.tryLock());
    });
    other.join();
    condition.unlock();
    EXPECT_EQ(condition.threadWithLock(), std::thread::id());
    // A second thread takes the lock after the unlock, which shows that it was really released and
    // not just marked as free.
    std::thread taker([&] {
        ASSERT_TRUE(condition.tryLock());
        EXPECT_TRUE(condition.isLockedByCurrentThread());
        condition.unlock();
    });
    taker.join();
}

TEST(JTConditionTest, MisuseReachesTheAssertionHook) {
    AssertionRecorder recorder;
    JTCondition condition(QStringLiteral("misused"));

    // Waiting or unlocking without holding it.
    EXPECT_THROW(condition.wait(), JTAssertionFailure);
    EXPECT_THROW(condition.waitUntilDate(QDateTime::currentDateTimeUtc()), JTAssertionFailure);
    EXPECT_THROW(condition.unlock(), JTAssertionFailure);

    // Locking twice on one thread.
    condition.lock();
    EXPECT_THROW(condition.lock(), JTAssertionFailure);
    EXPECT_THROW(condition.tryLock(), JTAssertionFailure);

    // Unlocking from another thread leaves the owner's lock alone.
    std::thread foreign([&] {
        EXPECT_THROW(condition.unlock(), JTAssertionFailure);
        EXPECT_THROW(condition.wait(), JTAssertionFailure);
    });
    foreign.join();
    EXPECT_TRUE(condition.isLockedByCurrentThread());
    condition.unlock();

    // Seven failures in call order: three calls without the lock, two attempts to lock again, then
    // two calls from the foreign thread.
    EXPECT_EQ(recorder.recorded(),
              (QStringList{"Not locked!", "Not locked!", "Not locked!", "Dead lock!", "Dead lock!",
                           "Not locked!", "Not locked!"}));
}

TEST(JTConditionTest, WaitIsWokenBySignal) {
    JTCondition condition;
    // Not atomic on purpose of the lock: both threads touch it only while holding the condition,
    // and the waiter tests it again after each wake-up.
    bool ready = false;
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        condition.lock();
        ready = true;
        condition.signal();
        condition.unlock();
    });
    condition.lock();
    while (!ready) condition.wait();
    EXPECT_TRUE(condition.isLockedByCurrentThread());
    condition.unlock();
    producer.join();

    // Broadcast wakes every waiter; a deadline far ahead reports a wake-up.
    int waiting = 0, woken = 0;
    bool go = false;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            condition.lock();
            ++waiting;
            while (!go)
                EXPECT_TRUE(condition.waitUntilDate(QDateTime::currentDateTimeUtc().addSecs(60)));
            ++woken;
            condition.unlock();
        });
    // A waiter counts itself under the lock and gives the lock up only inside the wait. Seeing 3
    // here under the same lock therefore means that all three are waiting, so the broadcast cannot
    // come too early.
    for (;;) {
        condition.lock();
        const bool all = waiting == 3;
        if (all) {
            go = true;
            condition.broadcast();
        }
        condition.unlock();
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken, 3);
}

TEST(JTConditionTest, WaitUntilPastDateTimesOutHoldingTheLock) {
    JTCondition condition;
    condition.lock();
    const auto start = std::chrono::steady_clock::now();
    // Five seconds in the past must return at once, well below the one-second limit, and still
    // hand the lock back.
    EXPECT_FALSE(condition.waitUntilDate(QDateTime::currentDateTimeUtc().addSecs(-5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(condition.isLockedByCurrentThread());
    EXPECT_FALSE(condition.waitUntilDate(QDateTime::currentDateTimeUtc().addMSecs(20)));
    EXPECT_TRUE(condition.isLockedByCurrentThread());
    condition.unlock();
}

TEST(JTConditionDeathTest, DestroyedWhileHeldIsFatal) {
    // The threadsafe style starts the test program afresh for the child, because forking a process
    // in which threads have run is unreliable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto *condition = new JTCondition;
            condition->lock();
            delete condition;
        },
        "!thread_with_lock");
}

} // namespace
