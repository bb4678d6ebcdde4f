// The read and defragment jobs: unmount or mount, open the device, read the
// free-block set and the extents, run the engine, close and remount, with
// exactly one ending message per defragment job.
#include "engine/controller/QVDiskController.h"

#include "JTApp/JTLog.h"
#include "engine/controller/volume_errors_description.h"
#include "engine/engines/QVDefragEngine.h"
#include "libfsutils/fsu_error.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVDeviceFlush.h"
#include "volume/QVVolumeHolder.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Drives a job as a chain of steps under volumeLock_, where a step runs only if the ones before
// succeeded and the job is not stale. Reading leaves the volume open for later use; defragmenting
// closes it again and mounts what it unmounted. Steps report trouble through weFailed_ and
// failureSent_, and the end of the job chooses its closing message from these and isStale(). Mount
// requests are answered through callbacks, which hand a result and a condition value to the
// waiting step under mountLock_.
constexpr int32_t kSomethingElseIsUsingTheVolume = int32_t(diskarb::kDAReturnVolumeInUse);
constexpr uint64_t kChunkCount = 2048;

// Begins with a space so that it can follow other text; the engine's own finish information is
// appended behind it.
const char *const kBootCacheSentence =
    " You might find that the first time you startup from this volume, it takes slightly longer "
    "than normal. Once OS X has rebuilt its boot cache, the performance should be no worse than "
    "at present.";

QString description() {
    return QStringLiteral("NSLocalizedDescription");
}

JTError controllerError(int code, const QVariantMap &info) {
    return JTError(QString::fromLatin1(kQVDCErrorDomain), code, info);
}

} // namespace

// The flag is set even without a delegate, because read() uses it to decide how the job ends.
void QVDiskController::sendFailure(void (QVDiskControllerDelegate::*message)(QVDiskController *)) {
    failureSent_ = true;
    if (auto *d = delegate_.load()) (d->*message)(this);
}

// ---- job 1

bool QVDiskController::read() {
    // The mutex is recursive because readDiskWithName already holds it when it calls here. When
    // the extents were read, the volume stays open after the return.
    std::lock_guard<std::recursive_mutex> g(volumeLock_);
    // Cleared together at the start, so that a failure of an earlier job cannot decide the ending
    // of this one.
    weFailed_.store(false);
    failureSent_ = false;
    hfs_error_clear();
    ignoreMinorErrors_.store(true);
    bool opened = false, bitmapRead = false, extentsRead = false;
    // Set ahead of each step, so that it names the failure message of the step in progress.
    readStepFailure_ = &QVDiskControllerDelegate::diskControllerFailedToOpenDisk;
    if (!isStale()) opened = QVDCopenFor(0);
    restartCompressionSummary();
    if (opened && !isStale()) {
        readStepFailure_ = &QVDiskControllerDelegate::diskControllerFailedToReadBitmap;
        bitmapRead = QVDCreadBitmap();
        readStepFailure_ = &QVDiskControllerDelegate::diskControllerFailedToReadExtents;
        if (bitmapRead && !isStale()) extentsRead = QVDCreadExtents();
    }
    // The read job opens read-only: its close writes nothing back.
    if (!extentsRead) (void)QVDCclose();
    // A job that reported a failure ends with that message.
    if (weFailed_.load() || failureSent_) return false;
    // A job can turn stale after its extents were read. The close above was skipped in that case,
    // so the volume is closed here.
    if (isStale()) {
        (void)QVDCclose();
        sendEnding(&QVDiskControllerDelegate::diskControllerDidAbortJob, currentJobId_.load());
        return false;
    }
    sendEnding(&QVDiskControllerDelegate::diskControllerDidFinish);
    return extentsRead;
}

// A null pointer or a null name means no disk: the volume is closed, and the map and both disk
// references are let go. Any other name selects the disk and reads it.
bool QVDiskController::readDiskWithName(const QString *name) {
    if (!name || name->isNull()) {
        (void)QVDCclose(); // jobs flush what they change; a failed close is logged
        setExtentMap(nullptr);
        std::lock_guard<std::mutex> g(diskLock_);
        disk_.reset();
        currentWholeDisk_.reset();
        return true;
    }
    // Held over both choosing the disk and reading it, so that another job cannot change the disk
    // in between.
    std::lock_guard<std::recursive_mutex> g(volumeLock_);
    JTDiskPtr d = disk();
    // The same name keeps the present disk object instead of looking it up again.
    if (!d || d->mediaBSDName() != *name) setDiskByName(*name);
    if (!disk()) return false;
    return read();
}

