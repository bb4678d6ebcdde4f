// Allocation: bit updates with their range and overlap checks, the free
// count, the callbacks, and the contiguous allocator's search order.
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace hfs_test {
namespace {

// A builder image opened writable.
struct WritableImage {
    TempDir dir;
    std::string path;
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    std::string error;

    explicit WritableImage(ImageBuilder &builder) {
        path = dir.path() + "/volume.img";
        if (!builder.write(path, &error)) return;
        open("r+");
    }
    void open(const char *mode) {
        int flags = mode[0] == 'r' && !mode[1] ? O_RDONLY : O_RDWR;
        fd = jt_fd_open(nullptr, path.c_str(), flags);
        struct stat st {};
        stat(path.c_str(), &st);
        volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    }
    int close() {
        int rc = volume ? hfs_fs_close(volume) : 0;
        volume = nullptr;
        cache_release(fd);
        fd = nullptr;
        return rc;
    }
    ~WritableImage() { close(); }
};

std::string bitmap_bytes(HFSVolume *v) {
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    std::string bytes(hfs_file_fork(af, HFSDataFork)->logicalSize, '\0');
    EXPECT_EQ(hfs_read(af, HFSDataFork, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));
    return bytes;
}

struct Change {
    bool allocate;
    uint32_t start, count;
    bool locked;
};

struct Recorder {
    HFSVolume *volume;
    std::vector<Change> changes;
};

void record(void *context, uint32_t start, uint32_t count, bool allocate) {
    auto *r = static_cast<Recorder *>(context);
    bool locked = hfs_testing::holds_volume_lock(r->volume);
    r->changes.push_back({allocate, start, count, locked});
}
void on_allocate(void *c, uint32_t s, uint32_t n) {
    record(c, s, n, true);
}
void on_release(void *c, uint32_t s, uint32_t n) {
    record(c, s, n, false);
}

// 1024 blocks of 4 KiB and a file "a" in three one-block fragments.
ImageBuilder small_builder(uint32_t *cnid = nullptr) {
    BuilderOptions o;
    o.block_size = 4096;
    o.size = 4 << 20;
    ImageBuilder b(o);
    uint32_t a = b.add_file(ImageBuilder::kRoot, "a", std::string(3 * 4096, 'a'), {1, 1, 1});
    if (cnid) *cnid = a;
    return b;
}

TEST(Allocation, MarkAndReleaseCheckRangeAndBitsBeforeChangingAnything) {
    uint32_t cnid = 0;
    ImageBuilder b = small_builder(&cnid);
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    const uint32_t num = hfs_total_blocks(v);
    // "a" holds a0, a0 + 2 and a0 + 4; a0 + 1 and a0 + 3 are free. An
    // overlap names the block of the run's first byte, or the first block
    // of a later byte.
    const uint32_t a0 = b.extents(cnid)[0].start;
    ASSERT_EQ(b.extents(cnid)[1].start, a0 + 2);
    auto named = [](uint32_t first, uint32_t bad) { return first / 8 == bad / 8 ? first : bad; };
    struct Case {
        const char *what;
        bool mark;
        HFSPlusExtentDescriptor run;
        uint32_t named_block; // the block error 119 names
    } cases[] = {
        {"mark past the end", true, {num - 1, 2}, num},
        {"mark from past the end", true, {num, 1}, num},
        {"mark over an allocated block", true, {a0 + 1, 10}, named(a0 + 1, a0 + 2)},
        {"release past the end", false, {num - 1, 2}, num},
        {"release a free run", false, {num / 2, 16}, num / 2},
        {"release a run half free", false, {a0, 2}, named(a0, a0 + 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HFSPlusExtentDescriptor probe{num / 2, 1};
        ASSERT_EQ(hfs_allocate_contiguous(v, &probe, false), 0); // builds the free map
        ASSERT_TRUE(hfs_testing::alloc_map_built(v));
        const std::string before = bitmap_bytes(v);
        const uint32_t free_before = hfs_free_blocks(v);
        hfs_error_clear();
        int rc = c.mark ? hfs_mark_allocated(v, &c.run) : hfs_release(v, &c.run);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_OVERLAPPED_ALLOCATION));
        EXPECT_NE(last_message().find("near block " + std::to_string(c.named_block)),
                  std::string::npos)
            << last_message();
        EXPECT_EQ(bitmap_bytes(v), before);
        EXPECT_EQ(hfs_free_blocks(v), free_before);
        if (c.run.startBlock < num && c.run.blockCount <= num - c.run.startBlock) {
            EXPECT_FALSE(hfs_testing::alloc_map_built(v)); // dropped after a failed update
        }
    }
    hfs_error_clear();
    HFSPlusExtentDescriptor mid{a0, 1};
    EXPECT_EQ(hfs_extent_is_free(v, &mid), -1);
    EXPECT_EQ(hfs_error_code(), 0u); // no entry
    EXPECT_EQ(check_allocation(v), "");
}

// A fork that grows into a run it cannot mark (the allocator's map is stale:
// another writer took the run on disk) keeps its extents: the file never
// owns blocks the bitmap calls free.
TEST(Allocation, GrowthWhoseMarkFailsLeavesTheFileAsItWas) {
    uint32_t cnid = 0;
    ImageBuilder b = small_builder(&cnid);
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
    ASSERT_NE(f, nullptr) << last_message();
    const HFSPlusForkData fork = *hfs_file_fork(f, HFSDataFork);
    // The run the allocator will hand out next, taken behind its back.
    HFSPlusExtentDescriptor next{0, 4};
    ASSERT_EQ(hfs_allocate_contiguous(v, &next, true), 0);
    ASSERT_EQ(next.blockCount, 4u);
    std::string bitmap = bitmap_bytes(v);
    for (uint32_t blk = next.startBlock; blk < next.startBlock + 4; blk++)
        bitmap[blk / 8] = char(uint8_t(bitmap[blk / 8]) | (0x80 >> (blk % 8)));
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    ASSERT_EQ(hfs_write(af, HFSDataFork, 0, bitmap.data(), bitmap.size()), int64_t(bitmap.size()));
    const uint32_t free_before = hfs_free_blocks(v);
    hfs_error_clear();
    EXPECT_EQ(hfs_set_fork_size(f, HFSDataFork, fork.logicalSize + 4 * 4096, false, false), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_OVERLAPPED_ALLOCATION)) << last_message();
    EXPECT_EQ(std::memcmp(hfs_file_fork(f, HFSDataFork), &fork, sizeof fork), 0);
    EXPECT_EQ(hfs_free_blocks(v), free_before);
    EXPECT_EQ(bitmap_bytes(v), bitmap);
    hfs_close(f);
    // Only the run set behind the allocator's back is owned by nobody.
    const std::string problems = check_allocation(v);
    EXPECT_NE(problems.find("allocated but owned by nobody (cnid 0, block " +
                            std::to_string(next.startBlock) + ")"),
              std::string::npos)
        << problems;
    EXPECT_EQ(problems.find("owned but free"), std::string::npos) << problems;
}
TEST(Allocation, CallbacksReportEveryChangeWithTheLockHeld) {
    ImageBuilder b = small_builder();
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    Recorder rec{v, {}};
    hfs_set_allocate_callback(v, on_allocate);
    hfs_set_release_callback(v, on_release);
    hfs_set_alloc_callback_context(v, &rec);
    const uint32_t free0 = hfs_free_blocks(v);
    HFSPlusExtentDescriptor e{0, 5};
    ASSERT_EQ(hfs_allocate_extent(v, &e), 0) << last_message();
    EXPECT_EQ(hfs_free_blocks(v), free0 - 5);
    HFSPlusExtentDescriptor free_run = e;
    EXPECT_EQ(hfs_extent_is_free(v, &free_run), -1);
    ASSERT_EQ(hfs_release(v, &e), 0);
    // Busy until the durable flush: counted free, not yet handed out.
    EXPECT_EQ(hfs_free_blocks(v), free0);
    EXPECT_EQ(hfs_extent_is_free(v, &free_run), -1);
    EXPECT_EQ(rec.changes.size(), 1u);
    ASSERT_EQ(hfs_fs_sync(v), 0) << last_message();
    EXPECT_EQ(hfs_extent_is_free(v, &free_run), 0);
    EXPECT_EQ(hfs_free_blocks(v), free0);
    // A file grown by writes: every run it takes is reported.
    HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, "a", "r+");
    ASSERT_NE(f, nullptr);
    std::string more(5 * 4096, 'm');
    ASSERT_EQ(hfs_write(f, HFSDataFork, 3 * 4096, more.data(), more.size()), int64_t(more.size()))
        << last_message();
    ASSERT_EQ(hfs_set_fork_size(f, HFSDataFork, 4096, false, false), 0) << last_message();
    hfs_close(f);
    ASSERT_EQ(hfs_fs_sync(v), 0) << last_message();
    ASSERT_GE(rec.changes.size(), 4u);
    uint64_t allocated = 0, released = 0;
    for (const Change &c : rec.changes) {
        EXPECT_TRUE(c.locked);
        (c.allocate ? allocated : released) += c.count;
    }
    EXPECT_EQ(allocated, 5u + 5u);
    EXPECT_EQ(released, 5u + 7u);
    EXPECT_EQ(rec.changes[0].start, e.startBlock);
    EXPECT_EQ(check_allocation(v), "");
}

