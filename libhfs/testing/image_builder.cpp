/*
 * Builds HFS+ or HFSX volumes as lists of byte slices and writes them to an image file, on request
 * inside a legacy HFS wrapper. The add methods only record nodes, forks and attributes; names,
 * parents and sizes are checked when build runs. build places the forks first, because catalog,
 * extents and attribute records hold block addresses, then lets the B-tree engine write the trees
 * in memory, places those, and ends with the bitmap and the two volume headers. write calls build,
 * shifts the slices if there is a wrapper, and puts them into the file.
 */
#include "image_builder.h"

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_keys.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <unistd.h>
#include <utility>

namespace hfs_test {

namespace {

// Every date of a built volume (early 2020).
constexpr uint32_t kDate = 0xDA7A6E00;
constexpr uint32_t kMountedVersion = 0x31302E30;          // '10.0', a volume never journaled
constexpr uint32_t kJournaledMountedVersion = 0x4846534A; // 'HFSJ', a journaled one
// The high octal digits are the file type (040000 a directory, 0100000 a regular file), the low
// three the permissions.
constexpr uint16_t kModeFolder = 040755, kModeFile = 0100644;
constexpr uint8_t kUFCompressed = 0x20;
constexpr uint16_t kIsInvisible = 0x4000, kIsAlias = 0x8000;

// Divides rather than masks, so the unit need not be a power of two, but it must not be zero. For
// example, 1536 with unit 1024 gives 2559 / 1024 = 2 units, so 2048.
uint64_t round_up(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// Converts UTF-8 to UTF-16. The lead byte tells how many continuation bytes follow, and each adds
// six bits: C3 A9 gives 3 from the lead byte, then 3 << 6 | 0x29 = 0xE9.
std::u16string utf16(const std::string &s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
        // three bytes to follow.
        if (more) cp = c & (0x3F >> more);
        i++;
        for (int k = 0; k < more && i < s.size(); k++, i++)
            cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
        // Code points beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600,
        // whose upper bits 0x3D give D83D and lower bits 0x200 give DE00. Name lengths are
        // therefore counted in units, not characters.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

// Names reach here checked: at most 255 units (127 for attributes).
HFSUniStr255 uni_name(const std::u16string &name) {
    HFSUniStr255 out{};
    out.length = uint16_t(name.size());
    std::copy(name.begin(), name.end(), out.unicode);
    return out;
}

// Encodes a key into a buffer large enough for the fixed part and two bytes per unit, then trims
// it to the length the encoder returns. The other key helpers work the same way. An empty name
// makes the key of a thread record.
std::vector<uint8_t> catalog_key(uint32_t parent, const std::u16string &name) {
    HFSPlusCatalogKey key{};
    key.parentID = parent;
    key.nodeName = uni_name(name);
    std::vector<uint8_t> k(kHFSPlusCatalogKeyMinLength + 2 * name.size());
    k.resize(hfs_encode_catalog_key(&key, k.data()));
    return k;
}

// The start block is 0 for the attribute's own record and the file block of the first extent for
// an overflow record, so all records of one attribute differ only in that field.
std::vector<uint8_t> attr_key(uint32_t cnid, uint32_t start, const std::u16string &name) {
    HFSPlusAttrKey key{};
    key.fileID = cnid;
    key.startBlock = start;
    key.attrNameLen = uint16_t(name.size());
    std::copy(name.begin(), name.end(), key.attrName);
    std::vector<uint8_t> k(kHFSPlusAttrKeyMinLength + 2 * name.size());
    k.resize(hfs_encode_attr_key(&key, k.data()));
    return k;
}

std::vector<uint8_t> extent_key(uint8_t fork_type, uint32_t cnid, uint32_t start) {
    HFSPlusExtentKey key{};
    key.forkType = fork_type;
    key.fileID = cnid;
    key.startBlock = start;
    std::vector<uint8_t> k(kHFSPlusExtentKeyLength);
    k.resize(hfs_encode_extent_key(&key, k.data()));
    return k;
}

// A B-tree kept in memory while the engine builds it. Its node count is
// always a whole number of allocation blocks.
struct TreeHost {
    std::vector<uint8_t> bytes;
    // Must be set before the engine can ask for growth, because host_grow divides by it.
    uint32_t block_size = 0;
};

TreeHost *host_of(void *context) {
    return static_cast<TreeHost *>(context);
}

int64_t host_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    TreeHost *h = host_of(context);
    // A read at or past the end returns 0 bytes, and one that crosses the end is cut short.
    if (offset >= h->bytes.size()) return 0;
    uint64_t n = std::min<uint64_t>(length, h->bytes.size() - offset);
    std::memcpy(buffer, h->bytes.data() + offset, n);
    return int64_t(n);
}

int64_t host_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    TreeHost *h = host_of(context);
    // A write never enlarges the tree; only host_grow does. One that would pass the end copies
    // nothing and returns 0.
    if (offset + length > h->bytes.size()) return 0;
    std::memcpy(h->bytes.data() + offset, buffer, length);
    return int64_t(length);
}

int host_grow(uint32_t *nodes, uint32_t node_size, void *context) {
    TreeHost *h = host_of(context);
    // Hands the engine more nodes than it asked for when they would not fill a block: 3 nodes of
    // 512 bytes with 4096-byte blocks become 8. The count goes back through the pointer, so the
    // engine's total matches the buffer.
    uint64_t bytes = round_up(uint64_t(*nodes) * node_size, h->block_size);
    *nodes = uint32_t(bytes / node_size);
    if (h->bytes.size() < uint64_t(*nodes) * node_size)
        h->bytes.resize(uint64_t(*nodes) * node_size);
    return 0;
}

uint64_t host_last_error(void *) {
    return 0;
}
void *host_alloc(uint64_t size) {
    return std::malloc(size);
}
void host_free(void *pointer, uint64_t) {
    std::free(pointer);
}
int host_close(void *) {
    return 0;
}
void host_log(void *, const char *, const char *, uint32_t, void *, ...) {}

// The entries are positional and must follow the order of bt_callbacks. The lock slots are null
// here, since each tree is built by one caller from start to finish.
const bt_callbacks kTreeCallbacks = {host_read, host_write, host_grow,       nullptr,
                                     nullptr,   nullptr,    host_last_error, host_alloc,
                                     host_free, host_close, host_log,        nullptr};

// Both parts are already encoded for the disk; the engine gets them as plain bytes.
struct Record {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
};

// The traits of one kind of tree. The name serves error messages alone. The compare function
// orders the records while compare_type goes into the header for readers, so the two have to
// describe the same order.
struct TreeShape {
    const char *name;
    bt_key_compare compare;
    uint32_t node_size;
    uint32_t max_key_length;
    uint32_t attributes;
    uint8_t compare_type;
};

// A tree written by the engine into memory, record by record.
class TreeWriter {
  public:
    // `record_bytes` sizes the first guess of the tree; it grows as needed.
    TreeWriter(const TreeShape &shape, uint32_t block_size, uint64_t record_bytes) : shape_(shape) {
        // Set before bt_create, which gets host_ as its context and can call back into host_grow.
        host_.block_size = block_size;
        // Leaves filled in key order end about half full.
        const uint64_t unit = std::max(shape.node_size, block_size);
        // Twice the record bytes plus three nodes, rounded to whole blocks. With 1000 record
        // bytes, 512-byte nodes and 4096-byte blocks, 3536 bytes round up to 4096, which is 8
        // nodes.
        uint32_t nodes =
            uint32_t(round_up(2 * record_bytes + 3 * shape.node_size, unit) / shape.node_size);
        // The buffer needs its full size before the tree is created, because host_write refuses to
        // write past the end.
        host_.bytes.resize(uint64_t(nodes) * shape.node_size);
        tree_ = bt_create(&kTreeCallbacks, &host_, shape.compare, shape.node_size,
                          shape.max_key_length, shape.attributes, nodes);
        // A constructor has no way to return the failure; insert and finish find the null tree and
        // report it.
        if (!tree_) return;
        // These header fields are not among the arguments of bt_create, so they are set in the
        // engine's header and stored before the first record goes in.
        BTHeaderRec *h = bt_header(tree_);
        h->keyCompareType = shape.compare_type;
        h->btreeType = 0;
        bt_store_header(tree_);
    }
    ~TreeWriter() {
        if (tree_) (void)bt_close(tree_); // an unfinished tree: its failure was reported
    }
    // The engine holds a pointer to this object's host_, so a copied writer would share the tree
    // and its handle while owning a different buffer.
    TreeWriter(const TreeWriter &) = delete;
    TreeWriter &operator=(const TreeWriter &) = delete;

