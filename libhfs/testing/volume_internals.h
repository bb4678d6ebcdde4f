// Test access to state the public interface of libhfs keeps to itself:
// crafted-fault tests change a decoded header field, a file's flags or the
// metadata zone, and allocator tests look at what the free-space map has
// loaded. Only tests, benches and fuzz targets link this.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct tree_bitmap;

namespace hfs_testing {

// The decoded volume header, to change as if the disk said otherwise.
hfs_volume_info &mutable_info(HFSVolume *volume);
// The volume header bytes as the volume keeps them (512 bytes).
uint8_t *mutable_header(HFSVolume *volume);
// The metadata zone, indexed by HFS_ZONE_*.
uint32_t *mutable_metadata_zone(HFSVolume *volume);
// A volume made read-only here is not written back at close.
void set_writable(HFSVolume *volume, bool writable);
// The volume has quota files (which the metadata zone makes room for).
bool has_quotas(const HFSVolume *volume);
// True when the calling thread holds the volume lock.
bool holds_volume_lock(const HFSVolume *volume);
// The context of the installed extent update callback; null when none is.
void *extent_update_context(const HFSVolume *volume);

// Marks the file's forks to be written back at close (or forgets that).
void set_file_dirty(HFSFile *file, bool dirty);
// Sets BSD information of an HFS+ file, written back at close.
void set_file_mode(HFSFile *file, uint16_t mode);
void set_file_owner(HFSFile *file, uint32_t owner, uint32_t group);
// The BSD file mode the file holds.
uint16_t file_mode(const HFSFile *file);

// The volume's journal header (all zero without a journal).
hfs_journal_header journal_header_of(const HFSVolume *volume);
// Bytes (block lists and blocks) and transactions this open logged in the
// journal.
uint64_t journal_bytes_logged(const HFSVolume *volume);
uint64_t journal_transactions(const HFSVolume *volume);
// True once changes made outside a transaction could not be logged: the
// open takes no more.
bool journal_failed(const HFSVolume *volume);

// The allocator's free-space map: whether it is built, and the stretch of
// the allocation file loaded for search range `index` (0 to 2).
struct scan_range {
    uint32_t start;
    uint32_t count;
};
bool alloc_map_built(const HFSVolume *volume);
scan_range alloc_scan_range(const HFSVolume *volume, unsigned index);
// The free-space map itself; null when it is not built.
tree_bitmap *alloc_free_blocks(const HFSVolume *volume);

// The host callbacks the library gives the B-tree engine for its trees.
const bt_callbacks &btree_callbacks();
// Sets what a long B-tree read calls between finding where its bytes lie
// and copying them outside the volume lock (null for nothing).
void set_tree_read_gap(void (*gap)(HFSFile *file));
// Tells the file's readers that its extents moved, as the library's own
// moves do, for a test that moves a tree file's bytes by hand.
void note_extents_moved(HFSFile *file);

// What the library makes of a journal info block on another device, given
// the volume header and info block bytes: whether it counts as external,
// and the UUID it names ("" when none).
bool external_journal(const uint8_t header[512], const uint8_t info_block[180], std::string *uuid);

// Steps the leaf-walk guard of a tree of `total_nodes` nodes through the
// nodes visited, each twice (two records of one node); the number of nodes
// it let through, or -1 when it stopped on a second record of a node.
int walk_guard_steps(uint32_t total_nodes, const uint32_t *nodes, size_t count);

} // namespace hfs_testing
