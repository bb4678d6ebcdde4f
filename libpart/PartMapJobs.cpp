// The partition-map controller's background thread, cached details and
// warnings, its notifications, the waits for partition disks to appear and
// the claims on disks.
#include "libpart/PartMapController.h"

#include "DiskServices/JTDiskValues.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTMainQueue.h"

#include <pthread.h>

namespace {

// A null disk is logged as "(null)" instead of being dereferenced.
QString nameOf(const PartDiskPtr &device) {
    return device ? device->mediaBSDName() : QStringLiteral("(null)");
}

// A claim's completion, routed to the controller with the disk it was for.
class ClaimCallback : public JTDiskOperationCallback {
  public:
    ClaimCallback(PartMapController *controller, PartDiskPtr disk)
        : controller_(controller), disk_(std::move(disk)) {}
    // Reports the disk stored at construction rather than the one passed in, so the controller
    // searches claimingDisks_ with the same key that claimDiskAsync used.
    void operationSucceededForDisk(const JTDiskPtr &) override {
        controller_->claimSucceededForDisk(disk_);
    }
    void operationFailedForDiskErrorCodeReason(const JTDiskPtr &, int32_t code,
                                               const QString &reason) override {
        controller_->claimFailedForDiskErrorCodeReason(disk_, code, reason);
    }

  private:
    PartMapController *controller_;
    PartDiskPtr disk_;
};

// Builds a future whose outcome is set before anyone sees it, for claims with nothing left to wait
// for. std::nullopt stands for success.
std::shared_ptr<JTErrorFuture> resolvedFuture(const std::optional<JTError> &error) {
    auto f = JTErrorFuture::future();
    f->setError(error);
    return f;
}

// A null disk is never a member, so callers can ask without checking first.
bool contains(const PartDiskSet &set, const PartDiskPtr &disk) {
    return disk && set.count(disk);
}

} // namespace

// ---- Delegate and notifications ----

PartMapControllerDelegate *PartMapController::delegate() {
    std::lock_guard hold(objectLock_);
    return delegate_;
}

// Closes the running/finished pair for the outgoing delegate. Clearing wasRunning_ also means
// that, if jobs are still going, the next updateBackgroundJobsStatus sees a fresh start and
// reports it to the new delegate.
void PartMapController::setDelegate(PartMapControllerDelegate *delegate) {
    jobLock_.lock();
    const bool tell = wasRunning_;
    wasRunning_ = false;
    jobLock_.unlock();
    // The old delegate is called with neither lock held, so it may call back into the controller.
    PartMapControllerDelegate *old = this->delegate();
    if (tell && old && old->conformsToBackgroundJobsStatus()) old->backgroundJobsFinished();
    std::lock_guard hold(objectLock_);
    delegate_ = delegate;
}

void PartMapController::notifyMapsChangedForDevices(const QList<PartDiskPtr> &devices) {
    QVariantMap info;
    // An empty list posts the notification without PMCDevicesKey, so observers must cope with the
    // key being absent.
    if (!devices.isEmpty()) info.insert(PMCDevicesKey, QVariant::fromValue(devices));
    JTNotificationCenter::defaultCenter().postNotificationName(PMCMapDidChangeNotification, this,
                                                               info);
}

void PartMapController::notifyWarningsUpdatedForDevice(const PartDiskPtr &device) {
    PartMapControllerDelegate *d = delegate();
    if (!d || !d->respondsToDidUpdateWarnings()) return;
    // The queued block may run after the controller is gone. It holds only a weak reference to the
    // alive_ token and does nothing once that has expired.
    std::weak_ptr<PartMapController *> alive = alive_;
    JTMainQueue::async([alive, device] {
        auto self = alive.lock();
        if (!self) return;
        // The delegate is read again because it may have been replaced or cleared since the block
        // was queued.
        if (PartMapControllerDelegate *now = (*self)->delegate())
            now->didUpdateWarningsForDevice(device);
    });
}

// ---- Background jobs ----

