// The optimising engine's options, its layout (which files, in which order)
// and the run over that layout.
#include "engine/QVAdvancedDefragEngine.h"

#include "JTApp/JTUserDefaults.h"
#include "classification/QVClassificationEngine.h"
#include "engine/QVDiskController.h"
#include "engine/QVHFSExtentMap.h"
#include "engine/QVVolumeHolder.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_volume.h"

#include <QCoreApplication>

namespace {

// The name of the user default. The option has a key of its own, kOptimizeUsePerClassSort, and
// run() carries the value from one to the other.
const QString kPerClassSortDefault = QStringLiteral("advancedDefragPerClassSort");

// A default's or option's truth, strings as the user defaults read them.
bool truthOf(const QVariant &v) {
    // QVariant::toBool would take any string but an empty one, "0" and "false" as true, so "no"
    // would switch the option on. Here " YES " and "-1" are true, while "no" and other text that
    // is not a whole number are false.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toLongLong() != 0;
    }
    return v.toBool();
}

// A class that is missing sorts as the last order and is never left alone.
uint32_t orderOf(const QVClassificationClass *cls) {
    return cls ? cls->classOrder() : 0xFFFFFFFF;
}
bool dontOptimize(const QVClassificationClass *cls) {
    return cls && cls->dontOptimize();
}

bool sortProgress(void *context, uint64_t, uint64_t, double percent) {
    return QVAdvancedDefragEngine::layout_sort_progress(context, percent);
}

} // namespace

QString QVAdvancedDefragEngine::name() const {
    return QCoreApplication::translate("QVAdvancedDefragEngine", "Optimize");
}

// Catalog information is what the per-class sort compares; without it compare_layout_extents falls
// back to file IDs. For a script the key counts even with a false value.
bool QVAdvancedDefragEngine::wantsCatalogInfo() const {
    const JTUserDefaults &defaults = JTUserDefaults::standardUserDefaults();
    const bool perClass = defaults.boolForKey(kPerClassSortDefault);
    QVDiskController *controller = diskController();
    if (!controller || !controller->isRunningFromScript()) return perClass;
    // From a script the parameter may turn the sort on, so the information
    // is kept whenever the key is there at all.
    return perClass ||
           scriptingParameters().contains(QString::fromLatin1(kOptimizeUsePerClassSort));
}

bool QVAdvancedDefragEngine::run() {
    QVariantMap fromDefaults;
    const QVariant perClass =
        JTUserDefaults::standardUserDefaults().objectForKey(kPerClassSortDefault);
    // An unset default is left out instead of being passed on as an invalid value.
    if (perClass.isValid())
        fromDefaults.insert(QString::fromLatin1(kOptimizeUsePerClassSort), perClass);
    return runWithOptions(optionsWithDefaults(fromDefaults));
}

// Orders extents by class first, then by the class's own sort, and last by file ID, fork and file
// block. The last three make the result definite and bring the extents of a file together in
// order, which getFilesCount relies on when it adds an extent to the file listed last.
int QVAdvancedDefragEngine::compare_layout_extents(const QVHFSExtentMapObject &a,
                                                   const QVHFSExtentMapObject &b, void *context) {
    const auto *s = static_cast<const LayoutSortContext *>(context);
    const QVClassificationClass *ca = s->classes ? s->classes->classFromID(a.category()) : nullptr;
    const QVClassificationClass *cb =
        a.category() == b.category()
            ? ca
            : (s->classes ? s->classes->classFromID(b.category()) : nullptr);
    // This comes before the class order, so classes to be left alone go to the end whatever their
    // order is. getFilesCount stops at the first of them.
    const bool da = dontOptimize(ca), db = dontOptimize(cb);
    if (da != db) return da ? 1 : -1;
    const uint32_t oa = orderOf(ca), ob = orderOf(cb);
    if (oa != ob) return oa < ob ? -1 : 1;
    // The class's own sort applies between two files of the same class. If catalog information is
    // lacking for either one, the file IDs decide.
    if (ca && ca == cb && s->advancedSorting && s->map) {
        mapCatalogInfo ia, ib;
        if (s->map->getCatalogInfoForCNID(&ia, a.fileID()) &&
            s->map->getCatalogInfoForCNID(&ib, b.fileID())) {
            const int r =
                ca->compareExtentMapObjectWithCatalogInfoToObjectWithCatalogInfo(&a, &ia, &b, &ib);
            if (r != 0) return r < 0 ? -1 : 1;
        }
    }
    if (a.fileID() != b.fileID()) return a.fileID() < b.fileID() ? -1 : 1;
    if (a.fork() != b.fork()) return a.fork() < b.fork() ? -1 : 1;
    if (a.fileBlock() != b.fileBlock()) return a.fileBlock() < b.fileBlock() ? -1 : 1;
    return 0;
}

// The context must be the LayoutSortContext of the running sort, with its controller set. The
// result is false once an abort has been asked for.
bool QVAdvancedDefragEngine::layout_sort_progress(void *context, double percent) {
    QVDiskController *controller = static_cast<LayoutSortContext *>(context)->controller;
    controller->defragProgress(percent);
    return !controller->shouldAbort();
}

