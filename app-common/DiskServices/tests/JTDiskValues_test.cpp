// The values worked out from names, tables and identify data.
#include "DiskServices/JTDiskValues.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace JTDiskValues;

namespace {

// Feeds literal names, mount lists, identify words and small files to the value functions and
// compares the results. The tests share no state: machineTable() builds a fresh list on each call,
// currentMounts() narrows it to one disk, and mountInfo() then picks a single entry out of what is
// left. The table test also takes the longer path, from text files in a temporary directory
// through readMountTable(). Much of the input is a near miss, such as a similar disk name or a
// partition number ending in the same digit.
TEST(JTDiskValues, DeviceNames) {
    struct Case {
        const char *name, *raw, *device;
    } cases[] = {
        {"sdb1", "/dev/sdb1", "/dev/sdb1"},
        {"/dev/sdb1", "/dev/sdb1", "/dev/sdb1"},
        {"nvme0n1p2", "/dev/nvme0n1p2", "/dev/nvme0n1p2"},
        {"loop3", "/dev/loop3", "/dev/loop3"},
        {"/srv/images/hfs.img", "/srv/images/hfs.img", "/srv/images/hfs.img"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rawDiskDeviceName(QString::fromUtf8(c.name)), QString::fromUtf8(c.raw));
        EXPECT_EQ(diskDeviceName(QString::fromUtf8(c.name)), QString::fromUtf8(c.device));
    }
    // Null and empty strings compare equal in Qt, so only isNull() tells them apart. The raw name
    // of an empty name must be null, while the comparison below accepts either form.
    EXPECT_TRUE(rawDiskDeviceName(QStringLiteral("")).isNull());
    EXPECT_EQ(diskDeviceName(QStringLiteral("")), QStringLiteral(""));
    EXPECT_TRUE(diskDeviceName(QString()).isNull());
}

// Near misses stand beside the wanted entries: /dev/sdba1 begins with /dev/sdb, and
// /dev/nvme0n10p1 with /dev/nvme0n1, so a plain prefix match would return too much.
std::vector<JTMountEntry> machineTable() {
    auto e = [](const char *source, const char *at, uint32_t flags = 0) {
        return JTMountEntry{QString::fromUtf8(source), QString::fromUtf8(at), flags};
    };
    return {e("proc", "/proc"),
            e("/dev/sdb1", "/mnt/a"),
            e("/dev/sdba1", "/mnt/other"),
            e("/dev/sdb2", "/mnt/b", kMountReadOnly),
            e("/dev/sdb", "/mnt/whole"),
            e("/dev/nvme0n1p1", "/"),
            e("/dev/nvme0n10p1", "/srv"),
            e("sdx", "/short")};
}

TEST(JTDiskValues, CurrentMountsOfADiskAndItsPartitionsOnly) {
    auto table = machineTable();
    auto sources = [&](const char *name) {
        std::vector<std::string> out;
        for (const auto &m : currentMounts(QString::fromUtf8(name), table))
            out.push_back(m.partition.toStdString());
        return out;
    };
    // Matches keep the order of the table, which is why the whole disk comes last.
    EXPECT_EQ(sources("sdb"), (std::vector<std::string>{"/dev/sdb1", "/dev/sdb2", "/dev/sdb"}));
    EXPECT_EQ(sources("/dev/sdb2"), (std::vector<std::string>{"/dev/sdb2"}));
    // After a disk name that ends in a digit, a partition is marked by a p. The 0 that follows
    // nvme0n1 in nvme0n10p1 therefore makes it another disk.
    EXPECT_EQ(sources("nvme0n1"), (std::vector<std::string>{"/dev/nvme0n1p1"}));
    EXPECT_EQ(sources("sdc"), std::vector<std::string>{});
    // An empty name is a prefix of every source, yet it must match none.
    EXPECT_EQ(sources(""), std::vector<std::string>{});

    // The bare name sdb2 finds the entry whose source is /dev/sdb2, so both spellings lead to the
    // same mount.
    auto info = mountInfo(QStringLiteral("sdb2"), currentMounts(QStringLiteral("sdb"), table));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mountedAt, "/mnt/b");
    EXPECT_EQ(info->flags, kMountReadOnly);
    EXPECT_FALSE(mountInfo(QStringLiteral("sdb3"), table));
    // Sources shorter than 6 characters are skipped.
    EXPECT_FALSE(mountInfo(QStringLiteral("sdx"), table));
}

