// The map model: free zones, searches, invariants, edits and identifiers.
#include "JTApp/testing/JTTestSupport.h"
#include "libpart/testing/part_testing.h"
#include "libpart/testing/test_scheme.h"

#include <gtest/gtest.h>

#include <random>

using namespace part_testing;

namespace {

// Builds small in-memory partition maps and checks how their free zones, partitions and
// identifiers respond to edits. Most tests get a map from mapOf, fill it through place and compare
// the result as base and size pairs from freeList. Maps are separate per test, but the identifier
// counter belongs to PartitionMap itself, so tests compare identifiers with values read at run
// time and put the counter back after forcing it. The last test applies random edits and checks
// the result block by block with checkOwners.
const TestSchemeClass &scheme() {
    static const TestSchemeClass c(QStringLiteral("TestScheme"), 100);
    return c;
}

// The block count is in device blocks, while the map counts in units of 512 bytes: 1000 blocks of
// 4096 bytes give a map of 8000. The disk name is fixed, so two maps made here describe the same
// device, which the identifier test relies on.
PartitionMapPtr mapOf(uint64_t blocks, uint32_t blockSize = 512) {
    return scheme().partitionMapWithDevice(makeDisk("sdm", blocks, blockSize));
}

// Reads the ordered zone list rather than freeZones(), so a comparison also shows that the ordered
// view followed the edit. Pairs are base and size, not base and end.
std::vector<std::pair<uint64_t, uint64_t>> freeList(PartitionMap &map) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto &z : map.orderedZones())
        if (z->isFree()) out.push_back({z->base(), z->size()});
    return out;
}

// Goes through reserveSpaceForPartition, so a refusal comes back as nullptr and callers can test
// the pointer. With -1 the partition brings no identifier of its own.
PartitionObjPtr place(PartitionMap &map, uint64_t base, uint64_t size, bool temporary = false,
                      int64_t id = -1) {
    auto p = PartitionObj::partitionWithBaseSizeTypeNamePartitionID(
        base, size, QStringLiteral("PC_07"), {}, id);
    // The flag must be set before the partition is reserved, so that the map sees a temporary
    // partition when it places it.
    p->setTemporary(temporary);
    return map.reserveSpaceForPartition(p) ? p : nullptr;
}

using FreeList = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(FreeZoneTest, MergeCutAndOverlap) {
    auto map = mapOf(1000);
    // A new map starts as one free zone over the whole disk. Clearing it leaves the zones added
    // below as the sole ones.
    map->removeFreeZoneAtOfLength(0, 1000);
    EXPECT_TRUE(map->freeZones().isEmpty());
    map->addFreeZoneAtOfLength(100, 50);
    map->addFreeZoneAtOfLength(150, 50); // touches: merged
    EXPECT_EQ(freeList(*map), (FreeList{{100, 100}}));
    try {
        // 180 to 220 overlaps the free zone 100 to 200 by 20 blocks. Touching zones merge, but
        // overlapping ones throw.
        map->addFreeZoneAtOfLength(180, 40);
        ADD_FAILURE();
    } catch (const JTException &e) {
        EXPECT_EQ(e.name(), QStringLiteral("HVZoneAlreadyFreeInPartitionMap"));
        // The reason lists the zones as they stand, which also shows that 100+50 and 150+50 had
        // become one region.
        EXPECT_EQ(e.reason(),
                  QStringLiteral("zones (DiskRegion (100, 100)), zonebase 180, zonesize 40"));
    }
    map->removeFreeZoneAtOfLength(120, 10); // from the middle: two zones
    EXPECT_EQ(freeList(*map), (FreeList{{100, 20}, {130, 70}}));
    map->removeFreeZoneAtOfLength(100, 20); // a whole zone: gone
    // Cuts 130 to 200 back to 130 to 190; the next cut moves the start to 135, leaving 55 blocks.
    map->removeFreeZoneAtOfLength(190, 10); // at the end
    map->removeFreeZoneAtOfLength(130, 5);  // at the start
    EXPECT_EQ(freeList(*map), (FreeList{{135, 55}}));
    try {
        // 180 lies in the free zone, but the range runs to 200 and the zone ends at 190. A partly
        // free range is refused as a whole.
        map->removeFreeZoneAtOfLength(180, 20);
        ADD_FAILURE();
    } catch (const JTException &e) {
        EXPECT_EQ(e.name(), QStringLiteral("HVZoneNotFreeInPartitionMap"));
    }
    map->checkInvariants();
}

