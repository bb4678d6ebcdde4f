// The extent map of one open HFS+ volume: every allocated extent, ordered
// by start block, with its owner (file, fork, position in the file) and the
// classes the classification gives it. Built once per read of a volume,
// read through lookups, entry objects and iterators.
//
// One read/write lock is shared by every map of the process (the map lock),
// beside one iterator mutex and condition; lock order: the map lock, then
// the iterator mutex.
#pragma once

#include "InterfaceKit/JTStringPool.h"
#include "volume/QVCatalogInfoStash.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVExtentMap.h"
#include "volume/QVHFSExtentMapObject.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

struct rbtree;
struct tree_bitmap;
struct bt_iterator;
struct HFSVolume;
struct HFSFile;
struct HFSPlusExtentDescriptor;
enum extent_op_t : int;
class JTFolderTree;
class QVBitmapOwner;
class QVExtentMapDelegate;
class QVHFSCatalog;
class QVHFSCatalogFile;
class QVHFSExtentMapIterator;
class QVHFSExtentMapEntryListIterator;

inline const char *const kQVHFSExtentMapErrorDomain = "QVHFSExtentMapErrorDomain";

// Codes of "QVHFSExtentMapErrorDomain": inconsistencies met by the build.
enum QVHFSExtentMapErrorCode : int {
    QVHFSExtentMapErrorOverflowTree = 1, // extents overflow tree out of order or unreadable
    QVHFSExtentMapErrorBadAttribute = 2, // a bad attribute record
    QVHFSExtentMapErrorLeafChain = 3,    // the leaf chain of a fast scan does not match
    QVHFSExtentMapErrorScanRead = 4,     // another read failure of a fast scan
    QVHFSExtentMapErrorFolderLink = 5,   // a folder link the folder tree refused
};

// A file of the most fragmented list.
struct QVFragmentedFile {
    uint32_t fileID;
    uint32_t fragments;
    bool operator==(const QVFragmentedFile &) const = default;
};

// (a, b, context): negative, 0 or positive.
typedef int (*QVExtentMapComparator)(const QVHFSExtentMapObject &a, const QVHFSExtentMapObject &b,
                                     void *context);
// (context, steps done, steps in all, percent): false stops the sort.
typedef bool (*QVExtentMapSortProgress)(void *context, uint64_t done, uint64_t total,
                                        double percent);

// The library's extent-change callback (context: the map). A change that
// does not match the map is held in the map, never thrown through the
// library's frames: raiseHeldChangeFailure raises it once the call that
// caused it has returned.
void extentCallback(HFSVolume *volume, extent_op_t kind, HFSPlusExtentDescriptor first,
                    HFSPlusExtentDescriptor second, uint32_t cnid, int fork, uint32_t fileBlock,
                    void *context);

class QVHFSExtentMap : public QVExtentMap, public std::enable_shared_from_this<QVHFSExtentMap> {
  public:
    explicit QVHFSExtentMap(std::shared_ptr<QVVolumeHolder> volumeHolder);
    ~QVHFSExtentMap() override;

    QVExtentMapDelegate *delegate() const { return delegate_; }
    void setDelegate(QVExtentMapDelegate *delegate);

    // The process-wide map lock.
    static void lock();
    static void writeLock();
    static void unlock();

    // Builds the map; false with the failure in failureReason/failureError
    // (none after an abort or without a volume).
    bool buildExtentMapWithBitmap(QVBitmapOwner *bitmapOwner, bool ignoringMinorErrors,
                                  JTFolderTree *folderTree);
    void installExtentUpdateCallback();
    void uninstallExtentUpdateCallback();

    // Makes an empty tree (any earlier one destroyed first); false without
    // memory. The build starts with it. Its first chunk of nodes is sized for
    // `expectedEntries` (more entries only take more chunks): a small volume
    // gets a small one, a large volume (or no figure) the largest.
    bool createTree(uint64_t expectedEntries = UINT64_MAX);
    // Inserts a copy of the entry (20 bytes, 28 for an attribute); null on
    // failure with the failure reason set. Takes the write lock itself.
    extentMapEntry *insertEntry(const extentMapEntry &entry);
    // The same, returning with the write lock still held on success (the
    // caller reports the entry, then unlocks).
    extentMapEntry *insertEntryHoldingLock(const extentMapEntry &entry);
    // The entry that holds the block. Takes no lock.
    std::optional<QVHFSExtentMapObject> extentMapEntryForBlock(uint32_t block);
    void flushDeletedEntries();
    void flushDeletedEntriesIfPossible();
    // Detaches the tree, waits until no iterator of this map is left, and
    // frees it.
    void destroyTree();

