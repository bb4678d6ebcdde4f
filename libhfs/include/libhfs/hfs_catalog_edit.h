// Changing the catalog: creating, deleting and renaming files and folders,
// the folder counts that go with them, the volume name, and deleting a
// CNID's extended attributes. HFS+ and HFSX volumes only. Each change that
// touches several records runs inside a volume transaction (unless the
// caller has one open), so a failure leaves the catalog as it was.
//
// Record layouts used here (big-endian, offsets in bytes):
//   folder (88):  type 1 @0, flags @2, valence @4, folderID @8, dates @12..31
//                 (create, content mod, attribute mod, access, backup),
//                 BSD info @32 (fileMode @42), folderCount @84 (HFSX, flag 0x10)
//   file (248):   type 2 @0, flags @2, fileID @8, dates @12..31, BSD info @32
//                 (link count / inode number @44), fdType @48, fdCreator @52,
//                 fdFlags @56, data fork @88, resource fork @168
//   thread:       type 3 (folder) / 4 (file) @0, parentID @4, name length @8,
//                 name @10 (UTF-16)
#pragma once

#include <cstdint>

struct HFSVolume;

// Creates an empty file (parent, name) with the given Finder values; its
// CNID in *cnid when asked. 0 / -1.
[[nodiscard]] int hfs_create_file(HFSVolume *volume, uint32_t parent, const char *name,
                                  uint32_t type, uint32_t creator, uint16_t finder_flags,
                                  uint32_t *cnid);
// Deletes a file, its forks' blocks and its attributes; the journal and its
// info block are refused with nothing written. 0 / -1.
[[nodiscard]] int hfs_delete_file(HFSVolume *volume, uint32_t parent, const char *name);
// Renames or moves a file or folder; the journal and its info block are
// refused with nothing written. 0 / -1.
[[nodiscard]] int hfs_rename(HFSVolume *volume, uint32_t source_parent, const char *source_name,
                             uint32_t destination_parent, const char *destination_name);
// Creates a folder; its CNID in *cnid when asked. 0 / -1.
[[nodiscard]] int hfs_mkdir(HFSVolume *volume, uint32_t parent, const char *name, uint32_t *cnid);
// Removes an empty folder. 0 / -1.
[[nodiscard]] int hfs_rmdir(HFSVolume *volume, uint32_t parent, const char *name);
// Renames the volume (its root folder). 0 / -1 (-1 without an error on a
// read-only volume).
[[nodiscard]] int hfs_set_volume_name(HFSVolume *volume, const char *name);
// Gives the file `target` one more name (parent, name), as a hard link:
// the first time, the file moves into the hidden folder of link inodes
// (made when missing) as "iNode<its CNID>" and a link takes its old place;
// `target` may also be one of its links or its inode. The inode counts its
// links and chains them. The new link's CNID in *cnid when asked. 0 / -1.
[[nodiscard]] int hfs_make_hard_link(HFSVolume *volume, uint32_t target, uint32_t parent,
                                     const char *name, uint32_t *cnid);