void PartMapController::scheduleJobOnDevice(Job job, const PartDiskPtr &device) {
    jobLock_.lock();
    // The thread is created by the first job. Its loop starts by taking jobLock_, so it cannot
    // look at the queue until the record below is in place.
    if (!backgroundThread_.joinable()) {
        backgroundThread_ = std::thread([this] { runBackgroundJobs(); });
        backgroundThreadID_ = backgroundThread_.get_id();
    }
    jobs_.push_back(JobRecord{nextJobID_++, std::move(job), device});
    // Devices collected here have their partition maps flushed once, when the whole queue has
    // drained, rather than after each job.
    if (device) jobDevices_.insert(device);
    // The idle worker and waitForBackgroundJobsToFinish sleep on the same condition, so all are
    // woken and each rechecks its own test.
    jobLock_.broadcast();
    jobLock_.unlock();
}

// Works in batches: it sleeps until there is a job, runs jobs in order until the queue is empty,
// then flushes the touched devices and sends the delayed notifications. jobLock_ is held except
// while outside code runs. A cancelled job is still started, and has to ask currentJobCanceled to
// learn that it should give up.
void PartMapController::runBackgroundJobs() {
    // Linux accepts at most 15 bytes plus the terminator for a thread name and rejects longer
    // ones.
    pthread_setname_np(pthread_self(), backgroundThreadName().left(15).toUtf8().constData());
    const auto queueStatus = [this] {
        // Must be called with jobLock_ held. The pending flag merges requests, so at most one
        // status update waits on the main queue at a time.
        if (updateBackgroundJobsStatusPending_) return;
        updateBackgroundJobsStatusPending_ = true;
        std::weak_ptr<PartMapController *> alive = alive_;
        JTMainQueue::async([alive] {
            if (auto self = alive.lock()) (*self)->updateBackgroundJobsStatus();
        });
    };
    jobLock_.lock();
    for (;;) {
        while (jobs_.empty() && !stopping_) jobLock_.wait();
        // Tested only between batches, so a batch already begun is completed before the thread
        // ends, while jobs that arrived after it are left unstarted.
        if (stopping_) break;
        queueStatus();
        while (!jobs_.empty()) {
            while (disableBackgroundJobs_) jobLock_.wait();
            // runningJob_ stays set after the last job returns and is reset only after the flush
            // and notifications, so those count as running too.
            runningJob_ = std::move(jobs_.front());
            jobs_.pop_front();
            Job job = runningJob_->job;
            // The lock is dropped so the job can use the methods that take it, such as
            // setValueForKeyPartitionDevice.
            jobLock_.unlock();
            try {
                job();
            } catch (const JTException &e) {
                // A JTException ends only the job that threw it; the loop goes on with the next
                // one.
                JTLog("Background job failed: %s", qPrintable(e.reason()));
            }
            jobLock_.lock();
        }
        // The set is taken whole under the lock and flushed without it. Devices added meanwhile go
        // into the emptied set and are handled by the next batch.
        PartDiskSet devices;
        devices.swap(jobDevices_);
        jobLock_.unlock();
        for (const PartDiskPtr &d : devices) flushPartitionMapsForDevice(d, false);
        QList<PartDiskPtr> announce;
        // notifyWhenJobsFinished_ is guarded by condition_, not by jobLock_. The list is copied
        // out so that the notification is posted with no lock held.
        condition_.lock();
        for (const PartDiskPtr &d : notifyWhenJobsFinished_) announce.append(d);
        notifyWhenJobsFinished_.clear();
        condition_.unlock();
        if (!announce.isEmpty()) notifyMapsChangedForDevices(announce);
        jobLock_.lock();
        runningJob_.reset();
        // Wakes waitForBackgroundJobsToFinish. If a job was queued during the flush, jobs_ is not
        // empty and the waiter goes back to sleep.
        jobLock_.broadcast();
        queueStatus();
    }
    jobLock_.unlock();
}

bool PartMapController::currentJobCanceled() {
    jobLock_.lock();
    // The signed difference keeps the order right when ids wrap around. With nextValidJobID_ at 9,
    // job 7 gives -2 and is cancelled, while job 9 gives 0 and is valid.
    const bool canceled = runningJob_ && int32_t(runningJob_->id - nextValidJobID_) < 0;
    jobLock_.unlock();
    return canceled;
}

