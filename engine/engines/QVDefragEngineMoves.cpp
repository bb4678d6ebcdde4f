// The engines' one road for moving data: one extent of a fork or of an
// attribute to a chosen block, with the destination claimed first, the
// source given back only after the library rewrote the record, and the free
// set, the extent map and the window told through the library's callbacks.
#include "engine/engines/QVDefragEngine.h"

#include "JTApp/JTUserDefaults.h"
#include "engine/controller/QVDiskController.h"
#include "engine/controller/volume_errors_description.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <exception>

namespace {

// The abort check of a long copy. shouldAbort may raise (an assertion, or
// an exception a pause lets through); nothing may unwind through the
// library's frames, so the exception is held, the copy cancelled, and the
// exception raised again once the library call has returned.
struct AbortCheck {
    QVDiskController *controller;
    std::exception_ptr held;
};

int abortCallback(uint64_t, uint64_t, void *context) {
    auto *check = static_cast<AbortCheck *>(context);
    if (check->held) return 1;
    try {
        return check->controller->shouldAbort() ? 1 : 0;
    } catch (...) {
        check->held = std::current_exception();
        return 1;
    }
}

// The free run a move of `count` blocks from `start` to an overlapping
// `target` passes through: clear of both places, shorter than `count` when
// there is none.
tb_range roomBeside(tree_bitmap *freeSet, uint32_t start, uint32_t count, uint32_t target) {
    const uint32_t low = std::min(start, target);
    const tb_range both = tb_range_make(low, std::max(start, target) + count - low);
    return freeSet ? tb_find_run(freeSet, count, 1, &both) : tb_range_make(0, 0);
}

} // namespace

HFSFile *QVDefragEngine::fileForCNID(uint32_t cnid) {
    auto holder = diskController()->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return nullptr;
    return hfs_open_with_cnid(volume.get(), cnid, "r+/");
}

bool QVDefragEngine::trimExtra(HFSFile *file) {
    // The system files keep their clumps.
    if (!file || hfs_file_cnid(file) < kHFSFirstUserCatalogNodeID) return false;
    HFSVolume *volume = hfs_file_volume(file);
    const uint32_t blockSize = hfs_block_size(volume);
    bool freed = false;
    for (int fork : {0, 1}) {
        const HFSPlusForkData *data = hfs_file_fork(file, fork);
        const uint64_t need = (data->logicalSize + blockSize - 1) / blockSize;
        if (data->totalBlocks <= need) continue;
        if (hfs_set_fork_size(file, fork, data->logicalSize, false, false) < 0) break;
        freed = true;
    }
    return freed;
}

