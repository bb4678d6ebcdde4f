// The base of every defragmentation engine and the process-wide registry of
// engine instances. One instance of each engine is made at start-up for the
// one disk controller, registered, chosen by its identifier and run on the
// controller's worker thread inside a defragment job.
#pragma once

#include "JTApp/JTError.h"
#include "JTApp/JTVersion.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSExtentMapObject.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

class JTPreferencePane;
class QObject;
class QVDefragEngine;
class QVDiskController;
struct HFSFile;
struct HFSPlusExtentDescriptor;

inline const char *const kQVDEErrorDomain = "QVDEErrorDomain";

// Codes of "QVDEErrorDomain" (the engines' moves).
enum QVDEErrorCode : int {
    QVDEErrorImmovableFileInTheWay = 1, // a file of a locked class is in the way
    QVDEErrorBadBlockInTheWay = 2,      // a file in the way holds a bad block
    QVDEErrorNoSpaceAtTarget = 3,       // not enough free blocks at the target
};

// In the user info of a failed move: the destination block that could not
// be written (kept out of the free set for the rest of the job).
inline const char *const kFailedTargetBlockKey = "failedTargetBlock";

// Option keys shared by the engines' options and their scripting parameters.
inline const char *const kCompactMetadata = "kCompactMetadata";
inline const char *const kCompactAllowUnsafeMoves = "kCompactAllowUnsafeMoves";
inline const char *const kCompactFully = "kCompactFully";
inline const char *const kCompactBTrees = "kCompactBTrees";
inline const char *const kCompactRebuildBTrees = "kCompactRebuildBTrees";
inline const char *const kCompactLimit = "kCompactLimit";
inline const char *const kCompactMaintainOrder = "kCompactMaintainOrder";
inline const char *const kMetadataLimitsAreHard = "kMetadataLimitsAreHard";
inline const char *const kMetadataEnableBTreeOptimizations = "kMetadataEnableBTreeOptimizations";
inline const char *const kOptimizeUsePerClassSort = "kOptimizeUsePerClassSort";

// One entry of the registry.
struct QVDefragEngineRegistration {
    QString name;       // the display name at registration time
    QString identifier; // not localised
    std::type_index engineClass;
    std::shared_ptr<QVDefragEngine> instance;
};

class QVDefragEngine : public std::enable_shared_from_this<QVDefragEngine> {
  public:
    // Makes an engine of class Engine for the controller. The base itself is
    // abstract: asking for it raises "abstractClassInstantiated".
    template <class Engine>
    static std::shared_ptr<Engine> engineWithDiskController(QVDiskController *controller) {
        static_assert(std::is_base_of_v<QVDefragEngine, Engine>);
        if constexpr (std::is_same_v<Engine, QVDefragEngine>) {
            raiseAbstractClassInstantiated(typeid(Engine));
            return nullptr;
        } else {
            return std::make_shared<Engine>(controller);
        }
    }
    virtual ~QVDefragEngine() = default;
    QVDefragEngine(const QVDefragEngine &) = delete;
    QVDefragEngine &operator=(const QVDefragEngine &) = delete;

    QVDiskController *diskController() const { return diskController_; }

    // Each engine's own; the base raises the unimplemented-method exception,
    // which the worker catches around the job.
    virtual QString identifier() const;
    virtual QString name() const;
    // YES when done or stopped because the controller said to abort; NO only
    // on failure, with the error left through setFailureError/setFailureInfo.
    virtual bool run();

