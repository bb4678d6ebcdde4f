// The order-keeping compaction, and what it shares with the current
// compaction engine: the options, the B-tree steps at the start, the
// classes that stay, and the finish.
#include "engine/engines/QVSimpleCompactingDefragEngine.h"

#include "JTApp/JTUserDefaults.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <QCoreApplication>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// A safe point costs two device flushes and writes the nodes of every
// record changed since the last one; moves that share one share its nodes
// and allocation blocks. Beyond the safe points a hole needs, one for this
// many moves keeps a power cut's loss to these moves' work (never a byte).
constexpr size_t kCompactMovesPerSafePoint = 256;

// Files a run keeps open at most.
constexpr size_t kKeptFiles = 4096;

bool isBadBlock(const std::optional<JTError> &error) {
    return error && error->domain() == QLatin1String(kQVDCErrorDomain) &&
           error->code() == QVDCErrorBlockMoveFailed;
}

} // namespace

bool QVCompactOptionBool(const QVariantMap &options, const char *key) {
    return options.value(QString::fromLatin1(key)).toBool();
}

QString QVSimpleCompactingDefragEngine::name() const {
    return QCoreApplication::translate("QVDefragEngine", "Compact");
}

QVariantMap QVSimpleCompactingDefragEngine::compactOptions() const {
    JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    QVariantMap fromDefaults;
    // A default with no value leaves its key out.
    auto take = [&](const char *key, const char *defaultKey, bool inverse) {
        const QVariant value = defaults.objectForKey(QString::fromLatin1(defaultKey));
        if (!value.isValid() || value.isNull()) return;
        fromDefaults.insert(QString::fromLatin1(key), inverse ? !value.toBool() : value.toBool());
    };
    take(kCompactMetadata, "simpleCompactRespectsMetadata", true);
    take(kCompactAllowUnsafeMoves, "simpleCompactAllowUnsafeMoves", false);
    take(kCompactFully, "simpleCompactFullyCompact", false);
    take(kCompactBTrees, "simpleCompactCompactsBTrees", false);
    take(kCompactRebuildBTrees, "simpleCompactRebuildsBTrees", false);
    return optionsWithDefaults(fromDefaults);
}

bool QVSimpleCompactingDefragEngine::run() {
    return runWithOptions(compactOptions());
}

bool QVSimpleCompactingDefragEngine::startCompaction(const QVariantMap &options, bool logFailures) {
    QVDiskController *controller = diskController();
    bool trees = QVCompactOptionBool(options, kCompactBTrees);
    if (trees) {
        // The B-tree steps know only HFS Plus trees: an HFS volume's stay as
        // they are, and the compaction still runs.
        auto holder = controller->diskVolumeHolder();
        QVHFSVolumeBorrow volume(holder.get());
        if (volume && !hfs_is_hfs_plus(volume.get())) {
            controller->info("The B-Trees of an HFS volume are not rebuilt or compacted.");
            trees = false;
        }
    }
    // The rebuild runs only together with the compaction.
    if (trees && QVCompactOptionBool(options, kCompactRebuildBTrees)) {
        const std::vector<TreePlace> places = treePlaces();
        if (!rebuildBTrees()) {
            if (logFailures) controller->error("Failed to rebuild BTrees!");
            return false;
        }
        if (!putTreesBack(places)) {
            if (logFailures) controller->error("Failed to put the rebuilt BTrees back!");
            return false;
        }
    }
    if (trees && !compactBTrees()) {
        if (logFailures) controller->error("Failed to compact BTrees!");
        return false;
    }
    controller->defragOperationText(QCoreApplication::translate("QVDefragEngine", "Compacting"));
    controller->defragProgress(0.0);
    return true;
}

