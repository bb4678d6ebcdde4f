// Corrupt volumes and failing devices: cyclic and out-of-range chains end in
// error 1, I/O stays inside the volume, and every failed write is reported.
#include "fat_fixture.h"

#include "libfat/fat_file.h"
#include "libfat/fat_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace fat_test;

namespace {

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave just the helper and the test would go on.
#define REQUIRE_TOOLS()                                                                            \
    if (!tools_available()) GTEST_SKIP() << "dosfstools, mtools or blkid missing"

// The standard fixes the output of mt19937 for a seed, so the same seed gives the same bytes on
// each run.
std::string pattern(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(size, '\0');
    for (char &c : s) c = char(random());
    return s;
}

// Changes the image file and not the device, so the caller has to load() the image before the
// library can see the file. A failed assertion leaves this helper, not the calling test.
void put(Image &image, const std::string &name, const std::string &bytes) {
    std::string host = image.host_file("put.tmp");
    std::ofstream(host, std::ios::binary) << bytes;
    CommandResult r =
        image.mtools("mcopy", "-o " + fat_test::quoted(host) + " " + fat_test::quoted("::" + name));
    ASSERT_EQ(r.status, 0) << r.output;
}

uint64_t cluster_bytes(fat_volume *v) {
    return uint64_t(fat_fs_info(v)->bytes_per_sector) * fat_fs_info(v)->sectors_per_cluster;
}

// Data clusters are numbered from 2, so cluster 2 lies right at the data offset. The result counts
// from the volume's start; add the image's offset to reach a device position.
uint64_t cluster_at(fat_volume *v, uint32_t c) {
    return fat_fs_data_offset(v) + uint64_t(c - 2) * cluster_bytes(v);
}

// A cluster of entries that are all deleted: a walk finds no end in it.
void fill_with_deleted_entries(Image &image, fat_volume *v, uint32_t c) {
    std::string deleted(cluster_bytes(v), '\0');
    for (size_t i = 0; i < deleted.size(); i += 32) {
        // 0xE5 in the first name byte marks a 32-byte entry as deleted, while a zero there would
        // end the folder. The literal is split because the D and E after the escape would be read
        // as more hex digits.
        deleted.replace(i, 11,
                        "\xE5"
                        "DELETED   ");
        deleted[i + 11] = 0x20;
    }
    // Written beneath the library, straight into the device's chunks.
    memory_device_put(image.device(), image.offset() + cluster_at(v, c), deleted.data(),
                      deleted.size());
}

// The parameter is the mkfs.fat argument string, which decides the FAT type and the cluster size.
class BadInput : public ::testing::TestWithParam<const char *> {};

TEST_P(BadInput, CyclesAndClustersOutOfRangeAreErrorOne) {
    REQUIRE_TOOLS();
    Image image(GetParam(), 40 << 20);
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image.mtools("mmd", "::/DIR").status, 0);
    // Opened just to learn the cluster size, since the files below are measured in clusters. It is
    // freed before mtools changes the image, and load() then brings those changes to the device.
    fat_volume *probe = image.open("r");
    ASSERT_NE(probe, nullptr);
    uint64_t c = cluster_bytes(probe);
    fat_fs_free(probe);
    put(image, "/LOOP.BIN", pattern(10 * c, 1));
    put(image, "/FAR.BIN", pattern(3 * c, 2));
    put(image, "/DIR/INSIDE.TXT", "inside");
    image.load();

