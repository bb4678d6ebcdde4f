// Extent records: appending (lengthening or a new slot, in the fork data and
// in overflow records), deleting overflow records, and the callbacks.
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace hfs_test {
namespace {

// Tests run on a small image whose "frag" file spills its extents out of the fork data into an
// overflow record. The fixture builds and opens the volume, then registers a callback that logs
// each extent change in a vector, so a test can compare the library's reports with the fork's
// totals and the free block count. One test grows that fork, has two appends refused and then
// deletes the overflow records; the other points the CNID counter at used numbers. Both end with
// an allocation check, so blocks and extent lists must agree by then.
struct Event {
    int kind;
    // For kind 1, `a` is the extent as it is now and `b` as it was before: lengthening three
    // blocks by one gives counts 4 and 3.
    HFSPlusExtentDescriptor a, b;
    uint32_t file_block;
};

// `context` is the fixture's `events_` vector, handed over at registration, so it must outlive the
// open volume.
void on_update(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor a, HFSPlusExtentDescriptor b,
               uint32_t, int, uint32_t file_block, void *context) {
    static_cast<std::vector<Event> *>(context)->push_back({kind, a, b, file_block});
}

class ExtentRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        BuilderOptions o;
        o.size = 8 << 20;
        ImageBuilder b(o);
        // Twelve one-block fragments: eight in the record, four overflowing.
        frag_ = b.add_file(ImageBuilder::kRoot, "frag", std::string(12 * 4096, 'f'),
                           std::vector<uint32_t>(12, 1));
        // A second occupied CNID, which the counter test below must see skipped.
        taken_ = b.add_file(ImageBuilder::kRoot, "taken", "t");
        path_ = dir_.path() + "/v.img";
        std::string error;
        ASSERT_TRUE(b.write(path_, &error)) << error;
        fd_ = jt_fd_open(nullptr, path_.c_str(), O_RDWR);
        struct stat st {};
        stat(path_.c_str(), &st);
        v_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), "r+");
        ASSERT_NE(v_, nullptr);
        hfs_set_extent_update_callback(v_, on_update, &events_);
    }
    void TearDown() override {
        // `v_` is still null if SetUp stopped at an assertion, since TearDown runs even then. The
        // volume is closed before the descriptor it was opened on is released.
        if (v_) {
            EXPECT_EQ(hfs_fs_close(v_), 0);
        }
        cache_release(fd_);
        hfs_error_clear();
    }

    TempDir dir_;
    std::string path_;
    cache_ref fd_ = nullptr;
    HFSVolume *v_ = nullptr;
    uint32_t frag_ = 0, taken_ = 0;
    std::vector<Event> events_;
};

