// Private to libhfs: catalog lookups the library's own modules make.
#pragma once

#include "libfsutils/btree/btree.h"

#include <cstdint>

struct HFSVolume;

// hfs_catalog_first_in_folder under the volume lock.
bt_iterator *hfs_catalog_first_in_folder_locked(HFSVolume *volume, uint32_t folder, bool quiet);
// Moves the iterator from the thread record under it to the record it
// names, checking that it is `cnid`'s; copies the raw record into `record`
// (HFS_CATALOG_RECORD_MAX bytes) when given. 0 / -1.
int hfs_catalog_follow_thread(HFSVolume *volume, bt_iterator *iterator, uint8_t *record,
                              uint32_t cnid);
