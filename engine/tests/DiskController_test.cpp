/*
 * Drives a disk controller that runs queued jobs on a worker thread, with the job bodies swapped
 * for lambdas and the delegate messages recorded. A typical test queues a job, holds it at a gate,
 * acts from the test thread (pause, abort, close, a second job, an approval request), opens the
 * gate and waits for the worker to go idle before it checks the results. The counters and events
 * shared by the two threads are atomic, locked or passed through a promise. Later tests hand the
 * controller real HFS images built in a temporary directory, to check what has reached the device
 * and what is looked up again.
 */
#include "engine/controller/QVDiskController.h"
#include "engine/controller/volume_errors_description.h"
#include "engine/testing/EngineTestSupport.h"

#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include "JTApp/JTException.h"
#include "JTApp/testing/JTTestSupport.h"
#include "libhfs/hfs_error.h"
#include "platform/diskarb/memory_backend.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <QStringList>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The in-process disk arbitration back end: one per process, set before the
// first controller makes its client.
std::shared_ptr<diskarb::MemoryBackend> backend() {
    return engine_test::diskBackend();
}

// A gate a job waits at until the test opens it.
struct Gate {
    // Promises can be set only once, so a Gate serves a single arrival. A second job that has to
    // be held needs a Gate of its own.
    std::promise<void> reached, opened;
    // Members are initialised in declaration order, so `opened` must stay declared above this
    // line, which takes its future.
    std::shared_future<void> openedFuture = opened.get_future().share();
    void arriveAndWait() {
        // The arrival is announced before the wait. The other way round both sides would hang,
        // since the tests wait for `reached` before they open the gate.
        reached.set_value();
        openedFuture.wait();
    }
};

// Jobs of kinds 1 to 3 run what the test gives them.
class TestController : public QVDiskController {
  public:
    // An empty function makes its job return false after being counted. Set one only while no job
    // that reads it can be running, because the worker reads these without a lock.
    std::function<bool(const QString &)> onRead, onDefragment, onMove;
    std::atomic<int> closes{0}, mounts{0};
    std::atomic<bool> throwOnClose{false};
    std::atomic<bool> offline{true};
    std::atomic<int> lookups{0};
    // Jobs of kinds 1 to 3 the worker has begun.
    std::atomic<int> started{0};
    // Handed out for whatever CNID is asked for; null plays the part of an object that can't be
    // found.
    QVCatalogObjectRef catalogObject;

    using QVDiskController::restartJobIdentifiersAfter;
    // The worker calls the overrides and functions of this class, so it has to stop here. By the
    // time the base destructor runs, those members are already destroyed.
    ~TestController() override { stopWorker(); }

    using QVDiskController::setDefragmenting;
    using QVDiskController::setDidUnmount;

    // The real close runs first and the exception comes after it, so a test can make cleanup fail
    // without leaving the disk open. The count goes up in either case.
    bool QVDCclose() override {
        ++closes;
        const bool closed = QVDiskController::QVDCclose();
        if (throwOnClose) throw std::runtime_error("close failed");
        return closed;
    }

  protected:
    // Counted before the body runs, so a job that throws is counted too; drain() relies on that. A
    // null name reaches the lambda as an empty string.
    bool readDiskWithName(const QString *name) override {
        ++started;
        return onRead ? onRead(name ? *name : QString()) : false;
    }
    bool defragmentDiskWithNameFromScript(const QString &name, bool) override {
        ++started;
        return onDefragment ? onDefragment(name) : false;
    }
    bool moveBlocksParameters(const QString &name, const QVariantMap &) override {
        ++started;
        return onMove ? onMove(name) : false;
    }
    // Doesn't call the base class: a remount is only counted and reported as a success.
    bool QVDCmount() override {
        ++mounts;
        return true;
    }
    bool defragmenterIsOffline() const override { return offline; }
    QVCatalogObjectRef catalogObjectForCNID(uint32_t) override { return catalogObject; }
    // Counts the call and then does the real lookup, so tests can tell a remembered answer from a
    // fresh one.
    uint32_t lookUpCNIDForPath(HFSVolume *volume, const char *path) override {
        ++lookups;
        return QVDiskController::lookUpCNIDForPath(volume, path);
    }
};

// Records every message with the thread it came on.
class Recorder : public QVDiskControllerDelegate {
  public:
    bool takesLog = false;
    std::atomic<int> logLines{0};

    // The tests change `takesLog` before they call setDelegate, so a new value is in place when
    // the controller is given the delegate.
    bool respondsToDiskControllerDidLogWithLevel() const override { return takesLog; }
    void diskControllerDidLogWithLevel(QVDiskController *, const QString &text, int) override {
        ++logLines;
        add(QStringLiteral("log ") + text);
    }
    // A delegate may answer the pause message by resuming at once.
    std::atomic<bool> resumeOnPause{false};
    // The event is recorded before resume() is called, which keeps DidPause ahead of DidResume in
    // the list even when the delegate answers at once.
    void diskControllerDidPause(QVDiskController *c) override {
        add("DidPause");
        if (resumeOnPause) c->resume();
    }
    void diskControllerDidResume(QVDiskController *) override { add("DidResume"); }
    // The window reads the failure when the job ends, before the next job
    // clears it.
    void diskControllerDefragmentationDidFail(QVDiskController *c) override {
        // Leaves two events: a plain DidFail for counting, and "failure <code> <text>" for
        // matching the whole record. A missing error shows as code 0. The text is added after
        // arg() has run, so a percent sign in it is left alone.
        auto e = c->failureError();
        add("DidFail");
        add(QStringLiteral("failure %1 ").arg(e ? e->code() : 0) + c->failureString());
    }
    void diskControllerAboutToEject(QVDiskController *, const JTDiskPtr &d) override {
        add(QStringLiteral("AboutToEject ") + d->mediaBSDName());
    }