std::vector<QVSimpleCompactingDefragEngine::TreePlace>
QVSimpleCompactingDefragEngine::treePlaces() {
    std::vector<TreePlace> places;
    auto holder = diskController()->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume || !hfs_is_hfs_plus(volume.get())) return places;
    std::vector<std::pair<unsigned, uint32_t>> trees;
    for (auto [tree, cnid] : {std::pair{HFS_BTREE_EXTENTS, kHFSExtentsFileID},
                              std::pair{HFS_BTREE_CATALOG, kHFSCatalogFileID},
                              std::pair{HFS_BTREE_ATTRIBUTES, kHFSAttributesFileID}})
        if (hfs_volume_btree(volume.get(), tree)) trees.push_back({tree, cnid});
    if (hfs_volume_btree(volume.get(), HFS_BTREE_HOT_FILES))
        if (HFSFile *f =
                hfs_open_with_name(volume.get(), kHFSRootFolderID, ".hotfiles.btree", "r?")) {
            trees.push_back({HFS_BTREE_HOT_FILES, hfs_file_cnid(f)});
            hfs_close(f);
        }
    const uint32_t blockSize = hfs_block_size(volume.get());
    for (auto [tree, cnid] : trees) {
        FileCloser file{fileForCNID(cnid)};
        const HFSPlusForkData *data = file.file ? hfs_file_fork(file.file, 0) : nullptr;
        if (!data || !data->totalBlocks) continue;
        TreePlace place{cnid, {}, 1};
        for (const HFSPlusExtentDescriptor &e : data->extents)
            if (e.blockCount) place.extents.push_back(e);
        if (const BTHeaderRec *h = bt_header(hfs_volume_btree(volume.get(), tree)))
            if (h->nodeSize > blockSize) place.nodeBlocks = h->nodeSize / blockSize;
        places.push_back(std::move(place));
    }
    return places;
}

