// A partition map write never loses a partition: a refused edit leaves the
// map as it was, a written map is read back and compared, and sfdisk, sgdisk
// and partx list exactly the partitions the library's map lists.
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/SupportClass.h"
#include "libpart/testing/map_images.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

using namespace part_testing;

namespace {

// 34 MiB: room for six partitions of 4 MiB with gaps.
constexpr uint64_t kBlocks = 69632;

bool isContainerCode(const QString &code) {
    return code == u"5" || code == u"f" || code == u"85";
}

// "start,size,type,name" of every partition the map will write, in disk
// order; PC types as their code in hexadecimal, GPT types as their GUID.
QStringList libraryEntries(PartitionMap &map) {
    QStringList out;
    const uint64_t scale = map.blockScaleFactor();
    const bool gpt = dynamic_cast<GPTPartitionMap *>(&map) != nullptr;
    for (const auto &z : map.orderedZones()) {
        if (z->isFree()) continue;
        auto p = std::static_pointer_cast<PartitionObj>(z);
        if (p->isTemporary() || p->isReserved()) continue;
        const QString type =
            gpt ? GPTPartitionObj::typeGUID(p->type())->description().toLower()
                : QString::number(
                      PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(
                          p->type()),
                      16);
        out.append(QStringLiteral("%1,%2,%3,%4")
                       .arg(p->base() / scale)
                       .arg(p->size() / scale)
                       .arg(type, gpt ? p->partitionName() : QString()));
    }
    return out;
}

// The same list as sfdisk --dump gives it.
QStringList sfdiskView(MapImage &image) {
    static const QRegularExpression line(QStringLiteral(
        R"re(start=\s*(\d+),\s*size=\s*(\d+),\s*type=\s*([0-9a-fA-F-]+)(?:.*name="([^"]*)")?)re"));
    const ProcessResult r = image.run(QStringLiteral("sfdisk"), {QStringLiteral("--dump")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList out;
    for (const QString &l : QString::fromUtf8(r.out).split(u'\n')) {
        const auto m = line.match(l);
        if (!m.hasMatch() || isContainerCode(m.captured(3).toLower())) continue;
        out.append(QStringLiteral("%1,%2,%3,%4")
                       .arg(m.captured(1), m.captured(2), m.captured(3).toLower(), m.captured(4)));
    }
    return out;
}

// The same list as partx gives it (its --show columns, as pairs).
QStringList partxView(MapImage &image) {
    static const QRegularExpression line(QStringLiteral(
        R"re(START="(\d+)" SECTORS="(\d+)" TYPE="(?:0x)?([^"]*)" NAME="([^"]*)")re"));
    const ProcessResult r =
        image.run(QStringLiteral("partx"), {QStringLiteral("-P"), QStringLiteral("-o"),
                                            QStringLiteral("START,SECTORS,TYPE,NAME")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList out;
    for (const QString &l : QString::fromUtf8(r.out).split(u'\n')) {
        const auto m = line.match(l);
        if (!m.hasMatch() || isContainerCode(m.captured(3))) continue;
        out.append(m.captured(1) + u',' + m.captured(2) + u',' + m.captured(3) + u',' +
                   m.captured(4));
    }
    return out;
}

// What the map holds, to show that a refused edit changed nothing.
QString fingerprint(PartitionMap &map) {
    QStringList zones;
    for (const auto &z : map.orderedZones()) {
        auto p = std::dynamic_pointer_cast<PartitionObj>(z);
        zones.append(QStringLiteral("%1+%2:%3:%4:%5")
                         .arg(z->base())
                         .arg(z->size())
                         .arg(z->isFree() ? QStringLiteral("free") : p->type())
                         .arg(p ? p->partitionID() : -1)
                         .arg(p ? p->name() : QString()));
    }
    QStringList listed;
    for (const auto &p : map.partitions()) listed.append(QString::number(p->partitionID()));
    return zones.join(u' ') + u'|' + listed.join(u' ') + u'|' +
           QString::number(map.freeZones().size());
}

struct Step {
    const char *what;
    std::function<bool(PartitionMap &)> edit;
    bool accepted;
};

PartitionObjPtr create(PartitionMap &map, uint64_t base, uint64_t size, const QString &name = {}) {
    const bool gpt = dynamic_cast<GPTPartitionMap *>(&map) != nullptr;
    return map.createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        gpt ? QStringLiteral("Apple_HFS") : QStringLiteral("Windows_FAT_32"), base, size,
        gpt && name.isNull() ? QStringLiteral("P%1").arg(base) : name, -1, {});
}

Step createAt(uint64_t base, uint64_t size, bool accepted) {
    return {"create", [=](PartitionMap &m) { return bool(create(m, base, size)); }, accepted};
}

// The partition at a position in disk order (free and temporary zones not
// counted).
PartitionObjPtr nth(PartitionMap &map, int n) {
    for (const auto &z : map.orderedZones()) {
        if (z->isFree()) continue;
        auto p = std::static_pointer_cast<PartitionObj>(z);
        if (p->isTemporary() || p->isReserved()) continue;
        if (n-- == 0) return p;
    }
    return nullptr;
}

Step destroyNth(int n) {
    return {"destroy",
            [=](PartitionMap &m) { return m.destroyPartitionWithID(nth(m, n)->partitionID()); },
            true};
}

Step resizeNth(int n, uint64_t size, bool accepted) {
    return {"resize",
            [=](PartitionMap &m) {
                return m.resizePartitionWithIDNewLength(nth(m, n)->partitionID(), size);
            },
            accepted};
}

// Six partitions of 8192 blocks with gaps of 2048 from block 2048.
std::vector<Step> sixWithGaps() {
    std::vector<Step> steps;
    for (uint64_t i = 0; i < 6; i++) steps.push_back(createAt(2048 + i * 10240, 8192, true));
    return steps;
}

struct Sequence {
    const char *what;
    bool gpt;
    std::vector<Step> steps;
};

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Sequence> sequences() {
    std::vector<Step> backToBack;
    for (uint64_t i = 0; i < 4; i++) backToBack.push_back(createAt(2048 + i * 4096, 4096, true));
    // The fourth partition is logical now and its boot record has no block
    // free before it.
    backToBack.push_back(createAt(2048 + 4 * 4096, 4096, false));
    backToBack.push_back(createAt(40960, 4096, false));

    std::vector<Step> gptFull;
    for (uint64_t i = 0; i < 128; i++) gptFull.push_back(createAt(2048 + i * 256, 128, true));
    gptFull.push_back(createAt(2048 + 128 * 256, 128, false));

    return {
        {"PC: create until the disk is full", false,
         sixWithGaps() + std::vector<Step>{createAt(63488, 8192, false)}},
        {"PC: create refused mid-way, back to back", false, backToBack},
        {"PC: delete a logical", false, sixWithGaps() + std::vector<Step>{destroyNth(4)}},
        {"PC: resize into a neighbour, then into the gap", false,
         sixWithGaps() + std::vector<Step>{resizeNth(1, 8192 + 4096, false),
                                           resizeNth(1, 8192 + 1024, true),
                                           resizeNth(4, 4096, true)}},
        {"PC: rename without a volume", false,
         sixWithGaps() + std::vector<Step>{{"rename",
                                            [](PartitionMap &m) {
                                                return m.renamePartitionNewName(
                                                    nth(m, 0)->partitionID(), QStringLiteral("X"));
                                            },
                                            false}}},
        {"GPT: create until the array is full", true, gptFull},
        {"GPT: create refused mid-way", true,
         std::vector<Step>{createAt(2048, 8192, true), createAt(10240, 8192, true),
                           createAt(14336, 8192, false), createAt(18432, 8192, true),
                           createAt(60000, 20000, false), createAt(26624, 8192, true)}},
        {"GPT: delete one", true, sixWithGaps() + std::vector<Step>{destroyNth(2)}},
        {"GPT: resize into a neighbour, then into the gap", true,
         sixWithGaps() + std::vector<Step>{resizeNth(1, 8192 + 4096, false),
                                           resizeNth(1, 8192 + 2048, true),
                                           resizeNth(3, 2048, true)}},
        {"GPT: rename", true,
         sixWithGaps() + std::vector<Step>{{"rename",
                                            [](PartitionMap &m) {
                                                return m.renamePartitionNewName(
                                                    nth(m, 3)->partitionID(),
                                                    QStringLiteral("Renamed"));
                                            },
                                            true}}},
    };
}

} // namespace

TEST(MapWriteSafety, EditSequencesWriteExactlyTheMapsPartitions) {
    for (const Sequence &s : sequences()) {
        SCOPED_TRACE(s.what);
        MapImage image(kBlocks);
        PartitionMapPtr map =
            (s.gpt ? GPTPartitionMap::classObject() : PCPartitionMap::classObject())
                .partitionMapWithDevice(image.disk());
        ASSERT_TRUE(map);
        int i = 0;
        for (const Step &step : s.steps) {
            SCOPED_TRACE(testing::Message() << "step " << i++ << " " << step.what);
            const QString before = fingerprint(*map);
            EXPECT_EQ(step.edit(*map), step.accepted);
            if (!step.accepted) {
                EXPECT_EQ(fingerprint(*map), before);
            }
            map->checkInvariants();
        }
        const QStringList expected = libraryEntries(*map);
        ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
        image.closeCache();
        EXPECT_EQ(sfdiskView(image), expected);
        EXPECT_EQ(partxView(image), expected);
        const ProcessResult check =
            s.gpt ? image.run(QStringLiteral("sgdisk"), {QStringLiteral("-v")})
                  : image.run(QStringLiteral("sfdisk"), {QStringLiteral("-V")});
        EXPECT_EQ(check.exitCode, 0) << check.out.toStdString();
        EXPECT_TRUE(check.out.contains(s.gpt ? "No problems found" : "No errors detected"))
            << check.out.toStdString();
        // Our own reader agrees too.
        PartitionMapPtr back = s.gpt ? PartitionMapPtr(readMap<GPTPartitionMap>(image))
                                     : PartitionMapPtr(readMap<PCPartitionMap>(image));
        ASSERT_TRUE(back);
        EXPECT_EQ(libraryEntries(*back).size(), expected.size());
    }
}

// A map made for a larger disk is never written to a smaller one: nothing
// of the small disk changes.
TEST(MapWriteSafety, DiskSmallerThanTheMapIsRefused) {
    for (const bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "GPT" : "PC");
        MapImage large(kBlocks);
        MapImage small(kBlocks / 2);
        PartitionMapPtr map = (gpt ? GPTPartitionMap::classObject() : PCPartitionMap::classObject())
                                  .partitionMapWithDevice(large.disk());
        ASSERT_TRUE(map);
        ASSERT_TRUE(create(*map, 2048, 8192));
        LogRecorder log;
        EXPECT_FALSE(map->writePartitionMapWithDiskCache(small.cache()));
        small.closeCache();
        EXPECT_TRUE(log.contains(QStringLiteral("to a disk of")));
        EXPECT_EQ(small.bytes(0, kBlocks / 2 * 512), QByteArray(int(kBlocks / 2 * 512), '\0'));
        // The right disk takes it.
        EXPECT_TRUE(map->writePartitionMapWithDiskCache(large.cache()));
    }
}

// A PC partition whose type has no PC code is refused with its message,
// before a byte is written, instead of going to the disk as 0xFF.
TEST(MapWriteSafety, PCTypeWithoutACodeIsRefused) {
    MapImage image(kBlocks);
    PartitionMapPtr map = PCPartitionMap::classObject().partitionMapWithDevice(image.disk());
    PartitionObjPtr p = create(*map, 2048, 8192);
    ASSERT_TRUE(p);
    p->setType(QStringLiteral("Apple_APFS_Recovery_Unknown"));
    LogRecorder log;
    EXPECT_FALSE(map->writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    EXPECT_TRUE(log.contains(QStringLiteral("which has no PC type code")));
    EXPECT_EQ(image.bytes(0, 512), QByteArray(512, '\0'));
}

// Only HFS volumes keep the installer's 128 MiB after them: EFI and
// basic-data (FAT or NTFS) partitions get no Bootable property and no
// reservation, whatever their size.
TEST(MapWriteSafety, BootableReservationFollowsTheVolume) {
    constexpr uint64_t k5GiB = 10485760;
    MapImage image(2 * k5GiB + 4 * 1048576);
    auto map = std::static_pointer_cast<GPTPartitionMap>(
        GPTPartitionMap::classObject().partitionMapWithDevice(image.disk()));
    struct Made {
        const char *type;
        uint64_t base, size;
        bool hfs;
    };
    const std::vector<Made> made = {
        {"EFI_System_Partition", 2048, 409600, false},
        {"Apple_HFS", 411648, k5GiB, true},
        {"MS_Data_Partition", 411648 + k5GiB + 262144 + 2048, k5GiB, false},
        {"Apple_HFS", 411648 + 2 * k5GiB + 2 * 262144 + 4096, 1048576, true},
    };
    std::vector<std::shared_ptr<GPTPartitionObj>> parts;
    for (const Made &m : made) {
        auto p = std::dynamic_pointer_cast<GPTPartitionObj>(
            map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
                QLatin1String(m.type), m.base, m.size, QLatin1String(m.type), -1, {}));
        ASSERT_TRUE(p) << m.type;
        parts.push_back(p);
    }
    // Basic data that holds NTFS or FAT: the decided class changes nothing.
    parts[2]->setAttributeValueForKey(QStringLiteral("NTFSPartitionSupportClass"),
                                      kSupportClassKey);
    for (size_t i = 0; i < made.size(); i++) {
        SCOPED_TRACE(made[i].type);
        const auto &p = parts[i];
        EXPECT_EQ(p->needs128MBAfterForInstaller(), made[i].hfs);
        EXPECT_EQ(bool(p->bootableProperty()), made[i].hfs);
        EXPECT_EQ(bool(HVFindPropertyObject(p->properties(), kGPTBootable)), made[i].hfs);
        const bool large = made[i].size >= k5GiB;
        // Undecided, the large one waits for its decision.
        EXPECT_EQ(p->isEditableProperty(kGPTBootable), made[i].hfs && !large);
        EXPECT_EQ(p->blocksToReserveAtEnd(), 0u);
        EXPECT_EQ(p->optionalBlocksToReserveAtEnd(), made[i].hfs && large ? 262144u : 0u);
        EXPECT_EQ(p->bootState(), made[i].hfs && large ? 0 : -1);
        EXPECT_EQ(p->costOfMovingWithFastMove(true), made[i].size);
    }
    // The large HFS partition alone is undecided: one operation decides it
    // and its 128 MiB is then kept free.
    EXPECT_FALSE(parts[1]->bootableProperty()->value().isValid());
    EXPECT_EQ(map->tieDownUnknowns().size(), 2); // and the EFI gap's decision
    EXPECT_EQ(parts[1]->bootState(), 1);
    EXPECT_EQ(parts[1]->blocksToReserveAtEnd(), 262144u);
    ASSERT_TRUE(map->recomputeSystemPartitions());
    ASSERT_TRUE(map->partitionAt(parts[1]->end()));
    EXPECT_TRUE(map->partitionAt(parts[1]->end())->isReserved());
    EXPECT_FALSE(map->partitionAt(parts[2]->end()));
    // Asking for it on the others changes nothing.
    bool write = false;
    parts[2]->setPropertyValueRequiresWriteError(kGPTBootable, true, &write, nullptr);
    EXPECT_EQ(parts[2]->bootState(), -1);
    EXPECT_FALSE(map->partitionAt(parts[2]->end()));

    const QStringList expected = libraryEntries(*map);
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(image.cache()));
    image.closeCache();
    EXPECT_EQ(sfdiskView(image), expected);
    const ProcessResult v = image.run(QStringLiteral("sgdisk"), {QStringLiteral("-v")});
    EXPECT_TRUE(v.out.contains("No problems found")) << v.out.toStdString();
    // Read from the disk, the HFS partitions show the property (undecided
    // for the large one), the others none.
    auto back = readMap<GPTPartitionMap>(image);
    ASSERT_TRUE(back);
    for (size_t i = 0; i < made.size(); i++) {
        auto *p = dynamic_cast<GPTPartitionObj *>(back->partitionAt(made[i].base).get());
        ASSERT_TRUE(p);
        EXPECT_EQ(bool(p->bootableProperty()), made[i].hfs) << made[i].type;
    }
}
