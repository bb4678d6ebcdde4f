// The disk controller's free-block set: read once per job from the
// allocation file, kept exact afterwards through the library's allocation
// callbacks, and the statistics derived from it.
#include "engine/controller/QVDiskController.h"

#include "JTApp/JTNotificationCenter.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <endian.h>
#include <memory>

namespace {

constexpr uint32_t kAllocationFileID = 6;
// Reads of 1 MiB: few library calls, and an abort check for each.
constexpr uint64_t kBitmapChunk = 1u << 20;
constexpr uint64_t kBitmapBatch = 16u << 20;

void allocateCallback(void *context, uint32_t start, uint32_t count) {
    auto *c = static_cast<QVDiskController::AllocationContext *>(context);
    c->controller->QVDChfsVolumeDidAllocFromLength(c->volume, start, count);
}

void releaseCallback(void *context, uint32_t start, uint32_t count) {
    auto *c = static_cast<QVDiskController::AllocationContext *>(context);
    c->controller->QVDChfsVolumeDidReleaseFromLength(c->volume, start, count);
}

// Free runs (clear bits) among the first `bits` bits of an on-disk bitmap,
// 64 bits at a time: a run starts at each clear bit after a set one.
uint32_t countFreeRuns(const uint8_t *bitmap, uint32_t bits) {
    uint32_t runs = 0;
    uint64_t previousFree = 0; // the last bit's freedom, in bit 63
    for (uint64_t at = 0; at < bits; at += 64) {
        uint64_t word = ~uint64_t(0); // bytes past the bitmap count as set
        const uint64_t byte = at / 8, left = (uint64_t(bits) + 7) / 8 - byte;
        if (left >= 8) {
            uint64_t raw;
            std::memcpy(&raw, bitmap + byte, 8);
            word = be64toh(raw);
        } else {
            for (uint64_t i = 0; i < left; ++i)
                word = (word & ~(uint64_t(0xFF) << (56 - 8 * i))) |
                       (uint64_t(bitmap[byte + i]) << (56 - 8 * i));
        }
        uint64_t free = ~word;                                      // block at + j is bit 63 - j
        if (bits - at < 64) free &= ~(~uint64_t(0) >> (bits - at)); // spare bits are no blocks
        runs += uint32_t(std::popcount(free & ~((free >> 1) | previousFree)));
        previousFree = free << 63;
    }
    return runs;
}

} // namespace

int64_t QVDiskController::readAllocationFile(HFSVolume *volume, uint64_t offset, void *buffer,
                                             uint64_t count) {
    return hfs_read(hfs_system_file(volume, HFS_SYS_ALLOCATION), HFSDataFork, int64_t(offset),
                    buffer, count);
}

bool QVDiskController::QVDCreadBitmap() {
    QVHFSVolumeBorrow borrow(volumeHolder_.get());
    if (!borrow) return false;
    return QVDCreadHFSBitmap();
}

