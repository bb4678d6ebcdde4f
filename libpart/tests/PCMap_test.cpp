// The PC scheme on image files, judged by our reader and by sfdisk, partx
// and blkid.
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/part_format.h"
#include "libpart/testing/map_images.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>

using namespace part_testing;

namespace {

// Disks of 34 MiB: room for six partitions of 4 MiB with gaps.
constexpr uint64_t kBlocks = 69632;

// 3 primaries and an extended partition of 3 logicals, as sfdisk lays them.
const QByteArray kSixPartitions = "label: dos\n"
                                  "start=2048, size=8192, type=83\n"
                                  "start=10240, size=8192, type=7, bootable\n"
                                  "start=18432, size=8192, type=c\n"
                                  "start=26624, size=40960, type=5\n"
                                  "size=8192, type=83\n"
                                  "size=8192, type=7\n"
                                  "size=8192, type=b\n";

// The result may be left out by tests that only need the map. A null map stands for a failed read,
// and the reason is then in the result.
std::shared_ptr<PCPartitionMap> readPC(MapImage &image, int *result = nullptr) {
    return readMap<PCPartitionMap>(image, result);
}

// "start,size" of every data partition in disk order, in real blocks.
QStringList dataEntries(PartitionMap &map) {
    QStringList out;
    // Bases and sizes in the map are in its own blocks, so they are divided by the scale before
    // they are compared with what the tools print. With a scale of 8, a base of 16384 becomes
    // 2048.
    const uint64_t scale = map.blockScaleFactor();
    // Boot records sit in the same list as temporary partitions. Skipping them leaves just what a
    // partition tool would list as holding data.
    for (const auto &p : map.partitions())
        if (!p->isTemporary())
            out.append(QStringLiteral("%1,%2").arg(p->base() / scale).arg(p->size() / scale));
    return out;
}

// Drops the type, which our entries do not carry: "2048,8192,83" becomes "2048,8192".
QStringList startsAndSizes(const QStringList &sfdisk) {
    QStringList out;
    for (const QString &e : sfdisk) out.append(e.section(u',', 0, 1));
    return out;
}

// A new PC map with partitions of 8192 real blocks and gaps of 2048.
std::shared_ptr<PCPartitionMap> newPCMap(MapImage &image, int count) {
    // The factory returns the base map type, and the cast is sound because the request goes to the
    // class object of the PC scheme. Nothing reaches the disk until a test writes the map.
    auto map = std::static_pointer_cast<PCPartitionMap>(
        PCPartitionMap::classObject().partitionMapWithDevice(image.disk()));
    const uint64_t scale = map->blockScaleFactor();
    // Partition i starts at real block 2048 + i * 10240, so the sixth covers 53248 to 61439. The
    // gap of 2048 blocks before each one leaves room for an extended boot record. A failed
    // creation is reported with its index but does not stop the loop.
    for (int i = 0; i < count; i++)
        EXPECT_TRUE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
            QStringLiteral("Windows_FAT_32"), (2048 + uint64_t(i) * 10240) * scale, 8192 * scale,
            QString(), -1, {}))
            << i;
    return map;
}

// Reads a disk laid out by sfdisk and takes the dump of sfdisk as the truth, so that the starts
// sfdisk chose for the logical partitions need not be written down here.
TEST(PCMapRead, SfdiskDiskReadsAsSfdiskDumpsIt) {
    MapImage image(kBlocks);
    ASSERT_EQ(image.run(QStringLiteral("sfdisk"), {QStringLiteral("-q")}, kSixPartitions).exitCode,
              0);
    const QStringList dump =
        sfdiskEntries(image.run(QStringLiteral("sfdisk"), {QStringLiteral("--dump")}).out);
    // Three primaries, the extended container and three logicals. The exact count matters because
    // the container is removed by its position below.
    ASSERT_EQ(dump.size(), 7);
    QStringList expected = startsAndSizes(dump);
    expected.removeAt(3); // the extended container is no partition of ours
    auto map = readPC(image);
    ASSERT_TRUE(map);
    EXPECT_EQ(dataEntries(*map), expected);
    // Boot records are counted apart from the data partitions. Each must be temporary, or
    // dataEntries would list it as a partition.
    int records = 0;
    for (const auto &p : map->partitions()) {
        auto *pc = static_cast<PCPartitionObj *>(p.get());
        if (pc->isBootRecord()) {
            records++;
            EXPECT_TRUE(pc->isTemporary());
        }
    }
    EXPECT_EQ(records, 4); // the MBR and three EBRs
    // Block 10240 is where the second primary starts, the one made with type 7 and the bootable
    // mark.
    EXPECT_TRUE(static_cast<PCPartitionObj *>(map->partitionAt(10240).get())->isActive());
    EXPECT_EQ(map->partitionAt(10240)->type(),
              PartitionTypeMap::sharedPartitionTypeMap().partitionTypeFromPCTypeCode(7));
    // Only sfdisk has written to this disk, so our own boot program must not be found in it.
    EXPECT_FALSE(map->hasMBRBootCode());
    EXPECT_EQ(map->droppedEntries(), 0u);
    // CHS addresses are shown only past cylinder 0.
    const HVPropertyList first = map->partitionAt(10240)->properties();
    // The partition covers blocks 10240 to 18431. Its start still lies in cylinder 0 while its end
    // lies past it, so one partition shows both sides of the rule.
    EXPECT_FALSE(HVFindPropertyObject(first, kPCPmapPropStartCHS));
    EXPECT_TRUE(HVFindPropertyObject(first, kPCPmapPropEndCHS));
    EXPECT_TRUE(HVFindProperty(first, kPCPmapPropActive).isValid());
}

