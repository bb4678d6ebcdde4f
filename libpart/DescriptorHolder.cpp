/*
 * Shares one descriptor per disk among several users and closes it once it is no longer needed.
 * Holders are found by device or by descriptor through two global tables, which also keep them
 * alive. When the use count falls to zero an idle timer starts, or the close happens at once if
 * one was already requested. state_ goes from 1 (descriptor set) through 2 (close requested) to 3
 * (closed), and waiters sleep until it is neither 1 nor 2. Methods with Locked in their name need
 * the holders mutex held.
 */
#include "libpart/DescriptorHolder.h"

#include "JTApp/JTException.h"
#include "JTApp/JTMainQueue.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libpart/PartitionMap.h"

#include <condition_variable>
#include <unordered_map>

namespace {

// One condition lock guards both tables, every holder's state and timer, and
// the waits for closing.
struct Holders {
    std::mutex mutex;
    std::condition_variable closed;
    QList<DescriptorHolderPtr> byDevice;
    std::unordered_map<cache_ref, DescriptorHolderPtr> byFd;
    double idleDelay = 2.0;
};

Holders &holders() {
    // Allocated once and never freed, so code running during program exit can still use the mutex
    // and the tables.
    static auto *h = new Holders;
    return *h;
}

// The caller holds the mutex. Disks are matched with JTSameDisk, not by pointer, so two objects
// for one disk can share a holder.
DescriptorHolderPtr lookup(const PartDiskPtr &device) {
    for (const auto &h : holders().byDevice)
        if (JTSameDisk(h->device(), device)) return h;
    return nullptr;
}

} // namespace

void DescriptorHolder::setIdleDelayForTesting(double seconds) {
    std::lock_guard hold(holders().mutex);
    holders().idleDelay = seconds;
}

DescriptorHolderPtr DescriptorHolder::holderForDeviceCreate(const PartDiskPtr &device,
                                                            bool create) {
    std::lock_guard hold(holders().mutex);
    DescriptorHolderPtr h = lookup(device);
    if (!create) return h;
    // An existing holder comes back with one more use, which the caller must give back; the path
    // without create adds none.
    if (h) {
        h->incrementUseCountLocked();
        return h;
    }
    h = std::make_shared<DescriptorHolder>(device);
    holders().byDevice.append(h);
    return h;
}

DescriptorHolderPtr DescriptorHolder::holderFromFDForUse(cache_ref fd, bool forUse) {
    std::lock_guard hold(holders().mutex);
    auto it = holders().byFd.find(fd);
    if (it == holders().byFd.end()) return nullptr;
    if (forUse) it->second->incrementUseCountLocked();
    return it->second;
}

void DescriptorHolder::closeDescriptorForDevice(const PartDiskPtr &device) {
    Lock lock(holders().mutex);
    DescriptorHolderPtr h = lookup(device);
    if (!h) return;
    h->closeLocked(lock);
    // closeLocked() returns early while the descriptor is in use, so this waits for the last user;
    // h keeps the object alive meanwhile.
    holders().closed.wait(lock, [&] { return h->state_ != 1 && h->state_ != 2; });
}

void DescriptorHolder::closeAllDescriptors() {
    Lock lock(holders().mutex);
    // A copy, because closeLocked() removes holders from byDevice and drops the mutex midway.
    const QList<DescriptorHolderPtr> all = holders().byDevice;
    for (const auto &h : all) h->closeLocked(lock);
    for (const auto &h : all)
        holders().closed.wait(lock, [&] { return h->state_ != 1 && h->state_ != 2; });
}

DescriptorHolder::DescriptorHolder(const PartDiskPtr &device) : device_(device) {}

DescriptorHolder::~DescriptorHolder() {
    if (useCount_.load() != 0) {
        // Reported through the assertion hook; a destructor cannot throw.
        try {
            JTAssertionFailed(QStringLiteral("Leaked descriptor reference!"), __func__, __FILE__,
                              __LINE__);
        } catch (const JTAssertionFailure &) {
        }
    }
    if (fd_) cache_release(fd_);
}

void DescriptorHolder::setFd(cache_ref fd) {
    std::lock_guard hold(holders().mutex);
    JT_ASSERT(!fd_, QStringLiteral("Descriptor has already been set!"));
    JT_ASSERT(fd, QStringLiteral("Cannot set newFd to NULL!"));
    fd_ = fd;
    holders().byFd[fd] = shared_from_this();
    state_ = 1;
}

