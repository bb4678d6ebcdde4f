/*
 * Acts out the ways an engine can end, chosen by the kind string, so that a controller's handling
 * of each can be driven at will. Only the shuffle changes the volume: it lists the files from the
 * extent map first, then moves one extent per file and synchronises with the disk before going on.
 * A kind that matches no branch simply succeeds.
 */
#include "engine/testing/TestDefragEngine.h"

#include "engine/controller/QVDiskController.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <stdexcept>
#include <vector>

bool TestDefragEngine::run() {
    QVDiskController *c = diskController();
    c->defragOperationText(QStringLiteral("Running the %1 engine").arg(identifier()));
    if (kind_ == "fail") {
        c->setFailureError(QVDiskController::insufficientFreeSpaceError());
        return false;
    }
    if (kind_ == "fail-silently") return false;
    if (kind_ == "abort") {
        c->abort();
        return c->shouldAbort();
    }
    if (kind_ == "throw") throw std::runtime_error("the driver's engine threw");
    if (kind_ == "shuffle") return shuffle();
    return true;
}

// Moves the first data-fork extent of each file, one at a time, to the
// top of the largest free run, checking for pause and abort between
// moves and making each durable before the next.
bool TestDefragEngine::shuffle() {
    QVDiskController *c = diskController();
    auto map = c->extentMap();
    if (!map) return false;
    moves_ = 0;
    std::vector<uint32_t> files;
    // The IDs are collected before the first move, so the map is not walked while extents change.
    // HFS+ reserves IDs below 16 for its own files.
    for (auto it = map->inOrderIterator(); it && it->moveToNext();)
        if (it->fileID() >= 16 && it->fork() == 0 && it->fileBlock() == 0)
            files.push_back(it->fileID());
    size_t done = 0;
    for (uint32_t id : files) {
        // Stopping on request answers true: the moves made so far are already durable and the
        // remaining files are untouched.
        if (c->shouldAbort()) return true;
        {
            // This scope ends the borrow of the volume before synchroniseWithDisk runs.
            auto holder = c->diskVolumeHolder();
            QVHFSVolumeBorrow borrow(holder.get());
            if (!borrow) return false;
            HFSFile *file = hfs_open_with_cnid(borrow.get(), id, "+");
            if (!file) continue;
            const HFSPlusExtentDescriptor from = hfs_file_fork(file, HFSDataFork)->extents[0];
            const tb_range run = tb_find_run(c->bitmap(), from.blockCount, 0, nullptr);
            bool moved = false;
            if (from.blockCount && tb_range_length(run) >= from.blockCount) {
                // Takes the end of the run: with 50 free blocks from 1000 and an extent of 8, the
                // target starts at 1000 + 50 - 8 = 1042.
                const HFSPlusExtentDescriptor to{
                    tb_range_start(run) + tb_range_length(run) - from.blockCount, from.blockCount};
                c->notifyDelegateOfDefragAt(from.startBlock);
                const int rc = hfs_claim_and_move_extent(borrow.get(), file, id, 0, nullptr, &from,
                                                         &to, 0, nullptr, nullptr);
                if (rc == HFS_MOVE_CLAIM_REFUSED) {
                    hfs_close(file);
                    return false;
                }
                moved = rc >= 0;
                if (!moved) {
                    c->setFailureError(c->errorFromHFSErrorWithFileID(id));
                    hfs_close(file);
                    return false;
                }
                // Moved: a source the library kept or a record not written
                // fails the job.
                const bool written = hfs_flush_file_metadata(file) == 0;
                if (rc != HFS_MOVED || !written) {
                    c->setFailureError(c->errorFromHFSErrorWithFileID(id));
                    hfs_close(file);
                    return false;
                }
                ++moves_;
            }
            hfs_close(file);
        }
        // The old run becomes free only once the move is durable.
        if (!synchroniseWithDisk()) return false;
        // Files left in place for want of room count as well; only those that could not be opened
        // are passed over.
        c->defragProgress(100.0 * double(++done) / double(files.size()));
    }
    return true;
}
