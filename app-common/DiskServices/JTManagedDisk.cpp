/*
 * Ties a disk's visible and managed state to the disk arbitration layer. Only a real change of
 * visibility is reported, children are found by searching the visible disks' parents, and a
 * managed disk removes itself from the layer without creating one.
 */
#include "DiskServices/JTManagedDisk.h"

#include "DiskServices/JTDiskArbitration.h"

void JTManagedDisk::setVisible(bool visible) {
    if (visible_.exchange(visible) == visible) return;
    JTDiskArbitration::instance()->diskVisibilityDidChange(this);
}

std::vector<JTDiskPtr> JTManagedDisk::children() {
    std::vector<JTDiskPtr> out;
    for (const auto &d : JTDiskArbitration::instance()->visibleDisks())
        for (const auto &p : d->parents())
            if (p.get() == this) out.push_back(d);
    return out;
}

void JTManagedDisk::willDealloc() {
    if (managed_)
        if (auto *da = JTDiskArbitration::instanceIfCreated()) da->removeDisk(this);
}
