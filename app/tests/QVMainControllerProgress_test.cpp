// The disk controller's messages as the window shows them: the handler
// table and its threads, the extent-change ring, the status line and the
// remaining-time estimate, the statistics pane and the pause look.
#include "ProgressTestSupport.h"

#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTNSStringExtensions.h"
#include "engine/controller/QVDiskController.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume/QVCompressionInfoComputer.h"
#include "volume/QVHFSExtentMap.h"

#include <QAction>
#include <QLabel>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace apptest;

namespace {

// Puts a controller with a recording block map and a hand-set clock behind each test. The tests
// send the disk controller's messages either directly or through a second thread, then let queued
// work run with drainMain or runMainUntil, and compare the recorded block map calls, the status
// bar and the text fields. Extent changes take a longer path: they wait in the ring between
// extentUpdatesTX and extentUpdatesRX until QVMCdoExtentUpdate draws them, so a test must tick, or
// let the timer tick, before it can expect a drawing.
class ProgressTest : public testing::Test, public ProgressFixture {
  protected:
    QVMainController &c() { return *controller; }
    JTXCStatusBar &bar() { return *controller->statusBar; }
    // Runs the call on a second thread, as the worker sends it.
    void fromWorker(const std::function<void()> &call) { std::thread(call).join(); }
    // Number of changes written to the ring but not yet drawn. The slot count is added before the
    // modulo because TX may have wrapped while RX has not: with 8192 slots, TX 3 and RX 8190 give
    // 3 - 8190 + 8192 = 5. The two loads are separate, so while both sides run the result is a
    // momentary figure.
    int32_t pending() {
        return (c().extentUpdatesTX.load() - c().extentUpdatesRX.load() +
                QVMainController::kExtentUpdateSlots) %
               QVMainController::kExtentUpdateSlots;
    }
    // Rounds to the nearest millisecond instead of cutting off, so that a step such as 0.5 adds
    // exactly 500 ms and thousands of steps do not drift.
    void advanceClock(double seconds) {
        env.clock->time = env.clock->time.addMSecs(qint64(std::llround(seconds * 1000)));
    }
};

// ---- The handler table ----

TEST_F(ProgressTest, EachHandlerRunsOnTheThreadItsRowNames) {
    QVDiskController *dc = c().diskController.get();
    // One message of the table. done is evaluated twice, before and after the main thread runs its
    // queue, and worker says whether the effect must already be there the first time.
    struct Row {
        const char *message;
        std::function<void(QVMainController &)> send;
        std::function<bool()> done; // the handler's effect is visible
        bool worker;
    };
    // Taken on the test's own thread, which is the one drainMain works on; the thread of each
    // recorded block map call is compared with it.
    const auto main = std::this_thread::get_id();
    const Row rows[] = {
        {"diskControllerWillReadBitmap:",
         [&](QVMainController &m) { m.diskControllerWillReadBitmap(dc); },
         [&] { return bar().message() == "Reading bitmap"; }, false},
        {"diskControllerWillDeleteFiles:",
         [&](QVMainController &m) { m.diskControllerWillDeleteFiles(dc); },
         [&] { return bar().message() == "Deleting temp. files"; }, false},
        {"diskControllerWillCompileClassifier:",
         [&](QVMainController &m) { m.diskControllerWillCompileClassifier(dc); },
         [&] { return bar().message() == "Compiling classifier"; }, false},
        {"diskControllerWillFindMostFragmented:",
         [&](QVMainController &m) { m.diskControllerWillFindMostFragmented(dc); },
         [&] { return bar().message() == "Examining files"; }, false},
        {"diskControllerWillUnmountDisk:",
         [&](QVMainController &m) { m.diskControllerWillUnmountDisk(dc); },
         [&] { return bar().message() == "Unmounting volume"; }, false},
        {"diskControllerWillMountDisk:",
         [&](QVMainController &m) { m.diskControllerWillMountDisk(dc); },
         [&] { return bar().message() == "Mounting volume"; }, false},
        {"diskController:operationText:",
         [&](QVMainController &m) { m.diskControllerOperationText(dc, QStringLiteral("Moving")); },
         [&] { return bar().message() == "Moving"; }, false},
        {"diskControllerDidDefragment:",
         [&](QVMainController &m) { m.diskControllerDidDefragment(dc); },
         [&] { return !blockMap.named("setReadWritePointersShown").empty(); }, false},
        {"diskController:defragUpdatedExtentAt:ofLength:",
         [&](QVMainController &m) { m.diskControllerDefragUpdatedExtentAtOfLength(dc, 7, 3); },
         [&] { return pending() == 1; }, true},
        {"diskControllerWillReadAt:", [&](QVMainController &m) { m.diskControllerWillReadAt(40); },
         [&] { return !blockMap.named("setReadPointer").empty(); }, true},
        {"diskControllerWillWriteAt:",
         [&](QVMainController &m) { m.diskControllerWillWriteAt(41); },
         [&] { return !blockMap.named("setWritePointer").empty(); }, true},
    };
    // Each row starts from an empty call record, an idle status line and an empty ring. Without
    // that, a leftover from the row before could make done true too early and a main-thread row
    // would seem to run on the worker.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        blockMap.clear();
        c().hideProgress();
        c().discardPendingExtentUpdates();
        // The second thread is joined before the call returns, so whatever the handler does
        // directly is finished here and just the work it queued for the main thread is
        // outstanding.
        fromWorker([&] { row.send(c()); });
        // A main-thread row has done nothing until the main thread runs.
        EXPECT_EQ(row.done(), row.worker);
        drainMain();
        EXPECT_TRUE(row.done());
        // The comparison holds when exactly one of the two is true: a call on the main thread, or
        // a worker row. Rows that touch just the status line may record no call here and are
        // covered by done alone.
        for (const BlockMapCall &call : blockMap.calls())
            EXPECT_EQ(call.thread == main, !row.worker) << call.name;
    }
}

