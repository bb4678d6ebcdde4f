// What the disk controller reports while a job runs: progress, statistics
// and the refresh of the block map.
#include "app/controller/QVMainController.h"
#include "app/controller/QVMainControllerShared.h"

#include "InterfaceKit/JTXCStatusBar.h"
#include "JTApp/JTApplication.h"
#include "JTApp/JTNSStringExtensions.h"
#include "JTApp/JTUserDefaults.h"
#include "engine/controller/QVDiskController.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCompressionInfoComputer.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <QAction>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace {

using qvmain::defaults;

// Seconds on the injected clock.
double now() {
    // The clock counts whole milliseconds; dividing by 1000.0 keeps the fraction, so 1500 ms
    // becomes 1.5 s. The rate estimate only ever uses differences between two such readings.
    return double(QVAppServices::shared().clock->now().toMSecsSinceEpoch()) / 1000.0;
}

// Runs the handler on the main thread later, unless the controller is gone.
template <class F> void queueOnMain(QVMainController *controller, F handler) {
    // The closure holds a guarded pointer because it may run after the controller was destroyed;
    // the pointer is then null and the handler is skipped. The handler is copied into the closure,
    // so it must capture its values and not references to the caller's arguments.
    QPointer<QVMainController> guard(controller);
    JTApplication::sharedApplication()->safelyPerformOnMainThread([guard, handler]() mutable {
        if (guard) handler(*guard);
    });
}

// Builds the argument for QVMCsetProgressInfo. The "Progress" key is present with a null value on
// purpose: QVMCupdateProgress turns null into the moving bar without a figure, whereas a map
// without the key leaves that step out altogether.
QVariantMap indeterminate(const QString &text) {
    return {{QStringLiteral("Text"), text}, {QStringLiteral("Progress"), QVariant()}};
}

using qvmain::logLine;

// A repeating timer of the controller.
QTimer *repeating(QVMainController *owner, double seconds, std::function<void()> tick) {
    // The owner is both the parent and the context of the connection, so the timer ends with the
    // controller and no tick reaches a controller that is gone.
    auto *timer = new QTimer(owner);
    // Rounded to whole milliseconds, the unit QTimer takes: 0.02 s gives 20, 0.5 s gives 500.
    timer->setInterval(int(std::lround(seconds * 1000)));
    QObject::connect(timer, &QTimer::timeout, owner, std::move(tick));
    timer->start();
    return timer;
}

// Takes the field by reference so that it is null afterwards; startExtentUpdates relies on that to
// tell whether a timer is running. Deleting null does nothing, so callers need not test first.
void dropTimer(QTimer *&timer) {
    delete timer;
    timer = nullptr;
}

} // namespace

// ---- Delegate messages: worker-thread rows ----

void QVMainController::diskControllerGotExtentForObjectFromExtentMap(QVDiskController *,
                                                                     QVHFSExtentMapObject *extent,
                                                                     const QVCatalogObjectRef &,
                                                                     QVHFSExtentMap *) {
    // The message only puts the block range into the ring. The drawing happens later in
    // QVMCdoExtentUpdate, so the worker neither waits for the view nor queues one main-thread call
    // per extent.
    if (extent) QVMCrefreshExtentAtOfLength(extent->startBlock(), extent->blockCount());
}

void QVMainController::diskControllerRemovedExtentFromExtentMap(QVDiskController *,
                                                                QVHFSExtentMapObject *extent,
                                                                QVHFSExtentMap *) {
    // The blocks of a removed extent need drawing again too, since the map no longer shows them as
    // part of it.
    if (extent) QVMCrefreshExtentAtOfLength(extent->startBlock(), extent->blockCount());
}

void QVMainController::diskControllerDefragMovedExtentFromBlock(QVDiskController *,
                                                                QVHFSExtentMapObject *extent,
                                                                uint32_t block) {
    if (!extent) return;
    // A move changes two places of equal length, the extent's present position and the block it
    // came from. An extent of 8 blocks now at 500 and formerly at 100 queues 500 to 507 and 100 to
    // 107.
    QVMCrefreshExtentAtOfLength(extent->startBlock(), extent->blockCount());
    QVMCrefreshExtentAtOfLength(block, extent->blockCount());
}

void QVMainController::diskControllerDefragCollapsedExtent(QVDiskController *,
                                                           QVHFSExtentMapObject *extent) {
    if (extent) QVMCrefreshExtentAtOfLength(extent->startBlock(), extent->blockCount());
}

