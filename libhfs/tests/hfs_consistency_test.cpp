// The consistency check against injected damage: each case corrupts a copy
// of a real image and expects the check's error, its log line, or a pass;
// repairable cases must pass a second check after the repair.
#include "fixture_support.h"

#include "libfsutils/btree/bt_check.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

// Guards g_log in capture, logged and the fixture's SetUp. Any new code that touches g_log must
// take it as well.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// Runs as the library's log handler between SetUp and TearDown. It copies each line into a
// std::string, so nothing here depends on how long the caller's buffer lives.
void capture(const char *line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(line);
}

// Matches a substring of any line gathered since SetUp emptied the list, so a table entry needs
// only the stable part of a message, without node numbers or counts.
bool logged(const std::string &needle) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const auto &l : g_log)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Reads a big-endian value at a byte offset into the image. There is no bounds check here or in
// the three helpers below, so the caller must keep the whole field inside the string.
uint32_t be32(const std::string &s, size_t at) {
    return hfs_get_be32(reinterpret_cast<const uint8_t *>(s.data() + at));
}
uint16_t be16(const std::string &s, size_t at) {
    return hfs_get_be16(reinterpret_cast<const uint8_t *>(s.data() + at));
}
void put32(std::string *s, size_t at, uint32_t v) {
    hfs_put_be32(reinterpret_cast<uint8_t *>(s->data() + at), v);
}
void put16(std::string *s, size_t at, uint16_t v) {
    hfs_put_be16(reinterpret_cast<uint8_t *>(s->data() + at), v);
}

// Where things lie in the pristine small-frag image (a bare HFS+ volume
// whose system files are each one extent).
struct Layout {
    // Allocation block size in bytes, and the volume's total number of such blocks.
    uint32_t bs = 0, blocks = 0;
    uint64_t alloc = 0;   // allocation file
    uint64_t catalog = 0; // catalog file
    uint64_t extents = 0; // extents overflow file
    uint32_t node_size = 0, ext_node_size = 0;
    uint64_t record_f008 = 0;   // byte offset of /d0/f008.bin's file record
    uint64_t record_readme = 0; // /docs/readme.txt
    uint64_t thread_readme = 0; // its thread record
    uint32_t cnid_readme = 0;

    // The header record is the first record of node 0, so it follows that node's 14-byte
    // descriptor. Pass the byte offset of a tree's file.
    uint64_t header_record(uint64_t tree) const { return tree + 14; }
    // Plain multiplication is enough only because the catalog is one extent. The widening to 64
    // bits comes before the multiply, so large offsets do not wrap.
    uint64_t node(uint32_t n) const { return catalog + uint64_t(n) * node_size; }
};

// Turns a catalog iterator's position into an image offset: the data pointer less the node buffer
// gives the place in the node, then the node's own offset is added. With 4096-byte nodes, data 200
// bytes into node 3 lies at catalog + 12488. The layout's catalog and node_size must already be
// set.
uint64_t record_offset(HFSVolume *v, bt_iterator *it, const Layout &l) {
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
    (void)v;
    return l.node(bti_node(it)) + uint64_t(d - bti_buffer(it));
}

