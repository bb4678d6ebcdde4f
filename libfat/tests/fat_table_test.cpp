// The allocation table: entry widths and marks, FAT32 pages, allocation,
// freeing and the used-cluster bitmap, checked against the disk bytes and
// fsck.fat.
#include "fat_crafted.h"
#include "fat_fixture.h"

#include "libfat/fat_file.h"
#include "libfat/fat_table.h"
#include "libfsutils/fsu_alloc.h"

#include <gtest/gtest.h>

using namespace fat_test;

namespace {

// GTEST_SKIP returns from the function it is written in, so this is a macro; in a helper function
// it would leave only the helper and the test would run on.
#define REQUIRE_TOOLS()                                                                            \
    if (!tools_available()) GTEST_SKIP() << "dosfstools, mtools or blkid missing"

// Byte position of the first FAT within the volume. The volumes here start at byte 0 of their
// device, so it serves as a device offset too.
uint64_t fat_offset(fat_volume *v) {
    return uint64_t(fat_fs_info(v)->reserved_sectors) * fat_fs_info(v)->bytes_per_sector;
}

uint64_t fat_length(fat_volume *v) {
    return uint64_t(fat_fs_info(v)->sectors_per_fat) * fat_fs_info(v)->bytes_per_sector;
}

// Owns a crafted device and the volume opened on it. Members are initialised in the order of
// declaration, and the later ones read the earlier ones, so that order must stay. A refused volume
// leaves a null pointer, which the tests check first.
struct Volume {
    std::vector<uint8_t> head;
    uint64_t size;
    cache_ref device;
    fat_volume *volume;
    explicit Volume(const CraftedGeometry &g)
        : head(crafted_volume(g)), size(crafted_size(g)), device(device_with(head, size)),
          volume(fat_fs_open(device, 0, size, "w")) {}
    ~Volume() {
        if (volume) fat_fs_free(volume);
        cache_release(device);
    }
    // Writes the table back and reads it anew, so that later checks see what reached the device. A
    // fatbuf taken before the call belongs to the closed volume; fetch it again with fat_fs_table.
    void reopen() {
        EXPECT_EQ(fat_fs_close(volume), 0);
        volume = fat_fs_open(device, 0, size, "w");
    }
    // Reads the device and not the loaded table, so entries set since the last flush or close may
    // be missing.
    std::vector<uint8_t> fat() {
        return memory_device_bytes(device, fat_offset(volume), fat_length(volume));
    }
};

CraftedGeometry geometry(uint32_t clusters, uint32_t bits) {
    CraftedGeometry g;
    g.clusters = clusters;
    g.bits = bits;
    // FAT32 needs a second reserved sector for FSInfo, and its root directory is a cluster chain,
    // so the fixed root area has no entries.
    if (bits == 32) {
        g.fat32 = true;
        g.reserved = 2;
        g.root_entries = 0;
    }
    return g;
}

TEST(FatTable, Fat12EntriesAndMarks) {
    Volume v(geometry(4000, 12));
    ASSERT_NE(v.volume, nullptr);
    fatbuf *b = fat_fs_table(v.volume);
    // 2047 is odd, so its 12 bits are the high half of byte 3070 and all of byte 3071. Setting
    // 2046 afterwards writes the low half of byte 3070 and must leave the other half alone.
    ASSERT_EQ(fatbuf_set_locked(b, 2047, 2048), 0);
    ASSERT_EQ(fatbuf_set_locked(b, 2048, FAT_END), 0);
    ASSERT_EQ(fatbuf_set_locked(b, 2046, 5), 0); // the neighbour of 2047's shared byte
    v.reopen();
    ASSERT_NE(v.volume, nullptr);
    b = fat_fs_table(v.volume);
    EXPECT_EQ(fatbuf_get_locked(b, 2047), 2048u);
    EXPECT_EQ(fatbuf_get_locked(b, 2048), FAT_END);
    EXPECT_EQ(fatbuf_get_locked(b, 2046), 5u);
    auto fat = v.fat();
    // 2046 and 2047 share bytes 3069..3071: 0x005 | 0x800 << 12.
    EXPECT_EQ(fat[3069], 0x05);
    EXPECT_EQ(fat[3070], 0x00);
    EXPECT_EQ(fat[3071], 0x80);
    uint32_t next;
    // A run is a stretch of links to the very next cluster: 2047 leads to 2048, so the length is
    // 2, and next gets the link that leaves the run.
    uint64_t run = fat_chain_run(b, 2047, &next);
    EXPECT_EQ(fat_run_start(run), 2047u);
    EXPECT_EQ(fat_run_length(run), 2u);
    EXPECT_EQ(next, FAT_END);

    // Raw values: 0xFF7 bad, 0xFF8 to 0xFFF end marks.
    struct Case {
        // End marks are widened to 28 bits, 0xFF8 to 0x0FFFFFF8, while 0xFF6 stays a plain number
        // and 0xFF7 becomes the common bad mark.
        uint16_t raw;
        uint32_t read;
    } cases[] = {{0xFF6, 0xFF6}, {0xFF7, FAT_BAD}, {0xFF8, 0x0FFFFFF8}, {0xFFF, 0x0FFFFFFF}};
    for (const Case &c : cases) {
        uint8_t bytes[2] = {uint8_t(c.raw), uint8_t(c.raw >> 8)}; // entry 10 at byte 15
        memory_device_put(v.device, fat_offset(v.volume) + 15, bytes, 2);
        Volume *w = &v;
        // The comma expression frees the old volume before opening the new one. The two bytes went
        // straight to the device, so a table loaded earlier may not show them.
        w->volume = (fat_fs_free(w->volume), fat_fs_open(w->device, 0, w->size, "r"));
        ASSERT_NE(w->volume, nullptr);
        uint32_t read = fatbuf_get_locked(fat_fs_table(w->volume), 10);
        EXPECT_EQ(read, c.read) << std::hex << c.raw;
        EXPECT_EQ(fat_is_end(read), c.raw >= 0xFF8);
    }
}

TEST(FatTable, Fat16And32Entries) {
    Volume v16(geometry(40000, 16));
    ASSERT_NE(v16.volume, nullptr);
    fatbuf *b = fat_fs_table(v16.volume);
    // 32768 is 0x8000, stored as 00 80. Entry 32767 ends at byte 65535 and entry 32768 begins at
    // 65536, so the link crosses a 64 KiB boundary.
    ASSERT_EQ(fatbuf_set_locked(b, 32767, 32768), 0);
    ASSERT_EQ(fatbuf_set_locked(b, 32768, FAT_END), 0);
    v16.reopen();
    b = fat_fs_table(v16.volume);
    EXPECT_EQ(fatbuf_get_locked(b, 32767), 32768u);
    EXPECT_EQ(fatbuf_get_locked(b, 32768), FAT_END);
    auto fat = v16.fat();
    EXPECT_EQ(fat[32767 * 2], 0x00);
    EXPECT_EQ(fat[32767 * 2 + 1], 0x80);
    EXPECT_EQ(fat[32768 * 2 + 1], 0xFF);
    uint8_t bad[2] = {0xF7, 0xFF};
    memory_device_put(v16.device, fat_offset(v16.volume) + 20, bad, 2);
    fat_fs_free(v16.volume);
    v16.volume = fat_fs_open(v16.device, 0, v16.size, "r");
    EXPECT_EQ(fatbuf_get_locked(fat_fs_table(v16.volume), 10), FAT_BAD);

    // FAT32 keeps the top 4 bits of an entry.
    Volume v32(geometry(70000, 32));
    ASSERT_NE(v32.volume, nullptr);
    // Only the top 4 bits are set, to 0xA. The entry must read as 0, thus free, and once it is
    // linked to 101, byte 400 holds 101 while byte 403 still holds 0xA0.
    uint8_t top[4] = {0, 0, 0, 0xA0};
    memory_device_put(v32.device, fat_offset(v32.volume) + 100 * 4, top, 4);
    fat_fs_free(v32.volume);
    v32.volume = fat_fs_open(v32.device, 0, v32.size, "w");
    b = fat_fs_table(v32.volume);
    EXPECT_EQ(fatbuf_get_locked(b, 100), 0u);
    ASSERT_EQ(fatbuf_set_locked(b, 100, 101), 0);
    ASSERT_EQ(fatbuf_set_locked(b, 101, FAT_END), 0);
    v32.reopen();
    auto fat32 = v32.fat();
    EXPECT_EQ(fat32[400], 101);
    EXPECT_EQ(fat32[403], 0xA0);
    EXPECT_EQ(fatbuf_get_locked(fat_fs_table(v32.volume), 100), 101u);
    // Out of range: error 4.
    EXPECT_EQ(fatbuf_get_locked(fat_fs_table(v32.volume), 70002), FAT_BAD);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INTERNAL);
    // 70000 clusters are numbered 2 to 70001, so 70002 is the first number refused, both as the
    // entry to write and as the value to store.
    EXPECT_EQ(fatbuf_set_locked(fat_fs_table(v32.volume), 70002, 0), -1);
    EXPECT_EQ(fatbuf_set_locked(fat_fs_table(v32.volume), 2, 70002), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INTERNAL);
}