    rbtree *tree() const { return tree_; }
    bool built() const { return built_; }
    const std::vector<QVFragmentedFile> &mostFragmented() const { return mostFragmented_; }
    bool shouldStashCatalogInfo() const { return shouldStashCatalogInfo_; }
    void setShouldStashCatalogInfo(bool on) { shouldStashCatalogInfo_ = on; }
    uint32_t fragmentedCategory() const { return fragmentedCategory_; }
    void setFragmentedCategory(uint32_t category) { fragmentedCategory_ = category; }
    // The properties stashed for a file while the map was built; NO when
    // the map was built without stashing or the file has none.
    bool getCatalogInfoForCNID(mapCatalogInfo *info, uint32_t cnid) const;
    // Bytes of the stash zone (0 without one).
    size_t catalogInfoBytes() const;

    // Reports to the delegate.
    void gotExtent(extentMapEntry *entry);
    void removedExtent(extentMapEntry *entry);

    JTError volumeInconsistentErrorWithCode(QVHFSExtentMapErrorCode code, uint32_t hash) const;

    // Checks before inserting (set by the build; tests set them directly).
    void setCurrentBitmap(tree_bitmap *bitmap) { currentBitmap_ = bitmap; }
    // The allocation bits that stand for the current free-block set (see
    // QVBitmapOwner::allocationBits); a build sets its own.
    void setAllocationBits(uint8_t *bits, uint32_t blocks) {
        allocationBits_ = bits;
        allocationBlocks_ = blocks;
    }
    void setShouldCheckForBitmapErrors(bool on) { shouldCheckForBitmapErrors_ = on; }
    void setIgnoreMinorErrors(bool on) { ignoreMinorErrors_ = on; }

    // Iterators.
    std::unique_ptr<QVHFSExtentMapIterator> inOrderIterator();
    std::unique_ptr<QVHFSExtentMapIterator> inOrderIteratorFromBlock(uint32_t block);
    std::unique_ptr<QVHFSExtentMapIterator> reverseOrderIterator();
    std::unique_ptr<QVHFSExtentMapIterator> reverseOrderIteratorFromBlock(uint32_t block);
    // Null without a tree; a stopped sort still gives an iterator.
    std::unique_ptr<QVHFSExtentMapEntryListIterator>
    sortedIteratorWithComparator(QVExtentMapComparator comparator, QVExtentMapSortProgress progress,
                                 void *context);
    void addIterator(QVHFSExtentMapIterator *iterator);    // iterator mutex held
    void removeIterator(QVHFSExtentMapIterator *iterator); // iterator mutex held

    // Change tracking (the callback's work and the re-reads of one file).
    void applyExtentChange(int kind, const HFSPlusExtentDescriptor &first,
                           const HFSPlusExtentDescriptor &second, uint32_t cnid, int fork,
                           uint32_t fileBlock, uint32_t volumeBlocks);
    // Returns once no live iterator of this map stands on either entry;
    // called and returning with the write lock held (given up meanwhile).
    void willModifyEntry(extentMapEntry *entry, extentMapEntry *other = nullptr);
    void removeEntriesFromMap(const std::set<extentMapEntry *> &entries, uint32_t cnid);
    void removeAllExtentsForFileWithCNID(uint32_t cnid);
    bool addEntriesTo(std::set<extentMapEntry *> *entries, const QVExtentList &extents,
                      uint32_t cnid);
    bool updateExtentsForFileWithCNID(uint32_t cnid,
                                      std::shared_ptr<QVHFSCatalogFile> file = nullptr);
    bool updateExtentsForFileObject(const std::shared_ptr<QVHFSCatalogFile> &file);
    bool updateExtentsForFile(HFSFile *file);
    void checkExtentsForFileWithCNID(uint32_t cnid);
    // Walks the whole map: entries in block order without overlap, none
    // empty, the tree's count right, and each fork's entries covering its
    // blocks from the first on without gap or overlap (the volume headers,
    // file 0, aside). With an open HFS+ volume, also against the volume's own
    // records: every fork that owns blocks is in the map, its entries add
    // up to its blocks and are its extents, in number and place, and no
    // other fork is. Empty when all hold, else the first broken rule.
    // Takes the volume lock, then the map's write lock; not for a thread
    // holding the map lock. Opens each file to read its forks as the
    // library holds them, and closing a file writes back its record.
    QString checkMap() const;
    // The first broken invariant the change callback met since the last
    // call, raised as an assertion failure (and forgotten); nothing when
    // there was none. Callers of the library call it once the library call
    // has returned, as QVExtentChangeGuard does.
    void raiseHeldChangeFailure();
    bool hasHeldChangeFailure() const;