void QVMainController::diskControllerDefragUpdatedExtentAtOfLength(QVDiskController *,
                                                                   uint32_t block,
                                                                   uint32_t length) {
    QVMCrefreshExtentAtOfLength(block, length);
}

void QVMainController::diskControllerWillReadAt(uint32_t block) {
    // The pointer is set at once on the calling thread. Only the scrolling goes to the main
    // thread, and only when following is on and the block is out of view, so a run of reads inside
    // the visible part queues nothing.
    blockMap.setReadPointer(block);
    if (followReads && !blockMap.showsBlock(block))
        queueOnMain(this, [block](QVMainController &c) { c.QVMCscrollToBlock(block); });
}

void QVMainController::diskControllerWillWriteAt(uint32_t block) {
    blockMap.setWritePointer(block);
    if (followWrites && !blockMap.showsBlock(block))
        queueOnMain(this, [block](QVMainController &c) { c.QVMCscrollToBlock(block); });
}

void QVMainController::diskControllerWillDefragAt(uint32_t block) {
    // There is no pointer to move for this message; it matters only while the view follows the
    // defragmentation.
    if (followDefrag && !blockMap.showsBlock(block))
        queueOnMain(this, [block](QVMainController &c) { c.QVMCscrollToBlock(block); });
}

// The flags are window state, read on the main thread: they are set there.
void QVMainController::diskControllerWillMoveBlocks(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) {
        c.movingBlocks = true;
        c.setWeAreBusy(true);
    });
}

void QVMainController::diskControllerDidMoveBlocks(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) {
        c.movingBlocks = false;
        c.setWeAreBusy(false);
    });
}

void QVMainController::diskControllerDidDefragmentFileWithID(uint32_t cnid) {
    updateMostFragmentedItemWithFileID(cnid);
}

// ---- Delegate messages: main-thread rows ----

void QVMainController::diskControllerDidStartDefragmentJob(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCdidStartDefragmentJob(); });
}

void QVMainController::diskControllerWillUnmountDisk(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCwillUnmount(); });
}

void QVMainController::diskControllerDidOpenDisk(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) {
        c.showMainView();
        c.windowCalls.updateUnitInformation();
    });
}

void QVMainController::diskControllerWillDeleteFiles(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) {
        c.QVMCsetProgressInfo(indeterminate(QStringLiteral("Deleting temp. files")));
    });
}

void QVMainController::diskControllerWillReadBitmap(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) {
        c.QVMCsetProgressInfo(indeterminate(QStringLiteral("Reading bitmap")));
    });
}

void QVMainController::diskControllerDidReadBitmap(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCbitmapReadSucceeded(); });
}

void QVMainController::diskControllerWillCompileClassifier(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) {
        c.QVMCsetProgressInfo(indeterminate(QStringLiteral("Compiling classifier")));
    });
}

void QVMainController::diskControllerWillReadExtents(QVDiskController *controller) {
    // The extent map is asked for when the handler runs on the main thread, not when the message
    // is sent.
    queueOnMain(this, [controller](QVMainController &c) {
        c.QVMCwillReadExtentsFromController(controller);
    });
}

void QVMainController::diskControllerDidReadExtents(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCextentsReadSucceeded(); });
}

void QVMainController::diskControllerWillFindMostFragmented(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) {
        c.QVMCsetProgressInfo(indeterminate(QStringLiteral("Examining files")));
    });
}

void QVMainController::diskControllerDidFindMostFragmented(QVDiskController *controller) {
    // The list is fetched on the main thread when the handler runs, unlike the failure reports
    // below, which copy their record at the time of sending.
    queueOnMain(this, [controller](QVMainController &c) {
        c.QVMCdidFindMostFragmented(controller->mostFragmented());
    });
}

void QVMainController::diskControllerWillDefragment(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCwillDefragment(); });
}

void QVMainController::diskControllerDidDefragment(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCdidDefragment(); });
}

void QVMainController::diskControllerWillMountDisk(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCwillMountVolume(); });
}

void QVMainController::diskControllerUpdatedStatistics(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.updatedStats(); });
}

void QVMainController::diskControllerOperationText(QVDiskController *, const QString &text) {
    // Without a "Progress" key the value and style of the bar stay as they are and only the text
    // changes. The text is captured by value because the reference ends with this call.
    queueOnMain(this, [text](QVMainController &c) {
        c.QVMCsetProgressInfo({{QStringLiteral("Text"), text}});
    });
}

