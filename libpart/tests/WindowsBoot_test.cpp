// The Windows boot fix-ups run by the map writers: a disk with a FAT
// partition holding BOOT.INI and an NTFS partition holding the boot store and
// the SYSTEM hive (the NTFS volume made by make_windows_ntfs.sh, the hives by
// our minimal writer and hivexregedit). A partition moves, the map is
// written, and the files are read back from the image by mtype, ntfscat and
// hivexget; fsck.fat, ntfsfix and sfdisk/sgdisk judge the volumes and map.
// The recording device names a parameter "slots", a Qt keyword: it comes
// before any Qt header.
#include "libfsutils/testing/recording_device.h"

#include "libpart/WindowsBoot.h"

#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/SupportClass.h"
#include "libpart/testing/controller_testing.h"
#include "libpart/testing/hive_writer.h"
#include "libpart/testing/map_images.h"
#include "libpart/winreg.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

using namespace part_testing;

namespace {

constexpr uint32_t kSignature = 0x12345678, kOtherSignature = 0xCAFEF00D;
constexpr uint64_t kBlocks = 65536; // 32 MiB
constexpr uint64_t kFATBase = 16384, kFATBlocks = 16384;
constexpr uint64_t kNTFSBase = 40960, kNTFSBlocks = 8192; // the 4 MiB NTFS volume
constexpr uint64_t kNTFSNewBase = 2048;
const QString kLoader = QStringLiteral("{5ab2d3a0-1c46-11e0-b3d7-0002a5d5c51b}");
const QString kOther = QStringLiteral("{6bc3e4b1-2d57-11e0-b3d7-0002a5d5c51b}");

QByteArray le(uint64_t v, int bytes) {
    QByteArray out;
    for (int i = 0; i < bytes; i++) out.append(char(uint8_t(v >> (8 * i))));
    return out;
}

// A BCD device element naming a partition by signature and byte offset: the
// partition form (88 bytes) or the path form (142 bytes).
QByteArray deviceElement(uint32_t signature, uint64_t offset, bool pathForm) {
    QByteArray d(pathForm ? 142 : 88, '\0');
    const auto put = [&](int at, uint64_t v, int n) { d.replace(at, n, le(v, n)); };
    if (!pathForm) {
        put(16, 6, 8), put(24, 72, 8), put(32, offset, 8), put(52, 1, 4), put(56, signature, 4);
    } else {
        put(16, 0x100000000ull, 8), put(24, 142 - 16, 8), put(32, 3, 8), put(56, 1, 4);
        put(60, 142 - 56, 4), put(64, 5, 4), put(76, 72, 8), put(84, offset, 8);
        put(104, 1, 4), put(108, signature, 4);
    }
    return d;
}
QByteArray mountedDevice(uint32_t signature, uint64_t offset) {
    return le(signature, 4) + le(offset, 8);
}
QString regHex(const QByteArray &bytes) {
    QStringList parts;
    for (char c : bytes)
        parts.append(QStringLiteral("%1").arg(uint8_t(c), 2, 16, QLatin1Char('0')));
    return parts.join(QLatin1Char(','));
}

// A binary value as hivexget prints it: its raw bytes.
QByteArray hivexBytes(const QString &hive, const QString &key, const QString &value) {
    const ProcessResult r = hivexGet(hive, key, value);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    return r.out;
}

// The first entry names an empty slot: it is passed over and does not
// decide which disk's entries are taken.
QString bootIni(const char *slot) {
    return QStringLiteral(
               "[boot loader]\r\ntimeout=30\r\n"
               "multi(0)disk(0)rdisk(2)partition(4)\\EMPTY=\"Empty slot\"\r\n"
               "default=multi(0)disk(0)rdisk(0)partition(%1)\\WINDOWS\r\n"
               "[operating systems]\r\n"
               "multi(0)disk(0)rdisk(0)partition(%1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n"
               "multi(0)disk(0)rdisk(1)partition(1)\\WINNT=\"Other disk\"\r\n"
               "; multi(0)disk(0)rdisk(0)partition(2)\\COMMENT\r\n"
               "C:\\=\"Console\" /x multi(0)disk(0)rdisk(0)partition(2)\\OPTION\r\n"
               "multi(0)disk(0)rdisk(0)partition(2)=\"No folder\"\r\n")
        .arg(QLatin1String(slot));
}

// The two device layouts are told by their kind and every fixed field; a
// field out of place names which layout it broke, and nothing is taken.
TEST(BCDDeviceElement, LayoutsAndTheirBreaks) {
    const auto set = [](QByteArray d, int at, uint8_t v) {
        d[at] = char(v);
        return d;
    };
    const QByteArray partition = deviceElement(kSignature, 0x100000, false);
    const QByteArray path = deviceElement(kSignature, 0x100000, true);
    // A longer path: the lengths that count it grow with it.
    QByteArray longer = path + QByteArray(20, 'x');
    longer.replace(24, 8, le(uint64_t(longer.size()) - 16, 8));
    longer.replace(60, 4, le(uint64_t(longer.size()) - 56, 4));
    struct Case {
        const char *name;
        QByteArray data;
        const char *log; // null: recognised
        uint32_t offsetAt, signatureAt;
    } cases[] = {
        {"partition form", partition, nullptr, 32, 56},
        {"path form", path, nullptr, 84, 108},
        {"path form with a longer path", longer, nullptr, 84, 108},
        {"path form grown without its lengths", path + QByteArray(20, 'x'),
         "BCD device path not as expected", 0, 0},
        {"too short for a kind", partition.left(20), "BCD device data unrecognised", 0, 0},
        {"unknown kind", set(partition, 16, 7), "BCD device data unrecognised", 0, 0},
        {"partition form one byte short", partition.left(87),
         "BCD device partition not as expected", 0, 0},
        {"partition form with a non-zero tail", set(partition, 84, 1),
         "BCD device partition not as expected", 0, 0},
        {"partition form not counted 1", set(partition, 52, 2),
         "BCD device partition not as expected", 0, 0},
        {"path form one byte short", path.left(141), "BCD device path not as expected", 0, 0},
        {"path form with a non-zero at 136", set(path, 136, 1), "BCD device path not as expected",
         0, 0},
        {"path form of another path kind", set(path, 64, 4), "BCD device path not as expected", 0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray &data = c.data;
        LogRecorder log;
        uint32_t offsetAt = 0, signatureAt = 0;
        const bool ok = bcdDeviceElementFields(reinterpret_cast<const uint8_t *>(data.constData()),
                                               uint32_t(data.size()), &offsetAt, &signatureAt);
        EXPECT_EQ(ok, c.log == nullptr);
        if (c.log) {
            EXPECT_EQ(log.count(QLatin1String(c.log)), 1);
        } else {
            EXPECT_EQ(offsetAt, c.offsetAt);
            EXPECT_EQ(signatureAt, c.signatureAt);
        }
    }
}

class WindowsBootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *tool :
             {"zstd", "ntfscat", "ntfsfix", "ntfsinfo", "ntfstruncate", "hivexregedit", "hivexget",
              "mkfs.fat", "mcopy", "mtype", "sfdisk", "sgdisk", "partx"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
        registerFileSystemClasses();
    }

    QString file(const QString &name) const {
        return QString::fromStdString(dir.path) + "/" + name;
    }

    // A hive file made by our writer and filled from .reg text.
    QByteArray hive(const std::string &root, const QString &regText) {
        const std::vector<uint8_t> base = minimalHive(root);
        const QString path = file(QStringLiteral("hive"));
        EXPECT_TRUE(writeFile(
            path, QByteArray(reinterpret_cast<const char *>(base.data()), qsizetype(base.size()))));
        const ProcessResult merged = mergeRegistry(path, regText);
        EXPECT_EQ(merged.exitCode, 0) << merged.err.constData();
        return readFile(path);
    }
    QByteArray bcdHive(uint64_t ntfsBase) {
        const uint64_t at = ntfsBase * 512;
        return hive("NewStoreRoot",
                    QStringLiteral("[\\Objects]\n\n"
                                   "[\\Objects\\%1]\n\n"
                                   "[\\Objects\\%1\\Description]\n\"Type\"=dword:10200003\n\n"
                                   "[\\Objects\\%1\\Elements]\n\n"
                                   "[\\Objects\\%1\\Elements\\11000001]\n\"Element\"=hex:%3\n\n"
                                   "[\\Objects\\%1\\Elements\\21000001]\n\"Element\"=hex:%4\n\n"
                                   "[\\Objects\\%1\\Elements\\22000002]\n"
                                   "\"Element\"=hex(1):5c,00,57,00,69,00,6e,00,64,00,6f,00,77,00,"
                                   "73,00,00,00\n\n"
                                   "[\\Objects\\%2]\n\n"
                                   "[\\Objects\\%2\\Elements]\n\n"
                                   "[\\Objects\\%2\\Elements\\11000001]\n\"Element\"=hex:%5\n\n")
                        .arg(kLoader, kOther, regHex(deviceElement(kSignature, at, false)),
                             regHex(deviceElement(kSignature, at, true)),
                             regHex(deviceElement(kOtherSignature, at, false))));
    }
    QByteArray systemHive(uint64_t ntfsBase, uint64_t fatBase) {
        return hive("SYSTEM", QStringLiteral("[\\MountedDevices]\n"
                                             "\"\\\\DosDevices\\\\C:\"=hex:%1\n"
                                             "\"\\\\DosDevices\\\\D:\"=hex:%2\n"
                                             "\"\\\\DosDevices\\\\E:\"=hex:%3\n"
                                             "\"\\\\??\\\\Volume{1}\"=hex:%1\n\n")
                                  .arg(regHex(mountedDevice(kSignature, ntfsBase * 512)),
                                       regHex(mountedDevice(kSignature, fatBase * 512)),
                                       regHex(mountedDevice(kOtherSignature, ntfsBase * 512))));
    }

    // The NTFS volume with the hives written into its files, which are larger;
    // a file of `grow` is then made that long by ntfstruncate (sparse).
    QByteArray ntfsVolume(const QByteArray &bcd, const QByteArray &system,
                          const QList<std::pair<QString, qint64>> &grow = {}) {
        const QString path = file(QStringLiteral("ntfs.img"));
        EXPECT_EQ(
            runProgram(QStringLiteral("zstd"),
                       {"-q", "-d", "-f",
                        KORVANE_SOURCE_DIR "/libpart/tests/data/windows-ntfs.img.zst", "-o", path})
                .exitCode,
            0);
        DiskCachePtr cache = imageDiskCache(path.toStdString(), true);
        EXPECT_TRUE(cache);
        if (!cache) return {};
        auto fs = JTFileSystem::fileSystemWithDiskCacheOptions(*cache, 0);
        EXPECT_TRUE(fs);
        for (const auto &[name, bytes] :
             {std::pair{QStringLiteral("/BOOT/BCD"), bcd},
              std::pair{QStringLiteral("/WINDOWS/SYSTEM32/CONFIG/SYSTEM"), system}}) {
            auto f = fs ? fs->fileForWritingAtPath(name) : nullptr;
            EXPECT_TRUE(f && f->size() >= bytes.size()) << name.toStdString();
            EXPECT_TRUE(f && f->writeDataAtOffset(bytes, 0)) << name.toStdString();
            if (f) f->closeFile();
        }
        if (fs) fs->closeFileSystem();
        EXPECT_TRUE(cache->flush());
        cache->close();
        for (const auto &[name, length] : grow) {
            // ntfstruncate names the file by its inode, which ntfsinfo tells.
            const ProcessResult info = runProgram(QStringLiteral("ntfsinfo"), {"-F", name, path});
            static const QRegularExpression inode(QStringLiteral("Dumping Inode (\\d+)"));
            const auto m = inode.match(QString::fromLatin1(info.out));
            EXPECT_TRUE(m.hasMatch()) << name.toStdString();
            const ProcessResult grown =
                runProgram(QStringLiteral("ntfstruncate"),
                           {path, m.captured(1), QStringLiteral("0x80"), QString::number(length)});
            EXPECT_EQ(grown.exitCode, 0) << grown.err.constData();
        }
        return readFile(path);
    }
    QByteArray fatVolume(const QByteArray &bootIniText) {
        const QString path = file(QStringLiteral("fat.img"));
        QFile::remove(path);
        EXPECT_TRUE(makeImageFile(path.toStdString(), kFATBlocks * 512));
        EXPECT_EQ(
            runProgram(QStringLiteral("mkfs.fat"), {"-F", "16", "-s", "1", "-n", "BOOT", path})
                .exitCode,
            0);
        const QString source = file(QStringLiteral("BOOT.INI"));
        writeFile(source, bootIniText);
        EXPECT_EQ(runProgram(QStringLiteral("mcopy"), {"-i", path, source, "::BOOT.INI"}).exitCode,
                  0);
        return readFile(path);
    }

    // The disk: MBR or hybrid GPT, FAT then NTFS with room before the FAT.
    void makeDisk(bool gpt, const QByteArray &bootIniText, const QByteArray &bcd,
                  const QByteArray &system, const QList<std::pair<QString, qint64>> &grow = {}) {
        if (gpt) {
            ASSERT_EQ(
                image
                    ->run(QStringLiteral("sgdisk"), {"-n", "1:16384:+8M", "-t", "1:0700", "-n",
                                                     "2:40960:+4M", "-t", "2:0700", "-h", "1:2"})
                    .exitCode,
                0);
            QByteArray s0 = image->bytes(0, 512);
            s0.replace(440, 4, le(kSignature, 4));
            image->writeBytes(0, s0);
        } else {
            const QByteArray script = "label: dos\nlabel-id: 0x12345678\n"
                                      "start=16384, size=16384, type=6\n"
                                      "start=40960, size=8192, type=7\n";
            ASSERT_EQ(image->run(QStringLiteral("sfdisk"), {"-q"}, script).exitCode, 0);
        }
        image->writeBytes(kFATBase * 512, fatVolume(bootIniText));
        const QByteArray ntfs = ntfsVolume(bcd, system, grow);
        ASSERT_EQ(uint64_t(ntfs.size()), kNTFSBlocks * 512);
        image->writeBytes(kNTFSBase * 512, ntfs);
    }

    // Moves the NTFS partition to the front (bytes first, then the map) and
    // writes the map.
    template <class M> void moveNTFSAndWrite(const std::function<void(M &)> &prepare = {}) {
        auto map = readMap<M>(*image);
        ASSERT_TRUE(map);
        PartitionObjPtr ntfs = map->partitionAt(kNTFSBase);
        ASSERT_TRUE(ntfs);
        if (prepare) prepare(*map);
        image->closeCache();
        image->writeBytes(kNTFSNewBase * 512, image->bytes(kNTFSBase * 512, kNTFSBlocks * 512));
        ASSERT_TRUE(map->movePartitionWithIDTo(ntfs->partitionID(), kNTFSNewBase));
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(image->cache()));
        image->closeCache();
    }