// A partition that reports itself free: it is held in the partition list, yet freeList counts it
// among the free zones.
class FreePartition : public PartitionObj {
  public:
    bool isFree() const override { return true; }
    // Creates the derived type explicitly, so that a copy of the map still holds a partition that
    // reports itself free.
    DiskRegionPtr copy() const override {
        auto p = std::make_shared<FreePartition>();
        p->initFromPartition(*this);
        return p;
    }
};

TEST(FreeZoneTest, FreePartitionsMergeOnlyWithEachOther) {
    auto map = mapOf(1000);
    map->removeFreeZoneAtOfLength(0, 1000);
    auto a = std::make_shared<FreePartition>();
    a->initWithBaseSizeTypeNamePartitionID(0, 100, QStringLiteral("PC_00"), {}, 1);
    auto b = std::make_shared<FreePartition>();
    b->initWithBaseSizeTypeNamePartitionID(100, 100, QStringLiteral("PC_00"), {}, 2);
    map->addPartition(a);
    map->addPartition(b);
    // Touches the partition ending at 200. Two plain regions would merge here, but this one has to
    // stay separate.
    map->addFreeZoneAtOfLength(200, 100); // a plain region beside a free partition
    map->mergeFreeZones();
    EXPECT_EQ(freeList(*map), (FreeList{{0, 200}, {200, 100}}));
    // The two free partitions became one of 200 blocks, so one entry has left the partition list
    // as well.
    EXPECT_EQ(map->partitions().size(), 1);
    map->checkInvariants();
}

TEST(SearchTest, BestFreeZone) {
    auto map = mapOf(1000);
    map->removeFreeZoneAtOfLength(0, 1000);
    map->addFreeZoneAtOfLength(0, 100);  // larger, found first
    map->addFreeZoneAtOfLength(200, 50); // exact, found later
    map->addFreeZoneAtOfLength(300, 60);
    map->addFreeZoneAtOfLength(400, 60);
    // The zone at 0 would also hold 50 blocks, but the tightest fit wins over the first fit.
    EXPECT_EQ(map->bestFreeZoneForSize(50)->base(), 200u);
    EXPECT_EQ(map->bestFreeZoneForSize(55)->base(), 300u); // the earlier of equal sizes
    // The largest zone has 100 blocks, so 101 fits nowhere and the result is null.
    EXPECT_EQ(map->bestFreeZoneForSize(101), nullptr);
    EXPECT_EQ(map->largestFreeZone()->base(), 0u);
    EXPECT_EQ(map->firstFreeZone()->base(), 0u);
    EXPECT_EQ(map->lastFreeZone()->base(), 400u);
    EXPECT_EQ(map->freeSpace(), 270u);
    uint64_t base = 0, size = 0;
    // Any block inside a zone yields the whole zone: 420 lies in 400 to 460. Block 150 below lies
    // between two zones and yields nothing.
    EXPECT_TRUE(map->getBaseAndSizeOfSpaceAt(&base, &size, 420));
    EXPECT_EQ(base, 400u);
    EXPECT_FALSE(map->getBaseAndSizeOfSpaceAt(&base, &size, 150));
}

// Stands for a partition that cannot be moved, which ends the searches for movable space.
class FixedPartition : public PartitionObj {
  public:
    bool couldMove() const override { return false; }
};

