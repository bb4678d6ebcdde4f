/*
 * Packs the volume's own files and then its hottest files, one behind another from a cursor near
 * the volume's front, and empties what is left of the metadata zone. runWithOptions() loops over
 * the Step values; a step opens a file and hands it to placeFile(), which has clearRoom() push
 * other files out of the way before it moves the extents in. Run carries the cursor, the zone
 * bounds and the hot-file iterator between steps. Blocks given back by moves become free only at a
 * safe point, so one is made after a number of moves, when room runs short and before the end.
 */
#include "engine/engines/QVMetadataDefragEngine.h"

#include "JTApp/JTUserDefaults.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "engine/controller/volume_errors_description.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {

// The steps, in the order the files are laid out.
enum Step : int {
    kAllocationStep = 0,
    kJournalInfoStep = 1,
    kJournalStep = 2,
    kExtentsStep = 3,
    kAttributesStep = 4,
    kCatalogStep = 5,
    kUserQuotaStep = 6,
    kGroupQuotaStep = 7,
    kHotFilesTreeStep = 8,
    kFirstHotFileStep = 9,
    kNextHotFileStep = 10,
    kEnding = 11,
};

// Indexed by Step, so the two must stay in the same order. There are ten texts for steps 0 to 9;
// kNextHotFileStep (10) has none, which is why the loop sets a text only up to kFirstHotFileStep
// and leaves the "Hot files" text standing for later hot files.
const char *const kStepTexts[] = {
    "Defragmenting (Allocation file)",  "Defragmenting (Journal info)",
    "Defragmenting (Journal)",          "Defragmenting (Extents file)",
    "Defragmenting (Attributes file)",  "Defragmenting (Catalog)",
    "Defragmenting (User quotas)",      "Defragmenting (Group quotas)",
    "Defragmenting (Hot files B-Tree)", "Defragmenting (Hot files)",
};

// Scripts may give a flag as a number, a boolean or a word.
bool flag(const QVariantMap &options, const char *key) {
    const QVariant value = options.value(QString::fromLatin1(key));
    if (!value.isValid()) return false;
    // Words need their own test because QVariant's toBool() takes a non-empty string for true
    // unless it is "0" or "false", so "no" would switch the option on. Here " Yes " gives true,
    // while "no" or "on" gives false.
    if (value.typeId() == QMetaType::QString) {
        const QString s = value.toString().trimmed().toLower();
        return s == QLatin1String("yes") || s == QLatin1String("true") || s == QLatin1String("1");
    }
    return value.toBool();
}

// Closes a file on every way out of a step.
struct OpenFile {
    HFSFile *file = nullptr;
    explicit OpenFile(HFSFile *f) : file(f) {}
    ~OpenFile() { close(); }
    void close() {
        if (file) hfs_close(file);
        file = nullptr;
    }
};

} // namespace

// What one run keeps between its steps.
struct QVMetadataDefragEngine::Run {
    HFSVolume *volume = nullptr;
    tree_bitmap *freeSet = nullptr;
    std::shared_ptr<QVHFSExtentMap> map;
    bool hardLimits = false;
    uint32_t zoneStart = 0;  // Z'
    uint32_t zoneLength = 0; // L'
    // First block behind the zone. The sum is made in 64 bits, since a start and length near the
    // 32-bit limit would wrap round to a small block number and the checks against the end would
    // go wrong.
    uint64_t zoneEnd() const { return uint64_t(zoneStart) + zoneLength; }
    uint32_t cursor = 0;
    uint32_t overflow = 0; // behind the zone, for what a hard limit cuts off
    bt_iterator *hotFiles = nullptr;
    struct Removal {
        uint32_t cnid;
        uint8_t fork;
    };
    std::vector<Removal> removals;
    // Files placed by a hot-file record: a second record of the same file
    // (its other fork) must not move its data fork on again.
    std::set<uint32_t> placedHotFiles;
    // The key of the last hot-file record read: the moves between two reads
    // flush the tree's nodes, so the iterator is placed on it again.
    std::vector<uint8_t> hotKey;
    uint32_t movesSinceSafePoint = 0;
    ~Run() {
        if (hotFiles) bti_release(hotFiles);
    }
    void closeHotFiles() {
        if (hotFiles) bti_release(hotFiles);
        hotFiles = nullptr;
    }
};

