// Open files of a volume: reference-counted handles holding both forks in
// host order, shared by everyone who opens the same CNID. A file is itself a
// cache kind (its data fork), which is how the B-tree engine reaches the
// volume's trees.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_format.h"

#include <cstdarg>
#include <cstdint>

struct HFSVolume;
// An open file; read through the accessors below.
struct HFSFile;

enum HFSFork : int {
    HFSDataFork = 0,
    HFSRsrcFork = 1,
};

// The fork data of a fork of a file, in host order (HFSDataFork,
// HFSRsrcFork). Changes to it reach the disk only through the library's own
// calls.
HFSPlusForkData *hfs_file_fork(HFSFile *file, int fork);
// The volume the file is open on.
HFSVolume *hfs_file_volume(const HFSFile *file);
// The file's CNID, the CNID of its parent folder, and its UTF-8 name ('/'
// shown as ':').
uint32_t hfs_file_cnid(const HFSFile *file);
uint32_t hfs_file_parent(const HFSFile *file);
const char *hfs_file_name(const HFSFile *file);
// Opened writable ('+' or 'w').
[[nodiscard]] bool hfs_file_is_writable(const HFSFile *file);
// The file as a cache of its data fork. It shares the handle's reference
// count: a cache_retain keeps the file open past hfs_close, and the last
// release destroys it as hfs_close would.
cache_ref hfs_file_cache(HFSFile *file);
// The B-tree open on the file's data fork (a system file's), or null.
bt_tree *hfs_file_btree(const HFSFile *file);

// File open modes, a string of these letters:
//   'r'  read (also the meaning of an empty mode)
//   '+'  writable: hfs_write and the fork calls may change the file (an
//        error on a read-only volume)
//   'w'  writable and quiet, and empties both forks; by name or path a
//        missing file is created first, with the creation values that
//        follow the mode (a file that exists takes them too)
//   't'  a writable close does not trim the blocks allocated beyond each
//        fork's logical size (clump rounding, preallocation); it stays with
//        the shared handle
//   '?'  quiet: a missing file answers null without an error entry
//   '/'  by CNID only: a CNID that names a folder answers null without an
//        error entry
//   '&'  by name or path only: a file hard link opens the inode it points at
// A letter a call does not take fails it (error "Bad mode specifier").
// Every open of the same CNID shares one handle; hfs_close releases one
// reference.

// Opens a file by CNID (HFS+ and HFSX, or a file already open). A retained
// handle or null.
HFSFile *hfs_open_with_cnid(HFSVolume *volume, uint32_t cnid, const char *mode);
// Opens a file by parent folder and UTF-8 name. With 'w' three creation
// values follow the mode: Finder type (uint32_t), creator (uint32_t) and
// Finder flags (uint16_t, passed as an int); an existing file takes them and
// is truncated.
HFSFile *hfs_open_with_name(HFSVolume *volume, uint32_t parent, const char *name, const char *mode,
                            ...);
// Writes a dirty file's forks (and BSD info) back to its catalog record, or
// the volume header for a system file; 0 or -1.
[[nodiscard]] int hfs_flush_file_metadata(HFSFile *file);
// Opens the file whose record lies under `iterator` (positioned by a
// catalog lookup), or, without one, the file (parent, name).
HFSFile *hfs_open_with_record(HFSVolume *volume, uint32_t parent, const char *name,
                              bt_iterator *iterator, const char *mode, ...);
// Flushes the file's metadata and releases one reference; the last one of a
// writable file (without 't') first frees the blocks beyond each fork's
// logical size.
void hfs_close(HFSFile *file);

// Reads `count` bytes of a fork at `offset`; the bytes read (fewer at the
// fork's end) or -1.
[[nodiscard]] int64_t hfs_read(HFSFile *file, int fork, int64_t offset, void *buffer,
                               uint64_t count);
// Writes `count` bytes at `offset`, growing the fork when it ends before;
// the count or -1.
[[nodiscard]] int64_t hfs_write(HFSFile *file, int fork, int64_t offset, const void *buffer,
                                uint64_t count);
