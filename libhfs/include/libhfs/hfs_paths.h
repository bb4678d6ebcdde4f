// POSIX paths on a volume: resolution through the catalog (following
// symbolic links, at most 64 deep, and directory hard links), opening by
// path, and the sizes of a compressed file.
#pragma once

#include "libfsutils/btree/btree.h"

#include <cstdint>

struct HFSVolume;
struct HFSFile;

// Resolves `path` (at most 1024 characters). Found: *iterator on the record
// (the caller releases it), *name null. A missing last component: *parent is
// the folder it would be in, *name points at it inside `path`, *iterator
// null. "" and "/" give the root folder. False when it cannot be resolved.
[[nodiscard]] bool hfs_resolve_path(HFSVolume *volume, const char *path, uint32_t *parent,
                                    const char **name, bt_iterator **iterator);
// The iterator on the path's record, or null.
bt_iterator *hfs_lookup_path(HFSVolume *volume, const char *path);
// The CNID of the path's file or folder, 0 when there is none.
uint32_t hfs_cnid_for_path(HFSVolume *volume, const char *path);
// Opens the file at `path`; mode letters (hfs_file.h) and creation values as
// hfs_open_with_name.
HFSFile *hfs_open_with_path(HFSVolume *volume, const char *path, const char *mode, ...);
// The uncompressed size and the bytes the "com.apple.decmpfs" attribute
// takes of a compressed file. 0 / -1.
[[nodiscard]] int hfs_compressed_size(HFSVolume *volume, uint32_t cnid, uint64_t *uncompressed,
                                      uint64_t *compressed);
// The same from one "com.apple.decmpfs" attribute record already in hand:
// its key's length and its data. 0 / -1 (a record too short for its header
// is an error; nothing past `length` is read).
[[nodiscard]] int hfs_decmpfs_record_size(uint32_t key_length, const void *data, uint32_t length,
                                          uint64_t *uncompressed, uint64_t *compressed);
