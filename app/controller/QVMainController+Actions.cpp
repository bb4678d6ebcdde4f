// Window actions: block hover, jump to a file, class colours and panels.
#include "app/controller/QVMainController.h"

#include "engine/controller/QVDiskController.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

void QVMainController::hoveringOverBlock(uint32_t block) {
    hoverBlock = block;
    hoveringOverFile = false;
    QVCatalogObjectRef found;
    const std::shared_ptr<QVHFSVolumeHolder> holder =
        diskController ? diskController->diskVolumeHolder() : nullptr;
    if (holder) {
        QVHFSVolumeBorrow volume(holder.get());
        const std::shared_ptr<QVHFSExtentMap> map = diskController->extentMap();
        if (volume && map) {
            QVHFSExtentMap::lock();
            const std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(block);
            QVHFSExtentMap::unlock();
            if (entry)
                if (const std::shared_ptr<QVHFSCatalog> catalog = holder->catalog())
                    found = catalog->catalogObjectForExtent(*entry);
        }
    }
    if (found) {
        hoveringOverFile = true;
        hoverFile = found;
        // The panel shows the file's extents.
        found->dataForkExtents();
        found->resourceForkExtents();
    } else {
        hoverFile = nullptr;
    }
    updateFileInfoPanel();
}

void QVMainController::notHoveringOverBlock() {
    if (!hoveringOverFile) return;
    hoveringOverFile = false;
    fileInfoNeedsUpdate = false;
    updateFileInfoPanel();
}