bool QVDefragEngine::moveExtent(HFSFile *file, const char *attributeName, uint32_t fileID,
                                const QVHFSExtentMapObject &extent, uint32_t target,
                                std::optional<JTError> *error) {
    if (error) error->reset();
    moveFailedAfterCopy_ = false;
    QVDiskController *controller = diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    // The entry follows the move; what it was is read first.
    const uint32_t S = extent.startBlock(), N = extent.blockCount();
    const int fork = extent.fork();
    const uint32_t T = target;
    const bool overlap = T != S && uint64_t(T) < uint64_t(S) + N && uint64_t(S) < uint64_t(T) + N;
    const HFSPlusExtentDescriptor from{S, N}, to{T, N};
    HFSPlusExtentDescriptor claim;
    hfs_move_runs(&from, &to, &claim, nullptr);

    tree_bitmap *freeSet = controller->bitmap();
    const uint32_t run = freeSet ? tb_set_run_length(freeSet, claim.startBlock) : 0;
    // Checked before anything moves, so that a slide that cannot be made
    // leaves the extent where it was.
    if (overlap && run >= claim.blockCount && !overlappingMovesAllowed_ && copiesAreMadeDurable())
        return moveExtentByWayOfFreeSpace(file, attributeName, fileID, extent, target, error);
    controller->notifyDelegateOfReadAt(S);
    controller->notifyDelegateOfWriteAt(target);
    if (target == S) return true;
    if (run < claim.blockCount) {
        if (error)
            *error = JTError(
                QString::fromLatin1(kQVDEErrorDomain), QVDEErrorNoSpaceAtTarget,
                defragmentFailure(
                    QStringLiteral("An inconsistency was detected - there is not enough space at "
                                   "the target location for a fragment. This may indicate that "
                                   "there is a problem with the filesystem being defragmented. "
                                   "(%1, %2, %3, %4)")
                        .arg(S)
                        .arg(N)
                        .arg(T)
                        .arg(run)));
        return false;
    }
    const uint32_t flags =
        JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("verifyWrites"))
            ? uint32_t(CACHE_MOVE_VERIFY)
            : 0;
    AbortCheck check{controller, nullptr};
    // The copies of the moves between two safe points share one sync, which
    // the library makes before any record naming them is written.
    hfs_set_copies_share_syncs(volume.get(), true);
    const int moved = hfs_claim_and_move_extent(volume.get(), file, fileID, fork, attributeName,
                                                &from, &to, flags, abortCallback, &check);
    // A change the map could not follow was held by its callback; it is
    // raised here, with the library call returned and its lock given back.
    auto raiseHeld = [&] {
        if (auto map = controller->extentMap()) map->raiseHeldChangeFailure();
        if (check.held) std::rethrow_exception(check.held);
    };
    if (moved < 0) {
        // The records still name the source; the claim went back.
        if (error) *error = controller->errorFromHFSErrorWithFileID(fileID);
        // A destination block that would not take its data stays out of
        // the free set for the rest of the job; the error names it, so
        // that the caller can send the extent elsewhere.
        for (unsigned n = 0; n < HFS_ERROR_STACK_DEPTH; ++n) {
            const hfs_error *entry = hfs_error_entry(n);
            if (!entry) break;
            if (entry->code != HFS_ERR_BAD_BLOCK_WRITE) continue;
            controller->keepFailedBlockBusy(entry->detail);
            if (error && *error) {
                QVariantMap info = (*error)->userInfo();
                info.insert(QString::fromLatin1(kFailedTargetBlockKey), entry->detail);
                *error = JTError((*error)->domain(), (*error)->code(), info);
            }
            break;
        }
        raiseHeld();
        return false;
    }
    // The data has moved. A source the library could not release, or a
    // record that cannot be written, ends the job with the library's
    // message; a source left marked is a leak, which is safe, and the
    // record is written whatever the release answered.
    const bool released = moved == HFS_MOVED;
    const bool written = !file || hfs_flush_file_metadata(file) == 0;
    if (!released || !written) {
        moveFailedAfterCopy_ = true;
        if (error) *error = controller->errorFromHFSErrorWithFileID(fileID);
        raiseHeld();
        return false;
    }
    raiseHeld();
    QVHFSExtentMapObject now = extent;
    controller->defragMovedExtentFromBlock(&now, S);
    return true;
}

std::optional<uint32_t> QVDefragEngine::failedTargetBlock(const std::optional<JTError> &error) {
    if (!error || error->domain() != QLatin1String(kQVDCErrorDomain) ||
        error->code() != QVDCErrorBlockMoveFailed)
        return std::nullopt;
    const QVariant block = error->userInfo().value(QString::fromLatin1(kFailedTargetBlockKey));
    if (!block.isValid()) return std::nullopt;
    return block.toUInt();
}

bool QVDefragEngine::overlappingMoveFinds(uint32_t start, uint32_t count, uint32_t target) {
    return overlappingMovesAllowed_ || !copiesAreMadeDurable() ||
           tb_range_length(roomBeside(diskController()->bitmap(), start, count, target)) >= count;
}

// A target that overlaps the extent's own blocks would have the copy
// overwrite blocks that the record on the disk still names until the next
// safe point: a power cut in between would leave the file reading shifted
// bytes. So the extent goes to free space clear of both places first, a
// safe point makes the record naming that copy durable, and then it goes
// on to its target. A second safe point frees the blocks it passed through,
// so the caller finds the free set as a direct move would have left it.
bool QVDefragEngine::moveExtentByWayOfFreeSpace(HFSFile *file, const char *attributeName,
                                                uint32_t fileID, const QVHFSExtentMapObject &extent,
                                                uint32_t target, std::optional<JTError> *error) {
    QVDiskController *controller = diskController();
    const uint32_t S = extent.startBlock(), N = extent.blockCount();
    const int fork = extent.fork();
    auto findRoom = [&] { return roomBeside(controller->bitmap(), S, N, target); };
    tb_range room = findRoom();
    if (tb_range_length(room) < N) {
        // Blocks given back since the last safe point are free after one.
        bool busy = false;
        {
            auto holder = controller->diskVolumeHolder();
            QVHFSVolumeBorrow volume(holder.get());
            busy = volume && hfs_busy_block_count(volume.get()) > 0;
        }
        if (busy && synchroniseWithDisk()) room = findRoom();
    }
    if (tb_range_length(room) < N) {
        if (error) *error = QVDiskController::insufficientFreeSpaceError();
        return false;
    }
    const uint32_t aside = tb_range_start(room) + tb_range_length(room) - N;
    if (!moveExtent(file, attributeName, fileID, extent, aside, error)) return false;
    if (!synchroniseWithDisk()) {
        if (error) *error = controller->errorFromHFSErrorWithFileID(fileID);
        return false;
    }
    auto map = controller->extentMap();
    const std::optional<QVHFSExtentMapObject> there =
        map ? map->extentMapEntryForBlock(aside) : std::nullopt;
    if (!there || there->startBlock() != aside || there->blockCount() != N ||
        there->fileID() != fileID || there->fork() != fork) {
        if (error) *error = controller->volumeInconsistentError();
        return false;
    }
    if (!moveExtent(file, attributeName, fileID, *there, target, error)) return false;
    if (!synchroniseWithDisk()) {
        if (error) *error = controller->errorFromHFSErrorWithFileID(fileID);
        return false;
    }
    return true;
}