// Checks the three conditions for scrolling after a read: following is on, the block is not in
// view already, and the user is not dragging.
TEST_F(ProgressTest, FollowingScrollsOnTheMainThreadOnlyToBlocksNotShown) {
    c().followReads = true;
    blockMap.showsBlocks = true;
    fromWorker([&] { c().diskControllerWillReadAt(100); });
    drainMain();
    EXPECT_TRUE(blockMap.named("scrollToBlock").empty());
    blockMap.showsBlocks = false;
    // The read arrives on the worker, but the view may scroll on the main thread only. So there is
    // no scroll right after the join, and exactly one after drainMain.
    fromWorker([&] { c().diskControllerWillReadAt(200); });
    EXPECT_TRUE(blockMap.named("scrollToBlock").empty());
    drainMain();
    const auto scrolls = blockMap.named("scrollToBlock");
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0].a, 200u);
    EXPECT_EQ(scrolls[0].thread, std::this_thread::get_id());
    // Not while the user drags.
    c().windowCalls.isTrackingEvents = [] { return true; };
    // Called directly on the main thread, so a scroll would be recorded at once; the count staying
    // at 1 shows that it was suppressed and not merely delayed.
    c().QVMCscrollToBlock(300);
    EXPECT_EQ(blockMap.named("scrollToBlock").size(), 1u);
}

// Null objects must not put anything in the ring, and an empty progress map must act as "no
// progress" and not as "no change".
TEST_F(ProgressTest, BadInputIsIgnoredOrTakenAsEmpty) {
    c().diskControllerGotExtentForObjectFromExtentMap(nullptr, nullptr, nullptr, nullptr);
    c().diskControllerRemovedExtentFromExtentMap(nullptr, nullptr, nullptr);
    c().diskControllerDefragMovedExtentFromBlock(nullptr, nullptr, 5);
    c().diskControllerDefragCollapsedExtent(nullptr, nullptr);
    EXPECT_EQ(pending(), 0);
    c().QVMCsetProgressInfo({{QStringLiteral("Text"), QStringLiteral("Working")}});
    // The text set one line earlier has to disappear. The checks ask for a null string, which is
    // stricter than an empty one.
    c().QVMCsetProgressInfo({});
    EXPECT_TRUE(bar().message().isNull());
    EXPECT_FALSE(bar().showsProgressIndicator());
    EXPECT_TRUE(c().progressStatus.isNull());
}

// ---- The ring ----

TEST_F(ProgressTest, RingHoldsEightThousandOneHundredNinetyOneChanges) {
    // One slot always stays free, because TX equal to RX means an empty ring and a completely full
    // one would look the same. So 8192 slots hold 8191 changes.
    fromWorker([&] {
        for (uint64_t i = 0; i < 8191; ++i) c().QVMCrefreshExtentAtOfLength(i, 1);
    });
    EXPECT_EQ(pending(), 8191);
    EXPECT_FALSE(c().extentUpdatesOverflowed.load());
    // Change number 8192 finds no free slot. It raises the overflow flag, after which single
    // extents no longer matter: the next tick answers with one redrawAll in place of the extents.
    fromWorker([&] { c().QVMCrefreshExtentAtOfLength(9999, 1); });
    EXPECT_TRUE(c().extentUpdatesOverflowed.load());
    // The next tick redraws the whole view and drops the rest.
    c().QVMCdoExtentUpdate();
    EXPECT_EQ(pending(), 0);
    EXPECT_FALSE(c().extentUpdatesOverflowed.load());
    EXPECT_EQ(blockMap.named("redrawAll").size(), 1u);
    EXPECT_TRUE(blockMap.named("drawExtent").empty());
    // A second tick shows that the dropped changes are gone for good and do not turn up after the
    // full redraw.
    c().QVMCdoExtentUpdate();
    EXPECT_TRUE(blockMap.named("drawExtent").empty());
}