    // Adds one record; the engine finds its place by key, so callers need not sort. Calls belong
    // before finish, which gives up the tree.
    bool insert(const Record &r, std::string *error) {
        if (!tree_) {
            *error = std::string("cannot create the ") + shape_.name + " tree";
            return false;
        }
        if (bt_insert_record_unsafe(tree_, r.key.data(), uint32_t(r.key.size()), r.data.data(),
                                    uint32_t(r.data.size())) < 0) {
            *error = std::string("cannot insert a record into the ") + shape_.name +
                     " tree (a duplicate key?)";
            return false;
        }
        return true;
    }

    // The tree's bytes, a whole number of blocks.
    bool finish(std::vector<uint8_t> *out, std::string *error) {
        if (!tree_) {
            *error = std::string("cannot create the ") + shape_.name + " tree";
            return false;
        }
        BTHeaderRec *h = bt_header(tree_);
        // The clump size is the whole tree. It can be set only now, since the node count may have
        // grown with the inserts.
        h->clumpSize = uint32_t(h->totalNodes) * shape_.node_size;
        bt_store_header(tree_);
        bool ok = bt_flush(tree_) == 0 && bt_flush_header(tree_) == 0;
        // Closes the tree even if a flush failed, so that its memory is released on both paths.
        if (bt_close(tree_) < 0) ok = false;
        // Keeps the destructor from closing the tree a second time.
        tree_ = nullptr;
        if (!ok) {
            *error = std::string("cannot flush the ") + shape_.name + " tree";
            return false;
        }
        *out = std::move(host_.bytes);
        return true;
    }

  private:
    TreeShape shape_;
    TreeHost host_;
    bt_tree *tree_ = nullptr;
};

// Builds a whole tree from records already at hand. The byte sum only sizes the first guess, so it
// need not be exact, and an empty list still gives a valid tree with no records, as for a volume
// without overflow extents.
bool build_tree(const TreeShape &shape, uint32_t block_size, const std::vector<Record> &records,
                std::vector<uint8_t> *out, std::string *error) {
    uint64_t bytes = 0;
    for (const auto &r : records) bytes += r.key.size() + r.data.size() + 6;
    TreeWriter writer(shape, block_size, bytes);
    for (const auto &r : records)
        if (!writer.insert(r, error)) return false;
    return writer.finish(out, error);
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string &data) {
    std::string z = "\x78\x01";
    size_t at = 0;
    // Runs at least once, so empty data still gives the one final block that a deflate stream
    // needs.
    do {
        // A stored block has a 16-bit length, so 65536 bytes take two blocks, of 65535 bytes and 1
        // byte.
        size_t n = std::min<size_t>(65535, data.size() - at);
        // The block header is 1 for the last block and 0 before it; the type bits stay 0, which
        // means stored. Stored data starts and ends on a byte boundary, so a whole byte can be
        // used.
        z += char(at + n == data.size() ? 1 : 0);
        z += char(n & 0xFF);
        z += char(n >> 8);
        // The length is followed by its ones' complement, which a decoder compares with it.
        z += char(~n & 0xFF);
        z += char((~n >> 8) & 0xFF);
        z.append(data, at, n);
        at += n;
    } while (at < data.size());
    // The Adler-32 of the uncompressed data. For the single byte 'a' (97), both sums become 98 and
    // the result is 0x00620062. Unlike the block lengths, it is stored most significant byte
    // first.
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    uint32_t adler = b << 16 | a;
    for (int i = 3; i >= 0; i--) z += char(adler >> (8 * i));
    return z;
}

// Appends the low bytes of the value, least significant first; higher bytes that do not fit the
// count are dropped. put_be is the same in the opposite order.
void put_le(std::string *s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) *s += char(v >> (8 * i));
}

void put_be(std::string *s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) *s += char(v >> (8 * i));
}

// A resource fork holding one 'cmpf' resource (ID 1): a table of chunks
// (count, then offset and size of each from the table's start, little-endian)
// and the chunks, each a zlib stream of up to 64 KiB of the file (or those
// bytes after a 0xFF marker).
//   0      resource fork header: data offset 0x100, map offset, data length,
//          map length (big-endian)
//   0x100  resource length (big-endian), then the resource
//   map    50 bytes: header copy, type list with 'cmpf', one reference
std::string compressed_resource_fork(const std::string &data) {
    std::vector<std::string> chunks;
    // A chunk whose zlib stream would outgrow 64 KiB + 1 is kept as the
    // system keeps data that does not compress: 0xFF, then the bytes.
    for (size_t at = 0; at < data.size(); at += 65536) {
        // Up to 65535 bytes grow by 11 (2 of zlib header, 5 of block header, 4 of checksum), so a
        // chunk of at most 65526 bytes stays a zlib stream. A full 65536-byte chunk needs two
        // blocks and 65552 bytes, and so takes the marker form.
        std::string z = zlib_stored(data.substr(at, 65536));
        chunks.push_back(z.size() <= 65537 ? z : "\xFF" + data.substr(at, 65536));
    }
    std::string resource;
    put_le(&resource, chunks.size(), 4);
    // The first chunk follows the table: with two chunks, 4 + 8 * 2 = 20. Each later offset adds
    // the size of the chunk before it.
    uint64_t offset = 4 + 8 * chunks.size();
    for (const std::string &c : chunks) {
        put_le(&resource, offset, 4);
        put_le(&resource, c.size(), 4);
        offset += c.size();
    }
    for (const std::string &c : chunks) resource += c;

    // Counts the resource's own 4-byte length word along with its bytes, so the map begins right
    // after the resource.
    const uint32_t data_length = uint32_t(4 + resource.size());
    const uint32_t map_offset = 0x100 + data_length, map_length = 50;
    std::string head;
    put_be(&head, 0x100, 4);
    put_be(&head, map_offset, 4);
    put_be(&head, data_length, 4);
    put_be(&head, map_length, 4);
    // Zeros fill the space between the 16-byte header and the data at 0x100.
    std::string fork = head + std::string(0x100 - head.size(), '\0');
    put_be(&fork, resource.size(), 4);
    fork += resource;
    // The map opens with the 16-byte header copy. Twelve more bytes bring the type list to 28, its
    // count and one entry take 10, which puts the reference at 38, and its 12 bytes end the map at
    // 50, where the empty name list points. A change to any field moves these offsets and
    // map_length.
    fork += head;
    put_be(&fork, 0, 4);  // next map
    put_be(&fork, 0, 2);  // file reference
    put_be(&fork, 0, 2);  // attributes
    put_be(&fork, 28, 2); // type list, from the map's start
    put_be(&fork, 50, 2); // name list (empty)
    put_be(&fork, 0, 2);  // types - 1
    fork += "cmpf";
    put_be(&fork, 0, 2);      // resources of the type - 1
    put_be(&fork, 10, 2);     // reference list, from the type list
    put_be(&fork, 1, 2);      // resource ID
    put_be(&fork, 0xFFFF, 2); // no name
    put_be(&fork, 0, 4);      // attributes (0) and data offset (0)
    put_be(&fork, 0, 4);      // handle
    return fork;
}

} // namespace

