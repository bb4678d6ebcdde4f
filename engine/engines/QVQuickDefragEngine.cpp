#include "engine/engines/QVQuickDefragEngine.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace {

// A safe point costs a few device syncs (the copies', the trees', the two
// headers'), milliseconds each, while the moves between two share the
// copies' one; a move of a few KiB read cold costs a fraction of one. One
// safe point for this many moves, or this many bytes moved, keeps them to a
// few percent of the run, and a power cut costs at most these moves' work
// (never a byte).
constexpr uint32_t kQuickMovesPerSafePoint = 512;
constexpr uint64_t kQuickBytesPerSafePoint = 64ull << 20;

} // namespace

uint32_t QVQuickDefragEngine::bestFitAfterZone(uint32_t blocks, uint32_t *found) {
    QVDiskController *controller = diskController();
    const uint64_t from = metadataZone().end();
    const uint32_t total = controller->totalBlocks();
    tree_bitmap *freeSet = controller->bitmap();
    *found = 0;
    if (!freeSet || from >= total || blocks == 0) return 0;
    // Exact length first, else the shortest longer run, never a shorter one.
    const tb_range run = tb_find_best_fit(
        freeSet, blocks, tb_range_make(uint32_t(from), total - uint32_t(from)), false);
    if (tb_range_length(run) < blocks) return 0;
    *found = uint32_t(tb_range_length(run));
    return uint32_t(tb_range_start(run));
}

QString QVQuickDefragEngine::firstPathOf(uint32_t cnid) {
    QVCatalogObjectRef object = catalogObjectOf(cnid);
    return object ? object->firstPath() : QString();
}

namespace {

// The IDs listed so far: a bit per ID, grown as IDs come (a walk of a
// million extents asks for most of them twice), and a hash set for IDs past
// what a sound catalog holds, which a damaged one may name.
class ListedSet {
  public:
    explicit ListedSet(uint32_t expected) : bits_((size_t(expected) + 63) / 64) {}
    // Adds the ID; false when it was there already.
    bool insert(uint32_t id) {
        if (id < kDenseLimit) {
            uint64_t &word = wordFor(id);
            const uint64_t bit = uint64_t(1) << (id % 64);
            if (word & bit) return false;
            word |= bit;
            return true;
        }
        return beyond_.insert(id).second;
    }
    bool contains(uint32_t id) const {
        if (id < kDenseLimit) return id / 64 < bits_.size() && (bits_[id / 64] >> (id % 64) & 1);
        return beyond_.count(id) != 0;
    }

  private:
    static constexpr uint32_t kDenseLimit = 1u << 26;
    uint64_t &wordFor(uint32_t id) {
        if (id / 64 >= bits_.size()) bits_.resize(std::max<size_t>(id / 64 + 1, bits_.size() * 2));
        return bits_[id / 64];
    }
    std::vector<uint64_t> bits_;
    std::unordered_set<uint32_t> beyond_;
};

} // namespace

std::vector<uint32_t> QVQuickDefragEngine::fragmentedFiles() {
    QVDiskController *controller = diskController();
    std::vector<uint32_t> list;
    auto map = controller->extentMap();
    auto classifier = controller->classifier();
    if (!map) return list;
    const MetadataZone zone = metadataZone();
    const uint64_t Z = zone.Z, end = zone.end();
    uint32_t nextID = 0;
    {
        auto holder = controller->diskVolumeHolder();
        QVHFSVolumeBorrow volume(holder.get());
        if (volume) nextID = hfs_get_volume_info(volume.get())->nextCatalogID;
    }
    ListedSet listed(std::min<uint32_t>(nextID, 1u << 26));
    const double T = map->totalExtents();
    uint64_t e = 0;
    double q = 0;
    // The next count at which e / T has grown by a tenth since q: compared
    // as a count, so that no extent pays a division.
    uint64_t nextReport = 0;
    auto reportAt = [&] {
        uint64_t n = uint64_t(std::ceil((q + 0.1) * T));
        while (n > 0 && double(n - 1) / T - q >= 0.1) --n;
        while (double(n) / T - q < 0.1) ++n;
        return n;
    };
    if (T > 0) nextReport = reportAt();
    auto it = map->inOrderIterator();
    while (it && !controller->shouldAbort() && it->moveToNext()) {
        const uint64_t S = it->startBlock(), K = it->blockCount();
        // An extent that starts in the zone or reaches into it stays out of
        // the count.
        if ((Z <= S && S < end) || (S < Z && S + K > Z)) continue;
        const uint32_t F = it->fileID();
        // An extent after the first of its fork: the fork is fragmented.
        if (F >= 16 && it->fileBlock() != 0 && !listed.contains(F)) {
            QVClassificationClass *cls =
                classifier ? classifier->classFromID(it->category()) : nullptr;
            if (!cls || !(cls->positionsAreLocked() || cls->isSpecialFile())) {
                listed.insert(F);
                list.push_back(F);
            }
        }
        if (++e == nextReport) {
            q = double(e) / T;
            controller->defragProgress(100.0 * q);
            nextReport = reportAt();
        }
    }
    return list;
}