void PartMapController::cancelBackgroundJobs() {
    jobLock_.lock();
    // Leaves the queue in place and invalidates every id handed out so far. If jobs 5 and 6 exist,
    // nextJobID_ is 7, so both compare below it, while the next job scheduled gets 7 and is valid.
    nextValidJobID_ = nextJobID_;
    PartDiskSet devices;
    devices.swap(jobDevices_);
    jobLock_.unlock();
    for (const PartDiskPtr &d : devices) flushPartitionMapsForDevice(d, true);
}

// Returns only when the queue is empty and the last batch has been flushed and announced. A job
// must not call this, because runningJob_ stays set while it runs and the wait would never end.
void PartMapController::waitForBackgroundJobsToFinish() {
    jobLock_.lock();
    while (!jobs_.empty() || runningJob_) jobLock_.wait();
    jobLock_.unlock();
}

bool PartMapController::backgroundJobsRunning() {
    jobLock_.lock();
    const bool running = !jobs_.empty() || runningJob_;
    jobLock_.unlock();
    return running;
}

// Compares the present state with wasRunning_, the state last reported, and tells the delegate
// only about a change. A batch that starts and ends before this runs is not reported at all.
void PartMapController::updateBackgroundJobsStatus() {
    jobLock_.lock();
    // Cleared under the same lock as the state is read, so a later change queues a new update
    // instead of relying on this one.
    updateBackgroundJobsStatusPending_ = false;
    const bool running = !jobs_.empty() || runningJob_;
    bool finished = false, started = false;
    if (!running && wasRunning_) {
        wasRunning_ = false;
        finished = true;
    } else if (running && !wasRunning_) {
        wasRunning_ = true;
        started = true;
    }
    jobLock_.unlock();
    PartMapControllerDelegate *d = delegate();
    if (!d || !d->conformsToBackgroundJobsStatus()) return;
    if (finished) d->backgroundJobsFinished();
    if (started) d->backgroundJobsRunning();
}

// ---- Details and warnings ----

void PartMapController::setValueForKeyPartitionDevice(const QVariant &value, const QString &key,
                                                      int64_t partitionID,
                                                      const PartDiskPtr &device) {
    // Only the job thread is subject to cancellation. Results from a cancelled job are dropped,
    // while values set from other threads are stored regardless.
    const bool onJobThread = std::this_thread::get_id() == backgroundThreadID_;
    if (onJobThread && currentJobCanceled()) return;
    jobLock_.lock();
    if (value.isValid()) {
        cachedDetails_[device][partitionID].insert(key, value);
    } else if (auto it = cachedDetails_.find(device); it != cachedDetails_.end()) {
        // Checked first because operator[] would create an empty entry for the partition. An
        // invalid value means the key is to be removed.
        if (it->second.contains(partitionID)) it->second[partitionID].remove(key);
    }
    jobLock_.unlock();
}

// Returns an invalid QVariant when the device, partition or key is unknown, and adds no entries by
// looking.
QVariant PartMapController::valueForKeyPartitionDevice(const QString &key, int64_t partitionID,
                                                       const PartDiskPtr &device) {
    jobLock_.lock();
    QVariant value;
    if (auto it = cachedDetails_.find(device); it != cachedDetails_.end())
        value = it->second.value(partitionID).value(key);
    jobLock_.unlock();
    return value;
}

