// Support for the map controller's tests: the in-process disk arbitration
// back end (set before the layer is first made), image files as disks, and a
// controller delegate that records what it was told.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTMainQueue.h"
#include "libpart/PartMapController.h"
#include "platform/diskarb/memory_backend.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace part_testing {

// The one back end of the test process.
inline std::shared_ptr<diskarb::MemoryBackend> diskBackend() {
    static auto backend = [] {
        auto m = diskarb::MemoryBackend::create();
        JTDiskArbitration::setBackend(m);
        JTDiskArbitration::instance();
        return m;
    }();
    return backend;
}

// An image file as a disk outside the layer: the "image-path" key names the
// file; it may say it is the startup disk.
class ImageDisk : public JTDisk {
  public:
    ImageDisk(const QString &name, const QString &path, uint64_t size, bool root = false)
        : name_(name), path_(path), size_(size), root_(root) {}
    QString mediaBSDName() const override { return name_; }
    diskarb::Description properties() override {
        return {{diskarb::kDADiskDescriptionImagePathKey, path_.toStdString()}};
    }
    uint64_t mediaSize() override { return size_; }
    bool isRootDevice() override { return root_; }
    bool visible() const override { return visible_; }
    void setVisible(bool on) { visible_ = on; }
    // Never mounted: an unmount is answered "not mounted".
    void unmountWithOptionsCallback(uint32_t, JTDiskOperationCallback *callback) override {
        if (callback)
            callback->operationFailedForDiskErrorCodeReason(
                nullptr, static_cast<int32_t>(diskarb::kDAReturnNotMounted), QString());
    }

  private:
    QString name_, path_;
    uint64_t size_;
    bool root_;
    std::atomic<bool> visible_{true};
};

// Records the delegate messages; an open hook stands in for the authorised
// open when set.
class RecordingDelegate : public PartMapControllerDelegate {
  public:
    std::function<int(const PartDiskPtr &, const JTDiskCacheOptions &)> open;
    std::atomic<int> opens{0}, running{0}, finished{0}, offMain{0};
    std::mutex lock;
    QList<PartDiskPtr> warned;

    bool conformsToAuthOpen() const override { return bool(open); }
    int authOpenDiskOptionsError(const PartDiskPtr &d, const JTDiskCacheOptions &o,
                                 JTError *) override {
        opens++;
        return open(d, o);
    }
    bool conformsToBackgroundJobsStatus() const override { return true; }
    void backgroundJobsRunning() override {
        if (!JTMainQueue::isMainThread()) offMain++;
        running++;
    }
    void backgroundJobsFinished() override {
        if (!JTMainQueue::isMainThread()) offMain++;
        finished++;
    }
    bool respondsToDidUpdateWarnings() const override { return true; }
    void didUpdateWarningsForDevice(const PartDiskPtr &d) override {
        if (!JTMainQueue::isMainThread()) offMain++;
        std::lock_guard hold(lock);
        warned.append(d);
    }
};

} // namespace part_testing
