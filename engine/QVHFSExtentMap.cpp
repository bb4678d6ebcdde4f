/*
 * Answers catalog queries by CNID from the map's stash and renders a map entry as one line of
 * text.
 */
#include "engine/QVHFSExtentMap.h"

#include "engine/QVVolumeHolder.h"

QVHFSExtentMap::QVHFSExtentMap(std::shared_ptr<QVVolumeHolder> volumeHolder)
    : QVExtentMap(std::move(volumeHolder)) {}

QVHFSExtentMap::~QVHFSExtentMap() = default;

bool QVHFSExtentMap::getCatalogInfoForCNID(mapCatalogInfo *info, uint32_t cnid) const {
    // With no stash the test stops there and info is left unwritten.
    return stash_ && stash_->getCatalogInfo(info, cnid);
}

QString QVHFSExtentMapObject::description() const {
    // Zero display bits mean no separate display category, so the plain category is printed twice.
    const uint32_t display =
        (entry_->bits & extentMapEntry::kDisplayMask) >> extentMapEntry::kDisplayShift;
    return QString::asprintf(
        "%p: (fileID %u, fileBlock %u, startBlock %u, blockCount %u, category %u, display "
        "Category %u)",
        static_cast<void *>(entry_), fileID(), fileBlock(), startBlock(), blockCount(),
        unsigned(category()), display ? display : unsigned(category()));
}