ImageBuilder::ImageBuilder(BuilderOptions options) : options_(std::move(options)) {}

// Finds a node by position, which works because IDs are given out one after another and nodes are
// never removed. An ID without a node, the root folder's included, makes at() throw.
ImageBuilder::Node &ImageBuilder::node(uint32_t cnid) {
    return nodes_.at(cnid - kHFSFirstUserCatalogNodeID);
}

// Appends a node under the next free ID without checking the parent or the name; check does that
// during build.
uint32_t ImageBuilder::add_node(Kind kind, uint32_t parent, const std::u16string &name) {
    Node n{};
    n.kind = kind;
    n.cnid = next_cnid_++;
    n.parent = parent;
    n.name = name;
    n.mode = kind == kFolder ? kModeFolder : kModeFile;
    // build writes a thread record for every node, and a file's flags have to say that it has one.
    if (kind == kFile) n.flags = kHFSThreadExistsMask;
    nodes_.push_back(std::move(n));
    return nodes_.back().cnid;
}

uint32_t ImageBuilder::add_folder(uint32_t parent, const std::string &name) {
    return add_node(kFolder, parent, utf16(name));
}

// The fragments are block counts, one for each extent of the data fork. An empty list means a
// single extent just large enough, or none at all for an empty file.
uint32_t ImageBuilder::add_file(uint32_t parent, const std::string &name, const std::string &data,
                                const std::vector<uint32_t> &fragments) {
    uint32_t cnid = add_node(kFile, parent, utf16(name));
    node(cnid).data = {data, fragments, {}};
    return cnid;
}

// Replaces the resource fork the file had, along with its fragments.
void ImageBuilder::set_resource_fork(uint32_t file, const std::string &data,
                                     const std::vector<uint32_t> &fragments) {
    node(file).rsrc = {data, fragments, {}};
}

// The value goes to one of two places: inline into the attribute record, or into a fork with
// blocks of its own. The node's flag is set in both cases, because a reader looks there to learn
// whether the attributes tree has anything for it.
void ImageBuilder::add_attribute(uint32_t cnid, const std::string &name, const std::string &value,
                                 bool fork_based, const std::vector<uint32_t> &fragments) {
    Node &n = node(cnid);
    n.attributes.push_back(
        {name, fork_based ? "" : value, fork_based, {fork_based ? value : "", fragments, {}}});
    n.flags |= kHFSHasAttributesMask;
}

uint32_t ImageBuilder::add_compressed_file(uint32_t parent, const std::string &name,
                                           const std::string &data, bool in_resource_fork) {
    uint32_t cnid = add_node(kFile, parent, utf16(name));
    // The 16-byte header is the magic 'cmpf' in little-endian order, the storage type (3 for data
    // in the attribute, 4 for the resource fork) and the uncompressed size in 8 bytes.
    std::string header = "fpmc";
    put_le(&header, in_resource_fork ? 4 : 3, 4);
    put_le(&header, data.size(), 8);
    if (!in_resource_fork) {
        add_attribute(cnid, "com.apple.decmpfs", header + zlib_stored(data));
    } else {
        add_attribute(cnid, "com.apple.decmpfs", header);
        set_resource_fork(cnid, compressed_resource_fork(data));
    }
    node(cnid).bsd_flags = kUFCompressed;
    return cnid;
}

// Makes the hidden folder for file or folder inodes at the first need and remembers its ID through
// the reference, so that all later links share it. A volume without hard links has neither folder.
uint32_t ImageBuilder::private_folder(bool folders) {
    uint32_t &cnid = folders ? dir_link_folder_ : file_link_folder_;
    if (!cnid) {
        // The file folder's name begins with NUL units, so it is copied with an explicit length;
        // conversion from a C string would stop at the first one.
        std::u16string name =
            folders ? utf16(kHFSPlusDirMetadataFolderName)
                    : std::u16string(kHFSPlusMetadataFolderName, kHFSPlusMetadataFolderNameLength);
        cnid = add_node(kFolder, kRoot, name);
        Node &n = node(cnid);
        n.mode = folders ? 041777 : 040000;
        n.flags = 0;
        n.type = 0;
        n.creator = 0;
    }
    return cnid;
}

// Adds one catalog file for each name, all pointing at the same inode. Links to a folder are files
// too; only their type and creator set them apart.
std::vector<uint32_t>
ImageBuilder::add_links(uint32_t inode, const std::vector<std::pair<uint32_t, std::string>> &names,
                        uint32_t type, uint32_t creator) {
    std::vector<uint32_t> links;
    for (const auto &[parent, name] : names) {
        uint32_t link = add_node(kFile, parent, utf16(name));
        Node &l = node(link);
        l.type = type;
        l.creator = creator;
        // In a link this field is the inode's ID, while in the inode itself it is the number of
        // links.
        l.special = inode;
        l.flags |= kHFSHasLinkChainMask;
        links.push_back(link);
    }
    // The chain runs through the links' ownerID (previous) and groupID (next).
    for (size_t i = 0; i < links.size(); i++) {
        // A second pass, since a link's successor has no ID until all are added. Links 20, 21 and
        // 22 get the previous IDs 0, 20, 21 and the next IDs 21, 22, 0.
        node(links[i]).prev_link = i ? links[i - 1] : 0;
        node(links[i]).next_link = i + 1 < links.size() ? links[i + 1] : 0;
    }
    return links;
}

uint32_t
ImageBuilder::add_hard_linked_file(const std::string &data,
                                   const std::vector<std::pair<uint32_t, std::string>> &names) {
    uint32_t folder = private_folder(false);
    // The name contains the inode's own ID, so the node is added nameless and named once the ID is
    // known. add_hard_linked_folder does the same.
    uint32_t inode = add_node(kFile, folder, u"");
    node(inode).name = utf16("iNode" + std::to_string(inode));
    node(inode).data = {data, {}, {}};
    std::vector<uint32_t> links = add_links(inode, names, kHardLinkFileType, kHFSPlusCreator);
    // Looked up again here because add_links has appended nodes in the meantime.
    Node &in = node(inode);
    in.special = uint32_t(links.size());
    in.flags |= kHFSHasLinkChainMask;
    // A file inode names the head of its chain in the catalog record, through the reserved1 field
    // that build fills in.
    in.first_link = links.empty() ? 0 : links[0];
    return inode;
}

