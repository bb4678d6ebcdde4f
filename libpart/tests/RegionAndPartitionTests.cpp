// Regions, partitions and the units of an empty map.
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/PartitionMap.h"
#include "libpart/testing/part_testing.h"

#include <gtest/gtest.h>

using part_testing::makeDisk;

namespace {

// Checks the sizing and equality rules of regions and partitions, then the block units of a
// partition map that holds no partitions. Most tests build their objects without a map, so limits
// and sizes stay plain block counts until a map on a 4096-byte device adds rounding. Refusals are
// seen through recorders that collect assertion and log messages while they are in scope. The
// partition naming test installs a shared controller services pointer and has to clear it again,
// since later tests run in the same process.
HV_DECLARE_KEY(kTestOuter);

// The largest size is a high-water mark: 10 stays when the size drops to 4 and rises to 12 with
// the size. The end is exclusive, 5 + 12 = 17.
TEST(DiskRegionTest, MaxSizeNeverFalls) {
    auto r = DiskRegion::regionWithBaseSizeMap(5, 10, nullptr);
    r->setSize(4);
    EXPECT_EQ(r->size(), 4u);
    EXPECT_EQ(r->maxSize(), 10u);
    r->setSize(12);
    EXPECT_EQ(r->maxSize(), 12u);
    EXPECT_EQ(r->end(), 17u);
    // Moving the base from 5 to 7 takes the same 2 blocks off the size, 12 to 10, so the end stays
    // at 17.
    r->setBaseFixingEnd(7);
    EXPECT_EQ(r->base(), 7u);
    EXPECT_EQ(r->end(), 17u);
    EXPECT_EQ(r->description(), QStringLiteral("DiskRegion (7, 10)"));
}

TEST(DiskRegionTest, AddingARunBeforeOrAfter) {
    auto r = DiskRegion::regionWithBaseSizeMap(100, 10, nullptr);
    r->addRegionAtOfLength(90, 10); // ends at the base: the base moves back
    EXPECT_EQ(r->base(), 90u);
    EXPECT_EQ(r->size(), 20u);
    r->addRegionAtOfLength(110, 5); // follows the region: only the size grows
    EXPECT_EQ(r->base(), 90u);
    EXPECT_EQ(r->size(), 25u);
    // Trimming at the start moves the base, 90 to 95, and shrinks the size to 20; trimming at the
    // end takes 5 more from the size and leaves the base alone.
    r->removeRegionAtStartOfLength(5);
    r->removeRegionAtEndOfLength(5);
    EXPECT_EQ(r->base(), 95u);
    EXPECT_EQ(r->size(), 15u);
}

// Equality depends on the receiver: a region compares what a region has, a partition also wants
// its peer to be a partition. Code that mixes both kinds must not count on symmetry.
TEST(DiskRegionTest, EqualityAndTheMapAssertions) {
    auto a = DiskRegion::regionWithBaseSizeMap(1, 2, nullptr);
    auto b = a->copy();
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    auto p = PartitionObj::partitionWithBaseSizeTypeNamePartitionID(1, 2, QStringLiteral("PC_07"),
                                                                    QString(), 3);
    EXPECT_TRUE(a->isEqual(*p));  // a partition is a region
    EXPECT_FALSE(p->isEqual(*a)); // a region is no partition
    AssertionRecorder asserts;
    EXPECT_THROW(a->blockSize(), JTAssertionFailure);
    EXPECT_THROW(a->roundSizeInBytes(4096), JTAssertionFailure);
    EXPECT_EQ(asserts.recorded(),
              (QStringList{QStringLiteral("No map for partition"),
                           QStringLiteral("Need partition map to get the block size")}));
}

// Builds a partition with a fixed type and no map, so its limits are not rounded to device blocks.
PartitionObjPtr make(uint64_t base, uint64_t size, int64_t id = 1, const QString &name = {}) {
    return PartitionObj::partitionWithBaseSizeTypeNamePartitionID(
        base, size, QStringLiteral("PC_07"), name, id);
}

// Each setter keeps minimum <= maximum by moving the other limit. With nothing known the limits
// read 1 and UINT64_MAX; the first minimum of 50 also becomes the maximum, and later calls move
// the other side just when the two would cross.
TEST(PartitionObjTest, SizingLimitsCoupleBothWays) {
    auto p = make(0, 100);
    EXPECT_FALSE(p->knowsSizing());
    EXPECT_EQ(p->realMinimumSize(), 1u);
    EXPECT_EQ(p->realMaximumSize(), UINT64_MAX);
    p->setMinimumSize(50); // sizing unknown: the maximum follows
    EXPECT_EQ(p->realMaximumSize(), 50u);
    p->setMaximumSize(200);
    EXPECT_EQ(p->realMinimumSize(), 50u);
    p->setMinimumSize(300); // above the known maximum: raises it
    EXPECT_EQ(p->realMaximumSize(), 300u);
    p->setMaximumSize(20); // below the known minimum: lowers it
    EXPECT_EQ(p->realMinimumSize(), 20u);
    EXPECT_TRUE(p->knowsSizing());
}

// With 4096-byte device blocks and 512-byte units the factor is 8. A minimum rounds up (9 to 16)
// and a maximum rounds down (30 to 24), so both land on device blocks without widening the range
// asked for; an unset minimum reads as one device block, 8.
TEST(PartitionObjTest, ALargeBlockDeviceRoundsTheLimits) {
    auto map = PartitionMap::classObject().partitionMapWithDevice(makeDisk("sdc", 1000, 4096));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->blockScaleFactor(), 8u);
    auto p = make(0, 64);
    // The partition gets a raw pointer, so the map has to outlive its use. Being declared first,
    // it is destroyed after p.
    p->setPartitionMap(map.get());
    EXPECT_EQ(p->realMinimumSize(), 8u);
    p->setMinimumSize(9);
    EXPECT_EQ(p->realMinimumSize(), 16u);
    p->setMaximumSize(30);
    EXPECT_EQ(p->realMaximumSize(), 24u);
    // The largest size is never below the current one.
    p->setMaximumSize(8);
    // realMaximumSize answered 24 above although the partition has 64 blocks; maximumSize is the
    // getter that lifts the limit to the current size.
    EXPECT_EQ(p->maximumSize(), 64u);
}

