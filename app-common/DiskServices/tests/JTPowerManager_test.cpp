// The power manager on the in-process back end: each system message to its
// delegate call and answer, contained exceptions, registration failure and
// the actions; logind only where the system bus has it.
#include "DiskServices/JTLogindPowerBackend.h"
#include "DiskServices/JTPowerManager.h"
#include "JTApp/JTException.h"
#include "JTApp/testing/JTTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Answer = JTInProcessPowerBackend::Answer;

// Answers each question with `answer`, or throws from the one named.
struct Delegate : JTPowerManagerDelegate {
    // Can be changed between messages: the manager is given a pointer to the delegate, so the next
    // call sees the new value.
    bool answer = true;
    // Holds a name as passed to note(), without the powerManager prefix.
    std::string throwIn;
    std::vector<std::string> calls;
    // Records the call before it may throw, so a test can still see that the delegate was reached.
    bool note(const char *name) {
        calls.push_back(name);
        if (throwIn == name)
            throw JTException(QStringLiteral("Boom"), QStringLiteral("in ") + QLatin1String(name));
        return answer;
    }
    bool powerManagerCanSystemPowerOff(JTPowerManager *) override {
        return note("CanSystemPowerOff");
    }
    bool powerManagerSystemWillPowerOff(JTPowerManager *) override {
        return note("SystemWillPowerOff");
    }
    // The result of note() is dropped here, but an exception from it still reaches the manager, so
    // notices are tested for containment too.
    void powerManagerSystemWillNotPowerOff(JTPowerManager *) override {
        note("SystemWillNotPowerOff");
    }
    bool powerManagerCanSystemSleep(JTPowerManager *) override { return note("CanSystemSleep"); }
    bool powerManagerSystemWillSleep(JTPowerManager *) override { return note("SystemWillSleep"); }
    void powerManagerSystemWillNotSleep(JTPowerManager *) override { note("SystemWillNotSleep"); }
    void powerManagerSystemHasPoweredOn(JTPowerManager *) override { note("SystemHasPoweredOn"); }
    bool powerManagerSystemWillRestart(JTPowerManager *) override {
        return note("SystemWillRestart");
    }
};

// One system message with the delegate call it must cause. Both table-driven tests walk the same
// rows, so a new message needs just one more row.
struct Row {
    uint32_t message;
    const char *call;
    bool asks;           // the delegate's boolean is the answer
    const char *logName; // as the exception's log line spells it
};

// The logName strings are compared with the log text letter for letter, so a spelling may change
// here only together with the line the manager writes.
const Row kTable[] = {
    {JTPowerMessageCanSystemPowerOff, "CanSystemPowerOff", true, "powerManagerCanSystemPowerOff"},
    {JTPowerMessageSystemWillPowerOff, "SystemWillPowerOff", true,
     "powerManagerSystemWillPowerOff"},
    {JTPowerMessageSystemWillNotPowerOff, "SystemWillNotPowerOff", false,
     "powerManagerSystemWillNotPowerOff"},
    {JTPowerMessageCanSystemSleep, "CanSystemSleep", true, "powerManagerCanSystemSleep"},
    {JTPowerMessageSystemWillSleep, "SystemWillSleep", true, "powerManagerSystemWillSleep"},
    {JTPowerMessageSystemWillNotSleep, "SystemWillNotSleep", false,
     "powerManagerSystemWillNotSleep"},
    {JTPowerMessageSystemHasPoweredOn, "SystemHasPoweredOn", false,
     "poewrManagerSystemHasPoweredOn"},
    {JTPowerMessageSystemWillRestart, "SystemWillRestart", true, "powerManagerSystemWillRestart"},
};

// Each test starts with a manager that already has its delegate and is registered with the
// in-process back end.
struct PowerManagerTest : testing::Test {
    PowerManagerTest() {
        manager.setDelegate(&delegate);
        manager.scheduleInRunLoop();
    }
    // Must stay declared before the manager, which is initialized from it. The tests use this
    // shared pointer to send messages and to look at what arrived.
    std::shared_ptr<JTInProcessPowerBackend> system = std::make_shared<JTInProcessPowerBackend>();
    JTPowerManager manager{system};
    Delegate delegate;
};

} // namespace

