#include "volume/QVHFSExtentMap.h"

#include "InterfaceKit/JTStringPool.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libfsutils/rbtree.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMapInternal.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <cstring>

using namespace qv_extent_map;

namespace qv_extent_map {

pthread_rwlock_t g_mapLock = PTHREAD_RWLOCK_INITIALIZER;
std::mutex g_iteratorMutex;
std::condition_variable g_iteratorCondition;

// A block against an entry: below, inside or above.
int compareBlock(const void *key, const void *payload, void *) {
    const uint32_t block = *static_cast<const uint32_t *>(key);
    const auto *e = static_cast<const extentMapEntry *>(payload);
    if (block < e->startBlock) return -1;
    if (uint64_t(block) >= uint64_t(e->startBlock) + e->blockCount) return 1;
    return 0;
}

} // namespace qv_extent_map

namespace {

// The tree's first chunk of nodes for the largest volumes (the zone takes at
// most 4 MiB at once); a smaller volume gets room for the entries it is
// expected to hold. An entry's node is 48 bytes with its links (56 for an
// attribute's).
constexpr size_t kTreeZone = 0x1000000;
constexpr size_t kMinTreeZone = 0x10000;
constexpr uint64_t kBytesPerEntry = 48;

// Whether a block of [start, end) is clear in allocation bits of `blocks`
// blocks (block b is bit 7 - b % 8 of byte b / 8); blocks past them count
// as in use, as the free-block set read from them holds none of them.
bool anyClearBit(const uint8_t *bits, uint32_t blocks, uint64_t start, uint64_t end) {
    end = std::min<uint64_t>(end, blocks);
    if (start >= end) return false;
    const uint64_t first = start / 8, last = (end - 1) / 8;
    const uint8_t head = uint8_t(0xFFu >> (start % 8));
    const uint8_t tail = uint8_t(0xFF00u >> ((end - 1) % 8 + 1));
    // Most extents lie within one byte.
    if (first == last) return (bits[first] & head & tail) != (head & tail);
    if ((bits[first] & head) != head || (bits[last] & tail) != tail) return true;
    uint64_t i = first + 1;
    for (; i + 8 <= last; i += 8) {
        uint64_t word;
        std::memcpy(&word, bits + i, 8);
        if (word != ~uint64_t(0)) return true;
    }
    for (; i < last; ++i)
        if (bits[i] != 0xFF) return true;
    return false;
}

void setBits(uint8_t *bits, uint32_t blocks, uint64_t start, uint64_t end) {
    end = std::min<uint64_t>(end, blocks);
    for (; start < end && start % 8; ++start) bits[start / 8] |= uint8_t(0x80u >> (start % 8));
    if (start + 8 <= end) {
        std::memset(bits + start / 8, 0xFF, size_t((end - start) / 8));
        start += (end - start) / 8 * 8;
    }
    for (; start < end; ++start) bits[start / 8] |= uint8_t(0x80u >> (start % 8));
}

// Full key: start, count, file, file block.
int compareEntries(const void *a, const void *b, void *) {
    const auto *x = static_cast<const extentMapEntry *>(a);
    const auto *y = static_cast<const extentMapEntry *>(b);
    if (x->startBlock != y->startBlock) return x->startBlock < y->startBlock ? -1 : 1;
    if (x->blockCount != y->blockCount) return x->blockCount < y->blockCount ? -1 : 1;
    if (x->fileID != y->fileID) return x->fileID < y->fileID ? -1 : 1;
    if (x->fileBlock != y->fileBlock) return x->fileBlock < y->fileBlock ? -1 : 1;
    return 0;
}

size_t entrySize(int fork) {
    return fork == 2 ? sizeof(extentMapEntry) : kExtentMapEntryShortSize;
}

} // namespace

QVHFSExtentMap::QVHFSExtentMap(std::shared_ptr<QVVolumeHolder> volumeHolder)
    : QVExtentMap(std::move(volumeHolder)) {
    if (this->volumeHolder()) catalog_ = std::make_shared<QVHFSCatalog>(this->volumeHolder());
}

QVHFSExtentMap::~QVHFSExtentMap() {
    destroyStash();
    destroyTree();
}

