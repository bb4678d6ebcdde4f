// The GPT scheme on image files, judged by our reader and by sgdisk, partx
// and blkid.
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/part_format.h"
#include "libpart/testing/map_images.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace part_testing;

namespace {

// 26 letters and 10 digits fill the 36 UTF-16 units of a GPT entry's name field exactly, leaving
// no room for a terminator.
const QString kName36 = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
// Disks of 16 MiB hold the two partitions sgdisk makes.
constexpr uint64_t kBlocks = 32768;

// A type without a name in our table is reported as its GUID text, so one string serves both as
// sgdisk's type argument and as the value expected from type().
const QString kUnknownType = QStringLiteral("0FC63DAF-8483-4772-8E79-3D69D8477DE5");

// Gives null when no map could be read; the optional result then tells why, as the
// interrupted-move case below checks.
std::shared_ptr<GPTPartitionMap> readGPT(MapImage &image, int *result = nullptr) {
    return readMap<GPTPartitionMap>(image, result);
}

ProcessResult sgdisk(MapImage &image, const QStringList &arguments) {
    return image.run(QStringLiteral("sgdisk"), arguments);
}

// sgdisk -v finds nothing to complain of.
void expectClean(MapImage &image) {
    const ProcessResult v = sgdisk(image, {QStringLiteral("-v")});
    EXPECT_EQ(v.exitCode, 0) << v.out.constData();
    EXPECT_TRUE(v.out.contains("No problems found")) << v.out.constData();
}

// Two partitions made by sgdisk: a data partition with a 36-unit name and
// attribute bits 0 and 63, and one of a type our table does not know.
void makeSgdiskDisk(MapImage &image) {
    // With 512-byte blocks, +4M is 8192 blocks: partition 1 covers 2048 to 10239 and partition 2
    // covers 12288 to 20479. Later tests rely on these ranges and on the free gap between them.
    const ProcessResult r = sgdisk(
        image, {QStringLiteral("-n"), QStringLiteral("1:2048:+4M"), QStringLiteral("-t"),
                QStringLiteral("1:0700"), QStringLiteral("-c"), QStringLiteral("1:") + kName36,
                QStringLiteral("-A"), QStringLiteral("1:set:0"), QStringLiteral("-A"),
                QStringLiteral("1:set:63"), QStringLiteral("-n"), QStringLiteral("2:12288:+4M"),
                QStringLiteral("-t"), QStringLiteral("2:") + kUnknownType, QStringLiteral("-c"),
                QStringLiteral("2:second")});
    // A failed ASSERT leaves only this helper, not the calling test, which carries on with
    // whatever is on the image.
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
}

QString sgdiskInfo(MapImage &image, int index) {
    return QString::fromUtf8(sgdisk(image, {QStringLiteral("-i"), QString::number(index)}).out);
}

TEST(GPTMapRead, SgdiskTableReadsWholeAndWritesBackUnchanged) {
    MapImage image(kBlocks);
    makeSgdiskDisk(image);
    // Taken before our code writes anything, so the later comparison covers all that sgdisk prints
    // about each entry, its GUIDs included.
    const QString info1 = sgdiskInfo(image, 1), info2 = sgdiskInfo(image, 2);
    // Goes through the shared detector instead of readGPT(), so that the choice of the GPT class
    // is tested as well.
    PartitionMapPtr detected =
        PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMapForDevice(
            image.cache(), image.disk());
    ASSERT_TRUE(detected);
    EXPECT_EQ(&detected->mapClass(), &GPTPartitionMap::classObject());
    auto map = std::static_pointer_cast<GPTPartitionMap>(detected);
    ASSERT_EQ(map->realPartitionCount(), 2u);
    auto *first = static_cast<GPTPartitionObj *>(map->partitionAt(2048).get());
    auto *second = static_cast<GPTPartitionObj *>(map->partitionAt(12288).get());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->partitionName(), kName36);
    EXPECT_EQ(first->type(), QStringLiteral("MS_Data_Partition"));
    // Bits 0 and 63 make the 64-bit value 0x8000000000000001. The property lists its bytes in
    // little-endian order, so bit 0 shows in the first byte and bit 63 in the last.
    EXPECT_EQ(HVFindProperty(first->properties(), kGPTAttributes).toString(),
              QStringLiteral("01 00 00 00 00 00 00 80"));
    EXPECT_EQ(second->type(), kUnknownType);
    EXPECT_EQ(first->size(), 8192u);