    // A partition's bytes in a file of their own, for the peers.
    QString partitionFile(const QString &name, uint64_t base, uint64_t blocks) {
        const QString path = file(name);
        writeFile(path, image->bytes(base * 512, blocks * 512));
        return path;
    }
    QByteArray ntfsCat(const QString &volume, const QString &path, const QString &to) {
        const ProcessResult r = runProgram(QStringLiteral("ntfscat"), {volume, path});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        writeFile(file(to), r.out);
        return r.out;
    }
    void expectCleanVolumes(const QString &fat, const QString &ntfs) {
        const ProcessResult f = runProgram(QStringLiteral("fsck.fat"), {"-n", fat});
        EXPECT_EQ(f.exitCode, 0) << f.out.constData();
        const ProcessResult n = runProgram(QStringLiteral("ntfsfix"), {"-n", ntfs});
        EXPECT_EQ(n.exitCode, 0) << n.out.constData();
    }

    TempFolder dir{"windows-boot"};
    std::unique_ptr<MapImage> image = std::make_unique<MapImage>(kBlocks);
};

// After the NTFS partition moved to the front it is MBR slot 1: BOOT.INI's
// entries of this disk name partition(1); the boot store's and
// MountedDevices' offsets of this disk follow it, those of another disk do
// not; the installation both files name is fixed once.
TEST_F(WindowsBootTest, MBRWriteRewritesBootIniBCDAndMountedDevices) {
    makeDisk(false, bootIni("2").toLatin1(), bcdHive(kNTFSBase), systemHive(kNTFSBase, kFATBase));
    LogRecorder log;
    moveNTFSAndWrite<PCPartitionMap>();
    // Walked once before the map is written and once after (see
    // WindowsFixupPhase).
    EXPECT_EQ(log.count(QStringLiteral("Could not understand boot.ini entry")), 2);
    EXPECT_FALSE(log.contains(QStringLiteral("Unable to find partition for MountedDevices")));

    const ProcessResult dump = image->run(QStringLiteral("sfdisk"), {"--dump"});
    ASSERT_EQ(dump.exitCode, 0);
    EXPECT_EQ(sfdiskEntries(dump.out), QStringList({"2048,8192,7", "16384,16384,6"}));

    const QString fat = partitionFile(QStringLiteral("fat.part"), kFATBase, kFATBlocks);
    const QString ntfs = partitionFile(QStringLiteral("ntfs.part"), kNTFSNewBase, kNTFSBlocks);
    expectCleanVolumes(fat, ntfs);
    QString expected = bootIni("1");
    // The comment, the option text and the other disk's entry stay.
    EXPECT_EQ(runProgram(QStringLiteral("mtype"), {"-i", fat, "::BOOT.INI"}).out,
              expected.toLatin1());

    const QByteArray bcd = ntfsCat(ntfs, QStringLiteral("/Boot/bcd"), QStringLiteral("BCD"));
    const QString loader = "\\Objects\\" + kLoader + "\\Elements\\";
    EXPECT_EQ(hivexBytes(file("BCD"), loader + "11000001", "Element"),
              deviceElement(kSignature, kNTFSNewBase * 512, false));
    EXPECT_EQ(hivexBytes(file("BCD"), loader + "21000001", "Element"),
              deviceElement(kSignature, kNTFSNewBase * 512, true));
    EXPECT_EQ(hivexBytes(file("BCD"), "\\Objects\\" + kOther + "\\Elements\\11000001", "Element"),
              deviceElement(kOtherSignature, kNTFSBase * 512, false));

    ntfsCat(ntfs, QStringLiteral("/WINDOWS/system32/config/SYSTEM"), QStringLiteral("SYSTEM"));
    const QString system = file("SYSTEM");
    EXPECT_EQ(hivexBytes(system, "\\MountedDevices", "\\DosDevices\\C:"),
              mountedDevice(kSignature, kNTFSNewBase * 512));
    EXPECT_EQ(hivexBytes(system, "\\MountedDevices", "\\??\\Volume{1}"),
              mountedDevice(kSignature, kNTFSNewBase * 512));
    EXPECT_EQ(hivexBytes(system, "\\MountedDevices", "\\DosDevices\\D:"),
              mountedDevice(kSignature, kFATBase * 512));
    EXPECT_EQ(hivexBytes(system, "\\MountedDevices", "\\DosDevices\\E:"),
              mountedDevice(kOtherSignature, kNTFSBase * 512));

    // A second write of the same map changes nothing: the positions it
    // compares with are the ones now on the disk.
    auto again = readMap<PCPartitionMap>(*image);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->writePartitionMapWithDiskCache(image->cache()));
    image->closeCache();
    EXPECT_EQ(image->bytes(kNTFSNewBase * 512, kNTFSBlocks * 512), readFile(ntfs));
}

