// "Metadata": gathers the volume's own structures at its start, inside the
// metadata zone, each file in one run and in a fixed order (allocation
// file, journal info block, journal, extents file, attributes file and
// catalog with their reservations, quota files, hot-files B-tree, then the
// hot files hottest first), moves everything else out of the zone and drops
// the hot files that no longer fit from the hot-files B-tree.
#pragma once

#include "engine/engines/QVDefragEngine.h"

class QVMetadataDefragEngine : public QVDefragEngine {
  public:
    explicit QVMetadataDefragEngine(QVDiskController *controller) : QVDefragEngine(controller) {}

    QString identifier() const override { return QStringLiteral("Metadata"); }
    QString name() const override { return QStringLiteral("Metadata"); }
    bool hasPreferencePane() const override { return true; }

    // With the B-tree steps when "metadataCompactsBTrees" asks for them.
    bool run() override { return runWithBTreeOptimisations(true); }
    // The options from the user defaults (scripting parameters laid over
    // them when the run comes from a script); `optimise` allows the B-tree
    // steps at all.
    bool runWithBTreeOptimisations(bool optimise);
    // The options such a run reads.
    QVariantMap metadataOptions(bool optimise) const;
    bool runWithOptions(const QVariantMap &options);

  private:
    struct Run;
    // Moves into the zone share safe points: one every kMovesPerSafePoint
    // moves, or sooner when room is made, and one at the run's end.
    static constexpr uint32_t kMovesPerSafePoint = 64;
    enum class Placed { Done, Failed, Aborted };
    // Puts the data fork's first `limit` blocks at the run's cursor, the
    // rest (a hard limit's cut) behind the zone.
    Placed placeFile(Run &run, HFSFile *file, uint32_t limit);
    // The hot-file record before the iterator, hottest first; false at the
    // end of the records or on an iterator error (left in `error`).
    bool previousHotFile(Run &run, uint32_t *cnid, uint8_t *fork, uint32_t *temperature,
                         uint32_t *error);
    // Clears {start, length} of the zone, what is in the way going outside
    // it (the shared room-making with the zone avoided), unless the free
    // blocks outside the zone cannot take what has to go: the clearing
    // would then only split files before it failed for want of space, and
    // it fails at once with that error instead.
    bool clearRoom(Run &run, uint32_t start, uint32_t length, std::optional<JTError> *error);
    void failWithText(const QString &text);
};