// A bad status byte is tolerated in an extended boot record but makes the reader reject the whole
// scheme when it is in the MBR.
TEST(PCMapRead, StatusBytesAndBadExtendedEntries) {
    MapImage image(kBlocks);
    ASSERT_EQ(image.run(QStringLiteral("sfdisk"), {QStringLiteral("-q")}, kSixPartitions).exitCode,
              0);
    // Kept so that the MBR can be put back after the second damage. The damage to the extended
    // boot record stays, which is harmless to the last step because the chain is then not
    // followed.
    const QByteArray original = image.bytes(0, 512);
    // The first EBR lies at 26624: its entry 0 status byte.
    const uint64_t ebrStatus = 26624 * 512 + kPCEntriesOffset;
    image.writeBytes(ebrStatus, QByteArray(1, '\x01'));
    int result = -1;
    EXPECT_TRUE(readPC(image, &result)) << result;
    image.writeBytes(kPCEntriesOffset, QByteArray(1, '\x01'));
    EXPECT_FALSE(readPC(image, &result));
    EXPECT_EQ(result, kReadNotThisScheme);
    // An extended entry starting at 0 is skipped with its message.
    image.writeBytes(0, original);
    // Entries are 16 bytes long and the start address is at byte 8 of an entry, so this clears the
    // four bytes at 3 * 16 + 8 = 56 past the start of the table. Type and size of the extended
    // entry stay as they were.
    image.writeBytes(kPCEntriesOffset + 3 * 16 + 8, QByteArray(4, '\0'));
    LogRecorder log;
    auto map = readPC(image, &result);
    ASSERT_TRUE(map) << result;
    EXPECT_EQ(log.count(QStringLiteral("Bad extended boot record entry 3 in table at offset 0")),
              1);
    // Without the extended entry there is no way to the logical partitions, so just the three
    // primaries remain.
    EXPECT_EQ(dataEntries(*map).size(), 3);
}

// A FAT or NTFS boot sector ends in the same 55 AA bytes as an MBR. The signature alone therefore
// cannot decide, and the reader has to turn such volumes away by other means.
TEST(PCMapRead, BareFatOrNtfsVolumeIsNoMap) {
    MapImage fat(65536);
    ASSERT_EQ(fat.run(QStringLiteral("mkfs.fat"),
                      {QStringLiteral("-I"), QStringLiteral("-F"), QStringLiteral("16")})
                  .exitCode,
              0);
    int result = -1;
    EXPECT_FALSE(readPC(fat, &result));
    EXPECT_EQ(result, kReadNotThisScheme);

    MapImage ntfs(65536);
    fat.closeCache();
    ASSERT_TRUE(ntfs_testing::make_volume(ntfs.path().toStdString(), 65536 * 512, 512, 4096, "N"));
    EXPECT_FALSE(readPC(ntfs, &result));
    EXPECT_EQ(result, kReadNotThisScheme);
}