// A tick draws at most 2048 changes, which bounds the time the main thread spends in it: 5000 =
// 2048 + 2048 + 904, and a fourth tick finds nothing.
TEST_F(ProgressTest, RingDrainsFiveThousandChangesInThreeTicks) {
    fromWorker([&] {
        // Lengths run from 1 to 7 in a cycle, for example 13 % 7 + 1 = 7 for change 13, so a start
        // paired with the length of a neighbouring slot is noticed.
        for (uint64_t i = 0; i < 5000; ++i) c().QVMCrefreshExtentAtOfLength(i, i % 7 + 1);
    });
    // Counts on across the ticks, so the order is also checked where one tick ends and the next
    // begins: the second one must start at change 2048.
    size_t drawn = 0;
    for (size_t expected : {2048u, 2048u, 904u, 0u}) {
        blockMap.clear();
        c().QVMCdoExtentUpdate();
        const auto draws = blockMap.named("drawExtent");
        ASSERT_EQ(draws.size(), expected);
        for (const BlockMapCall &call : draws) {
            EXPECT_EQ(call.a, drawn);
            EXPECT_EQ(call.b, drawn % 7 + 1);
            ++drawn;
        }
        // The view is updated once per tick, however many extents were drawn, and also in the last
        // tick, which draws none.
        EXPECT_EQ(blockMap.named("updateDiskView").size(), 1u);
    }
}

// Runs writer and reader at the same time so that the ring wraps more than a hundred times. A
// lost, repeated, reordered or half-written change shows up in seen or in the count check.
TEST_F(ProgressTest, RingCarriesAMillionChangesInOrderWhileBothSidesRun) {
    constexpr uint64_t kCount = 1000000;
    std::vector<uint64_t> seen;
    // Reserved up front so that the vector does not reallocate while the drawing callback is being
    // timed against the writer.
    seen.reserve(kCount);
    c().blockMap.updateDiskView = [] {};
    // Replaces the recording callback. It runs inside QVMCdoExtentUpdate on the test's thread, so
    // seen needs no lock. The count is always three times the start, which ties the two values of
    // a slot together.
    c().blockMap.drawExtent = [&](uint64_t start, uint64_t count) {
        seen.push_back(start);
        EXPECT_EQ(count, start * 3);
    };
    std::atomic<bool> producerDone{false};
    std::thread producer([&] {
        for (uint64_t i = 0; i < kCount; ++i) {
            // Waits while the ring is full, so that nothing overflows.
            while ((c().extentUpdatesTX.load(std::memory_order_relaxed) + 1) %
                       QVMainController::kExtentUpdateSlots ==
                   c().extentUpdatesRX.load(std::memory_order_acquire))
                std::this_thread::yield();
            c().QVMCrefreshExtentAtOfLength(i, i * 3);
        }
        // Set after the last change is in the ring. The loop below tests this flag before
        // pending(), so an empty ring seen after it means that nothing more can come.
        producerDone = true;
    });
    while (!producerDone || pending() != 0) c().QVMCdoExtentUpdate();
    producer.join();
    EXPECT_FALSE(c().extentUpdatesOverflowed.load());
    // Must stop the test on a wrong size, because the loop below indexes seen up to kCount.
    ASSERT_EQ(seen.size(), kCount);
    for (uint64_t i = 0; i < kCount; ++i)
        if (seen[i] != i) FAIL() << "change " << i << " arrived as " << seen[i];
}

TEST_F(ProgressTest, PendingChangesAreDroppedBeforeExtentsAreReadAndBeforeDefragmenting) {
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
    // types, and the braced list needs one common type.
    for (auto reset :
         {+[](QVMainController &m) { m.QVMCwillReadExtentsFromController(m.diskController.get()); },
          +[](QVMainController &m) { m.QVMCwillDefragment(); }}) {
        fromWorker([&] {
            for (uint64_t i = 0; i < 100; ++i) c().QVMCrefreshExtentAtOfLength(i, 1);
        });
        // In the second round this also shows that the first reset left nothing behind; otherwise
        // the count would exceed 100.
        ASSERT_EQ(pending(), 100);
        reset(c());
        EXPECT_EQ(pending(), 0);
        c().QVMCdoExtentUpdate();
        EXPECT_TRUE(blockMap.named("drawExtent").empty());
    }
    // The loop ended with QVMCwillDefragment, so these checks describe what that call adds to the
    // reset: the status text, the read and write pointers being shown, and the update delay.
    // back() picks the latest recorded call.
    EXPECT_EQ(bar().message(), "Defragmenting");
    EXPECT_EQ(blockMap.named("setReadWritePointersShown").back().a, 1u);
    EXPECT_EQ(blockMap.named("setUpdateDelay").back().a, 1000u);
}