bool QVMetadataDefragEngine::runWithBTreeOptimisations(bool optimise) {
    return runWithOptions(metadataOptions(optimise));
}

QVariantMap QVMetadataDefragEngine::metadataOptions(bool optimise) const {
    auto &defaults = JTUserDefaults::standardUserDefaults();
    QVariantMap fromDefaults{
        {QString::fromLatin1(kMetadataLimitsAreHard),
         defaults.boolForKey(QStringLiteral("metadataReservationsAreHardLimits"))},
        {QString::fromLatin1(kCompactBTrees),
         defaults.boolForKey(QStringLiteral("metadataCompactsBTrees"))},
        {QString::fromLatin1(kCompactRebuildBTrees),
         defaults.boolForKey(QStringLiteral("metadataRebuildsBTrees"))},
        {QString::fromLatin1(kMetadataEnableBTreeOptimizations), optimise},
    };
    return optionsWithDefaults(fromDefaults);
}

void QVMetadataDefragEngine::failWithText(const QString &text) {
    diskController()->setFailureInfo(defragmentFailure(text));
}

bool QVMetadataDefragEngine::runWithOptions(const QVariantMap &options) {
    QVDiskController *controller = diskController();
    Run run;
    run.hardLimits = flag(options, kMetadataLimitsAreHard);
    const bool compact = flag(options, kCompactBTrees);
    const bool rebuild = flag(options, kCompactRebuildBTrees);
    const bool optimise = flag(options, kMetadataEnableBTreeOptimizations);
    run.map = controller->extentMap();
    run.freeSet = controller->bitmap();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow borrow(holder.get());
    if (!borrow || !run.map || !run.freeSet) return false;
    HFSVolume *v = run.volume = borrow.get();

    // The B-tree steps, which leave their failure on the controller.
    if (optimise) {
        // Rebuilding needs both flags, compacting just its own, and neither happens without
        // optimise. Both come before the zone layout and the hot files tree are read below, so
        // those reads see the trees as these steps left them.
        if (compact && rebuild && !rebuildBTrees()) return false;
        if (compact && !compactBTrees()) return false;
    }

    controller->defragOperationText(QStringLiteral("Defragmenting"));
    controller->defragProgress(0);
    const bool plus = hfs_is_hfs_plus(v);
    const MetadataZone layout = layoutZone();
    run.zoneStart = layout.Z;
    run.zoneLength = layout.L;
    run.cursor = plus ? 1 : 0;
    // Blocks cut off by a hard limit go from here on. The clip keeps the start from exceeding the
    // volume's block count where the zone is longer: a zone ending at 5000 on a volume of 4800
    // blocks gives 4800.
    run.overflow = uint32_t(std::min<uint64_t>(run.zoneEnd(), hfs_total_blocks(v)));
    uint32_t zone[6];
    hfs_get_metadata_zone(v, zone);
    const uint32_t catalogReserve = zone[HFS_ZONE_CATALOG_RESERVE];
    const uint32_t attributesReserve = zone[HFS_ZONE_ATTRIBUTES_RESERVE];
    bt_tree *hotTree = hfs_volume_btree(v, HFS_BTREE_HOT_FILES);

    // A safe point that fails after an abort fails the run.
    auto abortEnding = [&] {
        // An abort is not a failure: once the safe point holds, the run returns true, and the
        // ending with its removals and tidying is skipped. The caller has to ask shouldAbort() to
        // tell it from a finished run.
        if (!safePointOrFail()) return false;
        run.map->flushDeletedEntriesIfPossible();
        return true;
    };
    auto iteratorFailure = [&](const char *text, uint32_t iteratorError) {
        failWithText(QString::fromLatin1(text).arg(iteratorError).arg(bt_error(hotTree)));
        return false;
    };

    double lastProgress = -1;
    int step = plus ? kAllocationStep : kExtentsStep;
    while (step < kEnding) {
        if (controller->shouldAbort()) return abortEnding();
        // The subtraction is unsigned, so this one test covers both sides of the zone: with a zone
        // start of 100 and the cursor at 1 the difference wraps to 4294967197, which is not below
        // the length, and no progress is sent. Inside the zone, a report goes out when the figure
        // has grown by at least 0.1.
        if (run.cursor - run.zoneStart < run.zoneLength) {
            const double progress =
                double(run.cursor - run.zoneStart) * 100.0 / double(run.zoneLength);
            if (progress >= lastProgress + 0.1) {
                controller->defragProgress(progress);
                lastProgress = progress;
            }
        }
        controller->notifyDelegateOfDefragAt(run.cursor);

        HFSFile *opened = nullptr;
        uint32_t limit = 0;
        switch (step) {
        case kAllocationStep:
            opened = hfs_open_with_cnid(v, kHFSAllocationFileID, "r+");
            break;
        case kJournalInfoStep:
            opened = hfs_open_with_name(v, kHFSRootFolderID, ".journal_info_block", "r+?");
            break;
        case kJournalStep:
            if (!hfs_journal_is_external(v))
                opened = hfs_open_with_name(v, kHFSRootFolderID, ".journal", "r+?");
            break;
        case kExtentsStep:
            opened = hfs_open_with_cnid(v, kHFSExtentsFileID, "r+");
            break;
        case kAttributesStep:
            // Legacy HFS has no attributes file.
            if (plus) opened = hfs_open_with_cnid(v, kHFSAttributesFileID, "r+");
            limit = attributesReserve;
            break;
        case kCatalogStep:
            opened = hfs_open_with_cnid(v, kHFSCatalogFileID, "r+");
            limit = catalogReserve;
            break;
        case kUserQuotaStep:
            opened = hfs_open_with_name(v, kHFSRootFolderID, ".quota.user", "r+?");
            break;
        case kGroupQuotaStep:
            opened = hfs_open_with_name(v, kHFSRootFolderID, ".quota.group", "r+?");
            break;
        case kHotFilesTreeStep:
            opened = hfs_open_with_name(v, kHFSRootFolderID, ".hotfiles.btree", "r+?");
            break;
        case kFirstHotFileStep:
        case kNextHotFileStep: {
            if (!hotTree) {
                step = kEnding;
                continue;
            }
            if (step == kFirstHotFileStep) {
                run.hotFiles = bti_create(hotTree);
                if (!run.hotFiles) {
                    failWithText(QStringLiteral("Unable to create B-Tree iterator for hot files "
                                                "B-Tree. Last B-Tree error %1.")
                                     .arg(bt_error(hotTree)));
                    return false;
                }
                // The walk starts at the end of the tree and goes backwards, so hotter files are
                // placed before cooler ones. An empty tree is no error: the run just goes to the
                // ending.
                if (bti_goto_last_record_unsafe(run.hotFiles) != 0) {
                    const uint32_t error = bti_error(run.hotFiles);
                    run.closeHotFiles();
                    if (error != BTI_ERR_EMPTY)
                        return iteratorFailure(
                            "Unable to find first hot file record in hot files B-Tree. This may "
                            "indicate that the hot files B-Tree is damaged;  please check your "
                            "disk. (Last iterator error %1,  last B-Tree error %2)",
                            error);
                    step = kEnding;
                    continue;
                }
            }
            // The next record that names a file that opens; missing files
            // go to the removal list.
            for (;;) {
                uint32_t cnid = 0, temperature = 0, error = 0;
                uint8_t fork = 0;
                // While the first hot file is sought, an error other than reaching the tree's
                // beginning fails the run. Later an error simply ends the hot files, and as the
                // iterator is closed by then, the ending collects no cooler records.
                if (!previousHotFile(run, &cnid, &fork, &temperature, &error)) {
                    run.closeHotFiles();
                    if (step == kFirstHotFileStep && error != BTI_ERR_BEGIN)
                        return iteratorFailure(
                            "Unable to iterate through all records in hot files B-Tree. This "
                            "may indicate that the hot files B-Tree is damaged;  please check "
                            "your disk. (Last iterator error %1,  last B-Tree error %2)",
                            error);
                    break;
                }
                if (run.placedHotFiles.count(cnid)) continue;
                opened = hfs_open_with_cnid(v, cnid, "r+?/");
                if (!opened) {
                    run.removals.push_back({cnid, fork});
                    continue;
                }
                const HFSPlusForkData *data = hfs_file_fork(opened, HFSDataFork);
                limit = data ? data->totalBlocks : 0;
                // With the cursor at 4900 and the zone ending at 5000, a file of 100 blocks still
                // fits and one of 101 does not. A file with an empty data fork has limit 0, counts
                // as placed here and is passed over by the limit test below.
                if (uint64_t(run.cursor) + limit > run.zoneEnd()) {
                    // The first that does not fit ends the hot files; its
                    // record stays, the cooler ones go at the ending.
                    hfs_close(opened);
                    opened = nullptr;
                } else {
                    run.placedHotFiles.insert(cnid);
                }
                break;
            }
            if (!opened) {
                step = kEnding;
                continue;
            }
            break;
        }
        }
        if (!opened) {
            ++step;
            continue;
        }
        if (step <= kFirstHotFileStep)
            controller->defragOperationText(QString::fromLatin1(kStepTexts[step]));
        OpenFile file(opened);
        const HFSPlusForkData *data = hfs_file_fork(opened, HFSDataFork);
        const uint32_t blocks = data ? data->totalBlocks : 0;
        // The M that placeFile() gets. With a reserve of 1000 blocks, a catalog of 600 gets 1000,
        // the last 400 kept empty behind it; one of 1500 gets 1500 without hard limits, and 1000
        // with them, its other 500 going behind the zone. Steps without a reserve take the file's
        // own size.
        if (limit == 0 || (limit < blocks && !run.hardLimits)) limit = blocks;
        if (limit != 0) {
            switch (placeFile(run, opened, limit)) {
            case Placed::Failed:
                return false;
            case Placed::Aborted:
                return abortEnding();
            case Placed::Done:
                break;
            }
        }
        file.close();
        if (step != kNextHotFileStep) ++step;
    }

    // The ending: the cooler hot files, then the rest of the zone.
    if (run.hotFiles) {
        uint32_t cnid = 0, temperature = 0, error = 0;
        uint8_t fork = 0;
        while (previousHotFile(run, &cnid, &fork, &temperature, &error))
            run.removals.push_back({cnid, fork});
        run.closeHotFiles();
    }
    if (!run.removals.empty()) {
        controller->defragOperationText(QStringLiteral("Removing excess hot files"));
        controller->defragProgress(-1);
        // The iterator has been released by now, so the tree may change. hfs_error_clear() makes
        // sure the code read after a failed delete belongs to that delete. A record that is
        // already gone is ignored, and other failures are reported without stopping the run.
        for (const Run::Removal &r : run.removals) {
            hfs_error_clear();
            if (hfs_hotfile_delete(v, r.cnid, r.fork != 0) != 0 &&
                hfs_error_code() != HFS_ERR_HOT_FILE_NOT_FOUND)
                controller->error("Unable to remove file with CNID %u from hot file B-Tree",
                                  r.cnid);
        }
    }
    if (run.cursor < run.zoneEnd()) {
        controller->defragOperationText(QStringLiteral("Tidying metadata zone"));
        controller->defragProgress(-1);
        std::optional<JTError> error;
        // Empties the unused rest of the zone: with the cursor at 4200 and the zone ending at
        // 5000, 800 blocks from 4200. There is no file to place here, so nothing steps past an
        // obstacle as placeFile() does, and a failure ends the run.
        if (!clearRoom(run, run.cursor, uint32_t(run.zoneEnd() - run.cursor), &error)) {
            controller->setFailureError(error);
            return false;
        }
    }
    // The last moves' safe point.
    if (run.movesSinceSafePoint > 0 && !safePointOrFail()) return false;
    run.map->flushDeletedEntries();
    // Comes after the last safe point, when the blocks given back by moves count as free again, so
    // the largest run is measured on the final layout. The volume's next allocation is then
    // pointed at its start.
    const tb_range largest =
        tb_find_largest_run(run.freeSet, tb_range_make(0, 0xFFFFFFFFu), 0, nullptr);
    hfs_set_next_allocation(v, tb_range_start(largest));
    controller->defragProgress(100);
    return true;
}

