// Failures under the B-tree engine reach the caller as failures:
//  - an iterator that cannot be made after a failed read or write (tree
//    error 1 or 2, which the error stack does not record again) fails the
//    consistency check, the used-block map and the extent lookups;
//  - a hot-files header that cannot be read fails the record deletion;
//  - a writable open whose header does not reach the disk answers null.
#include "fault_volume.h"
#include "fixture_support.h"
#include "hot_files_tree.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libfsutils/testing/fault_device.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_hotfiles.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

std::string build(ImageBuilder &b) {
    TempDir dir;
    std::string error, bytes;
    EXPECT_TRUE(b.write(dir.path() + "/v.img", &error)) << error;
    EXPECT_TRUE(read_file(dir.path() + "/v.img", &bytes));
    return bytes;
}

bool stack_holds(uint32_t code) {
    for (unsigned i = 0; i < HFS_ERROR_STACK_DEPTH; i++) {
        const hfs_error *e = hfs_error_entry(i);
        if (!e) return false;
        if (e->code == code) return true;
    }
    return false;
}

// Allocations of a tree's host that are refused once `granted` more have
// been made, after the tree was left with a failed read: the state in which
// an iterator cannot be made and its error is not recorded again.
class RefusedAllocations {
  public:
    RefusedAllocations(bt_tree *tree, int granted)
        : tree_(tree), saved_(bt_host_callbacks(tree)), host_(*bt_host_callbacks(tree)) {
        left_ = granted;
        refused_ = 0;
        host_.alloc = alloc;
        bt_set_host_callbacks(tree_, &host_);
        bt_set_error(tree_, BT_ERR_READ);
    }
    ~RefusedAllocations() {
        bt_set_host_callbacks(tree_, saved_);
        bt_set_error(tree_, 0);
    }
    RefusedAllocations(const RefusedAllocations &) = delete;
    RefusedAllocations &operator=(const RefusedAllocations &) = delete;
    static unsigned refused() { return refused_; }

  private:
    static void *alloc(uint64_t size) {
        if (left_ == 0) {
            refused_++;
            return nullptr;
        }
        left_--;
        return std::malloc(size);
    }
    static inline int left_ = 0;
    static inline unsigned refused_ = 0;
    bt_tree *tree_;
    const bt_callbacks *saved_;
    bt_callbacks host_;
};

// A volume with a file of twenty one-block fragments (overflow records at
// file blocks 8 and 16) and an attribute.
struct FragmentedImage {
    std::string bytes;
    uint32_t cnid = 0;
    FragmentedImage() {
        BuilderOptions o;
        o.size = 8 << 20;
        ImageBuilder b(o);
        cnid = b.add_file(ImageBuilder::kRoot, "frag", pattern(20 * 4096, 3),
                          std::vector<uint32_t>(20, 1));
        b.add_attribute(cnid, "user.note", "value");
        bytes = build(b);
    }
};

TEST(FailurePaths, CheckFailsWhenAnIteratorCannotBeMade) {
    const FragmentedImage image;
    const struct {
        unsigned tree;
        const char *name;
    } trees[] = {{HFS_BTREE_EXTENTS, "extents"},
                 {HFS_BTREE_CATALOG, "catalog"},
                 {HFS_BTREE_ATTRIBUTES, "attributes"}};
    for (const auto &t : trees) {
        unsigned refusing_runs = 0;
        // Refuse from the first allocation on, then from later ones, so that
        // each place that makes an iterator on this tree is reached.
        for (int granted = 0; granted < 6; granted++) {
            for (bool used_map : {false, true}) {
                SCOPED_TRACE(std::string(t.name) + " granted " + std::to_string(granted) +
                             (used_map ? " used map" : " check"));
                FaultVolume m(image.bytes, "r");
                ASSERT_NE(m.volume, nullptr) << last_message();
                HFSVolume *v = m.volume;
                ASSERT_NE(hfs_volume_btree(v, t.tree), nullptr);
                int rc;
                {
                    RefusedAllocations refuse(hfs_volume_btree(v, t.tree), granted);
                    if (used_map) {
                        std::vector<uint8_t> bits((hfs_total_blocks(v) + 7) / 8);
                        rc = hfs_build_used_bitmap(v, bits.data());
                    } else {
                        rc = hfs_check_volume(v, 0, 0);
                    }
                    if (RefusedAllocations::refused() == 0) {
                        EXPECT_EQ(rc, 0) << last_message();
                        continue;
                    }
                }
                refusing_runs++;
                EXPECT_EQ(rc, -1);
            }
        }
        EXPECT_GT(refusing_runs, 0u) << t.name;
    }
}

