// A catalog (or extents tree) whose index a power cut tore is rebuilt from
// its leaf records by the check with fix: a small volume with many files
// (so that the catalog has an index node) is torn as a cut between the writes of one
// flush can leave it, the check without fix says the tree needs a rebuild
// and writes nothing, the check with fix rebuilds it, a second check is
// clean, and every file reads its bytes to us and to sleuthkit.
#include "crash_recording.h"
#include "fault_volume.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "image_headers.h"
#include "memory_volume.h"
#include "volume_checks.h"

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

using bytes_t = std::vector<uint8_t>;

struct Built {
    bytes_t image;
    std::map<std::string, std::string> files; // path, bytes
};

// 160 one-block files, half in the root and half in a folder: about 15
// catalog leaves under one index node; and four files of eleven fragments,
// whose last extents are in the extents overflow tree.
const Built &built() {
    static const Built b = [] {
        Built out;
        BuilderOptions o;
        o.size = 8 << 20;
        ImageBuilder builder(o);
        const uint32_t d = builder.add_folder(ImageBuilder::kRoot, "d");
        for (uint32_t i = 0; i < 160; i++) {
            const std::string name = "file" + std::to_string(i);
            const std::string data = pattern(1000 + i * 7, 500 + i);
            builder.add_file(i % 2 ? d : ImageBuilder::kRoot, name, data, {1});
            out.files[(i % 2 ? "/d/" : "/") + name] = data;
        }
        for (uint32_t i = 0; i < 4; i++) {
            const std::string name = "fragmented" + std::to_string(i);
            const std::string data = pattern(11 * 4096 - 99, 900 + i);
            builder.add_file(ImageBuilder::kRoot, name, data, std::vector<uint32_t>(11, 1));
            out.files["/" + name] = data;
        }
        TempDir dir;
        std::string error, data;
        if (builder.write(dir.path() + "/v.img", &error) && read_file(dir.path() + "/v.img", &data))
            out.image.assign(data.begin(), data.end());
        return out;
    }();
    return b;
}

// A tree of an image (the catalog, or the extents overflow tree), which the
// builder writes in one extent.
struct Tree {
    uint8_t *file = nullptr;
    BTHeaderRec header{};
    Tree(bytes_t &image, bool extents) {
        const HFSPlusVolumeHeader vh = image_volume_header(image.data());
        const HFSPlusForkData &fork = extents ? vh.extentsFile : vh.catalogFile;
        file = image.data() + uint64_t(fork.extents[0].startBlock) * vh.blockSize;
        bt_decode_header(file + BT_NODE_DESCRIPTOR_SIZE, &header);
    }
    uint8_t *node(uint32_t n) { return file + uint64_t(n) * header.nodeSize; }
    uint16_t offset(uint32_t n, uint32_t slot) {
        return hfs_get_be16(node(n) + header.nodeSize - 2 * (slot + 1));
    }
    uint32_t records(uint32_t n) { return hfs_get_be16(node(n) + 10); }
    bool in_map(uint32_t n) {
        return node(0)[248 + n / 8] & (0x80u >> (n % 8)); // the header node's map record
    }
    // A node the map leaves free, all zeros.
    uint32_t free_node() {
        for (uint32_t n = header.totalNodes; n-- > 1;) {
            const uint8_t *b = node(n);
            if (!in_map(n) && std::all_of(b, b + header.nodeSize, [](uint8_t x) { return !x; }))
                return n;
        }
        return 0;
    }
};

struct Tear {
    const char *what;
    std::function<void(Tree &)> apply;
    bool copies = false;          // two copies of some records: one of each is left out
    bool extents = false;         // the extents overflow tree torn, else the catalog
    const char *mended = nullptr; // a line the repair logs beyond the rebuild
};