bool QVMetadataDefragEngine::previousHotFile(Run &run, uint32_t *cnid, uint8_t *fork,
                                             uint32_t *temperature, uint32_t *error) {
    // On the first call the key is empty and the iterator stands where the caller put it. Later
    // calls must find the saved key again before stepping back; if that fails, the caller gets the
    // iterator's error and no record.
    if (!run.hotKey.empty() && bti_find_key_unsafe(run.hotFiles, run.hotKey.data(),
                                                   uint32_t(run.hotKey.size()), nullptr) != 0) {
        *error = bti_error(run.hotFiles);
        return false;
    }
    for (;;) {
        if (bti_prev_unsafe(run.hotFiles) != 0) {
            *error = bti_error(run.hotFiles);
            return false;
        }
        uint32_t length = 0;
        const auto *key = static_cast<const uint8_t *>(bti_key(run.hotFiles, &length));
        if (key) run.hotKey.assign(key, key + length);
        HotFileKey decoded;
        // A record too short to hold a key names nothing: passed over.
        if (!key || !hfs_decode_hotfile_key(key, length, &decoded)) continue;
        if (decoded.temperature == HFS_HOTFILE_THREAD_TEMPERATURE) continue;
        *cnid = decoded.fileID;
        *fork = decoded.forkType;
        *temperature = decoded.temperature;
        return true;
    }
}

