#include "volume/QVCompressionInfoComputer.h"

#include "JTApp/JTException.h"
#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVVolumeHolder.h"

#include <cstring>
#include <pthread.h>
#include <thread>

namespace {

// "com.apple.decmpfs" in UTF-16, as the attribute key holds it.
constexpr char kDecmpfsName[] = "com.apple.decmpfs";
constexpr uint32_t kDecmpfsUnits = sizeof kDecmpfsName - 1;
// The same name as the key's big-endian UTF-16 bytes, compared in one step
// for every record of the tree.
struct NameUnits {
    uint8_t bytes[2 * kDecmpfsUnits];
};
constexpr NameUnits kDecmpfsKeyName = [] {
    NameUnits n{};
    for (uint32_t i = 0; i < kDecmpfsUnits; i++) {
        n.bytes[2 * i] = 0;
        n.bytes[2 * i + 1] = uint8_t(kDecmpfsName[i]);
    }
    return n;
}();
// Pad, file, start block and name length come before the name.
constexpr uint32_t kNameOffset = 12;

int scanCallback(bt_iterator *iterator, void *context) {
    return static_cast<QVCompressionInfoComputer *>(context)->recordCallbackWithIterator(iterator);
}

} // namespace

QVCompressionInfoComputer::QVCompressionInfoComputer(std::shared_ptr<QVVolumeHolder> volume,
                                                     QVCompressionInfoComputerDelegate *delegate)
    : volume_(std::move(volume)), delegate_(delegate) {}

QVCompressionInfoComputer::~QVCompressionInfoComputer() {
    if (observer_) JTNotificationCenter::defaultCenter().removeObserver(observer_);
}

void QVCompressionInfoComputer::start() {
    if (running_)
        JTAssertionFailed(QStringLiteral("Compression info computer already running"), __func__,
                          __FILE__, __LINE__);
    if (!observer_) {
        // Weak: an observer must not keep the computer alive.
        std::weak_ptr<QVCompressionInfoComputer> weak = weak_from_this();
        observer_ = JTNotificationCenter::defaultCenter().addObserverForName(
            QString::fromLatin1(kQVVolumeHolderWillCloseNotification), nullptr,
            [weak](const JTNotification &) {
                if (auto self = weak.lock()) self->volumeWillClose();
            });
    }
    stopRequested_ = false;
    running_ = true;
    {
        std::lock_guard<std::mutex> g(scanDone_->lock);
        scanDone_->done = false;
    }
    std::thread([self = shared_from_this(), done = scanDone_]() mutable {
        self->thread();
        // Let go first: when this was the last reference, the computer is
        // gone before anyone waiting in stop is told (stop's caller holds
        // one, so then it is not the last).
        self.reset();
        {
            std::lock_guard<std::mutex> g(done->lock);
            done->done = true;
        }
        done->changed.notify_all();
    }).detach();
}

void QVCompressionInfoComputer::stop() {
    stopRequested_ = true;
    // A message already under way ends before this returns; none follows.
    if (std::this_thread::get_id() != scanThread_.load()) {
        delegateLock_.lock();
        delegateLock_.unlock();
        // The thread is not left running behind its owner: a controller
        // that stopped its summary may go, and so may the process.
        std::unique_lock<std::mutex> l(scanDone_->lock);
        scanDone_->changed.wait(l, [this] { return scanDone_->done; });
    }
}

void QVCompressionInfoComputer::thread() {
    scanThread_.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), "Compression");
    scan();
    running_ = false;
}

void QVCompressionInfoComputer::scan() {
    QVHFSVolumeBorrow borrow(volume_.get());
    HFSVolume *volume = borrow.get();
    if (!volume) {
        encounteredError_ = true;
        return;
    }
    uncompressedSize_ = overhead_ = 0;
    bt_tree *attributes = hfs_volume_btree(volume, HFS_BTREE_ATTRIBUTES);
    if (!attributes) {
        encounteredError_ = false;
    } else {
        uint64_t readerError = 0;
        const BTHeaderRec *header = bt_header(attributes);
        nodeSize_ = header ? header->nodeSize : 0;
        encounteredError_ = bt_read_fast(attributes, scanCallback, this, &readerError, true) != 0;
    }
    {
        std::lock_guard<std::mutex> telling(delegateLock_);
        if (!stopRequested_ && delegate_) delegate_->didFinishComputingCompressionInfo(this);
    }
}

int QVCompressionInfoComputer::recordCallbackWithIterator(bt_iterator *iterator) {
    if (stopRequested_) return -1;
    // The scan's reader filled the node on another thread, and the node
    // check touched only the start of each record: ask for the whole node
    // at its first record, so that the names and headers below are not
    // fetched one record at a time.
    if (iterator->record == 0 && iterator->buffer)
        for (uint32_t at = 0; at < nodeSize_; at += 64) __builtin_prefetch(iterator->buffer + at);
    uint32_t keyLength = 0, dataLength = 0;
    const auto *key = static_cast<const uint8_t *>(bti_key(iterator, &keyLength));
    if (!key || keyLength < kNameOffset) return -1;
    // Exactly the 17 units, and all of them inside the key.
    const uint32_t nameLength = uint32_t(key[10]) << 8 | key[11];
    if (nameLength != kDecmpfsUnits || keyLength < kNameOffset + 2 * kDecmpfsUnits) return 0;
    if (std::memcmp(key + kNameOffset, kDecmpfsKeyName.bytes, sizeof kDecmpfsKeyName.bytes) != 0)
        return 0;
    const void *data = bti_data(iterator, &dataLength);
    uint64_t uncompressed = 0, overhead = 0;
    if (hfs_decmpfs_record_size(keyLength, data, data ? dataLength : 0, &uncompressed, &overhead) !=
        0)
        return -1;
    uncompressedSize_ += uncompressed;
    overhead_ += overhead;
    return 0;
}
