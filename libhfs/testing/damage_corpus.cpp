#include "damage_corpus.h"

#include "image_headers.h"

#include <cstring>
#include <ostream>
#include <string>

namespace hfs_test {
namespace {

uint16_t be16(const std::string &s, uint64_t at) {
    return hfs_get_be16(reinterpret_cast<const uint8_t *>(s.data() + at));
}
uint32_t be32(const std::string &s, uint64_t at) {
    return hfs_get_be32(reinterpret_cast<const uint8_t *>(s.data() + at));
}
void put32(std::string *s, uint64_t at, uint32_t v) {
    hfs_put_be32(reinterpret_cast<uint8_t *>(s->data() + at), v);
}
void put16(std::string *s, uint64_t at, uint16_t v) {
    hfs_put_be16(reinterpret_cast<uint8_t *>(s->data() + at), v);
}
void put64(std::string *s, uint64_t at, uint64_t v) {
    hfs_put_be64(reinterpret_cast<uint8_t *>(s->data() + at), v);
}

// Where byte `offset` of a fork lies in the image, 0 past its extents.
uint64_t fork_byte(const HFSPlusForkData &fork, uint32_t block_size, uint64_t offset) {
    uint64_t block = offset / block_size;
    for (const HFSPlusExtentDescriptor &e : fork.extents) {
        if (block < e.blockCount)
            return (uint64_t(e.startBlock) + block) * block_size + offset % block_size;
        block -= e.blockCount;
    }
    return 0;
}

// Catalog header fields, as offsets from the header node's start.
constexpr uint64_t kFirstLeaf = 14 + 10, kNodeSize = 14 + 18, kTotalNodes = 14 + 22,
                   kRootNode = 14 + 2, kLeafRecords = 14 + 6;

constexpr uint64_t kLastLeaf = 14 + 14, kFreeNodes = 14 + 26;
// The header node's map record: after the descriptor, the header record
// and the user record.
constexpr uint64_t kHeaderMap = 14 + 106 + 128;

// A system B-tree of an image: its fork and node size.
struct Tree {
    HFSPlusForkData fork{};
    uint32_t block_size = 0, node_size = 0;
    uint64_t node(uint32_t n) const { return fork_byte(fork, block_size, uint64_t(n) * node_size); }
};
using Catalog = Tree;

enum TreeFork { kCatalogFork, kExtentsFork, kAttributesFork };

Tree tree_of(const std::string &image, TreeFork which) {
    Tree c;
    const HFSPlusVolumeHeader h = image_volume_header(image.data());
    c.fork = which == kCatalogFork   ? h.catalogFile
             : which == kExtentsFork ? h.extentsFile
                                     : h.attributesFile;
    c.block_size = h.blockSize;
    const uint64_t header = c.node(0);
    c.node_size = header ? be16(image, header + kNodeSize) : 0;
    return c;
}

Catalog catalog_of(const std::string &image) {
    return tree_of(image, kCatalogFork);
}

// A record's fields, from the offset of its data.
constexpr uint64_t kValence = 4, kRecordID = 8, kDataFork = 88, kForkExtents = 16;
// A file record's BSD special field (a link's inode, an inode's link count)
// and Finder type.
constexpr uint64_t kSpecial = 44, kFileType = 48;

uint32_t record_id(const std::string &image, uint32_t parent, const std::string &name) {
    const uint64_t at = catalog_record_offset(image, parent, name);
    return at ? be32(image, at + kRecordID) : 0;
}

// The data of the file record at `path` ("/a/b"), 0 when missing.
uint64_t file_record(const std::string &image, const std::string &path) {
    uint32_t parent = kHFSRootFolderID;
    size_t from = 1;
    while (true) {
        const size_t slash = path.find('/', from);
        const std::string part = path.substr(from, slash - from);
        if (slash == std::string::npos) return catalog_record_offset(image, parent, part);
        parent = record_id(image, parent, part);
        if (!parent) return 0;
        from = slash + 1;
    }
}

// The first extent's start field of a file's data fork.
uint64_t first_extent(const std::string &image, const std::string &path) {
    const uint64_t at = file_record(image, path);
    return at ? at + kDataFork + kForkExtents : 0;
}

// A thread record's folder and name, from the offset of its data.
constexpr uint64_t kThreadParent = 4, kThreadName = 8;

// The data of the thread record of the file at `path`, 0 when missing.
uint64_t thread_record(const std::string &image, const std::string &path) {
    const uint64_t at = file_record(image, path);
    return at ? catalog_record_offset(image, be32(image, at + kRecordID), "") : 0;
}

bool edit_header(std::string *image, const std::function<void(HFSPlusVolumeHeader &)> &edit) {
    HFSPlusVolumeHeader h = image_volume_header(image->data());
    edit(h);
    put_image_volume_header(image->data(), h);
    return true;
}

} // namespace

uint64_t catalog_record_offset(const std::string &image, uint32_t parent, const std::string &name) {
    const Catalog c = catalog_of(image);
    if (!c.node_size) return 0;
    uint32_t node = be32(image, c.node(0) + kFirstLeaf);
    for (uint32_t steps = 0; node && steps < 1u << 20; steps++) {
        const uint64_t base = c.node(node);
        if (!base || base + c.node_size > image.size()) return 0;
        const uint16_t records = be16(image, base + 10);
        for (uint32_t r = 0; r < records; r++) {
            const uint64_t key = base + be16(image, base + c.node_size - 2 * (r + 1));
            const uint16_t key_length = be16(image, key);
            const uint16_t units = be16(image, key + 6);
            if (be32(image, key + 2) != parent || units != name.size()) continue;
            bool same = true;
            for (uint16_t i = 0; i < units && same; i++)
                same = be16(image, key + 8 + 2 * i) == uint8_t(name[i]);
            if (same) return key + 2 + key_length;
        }
        node = be32(image, base);
    }
    return 0;
}

void PrintTo(const DamageKind &kind, std::ostream *os) {
    *os << kind.name;
}

const std::vector<DamageKind> &damage_kinds() {
    using K = DamageKind;
    static const std::vector<DamageKind> kinds = {
        // Kinds that an outside checker reported and ours called OK.
        {"FileCountTooHigh",
         [](std::string *s, std::string *) {
             return edit_header(s, [](HFSPlusVolumeHeader &h) { h.fileCount += 3; });
         },
         K::kRepairable, "Invalid volume file count"},
        {"NextCatalogIDBelowCNIDsInUse",
         [](std::string *s, std::string *) {
             return edit_header(s, [](HFSPlusVolumeHeader &h) { h.nextCatalogID = 20; });
         },
         K::kRepairable, "Invalid next catalog ID"},
        {"CatalogTotalNodesTooHigh",
         [](std::string *s, std::string *) {
             const uint64_t header = catalog_of(*s).node(0);
             if (!header) return false;
             put32(s, header + kTotalNodes, be32(*s, header + kTotalNodes) + 5);
             return true;
         },
         K::kRepairable, "b-tree header counts"},
        {"FolderValenceTooHigh",
         [](std::string *s, std::string *) {
             const uint64_t at = catalog_record_offset(*s, kHFSRootFolderID, "d0");
             if (!at) return false;
             put32(s, at + kValence, be32(*s, at + kValence) + 7);
             return true;
         },
         K::kRepairable, "Invalid valence of folder /d0"},
        {"LogicalSizeOfATebibyte",
         [](std::string *s, std::string *touched) {
             *touched = "/docs/readme.txt";
             const uint64_t at = file_record(*s, *touched);
             if (!at) return false;
             put64(s, at + kDataFork, 1ull << 40);
             return true;
         },
         K::kRepairable, "logical size 1099511627776 is beyond"},
        {"PrimaryHeaderDestroyed",
         [](std::string *s, std::string *) {
             std::memset(s->data() + 1024, 0, 512);
             return true;
         },
         K::kRepairable, "Invalid primary volume header"},
        // Both files need the shared blocks: f008, met first, keeps them and
        // f016 gets a copy, reading what it read from the damaged volume.
        {"CrossLinkedExtents",
         [](std::string *s, std::string *touched) {
             *touched = "/d0/f016.bin";
             const uint64_t from = first_extent(*s, "/d0/f008.bin");
             const uint64_t to = first_extent(*s, "/d0/f016.bin");
             if (!from || !to) return false;
             put32(s, to, be32(*s, from));
             return true;
         },
         K::kRepairable, "/d0/f008.bin", true},
        {"ExtentPastTheEnd",
         [](std::string *s, std::string *) {
             const uint64_t at = first_extent(*s, "/d0/f016.bin");
             if (!at) return false;
             put32(s, at, image_volume_header(s->data()).totalBlocks - 1);
             return true;
         },
         K::kCannotRepair, "reaches past the end of the volume"},
        // A file's thread record naming another name, or another folder,
        // than the key of its record: a lookup by CNID misses the file. The
        // record's key is where the file is listed: the repair makes the
        // thread again from it.
        {"ThreadNameDiffersFromKey",
         [](std::string *s, std::string *) {
             const uint64_t at = thread_record(*s, "/docs/readme.txt");
             if (!at || be16(*s, at + kThreadName) == 0) return false;
             (*s)[at + kThreadName + 3] ^= 0x01; // the name's first unit, low byte
             return true;
         },
         K::kRepairable, "names \"seadme.txt\" in folder"},
        {"ThreadFolderDiffersFromKey",
         [](std::string *s, std::string *) {
             const uint64_t at = thread_record(*s, "/docs/readme.txt");
             if (!at) return false;
             put32(s, at + kThreadParent, kHFSRootFolderID);
             return true;
         },
         K::kRepairable, "names \"readme.txt\" in folder 2;"},
        // A record type no reader knows: refused, nothing written.
        {"CatalogRecordTypeInvalid",
         [](std::string *s, std::string *) {
             const uint64_t at = file_record(*s, "/docs/readme.txt");
             if (!at) return false;
             (*s)[at] = char(0xFF);
             (*s)[at + 1] = char(0xFE);
             return true;
         },
         K::kCannotRepair, "Invalid catalog record type 0xfffe"},
        // An inode's link count above the links that name it.
        {"HardLinkCountRaised",
         [](std::string *s, std::string *) {
             const uint64_t link = file_record(*s, "/d0/f000.bin");
             const uint32_t private_folder =
                 record_id(*s, kHFSRootFolderID, std::string(4, '\0') + "HFS+ Private Data");
             if (!link || !private_folder || be32(*s, link + kFileType) != kHardLinkFileType)
                 return false;
             const uint32_t inode = be32(*s, link + kSpecial);
             const uint64_t at =
                 catalog_record_offset(*s, private_folder, "iNode" + std::to_string(inode));
             if (!at) return false;
             put32(s, at + kSpecial, be32(*s, at + kSpecial) + 1);
             return true;
         },
         K::kRepairable, "Incorrect number of file hard links"},
        // An attribute keyed to a file that does not exist: the attributes
        // tree's last record, given a CNID above every other.
        {"AttributeOfNoFile",
         [](std::string *s, std::string *) {
             const Tree t = tree_of(*s, kAttributesFork);
             if (!t.node_size) return false;
             const uint64_t leaf = t.node(be32(*s, t.node(0) + kLastLeaf));
             const uint16_t records = leaf ? be16(*s, leaf + 10) : 0;
             if (!records) return false;
             const uint64_t key = leaf + be16(*s, leaf + t.node_size - 2 * records);
             put32(s, key + 4, 0x7FFFFFF0);
             return true;
         },
         K::kRepairable, "which does not exist"},
        // Bytes left in a node the catalog's map leaves free, as a cut
        // between the map's write and the node's erase leaves them.
        {"UnusedCatalogNodeNotErased",
         [](std::string *s, std::string *) {
             const Tree t = tree_of(*s, kCatalogFork);
             if (!t.node_size) return false;
             const uint32_t last = be32(*s, t.node(0) + kTotalNodes) - 1;
             const uint64_t map = t.node(0) + kHeaderMap;
             const uint64_t node = t.node(last);
             if (!node || (uint8_t((*s)[map + last / 8]) & (0x80 >> (last % 8)))) return false;
             std::memset(s->data() + node, 0xA5, 64);
             return true;
         },
         K::kRepairable, "Unused B-tree nodes are not erased"},
        // The same in the attributes tree, whose map the repair does not
        // rebuild: it erases the node where the map is sound.
        {"UnusedAttributesNodeNotErased",
         [](std::string *s, std::string *) {
             const Tree t = tree_of(*s, kAttributesFork);
             if (!t.node_size) return false;
             const uint32_t last = be32(*s, t.node(0) + kTotalNodes) - 1;
             const uint64_t map = t.node(0) + kHeaderMap;
             const uint64_t node = t.node(last);
             if (!node || (uint8_t((*s)[map + last / 8]) & (0x80 >> (last % 8)))) return false;
             std::memset(s->data() + node, 0xA5, 64);
             return true;
         },
         K::kRepairable, "Unused B-tree nodes are not erased"},
        // An overflow record no fork reaches (a cut inside a merge leaves
        // one): other readers take it for part of a fork.
        {"ExtentRecordReachedByNoFork",
         [](std::string *s, std::string *) {
             const Tree t = tree_of(*s, kExtentsFork);
             if (!t.node_size) return false;
             const uint64_t header = t.node(0);
             const uint64_t leaf = t.node(be32(*s, header + kLastLeaf));
             if (!leaf) return false;
             const uint16_t records = be16(*s, leaf + 10);
             const uint64_t table = leaf + t.node_size;
             const uint16_t free_at = be16(*s, table - 2 * (records + 1));
             constexpr uint32_t kRecord = 2 + 10 + 64;
             if (free_at + kRecord > t.node_size - 2 * (records + 2)) return false;
             std::string record(kRecord, '\0');
             record[1] = 10; // key length; fork 0, then the file and start block
             put32(&record, 4, 0x7FFFFFF0);
             s->replace(leaf + free_at, kRecord, record);
             put16(s, table - 2 * (records + 2), uint16_t(free_at + kRecord));
             put16(s, leaf + 10, uint16_t(records + 1));
             put32(s, header + kLeafRecords, be32(*s, header + kLeafRecords) + 1);
             return true;
         },
         K::kRepairable, "is reached by no fork"},
        // A header counting fewer nodes than its tree uses (a cut inside a
        // rebuild leaves one): its last leaf lies past the count.
        {"ExtentsTotalNodesBelowItsLastLeaf",
         [](std::string *s, std::string *) {
             const Tree t = tree_of(*s, kExtentsFork);
             if (!t.node_size) return false;
             const uint64_t header = t.node(0);
             const uint32_t last = be32(*s, header + kLastLeaf);
             if (last < 2) return false;
             put32(s, header + kTotalNodes, last);
             put32(s, header + kFreeNodes, 0);
             return true;
         },
         K::kRepairable, "b-tree header counts"},
        // The journaled bit set on a volume whose journal info block names
        // no journal: the repair clears the bit.
        {"JournaledBitWithoutJournal",
         [](std::string *s, std::string *) {
             return edit_header(s, [](HFSPlusVolumeHeader &h) {
                 h.attributes |= kHFSVolumeJournaledMask;
                 h.journalInfoBlock = 0;
             });
         },
         K::kRepairable, "marked journaled but has no journal"},
        // Kinds it already caught.
        {"FreeCountTooHigh",
         [](std::string *s, std::string *) {
             return edit_header(s, [](HFSPlusVolumeHeader &h) { h.freeBlocks += 7; });
         },
         K::kRepairable, "Volume is inconsistent"},
        {"BitmapClearsACatalogBlock",
         [](std::string *s, std::string *) {
             const HFSPlusVolumeHeader h = image_volume_header(s->data());
             const uint32_t block = h.catalogFile.extents[0].startBlock;
             const uint64_t at = fork_byte(h.allocationFile, h.blockSize, block / 8);
             if (!at) return false;
             (*s)[at] = char(uint8_t((*s)[at]) & ~(0x80 >> (block % 8)));
             return edit_header(s, [](HFSPlusVolumeHeader &v) { v.freeBlocks += 1; });
         },
         K::kRepairable, "Volume is inconsistent"},
        {"CatalogLeafCountTooHigh",
         [](std::string *s, std::string *) {
             const uint64_t header = catalog_of(*s).node(0);
             if (!header) return false;
             put32(s, header + kLeafRecords, be32(*s, header + kLeafRecords) + 2);
             return true;
         },
         K::kRepairable, "leafRecords in the b-tree header is"},
        {"CatalogKeyFlipped",
         [](std::string *s, std::string *) {
             const uint64_t at = catalog_record_offset(*s, kHFSRootFolderID, "d0");
             if (!at) return false;
             // The key's last name unit: "d0" reads "d~", out of order.
             (*s)[at - 1] = '~';
             return true;
         },
         K::kCannotRepair, "The catalog btree is inconsistent"},
        {"CatalogRootZeroed",
         [](std::string *s, std::string *) {
             const Catalog c = catalog_of(*s);
             const uint64_t root = c.node_size ? c.node(be32(*s, c.node(0) + kRootNode)) : 0;
             if (!root) return false;
             std::memset(s->data() + root, 0, c.node_size);
             return true;
         },
         K::kRepairable, "The catalog btree is inconsistent"},
        {"ImageTruncated",
         [](std::string *s, std::string *) {
             s->resize(s->size() / 2);
             return true;
         },
         K::kUnreadable, "ERROR: "},
    };
    return kinds;
}

} // namespace hfs_test
