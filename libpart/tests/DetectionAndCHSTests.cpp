// Detection, the no-map scheme, partition references and CHS arithmetic.
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/PartitionRef.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/SupportClass.h"
#include "libpart/chs.h"
#include "libpart/testing/part_testing.h"
#include "libpart/testing/test_scheme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace part_testing;

namespace {

// A detector of its own, with two steerable schemes, keeps these tests apart from the shared
// detector. The test file system is registered for the whole process, however, so TearDown has to
// remove it again.
class DetectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        high.readResult = 1;
        low.readResult = 1;
        // The lower order is registered first, so a right result cannot come from the order of
        // registration.
        detector.registerPartitionMapClass(&low);
        detector.registerPartitionMapClass(&high);
        testFileSystem().registerFileSystem();
    }
    void TearDown() override { testFileSystem().unregisterFileSystem(); }

    TestSchemeClass high{QStringLiteral("HighScheme"), 400};
    TestSchemeClass low{QStringLiteral("LowScheme"), 60};
    PartitionMapDetector detector{PartitionTypeMap::sharedPartitionTypeMap()};
    // The cache works on this vector through a pointer, so the vector is declared first and
    // destroyed last. It starts as zeros, which is a blank device of 2048 blocks.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20);
    DiskCachePtr cache = memoryDiskCache(&bytes);
    PartDiskPtr disk = makeDisk("sdd", (1 << 20) / 512);
};

TEST_F(DetectionTest, HigherOrderFirstAndCodeOneMovesOn) {
    detector.HVSortClasses();
    // The detector adds the no-map scheme itself. The orders are 400, 60 and 50, so that one comes
    // last.
    ASSERT_EQ(detector.schemes().size(), 3);
    EXPECT_EQ(detector.schemes()[0], &high);
    EXPECT_EQ(detector.schemes()[2], &JTNoPartitionMap::classObject());
    // Code 0 means the map was read. The higher scheme still answers 1, which passes the device on
    // to the next scheme.
    low.readResult = 0;
    PartitionMapPtr map = detector.detectPartitionMapForDevice(cache.get(), disk);
    ASSERT_TRUE(map);
    EXPECT_EQ(&map->mapClass(), &low);
    EXPECT_EQ(high.reads, 1);
    EXPECT_EQ(detector.partitionMapClassForName(QStringLiteral("HighScheme")), &high);
    EXPECT_EQ(detector.partitionMapClassForName(QStringLiteral("None")), nullptr);
}

TEST_F(DetectionTest, AnotherFailureStopsDetection) {
    // A code other than 0 or 1 ends detection: the lower scheme would succeed but is not asked.
    high.readResult = 2;
    low.readResult = 0;
    LogRecorder log;
    EXPECT_EQ(detector.detectPartitionMapForDevice(cache.get(), disk), nullptr);
    EXPECT_EQ(low.reads, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Got error ")));
    EXPECT_TRUE(log.contains(QStringLiteral(" reading partition map on sdd")));
}

TEST_F(DetectionTest, ABlankDeviceIsUnrecognised) {
    LogRecorder log;
    PartitionMapPtr map = detector.detectPartitionMapForDevice(cache.get(), disk);
    // Both schemes pass and the zeros hold no file system marker, yet a map is returned; callers
    // have to ask isRecognised() and not just test for null.
    ASSERT_TRUE(map);
    EXPECT_FALSE(map->isRecognised());
    EXPECT_EQ(map->freeZones().size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("Unrecognised volume format")), 1);
}

