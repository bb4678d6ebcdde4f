// The extent map of one open HFS+ volume: every allocated extent by start
// block with its owner and the classes the classification gives it.
#pragma once

#include "engine/QVCatalogInfoStash.h"
#include "engine/QVExtentMap.h"
#include "engine/QVHFSExtentMapObject.h"

#include <cstdint>
#include <memory>

class QVHFSExtentMap : public QVExtentMap {
  public:
    explicit QVHFSExtentMap(std::shared_ptr<QVVolumeHolder> volumeHolder);
    ~QVHFSExtentMap() override;

    bool shouldStashCatalogInfo() const { return shouldStashCatalogInfo_; }
    void setShouldStashCatalogInfo(bool on) { shouldStashCatalogInfo_ = on; }
    // The properties stashed for a file while the map was built; NO when
    // the map was built without stashing or the file has none.
    bool getCatalogInfoForCNID(mapCatalogInfo *info, uint32_t cnid) const;

  private:
    bool shouldStashCatalogInfo_ = false;
    std::unique_ptr<QVCatalogInfoStash> stash_;
};