// Blocks released since the last durable flush stay busy: counted free,
// their bits set, never handed out, the release callback told only at the
// flush. A busy run asked for by name makes the flush happen first (inside
// a transaction it is taken back), a second release of it is an overlap, a
// rollback restores the busy set, and a contiguous allocation that finds
// nothing tries once more after a flush.
TEST(Allocation, ReleasedBlocksStayBusyUntilTheDurableFlush) {
    ImageBuilder b = small_builder();
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    Recorder rec{v, {}};
    hfs_set_release_callback(v, on_release);
    hfs_set_alloc_callback_context(v, &rec);
    const uint32_t free0 = hfs_free_blocks(v);
    HFSPlusExtentDescriptor e{0, 8};
    ASSERT_EQ(hfs_allocate_extent(v, &e), 0) << last_message();
    const std::string bits_used = bitmap_bytes(v);
    EXPECT_EQ(hfs_busy_block_count(v), 0u);
    ASSERT_EQ(hfs_release(v, &e), 0);
    EXPECT_EQ(hfs_busy_block_count(v), 8u);
    EXPECT_EQ(hfs_free_blocks(v), free0);
    EXPECT_EQ(bitmap_bytes(v), bits_used);
    EXPECT_TRUE(rec.changes.empty());
    // Not handed out: the next run lies elsewhere.
    HFSPlusExtentDescriptor next{0, 8};
    ASSERT_EQ(hfs_allocate_contiguous(v, &next, false), 0);
    EXPECT_NE(next.startBlock, e.startBlock);
    // A second release of a busy block is an overlap.
    hfs_error_clear();
    HFSPlusExtentDescriptor part{e.startBlock + 2, 1};
    EXPECT_EQ(hfs_release(v, &part), -1);
    EXPECT_EQ(hfs_error_code(), 119u);
    EXPECT_EQ(hfs_free_blocks(v), free0);

    // Inside a transaction a busy run is taken back; a rollback restores
    // the busy set.
    hfs_begin_transaction(v);
    EXPECT_EQ(hfs_fs_sync(v), -1); // refused inside a transaction
    HFSPlusExtentDescriptor head{e.startBlock, 4};
    ASSERT_EQ(hfs_mark_allocated(v, &head), 0) << last_message();
    EXPECT_EQ(hfs_free_blocks(v), free0 - 4);
    hfs_rollback_transaction(v);
    EXPECT_EQ(hfs_free_blocks(v), free0);
    hfs_begin_transaction(v);
    ASSERT_EQ(hfs_mark_allocated(v, &head), 0) << last_message();
    ASSERT_EQ(hfs_commit_transaction(v), 0);
    EXPECT_TRUE(rec.changes.empty());
    // Outside one, asking for busy blocks by name flushes first: the rest
    // of the run comes free (and is told), then the block is taken.
    HFSPlusExtentDescriptor one{e.startBlock + 5, 1};
    ASSERT_EQ(hfs_mark_allocated(v, &one), 0) << last_message();
    ASSERT_EQ(rec.changes.size(), 1u);
    EXPECT_EQ(hfs_busy_block_count(v), 0u);
    EXPECT_EQ(rec.changes[0].start, e.startBlock + 4);
    EXPECT_EQ(rec.changes[0].count, 4u);
    EXPECT_EQ(hfs_free_blocks(v), free0 - 5);
    ASSERT_EQ(hfs_release(v, &head), 0);
    ASSERT_EQ(hfs_release(v, &one), 0);
    EXPECT_EQ(check_allocation(v), "");

    // A volume whose free space is all busy: the allocation flushes and
    // finds it.
    std::vector<HFSPlusExtentDescriptor> taken;
    while (hfs_free_blocks(v) > 0) {
        HFSPlusExtentDescriptor r{0, hfs_free_blocks(v)};
        ASSERT_EQ(hfs_allocate_contiguous(v, &r, true), 0) << last_message();
        ASSERT_EQ(hfs_mark_allocated(v, &r), 0) << last_message();
        taken.push_back(r);
    }
    ASSERT_EQ(hfs_release(v, &taken[0]), 0);
    HFSPlusExtentDescriptor again{0, taken[0].blockCount};
    ASSERT_EQ(hfs_allocate_contiguous(v, &again, false), 0) << last_message();
    EXPECT_EQ(again.startBlock, taken[0].startBlock);
    // The first run was released above (and is free again: the allocation
    // only found it); releasing it twice would fail.
    for (size_t i = 1; i < taken.size(); i++) EXPECT_EQ(hfs_release(v, &taken[i]), 0);
    EXPECT_EQ(check_allocation(v), "");
}

