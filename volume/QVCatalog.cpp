/*
 * Holds the volume for catalog subclasses and answers an extent through the virtual CNID lookup,
 * which gives null here.
 */
#include "volume/QVCatalog.h"

#include "volume/QVExtentMapAccessor.h"
#include "volume/QVVolumeHolder.h"

QVCatalog::QVCatalog(std::shared_ptr<QVVolumeHolder> volumeHolder)
    : volumeHolder_(std::move(volumeHolder)) {}

QVCatalog::~QVCatalog() = default;

QVCatalogObjectRef QVCatalog::catalogObjectForExtent(const QVExtentMapAccessor &extent) {
    return catalogObjectForCNID(extent.fileID());
}