TEST(SearchTest, SpaceAroundPartitions) {
    // [0,100) A | [100,110) temp | [110,200) free | [200,300) B fixed | [300,400) free
    // [400,500) C | [500,1000) free
    auto map = mapOf(1000);
    auto a = place(*map, 0, 100);
    auto temp = place(*map, 100, 10, true);
    auto fixed = std::make_shared<FixedPartition>();
    // Initialised by hand because place() builds a plain PartitionObj, which would lack the
    // couldMove override.
    fixed->initWithBaseSizeTypeNamePartitionID(200, 100, QStringLiteral("PC_07"), {}, -1);
    ASSERT_TRUE(map->reserveSpaceForPartition(fixed));
    auto c = place(*map, 400, 100);
    ASSERT_TRUE(a && temp && c);
    // Movable space adds up free zones and movable partitions until a fixed one or the disk's
    // edge. After 300 that is 100 free + 100 for C + 500 free = 700; before 500 it is C's 100 +
    // 100 free = 200, as B stops the count.
    struct {
        uint64_t block, after, movableAfter, movableBefore;
    } rows[] = {
        {100, 90, 100, 100},                      // past the temporary partition into free space
        {110, 90, 90, 110},   {300, 100, 700, 0}, // before: stops at the fixed partition
        {200, 0, 0, 200},                         // after: the fixed partition itself stops it
        {500, 500, 500, 200}, {150, 0, 0, 0}, // inside a free zone: no zone begins or ends there
    };
    for (const auto &r : rows) {
        EXPECT_EQ(map->freeSpaceAfter(r.block), r.after) << r.block;
        EXPECT_EQ(map->movableOrFreeSpaceAfter(r.block), r.movableAfter) << r.block;
        EXPECT_EQ(map->movableOrFreeSpaceBefore(r.block), r.movableBefore) << r.block;
    }
    EXPECT_EQ(map->freeSpaceBefore(200), 90u);
    EXPECT_EQ(map->freeRegionAfter(*a)->base(), 110u); // passes the temporary partition
    EXPECT_EQ(map->freeRegionAfter(*fixed)->base(), 300u);
    // The search starts at the end of the given zone, not inside it. The zone 110 to 200 is
    // followed by B, so there is no free region.
    EXPECT_EQ(map->freeRegionAfter(*map->freeZoneAt(150)), nullptr); // a partition follows
    EXPECT_EQ(map->zoneStartingAt(200), fixed);
    EXPECT_EQ(map->zoneEndingAt(500), c);
    // Ends are exclusive: block 200 is the first block of B, not the last of the free zone.
    EXPECT_EQ(map->freeZoneAt(200), nullptr);
    // Block 150 lies inside a zone, so that zone is returned with its own base, 110.
    EXPECT_EQ(map->zoneAtOrAfter(150)->base(), 110u);
    // Void means outside every zone. 1000 is the first block past the disk, while 95 to 97 lies
    // within A.
    EXPECT_TRUE(map->isVoid(*DiskRegion::regionWithBaseSizeMap(1000, 5, nullptr)));
    EXPECT_FALSE(map->isVoid(*DiskRegion::regionWithBaseSizeMap(95, 2, nullptr)));
    EXPECT_EQ(map->partitionAt(250), fixed);
    // A, B and C count; the temporary partition does not.
    EXPECT_EQ(map->realPartitionCount(), 3u);
}