// Tables a reader must survive: each gives its result and log line, and a
// map that lost an entry refuses to be written.
TEST(PCMapRead, HostileTables) {
    // One kind of damage done to a fresh copy of the six-partition disk, with what reading it must
    // give. The log text may be just the start of the message. The last field tells whether the
    // map counts an entry as dropped, which a broken chain does not do.
    struct Case {
        const char *what;
        std::function<void(MapImage &)> damage;
        int result;
        const char *log;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"overlapping primaries",
         [](MapImage &i) {
             // Replaces entry 1 with blocks 4096 to 12287, which run into the first primary at
             // 2048 to 10239. The entry read first is kept and this one is refused.
             pc_partrec r;
             r.type = 0x83, r.startLBA = 4096, r.sectorCount = 8192;
             QByteArray s = i.bytes(0, 512);
             pc_write_partrec(reinterpret_cast<uint8_t *>(s.data()), 1, r);
             i.writeBytes(0, s);
         },
         kReadOK, "Failed to add partition (start: 4096, size: 8192, type: 83)", true},
        {"past the end",
         [](MapImage &i) {
             pc_partrec r;
             // The start alone, 4294967040, is far past the 69632 blocks of the disk. Start plus
             // size is 8589934335, which in 32 bits would wrap to 4294967039, so the end has to be
             // worked out in a wider type.
             r.type = 0x83, r.startLBA = 0xFFFFFF00u, r.sectorCount = 0xFFFFFFFFu;
             QByteArray s = i.bytes(0, 512);
             pc_write_partrec(reinterpret_cast<uint8_t *>(s.data()), 2, r);
             i.writeBytes(0, s);
         },
         kReadOK, "Failed to add partition (start: 4294967040", true},
        {"EBR looping through the extended base",
         [](MapImage &i) {
             // The second EBR's link entry names the second EBR again.
             const uint64_t second = (26624 + 8192 + 2048) * 512;
             QByteArray t = i.bytes(second, 512);
             pc_partrec loop;
             loop.type = 0x05, loop.sectorCount = 1;
             // Links count from the start of the extended partition, not from the table that holds
             // them. The value is 10240, and 26624 + 10240 leads back to 36864.
             loop.startLBA = 36864 - 26624; // the second EBR itself
             pc_write_partrec(reinterpret_cast<uint8_t *>(t.data()), 1, loop);
             i.writeBytes(second, t);
         },
         kReadOK, "Extended boot record chain loops back to the table at 36864", false},
        {"EBR link outside the disk",
         [](MapImage &i) {
             const uint64_t second = (26624 + 8192 + 2048) * 512;
             QByteArray t = i.bytes(second, 512);
             pc_partrec out;
             out.type = 0x05, out.sectorCount = 1;
             // The link is 278528, which added to the extended base gives block 305152, well
             // outside the disk.
             out.startLBA = uint32_t(kBlocks * 4);
             pc_write_partrec(reinterpret_cast<uint8_t *>(t.data()), 1, out);
             i.writeBytes(second, t);
         },
         kReadOK, "Extended boot record chain broken at block", false},
    };
    // Each case goes through the same steps: damage, read with a warning, a refused write, then an
    // accepted repair that sfdisk must approve.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MapImage image(kBlocks);
        ASSERT_EQ(
            image.run(QStringLiteral("sfdisk"), {QStringLiteral("-q")}, kSixPartitions).exitCode,
            0);
        c.damage(image);
        LogRecorder log;
        int result = -1;
        auto map = readPC(image, &result);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.log)))
            << log.recorded().join(u'\n').toStdString();
        ASSERT_TRUE(map);
        EXPECT_EQ(map->droppedEntries() > 0, c.dropped);
        // Read with a warning; never written back until the repair is
        // accepted.
        EXPECT_FALSE(map->readWarnings().isEmpty());
        // The whole disk is compared, not just the tables, so a refused write that touched any
        // block would show. The cache is closed before the second look so that nothing can still
        // be waiting in it.
        const QByteArray before = image.bytes(0, kBlocks * 512);
        EXPECT_FALSE(map->writePartitionMapWithDiskCache(image.cache()));
        image.closeCache();
        EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
        // The chain breaks after the second logical partition: what was
        // read before the break is kept.
        if (!c.dropped) {
            // Three primaries and two logicals. The second logical is described by entry 0 of the
            // damaged table, which was left alone, and only the link to the third is lost.
            EXPECT_EQ(dataEntries(*map).size(), 5);
        }
        // Accepting the repair is what lets the same map be written. The new tables describe just
        // the partitions that were kept, so the lost ones are gone from the disk after this.
        map->setRepairAccepted(true);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
        const ProcessResult v = image.run(QStringLiteral("sfdisk"), {QStringLiteral("-V")});
        EXPECT_EQ(v.exitCode, 0) << v.out.toStdString();
        // In all four cases at least one logical partition survives, so sfdisk lists one entry
        // more than we do.
        EXPECT_EQ(sfdiskEntries(image.run(QStringLiteral("sfdisk"), {QStringLiteral("--dump")}).out)
                      .size(),
                  dataEntries(*map).size() + 1); // and the extended container
    }
}