// ---- job 2

bool QVDiskController::defragmentDiskWithNameFromScript(const QString &name, bool fromScript) {
    std::lock_guard<std::recursive_mutex> g(volumeLock_);
    JTDiskPtr d = disk();
    if (!d || d->mediaBSDName() != name) setDiskByName(name);
    if (!disk()) return false;
    // Stored only once a disk was found, and before the job starts.
    runningFromScript_.store(fromScript);
    return defragment();
}

bool QVDiskController::defragment() {
    std::lock_guard<std::recursive_mutex> g(volumeLock_);
    // Set again only by the callback of a real unmount; it decides whether the job owes a mount at
    // its end.
    didUnmount_.store(false);
    weFailed_.store(false);
    failureSent_ = false;
    // Has to be on before the extents are read: QVDCreadExtents consults it to decide whether the
    // map keeps catalog details.
    defragmenting_.store(true);
    hfs_error_clear();
    setAdditionalFinishInfo(QString());
    (void)volumeHolder_->close(); // jobs flush what they change; a failed close is logged
    send(&QVDiskControllerDelegate::diskControllerDidStartDefragmentJob);

    auto engine = defragmenter();
    // A job without an engine counts as off-line. The engine steps then succeed without doing
    // anything, while the deletions still run.
    const bool offline = !engine || engine->isOffline();
    // A failed mount, open, free-block read or deletion reported its own
    // Failed message (a step that failed without one is no success either):
    // the job must then end as a failure.
    auto failedStep = [this] {
        if (!isStale()) weFailed_.store(true);
        return false;
    };
    bool ok = false;
    // Off-line the volume is unmounted and every error counts; on a mounted volume small
    // inconsistencies can come from changes made during the read.
    ignoreMinorErrors_.store(!offline);
    // A failed unmount sets weFailed_ itself, whereas a failed mount may not, so only the mount
    // goes through failedStep.
    if (!isStale()) ok = offline ? QVDCunmount() : (QVDCmount() || failedStep());
    // Only the off-line run opens for writing here.
    if (ok && !isStale()) ok = QVDCopenFor(offline ? 1 : 0) || failedStep();
    // Comes before the deletions, so that an engine that refuses ends the job while the user's
    // files are still untouched.
    if (ok && !isStale()) ok = QVDCprepareToDefragment();
    restartCompressionSummary();
    // The free blocks and extents are read after this, so the space of the deleted files already
    // counts as free.
    if (offline && ok && !isStale()) ok = QVDCdeleteFiles() || failedStep();
    if (ok && !isStale()) {
        ok = QVDCreadBitmap() || failedStep();
        if (ok && !isStale()) {
            ok = QVDCreadExtents();
            // Not read, not stale and nothing said: the engine never ran,
            // which must not end as a success.
            if (!ok && !isStale() && !weFailed_.load()) defragFailed();
            // The returned value is not needed: a failed run is recorded in weFailed_.
            if (ok && !isStale()) QVDCdefragment();
        }
    }
    // The close writes the run's last changes and marks the volume
    // unmounted cleanly: a run whose volume did not close whole is no
    // success, though the job still mounts what it unmounted.
    if (!QVDCclose()) closeFailed();
    defragmenting_.store(false);
    if (!weFailed_.load() && !isStale()) send(&QVDiskControllerDelegate::diskControllerWillFinish);
    bool result = true;
    // Done for failed and stale jobs as well, so that the user gets the volume back whatever
    // happened to the run.
    if (didUnmount_.load()) {
        result = QVDCmount();
        didUnmount_.store(false); // owed no more, whatever the answer
    }
    // Tested after the mount, so that a failure recorded there counts. It also goes before the
    // stale test: a job that failed and was then given up ends as failed.
    if (weFailed_.load()) {
        sendEnding(&QVDiskControllerDelegate::diskControllerDefragmentationDidFail);
        return false;
    }
    if (isStale()) {
        sendEnding(&QVDiskControllerDelegate::diskControllerDidAbortJob, currentJobId_.load());
        return false;
    }
    sendEnding(&QVDiskControllerDelegate::diskControllerDidFinish);
    // Still false here if the closing mount was unsuccessful without setting weFailed_.
    return result;
}