    // Both vectors grow under one lock, so the same index in each belongs to the same message.
    // threadOf() depends on that.
    void add(const QString &event) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
    }
    // Compares the whole string, so an event with a suffix, such as "AboutToEject sdx", must be
    // asked for in full.
    int count(const QString &event) {
        std::lock_guard<std::mutex> g(lock);
        return int(std::count(events.begin(), events.end(), event));
    }
    // Gives the thread of the first match. If there is none, the result is a default id, which
    // equals no running thread.
    std::thread::id threadOf(const QString &event) {
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i] == event) return threads[i];
        return {};
    }
    // Polls through count(), which takes the lock anew at each look, so the worker can add its
    // event between looks.
    bool waitFor(const QString &event) {
        return engine_test::waitUntil([&] { return count(event) > 0; });
    }

    // Public because a test that clears the record between cases must hold it while emptying both
    // vectors together.
    std::mutex lock;
    std::vector<QString> events;
    std::vector<std::thread::id> threads;
};

// The recorder is declared before the controller and so is destroyed after it. The worker has then
// stopped before its delegate goes away.
class DiskController : public ::testing::Test {
  protected:
    void SetUp() override {
        backend();
        controller = std::make_unique<TestController>();
        controller->setDelegate(&recorder);
    }
    // Waits until the worker has begun `jobs` jobs of kinds 1 to 3 in all
    // (a close queued earlier would replace a waiting job), then until it is
    // idle: a close of another name returns only then.
    void drain(int jobs = -1) {
        // `jobs` is a running total since the controller was made, not a number since the last
        // drain, so successive calls in one test pass 1, 2, 3. The default of -1 skips this wait
        // and makes the check below hold trivially.
        if (jobs >= 0) engine_test::waitUntil([&] { return controller->started.load() >= jobs; });
        EXPECT_GE(controller->started.load(), jobs);
        // The name matches no selected disk, so the call waits for the worker but closes nothing
        // and leaves the `closes` counter as it was.
        controller->closeDisk(QStringLiteral("no-such-disk"));
    }

    Recorder recorder;
    std::unique_ptr<TestController> controller;
};

TEST_F(DiskController, WorkerThreadIsNamedWorker) {
    std::promise<std::string> name;
    controller->onRead = [&](const QString &) {
        // This path gives the name of whichever thread reads it, so the read has to happen inside
        // the job.
        std::ifstream comm("/proc/thread-self/comm");
        std::string text;
        std::getline(comm, text);
        name.set_value(text);
        return true;
    };
    controller->readDiskInBackground(QStringLiteral("sdx1"));
    EXPECT_EQ(name.get_future().get(), "Worker");
}

TEST_F(DiskController, LaterJobReplacesAWaitingOneAndAbortEmptiesTheSlot) {
    Gate gate;
    std::mutex lock;
    QStringList ran;
    controller->onMove = [&](const QString &) {
        gate.arriveAndWait();
        return true;
    };
    controller->onRead = [&](const QString &name) {
        std::lock_guard<std::mutex> g(lock);
        ran << name;
        return true;
    };
    // Keeps the worker busy, so that both reads below are queued while neither can start.
    uint32_t blocker = controller->moveBlocksInBackgroundParameters(QStringLiteral("x"), {});
    gate.reached.get_future().wait();
    EXPECT_EQ(controller->currentJobId(), blocker);
    uint32_t a = controller->readDiskInBackground(QStringLiteral("first"));
    uint32_t b = controller->readDiskInBackground(QStringLiteral("second"));
    // A job that gets replaced has still used up an identifier: with the blocker at n, "first" is
    // n+1 and "second" is n+2.
    EXPECT_EQ(a, blocker + 1);
    EXPECT_EQ(b, a + 1);
    gate.opened.set_value();
    // Two starts are expected, the move and "second"; "first" was replaced and never adds to the
    // count.
    drain(2);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(ran, QStringList{QStringLiteral("second")});
    }

    // An abort with a job waiting: it never runs, and the slot is empty
    // (closeDisk returns only then).
    Gate gate2;
    controller->onMove = [&](const QString &) {
        gate2.arriveAndWait();
        return true;
    };
    controller->moveBlocksInBackgroundParameters(QStringLiteral("x"), {});
    gate2.reached.get_future().wait();
    controller->readDiskInBackground(QStringLiteral("aborted"));
    controller->abort();
    gate2.opened.set_value();
    // The total of 3 is made up of the two moves and "second". It has been reached before this
    // call, so the call serves to wait for idle, after which `ran` shows whether the aborted read
    // slipped through.
    drain(3);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(ran, QStringList{QStringLiteral("second")});
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(DiskController, IdentifiersSkipZeroWhenTheyWrap) {
    // The next identifier is then 0xFFFFFFFF. Adding one more wraps to 0, which is skipped, so the
    // read gets 1 and the job after it 2. A job of kind QVDCJobNone uses an identifier like the
    // others.
    controller->restartJobIdentifiersAfter(0xFFFFFFFEu);
    EXPECT_EQ(controller->queueJobForDiskParameters(QVDCJobNone, {}, {}), 0xFFFFFFFFu);
    EXPECT_EQ(controller->readDiskInBackground(QStringLiteral("none")), 1u);
    EXPECT_EQ(controller->queueJobForDiskParameters(QVDCJobNone, {}, {}), 2u);
    drain();
}

