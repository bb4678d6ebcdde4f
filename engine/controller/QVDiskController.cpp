#include "engine/controller/QVDiskController.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTNotificationCenter.h"
#include "classification/QVClassificationEngine.h"
#include "engine/engines/QVDefragEngine.h"
#include "libfsutils/cache.h"
#include "libfsutils/fsu_error.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCompressionInfoComputer.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"

#include <pthread.h>
#include <utility>

namespace {

const char *const kUnexpectedFailureText =
    "Defragmenting failed in an unexpected way. Please try restarting your machine and "
    "reinstalling Korvane. If the problem persists, please use the Report Bugs menu option. The "
    "problem you have encountered is most likely harmless, just a rare error condition that we "
    "do not specifically handle.";

QVariantMap describe(const QString &text) {
    return {{QStringLiteral("NSLocalizedDescription"), text}};
}

// A field shared between threads, read under its lock.
template <class T> T readLocked(std::mutex &lock, const T &field) {
    std::lock_guard<std::mutex> g(lock);
    return field;
}

// A field shared between threads, replaced under its lock. The old value
// goes only after the lock is let go: its destructor may take other locks.
template <class T> void replaceLocked(std::mutex &lock, T &field, T value) {
    {
        std::lock_guard<std::mutex> g(lock);
        field.swap(value);
    }
}

} // namespace

class QVDiskController::Approvals : public JTDiskArbitrationDelegate {
  public:
    explicit Approvals(QVDiskController *controller) : controller_(controller) {}
    unsigned respondsTo() const override { return kShouldMount | kShouldUnmount | kShouldEject; }
    bool diskArbitrationShouldMountDiskReason(JTDiskArbitration *da, const JTDiskPtr &disk,
                                              QString *reason) override {
        return controller_->diskArbitrationShouldMountDiskReason(da, disk, reason);
    }
    bool diskArbitrationShouldUnmountDiskReason(JTDiskArbitration *da, const JTDiskPtr &disk,
                                                QString *reason) override {
        return controller_->diskArbitrationShouldUnmountDiskReason(da, disk, reason);
    }
    bool diskArbitrationShouldEjectDiskReason(JTDiskArbitration *da, const JTDiskPtr &disk,
                                              QString *reason) override {
        return controller_->diskArbitrationShouldEjectDiskReason(da, disk, reason);
    }

  private:
    QVDiskController *controller_;
};

QVDiskController::QVDiskController()
    : diskArbitration_(JTDiskArbitration::init()), approvals_(std::make_unique<Approvals>(this)),
      volumeHolder_(QVHFSVolumeHolder::volumeHolder()) {
    // Registering the approvals keeps a volume under an off-line run from
    // being mounted or ejected behind the engine.
    diskArbitration_->setDelegate(approvals_.get());
    worker_ = std::thread([this] { workerThread(); });
}

QVDiskController::~QVDiskController() {
    stopWorker();
    // The summary's thread tells this controller when it ends: not after
    // this.
    if (auto summary = compressionInfoComputer()) summary->stop();
    {
        std::lock_guard<std::mutex> g(allocationLock_);
        if (volumeObserver_) JTNotificationCenter::defaultCenter().removeObserver(volumeObserver_);
        volumeObserver_ = 0;
    }
    // Jobs flush what they change before they end; a failed close is logged.
    if (volumeHolder_) (void)volumeHolder_->close();
}

void QVDiskController::stopWorker() {
    if (auto summary = compressionInfoComputer()) summary->stop();
    if (!worker_.joinable()) return;
    diskArbitration_->setDelegate(nullptr);
    abort();
    {
        std::lock_guard<std::mutex> g(workerJobLock_);
        shouldQuit_.store(true);
        workerJobCondition_ = 1;
    }
    workerJobChanged_.notify_all();
    worker_.join();
}

void QVDiskController::setDelegate(QVDiskControllerDelegate *delegate) {
    delegate_.store(delegate);
    delegateGotExtent_.store(
        delegate && delegate->respondsToDiskControllerGotExtentForObjectFromExtentMap() ? delegate
                                                                                        : nullptr);
    delegateRemovedExtent_.store(
        delegate && delegate->respondsToDiskControllerRemovedExtentFromExtentMap() ? delegate
                                                                                   : nullptr);
    delegateLog_.store(delegate && delegate->respondsToDiskControllerDidLogWithLevel() ? delegate
                                                                                       : nullptr);
}

