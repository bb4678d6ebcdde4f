// Rebuilding and compacting the volume's four B-trees in place, one tree
// after another, with a status line and a progress bar per tree. Both move
// the trees' blocks, so the extent map re-reads each tree file's extents
// afterwards.
#include "engine/engines/QVDefragEngine.h"

#include "engine/controller/QVDiskController.h"
#include "engine/controller/volume_errors_description.h"
#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <exception>

namespace {

struct TreeStep {
    unsigned tree;       // HFS_BTREE_*
    unsigned systemFile; // HFS_SYS_*, or none for the hot-files tree
    const char *rebuildText;
    const char *compactText;
    const char *rebuildFailure;
    const char *compactFailure;
};

constexpr unsigned kNoSystemFile = ~0u;

const TreeStep kSteps[] = {
    {HFS_BTREE_EXTENTS, HFS_SYS_EXTENTS, "Optimizing extents B-Tree", "Compacting extents B-Tree",
     "Unable to rebuild extents overflow file. HFS errors:\n\n%1",
     "Unable to compact extents overflow file. Last B-Tree error %1."},
    {HFS_BTREE_CATALOG, HFS_SYS_CATALOG, "Optimizing catalog B-Tree", "Compacting catalog B-Tree",
     "Unable to rebuild catalog file. HFS errors:\n\n%1",
     "Unable to compact catalog file. Last B-Tree error %1."},
    {HFS_BTREE_ATTRIBUTES, HFS_SYS_ATTRIBUTES, "Optimizing attributes B-Tree",
     "Compacting attributes B-Tree", "Unable to rebuild attributes file. HFS errors:\n\n%1",
     "Unable to compact attributes file. Last B-Tree error %1."},
    {HFS_BTREE_HOT_FILES, kNoSystemFile, "Optimizing hot files B-Tree",
     "Compacting hot files B-Tree", "Unable to rebuild hot files B-Tree. HFS errors:\n\n%1",
     "Unable to compact hot files B-Tree. Last B-Tree error %1."},
};

// What the library's progress calls need. shouldAbort may raise; nothing
// may unwind through the library's frames, so the exception is held, the
// tree work stopped, and the exception raised again afterwards.
struct TreeProgress {
    QVDiskController *controller;
    double last = 0.0;
    std::exception_ptr held;
};

int rebuildProgress(void *context, uint32_t total, uint32_t done) {
    auto *p = static_cast<TreeProgress *>(context);
    if (p->held) return 0;
    try {
        const double percent = total ? done * 100.0 / total : 0.0;
        // A new pass of the library may start lower again.
        if (percent < p->last || percent > p->last + 0.1) {
            p->last = percent;
            p->controller->defragProgress(percent);
        }
        return p->controller->shouldAbort() ? 0 : 1;
    } catch (...) {
        p->held = std::current_exception();
        return 0;
    }
}

int compactProgress(void *context, uint32_t total, uint32_t done) {
    auto *p = static_cast<TreeProgress *>(context);
    if (p->held) return 0;
    try {
        const double percent = total ? done * 100.0 / total : 0.0;
        // Only a visible step forward is worth asking the controller.
        if (percent <= p->last + 0.1) return 1;
        p->last = percent;
        p->controller->defragProgress(percent);
        return p->controller->shouldAbort() ? 0 : 1;
    } catch (...) {
        p->held = std::current_exception();
        return 0;
    }
}

QVariantMap treeFailure(const char *operation, const QString &text) {
    return {{QStringLiteral("NSLocalizedDescription"), text},
            {QString::fromLatin1(kQVDCFailedOperationKey), QString::fromLatin1(operation)}};
}

// The file holding a tree, or null when the volume has no such tree. The
// hot-files tree lives in an ordinary file of the root folder, opened here
// (`opened` set, the caller closes it); the open shares the volume's handle,
// whose tree it is.
HFSFile *treeFile(HFSVolume *volume, const TreeStep &step, bool *opened) {
    *opened = false;
    if (!hfs_volume_btree(volume, step.tree)) return nullptr;
    if (step.systemFile != kNoSystemFile) return hfs_system_file(volume, step.systemFile);
    HFSFile *file = hfs_open_with_name(volume, kHFSRootFolderID, ".hotfiles.btree", "r+?");
    *opened = file != nullptr;
    return file;
}

} // namespace

// The rebuild and the compaction walk the same steps; `rebuild` chooses.
static bool reorganiseBTrees(QVDefragEngine *engine, bool rebuild) {
    QVDiskController *controller = engine->diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return false;
    // The compression summary's scan reads the attributes tree on its own
    // thread with no lock: a rebuild closes the tree it reads and a
    // compaction moves its nodes. It stops here and a new one reads the
    // trees as they are afterwards.
    controller->stopCompressionSummary();
    struct RestartSummary {
        QVDiskController *controller;
        ~RestartSummary() {
            try {
                controller->restartCompressionSummary();
            } catch (...) {
                // Only the statistics go without it; the steps' own answer stands.
            }
        }
    } restartSummary{controller};
    auto map = controller->extentMap();
    for (const TreeStep &step : kSteps) {
        controller->defragOperationText(
            QString::fromLatin1(rebuild ? step.rebuildText : step.compactText));
        controller->defragProgress(0.0);
        bool opened = false;
        HFSFile *file = treeFile(volume.get(), step, &opened);
        if (!file) continue; // an absent attributes or hot-files tree
        TreeProgress progress{controller, 0.0, nullptr};
        bool ok;
        if (rebuild) {
            // The hot-files tree's header counts no leaf records to compare.
            ok = hfs_rebuild_btree(file, hfs_volume_btree_slot(volume.get(), step.tree), &progress,
                                   nullptr, nullptr, nullptr, rebuildProgress,
                                   step.tree == HFS_BTREE_HOT_FILES ? 0 : 1) == 0;
        } else {
            ok = bt_compact(hfs_volume_btree(volume.get(), step.tree), &progress,
                            compactProgress) == 0;
        }
        const uint32_t cnid = hfs_file_cnid(file);
        if (opened) hfs_close(file);
        if (progress.held) std::rethrow_exception(progress.held);
        if (!ok) {
            // Trees done before this one stay done: each step is whole.
            const QString text =
                rebuild ? QString::fromLatin1(step.rebuildFailure).arg(volume_errors_description())
                        : QString::fromLatin1(step.compactFailure)
                              .arg(bt_error(hfs_volume_btree(volume.get(), step.tree)));
            controller->setFailureInfo(
                treeFailure(rebuild ? "Optimizing metadata" : "Compacting metadata", text));
            return false;
        }
        if (map && hfs_volume_btree(volume.get(), step.tree))
            map->checkExtentsForFileWithCNID(cnid);
    }
    // A flush that fails has not put the trees on the disk: no success.
    if (hfs_fs_flush(volume.get()) < 0) {
        controller->setFailureError(controller->errorFromHFSErrorWithFileID(0));
        return false;
    }
    controller->defragProgress(100.0);
    return true;
}

bool QVDefragEngine::rebuildBTrees() {
    return reorganiseBTrees(this, true);
}

bool QVDefragEngine::compactBTrees() {
    return reorganiseBTrees(this, false);
}
