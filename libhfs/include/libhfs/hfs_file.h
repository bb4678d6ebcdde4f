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

enum HFSFork : int {
    HFSDataFork = 0,
    HFSRsrcFork = 1,
};

// HFSFile flags.
enum : uint32_t {
    HFSFF_WRITABLE = 0x1,
    HFSFF_DIRTY = 0x2,
    HFSFF_ZERO_FILL = 0x4,
    HFSFF_OWN_CLUMP = 0x8,
    HFSFF_BSD_INFO = 0x10,
    HFSFF_DIR_HARD_LINK = 0x20,
    HFSFF_KEEP_EXTRA = 0x40,
    HFSFF_SYSTEM = 0x80,
    HFSFF_DESTROYING = 0x100,
    HFSFF_REGISTERED = 0x200,
};

struct HFSFile {
    cache_object object;
    HFSFile *next_open;
    HFSFile *prev_open;
    HFSVolume *volume;
    HFSFile *next_in_bucket;
    HFSFile *prev_in_bucket;
    uint32_t cnid;
    uint32_t parent_cnid;
    HFSPlusForkData data_fork;
    HFSPlusForkData rsrc_fork;
    uint32_t flags;
    uint32_t hint_node;
    uint32_t hint_record;
    char *name; // UTF-8, '/' shown as ':'
    uint32_t ownerID;
    uint32_t groupID;
    uint16_t fileMode;
    bt_tree *btree;
};

extern cache_fns hfs_file_fns;
extern const bt_callbacks hfs_btree_callbacks;

// The fork data of a fork of a file.
HFSPlusForkData *hfs_file_fork(HFSFile *file, int fork);

// Opens a file by CNID. Mode: 'r' read, '+' writable, '?' quiet when missing,
// '/' no error when the record is not a file. A retained handle or null.
HFSFile *hfs_open_with_cnid(HFSVolume *volume, uint32_t cnid, const char *mode);
// Opens a file by parent folder and UTF-8 name; '&' opens a hard link's inode.
// With 'w' a missing file is created empty, and three creation values follow
// the mode: Finder type (uint32_t), creator (uint32_t) and Finder flags
// (uint16_t); an existing file takes them and is truncated.
HFSFile *hfs_open_with_name(HFSVolume *volume, uint32_t parent, const char *name, const char *mode,
                            ...);
// Writes a dirty file's forks (and BSD info) back to its catalog record, or
// the volume header for a system file; 0 or -1.
int hfs_flush_file_metadata(HFSFile *file);
// Opens the file whose record lies under `iterator` (positioned by a
// catalog lookup), or, without one, the file (parent, name).
HFSFile *hfs_open_with_record(HFSVolume *volume, uint32_t parent, const char *name,
                              bt_iterator *iterator, const char *mode, ...);
// The same with the creation values in a va_list.
HFSFile *hfs_open_with_record_v(HFSVolume *volume, uint32_t parent, const char *name,
                                bt_iterator *iterator, const char *mode, va_list creation);
// Flushes the file's metadata and releases one reference.
void hfs_close(HFSFile *file);

// Reads `count` bytes of a fork at `offset`; the bytes read (fewer at the
// fork's end) or -1.
int64_t hfs_read(HFSFile *file, int fork, int64_t offset, void *buffer, uint64_t count);
// Writes `count` bytes at `offset`, growing the fork when it ends before;
// the count or -1.
int64_t hfs_write(HFSFile *file, int fork, int64_t offset, const void *buffer, uint64_t count);

// The B-tree stored in the file's data fork, opened with `compare`.
bt_tree *hfs_btree_open(HFSFile *file, bt_key_compare compare);

// Internal: a system file handle of the volume (not in the open-files list).
HFSFile *hfs_file_create_system(HFSVolume *volume, uint32_t cnid, const char *name);
// Internal: destroys a file once (volume close, last release).
void hfs_file_destroy(HFSFile *file);