// ---- the slot and the worker

uint32_t QVDiskController::queueJobForDiskParameters(int32_t kind, const QString &name,
                                                     const QVariantMap &parameters) {
    uint32_t id;
    {
        std::lock_guard<std::mutex> g(workerJobLock_);
        pendingJob_ = kind;
        pendingJobDisk_ = name;
        id = nextJobId_.load() + 1;
        if (id == 0) id = 1; // 0 never names a job
        nextJobId_.store(id);
        pendingJobParameters_ = parameters;
        workerJobCondition_ = kind != QVDCJobNone ? 1 : 0;
    }
    workerJobChanged_.notify_all();
    return id;
}

void QVDiskController::restartJobIdentifiersAfter(uint32_t id) {
    std::lock_guard<std::mutex> g(workerJobLock_);
    nextJobId_.store(id);
}

uint32_t QVDiskController::readDiskInBackground(const QString &name) {
    return queueJobForDiskParameters(QVDCJobRead, name, {});
}

uint32_t QVDiskController::defragmentDiskInBackgroundFromScript(const QString &name,
                                                                bool fromScript) {
    return queueJobForDiskParameters(QVDCJobDefragment, name,
                                     {{QString::fromLatin1(kRunningFromScript), fromScript}});
}

uint32_t QVDiskController::moveBlocksInBackgroundParameters(const QString &name,
                                                            const QVariantMap &parameters) {
    return queueJobForDiskParameters(QVDCJobMoveBlocks, name, parameters);
}

void QVDiskController::abort() {
    queueJobForDiskParameters(QVDCJobNone, {}, {});
    {
        std::lock_guard<std::mutex> g(pauseLock_);
        pauseCondition_.store(0);
    }
    pauseChanged_.notify_all();
}

void QVDiskController::closeDisk(const QString &name) {
    // The worker would wait for itself.
    JT_ASSERT(workerId_.load() != std::this_thread::get_id(),
              QStringLiteral("closeDisk called on the worker thread"));
    queueJobForDiskParameters(QVDCJobClose, name, {});
    std::unique_lock<std::mutex> l(workerJobLock_);
    workerJobChanged_.wait(l, [this] { return workerJobCondition_ == 0; });
}

void QVDiskController::pause() {
    std::lock_guard<std::mutex> g(pauseLock_);
    if (pauseCondition_.load() == 0) pauseCondition_.store(1);
}

void QVDiskController::resume() {
    bool workerPaused;
    {
        std::lock_guard<std::mutex> g(pauseLock_);
        workerPaused = pauseCondition_.load() == 2;
        pauseCondition_.store(0);
    }
    pauseChanged_.notify_all();
    // The worker had not paused yet: nobody else will say it resumed.
    if (!workerPaused)
        if (auto *d = delegate_.load()) d->diskControllerDidResume(this);
}

bool QVDiskController::shouldAbort() {
    if (pauseCondition_.load(std::memory_order_acquire) == 1) pauseHere();
    const uint32_t current = currentJobId_.load(std::memory_order_relaxed);
    JT_ASSERT(current != 0, QStringLiteral("No job running!"));
    return current != nextJobId_.load(std::memory_order_acquire);
}