TEST(InvariantTest, EachMessageOnACorruptedMap) {
    struct Case {
        std::function<void(PartitionMap &)> corrupt;
        const char *message;
    } cases[] = {
        {[](PartitionMap &m) { m.freeZonesForTesting().clear(); },
         "FreeZones doesn't contain object"},
        {[](PartitionMap &m) { m.partitionsForTesting().clear(); },
         "Partitions doesn't contain object"},
        {[](PartitionMap &m) {
             // This region lies inside the existing free zone and is absent from the ordered list,
             // so the free list has one entry too many.
             m.freeZonesForTesting().append(DiskRegion::regionWithBaseSizeMap(900, 8, &m));
         },
         "DiskRegion count mismatch"},
        {[](PartitionMap &m) { m.partitionsForTesting().append(m.partitions().first()); },
         "Partition count mismatch"},
    };
    for (const auto &c : cases) {
        // A new map per case keeps one corruption from hiding or causing the message of the next.
        auto map = mapOf(1000);
        ASSERT_TRUE(place(*map, 0, 100));
        // The ordered list is requested while the map is still intact; the corruption then touches
        // just one of the other two lists.
        map->orderedZones();
        c.corrupt(*map);
        AssertionRecorder asserts;
        EXPECT_THROW(map->checkInvariants(), JTAssertionFailure) << c.message;
        // Compares the whole list, so a second assertion, or a different one coming first, fails
        // the test too.
        EXPECT_EQ(asserts.recorded(), QStringList{QString::fromLatin1(c.message)});
    }
}

TEST(ImmutableMapTest, RefusesEveryEditAndItsCopyIsMutable) {
    auto map = mapOf(1000);
    auto p = place(*map, 0, 100);
    map->setImmutable(true);
    // Serves as the reference for the refused edits below, which must leave the map equal to it.
    auto before = map->copy();
    EXPECT_FALSE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        QStringLiteral("PC_07"), 200, 8, {}, -1, {}));
    EXPECT_FALSE(map->destroyPartitionWithID(p->partitionID()));
    EXPECT_FALSE(map->resizePartitionWithIDNewLength(p->partitionID(), 50));
    EXPECT_FALSE(map->movePartitionWithIDTo(p->partitionID(), 300));
    // Even an empty list of moves is refused here, though a mutable map accepts it.
    EXPECT_FALSE(map->movePartitions({}));
    EXPECT_FALSE(map->reorderPartitionTo(0, 0));
    EXPECT_FALSE(map->renamePartitionNewName(p->partitionID(), QStringLiteral("x")));
    EXPECT_FALSE(map->changeTypeOfPartitionTargetType(p->partitionID(), QStringLiteral("PC_0b")));
    EXPECT_FALSE(place(*map, 400, 8));
    EXPECT_TRUE(map->isEqual(*before));
    AssertionRecorder asserts;
    // Removing a zone directly asserts, whereas the edits above report refusal through their
    // return value.
    EXPECT_THROW(map->removeZone(p), JTAssertionFailure);
    EXPECT_EQ(asserts.recorded(),
              QStringList{QStringLiteral("Attempt to modify immutable partition map!")});
    auto copy = map->copy();
    EXPECT_FALSE(copy->immutable());
    EXPECT_TRUE(copy->isEqual(*map));
    EXPECT_EQ(copy->hash(), map->hash());
    // The original's identifier works in the copy, so copying keeps identifiers. The immutable
    // flag is not carried over.
    EXPECT_TRUE(copy->destroyPartitionWithID(p->partitionID()));
}

TEST(EditTest, ScaleEightRefusesOddSizes) {
    // With 4096-byte blocks the scale factor is 8, so bases and sizes must be multiples of 8. Size
    // 9 and base 4 both fail below.
    auto map = mapOf(1000, 4096);
    EXPECT_FALSE(place(*map, 0, 9));
    EXPECT_FALSE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        QStringLiteral("PC_07"), 0, 9, {}, -1, {}));
    EXPECT_FALSE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        QStringLiteral("PC_07"), 4, 8, {}, -1, {}));
    // Base and size are fine here; the type name alone causes the refusal.
    EXPECT_FALSE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        QStringLiteral("Windows_NTFS"), 0, 8, {}, -1, {}));
    EXPECT_TRUE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        QStringLiteral("PC_07"), 8, 16, QStringLiteral("A"), -1, {}));
    // The partition takes 8 to 24 of 8000 blocks, which leaves 8 before it and 8000 - 24 = 7976
    // after it.
    EXPECT_EQ(freeList(*map), (FreeList{{0, 8}, {24, 7976}}));
}