TEST_F(ExtentRecords, AppendLengthensOrAddsAndDeleteFreesAfterTheRecordIsGone) {
    HFSFile *f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    uint32_t n = 0;
    // With a null array the call only reports the count, which sizes the vector for the second
    // call.
    ASSERT_EQ(hfs_extents(f, HFSDataFork, nullptr, &n), 0);
    ASSERT_EQ(n, 12u);
    std::vector<HFSPlusExtentDescriptor> e(n);
    ASSERT_EQ(hfs_extents(f, HFSDataFork, e.data(), &n), 0);
    // A far run takes a new slot of the overflow record; the block right
    // after it then lengthens it.
    HFSPlusExtentDescriptor far{0, 3};
    ASSERT_EQ(hfs_allocate_extent(v_, &far), 0);
    ASSERT_EQ(hfs_add_extent(f, HFSDataFork, &far, false), 0);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, 0);
    // The twelve one-block fragments fill file blocks 0 to 11, so the new run starts at 12.
    EXPECT_EQ(events_[0].file_block, 12u);
    // Lengthening needs exactly the block behind `far`, so it is checked and marked by hand
    // instead of asking the allocator, which could pick another.
    HFSPlusExtentDescriptor next{far.startBlock + 3, 1};
    ASSERT_EQ(hfs_extent_is_free(v_, &next), 0);
    ASSERT_EQ(hfs_mark_allocated(v_, &next), 0);
    ASSERT_EQ(hfs_add_extent(f, HFSDataFork, &next, false), 0);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].kind, 1);
    EXPECT_EQ(events_[1].a.blockCount, 4u);
    EXPECT_EQ(events_[1].b.blockCount, 3u);
    // Still 12, because the report gives the start of the lengthened extent and not the file block
    // just added.
    EXPECT_EQ(events_[1].file_block, 12u);
    // 12 original blocks, 3 from the far run and 1 from the lengthening.
    EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->totalBlocks, 16u);
    // Only the fork data: a full record is refused quietly.
    hfs_error_clear();
    HFSPlusExtentDescriptor more{0, 1};
    EXPECT_EQ(hfs_add_extent(f, HFSDataFork, &more, true), -1);
    EXPECT_EQ(hfs_error_code(), 0u);
    // Runs outside the volume are refused.
    HFSPlusExtentDescriptor outside{hfs_total_blocks(v_) - 1, 2};
    EXPECT_EQ(hfs_add_extent(f, HFSDataFork, &outside, false), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_OVERLAPPED_ALLOCATION));
    EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->totalBlocks, 16u);
    // Writing all 16 blocks also covers the four just added.
    std::string data(16 * 4096, 'g');
    ASSERT_EQ(hfs_write(f, HFSDataFork, 0, data.data(), data.size()), int64_t(data.size()));
    hfs_close(f);
    EXPECT_EQ(check_allocation(v_), "");

    // Delete every overflow record: their blocks come free, reported as
    // kind 1 with a zero-length "now".
    f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    const uint32_t free0 = hfs_free_blocks(v_);
    events_.clear();
    // The first eight one-block extents sit in the fork data, so the overflow record is keyed by
    // file block 8; 16 is the end of the fork.
    ASSERT_EQ(hfs_delete_extent_records(f, HFSDataFork, 8, 16, hfs_release), 0) << hfs_error_code();
    EXPECT_EQ(hfs_free_blocks(v_), free0 + 8);
    // Four original one-block extents plus the lengthened one of four blocks: five reports, eight
    // blocks freed.
    ASSERT_EQ(events_.size(), 5u);
    for (const Event &ev : events_) {
        EXPECT_EQ(ev.kind, 1);
        EXPECT_EQ(ev.a.blockCount, 0u);
    }
    bt_iterator *it = bti_create(hfs_volume_btree(v_, HFS_BTREE_EXTENTS));
    // Searching from file block 0 would find any overflow record of this fork, so a failure means
    // none remain.
    EXPECT_EQ(hfs_extent_find_record(v_, frag_, HFSDataFork, 0, it), -1);
    bti_release(it);
    // A record that is not there.
    hfs_error_clear();
    EXPECT_EQ(hfs_delete_extent_records(f, HFSDataFork, 8, 9, hfs_release), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_EXTENT_RECORD_NOT_FOUND));
    // The deletion took away file blocks 8 to 15, so the test cuts the fork's totals to the eight
    // extents left in the fork data and marks the file dirty before closing it.
    hfs_file_fork(f, HFSDataFork)->totalBlocks = 8;
    hfs_file_fork(f, HFSDataFork)->logicalSize = 8 * 4096;
    hfs_testing::set_file_dirty(f, true);
    hfs_close(f);
    EXPECT_EQ(check_allocation(v_), "");
}

// After the CNID counter wrapped, a new folder or file skips taken CNIDs.
TEST_F(ExtentRecords, NewItemsSkipTakenCnids) {
    // Setting the counter onto a used CNID stands for a wrap without creating billions of items.
    hfs_testing::mutable_info(v_).nextCatalogID = frag_;
    uint32_t folder = 0, file = 0;
    ASSERT_EQ(hfs_mkdir(v_, kHFSRootFolderID, "after wrap", &folder), 0);
    EXPECT_NE(folder, frag_);
    EXPECT_NE(folder, taken_);
    // The counter is moved again so that file creation meets a used CNID too, not just folder
    // creation.
    hfs_testing::mutable_info(v_).nextCatalogID = taken_;
    ASSERT_EQ(hfs_create_file(v_, folder, "file", 0, 0, 0, &file), 0);
    EXPECT_NE(file, taken_);
    EXPECT_NE(file, folder);
    char path[64];
    ASSERT_EQ(hfs_get_filesystem_path(v_, file, path, sizeof path), 0);
    EXPECT_STREQ(path, "/after wrap/file");
    // The older file must still resolve to its own path, which shows that its CNID was not reused.
    ASSERT_EQ(hfs_get_filesystem_path(v_, taken_, path, sizeof path), 0);
    EXPECT_STREQ(path, "/taken");
    EXPECT_EQ(check_allocation(v_), "");
}

} // namespace
} // namespace hfs_test