TEST(Allocation, ContiguousSearchHonoursZoneLimitAndRovingStart) {
    BuilderOptions o;
    o.block_size = 512;
    o.size = uint64_t(1) << 27; // 262144 blocks: eight scan stretches
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "f", "x");
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    // Roving start: the first search loads only the stretch holding it.
    hfs_testing::mutable_info(v).nextAllocation = 100000;
    HFSPlusExtentDescriptor e{0, 10};
    ASSERT_EQ(hfs_allocate_contiguous(v, &e, false), 0) << last_message();
    EXPECT_EQ(hfs_testing::alloc_scan_range(v, 0).start, 98304u);
    EXPECT_EQ(hfs_testing::alloc_scan_range(v, 0).count, 32768u);
    EXPECT_EQ(hfs_testing::alloc_scan_range(v, 1).count, 0u);
    EXPECT_EQ(hfs_testing::alloc_scan_range(v, 2).count, 0u);
    EXPECT_GE(e.startBlock, 98304u);
    EXPECT_LT(e.startBlock, 98304u + 32768u);
    EXPECT_EQ(e.blockCount, 10u);
    hfs_alloc_drop(v);
    // A metadata zone: nothing above it is chosen inside it.
    hfs_testing::mutable_info(v).nextAllocation = 0;
    hfs_testing::mutable_metadata_zone(v)[0] = 0;
    hfs_testing::mutable_metadata_zone(v)[1] = 70000;
    e = {0, 10};
    ASSERT_EQ(hfs_allocate_contiguous(v, &e, false), 0);
    EXPECT_GT(e.startBlock, 70000u);
    // The limit: runs end below it, and a run that only fits above fails.
    hfs_alloc_drop(v);
    hfs_testing::mutable_metadata_zone(v)[1] = 0;
    hfs_set_alloc_limit(v, 2000);
    e = {0, 100};
    ASSERT_EQ(hfs_allocate_contiguous(v, &e, false), 0);
    EXPECT_LE(e.startBlock + e.blockCount, 2000u);
    e = {0, 5000};
    hfs_error_clear();
    EXPECT_EQ(hfs_allocate_contiguous(v, &e, false), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_NO_CONTIGUOUS_SPACE));
    // Shorter runs accepted: the longest free run below the limit.
    e = {0, 5000};
    ASSERT_EQ(hfs_allocate_contiguous(v, &e, true), 0);
    EXPECT_LT(e.blockCount, 5000u);
    EXPECT_LE(e.startBlock + e.blockCount, 2000u);
    HFSPlusExtentDescriptor all_free = e;
    EXPECT_EQ(hfs_extent_is_free(v, &all_free), 0);
    hfs_set_alloc_limit(v, 0);
    EXPECT_EQ(check_allocation(v), "");
}

