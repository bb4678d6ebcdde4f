#include "engine/QVHFSCatalog.h"

// First cut: the interface only; the record readers follow.

QVHFSCatalog::QVHFSCatalog(std::shared_ptr<QVVolumeHolder> volumeHolder)
    : QVCatalog(std::move(volumeHolder)) {}
QVCatalogObjectRef QVHFSCatalog::catalogObjectForCNID(uint32_t) {
    return nullptr;
}
QVCatalogObjectRef QVHFSCatalog::catalogObjectForExtent(const QVExtentMapAccessor &) {
    return nullptr;
}
QVCatalogObjectRef QVHFSCatalog::catalogObjectForPath(const QString &) {
    return nullptr;
}
