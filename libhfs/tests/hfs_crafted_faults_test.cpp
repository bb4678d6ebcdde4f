// Faults that the other tests leave out:
//  - overflow records are deleted before their blocks are freed, so that a
//    failure in between never leaves a file owning free blocks;
//  - marking or releasing a run whose conflict lies in a later chunk of
//    the allocation file changes no earlier chunk;
//  - a grown allocation file reads zeros in its new bytes even when the
//    block it takes held other bytes;
//  - a split whose reads fail leaves the disk as it was and the volume
//    consistent.
#include "fault_volume.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/cache.h"
#include "libfsutils/testing/fault_device.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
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

// What the record-deleting action sees when it is called.
struct DeletionWatch {
    static inline uint32_t cnid = 0;
    static inline std::set<uint32_t> records_left; // file blocks of the records still there
    static inline unsigned calls = 0;
    static inline bool fail = false;

    static std::set<uint32_t> records(HFSVolume *v) {
        std::set<uint32_t> starts;
        bt_iterator *it = bti_create(hfs_volume_btree(v, HFS_BTREE_EXTENTS));
        for (int rc = hfs_extent_find_record(v, cnid, HFSDataFork, 0, it); rc == 0;
             rc = hfs_extent_next_record(v, it)) {
            uint32_t kl = 0;
            const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
            HFSPlusExtentKey key;
            if (hfs_decode_extent_key(k, kl, &key)) starts.insert(key.startBlock);
        }
        bti_release(it);
        return starts;
    }
    static int action(HFSVolume *v, const HFSPlusExtentDescriptor *e) {
        calls++;
        records_left = records(v);
        if (fail) return -1;
        return hfs_release(v, e);
    }
};

// Deleting overflow records: each record is gone from the tree before its
// extents are handed to the action that frees them, so a failure of the
// action can only leave blocks that nobody owns, never a file owning free
// blocks.
TEST(RecordDeletion, EachRecordIsGoneBeforeItsBlocksAreFreed) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing action" : "freeing action");
        BuilderOptions o;
        o.size = 8 << 20;
        ImageBuilder b(o);
        // Twenty one-block fragments: eight in the fork data, records at
        // file blocks 8 and 16.
        const uint32_t cnid = b.add_file(ImageBuilder::kRoot, "frag", pattern(20 * 4096, 1),
                                         std::vector<uint32_t>(20, 1));
        const std::string image = build(b);
        FaultVolume m(image, "r+");
        ASSERT_NE(m.volume, nullptr) << last_message();
        HFSVolume *v = m.volume;
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
        ASSERT_NE(f, nullptr);
        DeletionWatch::cnid = cnid;
        ASSERT_EQ(DeletionWatch::records(v), (std::set<uint32_t>{8, 16}));
        const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
        ASSERT_EQ(before.size(), 20u);
        const uint32_t free0 = hfs_free_blocks(v);

        // One record at a time: while the extents of the record at 8 are
        // handed over, that record is gone and the one at 16 is still there.
        DeletionWatch::calls = 0;
        DeletionWatch::fail = fail;
        hfs_error_clear();
        const int rc = hfs_delete_extent_records(f, HFSDataFork, 8, 16, DeletionWatch::action);
        EXPECT_EQ(rc, fail ? -1 : 0);
        EXPECT_EQ(DeletionWatch::calls, 8u);
        EXPECT_EQ(DeletionWatch::records_left, (std::set<uint32_t>{16}));
        EXPECT_EQ(DeletionWatch::records(v), (std::set<uint32_t>{16}));
        EXPECT_EQ(hfs_free_blocks(v), free0 + (fail ? 0 : 8));

        // The file now ends where the deleted record began: either its
        // blocks are free, or (the action failed) allocated with no owner,
        // but never owned by the file and free.
        DeletionWatch::fail = false;
        ASSERT_EQ(hfs_delete_extent_records(f, HFSDataFork, 16, 20, DeletionWatch::action), 0);
        hfs_file_fork(f, HFSDataFork)->totalBlocks = 8;
        hfs_file_fork(f, HFSDataFork)->logicalSize = 8 * 4096;
        hfs_testing::set_file_dirty(f, true);
        hfs_close(f);
        const std::string problems = check_allocation(v);
        EXPECT_EQ(problems.find("owned but free"), std::string::npos) << problems;
        if (fail) {
            for (size_t i = 8; i < 16; i++)
                EXPECT_NE(problems.find("allocated but owned by nobody (cnid 0, block " +
                                        std::to_string(before[i].startBlock) + ")"),
                          std::string::npos)
                    << i << "\n"
                    << problems;
        } else {
            EXPECT_EQ(problems, "");
        }
        hfs_error_clear();
    }
}

