// Test support for tests that change a volume: our reader's view of the
// tree, a check that the allocation bitmap equals the union of every
// extent, and a comparison of the tree, contents and block lists with the
// independent tools (sleuthkit, 7-Zip, libfshfs).
#pragma once

#include "libhfs/hfs_format.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct HFSVolume;
struct HFSFile;

namespace hfs_test {

// The newest entry of this thread's error stack as text, "" when empty.
std::string last_message();
// `n` bytes of a pattern seeded by `seed`, so that a block copied to the
// wrong place shows.
std::string pattern(size_t n, uint32_t seed);
// The fork's extents as the library lists them.
std::vector<HFSPlusExtentDescriptor> extents_of(HFSFile *file, int fork);

struct TreeItem {
    char kind;          // 'D' folder, 'F' file
    uint32_t cnid;      // a file hard link's is its inode's, as outside readers show it
    uint32_t inode = 0; // a file hard link's inode number ("iNode<N>"), else 0
};

// Every folder and file below the root ("/a/b"), private folders left out.
std::map<std::string, TreeItem> read_tree(HFSVolume *volume);
// The data fork's bytes, or its blocks in order.
std::string read_data(HFSVolume *volume, uint32_t cnid);
std::vector<uint32_t> data_blocks(HFSVolume *volume, uint32_t cnid);
// Calls `visit` with each of the eight extents of every fork-data and
// extents record of the attributes file (empty slots included).
void for_each_attribute_extent(HFSVolume *volume,
                               const std::function<void(const HFSPlusExtentDescriptor &)> &visit);
// "" when the bitmap marks exactly the blocks of the header area, of every
// system file, file fork and attribute fork, none twice, and freeBlocks
// agrees; otherwise what is wrong.
std::string check_allocation(HFSVolume *volume);
// "" when fls/icat/istat, 7zz and fshfsinfo agree with our reader (the
// volume open on `image`, not changed since it was written); otherwise
// what differs. Tools that are missing are skipped unless required. With
// `sample` the per-file sleuthkit runs (icat, istat: two processes a file)
// are limited to those CNIDs; the listings and 7-Zip still see every file.
// Without `fshfsinfo` libfshfs is passed over (its 20201104 release aborts
// on an attribute fork of more than eight extents).
std::string check_with_tools(const std::string &image, HFSVolume *volume,
                             const std::set<uint32_t> *sample = nullptr, bool fshfsinfo = true);
// The data fork's blocks as sleuthkit's istat lists them (blocks past the
// logical size show as 0).
std::vector<uint32_t> sleuthkit_data_blocks(const std::string &image, uint32_t cnid);

} // namespace hfs_test