TEST(EditTest, GrowShrinkAndDestroy) {
    auto map = mapOf(1000);
    auto a = place(*map, 0, 100);
    auto temp = place(*map, 100, 10, true);
    auto b = place(*map, 300, 100);
    // Over the temporary partition, which moves along.
    EXPECT_TRUE(map->couldResizePartitionWithIDNewLength(a->partitionID(), 150));
    EXPECT_TRUE(map->resizePartitionWithIDNewLength(a->partitionID(), 150));
    // The temporary partition now starts at the new end of a and keeps its 10 blocks, so free
    // space resumes at 160.
    EXPECT_EQ(temp->base(), 150u);
    EXPECT_EQ(freeList(*map), (FreeList{{160, 140}, {400, 600}}));
    // Into free space directly behind.
    EXPECT_TRUE(map->resizePartitionWithIDNewLength(b->partitionID(), 200));
    // Into a real partition: refused, the map unchanged.
    auto before = map->copy();
    EXPECT_FALSE(map->resizePartitionWithIDNewLength(a->partitionID(), 400));
    EXPECT_TRUE(map->isEqual(*before));
    // A shrink frees its tail, merged with the free zone behind.
    EXPECT_TRUE(map->resizePartitionWithIDNewLength(b->partitionID(), 50));
    EXPECT_EQ(freeList(*map), (FreeList{{160, 140}, {350, 650}}));
    // A partition reaching past usableEnd frees only up to it.
    map->setUsableEnd(329);
    EXPECT_TRUE(map->destroyPartitionWithID(b->partitionID()));
    EXPECT_EQ(freeList(*map), (FreeList{{160, 170}, {350, 650}}));
    map->checkInvariants();
}

TEST(EditTest, IdentifiersOnPlacing) {
    auto map = mapOf(1000);
    auto a = place(*map, 0, 100);
    // Saved by value, because a itself gets another identifier when b is placed.
    const int64_t held = a->partitionID();
    // A brought identifier already held is kept; the earlier holder gets a fresh one.
    auto b = place(*map, 200, 100, false, held);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->partitionID(), held);
    EXPECT_NE(a->partitionID(), held);
    // Creating is stricter than placing: an identifier in use is refused rather than taken from
    // its holder.
    EXPECT_FALSE(map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        QStringLiteral("PC_07"), 400, 8, {}, held, {}));
    // An identifier at or above the counter moves the counter past it.
    const int64_t high = PartitionMap::nextPartitionID() + 10;
    ASSERT_TRUE(place(*map, 500, 8, false, high));
    EXPECT_EQ(PartitionMap::nextPartitionID(), high + 1);
    // A re-read with the same base, size and device keeps the identifier.
    const int64_t first = map->partitionIDForKey(map->keyFromBaseSize(16, 32));
    auto reread = mapOf(1000);
    reread->setOriginalPartitionMap(reread.get());
    // The key was made by the other map, and both maps are for the same disk name. The identifier
    // therefore outlives a single map object.
    EXPECT_EQ(reread->partitionIDForKey(map->keyFromBaseSize(16, 32)), first);
    EXPECT_NE(map->partitionIDForKey(map->keyFromBaseSize(16, 40)), first);
    auto otherDisk = scheme().partitionMapWithDevice(makeDisk("sdn", 1000));
    EXPECT_NE(otherDisk->partitionIDForKey(otherDisk->keyFromBaseSize(16, 32)), first);
}

