// Geometry of new volumes, and volumes we format checked by fsck.fat, blkid
// and mtools, their boot sector bytes, and write failures during a format.
#include "fat_fixture.h"
#include "fat_format.h"

#include "libfat/fat_create.h"
#include "libfat/fat_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace fat_test;

namespace {

// It has to be a macro: GTEST_SKIP returns from the function it expands in, so a helper function
// would leave the test running.
#define REQUIRE_TOOLS()                                                                            \
    if (!tools_available()) GTEST_SKIP() << "dosfstools, mtools or blkid missing"

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// A sectors_per_cluster of 0 leaves the choice to the library. When result is not 0 the test stops
// there, so type and chosen_cluster are placeholders in those rows.
struct LayoutCase {
    const char *name;
    uint64_t size;
    uint32_t bytes_per_sector, sectors_per_cluster; // input
    int result, type;
    uint32_t chosen_cluster; // sectors per cluster chosen
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.name;
}

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, ChoosesTypeAndClusterSize) {
    const LayoutCase &c = GetParam();
    fat_format_parameters p{};
    p.bytes_per_sector = c.bytes_per_sector;
    p.sectors_per_cluster = c.sectors_per_cluster;
    // The call fills p in place: the two inputs set above may be changed, and the checks below
    // read the outcome from the same struct.
    ASSERT_EQ(fat_fs_compute_layout(c.size, &p), c.result);
    if (c.result != 0) return;
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.sectors_per_cluster, c.chosen_cluster);
    EXPECT_EQ(p.fat_count, 2u);
    EXPECT_STREQ(p.oem_name, "MSWIN4.1");
    EXPECT_EQ(p.reserved_sectors, c.type == FAT32 ? 32u : 1u);
    // The fixed root directory is 16384 bytes whatever the sector size, which is 32 sectors of 512
    // bytes or 4 of 4096. FAT32 keeps its root in ordinary clusters.
    EXPECT_EQ(p.root_dir_sectors, c.type == FAT32 ? 0u : 16384 / p.bytes_per_sector);
    // A new FAT32 volume has already spent one cluster on its root directory, so one fewer is
    // free.
    EXPECT_EQ(p.free_clusters, p.cluster_count - (c.type == FAT32 ? 1 : 0));
    EXPECT_EQ(p.data_offset, (2ull * p.sectors_per_fat + p.reserved_sectors + p.root_dir_sectors) *
                                 p.bytes_per_sector);
    // The FAT holds every cluster and the data area holds them all.
    unsigned bits = c.type == FAT32 ? 32 : 16;
    // Cluster numbers start at 2, so the table needs two entries more than there are clusters.
    // Both sides are in bits, and the 64-bit casts keep the products from overflowing.
    EXPECT_GE(uint64_t(p.sectors_per_fat) * p.bytes_per_sector * 8,
              (uint64_t(p.cluster_count) + 2) * bits);
    // Not an equality, because sectors too few to make a whole cluster may be left at the end.
    EXPECT_LE(p.data_offset / p.bytes_per_sector +
                  uint64_t(p.cluster_count) * p.sectors_per_cluster,
              p.total_sectors);
}