// Type, base and size alike are not enough: a different name or partition ID also makes two
// partitions unequal.
TEST(PartitionObjTest, EqualityNamesAndCopies) {
    auto a = make(10, 20, 4);
    auto b = make(10, 20, 4);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    b->setPartitionName(QStringLiteral("Data"));
    EXPECT_FALSE(a->isEqual(*b));
    EXPECT_FALSE(a->isEqual(*make(10, 20, 5)));

    auto c = std::static_pointer_cast<PartitionObj>(b->copy());
    // Attributes take no part in equality, and the copy has its own set: the value stored in c
    // does not show up in b. An invalid QVariant removes the key again.
    c->setAttributeValueForKey(1, QStringLiteral("k"));
    EXPECT_TRUE(c->isEqual(*b));
    EXPECT_TRUE(b->attributes().isEmpty());
    c->setAttributeValueForKey(QVariant(), QStringLiteral("k"));
    EXPECT_TRUE(c->attributes().isEmpty());

    // The file system's name wins in name() and in the description, while partitionName() goes on
    // giving the map's own name.
    b->setFilesystemName(QStringLiteral("Volume"));
    EXPECT_EQ(b->name(), QStringLiteral("Volume"));
    EXPECT_EQ(b->partitionName(), QStringLiteral("Data"));
    EXPECT_EQ(
        b->description(),
        QStringLiteral("PartitionObj 4 { base 10, size 20, type \"PC_07\", name \"Volume\" }"));
    AssertionRecorder asserts;
    EXPECT_THROW(PartitionObj::partitionWithBaseSizeTypeNamePartitionID(0, 1, QString(), {}, 1),
                 JTAssertionFailure);
    EXPECT_EQ(asserts.recorded(), QStringList{QStringLiteral("Partition type cannot be nil!")});
}

// Answers each disk lookup with the one disk the test has put in, or null before that, whatever
// partition is asked about.
class NamingController : public PartMapControllerServices {
  public:
    PartDiskPtr disk;
    PartDiskPtr getDiskForPartitionBeforeDate(PartitionObj &, const QDateTime &) override {
        return disk;
    }
};

TEST(PartitionObjTest, UnnamedPartitionsReadUnknownOrUntitled) {
    NamingController controller;
    // The shared pointer refers to a local object, so it is set back to null before the controller
    // goes out of scope.
    PartMapControllerServices::setShared(&controller);
    auto p = make(0, 8);
    EXPECT_EQ(p->partitionName(), QStringLiteral("Unknown"));
    auto disk = part_testing::makeDisk("sdb3", 8);
    disk->setPartitionID(3);
    controller.disk = disk;
    EXPECT_EQ(p->partitionName(), QStringLiteral("Unknown (sdb3)"));
    p->setPartitionName(QString(""));
    EXPECT_EQ(p->displayName(), QStringLiteral("Untitled"));
    // A temporary partition has no device node.
    p->setTemporary(true);
    // The controller would still hand out its disk here, so the null comes from the temporary flag
    // and not from a failed lookup.
    EXPECT_EQ(p->disk(), nullptr);
    PartMapControllerServices::setShared(nullptr);
}

