// The catalog of an open volume: catalog objects by CNID, by path or by the
// extent they own. The base knows no file system; QVHFSCatalog reads HFS+.
#pragma once

#include "volume/QVCatalogObject.h"

#include <QString>
#include <cstdint>
#include <memory>

class QVExtentMapAccessor;
class QVVolumeHolder;

class QVCatalog : public std::enable_shared_from_this<QVCatalog> {
  public:
    explicit QVCatalog(std::shared_ptr<QVVolumeHolder> volumeHolder);
    virtual ~QVCatalog();
    QVCatalog(const QVCatalog &) = delete;
    QVCatalog &operator=(const QVCatalog &) = delete;

    const std::shared_ptr<QVVolumeHolder> &volume() const { return volumeHolder_; }

    virtual QVCatalogObjectRef catalogObjectForCNID(uint32_t) { return nullptr; }
    // A POSIX path within the volume.
    virtual QVCatalogObjectRef catalogObjectForPath(const QString &) { return nullptr; }
    // The owner of an extent: catalogObjectForCNID of its fileID.
    virtual QVCatalogObjectRef catalogObjectForExtent(const QVExtentMapAccessor &extent);

  private:
    std::shared_ptr<QVVolumeHolder> volumeHolder_;
};