// Four partitions fit in the MBR itself. From the fifth on, the fourth entry becomes an extended
// container, and the fourth partition moves into the chain as a logical one.
TEST(PCMapWrite, FourPrimariesThenTwoEBRs) {
    for (int count : {4, 5, 6}) {
        SCOPED_TRACE(count);
        MapImage image(kBlocks);
        auto map = newPCMap(image, count);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
        const auto mbr = map->getMbrPartitions();
        QStringList expected = dataEntries(*map);
        // Our reader sees the same partitions again.
        auto again = readPC(image);
        ASSERT_TRUE(again);
        EXPECT_EQ(dataEntries(*again), expected);
        // A newly made map puts our boot program in the MBR when written, unlike a map read from a
        // disk that sfdisk made.
        EXPECT_TRUE(again->hasMBRBootCode());
        QStringList dump =
            sfdiskEntries(image.run(QStringLiteral("sfdisk"), {QStringLiteral("--dump")}).out);
        if (count == 4) {
            EXPECT_EQ(startsAndSizes(dump), expected);
            // With four partitions no slot may be left empty or given to a container.
            for (int64_t id : mbr) EXPECT_NE(id, -1);
            continue;
        }
        // Entry 3 is the extended container reaching over every EBR.
        ASSERT_EQ(dump.size(), count + 1);
        EXPECT_EQ(dump[3].section(u',', 2), QStringLiteral("f"));
        // The fourth partition starts at 2048 + 3 * 10240 = 32768, and its boot record takes the
        // block just before.
        EXPECT_EQ(dump[3].section(u',', 0, 0), QStringLiteral("32767")); // first EBR
        dump.removeAt(3);
        EXPECT_EQ(startsAndSizes(dump), expected);
        // partx and blkid agree.
        const QString partx =
            QString::fromUtf8(image
                                  .run(QStringLiteral("partx"),
                                       {QStringLiteral("--show"), QStringLiteral("-g"),
                                        QStringLiteral("-o"), QStringLiteral("START,SECTORS")})
                                  .out);
        QStringList partxLines;
        // The columns of partx are padded with spaces. Reducing them to one comma gives the same
        // form as dataEntries.
        for (const QString &l : partx.split(u'\n', Qt::SkipEmptyParts))
            partxLines.append(l.simplified().replace(u' ', u','));
        // The extended container again has to go, since partx lists it in fourth place too.
        partxLines.removeAt(3);
        EXPECT_EQ(partxLines, expected);
        EXPECT_TRUE(image.run(QStringLiteral("blkid"), {QStringLiteral("-p")})
                        .out.contains("PTTYPE=\"dos\""));
    }
}

// Checks the packed CHS fields of the second partition against the geometry of the device. The end
// address names the last block inside the partition, 12288 + 8192 - 1 = 20479, not the one after
// it.
TEST(PCMapWrite, ChsBytesFollowTheGeometry) {
    MapImage image(kBlocks);
    auto map = newPCMap(image, 2);
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    const chs_address geometry = chsTranslatedGeometryOfDevice(image.disk());
    QByteArray s0 = image.bytes(0, 512);
    const pc_partrec r = pc_read_partrec(reinterpret_cast<uint8_t *>(s0.data()), 1);
    EXPECT_EQ(r.startCHS, chs_pack(chs_from_lba(12288, geometry)));
    EXPECT_EQ(r.endCHS, chs_pack(chs_from_lba(12288 + 8192 - 1, geometry)));
}