// A read-only walk (as a GPT read makes) yields this disk's entries with the
// partitions they name, on a cache that cannot write, and refuses to write.
TEST_F(WindowsBootTest, ReadOnlyWalkYieldsTheEntriesAndNeverWrites) {
    makeDisk(false, bootIni("2").toLatin1(), {}, {});
    auto map = readMap<PCPartitionMap>(*image);
    ASSERT_TRUE(map);
    image->closeCache();
    const QByteArray before = image->bytes(0, kBlocks * 512);
    DiskCachePtr readOnly = imageDiskCache(image->path().toStdString(), false);
    ASSERT_TRUE(readOnly);
    const WindowsBootMap windows{map.get(), map->diskSignature(), map->originalPartitionPositions(),
                                 map->getMbrPartitions()};
    LogRecorder log;
    auto e = JTBootIniEnumerator::open(*map->partitionAt(kFATBase), *readOnly, windows,
                                       map->getMbrPartitions(), true);
    ASSERT_TRUE(e);
    JTBootIniEnumerator::Entry entry;
    QStringList found;
    while (e->nextEntry(&entry)) {
        found.append(QString::fromStdString(entry.text.directory));
        EXPECT_EQ(entry.partition, map->partitionAt(kNTFSBase));
        e->setPartitionNumber(entry, 1);
    }
    EXPECT_EQ(found, QStringList({"WINDOWS", "WINDOWS"}));
    EXPECT_EQ(log.count(QStringLiteral("Could not understand boot.ini entry")), 1);
    EXPECT_FALSE(e->writeChanges());
    e->close();
    readOnly->close();
    EXPECT_TRUE(image->bytes(0, kBlocks * 512) == before);
}