// Like add_hard_linked_file, but the inode is a folder, the links have the alias type, and the
// head of the chain is kept in an attribute as decimal text with a closing NUL. Without names
// there is no attribute.
uint32_t
ImageBuilder::add_hard_linked_folder(const std::vector<std::pair<uint32_t, std::string>> &names) {
    uint32_t folder = private_folder(true);
    uint32_t inode = add_node(kFolder, folder, u"");
    node(inode).name = utf16("dir_" + std::to_string(inode));
    std::vector<uint32_t> links = add_links(inode, names, kHFSAliasType, kHFSAliasCreator);
    Node &in = node(inode);
    in.special = uint32_t(links.size());
    in.flags |= kHFSHasLinkChainMask;
    if (!links.empty())
        add_attribute(inode, "com.apple.system.hfs.firstlink",
                      std::to_string(links[0]) + std::string(1, '\0'));
    return inode;
}

// Returns where the last build placed a fork; the list is empty before that. Offsets are in blocks
// of the volume itself, not counting a wrapper.
std::vector<BuilderExtent> ImageBuilder::extents(uint32_t cnid, bool rsrc) const {
    const Node &n = nodes_.at(cnid - kHFSFirstUserCatalogNodeID);
    return rsrc ? n.rsrc.extents : n.data.extents;
}

namespace {

// The volume's allocation blocks while the builder lays them out.
struct Allocator {
    std::vector<uint8_t> bitmap; // one bit per block, most significant first
    uint32_t total = 0;
    // The next block to hand out. It only moves forward, so gaps left behind it are not filled
    // later.
    uint32_t cursor = 0;
    uint32_t used = 0;

    explicit Allocator(uint32_t blocks) : bitmap((blocks + 7) / 8), total(blocks) {}
    // Counts a block only when its bit changes, so marking it twice does not spoil the used count.
    // Block 10 is bit 0x80 >> 2 = 0x20 of byte 1.
    void mark(uint32_t start, uint32_t count) {
        for (uint32_t b = start; b < start + count; b++) {
            if (!(bitmap[b / 8] & (0x80 >> (b % 8)))) used++;
            bitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
        }
    }
    // `count` blocks at the cursor, then `gap` free ones; false when full.
    bool take(uint32_t count, uint32_t gap, BuilderExtent *out) {
        // The sum is made in 64 bits so it cannot wrap. The gap has to fit as well as the blocks.
        if (uint64_t(cursor) + count + gap > total) return false;
        *out = {cursor, count};
        mark(cursor, count);
        cursor += count + gap;
        return true;
    }
};

// The block total covers all extents, though the fork itself has room for only the first eight.
// overflow_records has to be called with the same list to make records for the rest.
HFSPlusForkData fork_data(uint64_t size, const std::vector<BuilderExtent> &extents) {
    HFSPlusForkData f{};
    f.logicalSize = size;
    for (size_t i = 0; i < extents.size(); i++) {
        f.totalBlocks += extents[i].count;
        if (i < kHFSPlusExtentDensity) f.extents[i] = {extents[i].start, extents[i].count};
    }
    return f;
}

// The records of extents beyond the first eight, keyed by the file block of
// each record's first extent.
template <typename MakeKey>
void overflow_records(const std::vector<BuilderExtent> &extents, MakeKey make_key,
                      std::vector<Record> *out, size_t data_offset, uint32_t record_type) {
    // The block within the fork at which the current extent begins; it is advanced after a record
    // is cut, so the key excludes that record's own extents.
    uint32_t file_block = 0;
    for (size_t i = 0; i < extents.size(); i++) {
        // With ten one-block extents, one record is made at i = 8. Its key has start block 8 and
        // it holds two extents and six zero ones.
        if (i >= kHFSPlusExtentDensity && i % kHFSPlusExtentDensity == 0) {
            HFSPlusExtentDescriptor rec[8] = {};
            for (size_t j = 0; j < 8 && i + j < extents.size(); j++)
                rec[j] = {extents[i + j].start, extents[i + j].count};
            Record r;
            r.key = make_key(file_block);
            // Eight extents of 8 bytes each, after whatever header the record kind has.
            r.data.assign(data_offset + 64, 0);
            if (record_type) {
                // An attribute's overflow record.
                HFSPlusAttrExtents ext{};
                ext.recordType = record_type;
                std::copy(rec, rec + kHFSPlusExtentDensity, ext.extents);
                hfs_encode_attr_extents(&ext, r.data.data());
            } else {
                hfs_encode_extent_record(rec, r.data.data() + data_offset);
            }
            out->push_back(std::move(r));
        }
        file_block += extents[i].count;
    }
}

} // namespace

// Tests the options and nodes that the add methods took unchecked, before any block is laid out.
// It divides by the block size, so build has to validate that first.
bool ImageBuilder::check(std::string *error) const {
    for (uint32_t n :
         {options_.catalog_node_size, options_.extents_node_size, options_.attributes_node_size}) {
        // A power of two has a single bit set, so n & (n - 1) is zero for it alone.
        if (n < 512 || n > 32768 || (n & (n - 1))) {
            *error = "bad node size";
            return false;
        }
    }
    const size_t name_units = utf16(options_.volume_name).size();
    if (name_units == 0 || name_units > kHFSPlusMaxNameLength) {
        *error = "bad volume name length";
        return false;
    }
    // Keeps the block count within 32 bits, since build narrows it when sizing the bitmap.
    if (options_.size / options_.block_size >= 0xFFFFFFFFull || options_.size < 64 * 1024) {
        *error = "bad volume size";
        return false;
    }
    for (const Node &n : nodes_) {
        // A parent is the root or a folder among the nodes. The range test comes before the
        // lookup, which would otherwise index outside the list.
        bool folder =
            n.parent == kRoot || (n.parent >= kHFSFirstUserCatalogNodeID && n.parent < next_cnid_ &&
                                  nodes_[n.parent - kHFSFirstUserCatalogNodeID].kind == kFolder);
        if (!folder) {
            *error = "parent is not a folder";
            return false;
        }
        if (n.name.empty() || n.name.size() > kHFSPlusMaxNameLength) {
            *error = "bad name length";
            return false;
        }
        for (const Attribute &a : n.attributes) {
            const size_t units = utf16(a.name).size();
            if (units == 0 || units > kHFSPlusAttrMaxNameLength) {
                *error = "bad attribute name length";
                return false;
            }
            // An inline record must leave room for a second one in its node.
            const size_t record = kHFSPlusAttrKeyMinLength + 2 * units + 2 +
                                  kHFSPlusAttrInlineDataHeaderSize + a.value.size() + 2;
            // The 14 bytes are the node descriptor. A node of 8192 bytes allows (8192 - 14) / 2 -
            // 2 = 4087 bytes for a record. Fork-based values are exempt, as their bytes live
            // outside the tree.
            if (!a.fork_based && record > (options_.attributes_node_size - 14) / 2 - 2) {
                *error = "inline attribute too large for a node";
                return false;
            }
        }
    }
    return true;
}