    // A copy renamed and written: sgdisk sees the same entries, and the
    // longer name cut to 36 units.
    auto edited = std::static_pointer_cast<GPTPartitionMap>(map->copy());
    // The new name has 39 units, so the final XYZ must be dropped on writing.
    ASSERT_TRUE(edited->renamePartitionNewName(second->partitionID(), kName36 + "XYZ"));
    ASSERT_TRUE(edited->writePartitionMapWithDiskCache(image.cache()));
    expectClean(image);
    EXPECT_EQ(sgdiskInfo(image, 1), info1);
    // Only the quoted name may differ from the old text; a changed GUID, range or attribute would
    // make the comparison fail.
    QString expected2 = info2;
    expected2.replace(QStringLiteral("'second'"), QStringLiteral("'%1'").arg(kName36));
    EXPECT_EQ(sgdiskInfo(image, 2), expected2);
    auto again = readGPT(image);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->partitionAt(12288)->partitionName(), kName36);
    EXPECT_EQ(again->partitionAt(12288)->type(), kUnknownType);
}

TEST(GPTMapRead, DuplicateUniqueGUIDIsReplacedAndKept) {
    MapImage image(kBlocks);
    makeSgdiskDisk(image);
    image.editGPT([](uint8_t *array, uint32_t, uint32_t size) {
        // An entry holds its type GUID in bytes 0 to 15 and its unique GUID in bytes 16 to 31.
        // Copying the latter from entry 0 gives both partitions the same identity while their
        // types stay different.
        std::memcpy(array + size + 16, array + 16, 16);
    });
    LogRecorder log;
    auto map = readGPT(image);
    ASSERT_TRUE(map);
    EXPECT_TRUE(log.contains(QStringLiteral("Duplicate UUIDs in GPT at index 1 - fixing ")));
    const auto a = map->partitionAt(2048)->uuid(), b = map->partitionAt(12288)->uuid();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // The replacement GUID must be the one that reaches the disk: sgdisk has to show the value the
    // map already reported, not another one made while writing.
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    expectClean(image);
    EXPECT_TRUE(sgdiskInfo(image, 2).contains(b->description()));
}

// A header at LBA 1 of a memory device, sealed with good CRCs after the edit.
struct HeaderCase {
    const char *what;
    std::function<void(gpt_header &)> edit;
    // Expected return value of the table reader: 0 for an accepted header, 1 for a rejected one.
    int result;
    // Text the log must contain; null means the log is not checked.
    const char *log;
};

