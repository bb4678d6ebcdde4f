// The optimising engine placing one file at the running target block: its
// data fork, its resource fork, then each attribute fork, with room made
// where other files are in the way.
#include "engine/engines/QVAdvancedDefragEngine.h"

#include "JTApp/JTException.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

namespace {

uint32_t freeRunAt(tree_bitmap *freeSet, uint64_t block, uint32_t totalBlocks) {
    return block < totalBlocks ? tb_set_run_length(freeSet, uint32_t(block)) : 0;
}

// A file that must not be split (the scratch file) or obstacles left in
// place: the error of making room tells which.
bool isObstacle(const std::optional<JTError> &error) {
    return error && error->domain() == QLatin1String(kQVDEErrorDomain) &&
           (error->code() == QVDEErrorImmovableFileInTheWay ||
            error->code() == QVDEErrorBadBlockInTheWay);
}

bool isNoFreeSpace(const std::optional<JTError> &error) {
    return error && error->domain() == QLatin1String(kQVDCErrorDomain) &&
           error->code() == QVDCErrorInsufficientFreeSpace;
}

// Metadata that did not reach the disk (a record or a safe point).
bool isWriteFailure(const std::optional<JTError> &error) {
    return error && error->domain() == QLatin1String(kQVDCErrorDomain) &&
           error->code() == QVDCErrorIO;
}

} // namespace

void QVAdvancedDefragEngine::updateProgress(uint32_t units) {
    progressDone_ += units;
    if (progressDone_ < progressNextReport_) return;
    if (progressTotal_)
        diskController()->defragProgress(double(progressDone_) * 100.0 / double(progressTotal_));
    progressNextReport_ = progressTotal_ / 100 + progressDone_;
}

bool QVAdvancedDefragEngine::synchroniseWithDisk() {
    movesSinceSafePoint_ = 0;
    bytesSinceSafePoint_ = 0;
    // Nothing more is written after a safe point that failed.
    return QVDefragEngine::synchroniseWithDisk() && mergeForksWaitingForSafePoint();
}

bool QVAdvancedDefragEngine::mergeForksWaitingForSafePoint() {
    // Taken out first: a merge makes no safe point, but nothing is merged
    // twice should one come.
    std::vector<std::pair<uint32_t, int>> forks;
    forks.swap(forksToMerge_);
    for (const auto &[cnid, fork] : forks) {
        HFSFile *file = fileForCNID(cnid);
        const bool merged = file && collapseExtentsForFileFork(file, fork);
        if (file) hfs_close(file);
        if (!merged) {
            if (!file)
                diskController()->setFailureError(
                    diskController()->errorFromHFSErrorWithFileID(cnid));
            // The run stops with this failure before its next move.
            mergeFailed_ = true;
            return false;
        }
    }
    return true;
}

bool QVAdvancedDefragEngine::safePointBeforeRoomAt(uint32_t start, uint32_t count) {
    QVDiskController *controller = diskController();
    auto map = controller->extentMap();
    tree_bitmap *freeSet = controller->bitmap();
    const uint32_t total = controller->totalBlocks();
    if (!map || !freeSet) return true;
    const uint64_t end = std::min<uint64_t>(uint64_t(start) + count, total);
    for (uint64_t b = start; b < end;) {
        b += freeRunAt(freeSet, b, total);
        if (b >= end) return true;
        const std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(uint32_t(b));
        if (!entry || entry->blockCount() == 0) return safePointOrFail();
        b = uint64_t(entry->startBlock()) + entry->blockCount();
    }
    return true;
}

