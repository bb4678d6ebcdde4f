// Private to libhfs: the open file's fields and the file cache kind.
// Callers outside the library read an `HFSFile` through the accessors of
// libhfs/hfs_file.h.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"

#include <cstdarg>
#include <cstdint>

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
    // The record's data fork is written with a logical size of 0: a file
    // whose blocks were never all written shows none of their old bytes.
    HFSFF_UNSIZED = 0x400,
    // The record's data fork is written naming no blocks, while the handle
    // keeps them: a B-tree rebuild's temporary file during the swap.
    HFSFF_DETACHED = 0x800,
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
    // Counts changes of where the fork's blocks lie, under the volume lock:
    // a read that copied outside the lock knows its bytes are stale even
    // when the extents moved and came back to where they were.
    uint32_t extent_moves;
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

// A system file handle of the volume (not in the open-files list).
HFSFile *hfs_file_create_system(HFSVolume *volume, uint32_t cnid, const char *name);
// Destroys a file once (volume close, last release).
void hfs_file_destroy(HFSFile *file);
// hfs_open_with_record with the creation values in a va_list.
HFSFile *hfs_open_with_record_v(HFSVolume *volume, uint32_t parent, const char *name,
                                bt_iterator *iterator, const char *mode, va_list creation);
// The B-tree stored in the file's data fork, opened with `compare`.
bt_tree *hfs_btree_open(HFSFile *file, bt_key_compare compare);
// Called by a long B-tree read between finding where its bytes lie and
// copying them outside the volume lock: tests change the tree's file there.
// Null otherwise.
extern void (*hfs_tree_read_gap)(HFSFile *file);