TEST(GPTMapRead, HeaderChecks) {
    // Most limits are tested from both sides: a header of 512 bytes passes and 513 fails, 1024
    // entries pass and 1025 fail. An array of 1024 x 1024 = 1048576 bytes passes, while 1024 x
    // 1025 = 1049600 is too big.
    const std::vector<HeaderCase> cases = {
        {"size 19", [](gpt_header &h) { h.headerSize = 19; }, 1,
         "GUID Partition Header: size too small (19)"},
        // Passes the size test; the fields past 20 bytes read as zero.
        {"size 20", [](gpt_header &h) { h.headerSize = 20; }, 1,
         "GUID Partition Header: MyLBA field incorrect (0, 1)"},
        {"size 512", [](gpt_header &h) { h.headerSize = 512; }, 0, nullptr},
        {"size 513", [](gpt_header &h) { h.headerSize = 513; }, 1,
         "GUID Partition Header: size too big (513)"},
        {"bad CRC", [](gpt_header &h) { h.headerCRC ^= 1; }, 1,
         "GUID Partition Header: CRC mismatch"},
        {"MyLBA", [](gpt_header &h) { h.myLBA = 7; }, 1,
         "GUID Partition Header: MyLBA field incorrect (7, 1)"},
        {"1024 entries", [](gpt_header &h) { h.numberOfPartitionEntries = 1024; }, 0, nullptr},
        {"1025 entries", [](gpt_header &h) { h.numberOfPartitionEntries = 1025; }, 1,
         "GUID Partition Header: too many entries (1025)"},
        {"1024 x 1024",
         [](gpt_header &h) { h.numberOfPartitionEntries = 1024, h.sizeOfPartitionEntry = 1024; }, 0,
         nullptr},
        {"1024 x 1025",
         [](gpt_header &h) { h.numberOfPartitionEntries = 1024, h.sizeOfPartitionEntry = 1025; }, 1,
         "GUID Partition Header: entry array too big: 1049600"},
        {"wrapping product",
         [](gpt_header &h) {
             // 1024 x 0x400000 is exactly 2^32, which becomes 0 in 32-bit arithmetic. The reader
             // must form the product in 64 bits, or this array would look empty and pass the size
             // limit.
             h.numberOfPartitionEntries = 1024, h.sizeOfPartitionEntry = 0x400000;
         },
         1, "GUID Partition Header: entry array too big"},
        {"entry size 64", [](gpt_header &h) { h.sizeOfPartitionEntry = 64; }, 1,
         "GUID Partition Header: entry size too small (64)"},
        {"array inside the usable area", [](gpt_header &h) { h.partitionEntryLBA = 3000; }, 1,
         "GUID Partition Header: invalid (3000, "},
        {"array past the device", [](gpt_header &h) { h.partitionEntryLBA = 1ull << 60; }, 1,
         "GUID Partition Header: invalid"},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.what);
        // 8 MiB of zeros is 16384 blocks of 512 bytes. The entry array is therefore empty, and its
        // CRC depends only on its length.
        std::vector<uint8_t> bytes(8 << 20);
        auto cache = memoryDiskCache(&bytes);
        auto disk = makeDisk(QStringLiteral("mem"), bytes.size() / 512);
        gpt_header h;
        std::memcpy(h.signature.data(), "EFI PART", 8);
        h.revision = 0x00010000;
        h.headerSize = 92;
        h.myLBA = 1;
        h.alternateLBA = disk->mediaSize() / 512 - 1;
        // The largest accepted array, 1 MiB, takes 2048 blocks and runs from block 2 to 2049.
        // Starting the usable area at 2100 keeps that case from failing for overlap.
        h.firstUsableLBA = 2100;
        h.lastUsableLBA = 16000;
        h.partitionEntryLBA = 2;
        h.numberOfPartitionEntries = 128;
        h.sizeOfPartitionEntry = 128;
        // The edit comes before both checksums are computed, so a case fails for the field it
        // changed and not for a stale CRC.
        c.edit(h);
        // The CRC is taken from block 2 even when the case moves partitionEntryLBA. The modulo
        // turns the wrapping product into length 0, which keeps the read inside the buffer.
        h.partitionEntryArrayCRC32 =
            gpt_crc32(bytes.data() + 1024,
                      uint64_t(h.numberOfPartitionEntries) * h.sizeOfPartitionEntry % (1ull << 32));
        if (uint64_t(h.numberOfPartitionEntries) * h.sizeOfPartitionEntry > (1u << 20))
            h.partitionEntryArrayCRC32 = 0;
        // Sealing overwrites whatever the edit put in headerCRC, so this case is recognised by its
        // name and its bit is flipped after the checksum is computed. Renaming the case means
        // changing the string here too.
        const bool badCRC = std::string(c.what) == "bad CRC";
        const uint32_t flip = badCRC ? 1 : 0;
        // The header CRC is defined over the header with its own field zero. The header is
        // therefore written once with zero, summed, and written again with the result.
        h.headerCRC = 0;
        gpt_write_header(bytes.data() + 512, h);
        // A claimed size of 513 would run past the header's block, so the sum stops at 512 bytes.
        h.headerCRC = gpt_crc32(bytes.data() + 512, std::min<uint32_t>(h.headerSize, 512)) ^ flip;
        gpt_write_header(bytes.data() + 512, h);
        auto map = std::static_pointer_cast<GPTPartitionMap>(
            GPTPartitionMap::classObject().partitionMapWithDevice(disk));
        LogRecorder log;
        QByteArray header, array;
        EXPECT_EQ(map->readPartitionTableAtRealBlock(1, cache.get(), &header, &array), c.result);
        if (c.log) {
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.log)))
                << log.recorded().join(u'\n').toStdString();
        }
        if (c.result == 0) {
            // The header handed back is as long as its own size field says: 92 bytes in the
            // unedited form, 512 in the enlarged one.
            EXPECT_EQ(header.size(), int(h.headerSize));
        }
    }
}