void QVDiskController::pauseHere() {
    {
        std::lock_guard<std::mutex> g(pauseLock_);
        if (pauseCondition_.load() != 1) return;
    }
    // Paused means consistent on the device: another program may look at
    // the volume while we wait. The flush runs without the pause lock, so
    // that resume and abort never wait for it.
    if (volumeHolder_) {
        QVHFSVolumeBorrow borrow(volumeHolder_.get());
        if (borrow) {
            // The second flush writes the bits of the runs the first one
            // made free, so that the bitmap agrees with the free count.
            // A failure is said: the volume on the device is then not what
            // the run has done so far, and the next safe point fails on it.
            const bool flushed = hfs_fs_flush(borrow.get()) == 0 && hfs_fs_flush(borrow.get()) == 0;
            // Through the descriptor object: a descriptor opened by path has
            // no raw descriptor to lend, and would go unsynced.
            const bool synced = !volumeHolder_->fd() || cache_sync(volumeHolder_->fd()) == 0;
            if (!flushed || !synced)
                warn("Unable to write the volume to the disk before pausing: %s",
                     fsu_error_describe(1).c_str());
        }
    }
    {
        std::lock_guard<std::mutex> g(pauseLock_);
        // Resumed or aborted during the flush: resume has already told the
        // delegate.
        if (pauseCondition_.load() != 1) return;
        pauseCondition_.store(2);
    }
    // The messages go out without the lock, so that a delegate may resume
    // from inside them.
    if (auto *d = delegate_.load()) d->diskControllerDidPause(this);
    {
        std::unique_lock<std::mutex> l(pauseLock_);
        pauseChanged_.wait(l, [this] { return pauseCondition_.load() == 0; });
    }
    if (auto *d = delegate_.load()) d->diskControllerDidResume(this);
}

void QVDiskController::workerThread() {
    pthread_setname_np(pthread_self(), "Worker");
    workerId_.store(std::this_thread::get_id());
    while (!shouldQuit_.load()) {
        currentJobId_.store(0);
        int32_t kind;
        QString name;
        QVariantMap parameters;
        {
            std::unique_lock<std::mutex> l(workerJobLock_);
            for (;;) {
                workerJobChanged_.wait(l, [this] { return workerJobCondition_ == 1; });
                if (pendingJob_ != QVDCJobNone) break;
                if (shouldQuit_.load()) return;
                // The slot is empty and the last job done: closeDisk waits
                // for this.
                workerJobCondition_ = 0;
                workerJobChanged_.notify_all();
            }
            kind = pendingJob_;
            name = pendingJobDisk_;
            parameters = pendingJobParameters_;
            pendingJob_ = QVDCJobNone;
            pendingJobDisk_.clear();
            pendingJobParameters_.clear();
            currentJobId_.store(nextJobId_.load());
            // The condition stays 1: the next turn finds the slot empty.
        }
        setFailureError(std::nullopt);
        canAbortOrPause_.store(true);
        runJobCatchingExceptions(kind, name, parameters);
        canAbortOrPause_.store(false);
    }
}

void QVDiskController::runJobCatchingExceptions(int32_t kind, const QString &name,
                                                const QVariantMap &parameters) {
    // No exception may unwind through HFS+ library frames: the volume lock
    // is a plain mutex and transactions cannot be undone half-way. Library
    // callbacks hold what they raise and throw it only after the library
    // call has returned, so what arrives here left our own code.
    jobEnded_ = false;
    failureSent_ = false;
    readStepFailure_ = &QVDiskControllerDelegate::diskControllerFailedToOpenDisk;
    moveBlocksReady_ = false;
    try {
        runJob(kind, name, parameters);
        return;
    } catch (const std::exception &e) {
        JTLog("Caught exception in disk worker thread.  Attempting cleanup.");
        // Its reason as well: the user's failure message is a generic one.
        JTLog("The exception's reason: %s", e.what());
    } catch (...) {
        JTLog("Caught exception in disk worker thread.  Attempting cleanup.");
        JTLog("The exception's reason: unknown exception");
    }
    try {
        // The job fails below whatever the close answers; the close logs a
        // write-back that failed.
        (void)QVDCclose();
    } catch (const std::exception &e) {
        JTLog("Exception during cleanup");
        JTLog("The exception's reason: %s", e.what());
    } catch (...) {
        JTLog("Exception during cleanup");
        JTLog("The exception's reason: unknown exception");
    }
    // The worker stays alive for the next job, and the job still ends with
    // exactly one ending message.
    try {
        endJobLeftByException(kind);
    } catch (...) {
        JTLog("Exception during cleanup");
    }
}