// Lays out and encodes the whole volume, appending its pieces to the slices. It can be called
// again: extents are cleared before placing. The slices and the image size are touched only after
// the last step that can fail.
bool ImageBuilder::build(std::vector<ImageSlice> *slices, uint64_t *image_size,
                         std::string *error) {
    const uint32_t bs = options_.block_size;
    // Comes before everything else, because check and round_up divide by the block size.
    if (bs < 512 || bs > 65536 || (bs & (bs - 1))) {
        *error = "bad block size";
        return false;
    }
    if (!check(error)) return false;
    const uint64_t size = round_up(options_.size, bs);
    const uint32_t total = uint32_t(size / bs);
    Allocator alloc(total);

    // Boot blocks and header, the alternate header at the end.
    alloc.mark(0, uint32_t(round_up(1536, bs) / bs));
    // The alternate header starts 1024 bytes before the end: that is two whole blocks of 512
    // bytes, or part of the last block when blocks are larger.
    const uint32_t tail_first = uint32_t((size - 1024) / bs);
    alloc.mark(tail_first, total - tail_first);
    alloc.cursor = uint32_t(round_up(1536, bs) / bs);

    // A journal: its two files first (so that every later build names the
    // same ones), their contents once they have their places.
    if (options_.journal_size && !journal_cnid_) {
        journal_info_cnid_ = add_file(kRoot, ".journal_info_block", std::string(bs, '\0'));
        journal_cnid_ = add_file(kRoot, ".journal",
                                 std::string(size_t(round_up(options_.journal_size, bs)), '\0'));
    }

    BuilderExtent bitmap_extent{};
    // One bit per block: 25600 blocks need 3200 bytes, which is one block of 4096. The space is
    // reserved now, but the contents are written out only after the last allocation.
    const uint32_t bitmap_blocks = uint32_t(round_up((total + 7) / 8, bs) / bs);
    if (!alloc.take(bitmap_blocks, 0, &bitmap_extent)) {
        *error = "volume too small for its bitmap";
        return false;
    }

    // The block counts of a fork's extents, checked against its bytes.
    auto fragments_of = [&](const Fork *f, std::vector<uint32_t> *frags) -> bool {
        *frags = f->fragments;
        // An empty fork without fragments keeps an empty list and gets no blocks.
        if (frags->empty() && !f->data.empty())
            frags->push_back(uint32_t(round_up(f->data.size(), bs) / bs));
        uint64_t blocks = 0;
        for (uint32_t c : *frags) blocks += c;
        // More blocks than the bytes need are accepted and become allocated space past the end of
        // the fork; fewer would cut its data.
        if (blocks * bs < f->data.size()) {
            *error = "fragments smaller than the fork";
            return false;
        }
        return true;
    };
    auto take = [&](Fork *f, uint32_t count, uint32_t gap) -> bool {
        BuilderExtent e{};
        if (!alloc.take(count, gap, &e)) {
            *error = "volume full";
            return false;
        }
        f->extents.push_back(e);
        return true;
    };
    // Puts a fork at the cursor with one free block between fragments, since adjacent ones would
    // amount to a single run. Fragments of 2 and 3 blocks from block 10 take 10-11 and 13-15, and
    // the next fork starts at 16.
    auto place = [&](Fork *f) -> bool {
        f->extents.clear();
        std::vector<uint32_t> frags;
        if (!fragments_of(f, &frags)) return false;
        for (size_t i = 0; i < frags.size(); i++)
            if (!take(f, frags[i], i + 1 < frags.size() ? 1 : 0)) return false;
        return true;
    };
    // Pointers into the nodes, used until the forks are placed. The journal's files were added
    // above, so that no node is appended while these are held.
    std::vector<Fork *> forks;
    for (Node &n : nodes_) {
        // The journal's files stay whole and after the others.
        if (n.cnid == journal_cnid_ || n.cnid == journal_info_cnid_) continue;
        forks.push_back(&n.data);
        forks.push_back(&n.rsrc);
        for (Attribute &a : n.attributes)
            if (a.fork_based) forks.push_back(&a.fork);
    }
    // A zero seed means no aging: forks lie one after another in the order of their nodes.
    if (!options_.layout_seed) {
        for (Fork *f : forks)
            if (!place(f)) return false;
    } else {
        // Aged: the next fragment of a seeded fork each time, so that
        // fragments of many files interleave, each fork's in file order;
        // every fragment is followed by a seeded gap, and now and then by
        // the hole a deleted file left.
        std::mt19937 rng(options_.layout_seed);
        // At least 1, because the gap is taken modulo this value.
        const uint32_t max_gap = std::max(1u, options_.max_gap);
        struct Pending {
            Fork *fork;
            std::vector<uint32_t> frags;
            size_t next;
        };
        std::vector<Pending> pending;
        for (Fork *f : forks) {
            f->extents.clear();
            Pending p{f, {}, 0};
            if (!fragments_of(f, &p.frags)) return false;
            if (!p.frags.empty()) pending.push_back(std::move(p));
        }
        while (!pending.empty()) {
            // mt19937 has a sequence fixed by the C++ standard, and plain remainders are used
            // instead of library distributions, so a seed gives the same layout everywhere. Adding
            // or reordering a draw changes the layout of every seeded volume.
            const size_t i = rng() % pending.size();
            Pending &p = pending[i];
            // With max_gap 4 the gap is 1 to 4 blocks, and about one time in sixteen a further 1
            // to 32 are added.
            uint32_t gap = 1 + rng() % max_gap;
            if (rng() % 16 == 0) gap += 1 + rng() % (8 * max_gap);
            if (!take(p.fork, p.frags[p.next++], gap)) return false;
            // A finished fork is replaced by the last entry and the list shortened. Their order is
            // of no importance, as the next choice is drawn anyway.
            if (p.next == p.frags.size()) {
                pending[i] = std::move(pending.back());
                pending.pop_back();
            }
        }
    }
    for (uint32_t cnid : {journal_info_cnid_, journal_cnid_})
        if (cnid && !place(&node(cnid).data)) return false;
    if (journal_cnid_) {
        // The info block names the journal inside the volume; the journal
        // holds only its header, empty (start = end), in this host's order.
        Fork &jf = node(journal_cnid_).data;
        JournalInfoBlock info{};
        info.flags = kJIJournalInFSMask;
        info.offset = uint64_t(jf.extents[0].start) * bs;
        info.size = jf.data.size();
        // Written into the fork's own bytes, which put_fork later copies out like any file's data.
        hfs_encode_journal_info_block(
            &info, reinterpret_cast<uint8_t *>(node(journal_info_cnid_).data.data.data()));
        journal_header h{kJournalHeaderMagic, kJournalEndian, 512, 512,
                         jf.data.size(),      4096,           0,   512};
        auto *jh = reinterpret_cast<uint8_t *>(jf.data.data());
        hfs_encode_journal_header(&h, false, jh);
        // The checksum covers the header with its checksum field at zero, so the header is encoded
        // once to be summed and again with the result.
        h.checksum = hfs_journal_checksum(jh, kJournalHeaderSize);
        hfs_encode_journal_header(&h, false, jh);
    }

    // Catalog records.
    const bool hfsx = options_.hfsx;
    std::vector<Record> overflow, attributes;
    std::map<uint32_t, uint32_t> valence;
    std::set<uint32_t> child_link_parents; // folders holding a folder link
    uint32_t files = 0, folders = 0;
    for (const Node &n : nodes_) {
        // Counts the children of each folder, the links and private folders among them. A link to
        // a folder counts as a file, and the root is not in the folder total.
        valence[n.parent]++;
        (n.kind == kFolder ? folders : files)++;
        // Collected before any folder record is made, because folder_record reads this set to
        // decide on a flag.
        if (n.type == kHFSAliasType) child_link_parents.insert(n.parent);
    }
    // The comparison function and the compare type in the header change together: HFSX compares
    // names as binary values, HFS+ ignores case.
    const TreeShape catalog_spec{"catalog",
                                 hfsx ? hfs_catalog_key_compare_binary : hfs_catalog_key_compare,
                                 options_.catalog_node_size,
                                 516,
                                 kBTBigKeysMask | kBTVariableIndexKeysMask,
                                 uint8_t(hfsx ? kHFSBinaryCompare : kHFSCaseFolding)};
    // Records go straight into the tree: a million-file volume keeps no copy.
    TreeWriter catalog(catalog_spec, bs, (nodes_.size() + 1) * 300);
    // A thread is the way back from an ID: its key is the object's own ID with an empty name, and
    // its data hold the parent and the name under which the main record is found.
    auto add_thread = [&](uint32_t cnid, bool folder, uint32_t parent, const std::u16string &name) {
        HFSPlusCatalogThread thread{};
        thread.recordType = folder ? kHFSPlusFolderThreadRecord : kHFSPlusFileThreadRecord;
        thread.parentID = parent;
        thread.nodeName = uni_name(name);
        Record r;
        r.key = catalog_key(cnid, u"");
        // Sized for the name, then cut to the encoded length, as with the keys.
        r.data.assign(kHFSPlusThreadRecordMinSize + 2 * name.size(), 0);
        r.data.resize(hfs_encode_catalog_thread(&thread, r.data.data()));
        return catalog.insert(r, error);
    };
    auto folder_record = [&](uint32_t cnid, uint16_t flags, uint16_t mode, uint32_t special,
                             uint32_t children, uint16_t finder_flags = 0) {
        HFSPlusCatalogFolder f{};
        f.userInfo.finderFlags = finder_flags;
        f.recordType = kHFSPlusFolderRecord;
        f.flags = flags | (child_link_parents.count(cnid) ? kHFSHasChildLinkMask : 0);
        f.valence = children;
        f.folderID = cnid;
        f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = kDate;
        f.permissions.fileMode = mode;
        f.permissions.special = special;
        std::vector<uint8_t> out(kHFSPlusFolderRecordSize);
        hfs_encode_catalog_folder(&f, out.data());
        return out;
    };
    const std::u16string volume_name = utf16(options_.volume_name);
    // The root has no node, so its record and thread are made by hand. The volume's name is the
    // root's name, under kHFSRootParentID.
    if (!catalog.insert(
            {catalog_key(kHFSRootParentID, volume_name),
             folder_record(kRoot, 0, kModeFolder, 0, valence[kRoot], options_.root_finder_flags)},
            error) ||
        !add_thread(kRoot, true, kHFSRootParentID, volume_name))
        return false;

    for (const Node &n : nodes_) {
        if (!add_thread(n.cnid, n.kind == kFolder, n.parent, n.name)) return false;
        if (n.kind == kFolder) {
            // The private folders for inodes are marked invisible to the Finder.
            const bool hidden = n.cnid == file_link_folder_ || n.cnid == dir_link_folder_;
            std::vector<uint8_t> rec = folder_record(n.cnid, n.flags, n.mode, n.special,
                                                     valence[n.cnid], hidden ? kIsInvisible : 0);
            if (!catalog.insert({catalog_key(n.parent, n.name), std::move(rec)}, error))
                return false;
            continue;
        }
        HFSPlusCatalogFile f{};
        f.recordType = kHFSPlusFileRecord;
        f.flags = n.flags;
        // Nonzero only for a file inode with links.
        f.reserved1 = n.first_link;
        f.fileID = n.cnid;
        f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = kDate;
        f.permissions.fileMode = n.mode;
        f.permissions.ownerFlags = uint8_t(n.bsd_flags);
        f.permissions.special = n.special;
        // Only links have both the flag and a type. A file inode has the flag without a type, so
        // its owner and group stay zero instead of looking like chain members.
        if (n.flags & kHFSHasLinkChainMask && n.type) {
            f.permissions.ownerID = n.prev_link;
            f.permissions.groupID = n.next_link;
        }
        f.userInfo.fileType = n.type;
        f.userInfo.fileCreator = n.creator;
        if (n.type == kHFSAliasType) f.userInfo.finderFlags = kIsAlias;
        // The logical size is in bytes, while the extents may cover more than that.
        f.dataFork = fork_data(n.data.data.size(), n.data.extents);
        f.resourceFork = fork_data(n.rsrc.data.size(), n.rsrc.extents);
        std::vector<uint8_t> out(kHFSPlusFileRecordSize);
        hfs_encode_catalog_file(&f, out.data());
        if (!catalog.insert({catalog_key(n.parent, n.name), std::move(out)}, error)) return false;

        // The same steps for the data fork and then the resource fork; the fork type in the key
        // keeps their records apart.
        for (int k = 0; k < 2; k++) {
            uint8_t type = k ? kHFSResourceForkType : kHFSDataForkType;
            overflow_records((k ? n.rsrc : n.data).extents,
                             [&](uint32_t start) { return extent_key(type, n.cnid, start); },
                             &overflow, 0, 0);
        }
    }
    for (const Node &n : nodes_) {
        for (const Attribute &a : n.attributes) {
            std::u16string name = utf16(a.name);
            Record r;
            // The main record has start block 0, which puts it ahead of its overflow records in
            // the tree.
            r.key = attr_key(n.cnid, 0, name);
            if (!a.fork_based) {
                HFSPlusAttrInlineData head{};
                head.recordType = kHFSPlusAttrInlineData;
                head.attrSize = uint32_t(a.value.size());
                r.data.assign(kHFSPlusAttrInlineDataHeaderSize + a.value.size(), 0);
                hfs_encode_attr_inline_data(&head, r.data.data());
                std::copy(a.value.begin(), a.value.end(),
                          r.data.begin() + kHFSPlusAttrInlineDataHeaderSize);
            } else {
                HFSPlusAttrForkData fork{};
                fork.recordType = kHFSPlusAttrForkData;
                fork.theFork = fork_data(a.fork.data.size(), a.fork.extents);
                r.data.assign(kHFSPlusAttrForkDataSize, 0);
                hfs_encode_attr_fork_data(&fork, r.data.data());
                // An overflow record of an attribute lies in the attributes tree, not the extents
                // tree, and has an 8-byte header before its extents.
                overflow_records(
                    a.fork.extents, [&](uint32_t start) { return attr_key(n.cnid, start, name); },
                    &attributes, 8, kHFSPlusAttrExtents);
            }
            attributes.push_back(std::move(r));
        }
    }

    // The trees, laid out after the forks.
    std::vector<uint8_t> extents_bytes, catalog_bytes, attributes_bytes;
    const TreeShape extents_spec{"extents",
                                 hfs_extent_key_compare,
                                 options_.extents_node_size,
                                 kHFSPlusExtentKeyLength,
                                 kBTBigKeysMask,
                                 0};
    const TreeShape attributes_spec{"attributes",
                                    hfs_attr_key_compare,
                                    options_.attributes_node_size,
                                    266,
                                    kBTBigKeysMask | kBTVariableIndexKeysMask,
                                    0};
    // The trees' sizes are known only once the engine is done, so their blocks are taken
    // afterwards. That alters no record, since their places are written in the volume header
    // alone.
    if (!build_tree(extents_spec, bs, overflow, &extents_bytes, error) ||
        !catalog.finish(&catalog_bytes, error) ||
        !build_tree(attributes_spec, bs, attributes, &attributes_bytes, error))
        return false;
    BuilderExtent extents_extent{}, catalog_extent{}, attributes_extent{};
    // Each tree is one run of blocks. The division leaves no remainder, because TreeWriter keeps
    // the size a multiple of the block size.
    if (!alloc.take(uint32_t(extents_bytes.size() / bs), 0, &extents_extent) ||
        !alloc.take(uint32_t(catalog_bytes.size() / bs), 0, &catalog_extent) ||
        !alloc.take(uint32_t(attributes_bytes.size() / bs), 0, &attributes_extent)) {
        *error = "volume full";
        return false;
    }

    *image_size = size;
    // The bytes may be shorter than the extent, as for the bitmap; write leaves the rest as zeros.
    auto put = [&](const BuilderExtent &e, const void *bytes, size_t length) {
        slices->push_back(
            {uint64_t(e.start) * bs, std::string(static_cast<const char *>(bytes), length)});
    };
    auto put_fork = [&](const Fork &f) {
        size_t at = 0;
        for (const BuilderExtent &e : f.extents) {
            // Cuts the fork's bytes along its extents; the last piece stops where the data does.
            // With 4096-byte blocks, 5000 bytes in extents of 1 and 2 blocks give pieces of 4096
            // and 904 bytes.
            size_t n = std::min<size_t>(uint64_t(e.count) * bs, f.data.size() - at);
            slices->push_back({uint64_t(e.start) * bs, f.data.substr(at, n)});
            at += n;
        }
    };
    for (const Node &n : nodes_) {
        put_fork(n.data);
        put_fork(n.rsrc);
        for (const Attribute &a : n.attributes)
            if (a.fork_based) put_fork(a.fork);
    }
    put(extents_extent, extents_bytes.data(), extents_bytes.size());
    put(catalog_extent, catalog_bytes.data(), catalog_bytes.size());
    put(attributes_extent, attributes_bytes.data(), attributes_bytes.size());
    // Copied here, after the last take, so that the bits include the trees and the bitmap's own
    // blocks.
    put(bitmap_extent, alloc.bitmap.data(), alloc.bitmap.size());

    HFSPlusVolumeHeader vh{};
    vh.signature = hfsx ? kHFSXSigWord : kHFSPlusSigWord;
    vh.version = hfsx ? kHFSXVersion : kHFSPlusVersion;
    // Marks the volume as cleanly unmounted.
    vh.attributes = kHFSVolumeUnmountedMask;
    vh.lastMountedVersion = kMountedVersion;
    if (journal_cnid_) {
        vh.attributes |= kHFSVolumeJournaledMask;
        vh.lastMountedVersion = kJournaledMountedVersion;
        vh.journalInfoBlock = node(journal_info_cnid_).data.extents[0].start;
    }
    vh.createDate = vh.modifyDate = vh.checkedDate = kDate;
    vh.fileCount = files;
    vh.folderCount = folders;
    vh.blockSize = bs;
    vh.totalBlocks = total;
    // Gaps between fragments count as free, since only marked blocks are in use.
    vh.freeBlocks = total - alloc.used;
    vh.nextAllocation = alloc.cursor;
    vh.rsrcClumpSize = vh.dataClumpSize = bs;
    vh.nextCatalogID = next_cnid_;
    vh.writeCount = 1;
    vh.encodingsBitmap = 1;
    // The four system files are single extents filled to their last byte, so the logical size is
    // the whole extent.
    auto system_fork = [&](const BuilderExtent &e) {
        HFSPlusForkData f = fork_data(uint64_t(e.count) * bs, {e});
        f.clumpSize = e.count * bs;
        return f;
    };
    vh.allocationFile = system_fork(bitmap_extent);
    vh.extentsFile = system_fork(extents_extent);
    vh.catalogFile = system_fork(catalog_extent);
    vh.attributesFile = system_fork(attributes_extent);
    std::string header(kHFSPlusVolumeHeaderSize, '\0');
    hfs_encode_plus_volume_header(&vh, reinterpret_cast<uint8_t *>(header.data()));
    slices->push_back({kHFSVolumeHeaderOffset, header});
    // The alternate header has the same bytes as the main one, 1024 bytes before the end of the
    // volume.
    slices->push_back({size - 1024, header});
    return true;
}