TEST(Allocation, BestFitPrefersAnExactHoleAndTheLongestWhenShorter) {
    // Fragments each followed by one free block: holes of one block between
    // files, then the big free area.
    BuilderOptions o;
    o.block_size = 4096;
    o.size = 4 << 20;
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "frag", std::string(4 * 4096, 'f'), {1, 1, 1, 1});
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, "frag", "r");
    ASSERT_NE(f, nullptr);
    const uint32_t hole = hfs_file_fork(f, HFSDataFork)->extents[0].startBlock + 1;
    hfs_close(f);
    HFSPlusExtentDescriptor one{0, 1};
    ASSERT_EQ(hfs_allocate_contiguous(v, &one, false), 0);
    // The lowest exact one-block hole is taken before any longer run.
    EXPECT_EQ(one.startBlock, hole);
    EXPECT_EQ(check_allocation(v), "");
}

// The contiguous allocator's steps done again over plain bits, each search
// visiting every run in ascending order: the reference the tree searches of
// the allocator must agree with, answer for answer.
struct ReferenceAllocator {
    uint32_t num, low, high;
    uint64_t file_bytes;
    std::vector<bool> used;   // the allocation file
    std::vector<bool> loaded; // free blocks the search has loaded
    struct Range {
        uint64_t start, count;
    } ranges[3];
    bool fresh = true;