    // Moving one extent of a fork (or, with the attribute's name, of an
    // attribute) to `target`. The destination is claimed and the source
    // given back only around the library's move, so a failure leaves the
    // file where it was and the destination free; the error out (optional)
    // says why. Worker thread, under the controller's volume lock.
    virtual HFSFile *fileForCNID(uint32_t cnid);
    virtual bool moveFileExtentToBlockError(HFSFile *file, const QVHFSExtentMapObject &extent,
                                            uint32_t target, std::optional<JTError> *error);
    virtual bool moveAttributeOfFileWithIDExtentToBlockError(const QString &attributeName,
                                                             uint32_t fileID,
                                                             const QVHFSExtentMapObject &extent,
                                                             uint32_t target,
                                                             std::optional<JTError> *error);
    // The destination block a failed move could not write, when that is why
    // it failed: the extent itself is sound and may go elsewhere.
    static std::optional<uint32_t> failedTargetBlock(const std::optional<JTError> &error);
    // Frees the file's blocks beyond each fork's logical end (a system
    // file keeps its clumps); true when anything was freed. The freed blocks
    // stay busy until the next safe point, as a move's sources do.
    static bool trimExtra(HFSFile *file);
    // Moves the extent of the fork that holds `fileBlock`; a failure is
    // left on the controller.
    virtual bool moveFileRsrcForkExtentAtBlockToBlock(HFSFile *file, bool rsrcFork,
                                                      uint32_t fileBlock, uint32_t target);
    // Moves the fork's extents from `firstFileBlock` on, one after another,
    // to `target`, making room first; a count of 0 means the data fork to
    // its end. Answers the blocks now in place (0 on failure, left on the
    // controller).
    virtual uint32_t moveBlocksOfFileRsrcForkStartingAtToBlock(uint32_t count, HFSFile *file,
                                                               bool rsrcFork,
                                                               uint32_t firstFileBlock,
                                                               uint32_t target);

    // Making space: every extent in {block, length} moves out of it, never
    // into it or into an avoided region (runs of the tree bitmap's form,
    // start in the low 32 bits). The error out is required.
    virtual bool makeSpaceOfLengthAtBlockError(uint32_t length, uint32_t block,
                                               std::optional<JTError> *error);
    virtual bool makeSpaceOfLengthAtBlockAvoidingRegionOfLengthAtBlockError(
        uint32_t length, uint32_t block, uint32_t avoidLength, uint32_t avoidBlock,
        std::optional<JTError> *error);
    virtual bool makeSpaceOfLengthAtBlockAvoidingRegionsError(uint32_t length, uint32_t block,
                                                              uint32_t regionCount,
                                                              const uint64_t *regions,
                                                              std::optional<JTError> *error);

    // The four B-trees (extents, catalog, attributes, hot files) written
    // anew through the library's clone-and-swap, or packed towards their
    // start, one after another with a status line and progress of its own.
    // YES when every tree present is done (also when stopped by an abort
    // during a compaction); NO with the failure left on the controller, the
    // trees done before the failing one staying done.
    virtual bool rebuildBTrees();
    virtual bool compactBTrees();

    // Progress hooks of making space; nothing in the base.
    virtual void clearingSpaceAtOfLengthDoneSoFar(uint32_t start, uint32_t length,
                                                  uint32_t doneSoFar);
    virtual void clearingSpaceAtOfLengthDoneSoFarMovedSoFarTotalToMove(uint32_t start,
                                                                       uint32_t length,
                                                                       uint32_t doneSoFar,
                                                                       uint32_t movedSoFar,
                                                                       uint32_t totalToMove);

