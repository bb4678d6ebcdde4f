// Hard links: inode records in the two hidden folders and the chains of
// link records that point at them.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_catalog.h"

#include <cstdint>

struct HFSVolume;

// A file link record: Finder type 'hlnk', creator 'hfs+'.
[[nodiscard]] bool hfs_is_file_hard_link(const hfs_catalog_record *record);
// A directory link record: file record with the link-chain flag, 'fdrp', 'MACS'.
[[nodiscard]] bool hfs_is_directory_hard_link(const hfs_catalog_record *record);
[[nodiscard]] bool hfs_in_file_link_folder(HFSVolume *volume, bt_iterator *iterator);
[[nodiscard]] bool hfs_in_dir_link_folder(HFSVolume *volume, bt_iterator *iterator);
// The first link of an inode under the iterator, 0 when none.
uint32_t hfs_file_inode_first_link(HFSVolume *volume, bt_iterator *iterator);
uint32_t hfs_dir_inode_first_link(HFSVolume *volume, bt_iterator *iterator);
// The link after `cnid` in its chain, 0 at the end or when not a link.
uint32_t hfs_next_hard_link_file(HFSVolume *volume, uint32_t cnid);
uint32_t hfs_next_hard_link_folder(HFSVolume *volume, uint32_t cnid);
