/*
 * Tests the small base classes the rest of the framework builds on: errors and exceptions,
 * notifications, user defaults, the main queue, resource holders and reading from a descriptor.
 * The tests are independent and mostly work on local objects, writing stored settings to temporary
 * folders. Some need real surroundings: the main-queue test needs a running event loop while a
 * worker waits, and the read test interrupts its own thread with a signal. A global sum records
 * the calls of a plain release function, so the test that reads it resets it first.
 */
#include "JTApp/JTError.h"
#include "JTApp/JTException.h"
#include "JTApp/JTFileHandleExtensions.h"
#include "JTApp/JTMainQueue.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTResourceHolder.h"
#include "JTApp/JTUserDefaults.h"

#include "JTApp/testing/JTTestSupport.h"

#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(JTFoundationTest, ErrorValues) {
    const JTError error(QStringLiteral("QVDCErrorDomain"), 12,
                        {{QStringLiteral("NSLocalizedDescription"), QStringLiteral("No disk")}});
    EXPECT_EQ(error.domain(), QStringLiteral("QVDCErrorDomain"));
    EXPECT_EQ(error.code(), 12);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("No disk"));
    EXPECT_EQ(error.description(),
              QStringLiteral("Error Domain=QVDCErrorDomain Code=12 \"No disk\""));
    // Without a description in the user info, a sentence is made from the domain and the code.
    EXPECT_EQ(JTError(QStringLiteral("D"), 1).localizedDescription(),
              QStringLiteral("The operation couldn't be completed. (D error 1.)"));
    // The value has to survive being carried in a QVariant. Equality looks at the contents, so
    // another code in the same domain makes a different error.
    const QVariant boxed = QVariant::fromValue(error);
    EXPECT_EQ(boxed.value<JTError>(), error);
    EXPECT_NE(error, JTError(QStringLiteral("QVDCErrorDomain"), 13));
}

// The specific exception is caught through its base class, with name and reason intact; what()
// joins the two with a colon. The second half checks that a failed assertion is both recorded and
// thrown.
TEST(JTFoundationTest, ExceptionsCarryNameAndReason) {
    try {
        throw JTUnimplementedMethodException::forMethod(QStringLiteral("JTPartitionMap"),
                                                        QStringLiteral("+userVisibleName"));
    } catch (const JTException &e) {
        EXPECT_EQ(e.name(), QStringLiteral("UnimplementedMethod"));
        EXPECT_EQ(
            e.reason(),
            QStringLiteral("Class JTPartitionMap needs an implementation of +userVisibleName"));
        EXPECT_STREQ(e.what(), "UnimplementedMethod: Class JTPartitionMap needs an implementation "
                               "of +userVisibleName");
    }
    AssertionRecorder recorder;
    try {
        JT_ASSERT(1 + 1 == 3, QStringLiteral("Arithmetic!"));
        // Reached only if the assertion did not throw; without it the test would pass by skipping
        // the checks in the handler.
        FAIL() << "no exception";
    } catch (const JTAssertionFailure &e) {
        EXPECT_EQ(e.reason(), QStringLiteral("Arithmetic!"));
        EXPECT_GT(e.line(), 0);
    }
    JT_ASSERT(true, QStringLiteral("never"));
    EXPECT_EQ(recorder.recorded(), QStringList{"Arithmetic!"});
}