// Volumes at the top of their type address clusters up to count + 1; an
// entry past the FAT's end reads as bad and refuses writes.
TEST(FatTable, EntriesAtTheTopOfTheType) {
    {
        // The highest cluster, 4085 or 0xFF5, must still work as a link and not be taken for a
        // mark.
        Volume v(geometry(4084, 12)); // the FAT holds 4096 entries
        ASSERT_NE(v.volume, nullptr);
        fatbuf *b = fat_fs_table(v.volume);
        ASSERT_EQ(fatbuf_set_locked(b, 4084, 4085), 0);
        ASSERT_EQ(fatbuf_set_locked(b, 4085, FAT_END), 0);
        v.reopen();
        EXPECT_EQ(fatbuf_get_locked(fat_fs_table(v.volume), 4084), 4085u);
        EXPECT_EQ(fatbuf_get_locked(fat_fs_table(v.volume), 4085), FAT_END);
    }
    {
        Volume v(geometry(65524, 16)); // 65526 entries in a FAT of 65536
        ASSERT_NE(v.volume, nullptr);
        fatbuf *b = fat_fs_table(v.volume);
        ASSERT_EQ(fatbuf_set_locked(b, 65525, FAT_END), 0);
        v.reopen();
        EXPECT_EQ(fatbuf_get_locked(fat_fs_table(v.volume), 65525), FAT_END);
        EXPECT_EQ(v.fat()[65525 * 2 + 1], 0xFF);
    }
    // Each row shortens the FAT so that the last cluster, clusters + 1, has no entry, and the
    // volume must open all the same. In the second row entry 3413 starts at byte 5119 and would
    // need byte 5120, one past the end, so half an entry counts as outside.
    struct Case {
        uint32_t clusters, bits, fat_sectors, first_outside;
    } cases[] = {
        {4096, 16, 16, 4096},       // 8192 bytes: entries 4096 and 4097 lie outside
        {3412, 12, 10, 3413},       // 5120 bytes hold entries 0 to 3412
        {131072, 32, 1024, 131072}, // a FAT32 page's tail past the FAT's end
    };
    for (const Case &c : cases) {
        CraftedGeometry g = geometry(c.clusters, c.bits);
        g.fat_sectors = c.fat_sectors;
        Volume v(g);
        ASSERT_NE(v.volume, nullptr) << c.clusters;
        fatbuf *b = fat_fs_table(v.volume);
        uint32_t last = c.clusters + 1;
        if (c.first_outside > last) continue;
        EXPECT_EQ(fatbuf_get_locked(b, c.first_outside - 1), 0u) << c.clusters;
        EXPECT_EQ(fatbuf_get_locked(b, last), FAT_BAD) << c.clusters;
        EXPECT_EQ(fatbuf_set_locked(b, last, FAT_END), -1) << c.clusters;
        EXPECT_EQ(fat_last_error(), FAT_ERR_INTERNAL);
        used_bitmap bm;
        // Entries 0 and 1 stand for no cluster, so the first row has 4096 - 2 = 4094 free clusters
        // out of 4096. The FAT32 row loses one more to its root: 131072 - 3 = 131069.
        ASSERT_EQ(fat_fs_used_bitmap(v.volume, &bm, 0), 0);
        // Entries past the FAT's end count as used, so does the FAT32 root.
        EXPECT_EQ(bm.free, uint64_t(c.first_outside - (c.bits == 32 ? 3 : 2)));
        fsu_free(bm.bitmap, bm.bitmap_bytes);
    }
}

