// Test support for engines: what a volume holds, taken per CNID so that a
// run that moves data can be judged against the volume before it. Every
// field an engine must keep is recorded (all paths of a hard link, dates,
// mode, owner, flags, Finder info, link count, the SHA-256 of every fork and
// attribute), and each fork's extents are kept apart so that layouts and
// the bytes a run had to move can be compared too.
//
// The manifest never trusts the image: whatever cannot be read is recorded
// as a problem naming the path, and the walk is bounded.
#pragma once

#include "libhfs/hfs_format.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct HFSVolume;

namespace engine_bench {

// One fork (data, resource, or an attribute's value).
struct ForkManifest {
    uint64_t size = 0;                            // logical bytes
    std::string sha256;                           // lower-case hex of the bytes
    std::vector<HFSPlusExtentDescriptor> extents; // empty for inline attributes
    bool operator==(const ForkManifest &o) const;
    uint32_t blocks() const;
};

struct ItemManifest {
    uint32_t cnid = 0;
    char kind = 'F';                // 'D' folder, 'F' file, 'L' symbolic link
    std::vector<std::string> paths; // every name of a hard link, sorted
    uint32_t create = 0, content_mod = 0, attribute_mod = 0, access = 0, backup = 0;
    uint16_t mode = 0;
    uint32_t owner = 0, group = 0;
    uint8_t admin_flags = 0, owner_flags = 0;
    uint16_t record_flags = 0;
    std::string finder_info;                        // the 32 bytes as stored
    uint32_t link_count = 1;                        // names of a hard-linked file, else 1
    ForkManifest data, rsrc;                        // empty for folders
    std::map<std::string, ForkManifest> attributes; // by name
};

struct VolumeManifest {
    uint32_t block_size = 0;
    uint32_t total_blocks = 0;
    std::map<uint32_t, ItemManifest> items; // by CNID (the inode's for hard links)
    std::vector<std::string> problems;      // "PATH: what could not be read"
    // The journal info block names where the journal lies: its offset field
    // is kept here and left out of the block's hash, so that moving the
    // journal is judged by where the journal went, not by the block's bytes.
    uint64_t journal_offset = 0;
    // The hot-files B-tree's records (key and data bytes), in place of its
    // file's hash: its nodes are rewritten when records go, and a run may
    // drop records but never add or change one.
    std::set<std::string> hot_file_records;
    // The item reached under `path`, or null.
    const ItemManifest *find(const std::string &path) const;
};

// Walks the catalog from the root (and the inodes hard links name) and the
// attributes tree, hashing every fork. On a read-only open the bytes are read
// from the device under the volume's cache by the extents the records name
// (the library opens only files with overflow extents); on a writable open
// every fork is read with hfs_read, so that unwritten changes count.
VolumeManifest take_manifest(HFSVolume *volume);

// Everything that differs between two manifests, matched by path: lost or
// new paths, and per path each changed field ("PATH: mode 100644 -> 100600").
// Extents are compared only when `layout` is set.
std::vector<std::string> compare_manifests(const VolumeManifest &before,
                                           const VolumeManifest &after, bool layout = false);

// Blocks that changed place: file blocks (of every fork and attribute fork
// present in both) whose allocation block differs, and those times the
// block size as bytes.
uint64_t moved_blocks(const VolumeManifest &before, const VolumeManifest &after);
uint64_t moved_bytes(const VolumeManifest &before, const VolumeManifest &after);

// The allocation blocks of a fork, in file order.
std::vector<uint32_t> fork_blocks(const ForkManifest &fork);

} // namespace engine_bench