// Lists the files to move in their new order. The block counts, data block counts and blocks
// before are kept in vectors with the same index as files, and layoutIndex_ leads from a file ID
// to that index. False means that the volume could not be borrowed or that more files turned up
// than its file count allows; without a map the list is empty and the result true.
bool QVAdvancedDefragEngine::getFilesCount(std::vector<uint32_t> *files, uint32_t *count) {
    QVDiskController *controller = diskController();
    files->clear();
    *count = 0;
    controller->defragOperationText(QStringLiteral("Computing layout"));
    controller->defragProgress(0);
    auto map = controller->extentMap();
    auto classes = controller->classifier();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    // The context holds bare pointers, so classes and map have to stay in scope while the sort
    // uses it.
    LayoutSortContext context{classes.get(), advancedSorting_, map.get(), controller};
    auto sorted =
        map ? map->sortedIteratorWithComparator(compare_layout_extents, sortProgress, &context)
            : nullptr;

    // Widened before the addition so that a file count near the 32-bit limit cannot wrap round.
    const uint64_t capacity = uint64_t(hfs_get_volume_info(volume.get())->fileCount) + 8;
    files->reserve(size_t(std::min<uint64_t>(capacity, sorted ? sorted->entries().size() : 0)));
    progressTotal_ = 0;
    layoutIndex_.clear();
    layoutBlocks_.clear();
    layoutDataBlocks_.clear();
    layoutBefore_.clear();
    // The end of the current file's latest extent, added to the progress total when the next file
    // begins or the loop ends. A file with extents of 8 blocks at 0 and 4 blocks at 8 leaves 12
    // here, and adds 22 in all with its fixed 10.
    uint64_t pending = 0;
    if (!sorted) return true;
    const MetadataZone zone = metadataZone();
    const uint64_t zoneStart = zone.Z, zoneEnd = zone.end();
    while (sorted->moveToNext()) {
        const uint64_t S = sorted->startBlock(), K = sorted->blockCount();
        const uint32_t F = sorted->fileID(), B = sorted->fileBlock();
        // Once a file is listed, its following extents are counted wherever they lie, without the
        // test below.
        if (!files->empty() && F == files->back()) {
            pending = uint64_t(B) + K;
            layoutBlocks_.back() += uint32_t(K);
            if (sorted->fork() == 0) layoutDataBlocks_.back() += uint32_t(K);
            continue;
        }
        // An extent qualifies if it lies wholly before the metadata zone or starts at or after its
        // end. With a zone from 100 to 200, blocks 90 to 99 qualify, 95 to 104 do not, and an
        // extent starting at 200 does.
        const bool eligible = (S < zoneStart && S + K <= zoneStart) || S >= zoneEnd;
        if (!eligible) continue;
        const QVClassificationClass *cls =
            classes ? classes->classFromID(sorted->category()) : nullptr;
        // Everything left alone sorts last: nothing after it is listed.
        if (dontOptimize(cls)) break;
        // Passed over without ending the loop, since classes that may be moved can still follow a
        // locked one.
        if (cls && cls->positionsAreLocked()) continue;
        if (files->size() >= capacity) {
            controller->setFailureError(controller->volumeInconsistentError());
            *count = uint32_t(files->size());
            return false;
        }
        progressTotal_ += pending + 10;
        layoutIndex_.emplace(F, uint32_t(files->size()));
        files->push_back(F);
        layoutBlocks_.push_back(uint32_t(K));
        layoutDataBlocks_.push_back(sorted->fork() == 0 ? uint32_t(K) : 0);
        pending = uint64_t(B) + K;
    }
    progressTotal_ += pending;
    uint64_t before = 0;
    // Running sum of the blocks listed ahead of each file: counts of 5, 3 and 4 give 0, 5 and 8.
    for (uint32_t blocks : layoutBlocks_) {
        layoutBefore_.push_back(before);
        before += blocks;
    }
    *count = uint32_t(files->size());
    return true;
}

bool QVAdvancedDefragEngine::runWithOptions(const QVariantMap &options) {
    QVDiskController *controller = diskController();
    auto map = controller->extentMap();
    tree_bitmap *freeSet = controller->bitmap();
    const uint32_t totalBlocks = controller->totalBlocks();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    // Has to be set before getFilesCount, which copies it into the sort context.
    advancedSorting_ = truthOf(options.value(QString::fromLatin1(kOptimizeUsePerClassSort), false));
    if (!volume || !map || !freeSet) return false;

    std::vector<uint32_t> files;
    uint32_t count = 0;
    if (!getFilesCount(&files, &count)) return false;

    controller->defragOperationText(QStringLiteral("Defragmenting"));
    controller->defragProgress(0);
    const MetadataZone zone = metadataZone();
    targetBlock_ = zone.end();
    progressDone_ = 0;
    progressNextReport_ = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Leaving by break, an abort or a target past the last block still reaches the closing
        // steps below and returns true.
        if (controller->shouldAbort() || targetBlock_ >= totalBlocks) break;
        currentIndex_ = i;
        currentStart_ = targetBlock_;
        if (!processFileWithID(files[i])) {
            // A failure that left no error on the controller ends the run as well. The bad block
            // error is cleared because it would otherwise remain on the controller after a run
            // that went on.
            const std::optional<JTError> failure = controller->failureError();
            // A bad block met while moving costs this file its place only.
            if (failure && failure->domain() == QLatin1String(kQVDCErrorDomain) &&
                failure->code() == 4) {
                controller->logBadBlockWarningForFileWithCNID(files[i]);
                controller->setFailureError(std::nullopt);
            } else {
                return false;
            }
        }
        map->flushDeletedEntriesIfPossible();
    }

    // New files go to the largest free run from now on.
    const tb_range largest = tb_find_largest_run(freeSet, tb_range_make(0, 0xFFFFFFFF), 0, nullptr);
    hfs_set_next_allocation(volume.get(), tb_range_start(largest));
    controller->defragProgress(100);
    return true;
}