void QVDiskController::endJobLeftByException(int32_t kind) {
    if (kind == QVDCJobDefragment) defragmenting_.store(false);
    // A read job's Failed... message is its ending.
    if (jobEnded_ || (kind == QVDCJobRead && failureSent_)) return;
    switch (kind) {
    case QVDCJobRead:
        // The Failed... message of the step it was in; a map it may have
        // begun is no map of the volume.
        setExtentMap(nullptr);
        weFailed_.store(true);
        recordUnexpectedFailure();
        sendFailure(readStepFailure_);
        break;
    case QVDCJobDefragment:
        // A failure, after the remount it owes.
        if (didUnmount_.exchange(false)) {
            try {
                QVDCmount();
            } catch (...) {
                JTLog("Exception during cleanup");
            }
        }
        weFailed_.store(true);
        recordUnexpectedFailure();
        sendEnding(&QVDiskControllerDelegate::diskControllerDefragmentationDidFail);
        break;
    case QVDCJobMoveBlocks:
        // As it ends once its volume was ready, or as a failed preparation.
        if (moveBlocksReady_)
            sendEnding(&QVDiskControllerDelegate::diskControllerDidMoveBlocks);
        else
            sendEnding(&QVDiskControllerDelegate::diskControllerDidAbortJob, currentJobId_.load());
        break;
    default:
        break; // job 4 has no ending message
    }
}

void QVDiskController::runJob(int32_t kind, const QString &name, const QVariantMap &parameters) {
    switch (kind) {
    case QVDCJobRead:
        readDiskWithName(&name);
        break;
    case QVDCJobDefragment:
        defragmentDiskWithNameFromScript(
            name, parameters.value(QString::fromLatin1(kRunningFromScript)).toBool());
        break;
    case QVDCJobMoveBlocks:
        moveBlocksParameters(name, parameters);
        break;
    case QVDCJobClose: {
        JTDiskPtr d = disk();
        // Job 4 has no ending message to carry a failure: it is logged.
        if (d && d->mediaBSDName() == name && !QVDCclose())
            JTLog("Closing the volume of %s failed to write it back.", qPrintable(name));
        break;
    }
    default:
        break; // kinds outside 1 to 4 do nothing
    }
}

bool QVDiskController::QVDCclose() {
    const bool written = !volumeHolder_ || volumeHolder_->close();
    if (auto classes = classifier()) classes->flushCompiledEngineIfVolumeSpecific();
    return written;
}

// ---- the disk

JTDiskPtr QVDiskController::disk() const {
    return readLocked(diskLock_, disk_);
}

JTDiskPtr QVDiskController::currentWholeDisk() const {
    return readLocked(diskLock_, currentWholeDisk_);
}

void QVDiskController::setDiskByName(const QString *name) {
    if (!name) {
        JTLog("setDiskByName called with nil parameter, called from %p, %p\n",
              __builtin_return_address(0), static_cast<void *>(nullptr));
        return;
    }
    JTDiskPtr found = diskArbitration_->diskFromBSDName(*name);
    if (!found) return; // a name that yields no disk changes nothing
    {
        std::lock_guard<std::mutex> g(diskLock_);
        if (found == disk_) return;
    }
    setExtentMap(nullptr);
    JTDiskPtr whole = found->wholeDisk();
    std::lock_guard<std::mutex> g(diskLock_);
    disk_ = found;
    currentWholeDisk_ = whole;
}

std::shared_ptr<QVHFSVolumeHolder> QVDiskController::diskVolumeHolder() const {
    return disk() ? volumeHolder_ : nullptr;
}

std::shared_ptr<QVHFSExtentMap> QVDiskController::extentMap() const {
    return readLocked(monitor_, extentMap_);
}

void QVDiskController::setExtentMap(std::shared_ptr<QVHFSExtentMap> map) {
    replaceLocked(monitor_, extentMap_, std::move(map));
}

tree_bitmap *QVDiskController::bitmap() {
    std::lock_guard<std::mutex> g(monitor_);
    return bitmap_ ? bitmap_->bitmap() : nullptr;
}

void QVDiskController::setBitmap(std::unique_ptr<JTBitmap> bitmap) {
    std::lock_guard<std::mutex> g(monitor_);
    bitmap_ = std::move(bitmap);
    allocationBitsInStep_.store(false);
}