class ConsistencyDamage : public ::testing::Test {
  protected:
    // Runs once for the whole suite. Lookups that fail here leave their offset at zero instead of
    // stopping, and SetUp then fails each test on it.
    static void SetUpTestSuite() {
        image_ = new FixtureImage("small-frag");
        if (!image_->ok() || !read_file(image_->path(), &pristine_)) return;
        Layout &l = layout_;
        // The volume header starts at byte 1024, with the block size at 40 and the block count at
        // 44 within it.
        l.bs = be32(pristine_, 1024 + 40);
        l.blocks = be32(pristine_, 1024 + 44);
        // The fork descriptors of the allocation, extents and catalog files sit at 112, 192 and
        // 272 in the volume header. A descriptor's first extent starts 16 bytes in, and its start
        // block times the block size is the file's byte offset.
        l.alloc = uint64_t(be32(pristine_, 1024 + 112 + 16)) * l.bs;
        l.extents = uint64_t(be32(pristine_, 1024 + 192 + 16)) * l.bs;
        l.catalog = uint64_t(be32(pristine_, 1024 + 272 + 16)) * l.bs;
        // Node size is field 18 of the header record. It must be read before the lookups below,
        // since record_offset multiplies by it.
        l.node_size = be16(pristine_, l.catalog + 14 + 18);
        l.ext_node_size = be16(pristine_, l.extents + 14 + 18);
        cache_ref fd = jt_fd_open(nullptr, image_->path().c_str(), O_RDONLY);
        HFSVolume *v = hfs_open(fd, 0, 0, pristine_.size(), "r");
        if (v) {
            int found = 0;
            uint32_t d0 = 0, docs = 0;
            hfs_catalog_record r;
            if (hfs_catalog_get_record(v, kHFSRootFolderID, "d0", &r, false) == 0)
                d0 = r.folder.folderID;
            if (hfs_catalog_get_record(v, kHFSRootFolderID, "docs", &r, false) == 0)
                docs = r.folder.folderID;
            bt_iterator *it = hfs_catalog_lookup(v, d0, "f008.bin", false, &found);
            if (it && found) l.record_f008 = record_offset(v, it, l);
            bti_release(it);
            it = hfs_catalog_lookup(v, docs, "readme.txt", false, &found);
            if (it && found) {
                l.record_readme = record_offset(v, it, l);
                // The file's CNID is at byte 8 of its catalog record. The thread key below is
                // built from it, so this lookup has to come first.
                l.cnid_readme = be32(pristine_, l.record_readme + 8);
            }
            bti_release(it);
            uint8_t key[520];
            uint32_t kl = hfs_make_thread_key(v, key, l.cnid_readme);
            // Thread records are keyed by CNID, not by parent and name, so this one is found by
            // searching the tree with a raw key.
            it = bti_create(hfs_volume_btree(v, HFS_BTREE_CATALOG));
            if (it && bti_find_key(it, key, kl, nullptr) == 0)
                l.thread_readme = record_offset(v, it, l);
            bti_release(it);
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        cache_release(fd);
    }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
        pristine_.clear();
    }
    void SetUp() override {
        ASSERT_TRUE(image_ && image_->ok());
        // Zero means the lookup failed, as no catalog record can start at the image's first byte.
        // Stopping here keeps a damage function from writing at a wrong offset.
        ASSERT_NE(layout_.record_f008, 0u);
        ASSERT_NE(layout_.record_readme, 0u);
        ASSERT_NE(layout_.thread_readme, 0u);
        previous_ = hfs_set_log_handler(capture);
        std::lock_guard<std::mutex> lock(g_log_mutex);
        // Drops lines from earlier cases, which could otherwise satisfy this case's expected
        // message.
        g_log.clear();
    }
    void TearDown() override { hfs_set_log_handler(previous_); }

