// The move-blocks job: a range of allocation blocks of the unmounted volume
// moves to another place with its layout kept. Every extent in the range
// goes to the same offset in the destination, extents crossing the range's
// ends are split there first, and free blocks stay free.
#include "engine/controller/QVDiskController.h"

#include "JTApp/JTException.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <functional>

namespace {

// A parameter that is a whole number of 32 bits; strings and other values
// are not numbers here.
bool blockParameter(const QVariantMap &parameters, const char *key, uint32_t *value) {
    const QVariant v = parameters.value(QString::fromLatin1(key));
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        break;
    case QMetaType::Double:
        if (v.toDouble() != double(qlonglong(v.toDouble()))) return false;
        break;
    default:
        return false;
    }
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    if (!ok || n < 0 || n > qlonglong(UINT32_MAX)) return false;
    *value = uint32_t(n);
    return true;
}

} // namespace

bool QVDiskController::moveBlocksParameters(const QString &name, const QVariantMap &parameters) {
    uint32_t start = 0, length = 0, destination = 0;
    for (auto [key, value] : {std::pair{"Start", &start}, std::pair{"Length", &length},
                              std::pair{"Destination", &destination}}) {
        if (!blockParameter(parameters, key, value)) {
            const QString text =
                QStringLiteral("The parameter \"%1\" is missing or not a block number")
                    .arg(QString::fromLatin1(key));
            error("%s", qUtf8Printable(text));
            setFailureInfo(QVariantMap{{QStringLiteral("NSLocalizedDescription"), text}});
            // Ended before its volume was ready, as a failed preparation.
            sendEnding(&QVDiskControllerDelegate::diskControllerDidAbortJob, currentJobId());
            return false;
        }
    }
    JTDiskPtr d = disk();
    if (!d || d->mediaBSDName() != name) setDiskByName(name);
    if (!prepareVolumeForMovingBlocks()) {
        sendEnding(&QVDiskControllerDelegate::diskControllerDidAbortJob, currentJobId());
        return false;
    }
    return moveBlocksFromToLength(start, destination, length);
}

bool QVDiskController::prepareVolumeForMovingBlocks() {
    {
        auto holder = diskVolumeHolder();
        QVHFSVolumeBorrow volume(holder.get());
        JTDiskPtr d = disk();
        if (volume && hfs_is_writable(volume.get()) && !(d && !d->volumePath().isEmpty()) &&
            extentMap() && bitmap())
            return true;
    }
    // Unmounted, open for writing, with a fresh free set and map; each
    // step only while the job is current and the one before succeeded.
    ignoreMinorErrors_.store(false);
    bool ok = !shouldAbort() && QVDCunmount();
    ok = ok && !shouldAbort() && QVDCopenFor(1);
    ok = ok && !shouldAbort() && QVDCreadBitmap();
    ok = ok && !shouldAbort() && QVDCreadExtents();
    auto holder = diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    return ok && volume;
}