bool QVSimpleCompactingDefragEngine::putTreesBack(const std::vector<TreePlace> &places) {
    QVDiskController *controller = diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    tree_bitmap *freeSet = controller->bitmap();
    if (!volume || !freeSet) return true;
    const uint32_t perRecord = hfs_extents_per_record(volume.get());
    // Where the free space of a compacted volume begins.
    const uint32_t total = hfs_total_blocks(volume.get()), free = controller->freeBlocks();
    const uint64_t compactedEnd = total > free ? total - free : 0;
    for (const TreePlace &place : places) {
        FileCloser file{fileForCNID(place.cnid)};
        if (!file.file || place.extents.empty()) continue;
        // The rebuilt tree fits its own record: those extents are all of it.
        auto recordExtents = [&] {
            std::vector<HFSPlusExtentDescriptor> extents;
            for (const HFSPlusExtentDescriptor &e : hfs_file_fork(file.file, 0)->extents)
                if (e.blockCount) extents.push_back(e);
            return extents;
        };
        const std::vector<HFSPlusExtentDescriptor> extents = recordExtents();
        uint64_t blocks = 0, oldBlocks = 0;
        for (const HFSPlusExtentDescriptor &e : extents) blocks += e.blockCount;
        for (const HFSPlusExtentDescriptor &e : place.extents) oldBlocks += e.blockCount;
        const uint32_t oldStart = place.extents.front().startBlock;
        uint64_t oldEnd = 0;
        for (const HFSPlusExtentDescriptor &e : place.extents)
            oldEnd = std::max<uint64_t>(oldEnd, uint64_t(e.startBlock) + e.blockCount);
        // A tree that lay among the blocks a compacted volume keeps goes
        // back even from a lower place: that place was a hole the last run
        // left, and the old one would be a new hole to fill.
        const bool packed = oldEnd <= compactedEnd;
        if (extents.empty() || blocks != hfs_file_fork(file.file, 0)->totalBlocks ||
            (extents.front().startBlock <= oldStart && !packed))
            continue;
        // Where it goes, a free run (free blocks never overlap the new tree):
        // the old first block's run, or else each old extent of a tree of
        // the old size, cut only between nodes, with room in the record for
        // the spans on their way.
        std::vector<HFSPlusExtentDescriptor> targets;
        if (tb_set_run_length(freeSet, oldStart) >= blocks) {
            targets.push_back({oldStart, uint32_t(blocks)});
        } else if (oldBlocks == blocks && place.extents.size() + extents.size() + 2 <= perRecord) {
            bool fits = true;
            for (const HFSPlusExtentDescriptor &t : place.extents)
                fits = fits && tb_set_run_length(freeSet, t.startBlock) >= t.blockCount &&
                       t.blockCount % place.nodeBlocks == 0;
            if (fits) targets = place.extents;
        }
        if (targets.empty()) continue;
        // Span by span, each an extent of the record once cut to fit.
        uint32_t fileBlock = 0;
        bool failed = false;
        for (const HFSPlusExtentDescriptor &t : targets) {
            for (uint32_t done = 0; done < t.blockCount && !failed;) {
                uint32_t at = 0;
                HFSPlusExtentDescriptor from{0, 0};
                for (const HFSPlusExtentDescriptor &e : recordExtents()) {
                    if (fileBlock < at + e.blockCount) {
                        from = {e.startBlock + (fileBlock - at), e.blockCount - (fileBlock - at)};
                        break;
                    }
                    at += e.blockCount;
                }
                const uint32_t count = std::min(from.blockCount, t.blockCount - done);
                hfs_error_clear();
                if (!from.blockCount ||
                    (fileBlock != at && hfs_split_extent(file.file, 0, fileBlock, nullptr) < 0) ||
                    (count < from.blockCount &&
                     hfs_split_extent(file.file, 0, fileBlock + count, nullptr) < 0)) {
                    failed = true;
                    break;
                }
                from.blockCount = count;
                const HFSPlusExtentDescriptor to{t.startBlock + done, count};
                const int moved =
                    hfs_claim_and_move_extent(volume.get(), file.file, place.cnid, 0, nullptr,
                                              &from, &to, 0, nullptr, nullptr);
                if (moved < 0) {
                    // The record still names the old blocks.
                    failed = true;
                    break;
                }
                // The span has moved: a source the library could not release
                // or a record that cannot be written ends the job, and
                // nothing more is done to this tree.
                const bool written = hfs_flush_file_metadata(file.file) == 0;
                if (moved != HFS_MOVED || !written) {
                    controller->setFailureError(
                        controller->errorFromHFSErrorWithFileID(place.cnid));
                    return false;
                }
                fileBlock += count;
                done += count;
            }
            // The spans laid side by side become one extent again.
            if (!failed && hfs_collapse_extents(file.file, 0) == 0 &&
                hfs_flush_file_metadata(file.file) < 0) {
                controller->setFailureError(controller->errorFromHFSErrorWithFileID(place.cnid));
                return false;
            }
            if (failed) {
                controller->warn("Unable to put the rebuilt B-Tree %u back at block %u.",
                                 place.cnid, t.startBlock);
                break;
            }
        }
        file.close();
        if (!safePointOrFail(place.cnid)) return false;
        if (auto map = controller->extentMap()) map->checkExtentsForFileWithCNID(place.cnid);
    }
    return true;
}

void QVSimpleCompactingDefragEngine::finishCompaction(HFSVolume *volume) {
    QVDiskController *controller = diskController();
    if (auto map = controller->extentMap()) map->flushDeletedEntries();
    tree_bitmap *freeSet = controller->bitmap();
    const uint32_t total = hfs_total_blocks(volume);
    const tb_range largest =
        freeSet ? tb_find_largest_run(freeSet, tb_range_make(0, total), 0, nullptr) : 0;
    hfs_set_next_allocation(volume, tb_range_start(largest));
}

bool QVSimpleCompactingDefragEngine::isLocked(const QVHFSExtentMapObject &extent) const {
    QVDiskController *controller = diskController();
    if (extent.fileID() == controller->idOfScratchFile()) return true;
    auto classifier = controller->classifier();
    QVClassificationClass *cls = classifier ? classifier->classFromID(extent.category()) : nullptr;
    return cls && (cls->positionsAreLocked() || cls->dontOptimize());
}