void QVMainController::diskControllerProgress(QVDiskController *, double percent) {
    // The figure is a percentage from 0 to 100, not a fraction. A negative or non-finite one
    // selects the bar without a figure in QVMCupdateProgress.
    queueOnMain(this, [percent](QVMainController &c) { c.QVMCupdateProgress(percent); });
}

void QVMainController::diskControllerProgressIsLinear(QVDiskController *, bool linear) {
    queueOnMain(this, [linear](QVMainController &c) { c.QVMCprogressIsLinear(linear); });
}

void QVMainController::diskControllerDidPause(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMC_didPause(); });
}

void QVMainController::diskControllerDidResume(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMC_didResume(); });
}

void QVMainController::diskControllerDidLogWithLevel(QVDiskController *, const QString &text,
                                                     int level) {
    // The handler has no use for the controller, but queueOnMain still ties the line to it: text
    // that arrives after the controller is gone is not logged.
    queueOnMain(this, [text, level](QVMainController &) { logLine(text, level); });
}

void QVMainController::diskControllerWillFinish(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCwillFinishSuccessfully(); });
}

void QVMainController::diskControllerDidFinish(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCdidFinishReally(); });
}

void QVMainController::diskControllerDefragmentationDidFail(QVDiskController *) {
    queueOnMain(this, [](QVMainController &c) { c.QVMCdidFail(); });
}

void QVMainController::diskControllerDidAbortJob(QVDiskController *, uint32_t job) {
    queueOnMain(this, [job](QVMainController &c) { c.QVMCdidAbortJob(job); });
}

// The failure reports take the record as it is when the message is sent.
#define QV_FAILURE_ROW(message, handler, record)                                                   \
    void QVMainController::message(QVDiskController *controller) {                                 \
        auto info = controller->record();                                                          \
        queueOnMain(this, [info](QVMainController &c) { c.handler(info); });                       \
    }
// Each row defines one delegate method. "auto" makes a copy of the record on the sending thread,
// so later changes in the disk controller do not alter what the handler reports. Failing to read
// the extents hands over failureError, the other rows failureInfo.
QV_FAILURE_ROW(diskControllerFailedToOpenDisk, QVMCopenFailedWithInfo, failureInfo)
QV_FAILURE_ROW(diskControllerFailedToUnmountDisk, QVMCunmountFailedWithInfo, failureInfo)
QV_FAILURE_ROW(diskControllerFailedToDeleteFiles, QVMCdeleteFailedWithInfo, failureInfo)
QV_FAILURE_ROW(diskControllerFailedToReadBitmap, QVMCreadBitmapFailedWithInfo, failureInfo)
QV_FAILURE_ROW(diskControllerFailedToCompileClassifier, QVMCcompileFailedWithInfo, failureInfo)
QV_FAILURE_ROW(diskControllerFailedToReadExtents, QVMCreadExtentsFailedWithError, failureError)
QV_FAILURE_ROW(diskControllerFailedToMountDisk, QVMCmountFailedWithInfo, failureInfo)
QV_FAILURE_ROW(diskControllerFailedToDefragment, QVMCdefragFailedWithInfo, failureInfo)
#undef QV_FAILURE_ROW

// ---- Main-thread handlers ----

void QVMainController::QVMCdidStartDefragmentJob() {
    // Starts the consumer of the ring, so that the ranges the worker pushes during the job get
    // drawn. If its timer is already running, the call changes nothing.
    startExtentUpdates();
    waitingToGo = false;
    setWeAreBusy(true);
    resetScriptingErrors();
    // The item is validated on its new action.
    setStopGoItemStops(diskController && diskController->canAbortOrPause());
}

void QVMainController::QVMCwillUnmount() {
    logLine(QStringLiteral("Unmounting volume"), 0);
    QVMCsetProgressInfo(indeterminate(QStringLiteral("Unmounting volume")));
}

void QVMainController::QVMCwillMountVolume() {
    logLine(QStringLiteral("Mounting volume"), 0);
    QVMCsetProgressInfo(indeterminate(QStringLiteral("Mounting volume")));
}