TEST_F(DiskController, PauseAndResumeTable) {
    // Before any check: no pause message, one resume from the caller.
    controller->pause();
    controller->pause();
    controller->resume();
    EXPECT_EQ(recorder.count("DidPause"), 0);
    EXPECT_EQ(recorder.count("DidResume"), 1);
    EXPECT_EQ(recorder.threadOf("DidResume"), std::this_thread::get_id());

    // The three ways a pause can end: the test thread resumes, the test thread aborts, or the
    // delegate resumes from inside the pause message on the worker itself. Only the abort makes
    // the job's check return true, and DidResume is sent in that case as well.
    enum Answer { Resume, Abort, ResumeInsideDidPause };
    struct Case {
        Answer answer;
        bool expectStale;
    } cases[] = {{Resume, false}, {Abort, true}, {ResumeInsideDidPause, false}};
    for (const Case &c : cases) {
        {
            // Earlier events would spoil the counts of exactly one pause and one resume per case,
            // so the record starts empty each time.
            std::lock_guard<std::mutex> g(recorder.lock);
            recorder.events.clear();
            recorder.threads.clear();
        }
        recorder.resumeOnPause = c.answer == ResumeInsideDidPause;
        Gate gate;
        std::promise<std::pair<bool, std::thread::id>> answer;
        controller->onRead = [&](const QString &) {
            gate.arriveAndWait();
            // Blocks here while the controller is paused, and returns whether the job should give
            // up.
            bool stale = controller->shouldAbort();
            answer.set_value({stale, std::this_thread::get_id()});
            return true;
        };
        controller->readDiskInBackground(QStringLiteral("sdx1"));
        gate.reached.get_future().wait();
        // Pausing before the gate opens makes certain that the job's check finds the pause already
        // set.
        controller->pause();
        gate.opened.set_value();
        ASSERT_TRUE(recorder.waitFor("DidPause"));
        if (c.answer == Abort) controller->abort();
        if (c.answer == Resume) controller->resume();
        // Waiting for the job's answer means shouldAbort() has returned, so DidResume is already
        // recorded when it is counted. Unlike the resume before any job, it must come from the
        // worker here.
        auto [stale, worker] = answer.get_future().get();
        EXPECT_EQ(stale, c.expectStale);
        EXPECT_EQ(recorder.count("DidPause"), 1);
        EXPECT_EQ(recorder.count("DidResume"), 1);
        EXPECT_EQ(recorder.threadOf("DidPause"), worker);
        EXPECT_EQ(recorder.threadOf("DidResume"), worker);
        drain();
    }
}

TEST_F(DiskController, ShouldAbortWithoutAJobIsAnAssertion) {
    // Has to exist before the call, so that it can catch the assertion's text as well as the
    // exception being thrown.
    AssertionRecorder assertions;
    EXPECT_THROW(controller->shouldAbort(), JTAssertionFailure);
    EXPECT_TRUE(assertions.recorded().contains(QStringLiteral("No job running!")));
}

TEST_F(DiskController, CloseDiskClosesOnlyTheSelectedDiskAndWaitsForIdle) {
    Gate gate;
    std::atomic<bool> finished{false};
    controller->onMove = [&](const QString &) {
        gate.arriveAndWait();
        finished = true;
        return true;
    };
    controller->moveBlocksInBackgroundParameters(QStringLiteral("x"), {});
    gate.reached.get_future().wait();
    // closeDisk blocks until the running job ends, so it gets a thread of its own and leaves this
    // one free to open the gate. `finished` is read after it returns, so true means the job body
    // was over by then.
    auto closing = std::async(std::launch::async, [&] {
        controller->closeDisk(QStringLiteral("sdx1"));
        return finished.load();
    });
    gate.opened.set_value();
    EXPECT_TRUE(closing.get());              // returned only after the running job ended
    EXPECT_EQ(controller->closes.load(), 0); // no disk selected yet

    controller->setDiskByName(QStringLiteral("sdx1"));
    ASSERT_TRUE(controller->disk());
    EXPECT_EQ(controller->currentWholeDisk()->mediaBSDName(), QStringLiteral("sdx"));
    // sdx2 is a slice of the same whole disk as sdx1, but it isn't the selected one, so it must
    // not cause a close.
    controller->closeDisk(QStringLiteral("sdx2"));
    EXPECT_EQ(controller->closes.load(), 0);
    controller->closeDisk(QStringLiteral("sdx1"));
    EXPECT_EQ(controller->closes.load(), 1);
}