bool QVAdvancedDefragEngine::makeRoomForFilesFrom(uint32_t first,
                                                  const std::vector<uint32_t> &files) {
    QVDiskController *controller = diskController();
    auto map = controller->extentMap();
    tree_bitmap *freeSet = controller->bitmap();
    auto classes = controller->classifier();
    const uint32_t total = controller->totalBlocks();
    const size_t count = std::min(files.size(), layoutBlocks_.size());
    if (!map || !freeSet || first >= count) return true;
    const uint64_t start = targetBlock_;
    // Inside a room made already, while the layout goes as planned there.
    if (first < roomFilesEnd_ && first >= roomFirst_ &&
        start == roomStart_ + (layoutBefore_[first] - layoutBefore_[roomFirst_]))
        return true;
    roomFilesEnd_ = 0;
    if (freeRunAt(freeSet, start, total) >= layoutBlocks_[first]) return true;
    uint64_t end = start;
    uint32_t last = first;
    while (last < count && last - first < kFilesPerRoom &&
           end - start + layoutBlocks_[last] <= kRoomBlocks && end + layoutBlocks_[last] <= total)
        end += layoutBlocks_[last++];
    if (last - first < 2) return true;
    // The room ends before what must stay in it: a locked file, the zone,
    // and blocks owned by nobody but given back ones (a block that failed a
    // write, or a fault). An extent of its own files already at its place
    // stays, and the room is cleared around it; one away from its place is
    // cleared with the rest and comes back with its file: one extent
    // written twice costs less than a safe point for every file after it.
    const MetadataZone zone = this->zone();
    bool busy = false;
    {
        auto holder = controller->diskVolumeHolder();
        QVHFSVolumeBorrow borrow(holder.get());
        busy = borrow && hfs_busy_block_count(borrow.get()) > 0;
    }
    std::vector<std::pair<uint64_t, uint64_t>> inPlace;
    for (uint64_t b = start; b < end;) {
        if (const uint32_t run = freeRunAt(freeSet, b, total)) {
            b += run;
            continue;
        }
        const std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(uint32_t(b));
        if (!entry && busy && !controller->isFailedBlock(uint32_t(b))) {
            // Given back since the last safe point: free after the room's.
            ++b;
            continue;
        }
        if (!entry || entry->blockCount() == 0) {
            end = b;
            break;
        }
        const uint64_t s = entry->startBlock(), e = s + entry->blockCount();
        const auto at = layoutIndex_.find(entry->fileID());
        const bool own = at != layoutIndex_.end() && at->second >= first && at->second < last;
        // An attribute's place is known only when its file is laid out:
        // inside its file's blocks it stays.
        const uint64_t slot = own ? start + (layoutBefore_[at->second] - layoutBefore_[first]) : 0;
        if (own && (entry->fork() == 2
                        ? s >= slot && e <= slot + layoutBlocks_[at->second]
                        : s == slot + (entry->fork() == 1 ? layoutDataBlocks_[at->second] : 0) +
                                   entry->fileBlock())) {
            inPlace.push_back({s, e});
            b = e;
            continue;
        }
        const QVClassificationClass *cls =
            classes ? classes->classFromID(entry->category()) : nullptr;
        if ((cls && cls->positionsAreLocked()) || (s < zone.end() && e > zone.Z)) {
            end = std::max(start, s);
            break;
        }
        b = e;
    }
    uint64_t fits = start;
    uint32_t whole = first;
    while (whole < last && fits + layoutBlocks_[whole] <= end) fits += layoutBlocks_[whole++];
    if (whole - first < 2) return true;
    const uint32_t length = uint32_t(fits - start);
    // Extents of later files go straight to their places past the room;
    // the rest goes aside, and the room's one safe point frees it all,
    // with the blocks given back before that lie in the room.
    HFSFile *file = fileForCNID(files[first]);
    if (!file) return true;
    FileCloser closer{file};
    if (!sendAheadExtentsInTheWay(file, length, 0, HFSPlusExtentDescriptor{0, 0})) return false;
    // The stretches between the extents in place are cleared to outside
    // the room, and share its one safe point.
    const tb_range room = tb_range_make(uint32_t(start), length);
    inPlace.push_back({fits, fits});
    std::optional<JTError> error;
    bool moved = false;
    uint64_t from = start;
    for (const auto &[s, e] : inPlace) {
        const uint64_t to = std::min(s, fits);
        if (to > from) {
            moved = moved ||
                    tb_count_set_bits(
                        freeSet, tb_range_make(uint32_t(from), uint32_t(to - from))) != to - from;
            if (!clearSpaceLeavingBlocksBusy(uint32_t(to - from), uint32_t(from), 1, &room, &error))
                break;
        }
        from = std::max(from, e);
        if (from >= fits) break;
    }
    if (isWriteFailure(error)) {
        controller->setFailureError(error);
        return false;
    }
    // What was cleared (before a failure too) is free once durable; each
    // file makes what room is still missing.
    if (moved && !safePointOrFail(hfs_file_cnid(file))) return false;
    roomFirst_ = first;
    roomFilesEnd_ = whole;
    roomStart_ = start;
    return true;
}

bool QVAdvancedDefragEngine::findAtLeastBlocksOfFreeSpaceStartingAtBlockStoringResultIn(
    uint32_t count, uint32_t start, uint32_t *result) {
    QVDiskController *controller = diskController();
    tree_bitmap *freeSet = controller->bitmap();
    auto map = controller->extentMap();
    auto classes = controller->classifier();
    const uint32_t total = controller->totalBlocks();
    *result = start;
    if (!freeSet || !map) return false;
    uint32_t free = freeRunAt(freeSet, start, total);
    if (free >= count) return true;
    const MetadataZone zone = this->zone();
    const uint64_t zoneStart = zone.Z, zoneEnd = zone.end();
    bool synced = false;
    uint64_t cursor = uint64_t(start) + free;
    uint64_t needed = count - free;
    while (needed > 0 && !controller->shouldAbort()) {
        if (cursor >= total) {
            controller->setFailureInfo(defragmentFailure(QStringLiteral(
                "Insufficient movable free space on disk for optimization. Try using the Compact "
                "algorithm on the disk first, or if this fails, then remove some files to make "
                "more space.")));
            return false;
        }
        std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(uint32_t(cursor));
        if (!entry && controller->isFailedBlock(uint32_t(cursor))) {
            // A block that failed a write: the room starts after it.
            *result = uint32_t(cursor + 1);
            cursor += 1;
            needed = count;
            free = freeRunAt(freeSet, cursor, total);
            cursor += free;
            needed = free >= needed ? 0 : needed - free;
            continue;
        }
        if (!entry && !synced) {
            // Blocks given back since the last safe point are busy and
            // owned by nobody until it: make one and look again.
            synced = true;
            if (!safePointOrFail()) return false;
            free = freeRunAt(freeSet, cursor, total);
            if (free > 0) {
                cursor += free;
                needed = free >= needed ? 0 : needed - free;
                continue;
            }
        }
        if (!entry) {
            controller->setFailureError(controller->volumeInconsistentError());
            return false;
        }
        const uint64_t s = entry->startBlock(), end = s + entry->blockCount();
        const QVClassificationClass *cls =
            classes ? classes->classFromID(entry->category()) : nullptr;
        const bool movable =
            (s >= zoneEnd || end < zoneStart) && !(cls && cls->positionsAreLocked());
        if (movable) {
            // The cursor may stand inside the entry: only its rest counts.
            const uint64_t rest = end - cursor;
            cursor = end;
            needed = rest >= needed ? 0 : needed - rest;
        } else {
            *result = uint32_t(end);
            cursor = end;
            needed = count;
        }
        if (needed > 0) {
            free = freeRunAt(freeSet, cursor, total);
            cursor += free;
            needed = free >= needed ? 0 : needed - free;
        }
    }
    return true;
}

