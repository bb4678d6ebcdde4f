// Making space: clearing a block range by moving every extent in it to free
// space outside it and outside the regions the caller keeps free. Extents
// that fit nowhere whole are split; the scratch file, which must stay whole,
// gets room made next to the best run instead.
#include "engine/engines/QVDefragEngine.h"

#include "JTApp/JTException.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <vector>

namespace {

// Both spans are half-open and compared in 64 bits, so spans that only touch do not count: blocks
// 10 to 14 and a region starting at 15 give 10 < d but not 15 < 15, hence false. The wider type
// also keeps start plus length from wrapping near the top of the 32-bit range.
bool overlaps(uint32_t start, uint32_t length, tb_range region) {
    const uint64_t a = start, b = uint64_t(start) + length;
    const uint64_t c = tb_range_start(region), d = c + tb_range_length(region);
    return a < d && c < b;
}

} // namespace

// The range being cleared is also its own avoided region, which keeps extents moved out of it from
// being placed in holes further along it.
bool QVDefragEngine::makeSpaceOfLengthAtBlockError(uint32_t length, uint32_t block,
                                                   std::optional<JTError> *error) {
    return makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(length, block, length, block,
                                                                      error);
}

// The single region is passed as a one-element array on this frame, valid for the length of the
// call.
bool QVDefragEngine::makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(
    uint32_t length, uint32_t block, uint32_t avoidLength, uint32_t avoidBlock,
    std::optional<JTError> *error) {
    const tb_range region = tb_range_make(avoidBlock, avoidLength);
    return makeSpaceOfLengthAtBlockAvoidingRegionsError(length, block, 1, &region, error);
}

// When something had to move, success comes only after a safe point, so blocks given back by the
// moves are free on return and not merely without an owner.
bool QVDefragEngine::makeSpaceOfLengthAtBlockAvoidingRegionsError(uint32_t L, uint32_t B,
                                                                  uint32_t regionCount,
                                                                  const uint64_t *regions,
                                                                  std::optional<JTError> *error) {
    return clearSpace(L, B, regionCount, regions, error, true);
}

// Success here means only that no extent owns a block of the range. Blocks the moves gave back can
// still be busy, so the caller needs a safe point of its own before counting on them as free.
bool QVDefragEngine::clearSpaceLeavingBlocksBusy(uint32_t L, uint32_t B, uint32_t regionCount,
                                                 const uint64_t *regions,
                                                 std::optional<JTError> *error) {
    return clearSpace(L, B, regionCount, regions, error, false);
}