TEST_F(DiskController, CloseDiskOnTheWorkerIsAnAssertion) {
    AssertionRecorder assertions;
    LogRecorder log;
    controller->onRead = [&](const QString &) {
        // closeDisk waits for the worker to be idle. Called from a job it would wait for that same
        // job, so an assertion is raised instead.
        controller->closeDisk(QStringLiteral("sdx1"));
        return true;
    };
    controller->readDiskInBackground(QStringLiteral("sdx1"));
    drain(1);
    EXPECT_TRUE(
        assertions.recorded().contains(QStringLiteral("closeDisk called on the worker thread")));
}

TEST_F(DiskController, ThrowingJobsAreCleanedUpAndTheWorkerGoesOn) {
    LogRecorder log;
    // First of three throwing jobs. The log counts below run on through the test and aren't reset
    // between them.
    controller->onRead = [](const QString &) -> bool { throw std::runtime_error("read"); };
    controller->readDiskInBackground(QStringLiteral("sdx1"));
    drain(1);
    EXPECT_EQ(
        log.count(QStringLiteral("Caught exception in disk worker thread.  Attempting cleanup.")),
        1);
    EXPECT_EQ(log.count(QStringLiteral("The exception's reason: read")), 1);
    // drain() closes a name that isn't selected, so this one close comes from the cleanup after
    // the exception.
    EXPECT_EQ(controller->closes.load(), 1);
    EXPECT_EQ(log.count(QStringLiteral("Exception during cleanup")), 0);
    // DidFail belongs to defragmentation; a read that throws doesn't send it.
    EXPECT_EQ(recorder.count("DidFail"), 0);

    // A close that throws as well; a defragment job that had unmounted is
    // remounted and ends as a failure.
    controller->throwOnClose = true;
    controller->onDefragment = [&](const QString &) -> bool {
        // Puts the controller in the state of a run that has already unmounted its disk. Cleanup
        // then has to mount it again and clear the defragmenting flag.
        controller->setDefragmenting(true);
        controller->setDidUnmount(true);
        throw std::runtime_error("defragment");
    };
    controller->defragmentDiskInBackgroundFromScript(QStringLiteral("sdx1"), false);
    drain(2);
    EXPECT_EQ(log.count(QStringLiteral("Exception during cleanup")), 1);
    // Each exception's reason is logged after its message: the job's, then
    // the close's.
    EXPECT_EQ(log.count(QStringLiteral("The exception's reason: defragment")), 1);
    EXPECT_EQ(log.count(QStringLiteral("The exception's reason: close failed")), 1);
    // The remount takes place even though the close threw, so one failing cleanup step doesn't
    // cancel the next.
    EXPECT_EQ(controller->mounts.load(), 1);
    EXPECT_EQ(recorder.count("DidFail"), 1);
    EXPECT_FALSE(controller->defragmenting());
    EXPECT_EQ(recorder.count(QStringLiteral("failure 1 Defragmenting failed in an unexpected way. "
                                            "Please try restarting your machine and reinstalling "
                                            "Korvane. If the problem persists, please use the "
                                            "Report Bugs menu option. The problem you have "
                                            "encountered is most likely harmless, just a rare "
                                            "error condition that we do not specifically handle.")),
              1);

    // Something that is no standard exception still gets a reason.
    controller->throwOnClose = false;
    // An int isn't derived from std::exception, so there is no what() to log and a fixed text
    // takes its place.
    controller->onMove = [](const QString &) -> bool { throw 7; };
    controller->moveBlocksInBackgroundParameters(QStringLiteral("sdx1"), {});
    drain(3);
    EXPECT_EQ(log.count(QStringLiteral("The exception's reason: unknown exception")), 1);
    EXPECT_EQ(
        log.count(QStringLiteral("Caught exception in disk worker thread.  Attempting cleanup.")),
        3);

    // After three exceptions an ordinary job must still run. The time limit turns a dead worker
    // into a failed check instead of an endless wait.
    std::promise<void> ran;
    controller->onRead = [&](const QString &) {
        ran.set_value();
        return true;
    };
    controller->readDiskInBackground(QStringLiteral("sdx1"));
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(DiskController, DelegateAnsweringNothingAndNilDelegate) {
    QVDiskControllerDelegate nothing;
    // This delegate is a local, while the controller lives until the fixture is torn down. The
    // setDelegate calls further down replace the pointer before the local goes out of scope.
    controller->setDelegate(&nothing);
    std::promise<void> ran;
    controller->onRead = [&](const QString &) {
        // Sent from the worker to a delegate that overrides nothing, so the default methods of the
        // base class have to cope with both messages.
        controller->defragProgress(50);
        controller->info("line %d", 1);
        ran.set_value();
        return true;
    };
    controller->readDiskInBackground(QStringLiteral("sdx1"));
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    drain();

    // Log lines reach only a delegate that takes them.
    recorder.takesLog = true;
    controller->setDelegate(&recorder);
    // The arguments are formatted printf-style before the delegate sees them, giving "one 2"; the
    // "log " in front comes from the Recorder.
    controller->warn("%s %u", "one", 2u);
    EXPECT_EQ(recorder.logLines.load(), 1);
    EXPECT_EQ(recorder.count("log one 2"), 1);
    controller->setDelegate(nullptr);
    controller->error("%s", "two");
    recorder.takesLog = false;
    controller->setDelegate(&recorder);
    controller->error("%s", "three");
    // Of the three lines only "one" counts: "two" had no delegate to go to, and "three" met one
    // that doesn't take log lines.
    EXPECT_EQ(recorder.logLines.load(), 1);
}

TEST_F(DiskController, SetDiskByNameNilLogsAndChangesNothing) {
    LogRecorder log;
    controller->setDiskByName(QStringLiteral("sdx1"));
    JTDiskPtr before = controller->disk();
    ASSERT_TRUE(before);
    controller->setDiskByName(nullptr);
    EXPECT_EQ(controller->disk(), before);
    bool found = false;
    // Only the start of the line is compared, because what follows "called from " depends on the
    // caller.
    for (const QString &line : log.recorded())
        found |= line.startsWith(
            QStringLiteral("setDiskByName called with nil parameter, called from "));
    EXPECT_TRUE(found);
    // A name that isn't found behaves like nil: the disk selected earlier stays.
    controller->setDiskByName(QStringLiteral("nothing-here"));
    EXPECT_EQ(controller->disk(), before);
}

// A catalog object that needs no volume: it reports one fixed path, which the error texts below
// quote.
class PathObject : public QVCatalogObject {
  public:
    explicit PathObject(QString path = QStringLiteral("/a/b"))
        : QVCatalogObject(nullptr), path_(std::move(path)) {}
    std::optional<QStringList> paths() override { return QStringList{path_}; }

  private:
    QString path_;
};

TEST_F(DiskController, ErrorFromHFSErrorTable) {
    const QString ioText =
        QStringLiteral("There was a hardware problem accessing your volume (e.g. "
                       "a bad block or loss of power) and Korvane cannot continue.");
    // The rows vary three things: the code, the CNID, and whether an object can be found. An I/O
    // text names the file only when the CNID isn't 0 and the object exists, so 16 with CNID 20 and
    // an object adds "/a/b", while 16 with CNID 0 or 17 without an object adds nothing. Codes 55
    // and 54 have texts of their own, and 7 falls through to the "inconsistent" message.
    struct Case {
        uint32_t code; // 0: empty record
        uint32_t cnid;
        bool withObject;
        int expectCode;
        QString expectText;
    } cases[] = {
        {16, 0, true, 3, ioText},
        {17, 0, false, 3, ioText},
        {16, 20, true, 3,
         ioText + QStringLiteral(" The file that Korvane was working on was:\n\n\t/a/b")},
        {17, 20, false, 3, ioText},
        // A failed write-back, sync or header write is a failed write too.
        {HFS_ERR_CACHE_FLUSH, 0, false, 3, ioText},
        {HFS_ERR_FSYNC, 0, false, 3, ioText},
        {HFS_ERR_WRITE_VOLUME_HEADER, 20, true, 3,
         ioText + QStringLiteral(" The file that Korvane was working on was:\n\n\t/a/b")},
        {55, 20, true, 12, QStringLiteral("Defragmentation cancelled")},
        {54, 20, true, 4,
         QStringLiteral(
             "There was a hardware problem trying to move part of the file /a/b (CNID 20).")},
        {7, 20, true, 2,
         QStringLiteral(
             "Your volume appears to be inconsistent. Please check your volume for errors.")},
        {0, 20, true, 2,
         QStringLiteral(
             "Your volume appears to be inconsistent. Please check your volume for errors.")},
    };
    for (const Case &c : cases) {
        // Errors stay recorded until they are cleared, so without this a case would still see
        // those of the one before.
        hfs_error_clear();
        // Code 0 pushes nothing here, which leaves the informational entry alone in the record.
        // That must count as having no error at all and lead to code 2.
        if (c.code) hfs_error_push(c.code, HFS_ERROR_FLAG_NOLOG, 1, "test", nullptr, "failure");
        // An informational entry on top is skipped.
        hfs_error_push(30, HFS_ERROR_FLAG_NOLOG | HFS_ERROR_FLAG_INFO, 2, "test", nullptr, "info");
        controller->catalogObject = c.withObject ? std::make_shared<PathObject>() : nullptr;
        JTError e = controller->errorFromHFSErrorWithFileID(c.cnid);
        SCOPED_TRACE(c.code);
        EXPECT_EQ(e.domain(), QStringLiteral("QVDCErrorDomain"));
        EXPECT_EQ(e.code(), c.expectCode);
        EXPECT_EQ(e.localizedDescription(), c.expectText);
        // The flag goes with the message that asks the user to check the volume, so it is true for
        // code 2 and false for the rest.
        EXPECT_EQ(e.userInfo().value(QStringLiteral("QVShowCheckForErrorsKey")).toBool(),
                  c.expectCode == 2);
    }
    // A name holding a place marker keeps it: the CNID fills its own place only.
    hfs_error_clear();
    hfs_error_push(54, HFS_ERROR_FLAG_NOLOG, 1, "test", nullptr, "failure");
    // Filling the text with one arg() call after another would go wrong here: the path brings in
    // its own %1, the next call would put the CNID there, and the name would read "/5020.txt".
    controller->catalogObject = std::make_shared<PathObject>(QStringLiteral("/50%1.txt"));
    EXPECT_EQ(controller->errorFromHFSErrorWithFileID(20).localizedDescription(),
              QStringLiteral("There was a hardware problem trying to move part of the file "
                             "/50%1.txt (CNID 20)."));
    hfs_error_clear();
}

TEST_F(DiskController, FailureRecordIsWholeForReadersAndNilClears) {
    // The two records differ under both keys, so a mixture of them equals neither and is counted
    // as torn.
    QVariantMap a{{QStringLiteral("NSLocalizedDescription"), QStringLiteral("first")},
                  {QStringLiteral("Failed Operation"), QStringLiteral("Open")}};
    QVariantMap b{{QStringLiteral("NSLocalizedDescription"), QStringLiteral("second")},
                  {QStringLiteral("Failed Operation"), QStringLiteral("Mount")}};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            QVariantMap info = controller->failureInfo();
            // An empty record is allowed because the reader may look before the first one has been
            // set.
            if (!info.isEmpty() && info != a && info != b) ++torn;
        }
    });
    // Odd steps store `a` and even ones `b`, so the reader keeps meeting a record that is being
    // replaced.
    for (int i = 0; i < 2000; ++i) controller->setFailureInfo(i % 2 ? a : b);
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(controller->failureError()->code(), 1);
    controller->setFailureInfo(nullptr);
    EXPECT_FALSE(controller->failureError());
    EXPECT_TRUE(controller->failureString().isEmpty());
}