bool QVDiskController::QVDCreadHFSBitmap() {
    HFSVolume *volume = volumeHolder_ ? volumeHolder_->hfsVolume() : nullptr;
    if (!volume) return false;
    QVDiskControllerDelegate *d = delegate_.load();
    if (d) d->diskControllerWillReadBitmap(this);
    const hfs_volume_info *info = hfs_get_volume_info(volume);
    totalBlocks_.store(info->num_blks);
    freeBlocks_.store(info->freeBlocks);
    fileCount_.store(info->fileCount);
    folderCount_.store(info->folderCount);
    if ((d = delegate_.load())) d->diskControllerUpdatedStatistics(this);

    const uint32_t total = info->num_blks;
    const uint64_t length = (uint64_t(total) + 7) / 8;
    HFSFile *allocationFile = hfs_system_file(volume, HFS_SYS_ALLOCATION);
    const HFSPlusForkData *fork =
        allocationFile ? hfs_file_fork(allocationFile, HFSDataFork) : nullptr;
    auto failed = [this](JTError error) {
        setFailureError(std::move(error));
        if (auto *dd = delegate_.load()) dd->diskControllerFailedToReadBitmap(this);
        return false;
    };
    if (!fork || length > fork->logicalSize) return failed(volumeInconsistentError());

    // A whole bitmap that fits one batch (volumes of up to 2^27 blocks) is
    // read completely before it goes into the set in one step, under the
    // set's lock. The set of the last read is then filled anew: its memory
    // is already there, which makes a new read several times faster than
    // building a fresh set, and a reader of the set sees the old content or
    // the new, never a part.
    allocationBitsInStep_.store(false);
    failedBlocks_.clear();
    tree_bitmap *reused = nullptr;
    if (length <= kBitmapBatch) {
        std::lock_guard<std::mutex> g(monitor_);
        if (bitmap_) reused = bitmap_->bitmap();
    }
    tree_bitmap *set = reused ? reused : tb_create();
    if (!set) return failed(volumeInconsistentError());
    auto dropSet = [&] {
        if (!reused) tb_destroy(set);
    };
    // The file is read in 1 MiB chunks into a batch of up to 16 MiB that
    // goes into the set in one step, far faster than run by run. Its bytes
    // are all written by the reads.
    const size_t batchSize = size_t(std::min(length, kBitmapBatch));
    std::unique_ptr<uint8_t[]> batchBytes(new uint8_t[std::max<size_t>(batchSize, 1)]);
    uint8_t *const batch = batchBytes.get();
    uint64_t batchStart = 0, filled = 0; // in bytes of the allocation file
    // False when the set had no memory for the batch's runs.
    auto addBatch = [&] {
        if (!filled) return true;
        // Only the bits that were read, and none past the last block: the
        // spare bits of the last byte are not free blocks.
        const uint64_t first = batchStart * 8;
        const uint32_t bits = uint32_t(std::min<uint64_t>(total - first, filled * 8));
        const int added = batchStart == 0
                              ? tb_init_from_bitmap(set, batch, bits, true)
                              : tb_set_bits_from_bitmap(set, batch, uint32_t(first), bits, true);
        batchStart += filled;
        filled = 0;
        return added == 0;
    };
    // A set short of free blocks would misstate the volume: the read fails,
    // and a reused set (the one readers see) goes with it.
    auto setFailed = [&] {
        dropSet();
        setBitmap(nullptr);
        return failed(JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorFailureInfo,
                              {{QStringLiteral("NSLocalizedDescription"),
                                QStringLiteral("Not enough memory to hold the free space of the "
                                               "volume.")}}));
    };
    uint64_t offset = 0, left = length;
    while (left > 0 && !shouldAbort()) {
        const uint64_t asked = std::min({left, kBitmapChunk, uint64_t(batchSize) - filled});
        const int64_t got = readAllocationFile(volume, offset, batch + filled, asked);
        // A read may give fewer bytes than asked: the next one goes on from
        // there. None at all before the bitmap's end is a file too short.
        if (got <= 0 || uint64_t(got) > asked) {
            dropSet();
            return failed(got < 0 ? errorFromHFSErrorWithFileID(kAllocationFileID)
                                  : volumeInconsistentError());
        }
        filled += uint64_t(got);
        left -= std::min<uint64_t>(left, uint64_t(got));
        offset += uint64_t(got);
        if (filled == batchSize && !addBatch()) return setFailed();
    }
    if (left > 0) {
        // Stopped by an abort: the bytes read so far never go into a set
        // (the reused one is the set readers see).
        dropSet();
        setBitmap(nullptr);
        return false;
    }
    if (!addBatch()) return setFailed();
    // A bitmap read in one batch is still whole in it: its runs counted
    // there take a fraction of a walk of the set.
    const uint32_t freeRuns = length <= kBitmapBatch ? countFreeRuns(batch, total) : 0;
    if (!reused) setBitmap(std::make_unique<JTBitmap>(set));
    if (length <= kBitmapBatch) {
        // Kept for the extent map's build: it tests each extent against
        // these bits instead of the set.
        allocationBits_ = std::move(batchBytes);
        allocationBlocks_ = total;
        allocationBitsInStep_.store(true);
    }

    {
        std::lock_guard<std::mutex> g(allocationLock_);
        if (!volumeObserver_)
            volumeObserver_ = JTNotificationCenter::defaultCenter().addObserverForName(
                QString::fromLatin1(kQVVolumeHolderChangedVolumeNotification), volumeHolder_.get(),
                [this](const JTNotification &) { hfsVolumeChanged(); });
    }
    registerAllocationCallbacks(volume);

    if (shouldAbort()) {
        setBitmap(nullptr);
        return false;
    }
    freeSpaceFragments_.store(length <= kBitmapBatch ? freeRuns : tb_count_ranges(set));
    largestFreeSpace_.store(
        tb_range_length(tb_find_largest_run(set, tb_range_make(0, 0xFFFFFFFF), 0, nullptr)));
    if ((d = delegate_.load())) d->diskControllerUpdatedStatistics(this);
    if ((d = delegate_.load())) d->diskControllerDidReadBitmap(this);
    return true;
}