std::shared_ptr<QVClassificationEngine> QVDiskController::classifier() const {
    return readLocked(monitor_, classifier_);
}

void QVDiskController::setClassifier(std::shared_ptr<QVClassificationEngine> classifier) {
    replaceLocked(monitor_, classifier_, std::move(classifier));
}

std::shared_ptr<QVDefragEngine> QVDiskController::defragmenter() const {
    return readLocked(monitor_, defragmenter_);
}

void QVDiskController::setDefragmenter(std::shared_ptr<QVDefragEngine> engine) {
    replaceLocked(monitor_, defragmenter_, std::move(engine));
}

bool QVDiskController::defragmenterIsOffline() const {
    auto engine = defragmenter();
    return engine && engine->isOffline();
}

std::vector<QVCatalogObjectRef> QVDiskController::selectedFiles() const {
    return readLocked(monitor_, selectedFiles_);
}

void QVDiskController::setSelectedFiles(std::vector<QVCatalogObjectRef> files) {
    replaceLocked(monitor_, selectedFiles_, std::move(files));
}

// ---- approvals, on the disk-arbitration thread

bool QVDiskController::diskArbitrationShouldMountDiskReason(JTDiskArbitration *,
                                                            const JTDiskPtr &candidate,
                                                            QString *reason) {
    JTDiskPtr current = disk();
    if (defragmenting_.load() && current && candidate &&
        candidate->mediaBSDName() == current->mediaBSDName() && defragmenterIsOffline()) {
        if (reason) *reason = QStringLiteral("Disk is being defragmented");
        return false;
    }
    return true;
}

bool QVDiskController::diskArbitrationShouldUnmountDiskReason(JTDiskArbitration *,
                                                              const JTDiskPtr &, QString *) {
    return true;
}

bool QVDiskController::diskArbitrationShouldEjectDiskReason(JTDiskArbitration *,
                                                            const JTDiskPtr &candidate,
                                                            QString *reason) {
    JTDiskPtr whole = candidate ? candidate->wholeDisk() : nullptr;
    JTDiskPtr currentWhole = currentWholeDisk();
    if (!whole || !currentWhole || whole->mediaBSDName() != currentWhole->mediaBSDName())
        return true;
    if (defragmenting_.load()) {
        if (reason) *reason = QStringLiteral("Disk is being defragmented");
        return false;
    }
    abort();
    // Jobs flush what they change before they end; a failed close is logged.
    if (volumeHolder_) (void)volumeHolder_->close();
    if (auto *d = delegate_.load()) d->diskControllerAboutToEject(this, whole);
    return true;
}

// ---- failure record

std::optional<JTError> QVDiskController::failureError() const {
    return readLocked(failureLock_, failureError_);
}

void QVDiskController::setFailureError(std::optional<JTError> error) {
    replaceLocked(failureLock_, failureError_, std::move(error));
}

QString QVDiskController::failureString() const {
    std::lock_guard<std::mutex> g(failureLock_);
    return failureError_ ? failureError_->localizedDescription() : QString();
}

QVariantMap QVDiskController::failureInfo() const {
    std::lock_guard<std::mutex> g(failureLock_);
    return failureError_ ? failureError_->userInfo() : QVariantMap();
}

void QVDiskController::setFailureInfo(const QVariantMap *info) {
    if (!info) {
        setFailureError(std::nullopt);
        return;
    }
    setFailureError(JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorFailureInfo, *info));
}

void QVDiskController::recordUnexpectedFailure() {
    std::lock_guard<std::mutex> g(failureLock_);
    if (!failureError_)
        failureError_ = JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorFailureInfo,
                                describe(QString::fromUtf8(kUnexpectedFailureText)));
}

JTError QVDiskController::volumeInconsistentError() {
    QVariantMap info = describe(QStringLiteral(
        "Your volume appears to be inconsistent. Please check your volume for errors."));
    info.insert(QString::fromLatin1(kQVShowCheckForErrorsKey), true);
    return JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorVolumeInconsistent, info);
}

JTError QVDiskController::IOErrorWithExtraInfo(const QString &extra) {
    QString text = QStringLiteral("There was a hardware problem accessing your volume (e.g. a bad "
                                  "block or loss of power) and Korvane cannot continue.");
    if (!extra.isNull()) text += extra;
    return JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorIO, describe(text));
}