TEST(JTDiskValues, TablesFromTheKernelAndOurs) {
    diskarb::MountInfo k;
    k.source = "/dev/vda";
    k.mount_point = "/";
    k.options = "rw,nosuid,nodev,noexec";
    diskarb::MountEntry ours{"/dev/loop3", "/run/korvane/volumes/X", "hfs", kMountDontBrowse};
    auto table = mountTable({k}, {ours});
    ASSERT_EQ(table.size(), 2u);
    // The option rw adds no bit, and the other three add one each.
    EXPECT_EQ(table[0], (JTMountEntry{QStringLiteral("/dev/vda"), QStringLiteral("/"),
                                      kMountNoSuid | kMountNoDev | kMountNoExec, true}));
    // Only the kernel's entries say so: ours are the ones the helper writes.
    EXPECT_TRUE(table[0].byKernel);
    EXPECT_FALSE(table[1].byKernel);
    EXPECT_EQ(table[1], (JTMountEntry{QStringLiteral("/dev/loop3"),
                                      QStringLiteral("/run/korvane/volumes/X"), kMountDontBrowse}));
    EXPECT_EQ(flagsFromOptions("ro,relatime"), kMountReadOnly);
    EXPECT_EQ(flagsFromOptions(""), 0u);

    // Read from files, all or only the sources with a prefix (a damaged
    // line of another source is not even looked at then).
    char tmpl[] = "/tmp/diskvalues-XXXXXX";
    // mkdtemp() replaces the six X characters in place, so the template has to be a writable
    // array.
    std::string dir = mkdtemp(tmpl);
    // The unnamed stream is closed at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(dir + "/mountinfo") << "20 1 8:17 / /mnt/b1 rw shared:1 - ext4 /dev/sdb1 rw\n"
                                      << "21 1 8:33 / /mnt/c1 rw - ext4 /dev/sdc1 rw\n"
                                      << "damaged line\n"
                                      << "22 1 8:18 / /mnt/b\\0402 ro - ext4 /dev/sdb2 rw\n";
    std::ofstream(dir + "/mounts") << "/dev/sdb3\t/run/v/X\thfs\t0x00100000\n"
                                   << "/dev/sdc2\t/run/v/Y\thfs\t0x0\n";
    // Three good kernel lines and two of ours make 5; the damaged line is dropped without failing
    // the read.
    auto all = readMountTable(dir, {}, dir + "/mountinfo");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 5u);
    auto sdb = readMountTable(dir, "/dev/sdb", dir + "/mountinfo");
    ASSERT_TRUE(sdb);
    ASSERT_EQ(sdb->size(), 3u);
    // The escape \040 is an octal space, so the mount point reads "/mnt/b 2". Read-only comes from
    // the ro before the dash; the rw at the end of that line does not undo it.
    EXPECT_EQ((*sdb)[1], (JTMountEntry{QStringLiteral("/dev/sdb2"), QStringLiteral("/mnt/b 2"),
                                       kMountReadOnly, true}));
    EXPECT_EQ((*sdb)[2].flags, kMountDontBrowse);
    EXPECT_FALSE((*sdb)[2].byKernel);
    // A kernel table that cannot be opened gives no result at all, not just our own entries.
    EXPECT_FALSE(readMountTable(dir, {}, dir + "/no-such-file"));
    std::filesystem::remove_all(dir);
}

