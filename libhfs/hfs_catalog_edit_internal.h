// Private to libhfs: the catalog changes that the edits make on the way.
#pragma once

#include <cstdint>

struct HFSVolume;

// Adds `delta` to a folder's count of sub-folders (HFSX only; CNID 1: the
// volume's count of folders in the root). 0 / -1.
int hfs_adjust_folder_count(HFSVolume *volume, uint32_t folder, int delta);
// hfs_adjust_folder_count with +1 and -1.
int hfs_increment_folder_count(HFSVolume *volume, uint32_t folder);
int hfs_decrement_folder_count(HFSVolume *volume, uint32_t folder);
// Deletes every extended attribute of a CNID. 0 / -1.
int hfs_delete_all_attrs_with_cnid(HFSVolume *volume, uint32_t cnid);