TEST_F(PowerManagerTest, EachMessageReachesItsDelegateCallAndIsAnswered) {
    for (bool answer : {true, false}) {
        delegate.answer = answer;
        for (const Row &row : kTable) {
            delegate.calls.clear();
            // A notice expects NoAnswer whatever the delegate is set to. With answer false,
            // CanSystemSleep expects Cancelled while SystemHasPoweredOn still expects NoAnswer.
            const Answer expected = !row.asks ? Answer::NoAnswer
                                    : answer  ? Answer::Allowed
                                              : Answer::Cancelled;
            EXPECT_EQ(system->send(row.message), expected) << row.call << " " << answer;
            // Comparing the whole list also catches a second or a stray call.
            EXPECT_EQ(delegate.calls, std::vector<std::string>{row.call});
        }
    }
    delegate.calls.clear();
    EXPECT_EQ(system->send(0xe0000999), Answer::Allowed); // unknown: allowed, nobody asked
    EXPECT_TRUE(delegate.calls.empty());
}

TEST_F(PowerManagerTest, ExceptionsAndAbsentDelegatesAllowTheChange) {
    // With the delegate set to refuse, Allowed can come only from the handling of the exception.
    delegate.answer = false;
    for (const Row &row : kTable) {
        delegate.throwIn = row.call;
        // A new recorder for each row keeps the count of 1 from including lines of earlier rows.
        LogRecorder log;
        EXPECT_EQ(system->send(row.message), row.asks ? Answer::Allowed : Answer::NoAnswer)
            << row.call;
        // For CanSystemSleep the line reads "Exception ignored during -powerManagerCanSystemSleep:
        // Boom: in CanSystemSleep".
        EXPECT_EQ(log.count(QStringLiteral("Exception ignored during -%1: Boom: in %2")
                                .arg(QLatin1String(row.logName), QLatin1String(row.call))),
                  1)
            << log.recorded().join(u'|').toStdString();
    }
    // A delegate implementing nothing, and no delegate at all.
    JTPowerManagerDelegate silent;
    manager.setDelegate(&silent);
    EXPECT_EQ(system->send(JTPowerMessageCanSystemSleep), Answer::Allowed);
    // This also takes away the pointer to silent, a local that ends before the fixture's manager
    // does.
    manager.setDelegate(nullptr);
    EXPECT_EQ(system->send(JTPowerMessageSystemWillRestart), Answer::Allowed);
}

TEST_F(PowerManagerTest, SchedulingRegistersOnceAndUnscheduleDeregisters) {
    EXPECT_TRUE(system->registered());
    // The constructor has already scheduled the manager. One unschedule() is enough after this
    // second call, so registrations are not counted.
    manager.scheduleInRunLoop();
    manager.unschedule();
    EXPECT_FALSE(system->registered());
    // Without a registration nobody is there to reply, which differs from the Allowed given for a
    // missing delegate.
    EXPECT_EQ(system->send(JTPowerMessageCanSystemSleep), Answer::NoAnswer);

    auto refusing = std::make_shared<JTInProcessPowerBackend>();
    // Has to be set before scheduling, since that is when the back end is asked to register.
    refusing->failRegistration = true;
    JTPowerManager unlucky(refusing);
    try {
        unlucky.scheduleInRunLoop();
        FAIL() << "no exception";
    } catch (const JTException &e) {
        EXPECT_EQ(e.name(), QStringLiteral("UnableToRegisterForPowerNotifications"));
        EXPECT_EQ(e.reason(), QStringLiteral("The program was unable to register for power "
                                             "management notifications from the system."));
    }
    // After the exception the manager must not count itself as scheduled.
    EXPECT_FALSE(unlucky.isScheduled());
}