namespace {

// Legacy HFS names are Pascal strings: a length byte, then one byte per character. The key has 6
// fixed bytes before the name.
std::vector<uint8_t> hfs_catalog_key(uint32_t parent, const std::string &name) {
    HFSCatalogKey key{};
    key.parentID = parent;
    key.nodeName[0] = uint8_t(name.size());
    std::memcpy(key.nodeName + 1, name.data(), name.size());
    std::vector<uint8_t> k(6 + name.size());
    k.resize(hfs_encode_hfs_catalog_key(&key, k.data()));
    return k;
}

// Puts the HFS+ volume `inner` inside a legacy HFS wrapper: the MDB, a full
// bitmap, an extents tree whose one record lists the embedded volume as the
// bad-block file, and a catalog with the root folder alone.
bool wrap(uint64_t inner_size, uint32_t bs, const std::string &volume_name,
          std::vector<ImageSlice> *out, uint64_t *size, uint64_t *offset, std::string *error) {
    const std::string name = volume_name.substr(0, kHFSMaxVolumeNameLength);
    // Attributes of 0 leave out the big-keys flag, so these trees have the 8-bit key lengths of
    // legacy HFS.
    const TreeShape extents_spec{
        "wrapper extents", hfs_hfs_extent_key_compare, 512, kHFSExtentKeyLength, 0, 0};
    const TreeShape catalog_spec{"wrapper catalog", hfs_hfs_catalog_key_compare, 512, 37, 0, 0};

    std::vector<Record> catalog;
    HFSCatalogFolder root{};
    root.recordType = kHFSFolderRecord;
    root.folderID = kHFSRootFolderID;
    root.createDate = root.modifyDate = kDate;
    Record r{hfs_catalog_key(kHFSRootParentID, name), std::vector<uint8_t>(kHFSFolderRecordSize)};
    hfs_encode_hfs_catalog_folder(&root, r.data.data());
    catalog.push_back(std::move(r));
    HFSCatalogThread thread{};
    thread.recordType = kHFSFolderThreadRecord;
    thread.parentID = kHFSRootParentID;
    thread.nodeName[0] = uint8_t(name.size());
    std::memcpy(thread.nodeName + 1, name.data(), name.size());
    // The thread is keyed by the root's own ID and an empty name, the same scheme as in HFS+.
    r = {hfs_catalog_key(kHFSRootFolderID, ""), std::vector<uint8_t>(kHFSThreadRecordSize)};
    hfs_encode_hfs_catalog_thread(&thread, r.data.data());
    catalog.push_back(std::move(r));

    // The wrapper uses the inner volume's block size, so the embedded volume fills a whole number
    // of its blocks.
    const uint32_t embed_count = uint32_t(inner_size / bs);
    // Makes the single extents record for a given start block. It is a function because the start
    // depends on the size of the tree that will hold the record.
    auto bad_blocks = [&](uint16_t start) {
        Record rec{std::vector<uint8_t>(kHFSExtentKeyLength, 0),
                   std::vector<uint8_t>(kHFSExtentDensity * kHFSExtentDescriptorSize, 0)};
        HFSExtentKey key{};
        key.fileID = kHFSBadBlockFileID;
        hfs_encode_hfs_extent_key(&key, rec.key.data());
        HFSExtentDescriptor e[3] = {{start, uint16_t(embed_count)}, {0, 0}, {0, 0}};
        hfs_encode_hfs_extent_record(e, rec.data.data());
        return std::vector<Record>{rec};
    };
    std::vector<uint8_t> extents_bytes, catalog_bytes;
    // This extents tree has a start of 0 and serves only to learn its size, which fixes where the
    // embedded volume begins.
    if (!build_tree(catalog_spec, bs, catalog, &catalog_bytes, error) ||
        !build_tree(extents_spec, bs, bad_blocks(0), &extents_bytes, error))
        return false;
    const uint32_t ext_blocks = uint32_t(extents_bytes.size() / bs);
    const uint32_t cat_blocks = uint32_t(catalog_bytes.size() / bs);
    const uint32_t embed_start = ext_blocks + cat_blocks;
    const uint32_t blocks = embed_start + embed_count;
    // Block numbers and counts in legacy HFS are 16 bits wide, so a large inner volume needs a
    // larger block size.
    if (blocks > 0xFFFF) {
        *error = "too many blocks for a wrapper";
        return false;
    }
    // The same record with its real start: the tree keeps its size.
    if (!build_tree(extents_spec, bs, bad_blocks(uint16_t(embed_start)), &extents_bytes, error))
        return false;

    // For 5000 blocks, 625 bytes of bitmap take 2 sectors.
    const uint32_t bitmap_sectors = uint32_t(round_up(round_up(blocks, 8) / 8, 512) / 512);
    // The blocks start after the bitmap, which begins at sector 3, aligned to the block size up to
    // 4096 bytes. With a 2-sector bitmap and blocks of 4096 bytes, sector 5 moves up to 8.
    const uint32_t first_sector = uint32_t(round_up(3 + bitmap_sectors, std::min(bs, 4096u) / 512));
    const uint64_t area = uint64_t(first_sector) * 512;
    *size = area + uint64_t(blocks) * bs + 1024;
    *offset = area + uint64_t(embed_start) * bs;
    auto text = [](const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); };
    out->push_back({area, text(extents_bytes)});
    out->push_back({area + uint64_t(ext_blocks) * bs, text(catalog_bytes)});
    std::string bitmap(bitmap_sectors * 512, '\0');
    // Every block belongs to a tree or to the embedded volume, so all are marked used and
    // drFreeBks is 0.
    for (uint32_t b = 0; b < blocks; b++) bitmap[b / 8] = char(bitmap[b / 8] | (0x80 >> (b % 8)));
    out->push_back({3 * 512, bitmap});
    HFSMasterDirectoryBlock m{};
    m.drSigWord = kHFSSigWord;
    m.drCrDate = m.drLsMod = kDate;
    // The spared-blocks bit goes with the bad-block file, which covers the embedded volume and
    // keeps legacy HFS from allocating there.
    m.drAtrb = kHFSVolumeUnmountedMask | kHFSVolumeSparedBlocksMask;
    m.drVBMSt = 3;
    m.drAllocPtr = uint16_t(embed_start);
    m.drNmAlBlks = uint16_t(blocks);
    m.drAlBlkSiz = bs;
    m.drClpSiz = bs;
    m.drAlBlSt = uint16_t(first_sector);
    m.drNxtCNID = kHFSFirstUserCatalogNodeID;
    m.drFreeBks = 0;
    m.drVN[0] = uint8_t(name.size());
    std::memcpy(m.drVN + 1, name.data(), name.size());
    m.drWrCnt = 1;
    m.drXTClpSiz = m.drXTFlSize = uint32_t(extents_bytes.size());
    // The trees lie back to back from block 0, extents first, in the same order as the slices
    // above.
    m.drXTExtRec[0] = {0, uint16_t(ext_blocks)};
    m.drCTClpSiz = m.drCTFlSize = uint32_t(catalog_bytes.size());
    m.drCTExtRec[0] = {uint16_t(ext_blocks), uint16_t(cat_blocks)};
    m.drEmbedSigWord = kHFSPlusSigWord;
    // Counted in wrapper blocks from the first allocation block, not in sectors from the start of
    // the image. The offset returned to the caller is the same place in bytes.
    m.drEmbedExtent = {uint16_t(embed_start), uint16_t(embed_count)};
    std::string mdb(kHFSMasterDirectoryBlockSize, '\0');
    hfs_encode_mdb(&m, reinterpret_cast<uint8_t *>(mdb.data()));
    out->push_back({kHFSVolumeHeaderOffset, mdb});
    out->push_back({*size - 1024, mdb});
    return true;
}

} // namespace

