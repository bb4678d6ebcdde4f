// A fork's extents: the first eight (three on HFS) in its fork data, the
// rest in extents-overflow records keyed by the file block they start at.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_format.h"

#include <cstdint>

struct HFSVolume;
struct HFSFile;

// Every extent of a fork. On entry *count is the capacity of `extents`
// (which may be null); on return it is the fork's number of extents, even
// when more than the capacity (only the first capacity ones are stored).
[[nodiscard]] int hfs_extents(HFSFile *file, int fork, HFSPlusExtentDescriptor *extents,
                              uint32_t *count);
// The extent holding file block `block`, and the block's offset in it.
[[nodiscard]] int hfs_extent_for_block(HFSFile *file, int fork, uint32_t block,
                                       HFSPlusExtentDescriptor *extent, uint32_t *offset);
// Extent `index` of an extent record as stored in the tree, host order.
HFSPlusExtentDescriptor hfs_record_extent(const HFSVolume *volume, const void *record,
                                          uint32_t index);
// Builds an extents-overflow key; answers its length.
uint32_t hfs_make_extent_key(const HFSVolume *volume, uint8_t *key, uint32_t cnid, int fork,
                             uint32_t start_block);
// True when the record under the iterator has exactly the key (cnid, fork
// type 0x00 / 0xFF, start block).
[[nodiscard]] bool hfs_extent_key_matches(const HFSVolume *volume, bt_iterator *iterator,
                                          uint32_t cnid, uint8_t fork_type, uint32_t start_block);
// Positions the iterator at the record (cnid, fork, start block) or where it
// would be; -1 with iterator error 6 when the record there belongs to
// another file or fork.
[[nodiscard]] int hfs_extent_find_record(HFSVolume *volume, uint32_t cnid, int fork,
                                         uint32_t start_block, bt_iterator *iterator);
// Steps to the next record of the same file and fork; -1 with iterator
// error 6 past the fork's last record.
[[nodiscard]] int hfs_extent_next_record(HFSVolume *volume, bt_iterator *iterator);
// Debug: prints a file's data-fork extents and its overflow records to
// standard error, marking what does not add up.
void hfs_verify_file_extents(HFSVolume *volume, uint32_t cnid);
