// Internal to libhfs: the byte form of extents-overflow records, shared by
// the record operations (hfs_extent_records.cpp) and the reshaping ones
// (hfs_extent_split.cpp).
#pragma once

#include "hfs_holders.h"
#include "hfs_volume_internal.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <cstdint>

// Bytes of one extents-overflow record: 8 descriptors of 8 bytes on HFS+,
// 3 of 4 bytes on legacy HFS.
inline uint32_t hfs_extent_record_bytes(const HFSVolume *v) {
    return v->extents_per_record * (hfs_is_hfs_plus(v) ? 8 : 4);
}

// Writes the volume's extents per record descriptors of `extents` (host
// order) into `out` as stored in a record.
inline void hfs_encode_extent_record(const HFSVolume *v, const HFSPlusExtentDescriptor *extents,
                                     uint8_t *out) {
    for (uint32_t i = 0; i < v->extents_per_record; i++) {
        if (hfs_is_hfs_plus(v)) {
            hfs_encode_extent_descriptor(&extents[i], out + kHFSPlusExtentDescriptorSize * i);
        } else {
            const HFSExtentDescriptor e{uint16_t(extents[i].startBlock),
                                        uint16_t(extents[i].blockCount)};
            hfs_encode_hfs_extent_descriptor(&e, out + kHFSExtentDescriptorSize * i);
        }
    }
}

// An iterator over the extents-overflow tree; empty, with the error
// "Unable to create B-Tree iterator" pushed, when the volume has no such
// tree or the iterator cannot be made.
hfs_iterator hfs_extents_iterator(HFSVolume *v);