// A damaged map reads with its warning and is written only once the caller
// accepts the repair: before that the disk stays as it is.
void expectRepairOnlyWhenAccepted(MapImage &image, GPTPartitionMap &map) {
    EXPECT_FALSE(map.readWarnings().isEmpty());
    // The whole disk is compared, so a refused write that touched even one block, in either copy
    // of the table, would show.
    const QByteArray before = image.bytes(0, kBlocks * 512);
    EXPECT_FALSE(map.writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
    // The same map object is written again, so the earlier refusal must not have spoiled its
    // state.
    map.setRepairAccepted(true);
    ASSERT_TRUE(map.writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    expectClean(image);
}

TEST(GPTMapRead, RecoveryFromEitherHeader) {
    // The alternate array differs: the primary is used and the accepted
    // repair mends the alternate.
    {
        MapImage image(kBlocks);
        makeSgdiskDisk(image);
        image.editGPT([](uint8_t *, uint32_t, uint32_t) {}, [](uint8_t *, bool) {});
        // 128 entries of 128 bytes take 32 blocks, and the alternate header takes the last block.
        // The alternate array thus starts 33 blocks before the end, at block 32735.
        const uint64_t altArray = (kBlocks - 33) * 512;
        QByteArray entry = image.bytes(altArray, 128);
        // Byte 100 lies in the name field, which starts at byte 56: it is the low byte of unit 22,
        // so the 'w' becomes 'Z'. The entry stays well formed and only the array CRC can reveal
        // the change.
        entry[100] = 'Z';
        image.writeBytes(altArray, entry);
        LogRecorder log;
        auto map = readGPT(image);
        ASSERT_TRUE(map);
        EXPECT_EQ(log.count(QStringLiteral("Invalid alternate GUID partition header")), 1);
        EXPECT_EQ(map->realPartitionCount(), 2u);
        expectRepairOnlyWhenAccepted(image, *map);
    }
    // The primary array's CRC is wrong: the alternate is used.
    {
        MapImage image(kBlocks);
        makeSgdiskDisk(image);
        // Block 2 holds the first entry of the primary array. The same byte is changed as above,
        // but now in the copy that the reader tries first.
        QByteArray entry = image.bytes(2 * 512, 128);
        entry[100] = 'Z';
        image.writeBytes(2 * 512, entry);
        LogRecorder log;
        auto map = readGPT(image);
        ASSERT_TRUE(map);
        EXPECT_EQ(log.count(QStringLiteral("GUID Partition Header: array CRC mismatch")), 1);
        EXPECT_EQ(log.count(QStringLiteral("Invalid primary GUID partition header")), 1);
        EXPECT_EQ(map->realPartitionCount(), 2u);
        expectRepairOnlyWhenAccepted(image, *map);
    }
    // A damaged primary: the alternate is used, the array start becomes 2.
    {
        MapImage image(kBlocks);
        makeSgdiskDisk(image);
        // Bytes 40 to 47 of the header hold the first usable block. The signature stays intact, so
        // the damage is reported as a CRC mismatch.
        image.writeBytes(512 + 40, QByteArray(8, '\x7F'));
        LogRecorder log;
        auto map = readGPT(image);
        ASSERT_TRUE(map);
        EXPECT_EQ(log.count(QStringLiteral("GUID Partition Header: CRC mismatch")), 1);
        EXPECT_EQ(log.count(QStringLiteral("Invalid primary GUID partition header")), 1);
        // The alternate header names its own array at block 32735, so that value cannot be carried
        // over to the primary, whose array belongs right after its header.
        EXPECT_EQ(map->primaryHeaderArrayStart(), 2u);
        EXPECT_EQ(map->realPartitionCount(), 2u);
        expectRepairOnlyWhenAccepted(image, *map);
    }
    // The move marker in both headers: a map in repair state 1; in the
    // primary alone, with a bad alternate, result 3.
    {
        MapImage image(kBlocks);
        makeSgdiskDisk(image);
        // Only the 8 signature bytes are replaced; the other header fields stay as sgdisk wrote
        // them.
        image.writeBytes(512, "Halverca");
        image.writeBytes((kBlocks - 1) * 512, "Halverca");
        LogRecorder log;
        auto map = readGPT(image);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->repairState(), 1);
        EXPECT_TRUE(map->ignoreReservedSpaces());
        EXPECT_TRUE(log.contains(QStringLiteral("Disk needs repairing, failed during move: ")));
        // Gives the alternate its normal signature back but fills its CRC field, bytes 16 to 19,
        // with ones. It is then an ordinary bad header, and the primary alone still carries the
        // marker.
        image.writeBytes((kBlocks - 1) * 512, "EFI PART");
        image.writeBytes((kBlocks - 1) * 512 + 16, QByteArray(4, '\x01'));
        // Starts at a value that is neither success nor the expected code, so a reader that leaves
        // the result unset fails the test.
        int result = -1;
        EXPECT_FALSE(readGPT(image, &result));
        EXPECT_EQ(result, kReadInterruptedMove);
    }
}

TEST(GPTMapRead, HostileEntriesAreNeverWrittenAway) {
    struct Case {
        const char *what;
        std::function<void(uint8_t *, uint32_t)> edit;
        const char *log;
    };
    // Changes only the block range, so type, GUIDs and name stay valid and the range is the sole
    // reason to reject the entry.
    auto setRange = [](uint8_t *e, uint64_t first, uint64_t last) {
        guid_partition_entry x = gpt_read_entry(e);
        x.firstLBA = first, x.lastLBA = last;
        gpt_write_entry(e, x);
    };
    // Each case moves the second entry; the first keeps blocks 2048 to 10239. A range from 4000
    // overlaps it, a last block of 32768 is one past the disk's end, and 32765 falls in the
    // alternate array at 32735 to 32766. In the last case, adding one to the final block wraps to
    // 0.
    const std::vector<Case> cases = {
        {"overlap", [&](uint8_t *a, uint32_t s) { setRange(a + s, 4000, 20000); },
         "Invalid GUID Partition at index 1"},
        {"last at the device end", [&](uint8_t *a, uint32_t s) { setRange(a + s, 12288, kBlocks); },
         "Invalid GUID Partition at index 1"},
        {"over the alternate array",
         [&](uint8_t *a, uint32_t s) { setRange(a + s, 12288, kBlocks - 3); },
         "Invalid GUID Partition at index 1"},
        {"last below first", [&](uint8_t *a, uint32_t s) { setRange(a + s, 12288, 12000); },
         "Invalid GUID Partition at index 1"},
        {"huge first", [&](uint8_t *a, uint32_t s) { setRange(a + s, ~0ull - 5, ~0ull); },
         "Invalid GUID Partition at index 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MapImage image(kBlocks);
        makeSgdiskDisk(image);
        image.editGPT([&](uint8_t *a, uint32_t, uint32_t s) { c.edit(a, s); });
        LogRecorder log;
        auto map = readGPT(image);
        ASSERT_TRUE(map);
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.log)))
            << log.recorded().join(u'\n').toStdString();
        EXPECT_EQ(map->droppedEntries(), 1u);
        // Reading leaves the bad entry out of the map, so writing that map would erase it from the
        // disk. The write must be refused and every byte must stay as it was.
        const QByteArray before = image.bytes(0, kBlocks * 512);
        EXPECT_FALSE(map->writePartitionMapWithDiskCache(image.cache()));
        image.closeCache();
        EXPECT_EQ(image.bytes(0, kBlocks * 512), before);
    }
}