void QVHFSExtentMap::setDelegate(QVExtentMapDelegate *delegate) {
    delegate_ = delegate;
    delegateGotExtent_ = delegate && delegate->respondsToExtentMapGotExtentForObject();
    delegateRemovedExtent_ = delegate && delegate->respondsToExtentMapRemovedExtent();
    delegateWantsToAbort_ = delegate && delegate->respondsToExtentMapShouldAbortConstruction();
    delegateWantsProgress_ = delegate && delegate->respondsToExtentMapConstructionProgress();
}

void QVHFSExtentMap::lock() {
    pthread_rwlock_rdlock(&g_mapLock);
}

void QVHFSExtentMap::writeLock() {
    pthread_rwlock_wrlock(&g_mapLock);
}

void QVHFSExtentMap::unlock() {
    pthread_rwlock_unlock(&g_mapLock);
}

bool QVHFSExtentMap::getCatalogInfoForCNID(mapCatalogInfo *info, uint32_t cnid) const {
    return stash_ && stash_->getCatalogInfo(info, cnid);
}

size_t QVHFSExtentMap::catalogInfoBytes() const {
    return stash_ ? stash_->zoneBytes() : 0;
}

void QVHFSExtentMap::destroyStash() {
    stash_.reset();
}

bool QVHFSExtentMap::createTree(uint64_t expectedEntries) {
    destroyTree();
    const uint64_t wanted = expectedEntries < kTreeZone / kBytesPerEntry
                                ? expectedEntries * kBytesPerEntry
                                : uint64_t(kTreeZone);
    const size_t zone = size_t(std::max<uint64_t>(wanted, kMinTreeZone));
    rbtree_desc desc{zone, this, compareEntries, nullptr, nullptr};
    rbtree *tree = rbtree_create(&desc);
    if (!tree) return false;
    rbtree_set_deferred_release(tree, true);
    rbtree_set_user_data(tree, reinterpret_cast<uintptr_t>(this));
    writeLock();
    tree_ = tree;
    unlock();
    return true;
}

void QVHFSExtentMap::destroyTree() {
    writeLock();
    built_ = false;
    rbtree *tree = tree_;
    tree_ = nullptr;
    std::unique_lock<std::mutex> guard(g_iteratorMutex);
    while (!iterators_.empty()) {
        unlock();
        g_iteratorCondition.wait(guard);
        if (pthread_rwlock_trywrlock(&g_mapLock) != 0) {
            guard.unlock();
            writeLock();
            guard.lock();
        }
    }
    guard.unlock();
    unlock();
    if (tree) rbtree_destroy(tree);
}

extentMapEntry *QVHFSExtentMap::insertEntry(const extentMapEntry &entry) {
    extentMapEntry *node = insertEntryHoldingLock(entry);
    if (node) unlock();
    return node;
}