bool QVAdvancedDefragEngine::makeRoomAtTarget(uint32_t start, uint32_t count, bool *leftInPlace,
                                              std::optional<JTError> *error) {
    QVDiskController *controller = diskController();
    *leftInPlace = false;
    // An extent that already covers the end of the room only needs the
    // blocks before it; making room over it would move it away and back.
    uint32_t length = count;
    if (start > targetBlock_ && start < uint64_t(targetBlock_) + count)
        length = start - targetBlock_;
    hfs_error_clear();
    if (makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(length, targetBlock_, 0, 0,
                                                                   error))
        return true;
    // The library cannot open or move this kind of file (legacy HFS user
    // files): the one in the way stays, like an immovable file.
    bool unsupported = hfs_error_first_code() == HFS_ERR_NOT_SUPPORTED;
    bool heldBusy = false;
    {
        auto holder = controller->diskVolumeHolder();
        QVHFSVolumeBorrow borrow(holder.get());
        heldBusy = borrow && hfs_busy_block_count(borrow.get()) > 0;
    }
    // What was cleared before the failure is free once durable.
    if (!safePointOrFail()) return false;
    // Blocks that moves since the last safe point gave back were busy and
    // could not take what had to move aside; now free, they may. With none
    // held, a second search would fail the same way.
    if (heldBusy && isNoFreeSpace(*error)) {
        error->reset();
        hfs_error_clear();
        if (makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(length, targetBlock_, 0, 0,
                                                                       error))
            return true;
        unsupported = hfs_error_first_code() == HFS_ERR_NOT_SUPPORTED;
        if (!safePointOrFail()) return false;
    }
    if (isObstacle(*error)) {
        // Left where it is; the layout goes on behind the obstacle.
        targetBlock_ = (*error)->userInfo().value(QStringLiteral("extentEnd")).toUInt();
        *leftInPlace = true;
        return true;
    }
    if (unsupported) {
        // Everything before it in the room was moved away or free, so it
        // is the first extent the map still holds there.
        auto map = controller->extentMap();
        auto it = map ? map->inOrderIteratorFromBlock(targetBlock_) : nullptr;
        if (it && it->entry() && it->startBlock() < uint64_t(targetBlock_) + length) {
            targetBlock_ = it->startBlock() + it->blockCount();
            *leftInPlace = true;
            return true;
        }
    }
    if (isNoFreeSpace(*error)) return true;
    controller->setFailureError(*error);
    return false;
}

namespace {

// The extents to send ahead before room is made at the target, each straight
// to the place where it will be laid out. Clearing a place sends ahead the
// extents standing there, after clearing their own places the same way; an
// extent moves one level after the last move that clears its place, since
// those blocks are free only once durable. Where clearing comes back to a
// place still being cleared further up (extents trading places in a cycle),
// goes deeper than kDepth levels or meets what cannot go ahead, the extent
// goes aside instead, at level 0, and on to its place once the plan is done
// if its place is free by then: one extent of a cycle is written twice, and
// the rest of the chain still goes once.
class AheadPlan {
  public:
    struct Move {
        uint32_t fileID;
        int fork;
        uint32_t from, count;
        uint64_t place;
        int level;
        bool aside;
    };
    // placeOf: where an extent will be laid out, none for an extent that
    // is not sent ahead. `self`: the extent being placed, moved after the
    // plan and never planned.
    // givenBack: whether blocks given back before the plan are still busy.
    AheadPlan(QVHFSExtentMap *map, tree_bitmap *freeSet, uint32_t totalBlocks,
              std::function<std::optional<uint64_t>(const QVHFSExtentMapObject &)> placeOf,
              uint32_t selfStart, uint32_t selfCount, bool givenBack)
        : map_(map), freeSet_(freeSet), total_(totalBlocks), placeOf_(std::move(placeOf)),
          selfStart_(selfStart), selfEnd_(uint64_t(selfStart) + selfCount), givenBack_(givenBack) {}

