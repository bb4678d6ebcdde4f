// Iterators over the extent map in block order, and sorted entry lists.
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

// Steps through the map's tree in block order, forwards or backwards, and through lists of entries
// sorted by a caller's comparator. A tree iterator registers with its map and holds the map lock
// only during a step. Between steps its current_ entry marks its place, and a writer waits until
// no iterator stands on the entry it is about to change. So a change of position is made under
// g_iteratorMutex, taken inside the map lock, and followed by a notify. List iterators are not
// registered and step without a lock.
void QVHFSExtentMap::addIterator(QVHFSExtentMapIterator *iterator) {
    iterators_.push_back(iterator);
}

// Call with g_iteratorMutex held, as writers walk iterators_ under it. An iterator that was never
// registered is simply not found.
void QVHFSExtentMap::removeIterator(QVHFSExtentMapIterator *iterator) {
    auto found = std::find(iterators_.begin(), iterators_.end(), iterator);
    if (found != iterators_.end()) iterators_.erase(found);
}

std::unique_ptr<QVHFSExtentMapIterator> QVHFSExtentMap::inOrderIterator() {
    return QVHFSExtentMapIterator::iteratorForMap(shared_from_this(), RBTREE_IN_ORDER);
}

// The entry found is already current: read it with currentObject() first, since the first
// moveToNext() steps past it. Null when the map has no tree.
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

// Reports only after a gain of a full percent: with 5000 in total, 49 done (0.98) is passed over,
// 50 done is reported, and the next report comes at 100. The caller's false becomes 0.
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
    // No lock: only tests sort here, on maps no other thread walks (the
    // engines' layout sort reads the entries under the read lock).
    std::vector<extentMapEntry *> entries;
    entries.reserve(rbtree_count(tree_));
    for (void *p = rbtree_first(tree_); p; p = rbtree_next(tree_, p))
        entries.push_back(static_cast<extentMapEntry *>(p));
    // The two handles start without an entry; sortCompare() points them at each pair, so no handle
    // is built per comparison.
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
        // The lock must go before the return: the iterator's destructor runs there and takes it
        // again.
        QVHFSExtentMap::unlock();
        return nullptr;
    }
    // Remembered so that later steps can tell whether the map still has the tree this walk began
    // in.
    it->tree_ = map->tree();
    {
        std::lock_guard<std::mutex> guard(g_iteratorMutex);
        map->addIterator(it.get());
    }
    QVHFSExtentMap::unlock();
    g_iteratorCondition.notify_all();
    return it;
}

// Unregisters before the memory goes, because willModifyEntry() reads current_ through the
// pointers in iterators_. The notify wakes a writer that waited for this iterator's entry.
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
    bool has, store = false;
    {
        std::lock_guard<std::mutex> guard(g_iteratorMutex);
        extentMapEntry *previous = current_;
        extentMapEntry *next = nullptr;
        // Once the map has another tree, next stays null and the walk ends instead of stepping
        // from a node of the old one.
        if (map_->tree() == tree_ && tree_) {
            const bool forward = order_ == RBTREE_IN_ORDER;
            if (!started_ && !previous)
                next = static_cast<extentMapEntry *>(forward ? rbtree_first(tree_)
                                                             : rbtree_last(tree_));
            else if (previous)
                next = static_cast<extentMapEntry *>(forward ? rbtree_next(tree_, previous)
                                                             : rbtree_prev(tree_, previous));
        }
        // With started_ set and current_ null, later calls find neither a first entry nor a
        // previous one, so a finished walk stays finished.
        started_ = true;
        // Adjacent extents of one class alternate their drawing parity.
        const bool stored = next && (next->bits & extentMapEntry::kOddIndexBit);
        // The stored bit stands for a first entry, after a gap, at a change of category and in
        // reverse walks.
        bool odd = stored;
        if (previous && next && order_ == RBTREE_IN_ORDER) {
            QVHFSExtentMapObject p(map_.get(), previous), n(map_.get(), next);
            // Example: after 100+20, an entry at 120 of the same category gets the opposite of
            // odd_; one at 121 keeps its stored bit. The sum is 64-bit so that it cannot wrap.
            if (p.category() == n.category() &&
                uint64_t(previous->startBlock) + previous->blockCount == next->startBlock)
                odd = !odd_;
        }
        current_ = next;
        odd_ = odd;
        has = current_ != nullptr;
        // A walk that finds the parity already right never takes the write lock.
        store = has && odd != stored;
    }
    QVHFSExtentMap::unlock();
    // Other readers read the entry's bits under the read lock: the parity
    // goes in under the write lock, as every other change of an entry.
    if (store) storeParity();
    // The step has left the previous entry, so a writer waiting for it can look again.
    g_iteratorCondition.notify_all();
    return has;
}