int QVSimpleCompactingDefragEngine::moveAside(HFSFile *file, const QVHFSExtentMapObject &extent,
                                              uint32_t avoidStart) {
    QVDiskController *controller = diskController();
    const uint32_t N = extent.blockCount(), fileID = extent.fileID();
    const tb_range avoid = tb_range_make(avoidStart, N);
    tb_range run = tb_find_run(controller->bitmap(), N, 1, &avoid);
    // The sources of the moves since the last safe point may be the room:
    // free once it is taken.
    if (tb_range_length(run) < N && settle()) run = tb_find_run(controller->bitmap(), N, 1, &avoid);
    if (safePointFailed_) return -1;
    if (tb_range_length(run) < N) return 0;
    std::optional<JTError> error;
    hfs_error_clear();
    if (moveFileExtentToBlockError(file, extent, tb_range_start(run), &error)) return 1;
    if (isBadBlock(error)) {
        // The destination the failed move gave back is busy until it is
        // durable; only then is the room there again.
        safePoint();
        if (safePointFailed_) return -1;
        controller->logBadBlockWarningForFileWithCNID(fileID);
        controller->setFailureError(std::nullopt);
        return 0;
    }
    controller->error("%u: Unable to move file `%s'", 325u, qUtf8Printable(describeFile(fileID)));
    controller->setFailureError(error);
    return -1;
}

void QVSimpleCompactingDefragEngine::movedFrom(uint32_t start, uint32_t count) {
    pendingSources_.emplace(start, count);
    if (pendingSources_.size() >= kCompactMovesPerSafePoint) settle();
}

bool QVSimpleCompactingDefragEngine::settle() {
    if (pendingSources_.empty()) return false;
    safePoint();
    return true;
}

void QVSimpleCompactingDefragEngine::safePoint() {
    pendingSources_.clear();
    if (!safePointFailed_ && !safePointOrFail()) safePointFailed_ = true;
}

std::map<uint32_t, uint32_t>::const_iterator
QVSimpleCompactingDefragEngine::pendingAt(uint64_t block) const {
    auto it = pendingSources_.upper_bound(uint32_t(std::min<uint64_t>(block, UINT32_MAX)));
    if (it == pendingSources_.begin()) return pendingSources_.end();
    --it;
    return block < uint64_t(it->first) + it->second ? it : pendingSources_.end();
}

bool QVSimpleCompactingDefragEngine::pendingNear(uint64_t start, uint64_t length) const {
    // Touching counts: a source right after a free run lengthens it. The
    // sources do not overlap, so the last one that starts by the end of
    // the run reaches furthest.
    auto it = pendingSources_.upper_bound(uint32_t(std::min<uint64_t>(start + length, UINT32_MAX)));
    if (it == pendingSources_.begin()) return false;
    --it;
    return uint64_t(it->first) + it->second >= start;
}

uint64_t QVSimpleCompactingDefragEngine::endOnceSettled(uint64_t start) const {
    tree_bitmap *freeSet = diskController()->bitmap();
    const uint64_t total = diskController()->totalBlocks();
    uint64_t at = start;
    while (freeSet && at < total) {
        if (const uint32_t run = tb_set_run_length(freeSet, uint32_t(at))) {
            at += run;
            continue;
        }
        const auto source = pendingAt(at);
        if (source == pendingSources_.end()) break;
        at = uint64_t(source->first) + source->second;
    }
    return std::min(at, total);
}

QVSimpleCompactingDefragEngine::KeptFiles::~KeptFiles() {
    for (auto &[cnid, file] : kept_) hfs_close(file);
}

HFSFile *QVSimpleCompactingDefragEngine::KeptFiles::open(uint32_t cnid) {
    HFSFile *file = engine_->fileForCNID(cnid);
    if (!file || kept_.count(cnid)) return file;
    // A second reference, the one kept: the volume finds the open file.
    HFSFile *kept = engine_->fileForCNID(cnid);
    if (!kept) return file;
    kept_.emplace(cnid, kept);
    order_.push_back(cnid);
    if (kept_.size() > kKeptFiles) {
        const auto oldest = kept_.find(order_[oldest_++]);
        hfs_close(oldest->second);
        kept_.erase(oldest);
        if (oldest_ > kKeptFiles) {
            order_.erase(order_.begin(), order_.begin() + ptrdiff_t(oldest_));
            oldest_ = 0;
        }
    }
    return file;
}

QVSimpleCompactingDefragEngine::WriteBackPause::WriteBackPause(HFSVolume *volume)
    : volume_(volume) {
    simple_cache_pause_writer(hfs_volume_cache(volume_), true);
}