// Drops details and warnings for one device and cancels its jobs, leaving those of other devices
// valid. The root device keeps its standing warning instead of ending up with none.
void PartMapController::flushAllCachedDetailsForDevice(const PartDiskPtr &device) {
    const bool root = device && device->isRootDevice();
    jobLock_.lock();
    cachedDetails_.erase(device);
    if (root)
        warnings_[device] = QStringList{rootDiskWarning()};
    else
        warnings_.erase(device);
    // Suppose job 5 is running on this device with nextValidJobID_ at 3, and job 6 for another
    // device and job 7 for this one are queued. The limit becomes 6, which cancels 5. Job 7 is
    // renumbered to 5 and is cancelled as well, while job 6 stays valid.
    if (runningJob_ && JTSameDisk(runningJob_->device, device) &&
        int32_t(runningJob_->id - nextValidJobID_) >= 0)
        nextValidJobID_ = runningJob_->id + 1;
    for (JobRecord &job : jobs_)
        if (JTSameDisk(job.device, device)) job.id = nextValidJobID_ - 1;
    // Keeps the end of the batch from flushing this device's maps on behalf of the cancelled jobs.
    jobDevices_.erase(device);
    jobLock_.unlock();
    notifyWarningsUpdatedForDevice(device);
}

void PartMapController::addWarningForDevice(const QString &warning, const PartDiskPtr &device) {
    const bool onJobThread = std::this_thread::get_id() == backgroundThreadID_;
    if (onJobThread && currentJobCanceled()) return;
    jobLock_.lock();
    // Warnings are appended without looking for duplicates, so adding the same text twice lists it
    // twice.
    warnings_[device].append(warning);
    jobLock_.unlock();
    notifyWarningsUpdatedForDevice(device);
}

QStringList PartMapController::warningsForDevice(const PartDiskPtr &device) {
    jobLock_.lock();
    auto it = warnings_.find(device);
    const QStringList out = it == warnings_.end() ? QStringList() : it->second;
    jobLock_.unlock();
    return out;
}

// ---- Finding a partition's disk ----

bool PartMapController::watchMatches(const WatchRecord &watch, const PartDiskPtr &disk) {
    if (!disk) return false;
    // A GUID decides alone: a disk with no media UUID or a different one is rejected even when its
    // position fits.
    if (watch.guid) {
        const QString media = disk->mediaUUID();
        return !media.isEmpty() && JTUUID::uuidFromString(media) == watch.guid;
    }
    const QString name = disk->mediaBSDName();
    // The length test excludes the whole disk itself. A partition then has to belong to the named
    // disk and start at the same byte.
    return name.size() > watch.prefix.size() && JTDiskValues::isPartitionOf(name, watch.prefix) &&
           disk->mediaBase() == int64_t(watch.base);
}

// Looks through the visible disks first and then, if the date is valid, sleeps until
// diskArbitrationDiskAppeared fills the watch or the date passes. Returns null on timeout or when
// the partition has no device.
PartDiskPtr PartMapController::getDiskForPartitionBeforeDate(PartitionObj &partition,
                                                             const QDateTime &date) {
    PartDiskPtr device = partition.partitionMap() ? partition.partitionMap()->device() : nullptr;
    if (!device) return nullptr;
    auto watch = std::make_shared<WatchRecord>();
    watch->guid = partition.uuid();
    watch->prefix = device->mediaBSDName();
    watch->base = partition.baseInBytes();
    watchLock_.lock();
    // Registered before the scan, so a disk that appears between the scan and the wait is still
    // caught.
    watchList_.prepend(watch);
    watchLock_.unlock();

    PartDiskPtr found;
    if (JTDiskArbitration *layer = JTDiskArbitration::instanceIfCreated()) {
        for (const JTDiskPtr &d : layer->visibleDisks()) {
            if (!watchMatches(*watch, d)) continue;
            // A match with a nonzero partition ID replaces one whose ID is 0; otherwise the first
            // match stays.
            if (!found || (found->partitionID() == 0 && d->partitionID() != 0)) found = d;
        }
    }
    watchLock_.lock();
    if (!found && date.isValid()) {
        // Looped because a broadcast may have been meant for another watch.
        while (!watch->found && QDateTime::currentDateTimeUtc() < date)
            watchLock_.waitUntilDate(date);
        found = watch->found;
    }
    watchList_.removeAll(watch);
    watchLock_.unlock();
    return found;
}