// Hostile or damaged input is reported and leaves its file as it was; the
// map is written all the same.
TEST_F(WindowsBootTest, BadInputIsReportedAndNothingOfItIsWritten) {
    struct Case {
        const char *name;
        std::function<void(QByteArray &bootIni, QByteArray &bcd, QByteArray &system)> damage;
        const char *log;
        bool bootIniKept, bcdKept, systemKept;
        bool damagedElement = false;
    } cases[] = {
        {"boot.ini over 128 KiB",
         [](QByteArray &b, QByteArray &, QByteArray &) { b.append(QByteArray(131072, ' ')); },
         "BOOT.INI file is too big", true, false, false},
        {"MountedDevices value list pointing outside",
         [](QByteArray &, QByteArray &, QByteArray &s) {
             std::vector<uint8_t> bytes(s.begin(), s.end());
             winreg_hive *h = winreg_open(bytes.data(), bytes.size());
             ASSERT_TRUE(h);
             uint8_t *key = winreg_find_key(h, nullptr, "MountedDevices");
             ASSERT_TRUE(key);
             uint32_t list;
             std::memcpy(&list, key + 0x28, 4);
             // The second value's cell offset points far past the image->
             s.replace(qsizetype(4096 + list + 4 + 4), 4, le(0x7FFFFF00, 4));
             winreg_close(h);
         },
         "SYSTEM registry hive has a damaged MountedDevices value (1)", false, false, true},
        {"boot store element of a wrong length",
         [](QByteArray &, QByteArray &b, QByteArray &) {
             // The partition form's 64-bit 72 at 24 becomes 73.
             const QByteArray good = deviceElement(kSignature, kNTFSBase * 512, false);
             const qsizetype at = b.indexOf(good);
             ASSERT_GE(at, 0);
             b[at + 24] = 73;
         },
         "BCD device partition not as expected", false, false, false, true},
    };
    const QByteArray goodBCD = bcdHive(kNTFSBase), goodSystem = systemHive(kNTFSBase, kFATBase);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray ini = bootIni("2").toLatin1(), bcd = goodBCD, system = goodSystem;
        c.damage(ini, bcd, system);
        image = std::make_unique<MapImage>(kBlocks);
        makeDisk(false, ini, bcd, system);
        LogRecorder log;
        moveNTFSAndWrite<PCPartitionMap>();
        EXPECT_TRUE(log.contains(QLatin1String(c.log)));
        const ProcessResult dump = image->run(QStringLiteral("sfdisk"), {"--dump"});
        EXPECT_EQ(sfdiskEntries(dump.out), QStringList({"2048,8192,7", "16384,16384,6"}));

        const QString fat = partitionFile(QStringLiteral("fat.part"), kFATBase, kFATBlocks);
        const QString ntfs = partitionFile(QStringLiteral("ntfs.part"), kNTFSNewBase, kNTFSBlocks);
        expectCleanVolumes(fat, ntfs);
        const QByteArray iniAfter =
            runProgram(QStringLiteral("mtype"), {"-i", fat, "::BOOT.INI"}).out;
        EXPECT_EQ(iniAfter == ini, c.bootIniKept);
        // The hives lie at the start of larger files.
        EXPECT_EQ(ntfsCat(ntfs, QStringLiteral("/Boot/bcd"), "bcd.after").left(bcd.size()) == bcd,
                  c.bcdKept);
        EXPECT_EQ(ntfsCat(ntfs, QStringLiteral("/WINDOWS/system32/config/SYSTEM"), "system.after")
                          .left(system.size()) == system,
                  c.systemKept);
        if (c.damagedElement) {
            // The element passed over is as it was; the loader's path element moved.
            const QString elements = "\\Objects\\" + kLoader + "\\Elements\\";
            QByteArray damaged = deviceElement(kSignature, kNTFSBase * 512, false);
            damaged[24] = 73;
            EXPECT_EQ(hivexBytes(file("bcd.after"), elements + "11000001", "Element"), damaged);
            EXPECT_EQ(hivexBytes(file("bcd.after"), elements + "21000001", "Element"),
                      deviceElement(kSignature, kNTFSNewBase * 512, true));
        }
    }
}

