/*
 * Opens disks, disk images and their partitions for reading or writing, and keeps the partition
 * map read from each device. A cache request takes the device's descriptor holder, opens it or
 * changes its access, and wraps the resulting cache in a PMCDiskCache that counts one use of the
 * holder until closed. Reading a map opens such a cache, runs the detector on it and stores an
 * immutable result for later callers. condition_ guards maps and pending reads, jobLock_ jobs and
 * warnings, objectLock_ registered caches and claimed disks, descriptorLock_ the opening and
 * switching of descriptors.
 */
#include "libpart/PartMapController.h"

#include "DiskServices/JTDiskValues.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/helper/auth_access.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/PartitionMapDetector.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// ---- Errors ----

JTError PartErrorWithDescription(const QString &domain, int code, const QString &description,
                                 const std::optional<JTError> &underlying) {
    QVariantMap info{{QStringLiteral("NSLocalizedDescription"), description}};
    // The key is left out when there is no cause, which is how PartUnderlyingError tells the two
    // cases apart.
    if (underlying) info.insert(PartUnderlyingErrorKey, QVariant::fromValue(*underlying));
    return JTError(domain, code, info);
}

std::optional<JTError> PartUnderlyingError(const JTError &error) {
    const QVariant v = error.userInfo().value(PartUnderlyingErrorKey);
    // A missing key gives an invalid QVariant, which cannot convert, so an error without a cause
    // ends here too.
    if (!v.canConvert<JTError>()) return std::nullopt;
    return v.value<JTError>();
}

QList<PartDiskPtr> PMCDevicesOfNotification(const JTNotification &notification) {
    // A notification without the key, or with another type under it, yields an empty list.
    return notification.userInfo.value(PMCDevicesKey).value<QList<PartDiskPtr>>();
}