bool QVMetadataDefragEngine::clearRoom(Run &run, uint32_t start, uint32_t length,
                                       std::optional<JTError> *error) {
    QVDiskController *controller = diskController();
    const uint32_t total = controller->totalBlocks();
    if (uint64_t(start) + length <= total) {
        // What the clearing moves before it meets an immovable file, which
        // ends it with the target sent past that file.
        auto classifier = controller->classifier();
        uint64_t toMove = 0;
        const uint64_t end = uint64_t(start) + length;
        // Adds up the occupied blocks in the range, skipping free runs. For blocks 100 to 199 with
        // 100 to 119 free, a file on 120 to 149 and a locked one from 150, toMove ends at 30. A
        // file that reaches past the range counts with its inner part only.
        for (uint64_t b = start; b < end;) {
            b += tb_set_run_length(run.freeSet, uint32_t(b));
            if (b >= end) break;
            const std::optional<QVHFSExtentMapObject> entry =
                run.map->extentMapEntryForBlock(uint32_t(b));
            // Blocks owned by nobody: the clearing answers for them itself.
            if (!entry || entry->blockCount() == 0) break;
            const QVClassificationClass *cls =
                classifier ? classifier->classFromID(entry->category()) : nullptr;
            if (cls && cls->positionsAreLocked()) break;
            const uint64_t next = uint64_t(entry->startBlock()) + entry->blockCount();
            toMove += std::min(next, end) - b;
            b = next;
        }
        const uint64_t zoneEnd = std::min<uint64_t>(run.zoneEnd(), total);
        // Counts free blocks in front of and behind the zone, since what is cleared may not land
        // inside it. With a zone of 1000 to 1499 on 10000 blocks, that is 0 to 999 and 1500 to
        // 9999.
        auto freeOutside = [&] {
            uint64_t n = tb_count_set_bits(run.freeSet, tb_range_make(0, run.zoneStart));
            if (zoneEnd < total)
                n += tb_count_set_bits(run.freeSet,
                                       tb_range_make(uint32_t(zoneEnd), total - zoneEnd));
            return n;
        };
        // Blocks given back since the last safe point are free after one.
        if (freeOutside() < toMove && hfs_busy_block_count(run.volume) > 0 && !safePointOrFail()) {
            *error = controller->failureError();
            return false;
        }
        if (freeOutside() < toMove) {
            *error = controller->insufficientFreeSpaceError();
            return false;
        }
    }
    // Remembers whether the clearing started with blocks a safe point could free; without them a
    // shortage is final. The retry happens once, and only for insufficient free space, so an
    // obstacle reaches placeFile() with its error unchanged.
    const bool held = hfs_busy_block_count(run.volume) > 0;
    if (makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(length, start, run.zoneLength,
                                                                   run.zoneStart, error))
        return true;
    // Out of free space with blocks still held: once they are free, again.
    if (!held || !*error || (*error)->domain() != QLatin1String(kQVDCErrorDomain) ||
        (*error)->code() != QVDCErrorInsufficientFreeSpace)
        return false;
    if (!safePointOrFail()) {
        *error = controller->failureError();
        return false;
    }
    return makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(length, start, run.zoneLength,
                                                                      run.zoneStart, error);
}