// The boot store is read whole up to 64 MiB and a SYSTEM hive up to 128 MiB;
// a file one byte larger is logged and left as it was, and the map is written
// all the same. The files are grown sparse by ntfstruncate, so the volume
// stays 4 MiB. The SYSTEM hive is also reached through BOOT.INI, so it is
// fixed when the boot store is too big.
TEST_F(WindowsBootTest, BootStoreAndSystemHiveAreReadUpToTheirSizeLimits) {
    constexpr qint64 kBCDLimit = qint64(64) << 20, kSystemLimit = qint64(128) << 20;
    const QString bcdPath = QStringLiteral("/Boot/bcd"),
                  systemPath = QStringLiteral("/WINDOWS/system32/config/SYSTEM");
    struct Case {
        const char *name;
        qint64 bcdSize, systemSize;
        const char *log; // null: neither is too big
        bool bcdFixed, systemFixed;
    } cases[] = {
        {"both at their limits", kBCDLimit, kSystemLimit, nullptr, true, true},
        {"boot store one byte over", kBCDLimit + 1, 0, "BCD file is too big", false, true},
        {"SYSTEM hive one byte over", 0, kSystemLimit + 1, "SYSTEM hive file is too big", true,
         false},
    };
    const QByteArray bcd = bcdHive(kNTFSBase), system = systemHive(kNTFSBase, kFATBase);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<std::pair<QString, qint64>> grow;
        if (c.bcdSize) grow.append({bcdPath, c.bcdSize});
        if (c.systemSize) grow.append({systemPath, c.systemSize});
        image = std::make_unique<MapImage>(kBlocks);
        makeDisk(false, bootIni("2").toLatin1(), bcd, system, grow);
        LogRecorder log;
        moveNTFSAndWrite<PCPartitionMap>();
        for (const char *tooBig : {"BCD file is too big", "SYSTEM hive file is too big"})
            EXPECT_EQ(log.contains(QLatin1String(tooBig)), c.log && !std::strcmp(c.log, tooBig))
                << tooBig;
        const ProcessResult dump = image->run(QStringLiteral("sfdisk"), {"--dump"});
        EXPECT_EQ(sfdiskEntries(dump.out), QStringList({"2048,8192,7", "16384,16384,6"}));
        const QString fat = partitionFile(QStringLiteral("fat.part"), kFATBase, kFATBlocks);
        const QString ntfs = partitionFile(QStringLiteral("ntfs.part"), kNTFSNewBase, kNTFSBlocks);
        expectCleanVolumes(fat, ntfs);
        // Each file keeps the length it was given, and names the NTFS
        // partition at its new place when it was fixed; one left alone is as
        // it was. The hives lie in the files' first bytes, the rest is a hole.
        const auto head = [&](const QString &path, qint64 length) {
            const ProcessResult info = runProgram(QStringLiteral("ntfsinfo"), {"-F", path, ntfs});
            EXPECT_TRUE(
                info.out.contains(QStringLiteral("Data size:\t\t %1 ").arg(length).toLatin1()))
                << path.toStdString();
            const ProcessResult r = runProgram(
                QStringLiteral("sh"),
                {"-c", QStringLiteral("ntfscat \"$0\" \"$1\" | head -c 65536"), ntfs, path});
            EXPECT_EQ(r.exitCode, 0) << r.err.constData();
            return r.out;
        };
        const QByteArray bcdAfter = head(bcdPath, c.bcdSize ? c.bcdSize : 20480);
        EXPECT_EQ(bcdAfter.contains(deviceElement(kSignature, kNTFSNewBase * 512, false)),
                  c.bcdFixed);
        EXPECT_EQ(bcdAfter.left(bcd.size()) == bcd, !c.bcdFixed);
        const QByteArray systemAfter = head(systemPath, c.systemSize ? c.systemSize : 24576);
        EXPECT_EQ(systemAfter.contains(mountedDevice(kSignature, kNTFSNewBase * 512)),
                  c.systemFixed);
        EXPECT_EQ(systemAfter.left(system.size()) == system, !c.systemFixed);
        // BOOT.INI names the NTFS partition's new slot either way.
        EXPECT_EQ(runProgram(QStringLiteral("mtype"), {"-i", fat, "::BOOT.INI"}).out,
                  bootIni("1").toLatin1());
    }
}

