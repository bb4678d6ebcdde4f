// Private to libhfs: the attribute record change an extent move makes.
#pragma once

#include "libhfs/hfs_format.h"

#include <cstdint>

struct HFSVolume;

// Replaces the extent of attribute `name` of `cnid` equal to `extent` by
// `new_extent` (equal counts) in its fork-data or extents record. 0 / -1.
int hfs_update_attr_extent(HFSVolume *volume, uint32_t cnid, const char *name,
                           const HFSPlusExtentDescriptor *extent,
                           const HFSPlusExtentDescriptor *new_extent);