bool QVDefragEngine::moveFileExtentToBlockError(HFSFile *file, const QVHFSExtentMapObject &extent,
                                                uint32_t target, std::optional<JTError> *error) {
    if (!file) {
        if (error) error->reset();
        return false;
    }
    return moveExtent(file, extent.fork() == 2 ? extent.attributeName() : nullptr,
                      hfs_file_cnid(file), extent, target, error);
}

bool QVDefragEngine::moveAttributeOfFileWithIDExtentToBlockError(const QString &attributeName,
                                                                 uint32_t fileID,
                                                                 const QVHFSExtentMapObject &extent,
                                                                 uint32_t target,
                                                                 std::optional<JTError> *error) {
    // The attribute moved is the one the extent names.
    (void)attributeName;
    return moveExtent(nullptr, extent.attributeName(), fileID, extent, target, error);
}

bool QVDefragEngine::locateExtent(HFSFile *file, bool rsrcFork, uint32_t fileBlock,
                                  HFSPlusExtentDescriptor *extent, uint32_t *offset) {
    if (hfs_extent_for_block(file, rsrcFork ? 1 : 0, fileBlock, extent, offset) == 0) return true;
    QVDiskController *controller = diskController();
    const uint32_t cnid = hfs_file_cnid(file);
    controller->setFailureInfo(defragmentFailure(
        QString::fromUtf8("Unable to locate the extent information for \u201c%1\u201d (CNID %2) "
                          "at file block %3; HFS errors:\n\n%4")
            .arg(pathOfCNID(cnid), QString::number(cnid), QString::number(fileBlock),
                 volume_errors_description())));
    return false;
}

bool QVDefragEngine::moveFileRsrcForkExtentAtBlockToBlock(HFSFile *file, bool rsrcFork,
                                                          uint32_t fileBlock, uint32_t target) {
    HFSPlusExtentDescriptor found;
    uint32_t offset = 0;
    if (!locateExtent(file, rsrcFork, fileBlock, &found, &offset)) return false;
    QVDiskController *controller = diskController();
    auto map = controller->extentMap();
    std::optional<QVHFSExtentMapObject> entry =
        map ? map->extentMapEntryForBlock(found.startBlock) : std::nullopt;
    std::optional<JTError> error;
    if (!entry || entry->startBlock() != found.startBlock) {
        controller->setFailureError(controller->volumeInconsistentError());
        return false;
    }
    if (!moveFileExtentToBlockError(file, *entry, target, &error)) {
        controller->setFailureError(error);
        return false;
    }
    return true;
}

uint32_t QVDefragEngine::moveBlocksOfFileRsrcForkStartingAtToBlock(uint32_t count, HFSFile *file,
                                                                   bool rsrcFork,
                                                                   uint32_t firstFileBlock,
                                                                   uint32_t target) {
    if (!file) return 0;
    uint64_t end = uint64_t(firstFileBlock) + count;
    if (count == 0) {
        // The whole data fork from the first block on.
        rsrcFork = false;
        const HFSPlusForkData *data = hfs_file_fork(file, 0);
        end = data ? data->totalBlocks : 0;
    }
    QVDiskController *controller = diskController();
    uint64_t fileBlock = firstFileBlock;
    uint32_t inPlace = 0;
    while (fileBlock < end && !controller->shouldAbort()) {
        HFSPlusExtentDescriptor found;
        uint32_t offset = 0;
        if (!locateExtent(file, rsrcFork, uint32_t(fileBlock), &found, &offset)) return 0;
        // The whole extent goes, from its first block.
        if (found.startBlock != target) {
            std::optional<JTError> error;
            if (!makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(
                    found.blockCount, target, found.blockCount, target, &error)) {
                controller->setFailureError(error);
                return 0;
            }
            if (!moveFileRsrcForkExtentAtBlockToBlock(file, rsrcFork, uint32_t(fileBlock), target))
                return 0;
        }
        fileBlock += found.blockCount - offset;
        target += found.blockCount;
        inPlace += found.blockCount;
    }
    return inPlace;
}
