// Test support: writes small HFS+ and HFSX images (optionally inside an HFS
// wrapper) with files laid out as a test asks, so that readers can be tested
// on volumes no Debian tool can make.
//
// Volume layout, in allocation blocks of the chosen size:
//
//   +-----------------------------+ 0
//   | boot blocks, volume header  |   the blocks holding bytes 0 .. 1535
//   +-----------------------------+
//   | allocation file (bitmap)    |   one bit per block, most significant first
//   +-----------------------------+
//   | forks of files, in the      |   each fragment of a requested layout is
//   | order they were added       |   followed by one free block, so that
//   |                             |   fragments stay separate extents
//   +-----------------------------+
//   | extents, catalog and        |   each one contiguous extent
//   | attributes B-trees          |
//   +-----------------------------+
//   | free                        |
//   +-----------------------------+
//   | alternate volume header     |   the blocks holding the last 1024 bytes
//   +-----------------------------+ totalBlocks
//
// The trees are written by the B-tree engine through an in-memory host and
// then copied into place. A wrapped image is a legacy HFS volume whose
// master directory block names the HFS+ volume as its embedded extent (and,
// for legacy systems, as the bad-block file's extent); the wrapper's catalog
// holds its root folder alone.
//
// The builder is deterministic: the same calls give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hfs_test {

struct BuilderOptions {
    uint32_t block_size = 4096;          // 512 .. 65536, a power of two
    uint64_t size = 4 << 20;             // bytes of the HFS+ volume (rounded up to blocks)
    bool hfsx = false;                   // case-sensitive (key compare type 0xBC)
    bool wrapped = false;                // inside an HFS wrapper
    std::string volume_name = "Builder"; // ASCII
    uint32_t catalog_node_size = 4096;
    uint32_t extents_node_size = 4096;
    uint32_t attributes_node_size = 4096;
    // Bytes of a journal (".journal" and ".journal_info_block" in the root,
    // the journaled attribute, an empty journal); 0 for none.
    uint64_t journal_size = 0;
    // Aged layout: with a seed other than 0 the fragments of all forks are
    // laid out in a seeded order that interleaves files (each fork's own
    // fragments in file order), each followed by 1 to `max_gap` free blocks
    // and about one in 16 by a larger hole, as a deleted file leaves. The
    // journal's files stay whole, after the others.
    uint32_t layout_seed = 0;
    uint32_t max_gap = 3;
    // Finder flags of the root folder (0x0400: the volume has a custom icon).
    uint16_t root_finder_flags = 0;
};

// Allocation blocks of one extent.
struct BuilderExtent {
    uint32_t start;
    uint32_t count;
    bool operator==(const BuilderExtent &o) const { return start == o.start && count == o.count; }
};

// Bytes at an offset of an image; everything else is zero (and left as a
// hole in the file, so that big volumes stay cheap).
struct ImageSlice {
    uint64_t offset;
    std::string bytes;
};

class ImageBuilder {
  public:
    explicit ImageBuilder(BuilderOptions options);

    static constexpr uint32_t kRoot = 2;

    // A folder; answers its CNID.
    uint32_t add_folder(uint32_t parent, const std::string &name);
    // A file whose data fork holds `data`. `fragments` gives the block count
    // of each extent (their sum must cover the data); empty lays the data out
    // in one extent. Answers its CNID.
    uint32_t add_file(uint32_t parent, const std::string &name, const std::string &data,
                      const std::vector<uint32_t> &fragments = {});
    void set_resource_fork(uint32_t file, const std::string &data,
                           const std::vector<uint32_t> &fragments = {});
    // An extended attribute: an inline record, or a fork of its own laid out
    // in `fragments` (one extent when empty).
    void add_attribute(uint32_t cnid, const std::string &name, const std::string &value,
                       bool fork_based = false, const std::vector<uint32_t> &fragments = {});
    // A file stored compressed (zlib) with an empty data fork and the
    // UF_COMPRESSED flag: inside its "com.apple.decmpfs" attribute (type 3),
    // or in a 'cmpf' resource of its resource fork in 64 KiB chunks (type 4).
    uint32_t add_compressed_file(uint32_t parent, const std::string &name, const std::string &data,
                                 bool in_resource_fork = false);
    // A file with several names: an inode in the hidden file-link folder and
    // one link record per (parent, name). Answers the inode's CNID.
    uint32_t add_hard_linked_file(const std::string &data,
                                  const std::vector<std::pair<uint32_t, std::string>> &names);
    // A folder with several names: an inode folder in the hidden folder-link
    // folder and one link record per (parent, name). Answers the inode's CNID.
    uint32_t add_hard_linked_folder(const std::vector<std::pair<uint32_t, std::string>> &names);

    // Writes the image; false with a message.
    bool write(const std::string &path, std::string *error);

    // After write: the extents of a fork (resource when `rsrc`) in blocks of
    // the HFS+ volume, and the image offset of the HFS+ volume (not 0 when
    // wrapped).
    std::vector<BuilderExtent> extents(uint32_t cnid, bool rsrc = false) const;
    uint64_t volume_offset() const { return volume_offset_; }
    const BuilderOptions &options() const { return options_; }

  private:
    struct Fork {
        std::string data;
        std::vector<uint32_t> fragments;
        std::vector<BuilderExtent> extents; // set by write
    };
    struct Attribute {
        std::string name;
        std::string value;
        bool fork_based;
        Fork fork;
    };
    enum Kind { kFolder, kFile };
    struct Node {
        Kind kind;
        uint32_t cnid;
        uint32_t parent;
        std::u16string name;
        Fork data, rsrc;
        std::vector<Attribute> attributes;
        uint16_t flags = 0;
        uint16_t mode = 0;
        uint32_t special = 0;                  // link count, inode number
        uint32_t type = 0, creator = 0;        // Finder info
        uint32_t first_link = 0;               // hl_firstLinkID of a file inode
        uint32_t prev_link = 0, next_link = 0; // link chain of a link record
        uint32_t bsd_flags = 0;                // ownerFlags (UF_COMPRESSED)
    };

    Node &node(uint32_t cnid);
    uint32_t add_node(Kind kind, uint32_t parent, const std::u16string &name);
    uint32_t private_folder(bool folders);
    std::vector<uint32_t> add_links(uint32_t inode,
                                    const std::vector<std::pair<uint32_t, std::string>> &names,
                                    uint32_t type, uint32_t creator);
    // What the format cannot hold: a parent that is not a folder, names out
    // of bounds, an inline attribute too big for its node.
    bool check(std::string *error) const;
    bool build(std::vector<ImageSlice> *slices, uint64_t *size, std::string *error);

    BuilderOptions options_;
    std::vector<Node> nodes_; // index cnid - 16; the root is kept apart
    uint32_t next_cnid_ = 16;
    uint32_t file_link_folder_ = 0, dir_link_folder_ = 0;
    uint64_t volume_offset_ = 0;
    uint32_t journal_info_cnid_ = 0, journal_cnid_ = 0;
};

} // namespace hfs_test