    // Walking a file's forks and attributes, shared by the engines that
    // defragment file by file (worker thread, inside a run).
    //
    // The metadata zone of the open volume: its first block Z and its
    // length L in blocks, so that end() is the first block after it; all 0
    // without a zone or without a volume.
    struct MetadataZone {
        uint32_t Z = 0, L = 0;
        uint64_t end() const { return uint64_t(Z) + L; }
    };
    MetadataZone metadataZone() const;
    // Where the metadata engine gathers the system files and the optimising
    // engine's layout begins after: the library's zone, or without one the
    // blocks from the first after the volume header (0 on legacy HFS), as
    // many as the system files, the journal and one block more take. Both
    // engines of a Full Defrag use it, so that neither moves what the other
    // puts back.
    MetadataZone layoutZone() const;
    // Every attribute with blocks of its own of file `cnid`, each handed to
    // processAttributeOfFileWithIDOfLengthWithExtents with its extents
    // checked against the map. NO when an attribute fails, on a bad key or
    // record (volumeInconsistentError left), on a map mismatch (the
    // inconsistency text left) or when the records cannot be read. A volume
    // without an attributes file has no attributes: YES.
    virtual bool processAttributesForFileWithID(uint32_t cnid);
    // One attribute of `length` blocks and its map entries in file-block
    // order, the volume unlocked. Each engine's own.
    virtual bool processAttributeOfFileWithIDOfLengthWithExtents(
        const QString &attributeName, uint32_t cnid, uint32_t length,
        const std::vector<QVHFSExtentMapObject> &extents);
    // The map entry of the fork extent {start, count} at `fileBlock` when
    // the map agrees with it; otherwise the differences go to the log, the
    // inconsistency text is left on the controller and the answer is none.
    std::optional<QVHFSExtentMapObject>
    extentMapEntryMatchingExtent(HFSFile *file, uint32_t fileBlock,
                                 const HFSPlusExtentDescriptor &extent);
    // Merges the fork's adjacent extents; on failure the text names the
    // file and the library's errors.
    virtual bool collapseExtentsForFileFork(HFSFile *file, int fork);

    // Questions the controller asks before a run.
    virtual bool wantsCatalogInfo() const { return false; }
    virtual bool isOffline() const { return true; }
    virtual bool hasPreferencePane() const { return false; }
    virtual bool prepareToDefragment() { return true; }

    // Makes the volume on the device consistent at a safe point of a run:
    // every tree, the header and the cache are written, after which runs
    // released since the last such point become free. YES without writing
    // in test mode or with "DisableDiskSynchronisation"; NO without a volume.
    [[nodiscard]] virtual bool synchroniseWithDisk();
    // A safe point the run cannot go on without: when it fails the answer
    // is NO and the job's failure, unless one is recorded already, is the
    // library's error (`cnid` names the file worked on, 0 for none).
    [[nodiscard]] bool safePointOrFail(uint32_t cnid = 0);

    // Engines with options: the pane of the preference window that edits
    // the user defaults they read, made by the factory that the option
    // panes' library installs (the engine layer has no widgets); none
    // without options or without a factory.
    using PreferencePaneFactory =
        std::function<std::shared_ptr<JTPreferencePane>(QVDefragEngine &, const QString &)>;
    static void setPreferencePaneFactory(PreferencePaneFactory factory);
    virtual std::shared_ptr<JTPreferencePane>
    preferencePaneWithIdentifier(const QString &identifier);
    // The pane's view, made on the first request and kept with the engine.
    std::shared_ptr<QObject> &prefPaneView() { return prefPaneView_; }

    // Engines with options: what a script set, laid over the options built
    // from the user defaults only when the run comes from a script.
    virtual QVariantMap scriptingParameters() const;
    virtual void setScriptingParameters(const QVariantMap &parameters);
    // Whether scripts may give this engine options (those with options of
    // their own do).
    virtual bool takesScriptingParameters() const { return hasPreferencePane(); }
    QVariantMap optionsWithDefaults(const QVariantMap &fromDefaults) const;

    // The registry, in registration order (the engine menu's order).
    static void registerEngine(const std::shared_ptr<QVDefragEngine> &engine);
    // Null before the first registration.
    static std::optional<std::vector<QVDefragEngineRegistration>> engines();
    // The instance registered under exactly this class (not a subclass).
    static std::shared_ptr<QVDefragEngine> engineOfClass(const std::type_info &engineClass);
    template <class Engine> static std::shared_ptr<Engine> engineOfClass() {
        return std::static_pointer_cast<Engine>(engineOfClass(typeid(Engine)));
    }

  protected:
    explicit QVDefragEngine(QVDiskController *controller) : diskController_(controller) {}

    // Making space as above but without the closing safe point, so that
    // several ranges share one: the blocks the moves gave back stay busy,
    // and the range is free only after the caller's next safe point.
    bool clearSpaceLeavingBlocksBusy(uint32_t length, uint32_t block, uint32_t regionCount,
                                     const uint64_t *regions, std::optional<JTError> *error);