extentMapEntry *QVHFSExtentMap::insertEntryHoldingLock(const extentMapEntry &entry) {
    const tb_range run = tb_range_make(entry.startBlock, entry.blockCount);
    // Blocks of the extent that the free-block set holds: on a sound volume
    // none, and clearing nothing would still refresh the set's summaries
    // for every extent of the volume. The allocation bits the set was read
    // from answer at a fraction of the set's cost; without them, a build
    // that does not check takes the blocks out at its end instead
    // (removeMappedBlocksFromBitmap).
    uint32_t freeInside = 0;
    if (currentBitmap_) {
        if (allocationBits_)
            freeInside = anyClearBit(allocationBits_, allocationBlocks_, entry.startBlock,
                                     uint64_t(entry.startBlock) + entry.blockCount);
        else if (!deferBitmapClears_)
            freeInside = tb_count_set_bits(currentBitmap_, run);
    }
    if (shouldCheckForBitmapErrors_ && currentBitmap_) {
        // Blocks of the extent that the free-block set holds are free on disk.
        if (freeInside > 0) {
            setFailureReasonWithHash(
                QString::asprintf("File system inconsistencies detected when trying to read "
                                  "extents for file %u. Please repair your disk.",
                                  entry.fileID),
                (entry.startBlock << 16) ^ entry.blockCount ^ 0x1F951CE9u);
            return nullptr;
        }
    }
    if (freeInside > 0) {
        // A failed clear (no memory) still takes the run out; it may only
        // drop free blocks beside it, which the run then leaves unused.
        (void)tb_clear_range(currentBitmap_, run);
        if (allocationBits_)
            setBits(allocationBits_, allocationBlocks_, entry.startBlock,
                    uint64_t(entry.startBlock) + entry.blockCount);
    }
    writeLock();
    if (!tree_) {
        unlock();
        if (failureReason().isNull())
            setFailureReason(QString::asprintf("Unable to insert into extent map. (%p)",
                                               static_cast<const void *>(&entry)));
        return nullptr;
    }
    auto *node = static_cast<extentMapEntry *>(rbtree_alloc_node(tree_, entrySize(entry.fork())));
    if (!node) {
        unlock();
        if (failureReason().isNull())
            setFailureReason(QString::asprintf("Unable to insert into extent map. (%p)",
                                               static_cast<const void *>(tree_)));
        return nullptr;
    }
    memcpy(node, &entry, entrySize(entry.fork()));
    rbtree_insert_node(tree_, node);
    if (!ignoreMinorErrors_) {
        const auto *previous = static_cast<const extentMapEntry *>(rbtree_prev(tree_, node));
        const auto *next = static_cast<const extentMapEntry *>(rbtree_next(tree_, node));
        const uint64_t end = uint64_t(node->startBlock) + node->blockCount;
        if ((previous &&
             uint64_t(previous->startBlock) + previous->blockCount > node->startBlock) ||
            (next && end > next->startBlock)) {
            // The map must not keep an extent twice.
            rbtree_remove_node(tree_, node);
            rbtree_release_node(tree_, node);
            unlock();
            JTLog("Overlapped Extents Detected!");
            setFailureReasonWithHash(
                QString::asprintf("File system inconsistencies detected when trying to read "
                                  "extents for file %u. Please repair your disk.",
                                  entry.fileID),
                (entry.startBlock << 16) ^ entry.blockCount ^ 0xE98F18FCu);
            return nullptr;
        }
    }
    return node;
}

std::optional<QVHFSExtentMapObject> QVHFSExtentMap::extentMapEntryForBlock(uint32_t block) {
    if (!tree_) return std::nullopt;
    auto *entry = static_cast<extentMapEntry *>(
        rbtree_find_with(tree_, RBTREE_FIND_EXACT, compareBlock, &block, nullptr));
    if (!entry) return std::nullopt;
    return QVHFSExtentMapObject(this, entry);
}

void QVHFSExtentMap::flushDeletedEntries() {
    writeLock();
    if (tree_) rbtree_flush_released(tree_);
    unlock();
}

void QVHFSExtentMap::flushDeletedEntriesIfPossible() {
    if (pthread_rwlock_trywrlock(&g_mapLock) != 0) return;
    if (tree_) rbtree_flush_released(tree_);
    unlock();
}

uint32_t QVHFSExtentMap::totalExtents() const {
    return tree_ ? rbtree_count(tree_) : 0;
}

void QVHFSExtentMap::gotExtent(extentMapEntry *entry) {
    if (!delegateGotExtent_) return;
    QVHFSExtentMapObject object(this, entry);
    delegate_->extentMapGotExtentForObject(this, &object, nullptr);
}

void QVHFSExtentMap::removedExtent(extentMapEntry *entry) {
    if (!delegateRemovedExtent_) return;
    QVHFSExtentMapObject object(this, entry);
    delegate_->extentMapRemovedExtent(this, &object);
}

JTError QVHFSExtentMap::volumeInconsistentErrorWithCode(QVHFSExtentMapErrorCode code,
                                                        uint32_t hash) const {
    QVariantMap info;
    info.insert(QStringLiteral("NSLocalizedDescription"),
                ignoreMinorErrors_
                    ? QStringLiteral("Your volume might be inconsistent (Korvane cannot be sure "
                                     "because the volume is mounted). It is recommended that you "
                                     "check your volume for errors.")
                    : QStringLiteral("Your volume appears to be inconsistent. Please check your "
                                     "volume for errors."));
    info.insert(QString::fromLatin1(kQVShowCheckForErrorsKey), true);
    if (hash) info.insert(QString::fromLatin1(kQVExtentMapFailureHashKey), hash);
    return JTError(QString::fromLatin1(kQVHFSExtentMapErrorDomain), code, info);
}

