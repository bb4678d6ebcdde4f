/*
 * Derives common answers from the virtual getters, so a subclass that supplies paths, name and
 * extents gets them without more code.
 */
#include "volume/QVCatalogObject.h"

#include "volume/QVCatalog.h"

QVCatalogObject::QVCatalogObject(std::shared_ptr<QVCatalog> catalog)
    : catalog_(std::move(catalog)) {}

QVCatalogObject::~QVCatalogObject() = default;

std::shared_ptr<QVVolumeHolder> QVCatalogObject::volume() const {
    return catalog_ ? catalog_->volume() : nullptr;
}

QString QVCatalogObject::firstPath() {
    std::optional<QStringList> all = paths();
    if (!all || all->isEmpty()) return {};
    return all->first();
}

QString QVCatalogObject::displayPath() {
    QString path = firstPath();
    // Tests for null because firstPath returns a null string when there is no path.
    return path.isNull() ? name() : path;
}

bool QVCatalogObject::isFragmented() {
    std::optional<QVExtentList> data = dataForkExtents();
    std::optional<QVExtentList> rsrc = resourceForkExtents();
    // A fork whose extents can't be read counts as unfragmented.
    return (data && data->size() > 1) || (rsrc && rsrc->size() > 1);
}