JTError QVDiskController::insufficientFreeSpaceError() {
    return JTError(
        QString::fromLatin1(kQVDCErrorDomain), QVDCErrorInsufficientFreeSpace,
        describe(QString::fromUtf8(
            "There is insufficient contiguous free space on this volume to defragment. Please "
            "delete or move some files (and don\u2019t forget to empty the Trash), and then try "
            "again.")));
}

JTError QVDiskController::errorFromHFSErrorWithFileID(uint32_t cnid) {
    const uint32_t code = hfs_error_first_code();
    auto pathOf = [this](uint32_t id) -> QString {
        if (id == 0) return {};
        QVCatalogObjectRef object = catalogObjectForCNID(id);
        return object ? object->firstPath() : QString();
    };
    switch (code) {
    // A write-back, sync or header write the device refused is a write that
    // failed as much as a file's data: the user meets the hardware text, not
    // a request to check a volume that may well be sound.
    case HFS_ERR_CACHE_FLUSH:
    case HFS_ERR_FSYNC:
    case HFS_ERR_WRITE_VOLUME_HEADER:
    case HFS_ERR_READ_DATA:
    case HFS_ERR_WRITE_DATA: {
        QString path = pathOf(cnid);
        if (path.isEmpty()) return IOError();
        return IOErrorWithExtraInfo(
            QStringLiteral(" The file that Korvane was working on was:\n\n\t%1").arg(path));
    }
    case HFS_ERR_BLOCK_MOVE_CANCELLED:
        return JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorCancelled,
                       describe(QStringLiteral("Defragmentation cancelled")));
    case HFS_ERR_BLOCK_MOVE_FAILED:
        return JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorBlockMoveFailed,
                       describe(QStringLiteral("There was a hardware problem trying to move part "
                                               "of the file %1 (CNID %2).")
                                    .arg(pathOf(cnid), QString::number(cnid))));
    default:
        return volumeInconsistentError();
    }
}

QVCatalogObjectRef QVDiskController::catalogObjectForCNID(uint32_t cnid) {
    if (!volumeHolder_ || !volumeHolder_->hfsVolume()) return nullptr;
    auto catalog = volumeHolder_->catalog();
    return catalog ? catalog->catalogObjectForCNID(cnid) : nullptr;
}

void QVDiskController::setAdditionalFinishInfo(const QString &text) {
    std::lock_guard<std::mutex> g(finishInfoLock_);
    additionalFinishInfo_ = text;
}

QString QVDiskController::additionalFinishInfo() const {
    std::lock_guard<std::mutex> g(finishInfoLock_);
    return additionalFinishInfo_.isNull() ? QStringLiteral("") : additionalFinishInfo_;
}

uint32_t QVDiskController::idOfScratchFile() {
    uint32_t cached = idOfScratchFile_.load();
    if (cached != 0) return cached;
    // Stored first, so that a failed lookup is not repeated either.
    idOfScratchFile_.store(1);
    QVHFSVolumeBorrow borrow(volumeHolder_.get());
    if (borrow) {
        uint32_t id = lookUpCNIDForPath(borrow.get(), "/.veltrane/scratch");
        idOfScratchFile_.store(id ? id : 1);
    }
    return idOfScratchFile_.load();
}

uint32_t QVDiskController::lookUpCNIDForPath(HFSVolume *volume, const char *path) {
    uint32_t id = hfs_cnid_for_path(volume, path);
    return id;
}

// ---- logging

void QVDiskController::logWithLevelMessageArgs(int level, const char *format, va_list args) {
    QVDiskControllerDelegate *d = delegateLog_.load();
    if (!d) return; // nobody takes the line: do not format it
    d->diskControllerDidLogWithLevel(this, QString::vasprintf(format, args), level);
}

void QVDiskController::logWithLevelMessage(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logWithLevelMessageArgs(level, format, args);
    va_end(args);
}

void QVDiskController::info(const char *format, ...) {
    va_list args;
    va_start(args, format);
    logWithLevelMessageArgs(0, format, args);
    va_end(args);
}