// Gives the disk to a single watch, the first unfilled one that matches. New watches are
// prepended, so the most recent is tried first.
void PartMapController::diskArbitrationDiskAppeared(JTDiskArbitration *, const JTDiskPtr &disk) {
    watchLock_.lock();
    for (const auto &watch : watchList_) {
        if (watch->found || !watchMatches(*watch, disk)) continue;
        watch->found = disk;
        watchLock_.broadcast();
        break;
    }
    watchLock_.unlock();
}

void PartMapController::diskDisappeared(const PartDiskPtr &disk) {
    {
        std::lock_guard hold(objectLock_);
        // Forgotten so that releaseClaimedDisks does not try to mount or unclaim a disk that is
        // gone.
        claimedDisks_.erase(disk);
        unmountedDisks_.erase(disk);
    }
    if (cachedPartitionMapForDevice(disk)) {
        flushPartitionMapsForDevice(disk);
        notifyMapsChangedForDevices({disk});
    }
}

// ---- Claims ----

bool PartMapController::isClaimed(const PartDiskPtr &disk) {
    std::lock_guard hold(objectLock_);
    return contains(claimedDisks_, disk);
}

// Keeps at most one claim in flight per disk. A claimed disk gets a finished future, a disk being
// claimed shares the pending one, and any other starts a new claim. The disk must not be null.
std::shared_ptr<JTErrorFuture> PartMapController::claimDiskAsync(const PartDiskPtr &disk) {
    JTDiskOperationCallback *callback;
    std::shared_ptr<JTErrorFuture> future;
    {
        std::lock_guard hold(objectLock_);
        if (contains(claimedDisks_, disk)) return resolvedFuture(std::nullopt);
        if (auto it = claimingDisks_.find(disk); it != claimingDisks_.end()) return it->second;
        future = JTErrorFuture::future();
        claimingDisks_[disk] = future;
        // Ownership stays with the controller, and the unique_ptr keeps the address steady however
        // the container grows.
        claimCallbacks_.push_back(std::make_unique<ClaimCallback>(this, disk));
        callback = claimCallbacks_.back().get();
    }
    JTLog("Claiming %s", qPrintable(nameOf(disk)));
    // Called after objectLock_ is released, because the completion methods take that lock.
    disk->claimWithCallback(callback);
    return future;
}

void PartMapController::claimSucceededForDisk(const PartDiskPtr &disk) {
    JTLog("Claim succeeded for %s", qPrintable(nameOf(disk)));
    std::shared_ptr<JTErrorFuture> future;
    {
        std::lock_guard hold(objectLock_);
        if (auto it = claimingDisks_.find(disk); it != claimingDisks_.end()) {
            future = it->second;
            // Leaving claimingDisks_ and joining claimedDisks_ happen under one lock, so
            // claimDiskAsync cannot catch the disk between the two and claim it again.
            claimingDisks_.erase(it);
        }
        claimedDisks_.insert(disk);
    }
    if (future) future->setError(std::nullopt);
}

void PartMapController::claimFailedForDiskErrorCodeReason(const PartDiskPtr &disk, int32_t code,
                                                          const QString &reason) {
    JTLog("Claim failed for %s %s (%x) %s", qPrintable(nameOf(disk)),
          qPrintable(JTDiskArbitration::stringForErrorCode(code)), unsigned(code),
          qPrintable(reason));
    std::shared_ptr<JTErrorFuture> future;
    {
        std::lock_guard hold(objectLock_);
        if (auto it = claimingDisks_.find(disk); it != claimingDisks_.end()) {
            future = it->second;
            // With the pending entry gone, a later claimDiskAsync starts a new attempt instead of
            // returning the failed future.
            claimingDisks_.erase(it);
        }
    }
    if (future)
        future->setError(JTDiskArbitration::diskArbitrationErrorWithCodeReason(code, reason));
}