TEST(FatTable, Fat32FlushWithSomeSlotsLoaded) {
    Volume v(geometry(200000, 32)); // 13 pages
    ASSERT_NE(v.volume, nullptr);
    fatbuf *b = fat_fs_table(v.volume);
    // A page holds 16384 entries, so 20000 falls in page 1 and 190000 in page 11. The flush has to
    // pass over the empty slots between them.
    ASSERT_EQ(fatbuf_set_locked(b, 20000, FAT_END), 0);  // page 1
    ASSERT_EQ(fatbuf_set_locked(b, 190000, FAT_END), 0); // page 11
    EXPECT_EQ(fatbuf_flush(b), 0);
    auto fat = v.fat();
    EXPECT_EQ(fat[20000 * 4 + 3], 0x0F);
    EXPECT_EQ(fat[190000 * 4 + 3], 0x0F);
    EXPECT_EQ(fatbuf_flush_and_drop(b), 0);
    EXPECT_EQ(fatbuf_get_locked(b, 20000), FAT_END);
}

TEST(FatTable, AllocationTakesFreeClustersInOrder) {
    Volume v(geometry(100, 12));
    ASSERT_NE(v.volume, nullptr);
    fatbuf *b = fat_fs_table(v.volume);
    // Contiguous when the free space is.
    uint32_t first = fat_alloc_chain(b, 10, 5, 0);
    ASSERT_EQ(first, 10u);
    for (uint32_t c = 10; c < 14; c++) EXPECT_EQ(fatbuf_get_locked(b, c), c + 1);
    EXPECT_EQ(fatbuf_get_locked(b, 14), FAT_END);
    EXPECT_EQ(fat_fs_info(v.volume)->next_free, 15u);

    // A start in use continues at the next-free hint.
    uint32_t second = fat_alloc_chain(b, 12, 2, 0);
    EXPECT_EQ(second, 15u);
    EXPECT_EQ(fatbuf_get_locked(b, 15), 16u);
    // A busy cluster met on the way sends the scan to the hint (17).
    ASSERT_EQ(fatbuf_set_locked(b, 30, FAT_END), 0);
    uint32_t third = fat_alloc_chain(b, 28, 4, 0);
    // The second chain took 15 and 16 and left the hint at 17. Here 28 and 29 are free and 30 is
    // not, so the chain runs 28, 29, 17, 18.
    EXPECT_EQ(third, 28u);
    EXPECT_EQ(fatbuf_get_locked(b, 29), 17u);
    EXPECT_EQ(fatbuf_get_locked(b, 17), 18u);
    EXPECT_EQ(fatbuf_get_locked(b, 18), FAT_END);

    // Freeing gives the clusters back and moves the hint to the chain's start.
    EXPECT_EQ(fat_free_chain_locked(b, first), 0);
    for (uint32_t c = 10; c < 15; c++) EXPECT_EQ(fatbuf_get_locked(b, c), 0u);
    EXPECT_EQ(fat_fs_info(v.volume)->next_free, 10u);

    // Freeing stops at the bad mark.
    ASSERT_EQ(fatbuf_set_locked(b, 50, 51), 0);
    ASSERT_EQ(fatbuf_set_locked(b, 52, FAT_END), 0);
    v.reopen();
    // Entry 51 (the high 12 bits of bytes 76 and 77) := 0xFF7.
    auto fat = v.fat();
    // Entry 50 ends in the low half of byte 76, so that half is kept as it was read; the high half
    // takes the 7 and byte 77 the FF.
    uint8_t raw[2] = {uint8_t((fat[76] & 0x0F) | 0x70), 0xFF};
    memory_device_put(v.device, fat_offset(v.volume) + 76, raw, 2);
    fat_fs_free(v.volume);
    v.volume = fat_fs_open(v.device, 0, v.size, "w");
    b = fat_fs_table(v.volume);
    ASSERT_EQ(fatbuf_get_locked(b, 51), FAT_BAD);
    // Both 50 and 51 are cleared. The mark in 51 names no next cluster, so 52, which was set on
    // its own, keeps its entry.
    EXPECT_EQ(fat_free_chain_locked(b, 50), 0);
    EXPECT_EQ(fatbuf_get_locked(b, 50), 0u);
    EXPECT_EQ(fatbuf_get_locked(b, 51), 0u);
    EXPECT_EQ(fatbuf_get_locked(b, 52), FAT_END);
}