// The type follows from the cluster count. 100 MiB is 204800 sectors: in clusters of 16 that is at
// most 12800, too few for FAT32, so the row expects FAT16, while clusters of 2 leave about 100000
// and stay FAT32. The names become part of the test names, so they must be unique and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Layout,
    ::testing::Values(LayoutCase{"20MiB_FAT16_4_sectors", 20 * MiB, 512, 0, 0, FAT16, 4},
                      LayoutCase{"100MiB_FAT32_1_sector", 100 * MiB, 512, 0, 0, FAT32, 1},
                      LayoutCase{"1MiB_fails", 1 * MiB, 512, 0, -1, 0, 0},
                      LayoutCase{"16GiB_FAT32_16_sectors", 16 * GiB, 512, 0, 0, FAT32, 16},
                      LayoutCase{"3_sector_clusters_fail", 100 * MiB, 512, 3, -1, 0, 0},
                      LayoutCase{"64KiB_clusters_fail", 100 * MiB, 512, 128, -1, 0, 0},
                      LayoutCase{"4096_byte_sectors_divide_the_table", 16 * GiB, 4096, 0, 0, FAT32,
                                 2},
                      LayoutCase{"sector_size_above_4096_is_4096", 16 * GiB, 8192, 0, 0, FAT32, 2},
                      LayoutCase{"odd_sector_size_is_512", 16 * GiB, 1000, 0, 0, FAT32, 16},
                      LayoutCase{"chosen_cluster_kept", 100 * MiB, 512, 2, 0, FAT32, 2},
                      LayoutCase{"chosen_cluster_too_big_for_FAT32_gives_FAT16", 100 * MiB, 512, 16,
                                 0, FAT16, 16},
                      LayoutCase{"chosen_one_sector_FAT16", 20 * MiB, 512, 1, 0, FAT16, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// 16 TiB in sectors of 4096 bytes is 2^32 sectors, one more than a 32-bit sector count can hold,
// so the layout has to stop at the cluster limit and leave the rest of the disk unused.
TEST(LayoutLimits, HugeVolumeIsCutAtTheLargestCount) {
    fat_format_parameters p{};
    p.bytes_per_sector = 4096;
    ASSERT_EQ(fat_fs_compute_layout(16ull << 40, &p), 0);
    EXPECT_EQ(p.type, FAT32);
    EXPECT_EQ(p.sectors_per_cluster, 8u); // 32 KiB
    EXPECT_EQ(p.cluster_count, FAT32_MAX_CLUSTERS);
    // The total is exactly two tables, the clusters of 8 sectors and the 32 reserved sectors, so
    // no spare sectors are counted in a volume that was cut.
    EXPECT_EQ(p.total_sectors, 2 * p.sectors_per_fat + 8ull * FAT32_MAX_CLUSTERS + 32);
    // Division rounded up: 4 bytes for each entry, plus one more sector if the last is only partly
    // filled.
    EXPECT_EQ(p.sectors_per_fat, (uint64_t(FAT32_MAX_CLUSTERS) + 2) * 4 / 4096 +
                                     ((uint64_t(FAT32_MAX_CLUSTERS) + 2) * 4 % 4096 != 0));
}

// Data sectors that give exactly `clusters` of one sector each.
int clusters_for(int type, uint32_t clusters, uint32_t *got) {
    fat_format_parameters p{};
    p.type = type;
    p.bytes_per_sector = 512;
    p.sectors_per_cluster = 1;
    p.fat_count = 2;
    p.reserved_sectors = type == FAT32 ? 32 : 1;
    p.root_dir_sectors = type == FAT32 ? 0 : 32;
    unsigned bits = type == FAT32 ? 32 : 16;
    // A sector of 512 bytes holds 4096 bits of table, and adding 4095 rounds up. For 4101 FAT16
    // clusters, 4103 * 16 = 65648 bits need 17 sectors, so the total below becomes 1 + 32 + 34 +
    // 4101 = 4168.
    uint32_t fat = uint32_t(((uint64_t(clusters) + 2) * bits + 4095) / 4096);
    p.total_sectors = p.reserved_sectors + p.root_dir_sectors + 2 * fat + clusters;
    // The function works backwards from total_sectors to the cluster count and table size, which
    // must meet the numbers the total was built from. The count is handed back on failure too, as
    // the caller checks it there.
    int r = fat_fs_compute_clusters(&p);
    *got = p.cluster_count;
    if (r >= 0) {
        EXPECT_EQ(p.sectors_per_fat, fat) << clusters;
    }
    return r;
}

TEST(ComputeClusters, BoundariesOfEachType) {
    // A result of -2 means too few clusters for the type and -1 too many. FAT16 is accepted from
    // 4101 to 65508 and FAT32 from 65541, so each limit is tested on both sides or just inside it.
    struct {
        int type;
        uint32_t clusters;
        int result;
    } cases[] = {
        {FAT16, 4100, -2},  {FAT16, 4101, 0},  {FAT16, 4102, 0},
        {FAT16, 65507, 0},  {FAT16, 65508, 0}, {FAT16, 65509, -1},
        {FAT32, 65540, -2}, {FAT32, 65541, 0}, {FAT32, 65542, 0},
    };
    for (auto c : cases) {
        uint32_t got;
        EXPECT_EQ(clusters_for(c.type, c.clusters, &got), c.result) << c.type << " " << c.clusters;
        // With too few clusters the true count is still reported, but with too many it is cut to
        // the maximum.
        EXPECT_EQ(got, c.result == -1 ? FAT16_MAX_CLUSTERS : c.clusters) << c.clusters;
    }
    // A type the function does not handle also gives -1, so only the last error tells it from a
    // volume with too many clusters.
    fat_format_parameters bad{};
    bad.type = 1;
    EXPECT_EQ(fat_fs_compute_clusters(&bad), -1);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INTERNAL);
}

TEST(AllowedClusterSizes, AscendingWithinCapacity) {
    // count goes in as the room in the list and comes out as the number of sizes stored, so it
    // must be set again before each call. Seven places are enough for the powers of two from 512
    // to 32768.
    uint32_t list[7], count = 7;
    ASSERT_EQ(fat_fs_allowed_cluster_sizes(100 * MiB, 512, list, &count), 0);
    // 512 and 1024 give FAT32, 2048 to 16384 FAT16; 32 KiB gives too few.
    std::vector<uint32_t> all(list, list + count);
    // 100 MiB makes at most 6400 clusters of 16 KiB, above the FAT16 minimum of 4101, but only
    // 3200 of 32 KiB.
    EXPECT_EQ(all, (std::vector<uint32_t>{512, 1024, 2048, 4096, 8192, 16384}));
    // A short list is no error: the smallest sizes that fit are returned.
    count = 2;
    ASSERT_EQ(fat_fs_allowed_cluster_sizes(100 * MiB, 512, list, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list[0], 512u);
    EXPECT_EQ(list[1], 1024u);
    count = 7;
    ASSERT_EQ(fat_fs_allowed_cluster_sizes(100 * MiB, 4096, list, &count), 0);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(list[0], 4096u);
    // No size suits 1 MiB, since even clusters of 512 bytes give at most 2048. That is reported as
    // success with an empty list.
    count = 7;
    ASSERT_EQ(fat_fs_allowed_cluster_sizes(1 * MiB, 512, list, &count), 0);
    EXPECT_EQ(count, 0u);
}

// A volume formatted on the memory device and saved for the tools.
struct Formatted {
    // dir must stay declared before path, because members are initialised in declaration order and
    // path is built from dir.
    TempDir dir;
    std::string path = dir.file("disk.img");
    cache_ref device = nullptr;
    fat_format_parameters p{};
    uint64_t offset = 0, size = 0;

    // Puts a volume at byte `at` with `tail` bytes behind it. Call it once per object, as only the
    // destructor releases the device. On false, p and device may already be filled in.
    bool make(uint64_t volume, uint64_t at, uint64_t tail, uint32_t sector, uint32_t cluster,
              const char *label) {
        offset = at;
        device = memory_device_create(at + volume + tail);
        p.bytes_per_sector = sector;
        p.sectors_per_cluster = cluster;
        std::strncpy(p.label, label, 11);
        fat_volume *v = fat_fs_create(device, at, volume, &p);
        if (!v) return false;
        // The format may use less than it was given, so the tools and the later open get the size
        // taken from total_sectors.
        size = uint64_t(p.total_sectors) * p.bytes_per_sector;
        // Closing comes before saving because the close can still write to the device, and the
        // file must hold those writes too.
        if (fat_fs_close(v) != 0) return false;
        return memory_device_save(device, path);
    }
    ~Formatted() {
        if (device) cache_release(device);
    }
    CommandResult tool(const std::string &name, const std::string &arguments) const {
        return mtools(name, path, offset, arguments);
    }
};

// fsck.fat's clean run says only its version and the summary.
void expect_silent_fsck(const CommandResult &r) {
    EXPECT_EQ(r.status, 0) << r.output;
    // Counting the lines catches a complaint that leaves the exit status at 0.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
}

// The key must begin a line, so the first line of the output is not searched. Either ':' or '='
// may separate key and value; "sector size: 512 bytes" gives "512 bytes". Leading spaces are
// dropped and trailing ones kept, which the padded label check needs.
std::string minfo_value(const std::string &out, const std::string &key) {
    size_t at = out.find("\n" + key);
    if (at == std::string::npos) return "";
    at = out.find_first_of(":=", at + 1 + key.size());
    size_t end = out.find('\n', at);
    std::string v = out.substr(at + 1, end - at - 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

// A cluster of 0 lets the format choose, and a nonzero offset places the volume inside a larger
// disk. An empty label is expected to read back as "NO NAME".
struct CreateCase {
    const char *name;
    uint64_t size;
    uint32_t sector, cluster;
    uint64_t offset;
    int type;
    const char *label;
};

void PrintTo(const CreateCase &c, std::ostream *os) {
    *os << c.name;
}

class Create : public ::testing::TestWithParam<CreateCase> {};

TEST_P(Create, ToolsReadTheNewVolume) {
    REQUIRE_TOOLS();
    const CreateCase &c = GetParam();
    Formatted f;
    // A volume with an offset also gets 1 MiB behind it, so it touches neither end of the disk.
    ASSERT_TRUE(f.make(c.size, c.offset, c.offset ? MiB : 0, c.sector, c.cluster, c.label));
    EXPECT_EQ(f.p.type, c.type);
    if (c.cluster) {
        EXPECT_EQ(f.p.sectors_per_cluster, c.cluster);
    }

    // Bytes of the boot sector and FSInfo.
    std::vector<uint8_t> boot = memory_device_bytes(f.device, c.offset, 512);
    bool fat32 = c.type == FAT32;
    // A short jump and a NOP. The jump lands 0x58 bytes after its own two, at 2 + 88 = 90, where
    // the boot code is read below. FAT16 volumes use the same distance.
    EXPECT_EQ(boot[0], 0xEB);
    EXPECT_EQ(boot[1], 0x58);
    EXPECT_EQ(boot[2], 0x90);
    // The extended boot signature sits at byte 38 on FAT16. FAT32 puts 28 more bytes of fields
    // ahead of it, which makes 66.
    EXPECT_EQ(boot[fat32 ? 66 : 38], 0x29);
    EXPECT_EQ(boot[38 + (fat32 ? 28 : 0)], 0x29);
    // These two stay at bytes 510 and 511 even when the sector is larger than 512 bytes.
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    EXPECT_EQ(std::memcmp(&boot[3], "MSWIN4.1", 8), 0);
    std::string code(boot.begin() + 90, boot.begin() + 90 + 83);
    EXPECT_NE(code.find("\r\nNon-system disk\r\nPress any key to reboot\r\n"), std::string::npos);
    // 0xFA is the CLI instruction. It is compared as a string because a plain char may be signed
    // and would then never equal the number 0xFA.
    EXPECT_EQ(code.substr(0, 1), "\xFA");
    if (fat32) {
        std::vector<uint8_t> info = memory_device_bytes(f.device, c.offset + c.sector, 512);
        fat_fsinfo_fields fi;
        fat_decode_fsinfo(info.data(), &fi);
        EXPECT_EQ(fi.lead_signature, FAT_FSINFO_LEAD);
        EXPECT_EQ(fi.struct_signature, FAT_FSINFO_STRUCT);
        EXPECT_EQ(fi.trail_signature, FAT_FSINFO_TRAIL);
        EXPECT_EQ(fi.free_count, f.p.cluster_count - 1);
        // Sector 6 holds the backup boot sector, which must match the first byte for byte.
        EXPECT_EQ(memory_device_bytes(f.device, c.offset + 6ull * c.sector, 512), boot);
    }

    expect_silent_fsck(fsck(f.path, c.offset, f.size));
    std::string id = blkid(f.path, c.offset).output;
    EXPECT_EQ(blkid_value(id, "TYPE"), "vfat") << id;
    EXPECT_EQ(blkid_value(id, "VERSION"), fat32 ? "FAT32" : "FAT16") << id;
    EXPECT_EQ(blkid_value(id, "LABEL"), c.label) << id;
    // Nine characters are the eight hex digits of the serial number and the dash between them.
    EXPECT_EQ(blkid_value(id, "UUID").size(), 9u) << id;

    std::string info = f.tool("minfo", "::").output;
    EXPECT_EQ(minfo_value(info, "sector size"), std::to_string(c.sector) + " bytes") << info;
    EXPECT_EQ(minfo_value(info, "cluster size"),
              std::to_string(f.p.sectors_per_cluster) + " sectors")
        << info;
    EXPECT_EQ(minfo_value(info, "fats"), "2") << info;
    EXPECT_EQ(minfo_value(info, "reserved (boot) sectors"), fat32 ? "32" : "1") << info;
    if (!*c.label) {
        EXPECT_EQ(minfo_value(info, "disk label"), "\"NO NAME    \"") << info;
    }

    // A tree written by mcopy reads back with mtype and through us.
    std::string tree = f.dir.file("tree");
    // 70000 bytes need three clusters even at 32 KiB each, so the file tests chains on all the
    // volumes, and random content shows a cluster read from the wrong place.
    ASSERT_EQ(run("mkdir -p " + tree + "/SUB/DEEP && head -c 70000 /dev/urandom > " + tree +
                  "/BIG.BIN && echo hello > " + tree + "/SUB/DEEP/HI.TXT")
                  .status,
              0);
    ASSERT_EQ(
        f.tool("mcopy", "-s " + quoted(tree + "/BIG.BIN") + " " + quoted(tree + "/SUB") + " ::")
            .status,
        0);
    EXPECT_EQ(f.tool("mtype", "::SUB/DEEP/HI.TXT").output, "hello\n");
    expect_silent_fsck(fsck(f.path, c.offset, f.size));
    // mcopy changed only the image file, so the memory device has to be loaded again before the
    // library can see the tree.
    memory_device_load(f.device, f.path);
    fat_volume *v = fat_fs_open(f.device, c.offset, f.size, "r");
    ASSERT_NE(v, nullptr);
    std::ifstream in(tree + "/BIG.BIN", std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), {});
    fat_file *big = fat_file_open(v, "BIG.BIN", "r");
    ASSERT_NE(big, nullptr);
    std::string got(want.size(), '\0');
    EXPECT_EQ(fat_file_read(big, 0, got.data(), got.size()), int64_t(want.size()));
    EXPECT_TRUE(got == want);
    EXPECT_EQ(fat_file_close(big), 0);
    // The library reports the label as 11 characters padded with spaces, so "BIG" comes back with
    // eight spaces behind it.
    EXPECT_STREQ(fat_fs_info(v)->label,
                 *c.label
                     ? (std::string(c.label) + std::string(11 - std::strlen(c.label), ' ')).c_str()
                     : "NO NAME    ");
    EXPECT_EQ(fat_fs_close(v), 0);
}

// The smallest volumes lie just above the cluster minimums: 2200 KiB is 4400 sectors, which after
// the tables and root directory leaves over 4300 clusters, and 34 MiB leaves over 68000.
INSTANTIATE_TEST_SUITE_P(
    Volumes, Create,
    ::testing::Values(CreateCase{"smallest_FAT16", 2200 * 1024, 512, 1, 0, FAT16, "SMALL"},
                      CreateCase{"FAT16_default", 20 * MiB, 512, 0, 0, FAT16, "KORVANE"},
                      CreateCase{"FAT16_no_label", 20 * MiB, 512, 0, 0, FAT16, ""},
                      CreateCase{"FAT16_2048_sectors_inside", 64 * MiB, 2048, 0, 3 * MiB, FAT16,
                                 "INSIDE"},
                      CreateCase{"smallest_FAT32", 34 * MiB, 512, 1, 0, FAT32, "SMALL32"},
                      CreateCase{"FAT32_default_inside", 100 * MiB, 512, 0, MiB, FAT32, "BIG"},
                      CreateCase{"FAT32_no_label", 100 * MiB, 512, 0, 0, FAT32, ""},
                      CreateCase{"FAT32_4096_sectors", 300 * MiB, 4096, 0, 0, FAT32, "FOURK"},
                      CreateCase{"FAT32_chosen_4KiB", 300 * MiB, 512, 8, 0, FAT32, "CHOSEN"},
                      CreateCase{"FAT32_sparse_256GiB", 256 * GiB, 512, 0, 0, FAT32, "HUGE"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CreateErrors, NullAndOversizedArguments) {
    fat_format_parameters p{};
    EXPECT_EQ(fat_fs_create(nullptr, 0, 20 * MiB, &p), nullptr);
    EXPECT_EQ(fat_last_error(), FAT_ERR_INTERNAL);
    cache_ref device = memory_device_create(10 * MiB);
    EXPECT_EQ(fat_fs_create(device, 0, 20 * MiB, nullptr), nullptr);
    EXPECT_EQ(fat_fs_create(device, 0, 20 * MiB, &p), nullptr); // past the disk's end
    // The size must be refused before anything is written, or a failed call would damage what the
    // disk already holds.
    EXPECT_TRUE(memory_state(device).writes.empty());
    // A format call may fill in the parameters, so they are cleared before the next one.
    p = {};
    EXPECT_EQ(fat_fs_create(device, 0, 1 * MiB, &p), nullptr); // too small
    EXPECT_TRUE(memory_state(device).writes.empty());
    cache_release(device);
}

// Every write of a small format fails in turn: a null result (or a failed
// close once the format's own writes are done), nothing leaked.
TEST(CreateErrors, EveryFailedWriteIsReported) {
    for (int type : {FAT16, FAT32}) {
        // The parameters leave the type open, so the size alone decides it: 5 MiB is too small for
        // FAT32, and 34 MiB becomes FAT32 with the smallest clusters.
        uint64_t size = type == FAT32 ? 34 * MiB : 5 * MiB;
        long total;
        {
            cache_ref device = memory_device_create(size);
            fat_format_parameters p{};
            std::strcpy(p.label, "COUNT");
            fat_volume *v = fat_fs_create(device, 0, size, &p);
            ASSERT_NE(v, nullptr);
            ASSERT_EQ(fat_fs_close(v), 0);
            // Counted after the close, so the total covers the writes of both the format and the
            // close.
            total = long(memory_state(device).writes.size());
            cache_release(device);
        }
        for (long n = 0; n < total; n++) {
            cache_ref device = memory_device_create(size);
            // n writes succeed and the next one fails. With n running from 0 to total - 1, each
            // write of the counted run is the failing one once.
            memory_state(device).writes_until_failure = n;
            fat_format_parameters p{};
            std::strcpy(p.label, "COUNT");
            fat_volume *v = fat_fs_create(device, 0, size, &p);
            // A volume returned here means the format got through its own writes, so the failure
            // is still ahead and the close must report it.
            if (v)
                EXPECT_NE(fat_fs_close(v), 0) << n;
            else
                EXPECT_EQ(fat_last_error(), FAT_ERR_IO) << n;
            // The test owns the device whether or not the format succeeded, so it is released on
            // both paths.
            cache_release(device);
        }
    }
}

} // namespace
