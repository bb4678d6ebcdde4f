#include "volume/QVHFSExtentMap.h"

#include "InterfaceKit/JTStringPool.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTUserDefaults.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/rbtree.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"
#include "volume/JTFolderTree.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVVolumeHolder.h"
#include "volume/shell_sort_with_progress.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace {

// Shared by every map of the process.
pthread_rwlock_t g_mapLock = PTHREAD_RWLOCK_INITIALIZER;
std::mutex g_iteratorMutex;
std::condition_variable g_iteratorCondition;

constexpr size_t kTreeZone = 0x1000000;

uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t rotl32(uint32_t v, unsigned n) {
    return (v << n) | (v >> (32 - n));
}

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

// A block against an entry: below, inside or above.
int compareBlock(const void *key, const void *payload, void *) {
    const uint32_t block = *static_cast<const uint32_t *>(key);
    const auto *e = static_cast<const extentMapEntry *>(payload);
    if (block < e->startBlock) return -1;
    if (uint64_t(block) >= uint64_t(e->startBlock) + e->blockCount) return 1;
    return 0;
}

size_t entrySize(int fork) {
    return fork == 2 ? sizeof(extentMapEntry) : kExtentMapEntryShortSize;
}

uint32_t makeBits(int fork) {
    return (uint32_t(fork) << extentMapEntry::kForkShift) & extentMapEntry::kForkMask;
}

int catalogScanCallback(bt_iterator *iterator, void *context);
int attributeScanCallback(bt_iterator *iterator, void *context);

} // namespace

// The fragmented-file heap: slot 0 a sentinel, heapSlots 1..size a max-heap on
// fragments.
struct QVHFSExtentMap::Heap {
    uint32_t capacity = 0;
    uint32_t size = 0;
    std::vector<QVFragmentedFile> heapSlots;

    explicit Heap(uint32_t n) : capacity(n), heapSlots(size_t(n) + 1, QVFragmentedFile{0, 0}) {}

    void insert(uint32_t fileID, uint32_t fragments) {
        if (capacity == 0) return;
        heapSlots[0].fragments = 0xFFFFFFFF;
        uint32_t i;
        if (size < capacity) {
            i = ++size;
        } else {
            if (fragments <= heapSlots[size].fragments) return;
            i = size;
        }
        while (heapSlots[i / 2].fragments <= fragments) {
            heapSlots[i] = heapSlots[i / 2];
            i /= 2;
        }
        heapSlots[i] = {fileID, fragments};
    }

    QVFragmentedFile takeTop() {
        const QVFragmentedFile top = heapSlots[1];
        const QVFragmentedFile last = heapSlots[size--];
        uint32_t i = 1;
        while (2 * i <= size) {
            uint32_t child = 2 * i;
            if (child < size && heapSlots[child + 1].fragments > heapSlots[child].fragments)
                child++;
            if (last.fragments > heapSlots[child].fragments) break;
            heapSlots[i] = heapSlots[child];
            i = child;
        }
        heapSlots[i] = last;
        return top;
    }
};

struct QVHFSExtentMap::CatalogCallbackContext {
    QVHFSExtentMap *map;
    uint32_t count = 0;
    uint32_t expected = 0;
    uint32_t step = 0;
    uint32_t spare = 0;
    uint32_t done = 0;
    Heap *heap = nullptr;
    JTFolderTree *folderTree = nullptr;
    HFSVolume *volume = nullptr;
};

