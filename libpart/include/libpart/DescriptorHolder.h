// One shared descriptor per raw device: users take and release uses, and an
// idle descriptor is closed 2.0 seconds after its last user went (a timer on
// the main thread's event loop), so that bursts of operations reuse it.
//
// States: 0 created, 1 open (setFd), 2 closing (a close asked while users
// remain: the last user closes it), 3 closed.
#pragma once

#include "libfsutils/cache.h"
#include "libpart/PartDisk.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class DescriptorHolder;
using DescriptorHolderPtr = std::shared_ptr<DescriptorHolder>;

class DescriptorHolder : public std::enable_shared_from_this<DescriptorHolder> {
  public:
    // The device's holder; with create, a missing one is made (one use) and
    // an existing one gains a use.
    static DescriptorHolderPtr holderForDeviceCreate(const PartDiskPtr &device, bool create);
    static DescriptorHolderPtr holderFromFDForUse(cache_ref fd, bool forUse);
    // Close and wait until the holder is no longer open.
    static void closeDescriptorForDevice(const PartDiskPtr &device);
    static void closeAllDescriptors();
    // Tests: the idle delay (2.0 seconds).
    static void setIdleDelayForTesting(double seconds);

    explicit DescriptorHolder(const PartDiskPtr &device);
    ~DescriptorHolder();
    DescriptorHolder(const DescriptorHolder &) = delete;
    DescriptorHolder &operator=(const DescriptorHolder &) = delete;

    // Once only; takes over the reference.
    void setFd(cache_ref fd);
    cache_ref fd() const { return fd_; }
    const PartDiskPtr &device() const { return device_; }
    bool writable() const;
    bool isOpen() const;
    int32_t useCount() const { return useCount_.load(); }
    int32_t state() const;

    void incrementUseCount();
    void decrementUseCount();
    void close();
    void closeAndWait();
    // The other holder gains a use kept until this one closes.
    void addDependentDescriptor(const DescriptorHolderPtr &other);
    QString description() const;

  private:
    using Lock = std::unique_lock<std::mutex>;
    void incrementUseCountLocked();
    void decrementUseCountLocked(Lock &lock);
    void closeLocked(Lock &lock);
    void scheduleIdleClose();
    void cancelTimer() {
        timerPending_ = false;
        timerGeneration_++;
    }

    PartDiskPtr device_;
    cache_ref fd_ = nullptr;
    std::atomic<int32_t> useCount_{1};
    int32_t state_ = 0;
    bool timerPending_ = false;
    uint64_t timerGeneration_ = 0;
    QList<DescriptorHolderPtr> dependentDescriptors_;
};
