// Owns the open volume of the disk controller with the block cache it was
// opened on and that cache's bottom descriptor, and lends the volume to
// other threads: every user retains it before its work and releases it
// after, and closing or reopening waits until nobody holds it.
#pragma once

#include "JTApp/JTCondition.h"
#include "libfsutils/cache.h"

#include <QString>
#include <cstdint>
#include <memory>

struct HFSVolume;
class QVHFSCatalog;
class QVHFSExtentMap;

inline const char *const kQVVolumeHolderWillCloseNotification =
    "kQVVolumeHolderWillCloseNotification";
inline const char *const kQVVolumeHolderChangedVolumeNotification =
    "kQVVolumeHolderChangedVolumeNotification";

class QVVolumeHolder : public std::enable_shared_from_this<QVVolumeHolder> {
  public:
    virtual ~QVVolumeHolder();
    QVVolumeHolder(const QVVolumeHolder &) = delete;
    QVVolumeHolder &operator=(const QVVolumeHolder &) = delete;

    // Counts a borrower and answers the volume; null (and nothing counted)
    // when there is none.
    void *retainVolume();
    // Gives a borrow back; without one it is the assertion "Reference count
    // mismatch".
    void releaseVolume();

    // Plain readers: no lock, no count.
    void *volume() const { return volume_; }
    cache_ref cache() const { return cache_; }
    cache_ref fd() const { return fd_; }
    uint32_t volumeReferenceCount();

    virtual HFSVolume *retainHFSVolume() { return nullptr; }
    virtual HFSVolume *hfsVolume() const { return nullptr; }
    virtual bool isHFS() const { return false; }
    virtual bool isNTFS() const { return false; }
    virtual void reloadVolume() {}

    // Stores an open volume with its cache (retained) and the cache's bottom
    // provider (retained); "Volume not properly closed" when one is set.
    void setVolumeCache(void *volume, cache_ref cache);

    // Waits for the last borrower, closes the volume, flushes and releases
    // the cache and closes the descriptor. With `notify` the will-close
    // notification comes first, outside the lock. False when the volume's
    // last write-back or the cache's flush failed (all is let go the same);
    // true with nothing to close.
    bool closeWithNotification(bool notify);
    bool close() { return closeWithNotification(true); }
    void volumeDidChange();

  protected:
    QVVolumeHolder();
    // Closes the volume handle; false when its last write-back failed.
    virtual bool closeVolume() = 0;

    JTCondition lock_;
    void *volume_ = nullptr;
    uint32_t volumeReferenceCount_ = 0;
    cache_ref cache_ = nullptr;
    cache_ref fd_ = nullptr;
};

class QVHFSVolumeHolder : public QVVolumeHolder {
  public:
    static std::shared_ptr<QVHFSVolumeHolder> volumeHolder();
    ~QVHFSVolumeHolder() override;

    bool isHFS() const override { return true; }
    HFSVolume *hfsVolume() const override { return static_cast<HFSVolume *>(volume_); }
    HFSVolume *retainHFSVolume() override { return static_cast<HFSVolume *>(retainVolume()); }
    // Takes ownership of an open volume (on its own cache).
    void setHFSVolume(HFSVolume *volume);

    // A new map or catalog on every call; the holder keeps neither.
    std::shared_ptr<QVHFSExtentMap> extentMap();
    std::shared_ptr<QVHFSCatalog> catalog();

    // The allocation-block size, 4096 without a volume.
    uint32_t blockSize();
    // Waits for the borrowers, closes the volume and opens it again on the
    // same cache with the same offsets, length and mode; a failed reopen
    // leaves no volume.
    void reloadVolume() override;

  protected:
    QVHFSVolumeHolder() = default;
    bool closeVolume() override;
};

// One borrow of a holder's HFS+ volume for a scope; returned on every exit.
class QVHFSVolumeBorrow {
  public:
    explicit QVHFSVolumeBorrow(QVVolumeHolder *holder)
        : holder_(holder), volume_(holder ? holder->retainHFSVolume() : nullptr) {}
    ~QVHFSVolumeBorrow() {
        // Only a borrow that was lent is given back: returning nothing would
        // be a reference count mismatch.
        if (volume_) holder_->releaseVolume();
    }
    QVHFSVolumeBorrow(const QVHFSVolumeBorrow &) = delete;
    QVHFSVolumeBorrow &operator=(const QVHFSVolumeBorrow &) = delete;
    HFSVolume *get() const { return volume_; }
    explicit operator bool() const { return volume_ != nullptr; }

  private:
    QVVolumeHolder *holder_;
    HFSVolume *volume_;
};