    // Plans clearing the room {start, count}: what cannot be planned is
    // left to making room.
    void clearRoom(uint64_t start, uint32_t count) {
        const uint64_t end = start + count;
        clearing_.push_back({start, end});
        for (uint64_t b = start; b < end;) {
            if (const Planned *p = plannedAt(b)) {
                b = p->end;
            } else if (b >= selfStart_ && b < selfEnd_) {
                b = selfEnd_;
            } else if (const uint32_t run = tb_set_run_length(freeSet_, uint32_t(b))) {
                b += run;
            } else if (sendAhead(b, 0) < 0) {
                const std::optional<QVHFSExtentMapObject> there =
                    map_->extentMapEntryForBlock(uint32_t(b));
                // Blocks owned by nobody are passed over: given back, they
                // are free after the room's safe point.
                b = there && there->blockCount() != 0
                        ? uint64_t(there->startBlock()) + there->blockCount()
                        : b + 1;
            }
        }
        clearing_.pop_back();
    }
    std::vector<Move> &moves() { return moves_; }

  private:
    // Bounds the work of one room; past it, extents go aside.
    static constexpr size_t kMaxMoves = 4096;
    static constexpr int kDepth = 64;
    static constexpr int kClearing = -1;

    struct Planned {
        uint64_t end;
        int level; // free after this level's safe point; kClearing until known
    };
    const Planned *plannedAt(uint64_t b) const {
        auto it = planned_.upper_bound(uint32_t(b));
        if (it == planned_.begin()) return nullptr;
        --it;
        return b < it->second.end ? &it->second : nullptr;
    }

    // Plans clearing {start, end} but for the blocks {skip, skipEnd}, which
    // the extent going there slides over: the level after which it is
    // free, or -1.
    int clear(uint64_t start, uint64_t end, uint64_t skip, uint64_t skipEnd, int depth) {
        clearing_.push_back({start, end});
        int level = 0;
        for (uint64_t b = start; b < end && level >= 0;) {
            if (b >= skip && b < skipEnd) {
                b = skipEnd;
            } else if (const Planned *p = plannedAt(b)) {
                // Waiting for an extent whose own place waits: a cycle.
                level = p->level == kClearing ? -1 : std::max(level, p->level);
                b = p->end;
            } else if (const uint32_t run = tb_set_run_length(freeSet_, uint32_t(b))) {
                b += run;
            } else if (givenBack_ && !map_->extentMapEntryForBlock(uint32_t(b))) {
                // Given back before the plan: free after its first safe
                // point (a block that failed a write never is, and the
                // move there fails and leaves the extent where it is).
                level = std::max(level, 1);
                ++b;
            } else {
                const int inner = sendAhead(b, depth);
                level = inner < 0 ? -1 : std::max(level, inner);
            }
        }
        clearing_.pop_back();
        return level;
    }

    // Plans sending the extent at block `b` ahead, or aside: the level
    // after which its blocks are free, or -1 when it can be neither.
    int sendAhead(uint64_t b, int depth) {
        const std::optional<QVHFSExtentMapObject> there = map_->extentMapEntryForBlock(uint32_t(b));
        // Blocks given back and not durable yet belong to nobody; the
        // extent being placed moves after the plan; attributes stay.
        if (!there || there->blockCount() == 0 || there->fork() == 2) return -1;
        const uint32_t from = there->startBlock(), count = there->blockCount();
        if (from < selfEnd_ && selfStart_ < uint64_t(from) + count) return -1;
        const std::optional<uint64_t> place = placeOf_(*there);
        if (!place || *place + count > total_) return -1;
        Move m{there->fileID(), there->fork(), from, count, *place, 0, false};
        bool aside = depth >= kDepth || moves_.size() >= kMaxMoves;
        for (const auto &[a, z] : clearing_) aside = aside || (*place < z && a < *place + count);
        planned_[from] = {uint64_t(from) + count, kClearing};
        int level =
            aside ? -1 : clear(*place, *place + count, from, uint64_t(from) + count, depth + 1);
        if (level < 0) {
            m.aside = true;
            level = 0;
        }
        m.level = level;
        moves_.push_back(m);
        planned_[from].level = level + 1;
        return level + 1;
    }

    QVHFSExtentMap *map_;
    tree_bitmap *freeSet_;
    uint32_t total_;
    std::function<std::optional<uint64_t>(const QVHFSExtentMapObject &)> placeOf_;
    uint32_t selfStart_;
    uint64_t selfEnd_;
    bool givenBack_;
    std::vector<Move> moves_;
    std::map<uint32_t, Planned> planned_; // by first block
    std::vector<std::pair<uint64_t, uint64_t>> clearing_;
};

} // namespace