TEST(PCMapWrite, ReadMapKeepsBootCodeAndSignature) {
    MapImage image(kBlocks);
    ASSERT_EQ(image
                  .run(QStringLiteral("sfdisk"), {QStringLiteral("-q")},
                       "label: dos\nlabel-id: 0x12345678\nstart=2048, size=8192, type=83\n")
                  .exitCode,
              0);
    // The boot code area is bytes 0 to 439 and the disk signature follows at 440. Filling exactly
    // 440 bytes after sfdisk has run leaves its signature and table intact.
    QByteArray code(440, '\xC3');
    image.writeBytes(0, code);
    auto map = readPC(image);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->diskSignature(), 0x12345678u);
    // Foreign code is in place, but it is not our program. The write below must keep it all the
    // same, because the map was read and not newly made.
    EXPECT_FALSE(map->hasMBRBootCode());
    ASSERT_TRUE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        QStringLiteral("Windows_FAT_32"), 20480, 8192, QString(), -1, {}));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    EXPECT_EQ(image.bytes(0, 440), code);
    EXPECT_EQ(sfdiskEntries(image.run(QStringLiteral("sfdisk"), {QStringLiteral("--dump")}).out),
              (QStringList{"2048,8192,83", "20480,8192,c"}));
    EXPECT_TRUE(image.run(QStringLiteral("sfdisk"), {QStringLiteral("--dump")})
                    .out.contains("label-id: 0x12345678"));

    // Our program goes in with a drawn signature when there is none.
    MapImage blank(2048);
    // Just the 55 AA mark is set, so the four signature bytes at 440 are still zero when the boot
    // code is written.
    blank.writeBytes(510, QByteArray("\x55\xAA", 2));
    ASSERT_TRUE(PCPartitionMap::writeBootCode(blank.cache()));
    EXPECT_TRUE(PCPartitionMap::hasBootCode(blank.cache()));
    blank.closeCache();
    EXPECT_NE(blank.bytes(440, 4), QByteArray(4, '\0'));
}

TEST(PCMapEditing, RoomForBootRecords) {
    MapImage image(kBlocks);
    for (int count : {3, 4, 5}) {
        auto map = newPCMap(image, count);
        uint64_t size = 4096;
        map->adjustBaseAndSizeForNewPartitionOfType(nullptr, &size,
                                                    QStringLiteral("Windows_FAT_32"));
        // A fourth partition still fits in the MBR and costs nothing. A fifth turns the fourth
        // into a logical one, so both need a boot record and 4096 shrinks to 4094. A sixth needs
        // only its own, giving 4095.
        EXPECT_EQ(size, 4096u - (count == 4 ? 2 : count == 5 ? 1 : 0)) << count;
        // Once there are four partitions, a new one cannot take all the free space, because some
        // of it must go to boot records.
        EXPECT_EQ(map->canCreatePartitionOfSize(map->freeSpace()), count < 4) << count;
    }
}

TEST(PCMapBlocks, FourKiBDeviceRoundTrip) {
    // The image has 65536 blocks of 4096 bytes. The last partition ends at block 61440, so the
    // layout of newPCMap fits here as well.
    MapImage image(65536, 4096);
    auto map = newPCMap(image, 6);
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    const QStringList expected = dataEntries(*map);
    auto again = readPC(image);
    ASSERT_TRUE(again);
    EXPECT_EQ(dataEntries(*again), expected);
    // Every EBR lies one real block before its partition, outside it.
    for (const auto &p : again->partitions()) {
        auto *pc = static_cast<PCPartitionObj *>(p.get());
        // The MBR is at base 0 and has no partition directly behind it, so it is left out. For the
        // others the end of the record must be the start of a data partition.
        if (!pc->isBootRecord() || pc->base() == 0) continue;
        PartitionObjPtr next = again->partitionAt(pc->end());
        ASSERT_TRUE(next);
        EXPECT_FALSE(next->isTemporary());
    }
    const QString partx = QString::fromUtf8(
        image
            .run(QStringLiteral("partx"),
                 {QStringLiteral("--show"), QStringLiteral("-g"), QStringLiteral("--sector-size"),
                  QStringLiteral("4096"), QStringLiteral("-o"), QStringLiteral("START,SECTORS")})
            .out);
    QStringList lines;
    for (const QString &l : partx.split(u'\n', Qt::SkipEmptyParts))
        lines.append(l.simplified().replace(u' ', u','));
    ASSERT_EQ(lines.size(), 7);
    lines.removeAt(3);
    // partx counts 512-byte sectors whatever the block size.
    QStringList inSectors;
    // One 4096-byte block is eight sectors, so "2048,8192" becomes "16384,65536".
    for (const QString &e : expected)
        inSectors.append(QStringLiteral("%1,%2")
                             .arg(e.section(u',', 0, 0).toULongLong() * 8)
                             .arg(e.section(u',', 1, 1).toULongLong() * 8));
    EXPECT_EQ(lines, inSectors);

    // Wiping leaves nothing blkid calls a table.
    ASSERT_TRUE(
        PCPartitionMap::classObject().invalidateWithDiskCacheDevice(image.cache(), image.disk()));
    EXPECT_FALSE(image.run(QStringLiteral("blkid"), {QStringLiteral("-p")}).out.contains("PTTYPE"));
}

} // namespace