// A new map with partitions of 8192 blocks every 10240 from 2048.
std::shared_ptr<GPTPartitionMap> newGPTMap(MapImage &image, const QStringList &types) {
    auto map = std::static_pointer_cast<GPTPartitionMap>(
        GPTPartitionMap::classObject().partitionMapWithDevice(image.disk()));
    // The map counts in 512-byte units whatever the device's block size. On a 4096-byte device the
    // factor is 8, so the first partition starts at 2048 x 8 = 16384 and is 65536 units long.
    const uint64_t scale = map->blockScaleFactor();
    // EXPECT is used because an ASSERT can only leave a function that returns void. After a
    // failure the map is still returned, with fewer partitions.
    for (qsizetype i = 0; i < types.size(); i++)
        EXPECT_TRUE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
            types[i], (2048 + uint64_t(i) * 10240) * scale, 8192 * scale,
            QStringLiteral("part %1").arg(i + 1), -1, {}))
            << i;
    return map;
}

TEST(GPTMapWrite, NewMapIsCleanForThePeers) {
    MapImage image(kBlocks);
    auto map = newGPTMap(image, {QStringLiteral("Apple_HFS"), QStringLiteral("MS_Data_Partition"),
                                 QStringLiteral("EFI_System_Partition")});
    // Puts other bytes where the boot signature belongs, so the 55 AA found below can only come
    // from the map being written.
    image.writeBytes(510, "Ha");
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    expectClean(image);
    EXPECT_EQ(image.bytes(510, 2), QByteArray("\x55\xAA", 2));
    const QString list = QString::fromUtf8(sgdisk(image, {QStringLiteral("-p")}).out);
    EXPECT_TRUE(list.contains(QStringLiteral("part 2"))) << list.toStdString();
    EXPECT_TRUE(
        image.run(QStringLiteral("blkid"), {QStringLiteral("-p")}).out.contains("PTTYPE=\"gpt\""));
    const QString partx = QString::fromUtf8(
        image
            .run(QStringLiteral("partx"), {QStringLiteral("--show"), QStringLiteral("-g"),
                                           QStringLiteral("-o"), QStringLiteral("START,SECTORS")})
            .out);
    // The EFI system partition goes first in the table.
    EXPECT_EQ(partx.simplified(), QStringLiteral("22528 8192 2048 8192 12288 8192"));
    auto again = readGPT(image);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->realPartitionCount(), 3u);
    EXPECT_EQ(again->partitionAt(12288)->partitionName(), QStringLiteral("part 2"));
    EXPECT_EQ(again->partitionAt(12288)->uuid(), map->partitionAt(12288)->uuid());
}