// Marking and releasing runs longer than one 512-byte chunk of the
// allocation file (4096 blocks, read from the run's first byte on), whose
// conflict lies in the second chunk: nothing is written in the first chunk
// and the free count stays, so an overlap found late never leaves half a
// run changed.
TEST(AllocationChunks, AConflictInALaterChunkChangesNoEarlierOne) {
    BuilderOptions o;
    o.block_size = 512;
    o.size = 8 << 20; // 16384 blocks: four chunks of bitmap
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "f", pattern(3000, 5));
    const std::string image = build(b);
    FaultVolume m(image, "r+");
    ASSERT_NE(m.volume, nullptr) << last_message();
    HFSVolume *v = m.volume;
    ASSERT_EQ(hfs_total_blocks(v), 16384u);
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    auto bitmap = [&] {
        std::string bytes(2048, '\0');
        EXPECT_EQ(hfs_read(af, HFSDataFork, 0, bytes.data(), bytes.size()), 2048);
        return bytes;
    };
    const HFSPlusExtentDescriptor span{4000, 4400}; // bytes 500 to 1050
    ASSERT_EQ(hfs_extent_is_free(v, &span), 0);
    const uint32_t free0 = hfs_free_blocks(v);

    // Mark: block 8200 (byte 1025, in the second chunk) is taken.
    const HFSPlusExtentDescriptor obstacle{8200, 1};
    ASSERT_EQ(hfs_mark_allocated(v, &obstacle), 0);
    std::string before = bitmap();
    hfs_error_clear();
    EXPECT_EQ(hfs_mark_allocated(v, &span), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_OVERLAPPED_ALLOCATION));
    EXPECT_NE(last_message().find("near block 8200"), std::string::npos) << last_message();
    EXPECT_EQ(bitmap(), before);
    EXPECT_EQ(hfs_free_blocks(v), free0 - 1);
    ASSERT_EQ(hfs_release(v, &obstacle), 0);

    // Release: blocks 4000 to 8199 are allocated, 8200 on are free.
    const HFSPlusExtentDescriptor head{4000, 4200};
    ASSERT_EQ(hfs_mark_allocated(v, &head), 0);
    before = bitmap();
    hfs_error_clear();
    EXPECT_EQ(hfs_release(v, &span), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_OVERLAPPED_ALLOCATION));
    EXPECT_EQ(bitmap(), before);
    EXPECT_EQ(hfs_free_blocks(v), free0 - 4200);
    ASSERT_EQ(hfs_release(v, &head), 0);
    EXPECT_EQ(hfs_free_blocks(v), free0);
    EXPECT_EQ(check_allocation(v), "");
    hfs_error_clear();
}