TEST(FailurePaths, ExtentLookupsFailWhenAnIteratorCannotBeMade) {
    const FragmentedImage image;
    FaultVolume m(image.bytes, "r");
    ASSERT_NE(m.volume, nullptr) << last_message();
    HFSFile *f = hfs_open_with_cnid(m.volume, image.cnid, "r");
    ASSERT_NE(f, nullptr) << last_message();
    {
        RefusedAllocations refuse(hfs_volume_btree(m.volume, HFS_BTREE_EXTENTS), 0);
        HFSPlusExtentDescriptor extents[32];
        uint32_t count = 32;
        EXPECT_EQ(hfs_extents(f, HFSDataFork, extents, &count), -1);
        HFSPlusExtentDescriptor e{};
        uint32_t offset = 0;
        EXPECT_EQ(hfs_extent_for_block(f, HFSDataFork, 12, &e, &offset), -1);
        // Blocks of the fork data need no iterator.
        EXPECT_EQ(hfs_extent_for_block(f, HFSDataFork, 3, &e, &offset), 0);
        EXPECT_GT(RefusedAllocations::refused(), 0u);
    }
    // With the tree's host restored the same lookups succeed.
    uint32_t count = 0;
    EXPECT_EQ(hfs_extents(f, HFSDataFork, nullptr, &count), 0);
    EXPECT_EQ(count, 20u);
    hfs_close(f);
}

TEST(FailurePaths, HotFileDeletionFailsWhenTheTreeHeaderCannotBeRead) {
    ImageBuilder b(BuilderOptions{});
    const std::string tree = hfs_test::hot_files_tree({{100, false, 50}});
    ASSERT_FALSE(tree.empty());
    b.add_file(ImageBuilder::kRoot, ".hotfiles.btree", tree);
    const std::string image = build(b);
    FaultVolume m(image, "r+");
    ASSERT_NE(m.volume, nullptr) << last_message();
    bt_tree *hot = hfs_volume_btree(m.volume, HFS_BTREE_HOT_FILES);
    ASSERT_NE(hot, nullptr);

    uint32_t temperature = 0;
    ASSERT_EQ(hfs_hotfile_get_temperature(m.volume, 100, false, &temperature), 0);
    EXPECT_EQ(temperature, 50u);

    // The header node must be read again, and every read fails.
    bt_invalidate_buffers(hot);
    cache_invalidate(hfs_volume_cache(m.volume));
    m.fail_reads_from(0);
    hfs_error_clear();
    EXPECT_EQ(hfs_hotfile_delete(m.volume, 100, false), -1);
    // It stopped at the header: no record was looked for.
    EXPECT_FALSE(stack_holds(HFS_ERR_HOT_FILE_NOT_FOUND));
    EXPECT_EQ(bt_error(hot), uint32_t(BT_ERR_READ));
}

TEST(FailurePaths, WritableOpenFailsWhenItsHeaderDoesNotReachTheDisk) {
    ImageBuilder b(BuilderOptions{});
    b.add_file(ImageBuilder::kRoot, "a", pattern(5000, 1));
    const std::string image = build(b);
    const uint64_t size = image.size();
    const struct {
        const char *name;
        bool read_fault; // else a write fault
        uint64_t unit;   // the faulty unit
    } cases[] = {
        {"alternate header unreadable", true, size / fault_device::unit - 1},
        {"header unwritable", false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FaultVolume m(image, nullptr);
        {
            std::lock_guard<std::mutex> lock(m.medium.mutex);
            (c.read_fault ? m.medium.read_faults : m.medium.write_faults)[c.unit] = -1;
        }
        hfs_error_clear();
        EXPECT_EQ(m.open("r+"), nullptr);
        // The header write or the flush after it fails, whichever meets the
        // fault first (the chunk cache's writer thread may get there first).
        EXPECT_TRUE(stack_holds(HFS_ERR_CACHE_FLUSH) || stack_holds(HFS_ERR_WRITE_VOLUME_HEADER))
            << last_message();
        // The device is usable again once the fault is gone.
        m.clear_faults();
        ASSERT_NE(m.open("r"), nullptr) << last_message();
        EXPECT_EQ(hfs_check_volume(m.volume, 0, 0), 0) << last_message();
    }
}

} // namespace
} // namespace hfs_test
