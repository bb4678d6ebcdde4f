// The metadata zone of large journaled HFS+ volumes: room at the start of
// the volume for the B-trees, the journal and the allocation file to grow,
// ending with the hot-file area. Computed as the operating system does, so
// that allocation searches after it and metadata can be kept inside it.
#pragma once

#include <cstdint>

struct HFSVolume;

// Indexes of a zone, all in allocation blocks. Zone
// start and end both 0 mean no zone; the end is inclusive.
enum : unsigned {
    HFS_ZONE_START = 0,
    HFS_ZONE_END = 1,
    HFS_ZONE_CATALOG_RESERVE = 2,
    HFS_ZONE_ATTRIBUTES_RESERVE = 3,
    HFS_ZONE_HOTFILE_START = 4,
    HFS_ZONE_HOTFILE_SIZE = 5,
};

// What the zone depends on.
struct hfs_zone_input {
    uint64_t blocks;
    uint32_t block_size;
    bool hfs_plus;
    bool journal_open;
    uint64_t journal_bytes; // 0 for a journal on another device
    uint64_t allocation_blocks;
    uint64_t extents_blocks;
    uint64_t attributes_blocks;
    uint32_t attributes_clump;
    uint32_t catalog_clump;
    uint32_t catalog_node_size;
    bool quotas;
};

// Fills zone[6] (indexes above).
void hfs_metadata_zone_for(const hfs_zone_input &input, uint32_t zone[6]);
// The volume's zone (indexes above), as the open computed it.
void hfs_get_metadata_zone(const HFSVolume *volume, uint32_t zone[6]);