    // A run of exactly n, else the shortest longer one (the first of equal
    // ones), else with `shorter` the longest shorter one, inside [s, e).
    std::pair<uint64_t, uint64_t> find(uint64_t n, uint64_t s, uint64_t e, bool shorter) const {
        std::pair<uint64_t, uint64_t> longer{0, 0}, shortest{0, 0};
        for (uint64_t b = s; b < e;) {
            if (!loaded[b]) {
                b++;
                continue;
            }
            uint64_t a = b;
            while (b < e && loaded[b]) b++;
            uint64_t len = b - a;
            if (len == n) return {a, len};
            if (len > n && (!longer.second || len < longer.second)) longer = {a, len};
            if (len < n && len > shortest.second) shortest = {a, len};
        }
        return longer.second || !shorter ? longer : shortest;
    }
    // 0 found, 1 not found, 2 nothing to scan.
    int scan(Range &r, uint64_t s, uint64_t e, uint64_t n, std::pair<uint64_t, uint64_t> *out) {
        if (e <= s || n > e - s || r.start + r.count >= e) return 2;
        for (uint64_t pos = r.start + r.count; pos < e;) {
            uint64_t bits = std::min<uint64_t>(4096, file_bytes - pos / 8) * 8;
            for (uint64_t b = pos; b < std::min<uint64_t>(pos + bits, num); b++)
                loaded[b] = !used[b];
            r.count += bits;
            uint64_t next = pos + bits;
            uint64_t lo = std::max<uint64_t>(s, pos + 1 >= n ? pos + 1 - n : 0);
            auto f = find(n, lo, std::min<uint64_t>(e, next + n - 1), false);
            if (f.second >= n) {
                *out = f;
                return 0;
            }
            pos = next;
        }
        return 1;
    }
    std::pair<uint64_t, uint64_t> largest(uint64_t s, uint64_t e) const {
        std::pair<uint64_t, uint64_t> best{0, 0};
        for (uint64_t b = e; b-- > s;) { // from the top: the highest of equal runs
            if (!loaded[b]) continue;
            uint64_t top = b + 1;
            while (b > s && loaded[b - 1]) b--;
            if (top - b > best.second) best = {b, top - b};
        }
        return best;
    }
    // The run chosen for n blocks, its length at most n; {0, 0} for none.
    std::pair<uint64_t, uint64_t> allocate(uint64_t n, bool shorter, uint32_t next_allocation) {
        if (fresh) {
            uint64_t roving = std::max<uint64_t>(low, next_allocation);
            ranges[0] = {roving / 32768 * 32768, 0};
            ranges[1] = {low / 32768 * 32768, 0};
            ranges[2] = {0, 0};
            fresh = false;
        }
        auto clip = [&](std::pair<uint64_t, uint64_t> r) {
            return std::pair<uint64_t, uint64_t>{r.first, std::min(r.second, n)};
        };
        std::pair<uint64_t, uint64_t> r;
        if (high > low) {
            r = find(n, low, high, false);
            if (r.second >= n) return clip(r);
            int rc0 = scan(ranges[0], low, high, n, &r);
            if (rc0 == 0) return clip(r);
            uint64_t r0 = ranges[0].start;
            uint64_t end2 =
                high >= r0 && high - r0 >= n ? std::min<uint64_t>(high, r0 + n - 1) : high;
            int rc1 = scan(ranges[1], low, end2, n, &r);
            if (rc1 == 0) return clip(r);
            if (shorter) {
                r = rc0 == 1 || rc1 == 1 ? largest(low, high) : find(n, low, high, true);
                if (r.second) return clip(r);
            }
        }
        uint64_t end =
            high - std::min(high, low) < n ? high : std::min<uint64_t>(high, low + n - 1);
        r = find(n, 0, end, false);
        if (r.second >= n) return clip(r);
        if (scan(ranges[2], 0, end, n, &r) == 0) return clip(r);
        if (shorter && end > 0) {
            r = largest(0, end);
            if (r.second) return clip(r);
        }
        return {0, 0};
    }
    void mark(uint64_t start, uint64_t count) {
        for (uint64_t b = start; b < start + count; b++) used[b] = true, loaded[b] = false;
    }
};