    fat_volume *v = image.open("w");
    ASSERT_NE(v, nullptr);
    fatbuf *b = fat_fs_table(v);
    // LOOP.BIN: its third cluster leads back to its first.
    fat_file *loop = fat_file_open(v, "/LOOP.BIN", "w");
    ASSERT_NE(loop, nullptr);
    uint32_t first = fat_file_record(loop)->first_cluster;
    // Two steps from the first cluster. The chain becomes first, second, third, first, while the
    // folder entry still claims ten clusters.
    uint32_t third = fatbuf_get_locked(b, fatbuf_get_locked(b, first));
    ASSERT_EQ(fatbuf_set_locked(b, third, first), 0);
    std::string buffer(10 * c, '\0');
    EXPECT_EQ(fat_file_read(loop, 0, buffer.data(), buffer.size()), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    // Starts at the tenth cluster, so the loop has to be noticed while seeking, before any data is
    // wanted.
    EXPECT_EQ(fat_file_read(loop, 9 * c, buffer.data(), c), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    EXPECT_EQ(fat_file_set_size(loop, 20 * c), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    // Cutting to one cluster fails too, although that cluster is sound: the part to be released
    // runs into the loop.
    EXPECT_EQ(fat_file_set_size(loop, c), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    EXPECT_EQ(fat_file_write(loop, 12 * c, "x", 1), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    EXPECT_EQ(fat_file_close(loop), 0);

    // FAR.BIN: its second cluster points past the volume's clusters.
    fat_file *far = fat_file_open(v, "/FAR.BIN", "r");
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(fat_file_close(far), 0);
    fat_dir *root = fat_opendir(v, "", nullptr);
    ASSERT_NE(root, nullptr);
    fat_dir_record record;
    ASSERT_EQ(fat_dir_find(root, "FAR.BIN", &record), 0);
    // Valid numbers run from 2 to count + 1, so this is the first one outside: with 1000 clusters,
    // 2 to 1001 are valid and this gives 1002. The start cluster in the folder entry is what
    // changes; the file still opens and the read reports the error.
    record.first_cluster = fat_fs_cluster_count(v) + 2;
    ASSERT_EQ(fat_dir_write_entry(root, "FAR.BIN", &record), 0);
    far = fat_file_open(v, "/FAR.BIN", "r");
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(fat_file_read(far, 0, buffer.data(), c), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    EXPECT_EQ(fat_file_close(far), 0);

    // DIR: a cluster of deleted entries that leads to itself.
    ASSERT_EQ(fat_dir_find(root, "DIR", &record), 0);
    fat_closedir(root);
    fill_with_deleted_entries(image, v, record.first_cluster);
    // With the single cluster leading to itself and no end mark in it, a lookup must answer with
    // the inconsistency error and not with a plain missing file.
    ASSERT_EQ(fatbuf_set_locked(b, record.first_cluster, record.first_cluster), 0);
    EXPECT_EQ(fat_file_open(v, "/DIR/MISSING.TXT", "r"), nullptr);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    fat_dir *dir = fat_opendir(v, "DIR", nullptr);
    ASSERT_NE(dir, nullptr);
    fat_dir_record entry;
    uint32_t index = 0;
    while (fat_readdir(dir, index, &entry) == 0) index++;
    EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    // A walk may pass each cluster of the volume at most once, and a cluster holds c / 32 entries:
    // 16 for 512 bytes. More than that would mean it went round the loop.
    EXPECT_LE(index, fat_fs_cluster_count(v) * (c / 32));
    fat_closedir(dir);

    // The FAT32 root: a cycle is met by the label search at open.
    if (fat_fs_type(v) == FAT32) {
        uint32_t root_cluster = fat_fs_info(v)->root_cluster;
        fill_with_deleted_entries(image, v, root_cluster);
        ASSERT_EQ(fatbuf_set_locked(b, root_cluster, root_cluster), 0);
        // The cycle has to be on the device before the volume is freed, because the next open
        // reads the table from there.
        ASSERT_EQ(fatbuf_flush(b), 0);
        fat_fs_free(v);
        // Clears the last error, so the check below cannot pass on the one left by the folder
        // walk.
        fat_error(0, nullptr);
        EXPECT_EQ(image.open("r"), nullptr);
        EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT);
    } else {
        fat_fs_free(v);
    }
}

// The cluster sizes suit the types at 40 MiB with 512-byte sectors: 32 sectors give at most 2560
// clusters for FAT12, 2 give at most 40960 for FAT16, and 1 gives about 80000, above the 65525
// that FAT32 needs.
INSTANTIATE_TEST_SUITE_P(Types, BadInput,
                         ::testing::Values("-F 12 -s 32", "-F 16 -s 2", "-F 32 -s 1"));

// A volume opened over less than its boot sector claims is refused with its
// reason, reading nothing past the given size.
TEST(BadInputRange, NothingOutsideTheVolume) {
    REQUIRE_TOOLS();
    uint64_t offset = 1 << 20, bytes = 20 << 20;
    Image image("-F 16 -s 8", bytes, offset, 1 << 20);
    ASSERT_TRUE(image.ok()) << image.error();
    put(image, "/BIG.BIN", pattern(16 << 20, 1));
    image.load();
    MemoryState &s = memory_state(image.device());
    // The image has 1 MiB before the volume and 1 MiB behind it, so a read that strays would find
    // real bytes there. The allowed range turns it into a counted error.
    s.allowed_start = offset;
    // Far too small, one sector short, and barely more than the first sectors: each must be
    // refused from the boot sector's own figures.
    for (uint64_t size : {uint64_t(8) << 20, uint64_t(bytes - 512), uint64_t(4096)}) {
        s.allowed_end = offset + size;
        fat_error(0, nullptr);
        EXPECT_EQ(fat_fs_open(image.device(), offset, size, "w"), nullptr) << size;
        EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT) << size;
        EXPECT_EQ(s.strays, 0u) << size;
    }
    s.allowed_end = offset + bytes;
    // With the true size the same volume opens, so the refusals above came from the size alone.
    fat_volume *v = fat_fs_open(image.device(), offset, bytes, "r");
    EXPECT_NE(v, nullptr);
    fat_fs_free(v);
}

// A write over a chain that loops is refused before it writes anything: not
// the clusters before the loop, not the file's folder entry.
TEST(BadInputChain, WriteOverALoopWritesNothing) {
    REQUIRE_TOOLS();
    for (const char *mkfs : {"-F 12 -s 32", "-F 32 -s 1"}) {
        Image image(mkfs, 40 << 20);
        ASSERT_TRUE(image.ok()) << image.error();
        ASSERT_EQ(image.mtools("mmd", "::/DIR").status, 0);
        fat_volume *v = image.open("r");
        ASSERT_NE(v, nullptr);
        uint64_t c = cluster_bytes(v);
        fat_fs_free(v);
        put(image, "/DIR/LOOP.BIN", pattern(10 * c, 3));
        image.load();
        v = image.open("w");
        ASSERT_NE(v, nullptr);
        fat_file *f = fat_file_open(v, "/DIR/LOOP.BIN", "r");
        ASSERT_NE(f, nullptr);
        fatbuf *b = fat_fs_table(v);
        uint32_t first = fat_file_record(f)->first_cluster;
        // Three steps from the first cluster, so the loop closes behind the fourth of ten.
        uint32_t fourth = fatbuf_get_locked(b, fatbuf_get_locked(b, fatbuf_get_locked(b, first)));
        ASSERT_EQ(fatbuf_set_locked(b, fourth, first), 0);
        EXPECT_EQ(fat_file_close(f), 0);
        // Closing brings the looped table to the device, and sync() brings it to the file; the
        // hash taken next is therefore of the already corrupt image.
        ASSERT_EQ(fat_fs_close(v), 0);
        image.sync();
        std::string hash = "sha256sum " + quoted(image.path());
        CommandResult before = run(hash);
        ASSERT_EQ(before.status, 0);

        MemoryState &s = memory_state(image.device());
        // Drops the writes made while the loop was set up, leaving the log for the refused writes
        // alone.
        s.writes.clear();
        v = image.open("w");
        ASSERT_NE(v, nullptr);
        f = fat_file_open(v, "/DIR/LOOP.BIN", "w");
        ASSERT_NE(f, nullptr);
        std::string bytes = pattern(8 * c, 4);
        // Eight clusters from the start, from inside the second cluster, and from the tenth on
        // past the file's end. Each range needs clusters behind the fourth, where the chain loops.
        for (uint64_t at : {uint64_t(0), c + 7, 9 * c}) {
            fat_error(0, nullptr);
            EXPECT_EQ(fat_file_write(f, at, bytes.data(), bytes.size()), -1) << mkfs << " " << at;
            EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT) << mkfs << " " << at;
        }
        EXPECT_EQ(fat_file_close(f), 0);
        EXPECT_EQ(fat_fs_close(v), 0);
        // The log is stricter than the hash below: it would also show a write that put back the
        // same bytes.
        EXPECT_TRUE(s.writes.empty()) << mkfs << ": " << s.writes.size() << " writes";
        image.sync();
        EXPECT_EQ(run(hash).output, before.output) << mkfs;
    }
}

// The Nth write of a growth and close fails, for every N: the failing call
// answers -1 with error 2 and nothing leaks.
TEST(BadInputFaults, EveryFailedWriteIsReported) {
    REQUIRE_TOOLS();
    for (const char *mkfs : {"-F 16 -s 2", "-F 32 -s 1"}) {
        Image image(mkfs, 40 << 20);
        ASSERT_TRUE(image.ok()) << image.error();
        ASSERT_EQ(image.mtools("mmd", "::/SUB").status, 0);
        put(image, "/SUB/GROW.BIN", pattern(700, 1));
        MemoryState &s = memory_state(image.device());
        size_t writes = 0;
        // Round -1 lets each write succeed and counts them; round n then makes write n fail,
        // counting from 0.
        for (long n = -1;; n++) {
            image.load();
            s.writes.clear();
            fat_volume *v = image.open("w");
            ASSERT_NE(v, nullptr);
            fat_file *f = fat_file_open(v, "/SUB/GROW.BIN", "w");
            ASSERT_NE(f, nullptr);
            std::string more = pattern(5000, 2);
            s.writes_until_failure = n;
            bool failed = false;
            // Looks at the error just for a call that failed. Which call that is depends on n,
            // since some writes happen in the file call and others not before a close.
            auto check = [&](int64_t rc, const char *what) {
                if (rc >= 0) return;
                failed = true;
                EXPECT_EQ(fat_last_error(), FAT_ERR_IO) << mkfs << " " << what << " " << n;
            };
            // 5000 bytes at 600 end at 5600, so the 700-byte file grows from 1 to 6 clusters of 1
            // KiB, or from 2 to 11 of 512 bytes. That changes data, table and folder entry in one
            // go.
            check(fat_file_write(f, 600, more.data(), more.size()), "write");
            // Both closes run even after a failed write, so that the file and the volume are
            // released in each round.
            int closed = fat_file_close(f);
            check(closed, "file close");
            check(fat_fs_close(v), "volume close");
            // Disarms a countdown that was not reached, which would otherwise hit a write of the
            // next round.
            s.writes_until_failure = -1;
            if (n < 0) {
                ASSERT_FALSE(failed);
                writes = s.writes.size();
                ASSERT_GT(writes, 3u);
                // Without a failure the result must also satisfy fsck.fat, or the count would come
                // from a broken run.
                std::string copy = image.host_file("baseline.img");
                memory_device_save(image.device(), copy);
                CommandResult r = fsck(copy, 0, image.length());
                EXPECT_EQ(r.status, 0) << r.output;
                continue;
            }
            // With 9 writes counted, rounds 0 to 8 must each report a failure; round 9 meets no
            // failing write and ends the loop.
            if (size_t(n) >= writes) break;
            EXPECT_TRUE(failed) << mkfs << " write " << n;
        }
    }
}

} // namespace