// Reports its own failure, which is why defragment() does not wrap it in failedStep.
bool QVDiskController::QVDCprepareToDefragment() {
    auto engine = defragmenter();
    if (!engine || engine->prepareToDefragment()) return true;
    defragFailed();
    return false;
}

// Returns true even after a failed run; the outcome is in weFailed_.
bool QVDiskController::QVDCdefragment() {
    auto engine = defragmenter();
    if (!engine) return true;
    send(&QVDiskControllerDelegate::diskControllerWillDefragment);
    bool ran = engine->run();
    // What the run changed reaches the disk before the job may finish: a
    // write-back that fails here fails the job with the library's message.
    // A volume that can no longer be lent was not written back either.
    if (ran && !isStale()) {
        // The inner scope gives the borrow back before the delegate is told anything and before
        // the next borrow below.
        QVHFSVolumeBorrow borrow(volumeHolder_.get());
        if (!borrow) {
            setFailureError(IOError());
            ran = false;
        } else if (hfs_fs_flush(borrow.get()) != 0) {
            setFailureError(errorFromHFSErrorWithFileID(0));
            ran = false;
        }
    }
    // A run cut short because the job went stale is not a failure; defragment() ends it with the
    // abort message.
    if (ran || isStale()) {
        send(&QVDiskControllerDelegate::diskControllerDidDefragment);
        bool hasCoreServices = false;
        {
            QVHFSVolumeBorrow borrow(volumeHolder_.get());
            if (borrow) {
                // The identifier is used as a yes or no: nonzero means that the folder exists, as
                // it does on a volume with a system installed.
                hasCoreServices = lookUpCNIDForPath(borrow.get(), "/System/Library/CoreServices");
                hfs_error_clear(); // a missing path is no error of the run
            }
        }
        // Only an off-line run gets the boot cache remark, placed in front of whatever finish
        // information is already there.
        if (hasCoreServices && engine->isOffline())
            setAdditionalFinishInfo(QString::fromLatin1(kBootCacheSentence) +
                                    additionalFinishInfo());
    } else {
        defragFailed();
    }
    return true;
}

void QVDiskController::defragFailed() {
    // The flag and the failure are recorded before the message goes out, so that a delegate that
    // asks at once finds them.
    weFailed_.store(true);
    recordUnexpectedFailure();
    sendFailure(&QVDiskControllerDelegate::diskControllerFailedToDefragment);
}

void QVDiskController::closeFailed() {
    JTLog("The volume did not close whole: its last write-back failed.");
    // The log line is written in any case, but a stale job or one that already failed keeps its
    // first reason.
    if (isStale() || weFailed_.load()) return;
    JTError error = IOError();
    QVariantMap info = error.userInfo();
    // The library's messages are added to what IOError() already carries, and the result is filed
    // under the controller's own error code.
    info.insert(QString::fromLatin1(kQVDCHFSErrorInfoKey), volume_errors_description());
    setFailureError(controllerError(QVDCErrorIO, info));
    defragFailed();
}

// ---- mounting

bool QVDiskController::isDiskMounted() {
    JTDiskPtr d = disk();
    if (!d) return false;
    // Without this the answer could come from before the last mount or unmount.
    d->flushCachedInformation();
    auto mounts = d->currentMounts();
    if (!mounts || mounts->empty()) return false;
    // A listed mount alone is not enough: the mount point must exist and be a directory. Only the
    // first mount is looked at.
    QFileInfo at(mounts->front().mountedAt);
    return at.exists() && at.isDir();
}