TEST(GPTMapWrite, HybridMBRShowsUpToThreePartitions) {
    // Four partitions in this layout end at block 40960, beyond the usual 32768-block disk, so a
    // larger image is needed.
    MapImage image(131072);
    auto map = newGPTMap(image, {QStringLiteral("MS_Data_Partition"), QStringLiteral("Apple_HFS"),
                                 QStringLiteral("MS_Data_Partition"),
                                 QStringLiteral("MS_Data_Partition")});
    // The map's list also holds temporary items, so they are filtered out to make the indexes 0 to
    // 3 mean the four created partitions.
    QList<PartitionObjPtr> data;
    for (const auto &p : map->partitions())
        if (!p->isTemporary()) data.append(p);
    ASSERT_EQ(data.size(), 4);
    auto set = [&](int i, bool on, JTError *error = nullptr) {
        bool write = false;
        return data[i]->setPropertyValueRequiresWriteError(kGPTVisibleInWindows, on, &write, error);
    };
    ASSERT_TRUE(set(0, true));
    ASSERT_TRUE(set(1, true));
    ASSERT_TRUE(set(2, true));
    JTError error;
    // An MBR has four slots and the protective entry takes one, leaving three. The fourth request
    // must fail with an error and leave that partition's flag unset.
    EXPECT_FALSE(set(3, true, &error));
    EXPECT_EQ(error.domain(), GPTErrorDomain);
    EXPECT_EQ(error.code(), 1);
    EXPECT_TRUE(error.localizedDescription().startsWith(QStringLiteral("Due to technical")));
    EXPECT_FALSE(static_cast<GPTPartitionObj *>(data[3].get())->visibleInWindows());
    // Marks the partition at block 2048, which would otherwise come first by position; that is why
    // it stands last in the expected fdisk output.
    static_cast<GPTPartitionObj *>(data[0].get())->setIsXpPartition(true);
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    expectClean(image);
    // fdisk reads the MBR alone (libblkid, behind partx, takes an MBR with a
    // protective entry for no table). The protective entry comes first, the
    // XP partition last; a type without a PC code was given 0x07.
    const QString fdisk = QString::fromUtf8(
        image
            .run(QStringLiteral("fdisk"),
                 {QStringLiteral("-t"), QStringLiteral("dos"), QStringLiteral("-l"),
                  QStringLiteral("-o"), QStringLiteral("Start,Sectors,Id")})
            .out);
    // The protective entry covers blocks 1 to 2047, just up to the first partition, so it overlaps
    // none of the visible ones. Text after the four entries is not compared.
    EXPECT_TRUE(fdisk.section(QStringLiteral("Start Sectors Id"), 1)
                    .simplified()
                    .startsWith(QStringLiteral("1 2047 ee 12288 8192 af 22528 8192 7 2048 8192 7")))
        << fdisk.toStdString();
    auto again = readGPT(image);
    ASSERT_TRUE(again);
    int visible = 0;
    for (const auto &p : again->partitions())
        if (auto *g = dynamic_cast<GPTPartitionObj *>(p.get()); g && g->visibleInWindows())
            visible++;
    EXPECT_EQ(visible, 3);
}