// Lets a test supply the property tree that the search in the base class walks.
class PropertyPartition : public PartitionObj {
  public:
    HVPropertyList props;
    HVPropertyList properties() const override { return props; }
};

TEST(PartitionObjTest, PropertySearchAndTheBaseClassRefusals) {
    auto p = std::make_shared<PropertyPartition>();
    ASSERT_TRUE(p->initWithBaseSizeTypeNamePartitionID(0, 8, QStringLiteral("PC_07"), {}, 1));
    auto name = HVProperty::propertyWithKey(kPropVolumeName, QStringLiteral("Name"),
                                            QStringLiteral("String"), QStringLiteral("Inner"));
    // The volume name sits one level down, inside the outer property, so finding it proves that
    // the search descends into subproperties.
    p->props = {HVProperty::propertyWithKey(kTestOuter, QStringLiteral("Outer"),
                                            QStringLiteral("Flags"), 0u, {name})};
    EXPECT_EQ(p->getProperty(kPropVolumeName).toString(), QStringLiteral("Inner"));
    // Keys are compared by address: a second string with the same characters finds nothing.
    // Callers have to pass the declared key object itself.
    const QString sameText = QStringLiteral("kPropVolumeName");
    EXPECT_FALSE(p->getProperty(&sameText).isValid());

    // The file system name follows into the top-level volume-name property.
    p->setFilesystemProperties({name});
    p->setFilesystemName(QStringLiteral("Renamed"));
    EXPECT_EQ(p->getFilesystemProperty(kPropVolumeName).toString(), QStringLiteral("Renamed"));

    // Each of the three refused setters logs one line. The lines carry a caller address that
    // changes between runs, so just their beginning and end are compared.
    LogRecorder log;
    EXPECT_FALSE(p->setPropertyValueRequiresWriteError(kTestOuter, 1, nullptr, nullptr));
    EXPECT_FALSE(p->setFilesystemPropertyValue(kPropVolumeName, QStringLiteral("x")));
    EXPECT_FALSE(p->setProperties({{kTestOuter, 2}}));
    const QStringList lines = log.recorded();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Warning: caller 0x")));
    EXPECT_TRUE(lines[0].endsWith(
        QStringLiteral(" tried to set the kTestOuter property to 1 on a PartitionObj.")));
    EXPECT_TRUE(lines[1].endsWith(
        QStringLiteral(" tried to set the kPropVolumeName FS property to x on a PartitionObj.")));
    // Without a support object nothing is editable.
    EXPECT_FALSE(p->isEditableFilesystemProperty(kPropVolumeName));
    EXPECT_FALSE(p->couldSetFilesystemPropertyToValue(kPropVolumeName, 1));
}

// A change of validity drops the sizing limits learned earlier, so the minimum of 4 is back to 1.
// The full reset also clears the name and puts validity at 0; an update without a support class
// then leaves it at 2.
TEST(PartitionObjTest, FileSystemDataResets) {
    auto p = make(0, 8);
    p->setMinimumSize(4);
    p->setFilesystemValidity(1);
    p->setFilesystemValidity(2);
    EXPECT_EQ(p->realMinimumSize(), 1u);
    EXPECT_EQ(p->realMaximumSize(), UINT64_MAX);
    p->setFilesystemName(QStringLiteral("V"));
    p->resetFilesystemData();
    EXPECT_EQ(p->filesystemValidity(), 0);
    EXPECT_TRUE(p->filesystemName().isNull());
    p->updateFileSystemData(); // no support class: only the reset
    EXPECT_EQ(p->filesystemValidity(), 2);
}

