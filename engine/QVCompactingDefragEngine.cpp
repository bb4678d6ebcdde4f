// The current compaction: each hole, from the start of the volume on, is
// filled with the extents that lie highest on the volume and fit in it, so
// that the used blocks end below a boundary and the free space is one run
// at the end.
#include "engine/QVCompactingDefragEngine.h"

#include "JTApp/JTUserDefaults.h"
#include "engine/QVDiskController.h"
#include "engine/QVHFSExtentMap.h"
#include "engine/QVVolumeHolder.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {

// Closes the open file of the extent in hand on every way out.
struct FileCloser {
    HFSFile *file = nullptr;
    ~FileCloser() { close(); }
    void close() {
        if (file) hfs_close(file);
        file = nullptr;
    }
};

// Blocks of {start, count} at or above the boundary.
uint64_t blocksAbove(uint64_t start, uint64_t count, uint64_t boundary) {
    const uint64_t end = start + count;
    return end > boundary ? end - std::max(start, boundary) : 0;
}

} // namespace

std::optional<uint32_t> QVCompactingDefragEngine::compactLimit(const QVariantMap &options,
                                                               uint32_t totalBlocks) {
    const QVariant value = options.value(QString::fromLatin1(kCompactLimit));
    if (!value.isValid() || value.isNull()) return std::nullopt;
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok || number < 0) {
        diskController()->warn("kCompactLimit \"%s\" is not a block number; it is ignored.",
                               qUtf8Printable(value.toString()));
        return std::nullopt;
    }
    const uint32_t last = totalBlocks ? totalBlocks - 1 : 0;
    if (uint64_t(number) > last) {
        // {limit, total - limit - 1} would wrap.
        diskController()->warn("kCompactLimit %lld is beyond the volume; the last block, %u, is "
                               "used instead.",
                               number, last);
        return last;
    }
    return uint32_t(number);
}

bool QVCompactingDefragEngine::run() {
    QVDiskController *controller = diskController();
    const bool oldEngine =
        JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("compactUseOldEngine"));
    // Any value under the key, true or false, asks for the order to be kept.
    if (oldEngine || (controller->isRunningFromScript() &&
                      scriptingParameters().contains(QString::fromLatin1(kCompactMaintainOrder))))
        return QVSimpleCompactingDefragEngine::run();
    const bool result = runDefragWithOptions(compactOptions());
    controller->defragProgress(100.0);
    return result;
}