namespace {

QString nameOf(const PartDiskPtr &device) {
    return device ? device->mediaBSDName() : QStringLiteral("(null)");
}

QString descriptionOf(const PartDiskPtr &device) {
    return device ? device->diskDeviceName() : QStringLiteral("(null)");
}

int lockOfFlags(int flags) {
    // Lock numbers used throughout: 0 none, 1 shared, 2 exclusive. If both bits are set, exclusive
    // wins.
    return (flags & JT_O_EXLOCK) ? 2 : (flags & JT_O_SHLOCK) ? 1 : 0;
}

// Shared 0, none 1, exclusive 2: how much a lock keeps others out.
int lockRank(int lock) {
    return lock == 1 ? 0 : lock == 0 ? 1 : 2;
}

// The image file behind a disk of the in-process back end, its own or its
// whole disk's; empty for a real device.
QString imagePathOf(const PartDiskPtr &device) {
    const auto path = [](const PartDiskPtr &d) { return JTDiskValues::imagePath(d->properties()); };
    // The device is dereferenced without a test, so callers must pass a real one. A partition with
    // no path of its own falls back to its whole disk, but only if the disk layer already exists;
    // this lookup does not create it.
    QString own = path(device);
    if (!own.isEmpty() || device->mediaIsWhole()) return own;
    if (JTDiskArbitration *layer = JTDiskArbitration::instanceIfCreated()) {
        const QString whole = JTDiskValues::wholeDiskName(device->mediaBSDName());
        if (JTDiskPtr w = layer->diskFromBSDName(whole)) return path(w);
    }
    return {};
}

bool isImagePartition(const PartDiskPtr &device) {
    return !device->mediaIsWhole() && !imagePathOf(device).isEmpty();
}

// The lock of a partition of an image: one byte far past any data,
// numbered by the partition, locked through the open file description.
bool lockImagePartition(int fd, const PartDiskPtr &device, int lock) {
    // Each partition number gets its own byte, so partition 3 locks offset 2^60 + 3 and does not
    // collide with partition 4 of the same image. A name without a number counts as 0. F_OFD_SETLK
    // does not wait: a conflict fails at once with errno set.
    const int number = JTDiskValues::partitionNumber(device->mediaBSDName());
    struct flock range {};
    range.l_type = short(lock == 2 ? F_WRLCK : F_RDLCK);
    range.l_whence = SEEK_SET;
    range.l_start = (off_t(1) << 60) + off_t(number < 0 ? 0 : number);
    range.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Opens the device as asked: -1 with errno, EBUSY for a lock held elsewhere.
int openDevice(const PartDiskPtr &device, const JTDiskCacheOptions &options) {
    // Three cases follow: a real device is opened by its raw name, a whole image by its file, and
    // a partition of an image by that same file, with only the kind of lock differing.
    const QString image = imagePathOf(device);
    const bool partitionOfImage = !image.isEmpty() && !device->mediaIsWhole();
    const QString path = image.isEmpty() ? device->rawDiskDeviceName() : image;
    if (path.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    const QByteArray native = path.toLocal8Bit();
    // A byte-range write lock needs write access.
    int flags = (options.writable || (partitionOfImage && options.lock == 2)) ? O_RDWR : O_RDONLY;
    flags |= O_CLOEXEC;
    struct stat st;
    // On Linux O_EXCL without O_CREAT has a meaning for block devices only: the open fails with
    // EBUSY while the system uses the device, for example when it is mounted. That is why the file
    // type is checked first.
    if (options.lock == 2 && stat(native.constData(), &st) == 0 && S_ISBLK(st.st_mode))
        flags |= O_EXCL;
    const int fd = auth_open(native.constData(), flags);
    if (fd < 0) return -1;
    // Without a lock request nothing more can fail, so the descriptor goes straight to the caller,
    // who owns it.
    if (options.lock == 0) return fd;
    const bool locked = partitionOfImage
                            ? lockImagePartition(fd, device, options.lock)
                            : flock(fd, (options.lock == 2 ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    if (!locked) {
        // close may overwrite errno, so it is saved first. The different codes for a lock held
        // elsewhere are folded into EBUSY, the one value on which rawFDForDeviceOptionsError tries
        // again.
        const int saved = errno;
        close(fd);
        errno = (saved == EWOULDBLOCK || saved == EAGAIN || saved == EACCES) ? EBUSY : saved;
        return -1;
    }
    return fd;
}

// The open flags of a descriptor with our lock bits.
int flagsWithLock(int fd, int lock) {
    // F_GETFL knows nothing of locks, so the bits are added by hand; lockOfFlags later reads them
    // back from the wrapped descriptor. If the query fails, only the lock bits remain and the
    // access mode reads as read-only.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) flags = 0;
    return flags | (lock == 2 ? JT_O_EXLOCK : lock == 1 ? JT_O_SHLOCK : 0);
}

} // namespace

// ---- PMCDiskCache ----

std::shared_ptr<PMCDiskCache> PMCDiskCache::diskCacheWithCache(const DiskCachePtr &cache,
                                                               const DescriptorHolderPtr &holder,
                                                               PartMapController *controller) {
    // The object is owned by a shared_ptr before it is initialised, because initialising registers
    // it with the controller, and closeAllCaches and closeEverythingForDevice reach registered
    // caches through weak_from_this.
    std::shared_ptr<PMCDiskCache> c(new PMCDiskCache);
    c->initWithCacheHolderController(cache, holder, controller);
    return c;
}

void PMCDiskCache::initWithCacheHolderController(const DiskCachePtr &cache,
                                                 const DescriptorHolderPtr &holder,
                                                 PartMapController *controller) {
    cache_ = cache;
    holder_ = holder;
    controller_ = controller;
    // This use belongs to the wrapper and is given back once, in close. Callers that hold a use of
    // their own still have to release it.
    if (holder_) holder_->incrementUseCount();
    if (controller) controller->registerCache(this);
    // The wrapper takes the inner cache's place in the registration, so that the pair is entered
    // once, as the wrapper.
    if (cache_) cache_->unregisterCache();
    registerCache();
}

PMCDiskCache::~PMCDiskCache() {
    close();
}

DiskCachePtr PMCDiskCache::copy() const {
    if (!cache_) return nullptr;
    std::shared_ptr<PMCDiskCache> c(new PMCDiskCache);
    // The copy gets its own inner cache but shares the holder, adding another use to it, so
    // original and copy can be closed in either order. Copying a wrapper that was already closed
    // passes on a null controller.
    c->initWithCacheHolderController(cache_->copy(), holder_, controller_.load());
    return c;
}

void PMCDiskCache::close() {
    // Can be called repeatedly, and the destructor relies on that. Swapping controller_ for null
    // under the controller's object lock lets one caller through to close the inner cache and
    // release the holder; a second caller finds null and skips both. unregisterCache takes the
    // same lock again inside, so that lock has to be recursive.
    PartMapController *controller = controller_;
    if (controller) {
        std::lock_guard hold(controller->objectLock());
        if (controller_.exchange(nullptr)) {
            if (cache_) cache_->close();
            if (holder_) holder_->decrementUseCount();
            controller->unregisterCache(this);
        }
    } else if (cache_ && cache_->isOpen()) {
        // A cache the controller never knew (tests): closed once all the same.
        cache_->close();
        if (holder_) holder_->decrementUseCount();
    }
    unregisterCache();
    DiskCache::close();
}

bool PMCDiskCache::isOpen() const {
    // Forwarding starts here. Without an inner cache, reads and writes report failure and queries
    // return a neutral value.
    return cache_ && cache_->isOpen();
}
cache_ref PMCDiskCache::cache() const {
    return cache_ ? cache_->cache() : nullptr;
}
cache_ref PMCDiskCache::fileDescriptor() const {
    return cache_ ? cache_->fileDescriptor() : nullptr;
}
bool PMCDiskCache::readFromIntoBufferLength(uint64_t o, void *b, uint64_t l) {
    return cache_ && cache_->readFromIntoBufferLength(o, b, l);
}
bool PMCDiskCache::writeToFromBufferLength(uint64_t o, const void *b, uint64_t l) {
    return cache_ && cache_->writeToFromBufferLength(o, b, l);
}
bool PMCDiskCache::readFromIntoBufferBlockCount(uint64_t o, void *b, uint64_t c) {
    return cache_ && cache_->readFromIntoBufferBlockCount(o, b, c);
}
bool PMCDiskCache::writeToFromBufferBlockCount(uint64_t o, const void *b, uint64_t c) {
    return cache_ && cache_->writeToFromBufferBlockCount(o, b, c);
}
bool PMCDiskCache::moveFromToBlockCount(uint64_t s, uint64_t d, uint64_t c) {
    return cache_ && cache_->moveFromToBlockCount(s, d, c);
}
bool PMCDiskCache::zeroFromLength(uint64_t o, uint64_t l) {
    return cache_ && cache_->zeroFromLength(o, l);
}
bool PMCDiskCache::flush() {
    // With no inner cache there is nothing left to write, so this counts as success, unlike the
    // reads and writes above.
    return !cache_ || cache_->flush();
}
void PMCDiskCache::invalidate() {
    if (cache_) cache_->invalidate();
}
uint64_t PMCDiskCache::maxOffset() const {
    return cache_ ? cache_->maxOffset() : 0;
}
uint32_t PMCDiskCache::sectorSize() const {
    // 512 keeps callers that divide by the sector size from dividing by zero when there is no
    // inner cache.
    return cache_ ? cache_->sectorSize() : 512;
}
bool PMCDiskCache::writable() const {
    return cache_ && cache_->writable();
}
DiskCachePtr PMCDiskCache::diskCacheForPartition(const PartitionObj &partition) const {
    return cache_ ? cache_->diskCacheForPartition(partition) : nullptr;
}
void PMCDiskCache::setCacheDelegate(DiskCacheDelegate *delegate) {
    // Both levels get the delegate, since the work is done by the inner cache while callers hold
    // the wrapper.
    if (cache_) cache_->setDelegate(delegate);
    setDelegate(delegate);
}
PartDiskPtr PMCDiskCache::device() const {
    return holder_ ? holder_->device() : nullptr;
}

QString PMCDiskCache::description() const {
    const char *path = nullptr;
    const cache_ref fd = holder_ ? holder_->fd() : nullptr;
    // jt_fd_path is asked only after is_jt_fd has confirmed the kind of object, as a cache_ref
    // need not be a descriptor.
    if (fd && is_jt_fd(fd)) path = jt_fd_path(fd);
    return QStringLiteral("<PMCDiskCache: %1 %2>")
        .arg(QString::asprintf("%p", static_cast<const void *>(this)),
             !fd    ? QStringLiteral("(closed)")
             : path ? QString::fromLocal8Bit(path)
                    : "?");
}

// ---- The controller ----

PartMapController &PartMapController::sharedController() {
    // Made once and never freed: jobs and disk callbacks may outlive any
    // owner.
    static PartMapController *shared = [] {
        auto *c = new PartMapController;
        PartMapControllerServices::setShared(c);
        return c;
    }();
    return *shared;
}

// The observer captures this, so its token is kept for the destructor to remove. The delegate is
// set last, once the locks and the observer exist.
PartMapController::PartMapController()
    : condition_(QStringLiteral("PartMapController maps")),
      jobLock_(QStringLiteral("PartMapController jobs")),
      watchLock_(QStringLiteral("PartMapController watches")) {
    disappearedToken_ = JTNotificationCenter::defaultCenter().addObserverForName(
        QStringLiteral("JTDiskDisappeared"), nullptr, [this](const JTNotification &n) {
            const auto *disk = static_cast<const JTDADisk *>(n.object);
            if (!disk) return;
            // The notification carries a bare pointer. Taking a strong reference keeps the disk
            // alive during the call, and a disk already being destroyed is skipped.
            if (auto strong = static_cast<const JTDisk *>(disk)->weak_from_this().lock())
                diskDisappeared(std::const_pointer_cast<JTDisk>(strong));
        });
    diskArbitration_ = JTDiskArbitration::init();
    diskArbitration_->setDelegate(this);
}

PartMapController::~PartMapController() {
    // The order matters. Outside callbacks are cut off first, then the job thread is stopped and
    // joined, and only then are the caches closed, so that no job still works on a cache being
    // closed.
    JTNotificationCenter::defaultCenter().removeObserver(disappearedToken_);
    if (diskArbitration_) diskArbitration_->setDelegate(nullptr);
    {
        std::lock_guard hold(objectLock_);
        peekRegistration_.reset();
    }
    // stopping_ changes under the lock the job thread waits with, followed by a broadcast;
    // otherwise the thread could miss the change and join would never return.
    jobLock_.lock();
    stopping_ = true;
    jobLock_.broadcast();
    jobLock_.unlock();
    if (backgroundThread_.joinable()) backgroundThread_.join();
    alive_.reset();
    closeAllCaches();
    // Another controller may have been set as the shared one, and its registration must survive
    // this destruction.
    if (&PartMapControllerServices::shared() == this) PartMapControllerServices::setShared(nullptr);
}

// ---- Descriptors ----

int PartMapController::rawFDForDeviceOptionsError(const PartDiskPtr &device,
                                                  const JTDiskCacheOptions *options,
                                                  JTError *error) {
    JT_ASSERT(options, QStringLiteral("Options cannot be NULL"));
    // Returns a raw descriptor the caller owns, or -1 with errno set. At most three tries are
    // made, and only EBUSY earns another: busy, pause, busy, pause, last try, with busyPause_ in
    // seconds. Other errors end the loop at once.
    int err = 0;
    for (int attempt = 1; attempt <= 3; attempt++) {
        PartMapControllerDelegate *d = delegate();
        int fd;
        if (d && d->conformsToAuthOpen()) {
            // The delegate's own error object is dropped. Its result is judged by errno alone, so
            // a delegate that fails has to set it.
            JTError ignored;
            fd = d->authOpenDiskOptionsError(device, *options, &ignored);
        } else {
            fd = device ? openDevice(device, *options) : (errno = ENODEV, -1);
        }
        if (fd >= 0) return fd;
        err = errno;
        if (err != EBUSY || attempt == 3) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(busyPause_));
    }
    setLastErrorForDevice(err, device);
    if (error) *error = JTError(PartPOSIXErrorDomain, err);
    JTLog("unable to open device %s for %s (%d)", qPrintable(descriptionOf(device)),
          options->writable ? "writing" : "reading", err);
    // Set again because recording the error and logging it may have changed errno, and
    // fdForDeviceOptionsError's callers can then rely on it as well.
    errno = err;
    return -1;
}

// Returns the device's holder with one use added, which the caller must release with
// decrementUseCount; failures release it here and return null. An open descriptor is reused if it
// fits, otherwise switched, and a missing one is opened while descriptorLock_ is held, so two
// threads cannot both open the same holder.
DescriptorHolderPtr PartMapController::fdForDeviceOptionsError(const PartDiskPtr &device,
                                                               const JTDiskCacheOptions *options,
                                                               JTError *error) {
    JT_ASSERT(options, QStringLiteral("Options cannot be null"));
    DescriptorHolderPtr holder = DescriptorHolder::holderForDeviceCreate(device, true);
    // Writing with no lock counts here as well as writing with an exclusive one; just the shared
    // lock is left out.
    const bool exclusiveWriter = options->writable && options->lock != 1;
    if (exclusiveWriter) JTLog("Opening %s with non-shared lock", qPrintable(nameOf(device)));
    for (;;) {
        std::unique_lock hold(descriptorLock_);
        if (cache_ref fd = holder->fd()) {
            const int flags = jt_fd_open_flags(fd);
            const bool writable = (flags & O_ACCMODE) == O_RDWR;
            // A writable descriptor satisfies a read-only request, but the lock must match exactly
            // to avoid the call below. That call may still keep the descriptor: with an exclusive
            // lock held and none asked for, it finds the stronger lock good enough.
            if ((options->writable && !writable) || options->lock != lockOfFlags(flags)) {
                // Released first because changeAccessForFDOptionsError takes this lock itself and
                // may wait for a running job, which could need a descriptor too.
                hold.unlock();
                JTDiskCacheOptions change = *options;
                // A switch asks for write access even if the caller only reads, so the descriptor
                // also serves the next writer without another reopening.
                change.writable = 1;
                if (!changeAccessForFDOptionsError(fd, &change, error)) {
                    holder->decrementUseCount();
                    return nullptr;
                }
            }
            break;
        }
        if (holder->state() == 3) {
            // Closed under us: start again with the device's new holder.
            hold.unlock();
            holder->decrementUseCount();
            holder = DescriptorHolder::holderForDeviceCreate(device, true);
            continue;
        }
        const int raw = rawFDForDeviceOptionsError(device, options, error);
        if (raw < 0) {
            hold.unlock();
            holder->decrementUseCount();
            return nullptr;
        }
        // The lock is stored in the flags of the wrapped descriptor, since later requests compare
        // their own lock with what is found there.
        const int flags = flagsWithLock(raw, options->lock);
        cache_ref wrapped = jt_fd_create(raw, nullptr, nullptr, flags, 0);
        if (!wrapped) {
            const int saved = errno;
            if (error) *error = JTError(PartPOSIXErrorDomain, saved);
            hold.unlock();
            holder->decrementUseCount();
            errno = saved;
            return nullptr;
        }
        holder->setFd(wrapped);
        break;
    }
    if (exclusiveWriter) {
        // Whoever writes without sharing also takes the disks below the device, so they are
        // recorded as claimed.
        std::lock_guard hold(objectLock_);
        for (const PartDiskPtr &d : descendantsOf(device)) claimedDisks_.insert(d);
    }
    return holder;
}

bool PartMapController::changeAccessForFDOptionsError(cache_ref fd,
                                                      const JTDiskCacheOptions *options,
                                                      JTError *error) {
    // Swaps the raw descriptor inside an existing fd object, so that caches built on that object
    // go on with the new access. The extra use taken here keeps the holder in place during the
    // swap and is released at the end on success and failure alike.
    DescriptorHolderPtr holder = DescriptorHolder::holderFromFDForUse(fd, true);
    JT_ASSERT(holder, QStringLiteral("Missing holder!"));
    if (error) *error = JTError();
    // A job may itself ask for new access. On the job thread, waiting for the running job would
    // mean waiting for itself forever.
    const bool onJobThread = std::this_thread::get_id() == backgroundThreadID_;
    jobLock_.lock();
    while (runningJob_ && !onJobThread) jobLock_.wait();
    // Set before the lock is released, so that no new job slips in between the end of the last one
    // and the swap of the descriptor.
    disableBackgroundJobs_ = true;
    jobLock_.unlock();

    bool ok = true;
    {
        std::lock_guard hold(descriptorLock_);
        const int flags = jt_fd_open_flags(fd);
        const bool writable = (flags & O_ACCMODE) == O_RDWR;
        // Nothing is reopened if the write mode is equal and the present lock keeps others out at
        // least as much. Read-write with no lock, asked for shared: rank 1 against 0, kept.
        // Read-write with shared, asked for none: rank 0 against 1, reopened.
        if (!(writable == bool(options->writable) &&
              lockRank(lockOfFlags(flags)) >= lockRank(options->lock))) {
            // Anything but a shared lock first closes the other caches and holders on the device
            // and its partitions, since their descriptors could stand in the way of the new open.
            // The holder being switched is spared.
            if (options->lock != 1) closeEverythingForDevice(holder->device(), holder);
            jt_set_file_descriptor(fd, JT_FD_CLOSED);
            const int raw = rawFDForDeviceOptionsError(holder->device(), options, error);
            if (raw < 0) {
                // The old descriptor is already given up at this point, so a failed open leaves
                // the fd object closed and the caller gets false.
                jt_close(fd);
                ok = false;
            } else {
                jt_set_file_descriptor_flags(fd, raw, flagsWithLock(raw, options->lock));
            }
        }
    }
    jobLock_.lock();
    disableBackgroundJobs_ = false;
    // Wakes both kinds of waiters, the job thread held back by the flag and other threads waiting
    // in this method.
    jobLock_.broadcast();
    jobLock_.unlock();
    holder->decrementUseCount();
    return ok;
}

bool PartMapController::closeAndReopenDescriptorsForDevice(const PartDiskPtr &device) {
    DescriptorHolderPtr holder = DescriptorHolder::holderForDeviceCreate(device, false);
    // A device with no holder or no open descriptor has nothing to reopen, which counts as
    // success.
    if (!holder || !holder->fd()) return true;
    std::lock_guard hold(descriptorLock_);
    cache_ref fd = holder->fd();
    const int flags = jt_fd_open_flags(fd);
    JTDiskCacheOptions options;
    // Access mode and lock are read from the current flags, so the new descriptor has the same
    // rights as the old one. After a failure the fd object stays closed.
    options.writable = (flags & O_ACCMODE) == O_RDWR;
    options.allowInteraction = 1;
    options.lock = uint8_t(lockOfFlags(flags));
    jt_set_file_descriptor(fd, JT_FD_CLOSED);
    JTError error;
    const int raw = rawFDForDeviceOptionsError(device, &options, &error);
    if (raw < 0) {
        JTLog("Unable to reopen device %s: %s", qPrintable(nameOf(device)),
              qPrintable(error.description()));
        jt_close(fd);
        return false;
    }
    jt_set_file_descriptor_flags(fd, raw, flagsWithLock(raw, options.lock));
    return true;
}

void PartMapController::releaseFD(cache_ref fd) {
    // The lookup with false adds no use, so the single decrement gives back the one the caller
    // held.
    if (DescriptorHolderPtr h = DescriptorHolder::holderFromFDForUse(fd, false))
        h->decrementUseCount();
}

void PartMapController::releaseAndCloseFD(cache_ref fd) {
    if (DescriptorHolderPtr h = DescriptorHolder::holderFromFDForUse(fd, false)) {
        // The caller's use is given back before closing, so that it is not still counted when the
        // holder closes.
        h->decrementUseCount();
        h->close();
    }
}

QList<PartDiskPtr> PartMapController::descendantsOf(const PartDiskPtr &device) {
    QList<PartDiskPtr> out;
    JTDiskArbitration *layer = JTDiskArbitration::instanceIfCreated();
    // Without a disk layer no disks are known, so the answer is empty; asking does not start the
    // layer.
    if (!layer || !device) return out;
    const QString whole = device->mediaBSDName();
    if (whole.isEmpty()) return out;
    for (const JTDiskPtr &d : layer->visibleDisks()) {
        const QString name = d->mediaBSDName();
        // The device itself is left out. Callers that need it, such as closeEverythingForDevice,
        // add it themselves.
        if (name != whole && JTDiskValues::isPartitionOf(name, whole)) out.append(d);
    }
    return out;
}

// ---- Errors and warnings ----

QString PartMapController::rootDiskWarning() {
    return PartLocalized(QStringLiteral(
        "You cannot make changes to the disk from which your system booted.\n\nTo make changes "
        "to this disk, you should either boot from an external drive, use Target Disk Mode with "
        "another Mac, or create a boot disk.\n\nYou can create a boot disk by selecting "
        "\u201CCreate Boot Disk\u2026\u201D from the Halvercane menu."));
}

QString PartMapController::badMBRWarning() {
    return PartLocalized(
        QStringLiteral("This disk has a partition map inconsistency. OS X might detect this disk "
                       "differently. Halvercane will fix this if you commit any operations."));
}

int PartMapController::lastErrorForDevice(const PartDiskPtr &device) {
    std::lock_guard hold(lastErrorsLock_);
    auto it = lastErrors_.find(device);
    // 0 means that no error was recorded for this device. A later successful open does not reset
    // the entry.
    return it == lastErrors_.end() ? 0 : it->second;
}

void PartMapController::setLastErrorForDevice(int error, const PartDiskPtr &device) {
    if (!device) return;
    std::lock_guard hold(lastErrorsLock_);
    lastErrors_[device] = error;
}

QString PartMapController::failureReason() {
    auto e = failureError();
    return e ? e->localizedDescription() : QString();
}

void PartMapController::setFailureReason(const QString &reason) {
    // Plain text is wrapped as code 5 of the controller's domain; access failures from accessError
    // carry code 1.
    setFailureError(PartErrorWithDescription(PartMapControllerErrorDomain, 5, reason));
}

void PartMapController::setFailureError(const std::optional<JTError> &error) {
    // There is one slot for the whole controller: a newer failure from any device or thread
    // replaces it, so read it right after the call that failed.
    std::lock_guard hold(failureLock_);
    failureError_ = error;
}

std::optional<JTError> PartMapController::failureError() {
    std::lock_guard hold(failureLock_);
    return failureError_;
}

// ---- Maps ----

PartitionMapPtr PartMapController::cachedPartitionMapForDevice(const PartDiskPtr &device) {
    // Looks only at what is stored: it neither reads the disk nor waits for a read in progress.
    condition_.lock();
    auto it = origPartitionMaps_.find(device);
    PartitionMapPtr map = it == origPartitionMaps_.end() ? nullptr : it->second;
    condition_.unlock();
    return map;
}

// Returns the stored map or reads it, with one reader per device at a time. Other threads wait
// until the reader is done and then find its map, or become the reader themselves if it failed.
// Code reached from the read must not ask here for the same device, as it would wait for its own
// entry in readingMaps_.
PartitionMapPtr PartMapController::partitionMapForDevice(const PartDiskPtr &device,
                                                         uint32_t options) {
    if (!device || !device->visible()) return nullptr;
    condition_.lock();
    while (readingMaps_.count(device)) condition_.wait();
    if (auto it = origPartitionMaps_.find(device); it != origPartitionMaps_.end()) {
        PartitionMapPtr map = it->second;
        condition_.unlock();
        return map;
    }
    // The entry in readingMaps_ stands in for the lock during the slow read, so other devices can
    // be served. From here on each path has to reach the erase below, or waiting threads would
    // never wake.
    readingMaps_.insert(device);
    condition_.unlock();

    jobLock_.lock();
    // Job numbers are compared before and after the read to learn whether jobs were scheduled
    // meanwhile.
    const uint32_t jobsBefore = nextJobID_;
    jobLock_.unlock();
    PartitionMapPtr map = cachePartitionMapForDevice(device, options);
    const bool onJobThread = std::this_thread::get_id() == backgroundThreadID_;
    if (map && !(options & kMapDoNotWaitForJobs) && !onJobThread) {
        waitForBackgroundJobsToFinish();
        // Jobs may have replaced or dropped the stored map while this thread waited, so it is
        // fetched again, and read again if it is gone.
        map = cachedPartitionMapForDevice(device);
        if (!map) map = cachePartitionMapForDevice(device, options);
    } else {
        jobLock_.lock();
        const bool scheduled = nextJobID_ != jobsBefore;
        jobLock_.unlock();
        if (scheduled) {
            condition_.lock();
            // The caller gets its answer before the jobs are done, so the device is noted for a
            // notification once they are.
            notifyWhenJobsFinished_.insert(device);
            condition_.unlock();
        }
    }
    condition_.lock();
    readingMaps_.erase(device);
    condition_.broadcast();
    condition_.unlock();
    // Sent after condition_ is released, so that an observer can ask the controller for maps
    // without blocking itself.
    if (map) notifyMapsChangedForDevices({device});
    return map;
}

void PartMapController::setPartitionMapForDevice(const PartitionMapPtr &map,
                                                 const PartDiskPtr &device) {
    condition_.lock();
    // A null map removes the entry, so the next partitionMapForDevice reads the disk again.
    // Observers are told in both cases.
    if (map)
        origPartitionMaps_[device] = map;
    else
        origPartitionMaps_.erase(device);
    condition_.unlock();
    notifyMapsChangedForDevices({device});
}

// Reads the map afresh, whatever is stored, and returns null if the device cannot be opened or no
// map is detected. It does not enter the device in readingMaps_; partitionMapForDevice does that
// around its calls.
PartitionMapPtr PartMapController::cachePartitionMapForDevice(const PartDiskPtr &device,
                                                              uint32_t options) {
    condition_.lock();
    origPartitionMaps_.erase(device);
    condition_.unlock();
    jobLock_.lock();
    // count is tested first because operator[] would insert an empty list. Warnings already
    // present are kept, and neither the root disk nor the MBR warning is added to them again on a
    // new read.
    const bool hadWarnings = warnings_.count(device) && !warnings_[device].isEmpty();
    jobLock_.unlock();
    if (!hadWarnings && device->isRootDevice()) {
        jobLock_.lock();
        warnings_[device] = QStringList{rootDiskWarning()};
        jobLock_.unlock();
    }

    JTDiskCacheOptions open;
    open.allowInteraction = (options & kMapNoInteraction) ? 0 : 1;
    std::shared_ptr<PMCDiskCache> cache = diskCacheForDevice(device, &open);
    if (!cache) {
        auto failure = failureError();
        JTLog("Unable to get diskCache for %s, %s", qPrintable(nameOf(device)),
              failure ? qPrintable(failure->description()) : "(null)");
        return nullptr;
    }
    setLastErrorForDevice(EIO, device);
    PartitionMapPtr map =
        PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMapForDevice(cache.get(),
                                                                                       device);
    if (map) {
        // Stored maps are shared between threads without copying, so they are made immutable
        // before they go into the table.
        map->setImmutable(true);
        condition_.lock();
        origPartitionMaps_[device] = map;
        condition_.unlock();
        if (map->isRecognised()) {
            // The stored map may not change any more, so the file system data goes into a copy,
            // which then replaces it. A thread looking in between gets the first map, complete but
            // for that data.
            PartitionMapPtr filled = map->copy();
            filled->updateFileSystemData();
            filled->setImmutable(true);
            condition_.lock();
            origPartitionMaps_[device] = filled;
            condition_.unlock();
            map = filled;
        }
        auto *gpt = dynamic_cast<GPTPartitionMap *>(map.get());
        if (!hadWarnings && gpt && gpt->badMBR()) addWarningForDevice(badMBRWarning(), device);
    } else {
        flushPartitionMapsForDevice(device);
    }
    cache->close();
    condition_.lock();
    // Counts reads that got as far as the detector, with or without a map as the result; a device
    // that could not be opened is not counted.
    readCounter_++;
    condition_.unlock();
    return map;
}

void PartMapController::flushPartitionMapsForDevice(const PartDiskPtr &device, bool andDetails) {
    condition_.lock();
    origPartitionMaps_.erase(device);
    condition_.unlock();
    if (andDetails) flushAllCachedDetailsForDevice(device);
}

QList<PartDiskPtr> PartMapController::cachedDevices() {
    QList<PartDiskPtr> out;
    condition_.lock();
    for (const auto &[device, map] : origPartitionMaps_) out.append(device);
    condition_.unlock();
    return out;
}

void PartMapController::dumpOriginalPartitionMaps() {
    condition_.lock();
    // The table is copied under the lock, so that describing and logging many maps does not hold
    // up other threads.
    const auto maps = origPartitionMaps_;
    condition_.unlock();
    for (const auto &[device, map] : maps)
        JTLogString(QStringLiteral("-- %1 --\n%2").arg(nameOf(device), map->description()));
}

PartitionObjPtr PartMapController::partitionFromUUID(const std::optional<JTUUID> &uuid) {
    PartitionRefPtr ref = PartitionRef::partitionRefFromUUID(uuid);
    if (!ref) return nullptr;
    PartitionMapPtr map = partitionMapForDevice(ref->disk());
    // partitionMapForDevice may read the disk and wait for background jobs, so this lookup can
    // take long if the map is not stored yet.
    return map ? map->partitionByID(ref->partitionID()) : nullptr;
}

uint32_t PartMapController::readCounter() {
    condition_.lock();
    const uint32_t n = readCounter_;
    condition_.unlock();
    return n;
}

// ---- Disk caches ----

std::shared_ptr<PMCDiskCache> PartMapController::wrap(const DiskCachePtr &cache,
                                                      const DescriptorHolderPtr &holder) {
    return PMCDiskCache::diskCacheWithCache(cache, holder, this);
}

JTError PartMapController::accessError(const PartDiskPtr &device, const JTError &underlying) {
    const QString raw = device ? device->rawDiskDeviceName() : QString();
    // A busy device gets its own text because the user can act on it. Both forms carry code 1, so
    // code that must tell them apart has to look at the underlying error.
    if (underlying.domain() == PartPOSIXErrorDomain && underlying.code() == EBUSY)
        return PartErrorWithDescription(
            PartMapControllerErrorDomain, 1,
            PartLocalized(QStringLiteral("Unable to get access to device \u201C%1\u201D because "
                                         "it is in use by something else. Please quit all other "
                                         "applications and try again."))
                .arg(raw),
            underlying);
    return PartErrorWithDescription(
        PartMapControllerErrorDomain, 1,
        PartLocalized(QStringLiteral("Unable to get access to device \u201C%1\u201D. %2"))
            .arg(raw, underlying.localizedDescription()),
        underlying);
}

// Returns a wrapped cache that keeps the holder open until it is closed, or null with failureError
// set. A null device returns null without setting an error; null options stand for the defaults.
std::shared_ptr<PMCDiskCache>
PartMapController::diskCacheForDevice(const PartDiskPtr &device,
                                      const JTDiskCacheOptions *options) {
    if (!device) return nullptr;
    const JTDiskCacheOptions opts = options ? *options : JTDiskCacheOptions{};
    JTError error;
    DescriptorHolderPtr holder = fdForDeviceOptionsError(device, &opts, &error);
    if (!holder) {
        // The bare errno gets the system's text here, as accessError puts the description into the
        // message shown to the user.
        if (error.domain() == PartPOSIXErrorDomain && error.code() > 0)
            error = PartErrorWithDescription(PartPOSIXErrorDomain, error.code(),
                                             QString::fromLocal8Bit(strerror(error.code())));
        setFailureError(accessError(device, error));
        return nullptr;
    }
    DiskCachePtr inner = opts.uncached ? DiskCache::diskCacheWithCache(holder->fd())
                                       : DiskCache::diskCacheWithFileDescriptorParameters(
                                             holder->fd(), {{kDCMaxChunkCount, 2000}});
    if (inner && isImagePartition(device)) {
        // The image file holds the whole disk: the partition is a window.
        const int64_t base = device->mediaBase();
        // For example, a partition with mediaBase 1048576 maps its offset 0 to byte 1048576 of the
        // image. With an unknown, negative base there is no window, and the request ends below as
        // an I/O error.
        inner = base < 0 ? nullptr
                         : DiskCache::windowCacheWithCacheStartLength(*inner, uint64_t(base),
                                                                      device->mediaSize());
    }
    std::shared_ptr<PMCDiskCache> result;
    if (inner && inner->isOpen()) result = wrap(inner, holder);
    // The wrapper has counted its own use by now, so the one from fdForDeviceOptionsError is
    // returned. If no wrapper was made, this leaves the holder without a use from this call.
    holder->decrementUseCount();
    if (!result)
        setFailureError(
            accessError(device, PartErrorWithDescription(PartPOSIXErrorDomain, EIO,
                                                         QString::fromLocal8Bit(strerror(EIO)))));
    return result;
}

// Gives a partition as a window onto its whole device. For writing, the partition's own disk is
// opened too, with the lock asked for, and held as long as the result; the data itself goes
// through the device.
std::shared_ptr<DiskCache> PartMapController::diskCacheForPartition(PartitionObj &partition,
                                                                    const JTDiskCacheOptions *o) {
    PartDiskPtr device = partition.partitionMap() ? partition.partitionMap()->device() : nullptr;
    if (!device) return nullptr;
    // Such a device offers no raw disk to cut a window from, so the partition supplies its own
    // cache; the caller's options are not passed on.
    if (device->isLogicalVolumeManager() || device->rawDiskDeviceName().isEmpty())
        return partition.diskCacheWithOptions({});
    JTDiskCacheOptions opts = o ? *o : JTDiskCacheOptions{};
    DescriptorHolderPtr partitionHolder;
    if (opts.writable) {
        if (PartDiskPtr disk = partition.disk()) {
            JTDiskCacheOptions own = opts;
            own.writable = 1;
            own.uncached = 1;
            JTError error;
            partitionHolder = fdForDeviceOptionsError(disk, &own, &error);
            if (!partitionHolder) {
                JTLog("Unable to get access to partition: %s (mode: %u)",
                      qPrintable(partition.description()), unsigned(own.lock));
                setFailureError(accessError(disk, error));
                return nullptr;
            }
        }
        // The strict lock sits on the partition, so the whole device is only shared and other
        // partitions can be written at the same time. A shared lock also keeps
        // changeAccessForFDOptionsError from closing the caches and holders on this device, the
        // partition's just opened one among them.
        opts.lock = 1;
    }
    std::shared_ptr<PMCDiskCache> deviceCache = diskCacheForDevice(device, &opts);
    if (!deviceCache) {
        JTLog("Unable to get access to device %s", qPrintable(nameOf(device)));
        if (partitionHolder) partitionHolder->decrementUseCount();
        return nullptr;
    }
    DiskCachePtr window = DiskCache::windowCacheWithCacheStartLength(
        *deviceCache, partition.baseInBytes(), partition.sizeInBytes());
    // The result counts a use of partitionHolder only, while deviceCache gives up its use of the
    // device when it goes away on return. The dependency ties the device's descriptor to the
    // partition's.
    if (partitionHolder) partitionHolder->addDependentDescriptor(deviceCache->holder());
    std::shared_ptr<PMCDiskCache> result =
        window->isOpen() ? wrap(window, partitionHolder ? partitionHolder : deviceCache->holder())
                         : nullptr;
    if (partitionHolder) partitionHolder->decrementUseCount();
    return result;
}

void PartMapController::registerCache(PMCDiskCache *cache) {
    std::lock_guard hold(objectLock_);
    caches_.insert(cache);
}

void PartMapController::unregisterCache(PMCDiskCache *cache) {
    std::lock_guard hold(objectLock_);
    caches_.erase(cache);
}

void PartMapController::closeAllCaches() {
    QList<DiskCachePtr> open;
    {
        std::lock_guard hold(objectLock_);
        // Strong references are collected under the lock and closed after it. close removes the
        // cache from caches_, which would break this loop, and a cache already in its destructor
        // cannot be locked and is skipped.
        for (PMCDiskCache *c : caches_)
            if (auto strong = c->weak_from_this().lock()) open.append(strong);
    }
    for (const auto &c : open) c->close();
    DescriptorHolder::closeAllDescriptors();
}

void PartMapController::closeEverything() {
    // Waiting jobs are cancelled first, so that only what is already running has to be waited for;
    // the caches go last because jobs may use them.
    cancelBackgroundJobs();
    waitForBackgroundJobsToFinish();
    closeAllCaches();
}

void PartMapController::closeEverythingForDevice(const PartDiskPtr &device,
                                                 const DescriptorHolderPtr &except) {
    // Closes the caches and holders of the device and of the disks below it, apart from those of
    // except. changeAccessForFDOptionsError calls it with descriptorLock_ held, so objectLock_ is
    // taken inside that lock here.
    const QList<PartDiskPtr> descendants = descendantsOf(device);
    const auto below = [&](const PartDiskPtr &d) {
        if (!d) return false;
        if (JTSameDisk(d, device)) return true;
        for (const auto &x : descendants)
            if (JTSameDisk(x, d)) return true;
        return false;
    };
    QList<DiskCachePtr> toClose;
    {
        std::lock_guard hold(objectLock_);
        for (PMCDiskCache *c : caches_) {
            if (except && c->holder() == except) continue;
            if (!below(c->device())) continue;
            if (auto strong = c->weak_from_this().lock()) toClose.append(strong);
        }
    }
    // Caches go before holders, because each open wrapper counts a use of its holder.
    for (const auto &c : toClose) c->close();
    QList<PartDiskPtr> devices = descendants;
    // The disks below are closed in reverse order and the device itself last, so a partition is
    // not left open on a device already closed.
    std::reverse(devices.begin(), devices.end());
    devices.append(device);
    for (const PartDiskPtr &d : devices) {
        if (except && JTSameDisk(except->device(), d)) continue;
        // With false no holder is created for a device that has none, and no use is added that
        // would need releasing.
        DescriptorHolderPtr h = DescriptorHolder::holderForDeviceCreate(d, false);
        if (!h) continue;
        h->close();
        if (h->isOpen()) JTLog("Holder not closed! (leaked reference?)");
    }
}

void PartMapController::reset() {
    // Forgets maps, details and warnings but leaves caches and descriptors open. Unlike
    // closeEverything, it does not wait for a job that is already running.
    condition_.lock();
    origPartitionMaps_.clear();
    condition_.unlock();
    cancelBackgroundJobs();
    jobLock_.lock();
    cachedDetails_.clear();
    warnings_.clear();
    jobLock_.unlock();
    // The null device and the empty list stand for no particular device, since the tables were
    // cleared as a whole.
    notifyWarningsUpdatedForDevice(nullptr);
    notifyMapsChangedForDevices({});
}

std::shared_ptr<DiskCache> PartMapController::diskCacheForDeviceOptions(const PartDiskPtr &device,
                                                                        const QVariantMap &) {
    // The options map is ignored: callers on this path get the default access.
    return diskCacheForDevice(device, nullptr);
}