bool QVQuickDefragEngine::run() {
    QVDiskController *controller = diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    controller->defragOperationText(QStringLiteral("Analyzing"));
    controller->defragProgress(0);
    // After an abort the loop stops at once.
    return defragmentFilesByID(fragmentedFiles());
}

bool QVQuickDefragEngine::safePointForPendingMoves(uint32_t cnid) {
    if (movesSinceSafePoint_ == 0) return true;
    movesSinceSafePoint_ = 0;
    bytesSinceSafePoint_ = 0;
    // The moves' records become durable; only then are their sources free.
    if (synchroniseWithDisk()) return true;
    QVDiskController *controller = diskController();
    controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
    return false;
}

bool QVQuickDefragEngine::safePointAfterMove(uint32_t cnid, uint64_t bytes) {
    bytesSinceSafePoint_ += bytes;
    return (++movesSinceSafePoint_ < kQuickMovesPerSafePoint &&
            bytesSinceSafePoint_ < kQuickBytesPerSafePoint) ||
           safePointForPendingMoves(cnid);
}

uint32_t QVQuickDefragEngine::bestFitAfterSafePoint(uint32_t blocks, uint32_t cnid, uint32_t *found,
                                                    bool *failed) {
    *failed = false;
    uint32_t start = bestFitAfterZone(blocks, found);
    if (*found >= blocks || movesSinceSafePoint_ == 0) return start;
    // What the moves since the last safe point gave back is not free yet:
    // with it free a run may be long enough.
    if (!safePointForPendingMoves(cnid)) {
        *failed = true;
        return 0;
    }
    return bestFitAfterZone(blocks, found);
}

template <class Items, class Each>
bool QVQuickDefragEngine::fileLoop(const Items &items, Each each) {
    QVDiskController *controller = diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    movesSinceSafePoint_ = 0;
    bytesSinceSafePoint_ = 0;
    controller->defragOperationText(QStringLiteral("Defragmenting"));
    controller->defragProgress(0);
    const double n = double(items.size());
    double q = 0;
    uint64_t d = 0;
    for (const auto &item : items) {
        if (controller->shouldAbort()) break;
        const double p = 100.0 * double(d) / n;
        if (p - q >= 0.1) {
            controller->defragProgress(p);
            q = p;
        }
        if (!each(item)) {
            // The failure stays the job's; the volume's close makes the
            // moves before it durable.
            movesSinceSafePoint_ = 0;
            return false;
        }
        ++d;
    }
    // The last moves' safe point, after an abort too.
    return safePointForPendingMoves(0);
}

bool QVQuickDefragEngine::processCatalogObject(const QVCatalogObjectRef &object) {
    // Only files: ordinary records and file hard-link inodes, not the
    // journal's two files, not folders (their attributes are not asked for).
    if (!object || object->isFolder()) return true;
    const int kind = object->kind();
    if (kind != QVCatalogObjectKindRecord && kind != QVCatalogObjectKindFileLinkInode) return true;
    if (object->isJournal() || object->isJournalInfoBlock()) return true;
    return processFileWithID(object->cnid());
}

bool QVQuickDefragEngine::defragmentFilesByID(const std::vector<uint32_t> &cnids) {
    auto holder = diskController()->diskVolumeHolder();
    auto catalog = holder ? holder->catalog() : nullptr;
    return fileLoop(cnids, [&](uint32_t cnid) {
        if (cnid == 0) {
            JTLog("Found file ID 0 in list of fragmented files.\n");
            return true;
        }
        return processCatalogObject(catalog ? catalog->catalogObjectForCNID(cnid) : nullptr);
    });
}

bool QVQuickDefragEngine::defragmentFiles(const std::vector<QVCatalogObjectRef> &files) {
    return fileLoop(files,
                    [&](const QVCatalogObjectRef &object) { return processCatalogObject(object); });
}

bool QVQuickDefragEngine::processFileWithID(uint32_t cnid) {
    if (HFSFile *opened = fileForCNID(cnid)) {
        FileCloser closer{opened};
        if (!processForkForFile(HFSDataFork, opened)) return false;
        if (!processForkForFile(HFSRsrcFork, opened)) return false;
    }
    return processAttributesForFileWithID(cnid);
}