std::optional<uint64_t> QVAdvancedDefragEngine::layoutPlaceOf(const QVHFSExtentMapObject &entry,
                                                              uint64_t fileStart,
                                                              uint64_t roomEnd) const {
    const auto at = layoutIndex_.find(entry.fileID());
    if (at == layoutIndex_.end() || at->second < currentIndex_ || entry.fork() == 2 ||
        entry.startBlock() < layoutZoneEnd_)
        return std::nullopt;
    QVDiskController *controller = diskController();
    auto classes = controller->classifier();
    const QVClassificationClass *cls = classes ? classes->classFromID(entry.category()) : nullptr;
    if (cls && cls->positionsAreLocked()) return std::nullopt;
    const uint32_t j = at->second;
    // Where it lands when nothing else stands in the way: the rest of the
    // file being placed and the files between take their blocks, then its
    // own fork's offset.
    const uint64_t place = fileStart + (layoutBefore_[j] - layoutBefore_[currentIndex_]) +
                           (entry.fork() == 1 ? layoutDataBlocks_[j] : 0) + entry.fileBlock();
    // Only places ahead of the room.
    if (place < roomEnd) return std::nullopt;
    return place;
}

bool QVAdvancedDefragEngine::moveExtentAt(HFSFile *current,
                                          std::unordered_map<uint32_t, HFSFile *> *opened,
                                          uint32_t fileID, int fork, uint32_t from, uint32_t count,
                                          uint32_t place) {
    auto map = diskController()->extentMap();
    const std::optional<QVHFSExtentMapObject> entry =
        map ? map->extentMapEntryForBlock(from) : std::nullopt;
    // An extent that is no longer where it was planned stays.
    if (!entry || entry->fileID() != fileID || entry->fork() != fork ||
        entry->startBlock() != from || entry->blockCount() != count)
        return false;
    // The file being placed moves through its own handle, which must see
    // the change. A file's handle is the library's one for its ID, so
    // keeping it open for the plan's other moves of the file sees them too.
    HFSFile *file = current;
    if (fileID != hfs_file_cnid(current)) {
        HFSFile *&held = (*opened)[fileID];
        if (!held) held = fileForCNID(fileID);
        file = held;
    }
    if (!file) return false;
    std::optional<JTError> error;
    if (moveFileExtentToBlockError(file, *entry, place, &error)) return true;
    // The data went but its record or its source did not follow.
    if (moveFailedAfterCopy()) diskController()->setFailureError(error);
    return false;
}

bool QVAdvancedDefragEngine::sendAheadExtentsInTheWay(HFSFile *current, uint32_t count,
                                                      uint64_t placed,
                                                      const HFSPlusExtentDescriptor &self) {
    QVDiskController *controller = diskController();
    auto map = controller->extentMap();
    tree_bitmap *freeSet = controller->bitmap();
    const uint32_t total = controller->totalBlocks();
    if (!map || !freeSet || currentIndex_ >= layoutBefore_.size() || placed > targetBlock_)
        return true;
    const uint64_t roomEnd = uint64_t(targetBlock_) + count;
    const uint64_t fileStart = uint64_t(targetBlock_) - placed;
    bool givenBack = false;
    {
        auto holder = controller->diskVolumeHolder();
        QVHFSVolumeBorrow borrow(holder.get());
        givenBack = borrow && hfs_busy_block_count(borrow.get()) > 0;
    }
    AheadPlan plan(
        map.get(), freeSet, total,
        [&](const QVHFSExtentMapObject &e) { return layoutPlaceOf(e, fileStart, roomEnd); },
        self.startBlock, self.blockCount, givenBack);
    plan.clearRoom(targetBlock_, count);
    std::vector<AheadPlan::Move> &moves = plan.moves();
    if (moves.empty()) return true;
    std::stable_sort(moves.begin(), moves.end(),
                     [](const auto &a, const auto &b) { return a.level < b.level; });
    // Every place the layout still fills lies below this: extents going
    // aside go elsewhere.
    const uint64_t layoutEnd =
        std::min<uint64_t>(total, fileStart + layoutBefore_.back() + layoutBlocks_.back() -
                                      layoutBefore_[currentIndex_]);
    const tb_range keep = tb_range_make(targetBlock_, uint32_t(layoutEnd - targetBlock_));
    std::vector<std::pair<const AheadPlan::Move *, uint32_t>> aside; // and where it went
    std::unordered_map<uint32_t, HFSFile *> opened;
    struct Closer {
        std::unordered_map<uint32_t, HFSFile *> &files;
        ~Closer() {
            for (const auto &[id, file] : files)
                if (file) hfs_close(file);
        }
    } closer{opened};
    // Blocks given back before the plan count as given back by a level
    // before the first.
    bool moved = givenBack;
    int durable = 0; // the first level whose places are free now
    for (size_t i = 0; i < moves.size() && !controller->shouldAbort(); ++i) {
        const AheadPlan::Move &m = moves[i];
        if (m.level > durable) {
            // The levels before gave these places back: free once durable.
            if (moved && !safePointOrFail()) return false;
            moved = false;
            durable = m.level;
        }
        // Whatever waited for the place of an extent that did not move
        // finds the place taken and stays too.
        uint32_t to = uint32_t(m.place);
        if (m.aside) {
            const tb_range run = tb_find_run(freeSet, m.count, 1, &keep);
            if (tb_range_length(run) < m.count) continue;
            to = tb_range_start(run) + tb_range_length(run) - m.count;
        }
        if (!moveExtentAt(current, &opened, m.fileID, m.fork, m.from, m.count, to)) {
            if (moveFailedAfterCopy()) return false;
            continue;
        }
        moved = true;
        if (m.aside) aside.push_back({&m, to});
    }
    if (aside.empty() || controller->shouldAbort()) return true;
    // What went aside goes on to its place where the plan cleared it.
    if (moved && !safePointOrFail()) return false;
    for (const auto &[m, at] : aside) {
        if (controller->shouldAbort()) break;
        if (freeRunAt(freeSet, m->place, total) >= m->count &&
            !moveExtentAt(current, &opened, m->fileID, m->fork, at, m->count, uint32_t(m->place)) &&
            moveFailedAfterCopy())
            return false;
    }
    // The blocks the last moves gave back stay busy: making room, which
    // comes next, passes over them and ends on the safe point that frees
    // them.
    return true;
}