// Sweeps a cursor from B to B + L: free blocks are skipped, the extent owning the next used block
// is looked up, room is found for it, and it is moved whole or split. Extents already moved stay
// where they went if a later one fails. Three early checks (no bitmap, a range past the volume, no
// volume or map) return false with the error left empty, so callers must test the result and not
// only the error.
bool QVDefragEngine::clearSpace(uint32_t L, uint32_t B, uint32_t regionCount,
                                const uint64_t *regions, std::optional<JTError> *error,
                                bool endWithSafePoint) {
    JT_ASSERT(error, QStringLiteral("You must specify an error output"));
    error->reset();
    QVDiskController *controller = diskController();
    tree_bitmap *freeSet = controller->bitmap();
    if (!freeSet) return false;
    const uint32_t total = controller->totalBlocks();
    // Widened before adding: with 32 bits, a B near the maximum plus L could wrap to a small
    // number and pass the check.
    if (uint64_t(B) + L > total) return false;
    // Set bits are free blocks, so this is the used part of the range: 50 blocks with 30 free
    // leave 20 to move. It serves the early return and the progress reports; the loop itself ends
    // by the cursor.
    const uint32_t totalToMove = L - tb_count_set_bits(freeSet, tb_range_make(B, L));
    if (totalToMove == 0) return true;
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    auto map = controller->extentMap();
    if (!volume || !map) return false;

    // The caller's regions and two spare slots.
    std::vector<tb_range> avoid(regions, regions + regionCount);
    avoid.resize(size_t(regionCount) + 2, 0);
    const uint32_t last = total - 1;
    const uint64_t end = uint64_t(B) + L;
    uint32_t cursor = B, movedSoFar = 0;
    bool passedHeld = false;
    for (;;) {
        // Checked once per turn, between extents, so a cancel here never leaves this loop with an
        // extent half handled.
        if (controller->shouldAbort()) {
            *error = JTError(QString::fromLatin1(kQVDCErrorDomain), QVDCErrorCancelled);
            return false;
        }
        // The free run may reach beyond the range, so the cursor can land past the end, which is
        // why the next test is >= and not equality.
        cursor += tb_set_run_length(freeSet, cursor);
        if (cursor >= end) {
            if (!endWithSafePoint) return true;
            if (!safePointOrFail()) {
                *error = controller->failureError();
                return false;
            }
            // Blocks passed over as held must be free now that their
            // change is durable; anything else owned by nobody is a fault.
            if (passedHeld && tb_count_set_bits(freeSet, tb_range_make(B, L)) != L) {
                *error = controller->volumeInconsistentError();
                return false;
            }
            return true;
        }
        clearingSpaceAtOfLengthDoneSoFarMovedSoFarTotalToMove(B, L, cursor - B, movedSoFar,
                                                              totalToMove);

        std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(cursor);
        if (!entry && controller->isFailedBlock(cursor)) {
            // A block that failed a write in this job: in the way for good.
            QVariantMap info = defragmentFailure(
                QStringLiteral("Block %1 is in the way: it could not be written").arg(cursor));
            info.insert(QStringLiteral("extentEnd"), qulonglong(cursor) + 1);
            *error =
                JTError(QString::fromLatin1(kQVDEErrorDomain), QVDEErrorBadBlockInTheWay, info);
            return false;
        }
        // The busy count is for the whole volume, so it only makes this explanation possible. The
        // recount after the safe point, prompted by passedHeld, is what confirms it for this
        // range.
        if (!entry && hfs_busy_block_count(volume.get()) > 0) {
            // Given back by a move since the last safe point: busy, owned by
            // nobody, and free at the safe point that ends this call.
            const uint64_t busyEnd =
                std::min<uint64_t>(end, uint64_t(cursor) + tb_clear_run_length(freeSet, cursor));
            // The clear run may also hold blocks with owners, so it is walked one block at a time
            // up to the first mapped one. If 210 to 219 are clear and an extent starts at 214, the
            // cursor goes from 210 to 214.
            uint32_t next = cursor + 1;
            while (next < busyEnd && !map->extentMapEntryForBlock(next)) ++next;
            cursor = next;
            passedHeld = true;
            continue;
        }
        // Only the first extent may begin before the range.
        if (!entry || entry->blockCount() == 0 || (entry->startBlock() != cursor && cursor != B)) {
            *error = controller->volumeInconsistentError();
            return false;
        }
        // These are copied out because the entry is read again after a split and follows the
        // extent when it moves, while the code below still needs the original place and size.
        const uint32_t fileID = entry->fileID();
        const int fork = entry->fork();
        const uint32_t count = entry->blockCount();
        const uint32_t start = entry->startBlock();
        auto classifier = controller->classifier();
        QVClassificationClass *cls =
            classifier ? classifier->classFromID(entry->category()) : nullptr;
        // An extent with no classifier or no class is treated as movable. The extentEnd value put
        // in the error is the first block after the obstacle: an extent at 500 of 20 blocks gives
        // 520.
        if (cls && cls->positionsAreLocked()) {
            QVariantMap info = defragmentFailure(
                QString::fromUtf8("There is an immovable file in the way (file ID %1, name "
                                  "\u201c%2\u201d, class %3)")
                    .arg(fileID)
                    .arg(pathOfCNID(fileID), cls->name()));
            info.insert(QStringLiteral("extentEnd"), qulonglong(uint64_t(start) + count));
            *error = JTError(QString::fromLatin1(kQVDEErrorDomain), QVDEErrorImmovableFileInTheWay,
                             info);
            return false;
        }

        // The first search rules out the whole range, since an extent placed further along it
        // would be met again by the cursor and moved a second time.
        avoid[regionCount] = tb_range_make(B, L);
        tb_range run = tb_find_run(freeSet, count, regionCount + 1, avoid.data());
        if (tb_range_length(run) == 0) {
            // Holes further on in the range may take it.
            avoid[regionCount] = tb_range_make(B, cursor - B);
            run = tb_find_run(freeSet, count, regionCount + 1, avoid.data());
        }
        if (tb_range_length(run) == 0) {
            *error = controller->insufficientFreeSpaceError();
            return false;
        }
        // The run found can be shorter than the extent, which leads to the split or the nested
        // clearing below.
        uint32_t runStart = tb_range_start(run), runLength = tb_range_length(run);

        FileCloser file;
        // An extent with fork 2 belongs to an attribute: it is moved by file ID and attribute
        // name, with no file opened.
        if (fork != 2) {
            file.file = fileForCNID(fileID);
            if (!file.file) {
                *error = controller->errorFromHFSErrorWithFileID(fileID);
                return false;
            }
            // Blocks past the fork's end go when the file closes: freed
            // first, they are not copied out of the way (the scratch file
            // keeps its size). What is left of the extent is looked up again.
            const HFSPlusForkData *data = hfs_file_fork(file.file, fork);
            const uint32_t blockSize = hfs_block_size(volume.get());
            // Rounds up to whole blocks: 10000 bytes in 4096-byte blocks need 3. An extent of 4
            // blocks at file block 2 reaches 6, past 3, so it is trimmed. The turn is repeated
            // only when trimExtra freed something; otherwise, as for system files, the extent
            // moves with its extra blocks, and the loop cannot spin here.
            const uint64_t need = (data->logicalSize + blockSize - 1) / blockSize;
            if (fileID != controller->idOfScratchFile() &&
                uint64_t(entry->fileBlock()) + count > need && trimExtra(file.file))
                continue;
        }
        uint32_t moving = count;
        if (runLength < count) {
            const uint32_t shortfall = count - runLength;
            if (fork == 2) {
                *error = controller->insufficientFreeSpaceError();
                return false;
            }
            if (fileID == controller->idOfScratchFile()) {
                // Never split: clear the blocks right after the run.
                const uint32_t runEnd = runStart + runLength;
                std::vector<tb_range> nested(regions, regions + regionCount);
                // The run touches the range or lies in it, so everything from B to the run's end
                // is protected. With B at 100 and a run from 130 to 135, that is 100 to 135.
                if (runStart <= end && runEnd >= B) {
                    nested.push_back(tb_range_make(B, runEnd - B));
                } else if (runStart <= end) {
                    // A run wholly before the range: keep both.
                    nested.push_back(tb_range_make(B, L));
                    nested.push_back(run);
                } else {
                    // The run lies beyond the range, so the cleared part and the run are
                    // protected, while the rest of the range may still take extents.
                    nested.push_back(tb_range_make(B, cursor - B));
                    nested.push_back(run);
                }
                // A run at 100 of 6 blocks for an extent of 10 is short by 4, so blocks 106 to 109
                // must be emptied.
                uint32_t place = runEnd;
                if (uint64_t(runStart) + count > last) place = last - shortfall;
                for (tb_range r : nested)
                    if (overlaps(place, shortfall, r)) {
                        *error = controller->insufficientFreeSpaceError();
                        return false;
                    }
                std::optional<JTError> inner;
                // The call nests with the longer avoid list and ends with a safe point if it moved
                // anything, so the blocks it emptied are in the free set before the run is
                // measured again.
                if (!makeSpaceOfLengthAtBlockAvoidingRegionsError(
                        shortfall, place, uint32_t(nested.size()), nested.data(), &inner)) {
                    // An immovable file beside the run is not the obstacle the caller asked about;
                    // for the scratch file it only means that no long enough run can be made.
                    if (inner && inner->domain() == QLatin1String(kQVDEErrorDomain) &&
                        inner->code() == QVDEErrorImmovableFileInTheWay)
                        *error = controller->insufficientFreeSpaceError();
                    else
                        *error = inner;
                    return false;
                }
                const uint32_t grown = tb_set_run_length(freeSet, runStart);
                JT_ASSERT(grown >= count, QStringLiteral("%1, %2, %3, %4")
                                              .arg(runStart)
                                              .arg(grown)
                                              .arg(count)
                                              .arg(place));
                runLength = grown;
            } else {
                const uint32_t firstFileBlock = entry->fileBlock();
                // The split is asked for in file blocks, not volume blocks: an extent starting at
                // file block 40 with a run of 6 is to be cut at 46.
                const uint32_t boundary = firstFileBlock + runLength;
                uint32_t splitAt = 0;
                if (hfs_split_extent(file.file, fork, boundary, &splitAt) < 0) {
                    *error = controller->errorFromHFSErrorWithFileID(fileID);
                    return false;
                }
                // A split point of zero or at the extent's own first block leaves no head to move,
                // and carrying on would never advance.
                if (splitAt == 0 || splitAt == firstFileBlock) {
                    controller->error("Unable to split extent (%s, %u)\n",
                                      qUtf8Printable(pathOfCNID(fileID)), fileID);
                    *error = controller->insufficientFreeSpaceError();
                    return false;
                }
                // The map followed the split: the head is what moves now.
                entry = map->extentMapEntryForBlock(start);
                const uint32_t head = entry ? entry->blockCount() : 0;
                // The head may be shorter than the run but never longer, and it must end exactly
                // at the split, or the move would not fit its target or would carry the wrong
                // blocks.
                JT_ASSERT(entry && head <= runLength && entry->fileBlock() + head == splitAt,
                          QStringLiteral("%1, %2, %3, %4")
                              .arg(head)
                              .arg(runLength)
                              .arg(splitAt)
                              .arg(entry ? entry->fileBlock() : 0));
                moving = head;
            }
        }

        // A run longer than needed is normally filled from its far end, keeping the remainder in
        // one piece: 4 blocks into a run at 300 of 10 go to 306, leaving 300 to 305. When the
        // run's end equals last, the front is used.
        uint32_t target = runStart;
        if (runLength > moving && uint64_t(runStart) + runLength != last)
            target = runStart + runLength - moving;
        controller->notifyDelegateOfDefragAt(cursor);
        std::optional<JTError> moveError;
        const bool moved =
            fork == 2
                ? moveAttributeOfFileWithIDExtentToBlockError(
                      QString::fromUtf8(entry->attributeName()), fileID, *entry, target, &moveError)
                : moveFileExtentToBlockError(file.file, *entry, target, &moveError);
        // Its destination would not take the data: that block is out of
        // the free set now, and the extent looks for room again.
        if (!moved && failedTargetBlock(moveError)) continue;
        if (!moved) {
            // A bad block in the file in the way makes it an obstacle; a move
            // whose data went but whose record did not ends the job.
            if (moveError && moveError->domain() == QLatin1String(kQVDCErrorDomain) &&
                moveError->code() == QVDCErrorBlockMoveFailed && !moveFailedAfterCopy()) {
                QVariantMap info = defragmentFailure(
                    QString::fromUtf8("There is a file in the way that cannot be moved as it "
                                      "contains a bad block (file ID %1, name \u201c%2\u201d)")
                        .arg(fileID)
                        .arg(pathOfCNID(fileID)));
                info.insert(QStringLiteral("extentEnd"), uint(start + moving));
                *error =
                    JTError(QString::fromLatin1(kQVDEErrorDomain), QVDEErrorBadBlockInTheWay, info);
            } else {
                *error = moveError;
            }
            return false;
        }
        // Counts whole extents, including blocks outside the range, so it can exceed totalToMove.
        movedSoFar += moving;
        // After a split this is where the tail begins: with the head of 6 moved from 200, the next
        // turn looks up 206 and finds room for the rest separately.
        cursor = start + moving;
    }
}