    // Statistics.
    double fragmentedFileFraction() const { return fragmentedFileFraction_; }
    double fragmentedDataForkFraction() const { return fragmentedDataForkFraction_; }
    double fragmentedResourceForkFraction() const { return fragmentedResourceForkFraction_; }
    uint32_t fragmentedFileCount() const { return fragmentedFileCount_; }
    uint32_t fragmentedDataForkCount() const { return fragmentedDataForkCount_; }
    uint32_t fragmentedResourceForkCount() const { return fragmentedResourceForkCount_; }
    uint32_t totalExtents() const;
    uint32_t totalDataForks() const { return totalDataForks_; }
    uint32_t totalResourceForks() const { return totalResourceForks_; }
    uint32_t totalFragments() const { return totalFragments_; }
    uint32_t totalDataForkFragments() const { return totalDataForkFragments_; }
    uint32_t totalResourceForkFragments() const { return totalResourceForkFragments_; }
    uint32_t allocationFileFragments() const { return allocationFileFragments_; }
    uint32_t catalogFileFragments() const { return catalogFileFragments_; }
    uint32_t extentsOverflowFragments() const { return extentsOverflowFragments_; }
    uint32_t allocationFileLargestFragment() const { return allocationFileLargestFragment_; }
    uint32_t catalogFileLargestFragment() const { return catalogFileLargestFragment_; }
    uint32_t extentsOverflowLargestFragment() const { return extentsOverflowLargestFragment_; }
    uint32_t compressedCount() const { return compressedCount_; }
    uint64_t compressedSize() const { return compressedSize_; }

    // The scan callbacks (public for the plain functions that forward).
    struct CatalogCallbackContext;
    int catalogCallbackWithIterator(bt_iterator *iterator, CatalogCallbackContext *context);
    int attributeCallbackWithIterator(bt_iterator *iterator, CatalogCallbackContext *context);

  private:
    struct Heap;
    void holdChangeFailure(const QString &description);
    void removeEntriesOfForks(uint32_t cnid, bool forksOnly);
    void resetStatistics();
    void cleanUp(Heap *heap);
    // The blocks of the entries inserted during a build that does not check
    // them leave the free-block set.
    void removeMappedBlocksFromBitmap();
    void destroyStash();
    void progressReport(CatalogCallbackContext *context);
    bool processFile(HFSVolume *volume, HFSFile *file, uint32_t cnid);
    bool processExtents(HFSVolume *volume, uint32_t fileID, int fork, uint32_t startingBlock,
                        uint32_t totalBlocks, const HFSPlusExtentDescriptor *extents,
                        const char *attributeName);
    bool processOverflowExtents(HFSVolume *volume, uint32_t fileID, int fork, uint32_t curBlock,
                                uint32_t totalBlocks);
    bool insertAndReport(uint32_t start, uint32_t count, uint32_t fileID, uint32_t fileBlock,
                         int fork, const char *attributeName);

    rbtree *tree_ = nullptr;
    std::unique_ptr<QVCatalogInfoStash> stash_;
    QVExtentMapDelegate *delegate_ = nullptr;
    bool delegateGotExtent_ = false, delegateRemovedExtent_ = false;
    bool delegateWantsToAbort_ = false, delegateWantsProgress_ = false;
    bool ignoreMinorErrors_ = false;
    bool shouldCheckForBitmapErrors_ = false;
    bool deferBitmapClears_ = false; // see removeMappedBlocksFromBitmap
    bool built_ = false;
    bool shouldStashCatalogInfo_ = false;
    bool currentFileIsFragmented_ = false;
    uint32_t currentFileFragments_ = 0;
    uint32_t largestFragment_ = 0;
    // Always a QVHFSCatalogFile; kept as the delegate's type so that each
    // extent is reported with this ref, not a converted copy of it.
    QVCatalogObjectRef currentCatalogEntry_;
    QVHFSCatalogFile *currentFile() const;
    QVCatalogObjectRef attributeOwner_; // the file or folder of attribute extents
    tree_bitmap *currentBitmap_ = nullptr;
    // During a build: the owner's allocation bits in step with the set, or
    // null.
    uint8_t *allocationBits_ = nullptr;
    uint32_t allocationBlocks_ = 0;

    double fragmentedFileFraction_ = 0, fragmentedDataForkFraction_ = 0,
           fragmentedResourceForkFraction_ = 0;
    uint32_t fragmentedFileCount_ = 0, fragmentedDataForkCount_ = 0,
             fragmentedResourceForkCount_ = 0;
    uint32_t totalDataForks_ = 0, totalResourceForks_ = 0, totalFragments_ = 0,
             totalDataForkFragments_ = 0, totalResourceForkFragments_ = 0;
    uint32_t allocationFileFragments_ = 0, catalogFileFragments_ = 0, extentsOverflowFragments_ = 0;
    uint32_t allocationFileLargestFragment_ = 0, catalogFileLargestFragment_ = 0,
             extentsOverflowLargestFragment_ = 0;
    uint32_t compressedCount_ = 0;
    uint64_t compressedSize_ = 0;