void QVMainController::QVMCbitmapReadSucceeded() {
    if (diskController)
        blockMap.setDiskSizeAndBitmap(diskController->totalBlocks(), diskController->bitmap());
    // The map shows the bitmap alone until QVMCwillReadExtentsFromController hands it an extent
    // map; one left from an earlier read would not belong to the new bitmap.
    blockMap.setExtentMap(nullptr);
    blockMap.redrawAll();
    // An empty map has no "Text", which makes the status null: the status line goes idle and the
    // indicator is hidden. During a pause only the saved status is replaced.
    QVMCsetProgressInfo({});
}

void QVMainController::QVMCwillReadExtentsFromController(QVDiskController *controller) {
    // The waiting ranges can go because the whole map is drawn again two steps further on.
    discardPendingExtentUpdates();
    blockMap.setExtentMap(controller ? controller->extentMap() : nullptr);
    blockMap.redrawAll();
    // Set before the read is done, so that the timer below can already show the figures of the
    // growing extent map.
    gotExtendedStats = true;
    // The floor of 0.05 s limits the refresh to 20 times a second. A stored value of 0 would
    // otherwise give a timer that fires on every pass of the event loop.
    const double every =
        std::max(defaults().doubleForKey(QStringLiteral("statsUpdateFrequency")), 0.05);
    // The old timer goes first; a second read would otherwise leave two of them running with only
    // one still reachable.
    dropTimer(statsUpdateTimer);
    statsUpdateTimer = repeating(this, every, [this] { updatedStats(); });
    QVMCsetProgressInfo(indeterminate(QStringLiteral("Reading extents")));
}

void QVMainController::QVMCextentsReadSucceeded() {
    // Set again because updatedStats clears the flag whenever it finds no volume, which can happen
    // on any tick during the read.
    gotExtendedStats = true;
    // Shows the final figures before the timer goes; from here on the fields change only when
    // something calls updatedStats again.
    updatedStats();
    dropTimer(statsUpdateTimer);
    blockMap.updateDiskView();
    blockMap.redrawAll();
}

void QVMainController::QVMCdidFindMostFragmented(const QVariantList &list) {
    setMostFragmented(list);
    QVMCsetProgressInfo({});
}

void QVMainController::QVMCwillDefragment() {
    // The delay is read from the defaults at the start of each defragmentation, so a changed
    // setting takes effect with the next one.
    blockMap.setUpdateDelay(defaults().doubleForKey(QStringLiteral("diskViewUpdateFrequency")));
    discardPendingExtentUpdates();
    // The pointers are shown only while blocks are being moved; QVMCdidDefragment hides them
    // again.
    blockMap.setReadWritePointersShown(true);
    QVMCsetProgressInfo(indeterminate(QStringLiteral("Defragmenting")));
}

void QVMainController::QVMCdidDefragment() {
    blockMap.setReadWritePointersShown(false);
    // Without this the timer would go on writing time estimates into the status after the work has
    // ended.
    dropTimer(rateEstimateTimer);
    blockMap.redrawAll();
}

void QVMainController::QVMCscrollToBlock(uint32_t block) {
    // While the window is tracking events the request is dropped, not kept for later. The next
    // read, write or move outside the visible part asks again.
    if (!windowCalls.isTrackingEvents()) blockMap.scrollToBlock(block);
}

// ---- The ring ----

void QVMainController::startExtentUpdates() {
    // One consumer at a time: a second start keeps the running timer.
    if (!extentUpdateTimer)
        extentUpdateTimer = repeating(this, 0.02, [this] { QVMCdoExtentUpdate(); });
}

// Also sets the field to null, so that the next startExtentUpdates creates a new timer.
void QVMainController::stopExtentUpdates() {
    dropTimer(extentUpdateTimer);
}

void QVMainController::QVMCrefreshExtentAtOfLength(uint64_t start, uint64_t length) {
    // The producer's side of the ring. The overflow flag goes along so that QVMCdoExtentUpdate can
    // learn of ranges that did not fit and draw the whole map instead of single extents.
    QVExtentUpdateRing::push(extentUpdates, extentUpdatesRX, extentUpdatesTX,
                             extentUpdatesOverflowed, {start, length});
}