bool QVAdvancedDefragEngine::processFileWithID(uint32_t cnid) {
    if (mergeFailed_) return false;
    const uint32_t fileStart = targetBlock_;
    if (HFSFile *file = fileForCNID(cnid)) {
        if (!processForkForFile(0, file)) {
            hfs_close(file);
            return false;
        }
        const bool ok = processForkForFile(1, file);
        hfs_close(file);
        if (!ok || !retreatOverBlocksGivenBack(fileStart)) return false;
    }
    if (!processAttributesForFileWithID(cnid)) return false;
    updateProgress(10);
    return true;
}

bool QVAdvancedDefragEngine::retreatOverBlocksGivenBack(uint32_t fileStart) {
    QVDiskController *controller = diskController();
    auto map = controller->extentMap();
    tree_bitmap *freeSet = controller->bitmap();
    if (targetBlock_ <= fileStart || !map || !freeSet ||
        map->extentMapEntryForBlock(targetBlock_ - 1))
        return true;
    // Free once the change is durable.
    if (!safePointOrFail()) return false;
    uint32_t block = targetBlock_;
    while (block > fileStart && tb_set_run_length(freeSet, block - 1) > 0 &&
           !map->extentMapEntryForBlock(block - 1))
        --block;
    targetBlock_ = block;
    return true;
}

bool QVAdvancedDefragEngine::hotDataForkInZone(HFSFile *file, uint64_t zoneStart,
                                               uint64_t zoneEnd) {
    HFSVolume *volume = hfs_file_volume(file);
    if (!volume || !hfs_volume_btree(volume, HFS_BTREE_HOT_FILES)) return false;
    const HFSPlusForkData *data = hfs_file_fork(file, 0);
    const uint32_t blocks = data ? data->totalBlocks : 0;
    for (uint32_t x = 0; x < blocks;) {
        HFSPlusExtentDescriptor e;
        uint32_t offset = 0;
        if (hfs_extent_for_block(file, 0, x, &e, &offset) != 0 || e.blockCount <= offset)
            return false;
        if (e.startBlock < zoneStart || uint64_t(e.startBlock) + e.blockCount > zoneEnd)
            return false;
        x += e.blockCount - offset;
    }
    uint32_t temperature = 0;
    return hfs_hotfile_get_temperature(volume, hfs_file_cnid(file), false, &temperature) == 0;
}

uint32_t QVAdvancedDefragEngine::roomForExtentsFrom(HFSFile *file, int fork, uint32_t fileBlock,
                                                    const HFSPlusExtentDescriptor &extent) {
    const uint64_t target = targetBlock_;
    const HFSPlusForkData *forkData = hfs_file_fork(file, fork);
    const uint64_t blocks = forkData ? forkData->totalBlocks : 0;
    const uint32_t total = diskController()->totalBlocks();
    tree_bitmap *freeSet = diskController()->bitmap();
    // An extent inside its own room would be cleared away and brought back:
    // the room ends before the first of them that lies past the target.
    uint64_t firstPast = UINT64_MAX;
    auto take = [&](const HFSPlusExtentDescriptor &e) {
        if (uint64_t(e.startBlock) + e.blockCount > target)
            firstPast = std::min<uint64_t>(firstPast, e.startBlock);
    };
    uint64_t room = extent.blockCount;
    take(extent);
    // Room already made (free, or cleared with the extents before) needs
    // no more.
    if (firstPast < target + room || !freeSet ||
        freeRunAt(freeSet, target, total) >= extent.blockCount)
        return extent.blockCount;
    for (uint64_t next = uint64_t(fileBlock) + extent.blockCount; next < blocks;) {
        HFSPlusExtentDescriptor e;
        uint32_t offset = 0;
        if (hfs_extent_for_block(file, fork, uint32_t(next), &e, &offset) != 0 || offset != 0)
            break;
        const uint64_t end = target + room + e.blockCount;
        if (room + e.blockCount > kRoomBlocks || end > total) break;
        take(e);
        if (firstPast < end) break;
        room += e.blockCount;
        next += e.blockCount;
    }
    return uint32_t(room);
}

