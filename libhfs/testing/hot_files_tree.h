// Hot-files B-trees made in memory, for tests and bench volumes that put a
// ".hotfiles.btree" file on a built image.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_hotfiles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hfs_test {

// The bytes of a tree the B-tree engine writes through `kMemoryTreeCallbacks`;
// they grow as the engine asks and never shrink.
struct MemoryTree {
    std::string bytes;
};
extern const bt_callbacks kMemoryTreeCallbacks;

// One fork's entry: its thread record (keyed by the thread temperature) and
// its hot-file record (keyed by `temperature`).
struct HotFileRecord {
    uint32_t cnid;
    bool rsrc;
    uint32_t temperature;
};

// A hot-files tree holding `records`, with the header's magic and version;
// empty if the engine failed.
std::string hot_files_tree(const std::vector<HotFileRecord> &records,
                           uint32_t magic = HFS_HOTFILES_MAGIC,
                           uint32_t version = HFS_HOTFILES_VERSION);

// Writes the magic and version into a built tree's header node.
bool set_hot_files_header(std::string *tree, uint32_t magic = HFS_HOTFILES_MAGIC,
                          uint32_t version = HFS_HOTFILES_VERSION);

} // namespace hfs_test