    // The user's unsafe moves: an extent whose target overlaps its own
    // blocks is then copied straight over them, and a power cut before the
    // next safe point can cost the file bytes.
    void setAllowsOverlappingMoves(bool allowed) { overlappingMovesAllowed_ = allowed; }
    // Whether moving `count` blocks from `start` to an overlapping `target`
    // can be made now: it needs free room clear of both places to pass
    // through, unless overlapping moves are allowed.
    bool overlappingMoveFinds(uint32_t start, uint32_t count, uint32_t target);

    // Closes an open file on every way out, exceptions too.
    struct FileCloser {
        HFSFile *file = nullptr;
        ~FileCloser() { close(); }
        void close();
    };

    // The failure info of a defragment run that stops with `text`.
    static QVariantMap defragmentFailure(const QString &text);
    // Whether the last move failed after its data had moved (its record or
    // the release of its source): that ends the job, whoever asked for it.
    bool moveFailedAfterCopy() const { return moveFailedAfterCopy_; }
    // The catalog object of `cnid` on the controller's volume; null when the
    // catalog has none.
    QVCatalogObjectRef catalogObjectOf(uint32_t cnid) const;
    // The path of `cnid` (its name when it has no path); empty when the
    // catalog has none.
    QString pathOfCNID(uint32_t cnid) const;

  private:
    bool clearSpace(uint32_t length, uint32_t block, uint32_t regionCount, const uint64_t *regions,
                    std::optional<JTError> *error, bool endWithSafePoint);
    // One extent move; `file` null for an attribute of `fileID`.
    bool moveExtent(HFSFile *file, const char *attributeName, uint32_t fileID,
                    const QVHFSExtentMapObject &extent, uint32_t target,
                    std::optional<JTError> *error);
    // An overlapping move made as two that each leave the source intact.
    bool moveExtentByWayOfFreeSpace(HFSFile *file, const char *attributeName, uint32_t fileID,
                                    const QVHFSExtentMapObject &extent, uint32_t target,
                                    std::optional<JTError> *error);
    // Whether safe points write anything: not in the test mode nor with
    // "DisableDiskSynchronisation".
    bool copiesAreMadeDurable() const;
    // The extent of the fork holding the file block; on failure the lookup
    // message is left on the controller.
    bool locateExtent(HFSFile *file, bool rsrcFork, uint32_t fileBlock,
                      HFSPlusExtentDescriptor *extent, uint32_t *offset);

    [[noreturn]] static void raiseAbstractClassInstantiated(const std::type_info &engineClass);

    QVDiskController *diskController_; // not owned
    bool overlappingMovesAllowed_ = false;
    bool moveFailedAfterCopy_ = false;
    std::shared_ptr<QObject> prefPaneView_;
    mutable std::mutex parametersLock_;
    QVariantMap scriptingParameters_;
};

// For tests, which share one process: while it lives the registry starts as
// before the first registration, and it gets back what it held before when
// the scope ends, so that no test sees another's engines.
class QVDefragEngineRegistryScope {
  public:
    QVDefragEngineRegistryScope();
    ~QVDefragEngineRegistryScope();
    QVDefragEngineRegistryScope(const QVDefragEngineRegistryScope &) = delete;
    QVDefragEngineRegistryScope &operator=(const QVDefragEngineRegistryScope &) = delete;

  private:
    std::optional<std::vector<QVDefragEngineRegistration>> saved_;
};

// Whether the on-line engines are offered: outside snapshot mode and on a
// system below 10.12.5 (an unknown system is not below it).
bool QVOnlineEnginesAvailable(bool snapshotMode, const std::optional<JTVersion> &system);
// Registers one instance of each engine for the controller, in the order of
// the engine menu; the two on-line engines last, when available.
void QVRegisterDefragEngines(QVDiskController *controller, bool snapshotMode,
                             const std::optional<JTVersion> &system = JTVersion::OSXVersion());
// Registers the user defaults the engines read.
void QVRegisterDefragEngineDefaults();
