// The extent map's build: a walk of the catalog and attributes files that
// inserts every fork's extents and lists the most fragmented files.
#include "volume/QVHFSExtentMap.h"

#include "InterfaceKit/JTStringPool.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTUserDefaults.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/rbtree.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"
#include "volume/JTFolderTree.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMapInternal.h"
#include "volume/QVVolumeHolder.h"
#include "volume/shell_sort_with_progress.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
using namespace qv_extent_map;

namespace {

int catalogScanCallback(bt_iterator *iterator, void *context);
int attributeScanCallback(bt_iterator *iterator, void *context);

} // namespace

// The fragmented-file heap: slot 0 a sentinel, heapSlots 1..size a max-heap on
// fragments.
struct QVHFSExtentMap::Heap {
    // Invariant between calls: size is at most capacity, heapSlots holds capacity + 1 slots, and
    // slots 1 to size have no child with more fragments than its parent, which sits at half its
    // index. One heap lives for one build, takes the system files first and then the catalog's
    // files, and is emptied into mostFragmented_ on success.
    uint32_t capacity = 0;
    uint32_t size = 0;
    std::vector<QVFragmentedFile> heapSlots;

    explicit Heap(uint32_t n) : capacity(n), heapSlots(size_t(n) + 1, QVFragmentedFile{0, 0}) {}

    // Sifts the new file up from the end. With 9, 5, 4 in slots 1 to 3 and room left, inserting 7
    // starts at slot 4, moves the 5 down from slot 2, stops at the 9 and lands in slot 2.
    void insert(uint32_t fileID, uint32_t fragments) {
        // A list length of 0 leaves only the sentinel slot, so nothing may be stored.
        if (capacity == 0) return;
        // The sentinel outranks ordinary counts, so the loop below stops at the root without
        // testing the index.
        heapSlots[0].fragments = 0xFFFFFFFF;
        uint32_t i;
        if (size < capacity) {
            i = ++size;
        } else {
            // At capacity the newcomer is compared with the last slot only. It replaces the file
            // there if it has more fragments, otherwise it is dropped; a tie keeps the file
            // already listed.
            if (fragments <= heapSlots[size].fragments) return;
            i = size;
        }
        // Parents with an equal count move down too, so of two files with the same count on one
        // path the later one ends up higher.
        while (heapSlots[i / 2].fragments <= fragments) {
            heapSlots[i] = heapSlots[i / 2];
            i /= 2;
        }
        heapSlots[i] = {fileID, fragments};
    }

