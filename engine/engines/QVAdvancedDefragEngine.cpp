// The optimising engine's options, its layout (which files, in which order)
// and the run over that layout.
#include "engine/engines/QVAdvancedDefragEngine.h"

#include "JTApp/JTUserDefaults.h"
#include "classification/QVClassificationEngine.h"
#include "engine/controller/QVDiskController.h"
#include "libfsutils/rbtree.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"
#include "volume/shell_sort_with_progress.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

const QString kPerClassSortDefault = QStringLiteral("advancedDefragPerClassSort");

// A default's or option's truth, strings as the user defaults read them.
bool truthOf(const QVariant &v) {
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
    return runWithOptions(optimizeOptions());
}

QVariantMap QVAdvancedDefragEngine::optimizeOptions() const {
    QVariantMap fromDefaults;
    const QVariant perClass =
        JTUserDefaults::standardUserDefaults().objectForKey(kPerClassSortDefault);
    if (perClass.isValid())
        fromDefaults.insert(QString::fromLatin1(kOptimizeUsePerClassSort), perClass);
    return optionsWithDefaults(fromDefaults);
}

int QVAdvancedDefragEngine::compare_layout_extents(const QVHFSExtentMapObject &a,
                                                   const QVHFSExtentMapObject &b, void *context) {
    const auto *s = static_cast<const LayoutSortContext *>(context);
    const QVClassificationClass *ca = s->classes ? s->classes->classFromID(a.category()) : nullptr;
    const QVClassificationClass *cb =
        a.category() == b.category()
            ? ca
            : (s->classes ? s->classes->classFromID(b.category()) : nullptr);
    const bool da = dontOptimize(ca), db = dontOptimize(cb);
    if (da != db) return da ? 1 : -1;
    const uint32_t oa = orderOf(ca), ob = orderOf(cb);
    if (oa != ob) return oa < ob ? -1 : 1;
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

bool QVAdvancedDefragEngine::layout_sort_progress(void *context, double percent) {
    QVDiskController *controller = static_cast<LayoutSortContext *>(context)->controller;
    controller->defragProgress(percent);
    return !controller->shouldAbort();
}

namespace {

// One entry's place in the layout order, packed so that a step of the sort
// reads neither the entry, its class nor the catalog information.
struct LayoutKey {
    uint64_t head;      // do-not-optimise << 32 | class order
    uint32_t group;     // the category, where the class's own sort applies
    uint32_t rank;      // the file's place in its class's own sort
    uint64_t file;      // file ID << 2 | fork
    uint32_t fileBlock; //
    uint32_t index;     // the entry's place in block order
};

// Answers as compare_layout_extents does for the two entries: > 0.
bool sortsAfter(const LayoutKey &x, const LayoutKey &y) {
    if (x.head != y.head) return x.head > y.head;
    if (x.group != 0 && x.group == y.group && x.rank != y.rank) return x.rank > y.rank;
    if (x.file != y.file) return x.file > y.file;
    return x.fileBlock > y.fileBlock;
}

// The class's own sort reads the file ID and the file's catalog
// information only, so it orders files: each file of a class that has its
// information gets its place among them, files that compare alike the same.
void rankFilesInTheirClasses(const QVAdvancedDefragEngine::LayoutSortContext &context,
                             const std::vector<extentMapEntry *> &entries,
                             std::vector<LayoutKey> *keys) {
    std::vector<LayoutKey *> members;
    for (LayoutKey &key : *keys)
        if (key.group) members.push_back(&key);
    std::sort(members.begin(), members.end(), [](const LayoutKey *x, const LayoutKey *y) {
        return x->group != y->group ? x->group < y->group : x->file >> 2 < y->file >> 2;
    });
    struct File {
        size_t first, end; // its keys in `members`
        mapCatalogInfo info;
    };
    std::vector<File> files;
    for (size_t i = 0; i < members.size();) {
        size_t end = i + 1;
        while (end < members.size() && members[end]->group == members[i]->group &&
               members[end]->file >> 2 == members[i]->file >> 2)
            ++end;
        File file{i, end, {}};
        if (context.map->getCatalogInfoForCNID(&file.info, uint32_t(members[i]->file >> 2))) {
            files.push_back(file);
        } else {
            // Without it the class's sort is not asked.
            for (size_t k = i; k < end; ++k) members[k]->group = 0;
        }
        i = end;
    }
    for (size_t i = 0; i < files.size();) {
        const uint32_t group = members[files[i].first]->group;
        size_t end = i + 1;
        while (end < files.size() && members[files[end].first]->group == group) ++end;
        const QVClassificationClass *cls = context.classes->classFromID(group);
        auto compare = [&](const File &x, const File &y) {
            QVHFSExtentMapObject a(context.map, entries[members[x.first]->index]);
            QVHFSExtentMapObject b(context.map, entries[members[y.first]->index]);
            return cls->compareExtentMapObjectWithCatalogInfoToObjectWithCatalogInfo(&a, &x.info,
                                                                                     &b, &y.info);
        };
        std::sort(files.begin() + i, files.begin() + end,
                  [&](const File &x, const File &y) { return compare(x, y) < 0; });
        uint32_t rank = 0;
        for (size_t f = i; f < end; ++f) {
            if (f > i && compare(files[f - 1], files[f]) != 0) ++rank;
            for (size_t k = files[f].first; k < files[f].end; ++k) members[k]->rank = rank;
        }
        i = end;
    }
}

// The map's read lock for a scope. The layout reads entries that no
// iterator stands on, so the window's walks may store a parity in them
// meanwhile (under the write lock): they are read under the read lock.
struct MapReadLock {
    MapReadLock() { QVHFSExtentMap::lock(); }
    ~MapReadLock() { QVHFSExtentMap::unlock(); }
    MapReadLock(const MapReadLock &) = delete;
    MapReadLock &operator=(const MapReadLock &) = delete;
};

} // namespace

std::vector<extentMapEntry *>
QVAdvancedDefragEngine::sortedLayoutEntries(const LayoutSortContext &context,
                                            QVExtentMapSortProgress progress) {
    std::vector<extentMapEntry *> entries;
    rbtree *tree = context.map ? context.map->tree() : nullptr;
    if (!tree) return entries;
    std::vector<LayoutKey> keys;
    bool ranked = false;
    {
        MapReadLock reading;
        entries.reserve(rbtree_count(tree));
        for (void *p = rbtree_first(tree); p; p = rbtree_next(tree, p))
            entries.push_back(static_cast<extentMapEntry *>(p));

        keys.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const QVHFSExtentMapObject e(context.map, entries[i]);
            const QVClassificationClass *cls =
                context.classes ? context.classes->classFromID(e.category()) : nullptr;
            const bool ownSort = cls && context.advancedSorting;
            ranked = ranked || ownSort;
            keys[i] = {uint64_t(dontOptimize(cls)) << 32 | orderOf(cls),
                       ownSort ? uint32_t(e.category()) : 0,
                       0,
                       uint64_t(e.fileID()) << 2 | uint32_t(e.fork()),
                       e.fileBlock(),
                       uint32_t(i)};
        }
        if (ranked) rankFilesInTheirClasses(context, entries, &keys);
    }

    // Progress as the map's sorted iterator gives it: at most once per
    // percentage point.
    double lastPercent = 0;
    void *progressContext = const_cast<LayoutSortContext *>(&context);
    shell_sort_array(keys.data(), keys.size(), sortsAfter,
                     [&](uint64_t done, uint64_t total, size_t, size_t) {
                         if (!progress || total == 0) return true;
                         const double percent = double(done) * 100.0 / double(total);
                         if (percent - lastPercent < 1.0) return true;
                         lastPercent = percent;
                         return progress(progressContext, done, total, percent);
                     });
    std::vector<extentMapEntry *> sorted(entries.size());
    for (size_t i = 0; i < keys.size(); ++i) sorted[i] = entries[keys[i].index];
    return sorted;
}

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
    LayoutSortContext context{classes.get(), advancedSorting_, map.get(), controller};
    // The map's sorted iterator with compare_layout_extents, sorted here
    // over packed keys.
    auto sorted = map && map->tree() ? std::make_unique<QVHFSExtentMapEntryListIterator>(
                                           map.get(), sortedLayoutEntries(context, sortProgress))
                                     : nullptr;

    const uint64_t capacity = uint64_t(hfs_get_volume_info(volume.get())->fileCount) + 8;
    files->reserve(size_t(std::min<uint64_t>(capacity, sorted ? sorted->entries().size() : 0)));
    progressTotal_ = 0;
    layoutIndex_.clear();
    layoutBlocks_.clear();
    layoutDataBlocks_.clear();
    layoutBefore_.clear();
    uint64_t pending = 0;
    if (!sorted) return true;
    const MetadataZone zone = this->zone();
    const uint64_t zoneStart = zone.Z, zoneEnd = zone.end();
    layoutZoneEnd_ = zoneEnd;
    MapReadLock reading;
    while (sorted->moveToNext()) {
        const uint64_t S = sorted->startBlock(), K = sorted->blockCount();
        const uint32_t F = sorted->fileID(), B = sorted->fileBlock();
        if (!files->empty() && F == files->back()) {
            pending = uint64_t(B) + K;
            layoutBlocks_.back() += uint32_t(K);
            if (sorted->fork() == 0) layoutDataBlocks_.back() += uint32_t(K);
            continue;
        }
        const bool eligible = (S < zoneStart && S + K <= zoneStart) || S >= zoneEnd;
        if (!eligible) continue;
        const QVClassificationClass *cls =
            classes ? classes->classFromID(sorted->category()) : nullptr;
        // Everything left alone sorts last: nothing after it is listed.
        if (dontOptimize(cls)) break;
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
    advancedSorting_ = truthOf(options.value(QString::fromLatin1(kOptimizeUsePerClassSort), false));
    if (!volume || !map || !freeSet) return false;

    runZone_ = afterMetadataZone_ ? layoutZone() : metadataZone();
    struct ZoneReset {
        std::optional<MetadataZone> &zone;
        ~ZoneReset() { zone.reset(); }
    } zoneReset{runZone_};
    std::vector<uint32_t> files;
    uint32_t count = 0;
    if (!getFilesCount(&files, &count)) return false;

    controller->defragOperationText(QStringLiteral("Defragmenting"));
    controller->defragProgress(0);
    const MetadataZone zone = this->zone();
    targetBlock_ = zone.end();
    progressDone_ = 0;
    progressNextReport_ = 0;
    movesSinceSafePoint_ = 0;
    bytesSinceSafePoint_ = 0;
    roomFilesEnd_ = 0;
    forksToMerge_.clear();
    mergeFailed_ = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (controller->shouldAbort() || targetBlock_ >= totalBlocks) break;
        currentIndex_ = i;
        const uint32_t fileStart = targetBlock_;
        if (!makeRoomForFilesFrom(i, files)) return false;
        const bool placed = processFileWithID(files[i]);
        if (mergeFailed_) return false;
        if (!placed) {
            const std::optional<JTError> failure = controller->failureError();
            if (failedTargetBlock(failure)) {
                // The block is out of the free set now: the file is laid
                // out again from where it began, past that block.
                controller->setFailureError(std::nullopt);
                targetBlock_ = fileStart;
                --i;
                continue;
            }
            // A bad block met while moving costs this file its place only;
            // a move whose data went but whose record did not ends the job.
            if (failure && failure->domain() == QLatin1String(kQVDCErrorDomain) &&
                failure->code() == QVDCErrorBlockMoveFailed && !moveFailedAfterCopy()) {
                controller->logBadBlockWarningForFileWithCNID(files[i]);
                controller->setFailureError(std::nullopt);
            } else {
                return false;
            }
        }
        map->flushDeletedEntriesIfPossible();
    }
    // The last moves' safe point, after an abort too.
    if (movesSinceSafePoint_ > 0 && !safePointOrFail()) return false;
    // Forks still waiting for a safe point: the last one was made before.
    if (!mergeForksWaitingForSafePoint()) return false;

    // New files go to the largest free run from now on.
    const tb_range largest = tb_find_largest_run(freeSet, tb_range_make(0, 0xFFFFFFFF), 0, nullptr);
    hfs_set_next_allocation(volume.get(), tb_range_start(largest));
    controller->defragProgress(100);
    return true;
}