    // Writes the damaged copy; answers its path.
    std::string write_copy(const std::string &bytes) {
        std::string path = dir_.path() + "/damaged.img";
        // The stream is flushed and closed by its destructor on return, so the file is complete
        // before the test opens it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }

    // Image, bytes and layout are shared by the cases and must stay unchanged after suite set-up;
    // a case damages its own copy of the bytes.
    static FixtureImage *image_;
    static std::string pristine_;
    static Layout layout_;
    TempDir dir_;
    hfs_log_handler previous_ = nullptr;
};

FixtureImage *ConsistencyDamage::image_ = nullptr;
std::string ConsistencyDamage::pristine_;
Layout ConsistencyDamage::layout_;

struct DamageCase {
    // Becomes part of the test's name, so it must be unique and hold only letters and digits.
    const char *name;
    std::function<void(std::string *, const Layout &)> damage;
    int result;          // of the check without repair
    uint32_t code;       // error pushed, 0 for none
    const char *message; // a log line that must appear, or null
    bool repairable;     // the repair mode fixes it and a second check passes
};

// The bitmap runs from the high bit down: block 10 is in byte 1 under mask 0x80 >> 2, or 0x20.
void clear_bit(std::string *s, const Layout &l, uint32_t block) {
    (*s)[l.alloc + block / 8] = char(uint8_t((*s)[l.alloc + block / 8]) & ~(0x80 >> (block % 8)));
}
void set_bit(std::string *s, const Layout &l, uint32_t block) {
    (*s)[l.alloc + block / 8] = char(uint8_t((*s)[l.alloc + block / 8]) | (0x80 >> (block % 8)));
}
// Searches the upper half of the volume only: with 1000 blocks, 500 to 999. Zero means none was
// free there.
uint32_t first_free_block(const std::string &s, const Layout &l) {
    for (uint32_t b = l.blocks / 2; b < l.blocks; b++)
        if (!(uint8_t(s[l.alloc + b / 8]) & (0x80 >> (b % 8)))) return b;
    return 0;
}
// The catalog header record field at `field`.
size_t cat_header(const Layout &l, size_t field) {
    return l.header_record(l.catalog) + field;
}
uint32_t cat_root(const std::string &s, const Layout &l) {
    return be32(s, cat_header(l, 2));
}

const DamageCase kCases[] = {
    {"AllocationBitClearedUnderAFile",
     [](std::string *s, const Layout &l) {
         // Offset 88 in a file record is the data fork, and 16 further on is its first extent's
         // start block.
         clear_bit(s, l, be32(*s, l.record_f008 + 88 + 16));
         // The free count follows the cleared bit, so the count still agrees with the bitmap and
         // only the file's claim to the block contradicts it.
         put32(s, 1024 + 48, be32(*s, 1024 + 48) + 1);
     },
     -1, HFS_ERR_INCONSISTENT, nullptr, true},
    {"AllocationBitSetForNoFile",
     [](std::string *s, const Layout &l) {
         set_bit(s, l, first_free_block(*s, l));
         // Again the count is kept in step with the bitmap, leaving a block marked used that
         // nothing owns.
         put32(s, 1024 + 48, be32(*s, 1024 + 48) - 1);
     },
     -1, HFS_ERR_INCONSISTENT, nullptr, true},
    {"WrongFreeBlockCount",
     [](std::string *s, const Layout &) { put32(s, 1024 + 48, be32(*s, 1024 + 48) + 7); }, -1,
     HFS_ERR_INCONSISTENT, nullptr, true},
    {"OverlappingExtents",
     [](std::string *s, const Layout &l) {
         // Both files now claim the same first block.
         put32(s, l.record_readme + 88 + 16, be32(*s, l.record_f008 + 88 + 16));
     },
     -1, HFS_ERR_INCONSISTENT, nullptr, false},
    {"ExtentPastTheLastBlock",
     [](std::string *s, const Layout &l) { put32(s, l.record_readme + 88 + 16, l.blocks - 0); }, -1,
     HFS_ERR_INCONSISTENT, nullptr, false},
    {"FreeSlotButBlocksMissing",
     [](std::string *s, const Layout &l) {
         // The fork's total block count is raised by one while its extents stay as they were, so
         // they add up to one block too few.
         put32(s, l.record_readme + 88 + 12, be32(*s, l.record_readme + 88 + 12) + 1);
     },
     -1, HFS_ERR_INCONSISTENT, nullptr, false},
    // A file whose thread record is gone is one lookups by CNID miss: the
    // check reports it (it used to log it and call the volume sound); the
    // repair makes the thread again from the file's key.
    {"OrphanedCatalogItem",
     [](std::string *s, const Layout &l) { put16(s, l.thread_readme, 0x0005); }, -1,
     HFS_ERR_INCONSISTENT, "Invalid catalog record type 0x0005", false},
    // And the other way round: a thread record whose file record is gone,
    // which names nothing; the repair deletes it.
    {"ThreadWithoutItsRecord",
     [](std::string *s, const Layout &l) { put16(s, l.record_readme, 0x0005); }, -1,
     HFS_ERR_INCONSISTENT, "Invalid catalog record type 0x0005", false},
    {"WrongFirstLeafInHeader",
     [](std::string *s, const Layout &l) {
         // Copies the last leaf's number over the first leaf's, which is damage only because the
         // catalog has more than one leaf.
         put32(s, cat_header(l, 10), be32(*s, cat_header(l, 14)));
     },
     -1, HFS_ERR_CATALOG_INCONSISTENT, "leftmost leaf node", false},
    {"BadKeyOrderAtALeafStart",
     [](std::string *s, const Layout &l) {
         // The first four bytes of a node are its forward link, so this follows the header's first
         // leaf to the next one.
         const uint32_t second = be32(*s, l.node(be32(*s, cat_header(l, 10))));
         // The first record's name: key length, parent, name length, name.
         const uint64_t at = l.node(second) + 14 + 2 + 4 + 2;
         // Changes the leaf's first key but not the copy of it in the parent index node, so the
         // two no longer match.
         put16(s, at, uint16_t(be16(*s, at) + 1));
     },
     -1, HFS_ERR_CATALOG_INCONSISTENT, "key mismatch for b-tree parent record", false},
    // A check that calls a volume OK has checked the leaf count too; a cut
    // without a journal leaves it off, and the repair sets it to the leaves.
    {"WrongLeafCount",
     [](std::string *s, const Layout &l) {
         put32(s, cat_header(l, 6), be32(*s, cat_header(l, 6)) + 5);
     },
     -1, HFS_ERR_CATALOG_INCONSISTENT, "leafRecords in the b-tree header is", true},
    {"ZeroLeafCount", [](std::string *s, const Layout &l) { put32(s, cat_header(l, 6), 0); }, -1,
     HFS_ERR_CATALOG_INCONSISTENT, "should be all zero or all non-zero", false},
    {"WrongFileCount",
     [](std::string *s, const Layout &) { put32(s, 1024 + 32, be32(*s, 1024 + 32) + 3); }, -1,
     HFS_ERR_INCONSISTENT, "Invalid volume file count: should be", true},
    {"MoreFreeNodesThanTotal",
     [](std::string *s, const Layout &l) {
         // Equal counts are enough to trigger this: the header node is always in use, so free
         // nodes must stay below the total.
         put32(s, cat_header(l, 26), be32(*s, cat_header(l, 22)));
     },
     -1, HFS_ERR_CATALOG_INCONSISTENT, "more free nodes than total nodes in b-tree", false},
    {"TooFewNodesForDepth",
     [](std::string *s, const Layout &l) {
         // Leaves exactly as many used nodes as there are levels, one short because the header
         // node needs one too. At depth 2 with 100 nodes, free becomes 98 and used 2, where at
         // least 3 are needed.
         put32(s, cat_header(l, 26), be32(*s, cat_header(l, 22)) - be16(*s, cat_header(l, 0)));
     },
     -1, HFS_ERR_CATALOG_INCONSISTENT, "wrong number of nodes for b-tree depth", false},
    {"HeaderPointersNotAllSet",
     [](std::string *s, const Layout &l) { put32(s, cat_header(l, 6), 0); }, -1,
     HFS_ERR_CATALOG_INCONSISTENT, "should be all zero or all non-zero", false},
    {"TreeTooDeep", [](std::string *s, const Layout &l) { put16(s, cat_header(l, 0), 40); }, -1,
     HFS_ERR_CATALOG_INCONSISTENT, "b-tree too deep (40 levels", false},
    {"NodesTooSmallForKeys",
     [](std::string *s, const Layout &l) { put16(s, cat_header(l, 20), 4000); }, -1,
     HFS_ERR_CATALOG_INCONSISTENT, "b-tree nodes are too small", false},
    {"MapNodeNotMarked",
     [](std::string *s, const Layout &l) {
         (*s)[l.catalog + 248] = char(uint8_t((*s)[l.catalog + 248]) & 0x7f);
     },
     -1, HFS_ERR_CATALOG_INCONSISTENT, "map node 0 is not marked allocated", true},
    {"RootNodeNotMarked",
     [](std::string *s, const Layout &l) {
         const uint32_t root = cat_root(*s, l);
         // The map record starts at 248, after the 14-byte descriptor, the 106-byte header record
         // and 128 reserved bytes. This works while the root's bit lies in the header node's own
         // map: root 3 is byte 248, mask 0x10.
         const uint64_t at = l.catalog + 248 + root / 8;
         (*s)[at] = char(uint8_t((*s)[at]) & ~(0x80 >> (root % 8)));
     },
     -1, HFS_ERR_CATALOG_INCONSISTENT, "is not market allocated in b-tree map", true},
    {"WrongNodeHeight",
     [](std::string *s, const Layout &l) { (*s)[l.node(cat_root(*s, l)) + 9] = 7; }, -1,
     HFS_ERR_CATALOG_INCONSISTENT, "contains incorrect node height (7, should be", false},
    {"WrongChildPointer",
     [](std::string *s, const Layout &l) {
         // The last record of the root: its pointer is the last 4 bytes
         // before the free space.
         const uint64_t node = l.node(cat_root(*s, l));
         const uint16_t n = be16(*s, node + 10);
         // Record offsets are stored backwards from the node's end, and the entry after the last
         // record gives the start of free space. With 3 records in a 4096-byte node it is at 4088.
         const uint16_t end = be16(*s, node + l.node_size - 2 * (n + 1));
         put32(s, node + end - 4, be32(*s, node + end - 4) + 1000);
     },
     -1, HFS_ERR_CATALOG_INCONSISTENT, "but it points instead to node", false},
    {"ExtentsTreeWrongLastLeaf",
     [](std::string *s, const Layout &l) {
         const uint64_t h = l.header_record(l.extents);
         // The same kind of header damage in the other tree, which must be reported under the
         // extents error code and not the catalog's.
         put32(s, h + 14, be32(*s, h + 14) + 1);
     },
     -1, HFS_ERR_EXTENTS_INCONSISTENT, "rightmost leaf node", false},
};

class ConsistencyDamageCases : public ConsistencyDamage,
                               public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ConsistencyDamageCases, CheckReportsIt) {
    const DamageCase &c = GetParam();
    // A private copy, kept after the write as the reference for the comparison below.
    std::string bytes = pristine_;
    c.damage(&bytes, layout_);
    const std::string path = write_copy(bytes);
    {
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        ASSERT_NE(fd, nullptr);
        HFSVolume *v = hfs_open(fd, 0, 0, bytes.size(), "r");
        // The damage must leave the volume openable, or the case ends here and the check never
        // runs.
        ASSERT_NE(v, nullptr) << hfs_error_code();
        // Clears anything left by the open, so the code compared below comes from the check.
        hfs_error_clear();
        EXPECT_EQ(hfs_check_volume(v, 0, 0), c.result);
        // Read before the close, so that closing cannot affect the value.
        EXPECT_EQ(hfs_error_code(), c.code);
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(fd);
    }
    std::string after;
    ASSERT_TRUE(read_file(path, &after));
    // Compared inside EXPECT_TRUE so that a failure does not print two whole images.
    EXPECT_TRUE(after == bytes) << "a check without repair changed the volume";
    if (!c.repairable) return;
    // The order matters: the first pass repairs the file in place, and the second reopens it and
    // only checks. Reopening proves the repair reached the file and was not just held in memory.
    // Both passes must return 0, so a check that repaired everything counts as a success.
    for (int fix : {1, 0}) {
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        ASSERT_NE(fd, nullptr);
        HFSVolume *v = hfs_open(fd, 0, 0, bytes.size(), "r+");
        ASSERT_NE(v, nullptr) << hfs_error_code();
        EXPECT_EQ(hfs_check_volume(v, fix, 0), 0) << "fix " << fix << " code " << hfs_error_code();
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, ConsistencyDamageCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace hfs_test