void QVHFSExtentMap::installExtentUpdateCallback() {
    QVHFSVolumeBorrow volume(volumeHolder().get());
    if (volume) hfs_set_extent_update_callback(volume.get(), extentCallback, this);
}

void QVHFSExtentMap::uninstallExtentUpdateCallback() {
    QVHFSVolumeBorrow volume(volumeHolder().get());
    if (volume) hfs_set_extent_update_callback(volume.get(), nullptr, nullptr);
}

void QVHFSExtentMap::resetStatistics() {
    fragmentedFileFraction_ = fragmentedDataForkFraction_ = fragmentedResourceForkFraction_ = 0;
    fragmentedFileCount_ = fragmentedDataForkCount_ = fragmentedResourceForkCount_ = 0;
    totalDataForks_ = totalResourceForks_ = totalFragments_ = 0;
    totalDataForkFragments_ = totalResourceForkFragments_ = 0;
    allocationFileFragments_ = catalogFileFragments_ = extentsOverflowFragments_ = 0;
    allocationFileLargestFragment_ = catalogFileLargestFragment_ = extentsOverflowLargestFragment_ =
        0;
    compressedCount_ = 0;
    compressedSize_ = 0;
}

void QVHFSExtentMap::cleanUp(Heap *) {
    removeMappedBlocksFromBitmap();
    destroyStash();
    destroyTree();
}

void QVHFSExtentMap::removeMappedBlocksFromBitmap() {
    if (!deferBitmapClears_) return;
    deferBitmapClears_ = false;
    if (!tree_ || !currentBitmap_) return;
    // One walk of the entries and the free runs, both in block order: a
    // lookup in the free set for every extent costs several times more.
    std::vector<tb_range> busy;
    tb_iterator *runs = tb_iter(currentBitmap_, 0);
    if (!runs) {
        // No walk: each entry looks itself up.
        for (void *p = rbtree_first(tree_); p; p = rbtree_next(tree_, p)) {
            const auto *e = static_cast<const extentMapEntry *>(p);
            const tb_range run = tb_range_make(e->startBlock, e->blockCount);
            // Cannot fail to take the run out (see tb_clear_range).
            if (tb_count_set_bits(currentBitmap_, run) > 0)
                (void)tb_clear_range(currentBitmap_, run);
        }
        return;
    }
    tb_range free = tb_iter_next(runs);
    const void *p = rbtree_first(tree_);
    while (tb_range_length(free) > 0 && p) {
        const auto *e = static_cast<const extentMapEntry *>(p);
        const uint64_t freeStart = tb_range_start(free);
        const uint64_t freeEnd = freeStart + tb_range_length(free);
        const uint64_t start = e->startBlock, end = start + e->blockCount;
        if (end <= freeStart) {
            p = rbtree_next(tree_, p);
            continue;
        }
        if (freeEnd <= start) {
            free = tb_iter_next(runs);
            continue;
        }
        const uint64_t from = std::max(start, freeStart), to = std::min(end, freeEnd);
        if (to > from) {
            // Touching runs (back-to-back extents inside one free run)
            // leave the set in one change.
            if (!busy.empty() &&
                uint64_t(tb_range_start(busy.back())) + tb_range_length(busy.back()) == from)
                busy.back() = tb_range_make(tb_range_start(busy.back()),
                                            tb_range_length(busy.back()) + uint32_t(to - from));
            else
                busy.push_back(tb_range_make(uint32_t(from), uint32_t(to - from)));
        }
        // Entries may overlap when minor errors are ignored: the one that
        // ends first moves on.
        if (end < freeEnd)
            p = rbtree_next(tree_, p);
        else
            free = tb_iter_next(runs);
    }
    tb_iter_free(runs); // it holds the set's read lock
    // Cannot fail to take a run out: a failure only drops free blocks
    // beside it (see tb_clear_range).
    for (tb_range run : busy) (void)tb_clear_range(currentBitmap_, run);
}