TEST_F(DiskController, ScratchFileIsLookedUpOncePerOpen) {
    // Without an open volume there is nothing to look up: 1, and not again.
    EXPECT_EQ(controller->idOfScratchFile(), 1u);
    EXPECT_EQ(controller->idOfScratchFile(), 1u);
    // The path lookup is never reached without a volume, so the 1 comes from the controller
    // itself.
    EXPECT_EQ(controller->lookups.load(), 0);
    controller->forgetScratchFile();
    EXPECT_EQ(controller->idOfScratchFile(), 1u);
}

TEST_F(DiskController, FinishTextAndReadyMadeErrors) {
    EXPECT_EQ(controller->additionalFinishInfo(), QStringLiteral(""));
    // Qt treats an empty and a null string as equal, so the comparison above can't tell them apart
    // and this needs a check of its own.
    EXPECT_FALSE(controller->additionalFinishInfo().isNull());
    controller->setAdditionalFinishInfo(QStringLiteral("done"));
    EXPECT_EQ(controller->additionalFinishInfo(), QStringLiteral("done"));
    EXPECT_EQ(QVDiskController::insufficientFreeSpaceError().code(), 5);
    EXPECT_EQ(QVDiskController::IOErrorWithExtraInfo(QStringLiteral(" x")).code(), 3);
    // The extra text is joined on exactly as given; the space after "continue." is the one the
    // caller put in " x".
    EXPECT_TRUE(QVDiskController::IOErrorWithExtraInfo(QStringLiteral(" x"))
                    .localizedDescription()
                    .endsWith(QStringLiteral("continue. x")));
}