TEST(PartitionMapUnitsTest, AnEmptyMapCoversTheDevice) {
    auto map = PartitionMap::classObject().partitionMapWithDevice(makeDisk("sdb", 1000000));
    ASSERT_TRUE(map);
    ASSERT_EQ(map->freeZones().size(), 1);
    EXPECT_EQ(map->freeZones()[0]->base(), 0u);
    EXPECT_EQ(map->freeZones()[0]->size(), 1000000u);
    // The usable end is the last usable block, not one past it: 1000000 blocks give 999999.
    // DiskRegion::end(), in contrast, is exclusive.
    EXPECT_EQ(map->usableStart(), 0u);
    EXPECT_EQ(map->usableEnd(), 999999u);
    EXPECT_EQ(map->blockScaleFactor(), 1u);
    EXPECT_EQ(map->realDiskBlocks(), 1000000u);
    EXPECT_EQ(map->originalPartitionMap(), map.get());

    // A device of 1000 blocks of 4096 bytes counts as 8000 map blocks of 512. Byte values round
    // down to whole device blocks: 10000 becomes 2 * 4096 = 8192, and 4095 becomes 0.
    auto big = PartitionMap::classObject().partitionMapWithDevice(makeDisk("sdc", 1000, 4096));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->realBlockSize(), 4096u);
    EXPECT_EQ(big->blockScaleFactor(), 8u);
    EXPECT_EQ(big->realDiskBlocks(), 1000u);
    EXPECT_EQ(big->diskBlocks(), 8000u);
    EXPECT_EQ(big->roundBaseInBytes(10000), 8192u);
    EXPECT_EQ(big->roundSizeInBytes(4095), 0u);
    EXPECT_EQ(big->usableSizeInBytes(), 4096000u);
}

TEST(PartitionMapUnitsTest, UnusableDevicesAreRefused) {
    LogRecorder log;
    const auto &cls = PartitionMap::classObject();
    EXPECT_FALSE(cls.partitionMapWithDevice(nullptr));
    // 520 is no multiple of 512, so such a device block cannot be expressed in whole 512-byte map
    // units.
    EXPECT_FALSE(cls.partitionMapWithDevice(
        std::make_shared<part_testing::TestDisk>(QStringLiteral("sdd"), 1000 * 520, 520)));
    EXPECT_FALSE(cls.partitionMapWithDevice(makeDisk("sde", 0)));
    EXPECT_TRUE(log.contains(
        QStringLiteral("Need a device with a block size that is a multiple of 512 (sdd, 520)")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Need a device with a block size that is a multiple of 512")));
    EXPECT_TRUE(log.contains(QStringLiteral("Need a device of at least one block (sde")));
}

// The base class has two kinds of default: some methods log and return a harmless value, such as
// the highest order number, and others raise. A new scheme has to override the raising ones before
// they are called.
TEST(PartitionMapUnitsTest, BaseClassDefaultsLogAndRaise) {
    const auto &cls = PartitionMap::classObject();
    LogRecorder log;
    EXPECT_EQ(cls.order(), 0xFFFFFFFFu);
    EXPECT_TRUE(
        log.contains(QStringLiteral("Class PartitionMap needs an implementation of -order.")));
    // Caught by hand because the name and the reason of the exception are checked too; ADD_FAILURE
    // covers the case that nothing is raised.
    try {
        cls.userVisibleName();
        ADD_FAILURE();
    } catch (const JTException &e) {
        EXPECT_EQ(e.name(), QStringLiteral("UnimplementedMethod"));
        EXPECT_EQ(e.reason(),
                  QStringLiteral("Class PartitionMap needs an implementation of +userVisibleName"));
    }
    EXPECT_THROW(cls.partitionClass(), JTUnimplementedMethodException);
    auto map = cls.partitionMapWithDevice(makeDisk("sdb", 100));
    EXPECT_EQ(map->readPartitionMapWithDiskCache(nullptr), kReadNotThisScheme);
    EXPECT_FALSE(map->writePartitionMapWithDiskCache(nullptr));
    EXPECT_TRUE(map->isFull());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Class PartitionMap needs an implementation of -readPartitionMapWithDiskCache:.")));
    // Reading a map of a scheme that reads nothing answers the error.
    JTError error;
    EXPECT_FALSE(cls.partitionMapWithDiskCacheDeviceError(nullptr, makeDisk("sdb", 100), &error));
    EXPECT_EQ(error, JTError(HVReadResultErrorDomain, 1));
    EXPECT_FALSE(cls.partitionMapWithDiskCacheDeviceError(nullptr, nullptr, &error));
    EXPECT_EQ(error.code(), 1);
    EXPECT_FALSE(JTClass::classNamed(QStringLiteral("JTCoreStorageGroup")));
    EXPECT_FALSE(JTClass::classNamed(QStringLiteral("GroupPartMoveOperation")));
    // A lookup by name gives the very object classObject() returns, so classes can be compared by
    // address. An unregistered name gives null.
    EXPECT_EQ(JTClass::classNamed(QStringLiteral("PartitionObj")), &PartitionObj::classObject());
}

} // namespace