void QVMainController::QVMCdoExtentUpdate() {
    blockMap.updateDiskView();
    // Reads and clears the flag in one step. With a separate read and write, an overflow reported
    // in between would be wiped out unseen; this way it leads to another full redraw on the next
    // tick.
    if (extentUpdatesOverflowed.exchange(false, std::memory_order_acq_rel)) {
        // The waiting ranges are covered by the full redraw that follows.
        discardPendingExtentUpdates();
        blockMap.redrawAll();
        return;
    }
    // The limit per tick keeps a burst of changes from holding up the main thread; what is left
    // over waits for the next tick, 20 ms later.
    QVExtentUpdateRing::drain(
        extentUpdates, extentUpdatesRX, extentUpdatesTX, kExtentUpdatesPerTick,
        [this](const extent_update &change) { blockMap.drawExtent(change.start, change.count); });
}

void QVMainController::discardPendingExtentUpdates() {
    // Works on the two indexes alone; the entries in the buffer are not touched.
    QVExtentUpdateRing::discard(extentUpdatesRX, extentUpdatesTX);
}

// ---- Status and estimate ----

void QVMainController::setProgressStatusTimeEstimate(const QString &status,
                                                     const QString &estimate) {
    // Both halves are stored before anything is shown, because setProgressStatus and
    // setTimeEstimate each change one half and pass the stored other one back in. A null status
    // means idle, whatever the estimate; a null estimate shows the status alone.
    progressStatus = status;
    timeEstimate = estimate;
    if (status.isNull()) {
        // The idle text is the window's business if it has set a handler for it; otherwise the
        // line is simply emptied.
        if (windowCalls.setIdleStatus)
            windowCalls.setIdleStatus();
        else
            statusBar->setMessage(QString());
    } else if (estimate.isNull()) {
        statusBar->setMessage(status);
    } else {
        // The form of arg with two arguments fills both places in one pass, so a "%2" inside the
        // status text is not replaced. The result reads like "Defragmenting, a few minutes
        // remaining".
        statusBar->setMessage(QStringLiteral("%1, %2").arg(status, estimate));
    }
}

void QVMainController::setProgressStatus(const QString &status) {
    setProgressStatusTimeEstimate(status, timeEstimate);
}

void QVMainController::setTimeEstimate(const QString &estimate) {
    setProgressStatusTimeEstimate(progressStatus, estimate);
}

void QVMainController::hideProgress() {
    // Clears the estimate too. An empty map given to QVMCsetProgressInfo clears only the status
    // and keeps the stored estimate for the next one.
    setProgressStatusTimeEstimate(QString(), QString());
    statusBar->setShowsProgressIndicator(false);
    statusBar->setShouldAnimateProgressIndicator(false);
}

void QVMainController::QVMCsetProgressInfo(const QVariantMap &info) {
    const QString text = info.value(QStringLiteral("Text")).toString();
    // While a status is saved for the pause, new text replaces the saved one and the line goes on
    // showing "Paused". The "Progress" value is left aside as well.
    if (statusBeforePause) {
        statusBeforePause = text;
        return;
    }
    // The test is for the key, not its value: a null value is a request for the bar without a
    // figure, a missing key is no request.
    if (info.contains(QStringLiteral("Progress")))
        QVMCupdateProgress(info.value(QStringLiteral("Progress")));
    setProgressStatus(info.contains(QStringLiteral("Text")) ? text : QString());
    const bool shown = !progressStatus.isNull();
    statusBar->setShowsProgressIndicator(shown);
    statusBar->setShouldAnimateProgressIndicator(shown);
}

void QVMainController::QVMCupdateProgress(const QVariant &progress) {
    bool isNumber = false;
    // Null, text that is no number, NaN, infinity and negative values all end in the moving bar
    // without a figure.
    const double value = progress.isNull() ? NAN : progress.toDouble(&isNumber);
    if (!isNumber || !std::isfinite(value) || value < 0) {
        statusBar->setProgressIndicatorStyle(1);
        statusBar->setShouldAnimateProgressIndicator(true);
        return;
    }
    // Zero marks the start of a new stretch of work, so the rate of the one before must not be
    // carried over.
    if (value == 0) QVMCResetRateEstimate();
    const double shown = statusBar->doubleValue();
    // A value below the shown one means that the progress is not steady, so the estimate stops:
    // with 40 on the bar, an incoming 10 ends the timer. It runs again only after a message that
    // progress is linear.
    if (value < shown) QVMCprogressIsLinear(false);
    statusBar->setProgressIndicatorStyle(0);
    // Steps of half a percent or less are not drawn. They are compared with the shown value and
    // not with the last one received, so small steps add up: from 10, a 10.3 is skipped and a 10.6
    // is shown.
    if (std::fabs(value - shown) > 0.5) statusBar->setDoubleValue(std::min(value, 100.0));
}

