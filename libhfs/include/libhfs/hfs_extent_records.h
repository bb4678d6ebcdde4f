// Changing a fork's extent list: appending a run, deleting overflow records
// and truncating. The first eight extents (three on legacy HFS) live in the
// fork data of the open file; the rest in extents-overflow records of eight
// (three), keyed by (fork type, CNID, file block of the record's first
// extent). Every change is reported through the volume's extent-update
// callback with the volume locked: kind 0 a new extent, kind 1 a changed
// one (now, before, its file block).
#pragma once

#include "libhfs/hfs_format.h"

#include <cstdint>

struct HFSVolume;
struct HFSFile;

typedef int (*hfs_extent_action)(HFSVolume *volume, const HFSPlusExtentDescriptor *extent);

// Appends `extent` to the fork (lengthening the last extent when it ends
// where the new one starts). With `record_only` a full fork data record
// answers -1 without an error instead of using the overflow tree. The caller
// owns the blocks; they are not marked here. 0 / -1.
[[nodiscard]] int hfs_add_extent(HFSFile *file, int fork, const HFSPlusExtentDescriptor *extent,
                                 bool record_only);
// Deletes the fork's overflow records from file block `from` up to `to`,
// each record before `action` (hfs_release frees the blocks) runs on its
// extents. 0 / -1.
[[nodiscard]] int hfs_delete_extent_records(HFSFile *file, int fork, uint32_t from, uint32_t to,
                                            hfs_extent_action action);