// Starting twice must keep the first timer, and stopping must clear the pointer, since that
// pointer is how the other tests tell whether updates are running.
TEST_F(ProgressTest, ExtentTimerRunsOnceWhileStartedAndStopsAtTheEnd) {
    c().startExtentUpdates();
    QTimer *timer = c().extentUpdateTimer;
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->interval(), 20);
    c().startExtentUpdates();
    EXPECT_EQ(c().extentUpdateTimer, timer);
    fromWorker([&] { c().QVMCrefreshExtentAtOfLength(12, 4); });
    // Nothing calls QVMCdoExtentUpdate here; the change can reach the view just through the 20 ms
    // timer while the main thread's event loop runs.
    ASSERT_TRUE(runMainUntil([&] { return !blockMap.named("drawExtent").empty(); }));
    EXPECT_EQ(blockMap.named("drawExtent")[0], (BlockMapCall{"drawExtent", 12, 4, {}}));
    c().stopExtentUpdates();
    EXPECT_FALSE(c().extentUpdateTimer);
}

// ---- Status line ----

TEST_F(ProgressTest, StatusLineShowsStatusAndEstimate) {
    // Gives the idle line a fixed text, so that falling back to it can be told apart from an empty
    // message.
    c().windowCalls.setIdleStatus = [&] { bar().setMessage(QStringLiteral("idle")); };
    struct Case {
        QString status, estimate, shown;
    } cases[] = {
        {QString(), QString(), QStringLiteral("idle")},
        {QString(), QStringLiteral("a few minutes remaining"), QStringLiteral("idle")},
        {QStringLiteral("Defragmenting"), QString(), QStringLiteral("Defragmenting")},
        {QStringLiteral("Defragmenting"), QStringLiteral("a few minutes remaining"),
         QStringLiteral("Defragmenting, a few minutes remaining")},
    };
    // An estimate needs a status to hang on to: without one the line is idle even when an estimate
    // is set. With both, they are joined by a comma and a space.
    for (const Case &k : cases) {
        c().setProgressStatusTimeEstimate(k.status, k.estimate);
        EXPECT_EQ(bar().message(), k.shown);
    }
    // Each of the two setters changes its own half and keeps the other. The estimate shown here is
    // still the one from the last case of the table.
    c().setProgressStatus(QStringLiteral("Reading extents"));
    EXPECT_EQ(bar().message(), "Reading extents, a few minutes remaining");
    c().setTimeEstimate(QString());
    EXPECT_EQ(bar().message(), "Reading extents");
    c().hideProgress();
    EXPECT_EQ(bar().message(), "idle");
    EXPECT_FALSE(bar().showsProgressIndicator());
    EXPECT_FALSE(bar().shouldAnimateProgressIndicator());
}

// Only a number from 0 up counts as known progress. An invalid value, NaN, a negative number or
// text that is no number gives the animated style 1.
TEST_F(ProgressTest, ProgressValuesChooseTheBarsStyleAndValue) {
    struct Case {
        QVariant value;
        uint64_t style;
        bool animates;
    } cases[] = {
        {QVariant(), 1, true},      {QVariant(std::nan("")), 1, true},
        {QVariant(-1.0), 1, true},  {QVariant(QStringLiteral("x")), 1, true},
        {QVariant(12.0), 0, false},
    };
    for (const Case &k : cases) {
        // Starts from the opposite style and without animation, so an update that did nothing
        // would fail the style check instead of passing by accident.
        bar().setProgressIndicatorStyle(k.style ? 0 : 1);
        bar().setShouldAnimateProgressIndicator(false);
        c().QVMCupdateProgress(k.value);
        EXPECT_EQ(bar().progressIndicatorStyle(), k.style) << k.value.toString().toStdString();
        EXPECT_EQ(bar().shouldAnimateProgressIndicator(), k.animates);
    }
    EXPECT_EQ(bar().doubleValue(), 12.0);
    // A change of half a percent or less does not reach the bar.
    c().QVMCupdateProgress(12.5);
    EXPECT_EQ(bar().doubleValue(), 12.0);
    // The shown value is still 12.0, because 12.5 was not taken over. The difference is therefore
    // 0.6, above the threshold of 0.5, though it is just 0.1 from the value sent before.
    c().QVMCupdateProgress(12.6);
    EXPECT_EQ(bar().doubleValue(), 12.6);
    // Linear progress runs the estimate; a value below the shown one stops it.
    c().QVMCprogressIsLinear(true);
    ASSERT_TRUE(c().rateEstimateTimer);
    EXPECT_EQ(c().rateEstimateTimer->interval(), 500);
    // 11.0 is below the shown 12.6, so progress is no longer linear and the estimate's timer goes
    // away.
    c().QVMCupdateProgress(11.0);
    EXPECT_FALSE(c().rateEstimateTimer);
    // 0 restarts the estimate.
    c().rate = 3;
    // Moves the clock away from the old start time, so the check below can tell a new start time
    // from an unchanged one.
    advanceClock(10);
    c().QVMCupdateProgress(0.0);
    EXPECT_EQ(c().rate, 0);
    EXPECT_EQ(c().rateEstimateStartTime, env.clock->time.toMSecsSinceEpoch() / 1000.0);
}