// Free space cut into holes of a common length with rarer longer ones, and
// runs of every length; wants of one block, of the hole lengths and around
// them, and longer than any run, with and without shorter runs accepted.
TEST(Allocation, ContiguousSearchAgreesWithAReferenceOnRandomBitmaps) {
    const uint32_t kBlocks = 1u << 17; // four scan stretches
    struct Case {
        const char *name;
        uint32_t zone_end; // last block of the metadata zone, 0 for none
        uint32_t roving;   // next allocation
        uint32_t limit;    // 0 for the whole volume
        bool free_tail;    // the last blocks free, up to the volume's end
        uint32_t seed;
    };
    const Case cases[] = {
        {"no zone, search from block 0", 0, 0, 0, false, 1},
        {"roving start in the last stretch wraps below it", 0, kBlocks - 3000, 0, true, 2},
        {"metadata zone, start inside it", 20000, 5000, 0, false, 3},
        {"metadata zone, roving start above it", 40000, 90000, 0, true, 4},
        {"limit below the end", 0, 70000, kBlocks - 7000, true, 5},
        {"free run at the volume end", 0, 100000, 0, true, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BuilderOptions o;
        o.block_size = 512;
        o.size = uint64_t(kBlocks) * 512;
        ImageBuilder b(o);
        WritableImage img(b);
        ASSERT_NE(img.volume, nullptr) << img.error << last_message();
        HFSVolume *v = img.volume;
        ASSERT_EQ(hfs_total_blocks(v), kBlocks);
        std::mt19937 rng(c.seed);
        // Fill the free space, leaving the holes.
        std::string bytes = bitmap_bytes(v);
        auto is_used = [&](uint64_t k) { return (uint8_t(bytes[k / 8]) >> (7 - k % 8)) & 1; };
        const uint32_t common = 2 + rng() % 5;
        uint32_t newly_used = 0;
        const uint32_t tail = c.free_tail ? kBlocks - 300 - rng() % 200 : kBlocks;
        for (uint64_t k = 0; k < tail;) {
            uint32_t used = 1 + rng() % 7;
            for (uint64_t u = k; u < std::min<uint64_t>(k + used, tail); u++) {
                if (is_used(u)) continue;
                bytes[u / 8] = char(uint8_t(bytes[u / 8]) | (0x80u >> (u % 8)));
                newly_used++;
            }
            k += used;
            k += rng() % 30 == 0 ? 1 + rng() % (rng() % 4 ? 90 : 2000) : common;
        }
        HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
        ASSERT_EQ(hfs_write(af, HFSDataFork, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));
        hfs_testing::mutable_info(v).freeBlocks -= newly_used;
        hfs_testing::mutable_info(v).nextAllocation = c.roving;
        hfs_testing::mutable_metadata_zone(v)[0] = 0;
        hfs_testing::mutable_metadata_zone(v)[1] = c.zone_end;
        hfs_set_alloc_limit(v, c.limit);
        hfs_alloc_drop(v);

        ReferenceAllocator ref;
        ref.num = kBlocks;
        ref.low = c.zone_end ? std::min(kBlocks, c.zone_end + 1) : 0;
        ref.high = c.limit ? c.limit : kBlocks;
        ref.file_bytes = bytes.size();
        ref.used.resize(kBlocks);
        ref.loaded.assign(kBlocks, false);
        for (uint32_t k = 0; k < kBlocks; k++) ref.used[k] = is_used(k);

        for (int q = 0; q < 120; q++) {
            uint32_t wanted = q % 10 == 0   ? 1
                              : q % 10 == 1 ? common
                              : q % 10 == 2 ? 5000 + rng() % 100000 // longer than any run
                              : q % 10 == 3 ? 1 + rng() % 2100
                                            : 1 + rng() % (2 * common + 3);
            bool shorter = q % 3 == 0;
            HFSPlusExtentDescriptor e{0, wanted};
            hfs_error_clear();
            int rc = hfs_allocate_contiguous(v, &e, shorter);
            auto expected = ref.allocate(wanted, shorter, c.roving);
            std::string what = "query " + std::to_string(q) + " wanted " + std::to_string(wanted) +
                               (shorter ? " or shorter" : "");
            if (!expected.second) {
                ASSERT_EQ(rc, -1) << what << " got " << e.startBlock << "+" << e.blockCount;
                EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_NO_CONTIGUOUS_SPACE)) << what;
                continue;
            }
            ASSERT_EQ(rc, 0) << what << last_message();
            ASSERT_EQ(e.startBlock, expected.first) << what;
            ASSERT_EQ(e.blockCount, expected.second) << what;
            for (int t = 0; t < 3; t++) {
                ASSERT_EQ(hfs_testing::alloc_scan_range(v, t).start, ref.ranges[t].start) << what;
                ASSERT_EQ(hfs_testing::alloc_scan_range(v, t).count, ref.ranges[t].count) << what;
            }
            ASSERT_EQ(hfs_mark_allocated(v, &e), 0) << what << last_message();
            ref.mark(e.startBlock, e.blockCount);
        }
        // Loaded stretch by stretch, the map holds what the allocation file,
        // read whole, says is free in the stretches loaded.
        HFSPlusExtentDescriptor all{0, kBlocks};
        ASSERT_EQ(hfs_allocate_contiguous(v, &all, true), 0) << last_message();
        bytes = bitmap_bytes(v);
        std::string seen(bytes.size(), char(0xFF)); // unloaded blocks count as used
        for (unsigned t = 0; t < 3; t++) {
            const auto r = hfs_testing::alloc_scan_range(v, t);
            for (uint64_t k = r.start; k < std::min<uint64_t>(uint64_t(r.start) + r.count, kBlocks);
                 k++)
                if (!is_used(k)) seen[k / 8] = char(uint8_t(seen[k / 8]) & ~(0x80u >> (k % 8)));
        }
        tree_bitmap *map = hfs_testing::alloc_free_blocks(v);
        ASSERT_NE(map, nullptr);
        std::string why;
        EXPECT_TRUE(tb_check(map, &why)) << why;
        EXPECT_TRUE(
            tb_equals_bitmap(map, reinterpret_cast<const uint8_t *>(seen.data()), kBlocks, true));
        // The blocks are owned by no file, so the bitmap and the free count
        // are checked against the reference rather than by the volume check.
        uint32_t free_blocks = 0;
        for (uint32_t k = 0; k < kBlocks; k++) {
            ASSERT_EQ(bool(is_used(k)), bool(ref.used[k])) << "block " << k;
            free_blocks += !ref.used[k];
        }
        EXPECT_EQ(hfs_free_blocks(v), free_blocks);
    }
}