void QVMainController::QVMCprogressIsLinear(bool linear) {
    // Stops the running timer in both cases, so that being told "linear" twice restarts the
    // estimate instead of running two timers.
    dropTimer(rateEstimateTimer);
    if (!linear) return;
    QVMCResetRateEstimate();
    rateEstimateTimer = repeating(this, 0.5, [this] { QVMCUpdateRateEstimate(); });
}

void QVMainController::QVMCResetRateEstimate() {
    // Both times start equal. Until the first 30 seconds are over only this method moves them,
    // which makes the early rate an average since the reset.
    rateEstimateStartTime = lastRateUpdateTime = now();
    lastRateUpdateProgress = 0;
    rate = 0;
}

QString QVMainController::timeEstimateForRemainingSeconds(double r) {
    // The wording gets coarser with the distance, so that the text does not jump with each new
    // rate. The limits are 1, 8 and 50 minutes.
    if (r < 60) return QStringLiteral("less than a minute remaining");
    if (r < 480) return QStringLiteral("a few minutes remaining");
    // Rounded to tens of minutes: 1000 s is 1.67 tens, which rounds to 2 and reads "about 20
    // minutes". From 480 to 3000 s the result lies between 10 and 50.
    if (r <= 3000)
        return QStringLiteral("about %1 minutes remaining")
            .arg(unsigned(std::lround(r / 600)) * 10);
    // Only values above 3000 s get here, so the rounding gives at least 1. 5000 s is 1.39 and
    // reads "about an hour", 5400 s is 1.5 and reads "about 2 hours".
    const unsigned hours = unsigned(std::lround(r / 3600));
    if (hours == 1) return QStringLiteral("about an hour remaining");
    return QStringLiteral("about %1 hours remaining").arg(hours);
}

void QVMainController::QVMCUpdateRateEstimate() {
    // Nothing advances in a pause, and measuring on would pull the rate down.
    if (pausedForOverheat || weArePaused || waitingToPause) return;
    const double t = now();
    // Taken from the bar and not from the last message, so it moves in steps of more than half a
    // percent and ends at 100.
    const double p = statusBar->doubleValue();
    const double dt = t - lastRateUpdateTime;
    const double elapsed = t - rateEstimateStartTime;
    const double dp = p - lastRateUpdateProgress;
    // Progress below the last reference point would give a negative rate, so the measurement
    // starts over.
    if (dp < 0) {
        QVMCResetRateEstimate();
        return;
    }
    // No time since the last update gives no rate (not a division by 0).
    if (elapsed < 30) {
        // In the first 30 seconds the reference point stays where it is: 3 percent after 20 s
        // gives a rate of 0.15 percent per second.
        if (dt > 0) rate = dp / dt;
    } else if (dt > 30) {
        // Later the rate is adjusted about every 30 seconds, with the new measurement counting for
        // a twentieth. A rate of 0.1 followed by 2 percent in 40 s becomes 0.095 + 0.0025 =
        // 0.0975. Moving the reference point afterwards keeps the stretches from overlapping.
        rate = 0.95 * rate + 0.05 * dp / dt;
        lastRateUpdateProgress = p;
        lastRateUpdateTime = t;
    }
    if (rate < 0) rate = 0;
    // The rate is already being collected, but no estimate is shown on so short a measurement.
    if (elapsed < 30) return;
    if (rate != 0) {
        // With 40 percent done and a rate of 0.1 percent per second, 600 s remain: "about 10
        // minutes remaining".
        setTimeEstimate(timeEstimateForRemainingSeconds((100 - p) / rate));
    } else {
        // No progress at all so far, which would be a division by 0. The measurement starts over
        // from the present position, so the idle time does not weigh on the rate and the next
        // estimate is at least 30 seconds away.
        rateEstimateStartTime = lastRateUpdateTime = t;
        lastRateUpdateProgress = p;
    }
}

// ---- Pause look ----

namespace {

// The "Pause" toolbar item is one item in both states: its label, palette
// label and image carry the name; the action the selector.
void setPauseItemLook(const QVariantMap &items, const QString &name, const QString &toolTip,
                      const QString &action) {
    // The items are kept as QObject pointers inside variants. A missing entry, or one that is no
    // QAction, leaves nothing to change.
    auto *item = qobject_cast<QAction *>(items.value(QStringLiteral("Pause")).value<QObject *>());
    if (!item) return;
    item->setText(name);
    item->setProperty("paletteLabel", name);
    item->setToolTip(toolTip);
    item->setProperty("image", name);
    item->setProperty("action", action);
}

} // namespace

