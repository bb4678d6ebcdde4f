// "Optimize": lays every movable file out in one run, file after file,
// from the end of the metadata zone upwards, in the order of its class and,
// inside a class, by the class's own sort or by CNID. Data fork, resource
// fork and then each attribute fork of a file follow each other; room at
// the running target is made by moving whatever is in the way.
#pragma once

#include "engine/engines/QVDefragEngine.h"
#include "volume/QVHFSExtentMap.h"

#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

class QVClassificationEngine;
class QVHFSExtentMap;

class QVAdvancedDefragEngine : public QVDefragEngine {
  public:
    explicit QVAdvancedDefragEngine(QVDiskController *controller) : QVDefragEngine(controller) {}

    QString identifier() const override { return QStringLiteral("Optimize"); }
    QString name() const override;
    bool hasPreferencePane() const override { return true; }
    // The per-class sort compares stashed catalog information.
    bool wantsCatalogInfo() const override;

    // Options from the user default "advancedDefragPerClassSort", with a
    // script's parameters laid over them, then runWithOptions.
    bool run() override;
    bool runWithOptions(const QVariantMap &options);
    // The options such a run reads.
    QVariantMap optimizeOptions() const;

    // The layout list: the CNIDs to place, in order; `files` is filled even
    // when the answer is NO. Sets progressTotal.
    bool getFilesCount(std::vector<uint32_t> *files, uint32_t *count);

    // What the layout sort hands to the comparator and the progress.
    struct LayoutSortContext {
        QVClassificationEngine *classes;
        bool advancedSorting;
        QVHFSExtentMap *map;
        QVDiskController *controller;
    };
    // The layout order: -1, 0 or 1.
    static int compare_layout_extents(const QVHFSExtentMapObject &a, const QVHFSExtentMapObject &b,
                                      void *context);
    // Reports the sort's percentage; false (stop) once the job should abort.
    static bool layout_sort_progress(void *context, double percent);
    // Every entry of the context's map as the map's sorted iterator leaves
    // them with compare_layout_extents and `progress`: the same Shell sort,
    // the same order, the same reports and stops, but over keys computed
    // once per entry instead of the comparator's look-ups at every step.
    static std::vector<extentMapEntry *> sortedLayoutEntries(const LayoutSortContext &context,
                                                             QVExtentMapSortProgress progress);

    // Placing one file: its forks, then its attributes.
    bool processFileWithID(uint32_t cnid);
    bool processForkForFile(int fork, HFSFile *file);
    bool processAttributeOfFileWithIDOfLengthWithExtents(
        const QString &attributeName, uint32_t cnid, uint32_t length,
        const std::vector<QVHFSExtentMapObject> &extents) override;
    // Where `count` blocks can be made to begin at or after `start`: every
    // block from the answer on is free or belongs to a movable extent. NO
    // at the end of the volume or on a hole in the map, with the failure
    // left on the controller.
    bool findAtLeastBlocksOfFreeSpaceStartingAtBlockStoringResultIn(uint32_t count, uint32_t start,
                                                                    uint32_t *result);
    void updateProgress(uint32_t units);
    // A safe point also ends the moves waiting for one, then merges the
    // forks that waited for it.
    [[nodiscard]] bool synchroniseWithDisk() override;

    // State of the current or last run.
    bool advancedSorting() const { return advancedSorting_; }
    // Full Defrag's: the layout begins after the zone the metadata engine
    // fills (layoutZone), which on a volume without a zone of the library's
    // holds the system files; run alone, after the library's zone.
    void setLayoutAfterMetadataZone(bool after) { afterMetadataZone_ = after; }
    uint32_t targetBlock() const { return targetBlock_; }
    void setTargetBlock(uint32_t block) { targetBlock_ = block; }
    uint64_t progressTotal() const { return progressTotal_; }
    uint64_t progressDone() const { return progressDone_; }

  private:
    // Makes room at the target for the extent {start, count}. YES with the
    // extent to move
    // (`leftInPlace` NO) or with the target moved past an obstacle
    // (`leftInPlace` YES); NO with the failure set. `error` keeps what the
    // room-making step answered.
    bool makeRoomAtTarget(uint32_t start, uint32_t count, bool *leftInPlace,
                          std::optional<JTError> *error);