bool QVQuickDefragEngine::processForkForFile(int fork, HFSFile *file) {
    QVDiskController *controller = diskController();
    const HFSPlusForkData *data = hfs_file_fork(file, fork);
    if (!data) return true;
    const uint32_t b = data->totalBlocks;
    // A fork whose first extent holds it all (an empty one too) is whole.
    if (data->extents[0].blockCount >= b) return true;
    const uint32_t cnid = hfs_file_cnid(file);
    uint32_t found = 0;
    bool failed = false;
    uint32_t target = bestFitAfterSafePoint(b, cnid, &found, &failed);
    if (failed) return false;
    if (found < b) {
        const QByteArray path = firstPathOf(cnid).toUtf8();
        if (fork == HFSDataFork)
            controller->logWithLevelMessage(
                1, "Not enough contiguous free space to defragment %s (CNID %u)", path.constData(),
                cnid);
        else
            controller->logWithLevelMessage(1,
                                            "Not enough contiguous free space to defragment the "
                                            "resource fork of %s (CNID %u)",
                                            path.constData(), cnid);
        return true;
    }

    // The whole fork is held against the map before its first move, so
    // that a map out of step leaves the fork untouched rather than half
    // moved.
    for (uint32_t at = 0; at < b;) {
        HFSPlusExtentDescriptor e;
        uint32_t offset = 0;
        if (hfs_extent_for_block(file, fork, at, &e, &offset) < 0 || offset != 0 ||
            e.blockCount == 0) {
            controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
            return false;
        }
        if (!extentMapEntryMatchingExtent(file, at, e)) return false;
        at += e.blockCount;
    }

    uint32_t x = 0, moves = 0;
    bool movedSinceMerge = true;
    while (x < b) {
        HFSPlusExtentDescriptor e;
        uint32_t offset = 0;
        if (hfs_extent_for_block(file, fork, x, &e, &offset) < 0) {
            controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
            return false;
        }
        uint32_t step = e.blockCount;
        if (offset != 0) {
            // Inside an extent a merge made of what was already placed.
            if (uint64_t(e.startBlock) + offset != target)
                throw JTAssertionFailure(
                    QStringLiteral("targetBlock (%1) != e.startBlock (%2) + offset (%3)!")
                        .arg(target)
                        .arg(e.startBlock)
                        .arg(offset),
                    __func__, __FILE__, __LINE__);
            step = e.blockCount - offset;
        } else if (e.startBlock != target) {
            std::optional<QVHFSExtentMapObject> entry = extentMapEntryMatchingExtent(file, x, e);
            if (!entry) return false;
            step = entry->blockCount();
            controller->notifyDelegateOfDefragAt(target);
            std::optional<JTError> error;
            if (!moveFileExtentToBlockError(file, *entry, target, &error)) {
                controller->setFailureError(error);
                return false;
            }
            ++moves;
            movedSinceMerge = true;
            if (moves % 8 == 0) {
                if (!collapseExtentsForFileFork(file, fork)) return false;
                movedSinceMerge = false;
            }
            // A record that did not reach the disk ends the job here.
            if (hfs_flush_file_metadata(file) < 0) {
                controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
                return false;
            }
            if (!safePointAfterMove(cnid, uint64_t(step) * hfs_block_size(hfs_file_volume(file))))
                return false;
        }
        x += step;
        target += step;
    }
    if (movedSinceMerge && !collapseExtentsForFileFork(file, fork)) return false;
    return true;
}

bool QVQuickDefragEngine::processAttributeOfFileWithIDOfLengthWithExtents(
    const QString &attributeName, uint32_t cnid, uint32_t length,
    const std::vector<QVHFSExtentMapObject> &extents) {
    QVDiskController *controller = diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    if (extents.size() <= 1) return true;
    // Attribute extents are never merged: an attribute moved into one run
    // keeps its extents, one after another. It lies in one run already,
    // and moving it again would only cost a copy each run.
    bool contiguous = true;
    for (size_t i = 1; i < extents.size(); ++i)
        contiguous &= uint64_t(extents[i - 1].startBlock()) + extents[i - 1].blockCount() ==
                      extents[i].startBlock();
    if (contiguous) return true;
    uint32_t found = 0;
    bool failed = false;
    uint32_t target = bestFitAfterSafePoint(length, cnid, &found, &failed);
    if (failed) return false;
    if (found < length) {
        controller->logWithLevelMessage(
            1, "Not enough contiguous free space to defragment attribute %s of %s (CNID %u)",
            attributeName.toUtf8().constData(), firstPathOf(cnid).toUtf8().constData(), cnid);
        return true;
    }
    uint64_t done = 0;
    for (const QVHFSExtentMapObject &extent : extents) {
        if (done >= length) break;
        const uint32_t count = extent.blockCount();
        controller->notifyDelegateOfDefragAt(target);
        std::optional<JTError> error;
        if (!moveAttributeOfFileWithIDExtentToBlockError(attributeName, cnid, extent, target,
                                                         &error)) {
            controller->setFailureError(error);
            return false;
        }
        if (!safePointAfterMove(cnid, uint64_t(count) * hfs_block_size(volume.get()))) return false;
        target += count;
        done += count;
    }
    return true;
}
