/*
 * Checks how disk names are split into a whole disk and a partition number, joined again, and
 * turned into device paths. Most cases pass a sysfs root that does not exist, so the answer must
 * come from the name alone; the last test builds a small sysfs tree for names that need it.
 */
#include "platform/diskarb/disk_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace diskarb;

namespace {

// A sysfs root with nothing in it: names the table knows need no sysfs.
const char *const kNoSysfs = "/nonexistent-sysfs";

TEST(DiskName, TableOfNames) {
    // Partition 0 stands for the whole disk. Near misses sit side by side: "nvme0n10" is a disk of
    // its own, while "nvme0n1p2" is partition 2 of "nvme0n1", and "sdb01" is refused for its
    // leading zero.
    struct Case {
        const char *name;
        const char *whole; // nullptr: not a valid name
        int partition;
    } cases[] = {
        {"sdb", "sdb", 0},           {"sdb1", "sdb", 1},
        {"/dev/sdb1", "sdb", 1},     {"sdaa12", "sdaa", 12},
        {"sdb01", nullptr, 0},       {"nvme0n1", "nvme0n1", 0},
        {"nvme0n1p2", "nvme0n1", 2}, {"nvme0n10", "nvme0n10", 0},
        {"nvme0n1p", nullptr, 0},    {"nvme0", nullptr, 0},
        {"mmcblk0", "mmcblk0", 0},   {"mmcblk0p1", "mmcblk0", 1},
        {"loop1", "loop1", 0},       {"loop10", "loop10", 0},
        {"loop3p1", "loop3", 1},     {"dm-0", "dm-0", 0},
        {"dm-12", "dm-12", 0},       {"dm-", nullptr, 0},
        {"image4", "image4", 0},     {"image4p2", "image4", 2},
        {"vda3", "vda", 3},          {"", nullptr, 0},
        {"/dev/", nullptr, 0},       {"../sda", nullptr, 0},
        {"zram0", nullptr, 0}, // unknown family and no sysfs to ask
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = dn_parse(c.name, kNoSysfs);
        // A refused name must fail the same way through all three functions: no value, -1 and an
        // empty string. The -1 keeps it apart from a whole disk, which is 0.
        if (!c.whole) {
            EXPECT_FALSE(p.has_value());
            EXPECT_EQ(dn_partition_number(c.name, kNoSysfs), -1);
            EXPECT_EQ(dn_whole_disk(c.name, kNoSysfs), "");
            continue;
        }
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->whole, c.whole);
        EXPECT_EQ(p->partition, c.partition);
        // Joining the parts must give back the name without its /dev/ prefix, so parsing and
        // building agree.
        if (c.partition > 0) {
            EXPECT_EQ(dn_partition_name(c.whole, c.partition), dn_strip_dev(c.name));
        }
    }
}

// A shared prefix is not enough: "sdba" starts with "sdb" and "loop10" with "loop1", yet both are
// other disks. A disk is not a partition of itself either.
TEST(DiskName, PartitionOf) {
    struct Case {
        const char *part, *whole;
        bool yes;
    } cases[] = {
        {"sdb1", "sdb", true},           {"sdba", "sdb", false},
        {"sdb", "sdb", false},           {"nvme0n1p2", "nvme0n1", true},
        {"nvme0n10", "nvme0n1", false},  {"loop10", "loop1", false},
        {"loop1p1", "loop1", true},      {"mmcblk0p1", "mmcblk0", true},
        {"/dev/sdb2", "/dev/sdb", true}, {"dm-1", "dm-", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.part) + " of " + c.whole);
        EXPECT_EQ(dn_is_partition_of(c.part, c.whole, kNoSysfs), c.yes);
    }
}

TEST(DiskName, DevicePaths) {
    EXPECT_EQ(dn_device_path("sdb1"), "/dev/sdb1");
    EXPECT_EQ(dn_device_path("/dev/sdb1"), "/dev/sdb1");
    EXPECT_EQ(dn_device_path("/tmp/x.img"), "/tmp/x.img");
    EXPECT_EQ(dn_partition_name("sdb", 2), "sdb2");
    // A disk name ending in a digit gets a "p" before the number; without it, partition 1 of
    // "loop3" would read as the disk "loop31".
    EXPECT_EQ(dn_partition_name("loop3", 1), "loop3p1");
    EXPECT_EQ(dn_partition_name("nvme0n1", 2), "nvme0n1p2");
}

// Names the table cannot split are read from sysfs: a fake tree with a
// partition folder inside its disk's folder.
TEST(DiskName, SysfsDecidesUnknownNames) {
    char tmpl[] = "/tmp/diskarb-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    // The partition's folder lies inside its disk's folder and holds a "partition" file with the
    // number, while class/block has only links to both. The parent folder is what names "md0" as
    // the whole disk of "md0p3".
    std::string dev = root + "/devices/virtual/block/md0";
    ASSERT_EQ(system(("mkdir -p " + dev + "/md0p3 " + root + "/class/block").c_str()), 0);
    ASSERT_EQ(system(("echo 3 > " + dev + "/md0p3/partition").c_str()), 0);
    ASSERT_EQ(symlink(dev.c_str(), (root + "/class/block/md0").c_str()), 0);
    ASSERT_EQ(symlink((dev + "/md0p3").c_str(), (root + "/class/block/md0p3").c_str()), 0);
    auto whole = dn_parse("md0", root);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->partition, 0);
    auto part = dn_parse("md0p3", root);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->whole, "md0");
    EXPECT_EQ(part->partition, 3);
    EXPECT_TRUE(dn_is_partition_of("md0p3", "md0", root));
    // "md9" has the same form as "md0" but no entry in the tree, so it is refused.
    EXPECT_FALSE(dn_parse("md9", root));
    EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
}

} // namespace