TEST_F(DetectionTest, AFileSystemWithoutAMapIsOnePartition) {
    const char header[] = "TESTFS Windows_NTFS Backup ";
    // The size less one leaves out the closing NUL of the literal.
    std::memcpy(bytes.data(), header, sizeof header - 1);
    PartitionMapPtr map = detector.detectPartitionMapForDevice(cache.get(), disk);
    ASSERT_TRUE(map);
    EXPECT_EQ(&map->mapClass(), &JTNoPartitionMap::classObject());
    ASSERT_EQ(map->partitions().size(), 1);
    PartitionObjPtr p = map->partitions()[0];
    // There is no table to number it, so the one partition has the identifier -1 and covers the
    // device from block 0 to its end.
    EXPECT_EQ(p->partitionID(), -1);
    EXPECT_EQ(p->base(), 0u);
    EXPECT_EQ(p->size(), uint64_t(bytes.size() / 512));
    EXPECT_EQ(p->type(), QStringLiteral("Windows_NTFS"));
    EXPECT_EQ(p->name(), QStringLiteral("Backup"));
    EXPECT_EQ(p->supportClass()->className(), QStringLiteral("TestFSSupportClass"));
    // The supported type is the one the file system reported, not a fixed list: the PC type is
    // refused on this map.
    EXPECT_TRUE(map->isSupportedPartitionType(QStringLiteral("Windows_NTFS")));
    EXPECT_FALSE(map->isSupportedPartitionType(QStringLiteral("PC_07")));
    // With no table to rewrite, the partition can be neither destroyed, resized nor moved.
    EXPECT_FALSE(map->couldDestroyPartitionWithID(-1));
    EXPECT_FALSE(map->couldResizePartitionWithIDNewLength(-1, 8));
    EXPECT_FALSE(map->couldMovePartitionWithIDTo(-1, 8));
    // The counters belong to a shared object and carry over between tests, so they are compared
    // with each other and not with fixed numbers.
    EXPECT_EQ(testFileSystem().opened.load(), testFileSystem().closed.load());
    auto copy = std::static_pointer_cast<JTNoPartitionMapPartition>(p->copy());
    EXPECT_EQ(copy->supportClass(), p->supportClass());
    // An order of 50 places it after the lower test scheme at 60, so a device is tried for a real
    // map first.
    EXPECT_EQ(JTNoPartitionMap::classObject().order(), 50u);
    EXPECT_EQ(JTNoPartitionMap::classObject().userVisibleName(),
              QStringLiteral("No Partition Map"));
}

TEST(SharedSingletonsTest, TheTableAndTheDetectorExistOnce) {
    PartitionMapDetector &d = PartitionMapDetector::sharedPartitionMapDetector();
    EXPECT_EQ(&d, &PartitionMapDetector::sharedPartitionMapDetector());
    EXPECT_EQ(&PartitionTypeMap::sharedPartitionTypeMap(),
              &PartitionTypeMap::sharedPartitionTypeMap());
    EXPECT_TRUE(d.schemes().contains(&JTNoPartitionMap::classObject()));
}

PartitionMapPtr mapWithPartition(const PartDiskPtr &disk, int64_t id) {
    // Maps refer back to their scheme, so it is static and outlives the maps returned from here.
    static const TestSchemeClass refScheme(QStringLiteral("RefScheme"), 10);
    auto map = refScheme.partitionMapWithDevice(disk);
    auto p = PartitionObj::partitionWithBaseSizeTypeNamePartitionID(0, 64, QStringLiteral("PC_07"),
                                                                    QStringLiteral("R"), id);
    EXPECT_TRUE(map->reserveSpaceForPartition(p));
    return map;
}

TEST(PartitionRefTest, InterningAcrossThreads) {
    PartDiskPtr disk = makeDisk("sdr", 1000);
    auto map = mapWithPartition(disk, 700001);
    const PartitionObj &p = *map->partitions()[0];
    // Each thread writes to its own slot, so the vector needs no lock. The slots also keep
    // references alive while the threads run.
    std::vector<PartitionRefPtr> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; k++) got[i] = PartitionRef::partitionRefWithPartition(p);
        });
    for (auto &t : threads) t.join();
    // Compares pointers: all eight threads must have been given the same object.
    for (const auto &r : got) EXPECT_EQ(r, got[0]);
    const PartitionRef *first = got[0].get();
    EXPECT_EQ(first->description(), QStringLiteral("sdr/700001 (R)"));
    got.clear();
    // Freed: a new one is made (releases and requests racing on other threads).
    std::vector<std::thread> churn;
    for (int i = 0; i < 8; i++)
        churn.emplace_back([&] {
            // The reference is dropped at the end of each pass, so the last release on one thread
            // can meet a new request on another.
            for (int k = 0; k < 200; k++) {
                PartitionRefPtr r = PartitionRef::partitionRefWithPartition(p);
                EXPECT_TRUE(r->isEqualToPartition(p));
            }
        });
    for (auto &t : churn) t.join();
    // A re-read map with the same device and identifier.
    auto reread = mapWithPartition(disk, 700001);
    PartitionRefPtr ref = PartitionRef::partitionRefWithDiskPartitionID(disk, 700001);
    EXPECT_TRUE(ref->isEqualToPartition(*reread->partitions()[0]));
    EXPECT_TRUE(ref->isEqual(*PartitionRef::partitionRefWithPartition(*reread->partitions()[0])));
    EXPECT_EQ(ref->copy(), ref);
    // The same identifier on another device is a different partition.
    EXPECT_FALSE(
        ref->isEqualToPartition(*mapWithPartition(makeDisk("sds", 1000), 700001)->partitions()[0]));
}

