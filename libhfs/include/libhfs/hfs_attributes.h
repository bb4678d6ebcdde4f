// The attributes B-tree: extended attributes of files and folders, keyed by
// CNID, name and start block.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libhfs/hfs_format.h"

#include <cstdint>

struct HFSVolume;

struct hfs_attr_iterator {
    bool started;
    uint32_t cnid;
    bt_iterator *iterator; // null when the CNID has no (more) attributes
    uint32_t last_node;    // bounds the walk against a cycle of leaf nodes
    uint64_t nodes_entered;
};

// Opens the attributes tree on first use; 0 or -1.
[[nodiscard]] int hfs_attr_open(HFSVolume *volume);
// 1 found (the iterator handed out when asked for), 0 not found, -1 error.
[[nodiscard]] int hfs_attr_lookup(HFSVolume *volume, uint32_t cnid, const char *name,
                                  bt_iterator **iterator);
// An iterator over the attributes of `cnid`; 0 or -1.
[[nodiscard]] int hfs_attr_iter(HFSVolume *volume, uint32_t cnid, hfs_attr_iterator **out);
// The next attribute record (null at the end); 0 or -1.
[[nodiscard]] int hfs_attr_iter_next(hfs_attr_iterator *iterator, bt_iterator **out);
// Releases the iterator and the record iterator it holds.
void hfs_attr_iter_release(hfs_attr_iterator *iterator);
// The UTF-8 name of an attribute key; its length or -1.
[[nodiscard]] int hfs_attr_key_name(const void *key, uint32_t key_length, char *buffer,
                                    size_t size);
// Moves an extent of an attribute fork, as hfs_move_extent does for a file's
// fork (same flags and progress). 0 / -1.
[[nodiscard]] int hfs_move_attr_extent(HFSVolume *volume, uint32_t cnid, const char *name,
                                       const HFSPlusExtentDescriptor *extent,
                                       const HFSPlusExtentDescriptor *new_extent, uint32_t flags,
                                       cache_progress_callback progress, void *context);