// A hybrid GPT disk: the FAT partition is MBR slot 1 and the NTFS one slot 2
// (BOOT.INI's partition(3)); once the NTFS partition moved to the front and
// the boot menu marked it, it is rotated last and keeps its number.
TEST_F(WindowsBootTest, HybridGPTWriteFixesTheFilesAndRotatesTheXPPartitionLast) {
    makeDisk(true, bootIni("3").toLatin1(), bcdHive(kNTFSBase), systemHive(kNTFSBase, kFATBase));
    int64_t ntfsID = -1;
    moveNTFSAndWrite<GPTPartitionMap>([&](GPTPartitionMap &map) {
        // Without a controller to probe them, the basic-data partitions are
        // told their volumes' classes.
        for (const auto &p : map.partitions())
            if (!p->isFree())
                p->setAttributeValueForKey(p->base() == kFATBase
                                               ? QStringLiteral("FATPartitionSupportClass")
                                               : QStringLiteral("NTFSPartitionSupportClass"),
                                           kSupportClassKey);
        ntfsID = map.partitionAt(kNTFSBase)->partitionID();
        ASSERT_EQ(map.getMbrPartitions()[2], ntfsID);
        // What the read does when the classes are known: the boot menu's
        // partition(3) marks the NTFS partition.
        map.markXpPartitions(image->cache());
        EXPECT_TRUE(static_cast<GPTPartitionObj &>(*map.partitionByID(ntfsID)).isXpPartition());
        EXPECT_FALSE(static_cast<GPTPartitionObj &>(*map.partitionAt(kFATBase)).isXpPartition());
    });
    const ProcessResult verify = image->run(QStringLiteral("sgdisk"), {"-v"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out.constData();
    const QString fat = partitionFile(QStringLiteral("fat.part"), kFATBase, kFATBlocks);
    const QString ntfs = partitionFile(QStringLiteral("ntfs.part"), kNTFSNewBase, kNTFSBlocks);
    expectCleanVolumes(fat, ntfs);
    ntfsCat(ntfs, QStringLiteral("/Boot/bcd"), QStringLiteral("BCD"));
    EXPECT_EQ(hivexBytes(file("BCD"), "\\Objects\\" + kLoader + "\\Elements\\11000001", "Element"),
              deviceElement(kSignature, kNTFSNewBase * 512, false));
    ntfsCat(ntfs, QStringLiteral("/WINDOWS/system32/config/SYSTEM"), QStringLiteral("SYSTEM"));
    EXPECT_EQ(hivexBytes(file("SYSTEM"), "\\MountedDevices", "\\DosDevices\\C:"),
              mountedDevice(kSignature, kNTFSNewBase * 512));
    // The hybrid MBR lists the NTFS partition last, as the boot menu marked
    // it: it stays partition(3).
    const QByteArray s0 = image->bytes(0, 512);
    EXPECT_EQ(uint8_t(s0[446 + 16 * 2 + 4]), 0x07);
    uint32_t start;
    std::memcpy(&start, s0.constData() + 446 + 16 * 2 + 8, 4);
    EXPECT_EQ(start, kNTFSNewBase);
    EXPECT_EQ(runProgram(QStringLiteral("mtype"), {"-i", fat, "::BOOT.INI"}).out,
              bootIni("3").toLatin1());
}

// Read through the map controller, which decides the basic-data partitions'
// classes by their volumes: the boot menu's entries name partition(2), the
// FAT partition in hybrid slot 1, which is marked and rotated last.
TEST_F(WindowsBootTest, AGPTReadMarksThePartitionTheBootMenuNames) {
    makeDisk(true, bootIni("2").toLatin1(), {}, {});
    image->closeCache();
    auto backend = diskBackend();
    auto maps = std::make_unique<PartMapController>();
    PartMapControllerServices::setShared(maps.get());
    const std::string name = backend->attach_image(image->path().toStdString());
    backend->settle();
    auto cleanup = qScopeGuard([&] {
        maps->waitForBackgroundJobsToFinish();
        maps->releaseClaimedDisks();
        maps->closeAllCaches();
        backend->remove_disk(name);
        backend->settle();
        maps.reset();
    });
    const PartDiskPtr disk =
        JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(name));
    ASSERT_TRUE(disk);
    auto map = std::dynamic_pointer_cast<GPTPartitionMap>(maps->partitionMapForDevice(disk));
    ASSERT_TRUE(map);
    auto fat = std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionAt(kFATBase));
    auto ntfs = std::dynamic_pointer_cast<GPTPartitionObj>(map->partitionAt(kNTFSBase));
    ASSERT_TRUE(fat && ntfs);
    // partition(2) is the FAT partition's own slot: it is the one marked.
    EXPECT_TRUE(fat->isXpPartition());
    EXPECT_FALSE(ntfs->isXpPartition());
    EXPECT_EQ(map->getMbrPartitions()[2], fat->partitionID());
}

} // namespace

// A power cut at any point of a map write with fix-ups: the writes are
// recorded and every prefix of them is applied to the disk as it was. Each
// state reads as the old or the new map, and the boot menu, the boot store
// and MountedDevices of the volume that map shows name only partitions the
// map has: the moved volume is fixed before the map is written, the one in
// place after it.
TEST_F(WindowsBootTest, PowerCutAtAnyWriteLeavesTheOldOrTheNewDisk) {
    makeDisk(false, bootIni("2").toLatin1(), bcdHive(kNTFSBase), systemHive(kNTFSBase, kFATBase));
    auto map = readMap<PCPartitionMap>(*image);
    ASSERT_TRUE(map);
    PartitionObjPtr ntfs = map->partitionAt(kNTFSBase);
    ASSERT_TRUE(ntfs);
    image->closeCache();
    image->writeBytes(kNTFSNewBase * 512, image->bytes(kNTFSBase * 512, kNTFSBlocks * 512));
    ASSERT_TRUE(map->movePartitionWithIDTo(ntfs->partitionID(), kNTFSNewBase));
    const QByteArray before = image->bytes(0, kBlocks * 512);
    const std::vector<uint8_t> initial(before.begin(), before.end());

    cache_ref device = recording_provider_create(kBlocks * 512);
    ASSERT_TRUE(device);
    recording_provider_state &recorder = recording_provider(device);
    recorder.image = initial;
    recorder.keep_write_data = true;
    {
        DiskCachePtr cache = DiskCache::diskCacheWithCache(device);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache.get()));
        cache->close();
    }
    std::vector<recorded_io> writes;
    for (recorded_io &r : recorder.snapshot_log())
        if (r.write && r.data.size() == r.length) writes.push_back(std::move(r));
    cache_release(device);
    ASSERT_GT(writes.size(), 2u);

    const QStringList oldMap{"16384,16384", "40960,8192"}, newMap{"2048,8192", "16384,16384"};
    std::vector<uint8_t> state = initial;
    bool sawOld = false, sawNew = false;
    for (size_t k = 0; k <= writes.size(); k++) {
        SCOPED_TRACE(testing::Message() << "after " << k << " of " << writes.size() << " writes");
        if (k > 0) {
            const recorded_io &w = writes[k - 1];
            std::copy(w.data.begin(), w.data.end(), state.begin() + long(w.offset));
        }
        // Read only: the state itself serves.
        const std::vector<uint8_t> &bytes = state;
        DiskCachePtr cache = memoryDiskCache(&state);
        auto read = std::static_pointer_cast<PCPartitionMap>(
            PCPartitionMap::classObject().partitionMapWithDevice(image->disk()));
        ASSERT_EQ(read->readPartitionMapWithDiskCache(cache.get()), kReadOK);
        QStringList entries;
        for (const auto &p : read->partitions())
            if (!p->isTemporary())
                entries.append(QStringLiteral("%1,%2").arg(p->base()).arg(p->size()));
        const bool isOld = entries == oldMap, isNew = entries == newMap;
        ASSERT_TRUE(isOld || isNew) << entries.join(u' ').toStdString();
        sawOld |= isOld, sawNew |= isNew;
        const uint64_t ntfsAt = isOld ? kNTFSBase : kNTFSNewBase;
        const uint64_t gone = isOld ? kNTFSNewBase : kNTFSBase;
        const QByteArray volume =
            QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()) + ntfsAt * 512,
                                    qsizetype(kNTFSBlocks * 512));
        // The volume the map shows names the NTFS partition where this map
        // has it, never where it does not.
        EXPECT_TRUE(volume.contains(deviceElement(kSignature, ntfsAt * 512, false)));
        EXPECT_FALSE(volume.contains(deviceElement(kSignature, gone * 512, false)));
        EXPECT_TRUE(volume.contains(mountedDevice(kSignature, ntfsAt * 512)));
        EXPECT_FALSE(volume.contains(mountedDevice(kSignature, gone * 512)));
        // The boot menu's default entry names a slot this map fills.
        const QByteArray fat =
            QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()) + kFATBase * 512,
                                    qsizetype(kFATBlocks * 512));
        const QByteArray head = "default=multi(0)disk(0)rdisk(0)partition(";
        const qsizetype at = fat.indexOf(head);
        ASSERT_GE(at, 0);
        const int slot = fat[at + head.size()] - '0';
        ASSERT_TRUE(slot >= 1 && slot <= 4);
        EXPECT_NE(read->getMbrPartitions()[size_t(slot - 1)], -1) << "partition(" << slot << ")";
    }
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
}