QVSimpleCompactingDefragEngine::WriteBackPause::~WriteBackPause() {
    simple_cache_pause_writer(hfs_volume_cache(volume_), false);
}

QString QVSimpleCompactingDefragEngine::describeFile(uint32_t cnid) const {
    const QString path = pathOfCNID(cnid);
    if (!path.isEmpty()) return path;
    return QStringLiteral("(cnid: %1)").arg(cnid);
}

QVSimpleCompactingDefragEngine::RunSetUp::RunSetUp(QVSimpleCompactingDefragEngine &engine,
                                                   const QVariantMap &options, bool logFailures)
    : holder(engine.diskController()->diskVolumeHolder()), borrow(holder.get()) {
    QVDiskController *controller = engine.diskController();
    if (!borrow) return;
    engine.safePointFailed_ = false;
    if (!engine.startCompaction(options, logFailures)) return;
    map = controller->extentMap();
    freeSet = controller->bitmap();
    if (!map || !freeSet) return;
    pause.emplace(borrow.get());
    files.emplace(&engine);

    compactMetadata = QVCompactOptionBool(options, kCompactMetadata);
    unsafeMoves = QVCompactOptionBool(options, kCompactAllowUnsafeMoves);
    engine.setAllowsOverlappingMoves(unsafeMoves);
    fully = QVCompactOptionBool(options, kCompactFully);
    total = hfs_total_blocks(borrow.get());
    const MetadataZone zone = engine.metadataZone();
    zoneStart = zone.Z;
    zoneLength = zone.L;
    zoneEnd = zone.end();
    ready = true;
}

