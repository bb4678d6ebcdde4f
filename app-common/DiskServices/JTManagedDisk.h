// A disk that the disk arbitration layer keeps: whether it is the layer's
// object for its disk, and whether the disk is present (appeared and not yet
// disappeared). The layer's visible set keeps a visible disk alive.
#pragma once

#include "DiskServices/JTDisk.h"

#include <atomic>

class JTManagedDisk : public JTDisk {
  public:
    bool visible() const override { return visible_; }
    // A change is reported to the layer, which lists the disk as visible or
    // not (a managed disk only).
    void setVisible(bool visible);
    bool managed() const { return managed_; }
    void setManaged(bool managed) { managed_ = managed; }
    // Every visible disk of the layer whose parents hold this very object.
    std::vector<JTDiskPtr> children();
    void flushCachedInformation() override {}

  protected:
    // Called as the object goes: a managed disk leaves the layer.
    void willDealloc();

  private:
    // Written under the layer's global lock, read anywhere.
    std::atomic<bool> visible_{false};
    std::atomic<bool> managed_{false};
};