TEST(VolumeErrorsDescription, NoneOrTheNewestFourNewestFirst) {
    hfs_error_clear();
    EXPECT_EQ(volume_errors_description(), QStringLiteral("None"));
    for (uint32_t i = 1; i <= 6; ++i)
        hfs_error_push(i, HFS_ERROR_FLAG_NOLOG, 100 + i, "libhfs/test", nullptr, "error %u", i);
    // The caller as the C library prints it ("(nil)" here, where Qt says "0x0").
    char caller[32];
    std::snprintf(caller, sizeof caller, "%p", static_cast<void *>(nullptr));
    QString expected;
    // Builds the text from the newest down. The first pass gives "libhfs/test:106 (from ...):",
    // then "(6) error 6" on its own line, and the last pass does the same for entry 3.
    for (uint32_t i = 6; i >= 3; --i)
        expected +=
            QString::asprintf("libhfs/test:%u (from %s):\n(%u) error %u\n", 100 + i, caller, i, i);
    EXPECT_EQ(volume_errors_description(), expected);
    hfs_error_clear();
}

TEST_F(DiskController, ApprovalsDuringAndOutsideAnOfflineRun) {
    controller->setDiskByName(QStringLiteral("sdx1"));
    ASSERT_TRUE(controller->disk());
    Gate gate;
    controller->onDefragment = [&](const QString &) {
        // Set before the gate is reached, so the requests below are certain to find a run in
        // progress. `offline` keeps its default of true, which makes it an offline run.
        controller->setDefragmenting(true);
        gate.arriveAndWait();
        controller->setDefragmenting(false);
        return true;
    };
    controller->defragmentDiskInBackgroundFromScript(QStringLiteral("sdx1"), false);
    gate.reached.get_future().wait();
    // An approval request returns a value with a text when it is refused and an empty result when
    // nobody objects.
    auto mount = backend()->ask_approval(diskarb::Approval::mount, "sdx1");
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->text, "Disk is being defragmented");
    // The job works on the slice sdx1, yet an eject of the whole disk sdx is refused as well. An
    // unmount of the slice meets no objection during the run.
    auto eject = backend()->ask_approval(diskarb::Approval::eject, "sdx");
    ASSERT_TRUE(eject);
    EXPECT_EQ(eject->text, "Disk is being defragmented");
    EXPECT_FALSE(backend()->ask_approval(diskarb::Approval::unmount, "sdx1"));
    gate.opened.set_value();
    drain();

    // Outside a run: an eject of the current whole disk aborts, closes and
    // tells the delegate; it must not wait for the worker.
    EXPECT_FALSE(backend()->ask_approval(diskarb::Approval::mount, "sdx1"));
    // Asked from a second thread, so that this one can put a time limit on the answer.
    auto answer = std::async(std::launch::async, [] {
        return backend()->ask_approval(diskarb::Approval::eject, "sdx");
    });
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    // The message carries the whole disk, sdx, although the selected disk is sdx1.
    EXPECT_EQ(recorder.count("AboutToEject sdx"), 1);
}

} // namespace