// Observers are called in the order they were added. A name or sender that was left empty matches
// anything, so the first post reaches all three observers, the second skips the one bound to the
// first sender, and "Other" reaches only the one without a name.
TEST(JTFoundationTest, NotificationsByName) {
    JTNotificationCenter center;
    int sender = 0, otherSender = 0;
    QStringList log;
    const auto any = center.addObserverForName(
        QStringLiteral("kQVVolumeHolderChangedVolumeNotification"), nullptr,
        [&](const JTNotification &n) { log << "any:" + n.userInfo.value("k").toString(); });
    const auto fromSender =
        center.addObserverForName(QStringLiteral("kQVVolumeHolderChangedVolumeNotification"),
                                  &sender, [&](const JTNotification &n) {
                                      EXPECT_EQ(n.object, &sender);
                                      log << "sender";
                                  });
    center.addObserverForName(QString(), nullptr,
                              [&](const JTNotification &n) { log << "all:" + n.name; });

    center.postNotificationName(QStringLiteral("kQVVolumeHolderChangedVolumeNotification"), &sender,
                                {{"k", "1"}});
    center.postNotificationName(QStringLiteral("kQVVolumeHolderChangedVolumeNotification"),
                                &otherSender, {{"k", "2"}});
    center.postNotificationName(QStringLiteral("Other"));
    EXPECT_EQ(log,
              (QStringList{"any:1", "sender", "all:kQVVolumeHolderChangedVolumeNotification",
                           "any:2", "all:kQVVolumeHolderChangedVolumeNotification", "all:Other"}));

    // An observer may remove itself while it runs.
    log.clear();
    center.removeObserver(any);
    // Declared before the call because the observer needs its own token, which is known only once
    // it has been added. The capture by reference lets it see the value assigned afterwards.
    JTNotificationCenter::Token self = 0;
    self = center.addObserverForName(QStringLiteral("Once"), nullptr, [&](const JTNotification &) {
        log << "once";
        center.removeObserver(self);
    });
    center.removeObserver(fromSender);
    center.postNotificationName(QStringLiteral("Once"));
    center.postNotificationName(QStringLiteral("Once"));
    // The nameless observer was added earlier and so logs first, both times. The other one is gone
    // after the first post, and removing it during delivery must not disturb that delivery.
    EXPECT_EQ(log, (QStringList{"all:Once", "once", "all:Once"}));
    EXPECT_EQ(&JTNotificationCenter::defaultCenter(), &JTNotificationCenter::defaultCenter());
}

// Registered defaults answer only where no value is stored. A missing key gives an invalid
// variant, or 0 when read as an integer.
TEST(JTFoundationTest, UserDefaultsRegisteredAndStored) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Korvane.conf"));
    {
        JTUserDefaults defaults(path);
        defaults.registerDefaults({{"AutoCheck", true},
                                   {"Interval", 7},
                                   {"Name", "Korvane"},
                                   {"Ratio", 0.5},
                                   {"List", QVariantList{1, 2}}});
        EXPECT_TRUE(defaults.boolForKey("AutoCheck"));
        EXPECT_EQ(defaults.integerForKey("Interval"), 7);
        EXPECT_EQ(defaults.stringForKey("Name"), QStringLiteral("Korvane"));
        EXPECT_DOUBLE_EQ(defaults.doubleForKey("Ratio"), 0.5);
        EXPECT_EQ(defaults.arrayForKey("List"), (QVariantList{1, 2}));
        EXPECT_FALSE(defaults.objectForKey("Missing").isValid());
        EXPECT_EQ(defaults.integerForKey("Missing"), 0);

        defaults.setBoolForKey(false, "AutoCheck");
        defaults.setIntegerForKey(42, "Interval");
        defaults.setObjectForKey(QVariantMap{{"a", 1}}, "Map");
        // Writes the values out before the block ends, so that the second object reads them from
        // the file and not from the first one.
        EXPECT_TRUE(defaults.synchronize());
    }
    // A fresh reader sees the stored values as the right types; removing a
    // value brings the registered default back.
    JTUserDefaults reread(path);
    reread.registerDefaults({{"AutoCheck", true}, {"Interval", 7}});
    EXPECT_FALSE(reread.boolForKey("AutoCheck"));
    EXPECT_EQ(reread.integerForKey("Interval"), 42);
    EXPECT_EQ(reread.dictionaryForKey("Map").value("a").toInt(), 1);
    // Stored false had hidden the registered true; once it is removed the registered value shows
    // again.
    reread.removeObjectForKey("AutoCheck");
    EXPECT_TRUE(reread.boolForKey("AutoCheck"));
}

TEST(JTFoundationTest, StandardUserDefaultsStayInTheTestDirectory) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Must come before the defaults are opened: QSettings applies a new path only to objects
    // created later, and the test would otherwise write to the real settings of the user.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    JTUserDefaults defaults; // what standardUserDefaults() opens
    defaults.setObjectForKey(QStringLiteral("v"), QStringLiteral("Probe"));
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("Veltrane/Korvane.conf"))));
}

