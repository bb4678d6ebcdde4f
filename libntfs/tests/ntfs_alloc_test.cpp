// Cluster allocation: first fit, the longest run when none is long enough,
// the MFT-zone order, all-or-nothing multi-run allocation, and growing
// $Bitmap without taking clusters another file owns.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

using namespace ntfs_testing;

namespace {

// Fixture that gives each test its own freshly formatted 8 MiB volume, opened for writing through
// a cache over the image. With 4096-byte clusters it has at most 2048 of them, so the tests can
// carve up clusters 1000 to 1099, while cluster 5000 lies past the end.
class NtfsAlloc : public ::testing::Test {
  protected:
    scratch_dir dir;
    std::string path;
    uint64_t size = 8ull << 20;
    cache_ref cache = nullptr;
    ntfs_volume *v = nullptr;
    void SetUp() override {
        if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
        path = dir.file("v.img");
        ASSERT_TRUE(make_volume(path, size, 512, 4096, ""));
        cache = open_image_cache(path, true);
        v = ntfs_volume_alloc();
        ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
    }
    // Runs after a skipped or failed SetUp too, hence the null checks. The volume goes first
    // because it was opened on the cache.
    void TearDown() override {
        if (v) ntfs_free(v);
        if (cache) cache_release(cache);
    }
    // Reads all of $Bitmap again on each call, so two results can be compared to show whether an
    // operation changed any allocation.
    std::vector<uint8_t> bitmap() {
        ntfs_stream *s = ntfs_open_stream(v, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
        std::vector<uint8_t> bytes(ntfs_stream_size(s));
        EXPECT_EQ(ntfs_read_stream(s, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));
        ntfs_close_stream(s);
        return bytes;
    }
    // One bit per cluster, lowest bit first: cluster 1010 is bit 2 of byte 126.
    bool used(uint64_t cluster) { return bitmap()[cluster / 8] & (1u << (cluster % 8)); }
};

TEST_F(NtfsAlloc, ScanFindsFirstFitOrTheLongestRun) {
    // Carve [1000, 1100): free 1000-1009, used 1010, free 1011-1039, used 1040-1099.
    ntfs_run all{1000, 100}, one{1010, 1}, tail{1040, 60};
    // Freeing the whole range first gives a known start, whatever mkntfs placed there.
    ASSERT_EQ(ntfs_free_clusters(v, &all), 0);
    ASSERT_EQ(ntfs_allocate_clusters(v, &one), 0);
    ASSERT_EQ(ntfs_allocate_clusters(v, &tail), 0);
    ntfs_run range{1000, 100};
    ntfs_run want{0, 8};
    EXPECT_EQ(ntfs_scan_bitmap(v, &want, &range), 0);
    EXPECT_EQ(want.offset, 1000u);
    EXPECT_EQ(want.count, 8u);
    // The 10 free clusters at 1000 are too few for 20, so the scan moves on to the 29 at 1011.
    want = {0, 20};
    EXPECT_EQ(ntfs_scan_bitmap(v, &want, &range), 0);
    EXPECT_EQ(want.offset, 1011u);
    // Neither free run holds 50, so the result is 1 and the request is cut to the longest, 1011 to
    // 1039.
    want = {0, 50};
    EXPECT_EQ(ntfs_scan_bitmap(v, &want, &range), 1);
    EXPECT_EQ(want.offset, 1011u);
    EXPECT_EQ(want.count, 29u);
    range = {1040, 60};
    want = {0, 1};
    EXPECT_EQ(ntfs_scan_bitmap(v, &want, &range), 1);
    EXPECT_EQ(want.count, 0u);
    range = {5000, 10}; // beyond the volume
    EXPECT_EQ(ntfs_scan_bitmap(v, &want, &range), 1);
    EXPECT_EQ(want.count, 0u);
}

TEST_F(NtfsAlloc, SearchKeepsClearOfTheMftZoneWhileItCan) {
    uint64_t zone_start, zone_size;
    ntfs_mft_zone(v, &zone_start, &zone_size);
    ASSERT_GT(zone_size, 8u);
    uint64_t zone_end = zone_start + zone_size;
    uint64_t clusters = ntfs_cluster_count(v);
    ntfs_run run{0, 4};
    ASSERT_EQ(ntfs_find_free_run(v, &run), 0);
    EXPECT_GE(run.offset, zone_end);
    // Fill everything outside the zone: the zone gives up its upper half first.
    std::vector<ntfs_run> taken;
    // A request for as many clusters as the volume has cannot fit in this range, so each scan
    // answers 1 with the longest free run left. Taking that run and repeating drains the range
    // until the count comes back 0.
    for (;;) {
        ntfs_run r{0, clusters};
        ntfs_run range{zone_end, clusters - zone_end};
        if (ntfs_scan_bitmap(v, &r, &range) != 1 || r.count == 0) break;
        ASSERT_EQ(ntfs_allocate_clusters(v, &r), 0);
        taken.push_back(r);
    }
    for (;;) {
        ntfs_run r{0, clusters};
        ntfs_run range{0, zone_start};
        // A zone starting at cluster 0 leaves no range below it to drain.
        if (zone_start == 0 || ntfs_scan_bitmap(v, &r, &range) != 1 || r.count == 0) break;
        ASSERT_EQ(ntfs_allocate_clusters(v, &r), 0);
    }
    run = {0, 4};
    ASSERT_EQ(ntfs_find_free_run(v, &run), 0);
    uint64_t new_start, new_size;
    ntfs_mft_zone(v, &new_start, &new_size);
    // The zone must have shrunk, and the run must lie in the part it gave up, between its new end
    // and its old one.
    EXPECT_LT(new_size, zone_size);
    EXPECT_GE(run.offset, new_start + new_size);
    EXPECT_LT(run.offset, zone_end);
}

TEST_F(NtfsAlloc, MultiRunAllocationIsAllOrNothing) {
    // Free space in slices of 3 clusters in [1000, 1100), everything else taken.
    uint64_t clusters = ntfs_cluster_count(v);
    for (;;) {
        ntfs_run r{0, clusters};
        ntfs_run range{0, clusters};
        if (ntfs_scan_bitmap(v, &r, &range) != 1 || r.count == 0) break;
        ASSERT_EQ(ntfs_allocate_clusters(v, &r), 0);
    }
    // Leaves 20 slices, 1000-1002, 1005-1007 and so on, 60 free clusters in all, with no two
    // slices touching.
    for (uint64_t c = 1000; c < 1100; c += 5) {
        ntfs_run r{c, 3};
        ASSERT_EQ(ntfs_free_clusters(v, &r), 0);
    }
    std::vector<uint8_t> before = bitmap();
    std::vector<ntfs_run> runs(4);
    // Six slices give only 18 clusters, so a seventh is needed but the array has 4 entries. The
    // call answers 0, and the unchanged bitmap shows no partial allocation stayed behind.
    runs[0] = {0, 20}; // needs 7 slices
    EXPECT_EQ(ntfs_allocate_runs(v, runs.data(), 4), 0);
    EXPECT_EQ(bitmap(), before);
    runs.assign(10, {});
    runs[0] = {0, 100}; // more than is free
    EXPECT_EQ(ntfs_allocate_runs(v, runs.data(), 10), 0);
    EXPECT_EQ(bitmap(), before);
    // Seven clusters come out as 3 at 1000, 3 at 1005 and 1 at 1010, so 1011 stays free.
    runs[0] = {0, 7};
    ASSERT_EQ(ntfs_allocate_runs(v, runs.data(), 10), 3);
    EXPECT_EQ(runs[0].offset, 1000u);
    EXPECT_EQ(runs[0].count, 3u);
    EXPECT_EQ(runs[1].offset, 1005u);
    EXPECT_EQ(runs[2].count, 1u);
    EXPECT_TRUE(used(1010));
    EXPECT_FALSE(used(1011));
}

TEST_F(NtfsAlloc, GrowingBitmapLeavesOtherFilesClusters) {
    ntfs_free(v);
    v = nullptr;
    std::vector<uint8_t> sds_before;
    ASSERT_TRUE(ntfs_cat(path, "/$Secure", &sds_before, "$SDS"));
    v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
    ntfs_stream *s = ntfs_open_stream(v, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(s);
    ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
    const ntfs_run *last = nullptr;
    for (const ntfs_run *r; (r = ntfs_next_run(it));) last = r;
    ASSERT_TRUE(last);
    uint64_t after = last->offset + last->count;
    // Sampled before the growth, which could set this bit itself.
    bool after_was_used = used(after);
    ntfs_free_run_iterator(it);
    uint64_t old_size = ntfs_stream_size(s);
    ASSERT_EQ(ntfs_truncate_stream(s, old_size + 8192), 0);
    std::vector<uint8_t> grown(8192);
    // Starts at the first cluster boundary at or after the old end: a 256-byte bitmap would grow
    // to 8448 bytes and be read from 4096 to 8191. These bits stand for clusters past the volume's
    // end and must read as used.
    ASSERT_EQ(ntfs_read_stream(s, (old_size + 4095) / 4096 * 4096, grown.data(), 4096), 4096);
    EXPECT_EQ(std::count(grown.begin(), grown.begin() + 4096, 0xFF), 4096);
    ntfs_close_stream(s);
    // Closed before ntfs_cat reads the image file from outside the library; the pointer is then
    // cleared so TearDown does not free it again.
    ASSERT_EQ(ntfs_close(v), 0);
    v = nullptr;
    std::vector<uint8_t> sds_after;
    ASSERT_TRUE(ntfs_cat(path, "/$Secure", &sds_after, "$SDS"));
    EXPECT_EQ(sds_after, sds_before);
    // On mkntfs volumes the clusters right after $Bitmap are taken.
    EXPECT_TRUE(after_was_used);
}

} // namespace
