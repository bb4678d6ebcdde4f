// The extent map following the volume's changes: the library's extent
// callback, and updates of a file's entries after its extents moved.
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

// Keeps the map in step with the volume in two ways. The library's callback hands each extent
// operation to applyExtentChange(), which edits just the entries concerned; a failure there is
// held as text and raised later by raiseHeldChangeFailure(). updateExtentsForFileWithCNID()
// instead drops a file's fork entries and has processFile() go through the opened file again, and
// checkExtentsForFileWithCNID() calls it when map and file disagree. Entries are changed or
// removed under the write lock, after willModifyEntry() has waited for iterators to leave them.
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
        // Not one of the fixed system files: updateExtentsForFileWithCNID() then opens the CNID
        // like an ordinary file, and closes it afterwards.
        return -1;
    }
}

// Call only once the entry is out of the tree, which is ordered by startBlock. isBlank() is true
// afterwards, so sorted lists that still point here skip the entry.
void blank(extentMapEntry *e) {
    e->startBlock = e->blockCount = e->fileID = e->fileBlock = extentMapEntry::kBlank;
}

} // namespace

// The context is the map. Kinds outside 0 to 5 are ignored, and without a volume the block limit
// is the largest 32-bit number.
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
    // The first failure is kept and later ones are dropped until it has been raised. The test is
    // for null, so even an empty description counts as a failure.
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
        // The swap clears the held text, so one failure is raised once, and the raise happens with
        // the mutex free.
        failure.swap(heldFailure_);
    }
    if (!failure.isNull())
        JTAssertionFailed(failure, kExtentCallbackSignature, "QVHFSExtentMap", __LINE__);
}

// What the descriptors mean depends on the kind. Insert: first is the new extent. Move: second is
// the old place, first the new one. Merge and split: first is the front part, second the part
// behind it. Owner change: second is the extent and cnid its new owner.
void QVHFSExtentMap::applyExtentChange(int kind, const HFSPlusExtentDescriptor &first,
                                       const HFSPlusExtentDescriptor &second, uint32_t cnid,
                                       int fork, uint32_t fileBlock, uint32_t volumeBlocks) {
    // Finds the entry that contains the block, which need not start there, so the cases below
    // compare startBlock themselves. Call with the map lock held.
    auto find = [this](uint32_t block) -> extentMapEntry * {
        return tree_ ? static_cast<extentMapEntry *>(rbtree_find_with(
                           tree_, RBTREE_FIND_EXACT, compareBlock, &block, nullptr))
                     : nullptr;
    };
    auto inVolume = [volumeBlocks](const HFSPlusExtentDescriptor &e) {
        // The end is exclusive and the sum 64-bit: in a volume of 1000 blocks 990+10 fits and
        // 991+10 does not.
        return uint64_t(e.startBlock) + e.blockCount <= volumeBlocks;
    };
    // A failed check gives the lock back before the failure is held.
    auto fail = [this](const QString &why) {
        unlock();
        holdChangeFailure(why);
    };
    switch (kind) {
    case 0: { // inserted
        // Checked before any lock is taken, so the failure is held directly; fail() would give
        // back a lock this thread does not have.
        if (first.blockCount == 0 || !inVolume(first)) {
            holdChangeFailure(QString::asprintf("Cannot insert extent %u %u", first.startBlock,
                                                first.blockCount));
            return;
        }
        extentMapEntry entry{first.startBlock, first.blockCount, cnid,
                             fileBlock,        makeBits(fork),   nullptr};
        // Takes the write lock itself and, on success, returns with it held for gotExtent(); the
        // unlock below gives it back.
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
        // A new count of 0 means the extent is gone, so its start is not checked.
        if (first.blockCount != 0 && !inVolume(first))
            return fail("New extent lies beyond the end of the volume");
        willModifyEntry(e);
        // The tree is ordered by startBlock, so the node comes out before its start changes and
        // goes back in at its new place. removedExtent() runs in between, while the entry still
        // has its old values.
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
        // The second extent must be the very next entry in block order, and belong to the same
        // file. Example: 500+10 and 510+6 become 500+16.
        auto *n = static_cast<extentMapEntry *>(rbtree_next(tree_, e));
        if (!n || n->startBlock != second.startBlock || n->blockCount != second.blockCount ||
            n->fileID != cnid)
            return fail(QStringLiteral("Can't find second entry for merging"));
        // Both entries go into one wait, since an iterator may stand on either.
        willModifyEntry(e, n);
        // Kind 3 also clears a display category that marks the entry as fragmented, so
        // displayCategory() falls back to the entry's category.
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
        // The two parts must make up the entry exactly: 500+16 may split into 500+10 and 510+6,
        // but not into 500+10 and 511+5.
        if (!e || e->startBlock != first.startBlock ||
            uint64_t(e->blockCount) != uint64_t(first.blockCount) + second.blockCount ||
            second.startBlock != first.startBlock + first.blockCount)
            return fail(QStringLiteral("Can't find extent for splitting"));
        willModifyEntry(e);
        // The head shrinks before the tail goes in, so the two never overlap in the tree.
        e->blockCount = first.blockCount;
        // The tail keeps the category and display category of the entry it was cut from.
        const uint32_t classes =
            e->bits & (extentMapEntry::kCategoryMask | extentMapEntry::kDisplayMask);
        // insertEntryHoldingLock() takes the write lock itself, so it must be free here.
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
        // Only the owner changes. The start stays the same, so the node keeps its place in the
        // tree.
        e->fileID = cnid;
        unlock();
        return;
    }
    default:
        return;
    }
}