void QVDiskController::warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    logWithLevelMessageArgs(1, format, args);
    va_end(args);
}

void QVDiskController::error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    logWithLevelMessageArgs(2, format, args);
    va_end(args);
}

void QVDiskController::logBadBlockWarningForFileWithCNID(uint32_t cnid) {
    if (!delegateLog_.load()) return;
    // The first path already ends with the name; a file without one (a
    // system file) is named by its name alone.
    QVCatalogObjectRef object = catalogObjectForCNID(cnid);
    const QString path = object ? object->displayPath() : QString();
    warn("The file %s (CNID %u) cannot be defragmented due to a hardware fault (probably a bad "
         "block).",
         path.toUtf8().constData(), cnid);
}

// ---- the extent map's delegate

void QVDiskController::extentMapConstructionProgress(QVHFSExtentMap *, double percent) {
    if (auto *d = delegate_.load()) d->diskControllerProgress(this, percent);
}

void QVDiskController::extentMapRemovedExtent(QVHFSExtentMap *map, QVHFSExtentMapObject *entry) {
    if (auto *d = delegateRemovedExtent_.load())
        d->diskControllerRemovedExtentFromExtentMap(this, entry, map);
}

// ---- forwarding for engines

void QVDiskController::defragMovedExtentFromBlock(QVHFSExtentMapObject *extent, uint32_t block) {
    if (auto *d = delegate_.load())
        d->diskControllerDefragMovedExtentFromBlock(this, extent, block);
}

void QVDiskController::defragCollapsedExtent(QVHFSExtentMapObject *extent) {
    if (auto *d = delegate_.load()) d->diskControllerDefragCollapsedExtent(this, extent);
}

void QVDiskController::defragUpdatedExtentAtOfLength(uint32_t start, uint32_t length) {
    if (auto *d = delegate_.load())
        d->diskControllerDefragUpdatedExtentAtOfLength(this, start, length);
}

void QVDiskController::defragProgress(double percent) {
    if (auto *d = delegate_.load()) d->diskControllerProgress(this, percent);
}

void QVDiskController::defragProgressIsLinear(bool linear) {
    if (auto *d = delegate_.load()) d->diskControllerProgressIsLinear(this, linear);
}

void QVDiskController::defragOperationText(const QString &text) {
    if (auto *d = delegate_.load()) d->diskControllerOperationText(this, text);
}

void QVDiskController::notifyDelegateOfReadAt(uint32_t block) {
    if (auto *d = delegate_.load()) d->diskControllerWillReadAt(block);
}

void QVDiskController::notifyDelegateOfWriteAt(uint32_t block) {
    if (auto *d = delegate_.load()) d->diskControllerWillWriteAt(block);
}

void QVDiskController::notifyDelegateOfDefragAt(uint32_t block) {
    if (auto *d = delegate_.load()) d->diskControllerWillDefragAt(block);
}

void QVDiskController::didDefragmentFileWithID(uint32_t cnid) {
    if (auto *d = delegate_.load()) d->diskControllerDidDefragmentFileWithID(cnid);
}

std::shared_ptr<QVCompressionInfoComputer> QVDiskController::compressionInfoComputer() const {
    return readLocked(monitor_, compressionInfoComputer_);
}

void QVDiskController::restartCompressionSummary() {
    auto summary = std::make_shared<QVCompressionInfoComputer>(volumeHolder_, this);
    std::shared_ptr<QVCompressionInfoComputer> previous;
    {
        std::lock_guard<std::mutex> g(monitor_);
        previous = std::exchange(compressionInfoComputer_, summary);
    }
    if (previous) previous->stop();
    summary->start();
}

void QVDiskController::stopCompressionSummary() {
    if (auto summary = compressionInfoComputer()) summary->stop();
}

void QVDiskController::didFinishComputingCompressionInfo(QVCompressionInfoComputer *) {
    if (auto *d = delegate_.load()) d->diskControllerUpdatedStatistics(this);
}

bool QVDiskController::shouldContinueWithoutKEXT() {
    auto *d = delegate_.load();
    if (!d) return true;
    return d->shouldContinueWithoutKEXT(this).value_or(true);
}