TEST(FatTable, FullVolumeLeavesTheTableAsItWas) {
    Volume v(geometry(100, 12));
    ASSERT_NE(v.volume, nullptr);
    fatbuf *b = fat_fs_table(v.volume);
    for (uint32_t c = 2; c <= 101; c++) {
        if (c != 40 && c != 70) {
            ASSERT_EQ(fatbuf_set_locked(b, c, FAT_END), 0);
        }
    }
    // The snapshots are read from the device, so each needs a flush before it; otherwise links
    // left over from the failed call could sit in memory unseen.
    ASSERT_EQ(fatbuf_flush(b), 0);
    auto before = v.fat();
    EXPECT_EQ(fat_alloc_chain(b, 2, 3, 0), FAT_END);
    EXPECT_EQ(fat_last_error(), FAT_ERR_FULL);
    ASSERT_EQ(fatbuf_flush(b), 0);
    EXPECT_EQ(v.fat(), before);
    // Two clusters still fit, which shows that the failed request for three kept neither 40 nor
    // 70.
    EXPECT_EQ(fat_alloc_chain(b, 2, 2, 0), 40u);
    EXPECT_EQ(fatbuf_get_locked(b, 40), 70u);
}

// A chain over more than the 64 page slots: evicted pages are written back.
TEST(FatTable, Fat32ChainOverMoreThan64Pages) {
    REQUIRE_TOOLS();
    Image image("-F 32 -s 1 -f 1", 600ull << 20); // about 1.2 M clusters, 74 pages
    ASSERT_TRUE(image.ok()) << image.error();
    fat_volume *v = image.open("w");
    ASSERT_NE(v, nullptr);
    uint32_t count = fat_fs_cluster_count(v);
    ASSERT_GT(count, 70u * 16384);
    fatbuf *b = fat_fs_table(v);
    std::vector<uint32_t> chain;
    // The step is one page plus 7 entries, so link i lies in page i, at entry 100 + 7 * i of it.
    // No two links share a page, and each one needs a slot of its own.
    for (uint32_t c = 100; c <= count + 1; c += 16384 + 7) chain.push_back(c);
    ASSERT_GT(chain.size(), 64u);
    for (size_t i = 0; i < chain.size(); i++)
        ASSERT_EQ(fatbuf_set_locked(b, chain[i], i + 1 < chain.size() ? chain[i + 1] : FAT_END), 0);
    ASSERT_EQ(fat_fs_close(v), 0);

    v = image.open("w");
    ASSERT_NE(v, nullptr);
    b = fat_fs_table(v);
    uint32_t c = chain[0];
    for (size_t i = 0; i < chain.size(); i++) {
        ASSERT_EQ(c, chain[i]);
        uint32_t next;
        uint64_t run = fat_chain_run(b, c, &next);
        ASSERT_EQ(fat_run_length(run), 1u);
        c = next;
    }
    EXPECT_EQ(c, FAT_END);
    used_bitmap bm;
    ASSERT_EQ(fat_fs_used_bitmap(v, &bm, 0), 0);
    // The root directory takes one cluster, hence the 1.
    EXPECT_EQ(bm.free, uint64_t(count) - 1 - chain.size());
    fsu_free(bm.bitmap, bm.bitmap_bytes);
    // Given back, the volume is clean again.
    ASSERT_EQ(fat_free_chain_locked(b, chain[0]), 0);
    // Those clusters were never taken from the free count: count again.
    ASSERT_EQ(fat32_compute_free(v, nullptr, nullptr), int64_t(count) - 1);
    ASSERT_EQ(fat_fs_close(v), 0);
    image.sync();
    CommandResult check = image.fsck();
    EXPECT_EQ(check.status, 0) << check.output;
}

