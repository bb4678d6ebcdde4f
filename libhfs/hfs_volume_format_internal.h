// Private to libhfs: the steps of a format that the wrapper's format shares.
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>

struct HFSVolume;

// Writes an empty B-tree file of `file_bytes` at byte `position`; 0 / -1.
int hfs_write_empty_btree(cache_ref cache, uint64_t position, uint64_t file_bytes,
                          uint32_t node_size, uint32_t attributes, uint32_t max_key_length,
                          uint8_t key_compare_type);
// Inserts the root folder (CNID 2, parent 1, `name`) and its thread into a
// fresh volume's catalog; for legacy HFS `name` is the MDB's Pascal name.
// 0 / -1.
int hfs_format_insert_root(HFSVolume *volume, const void *name, uint32_t encoding, uint32_t date);