TEST(JTDiskValues, GeometryAndSizes) {
    // One cylinder is 255 * 63 = 16065 sectors, so this size is exactly 100 cylinders.
    auto g = logicalGeometry(uint64_t(16065) * 100 * 512, 512);
    EXPECT_EQ(g.value(QStringLiteral("Cylinders")).toULongLong(), 100u);
    EXPECT_EQ(g.value(QStringLiteral("Heads")).toInt(), 255);
    EXPECT_EQ(g.value(QStringLiteral("Sectors")).toInt(), 63);
    EXPECT_TRUE(g.value(QStringLiteral("isLogical")).toBool());
    // The 100 bytes beyond the third block are cut off: 12388 becomes 12288.
    EXPECT_EQ(wholeBlocks(4096 * 3 + 100, 4096), 4096u * 3);
    // A block size of zero leaves the size as it is, with no division.
    EXPECT_EQ(wholeBlocks(1000, 0), 1000u);

    std::array<uint16_t, 256> words{};
    // Words 1, 3 and 6 hold the default geometry, words 54 to 56 the current one. The current one
    // counts only once bit 0 of word 53 is set, so the first call must still return the defaults.
    words[1] = 16383, words[3] = 16, words[6] = 63;
    words[54] = 1000, words[55] = 15, words[56] = 32;
    auto defaults = identifyGeometry(words);
    EXPECT_EQ(defaults.value(QStringLiteral("Cylinders")).toInt(), 16383);
    EXPECT_EQ(defaults.value(QStringLiteral("Heads")).toInt(), 16);
    EXPECT_EQ(defaults.value(QStringLiteral("Sectors")).toInt(), 63);
    EXPECT_FALSE(defaults.contains(QStringLiteral("isLogical")));
    words[53] = 1;
    auto current = identifyGeometry(words);
    EXPECT_EQ(current.value(QStringLiteral("Cylinders")).toInt(), 1000);
    EXPECT_EQ(current.value(QStringLiteral("Heads")).toInt(), 15);
    EXPECT_EQ(current.value(QStringLiteral("Sectors")).toInt(), 32);
    // Not an sd disk, or not there: no identify data.
    EXPECT_FALSE(ataIdentify("loop0"));
    EXPECT_FALSE(ataIdentify("sdzz"));
}

TEST(JTDiskValues, SnapshotPartnersKindsAndNames) {
    EXPECT_EQ(snapshotPartnerName(QStringLiteral("sdc2")), "sdc1");
    EXPECT_EQ(snapshotPartnerName(QStringLiteral("nvme0n1p2")), "nvme0n1p1");
    EXPECT_TRUE(snapshotPartnerName(QStringLiteral("sdc1")).isEmpty());
    // The number here is 12, not 2, so looking at the last character alone would wrongly yield a
    // partner.
    EXPECT_TRUE(snapshotPartnerName(QStringLiteral("sdc12")).isEmpty());
    EXPECT_TRUE(snapshotPartnerName(QStringLiteral("sdc")).isEmpty());

    const QString hfs = QStringLiteral("hfs");
    EXPECT_TRUE(mightContainKind(hfs, {}, QStringLiteral("Apple_HFSX"), false));
    EXPECT_TRUE(mightContainKind(hfs, {}, QStringLiteral("Apple_HFS"), false));
    EXPECT_TRUE(
        mightContainKind(hfs, {}, QStringLiteral("48465300-0000-11AA-AA11-00306543ECAC"), false));
    EXPECT_TRUE(mightContainKind(hfs, hfs, {}, false));
    // A detected kind that differs rules the disk out, until the last argument is true as in the
    // next check.
    EXPECT_FALSE(mightContainKind(hfs, QStringLiteral("ext4"), {}, false));
    EXPECT_TRUE(mightContainKind(hfs, QStringLiteral("ext4"), {}, true));
    EXPECT_FALSE(mightContainKind(QStringLiteral("ext4"), {}, QStringLiteral("Apple_HFSX"), false));

    // Besides the outer blanks and the closing "Media", the words "Computer, Inc." go as well in
    // the second name.
    EXPECT_EQ(trimmedMediaName(QStringLiteral("  ACME Disk Media")), "ACME Disk");
    EXPECT_EQ(trimmedMediaName(QStringLiteral("Apple Computer, Inc. SuperDrive Media")),
              "Apple SuperDrive");
}

} // namespace