TEST_F(PowerManagerTest, ActionsSendTheirEventsAndFailuresAnswerNo) {
    EXPECT_TRUE(manager.logOutUser());
    EXPECT_TRUE(manager.showRestartDialog());
    EXPECT_TRUE(manager.restartSystem());
    EXPECT_TRUE(manager.shutdownSystem());
    EXPECT_TRUE(manager.sleepSystem());
    manager.forceSleep();
    manager.forceShutdown();
    // The two forced actions leave no event here; the back end records them by name in a list of
    // their own.
    EXPECT_EQ(
        system->events,
        (std::vector<uint32_t>{JTLoginWindowLogOut, JTLoginWindowRestartDialog,
                               JTLoginWindowRestart, JTLoginWindowShutDown, JTLoginWindowSleep}));
    EXPECT_EQ(system->forcedActions, (std::vector<QString>{QStringLiteral("forceSleep"),
                                                           QStringLiteral("forceShutdown")}));

    // From here the back end fails each event with this code; the manager turns that into false
    // and puts the number in its log line.
    system->eventError = -1708;
    LogRecorder log;
    EXPECT_FALSE(manager.restartSystem());
    EXPECT_EQ(log.count(QStringLiteral("Error -1708 sending apple event.")), 1);
}

// logind on this machine's system bus: registration takes the delay lock;
// no action reaches the machine from a test.
TEST(LogindPowerBackend, RegistersWhereTheSystemBusHasLogind) {
    std::shared_ptr<JTLogindPowerBackend> logind = JTLogindPowerBackend::create();
    // A missing logind is a property of the machine, so the test is skipped and not failed.
    if (!logind) GTEST_SKIP() << "the system bus has no logind here";
    // An assertion and not an expectation: it ends the test before sleepSystem() could put a real
    // machine to sleep.
    ASSERT_FALSE(JTPowerManager::actionsReachMachine());
    JTPowerManager manager(logind);
    manager.scheduleInRunLoop();
    EXPECT_TRUE(manager.isScheduled());
    LogRecorder log;
    EXPECT_FALSE(manager.sleepSystem());
    EXPECT_TRUE(log.contains(QStringLiteral("Suspend not sent")));
    manager.unschedule();
    // Unscheduling gives the delay lock back, so the manager does not go on delaying the system.
    EXPECT_FALSE(logind->holdsDelay());
}

// The review holds off what the delegate would refuse, follows its answers
// on the manager's timer, and lets everything go when unscheduled; a
// delegate that throws holds nothing off.
TEST_F(PowerManagerTest, TheReviewHoldsOffWhatTheDelegateWouldRefuse) {
    using Held = std::pair<bool, bool>;
    // The first value stands for sleep, the second for powering off: further down, a throw from
    // CanSystemSleep clears only the first.
    EXPECT_EQ(system->heldOff, Held(false, false));
    delegate.answer = false;
    // Nothing calls reviewAnswers() here, so the change has to come from the timer while the event
    // loop runs. The later steps call it directly and need no wait.
    ASSERT_TRUE(runEventLoopUntil([&] { return system->heldOff == Held(true, true); }));
    delegate.answer = true;
    manager.reviewAnswers();
    EXPECT_EQ(system->heldOff, Held(false, false));

    delegate.answer = false;
    delegate.throwIn = "CanSystemSleep";
    manager.reviewAnswers();
    EXPECT_EQ(system->heldOff, Held(false, true));

    // An action asks first, so that our own hold is not in its way.
    delegate.throwIn.clear();
    delegate.answer = true;
    // Written straight into the back end, so the release below must come from shutdownSystem()
    // itself and not from an earlier review.
    system->heldOff = Held(true, true);
    EXPECT_TRUE(manager.shutdownSystem());
    EXPECT_EQ(system->heldOff, Held(false, false));

    system->heldOff = Held(true, true);
    manager.unschedule();
    EXPECT_EQ(system->heldOff, Held(false, false));
}