class UUIDPartition : public PartitionObj {
  public:
    // Drawn once when the object is made, so repeated calls to uuid() agree.
    std::optional<JTUUID> id = JTUUID::uuid();
    std::optional<JTUUID> uuid() const override { return id; }
};

TEST(PartitionRefTest, RegisteredUUIDsAndTheNilDisk) {
    PartDiskPtr disk = makeDisk("sdu", 1000);
    auto map = mapWithPartition(disk, 700002);
    auto p = std::make_shared<UUIDPartition>();
    // Blocks 100 to 107 lie clear of the first partition, which takes 0 to 63, so the space can be
    // reserved.
    p->initWithBaseSizeTypeNamePartitionID(100, 8, QStringLiteral("PC_07"), {}, 700003);
    ASSERT_TRUE(map->reserveSpaceForPartition(p));
    // A lookup by UUID finds what was registered: the unregistered UUID below gives null.
    PartitionRef::registerPartition(*p);
    PartitionRefPtr found = PartitionRef::partitionRefFromUUID(p->id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->partitionID(), 700003);
    EXPECT_EQ(found->uuid(), p->id);
    EXPECT_EQ(PartitionRef::partitionRefFromUUID(std::nullopt), nullptr);
    EXPECT_EQ(PartitionRef::partitionRefFromUUID(JTUUID::uuid()), nullptr);
    AssertionRecorder asserts;
    EXPECT_THROW(PartitionRef::partitionRefWithDiskPartitionID(nullptr, 1), JTAssertionFailure);
    EXPECT_EQ(asserts.recorded(), QStringList{QStringLiteral(
                                      "Attempt to initialise partition reference with nil disk!")});
}

TEST(CHSTest, PackingAndUnpacking) {
    // The first byte is the head, 254. The low six bits of the second are the sector, 63, and its
    // top two bits are the high part of the cylinder: 3 * 256 + 255 = 1023.
    EXPECT_EQ(chs_unpack({0xFE, 0xFF, 0xFF}), (chs_address{1023, 254, 63}));
    EXPECT_EQ(chs_pack({1023, 254, 63}), (chs_bytes{0xFE, 0xFF, 0xFF}));
    // A cylinder above 1023 does not fit in ten bits. The whole address becomes the largest one,
    // so head 1 and sector 1 are lost too.
    for (uint32_t c : {1024u, 2000u, 65535u})
        EXPECT_EQ(chs_pack({c, 1, 1}), (chs_bytes{0xFE, 0xFF, 0xFF})) << c;
    // 777 is 3 * 256 + 9, so this trip also uses the two cylinder bits kept in the sector byte.
    EXPECT_EQ(chs_unpack(chs_pack({777, 9, 33})), (chs_address{777, 9, 33}));
    // Sectors count from 1 while cylinders, heads and block numbers count from 0.
    for (chs_address g :
         {chs_address{1024, 255, 63}, chs_address{992, 16, 63}, chs_address{5, 2, 9}})
        EXPECT_EQ(chs_from_lba(0, g), (chs_address{0, 0, 1}));
    // One cylinder is 255 * 63 = 16065 blocks, so this is the first block of the second cylinder.
    EXPECT_EQ(chs_from_lba(16065, {1024, 255, 63}), (chs_address{1, 0, 1}));
    // Across a head boundary and a cylinder boundary.
    EXPECT_EQ(chs_add({0, 0, 62}, {0, 0, 3}, {1024, 255, 63}), (chs_address{0, 1, 2}));
    // Sector 62 + 3 = 65 is 2 with one head carried; head 255 is then 0 with one cylinder carried.
    EXPECT_EQ(chs_add({0, 254, 62}, {0, 0, 3}, {1024, 255, 63}), (chs_address{1, 0, 2}));
    EXPECT_EQ(chs_add({3, 4, 5}, {}, {1024, 255, 63}), (chs_address{3, 4, 5}));
}