bool DescriptorHolder::writable() const {
    return fd_ && is_jt_fd(fd_) && jt_fd_is_writable(fd_);
}

bool DescriptorHolder::isOpen() const {
    std::lock_guard hold(holders().mutex);
    return state_ == 1 || state_ == 2;
}

int32_t DescriptorHolder::state() const {
    std::lock_guard hold(holders().mutex);
    return state_;
}

void DescriptorHolder::incrementUseCount() {
    std::lock_guard hold(holders().mutex);
    incrementUseCountLocked();
}

void DescriptorHolder::incrementUseCountLocked() {
    cancelTimer();
    useCount_.fetch_add(1);
}

void DescriptorHolder::decrementUseCount() {
    Lock lock(holders().mutex);
    decrementUseCountLocked(lock);
}

void DescriptorHolder::decrementUseCountLocked(Lock &lock) {
    const int32_t left = useCount_.fetch_sub(1) - 1;
    if (left < 0) {
        // Put the count back before reporting, so a surplus call at 0 leaves 0 and not -1.
        useCount_.fetch_add(1);
        JTAssertionFailed(QStringLiteral("Reference count mismatch!"), __func__, __FILE__,
                          __LINE__);
    }
    if (left != 0) return;
    if (state_ == 1) {
        cancelTimer();
        scheduleIdleClose();
    } else if (state_ == 2) {
        closeLocked(lock);
    }
}

// The callback holds a weak pointer and checks again under the mutex: it does nothing if the
// holder is gone, the timer is no longer pending or the generation has changed. The delay is read
// now, so changing it later affects only later timers.
void DescriptorHolder::scheduleIdleClose() {
    timerPending_ = true;
    const uint64_t generation = timerGeneration_;
    const double delay = holders().idleDelay;
    std::weak_ptr<DescriptorHolder> weak = weak_from_this();
    JTMainQueue::async([weak, generation, delay] {
        JTMainQueue::afterDelay(delay, [weak, generation] {
            DescriptorHolderPtr h = weak.lock();
            if (!h) return;
            Lock lock(holders().mutex);
            if (!h->timerPending_ || h->timerGeneration_ != generation) return;
            h->timerPending_ = false;
            h->closeLocked(lock);
        });
    });
}

void DescriptorHolder::close() {
    Lock lock(holders().mutex);
    closeLocked(lock);
}

void DescriptorHolder::closeAndWait() {
    Lock lock(holders().mutex);
    closeLocked(lock);
    holders().closed.wait(lock, [&] { return state_ != 1 && state_ != 2; });
}

void DescriptorHolder::closeLocked(Lock &lock) {
    if (state_ != 1 && state_ != 2) return;
    state_ = 2;
    if (useCount_.load() > 0) return; // the last user closes it
    cancelTimer();
    DescriptorHolderPtr self = shared_from_this();
    // Leaving both tables before the mutex is dropped means a new request for this disk gets a
    // fresh holder, not one whose descriptor is being closed.
    holders().byDevice.removeIf([&](const DescriptorHolderPtr &h) { return h == self; });
    cache_ref fd = fd_;
    if (fd) holders().byFd.erase(fd);
    fd_ = nullptr;
    // This extra use covers the unlocked stretch: a concurrent close() sees a count above zero and
    // returns, and another thread's use going 1, 2, 1 never reaches zero to start a second close.
    useCount_.fetch_add(1);
    lock.unlock();
    if (fd) {
        if (is_jt_fd(fd)) jt_close(fd);
        cache_release(fd);
    }
    lock.lock();
    useCount_.fetch_sub(1);
    state_ = 3;
    holders().closed.notify_all();
    const QList<DescriptorHolderPtr> dependents = dependentDescriptors_;
    // Emptied before the loop, since a decrement may close a dependent and drop the mutex on the
    // way.
    dependentDescriptors_.clear();
    for (const auto &d : dependents) d->decrementUseCountLocked(lock);
}

void DescriptorHolder::addDependentDescriptor(const DescriptorHolderPtr &other) {
    std::lock_guard hold(holders().mutex);
    // The entry owns one use of other, which closeLocked() gives back when this holder closes.
    other->incrementUseCountLocked();
    dependentDescriptors_.append(other);
}

QString DescriptorHolder::description() const {
    return QStringLiteral("<DescriptorHolder: %1 %2 (%3)")
        .arg(QString::asprintf("%p", static_cast<const void *>(this)),
             device_ ? device_->mediaBSDName() : QString())
        .arg(useCount_.load());
}