QVMetadataDefragEngine::Placed QVMetadataDefragEngine::placeFile(Run &run, HFSFile *file,
                                                                 uint32_t M) {
    QVDiskController *controller = diskController();
    const uint32_t cnid = hfs_file_cnid(file);
    const HFSPlusForkData *data = hfs_file_fork(file, HFSDataFork);
    const uint32_t b = data ? data->totalBlocks : 0;
    auto lookUpFailure = [&](uint32_t x) {
        failWithText(QString::fromUtf8("Unable to locate the extent information for "
                                       "\u201c%1\u201d (CNID %2) at file block %3; HFS "
                                       "errors:\n\n%4")
                         .arg(pathOfCNID(cnid), QString::number(cnid), QString::number(x),
                              volume_errors_description()));
        return Placed::Failed;
    };
    // The extent holding x, cut so that it starts at x.
    auto extentAt = [&](uint32_t x, HFSPlusExtentDescriptor *e) {
        uint32_t offset = 0;
        // If x lies inside an extent, the extent is split there: for file blocks 0 to 99 and x =
        // 40, the offset is 40, the split makes a piece starting at 40, and the second lookup must
        // give offset 0.
        if (hfs_extent_for_block(file, HFSDataFork, x, e, &offset) != 0) return false;
        if (offset == 0) return true;
        uint32_t split = 0;
        return hfs_split_extent(file, HFSDataFork, x, &split) == 0 && split == x &&
               hfs_extent_for_block(file, HFSDataFork, x, e, &offset) == 0 && offset == 0;
    };

    // x counts blocks of the file, t blocks of the volume. They advance together, except where an
    // obstacle sends t ahead alone; the file is then broken around it.
    uint32_t x = 0, t = run.cursor;
    bool badBlock = false;
    while (x < M) {
        controller->notifyDelegateOfDefragAt(t);
        // Once x has passed the file's last block, this made-up extent covers the rest of the
        // reserve: with b = 600 and M = 1000 it asks for 400 blocks, which are cleared at t and
        // left empty.
        HFSPlusExtentDescriptor e{0, M - x};
        if (x < b && !extentAt(x, &e)) return lookUpFailure(x);
        uint32_t count = e.blockCount;
        // Cuts the extent that crosses the limit. With M = 1000, x = 800 and an extent of 500, the
        // split at 1000 leaves 200 to place here; x then reaches M and the loop ends.
        if (run.hardLimits && uint64_t(x) + count > M) {
            uint32_t split = 0;
            if (hfs_split_extent(file, HFSDataFork, M, &split) != 0 || split == 0 || split == x) {
                failWithText(QString::fromUtf8("Unable to split extent %1 = (%2, %3) at file "
                                               "block %4 of \u201c%5\u201d (CNID %6); HFS "
                                               "errors:\n\n%7")
                                 .arg(QString::number(x), QString::number(e.startBlock),
                                      QString::number(e.blockCount), QString::number(M),
                                      pathOfCNID(cnid), QString::number(cnid),
                                      volume_errors_description()));
                return Placed::Failed;
            }
            count = split - x;
        }
        if (x >= b || e.startBlock != t) {
            // Room at t, with what is cleared away put outside the zone; an
            // immovable file or one with a bad block sends t past it.
            for (;;) {
                if (controller->shouldAbort()) return Placed::Aborted;
                // Where the extent already covers part of its place (a
                // journal a little behind the cursor), only the rest is
                // cleared and the move slides it over itself: clearing all
                // of it would meet the extent itself in the way.
                uint32_t roomStart = t, roomLength = count;
                // Worked with 50 blocks and t = 100: an extent at 110 needs 100 to 109 cleared,
                // one at 90 needs 140 to 149. Without an overlap the whole of 100 to 149 is
                // cleared.
                if (x < b && e.startBlock < uint64_t(t) + count &&
                    t < uint64_t(e.startBlock) + count) {
                    if (e.startBlock > t) {
                        roomLength = e.startBlock - t;
                    } else {
                        roomStart = e.startBlock + count;
                        roomLength = t - e.startBlock;
                    }
                }
                std::optional<JTError> error;
                if (!clearRoom(run, roomStart, roomLength, &error)) {
                    // The obstacle's extentEnd becomes the new t, and room is sought again from
                    // there with the same x. Other errors end the run.
                    if (error && error->domain() == QLatin1String(kQVDEErrorDomain) &&
                        (error->code() == QVDEErrorImmovableFileInTheWay ||
                         error->code() == QVDEErrorBadBlockInTheWay)) {
                        t = uint32_t(
                            error->userInfo().value(QStringLiteral("extentEnd")).toULongLong());
                        continue;
                    }
                    controller->setFailureError(error);
                    return Placed::Failed;
                }
                if (x < b) {
                    // The clearing may have moved this file's own extent, so it is looked up again
                    // before its start is compared. count can only shrink here, as the extent may
                    // now be shorter; x moves on by the smaller count and the next pass takes the
                    // rest.
                    if (!extentAt(x, &e)) {
                        controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
                        return Placed::Failed;
                    }
                    count = std::min(count, e.blockCount);
                    if (e.startBlock == t) break;
                    if (e.startBlock < uint64_t(t) + count && t < uint64_t(e.startBlock) + count) {
                        const uint32_t from = e.startBlock > t ? t : e.startBlock + count;
                        const uint32_t need =
                            e.startBlock > t ? e.startBlock - t : t - e.startBlock;
                        if (tb_set_run_length(run.freeSet, from) >= need) break;
                        continue;
                    }
                }
                if (tb_set_run_length(run.freeSet, t) >= count) break;
            }
            controller->notifyDelegateOfDefragAt(t);
            if (x < b && !moveFileRsrcForkExtentAtBlockToBlock(file, false, x, t)) {
                const std::optional<JTError> failure = controller->failureError();
                if (failedTargetBlock(failure)) {
                    // That block is out of the free set now: room is made
                    // again, past it.
                    controller->setFailureError(std::nullopt);
                    continue;
                }
                if (failure && failure->domain() == QLatin1String(kQVDCErrorDomain) &&
                    failure->code() == QVDCErrorBlockMoveFailed) {
                    // The rest of the file stays where it is.
                    controller->logBadBlockWarningForFileWithCNID(cnid);
                    controller->setFailureError(std::nullopt);
                    // Keeps the rest from being sent behind the zone after the loop; the run
                    // itself goes on with the next file.
                    badBlock = true;
                    break;
                }
                return Placed::Failed;
            }
            // A record that did not reach the disk ends the job here.
            if (hfs_flush_file_metadata(file) < 0) {
                controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
                return Placed::Failed;
            }
            // What the move gave back stays busy until a safe point: making
            // room passes over it and ends on one, and so does the file.
            if (++run.movesSinceSafePoint >= kMovesPerSafePoint) {
                if (!safePointOrFail(cnid)) return Placed::Failed;
                run.movesSinceSafePoint = 0;
            }
            if (controller->shouldAbort()) return Placed::Aborted;
        }
        x += count;
        t += count;
    }
    // The next file starts behind the last block placed or kept in reserve; after a bad block, it
    // starts where the stuck extent would have gone.
    run.cursor = t;
    if (x < b && !badBlock) {
        // A hard limit cut the file: the rest goes behind the zone.
        controller->notifyDelegateOfDefragAt(run.overflow);
        // The amount moved is added to overflow, so the next file cut by a hard limit goes behind
        // this one. Zero blocks moved means failure unless an abort was asked for.
        const uint32_t moved =
            moveBlocksOfFileRsrcForkStartingAtToBlock(0, file, false, x, run.overflow);
        if (moved == 0) return controller->shouldAbort() ? Placed::Aborted : Placed::Failed;
        run.overflow += moved;
    }
    // The file's moves wait for the next safe point with the next files'
    // (at most kMovesPerSafePoint of them, and the run's end makes one):
    // making room over the blocks they gave back ends on one anyway.
    if (!collapseExtentsForFileFork(file, HFSDataFork)) return Placed::Failed;
    run.map->flushDeletedEntriesIfPossible();
    return Placed::Done;
}