// Returns true when the volume is unmounted, by this call or already before. In the second case
// didUnmount_ stays false and the job will not mount it at its end.
bool QVDiskController::QVDCunmount() {
    if (!isDiskMounted()) return true;
    JTDiskPtr d = disk();
    send(&QVDiskControllerDelegate::diskControllerWillUnmountDisk);
    (void)volumeHolder_->close(); // jobs flush what they change; a failed close is logged
    {
        // The old answer is cleared before the request is made; clearing it afterwards could erase
        // an answer that came quickly and leave the wait below without end.
        std::lock_guard<std::mutex> g(mountLock_);
        unmountResult_.reset();
        unmountCondition_ = 0;
    }
    // Called without mountLock_, because the callback takes that lock and might run before this
    // call returns.
    d->unmountWithCallback(&unmountAnswers_);
    std::optional<QVariantMap> answer;
    {
        std::unique_lock<std::mutex> l(mountLock_);
        // The predicate covers both a spurious wake-up and an answer that arrived before the wait
        // began.
        mountChanged_.wait(l, [this] { return unmountCondition_ == 1; });
        unmountCondition_ = 0;
        answer = unmountResult_;
    }
    // No stored answer means success, which includes a disk that turned out not to be mounted.
    if (!answer) {
        send(&QVDiskControllerDelegate::diskControllerDidUnmountDisk);
        return true;
    }
    const int32_t status = answer->value(QStringLiteral("ErrorCode")).toInt();
    const QString reason = answer->value(QStringLiteral("Reason")).toString();
    const QString device = d->diskDeviceName();
    QString text;
    // The status went through a signed int, so the constant was cast to int32_t for the two to
    // compare equal.
    if (status == kSomethingElseIsUsingTheVolume)
        text = QStringLiteral(
            "Mac OS X has reported that something else is using the volume (possibly another "
            "application or Spotlight). Terminate all other applications and try again. If "
            "Spotlight is indexing this volume, you may have to wait until it has finished before "
            "you can unmount and defragment the volume.");
    else if (!reason.isEmpty())
        text = QStringLiteral("Unable to unmount volume %1: %2 - %3.")
                   .arg(device, JTDiskArbitration::stringForErrorCode(status), reason);
    else
        text = QStringLiteral("Unable to unmount volume %1: %2.")
                   .arg(device, JTDiskArbitration::stringForErrorCode(status));
    setFailureError(controllerError(
        QVDCErrorUnmount, {{QString::fromLatin1(kQVDCFailedOperationKey), "Unmount"},
                           {QString::fromLatin1(kQVDCSystemErrorCodeKey), status},
                           {QString::fromLatin1(kQVDCDeviceNameKey), d->rawDiskDeviceName()},
                           {description(), text}}));
    // Makes the job end as failed; the caller adds nothing of its own for an unmount.
    weFailed_.store(true);
    sendFailure(&QVDiskControllerDelegate::diskControllerFailedToUnmountDisk);
    return false;
}

// Asks for the mount and waits for its callback. With report false the error is still recorded,
// but the failure message is not sent.
bool QVDiskController::QVDCmountDiskReportFailure(bool report) {
    // A failed or stale job mounts quietly, so that the delegate does not show a new step for a
    // job that is already over.
    if (!weFailed_.load() && !isStale())
        send(&QVDiskControllerDelegate::diskControllerWillMountDisk);
    // Already mounted is a success, and no message of a completed mount follows.
    if (isDiskMounted()) return true;
    JTDiskPtr d = disk();
    if (!d) return false;
    {
        // Cleared before the request for the same reason as in QVDCunmount.
        std::lock_guard<std::mutex> g(mountLock_);
        mountResult_.reset();
        mountCondition_ = 0;
    }
    d->mountWithCallback(&mountAnswers_);
    std::optional<QVariantMap> answer;
    {
        std::unique_lock<std::mutex> l(mountLock_);
        mountChanged_.wait(l, [this] { return mountCondition_ == 1; });
        mountCondition_ = 0;
        answer = mountResult_;
    }
    // A stored answer is a refusal. Without one the mount succeeded or the disk was busy, and a
    // fresh isDiskMounted() decides which result to give.
    if (answer) {
        const int32_t status = answer->value(QStringLiteral("ErrorCode")).toInt();
        const QString reason = answer->value(QStringLiteral("Reason")).toString();
        const QString device = d->diskDeviceName();
        const QString statusText = JTDiskArbitration::stringForErrorCode(status);
        const QString text =
            reason.isEmpty()
                ? QStringLiteral("Unable to mount volume %1: %2.").arg(device, statusText)
                : QStringLiteral("Unable to mount volume %1: %2 - %3.")
                      .arg(device, statusText, reason);
        setFailureError(controllerError(QVDCErrorMount,
                                        {{QString::fromLatin1(kQVDCFailedOperationKey), "Mount"},
                                         {QString::fromLatin1(kQVDCSystemErrorCodeKey), status},
                                         {QString::fromLatin1(kQVDCDeviceNameKey), device},
                                         {description(), text}}));
        weFailed_.store(true);
    } else if (isDiskMounted()) {
        send(&QVDiskControllerDelegate::diskControllerDidMountDisk);
        return true;
    } else {
        // Neither refused nor mounted: there is no status to pass on, so the error carries its
        // code alone.
        setFailureError(controllerError(QVDCErrorMount, {}));
    }
    if (report) sendFailure(&QVDiskControllerDelegate::diskControllerFailedToMountDisk);
    return false;
}

