// The order-keeping compaction engine: the free space of an off-line volume
// is gathered at its end by sliding the extents that follow each hole down
// into it, in block order, so that the data keeps its order on disk. It is
// also the base of the current compaction engine, which shares its options
// and its start and finish.
#pragma once

#include "engine/engines/QVDefragEngine.h"
#include "libhfs/hfs_format.h"
#include "volume/QVVolumeHolder.h"

#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QVHFSExtentMap;
class QVHFSExtentMapObject;
struct HFSVolume;
struct tree_bitmap;

class QVSimpleCompactingDefragEngine : public QVDefragEngine {
  public:
    explicit QVSimpleCompactingDefragEngine(QVDiskController *controller)
        : QVDefragEngine(controller) {}

    QString identifier() const override { return QStringLiteral("Compact"); }
    QString name() const override;
    bool hasPreferencePane() const override { return true; }
    // Builds the options and runs the order-keeping compaction.
    bool run() override;
    // YES when the run ended normally or was aborted; NO for no volume, a
    // failed B-tree step, or a move failure other than a bad block.
    virtual bool runWithOptions(const QVariantMap &options);

    // The options of a run: the user defaults, and when the run comes from
    // a script, its parameters over them.
    QVariantMap compactOptions() const;

  protected:
    // What both engines do first: the B-tree steps the options ask for, then
    // the "Compacting" status. False when a B-tree step failed (its failure
    // is on the controller); `logFailures` writes which one to the log.
    bool startCompaction(const QVariantMap &options, bool logFailures);
    // The rebuild writes each tree into new blocks and frees the old ones,
    // a hole the compaction would fill by moving the tree back: the extents
    // of each tree file before the rebuild, and afterwards each tree put
    // straight back there when its old place is free and lies below the new
    // one or among the blocks a compacted volume keeps, so that a compacted
    // volume stays as it is. The old place is the free run at its first
    // block when the tree fits it, else the old extents one by one (a tree
    // the rebuild wrote into scattered free space stays there).
    struct TreePlace {
        uint32_t cnid;
        std::vector<HFSPlusExtentDescriptor> extents; // of its own record
        uint32_t nodeBlocks;                          // blocks per node
    };
    std::vector<TreePlace> treePlaces();
    // False when a moved span's release or record write-back failed: the
    // failure error is set and the job ends.
    bool putTreesBack(const std::vector<TreePlace> &places);
    // What both do last: the map's deleted entries go and the header's
    // next-allocation hint points at the largest free run.
    void finishCompaction(HFSVolume *volume);
    // Extents a compaction never moves: of a locked or do-not-optimise class,
    // or of the scratch file.
    bool isLocked(const QVHFSExtentMapObject &extent) const;
    // Moves the extent out of the way to a free run of its length that
    // avoids {avoidStart, its length}. Answers 1 when moved, 0 when there is
    // no such run or a bad block kept it (the warning logged), -1 on a
    // failure left on the controller.
    int moveAside(HFSFile *file, const QVHFSExtentMapObject &extent, uint32_t avoidStart);
    // The path of a file for the log, or "(cnid: N)".
    QString describeFile(uint32_t cnid) const;

    // Safe points. The blocks a move gives back stay busy until its record
    // is durable, so a run takes a safe point only when it needs that room,
    // and at least every few moves. `movedFrom` notes a move's source and
    // takes the periodic safe point; `settle` takes one when moves are
    // pending (true when it did); `pendingNear` tells whether a source given
    // back since the last one touches {start, length}; `safePoint` takes one
    // whatever is pending. A safe point that fails records the job's
    // failure and sets `safePointFailed_`, after which the run writes no
    // more and ends failed.
    void movedFrom(uint32_t start, uint32_t count);
    bool settle();
    void safePoint();
    bool safePointFailed_ = false;
    bool pendingNear(uint64_t start, uint64_t length) const;
    // The end of the blocks from `start` on that are free or such sources:
    // how far a free run reaches once the next safe point has been taken.
    uint64_t endOnceSettled(uint64_t start) const;

    // Between safe points the moves' metadata (the allocation blocks they
    // claim, the nodes of their records) stays in the volume's cache: the
    // cache's background writer would write an allocation block back after
    // every move that claims in it, costing more than most moves' data.
    // Each safe point writes it all once.
    class WriteBackPause {
      public:
        explicit WriteBackPause(HFSVolume *volume);
        ~WriteBackPause();
        WriteBackPause(const WriteBackPause &) = delete;
        WriteBackPause &operator=(const WriteBackPause &) = delete;

      private:
        HFSVolume *volume_;
    };

    // The files of a run's moves, kept open so that the next extent of the
    // same file does not look its record up again: opening a file by its
    // CNID costs more than the bookkeeping of a move. The most recent few
    // thousand stay open until the run ends; a move's record is written to
    // the catalog as it is made, so an open file holds nothing back.
    class KeptFiles {
      public:
        explicit KeptFiles(QVDefragEngine *engine) : engine_(engine) {}
        ~KeptFiles();
        KeptFiles(const KeptFiles &) = delete;
        KeptFiles &operator=(const KeptFiles &) = delete;
        // As fileForCNID: a reference of the caller's own, or null.
        HFSFile *open(uint32_t cnid);

      private:
        QVDefragEngine *engine_;
        std::map<uint32_t, HFSFile *> kept_;
        std::vector<uint32_t> order_; // oldest first, from `oldest_` on
        size_t oldest_ = 0;
    };

    // What both runs set up before their first move: the volume borrowed,
    // the compaction started (startCompaction), the extent map and the
    // free-block set, the cache's writer paused, the files kept open, and
    // the options every move reads. `ready` is false when any of it failed;
    // the run then answers NO.
    struct RunSetUp {
        RunSetUp(QVSimpleCompactingDefragEngine &engine, const QVariantMap &options,
                 bool logFailures);
        HFSVolume *volume() const { return borrow.get(); }

        std::shared_ptr<QVHFSVolumeHolder> holder;
        QVHFSVolumeBorrow borrow;
        std::shared_ptr<QVHFSExtentMap> map;
        tree_bitmap *freeSet = nullptr;
        std::optional<WriteBackPause> pause;
        std::optional<KeptFiles> files;
        bool ready = false;
        bool compactMetadata = false, unsafeMoves = false, fully = false;
        uint32_t total = 0;
        uint32_t zoneStart = 0, zoneLength = 0;
        uint64_t zoneEnd = 0;
    };

  private:
    // Start and length of each source given back since the last safe
    // point; they never overlap.
    std::map<uint32_t, uint32_t> pendingSources_;
    // The pending source that holds `block`, or the end.
    std::map<uint32_t, uint32_t>::const_iterator pendingAt(uint64_t block) const;
};

// Option values: a missing key reads as NO.
bool QVCompactOptionBool(const QVariantMap &options, const char *key);
