// Rebuilding a system B-tree of an open volume: its records are copied into
// a dense new tree in a temporary file of the root folder, the two files'
// data forks are swapped, and the temporary file, now holding the old tree,
// is deleted. The extent-change callback hears of the swap as kind 5 (an
// extent handed to another file). The temporary file, "Ko<UTC time>-<CNID
// of the rebuilt file>.tmp", carries a Finder type and creator of its own
// and a creation date that matches its name: a leftover of an earlier
// rebuild of the same file is known by them and deleted first, while a
// file of the user's under the name is never touched (the rebuild then
// fails with error 135).
#pragma once

#include "libfsutils/btree/btree.h"

#include <cstdint>

struct HFSFile;

// Rebuilds the tree in `file` (a system file) whose open handle is
// `*tree_slot`, with the old tree's key comparison and compare type.
// `context`, the hooks, `progress` and `verify_count` pass to bt_clone.
// 0, or -1 with the error stack set; the slot then holds the old tree.
[[nodiscard]] int hfs_rebuild_btree(HFSFile *file, bt_tree **tree_slot, void *context,
                                    bt_clone_filter filter, bt_clone_duplicate_key duplicate_key,
                                    bt_clone_inserted inserted, bt_progress_fn progress,
                                    int verify_count);
[[nodiscard]] int hfs_replace_btree(HFSFile *file, bt_tree **tree_slot, uint8_t key_compare_type,
                                    bt_key_compare comparator, void *context,
                                    bt_clone_filter filter, bt_clone_duplicate_key duplicate_key,
                                    bt_clone_inserted inserted, bt_progress_fn progress,
                                    int verify_count);
// Deletes the temporary files that earlier rebuilds of the extents,
// catalog and attributes trees left in the root folder (a cut between the
// swap and the delete), known by their marks as the rebuild knows them;
// each deleted one is logged. A failed delete leaves it for the next
// rebuild.
void hfs_delete_rebuild_leftovers(struct HFSVolume *volume);
// Rebuilds a torn system tree (HFS_BTREE_CATALOG, _EXTENTS or _ATTRIBUTES)
// of a writable HFS+ volume from the records its leaf nodes hold, without
// trusting its index (see bt_rebuild_from_leaves for the records taken).
// The new tree goes into free blocks and the volume header names it; the
// old tree's blocks are left for the check's bitmap rebuild to free. 0, or
// -1 with the error stack set and nothing written (but for a failed write).
[[nodiscard]] int hfs_rebuild_tree_from_leaves(struct HFSVolume *volume, unsigned index);
// Whether that rebuild can be made (the new tree built in memory, free
// space for it found), on a volume open for reading too; nothing written.
// 0, or -1 with the error stack saying why not.
[[nodiscard]] int hfs_tree_rebuild_possible(struct HFSVolume *volume, unsigned index);
// The volume's slot of an open tree (HFS_BTREE_*), for the rebuild.
bt_tree **hfs_volume_btree_slot(struct HFSVolume *volume, unsigned index);