bool QVAdvancedDefragEngine::processForkForFile(int fork, HFSFile *file) {
    QVDiskController *controller = diskController();
    auto map = controller->extentMap();
    tree_bitmap *freeSet = controller->bitmap();
    const uint32_t total = controller->totalBlocks();
    const uint32_t cnid = hfs_file_cnid(file);
    const HFSPlusForkData *forkData = hfs_file_fork(file, fork);
    const uint32_t blocks = forkData ? forkData->totalBlocks : 0;
    const MetadataZone zone = this->zone();
    const uint64_t zoneStart = zone.Z, zoneEnd = zone.end();
    // The catalog and attributes files keep what they have inside the zone.
    const bool inZoneFile = cnid == 4 || cnid == 8;

    // A hot file's data fork that lies wholly in the zone, where the
    // metadata engine keeps the hot files, stays there: the file is listed
    // for what lies outside the zone (its resource fork), and moving the
    // hot data out would only have it brought back by the next metadata run.
    if (fork == 0 && blocks != 0 && zone.L != 0 && hotDataForkInZone(file, zoneStart, zoneEnd)) {
        updateProgress(blocks);
        return true;
    }
    if (!findAtLeastBlocksOfFreeSpaceStartingAtBlockStoringResultIn(blocks, targetBlock_,
                                                                    &targetBlock_))
        return false;
    // Counts as moved: a merge at the end catches what earlier runs left.
    uint32_t movesSinceMerge = 1;
    uint64_t fileBlock = 0;
    while (fileBlock < blocks) {
        // A merge that failed at a safe point stops the run.
        if (mergeFailed_) return false;
        HFSPlusExtentDescriptor extent;
        uint32_t offset = 0;
        if (hfs_extent_for_block(file, fork, uint32_t(fileBlock), &extent, &offset) != 0) {
            controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
            return false;
        }
        uint32_t step = 0;
        const uint64_t s = extent.startBlock, end = s + extent.blockCount;
        if (inZoneFile && zoneStart < end && s < zoneEnd) {
            step = extent.blockCount - offset;
            updateProgress(step);
            fileBlock += step;
            continue;
        }
        if (offset != 0) {
            // Merged with what was placed before: the file block lies
            // inside the extent, exactly at the target.
            JT_ASSERT(s + offset == targetBlock_,
                      QStringLiteral("targetBlock (%1) != e.startBlock (%2) + offset (%3)!")
                          .arg(targetBlock_)
                          .arg(extent.startBlock)
                          .arg(offset));
            step = extent.blockCount - offset;
        } else if (extent.startBlock == targetBlock_) {
            step = extent.blockCount;
        } else {
            std::optional<QVHFSExtentMapObject> entry =
                extentMapEntryMatchingExtent(file, uint32_t(fileBlock), extent);
            if (!entry) return false;
            controller->notifyDelegateOfDefragAt(targetBlock_);
            const uint32_t room = roomForExtentsFrom(file, fork, uint32_t(fileBlock), extent);
            if (!safePointBeforeRoomAt(targetBlock_, room)) return false;
            const HFSPlusForkData *dataFork = hfs_file_fork(file, 0);
            if (!sendAheadExtentsInTheWay(
                    file, room,
                    (fork == 1 && dataFork ? uint64_t(dataFork->totalBlocks) : 0) + fileBlock,
                    extent))
                return false;
            if (room > extent.blockCount) {
                // One room, and one safe point, for the extents that follow
                // too; failing that, room is made for this extent alone.
                std::optional<JTError> batchError;
                if (!makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(
                        room, targetBlock_, 0, 0, &batchError)) {
                    // A write that failed ends the run; anything else is
                    // left to making room for this extent alone.
                    if (isWriteFailure(batchError)) {
                        controller->setFailureError(batchError);
                        return false;
                    }
                    if (!safePointOrFail(cnid)) return false;
                }
            }
            std::optional<JTError> roomError;
            bool leftInPlace = false;
            if (!makeRoomAtTarget(extent.startBlock, extent.blockCount, &leftInPlace, &roomError))
                return false;
            if (leftInPlace) {
                step = extent.blockCount;
            } else {
                // Making room may have moved the extent itself out of it.
                if (hfs_extent_for_block(file, fork, uint32_t(fileBlock), &extent, &offset) != 0) {
                    controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
                    return false;
                }
                entry = map->extentMapEntryForBlock(extent.startBlock);
                if (!entry || entry->startBlock() != extent.startBlock) {
                    controller->setFailureError(controller->volumeInconsistentError());
                    return false;
                }
                // Our own extent's blocks past the target count as room
                // when the extent can pass through free space on its way
                // there; otherwise only its head moves, into the free part,
                // and the rest follows once that move is durable.
                uint32_t free = freeRunAt(freeSet, targetBlock_, total);
                if (extent.startBlock > targetBlock_ &&
                    uint64_t(targetBlock_) + free == extent.startBlock &&
                    (free >= extent.blockCount ||
                     overlappingMoveFinds(extent.startBlock, extent.blockCount, targetBlock_)))
                    free += extent.blockCount;
                if (free == 0) {
                    controller->setFailureError(roomError);
                    return false;
                }
                if (free < entry->blockCount()) {
                    if (cnid == controller->idOfScratchFile()) {
                        controller->setFailureError(controller->insufficientFreeSpaceError());
                        return false;
                    }
                    uint32_t split = 0;
                    if (hfs_split_extent(file, fork, uint32_t(fileBlock + free), &split) != 0) {
                        controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
                        return false;
                    }
                    if (split == 0 || split == fileBlock) {
                        controller->setFailureError(controller->insufficientFreeSpaceError());
                        return false;
                    }
                    entry = map->extentMapEntryForBlock(entry->startBlock());
                    const uint32_t head = entry ? entry->blockCount() : 0;
                    if (head != split - fileBlock) {
                        controller->setFailureInfo(defragmentFailure(
                            QStringLiteral("Inconsistency detected between extent map and "
                                           "filesystem.  Please check your disk for errors. "
                                           "(Block count %1 != %2, CNID %3)")
                                .arg(head)
                                .arg(split - fileBlock)
                                .arg(cnid)));
                        return false;
                    }
                }
                if (controller->shouldAbort()) break;
                controller->notifyDelegateOfDefragAt(targetBlock_);
                std::optional<JTError> moveError;
                if (!moveFileExtentToBlockError(file, *entry, targetBlock_, &moveError)) {
                    controller->setFailureError(moveError);
                    return false;
                }
                ++movesSinceMerge;
                step = entry->blockCount();
                // A record that did not reach the disk ends the job here.
                if (hfs_flush_file_metadata(file) < 0) {
                    controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
                    return false;
                }
                bytesSinceSafePoint_ += uint64_t(step) * hfs_block_size(hfs_file_volume(file));
                const bool safePoint = ++movesSinceSafePoint_ >= kMovesPerSafePoint ||
                                       bytesSinceSafePoint_ >= kBytesPerSafePoint;
                if (safePoint && !safePointOrFail(cnid)) return false;
                // A merge is a journal transaction of its own, and one more
                // for the moves still in memory: right after a safe point it
                // is only the one.
                if ((safePoint && movesSinceMerge >= kMovesPerMerge / 4) ||
                    movesSinceMerge >= kMovesPerMerge) {
                    if (!collapseExtentsForFileFork(file, fork)) return false;
                    movesSinceMerge = 0;
                }
            }
        }
        fileBlock += step;
        targetBlock_ += step;
        updateProgress(step);
    }
    if (movesSinceMerge > 1 && hfs_busy_block_count(hfs_file_volume(file)) > 0) {
        forksToMerge_.push_back({cnid, fork});
        return !mergeFailed_;
    }
    if (movesSinceMerge > 0 && !collapseExtentsForFileFork(file, fork)) return false;
    return !mergeFailed_;
}

