/*
 * Walks extents in block order behind one current/next pair, whether they come from the volume's
 * extent map or from memory. The map cursor passes each step to the iterator it owns and copies
 * the entry into a plain struct; the list cursor moves an index through its vector. Both leave the
 * caller's extent untouched when they return false, so the result has to be tested first.
 */
#include "app/blockmap/QVBlockExtentCursor.h"

#include "volume/QVHFSExtentMap.h"

namespace {

void copyCurrent(const QVHFSExtentMapIterator &it, QVBlockExtent *extent) {
    extent->start = it.startBlock();
    extent->count = it.blockCount();
    extent->fileID = it.fileID();
    extent->displayCategory = it.displayCategory();
    extent->odd = it.isOddIndex();
}

} // namespace

std::unique_ptr<QVExtentMapCursor> QVExtentMapCursor::fromStart(QVHFSExtentMap &map) {
    // A null iterator becomes a null cursor, because current() and next() dereference iterator_
    // unchecked.
    auto it = map.inOrderIterator();
    return it ? std::make_unique<QVExtentMapCursor>(std::move(it)) : nullptr;
}

std::unique_ptr<QVExtentMapCursor> QVExtentMapCursor::fromBlock(QVHFSExtentMap &map,
                                                                uint32_t block) {
    auto it = map.inOrderIteratorFromBlock(block);
    return it ? std::make_unique<QVExtentMapCursor>(std::move(it)) : nullptr;
}

QVExtentMapCursor::QVExtentMapCursor(std::unique_ptr<QVHFSExtentMapIterator> iterator)
    : iterator_(std::move(iterator)) {}

QVExtentMapCursor::~QVExtentMapCursor() = default;

bool QVExtentMapCursor::current(QVBlockExtent *extent) {
    if (!iterator_->entry()) return false;
    copyCurrent(*iterator_, extent);
    return true;
}

bool QVExtentMapCursor::next(QVBlockExtent *extent) {
    if (!iterator_->moveToNext()) return false;
    copyCurrent(*iterator_, extent);
    return true;
}

void QVExtentListCursor::seek(uint32_t block) {
    index_ = SIZE_MAX;
    // Needs extents sorted by block: with 10 to 14 and 20 to 24, block 14 lands on the first,
    // block 15 on the second.
    for (size_t i = 0; i < extents_.size(); ++i)
        if (extents_[i].end() > block) {
            index_ = i;
            return;
        }
}

bool QVExtentListCursor::current(QVBlockExtent *extent) {
    if (index_ >= extents_.size()) return false;
    *extent = extents_[index_];
    return true;
}

bool QVExtentListCursor::next(QVBlockExtent *extent) {
    index_ = index_ == SIZE_MAX ? 0 : index_ + 1;
    if (index_ >= extents_.size()) {
        // Parked at the size, so repeated calls past the end keep returning false.
        index_ = extents_.size();
        return false;
    }
    *extent = extents_[index_];
    return true;
}