TEST(EditTest, MovePartitionsRenameReorderAndRetype) {
    auto map = mapOf(1000);
    auto a = place(*map, 0, 100);
    auto temp = place(*map, 100, 10, true);
    auto b = place(*map, 300, 100);
    // An empty list succeeds and leaves real partitions in place, but the temporary one is gone
    // afterwards.
    EXPECT_TRUE(map->movePartitions({}));
    EXPECT_EQ(a->base(), 0u);
    EXPECT_EQ(b->base(), 300u);
    EXPECT_EQ(map->partitionByID(temp->partitionID()), nullptr);
    EXPECT_FALSE(map->ignoreReservedSpaces());
    // The second argument stays on the map as ignoreReservedSpaces after the call.
    EXPECT_TRUE(map->movePartitions({{b->partitionID(), 600}}, true));
    EXPECT_EQ(b->base(), 600u);
    EXPECT_TRUE(map->ignoreReservedSpaces());
    EXPECT_TRUE(map->couldMovePartitionWithIDTo(a->partitionID(), 50));
    // The new range, 40 to 160, overlaps the partition's own old range, 0 to 100, which must not
    // count as an obstacle.
    EXPECT_TRUE(map->resizeAndMovePartitionWithIDNewLengthNewBase(a->partitionID(), 120, 40));
    EXPECT_EQ(a->base(), 40u);
    EXPECT_EQ(a->size(), 120u);
    // Two partitions are left, so index 5 is past the end; it is accepted and means the last
    // place.
    EXPECT_TRUE(map->reorderPartitionTo(0, 5));
    EXPECT_EQ(map->partitions().last(), a);
    EXPECT_TRUE(map->renamePartitionNewName(a->partitionID(), QStringLiteral("New")));
    EXPECT_EQ(a->storedPartitionName(), QStringLiteral("New"));
    // Renaming reaches the file-system name as well as the name stored in the map.
    EXPECT_EQ(a->filesystemName(), QStringLiteral("New"));
    // The type changes; without support classes the file-system data stays.
    a->setFilesystemValidity(1);
    EXPECT_TRUE(map->changeTypeOfPartitionTargetType(a->partitionID(), QStringLiteral("PC_0b")));
    EXPECT_EQ(a->type(), QStringLiteral("PC_0b"));
    EXPECT_EQ(a->filesystemValidity(), 1);
    EXPECT_FALSE(map->changeTypeOfPartitionTargetType(a->partitionID(), QStringLiteral("Other")));
    map->checkInvariants();
}

TEST(IdentifierTest, InstalledSetsAndTheLimit) {
    const int64_t start = PartitionMap::nextPartitionID();
    // Installed identifiers are handed out in ascending order first, then the counter takes over
    // where it stood; the larger installed numbers do not advance it.
    PartitionMap::usePartitionIDs({900001, 900005});
    EXPECT_EQ(PartitionMap::getAndIncrementNextPartitionID(), 900001);
    EXPECT_EQ(PartitionMap::getAndIncrementNextPartitionID(), 900005);
    EXPECT_EQ(PartitionMap::getAndIncrementNextPartitionID(), start);
    EXPECT_EQ(PartitionMap::stopUsingPartitionIDs(), (std::set<int64_t>{900001, 900005, start}));
    PartitionMap::usePartitionIDs({7});
    // The returned set includes installed identifiers that were never handed out.
    EXPECT_EQ(PartitionMap::stopUsingPartitionIDs(), (std::set<int64_t>{7}));
    // The counter is shared by all maps in the process, so it is restored at the end; later tests
    // would otherwise hit the limit.
    const int64_t saved = PartitionMap::nextPartitionID();
    PartitionMap::setNextPartitionIDForTesting(0x7FFFFFFF);
    AssertionRecorder asserts;
    EXPECT_THROW(PartitionMap::getAndIncrementNextPartitionID(), JTAssertionFailure);
    EXPECT_EQ(asserts.recorded(), QStringList{QStringLiteral("nextPartID OOR")});
    PartitionMap::setNextPartitionIDForTesting(saved);
}

