/*
 * Finds the catalog object that owns an extent by handing the extent's file ID to the lookup by
 * CNID.
 */
#include "engine/QVCatalog.h"

#include "engine/QVExtentMapAccessor.h"
#include "engine/QVVolumeHolder.h"

QVCatalog::QVCatalog(std::shared_ptr<QVVolumeHolder> volumeHolder)
    : volumeHolder_(std::move(volumeHolder)) {}

QVCatalog::~QVCatalog() = default;

QVCatalogObjectRef QVCatalog::catalogObjectForExtent(const QVExtentMapAccessor &extent) {
    return catalogObjectForCNID(extent.fileID());
}