void QVHFSExtentMapIterator::storeParity() {
    QVHFSExtentMap::writeLock();
    {
        std::lock_guard<std::mutex> guard(g_iteratorMutex);
        // The entry stayed (writers wait for an entry a walk stands on); a
        // walk that stands on it too reads its bits without a lock, and
        // keeps what it read: its parity is left for a later walk to store.
        bool shared = false;
        for (const QVHFSExtentMapIterator *it : map_->iterators_)
            shared |= it != this && it->current_ == current_;
        // The read lock was given up before the write lock was taken, so position and tree are
        // tested again.
        if (current_ && map_->tree() == tree_ && !shared)
            QVHFSExtentMapObject(map_.get(), current_).setOddIndex(odd_);
    }
    QVHFSExtentMap::unlock();
}

std::optional<QVHFSExtentMapObject> QVHFSExtentMapIterator::nextObject() {
    if (!moveToNext()) return std::nullopt;
    return currentObject();
}

// Reads current_ without a lock. Empty before the first step, past the end and after invalidate().
std::optional<QVHFSExtentMapObject> QVHFSExtentMapIterator::currentObject() {
    if (!current_) return std::nullopt;
    return QVHFSExtentMapObject(map_.get(), current_);
}

// Gives up the position so that writers can go on. A thread about to change the entry its own
// iterator stands on must do this first, or willModifyEntry() waits for itself. A walk already
// started then ends at its next step, unless gotoBlockMode() places it anew.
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
        // Seeds the parity, so an adjacent entry of the same category alternates from the entry
        // found here.
        odd_ = current_ && (current_->bits & extentMapEntry::kOddIndexBit);
    }
    QVHFSExtentMap::unlock();
    g_iteratorCondition.notify_all();
}

// This and the next three accessors need a current entry: they use current_ without testing it.
const char *QVHFSExtentMapIterator::attributeName() const {
    return QVHFSExtentMapObject(map_.get(), current_).attributeName();
}

uint16_t QVHFSExtentMapIterator::category() const {
    return QVHFSExtentMapObject(map_.get(), current_).category();
}

uint16_t QVHFSExtentMapIterator::displayCategory() const {
    return QVHFSExtentMapObject(map_.get(), current_).displayCategory();
}

// Takes no lock and leaves odd_ alone, so the next step still alternates from the parity
// moveToNext() worked out.
void QVHFSExtentMapIterator::setOddIndex(bool odd) {
    QVHFSExtentMapObject(map_.get(), current_).setOddIndex(odd);
}

QVHFSExtentMapEntryListIterator::QVHFSExtentMapEntryListIterator(
    QVHFSExtentMap *map, std::vector<extentMapEntry *> entries)
    : map_(map), entries_(std::move(entries)), numEntries_(uint32_t(entries_.size())) {}

// The first call stays on the starting index instead of advancing. Entries blanked since the list
// was made are skipped: in A, blank, C the calls stop at A, then C, then return false.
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
    // Zero means no display category of its own; the text then shows the category, as
    // displayCategory() does.
    const uint32_t display =
        (entry_->bits & extentMapEntry::kDisplayMask) >> extentMapEntry::kDisplayShift;
    return QString::asprintf(
        "%p: (fileID %u, fileBlock %u, startBlock %u, blockCount %u, category %u, display "
        "Category %u)",
        static_cast<void *>(entry_), fileID(), fileBlock(), startBlock(), blockCount(),
        unsigned(category()), display ? display : unsigned(category()));
}