// Call with the write lock held; it is held again on return, but may have been given up in
// between. The calling thread must have no iterator of its own on these entries, or the wait
// cannot end.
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
        // The mutex is held from the test to the wait, and iterators move only under it, so a step
        // cannot slip in between and leave its notify unheard.
        g_iteratorCondition.wait(guard);
        // Only a try is allowed while the mutex is held: a reader takes the map lock first and the
        // mutex second, so blocking here could deadlock. If the try fails, the mutex is dropped
        // and both are taken in the usual order. The loop then tests again, as an iterator may
        // have arrived meanwhile.
        if (pthread_rwlock_trywrlock(&g_mapLock) != 0) {
            guard.unlock();
            writeLock();
            guard.lock();
        }
    }
}

// The set must hold all entries of each fork it touches, because the totals are worked out from
// its size. With 3 data entries and 1 resource entry, the fragment total drops by 4, the
// fragmented data forks and fragmented files by 1 each, and the data forks and resource forks by 1
// each.
void QVHFSExtentMap::removeEntriesFromMap(const std::set<extentMapEntry *> &entries,
                                          uint32_t cnid) {
    writeLock();
    uint32_t d = 0, r = 0;
    for (extentMapEntry *e : entries) {
        // Counted before the node is released. Attribute entries, fork 2, are removed but enter
        // none of these totals.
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

// Walks the whole tree and only collects, since removing a node during the walk would take away
// the one rbtree_next() steps from. With forksOnly set, attribute entries stay.
void QVHFSExtentMap::removeEntriesOfForks(uint32_t cnid, bool forksOnly) {
    std::set<extentMapEntry *> entries;
    lock();
    if (tree_)
        for (void *p = rbtree_first(tree_); p; p = rbtree_next(tree_, p)) {
            auto *e = static_cast<extentMapEntry *>(p);
            if (e->fileID == cnid && (!forksOnly || e->fork() < 2)) entries.insert(e);
        }
    // The read lock must go first: removeEntriesFromMap() takes the write lock.
    unlock();
    removeEntriesFromMap(entries, cnid);
}

void QVHFSExtentMap::removeAllExtentsForFileWithCNID(uint32_t cnid) {
    removeEntriesOfForks(cnid, false);
}

// Call with the map lock held. False as soon as one extent is unmapped or belongs to another file;
// the set may then be partly filled, and the caller falls back to the full walk.
bool QVHFSExtentMap::addEntriesTo(std::set<extentMapEntry *> *entries, const QVExtentList &extents,
                                  uint32_t cnid) {
    for (const QVExtentRecord &x : extents) {
        if (x.diskBlock > 0xFFFFFFFFu) return false;
        uint32_t block = uint32_t(x.diskBlock);
        auto *e = tree_ ? static_cast<extentMapEntry *>(rbtree_find_with(
                              tree_, RBTREE_FIND_EXACT, compareBlock, &block, nullptr))
                        : nullptr;
        if (!e || e->fileID != cnid) return false;
        // Two extents that lie in one entry add it only once, as this is a set.
        entries->insert(e);
    }
    return true;
}

// Passing the object along lets its known extents lead straight to the entries, without a walk of
// the whole tree.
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
    // Reset for this file alone; the flag is read again after processFile() to count the file as
    // fragmented.
    currentFileIsFragmented_ = false;
    currentFileFragments_ = 0;
    bt_iterator *record = nullptr;
    if (cnid >= 16) {
        // Looked up before anything is removed, so a CNID the catalog does not know leaves the map
        // as it was. System files skip the lookup.
        record = hfs_catalog_lookup_cnid(volume, cnid, nullptr, true);
        if (!record) return false;
    }
    // The record is not released by itself: every return from here on has to call this.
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
    // True only when both extent lists are known and every extent in them was found under this
    // CNID.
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
    // A system file comes from the volume and is left open; a file opened by CNID must be closed,
    // which closeFile tells apart.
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
        // These bytes come from the record's iterator, so it is released only after the object has
        // been set up from it.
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
        // With no catalog object for this system file, a bare one with no extents stands in.
        if (!currentCatalogEntry_)
            currentCatalogEntry_ = std::make_shared<QVHFSCatalogFile>(
                catalog_, QVCatalogObjectKindSystemFile, cnid, 0, QVExtentList());
    }
    releaseRecord();
    const bool ok = processFile(volume, open, cnid);
    // A system file is no file of the catalog: the build never counts it,
    // and removing its entries took nothing off the count.
    if (ok && cnid >= 16 && currentFileIsFragmented_) fragmentedFileCount_++;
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
        // Goes in as the room in the array and comes back as the number of extents, which can be
        // larger; hence the limit of 512 in the comparison below.
        forks[fork].count = 512;
        if (hfs_extents(file, fork, forks[fork].extents, &forks[fork].count) != 0) {
            JTLog("checkExtentsForFile: hfs_extents for %u failed", cnid);
            failed = true;
        }
    }
    bool inconsistent = false;
    lock();
    // Block sums over the whole tree come first: they show missing or surplus entries, also for
    // extents beyond the 512 compared one by one. They are compared even when reading the extents
    // failed.
    uint64_t sums[2] = {0, 0};
    if (tree_)
        for (void *p = rbtree_first(tree_); p; p = rbtree_next(tree_, p)) {
            const auto *e = static_cast<const extentMapEntry *>(p);
            if (e->fileID == cnid && e->fork() < 2) sums[e->fork()] += e->blockCount;
        }
    for (int fork = 0; fork < 2; fork++)
        if (sums[fork] != forks[fork].totalBlocks) inconsistent = true;
    for (int fork = 0; fork < 2 && !inconsistent && !failed; fork++) {
        // The file block the next entry must have: extents of 10, 6 and 4 blocks have to sit at 0,
        // 10 and 16.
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
        // Runs with the map lock free, as it takes that lock itself. No file object is passed, so
        // the old entries are found by CNID over the whole tree, including ones the file no longer
        // lists.
        updateExtentsForFileWithCNID(cnid);
    }
    hfs_close(file);
}