TEST_F(ProgressTest, ProgressInfoSetsTextAndBarUnlessPaused) {
    c().QVMCsetProgressInfo({{QStringLiteral("Text"), QStringLiteral("Moving files")},
                             {QStringLiteral("Progress"), 30.0}});
    EXPECT_EQ(bar().message(), "Moving files");
    EXPECT_EQ(bar().doubleValue(), 30.0);
    EXPECT_TRUE(bar().showsProgressIndicator());
    EXPECT_TRUE(bar().shouldAnimateProgressIndicator());
    // A map without "Progress" changes the text and leaves the bar at its last value; a missing
    // value is not taken as unknown progress.
    c().QVMCsetProgressInfo({{QStringLiteral("Text"), QStringLiteral("Sorting")}});
    EXPECT_EQ(bar().doubleValue(), 30.0);
    c().weAreBusy = true;
    c().QVMC_didPause();
    EXPECT_EQ(bar().message(), "Paused");
    // While paused only the kept text changes.
    c().QVMCsetProgressInfo(
        {{QStringLiteral("Text"), QStringLiteral("Checking")}, {QStringLiteral("Progress"), 60.0}});
    EXPECT_EQ(bar().message(), "Paused");
    EXPECT_EQ(bar().doubleValue(), 30.0);
    // The new text waits here so that a resume shows the current step, "Checking", and not the one
    // at which the pause began. The 60.0 sent with it does not reach the bar.
    EXPECT_EQ(c().statusBeforePause, QStringLiteral("Checking"));
}

// ---- Remaining-time estimate ----