    // Needs size of at least 1, which the caller's loop tests. The last element is taken out and
    // sifted down from the root: with 9, 7, 4, 5 the 9 is returned, the 7 moves up to slot 1 and
    // the 5 lands in slot 2, leaving 7, 5, 4.
    QVFragmentedFile takeTop() {
        const QVFragmentedFile top = heapSlots[1];
        const QVFragmentedFile last = heapSlots[size--];
        uint32_t i = 1;
        while (2 * i <= size) {
            uint32_t child = 2 * i;
            // The child < size test keeps the right sibling from being read when the last parent
            // has only a left child.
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

// State carried through both tree scans, so the record counts run on from the catalog into the
// attributes file. Records seen so far are done + count: count restarts at every progress report,
// which moves it into done. The pointers are borrowed from the running build.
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

// The scan takes a plain function and an untyped context; the context is the
// CatalogCallbackContext on the stack of the build, valid until the build returns. A result of -1
// from the method stops the scan and makes the build fail.
int catalogScanCallback(bt_iterator *iterator, void *context) {
    auto *c = static_cast<QVHFSExtentMap::CatalogCallbackContext *>(context);
    return c->map->catalogCallbackWithIterator(iterator, c);
}

int attributeScanCallback(bt_iterator *iterator, void *context) {
    auto *c = static_cast<QVHFSExtentMap::CatalogCallbackContext *>(context);
    return c->map->attributeCallbackWithIterator(iterator, c);
}

} // namespace

// Runs in a fixed order: size and create the tree, reset what an earlier build left, insert the
// volume headers and system files, scan the catalog and then the attributes, check the record
// count, and only then mark the map as built. The failure exits after the tree is made go through
// cleanUp, so a new exit has to do so too.
bool QVHFSExtentMap::buildExtentMapWithBitmap(QVBitmapOwner *bitmapOwner, bool ignoringMinorErrors,
                                              JTFolderTree *folderTree) {
    // The list's length is the user's; a value that is no number lists none.
    const uint32_t n = uint32_t(JTUserDefaults::standardUserDefaults()
                                    .objectForKey(QStringLiteral("numFragmentedFilesToList"))
                                    .toUInt());
    // The tree and the stash are sized by what the volume says it holds: the
    // files its header counts, or half the catalog's records (a file has a
    // thread too) where that is more; an entry for each file, up to eight
    // for each overflow record, one for each attribute record.
    uint64_t files = 0, entries = UINT64_MAX;
    // This borrow ends with the block, before createTree runs; the build borrows the volume again
    // for its own work. Without a volume the entry estimate stays at UINT64_MAX, which createTree
    // treats as no figure.
    if (QVHFSVolumeBorrow sizing(volumeHolder().get()); sizing) {
        auto leafRecords = [volume = sizing.get()](unsigned index) -> uint64_t {
            const bt_tree *tree = hfs_volume_btree(volume, index);
            const BTHeaderRec *header = tree ? bt_loaded_header(tree) : nullptr;
            return header ? header->leafRecords : 0;
        };
        const hfs_volume_info *info = hfs_get_volume_info(sizing.get());
        files = std::max<uint64_t>(info ? info->fileCount : 0, leafRecords(HFS_BTREE_CATALOG) / 2);
        // For example, 1000 files by the header but 2100 catalog records give 1050 files; with 10
        // overflow and 5 attribute records the estimate is 1050 + 80 + 5 + 16 = 1151. It is only a
        // sizing hint, so a wrong header does not limit the map.
        entries =
            files + 8 * leafRecords(HFS_BTREE_EXTENTS) + leafRecords(HFS_BTREE_ATTRIBUTES) + 16;
    }
    if (!createTree(entries)) {
        setFailureReason(QStringLiteral("Not enough memory for extent map data structure."));
        return false;
    }
    ignoreMinorErrors_ = ignoringMinorErrors;
    // The strict build checks against the free-block set while inserting; the lenient one does
    // not. The flag is turned off again once the build has succeeded.
    shouldCheckForBitmapErrors_ = !ignoringMinorErrors;
    currentBitmap_ = bitmapOwner ? bitmapOwner->bitmap() : nullptr;
    allocationBlocks_ = 0;
    allocationBits_ = currentBitmap_ ? bitmapOwner->allocationBits(&allocationBlocks_) : nullptr;
    // The owner's bits serve this build only.
    struct DropBits {
        // A destructor does this so that the early returns below drop the pointer as well as the
        // normal one.
        QVHFSExtentMap *map;
        ~DropBits() { map->allocationBits_ = nullptr; }
    } dropBits{this};
    // Blocks are taken out of the set in one pass at the end only if there is a set, no allocation
    // bits have to be kept in step with it, and no insert has to be checked against it.
    deferBitmapClears_ = currentBitmap_ && !allocationBits_ && !shouldCheckForBitmapErrors_;
    setFailureReason(QString());
    Heap heap(n);
    resetStatistics();
    currentCatalogEntry_.reset();
    destroyStash();
    mostFragmented_.clear();
    QVHFSVolumeBorrow borrow(volumeHolder().get());
    // No failure reason is given here; callers recognise a missing volume by a false result
    // without one.
    if (!borrow || !catalog_) {
        cleanUp(&heap);
        return false;
    }
    HFSVolume *volume = borrow.get();
    if (delegateWantsToAbort_ && delegate_->extentMapShouldAbortConstruction(this)) {
        cleanUp(&heap);
        return false;
    }
    if (shouldStashCatalogInfo_) {
        QVCatalogInfoStash::CreateFailure why;
        // The stash is sized by the same file count as the tree. It has to exist before the
        // catalog scan, which fills it file by file.
        stash_ = QVCatalogInfoStash::create(&why, files);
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
    const bool plus = hfs_is_hfs_plus(volume);
    const uint32_t blockSize = hfs_block_size(volume);
    const uint32_t totalBlocks = hfs_total_blocks(volume);
    if (plus) {
        // The headers take the blocks holding bytes 0-1535 and the last 1024
        // bytes: more than one block below 2048-byte blocks, as the
        // consistency check counts them.
        const uint32_t mainCount = std::max<uint32_t>(1, (1536 + blockSize - 1) / blockSize);
        const uint32_t altCount = std::max<uint32_t>(1, (1024 + blockSize - 1) / blockSize);
        // The current entry is set before the insert because insertAndReport hands it to the
        // delegate as the owner of the extent.
        currentCatalogEntry_ = QVHFSCatalogFile::mainVolumeHeaderWithCatalog(catalog_);
        // Both headers are entered as file 0, fork 0. The minimum keeps the entry within a volume
        // smaller than the header area.
        if (!insertAndReport(0, std::min(mainCount, totalBlocks), 0, 0, 0, nullptr)) {
            cleanUp(&heap);
            return false;
        }
        currentCatalogEntry_ = QVHFSCatalogFile::alternateVolumeHeaderWithCatalog(catalog_);
        // mainCount is never below altCount, so this test also keeps totalBlocks - altCount from
        // wrapping below zero. On a volume of 1000 blocks of 512 bytes the alternate header is
        // entered at block 998 with 2 blocks.
        if (totalBlocks > mainCount &&
            !insertAndReport(totalBlocks - altCount, altCount, 0, 0, 0, nullptr)) {
            cleanUp(&heap);
            return false;
        }
    }
    // The order matters: the bad block file must stay last, since the loop recognises it by its
    // index when it fills the fragmented list.
    struct SystemFile {
        uint32_t cnid;
        unsigned index;
    } const systemFiles[] = {
        {kHFSAllocationFileID, HFS_SYS_ALLOCATION}, {kHFSExtentsFileID, HFS_SYS_EXTENTS},
        {kHFSCatalogFileID, HFS_SYS_CATALOG},       {kHFSAttributesFileID, HFS_SYS_ATTRIBUTES},
        {kHFSStartupFileID, HFS_SYS_STARTUP},       {kHFSBadBlockFileID, HFS_SYS_BAD_BLOCKS}};
    for (size_t i = 0; i < std::size(systemFiles); i++) {
        const SystemFile &s = systemFiles[i];
        // Legacy HFS keeps its volume bitmap outside any file, so there is no allocation file to
        // map.
        if (s.cnid == kHFSAllocationFileID && !plus) continue;
        currentCatalogEntry_ = QVHFSCatalogFile::hfsSystemFileWithCatalogAndID(catalog_, s.cnid);
        // When the catalog has no object for the system file, a bare one with the right kind and
        // ID is made, so that the delegate still learns whose extents it gets.
        if (!currentCatalogEntry_)
            currentCatalogEntry_ = std::make_shared<QVHFSCatalogFile>(
                catalog_, QVCatalogObjectKindSystemFile, s.cnid, 0, QVExtentList());
        // processExtents only adds to this counter, so it has to start at 0 for every file; it
        // then covers both forks and their overflow extents.
        currentFileFragments_ = 0;
        HFSFile *file = hfs_system_file(volume, s.index);
        if (file && !processFile(volume, file, s.cnid)) {
            cleanUp(&heap);
            currentCatalogEntry_.reset();
            return false;
        }
        // Index 5 is the bad block file, whose extents are scattered by nature and say nothing
        // about fragmentation. The others are listed from two fragments on.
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
    // The attributes file is optional. Its records are added to the same total because both scans
    // count into one context.
    if (const BTHeaderRec *h = attributesTree ? bt_loaded_header(attributesTree) : nullptr)
        context.expected += h->leafRecords;
    // One report for about every thousandth of the records, rounded up: 250,000 records give a
    // step of 250, and 250,001 give 251. The sum is made in 64 bits so that a count near the
    // 32-bit limit does not wrap.
    context.step = uint32_t((uint64_t(context.expected) + 999) / 1000);
    if (delegateWantsProgress_) delegate_->extentMapConstructionProgress(this, 0.0);
    // One object serves the whole catalog scan and is filled anew from each usable file record. A
    // delegate that keeps the reference after its call will find a later file in it.
    currentCatalogEntry_ = std::make_shared<QVHFSCatalogFile>(catalog_);

    uint64_t readerError = 0;
    bt_tree *failedTree = nullptr;
    // Without a catalog there is nothing to scan, so this counts as a read failure, unlike a
    // missing attributes file, which is simply passed over.
    if (!catalogTree) {
        setFailureError(volumeInconsistentErrorWithCode(QVHFSExtentMapErrorScanRead, 0));
        cleanUp(&heap);
        currentCatalogEntry_.reset();
        return false;
    }
    // The attributes are scanned only after the catalog scan has succeeded. failedTree remembers
    // which tree stopped, because the error code is read from that tree.
    if (bt_read_fast(catalogTree, catalogScanCallback, &context, &readerError,
                     ignoringMinorErrors) != 0)
        failedTree = catalogTree;
    else if (attributesTree && bt_read_fast(attributesTree, attributeScanCallback, &context,
                                            &readerError, ignoringMinorErrors) != 0)
        failedTree = attributesTree;
    if (failedTree) {
        // Three cases: the reader failed, the leaf chain did not match, or a callback stopped the
        // scan. In the last case the callback has already recorded a more exact failure, which
        // must not be overwritten.
        const uint32_t error = bt_error(failedTree);
        if (error == BT_ERR_SCAN_READER) {
            // The high word is the library code of the read that failed.
            if ((readerError >> 32) == HFS_ERR_READ_DATA)
                setFailureReason(
                    QString::asprintf("Mac OS X reported a problem (%s) accessing the data for "
                                      "this volume. ",
                                      strerror(int(readerError & 0xFFFFFFFF))));
            else
                setFailureError(volumeInconsistentErrorWithCode(QVHFSExtentMapErrorScanRead, 0));
        } else if (error == BT_ERR_SCAN_INCONSISTENT) {
            setFailureError(volumeInconsistentErrorWithCode(QVHFSExtentMapErrorLeafChain, 0));
        } else if (failureError() == std::nullopt) {
            // Every failed scan says why: a callback that stopped set it;
            // anything else is a read failure of the scan.
            setFailureError(volumeInconsistentErrorWithCode(QVHFSExtentMapErrorScanRead, 0));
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
    // The folder tree is declared complete only after the record count has been confirmed, since
    // lost records could mean lost folder links.
    if (folderTree) folderTree->setComplete();
    currentCatalogEntry_.reset();
    attributeOwner_.reset();
    // Comes after the last insert, as it works from the entries in the map; it does the work that
    // deferBitmapClears_ put off.
    removeMappedBlocksFromBitmap();
    built_ = true;
    // The heap is emptied from the top, so mostFragmented_ ends up ordered from the most fragments
    // to the fewest.
    shouldCheckForBitmapErrors_ = false;
    while (heap.size) mostFragmented_.push_back(heap.takeTop());
    setFailureReason(QString());
    // Only a strictly built map follows later changes of the volume. A map built with minor errors
    // ignored may not match the library's view of the extents, so the change callback is taken
    // out.
    if (ignoringMinorErrors)
        uninstallExtentUpdateCallback();
    else
        installExtentUpdateCallback();
    return true;
}

QVHFSCatalogFile *QVHFSExtentMap::currentFile() const {
    return static_cast<QVHFSCatalogFile *>(currentCatalogEntry_.get());
}

// The one way into the map for the extents found by the build: inserts an entry and tells the
// delegate while the write lock is still held. The delegate therefore must not take the map lock
// itself, and the object it gets lives on this stack frame, so it must not keep the pointer.
bool QVHFSExtentMap::insertAndReport(uint32_t start, uint32_t count, uint32_t fileID,
                                     uint32_t fileBlock, int fork, const char *attributeName) {
    extentMapEntry entry{start, count, fileID, fileBlock, makeBits(fork), attributeName};
    // Reported under the lock: a reader's step writes the parity bit of
    // the entries it passes.
    extentMapEntry *inserted = insertEntryHoldingLock(entry);
    // On failure insertEntryHoldingLock has not kept the lock, so there is nothing to unlock, and
    // the reason is already set.
    if (!inserted) return false;
    if (delegateGotExtent_) {
        QVHFSExtentMapObject object(this, inserted);
        // Attribute extents (fork 2) belong to the file or folder named in the attribute key; data
        // and resource forks belong to the entry being processed.
        delegate_->extentMapGotExtentForObject(this, &object,
                                               fork == 2 ? attributeOwner_ : currentCatalogEntry_);
    }
    unlock();
    return true;
}

// Used for the system files, whose forks come from the open file. Ordinary files take their forks
// straight from the catalog record instead.
bool QVHFSExtentMap::processFile(HFSVolume *volume, HFSFile *file, uint32_t cnid) {
    for (int fork = 0; fork < 2; fork++) {
        const HFSPlusForkData *data = hfs_file_fork(file, fork);
        if (!data) continue;
        if (!processExtents(volume, cnid, fork, 0, data->totalBlocks, data->extents, nullptr))
            return false;
    }
    return true;
}

// Maps one inline extent record and, for data and resource forks, whatever part of the fork it
// leaves to the overflow file. The fork counters, currentFileFragments_ and largestFragment_ are
// updated on the way. totalBlocks bounds the walk, so a fork with 0 blocks inserts nothing.
bool QVHFSExtentMap::processExtents(HFSVolume *volume, uint32_t fileID, int fork,
                                    uint32_t startingBlock, uint32_t totalBlocks,
                                    const HFSPlusExtentDescriptor *extents,
                                    const char *attributeName) {
    const uint32_t perRecord = hfs_extents_per_record(volume);
    // A used second extent is enough to call the fork fragmented. The flag is only raised here, so
    // one fragmented fork marks the whole file until the catalog callback clears it for the next
    // record.
    if (perRecord > 1 && extents[1].blockCount != 0) {
        currentFileIsFragmented_ = true;
        // Catalog IDs below 16 are reserved for the file system's own files, which stay out of the
        // statistics on user files.
        if (fileID >= 16 && fork == 0) fragmentedDataForkCount_++;
        if (fileID >= 16 && fork == 1) fragmentedResourceForkCount_++;
    }
    if (fileID >= 16 && totalBlocks != 0) {
        if (fork == 0) totalDataForks_++;
        if (fork == 1) totalResourceForks_++;
    }
    // Restarts with each call, so a caller that wants the value for one fork has to read it before
    // processing the next.
    largestFragment_ = 0;
    uint32_t fileBlock = startingBlock;
    if (perRecord > 0 && startingBlock < totalBlocks) {
        for (uint32_t i = 0; i < perRecord && fileBlock < totalBlocks; i++) {
            const HFSPlusExtentDescriptor &e = extents[i];
            // A zero count ends the list; the slots after it are unused.
            if (e.blockCount == 0) break;
            largestFragment_ = std::max(largestFragment_, e.blockCount);
            currentFileFragments_++;
            if (fileID >= 16) {
                // Attribute extents count here too but in neither fork counter, so the two fork
                // totals need not add up to this one.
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
    // An attribute's further extents are held in records of their own in the attributes file, each
    // of which arrives through the attribute callback.
    if (fork == 2) return true;
    // fileBlock is now the number of blocks covered so far. A fork of 100 blocks whose eight
    // inline extents hold 10 each goes on at file block 80, which is also the start block in the
    // key of its first overflow record.
    const bool ok = processOverflowExtents(volume, fileID, fork, fileBlock, totalBlocks);
    // Stored only after the overflow extents were read, as one of them may be the largest.
    if (fork == 0) {
        if (fileID == kHFSAllocationFileID) allocationFileLargestFragment_ = largestFragment_;
        if (fileID == kHFSCatalogFileID) catalogFileLargestFragment_ = largestFragment_;
        if (fileID == kHFSExtentsFileID) extentsOverflowLargestFragment_ = largestFragment_;
    }
    return ok;
}

// Follows a fork's records through the extents overflow file from curBlock until totalBlocks are
// covered. It reads with the volume lock held and only collects; the entries are inserted
// afterwards. curBlock is the file block at which the next record has to start, and any other key
// is treated as a tree out of order.
bool QVHFSExtentMap::processOverflowExtents(HFSVolume *volume, uint32_t fileID, int fork,
                                            uint32_t curBlock, uint32_t totalBlocks) {
    if (curBlock >= totalBlocks) return true;
    const bool plus = hfs_is_hfs_plus(volume);
    // On disk the key marks the resource fork with 0xFF, not with 1.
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
    // Once the iterator exists, the exits go through here so that it is released and the volume
    // unlocked, in that order, before any insert. After a failure the collected extents are
    // dropped.
    auto finish = [&](bool result) {
        bti_release(it);
        hfs_fs_unlock(volume);
        if (!result) return false;
        for (const Pending &p : pending)
            if (!insertAndReport(p.start, p.count, fileID, p.fileBlock, fork, nullptr))
                return false;
        return true;
    };
    // Reads fork type, file and start block from the current key for the error texts. They stay 0
    // when the key is missing or too short.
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
    // A lookup that does not fail is not enough: the record under the iterator must also carry
    // this fork, file and start block, or the extents of another file would be taken for this
    // one's.
    if (bti_find_key(it, key, keyLength, nullptr) < 0 ||
        !hfs_extent_key_matches(volume, it, fileID, forkType, curBlock)) {
        setFailureReasonWithHash(
            QString::asprintf("Unable to find extents for file %u (fork %u) in extents overflow "
                              "file",
                              fileID, unsigned(fork)),
            fileID ^ (uint32_t(fork) << 24) ^ 0x149931Au);
        return finish(false);
    }
    // 8 extents of 8 bytes make 64 bytes on HFS+; 3 extents of 4 bytes make 12 on legacy HFS.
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
        // The first turn passes, as the lookup has just checked the key; the test is for records
        // reached by stepping forward. One fresh lookup may recover, and text stays null if it
        // lands on the right record.
        if (!hfs_extent_key_matches(volume, it, fileID, forkType, curBlock)) {
            // Out of order: look the expected key up again.
            uint32_t found[3];
            keyWords(found);
            // Saved before the lookup moves the iterator, so that the message can name the place
            // where the order broke.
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
                // The iterator stays where it is, so the check at the top of the loop meets the
                // same unreadable record and reports it.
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
                // On HFS+ the details go to the log and the user gets the general inconsistency
                // error with its code; on legacy HFS the text itself becomes the failure reason.
                if (plus) {
                    JTLogString(text);
                    setFailureError(
                        volumeInconsistentErrorWithCode(QVHFSExtentMapErrorOverflowTree, hash));
                } else {
                    setFailureReasonWithHash(text, hash);
                }
                return finish(false);
            }
            // The lookup has moved the iterator, so the pointer fetched before it belongs to the
            // wrong record.
            data = bti_data(it, &dataLength);
        }
        for (uint32_t i = 0; i < perRecord && curBlock < totalBlocks; i++) {
            const HFSPlusExtentDescriptor e = hfs_record_extent(volume, data, i);
            if (e.blockCount == 0) break;
            currentFileFragments_++;
            totalFragments_++;
            largestFragment_ = std::max(largestFragment_, e.blockCount);
            // curBlock is stored before it advances. For a fork of 100 blocks going on at 80, a
            // record with extents of 12 and 8 blocks gives entries at file blocks 80 and 92 and
            // ends at 100.
            pending.push_back({e.startBlock, e.blockCount, curBlock});
            curBlock += e.blockCount;
        }
        if (curBlock >= totalBlocks) return finish(true);
        // Blocks are still missing, so having no next record is a failure, not the normal end.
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

// Moves the count over even when no delegate wants progress, because the record checks use done +
// count and the callbacks compare count with the step.
void QVHFSExtentMap::progressReport(CatalogCallbackContext *c) {
    c->done += c->count;
    c->count = 0;
    if (!delegateWantsProgress_) return;
    // Nothing announced reports 0; more records than announced stop at 100.
    double percent = c->expected ? double(c->done) * 100.0 / double(c->expected) : 0.0;
    delegate_->extentMapConstructionProgress(this, std::min(percent, 100.0));
}

// Called for every leaf record of the catalog. Folder and thread records feed the folder tree,
// file records feed the map, the stash and the statistics, and the rest are only counted.
// Returning -1 stops the build.
int QVHFSExtentMap::catalogCallbackWithIterator(bt_iterator *iterator, CatalogCallbackContext *c) {
    // Asking for each record would be costly. As count restarts at each report, a step of 250
    // leads to questions at counts 1, 101 and 201.
    if (delegateWantsToAbort_ && c->count % 100 == 1 &&
        delegate_->extentMapShouldAbortConstruction(this)) {
        setFailureReason(QStringLiteral("Aborted"));
        return -1;
    }
    const uint32_t seen = c->done + c->count;
    // Up to a tenth more than announced is tolerated: with 1000 expected, record 1100 passes and
    // 1101 fails. The first comparison keeps the unsigned subtraction from wrapping.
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
    // A record too short to hold a type gets 0, matches none of the cases below and is merely
    // counted.
    const int16_t type = dataLength >= 2 ? int16_t(be16(data)) : 0;
    hfs_catalog_record host;
    if (plus && (type == kHFSPlusFolderThreadRecord || type == kHFSPlusFolderRecord)) {
        // A record too short for its type counts as one that cannot be read.
        if (key && keyLength >= 6 && c->folderTree &&
            hfs_catalog_record_valid(volume, data, dataLength, type) &&
            hfs_catalog_record_to_host(data, dataLength, &host)) {
            // The two record types state the same link from opposite ends. For folder 25 inside
            // folder 2, the thread has 25 in its key and 2 in its body, the folder record 2 in its
            // key and 25 in its body; both give parent 2, child 25.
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
                setFailureError(volumeInconsistentErrorWithCode(QVHFSExtentMapErrorFolderLink,
                                                                rotl32(child, 16) ^ parent));
                return -1;
            }
        }
    } else if ((plus && type == kHFSPlusFileRecord) || (!plus && type == kHFSFileRecord)) {
        QVHFSCatalogFile *const file = currentFile();
        // The conversion and the refill of the shared file object run only if the record is valid
        // for its type. A file record that fails any of the three adds no extents but still counts
        // as seen.
        if (hfs_catalog_record_valid(volume, data, dataLength, type) &&
            hfs_catalog_record_to_host(data, dataLength, &host) &&
            file->initWithCatalogAndHostRecord(iterator, host)) {
            if (stash_ && !stash_->stash(*file)) {
                setFailureReason(QStringLiteral("Out of memory trying to stash catalog info."));
                return -1;
            }
            uint32_t fileID, dataTotal, rsrcTotal;
            // Zeroed because a legacy record fills only three of the eight slots, and a zero count
            // marks the end of the list.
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
                // Legacy records give the fork's allocated size in bytes, not in blocks: 12288
                // bytes in 4096-byte blocks are 3. A block size of 0 yields an empty fork instead
                // of a division by zero.
                dataTotal = bs ? uint32_t(f.dataPhysicalSize) / bs : 0;
                rsrcTotal = bs ? uint32_t(f.rsrcPhysicalSize) / bs : 0;
                for (int i = 0; i < 3; i++) {
                    dataExtents[i] = {f.dataExtents[i].startBlock, f.dataExtents[i].blockCount};
                    rsrcExtents[i] = {f.rsrcExtents[i].startBlock, f.rsrcExtents[i].blockCount};
                }
            }
            if (!processExtents(volume, fileID, 0, 0, dataTotal, dataExtents, nullptr)) return -1;
            // The share of the fork's blocks outside its largest extent: 100 blocks with a largest
            // extent of 60 give 0.4, a single extent gives 0. It has to be computed before the
            // resource fork resets largestFragment_. The minimum keeps an extent longer than the
            // fork from wrapping the subtraction.
            const double d =
                dataTotal ? double(dataTotal - std::min(largestFragment_, dataTotal)) / dataTotal
                          : 0.0;
            if (!processExtents(volume, fileID, 1, 0, rsrcTotal, rsrcExtents, nullptr)) return -1;
            const double r =
                rsrcTotal ? double(rsrcTotal - std::min(largestFragment_, rsrcTotal)) / rsrcTotal
                          : 0.0;
            const uint32_t both = dataTotal + rsrcTotal;
            // The two shares weighted by fork size: 100 data blocks at 0.4 and 50 resource blocks
            // at 0 give 40 / 150, about 0.27.
            const double f = both ? (dataTotal * d + rsrcTotal * r) / double(both) : 0.0;
            // Goes by the flag, not the count: a file with one extent in each fork has a count of
            // 2 but is not fragmented. The count covers both forks, so the insert waits until both
            // are done.
            if (currentFileIsFragmented_) c->heap->insert(fileID, currentFileFragments_);
            if (file->isCompressed()) {
                compressedCount_++;
                compressedSize_ += file->resourceForkSize();
            }
            // These three are running sums with one share between 0 and 1 for each file, not
            // averages.
            fragmentedFileFraction_ += f;
            fragmentedDataForkFraction_ += d;
            fragmentedResourceForkFraction_ += r;
            if (currentFileIsFragmented_) fragmentedFileCount_++;
        }
    }
    // Skipped and unreadable records count as well, since the total is compared with the leaf
    // records announced by the tree headers.
    c->count++;
    return 0;
}

// Called for every leaf record of the attributes file. Only attributes kept in blocks of their own
// reach the map, as fork 2 of the file or folder that owns them. It shares the counters of the
// catalog scan.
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
            // The eight extents take 64 bytes. In a fork data record they follow 24 bytes of
            // header, sizes and block total, hence 88; in an extents record they follow 8 bytes,
            // hence 72.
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
            // An unknown type is logged but not counted as bad, so it does not fail even a strict
            // build.
            JTLog("Unexpected attribute record type %d", int(type));
        }
        if (extentBytes) {
            // The key: pad, file, start block, name length, name. The name
            // must lie inside the key.
            const uint32_t nameLength = key && keyLength >= 12 ? be16(key + 10) : 0;
            // The name has at most 127 UTF-16 units, so the longest key is 12 + 2 * 127 = 266
            // bytes. A name of 5 units needs a key of at least 22. These tests must come before
            // the loop that reads the units.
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
                // Records are ordered by file, so the attributes of one owner follow one another
                // and its object is looked up only when the owner changes.
                if (!attributeOwner_ || attributeOwner_->cnid() != owner)
                    attributeOwner_ = catalog_->catalogObjectForCNID(owner);
                // No block total is passed, so the walk ends at the first empty extent or after
                // the eighth. The start block from the key places a continuation record correctly
                // within the attribute.
                if (!processExtents(c->volume, owner, 2, be32(key + 6), 0xFFFFFFFF, extents,
                                    pooled))
                    return -1;
            }
        }
    }
    // When minor errors are ignored, a bad record adds no extents but is still counted below, so
    // the final check does not take it for a missing one.
    if (bad && !ignoreMinorErrors_) {
        setFailureError(volumeInconsistentErrorWithCode(QVHFSExtentMapErrorBadAttribute, 0));
        return -1;
    }
    c->count++;
    if (c->count >= c->step) progressReport(c);
    return 0;
}