bool QVDiskController::moveBlocksFromToLength(uint32_t s, uint32_t d, uint32_t n) {
    auto holder = diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    std::shared_ptr<QVHFSExtentMap> map = extentMap();
    tree_bitmap *freeSet = bitmap();
    HFSFile *file = nullptr;
    uint32_t fileCNID = 0;
    bool installed = false;

    auto cleanUp = [&] {
        if (installed) map->uninstallExtentUpdateCallback();
        installed = false;
        if (file) hfs_close(file);
        file = nullptr;
        return !volume || hfs_fs_flush(volume.get()) == 0;
    };
    auto finish = [&](bool ok) {
        // A move whose records did not reach the disk did not succeed.
        if (!cleanUp() && ok) {
            error("hfs_fs_flush failed");
            setFailureInfo(QVariantMap{
                {QStringLiteral("NSLocalizedDescription"), QStringLiteral("hfs_fs_flush failed")}});
            ok = false;
        }
        sendEnding(&QVDiskControllerDelegate::diskControllerDidMoveBlocks);
        return ok;
    };
    // Failures are logged as they always were, and recorded as well, so
    // that the window can tell a failed job from a finished one.
    auto fail = [&](const char *text) {
        error("%s", text);
        setFailureInfo(
            QVariantMap{{QStringLiteral("NSLocalizedDescription"), QString::fromLatin1(text)}});
        return finish(false);
    };

    // A change the map could not follow, held by its callback, is raised
    // once the library call that made it has returned.
    auto raiseHeld = [&] {
        if (map->hasHeldChangeFailure()) map->raiseHeldChangeFailure();
    };

    auto moveRange = [&]() -> bool {
        if (!volume || !map || !freeSet) return fail("Disk inconsistent!");
        const uint64_t total = hfs_total_blocks(volume.get());
        if (n == 0 || uint64_t(s) + n > total || uint64_t(d) + n > total)
            return fail("The block range to move is empty or beyond the end of the volume");
        // A destination that overlaps the source would meet the extents it has
        // just moved again when the walk reaches them.
        const bool overlap = uint64_t(d) < uint64_t(s) + n && uint64_t(s) < uint64_t(d) + n;
        if (overlap || tb_set_run_length(freeSet, d) < n) return fail("Destination not free");

        if (QVDiskControllerDelegate *delegate = currentDelegate())
            delegate->diskControllerWillMoveBlocks(this);
        if (shouldAbort()) return finish(false);
        map->installExtentUpdateCallback();
        installed = true;

        while (n > 0) {
            std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(s);
            if (!entry) {
                const uint32_t run = tb_set_run_length(freeSet, s);
                if (run == 0) return fail("Disk inconsistent!");
                if (run >= n) break;
                s += run;
                d += run;
                n -= run;
                continue;
            }
            if (!file || entry->fileID() != fileCNID) {
                if (file) hfs_close(file);
                fileCNID = entry->fileID();
                file = hfs_open_with_cnid(volume.get(), fileCNID, "r+");
                JT_ASSERT(file, QStringLiteral("Couldn't open file"));
            }
            const int fork = entry->fork();
            const uint32_t start = entry->startBlock(), count = entry->blockCount();
            if (start != s || count > n) {
                // Make a boundary at the range's start or end, then look again.
                const uint32_t at = start != s ? s : s + n;
                const uint32_t fileBlock = at - start + entry->fileBlock();
                uint32_t made = 0;
                const int split = fork == 2 ? -1 : hfs_split_extent(file, fork, fileBlock, &made);
                raiseHeld();
                if (split < 0 || made != fileBlock) return fail("hfs_split_extent failed");
                std::optional<QVHFSExtentMapObject> head = map->extentMapEntryForBlock(start);
                if (!head || head->startBlock() != start || head->blockCount() != at - start)
                    return fail("Disk inconsistent!");
                continue;
            }
            const HFSPlusExtentDescriptor from{s, count}, to{d, count};
            const int moved = hfs_claim_and_move_extent(
                volume.get(), file, fileCNID, fork, fork == 2 ? entry->attributeName() : nullptr,
                &from, &to, 0, nullptr, nullptr);
            raiseHeld();
            if (moved == HFS_MOVE_CLAIM_REFUSED) return fail("hfs_mark_allocated failed");
            // The records still name the source.
            if (moved == HFS_MOVE_FAILED) return fail("hfs_move_extent failed");
            if (moved == HFS_MOVED_SOURCE_KEPT) return fail("hfs_release failed");
            s += count;
            d += count;
            n -= count;
        }
        return finish(true);
    };

    // From here on the job ends with diskControllerDidMoveBlocks, also when
    // an exception leaves it: the worker sends it then, after this cleaned
    // up.
    moveBlocksReady_ = true;
    try {
        return moveRange();
    } catch (...) {
        cleanUp();
        throw;
    }
}