TEST_F(ProgressTest, EstimateTextsByRemainingTime) {
    // The pairs sit on both sides of each limit: 60 s, 480 s and 3000 s. The texts are rounded, so
    // 480 s, which is 8 minutes, reads as 10, and 2.6 hours reads as 3.
    struct Case {
        double seconds;
        const char *text;
    } cases[] = {
        {59, "less than a minute remaining"}, {60, "a few minutes remaining"},
        {479, "a few minutes remaining"},     {480, "about 10 minutes remaining"},
        {3000, "about 50 minutes remaining"}, {3001, "about an hour remaining"},
        {5399, "about an hour remaining"},    {2.6 * 3600, "about 3 hours remaining"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(QVMainController::timeEstimateForRemainingSeconds(k.seconds), k.text)
            << k.seconds;
}

TEST_F(ProgressTest, SteadyOnePercentAMinuteReadsAboutAnHourAtForty) {
    c().QVMCupdateProgress(0.0);
    c().QVMCprogressIsLinear(true);
    c().setProgressStatus(QStringLiteral("Defragmenting"));
    QStringList texts;
    // 4800 ticks of half a second are 2400 s, or 40 minutes, and the last progress is 4800 * 0.5 /
    // 60 = 40 percent. The other 60 percent need about 3600 s, which falls in the "about an hour"
    // range.
    for (int tick = 1; tick <= 4800; ++tick) {
        advanceClock(0.5);
        c().QVMCupdateProgress(tick * 0.5 / 60.0);
        c().QVMCUpdateRateEstimate();
        // Keeps a text just when it differs from the one before, so texts becomes the sequence a
        // user would see, and flickering between two texts would add entries.
        if (texts.isEmpty() || texts.back() != c().timeEstimate) texts << c().timeEstimate;
    }
    EXPECT_EQ(c().timeEstimate, "about an hour remaining");
    EXPECT_EQ(bar().message(), "Defragmenting, about an hour remaining");
    // The rate is in percent per second, so one percent a minute is 1/60, about 0.0167.
    EXPECT_NEAR(c().rate, 1.0 / 60, 1e-3);
    // Nothing before the first 30 seconds; never more than two hours.
    EXPECT_TRUE(texts.front().isNull());
    EXPECT_EQ(texts.mid(1), (QStringList{"about 2 hours remaining", "about an hour remaining"}));
}

TEST_F(ProgressTest, EstimateRestartsItsWindowWithoutProgressAndHoldsWhilePaused) {
    c().QVMCupdateProgress(0.0);
    const double start = env.clock->time.toMSecsSinceEpoch() / 1000.0;
    // 70 ticks are 35 s, which goes past the 30 s mark by ten ticks. The start time must then be
    // the moment of the restart, start + 30, and not the time of the last tick.
    for (int tick = 0; tick < 70; ++tick) {
        advanceClock(0.5);
        c().QVMCUpdateRateEstimate();
    }
    // At 30 s without progress the window starts again.
    EXPECT_EQ(c().rate, 0);
    EXPECT_EQ(c().rateEstimateStartTime, start + 30);
    EXPECT_EQ(c().lastRateUpdateTime, start + 30);
    EXPECT_TRUE(c().timeEstimate.isNull());

    // Each flag is tried alone and cleared again, so each one by itself must hold the estimate.
    for (bool *flag : {&c().pausedForOverheat, &c().weArePaused, &c().waitingToPause}) {
        *flag = true;
        // A minute passing together with a jump to 50 percent would give a rate and a text at once
        // if the estimate were running.
        advanceClock(60);
        c().QVMCupdateProgress(50.0);
        c().QVMCUpdateRateEstimate();
        EXPECT_EQ(c().rateEstimateStartTime, start + 30);
        EXPECT_EQ(c().rate, 0);
        EXPECT_TRUE(c().timeEstimate.isNull());
        *flag = false;
    }
}

TEST_F(ProgressTest, ProgressGoingBackwardsResetsTheEstimate) {
    c().QVMCupdateProgress(0.0);
    c().QVMCupdateProgress(20.0);
    advanceClock(10);
    // 20 percent within 10 s gives a positive rate, which the reset below then has something to
    // clear.
    c().QVMCUpdateRateEstimate();
    EXPECT_GT(c().rate, 0);
    c().lastRateUpdateProgress = 30; // as if shown before
    advanceClock(0.5);
    // The shown progress is 20 while the last recorded one is now 30, so the step is negative. The
    // rate and the recorded progress both go to 0 and counting starts afresh.
    c().QVMCUpdateRateEstimate();
    EXPECT_EQ(c().rate, 0);
    EXPECT_EQ(c().lastRateUpdateProgress, 0);
}

// ---- Pause look and the Stop item ----

TEST_F(ProgressTest, PauseAndResumeTurnThePauseItem) {
    // The toolbar keeps its items as plain objects in a variant. A missing entry or an object of
    // another type gives null here, which the assertion catches.
    auto *item =
        qobject_cast<QAction *>(c().toolbarItems.value(QStringLiteral("Pause")).value<QObject *>());
    ASSERT_TRUE(item);
    c().setProgressStatusTimeEstimate(QStringLiteral("Defragmenting"),
                                      QStringLiteral("a few minutes remaining"));
    c().waitingToPause = true;
    bar().setShouldAnimateProgressIndicator(true);
    c().QVMC_didPause();
    EXPECT_TRUE(c().weArePaused);
    EXPECT_FALSE(c().waitingToPause);
    EXPECT_EQ(item->text(), "Resume");
    EXPECT_EQ(item->property("paletteLabel").toString(), "Resume");
    EXPECT_EQ(item->toolTip(), "Resume defragmentation");
    EXPECT_EQ(item->property("image").toString(), "Resume");
    EXPECT_EQ(item->property("action").toString(), "resume:");
    EXPECT_EQ(bar().message(), "Paused");
    EXPECT_FALSE(bar().shouldAnimateProgressIndicator());
    // The status is kept without its estimate, because the remaining time from before a pause no
    // longer holds after it; resuming clears the estimate as well.
    EXPECT_EQ(c().statusBeforePause, QStringLiteral("Defragmenting"));

    c().waitingToResume = true;
    c().QVMC_didResume();
    EXPECT_FALSE(c().weArePaused);
    EXPECT_FALSE(c().waitingToResume);
    EXPECT_EQ(item->text(), "Pause");
    EXPECT_EQ(item->property("paletteLabel").toString(), "Pause");
    EXPECT_EQ(item->toolTip(), "Pause defragmentation");
    EXPECT_EQ(item->property("image").toString(), "Pause");
    EXPECT_EQ(item->property("action").toString(), "pause:");
    EXPECT_TRUE(c().timeEstimate.isNull());
    // Resuming when not paused does nothing.
    item->setText(QStringLiteral("x"));
    c().QVMC_didResume();
    EXPECT_EQ(item->text(), "x");
}

TEST_F(ProgressTest, PauseNoticeIsIgnoredWhileARestartIsPendingAndKeepsOverheatTexts) {
    auto *item =
        qobject_cast<QAction *>(c().toolbarItems.value(QStringLiteral("Pause")).value<QObject *>());
    c().rebootCommand = std::shared_ptr<JTHelperCommand>(reinterpret_cast<JTHelperCommand *>(8),
                                                         [](JTHelperCommand *) {});
    c().setProgressStatus(QStringLiteral("Defragmenting"));
    c().QVMC_didPause();
    EXPECT_FALSE(c().weArePaused);
    EXPECT_EQ(item->text(), "Pause");
    EXPECT_EQ(bar().message(), "Defragmenting");
    // Has to go before the next part, since a pause notice is ignored for as long as the command
    // is set.
    c().rebootCommand.reset();

    // An overheat pause turns the item and the state like any other, but its own text explains the
    // pause and stays. No earlier status is kept, so statusBeforePause has no value.
    c().pausedForOverheat = true;
    c().setProgressStatus(QStringLiteral("Drive too hot"));
    c().QVMC_didPause();
    EXPECT_TRUE(c().weArePaused);
    EXPECT_EQ(item->text(), "Resume");
    EXPECT_EQ(bar().message(), "Drive too hot");
    EXPECT_FALSE(c().statusBeforePause);
}

// The job holds the worker until the test lets it go, as a long run does.
class HeldJobController : public engine_test::JobController {
  public:
    // Atomic because the test's thread sets it while the worker polls it.
    std::atomic<bool> release{false};

  protected:
    // Reports the start of a defragment job from the worker and then keeps that worker occupied,
    // so the test can look at the window while the job is surely still running.
    bool readDiskWithName(const QString *) override {
        currentDelegate()->diskControllerDidStartDefragmentJob(this);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
};

TEST_F(ProgressTest, StartOfAJobThatCanStopTurnsTheMenuItemToStop) {
    auto held = std::make_unique<HeldJobController>();
    // Taken before the move below, which hands ownership to the controller; the pointer stays
    // valid for as long as the controller keeps this job.
    HeldJobController *job = held.get();
    job->setDelegate(controller.get());
    controller->diskController = std::move(held);
    // This flag and the script error are given values that the start of the job must clear.
    c().waitingToGo = true;
    c().lastScriptError = 7;
    job->readDiskInBackground(QStringLiteral("sdx1"));
    ASSERT_TRUE(runMainUntil([&] { return c().weAreBusy; }));
    EXPECT_FALSE(c().waitingToGo);
    EXPECT_EQ(c().lastScriptError, 0);
    EXPECT_TRUE(c().extentUpdateTimer);
    EXPECT_EQ(c().stopGoMenuItem->text(), "Stop");
    EXPECT_EQ(c().stopGoMenuItem->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
    EXPECT_EQ(c().stopGoMenuItem->property("action").toString(), "stop:");
    // Must come before stopWorker: the job's loop watches this flag and nothing else, so the
    // worker could not finish without it.
    job->release = true;
    job->stopWorker();
}

// ---- Statistics ----

TEST_F(ProgressTest, FormattersWriteCountsSharesAndPairs) {
    // 1234 / 10032 is 0.1230, written as 12.3%. This formatter takes two counts, while the pair
    // formatter takes shares that are already fractions, so 0.5 becomes 50.0%.
    EXPECT_EQ(c().formattedNumberWithPercentageOfTotal(1234, 10032), "1,234 (12.3%)");
    EXPECT_EQ(c().formattedNumberWithPercentageOfTotal(0, 5), "0 (0.0%)");
    EXPECT_EQ(c().formattedFragPercentagePercentage2(0.5, 0.1234), "50.0%/12.3%");
    // Shares of nothing: a dash, never "nan" or "inf".
    EXPECT_EQ(c().formattedNumberWithPercentageOfTotal(3, 0), "3 (-)");
    EXPECT_EQ(c().formattedFragPercentagePercentage2(NAN, INFINITY), "-/-");
}

TEST_F(ProgressTest, StatisticsOfAVolumeReadByTheRealReadJob) {
    hfs_test::TempDir dir;
    const std::string image = dir.path() + "/stats.img";
    {
        hfs_test::BuilderOptions o;
        o.size = 2 << 20;
        // Twelve files of three times 4096 bytes. The first three are laid out in pieces of {1, 1,
        // 1}, which makes them the three fragmented files expected further down; the others get no
        // layout of their own.
        hfs_test::ImageBuilder b(o);
        for (int i = 0; i < 12; ++i)
            b.add_file(hfs_test::ImageBuilder::kRoot, "f" + std::to_string(i),
                       std::string(4096 * 3, char('a' + i)),
                       i < 3 ? std::vector<uint32_t>{1, 1, 1} : std::vector<uint32_t>{});
        b.add_folder(hfs_test::ImageBuilder::kRoot, "Folder");
        std::string error;
        ASSERT_TRUE(b.write(image, &error)) << error;
    }
    // Before the extents are read the compression fields show a dash.
    c().updatedStats();
    EXPECT_EQ(c().compressedCountField->text(), "-");
    EXPECT_EQ(c().fileCountField->text(), "");

    readImage(image);
    auto &j = job();
    ASSERT_TRUE(j.extentMap());
    if (auto summary = j.compressionInfoComputer()) {
        // The summary runs on beside the read job, so the fields are compared after it has ended.
        // There may be no summary at all, hence the test of the pointer.
        runMainUntil([&] { return !summary->running(); });
        EXPECT_FALSE(summary->encounteredError());
    }
    c().updatedStats();
    EXPECT_EQ(c().fileCountField->text(), c().formattedNumber(j.fileCount()));
    EXPECT_EQ(c().folderCountField->text(), c().formattedNumber(j.folderCount()));
    EXPECT_EQ(c().totalBlocksField->text(), QLocale().toString(j.totalBlocks()));
    EXPECT_EQ(c().usedBlocksField->text(), QLocale().toString(j.usedBlocks()));
    EXPECT_EQ(c().freeSpaceFragmentsField->text(), QLocale().toString(j.freeSpaceFragments()));
    EXPECT_GE(j.fileCount(), 12u);
    EXPECT_EQ(j.extentMap()->fragmentedFileCount(), 3u);
    EXPECT_EQ(c().fragmentedFileCountField->text(),
              c().formattedNumberWithPercentageOfTotal(3, j.fileCount()));
    // These fields hold two shares with a slash between them. The text is checked for its form and
    // for not containing "nan", not for exact values.
    EXPECT_TRUE(c().percentFreeSpaceFragmentationField->text().contains('/'));
    EXPECT_TRUE(c().percentMetadataFragmentationField->text().contains('/'));
    EXPECT_FALSE(c().percentMetadataFragmentationField->text().contains("nan"));
    EXPECT_EQ(c().compressedCountField->text(), "0");
    EXPECT_EQ(c().compressedSizeField->text(), "0");
    // The read job's end left the list and the statistics timer settled.
    EXPECT_FALSE(c().statsUpdateTimer);
    ASSERT_TRUE(c().mostFragmented);
    EXPECT_EQ(c().mostFragmented->size(), 3u);
    EXPECT_TRUE(c().progressStatus.isNull());
}

// Compressed files counted by the map and sized by the compression
// summary; a summary that met a bad record shows "error!" for both sizes.
TEST(ProgressStatistics, CompressionFieldsFollowTheSummary) {
    for (bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt record" : "good records");
        hfs_test::TempDir dir;
        const std::string image = dir.path() + "/c.img";
        {
            hfs_test::BuilderOptions o;
            o.size = 16 << 20;
            hfs_test::ImageBuilder b(o);
            b.add_compressed_file(hfs_test::ImageBuilder::kRoot, "small", std::string(900, 's'));
            b.add_compressed_file(hfs_test::ImageBuilder::kRoot, "large", std::string(70000, 'l'),
                                  true);
            b.add_file(hfs_test::ImageBuilder::kRoot, "plain", "text");
            // Adds a file whose compression attribute is just two bytes long. The length is passed
            // to the string because the first byte is zero and would otherwise end it.
            if (corrupt)
                b.add_attribute(b.add_file(hfs_test::ImageBuilder::kRoot, "zz", "x"),
                                "com.apple.decmpfs", std::string("\x00\x01", 2));
            std::string error;
            ASSERT_TRUE(b.write(image, &error)) << error;
        }
        // Built inside the loop so that each image is read by a fresh controller, with no totals
        // left from the pass before.
        ProgressFixture f;
        f.readImage(image);
        auto summary = f.job().compressionInfoComputer();
        ASSERT_TRUE(summary);
        ASSERT_TRUE(runMainUntil([&] { return !summary->running(); }));
        QVMainController &m = *f.controller;
        m.updatedStats();
        // Two in both passes: the file with the bad record is not counted as compressed, and the
        // error affects the sizes but not the count.
        EXPECT_EQ(m.compressedCountField->text(),
                  m.formattedNumberWithPercentageOfTotal(2, f.job().fileCount()));
        if (corrupt) {
            EXPECT_EQ(m.uncompressedSizeField->text(), "error!");
            EXPECT_EQ(m.compressedSizeField->text(), "error!");
            continue;
        }
        // What the compressed files take on disk is the map's size plus the overhead the summary
        // found. Both must be included, or the percentage would come out too low.
        const uint64_t stored = f.job().extentMap()->compressedSize() + summary->overhead();
        EXPECT_EQ(
            m.uncompressedSizeField->text(),
            JTNSStringExtensions::sizeStringFromUnsignedLongLong(summary->uncompressedSize()));
        EXPECT_EQ(m.compressedSizeField->text(),
                  QStringLiteral("%1 (%2)").arg(
                      JTNSStringExtensions::sizeStringFromUnsignedLongLong(stored),
                      m.formattedPercentage(double(stored) / summary->uncompressedSize())));
    }
}

TEST_F(ProgressTest, WithoutAVolumeTheCountsAreEmptied) {
    // Stale values from an earlier volume, which the update has to remove because no volume is
    // open.
    c().gotExtendedStats = true;
    c().fileCountField->setText(QStringLiteral("12"));
    c().updatedStats();
    EXPECT_EQ(c().fileCountField->text(), "");
    EXPECT_FALSE(c().gotExtendedStats);
    EXPECT_EQ(c().uncompressedSizeField->text(), "-");
}

} // namespace
