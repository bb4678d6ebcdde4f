// Volume consistency check: the catalog and extents-overflow B-trees, block
// usage rebuilt from every fork's extents, thread pairing in the catalog,
// the attributes file's fork records, and the free-block count and
// allocation file measured against what the forks use.
#pragma once

#include <cstdint>

struct HFSVolume;

// 0 when consistent (or repaired), -1 with an error on the stack or a log
// line. `fix` first rebuilds a torn system tree (its index or header's tree
// pointers wrong) from its leaf records (hfs_rebuild_tree_from_leaves; not
// on a volume whose journal is in use), then rebuilds the two trees' node
// maps and rewrites the free-block count and the allocation file; without
// it a torn tree is logged as needing that rebuild. `keep_going` lets the
// tree checks go past their first problem. Stops at the first problem it
// reports.
[[nodiscard]] int hfs_check_volume(HFSVolume *volume, int fix, int keep_going);

// Marks every block the volume's metadata and forks use into `bitmap`
// ((blocks + 7) / 8 bytes, zeroed by the caller, most significant bit
// first): the blocks the check compares with the allocation file. 0, or -1
// with an error when a fork is inconsistent.
[[nodiscard]] int hfs_build_used_bitmap(HFSVolume *volume, uint8_t *bitmap);

// Whether a repair (hfs_check_volume with `fix`) can mend every fork of the
// volume, decided before anything is written: extents that leave the
// volume or that two owners claim are mended by cutting a fork's spare
// blocks or giving one owner a copy of the shared ones. 0, or -1 with the
// error saying why it cannot (its text ends "a repair this check cannot
// make" where the fault itself is beyond a repair). Writes nothing.
[[nodiscard]] int hfs_plan_fork_repair(HFSVolume *volume);