void QVDiskController::registerAllocationCallbacks(HFSVolume *volume) {
    AllocationContext *context = nullptr;
    {
        std::lock_guard<std::mutex> g(allocationLock_);
        // One context per handle; those of handles that are gone are
        // dropped (a closed volume calls nothing any more).
        HFSVolume *current = volumeHolder_->hfsVolume();
        allocationContexts_.remove_if(
            [&](const AllocationContext &c) { return c.volume != volume && c.volume != current; });
        for (auto &c : allocationContexts_)
            if (c.volume == volume) context = &c;
        if (!context) context = &allocationContexts_.emplace_back(AllocationContext{this, volume});
    }
    hfs_set_alloc_callback_context(volume, context);
    hfs_set_allocate_callback(volume, allocateCallback);
    hfs_set_release_callback(volume, releaseCallback);
}

void QVDiskController::keepFailedBlockBusy(uint32_t block) {
    if (!failedBlocks_.insert(block).second) return;
    {
        std::lock_guard<std::mutex> g(monitor_);
        allocationBitsInStep_.store(false);
        // A failed clear (no memory) still takes the block out; it may only
        // drop free blocks beside it, which this run then leaves unused.
        if (bitmap_ && bitmap_->bitmap())
            (void)tb_clear_range(bitmap_->bitmap(), tb_range_make(block, 1));
    }
    warn("Block %u could not be written; it is not used again in this run.", block);
}

void QVDiskController::QVDChfsVolumeDidAllocFromLength(HFSVolume *volume, uint32_t start,
                                                       uint32_t length) {
    if (!volumeHolder_ || volume != volumeHolder_->hfsVolume()) return;
    // Under the monitor, so that the set is not replaced meanwhile; the
    // tree bitmap takes its own write lock.
    std::lock_guard<std::mutex> g(monitor_);
    allocationBitsInStep_.store(false);
    // A failed clear (no memory) still takes the run out; it may only drop
    // free blocks beside it, which this run then leaves unused.
    if (bitmap_ && bitmap_->bitmap())
        (void)tb_clear_range(bitmap_->bitmap(), tb_range_make(start, length));
}

void QVDiskController::QVDChfsVolumeDidReleaseFromLength(HFSVolume *volume, uint32_t start,
                                                         uint32_t length) {
    if (!volumeHolder_ || volume != volumeHolder_->hfsVolume()) return;
    std::lock_guard<std::mutex> g(monitor_);
    allocationBitsInStep_.store(false);
    if (!bitmap_ || !bitmap_->bitmap()) return;
    // A set that cannot take the freed run (no memory) only leaves those
    // blocks unused in this run.
    (void)tb_set_range(bitmap_->bitmap(), tb_range_make(start, length));
    // A block that failed a write stays out of the set.
    for (auto it = failedBlocks_.lower_bound(start);
         it != failedBlocks_.end() && *it - start < length; ++it)
        (void)tb_clear_range(bitmap_->bitmap(), tb_range_make(*it, 1)); // as above
}

uint8_t *QVDiskController::allocationBits(uint32_t *blocks) {
    if (!allocationBitsInStep_.load() || !allocationBits_) return nullptr;
    *blocks = allocationBlocks_;
    return allocationBits_.get();
}

void QVDiskController::dropAllocationBits() {
    allocationBitsInStep_.store(false);
    allocationBits_.reset();
    allocationBlocks_ = 0;
}

void QVDiskController::hfsVolumeChanged() {
    QVHFSVolumeBorrow borrow(volumeHolder_.get());
    if (borrow) registerAllocationCallbacks(borrow.get());
}