namespace {

// "start,size" of each partition sgdisk -p lists.
QStringList sgdiskEntries(const QByteArray &print) {
    static const QRegularExpression line(QStringLiteral(R"re(^\s*\d+\s+(\d+)\s+(\d+)\s)re"),
                                         QRegularExpression::MultilineOption);
    QStringList out;
    for (auto it = line.globalMatch(QString::fromLatin1(print)); it.hasNext();) {
        const auto m = it.next();
        out.append(QStringLiteral("%1,%2")
                       .arg(m.captured(1))
                       .arg(m.captured(2).toULongLong() - m.captured(1).toULongLong() + 1));
    }
    // Listed by entry; compared in disk order.
    std::sort(out.begin(), out.end(), [](const QString &a, const QString &b) {
        return a.split(u',')[0].toULongLong() < b.split(u',')[0].toULongLong();
    });
    return out;
}

} // namespace

// A power cut during a GPT map write with fix-ups: the writes are recorded,
// and the disk a cut leaves is rebuilt from every prefix of them and, within
// each stretch between two flushes, from every subset of that stretch's
// writes (which may reach the disk in any order). Each state reads as the old
// or the new map, by our reader and by sgdisk; the volume each map shows for
// the NTFS partition, in the GPT and in the hybrid MBR Windows reads, names
// the partition where that map has it.
TEST_F(WindowsBootTest, PowerCutInAGPTWriteLeavesTheOldOrTheNewDisk) {
    makeDisk(true, bootIni("3").toLatin1(), bcdHive(kNTFSBase), systemHive(kNTFSBase, kFATBase));
    auto map = readMap<GPTPartitionMap>(*image);
    ASSERT_TRUE(map);
    for (const auto &p : map->partitions())
        if (!p->isFree())
            p->setAttributeValueForKey(p->base() == kFATBase
                                           ? QStringLiteral("FATPartitionSupportClass")
                                           : QStringLiteral("NTFSPartitionSupportClass"),
                                       kSupportClassKey);
    map->markXpPartitions(image->cache());
    PartitionObjPtr ntfs = map->partitionAt(kNTFSBase);
    ASSERT_TRUE(ntfs);
    image->closeCache();
    image->writeBytes(kNTFSNewBase * 512, image->bytes(kNTFSBase * 512, kNTFSBlocks * 512));
    ASSERT_TRUE(map->movePartitionWithIDTo(ntfs->partitionID(), kNTFSNewBase));
    const QByteArray before = image->bytes(0, kBlocks * 512);
    const std::vector<uint8_t> initial(before.begin(), before.end());

    cache_ref device = recording_provider_create(kBlocks * 512);
    ASSERT_TRUE(device);
    recording_provider_state &recorder = recording_provider(device);
    recorder.image = initial;
    recorder.keep_write_data = true;
    {
        DiskCachePtr cache = DiskCache::diskCacheWithCache(device);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache.get()));
        cache->close();
    }
    // The writes, cut into the stretches between flushes.
    std::vector<std::vector<recorded_io>> stretches(1);
    {
        const std::vector<uint64_t> flushes = recorder.flush_points;
        size_t f = 0;
        for (recorded_io &r : recorder.snapshot_log()) {
            if (!r.write || r.data.size() != r.length) continue;
            bool crossed = false;
            while (f < flushes.size() && flushes[f] < r.seq) f++, crossed = true;
            if (crossed && !stretches.back().empty()) stretches.emplace_back();
            stretches.back().push_back(std::move(r));
        }
    }
    cache_release(device);
    ASSERT_GT(stretches.size(), 2u);

    // sgdisk reads a file of the disk's size, kept in step with each state
    // by rewriting every range a write touched.
    const QString statePath = file(QStringLiteral("state.img"));
    ASSERT_TRUE(writeFile(statePath, before));
    QFile stateFile(statePath);
    ASSERT_TRUE(stateFile.open(QIODevice::ReadWrite));

    // Where the boot store's two device elements and MountedDevices' values
    // name the NTFS partition: found once in the volume (the fix-ups
    // rewrite them in place), then read at those offsets in every state.
    const auto naming = [](int kind, uint64_t at) {
        return kind == 2 ? mountedDevice(kSignature, at * 512)
                         : deviceElement(kSignature, at * 512, kind == 1);
    };
    std::vector<std::pair<qsizetype, int>> places;
    {
        const QByteArray volume =
            before.mid(qsizetype(kNTFSBase * 512), qsizetype(kNTFSBlocks * 512));
        for (int kind = 0; kind < 3; kind++)
            for (qsizetype at = volume.indexOf(naming(kind, kNTFSBase)); at >= 0;
                 at = volume.indexOf(naming(kind, kNTFSBase), at + 1))
                places.emplace_back(at, kind);
        // The two elements, and the C: and volume values.
        ASSERT_EQ(places.size(), 4u);
    }

    const QStringList oldMap{"16384,16384", "40960,8192"}, newMap{"2048,8192", "16384,16384"};
    int states = 0, listedBySgdisk = 0;
    bool sawOld = false, sawNew = false;
    const auto check = [&](const std::vector<uint8_t> &state, const std::string &what) {
        SCOPED_TRACE(what);
        states++;
        // Read only: the state itself serves.
        DiskCachePtr cache = memoryDiskCache(const_cast<std::vector<uint8_t> *>(&state));
        auto read = std::static_pointer_cast<GPTPartitionMap>(
            GPTPartitionMap::classObject().partitionMapWithDevice(image->disk()));
        ASSERT_EQ(read->readPartitionMapWithDiskCache(cache.get()), kReadOK);
        QStringList entries;
        for (const auto &z : read->orderedZones()) {
            auto p = std::dynamic_pointer_cast<PartitionObj>(z);
            if (p && !p->isFree() && !p->isTemporary() && !p->isReserved())
                entries.append(QStringLiteral("%1,%2").arg(p->base()).arg(p->size()));
        }
        const bool isOld = entries == oldMap, isNew = entries == newMap;
        ASSERT_TRUE(isOld || isNew) << entries.join(u' ').toStdString();
        sawOld |= isOld, sawNew |= isNew;

        for (const auto &stretch : stretches)
            for (const recorded_io &w : stretch) {
                stateFile.seek(qint64(w.offset));
                stateFile.write(reinterpret_cast<const char *>(state.data()) + w.offset,
                                qint64(w.length));
            }
        stateFile.flush();
        // partx (libblkid) reads the primary, or the alternate when the
        // primary is damaged, as our reader does. sgdisk refuses a disk
        // whose two tables are not both whole and equal (a state no write of
        // two copies can avoid); otherwise it lists the same.
        const ProcessResult partx =
            runProgram(QStringLiteral("partx"), {"-g", "-o", "START,SECTORS", statePath});
        QStringList partxEntries;
        for (const QString &line :
             QString::fromLatin1(partx.out).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList columns = line.simplified().split(u' ');
            if (columns.size() == 2) partxEntries.append(columns.join(u','));
        }
        std::sort(partxEntries.begin(), partxEntries.end(), [](const QString &a, const QString &b) {
            return a.split(u',')[0].toULongLong() < b.split(u',')[0].toULongLong();
        });
        EXPECT_EQ(partxEntries, entries) << partx.err.constData();
        const ProcessResult print = runProgram(QStringLiteral("sgdisk"), {"-p", statePath});
        const QStringList listed = sgdiskEntries(print.out);
        if (listed.isEmpty())
            EXPECT_TRUE((print.out + print.err).contains("Invalid partition data!"))
                << print.out.constData() << print.err.constData();
        else
            EXPECT_EQ(listed, entries) << print.out.constData();
        listedBySgdisk += listed.isEmpty() ? 0 : 1;

        // Every place that names the NTFS partition names it where it lies.
        const auto names = [&](uint64_t at) {
            const uint8_t *volume = state.data() + at * 512;
            for (const auto &[offset, kind] : places) {
                const QByteArray expected = naming(kind, at);
                EXPECT_EQ(
                    QByteArray(reinterpret_cast<const char *>(volume) + offset, expected.size()),
                    expected)
                    << "at " << at << ", kind " << kind;
            }
        };
        // The GPT's NTFS partition.
        names(isOld ? kNTFSBase : kNTFSNewBase);
        // The hybrid MBR's NTFS entry, which Windows reads (the FAT one has
        // type 7 too).
        int ntfsEntries = 0;
        for (int e = 0; e < 4; e++) {
            const uint8_t *entry = state.data() + 446 + 16 * e;
            if (entry[4] != 0x07) continue;
            uint32_t start;
            std::memcpy(&start, entry + 8, 4);
            if (start == kFATBase) continue;
            ASSERT_TRUE(start == kNTFSBase || start == kNTFSNewBase) << start;
            names(start);
            ntfsEntries++;
        }
        EXPECT_EQ(ntfsEntries, 1);
    };

    // One working state, put back to the durable disk over the ranges the
    // writes touch before each case (a copy of the whole disk per state
    // would cost most of the test's time).
    std::vector<uint8_t> durable = initial, state = initial;
    for (size_t s = 0; s < stretches.size(); s++) {
        const std::vector<recorded_io> &stretch = stretches[s];
        // Every subset when the stretch is short, else every prefix.
        const size_t n = stretch.size();
        const bool subsets = n <= 6;
        const size_t count = subsets ? size_t(1) << n : n + 1;
        for (size_t k = 0; k < count; k++) {
            for (const auto &each : stretches)
                for (const recorded_io &w : each)
                    std::copy(durable.begin() + long(w.offset),
                              durable.begin() + long(w.offset + w.length),
                              state.begin() + long(w.offset));
            for (size_t i = 0; i < n; i++)
                if (subsets ? (k >> i & 1) : i < k)
                    std::copy(stretch[i].data.begin(), stretch[i].data.end(),
                              state.begin() + long(stretch[i].offset));
            check(state, "stretch " + std::to_string(s) + " of " +
                             std::to_string(stretches.size()) + ", writes " + std::to_string(k));
            if (HasFatalFailure()) return;
        }
        for (const recorded_io &w : stretch)
            std::copy(w.data.begin(), w.data.end(), durable.begin() + long(w.offset));
    }
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
    // Where the two tables agree (both ends at least) sgdisk lists them.
    EXPECT_GE(listedBySgdisk, 2);
}