TEST(GPTMapWrite, VisiblePartitionWithoutMBRTypeWritesNothing) {
    MapImage image(kBlocks);
    auto map = newGPTMap(image, {QStringLiteral("MS_Data_Partition")});
    // Sets the flag directly instead of through the property call used in the hybrid test, so no
    // MBR type is chosen for the partition along the way.
    static_cast<GPTPartitionObj *>(map->partitionAt(2048).get())->setVisibleInWindows(true);
    EXPECT_FALSE(map->writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    // The image began as zeros, so any block written before the missing type was noticed would
    // show up here.
    EXPECT_EQ(image.bytes(0, kBlocks * 512), QByteArray(kBlocks * 512, '\0'));
}

TEST(GPTMapWrite, ProtectiveCountCappedPastTwoTerabytes) {
    // The MBR's start and count fields have 32 bits. This disk is 40960 blocks larger than 2^32,
    // so its true size does not fit the protective entry.
    const uint64_t blocks = (1ull << 32) + 40960;
    MapImage image(blocks);
    auto map = newGPTMap(image, {QStringLiteral("Apple_HFS")});
    // A partition starting at block 2^32 cannot be shown to Windows.
    auto far = map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        QStringLiteral("MS_Data_Partition"), 1ull << 32, 8192, QStringLiteral("far"), -1, {});
    ASSERT_TRUE(far);
    bool write = false;
    ASSERT_TRUE(
        far->setPropertyValueRequiresWriteError(kGPTVisibleInWindows, true, &write, nullptr));
    LogRecorder log;
    // Setting the flag succeeded, and the limit is met only here: a start of 2^32 is one more than
    // the field can hold. The write goes on with a warning, unlike in the test above.
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "cannot be made visible in Windows because it starts too far into the disk.")));
    image.closeCache();
    QByteArray s0 = image.bytes(0, 512);
    // Record 0 is the protective entry, and its count must stay at the largest 32-bit value
    // instead of wrapping to a small one.
    const pc_partrec r = pc_read_partrec(reinterpret_cast<uint8_t *>(s0.data()), 0);
    EXPECT_EQ(r.type, 0xEE);
    EXPECT_EQ(r.sectorCount, 0xFFFFFFFFu);
    expectClean(image);
}

TEST(GPTMapEditing, ReorderKeepsSlotsWhereTheCallerPutThem) {
    MapImage image(kBlocks);
    auto map = newGPTMap(image, {QStringLiteral("Apple_HFS"), QStringLiteral("Apple_HFS"),
                                 QStringLiteral("Apple_HFS")});
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    auto read = readGPT(image);
    ASSERT_TRUE(read);
    auto edited = std::static_pointer_cast<GPTPartitionMap>(read->copy());
    // The third entry moves to the front; the other two shift up by one.
    const qsizetype third = edited->partitions().indexOf(edited->partitionAt(22528));
    ASSERT_TRUE(edited->reorderPartitionTo(third, 0));
    EXPECT_TRUE(edited->disableAutomaticReorder());
    // Edits are made on copies, so the flag has to survive copying; otherwise a later copy could
    // be sorted again and lose the caller's order.
    EXPECT_TRUE(
        edited->copy() &&
        std::static_pointer_cast<GPTPartitionMap>(edited->copy())->disableAutomaticReorder());
    ASSERT_TRUE(edited->writePartitionMapWithDiskCache(image.cache()));
    expectClean(image);
    const QString partx = QString::fromUtf8(
        image
            .run(QStringLiteral("partx"), {QStringLiteral("--show"), QStringLiteral("-g"),
                                           QStringLiteral("-o"), QStringLiteral("NR,START")})
            .out);
    // The first partition in disk order keeps entry 0 (the slot beside the
    // protective entry); the third now comes before the second.
    EXPECT_EQ(partx.simplified(), QStringLiteral("1 2048 2 22528 3 12288"));
}

TEST(GPTMapEditing, ReservedSpaces) {
    // The reserved gap expected below is 262144 blocks, or 128 MiB, so the disk has 2^20 blocks,
    // or 512 MiB, to leave room for it.
    MapImage image(1 << 20);
    auto map = newGPTMap(image, {QStringLiteral("Apple_HFS")});
    auto *p = static_cast<GPTPartitionObj *>(map->partitionAt(2048).get());
    p->setBootState(1);
    ASSERT_TRUE(map->recomputeSystemPartitions());
    // end() is the first block after the partition, here 2048 + 8192 = 10240, which is where the
    // reserved gap must begin.
    PartitionObjPtr gap = map->partitionAt(p->end());
    ASSERT_TRUE(gap);
    EXPECT_TRUE(gap->isReserved());
    EXPECT_EQ(gap->size(), 262144u);

    // An EFI system partition 1 to 255 blocks after the usable start keeps
    // the gap before it.
    for (uint64_t offset : {1u, 255u, 256u}) {
        // Each offset gets a new map on the same device, so no earlier partition or gap affects
        // the result. The offsets test both ends of the range and the first value beyond it.
        auto m = std::static_pointer_cast<GPTPartitionMap>(
            GPTPartitionMap::classObject().partitionMapWithDevice(image.disk()));
        auto efi = m->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
            QStringLiteral("EFI_System_Partition"), m->usableStart() + offset, 8192,
            QStringLiteral("EFI"), -1, {});
        ASSERT_TRUE(efi);
        static_cast<GPTPartitionObj *>(efi.get())->setReserveSpaceBefore(1);
        ASSERT_TRUE(m->recomputeSystemPartitions());
        PartitionObjPtr before = m->partitionAt(m->usableStart());
        // A missing item before the partition counts as not reserved, so the null check also
        // covers a layout with no gap there.
        EXPECT_EQ(before && before->isReserved(), offset <= 255) << offset;
    }
}