    std::vector<QVFragmentedFile> mostFragmented_;
    std::vector<QVHFSExtentMapIterator *> iterators_; // not owned
    friend class QVHFSExtentMapIterator;
    uint32_t fragmentedCategory_ = 0;
    std::shared_ptr<QVHFSCatalog> catalog_;
    std::unique_ptr<JTStringPool> attributeNames_;
    mutable std::mutex heldFailureLock_;
    QString heldFailure_; // null: none
};

// Wraps one library call that may change extents: the change callback's
// first failure during it is raised when the guard is finished, after the
// library has given back its lock and closed its transaction.
class QVExtentChangeGuard {
  public:
    explicit QVExtentChangeGuard(QVHFSExtentMap *map) : map_(map) {}
    void finish() {
        if (map_) map_->raiseHeldChangeFailure();
    }
    template <class Call> static auto run(QVHFSExtentMap *map, Call &&call) {
        auto result = call();
        QVExtentChangeGuard(map).finish();
        return result;
    }

  private:
    QVHFSExtentMap *map_;
};

// Walks the map's tree in block order (order 0) or backwards (order 3)
// while extents may move: registered with its map from creation to
// destruction, so that writers never change the entry it stands on.
class QVHFSExtentMapIterator final : public QVExtentMapAccessor {
  public:
    // Null when the map has no tree.
    static std::unique_ptr<QVHFSExtentMapIterator>
    iteratorForMap(std::shared_ptr<QVHFSExtentMap> map, int order);
    ~QVHFSExtentMapIterator() override;

    bool moveToNext();
    std::optional<QVHFSExtentMapObject> nextObject();
    std::optional<QVHFSExtentMapObject> currentObject();
    void invalidate();
    // Mode 1: the entry holding the block or the first after it; mode 2:
    // the entry holding it or the last before it.
    void gotoBlockMode(uint32_t block, int mode);

    extentMapEntry *entry() const { return current_; }
    bool isResourceForkExtent() const { return current_->fork() == 1; }
    uint32_t startBlock() const override { return current_->startBlock; }
    uint32_t blockCount() const override { return current_->blockCount; }
    uint32_t fileID() const override { return current_->fileID; }
    uint32_t fileBlock() const override { return current_->fileBlock; }
    int fork() const override { return current_->fork(); }
    const char *attributeName() const override;
    uint16_t category() const override;
    uint16_t displayCategory() const override;
    // The parity this walk gave its entry (stored in the entry as well,
    // unless another walk stood on it).
    bool isOddIndex() const override { return odd_; }
    void setOddIndex(bool odd);

  private:
    QVHFSExtentMapIterator(std::shared_ptr<QVHFSExtentMap> map, int order);
    // Stores the current entry's new parity in it.
    void storeParity();
    friend class QVHFSExtentMap;

    std::shared_ptr<QVHFSExtentMap> map_;
    rbtree *tree_ = nullptr;
    int order_ = 0;
    bool started_ = false;
    extentMapEntry *current_ = nullptr;
    bool odd_ = false;
};

// Walks an array of entry pointers (the sorted iterator); skips entries that
// were blanked since. Not registered and not waited for.
class QVHFSExtentMapEntryListIterator final : public QVExtentMapAccessor {
  public:
    QVHFSExtentMapEntryListIterator(QVHFSExtentMap *map, std::vector<extentMapEntry *> entries);

    bool moveToNext();
    std::optional<QVHFSExtentMapObject> nextObject();
    std::optional<QVHFSExtentMapObject> currentObject();
    const std::vector<extentMapEntry *> &entries() const { return entries_; }

    extentMapEntry *entry() const { return entries_[index_]; }
    uint32_t startBlock() const override { return entry()->startBlock; }
    uint32_t blockCount() const override { return entry()->blockCount; }
    uint32_t fileID() const override { return entry()->fileID; }
    uint32_t fileBlock() const override { return entry()->fileBlock; }
    int fork() const override { return entry()->fork(); }
    const char *attributeName() const override {
        return QVHFSExtentMapObject(map_, entry()).attributeName();
    }
    uint16_t category() const override { return QVHFSExtentMapObject(map_, entry()).category(); }
    uint16_t displayCategory() const override {
        return QVHFSExtentMapObject(map_, entry()).displayCategory();
    }
    bool isOddIndex() const override { return entry()->bits & extentMapEntry::kOddIndexBit; }

  private:
    QVHFSExtentMap *map_;
    std::vector<extentMapEntry *> entries_;
    uint32_t index_ = 0;
    bool first_ = true;
    uint32_t numEntries_;
};
