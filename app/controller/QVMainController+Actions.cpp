// Window actions: block hover, jump to a file, class colours and panels.
#include "app/controller/QVMainController.h"

#include "app/views/QVDiskBlockView.h"
#include "app/views/QVDiskView.h"
#include "app/views/QVScrollyDiskBlockView.h"
#include "engine/controller/QVDiskController.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

QVCatalogObjectRef QVMainController::catalogObjectAtBlock(uint32_t block) {
    const std::shared_ptr<QVHFSVolumeHolder> holder =
        diskController ? diskController->diskVolumeHolder() : nullptr;
    if (!holder) return nullptr;
    QVHFSVolumeBorrow volume(holder.get());
    const std::shared_ptr<QVHFSExtentMap> map = diskController->extentMap();
    if (!volume || !map) return nullptr;
    QVHFSExtentMap::lock();
    const std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(block);
    QVHFSExtentMap::unlock();
    if (!entry) return nullptr;
    const std::shared_ptr<QVHFSCatalog> catalog = holder->catalog();
    return catalog ? catalog->catalogObjectForExtent(*entry) : nullptr;
}

void QVMainController::hoveringOverBlock(uint32_t block) {
    hoverBlock = block;
    hoveringOverFile = false;
    const QVCatalogObjectRef found = catalogObjectAtBlock(block);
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

void QVMainController::selectedBlock(uint32_t block, bool extendSelection) {
    hoverBlock = block;
    const QVCatalogObjectRef found = catalogObjectAtBlock(block);
    if (found && selectedFiles)
        for (const QVCatalogObjectRef &file : *selectedFiles)
            if (file && file->cnid() == found->cnid()) return;
    if (!extendSelection) deselectAllFiles();
    if (found) selectFile(found);
}

void QVMainController::connectBlockMapViews() {
    QVDiskView *strip = diskView;
    QVScrollyDiskBlockView *blocks = scrollyBlockView;
    if (!strip || !blocks) return;
    QVDiskBlockView *view = blocks->blockView();
    view->selectedBlockExtendSelection = [this](uint32_t block, bool extend) {
        selectedBlock(block, extend);
    };
    view->deselectAllFiles = [this] { deselectAllFiles(); };
    blockMap.drawExtent = [blocks](uint64_t start, uint64_t count) {
        blocks->drawExtent(start, count);
    };
    blockMap.redrawAll = [view] { view->update(); };
    blockMap.updateDiskView = [strip] { strip->update(); };
    blockMap.setDiskSizeAndBitmap = [this, strip, blocks](uint32_t totalBlocks, tree_bitmap *) {
        // The views hold the controller's own holder of the free blocks.
        JTBitmap *bitmap = diskController ? diskController->bitmapHolder() : nullptr;
        strip->setDiskSize(totalBlocks);
        strip->setBitmap(bitmap);
        blocks->setDiskSize(totalBlocks);
        blocks->setBitmap(bitmap);
    };
    blockMap.setExtentMap = [strip, blocks](std::shared_ptr<QVHFSExtentMap> map) {
        strip->setMap(map);
        blocks->setMap(std::move(map));
    };
    blockMap.setUpdateDelay = [strip](double seconds) { strip->setUpdateDelay(seconds); };
    blockMap.setReadWritePointersShown = [strip](bool shown) {
        strip->setDisplaysReadWritePointers(shown);
    };
    // Any thread: the strip keeps the pointers in atomics.
    blockMap.setReadPointer = [strip](uint32_t block) { strip->setReadPointer(block); };
    blockMap.setWritePointer = [strip](uint32_t block) { strip->setWritePointer(block); };
    blockMap.showsBlock = [blocks](uint32_t block) { return blocks->blockIsVisible(block); };
    blockMap.scrollToBlock = [blocks](uint32_t block) { blocks->scrollToBlock(block); };
    blockMap.selectCNID = [blocks](uint32_t cnid) { blocks->selectCNID(cnid); };
    blockMap.deselectCNID = [blocks](uint32_t cnid) { blocks->deselectCNID(cnid); };
    blockMap.deselectAll = [blocks] { blocks->deselectAll(); };
}