// Tries until the unmount succeeds or the delegate declines another attempt; the number of tries
// has no limit of its own. A successful unmount is remembered so that releaseClaimedDisks can
// mount the disk again.
bool PartMapController::unmountDiskOptionsError(const PartDiskPtr &disk, uint32_t options,
                                                JTError *error) {
    for (;;) {
        JTError failure;
        if (disk->unmountWithOptionsError(options, &failure)) {
            JTLog("Unmounted %s", qPrintable(nameOf(disk)));
            {
                std::lock_guard hold(objectLock_);
                unmountedDisks_.insert(disk);
            }
            PartMapControllerDelegate *d = delegate();
            if (d && d->conformsToUnmounting()) d->controllerDidUnmountDisk(this, disk);
            return true;
        }
        // These two codes count as success, but the disk is not added to unmountedDisks_ and the
        // delegate is not told.
        if (failure.domain() == QStringLiteral("JTDiskArbitrationErrorDomain") &&
            (failure.code() == int32_t(0xF8DA0007) || failure.code() == int32_t(0xF8DA0003)))
            return true;
        PartMapControllerDelegate *d = delegate();
        if (d && d->conformsToUnmounting() && d->controllerFailedToUnmountDisk(this, disk))
            continue;
        const JTError wrapped =
            PartErrorWithDescription(PartMapControllerErrorDomain, 6,
                                     PartLocalized(QStringLiteral("Failed to unmount %1: %2"))
                                         .arg(nameOf(disk), failure.localizedDescription()),
                                     failure);
        JTLog("Failed to unmount %s: %s", qPrintable(nameOf(disk)),
              qPrintable(failure.description()));
        if (error) *error = wrapped;
        return false;
    }
}

// Claims the disk, then unmounts it, and with bit 0 of options also unmounts its descendants. The
// first failure stops the sequence and is returned through error.
bool PartMapController::claimDiskOptionsError(const PartDiskPtr &disk, uint32_t options,
                                              JTError *error) {
    if (auto claimError = claimDiskAsync(disk)->error()) {
        if (error)
            *error = PartErrorWithDescription(PartMapControllerErrorDomain, 7,
                                              claimError->localizedDescription(), claimError);
        return false;
    }
    if (!unmountDiskOptionsError(disk, 0, error)) return false;
    if (!(options & 1)) return true;
    // Breadth first: children before grandchildren.
    QList<PartDiskPtr> queue = descendantsOf(disk);
    // Name length stands in for depth: disk4s2 has 7 characters and goes before disk4s2s1 with 9.
    // The stable sort keeps the given order among names of equal length.
    std::stable_sort(queue.begin(), queue.end(), [](const PartDiskPtr &a, const PartDiskPtr &b) {
        return a->mediaBSDName().size() < b->mediaBSDName().size();
    });
    for (const PartDiskPtr &d : queue)
        if (!unmountDiskOptionsError(d, 0, error)) return false;
    return true;
}

// If the partition already has a disk, claims it at once and returns a finished future. Otherwise
// it records a pending future that peekAtDisk completes when the disk shows up. Returns null when
// there is no device, so callers must check.
std::shared_ptr<JTErrorFuture> PartMapController::claimPartition(PartitionObj &partition) {
    PartDiskPtr device = partition.partitionMap() ? partition.partitionMap()->device() : nullptr;
    if (!device) {
        JTLog("Unable to get device for partition!");
        return nullptr;
    }
    PartitionObj *current = &partition;
    // Keeps the partition from the cached map alive while current points to it. That entry is
    // preferred over the caller's object when the IDs agree.
    PartitionObjPtr holder;
    if (PartitionMapPtr map = cachedPartitionMapForDevice(device))
        if ((holder = map->partitionByID(partition.partitionID()))) current = holder.get();
    PartitionRefPtr ref = PartitionRef::partitionRefWithPartition(*current);
    if (PartDiskPtr disk = current->disk()) {
        JTError error;
        const bool ok = claimDiskOptionsError(disk, 1, &error);
        auto future = resolvedFuture(ok ? std::nullopt : std::optional<JTError>(error));
        if (ok) {
            std::lock_guard hold(objectLock_);
            claimedPartitions_.append({ref, future});
        }
        return future;
    }
    std::shared_ptr<JTErrorFuture> future;
    {
        std::lock_guard hold(objectLock_);
        // A second request for the same partition shares the future already recorded.
        for (const auto &[r, f] : claimedPartitions_)
            if (r->isEqual(*ref)) return f;
        future = JTErrorFuture::future();
        claimedPartitions_.append({ref, future});
    }
    watchForDisksOnDevice(device);
    return future;
}