void QVMainController::QVMC_didPause() {
    // rebootWithSnapshot pauses the disk controller itself, after setting rebootCommand. That
    // pause must not look like one by the user; since weArePaused is not set here either,
    // QVMC_didResume ignores the matching resume.
    if (rebootCommand) return;
    weArePaused = true;
    waitingToPause = false;
    setPauseItemLook(toolbarItems, QStringLiteral("Resume"),
                     QStringLiteral("Resume defragmentation"), QStringLiteral("resume:"));
    if (QObject *item = toolbarItems.value(QStringLiteral("Pause")).value<QObject *>())
        item->setProperty("target", QVariant::fromValue<QObject *>(this));
    validateVisibleToolbarItems();
    // In a pause for overheating the toolbar item changes but the status text is left alone.
    if (pausedForOverheat) return;
    // Keeps the first saved status. A second pause message would otherwise save "Paused" as the
    // text to return to.
    if (!statusBeforePause) statusBeforePause = progressStatus;
    setProgressStatusTimeEstimate(QStringLiteral("Paused"), QString());
    statusBar->setShouldAnimateProgressIndicator(false);
}

void QVMainController::QVMC_didResume() {
    // A resume without a pause shown before it, such as the one after a failed restart, changes
    // nothing.
    if (!weArePaused) return;
    weArePaused = waitingToPause = waitingToResume = false;
    setPauseItemLook(toolbarItems, QStringLiteral("Pause"), QStringLiteral("Pause defragmentation"),
                     QStringLiteral("pause:"));
    setTimeEstimate(QString());
    // The clock of the estimate starts anew, so the time spent paused does not count as time
    // without progress.
    QVMCResetRateEstimate();
    validateVisibleToolbarItems();
}

// ---- Statistics ----

QString QVMainController::formattedNumber(double number) const {
    // No decimals, with the grouping of the user's locale: 1234567 reads 1,234,567 in US English.
    return QLocale().toString(number, 'f', 0);
}

QString QVMainController::formattedPercentage(double fraction) const {
    // A share of nothing has no value to show.
    if (!std::isfinite(fraction)) return QStringLiteral("-");
    const QLocale locale;
    // Takes a fraction, not a percentage: 0.1234 reads 12.3% in US English.
    return locale.toString(fraction * 100, 'f', 1) + locale.percent();
}

QString QVMainController::formattedNumberWithPercentageOfTotal(double number, double total) const {
    // 25 of 200 gives "25 (12.5%)". With a total of 0 the share becomes NaN, which
    // formattedPercentage shows as a dash.
    return QStringLiteral("%1 (%2)").arg(formattedNumber(number),
                                         formattedPercentage(total != 0 ? number / total : NAN));
}

QString QVMainController::formattedFragPercentagePercentage2(double first, double second) const {
    return QStringLiteral("%1/%2").arg(formattedPercentage(first), formattedPercentage(second));
}