const Tear kTears[] = {
    {"an index key that is not its child's first key",
     [](Tree &c) {
         // The last character of the name of the root's fourth record.
         const uint32_t root = c.header.rootNode;
         uint8_t *key = c.node(root) + c.offset(root, 3) + 2;
         const uint32_t name = hfs_get_be16(key + 4);
         ASSERT_GT(name, 0u);
         key[6 + 2 * name - 1] ^= 0x01;
     }},
    {"an index record pointing at a zeroed node",
     [](Tree &c) {
         const uint32_t root = c.header.rootNode, zeroed = c.free_node();
         ASSERT_NE(zeroed, 0u);
         hfs_put_be32(c.node(root) + c.offset(root, 4) - 4, zeroed); // record 3's child
     }},
    {"the header's root node zeroed",
     [](Tree &c) { std::memset(c.node(c.header.rootNode), 0, c.header.nodeSize); }},
    {"two leaves holding the same records (a split cut before the old leaf was rewritten)",
     [](Tree &c) {
         // The second leaf, copied into a free node linked in after it; the
         // map and the index were not written.
         const uint32_t leaf = hfs_get_be32(c.node(c.header.firstLeafNode));
         const uint32_t next = hfs_get_be32(c.node(leaf)), copy = c.free_node();
         ASSERT_NE(next, 0u);
         ASSERT_NE(copy, 0u);
         std::memcpy(c.node(copy), c.node(leaf), c.header.nodeSize);
         hfs_put_be32(c.node(copy), next);
         hfs_put_be32(c.node(copy) + 4, leaf);
         hfs_put_be32(c.node(leaf), copy);
         hfs_put_be32(c.node(next) + 4, copy);
     },
     true},
    {"the extents tree's header naming an erased root",
     [](Tree &c) {
         const uint32_t zeroed = c.free_node();
         ASSERT_NE(zeroed, 0u);
         hfs_put_be32(c.node(0) + BT_NODE_DESCRIPTOR_SIZE + 2, zeroed); // rootNode
     },
     false, true},
    // A file's record and its thread lie in different leaves; the cut kept
    // the record and lost the thread (the leaf that held it rewritten
    // without it, the node that took it never written), and tore the index.
    {"a file's thread record lost with its leaf's last record",
     [](Tree &c) {
         const uint32_t last = c.header.lastLeafNode, count = c.records(last);
         ASSERT_GT(count, 1u);
         const uint8_t *record = c.node(last) + c.offset(last, count - 1);
         const uint32_t key_length = hfs_get_be16(record);
         ASSERT_EQ(hfs_get_be16(record + 2 + key_length), uint16_t(kHFSPlusFileThreadRecord));
         hfs_put_be16(c.node(last) + 10, uint16_t(count - 1));
         std::memset(c.node(c.header.rootNode), 0, c.header.nodeSize);
     },
     false, false, "had lost its thread record: made again from its key"},
};

