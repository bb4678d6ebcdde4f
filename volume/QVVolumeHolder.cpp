#include "volume/QVVolumeHolder.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTNotificationCenter.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVDeviceFlush.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

QVVolumeHolder::QVVolumeHolder() : lock_(QStringLiteral("QVVolumeHolder")) {}

QVVolumeHolder::~QVVolumeHolder() {
    // Subclasses close in their own destructors, while closeVolume is still
    // theirs; this only checks that they did.
}

void *QVVolumeHolder::retainVolume() {
    lock_.lock();
    void *volume = volume_;
    if (volume) volumeReferenceCount_++;
    lock_.unlock();
    return volume;
}

void QVVolumeHolder::releaseVolume() {
    lock_.lock();
    if (volumeReferenceCount_ == 0) {
        lock_.unlock();
        JTAssertionFailed(QStringLiteral("Reference count mismatch"), __func__, __FILE__, __LINE__);
    }
    if (--volumeReferenceCount_ == 0) lock_.broadcast();
    lock_.unlock();
}

uint32_t QVVolumeHolder::volumeReferenceCount() {
    lock_.lock();
    uint32_t count = volumeReferenceCount_;
    lock_.unlock();
    return count;
}

void QVVolumeHolder::setVolumeCache(void *volume, cache_ref cache) {
    lock_.lock();
    if (volume_ || cache_ || fd_) {
        lock_.unlock();
        JTAssertionFailed(QStringLiteral("Volume not properly closed"), __func__, __FILE__,
                          __LINE__);
    }
    volume_ = volume;
    cache_ = cache ? cache_retain(cache) : nullptr;
    cache_ref bottom = cache ? cache_base_provider(cache) : nullptr;
    fd_ = bottom ? cache_retain(bottom) : nullptr;
    lock_.unlock();
}

bool QVVolumeHolder::closeWithNotification(bool notify) {
    if (notify)
        JTNotificationCenter::defaultCenter().postNotificationName(
            QString::fromLatin1(kQVVolumeHolderWillCloseNotification), this);
    lock_.lock();
    if (!volume_ && !cache_ && !fd_) {
        lock_.unlock();
        return true;
    }
    while (volumeReferenceCount_ != 0) {
        lock_.wait();
        if (!volume_ && !cache_ && !fd_) { // another thread closed it meanwhile
            lock_.unlock();
            return true;
        }
    }
    bool written = closeVolume();
    volume_ = nullptr;
    if (cache_) {
        // Everything is let go all the same; the caller learns that a write
        // did not reach the disk.
        if (cache_flush(cache_) < 0) {
            JTLog("Unable to write the volume's cache back (errno %d).", errno);
            written = false;
        }
        const int saved = errno;
        cache_release(cache_);
        errno = saved;
        cache_ = nullptr;
    }
    if (fd_) {
        if (is_jt_fd(fd_)) jt_close(fd_);
        const int saved = errno;
        cache_release(fd_);
        errno = saved;
        fd_ = nullptr;
    }
    lock_.unlock();
    volumeDidChange();
    return written;
}

void QVVolumeHolder::volumeDidChange() {
    JTNotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(kQVVolumeHolderChangedVolumeNotification), this);
}

namespace {
// make_shared needs a public constructor; the holder's is protected so that
// only the factory makes one.
struct MadeHFSVolumeHolder : QVHFSVolumeHolder {};
} // namespace

std::shared_ptr<QVHFSVolumeHolder> QVHFSVolumeHolder::volumeHolder() {
    return std::make_shared<MadeHFSVolumeHolder>();
}

QVHFSVolumeHolder::~QVHFSVolumeHolder() {
    // A holder still holding a volume here is let go of by a caller that has
    // no one left to tell; a failed write-back was logged by the close.
    (void)closeWithNotification(false);
}

void QVHFSVolumeHolder::setHFSVolume(HFSVolume *volume) {
    setVolumeCache(volume, volume ? hfs_volume_cache(volume) : nullptr);
}

bool QVHFSVolumeHolder::closeVolume() {
    if (!volume_ || hfs_fs_close(static_cast<HFSVolume *>(volume_)) == 0) return true;
    JTLog("The volume's last write-back failed as it closed.");
    return false;
}

std::shared_ptr<QVHFSExtentMap> QVHFSVolumeHolder::extentMap() {
    return std::make_shared<QVHFSExtentMap>(shared_from_this());
}

std::shared_ptr<QVHFSCatalog> QVHFSVolumeHolder::catalog() {
    return std::make_shared<QVHFSCatalog>(shared_from_this());
}

uint32_t QVHFSVolumeHolder::blockSize() {
    lock_.lock();
    uint32_t size = volume_ ? hfs_block_size(static_cast<HFSVolume *>(volume_)) : 4096;
    lock_.unlock();
    return size;
}

void QVHFSVolumeHolder::reloadVolume() {
    lock_.lock();
    if (!volume_) {
        lock_.unlock();
        return;
    }
    while (volumeReferenceCount_ != 0) {
        lock_.wait();
        if (!volume_) {
            lock_.unlock();
            return;
        }
    }
    auto *volume = static_cast<HFSVolume *>(volume_);
    const uint64_t offset = hfs_volume_offset(volume);
    const uint64_t partitionOffset = hfs_partition_offset(volume);
    const uint64_t length = hfs_volume_length(volume);
    char mode[16] = {};
    strncpy(mode, hfs_volume_mode(volume), sizeof mode - 1);
    // The reopen reads what the disk holds: a write-back that failed is
    // said, and the open judges the volume as it finds it.
    if (hfs_fs_close(volume) != 0) JTLog("The volume's last write-back failed before a reload.");
    if (cache_) cache_invalidate(cache_);
    // What other writers left of this device, and only of this one.
    if (cache_ && QVFlushDeviceUnder(cache_) != 0)
        JTLog("The device's flush before a reload failed: %s", strerror(errno));
    volume_ = cache_ ? hfs_open(cache_, offset, partitionOffset, length, mode) : nullptr;
    lock_.unlock();
    volumeDidChange();
}