// The allocation file grown by one block: the block it takes held other
// bytes, and its new bytes read as zeros (all the blocks they describe are
// free).
TEST(AllocationFileGrowth, NewBytesAreZeroWhereverTheBlockWas) {
    BuilderOptions o;
    o.size = 4 << 20;
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "f", pattern(3 * 4096, 2));
    const std::string image = build(b);
    FaultVolume m(image, "r+");
    ASSERT_NE(m.volume, nullptr) << last_message();
    HFSVolume *v = m.volume;
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    const uint32_t bs = hfs_block_size(v);
    const uint32_t blocks0 = hfs_file_fork(af, HFSDataFork)->totalBlocks,
                   num0 = hfs_total_blocks(v);
    ASSERT_EQ(hfs_file_fork(af, HFSDataFork)->logicalSize, uint64_t(blocks0) * bs);
    // The block the allocator hands out next, filled with other bytes.
    HFSPlusExtentDescriptor next{0, 1};
    ASSERT_EQ(hfs_allocate_contiguous(v, &next, false), 0);
    const std::string junk(bs, '\xA5');
    ASSERT_EQ(cache_write(hfs_volume_cache(v),
                          hfs_volume_offset(v) + uint64_t(next.startBlock) * bs, junk.data(), bs),
              0);
    const uint64_t new_size = uint64_t(blocks0 + 1) * bs;
    ASSERT_EQ(hfs_set_fork_size(af, HFSDataFork, new_size, false, true), 0) << last_message();
    const std::vector<HFSPlusExtentDescriptor> list = extents_of(af, HFSDataFork);
    ASSERT_FALSE(list.empty());
    uint32_t last_block = list.back().startBlock + list.back().blockCount - 1;
    EXPECT_EQ(last_block, next.startBlock) << "the growth took another block";
    EXPECT_EQ(hfs_total_blocks(v), uint32_t(new_size * 8));
    EXPECT_GT(hfs_total_blocks(v), num0);
    std::string added(bs, 'x');
    ASSERT_EQ(hfs_read(af, HFSDataFork, int64_t(uint64_t(blocks0) * bs), added.data(), bs),
              int64_t(bs));
    EXPECT_EQ(added, std::string(bs, '\0'));
    // Leave the image as built: the volume would now be larger than it.
    hfs_testing::set_writable(v, false);
    hfs_error_clear();
}

// A split whose reads fail, one read at a time wherever it reads: each
// failure pushes an error, raises no callback and leaves the disk as it was
// (but for the volume header's mount fields) and the volume consistent;
// the run that reads everything splits.
struct Change {
    int kind;
    uint32_t file_block;
};
void on_update(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor, HFSPlusExtentDescriptor,
               uint32_t, int, uint32_t file_block, void *context) {
    static_cast<std::vector<Change> *>(context)->push_back({kind, file_block});
}

