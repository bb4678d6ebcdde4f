// The cautious engine: only fragmented files, each fragmented fork or
// attribute moved whole into the one free run after the metadata zone that
// fits it best. Nothing is made room for and nothing else moves; a file
// that fits nowhere is left as it is, with a warning. "Selected Files" runs
// its file loop over the files the user chose.
#pragma once

#include "engine/engines/QVDefragEngine.h"

#include <vector>

class QVCatalogObject;

class QVQuickDefragEngine : public QVDefragEngine {
  public:
    explicit QVQuickDefragEngine(QVDiskController *controller) : QVDefragEngine(controller) {}
    QString identifier() const override { return QStringLiteral("Quick"); }
    QString name() const override { return QStringLiteral("Quick"); }
    // The analysis, then the file loop over the files it listed.
    bool run() override;

    // The file loops: each file of kind 0 or 4 (not the journal or its info
    // block) in turn; NO when a file failed (its failure stays on the
    // controller), YES when done or aborted.
    bool defragmentFilesByID(const std::vector<uint32_t> &cnids);
    bool defragmentFiles(const std::vector<std::shared_ptr<QVCatalogObject>> &files);

    // One file: its data fork, its resource fork, then its attributes.
    virtual bool processFileWithID(uint32_t cnid);
    bool processForkForFile(int fork, HFSFile *file);
    bool processAttributeOfFileWithIDOfLengthWithExtents(
        const QString &attributeName, uint32_t cnid, uint32_t length,
        const std::vector<QVHFSExtentMapObject> &extents) override;

    // The files the analysis lists: CNIDs of 16 and up with an extent at a
    // file block other than 0 outside the zone, not locked in place and not
    // special, once each in the order of their first such extent.
    std::vector<uint32_t> fragmentedFiles();

  private:
    // The best-fitting free run of `blocks` after the zone; a shorter run
    // (or none) when no run is long enough.
    uint32_t bestFitAfterZone(uint32_t blocks, uint32_t *found);
    // One item of a file loop: passes over what it may not touch.
    bool processCatalogObject(const std::shared_ptr<QVCatalogObject> &object);
    template <class Items, class Each> bool fileLoop(const Items &items, Each each);
    QString firstPathOf(uint32_t cnid);
    // Safe points come after every few moves, not after each: what a move
    // gives back stays busy (out of the free set) until the next one, and
    // every move goes into a run that was free before it, so no move can
    // need blocks that another gave back. Each answers NO, with the
    // failure set for file `cnid`, when the flush failed. `bytes`: what
    // the move copied.
    bool safePointAfterMove(uint32_t cnid, uint64_t bytes);
    bool safePointForPendingMoves(uint32_t cnid);
    // The best fit; when it is too short and moves wait for their safe
    // point, the safe point is made and the search run again. `failed` when
    // that safe point failed.
    uint32_t bestFitAfterSafePoint(uint32_t blocks, uint32_t cnid, uint32_t *found, bool *failed);
    uint32_t movesSinceSafePoint_ = 0;
    uint64_t bytesSinceSafePoint_ = 0;
};