bool QVCompactingDefragEngine::runDefragWithOptions(const QVariantMap &options) {
    QVDiskController *controller = diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    if (!startCompaction(options, true)) return false;
    auto map = controller->extentMap();
    tree_bitmap *freeSet = controller->bitmap();
    if (!map || !freeSet) return false;
    const WriteBackPause pause(volume.get());

    const bool compactMetadata = QVCompactOptionBool(options, kCompactMetadata);
    const bool unsafeMoves = QVCompactOptionBool(options, kCompactAllowUnsafeMoves);
    const bool fully = QVCompactOptionBool(options, kCompactFully);
    const uint32_t total = hfs_total_blocks(volume.get());
    const MetadataZone zone = metadataZone();
    const uint32_t zoneStart = zone.Z, zoneLength = zone.L;
    const uint64_t zoneEnd = zone.end();

    // The boundary below which every used block is to lie.
    const uint32_t freeCount = controller->freeBlocks();
    uint64_t limit = total > freeCount ? total - freeCount - 1 : 0;
    if (!compactMetadata && zoneLength)
        limit += tb_count_set_bits(freeSet, tb_range_make(zoneStart, zoneLength));
    const std::optional<uint32_t> scriptLimit = compactLimit(options, total);
    uint64_t skipBudget = 0;
    if (scriptLimit) {
        skipBudget = *scriptLimit > limit ? *scriptLimit - limit : 0;
        limit = *scriptLimit;
    }
    auto usedIn = [&](uint64_t start, uint64_t length) -> uint64_t {
        if (start >= total || length == 0) return 0;
        length = std::min<uint64_t>(length, total - start);
        return length -
               tb_count_set_bits(freeSet, tb_range_make(uint32_t(start), uint32_t(length)));
    };
    int64_t toMove = limit + 1 < total ? int64_t(usedIn(limit, total - limit - 1)) : 0;

    // Extents met with a bad block or in a file that cannot be opened stay
    // where they are for the rest of the run, like locked ones; otherwise
    // every later hole would pick them again.
    std::set<uint32_t> stuck;
    uint64_t moved = 0;
    int64_t credited = 0;
    // A hole met again with nothing done since is left, so that extents
    // that keep failing the same way cannot hold the run in one place.
    uint64_t lastHole = UINT64_MAX, changesAtLastHole = 0, changes = 0;
    double lastPercent = -1.0;
    uint64_t cursor = 0;
    while (!controller->shouldAbort()) {
        const uint32_t used = cursor < total ? tb_clear_run_length(freeSet, uint32_t(cursor)) : 0;
        if (cursor >= total || used == 0xFFFFFFFF || cursor + used >= total) break;
        uint32_t holeStart = uint32_t(cursor + used);
        uint32_t holeLength = tb_set_run_length(freeSet, holeStart);
        // A source given back since the last safe point reads as used: when
        // it lies in the used run before the hole or right after the hole,
        // the hole is measured again after a safe point.
        if (pendingNear(cursor, uint64_t(holeStart) + holeLength - cursor)) {
            settle();
            continue;
        }
        cursor += used;
        if (holeLength == 0) break;
        const int64_t whole = int64_t(moved) - credited + toMove;
        if (toMove != 0 && whole > 0) {
            const double percent = double(moved) * 100.0 / double(whole);
            if (percent >= lastPercent + 0.1) {
                lastPercent = percent;
                controller->defragProgress(percent);
            }
        }
        if (!compactMetadata && zoneLength && holeStart >= zoneStart && holeStart < zoneEnd) {
            // The zone's free space stays free.
            const uint64_t holeEnd = uint64_t(holeStart) + holeLength;
            if (holeEnd <= zoneEnd) {
                cursor = holeEnd;
                continue;
            }
            holeLength = uint32_t(holeEnd - zoneEnd);
            holeStart = uint32_t(zoneEnd);
        }
        if (skipBudget) {
            if (skipBudget >= holeLength) {
                skipBudget -= holeLength;
                cursor = uint64_t(holeStart) + holeLength;
                continue;
            }
            skipBudget = 0;
        }

        if (holeStart == lastHole && changes == changesAtLastHole) {
            cursor = uint64_t(holeStart) + holeLength;
            continue;
        }
        lastHole = holeStart;
        changesAtLastHole = changes;

        // The extents highest on the volume that fit, from the end down to
        // the hole.
        std::vector<QVHFSExtentMapObject> chosen;
        uint64_t chosenBlocks = 0;
        const uint64_t holeEnd = uint64_t(holeStart) + holeLength;
        if (auto it = map->reverseOrderIterator()) {
            while (chosenBlocks < holeLength && !controller->shouldAbort()) {
                std::optional<QVHFSExtentMapObject> e = it->nextObject();
                if (!e) break;
                if (e->startBlock() == 0xFFFFFFFF) continue;
                if (e->startBlock() <= holeStart) break;
                const uint32_t N = e->blockCount();
                // The size first: most extents the walk meets do not fit, and
                // asking for the class costs more.
                if (N > holeLength - chosenBlocks && !(fully && e->startBlock() == holeEnd))
                    continue;
                if (isLocked(*e) || stuck.count(e->startBlock())) continue;
                chosen.push_back(*e);
                chosenBlocks += N;
            }
        }
        cursor = holeEnd;
        if (chosen.empty()) {
            if (!scriptLimit) {
                toMove = std::max<int64_t>(0, toMove - int64_t(usedIn(limit, holeLength)));
                limit += holeLength;
            }
            continue;
        }

        std::sort(chosen.begin(), chosen.end(),
                  [](const auto &a, const auto &b) { return a.startBlock() < b.startBlock(); });
        uint32_t target = holeStart, room = holeLength;
        bool slid = false;
        for (const QVHFSExtentMapObject &extent : chosen) {
            if (controller->shouldAbort()) break;
            // After a slide straight down the room ahead is partly the slid
            // extent's old place, busy until a safe point. (One that stepped
            // aside first gave that place back before its second move.)
            if (slid) settle();
            slid = false;
            const uint32_t S = extent.startBlock(), N = extent.blockCount();
            const uint32_t fileID = extent.fileID();
            const uint64_t end = uint64_t(target) + room;
            if (S == 0xFFFFFFFF || (S != end && N > room)) {
                controller->error("Unexpected: base=%u, length=%u, len=%u, block=%u", S, N, room,
                                  target);
                cursor = target;
                break;
            }
            FileCloser file{fileForCNID(fileID)};
            if (!file.file) {
                controller->error("Unable to open file with CNID %u... treating it as locked.\n",
                                  fileID);
                stuck.insert(S);
                cursor = end;
                break;
            }
            if (trimExtra(file.file)) {
                ++changes;
                // The map has changed: the hole is measured again.
                cursor = target;
                break;
            }
            const bool staged = !unsafeMoves && N > room;
            if (staged) {
                // It would slide over itself: out of the way first.
                const int aside = moveAside(file.file, extent, target);
                if (aside < 0) return false;
                if (aside == 0) {
                    controller->error("Unable to make additional space at block %u.\n", target);
                    cursor = end;
                    break;
                }
                if (extent.blockCount() != N) {
                    controller->error("Unexpected length after moving: %u (should be %u)",
                                      extent.blockCount(), N);
                    cursor = end;
                    break;
                }
                // Its old place is part of the room it moves into.
                safePoint();
            }
            controller->notifyDelegateOfDefragAt(target);
            // The move's error is built from the library's stack: nothing
            // older may stand on it.
            hfs_error_clear();
            std::optional<JTError> error;
            const uint32_t from = extent.startBlock(); // aside, if it stepped aside
            if (!moveFileExtentToBlockError(file.file, extent, target, &error)) {
                file.close();
                if (error && error->domain() == QLatin1String(kQVDCErrorDomain) &&
                    error->code() == 4) {
                    // The destination the failed move gave back is busy until it is
                    // durable; only then is the room there again.
                    safePoint();
                    controller->logBadBlockWarningForFileWithCNID(fileID);
                    controller->setFailureError(std::nullopt);
                    stuck.insert(S);
                    continue;
                }
                controller->setFailureError(error);
                return false;
            }
            file.close();
            movedFrom(from, N);
            slid = S == end && !staged;
            ++changes;
            moved += N;
            if (target < limit)
                credited +=
                    int64_t(blocksAbove(S, N, limit)) - int64_t(blocksAbove(target, N, limit));
            if (S != end) room -= N;
            target += N;
            cursor = target;
        }
    }
    settle();
    finishCompaction(volume.get());
    return true;
}