void PartMapController::watchForDisksOnDevice(const PartDiskPtr &) {
    std::lock_guard hold(objectLock_);
    // One registration serves all devices, which is why the argument is unused; peekAtDisk sorts
    // out which disk matters.
    if (peekRegistration_) return;
    peekRegistration_ = JTDiskArbitration::instance()->registerDiskPeekCallback(
        0, [this](const JTDiskPtr &disk, void *) { peekAtDisk(disk); }, nullptr);
}

void PartMapController::peekAtDisk(const PartDiskPtr &disk) {
    if (!disk || disk->mediaIsWhole()) return;
    const QString whole = JTDiskValues::wholeDiskName(disk->mediaBSDName());
    if (whole.isEmpty()) return;
    QList<std::shared_ptr<JTErrorFuture>> matched;
    {
        std::lock_guard hold(objectLock_);
        for (const auto &[ref, future] : claimedPartitions_) {
            // Skips requests that already have their result and those for other whole disks.
            if (future->valid() || ref->disk()->mediaBSDName() != whole) continue;
            bool match = false;
            if (auto uuid = ref->uuid()) {
                const QString media = disk->mediaUUID();
                match = !media.isEmpty() && JTUUID::uuidFromString(media) == uuid;
            } else if (PartitionMapPtr map = cachedPartitionMapForDevice(ref->disk())) {
                // Without a UUID the partition is recognised by its start offset in the cached
                // map, so with no cached map nothing matches.
                PartitionObjPtr p = map->partitionByID(ref->partitionID());
                match = p && int64_t(p->baseInBytes()) == disk->mediaBase();
            }
            if (match) matched.append(future);
        }
    }
    if (matched.isEmpty()) return;
    // Done outside the lock, since claimDiskAsync takes it too. One claim supplies the result to
    // all matching futures.
    auto claim = claimDiskAsync(disk);
    for (const auto &future : matched) future->takeValueFrom(claim);
}

bool PartMapController::diskArbitrationShouldMountDiskReason(JTDiskArbitration *,
                                                             const JTDiskPtr &disk,
                                                             QString *reason) {
    if (!isClaimed(disk)) return true;
    if (reason) *reason = PartLocalized(QStringLiteral("Disk is being used by Halvercane"));
    return false;
}

bool PartMapController::diskArbitrationShouldEjectDiskReason(JTDiskArbitration *,
                                                             const JTDiskPtr &disk,
                                                             QString *reason) {
    JTDiskPtr whole = disk ? disk->wholeDisk() : nullptr;
    // A claim on the whole disk also blocks ejecting its partitions, whereas the mount check above
    // looks only at the disk itself.
    if (!isClaimed(disk) && !(whole && isClaimed(whole))) return true;
    if (reason) *reason = PartLocalized(QStringLiteral("Disk is being used by Halvercane"));
    return false;
}

void PartMapController::mountDiskLater(const PartDiskPtr &disk) {
    std::lock_guard hold(objectLock_);
    // Nothing is unmounted here; joining this set is enough for releaseClaimedDisks to mount the
    // disk.
    unmountedDisks_.insert(disk);
}

void PartMapController::releaseClaimedDisks() {
    PartDiskSet unmounted, claimed;
    {
        std::lock_guard hold(objectLock_);
        // The sets are emptied before any mount is requested. Otherwise
        // diskArbitrationShouldMountDiskReason would still see the disks as claimed and refuse.
        unmounted.swap(unmountedDisks_);
        claimed.swap(claimedDisks_);
        claimedPartitions_.clear();
    }
    for (const PartDiskPtr &d : unmounted) {
        if (auto da = std::dynamic_pointer_cast<JTDADisk>(d))
            da->mountWithCallback(nullptr);
        else
            d->mountAtPathWithOptionsCallback({}, 0, nullptr);
    }
    for (const PartDiskPtr &d : claimed) d->unclaim();
}