TEST(CHSTest, TranslatedGeometry) {
    // 1024 * 255 * 63 is 16450560 exactly; one block more, on the next line, does not raise the
    // cylinders past 1024.
    EXPECT_EQ(chs_translated_geometry(nullptr, false, 16450560), (chs_address{1024, 255, 63}));
    EXPECT_EQ(chs_translated_geometry(nullptr, false, 16450561), (chs_address{1024, 255, 63}));
    // 16 heads of 63 sectors give 1000000 / 1008 = 992 whole cylinders, while 8 heads would give
    // 1984, more than 1024.
    EXPECT_EQ(chs_translated_geometry(nullptr, false, 1000000), (chs_address{992, 16, 63}));
    EXPECT_EQ(chs_translated_geometry(nullptr, false, 252 * 100), (chs_address{100, 4, 63}));
    // In the doubling row 4096 cylinders halve to 2048 and 1024 while 16 heads become 32 and 64.
    // In the row with 128 heads one doubling would give 256, so 255 is used and the cylinders are
    // worked out again: 1040 * 128 / 255 = 522. The product limit is 16450560 blocks, and 16383 *
    // 16 * 63 = 16514064 is above it.
    struct {
        chs_address ata;
        bool logical;
        chs_address want;
        const char *rule;
    } rows[] = {
        {{500, 3, 7}, true, {500, 3, 7}, "isLogical: as given"},
        {{16383, 16, 63}, false, {1024, 255, 63}, "the product limit"},
        {{4096, 16, 63}, false, {1024, 64, 63}, "doubling until below 1025 cylinders"},
        {{1040, 128, 63}, false, {522, 255, 63}, "256 heads become 255"},
        {{1000, 15, 63}, false, {1000, 15, 63}, "few cylinders: kept"},
        {{3000, 15, 63}, false, {750, 60, 63}, "a head count that is no power of two"},
    };
    // The size passed is 0, so the expected values have to come from the drive's own geometry.
    for (const auto &r : rows)
        EXPECT_EQ(chs_translated_geometry(&r.ata, r.logical, 0), r.want) << r.rule;
    // A drive answering zeros has no geometry: the size rule is used, and the
    // arithmetic does not divide by zero.
    const chs_address zeros{0, 0, 0};
    EXPECT_EQ(chs_translated_geometry(&zeros, false, 1000000), (chs_address{992, 16, 63}));
    EXPECT_EQ(chs_from_lba(100, zeros), chs_address{});
    // With no heads there is nothing to carry into, and the first address comes back unchanged.
    EXPECT_EQ(chs_add({1, 1, 1}, {0, 0, 5}, {10, 0, 63}), (chs_address{1, 1, 1}));
    // From a device: an image has no ATA geometry.
    EXPECT_EQ(chsTranslatedGeometryOfDevice(makeDisk("sdg", 1000000)), (chs_address{992, 16, 63}));
    auto zeroDrive = makeDisk("sdz", 1000000);
    // Zeros from the device must give the same answer as no geometry at all.
    zeroDrive->setGeometry({{QStringLiteral("Cylinders"), 0},
                            {QStringLiteral("Heads"), 0},
                            {QStringLiteral("Sectors"), 0}});
    EXPECT_EQ(chsTranslatedGeometryOfDevice(zeroDrive), (chs_address{992, 16, 63}));
}

} // namespace