void QVDiskController::unmountSucceededForDisk(const JTDiskPtr &) {
    std::lock_guard<std::mutex> g(mountLock_);
    // Set under the lock and before the wake-up, so the waiting step cannot go on without seeing
    // that a mount is now owed.
    didUnmount_.store(true);
    unmountResult_.reset();
    unmountCondition_ = 1;
    mountChanged_.notify_all();
}

// Keeps the refusal as a map, from which QVDCunmount later forms its text. The waiting step is
// woken in either case.
void QVDiskController::unmountFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                                           const QString &reason) {
    std::lock_guard<std::mutex> g(mountLock_);
    // Not mounted: nothing to do and nothing to mount again.
    if (uint32_t(code) == kJTDiskReturnNotMounted)
        unmountResult_.reset();
    else
        unmountResult_ =
            QVariantMap{{QStringLiteral("Disk"), disk ? disk->mediaBSDName() : QString()},
                        {QStringLiteral("ErrorCode"), code},
                        {QStringLiteral("Reason"), reason}};
    unmountCondition_ = 1;
    mountChanged_.notify_all();
}

// Leaves didUnmount_ alone; defragment() clears it after its closing mount.
void QVDiskController::mountSucceededForDisk(const JTDiskPtr &) {
    std::lock_guard<std::mutex> g(mountLock_);
    mountResult_.reset();
    mountCondition_ = 1;
    mountChanged_.notify_all();
}

// Counterpart of the unmount callback, with its own result and condition value but the same lock
// and condition variable.
void QVDiskController::mountFailedForDiskErrorCodeReason(const JTDiskPtr &disk, int32_t code,
                                                         const QString &reason) {
    std::lock_guard<std::mutex> g(mountLock_);
    // Busy: whether it is mounted now is asked afterwards.
    if (uint32_t(code) == kJTDiskReturnBusy)
        mountResult_.reset();
    else
        mountResult_ =
            QVariantMap{{QStringLiteral("Disk"), disk ? disk->mediaBSDName() : QString()},
                        {QStringLiteral("ErrorCode"), code},
                        {QStringLiteral("Reason"), reason}};
    mountCondition_ = 1;
    mountChanged_.notify_all();
}

// ---- opening

cache_ref QVDiskController::deviceCacheForDescriptor(int fd, bool, const JTDiskPtr &disk) {
    cache_ref device = jt_fd_create_with_fd(fd);
    // Only a snapshot device has the move call enabled; other disks are used through plain reads
    // and writes.
    if (device && disk && disk->isSnapshotDevice()) jt_fd_enable_move_ioctl(device);
    return device;
}

namespace {

// Whether the errors pushed since `before` (the ring's newest entry then)
// are the check's refusal: the writable open checks a volume that was not
// cleanly unmounted and refuses it when the check finds damage.
bool checkRefused(const fsu_error *before) {
    // Goes back from the newest entry and stops at the one that was newest before the open: after
    // two new errors the entries 0 and 1 are examined and 2 ends the search. The ring's depth
    // bounds the loop in case that entry has been overwritten meanwhile.
    for (unsigned n = 0; n < FSU_ERROR_RING_DEPTH; ++n) {
        const fsu_error *e = fsu_error_entry(n);
        if (!e || e == before) return false;
        if (e->code == HFS_ERR_INCONSISTENT || e->code == HFS_ERR_CATALOG_INCONSISTENT ||
            e->code == HFS_ERR_EXTENTS_INCONSISTENT)
            return true;
    }
    return false;
}

} // namespace