// The worker blocks in each sync call until the main thread has run the block, so the main thread
// has to serve its event loop first and join afterwards. Joining first would leave both waiting
// for each other.
TEST(JTFoundationTest, MainQueueSyncAndAsync) {
    // Atomic because the main thread polls it while the worker is still running.
    std::atomic<bool> done{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        EXPECT_FALSE(JTMainQueue::isMainThread());
        JTMainQueue::sync([&] { ranOn = std::this_thread::get_id(); });
        // The main thread's exception comes back to the waiting caller.
        EXPECT_THROW(JTMainQueue::sync([] { throw std::runtime_error("x"); }), std::runtime_error);
        done = true;
    });
    ASSERT_TRUE(runEventLoopUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(JTMainQueue::isMainThread());
}

// Global because the release function is a plain function pointer and cannot capture anything.
// Values are added up, so a second release of the same 5 would show as 10.
int releasedValue = 0;
void releaseInt(void *p) {
    releasedValue += *static_cast<int *>(p);
}

// Counts its calls, so that a method run twice by the holder would be noticed.
struct Closable {
    int closes = 0;
    void close() { ++closes; }
};

TEST(JTFoundationTest, ResourceHolderReleasesOnce) {
    // The sum outlives the test, so a repeated run would start from the old value.
    releasedValue = 0;
    int resource = 5;
    {
        auto holder = JTResourceHolder::holderWithResourceReleaseFunction(&resource, releaseInt);
        EXPECT_EQ(holder->resource(), &resource);
        // Released by hand twice and then once more by the end of the block, yet the function may
        // run just once: the first call clears the pointer, and the sum stays at 5.
        holder->releaseResource();
        holder->releaseResource();
        EXPECT_EQ(holder->resource(), nullptr);
    }
    EXPECT_EQ(releasedValue, 5);
    { auto holder = JTResourceHolder::holderWithResourceReleaseFunction(&resource, releaseInt); }
    // This holder was never released by hand, so leaving its block did it: 5 + 5 = 10.
    EXPECT_EQ(releasedValue, 10);

    auto object = std::make_shared<Closable>();
    {
        auto holder = JTResourceHolder::holderWithObjectReleaseMethod(object, &Closable::close);
        // One reference is ours and one is the holder's, which keeps the object alive until its
        // method has been called. Back at 1 below, the holder has let go.
        EXPECT_EQ(object.use_count(), 2);
    }
    EXPECT_EQ(object->closes, 1);
    EXPECT_EQ(object.use_count(), 1);
}

// A read that is interrupted by a signal before any data arrived fails with EINTR. The call has to
// try again rather than report that as an error, and then return the bytes written later.
TEST(JTFoundationTest, AvailableDataSurvivesInterruptedReads) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A signal without SA_RESTART interrupts the blocked read.
    struct sigaction action = {}, previous = {};
    // The handler does nothing but has to be there, since the default action of SIGUSR1 ends the
    // process. The flags stay zero, so the system does not restart the read by itself.
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, &previous);
    // Taken here, on the thread that will read, so that the writer can aim the signal at it and
    // not at the process as a whole.
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        // The first pause gives the reader time to block in its read, the second lets the
        // interruption happen while the pipe is still empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(write(fds[1], "abc", 3), 3);
    });
    std::optional<JTException> exception;
    const auto data = JTFileHandleExtensions::availableDataOrError(fds[0], &exception);
    writer.join();
    // The old action comes back only after the writer has been joined, when no more signals are on
    // their way.
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, QByteArray("abc"));
    EXPECT_FALSE(exception.has_value());
    close(fds[1]);
    // With the write end closed the read reports the end of the file. That is an empty byte array,
    // not a missing result, and the caller may pass no place for the exception.
    EXPECT_EQ(JTFileHandleExtensions::availableDataOrError(fds[0], nullptr), QByteArray());
    close(fds[0]);

    // Other failures give no data and the exception.
    EXPECT_FALSE(JTFileHandleExtensions::availableDataOrError(fds[1], &exception).has_value());
    // The write end was closed above, so reading from its number fails as a bad descriptor, an
    // error that trying again would not cure.
    ASSERT_TRUE(exception.has_value());
    EXPECT_EQ(exception->name(), QStringLiteral("NSFileHandleOperationException"));
    EXPECT_TRUE(exception->reason().startsWith("*** -[NSConcreteFileHandle availableData]: "));
}

} // namespace