// Builds the volume and writes it to the path, replacing an existing file. The path is not opened
// until build and wrap succeed, but a failure while writing can leave a partial file.
bool ImageBuilder::write(const std::string &path, std::string *error) {
    std::vector<ImageSlice> slices;
    uint64_t size = 0;
    if (!build(&slices, &size, error)) return false;
    // Reset on each call, so an earlier wrapped image has no effect; wrap sets it again if it is
    // used.
    volume_offset_ = 0;
    if (options_.wrapped) {
        std::vector<ImageSlice> wrapper;
        uint64_t wrapper_size = 0;
        if (!wrap(size, options_.block_size, options_.volume_name, &wrapper, &wrapper_size,
                  &volume_offset_, error))
            return false;
        // build counts offsets from the start of the inner volume, so each slice moves by the
        // place it has in the wrapper.
        for (ImageSlice &p : slices) p.offset += volume_offset_;
        slices.insert(slices.end(), wrapper.begin(), wrapper.end());
        size = wrapper_size;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + path;
        return false;
    }
    // Gives the truncated file its full length. Ranges that no slice covers, such as free blocks
    // and the tails of forks, then read as zeros.
    bool ok = ftruncate(fd, off_t(size)) == 0;
    for (const ImageSlice &p : slices) {
        // A short write counts as a failure, and after the first failure the remaining slices are
        // skipped.
        ok = ok &&
             pwrite(fd, p.bytes.data(), p.bytes.size(), off_t(p.offset)) == ssize_t(p.bytes.size());
    }
    // close stands first so that it runs even when a write has failed; its own error counts too.
    ok = close(fd) == 0 && ok;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

} // namespace hfs_test
