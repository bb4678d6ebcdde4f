// The disks the partition library works on: any JTDisk (the layer's disks,
// or a test's).
#pragma once

#include "DiskServices/JTDisk.h"

#include <memory>

using PartDiskPtr = std::shared_ptr<JTDisk>;

// Whether two disk objects name the same disk, and a hash that agrees.
bool JTSameDisk(const PartDiskPtr &a, const PartDiskPtr &b);
size_t JTDiskHash(const PartDiskPtr &disk);

struct chs_address;
// The BIOS-translated geometry of the device: its ATA geometry, or its size.
chs_address chsTranslatedGeometryOfDevice(const PartDiskPtr &device);