namespace {

// Our check of the image on a read-only open of its own, in a child process:
// 0 when consistent.
int checkInChild(const std::string &path) {
    // The child opens the image for itself, so the result rests on what is in the file and not on
    // the volume the controller still has open.
    pid_t pid = fork();
    if (pid == 0) {
        std::string error;
        auto holder = engine_test::openHolder(path, "r", &error);
        // A failed open gives a null holder and counts as inconsistent, just like a failed check.
        int status = holder && hfs_check_volume(holder->hfsVolume(), 0, 0) == 0 ? 0 : 1;
        // Leaves without running exit handlers or flushing stdio buffers, both of which are copies
        // of the parent's and would otherwise take effect twice.
        _exit(status);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, so a crash in the check can't pass for a consistent
    // volume.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lists the image with the Sleuth Kit's `fls`, an HFS reader independent of libhfs. Its error
// output is merged into the text, so a failed expectation prints the reason. The text is empty if
// the command can't be started.
std::string runFls(const std::string &path) {
    std::string text;
    FILE *p = popen(("fls -r -f hfs " + path + " 2>&1").c_str(), "r");
    if (!p) return text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) text += buffer;
    pclose(p);
    return text;
}

} // namespace

// While paused the volume on the device is consistent: files a job created
// are seen by other programs and our check passes on an open of its own.
TEST_F(DiskController, PausedVolumeIsConsistentOnTheDevice) {
    hfs_test::TempDir dir;
    const std::string path = dir.path() + "/volume.img";
    hfs_test::ImageBuilder builder(hfs_test::BuilderOptions{});
    builder.add_file(hfs_test::ImageBuilder::kRoot, "old", "old data");
    std::string error;
    ASSERT_TRUE(builder.write(path, &error)) << error;

    controller->setDiskByName(QStringLiteral("sdx1"));
    ASSERT_TRUE(controller->diskVolumeHolder());
    std::promise<bool> answered;
    controller->onRead = [&](const QString &) {
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        HFSVolume *volume = fd ? hfs_open(fd, 0, 0, builder.options().size, "r+") : nullptr;
        if (fd) cache_release(fd);
        // A failed open ends the job before it pauses. The test notices because DidPause never
        // arrives, since false is also the answer of a good run.
        if (!volume) {
            answered.set_value(false);
            return false;
        }
        // Puts the volume where the controller can reach it, as the pause has to bring this
        // volume's data to the device.
        controller->diskVolumeHolder()->setHFSVolume(volume);
        for (const char *name : {"/made-1", "/made-2"}) {
            HFSFile *f = hfs_open_with_path(volume, name, "w", 0u, 0u, 0);
            if (f) {
                EXPECT_EQ(hfs_write(f, 0, 0, "new data", 8), 8);
                hfs_close(f);
            }
        }
        // The job pauses itself right after writing, so the shouldAbort() below stops with the new
        // files just made and the volume still open.
        controller->pause();
        answered.set_value(controller->shouldAbort());
        return true;
    };
    controller->readDiskInBackground(QStringLiteral("sdx1"));
    // The image may be read only from this point on. DidPause means the job has stopped and its
    // writes are in the file.
    ASSERT_TRUE(recorder.waitFor("DidPause"));
    const std::string listing = runFls(path);
    EXPECT_NE(listing.find("made-1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("made-2"), std::string::npos) << listing;
    EXPECT_EQ(checkInChild(path), 0);
    controller->resume();
    // false means the pause ended in a resume and not in an abort.
    EXPECT_FALSE(answered.get_future().get());
    drain(1);
    // Closes the volume while the temporary directory holding its image still exists.
    controller->closeDisk(QStringLiteral("sdx1"));
}

// The scratch file is looked up once per open of the volume; a new disk
// drops the extent map of the old one.
TEST_F(DiskController, ScratchFileLookupsAndExtentMapOfANewDisk) {
    hfs_test::TempDir dir;
    struct Case {
        bool withScratch;
    } cases[] = {{false}, {true}};
    controller->setDiskByName(QStringLiteral("sdx1"));
    auto holder = controller->diskVolumeHolder();
    ASSERT_TRUE(holder);
    for (const Case &c : cases) {
        const std::string path = dir.path() + (c.withScratch ? "/with.img" : "/without.img");
        hfs_test::ImageBuilder builder(hfs_test::BuilderOptions{});
        // 1 is the answer when the volume has no scratch file. The second case replaces it with
        // the CNID the builder gives to /.veltrane/scratch.
        uint32_t scratch = 1;
        if (c.withScratch) {
            uint32_t folder = builder.add_folder(hfs_test::ImageBuilder::kRoot, ".veltrane");
            scratch = builder.add_file(folder, "scratch", "snapshot store");
        }
        std::string error;
        ASSERT_TRUE(builder.write(path, &error)) << error;
        // The controller's holder takes the volume.
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        ASSERT_TRUE(fd);
        HFSVolume *volume = hfs_open(fd, 0, 0, builder.options().size, "r");
        cache_release(fd);
        ASSERT_TRUE(volume);
        // The holder still has the previous case's volume on the second pass, so that one is
        // closed before the next takes its place.
        holder->close();
        holder->setHFSVolume(volume);
        // The volume was exchanged without the controller being told, so a remembered answer would
        // belong to the old one.
        controller->forgetScratchFile();
        controller->lookups = 0;
        EXPECT_EQ(controller->idOfScratchFile(), scratch);
        EXPECT_EQ(controller->idOfScratchFile(), scratch);
        // Two questions and one lookup. This holds for the image without the file too, so "not
        // there" is remembered as well.
        EXPECT_EQ(controller->lookups.load(), 1);
        controller->forgetScratchFile(); // what a reopen does
        EXPECT_EQ(controller->idOfScratchFile(), scratch);
        EXPECT_EQ(controller->lookups.load(), 2);
    }
    controller->setExtentMap(holder->extentMap());
    EXPECT_TRUE(controller->extentMap());
    controller->setDiskByName(QStringLiteral("sdx1")); // the same disk: kept
    EXPECT_TRUE(controller->extentMap());
    // The whole disk counts as a different disk from its slice sdx1, so the extent map goes.
    controller->setDiskByName(QStringLiteral("sdx"));
    EXPECT_FALSE(controller->extentMap());
    holder->close();
}

TEST_F(DiskController, KindsOutsideTheTableDoNothing) {
    controller->setDiskByName(QStringLiteral("sdx1"));
    for (int32_t kind : {-1, 5, 1000}) {
        // The worker clears the failure record when it takes a job: wait for
        // that, since a close queued at once would replace the job.
        controller->setFailureInfo(QVariantMap{{QStringLiteral("k"), kind}});
        controller->queueJobForDiskParameters(kind, QStringLiteral("sdx1"), {});
        engine_test::waitUntil([&] { return !controller->failureError(); });
        EXPECT_FALSE(controller->failureError());
        drain();
    }
    // The three kinds tried lie below and above the valid ones. None reached a job body, and none
    // was treated as a failure needing a close.
    EXPECT_EQ(controller->started.load(), 0);
    EXPECT_EQ(controller->closes.load(), 0);
}

// The extent messages go only to a delegate that answers them, through the
// pointers cached when it was set.
TEST_F(DiskController, ExtentMessagesFollowTheCachedDelegate) {
    struct Extents : QVDiskControllerDelegate {
        bool answers = false;
        int got = 0, removed = 0;
        bool respondsToDiskControllerGotExtentForObjectFromExtentMap() const override {
            return answers;
        }
        bool respondsToDiskControllerRemovedExtentFromExtentMap() const override { return answers; }
        void diskControllerGotExtentForObjectFromExtentMap(QVDiskController *,
                                                           QVHFSExtentMapObject *,
                                                           const QVCatalogObjectRef &,
                                                           QVHFSExtentMap *) override {
            ++got;
        }
        void diskControllerRemovedExtentFromExtentMap(QVDiskController *, QVHFSExtentMapObject *,
                                                      QVHFSExtentMap *) override {
            ++removed;
        }
    };
    // A delegate that answers gets one message of each sort, and one that doesn't gets none. In
    // the last row the delegate would answer but has been replaced by nil, so the cached pointers
    // must have gone with it.
    struct Case {
        bool answers;
        bool clearAfterwards;
        int expect;
    } cases[] = {{true, false, 1}, {false, false, 0}, {true, true, 0}};
    for (const Case &c : cases) {
        Extents extents;
        extents.answers = c.answers;
        controller->setDelegate(&extents);
        if (c.clearAfterwards) controller->setDelegate(nullptr);
        // Null arguments will do, because these delegate methods only count and never look at
        // them.
        controller->extentMapGotExtentForObject(nullptr, nullptr, nullptr);
        controller->extentMapRemovedExtent(nullptr, nullptr);
        EXPECT_EQ(extents.got, c.expect);
        EXPECT_EQ(extents.removed, c.expect);
    }
    // Goes back to the delegate that lives as long as the fixture, since each Extents ends with
    // its pass of the loop.
    controller->setDelegate(&recorder);
}