TEST(Allocation, FirstAllocationOnAHugeVolumeReadsOneStretch) {
    BuilderOptions o;
    o.block_size = 512;
    o.size = uint64_t(1) << 33; // 2^24 blocks
    ImageBuilder b(o);
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    ASSERT_EQ(hfs_total_blocks(v), 1u << 24);
    HFSPlusExtentDescriptor e{0, 64};
    ASSERT_EQ(hfs_allocate_extent(v, &e), 0) << last_message();
    uint64_t loaded = 0;
    for (unsigned i = 0; i < 3; i++) loaded += hfs_testing::alloc_scan_range(v, i).count;
    EXPECT_EQ(loaded, 32768u);
    EXPECT_EQ(hfs_release(v, &e), 0);
    uint32_t last = 0;
    ASSERT_EQ(hfs_find_last_used_block(v, &last, 0, nullptr, nullptr), 0);
    EXPECT_EQ(last, (1u << 24) - 1); // the alternate header's block
}

TEST(Allocation, LastUsedBlockBelowALimit) {
    uint32_t cnid = 0;
    ImageBuilder b = small_builder(&cnid);
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    const uint32_t num = hfs_total_blocks(v);
    uint32_t last = 0;
    ASSERT_EQ(hfs_find_last_used_block(v, &last, 0, nullptr, nullptr), 0);
    EXPECT_EQ(last, num - 1); // the alternate header's block
    // Below the end: the highest block in use under the limit.
    HFSPlusExtentDescriptor e{600, 3};
    ASSERT_EQ(hfs_mark_allocated(v, &e), 0);
    ASSERT_EQ(hfs_find_last_used_block(v, &last, 700, nullptr, nullptr), 0);
    EXPECT_EQ(last, 602u);
    ASSERT_EQ(hfs_release(v, &e), 0);
    ASSERT_EQ(hfs_fs_sync(v), 0) << last_message();
    ASSERT_EQ(hfs_find_last_used_block(v, &last, 700, nullptr, nullptr), 0);
    EXPECT_LT(last, 600u);
}