// The used bitmap against what fsck.fat counts, on volumes mcopy filled.
TEST(FatTable, UsedBitmapMatchesFsck) {
    REQUIRE_TOOLS();
    // FAT32 needs at least 65525 clusters. 40 MiB has 81920 sectors of 512 bytes, which is enough
    // only with one sector per cluster.
    for (const char *mkfs : {"-F 12", "-F 16", "-F 32 -s 1"}) {
        Image image(mkfs, 40ull << 20);
        ASSERT_TRUE(image.ok()) << image.error();
        std::string data = image.host_file("data");
        run("head -c 300000 /dev/urandom > " + fat_test::quoted(data));
        ASSERT_EQ(image.mtools("mmd", "::/SUB").status, 0);
        ASSERT_EQ(image.mtools("mcopy", fat_test::quoted(data) + " ::/SUB/DATA.BIN").status, 0);
        ASSERT_EQ(image.mtools("mcopy", fat_test::quoted(data) + " ::/COPY.BIN").status, 0);
        image.load();
        fat_volume *v = image.open("r");
        ASSERT_NE(v, nullptr);
        used_bitmap bm;
        // The return value counts the used clusters from the one given as third argument; from 2
        // that is all of them.
        int64_t tail = fat_fs_used_bitmap(v, &bm, 2);
        ASSERT_GE(tail, 0);
        std::string out = image.fsck().output;
        uint64_t used, total;
        ASSERT_TRUE(fsck_cluster_counts(out, &used, &total)) << out;
        EXPECT_EQ(bm.length, total) << mkfs;
        EXPECT_EQ(bm.length - bm.free, used) << mkfs;
        EXPECT_EQ(uint64_t(tail), used) << mkfs;
        EXPECT_EQ(bm.offset, fat_fs_info(v)->first_data_sector);
        EXPECT_EQ(bm.blockSize,
                  fat_fs_info(v)->bytes_per_sector * fat_fs_info(v)->sectors_per_cluster);
        // Most significant bit first, from cluster 2.
        fatbuf *b = fat_fs_table(v);
        uint64_t set = 0;
        // Bit i stands for cluster i + 2: cluster 2 is 0x80 of byte 0, and cluster 11, with i = 9,
        // is 0x40 of byte 1.
        for (uint32_t i = 0; i < bm.length; i++) {
            bool bit = bm.bitmap[i / 8] & (0x80 >> (i % 8));
            set += bit;
            ASSERT_EQ(bit, fatbuf_get_locked(b, i + 2) != 0) << i;
        }
        EXPECT_EQ(set, used);
        if (fat_fs_type(v) == FAT32) {
            uint64_t calls = 0;
            // The callback's result steers the count: 1 goes on, 0 ends it with -1. The pointer
            // given to fat32_compute_free comes back as the third argument, here the call counter.
            auto progress = [](uint64_t, uint64_t, void *c) {
                ++*static_cast<uint64_t *>(c);
                return 1;
            };
            EXPECT_EQ(fat32_compute_free(v, progress, &calls), int64_t(bm.free));
            EXPECT_EQ(fat_fs_info(v)->free_clusters, bm.free);
            EXPECT_GT(calls, 0u);
            EXPECT_EQ(fat32_compute_free(
                          v, [](uint64_t, uint64_t, void *) { return 0; }, nullptr),
                      -1);
        }
        fsu_free(bm.bitmap, bm.bitmap_bytes);
        fat_fs_free(v);
    }
}

} // namespace
