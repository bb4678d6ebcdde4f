// Relocation targets: a source run gets destination space in as many runs as
// the free space is split into; no room gives 10 and allocates nothing.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

using namespace ntfs_testing;

namespace {

// Fills a fresh 8 MiB volume until two holes of five clusters are all that stays free, then asks
// for relocation targets for two source runs. Eleven clusters cannot fit into ten, so that call
// must fail and leave the bitmap as it was. Eight clusters fit no single hole, so they must come
// back as two table entries that follow the source in order and whose destinations are already
// marked in use.
TEST(NtfsRelocation, TargetsFollowSplitFreeSpaceOrFailWithTen) {
    if (!have_tool("mkntfs")) GTEST_SKIP() << "mkntfs missing";
    scratch_dir dir;
    std::string path = dir.file("v.img");
    uint64_t size = 8ull << 20;
    ASSERT_TRUE(make_volume(path, size, 512, 4096, ""));
    cache_ref cache = open_image_cache(path, true);
    ntfs_volume *v = ntfs_volume_alloc();
    ASSERT_EQ(ntfs_open(v, cache, 0, size, "w"), 0);
    // Reads the bitmap through a newly opened stream, so a call made after an allocation shows
    // that allocation.
    auto bitmap = [&] {
        ntfs_stream *s = ntfs_open_stream(v, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
        std::vector<uint8_t> bytes(ntfs_stream_size(s));
        EXPECT_EQ(ntfs_read_stream(s, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));
        ntfs_close_stream(s);
        return bytes;
    };
    // Take every free cluster but two holes of five.
    std::vector<uint8_t> bits = bitmap();
    uint64_t n = ntfs_cluster_count(v);
    std::vector<uint64_t> free_clusters;
    for (uint64_t c = 0; c < n; ++c)
        if (!(bits[c / 8] & (1u << (c % 8)))) free_clusters.push_back(c);
    ASSERT_GT(free_clusters.size(), 100u);
    uint64_t hole_a = free_clusters[10], hole_b = free_clusters[free_clusters.size() - 20];
    for (uint64_t c : free_clusters) {
        if ((c >= hole_a && c < hole_a + 5) || (c >= hole_b && c < hole_b + 5)) continue;
        ntfs_run one{c, 1};
        ASSERT_EQ(ntfs_allocate_clusters(v, &one), 0);
    }
    // Picking hole_a by index does not prove that the four clusters after it were free too. A used
    // one would leave fewer than ten free clusters and change what the calls below can find.
    for (uint64_t c = hole_a; c < hole_a + 5; ++c) ASSERT_FALSE(bitmap()[c / 8] & (1u << (c % 8)));

    std::vector<uint8_t> before = bitmap();
    std::vector<ntfs_relocation> table_memory(NTFS_RELOCATION_TABLE_SIZE);
    ntfs_relocation *table = table_memory.data();
    ntfs_run too_big{100, 11};
    EXPECT_EQ(ntfs_relocation_targets(v, &too_big, table, NTFS_RELOCATION_TABLE_SIZE), 0u);
    EXPECT_EQ(ntfs_last_error(v), uint32_t(NTFS_ERR_FRAGMENTED));
    EXPECT_EQ(bitmap(), before);

    ntfs_run source{100, 8};
    uint32_t entries = ntfs_relocation_targets(v, &source, table, NTFS_RELOCATION_TABLE_SIZE);
    ASSERT_EQ(entries, 2u);
    uint64_t next = 100, total = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        // The entries must cover the source without gap or overlap: split as 5 and 3, they start
        // at 100 and 105.
        EXPECT_EQ(table[i].source, next);
        next += table[i].count;
        total += table[i].count;
        bool in_a =
            table[i].destination >= hole_a && table[i].destination + table[i].count <= hole_a + 5;
        bool in_b =
            table[i].destination >= hole_b && table[i].destination + table[i].count <= hole_b + 5;
        EXPECT_TRUE(in_a || in_b) << table[i].destination;
        for (uint64_t c = table[i].destination; c < table[i].destination + table[i].count; ++c)
            EXPECT_TRUE(bitmap()[c / 8] & (1u << (c % 8))) << c;
    }
    EXPECT_EQ(total, 8u);
    ntfs_free(v);
    cache_release(cache);
}

} // namespace