TEST(Allocation, AllocationFileTooShortIsInconsistent) {
    ImageBuilder b = small_builder();
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    const uint64_t size = hfs_file_fork(af, HFSDataFork)->logicalSize;
    hfs_file_fork(af, HFSDataFork)->logicalSize = 2; // 16 blocks, all used by the header and bitmap
    HFSPlusExtentDescriptor e{0, 4};
    hfs_error_clear();
    EXPECT_EQ(hfs_allocate_contiguous(v, &e, false), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_INCONSISTENT));
    hfs_file_fork(af, HFSDataFork)->logicalSize = size;
    hfs_alloc_drop(v);
    hfs_error_clear();
}

TEST(Allocation, GrowingTheAllocationFileZeroesItAndAddsBlocks) {
    ImageBuilder b = small_builder();
    WritableImage img(b);
    ASSERT_NE(img.volume, nullptr) << img.error << last_message();
    HFSVolume *v = img.volume;
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    const uint64_t old_size = hfs_file_fork(af, HFSDataFork)->logicalSize;
    const uint32_t num0 = hfs_total_blocks(v), free0 = hfs_free_blocks(v);
    const uint32_t blocks0 = hfs_file_fork(af, HFSDataFork)->totalBlocks;
    // Put junk where the grown file will land, to see it zeroed.
    const uint64_t new_size = uint64_t(blocks0 + 1) * 4096;
    ASSERT_EQ(hfs_set_fork_size(af, HFSDataFork, new_size, false, true), 0) << last_message();
    EXPECT_EQ(hfs_file_fork(af, HFSDataFork)->logicalSize, new_size);
    EXPECT_EQ(hfs_file_fork(af, HFSDataFork)->totalBlocks, blocks0 + 1);
    EXPECT_EQ(hfs_file_fork(af, HFSDataFork)->clumpSize, (blocks0 + 1) * 4096);
    EXPECT_EQ(hfs_total_blocks(v), uint32_t(new_size * 8));
    // The added blocks are free; the run taken for the file is not.
    EXPECT_EQ(hfs_free_blocks(v), free0 + uint32_t(new_size * 8) - num0 - 1);
    std::string tail(new_size - old_size, 'x');
    ASSERT_EQ(hfs_read(af, HFSDataFork, int64_t(old_size), tail.data(), tail.size()),
              int64_t(tail.size()));
    size_t set = 0;
    for (size_t i = 0; i < tail.size(); i++) set += tail[i] != 0;
    EXPECT_LE(set, 1u); // at most the byte of the blocks beyond the old count
    // Do not leave a volume larger than its image behind.
    hfs_testing::set_writable(v, false);
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test