bool QVSimpleCompactingDefragEngine::runWithOptions(const QVariantMap &options) {
    QVDiskController *controller = diskController();
    RunSetUp setUp(*this, options, false);
    if (!setUp.ready) return false;

    double lastPercent = -1.0;
    uint32_t H = 0;
    auto progress = [&] {
        const double percent = double(H) * 100.0 / setUp.total;
        if (percent >= lastPercent + 0.1) {
            lastPercent = percent;
            controller->defragProgress(percent);
        }
        controller->notifyDelegateOfDefragAt(H);
    };

    uint64_t cursor = 0;
    while (!controller->shouldAbort()) {
        // Sources given back since the last safe point read as used.
        settle();
        if (safePointFailed_) return false;
        const uint32_t used =
            cursor < setUp.total ? tb_clear_run_length(setUp.freeSet, uint32_t(cursor)) : 0;
        if (cursor >= setUp.total || used == 0xFFFFFFFF || cursor + used >= setUp.total) break;
        cursor += used;
        H = uint32_t(cursor);
        if (tb_set_run_length(setUp.freeSet, H) == 0) break;
        progress();
        cursor = uint64_t(H) + tb_set_run_length(setUp.freeSet, H);
        if (!setUp.compactMetadata && setUp.zoneLength && H >= setUp.zoneStart &&
            H < setUp.zoneEnd) {
            // Only the part after the zone is filled.
            if (cursor <= setUp.zoneEnd) continue;
            H = uint32_t(setUp.zoneEnd);
        }

        // [H, open) is known to be free or the sources of moves into this
        // hole, so that a growing hole is measured on from there, not from H
        // over every source again.
        uint64_t open = cursor;
        // The end of the first extent that stays (locked, unreadable) which
        // the hole has passed: once the room before it takes no more, the
        // run goes on from there, into the places the moves emptied behind
        // it, rather than past them.
        uint64_t pastStaying = 0;
        auto stays = [&](uint64_t end) {
            if (!pastStaying) pastStaying = end;
            cursor = end;
        };

        // The room R is the free run at H, measured again after every
        // change: it never promises more than is free before H, also once
        // the hole has passed a locked extent (then what follows may still
        // move down into the room before it, but the room no longer grows
        // with what moves out from behind the locked one). The sources of
        // the moves since the last safe point are busy and not counted:
        // when the room they give is needed, a safe point comes first.
        for (;;) {
            if (safePointFailed_) return false;
            if (cursor >= setUp.total || controller->shouldAbort()) break;
            const uint32_t R = tb_set_run_length(setUp.freeSet, H);
            if (R == 0) {
                if (settle()) continue;
                break;
            }
            std::optional<QVHFSExtentMapObject> entry =
                setUp.map->extentMapEntryForBlock(uint32_t(cursor));
            progress();
            if (!entry) {
                // Free again at the cursor: the hole has grown into the next.
                // Sources in between join it at the next safe point; until
                // then the room stays what is free at H.
                const uint64_t reach = endOnceSettled(open == cursor ? cursor : H);
                if (reach > cursor) {
                    if (open == cursor) open = reach;
                    cursor = reach;
                    continue;
                }
                // Past an extent that stays, the room at H still takes the
                // extents beyond this free run; the run itself is filled
                // once the run goes on from behind that extent.
                const uint64_t beyond = pastStaying ? endOnceSettled(cursor) : cursor;
                if (beyond > cursor) {
                    cursor = beyond;
                    continue;
                }
                break;
            }
            const uint64_t entryEnd = uint64_t(entry->startBlock()) + entry->blockCount();
            if (entry->startBlock() != cursor) {
                cursor = entryEnd;
                continue;
            }
            if (isLocked(*entry)) {
                stays(entryEnd);
                continue;
            }
            if (entry->blockCount() > R && settle()) continue;
            const uint32_t fileID = entry->fileID();
            FileCloser file{setUp.files->open(fileID)};
            if (!file.file) {
                controller->error("Unable to open file with CNID %u... treating it as locked.\n",
                                  fileID);
                stays(entryEnd);
                continue;
            }
            trimExtra(file.file);
            if (entry->startBlock() == 0xFFFFFFFF) {
                // Wholly beyond the file's end: trimmed away.
                continue;
            }
            uint32_t N = entry->blockCount();
            // Only an extent right after the free run at H can take its
            // room by moving out of its own way.
            const bool adjacent = uint64_t(H) + R == cursor;
            bool slide = adjacent && setUp.unsafeMoves && setUp.fully;
            uint32_t room = R;
            if (N > room && !slide && adjacent && setUp.fully) {
                const int aside = moveAside(file.file, *entry, H);
                if (aside < 0) return false;
                if (aside > 0) {
                    // Its old place is the room it moves into.
                    safePoint();
                    if (safePointFailed_) return false;
                    room = tb_set_run_length(setUp.freeSet, H);
                    if (entry->blockCount() != N) {
                        controller->error("Unexpected length after moving: %u (should be %u)",
                                          entry->blockCount(), N);
                        break;
                    }
                }
            }
            if (N > room && !slide) break; // this hole stays partly empty
            controller->notifyDelegateOfDefragAt(H);
            // The move's error is built from the library's stack: nothing
            // older may stand on it.
            hfs_error_clear();
            std::optional<JTError> error;
            const uint32_t from = entry->startBlock();
            if (!moveFileExtentToBlockError(file.file, *entry, H, &error)) {
                file.close();
                if (isBadBlock(error)) {
                    // The destination the failed move gave back is busy until it is
                    // durable; only then is the room there again.
                    safePoint();
                    if (safePointFailed_) return false;
                    controller->logBadBlockWarningForFileWithCNID(fileID);
                    controller->setFailureError(std::nullopt);
                    stays(entryEnd); // like a locked one
                    continue;
                }
                controller->setFailureError(error);
                return false;
            }
            file.close();
            movedFrom(from, N);
            setUp.map->flushDeletedEntriesIfPossible();
            H += N;
            const uint64_t was = cursor;
            cursor = std::max<uint64_t>(cursor + N, entryEnd);
            if (cursor < H) cursor = H;
            // The extent's old place, a source now or free after a step
            // aside, joins what lies free before it.
            if (open == was) open = cursor;
        }
        if (pastStaying && pastStaying < cursor) cursor = pastStaying;
    }
    settle();
    if (safePointFailed_) return false;
    finishCompaction(setUp.volume());
    controller->defragProgress(100.0);
    return true;
}
