// What the disk controller tells its owner during a job. Every message is
// optional: each default is what "the delegate does not answer it" means.
// Messages go out on the worker thread unless a comment says otherwise.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "volume/QVCatalogObject.h"

#include <QString>

#include <cstdint>
#include <optional>

class QVDiskController;
class QVHFSExtentMap;
class QVHFSExtentMapObject;

class QVDiskControllerDelegate {
  public:
    virtual ~QVDiskControllerDelegate() = default;

    // The three messages sent so often that the controller asks once, when
    // the delegate is set, and calls them without a check afterwards.
    virtual bool respondsToDiskControllerGotExtentForObjectFromExtentMap() const { return false; }
    virtual bool respondsToDiskControllerRemovedExtentFromExtentMap() const { return false; }
    virtual bool respondsToDiskControllerDidLogWithLevel() const { return false; }

    // A descriptor for the raw device, negative with errno set on failure;
    // nullopt: not answered, the controller opens the device itself.
    virtual std::optional<int>
    openFileDescriptorForDiskControllerWithNameForWriting(QVDiskController *, const QString &,
                                                          bool) {
        return std::nullopt;
    }
    virtual void diskControllerDidStartDefragmentJob(QVDiskController *) {}
    virtual void diskControllerWillUnmountDisk(QVDiskController *) {}
    virtual void diskControllerDidUnmountDisk(QVDiskController *) {}
    virtual void diskControllerFailedToUnmountDisk(QVDiskController *) {}
    virtual void diskControllerWillOpenDisk(QVDiskController *) {}
    virtual void diskControllerDidOpenDisk(QVDiskController *) {}
    virtual void diskControllerFailedToOpenDisk(QVDiskController *) {}
    // The identifier is the stale job's own.
    virtual void diskControllerDidAbortJob(QVDiskController *, uint32_t) {}
    virtual void diskControllerWillDeleteFiles(QVDiskController *) {}
    virtual void diskControllerDidDeleteFiles(QVDiskController *) {}
    virtual void diskControllerFailedToDeleteFiles(QVDiskController *) {}
    virtual void diskControllerWillReadBitmap(QVDiskController *) {}
    virtual void diskControllerDidReadBitmap(QVDiskController *) {}
    virtual void diskControllerFailedToReadBitmap(QVDiskController *) {}
    virtual void diskControllerWillCompileClassifier(QVDiskController *) {}
    virtual void diskControllerDidCompileClassifier(QVDiskController *) {}
    virtual void diskControllerFailedToCompileClassifier(QVDiskController *) {}
    virtual void diskControllerWillReadExtents(QVDiskController *) {}
    virtual void diskControllerDidReadExtents(QVDiskController *) {}
    virtual void diskControllerFailedToReadExtents(QVDiskController *) {}
    // Cached: see respondsTo... above. `object` is null for free or unowned
    // space.
    virtual void diskControllerGotExtentForObjectFromExtentMap(QVDiskController *,
                                                               QVHFSExtentMapObject *,
                                                               const QVCatalogObjectRef &,
                                                               QVHFSExtentMap *) {}
    virtual void diskControllerRemovedExtentFromExtentMap(QVDiskController *,
                                                          QVHFSExtentMapObject *,
                                                          QVHFSExtentMap *) {}
    virtual void diskControllerWillFindMostFragmented(QVDiskController *) {}
    virtual void diskControllerDidFindMostFragmented(QVDiskController *) {}
    virtual void diskControllerWillDefragment(QVDiskController *) {}
    virtual void diskControllerDidDefragment(QVDiskController *) {}
    virtual void diskControllerFailedToDefragment(QVDiskController *) {}
    virtual void diskControllerDefragMovedExtentFromBlock(QVDiskController *,
                                                          QVHFSExtentMapObject *, uint32_t) {}
    virtual void diskControllerDefragCollapsedExtent(QVDiskController *, QVHFSExtentMapObject *) {}
    virtual void diskControllerDefragUpdatedExtentAtOfLength(QVDiskController *, uint32_t,
                                                             uint32_t) {}
    virtual void diskControllerWillMountDisk(QVDiskController *) {}
    virtual void diskControllerDidMountDisk(QVDiskController *) {}
    virtual void diskControllerFailedToMountDisk(QVDiskController *) {}
    // Also on the compression summary's own thread.
    virtual void diskControllerUpdatedStatistics(QVDiskController *) {}
    virtual void diskControllerOperationText(QVDiskController *, const QString &) {}
    virtual void diskControllerProgress(QVDiskController *, double) {}
    virtual void diskControllerProgressIsLinear(QVDiskController *, bool) {}
    virtual void diskControllerWillFinish(QVDiskController *) {}
    virtual void diskControllerDidFinish(QVDiskController *) {}
    // The block-position messages and the per-file one carry no controller.
    virtual void diskControllerWillReadAt(uint32_t) {}
    virtual void diskControllerWillWriteAt(uint32_t) {}
    virtual void diskControllerWillDefragAt(uint32_t) {}
    // On the disk-arbitration thread: the current whole disk is being
    // ejected outside a run; the job was aborted and the volume closed.
    virtual void diskControllerAboutToEject(QVDiskController *, const JTDiskPtr &) {}
    virtual void diskControllerDidPause(QVDiskController *) {}
    // On the worker, or on the caller of resume when the worker had not
    // paused yet.
    virtual void diskControllerDidResume(QVDiskController *) {}
    virtual void diskControllerWillMoveBlocks(QVDiskController *) {}
    virtual void diskControllerDidMoveBlocks(QVDiskController *) {}
    virtual void diskControllerDidDefragmentFileWithID(uint32_t) {}
    virtual void diskControllerDefragmentationDidFail(QVDiskController *) {}
    // Cached. On the logging thread. Levels: 0 information, 1 warning, 2 error.
    virtual void diskControllerDidLogWithLevel(QVDiskController *, const QString &, int) {}
    // nullopt: not answered (the controller then answers YES).
    virtual std::optional<bool> shouldContinueWithoutKEXT(QVDiskController *) {
        return std::nullopt;
    }
};