bool QVAdvancedDefragEngine::processAttributeOfFileWithIDOfLengthWithExtents(
    const QString &attributeName, uint32_t cnid, uint32_t length,
    const std::vector<QVHFSExtentMapObject> &extents) {
    QVDiskController *controller = diskController();
    tree_bitmap *freeSet = controller->bitmap();
    const uint32_t total = controller->totalBlocks();
    if (!findAtLeastBlocksOfFreeSpaceStartingAtBlockStoringResultIn(length, targetBlock_,
                                                                    &targetBlock_)) {
        // The search records its own failures (a failed safe point too).
        if (!controller->failureError())
            controller->setFailureError(controller->insufficientFreeSpaceError());
        return false;
    }
    uint64_t done = 0;
    for (const QVHFSExtentMapObject &extent : extents) {
        if (done >= length) break;
        const uint32_t count = extent.blockCount();
        controller->notifyDelegateOfDefragAt(targetBlock_);
        // An extent already at the target stays.
        if (extent.startBlock() != targetBlock_) {
            if (!safePointBeforeRoomAt(targetBlock_, count)) return false;
            std::optional<JTError> roomError;
            bool leftInPlace = false;
            if (!makeRoomAtTarget(extent.startBlock(), count, &leftInPlace, &roomError))
                return false;
            if (!leftInPlace) {
                uint32_t free = freeRunAt(freeSet, targetBlock_, total);
                if (extent.startBlock() > targetBlock_ &&
                    uint64_t(targetBlock_) + free == extent.startBlock())
                    free += count;
                if (free < count) {
                    controller->setFailureError(controller->insufficientFreeSpaceError());
                    return false;
                }
                controller->notifyDelegateOfDefragAt(targetBlock_);
                std::optional<JTError> moveError;
                if (!moveAttributeOfFileWithIDExtentToBlockError(attributeName, cnid, extent,
                                                                 targetBlock_, &moveError)) {
                    controller->setFailureError(moveError);
                    return false;
                }
                ++movesSinceSafePoint_;
            }
        }
        targetBlock_ += count;
        done += count;
    }
    return true;
}