TEST(GPTMapEditing, TypesMappedFromOtherSchemes) {
    const QStringList msData = {"DOS_FAT_12",
                                "DOS_FAT_12_Hidden",
                                "DOS_FAT_16",
                                "DOS_FAT_16_Hidden",
                                "DOS_FAT_16_S",
                                "DOS_FAT_16_S_FreeDOS",
                                "DOS_FAT_16_S_Hidden",
                                "DOS_FAT_32",
                                "DOS_FAT_32_FreeDOS",
                                "DOS_FAT_32_Hidden",
                                "NEC_FAT_16_Big_Sectors",
                                "Olivetti_Service_Partition",
                                "Windows_FAT_16",
                                "Windows_FAT_16_FT",
                                "Windows_FAT_16_FT_Corrupt",
                                "Windows_FAT_16_Hidden",
                                "Windows_FAT_32",
                                "Windows_FAT_32_FreeDOS",
                                "Windows_FAT_32_Hidden",
                                "ATT_FAT_16_Big_Sectors",
                                "Windows_NTFS",
                                "Windows_NTFS_FT",
                                "Windows_NTFS_FT_Corrupt",
                                "Windows_NTFS_Hidden",
                                "Linux_Ext2FS"};
    const PartitionMapClass &gpt = GPTPartitionMap::classObject();
    const PartitionMapClass &pc = PCPartitionMap::classObject();
    // Names the PC scheme does not know are skipped in both counts, so equal counts mean that each
    // known name mapped to MS_Data_Partition.
    int mapped = 0;
    for (const QString &t : msData)
        if (pc.isKnownType(t))
            mapped += gpt.mapPartitionTypeForPartitionOfTypeInScheme(nullptr, t, &pc) ==
                      QStringLiteral("MS_Data_Partition");
    int known = 0;
    for (const QString &t : msData) known += pc.isKnownType(t);
    EXPECT_EQ(mapped, known);
    // Without this, a list in which no name was known would pass with 0 equal to 0.
    EXPECT_GT(known, 0);
}

TEST(GPTMapBlocks, FourKiBDeviceRoundTripAndWipe) {
    MapImage image(32768, 4096);
    auto map = newGPTMap(image, {QStringLiteral("Apple_HFS"), QStringLiteral("MS_Data_Partition")});
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    auto again = readGPT(image);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->realPartitionCount(), 2u);
    // The lookup uses 512-byte units, so block 2048 of the device is 16384 here and the expected
    // length is 65536.
    EXPECT_TRUE(again->isEqual(*map) || again->partitionAt(2048 * 8)->size() == 8192 * 8);
    const QString partx = QString::fromUtf8(
        image
            .run(QStringLiteral("partx"),
                 {QStringLiteral("--show"), QStringLiteral("-g"), QStringLiteral("--sector-size"),
                  QStringLiteral("4096"), QStringLiteral("-o"), QStringLiteral("START,SECTORS")})
            .out);
    // partx counts 512-byte sectors whatever the block size.
    EXPECT_EQ(partx.simplified(), QStringLiteral("16384 65536 98304 65536"));
    ASSERT_TRUE(
        GPTPartitionMap::classObject().invalidateWithDiskCacheDevice(image.cache(), image.disk()));
    // Invalidating must remove enough of the table that blkid, which probes the image on its own,
    // reports no partition table type.
    EXPECT_FALSE(image.run(QStringLiteral("blkid"), {QStringLiteral("-p")}).out.contains("PTTYPE"));
}

} // namespace