// Random edits on small maps; after each step the lists agree with each
// other and with a per-block owner model, and a refused edit (other than the
// moves, which may drop the partition they fail to place) leaves the map as
// it was.
void checkOwners(PartitionMap &map) {
    map.checkInvariants();
    // One entry per block: 0 for no owner, 1 for free, 2 for a partition. A block that is already
    // nonzero when claimed belongs to two zones.
    std::vector<int> owner(map.diskBlocks(), 0);
    for (const auto &z : map.orderedZones()) {
        for (uint64_t b = z->base(); b < z->end(); b++) {
            ASSERT_LT(b, owner.size());
            ASSERT_EQ(owner[b], 0) << "overlap at " << b << " " << map.description().toStdString();
            owner[b] = z->isFree() ? 1 : 2;
        }
    }
    // usableEnd is itself usable, hence <=. Blocks outside the usable range may be without an
    // owner.
    for (uint64_t b = map.usableStart(); b <= map.usableEnd(); b++)
        ASSERT_NE(owner[b], 0) << "hole at " << b << " " << map.description().toStdString();
}

TEST(MapPropertyTest, RandomEditsKeepTheModelConsistent) {
    // A fixed seed, so that a failing run can be repeated.
    std::mt19937_64 random(81);
    for (uint32_t blockSize : {512u, 4096u}) {
        for (int round = 0; round < 40; round++) {
            auto map =
                scheme().partitionMapWithDevice(makeDisk("sdp", 64 + random() % 64, blockSize));
            const uint64_t scale = map->blockScaleFactor();
            const uint64_t blocks = map->diskBlocks();
            for (int step = 0; step < 60; step++) {
                auto before = map->copy();
                auto pick = [&]() -> int64_t {
                    // An empty map holds no identifiers, so this one is unknown to it and
                    // exercises the refusal.
                    if (map->partitions().isEmpty()) return 12345;
                    return map->partitions()[qsizetype(random() % map->partitions().size())]
                        ->partitionID();
                };
                // Aligned to the scale factor, except that one in eight is shifted by one block.
                // With 4096-byte blocks, 24 may become 25, which tests refusal; with 512-byte
                // blocks the shift is just another base.
                const uint64_t base = random() % (blocks / scale) * scale + (random() % 8 == 0);
                const uint64_t size = (1 + random() % 16) * scale + (random() % 8 == 0);
                bool ok = false, moved = false;
                switch (random() % 6) {
                case 0:
                    ok = map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
                             QStringLiteral("PC_07"), base, size, {}, -1, {}) != nullptr;
                    break;
                case 1:
                    ok = map->destroyPartitionWithID(pick());
                    break;
                case 2:
                    ok = map->resizePartitionWithIDNewLength(pick(), size);
                    break;
                case 3: {
                    const int64_t id = pick();
                    ok = map->movePartitionWithIDTo(id, base);
                    moved = true;
                    break;
                }
                case 4:
                    // Indexes run from 0 to 3 whatever the list's length, so positions past the
                    // end are tried too.
                    ok = map->reorderPartitionTo(qsizetype(random() % 4), qsizetype(random() % 4));
                    break;
                case 5: {
                    auto p = PartitionObj::partitionWithBaseSizeTypeNamePartitionID(
                        base, size, QStringLiteral("PC_07"), {}, -1);
                    p->setTemporary(true);
                    ok = map->reserveSpaceForPartition(p);
                    break;
                }
                }
                if (!ok && moved) {
                    map = before; // the edited copy is discarded
                    continue;
                }
                if (!ok) {
                    ASSERT_TRUE(map->isEqual(*before)) << map->description().toStdString();
                }
                checkOwners(*map);
                // A failed ASSERT leaves checkOwners but not this test. Without the return,
                // further edits would run on a broken map and bury the first failure.
                if (HasFatalFailure()) return;
            }
        }
    }
}

} // namespace