    // Sends the extents of later files, and later extents of this one, that
    // stand in the room at the target straight to where they will be laid
    // out, after sending ahead what stands in those places in turn, each
    // level of moves made durable before the next uses the blocks it gave
    // back. An extent whose place comes back round to a place being
    // cleared (extents trading places) goes aside, and on to its place at
    // the end: one extent per cycle is written twice instead of every
    // extent in the room. `placed`: the blocks of this file laid out
    // before the target; `self`: the extent being placed. NO, with the
    // job's failure recorded, when a safe point between levels fails.
    [[nodiscard]] bool sendAheadExtentsInTheWay(HFSFile *current, uint32_t count, uint64_t placed,
                                                const HFSPlusExtentDescriptor &self);
    // Moves the fork's extent {from, count} to `place`; NO, with nothing
    // moved, when it is no longer there or the move fails, and NO with the
    // job's failure recorded when it failed after its data had moved
    // (moveFailedAfterCopy), which ends the job. Files other than
    // `current` are opened once into `opened`, which the caller closes.
    bool moveExtentAt(HFSFile *current, std::unordered_map<uint32_t, HFSFile *> *opened,
                      uint32_t fileID, int fork, uint32_t from, uint32_t count, uint32_t place);
    // Where an extent of a later file, or a later extent of the file being
    // placed (laid out from `fileStart`), will be laid out when nothing
    // else stands in the way; none for an extent not sent ahead or whose
    // place is not past `roomEnd`.
    std::optional<uint64_t> layoutPlaceOf(const QVHFSExtentMapObject &entry, uint64_t fileStart,
                                          uint64_t roomEnd) const;

    // Moves share safe points: one once kMovesPerSafePoint moves or
    // kBytesPerSafePoint bytes have moved since the last, or sooner when
    // room is made over blocks they gave back (busy and owned by nobody
    // until then). A safe point costs a few device syncs, milliseconds
    // each; a move of a few KiB read cold costs a fraction of one: batches
    // of this size keep the safe points to a few percent of the run. The
    // batch is not what keeps it safe: its copies are durable before any
    // record names them, and its sources stay busy until the records are.
    static constexpr uint32_t kMovesPerSafePoint = 2048;
    static constexpr uint64_t kBytesPerSafePoint = 256ull << 20;
    // A fork's placed extents are merged at most every kMovesPerMerge moves
    // (sooner, from a quarter of it, when a safe point was just made) and at
    // the fork's end.
    static constexpr uint32_t kMovesPerMerge = 32;
    // The room made for the extent of the fork at `fileBlock` and for the
    // fork's next extents, as many as fit in kRoomBlocks and lie outside
    // it: one room-making and one safe point for all of them.
    uint32_t roomForExtentsFrom(HFSFile *file, int fork, uint32_t fileBlock,
                                const HFSPlusExtentDescriptor &extent);
    static constexpr uint32_t kRoomBlocks = 1024;
    // NO, with the job's failure recorded, when the safe point fails.
    [[nodiscard]] bool safePointBeforeRoomAt(uint32_t start, uint32_t count);
    // Room for the layout's next files from `first` on at once, as many as
    // fit whole in kRoomBlocks (at most kFilesPerRoom) before anything that
    // must stay there: the blocks the extents in the way give back are free
    // only after a safe point, so one room is one safe point for all of
    // them instead of one a file. Nothing is done where the first file
    // finds its room free already or where fewer than two files fit; what
    // cannot be cleared is left to each file's own room. NO, with the
    // job's failure recorded, when a write or a safe point fails.
    [[nodiscard]] bool makeRoomForFilesFrom(uint32_t first, const std::vector<uint32_t> &files);
    static constexpr uint32_t kFilesPerRoom = 256;
    // The last room made: its files from roomFirst_ up to roomFilesEnd_,
    // laid out from roomStart_.
    uint32_t roomFirst_ = 0, roomFilesEnd_ = 0;
    uint64_t roomStart_ = 0;
    uint32_t movesSinceSafePoint_ = 0;
    uint64_t bytesSinceSafePoint_ = 0;
    // A fork that ends with moves not yet durable is merged right after the
    // next safe point: its journal transaction then carries the merge
    // alone, instead of the moves' changes first in one of their own.
    bool mergeForksWaitingForSafePoint();
    std::vector<std::pair<uint32_t, int>> forksToMerge_; // file ID, fork
    bool mergeFailed_ = false;

    // Whether the file's data fork has a hot-file record and lies wholly in
    // the zone {zoneStart, zoneEnd}.
    static bool hotDataForkInZone(HFSFile *file, uint64_t zoneStart, uint64_t zoneEnd);

    // A file whose forks held more blocks than they count gives the rest
    // back when it is closed: the layout goes on right after what it kept.
    // NO, with the job's failure recorded, when the safe point fails.
    [[nodiscard]] bool retreatOverBlocksGivenBack(uint32_t fileStart);

    // The layout's files: where each stands in the list, the blocks of
    // each (all forks) and of its data fork, and the blocks before each.
    std::unordered_map<uint32_t, uint32_t> layoutIndex_;
    std::vector<uint32_t> layoutBlocks_, layoutDataBlocks_;
    std::vector<uint64_t> layoutBefore_;
    uint64_t layoutZoneEnd_ = 0;
    bool afterMetadataZone_ = false;
    // The zone of the run, set while one runs.
    std::optional<MetadataZone> runZone_;
    MetadataZone zone() const { return runZone_ ? *runZone_ : metadataZone(); }
    uint32_t currentIndex_ = 0;

    bool advancedSorting_ = false;
    uint32_t targetBlock_ = 0;
    uint64_t progressTotal_ = 0;
    uint64_t progressDone_ = 0;
    uint64_t progressNextReport_ = 0;
};