std::vector<std::string> g_log;
void collect(const char *line) {
    g_log.emplace_back(line);
}
bool logged(const std::string &text) {
    return std::any_of(g_log.begin(), g_log.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// "" when every file of the build is there with its bytes.
std::string every_file(HFSVolume *v) {
    const auto tree = read_tree(v);
    for (const auto &[path, data] : built().files) {
        auto it = tree.find(path);
        if (it == tree.end()) return path + " is missing";
        if (read_data(v, it->second.cnid) != data) return path + " reads other bytes";
    }
    return "";
}

TEST(TornTree, TheRepairRebuildsATornTreeFromItsLeaves) {
    ASSERT_FALSE(built().image.empty());
    {
        bytes_t image = built().image;
        Tree c(image, false), e(image, true);
        ASSERT_EQ(c.header.treeDepth, 2u);
        ASSERT_GT(e.header.leafRecords, 0u);
        const HFSPlusVolumeHeader vh = image_volume_header(image.data());
        ASSERT_EQ(vh.catalogFile.extents[1].blockCount, 0u);
        ASSERT_EQ(vh.extentsFile.extents[1].blockCount, 0u);
    }
    const bool tools = !find_tool("fls").empty() && !find_tool("icat").empty();
    if (!tools && tools_required()) FAIL() << "missing tool: fls";
    TempDir dir;
    const hfs_log_handler previous = hfs_set_log_handler(collect);
    for (const Tear &t : kTears) {
        SCOPED_TRACE(t.what);
        bytes_t image = built().image;
        Tree c(image, t.extents);
        t.apply(c);
        if (testing::Test::HasFatalFailure()) break;
        g_log.clear();
        {
            // Without fix: told, nothing written.
            MemoryVolume m(image, "r");
            ASSERT_NE(m.v, nullptr) << last_message();
            EXPECT_NE(hfs_check_volume(m.v, 0, 0), 0);
            EXPECT_TRUE(
                logged(t.extents ? "extents overflow b-tree is torn" : "catalog b-tree is torn"))
                << last_message();
            ASSERT_EQ(m.close(), 0);
            EXPECT_TRUE(m.image == image);
        }
        hfs_error_clear();
        MemoryVolume fix(image, "r+");
        ASSERT_NE(fix.v, nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(fix.v, 1, 0), 0) << last_message();
        EXPECT_TRUE(logged(t.extents ? "Rebuilding the extents overflow b-tree"
                                     : "Rebuilding the catalog b-tree"));
        EXPECT_EQ(logged(", 0 duplicate copies left out"), !t.copies);
        if (t.mended) {
            EXPECT_TRUE(logged(t.mended)) << t.mended;
        }
        ASSERT_EQ(fix.close(), 0) << last_message();
        // The open with 'v' checks it again; so does the strict check.
        MemoryVolume again(fix.image, "r+v");
        ASSERT_NE(again.v, nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(again.v, 0, 0), 0) << last_message();
        EXPECT_EQ(every_file(again.v), "");
        EXPECT_EQ(check_allocation(again.v), "");
        ASSERT_EQ(again.close(), 0);
        if (tools) {
            // sleuthkit lists every file and recovers each with its bytes.
            std::map<std::string, std::string> expected;
            std::vector<std::string> every;
            for (const auto &[path, data] : built().files) {
                expected[path] = sha256_hex(data.data(), data.size());
                every.push_back(path);
            }
            EXPECT_EQ(judge_with_sleuthkit(again.image, expected, {}, every, dir.path()), "");
        }
    }
    hfs_set_log_handler(previous);
}

// A leaf the device cannot give during the repair. Its own tree reads as
// torn, and a rebuild would lose that leaf's records; in another tree, the
// blocks its records name are not known, and a rebuild might be given
// them. Either way the repair fails and writes nothing.
TEST(TornTree, AnUnreadableLeafRefusesTheRebuildAndNothingIsWritten) {
    ASSERT_FALSE(built().image.empty());
    const struct {
        const char *what;
        size_t tear; // of kTears
        // The unreadable leaf: the extents tree's first, else the catalog's fifth.
        bool extents_leaf;
        const char *told;
    } kCases[] = {
        {"the catalog torn, a catalog leaf unreadable", 2, false, "could not be rebuilt"},
        {"the extents tree torn, a catalog leaf unreadable", 4, false, "could not be rebuilt"},
        {"the catalog torn, the extents leaf unreadable", 2, true, "could not all be read"},
    };
    const hfs_log_handler previous = hfs_set_log_handler(collect);
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.what);
        const Tear &t = kTears[k.tear];
        bytes_t image = built().image;
        Tree torn(image, t.extents);
        t.apply(torn);
        if (testing::Test::HasFatalFailure()) break;
        Tree c(image, k.extents_leaf);
        uint32_t leaf = c.header.firstLeafNode;
        for (int i = 0; i < 4 && leaf && !k.extents_leaf; i++) leaf = hfs_get_be32(c.node(leaf));
        ASSERT_NE(leaf, 0u);
        const uint64_t at = uint64_t(c.node(leaf) - image.data());
        const std::string before(image.begin(), image.end());

        FaultVolume fault(before, "r+");
        ASSERT_NE(fault.volume, nullptr) << last_message();
        for (uint64_t u = at / fault_device::unit;
             u < (at + c.header.nodeSize) / fault_device::unit; u++)
            fault.medium.fail_reads(u);
        // The open may have read that leaf already; the repair reads it again.
        cache_invalidate(hfs_volume_cache(fault.volume));
        g_log.clear();
        hfs_error_clear();
        EXPECT_NE(hfs_check_volume(fault.volume, 1, 0), 0);
        EXPECT_NE(last_message().find(k.told), std::string::npos) << last_message();
        EXPECT_TRUE(logged(" could not be read;"));
        (void)fault.close();
        // The open and the close write the two volume headers; nothing else.
        const std::string after = fault.bytes();
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.compare(1536, after.size() - 1536 - 1024, before, 1536,
                                before.size() - 1536 - 1024),
                  0);
    }
    hfs_set_log_handler(previous);
}

} // namespace
} // namespace hfs_test