namespace {

int catalogScanCallback(bt_iterator *iterator, void *context) {
    auto *c = static_cast<QVHFSExtentMap::CatalogCallbackContext *>(context);
    return c->map->catalogCallbackWithIterator(iterator, c);
}

int attributeScanCallback(bt_iterator *iterator, void *context) {
    auto *c = static_cast<QVHFSExtentMap::CatalogCallbackContext *>(context);
    return c->map->attributeCallbackWithIterator(iterator, c);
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

bool QVHFSExtentMap::createTree() {
    destroyTree();
    rbtree_desc desc{kTreeZone, this, compareEntries, nullptr, nullptr};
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
        tb_clear_range(currentBitmap_, run);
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

JTError QVHFSExtentMap::volumeInconsistentErrorWithCode(int code, uint32_t hash) const {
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
            if (tb_count_set_bits(currentBitmap_, run) > 0) tb_clear_range(currentBitmap_, run);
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
    for (tb_range run : busy) tb_clear_range(currentBitmap_, run);
}

// ---------------------------------------------------------------------------
// The build

bool QVHFSExtentMap::buildExtentMapWithBitmap(QVBitmapOwner *bitmapOwner, bool ignoringMinorErrors,
                                              JTFolderTree *folderTree) {
    // The list's length is the user's; a value that is no number lists none.
    const uint32_t n = uint32_t(JTUserDefaults::standardUserDefaults()
                                    .objectForKey(QStringLiteral("numFragmentedFilesToList"))
                                    .toUInt());
    if (!createTree()) {
        setFailureReason(QStringLiteral("Not enough memory for extent map data structure."));
        return false;
    }
    ignoreMinorErrors_ = ignoringMinorErrors;
    shouldCheckForBitmapErrors_ = !ignoringMinorErrors;
    currentBitmap_ = bitmapOwner ? bitmapOwner->bitmap() : nullptr;
    allocationBlocks_ = 0;
    allocationBits_ = currentBitmap_ ? bitmapOwner->allocationBits(&allocationBlocks_) : nullptr;
    // The owner's bits serve this build only.
    struct DropBits {
        QVHFSExtentMap *map;
        ~DropBits() { map->allocationBits_ = nullptr; }
    } dropBits{this};
    deferBitmapClears_ = currentBitmap_ && !allocationBits_ && !shouldCheckForBitmapErrors_;
    setFailureReason(QString());
    Heap heap(n);
    resetStatistics();
    currentCatalogEntry_.reset();
    destroyStash();
    mostFragmented_.clear();
    if (shouldStashCatalogInfo_) {
        QVCatalogInfoStash::CreateFailure why;
        stash_ = QVCatalogInfoStash::create(&why);
        if (!stash_) {
            cleanUp(&heap);
            setFailureReason(
                why == QVCatalogInfoStash::kZone
                    ? QStringLiteral("Not enough memory for catalog info zone.")
                : why == QVCatalogInfoStash::kCatalogInfo
                    ? QStringLiteral("Not enough memory for extent map catalog info.")
                    : QStringLiteral("Not enough memory for extent map string table."));
            return false;
        }
    }
    QVHFSVolumeBorrow borrow(volumeHolder().get());
    if (!borrow || !catalog_) {
        cleanUp(&heap);
        return false;
    }
    HFSVolume *volume = borrow.get();
    if (delegateWantsToAbort_ && delegate_->extentMapShouldAbortConstruction(this)) {
        cleanUp(&heap);
        return false;
    }
    const bool plus = hfs_is_hfs_plus(volume);
    const uint32_t blockSize = hfs_block_size(volume);
    const uint32_t totalBlocks = hfs_total_blocks(volume);
    if (plus) {
        // The headers take the blocks holding bytes 0-1535 and the last 1024
        // bytes: more than one block below 2048-byte blocks, as the
        // consistency check counts them.
        const uint32_t mainCount = std::max<uint32_t>(1, (1536 + blockSize - 1) / blockSize);
        const uint32_t altCount = std::max<uint32_t>(1, (1024 + blockSize - 1) / blockSize);
        currentCatalogEntry_ = QVHFSCatalogFile::mainVolumeHeaderWithCatalog(catalog_);
        if (!insertAndReport(0, std::min(mainCount, totalBlocks), 0, 0, 0, nullptr)) {
            cleanUp(&heap);
            return false;
        }
        currentCatalogEntry_ = QVHFSCatalogFile::alternateVolumeHeaderWithCatalog(catalog_);
        if (totalBlocks > mainCount &&
            !insertAndReport(totalBlocks - altCount, altCount, 0, 0, 0, nullptr)) {
            cleanUp(&heap);
            return false;
        }
    }
    struct SystemFile {
        uint32_t cnid;
        unsigned index;
    } const systemFiles[] = {
        {kHFSAllocationFileID, HFS_SYS_ALLOCATION}, {kHFSExtentsFileID, HFS_SYS_EXTENTS},
        {kHFSCatalogFileID, HFS_SYS_CATALOG},       {kHFSAttributesFileID, HFS_SYS_ATTRIBUTES},
        {kHFSStartupFileID, HFS_SYS_STARTUP},       {kHFSBadBlockFileID, HFS_SYS_BAD_BLOCKS}};
    for (size_t i = 0; i < std::size(systemFiles); i++) {
        const SystemFile &s = systemFiles[i];
        if (s.cnid == kHFSAllocationFileID && !plus) continue;
        currentCatalogEntry_ = QVHFSCatalogFile::hfsSystemFileWithCatalogAndID(catalog_, s.cnid);
        if (!currentCatalogEntry_)
            currentCatalogEntry_ = std::make_shared<QVHFSCatalogFile>(
                catalog_, QVCatalogObjectKindSystemFile, s.cnid, 0, QVExtentList());
        currentFileFragments_ = 0;
        HFSFile *file = hfs_system_file(volume, s.index);
        if (file && !processFile(volume, file, s.cnid)) {
            cleanUp(&heap);
            currentCatalogEntry_.reset();
            return false;
        }
        if (i < 5 && currentFileFragments_ >= 2) heap.insert(s.cnid, currentFileFragments_);
    }

    bt_tree *catalogTree = hfs_volume_btree(volume, HFS_BTREE_CATALOG);
    bt_tree *attributesTree = hfs_volume_btree(volume, HFS_BTREE_ATTRIBUTES);
    CatalogCallbackContext context;
    context.map = this;
    context.heap = &heap;
    context.folderTree = folderTree;
    context.volume = volume;
    if (const BTHeaderRec *h = catalogTree ? bt_loaded_header(catalogTree) : nullptr)
        context.expected = h->leafRecords;
    if (const BTHeaderRec *h = attributesTree ? bt_loaded_header(attributesTree) : nullptr)
        context.expected += h->leafRecords;
    context.step = uint32_t((uint64_t(context.expected) + 999) / 1000);
    if (delegateWantsProgress_) delegate_->extentMapConstructionProgress(this, 0.0);
    currentCatalogEntry_ = std::make_shared<QVHFSCatalogFile>(catalog_);

    uint64_t readerError = 0;
    bt_tree *failedTree = nullptr;
    if (!catalogTree) {
        setFailureError(volumeInconsistentErrorWithCode(4, 0));
        cleanUp(&heap);
        currentCatalogEntry_.reset();
        return false;
    }
    if (bt_read_fast(catalogTree, catalogScanCallback, &context, &readerError,
                     ignoringMinorErrors) != 0)
        failedTree = catalogTree;
    else if (attributesTree && bt_read_fast(attributesTree, attributeScanCallback, &context,
                                            &readerError, ignoringMinorErrors) != 0)
        failedTree = attributesTree;
    if (failedTree) {
        const uint32_t error = bt_error(failedTree);
        if (error == BT_ERR_SCAN_READER) {
            if ((readerError >> 32) == 16)
                setFailureReason(
                    QString::asprintf("Mac OS X reported a problem (%s) accessing the data for "
                                      "this volume. ",
                                      strerror(int(readerError & 0xFFFFFFFF))));
            else
                setFailureError(volumeInconsistentErrorWithCode(4, 0));
        } else if (error == BT_ERR_SCAN_INCONSISTENT) {
            setFailureError(volumeInconsistentErrorWithCode(3, 0));
        } else if (failureError() == std::nullopt) {
            // Every failed scan says why: a callback that stopped set it;
            // anything else is a read failure of the scan.
            setFailureError(volumeInconsistentErrorWithCode(4, 0));
        }
        currentCatalogEntry_.reset();
        attributeOwner_.reset();
        cleanUp(&heap);
        return false;
    }
    // A damaged node that the scan passed over took its records, and the
    // extents of their files, with it: fewer records than the headers
    // announce fail the build even when minor errors are ignored.
    if (const uint32_t seen = context.done + context.count; seen < context.expected) {
        setFailureReasonWithHash(
            QString::asprintf("Found fewer catalog file records than indicated in the catalog "
                              "file header (there are supposed to be %u records, but only %u "
                              "were found).  Please check your disk for errors.",
                              context.expected, seen),
            0x6B3A94D1u ^ context.expected ^ (seen << 8));
        currentCatalogEntry_.reset();
        attributeOwner_.reset();
        cleanUp(&heap);
        return false;
    }
    if (folderTree) folderTree->setComplete();
    currentCatalogEntry_.reset();
    attributeOwner_.reset();
    removeMappedBlocksFromBitmap();
    built_ = true;
    shouldCheckForBitmapErrors_ = false;
    while (heap.size) mostFragmented_.push_back(heap.takeTop());
    setFailureReason(QString());
    if (ignoringMinorErrors)
        uninstallExtentUpdateCallback();
    else
        installExtentUpdateCallback();
    return true;
}

QVHFSCatalogFile *QVHFSExtentMap::currentFile() const {
    return static_cast<QVHFSCatalogFile *>(currentCatalogEntry_.get());
}

bool QVHFSExtentMap::insertAndReport(uint32_t start, uint32_t count, uint32_t fileID,
                                     uint32_t fileBlock, int fork, const char *attributeName) {
    extentMapEntry entry{start, count, fileID, fileBlock, makeBits(fork), attributeName};
    // Reported under the lock: a reader's step writes the parity bit of
    // the entries it passes.
    extentMapEntry *inserted = insertEntryHoldingLock(entry);
    if (!inserted) return false;
    if (delegateGotExtent_) {
        QVHFSExtentMapObject object(this, inserted);
        delegate_->extentMapGotExtentForObject(this, &object,
                                               fork == 2 ? attributeOwner_ : currentCatalogEntry_);
    }
    unlock();
    return true;
}

bool QVHFSExtentMap::processFile(HFSVolume *volume, HFSFile *file, uint32_t cnid) {
    for (int fork = 0; fork < 2; fork++) {
        const HFSPlusForkData *data = hfs_file_fork(file, fork);
        if (!data) continue;
        if (!processExtents(volume, cnid, fork, 0, data->totalBlocks, data->extents, nullptr))
            return false;
    }
    return true;
}

bool QVHFSExtentMap::processExtents(HFSVolume *volume, uint32_t fileID, int fork,
                                    uint32_t startingBlock, uint32_t totalBlocks,
                                    const HFSPlusExtentDescriptor *extents,
                                    const char *attributeName) {
    const uint32_t perRecord = hfs_extents_per_record(volume);
    if (perRecord > 1 && extents[1].blockCount != 0) {
        currentFileIsFragmented_ = true;
        if (fileID >= 16 && fork == 0) fragmentedDataForkCount_++;
        if (fileID >= 16 && fork == 1) fragmentedResourceForkCount_++;
    }
    if (fileID >= 16 && totalBlocks != 0) {
        if (fork == 0) totalDataForks_++;
        if (fork == 1) totalResourceForks_++;
    }
    largestFragment_ = 0;
    uint32_t fileBlock = startingBlock;
    if (perRecord > 0 && startingBlock < totalBlocks) {
        for (uint32_t i = 0; i < perRecord && fileBlock < totalBlocks; i++) {
            const HFSPlusExtentDescriptor &e = extents[i];
            if (e.blockCount == 0) break;
            largestFragment_ = std::max(largestFragment_, e.blockCount);
            currentFileFragments_++;
            if (fileID >= 16) {
                totalFragments_++;
                if (fork == 0) totalDataForkFragments_++;
                if (fork == 1) totalResourceForkFragments_++;
            } else if (fork == 0) {
                if (fileID == kHFSAllocationFileID) allocationFileFragments_++;
                if (fileID == kHFSCatalogFileID) catalogFileFragments_++;
                if (fileID == kHFSExtentsFileID) extentsOverflowFragments_++;
            }
            if (!insertAndReport(e.startBlock, e.blockCount, fileID, fileBlock, fork,
                                 attributeName))
                return false;
            fileBlock += e.blockCount;
        }
    }
    if (fork == 2) return true;
    const bool ok = processOverflowExtents(volume, fileID, fork, fileBlock, totalBlocks);
    if (fork == 0) {
        if (fileID == kHFSAllocationFileID) allocationFileLargestFragment_ = largestFragment_;
        if (fileID == kHFSCatalogFileID) catalogFileLargestFragment_ = largestFragment_;
        if (fileID == kHFSExtentsFileID) extentsOverflowLargestFragment_ = largestFragment_;
    }
    return ok;
}

bool QVHFSExtentMap::processOverflowExtents(HFSVolume *volume, uint32_t fileID, int fork,
                                            uint32_t curBlock, uint32_t totalBlocks) {
    if (curBlock >= totalBlocks) return true;
    const bool plus = hfs_is_hfs_plus(volume);
    const uint8_t forkType = fork == 1 ? 0xFF : 0x00;
    const uint32_t perRecord = hfs_extents_per_record(volume);
    bt_tree *tree = hfs_volume_btree(volume, HFS_BTREE_EXTENTS);
    hfs_fs_lock(volume);
    bt_iterator *it = tree ? bti_create(tree) : nullptr;
    if (!it) {
        hfs_fs_unlock(volume);
        setFailureReason(QStringLiteral("Unable to get new B-Tree iterator"));
        return false;
    }
    // The extents are inserted once the volume lock is released: the map
    // lock must not be taken under it here, since the delegate classifies
    // (looking up the catalog) while the map lock is held.
    struct Pending {
        uint32_t start, count, fileBlock;
    };
    std::vector<Pending> pending;
    auto finish = [&](bool result) {
        bti_release(it);
        hfs_fs_unlock(volume);
        if (!result) return false;
        for (const Pending &p : pending)
            if (!insertAndReport(p.start, p.count, fileID, p.fileBlock, fork, nullptr))
                return false;
        return true;
    };
    auto keyWords = [&](uint32_t *words) {
        uint32_t length = 0;
        const auto *key = static_cast<const uint8_t *>(bti_key(it, &length));
        words[0] = words[1] = words[2] = 0;
        if (!key) return;
        if (plus && length >= 10) {
            words[0] = key[0];
            words[1] = be32(key + 2);
            words[2] = be32(key + 6);
        } else if (!plus && length >= 7) {
            // Fork type, file, start block: no pad byte on legacy HFS.
            words[0] = key[0];
            words[1] = be32(key + 1);
            words[2] = be16(key + 5);
        }
    };
    uint8_t key[64];
    uint32_t keyLength = hfs_make_extent_key(volume, key, fileID, fork, curBlock);
    if (bti_find_key(it, key, keyLength, nullptr) < 0 ||
        !hfs_extent_key_matches(volume, it, fileID, forkType, curBlock)) {
        setFailureReasonWithHash(
            QString::asprintf("Unable to find extents for file %u (fork %u) in extents overflow "
                              "file",
                              fileID, unsigned(fork)),
            fileID ^ (uint32_t(fork) << 24) ^ 0x149931Au);
        return finish(false);
    }
    const uint32_t recordBytes = plus ? 8 * perRecord : 4 * perRecord;
    for (;;) {
        uint32_t dataLength = 0;
        const void *data = bti_data(it, &dataLength);
        if (!data || dataLength < recordBytes) {
            setFailureReasonWithHash(
                QString::asprintf("Unable to read extent record for file %u (fork %u, total "
                                  "blocks in file %u, current block %u, node %u, record %u, "
                                  "B-Tree error %d, iterator error %d)",
                                  fileID, unsigned(fork), totalBlocks, curBlock, bti_node(it),
                                  bti_record_index(it), int(bt_error(tree)), int(bti_error(it))),
                (bti_record_index(it) << 16) ^ bti_error(it) ^ (bti_node(it) << 8) ^ 0x8370F6F0u);
            return finish(false);
        }
        if (!hfs_extent_key_matches(volume, it, fileID, forkType, curBlock)) {
            // Out of order: look the expected key up again.
            uint32_t found[3];
            keyWords(found);
            const uint32_t node = bti_node(it), record = bti_record_index(it);
            keyLength = hfs_make_extent_key(volume, key, fileID, fork, curBlock);
            QString text;
            if (bti_find_key(it, key, keyLength, nullptr) < 0) {
                text = QString::asprintf(
                    plus ? "Extents overflow B-Tree is out of order (expected [%u %u %u], found "
                           "[%u %u %u]) and an attempt to work around the problem failed (B-Tree "
                           "error %d, iterator error %d, node %u, record %u)"
                         : "Extents overflow B-Tree is out of order (expected [%u %u %u], found "
                           "[%u %u %u]) and an attempt to work around the problemfailed (B-Tree "
                           "error %d, iterator error %d, node %u, record %u)",
                    unsigned(forkType), fileID, curBlock, found[0], found[1], found[2],
                    int(bt_error(tree)), int(bti_error(it)), node, record);
            } else if (!bti_data(it, &dataLength) || dataLength < recordBytes) {
                continue; // the unreadable-record failure above
            } else if (!hfs_extent_key_matches(volume, it, fileID, forkType, curBlock)) {
                uint32_t now[3];
                keyWords(now);
                text = QString::asprintf(
                    "Extents overflow B-Tree is out of order (expected [%u %u %u], found [%u %u "
                    "%u] at node %u record %u) and an attempt to work around the problem failed "
                    "(now at node %u record %u - [%u %u %u])",
                    unsigned(forkType), fileID, curBlock, found[0], found[1], found[2], node,
                    record, bti_node(it), bti_record_index(it), now[0], now[1], now[2]);
            }
            if (!text.isNull()) {
                const uint32_t hash =
                    (node << 16) ^ record ^ (bti_error(it) << 24) ^ found[1] ^ rotl32(found[2], 8);
                if (plus) {
                    JTLogString(text);
                    setFailureError(volumeInconsistentErrorWithCode(1, hash));
                } else {
                    setFailureReasonWithHash(text, hash);
                }
                return finish(false);
            }
            data = bti_data(it, &dataLength);
        }
        for (uint32_t i = 0; i < perRecord && curBlock < totalBlocks; i++) {
            const HFSPlusExtentDescriptor e = hfs_record_extent(volume, data, i);
            if (e.blockCount == 0) break;
            currentFileFragments_++;
            totalFragments_++;
            largestFragment_ = std::max(largestFragment_, e.blockCount);
            pending.push_back({e.startBlock, e.blockCount, curBlock});
            curBlock += e.blockCount;
        }
        if (curBlock >= totalBlocks) return finish(true);
        if (bti_next_unsafe(it) < 0) {
            setFailureReasonWithHash(
                QString::asprintf("Unable to move to next extent record (node %u, record %u, "
                                  "B-Tree error %u, iterator error %u)",
                                  bti_node(it), bti_record_index(it), bt_error(tree),
                                  bti_error(it)),
                (bti_error(it) << 24) ^ bti_node(it) ^ (bti_record_index(it) << 16) ^ 0x41D795F5u);
            return finish(false);
        }
    }
}

void QVHFSExtentMap::progressReport(CatalogCallbackContext *c) {
    c->done += c->count;
    c->count = 0;
    if (!delegateWantsProgress_) return;
    // Nothing announced reports 0; more records than announced stop at 100.
    double percent = c->expected ? double(c->done) * 100.0 / double(c->expected) : 0.0;
    delegate_->extentMapConstructionProgress(this, std::min(percent, 100.0));
}

int QVHFSExtentMap::catalogCallbackWithIterator(bt_iterator *iterator, CatalogCallbackContext *c) {
    if (delegateWantsToAbort_ && c->count % 100 == 1 &&
        delegate_->extentMapShouldAbortConstruction(this)) {
        setFailureReason(QStringLiteral("Aborted"));
        return -1;
    }
    const uint32_t seen = c->done + c->count;
    if (seen > c->expected && seen - c->expected > c->expected / 10) {
        setFailureReasonWithHash(
            QString::asprintf("Found more catalog file records than indicated in the catalog "
                              "file header (there are supposed to be %u records, so far we have "
                              "found %u).  Please check your disk for errors.",
                              c->expected, seen),
            0x1F951CE9u ^ c->expected);
        return -1;
    }
    currentFileIsFragmented_ = false;
    currentFileFragments_ = 0;
    if (c->count >= c->step) progressReport(c);
    uint32_t keyLength = 0, dataLength = 0;
    const auto *key = static_cast<const uint8_t *>(bti_key(iterator, &keyLength));
    const auto *data = static_cast<const uint8_t *>(bti_data(iterator, &dataLength));
    if (!data) dataLength = 0;
    HFSVolume *volume = c->volume;
    const bool plus = hfs_is_hfs_plus(volume);
    const int16_t type = dataLength >= 2 ? int16_t(be16(data)) : 0;
    hfs_catalog_record host;
    if (plus && (type == kHFSPlusFolderThreadRecord || type == kHFSPlusFolderRecord)) {
        // A record too short for its type counts as one that cannot be read.
        if (key && keyLength >= 6 && c->folderTree &&
            hfs_catalog_record_valid(volume, data, dataLength, type) &&
            hfs_catalog_record_to_host(data, dataLength, &host)) {
            const uint32_t keyParent = be32(key);
            uint32_t parent, child;
            if (type == kHFSPlusFolderThreadRecord) {
                child = keyParent;
                parent = host.thread.parentID;
            } else {
                parent = keyParent;
                child = host.folder.folderID;
            }
            if (!c->folderTree->addParentForChild(parent, child)) {
                setFailureError(volumeInconsistentErrorWithCode(5, rotl32(child, 16) ^ parent));
                return -1;
            }
        }
    } else if ((plus && type == kHFSPlusFileRecord) || (!plus && type == kHFSFileRecord)) {
        QVHFSCatalogFile *const file = currentFile();
        if (hfs_catalog_record_valid(volume, data, dataLength, type) &&
            hfs_catalog_record_to_host(data, dataLength, &host) &&
            file->initWithCatalogAndHostRecord(iterator, host)) {
            if (stash_ && !stash_->stash(*file)) {
                setFailureReason(QStringLiteral("Out of memory trying to stash catalog info."));
                return -1;
            }
            uint32_t fileID, dataTotal, rsrcTotal;
            HFSPlusExtentDescriptor dataExtents[8] = {}, rsrcExtents[8] = {};
            if (plus) {
                const HFSPlusCatalogFile &f = host.file;
                fileID = f.fileID;
                dataTotal = f.dataFork.totalBlocks;
                rsrcTotal = f.resourceFork.totalBlocks;
                std::copy(std::begin(f.dataFork.extents), std::end(f.dataFork.extents),
                          dataExtents);
                std::copy(std::begin(f.resourceFork.extents), std::end(f.resourceFork.extents),
                          rsrcExtents);
            } else {
                const HFSCatalogFile &f = host.hfs_file;
                const uint32_t bs = hfs_block_size(volume);
                fileID = f.fileID;
                dataTotal = bs ? uint32_t(f.dataPhysicalSize) / bs : 0;
                rsrcTotal = bs ? uint32_t(f.rsrcPhysicalSize) / bs : 0;
                for (int i = 0; i < 3; i++) {
                    dataExtents[i] = {f.dataExtents[i].startBlock, f.dataExtents[i].blockCount};
                    rsrcExtents[i] = {f.rsrcExtents[i].startBlock, f.rsrcExtents[i].blockCount};
                }
            }
            if (!processExtents(volume, fileID, 0, 0, dataTotal, dataExtents, nullptr)) return -1;
            const double d =
                dataTotal ? double(dataTotal - std::min(largestFragment_, dataTotal)) / dataTotal
                          : 0.0;
            if (!processExtents(volume, fileID, 1, 0, rsrcTotal, rsrcExtents, nullptr)) return -1;
            const double r =
                rsrcTotal ? double(rsrcTotal - std::min(largestFragment_, rsrcTotal)) / rsrcTotal
                          : 0.0;
            const uint32_t both = dataTotal + rsrcTotal;
            const double f = both ? (dataTotal * d + rsrcTotal * r) / double(both) : 0.0;
            if (currentFileIsFragmented_) c->heap->insert(fileID, currentFileFragments_);
            if (file->isCompressed()) {
                compressedCount_++;
                compressedSize_ += file->resourceForkSize();
            }
            fragmentedFileFraction_ += f;
            fragmentedDataForkFraction_ += d;
            fragmentedResourceForkFraction_ += r;
            if (currentFileIsFragmented_) fragmentedFileCount_++;
        }
    }
    c->count++;
    return 0;
}

int QVHFSExtentMap::attributeCallbackWithIterator(bt_iterator *iterator,
                                                  CatalogCallbackContext *c) {
    if (delegateWantsToAbort_ && c->count % 100 == 1 &&
        delegate_->extentMapShouldAbortConstruction(this)) {
        setFailureReason(QStringLiteral("Aborted"));
        return -1;
    }
    uint32_t keyLength = 0, dataLength = 0;
    const auto *key = static_cast<const uint8_t *>(bti_key(iterator, &keyLength));
    const auto *data = static_cast<const uint8_t *>(bti_data(iterator, &dataLength));
    bool bad = false;
    if (!data || dataLength < 4) {
        bad = true;
    } else {
        const uint32_t type = be32(data);
        const uint8_t *extentBytes = nullptr;
        if (type == kHFSPlusAttrInlineData) {
            // inline data owns no blocks
        } else if (type == kHFSPlusAttrForkData) {
            if (dataLength >= 88)
                extentBytes = data + 24;
            else
                bad = true;
        } else if (type == kHFSPlusAttrExtents) {
            if (dataLength >= 72)
                extentBytes = data + 8;
            else
                bad = true;
        } else {
            JTLog("Unexpected attribute record type %d", int(type));
        }
        if (extentBytes) {
            // The key: pad, file, start block, name length, name. The name
            // must lie inside the key.
            const uint32_t nameLength = key && keyLength >= 12 ? be16(key + 10) : 0;
            if (!key || keyLength < 12 || keyLength > 266 || nameLength >= 128 ||
                12 + 2 * nameLength > keyLength) {
                bad = true;
            } else {
                std::u16string units(nameLength, u'\0');
                for (uint32_t i = 0; i < nameLength; i++)
                    units[i] = char16_t(be16(key + 12 + 2 * i));
                const QByteArray name =
                    QString::fromUtf16(units.data(), qsizetype(units.size())).toUtf8();
                if (!attributeNames_) attributeNames_ = std::make_unique<JTStringPool>();
                const char *pooled = attributeNames_->poolString(name.constData());
                HFSPlusExtentDescriptor extents[8];
                for (int i = 0; i < 8; i++)
                    extents[i] = {be32(extentBytes + 8 * i), be32(extentBytes + 8 * i + 4)};
                // Attribute extents are reported with their owner's object,
                // not with the file the catalog scan read last.
                const uint32_t owner = be32(key + 2);
                if (!attributeOwner_ || attributeOwner_->cnid() != owner)
                    attributeOwner_ = catalog_->catalogObjectForCNID(owner);
                if (!processExtents(c->volume, owner, 2, be32(key + 6), 0xFFFFFFFF, extents,
                                    pooled))
                    return -1;
            }
        }
    }
    if (bad && !ignoreMinorErrors_) {
        setFailureError(volumeInconsistentErrorWithCode(2, 0));
        return -1;
    }
    c->count++;
    if (c->count >= c->step) progressReport(c);
    return 0;
}

// ---------------------------------------------------------------------------
// Iterators

void QVHFSExtentMap::addIterator(QVHFSExtentMapIterator *iterator) {
    iterators_.push_back(iterator);
}

void QVHFSExtentMap::removeIterator(QVHFSExtentMapIterator *iterator) {
    auto found = std::find(iterators_.begin(), iterators_.end(), iterator);
    if (found != iterators_.end()) iterators_.erase(found);
}

std::unique_ptr<QVHFSExtentMapIterator> QVHFSExtentMap::inOrderIterator() {
    return QVHFSExtentMapIterator::iteratorForMap(shared_from_this(), RBTREE_IN_ORDER);
}

std::unique_ptr<QVHFSExtentMapIterator> QVHFSExtentMap::inOrderIteratorFromBlock(uint32_t block) {
    auto it = inOrderIterator();
    if (it) it->gotoBlockMode(block, RBTREE_FIND_AT_OR_AFTER);
    return it;
}

std::unique_ptr<QVHFSExtentMapIterator> QVHFSExtentMap::reverseOrderIterator() {
    return QVHFSExtentMapIterator::iteratorForMap(shared_from_this(), RBTREE_REVERSE_IN_ORDER);
}

std::unique_ptr<QVHFSExtentMapIterator>
QVHFSExtentMap::reverseOrderIteratorFromBlock(uint32_t block) {
    auto it = reverseOrderIterator();
    if (it) it->gotoBlockMode(block, RBTREE_FIND_AT_OR_BEFORE);
    return it;
}

namespace {

struct SortContext {
    QVHFSExtentMap *map;
    QVExtentMapComparator comparator;
    QVExtentMapSortProgress progress;
    void *context;
    QVHFSExtentMapObject a, b;
    double lastPercent = 0;
};

int sortCompare(const void *x, const void *y, void *context) {
    auto *s = static_cast<SortContext *>(context);
    s->a.setEntry(static_cast<extentMapEntry *>(const_cast<void *>(x)));
    s->b.setEntry(static_cast<extentMapEntry *>(const_cast<void *>(y)));
    return s->comparator(s->a, s->b, s->context);
}

int sortProgress(void *context, uint64_t done, uint64_t total, size_t) {
    auto *s = static_cast<SortContext *>(context);
    if (!s->progress || total == 0) return 1;
    const double percent = double(done) * 100.0 / double(total);
    if (percent - s->lastPercent < 1.0) return 1;
    s->lastPercent = percent;
    return s->progress(s->context, done, total, percent) ? 1 : 0;
}

} // namespace

std::unique_ptr<QVHFSExtentMapEntryListIterator>
QVHFSExtentMap::sortedIteratorWithComparator(QVExtentMapComparator comparator,
                                             QVExtentMapSortProgress progress, void *context) {
    if (!tree_) return nullptr;
    std::vector<extentMapEntry *> entries;
    entries.reserve(rbtree_count(tree_));
    for (void *p = rbtree_first(tree_); p; p = rbtree_next(tree_, p))
        entries.push_back(static_cast<extentMapEntry *>(p));
    SortContext s{this, comparator, progress, context, {this, nullptr}, {this, nullptr}};
    shell_sort_with_progress(reinterpret_cast<void **>(entries.data()), entries.size(), &s,
                             sortCompare, sortProgress);
    return std::make_unique<QVHFSExtentMapEntryListIterator>(this, std::move(entries));
}

QVHFSExtentMapIterator::QVHFSExtentMapIterator(std::shared_ptr<QVHFSExtentMap> map, int order)
    : map_(std::move(map)), order_(order) {}

std::unique_ptr<QVHFSExtentMapIterator>
QVHFSExtentMapIterator::iteratorForMap(std::shared_ptr<QVHFSExtentMap> map, int order) {
    std::unique_ptr<QVHFSExtentMapIterator> it(new QVHFSExtentMapIterator(map, order));
    QVHFSExtentMap::lock();
    if (!map->tree()) {
        QVHFSExtentMap::unlock();
        return nullptr;
    }
    it->tree_ = map->tree();
    {
        std::lock_guard<std::mutex> guard(g_iteratorMutex);
        map->addIterator(it.get());
    }
    QVHFSExtentMap::unlock();
    g_iteratorCondition.notify_all();
    return it;
}

QVHFSExtentMapIterator::~QVHFSExtentMapIterator() {
    QVHFSExtentMap::lock();
    {
        std::lock_guard<std::mutex> guard(g_iteratorMutex);
        map_->removeIterator(this);
        current_ = nullptr;
    }
    QVHFSExtentMap::unlock();
    g_iteratorCondition.notify_all();
}

bool QVHFSExtentMapIterator::moveToNext() {
    QVHFSExtentMap::lock();
    bool has;
    {
        std::lock_guard<std::mutex> guard(g_iteratorMutex);
        extentMapEntry *previous = current_;
        extentMapEntry *next = nullptr;
        if (map_->tree() == tree_ && tree_) {
            const bool forward = order_ == RBTREE_IN_ORDER;
            if (!started_ && !previous)
                next = static_cast<extentMapEntry *>(forward ? rbtree_first(tree_)
                                                             : rbtree_last(tree_));
            else if (previous)
                next = static_cast<extentMapEntry *>(forward ? rbtree_next(tree_, previous)
                                                             : rbtree_prev(tree_, previous));
        }
        started_ = true;
        // Adjacent extents of one class alternate their drawing parity.
        if (previous && next && order_ == RBTREE_IN_ORDER) {
            QVHFSExtentMapObject p(map_.get(), previous), n(map_.get(), next);
            if (p.category() == n.category() &&
                uint64_t(previous->startBlock) + previous->blockCount == next->startBlock)
                n.setOddIndex(!p.isOddIndex());
        }
        current_ = next;
        has = current_ != nullptr;
    }
    QVHFSExtentMap::unlock();
    g_iteratorCondition.notify_all();
    return has;
}

std::optional<QVHFSExtentMapObject> QVHFSExtentMapIterator::nextObject() {
    if (!moveToNext()) return std::nullopt;
    return currentObject();
}

std::optional<QVHFSExtentMapObject> QVHFSExtentMapIterator::currentObject() {
    if (!current_) return std::nullopt;
    return QVHFSExtentMapObject(map_.get(), current_);
}

void QVHFSExtentMapIterator::invalidate() {
    QVHFSExtentMap::lock();
    {
        std::lock_guard<std::mutex> guard(g_iteratorMutex);
        current_ = nullptr;
    }
    QVHFSExtentMap::unlock();
    g_iteratorCondition.notify_all();
}

void QVHFSExtentMapIterator::gotoBlockMode(uint32_t block, int mode) {
    QVHFSExtentMap::lock();
    {
        std::lock_guard<std::mutex> guard(g_iteratorMutex);
        current_ = tree_ ? static_cast<extentMapEntry *>(
                               rbtree_find_with(tree_, mode, compareBlock, &block, nullptr))
                         : nullptr;
        // Found: the next step continues from it. Not found: the iterator
        // was never positioned and starts at the order's first entry.
        started_ = current_ != nullptr;
    }
    QVHFSExtentMap::unlock();
    g_iteratorCondition.notify_all();
}

const char *QVHFSExtentMapIterator::attributeName() const {
    return QVHFSExtentMapObject(map_.get(), current_).attributeName();
}

uint16_t QVHFSExtentMapIterator::category() const {
    return QVHFSExtentMapObject(map_.get(), current_).category();
}

uint16_t QVHFSExtentMapIterator::displayCategory() const {
    return QVHFSExtentMapObject(map_.get(), current_).displayCategory();
}

void QVHFSExtentMapIterator::setOddIndex(bool odd) {
    QVHFSExtentMapObject(map_.get(), current_).setOddIndex(odd);
}

QVHFSExtentMapEntryListIterator::QVHFSExtentMapEntryListIterator(
    QVHFSExtentMap *map, std::vector<extentMapEntry *> entries)
    : map_(map), entries_(std::move(entries)), numEntries_(uint32_t(entries_.size())) {}

bool QVHFSExtentMapEntryListIterator::moveToNext() {
    if (first_)
        first_ = false;
    else if (index_ < numEntries_)
        index_++;
    while (index_ < numEntries_ && entries_[index_]->isBlank()) index_++;
    return index_ < numEntries_;
}

std::optional<QVHFSExtentMapObject> QVHFSExtentMapEntryListIterator::nextObject() {
    if (!moveToNext()) return std::nullopt;
    return currentObject();
}

std::optional<QVHFSExtentMapObject> QVHFSExtentMapEntryListIterator::currentObject() {
    if (index_ >= numEntries_) return std::nullopt;
    return QVHFSExtentMapObject(map_, entries_[index_]);
}

QString QVHFSExtentMapObject::description() const {
    const uint32_t display =
        (entry_->bits & extentMapEntry::kDisplayMask) >> extentMapEntry::kDisplayShift;
    return QString::asprintf(
        "%p: (fileID %u, fileBlock %u, startBlock %u, blockCount %u, category %u, display "
        "Category %u)",
        static_cast<void *>(entry_), fileID(), fileBlock(), startBlock(), blockCount(),
        unsigned(category()), display ? display : unsigned(category()));
}

// ---------------------------------------------------------------------------
// Change tracking

namespace {

const char kExtentCallbackSignature[] =
    "void extentCallback(HFSVolume *, extent_op_t, HFSPlusExtentDescriptor, "
    "HFSPlusExtentDescriptor, uint32_t, HFSFork, uint32_t, void *)";

// The system file a CNID below 16 names, as the build reads it.
int systemFileIndex(uint32_t cnid) {
    switch (cnid) {
    case kHFSAllocationFileID:
        return HFS_SYS_ALLOCATION;
    case kHFSExtentsFileID:
        return HFS_SYS_EXTENTS;
    case kHFSCatalogFileID:
        return HFS_SYS_CATALOG;
    case kHFSAttributesFileID:
        return HFS_SYS_ATTRIBUTES;
    case kHFSStartupFileID:
        return HFS_SYS_STARTUP;
    case kHFSBadBlockFileID:
        return HFS_SYS_BAD_BLOCKS;
    default:
        return -1;
    }
}

void blank(extentMapEntry *e) {
    e->startBlock = e->blockCount = e->fileID = e->fileBlock = extentMapEntry::kBlank;
}

} // namespace

void extentCallback(HFSVolume *volume, extent_op_t kind, HFSPlusExtentDescriptor first,
                    HFSPlusExtentDescriptor second, uint32_t cnid, int fork, uint32_t fileBlock,
                    void *context) {
    auto *map = static_cast<QVHFSExtentMap *>(context);
    if (!map || int(kind) < 0 || int(kind) > 5) return;
    map->applyExtentChange(int(kind), first, second, cnid, fork, fileBlock,
                           volume ? hfs_total_blocks(volume) : 0xFFFFFFFF);
}

void QVHFSExtentMap::holdChangeFailure(const QString &description) {
    std::lock_guard<std::mutex> guard(heldFailureLock_);
    if (heldFailure_.isNull()) heldFailure_ = description;
}

bool QVHFSExtentMap::hasHeldChangeFailure() const {
    std::lock_guard<std::mutex> guard(heldFailureLock_);
    return !heldFailure_.isNull();
}

void QVHFSExtentMap::raiseHeldChangeFailure() {
    QString failure;
    {
        std::lock_guard<std::mutex> guard(heldFailureLock_);
        failure.swap(heldFailure_);
    }
    if (!failure.isNull())
        JTAssertionFailed(failure, kExtentCallbackSignature, "QVHFSExtentMap", __LINE__);
}

void QVHFSExtentMap::applyExtentChange(int kind, const HFSPlusExtentDescriptor &first,
                                       const HFSPlusExtentDescriptor &second, uint32_t cnid,
                                       int fork, uint32_t fileBlock, uint32_t volumeBlocks) {
    auto find = [this](uint32_t block) -> extentMapEntry * {
        return tree_ ? static_cast<extentMapEntry *>(rbtree_find_with(
                           tree_, RBTREE_FIND_EXACT, compareBlock, &block, nullptr))
                     : nullptr;
    };
    auto inVolume = [volumeBlocks](const HFSPlusExtentDescriptor &e) {
        return uint64_t(e.startBlock) + e.blockCount <= volumeBlocks;
    };
    // A failed check gives the lock back before the failure is held.
    auto fail = [this](const QString &why) {
        unlock();
        holdChangeFailure(why);
    };
    switch (kind) {
    case 0: { // inserted
        if (first.blockCount == 0 || !inVolume(first)) {
            holdChangeFailure(QString::asprintf("Cannot insert extent %u %u", first.startBlock,
                                                first.blockCount));
            return;
        }
        extentMapEntry entry{first.startBlock, first.blockCount, cnid,
                             fileBlock,        makeBits(fork),   nullptr};
        extentMapEntry *inserted = insertEntryHoldingLock(entry);
        if (!inserted) {
            holdChangeFailure(QString::asprintf("Cannot insert extent %u %u", first.startBlock,
                                                first.blockCount));
            return;
        }
        gotExtent(inserted);
        unlock();
        return;
    }
    case 1: { // moved or resized
        writeLock();
        extentMapEntry *e = find(second.startBlock);
        if (!e || e->startBlock != second.startBlock) return fail("Cannot find old extent");
        if (e->fileID != cnid) return fail("Found old extent for wrong file");
        if (first.blockCount != 0 && !inVolume(first))
            return fail("New extent lies beyond the end of the volume");
        willModifyEntry(e);
        rbtree_remove_node(tree_, e);
        removedExtent(e);
        if (first.blockCount != 0) {
            e->startBlock = first.startBlock;
            e->blockCount = first.blockCount;
            rbtree_insert_node(tree_, e);
            gotExtent(e);
        } else {
            blank(e);
            rbtree_release_node(tree_, e);
        }
        unlock();
        return;
    }
    case 2:
    case 3: { // merged
        writeLock();
        extentMapEntry *e = find(first.startBlock);
        if (!e || e->startBlock != first.startBlock || e->blockCount != first.blockCount)
            return fail(QString::asprintf("Can't find extent for merging %u %u %u %u",
                                          e ? e->startBlock : 0, first.startBlock,
                                          e ? e->blockCount : 0, first.blockCount));
        auto *n = static_cast<extentMapEntry *>(rbtree_next(tree_, e));
        if (!n || n->startBlock != second.startBlock || n->blockCount != second.blockCount ||
            n->fileID != cnid)
            return fail(QStringLiteral("Can't find second entry for merging"));
        willModifyEntry(e, n);
        if (kind == 3 && QVHFSExtentMapObject(this, e).displayCategory() == fragmentedCategory_)
            e->bits &= ~extentMapEntry::kDisplayMask;
        // The entry keeps its place: the absorbed one followed it directly.
        e->blockCount += n->blockCount;
        rbtree_remove_node(tree_, n);
        blank(n);
        rbtree_release_node(tree_, n);
        gotExtent(e);
        unlock();
        return;
    }
    case 4: { // split
        writeLock();
        extentMapEntry *e = find(first.startBlock);
        if (!e || e->startBlock != first.startBlock ||
            uint64_t(e->blockCount) != uint64_t(first.blockCount) + second.blockCount ||
            second.startBlock != first.startBlock + first.blockCount)
            return fail(QStringLiteral("Can't find extent for splitting"));
        willModifyEntry(e);
        e->blockCount = first.blockCount;
        const uint32_t classes =
            e->bits & (extentMapEntry::kCategoryMask | extentMapEntry::kDisplayMask);
        unlock();
        extentMapEntry tail{second.startBlock, second.blockCount,        cnid,
                            fileBlock,         makeBits(fork) | classes, nullptr};
        extentMapEntry *inserted = insertEntryHoldingLock(tail);
        if (!inserted) {
            holdChangeFailure(QStringLiteral("Can't insert tail of split extent"));
            return;
        }
        gotExtent(e);
        gotExtent(inserted);
        unlock();
        return;
    }
    case 5: { // owner changed
        writeLock();
        extentMapEntry *e = find(second.startBlock);
        if (!e || e->startBlock != second.startBlock) return fail("Cannot find old extent");
        willModifyEntry(e);
        e->fileID = cnid;
        unlock();
        return;
    }
    default:
        return;
    }
}

void QVHFSExtentMap::willModifyEntry(extentMapEntry *entry, extentMapEntry *other) {
    std::unique_lock<std::mutex> guard(g_iteratorMutex);
    auto standsOn = [&] {
        for (const QVHFSExtentMapIterator *it : iterators_)
            if (it->current_ && (it->current_ == entry || (other && it->current_ == other)))
                return true;
        return false;
    };
    while (standsOn()) {
        // Let the reader move on: it needs the read lock for its step.
        unlock();
        g_iteratorCondition.wait(guard);
        if (pthread_rwlock_trywrlock(&g_mapLock) != 0) {
            guard.unlock();
            writeLock();
            guard.lock();
        }
    }
}

void QVHFSExtentMap::removeEntriesFromMap(const std::set<extentMapEntry *> &entries,
                                          uint32_t cnid) {
    writeLock();
    uint32_t d = 0, r = 0;
    for (extentMapEntry *e : entries) {
        if (e->fork() == 0) d++;
        if (e->fork() == 1) r++;
        // An iterator standing on it would step from a detached node.
        willModifyEntry(e);
        if (tree_) {
            rbtree_remove_node(tree_, e);
            rbtree_release_node(tree_, e);
        }
    }
    if (cnid >= 16) {
        if (r >= 2) fragmentedResourceForkCount_--;
        if (d >= 2) fragmentedDataForkCount_--;
        if (d >= 2 || r >= 2) fragmentedFileCount_--;
        totalDataForkFragments_ -= d;
        totalResourceForkFragments_ -= r;
        totalFragments_ -= d + r;
        if (r > 0) totalResourceForks_--;
        if (d > 0) totalDataForks_--;
    } else if (cnid == kHFSAllocationFileID) {
        allocationFileFragments_ = 0;
    } else if (cnid == kHFSCatalogFileID) {
        catalogFileFragments_ = 0;
    } else if (cnid == kHFSExtentsFileID) {
        extentsOverflowFragments_ = 0;
    }
    unlock();
    for (extentMapEntry *e : entries) removedExtent(e);
}

void QVHFSExtentMap::removeEntriesOfForks(uint32_t cnid, bool forksOnly) {
    std::set<extentMapEntry *> entries;
    lock();
    if (tree_)
        for (void *p = rbtree_first(tree_); p; p = rbtree_next(tree_, p)) {
            auto *e = static_cast<extentMapEntry *>(p);
            if (e->fileID == cnid && (!forksOnly || e->fork() < 2)) entries.insert(e);
        }
    unlock();
    removeEntriesFromMap(entries, cnid);
}

void QVHFSExtentMap::removeAllExtentsForFileWithCNID(uint32_t cnid) {
    removeEntriesOfForks(cnid, false);
}

bool QVHFSExtentMap::addEntriesTo(std::set<extentMapEntry *> *entries, const QVExtentList &extents,
                                  uint32_t cnid) {
    for (const QVExtentRecord &x : extents) {
        if (x.diskBlock > 0xFFFFFFFFu) return false;
        uint32_t block = uint32_t(x.diskBlock);
        auto *e = tree_ ? static_cast<extentMapEntry *>(rbtree_find_with(
                              tree_, RBTREE_FIND_EXACT, compareBlock, &block, nullptr))
                        : nullptr;
        if (!e || e->fileID != cnid) return false;
        entries->insert(e);
    }
    return true;
}

bool QVHFSExtentMap::updateExtentsForFileObject(const std::shared_ptr<QVHFSCatalogFile> &file) {
    return file && updateExtentsForFileWithCNID(file->cnid(), file);
}

bool QVHFSExtentMap::updateExtentsForFile(HFSFile *file) {
    return file && updateExtentsForFileWithCNID(hfs_file_cnid(file));
}

bool QVHFSExtentMap::updateExtentsForFileWithCNID(uint32_t cnid,
                                                  std::shared_ptr<QVHFSCatalogFile> file) {
    QVHFSVolumeBorrow borrow(volumeHolder().get());
    HFSVolume *volume = borrow.get();
    if (!volume || !catalog_) return false;
    currentFileIsFragmented_ = false;
    currentFileFragments_ = 0;
    bt_iterator *record = nullptr;
    if (cnid >= 16) {
        record = hfs_catalog_lookup_cnid(volume, cnid, nullptr, true);
        if (!record) return false;
    }
    auto releaseRecord = [&] {
        if (record) bti_release(record);
    };
    std::set<extentMapEntry *> entries;
    std::optional<QVExtentList> data, rsrc;
    if (file) {
        data = file->dataForkExtents();
        rsrc = file->resourceForkExtents();
    }
    lock();
    const bool exact = file && data && rsrc && addEntriesTo(&entries, *data, cnid) &&
                       addEntriesTo(&entries, *rsrc, cnid);
    unlock();
    try {
        // Attribute extents are not re-read below, so they stay.
        if (exact)
            removeEntriesFromMap(entries, cnid);
        else
            removeEntriesOfForks(cnid, true);
    } catch (const JTException &) {
        releaseRecord();
        return false;
    }
    const int system = cnid < 16 ? systemFileIndex(cnid) : -1;
    HFSFile *open = system >= 0 ? hfs_system_file(volume, unsigned(system))
                                : hfs_open_with_cnid(volume, cnid, "r");
    if (!open) {
        releaseRecord();
        return false;
    }
    auto closeFile = [&] {
        if (system < 0) hfs_close(open);
    };
    if (cnid >= 16) {
        auto object = std::make_shared<QVHFSCatalogFile>(catalog_);
        uint32_t dataLength = 0;
        const auto *bytes = static_cast<const uint8_t *>(bti_data(record, &dataLength));
        const int16_t type = bytes && dataLength >= 2 ? int16_t(be16(bytes)) : 0;
        if (!bytes) {
            JTLog("Unable to get catalog data for file with CNID %u", cnid);
        } else if (type != kHFSPlusFileRecord || !object->initWithCatalogAndRecord(record)) {
            JTLog("CNID %u doesn't belong to a file", cnid);
            object.reset();
        }
        if (!bytes || !object) {
            closeFile();
            releaseRecord();
            return false;
        }
        currentCatalogEntry_ = object;
    } else {
        currentCatalogEntry_ = QVHFSCatalogFile::hfsSystemFileWithCatalogAndID(catalog_, cnid);
        if (!currentCatalogEntry_)
            currentCatalogEntry_ = std::make_shared<QVHFSCatalogFile>(
                catalog_, QVCatalogObjectKindSystemFile, cnid, 0, QVExtentList());
    }
    releaseRecord();
    const bool ok = processFile(volume, open, cnid);
    if (ok && currentFileIsFragmented_) fragmentedFileCount_++;
    currentCatalogEntry_.reset();
    closeFile();
    return ok;
}

void QVHFSExtentMap::checkExtentsForFileWithCNID(uint32_t cnid) {
    QVHFSVolumeBorrow borrow(volumeHolder().get());
    HFSVolume *volume = borrow.get();
    if (!volume) return;
    HFSFile *file = hfs_open_with_cnid(volume, cnid, "r");
    if (!file) {
        JTLog("checkExtentsForFile: Cannot open %u", cnid);
        return;
    }
    // The file's extents are read before the map is locked: reading them
    // takes the volume lock, and a move reports its extent change to the
    // map with the volume lock held, so the other order could deadlock.
    struct forkExtents {
        uint64_t totalBlocks = 0;
        uint32_t count = 0;
        HFSPlusExtentDescriptor extents[512];
    };
    auto forks = std::make_unique<forkExtents[]>(2);
    bool failed = false;
    for (int fork = 0; fork < 2 && !failed; fork++) {
        forks[fork].totalBlocks = hfs_file_fork(file, fork)->totalBlocks;
        forks[fork].count = 512;
        if (hfs_extents(file, fork, forks[fork].extents, &forks[fork].count) != 0) {
            JTLog("checkExtentsForFile: hfs_extents for %u failed", cnid);
            failed = true;
        }
    }
    bool inconsistent = false;
    lock();
    uint64_t sums[2] = {0, 0};
    if (tree_)
        for (void *p = rbtree_first(tree_); p; p = rbtree_next(tree_, p)) {
            const auto *e = static_cast<const extentMapEntry *>(p);
            if (e->fileID == cnid && e->fork() < 2) sums[e->fork()] += e->blockCount;
        }
    for (int fork = 0; fork < 2; fork++)
        if (sums[fork] != forks[fork].totalBlocks) inconsistent = true;
    for (int fork = 0; fork < 2 && !inconsistent && !failed; fork++) {
        uint32_t fileBlock = 0;
        const forkExtents &f = forks[fork];
        for (uint32_t i = 0; i < std::min<uint32_t>(f.count, 512); i++) {
            uint32_t start = f.extents[i].startBlock;
            const auto *e = tree_ ? static_cast<const extentMapEntry *>(rbtree_find_with(
                                        tree_, RBTREE_FIND_EXACT, compareBlock, &start, nullptr))
                                  : nullptr;
            if (!e || e->startBlock != start || e->blockCount != f.extents[i].blockCount ||
                e->fileID != cnid || e->fork() != fork || e->fileBlock != fileBlock) {
                inconsistent = true;
                break;
            }
            fileBlock += f.extents[i].blockCount;
        }
    }
    unlock();
    if (inconsistent) {
        JTLog("checkExtentsForFile: extents inconsistent for %u", cnid);
        updateExtentsForFileWithCNID(cnid);
    }
    hfs_close(file);
}