void QVMainController::updatedStats() {
    // The order must match that of the values below; the two arrays are paired by index.
    QLabel *const counts[] = {totalBlocksField, usedBlocksField, fileCountField, folderCountField,
                              freeSpaceFragmentsField};
    QVDiskController *c = diskController.get();
    // The map and the holder are held by shared pointers for the whole method, so neither can go
    // away while the fields are being filled.
    const std::shared_ptr<QVHFSExtentMap> map = c ? c->extentMap() : nullptr;
    const std::shared_ptr<QVHFSVolumeHolder> holder = c ? c->diskVolumeHolder() : nullptr;
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) {
        for (QLabel *field : counts) field->setText(QString());
        // Makes the extended figures wait until the next reading of extents sets the flag again.
        gotExtendedStats = false;
    } else {
        const double values[] = {double(c->totalBlocks()), double(c->usedBlocks()),
                                 double(c->fileCount()), double(c->folderCount()),
                                 double(c->freeSpaceFragments())};
        for (size_t i = 0; i < std::size(counts); ++i)
            counts[i]->setText(formattedNumber(values[i]));
    }
    // The figures below need the volume, the extent map and a read that has at least begun.
    // Without one of them the old values would describe another state of the disk, so these fields
    // are cleared.
    if (!volume || !gotExtendedStats || !map) {
        fragmentedFileCountField->setText(QString());
        percentFileFragmentationField->setText(QString());
        percentFreeSpaceFragmentationField->setText(QString());
        for (QLabel *field : {compressedCountField, uncompressedSizeField, compressedSizeField})
            field->setText(QStringLiteral("-"));
        return;
    }
    const double files = c->fileCount();
    fragmentedFileCountField->setText(
        formattedNumberWithPercentageOfTotal(map->fragmentedFileCount(), files));

    const double free = c->freeBlocks();
    const double fragments = c->freeSpaceFragments();
    // First the share of free space outside its largest piece, then the breaks per free block.
    // With 1000 free blocks, a largest piece of 600 and 11 pieces, this is 400/1000 and 10/1000:
    // "40.0%/1.0%". One piece has no break, hence the 1 subtracted; no free space gives dashes.
    percentFreeSpaceFragmentationField->setText(formattedFragPercentagePercentage2(
        free != 0 ? (free - c->largestFreeSpace()) / free : NAN,
        free != 0 ? (fragments != 0 ? (fragments - 1) / free : 0) : NAN));

    // The blocks of the allocation, catalog and extents files together. A file or fork that cannot
    // be had adds nothing to the sum.
    double total = 0;
    for (unsigned file : {HFS_SYS_ALLOCATION, HFS_SYS_CATALOG, HFS_SYS_EXTENTS})
        if (HFSFile *system = hfs_system_file(volume.get(), file))
            if (const HFSPlusForkData *fork = hfs_file_fork(system, 0)) total += fork->totalBlocks;
    // The first term is made a double so that the sums are not formed in an integer type.
    const double largest = double(map->allocationFileLargestFragment()) +
                           map->catalogFileLargestFragment() +
                           map->extentsOverflowLargestFragment();
    const double metadataFragments = double(map->allocationFileFragments()) +
                                     map->catalogFileFragments() + map->extentsOverflowFragments();
    // The same two measures for the system files. Each of the three has at least one fragment, so
    // 3 are not counted as breaks: 1000 blocks with largest pieces of 900 together and 5 fragments
    // read "10.0%/0.2%".
    percentMetadataFragmentationField->setText(
        formattedFragPercentagePercentage2(total != 0 ? (total - largest) / total : NAN,
                                           total != 0 ? (metadataFragments - 3) / total : NAN));

    // First the map's summed fraction averaged over all files, then the share of files that are
    // fragmented. A volume without files counts as unfragmented and shows zeros, not dashes.
    percentFileFragmentationField->setText(
        files != 0 ? formattedFragPercentagePercentage2(map->fragmentedFileFraction() / files,
                                                        map->fragmentedFileCount() / files)
                   : formattedFragPercentagePercentage2(0, 0));

    const double compressed = map->compressedCount();
    compressedCountField->setText(files == 0 || compressed == 0
                                      ? QStringLiteral("0")
                                      : formattedNumberWithPercentageOfTotal(compressed, files));

    // The summary's figures are final once its scan has ended.
    const std::shared_ptr<QVCompressionInfoComputer> summary = c->compressionInfoComputer();
    if (!summary || summary->running()) {
        uncompressedSizeField->setText(QStringLiteral("-"));
        compressedSizeField->setText(QStringLiteral("-"));
    } else if (summary->encounteredError()) {
        uncompressedSizeField->setText(QStringLiteral("error!"));
        compressedSizeField->setText(QStringLiteral("error!"));
    } else {
        const uint64_t uncompressed = summary->uncompressedSize();
        // What the compressed files take up is the map's size plus the overhead the scan found.
        // The percentage is the part that remains, not the part saved: 300 + 100 stored for 1000
        // uncompressed reads "40.0%".
        const uint64_t stored = map->compressedSize() + summary->overhead();
        uncompressedSizeField->setText(
            JTNSStringExtensions::sizeStringFromUnsignedLongLong(uncompressed));
        // Either size being 0 shows a plain "0", which also keeps the division below from having a
        // zero divisor.
        compressedSizeField->setText(
            uncompressed == 0 || stored == 0
                ? QStringLiteral("0")
                : QStringLiteral("%1 (%2)").arg(
                      JTNSStringExtensions::sizeStringFromUnsignedLongLong(stored),
                      formattedPercentage(double(stored) / double(uncompressed))));
    }
}