// Builds the layers from the bottom up: descriptor, device, chunk cache, volume. Only a volume
// that opened is given to volumeHolder_; a failure at any layer sends the failed-to-open message
// and returns false.
bool QVDiskController::QVDCopenFor(int forWriting) {
    const bool writing = forWriting == 1;
    (void)volumeHolder_->close(); // jobs flush what they change; a failed close is logged
    send(&QVDiskControllerDelegate::diskControllerWillOpenDisk);
    JTDiskPtr d = disk();
    const QString raw = d ? d->rawDiskDeviceName() : QString();
    // The delegate may supply the descriptor. No value means that it leaves the opening to this
    // method, while a negative value is a failed open.
    std::optional<int> answer;
    if (auto *dd = delegate_.load())
        answer = dd->openFileDescriptorForDiskControllerWithNameForWriting(this, raw, writing);
    int fd = answer
                 ? *answer
                 : ::open(raw.toLocal8Bit().constData(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    // Collects the details shared by the open errors. The system error is optional because a
    // failure inside the HFS library has none.
    auto openKeys = [&](const QString &text, bool withErrno, int err) {
        QVariantMap info{{QString::fromLatin1(kQVDCFailedOperationKey), "Open"},
                         {QString::fromLatin1(kQVDCDeviceNameKey), raw},
                         {QString::fromLatin1(kQVDCErrorForWritingKey), writing},
                         {description(), text}};
        if (withErrno) info.insert(QString::fromLatin1(kQVDCSystemErrorCodeKey), err);
        return info;
    };
    if (fd < 0) {
        // Saved at once, since the formatting calls that follow may change errno.
        const int err = errno;
        const QString text =
            QString::asprintf(writing ? "Unable to open \"%s\" for writing: (%d) %s"
                                      : "Unable to open \"%s\" for reading: (%d) %s",
                              raw.toUtf8().constData(), err, strerror(err));
        setFailureError(controllerError(QVDCErrorOpen, openKeys(text, true, err)));
        sendFailure(&QVDiskControllerDelegate::diskControllerFailedToOpenDisk);
        return false;
    }
    // The reads start from what the disk holds: what was written to this
    // device (through this node or another of the same disk) is flushed and
    // its buffers dropped. The device alone, not the whole system.
    if (QVFlushDeviceDescriptor(fd) != 0)
        JTLog("The flush of \"%s\" before its open failed: %s", raw.toUtf8().constData(),
              strerror(errno));
    cache_ref device = deviceCacheForDescriptor(fd, writing, d);
    cache_ref cache = device ? simple_cache_create(device, kChunkCount) : nullptr;
    // Read before the release below, which could overwrite the reason why the cache was not
    // created.
    const int cacheErrno = errno;
    if (device) cache_release(device); // the chunk cache holds it
    if (!cache) {
        const QString text =
            QString::asprintf("Unable to create cache: (%d) %s", cacheErrno, strerror(cacheErrno));
        setFailureError(controllerError(QVDCErrorCacheCreation, openKeys(text, true, cacheErrno)));
        JTLog("Closed %d due to failure\n", fd);
        sendFailure(&QVDiskControllerDelegate::diskControllerFailedToOpenDisk);
        return false;
    }
    if (d && d->mightContainKind(QStringLiteral("hfs"))) {
        // Remembered before the open, so that checkRefused judges only the errors which this open
        // adds.
        const fsu_error *before = fsu_error_get_ring()->newest;
        HFSVolume *volume = hfs_open(cache, 0, 0, cache_size(cache), writing ? "w{" : "r{");
        if (volume) {
            volumeHolder_->setHFSVolume(volume);
            // Drops this method's own reference once the volume is in the holder; the failure path
            // below does the same.
            cache_release(cache);
            forgetScratchFile();
            send(&QVDiskControllerDelegate::diskControllerDidOpenDisk);
            return true;
        }
        // A writable open refuses a volume that a cut left inconsistent: the
        // user is told which repair lets it open.
        const QString errors = volume_errors_description();
        const QString text =
            writing && checkRefused(before)
                ? QStringLiteral("Unable to open volume for writing: it needs repair. Run "
                                 "\"fsck_hfs -y %1\" (Verify Disk) and try again.\n\n"
                                 "HFS errors:\n\n%2")
                      .arg(raw, errors)
                : QStringLiteral("Unable to open volume; HFS errors:\n\n%1").arg(errors);
        QVariantMap info = openKeys(text, false, 0);
        // The library's text is stored under its own key too, apart from the sentence meant for
        // the user.
        info.insert(QString::fromLatin1(kQVDCHFSErrorInfoKey), errors);
        setFailureError(controllerError(QVDCErrorOpen, info));
    }
    cache_release(cache);
    sendFailure(&QVDiskControllerDelegate::diskControllerFailedToOpenDisk);
    return false;
}