TEST(SplitReadFaults, EveryFailedReadLeavesTheDiskAsItWas) {
    BuilderOptions o;
    o.block_size = 512;
    o.size = 2 << 20;
    o.extents_node_size = 512;
    ImageBuilder b(o);
    // Eight extents in the fork data and two overflow records after them;
    // a cut inside the eighth rewrites both records.
    const std::vector<uint32_t> fragments{2, 3, 2, 3, 2, 3, 2, 5, 1, 2, 3,
                                          4, 1, 2, 3, 4, 1, 2, 3, 4, 6, 6};
    uint32_t blocks = 0;
    for (uint32_t n : fragments) blocks += n;
    const std::string data = pattern(size_t(blocks) * 512 - 7, 3);
    const uint32_t cnid = b.add_file(ImageBuilder::kRoot, "file", data, fragments);
    const std::string other = pattern(5000, 4);
    const uint32_t other_cnid = b.add_file(ImageBuilder::kRoot, "other", other, {3, 4, 3});
    for (int i = 0; i < 40; i++) b.add_file(ImageBuilder::kRoot, "pad " + std::to_string(i), "p");
    const std::string base = build(b);
    const uint64_t size = base.size();
    auto same_but_header = [&](const std::string &medium) {
        for (uint64_t i = 0; i < size; i++) {
            const bool header = (i >= 1024 && i < 1536) || (i >= size - 1024 && i < size - 512);
            if (!header && medium[i] != base[i]) return false;
        }
        return true;
    };
    const uint32_t cut = 19;
    std::set<uint32_t> codes;
    auto attempt = [&](int64_t fail_unit, std::vector<uint64_t> *units) {
        FaultVolume m(base, "r+");
        EXPECT_NE(m.volume, nullptr) << last_message();
        if (!m.volume) return 0;
        HFSVolume *v = m.volume;
        std::vector<Change> changes;
        hfs_set_extent_update_callback(v, on_update, &changes);
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
        EXPECT_NE(f, nullptr);
        if (!f) return 0;
        const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
        // Cold caches: the split has to read what it needs.
        bt_invalidate_buffers(hfs_volume_btree(v, HFS_BTREE_EXTENTS));
        bt_invalidate_buffers(hfs_volume_btree(v, HFS_BTREE_CATALOG));
        cache_invalidate(hfs_volume_cache(v));
        size_t mark = 0;
        {
            std::lock_guard<std::mutex> lock(m.medium.mutex);
            mark = m.medium.log.size();
            if (fail_unit >= 0) m.medium.read_faults[uint64_t(fail_unit)] = -1;
        }
        hfs_error_clear();
        const int rc = hfs_split_extent(f, HFSDataFork, cut, nullptr);
        {
            std::lock_guard<std::mutex> lock(m.medium.mutex);
            m.medium.read_faults.clear();
            for (size_t i = mark; units && i < m.medium.log.size(); i++) {
                const fault_device::op &o = m.medium.log[i];
                if (o.kind != 'r' || !o.length) continue;
                for (uint64_t u = o.offset / 512; u <= (o.offset + o.length - 1) / 512; u++)
                    units->push_back(u);
            }
        }
        EXPECT_FALSE(hfs_in_transaction(v));
        if (rc < 0) {
            EXPECT_NE(hfs_error_first_code(), 0u) << "failing unit " << fail_unit;
            codes.insert(hfs_error_first_code());
            EXPECT_TRUE(changes.empty()) << "failing unit " << fail_unit;
            // A node whose read failed stays failed in the tree's buffers
            // until they are dropped.
            bt_invalidate_buffers(hfs_volume_btree(v, HFS_BTREE_EXTENTS));
            cache_invalidate(hfs_volume_cache(v));
            const std::vector<HFSPlusExtentDescriptor> now = extents_of(f, HFSDataFork);
            EXPECT_EQ(now.size(), before.size()) << "failing unit " << fail_unit;
        } else {
            EXPECT_EQ(changes.size(), 1u);
            EXPECT_EQ(extents_of(f, HFSDataFork).size(), before.size() + 1);
        }
        hfs_close(f);
        EXPECT_EQ(m.close(), 0) << "failing unit " << fail_unit << ": " << last_message();
        if (rc < 0) {
            EXPECT_TRUE(same_but_header(m.bytes())) << "failing unit " << fail_unit;
        } else {
            EXPECT_FALSE(same_but_header(m.bytes()));
        }
        // Whatever happened, the volume reads back whole and consistent.
        const std::string after = m.bytes();
        FaultVolume r(after, "r");
        EXPECT_NE(r.volume, nullptr);
        if (r.volume) {
            EXPECT_EQ(read_data(r.volume, cnid), data) << "failing unit " << fail_unit;
            EXPECT_EQ(read_data(r.volume, other_cnid), other) << "failing unit " << fail_unit;
            EXPECT_EQ(hfs_check_volume(r.volume, 0, 0), 0) << "failing unit " << fail_unit;
            EXPECT_EQ(check_allocation(r.volume), "") << "failing unit " << fail_unit;
            HFSFile *g = hfs_open_with_cnid(r.volume, cnid, "r");
            EXPECT_NE(g, nullptr);
            if (g) {
                EXPECT_EQ(extents_of(g, HFSDataFork).size(), fragments.size() + (rc < 0 ? 0 : 1));
                hfs_close(g);
            }
        }
        hfs_error_clear();
        return rc;
    };
    std::vector<uint64_t> units;
    ASSERT_EQ(attempt(-1, &units), 0);
    ASSERT_FALSE(units.empty()) << "the split read nothing";
    unsigned failed = 0;
    for (uint64_t u : std::set<uint64_t>(units.begin(), units.end()))
        failed += attempt(int64_t(u), nullptr) < 0;
    EXPECT_GT(failed, 0u);
    std::string seen;
    for (uint32_t c : codes) seen += " " + std::to_string(c);
    RecordProperty("error codes", seen);
}

} // namespace
} // namespace hfs_test
