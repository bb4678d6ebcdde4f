// The hot-files B-tree (".hotfiles.btree" in the root folder), where the
// operating system records the small, often-used files it gathers in the
// hot-file area: opened at volume open, read, and its records deleted when
// a file leaves the area.
//
// Key (10 bytes, big-endian): fork type u8 (0xFF resource, 0 data), pad u8,
// temperature u32, CNID u32; ordered by temperature, CNID, fork type. Each
// fork has a hot-file record (temperature, CNID, fork) and a thread record
// (0xFFFFFFFF, CNID, fork) whose 4-byte data is the fork's temperature.
#pragma once

#include "libfsutils/btree/btree.h"

#include <cstdint>

struct HFSVolume;

enum : uint32_t {
    HFS_HOTFILES_MAGIC = 0xFF28FF26,
    HFS_HOTFILES_VERSION = 1,
    HFS_HOTFILE_THREAD_TEMPERATURE = 0xFFFFFFFF,
    HFS_HOTFILE_KEY_LENGTH = 10,
};

// Error codes of the hot-files tree.
enum : uint32_t {
    HFS_ERR_HOT_FILES_MAGIC = 76,
    HFS_ERR_HOT_FILES_VERSION = 77,
    HFS_ERR_NO_HOT_FILES = 78,
    HFS_ERR_HOT_FILE_RECORD = 79,
    HFS_ERR_HOT_FILE_NOT_FOUND = 83,
    HFS_ERR_HOT_FILE_DELETE = 84,
};

// 0 also when the volume has no hot-files tree.
[[nodiscard]] int hfs_hotfiles_open(HFSVolume *volume);
// Flushes (when writable) and closes the tree and its file; -1 when the
// flush failed. Called by the volume close before anything else.
[[nodiscard]] int hfs_hotfiles_close(HFSVolume *volume);
// The user-data record of the tree's header node, or null.
const uint8_t *hfs_hotfiles_header_user_data(HFSVolume *volume);
// An iterator on exactly that record, or null.
bt_iterator *hfs_hotfile_find(HFSVolume *volume, uint32_t temperature, uint32_t cnid, bool rsrc,
                              uint8_t *key_buffer);
// The temperature a fork's thread record holds. 0 / -1.
[[nodiscard]] int hfs_hotfile_get_temperature(HFSVolume *volume, uint32_t cnid, bool rsrc,
                                              uint32_t *temperature);
// Deletes a fork's thread and hot-file records; 0 (after an error entry)
// when the volume has no hot-files tree.
[[nodiscard]] int hfs_hotfile_delete(HFSVolume *volume, uint32_t cnid, bool rsrc);
// The tree's key order.
[[nodiscard]] int hfs_hotfile_key_compare(const void *key1, uint32_t len1, const void *key2,
                                          uint32_t len2, void *context);
