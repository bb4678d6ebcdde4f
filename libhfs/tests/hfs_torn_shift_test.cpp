// A create that shifts catalog records into a sibling leaf rewrites two
// leaves and their index node; a volume without a journal can be cut
// between those writes. Each torn state is built here by hand from a
// builder's image, and the check must report it (and refuse to repair it,
// and a writable open of the unclean volume must refuse to write), while
// the shift written whole checks sound and finds every file.
#include "fixture_support.h"
#include "image_builder.h"
#include "image_headers.h"
#include "volume_checks.h"

#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hfs_test {
namespace {

const uint8_t *bytes_at(const std::string &s, size_t at) {
    return reinterpret_cast<const uint8_t *>(s.data() + at);
}

// One B-tree node as its descriptor and its records' bytes.
struct Node {
    std::string descriptor;
    std::vector<std::string> records;
};

Node read_node(const std::string &image, uint64_t at, uint32_t size) {
    Node n;
    n.descriptor = image.substr(at, BT_NODE_DESCRIPTOR_SIZE);
    const uint16_t count = bt_read_descriptor(bytes_at(image, at)).numRecords;
    for (uint32_t i = 0; i < count; i++) {
        const uint16_t from = bt_read_record_offset(bytes_at(image, at), size, i);
        const uint16_t to = bt_read_record_offset(bytes_at(image, at), size, i + 1);
        n.records.push_back(image.substr(at + from, size_t(to - from)));
    }
    return n;
}

void write_node(std::string *image, uint64_t at, uint32_t size, const Node &n) {
    std::string bytes(size, '\0');
    bt_node_descriptor d = bt_read_descriptor(n.descriptor.data());
    d.numRecords = uint16_t(n.records.size());
    bt_write_descriptor(bytes.data(), d);
    uint32_t offset = BT_NODE_DESCRIPTOR_SIZE;
    for (size_t i = 0; i <= n.records.size(); i++) {
        bt_write_record_offset(bytes.data(), size, uint32_t(i), uint16_t(offset));
        if (i < n.records.size()) {
            bytes.replace(offset, n.records[i].size(), n.records[i]);
            offset += uint32_t(n.records[i].size());
        }
    }
    ASSERT_LT(offset + 2 * (n.records.size() + 1), size);
    image->replace(at, size, bytes);
}

// A record's key bytes (key length and key).
std::string key_of(const std::string &record) {
    return record.substr(0, 2 + hfs_read_be16(bytes_at(record, 0), record.size(), 0));
}

// The checks a torn state must fail: the check, its repair, and the
// writable open of the volume marked unclean.
void expect_reported(const std::string &state, const char *what) {
    SCOPED_TRACE(what);
    std::string copy = state;
    hfs_error_clear();
    {
        cache_ref dev = fsu_testing::memory_device(&copy);
        HFSVolume *v = hfs_open(dev, 0, 0, copy.size(), "r");
        ASSERT_NE(v, nullptr) << last_message();
        EXPECT_NE(hfs_check_volume(v, 0, 0), 0);
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(dev);
    }
    hfs_error_clear();
    {
        cache_ref dev = fsu_testing::memory_device(&copy);
        HFSVolume *v = hfs_open(dev, 0, 0, copy.size(), "r+v");
        if (v) {
            EXPECT_NE(hfs_check_volume(v, 1, 0), 0) << "a torn shift was repaired";
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        cache_release(dev);
    }
    copy = state;
    HFSPlusVolumeHeader vh = image_volume_header(copy.data());
    vh.attributes =
        (vh.attributes & ~uint32_t(kHFSVolumeUnmountedMask)) | kHFSBootVolumeInconsistentMask;
    put_image_volume_header(copy.data(), vh);
    hfs_error_clear();
    cache_ref dev = fsu_testing::memory_device(&copy);
    HFSVolume *v = hfs_open(dev, 0, 0, copy.size(), "r+");
    EXPECT_EQ(v, nullptr) << "a writable open wrote to a torn volume";
    if (v) {
        EXPECT_EQ(hfs_fs_close(v), 0);
    }
    cache_release(dev);
    hfs_error_clear();
}

TEST(TornShift, EveryTornSiblingShiftIsReportedAndTheWholeShiftIsSound) {
    BuilderOptions o;
    o.size = 4 << 20;
    ImageBuilder b(o);
    // Empty files: a record met twice claims no block twice, so only the
    // tree's order and the thread pairing can tell.
    std::vector<uint32_t> files;
    for (int i = 0; i < 55; i++)
        files.push_back(b.add_file(
            ImageBuilder::kRoot, "a-rather-long-file-name-number-" + std::to_string(100 + i), ""));
    TempDir dir;
    std::string error, image;
    ASSERT_TRUE(b.write(dir.path() + "/v.img", &error)) << error;
    ASSERT_TRUE(read_file(dir.path() + "/v.img", &image));

    const HFSPlusVolumeHeader vh = image_volume_header(image.data());
    const uint64_t catalog = uint64_t(vh.catalogFile.extents[0].startBlock) * vh.blockSize;
    BTHeaderRec h;
    bt_decode_header(bytes_at(image, catalog + BT_NODE_DESCRIPTOR_SIZE), &h);
    const uint32_t size = h.nodeSize;
    ASSERT_EQ(h.treeDepth, 2u) << "the catalog should be one index node over leaves";
    ASSERT_TRUE(h.attributes & kBTVariableIndexKeysMask);
    // The last leaf has room: records of the leaf before it shift into it
    // (a shift to the right; to the left, the same two leaves and their
    // index node change).
    const uint32_t root = h.rootNode, right = h.lastLeafNode;
    auto at = [&](uint32_t node) { return catalog + uint64_t(node) * size; };
    const Node index = read_node(image, at(root), size);
    const Node bnode = read_node(image, at(right), size);
    const uint32_t left = bt_read_descriptor(bytes_at(image, at(right))).bLink;
    ASSERT_NE(left, 0u);
    const Node a = read_node(image, at(left), size);
    ASSERT_GE(a.records.size(), 4u);
    size_t slot = 0;
    while (slot < index.records.size() &&
           hfs_read_be32(bytes_at(index.records[slot], 0), index.records[slot].size(),
                         index.records[slot].size() - 4) != right)
        slot++;
    ASSERT_LT(slot, index.records.size());

    // The shift: the left leaf's last record moves to the right leaf,
    // whose index key becomes its new first key.
    Node a2 = a, b2 = bnode, index2 = index;
    b2.records.insert(b2.records.begin(), a.records.back());
    a2.records.pop_back();
    size_t used = 14 + 2 * (b2.records.size() + 1);
    for (const std::string &r : b2.records) used += r.size();
    ASSERT_LE(used, size) << "the last leaf has no room: change the file count";
    const std::string &old = index.records[slot];
    index2.records[slot] = key_of(b2.records[0]) + old.substr(old.size() - 4);

    struct Tear {
        const char *what;
        bool left, right, index;
    };
    const Tear tears[] = {
        {"only the left leaf written", true, false, false},
        {"the left leaf and the index written", true, false, true},
        {"only the right leaf written", false, true, false},
        {"the right leaf and the index written", false, true, true},
        {"both leaves written, not the index", true, true, false},
        {"only the index written", false, false, true},
    };
    for (const Tear &t : tears) {
        std::string state = image;
        if (t.left) write_node(&state, at(left), size, a2);
        if (t.right) write_node(&state, at(right), size, b2);
        if (t.index) write_node(&state, at(root), size, index2);
        expect_reported(state, t.what);
    }

    // Written whole, the shift is sound and every file is found by CNID.
    std::string whole = image;
    write_node(&whole, at(left), size, a2);
    write_node(&whole, at(right), size, b2);
    write_node(&whole, at(root), size, index2);
    cache_ref dev = fsu_testing::memory_device(&whole);
    HFSVolume *v = hfs_open(dev, 0, 0, whole.size(), "r");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
    for (uint32_t cnid : files) {
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r");
        EXPECT_NE(f, nullptr) << cnid;
        if (f) hfs_close(f);
    }
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(dev);
}

} // namespace
} // namespace hfs_test
