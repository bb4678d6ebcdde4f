/*
 * Keeps a disk's space as a list of partitions in table order and a list of free zones, and
 * derives from both a third list sorted by position. That sorted list is built on first need and
 * then patched by insertions and removals, and the searches by block run on it. Edits therefore go
 * through the insert, replace and remove methods, or call partitionDidChange after altering a
 * partition in place. A partition that is itself free stands in both source lists but once in the
 * sorted one. An EditGuard taken before an edit can put the lists and zone positions back.
 */
#include "libpart/PartitionMap.h"

#include "InterfaceKit/JTExtensions.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/SupportClass.h"

#include <QStringList>

#include <algorithm>

namespace {

// Gives null for a plain region, so the result also tells partitions from bare free zones.
const PartitionObj *asPartition(const DiskRegion *zone) {
    return dynamic_cast<const PartitionObj *>(zone);
}

// Compares addresses, not contents: a copy with the same base and size is not found.
template <class T> qsizetype indexOfObject(const QList<T> &list, const DiskRegion *zone) {
    for (qsizetype i = 0; i < list.size(); i++)
        if (list[i].get() == zone) return i;
    return -1;
}

QString zonesText(const QList<DiskRegionPtr> &zones) {
    QStringList parts;
    for (const auto &z : zones) parts << z->description();
    return QStringLiteral("(%1)").arg(parts.join(QStringLiteral(", ")));
}

} // namespace

// Orders by base, then size, then kind, then partition ID. The searches lean on this: a probe
// region of size 0 sorts ahead of larger zones with the same base.
int PartitionMapZoneOrder(const DiskRegionPtr &a, const DiskRegionPtr &b, void *) {
    if (a->base() != b->base()) return a->base() < b->base() ? -1 : 1;
    if (a->size() != b->size()) return a->size() < b->size() ? -1 : 1;
    const PartitionObj *pa = asPartition(a.get());
    const PartitionObj *pb = asPartition(b.get());
    // True when just one of the two is a partition; the plain region goes first. Past this line
    // both pointers are set or both are null, so testing pa alone is enough.
    if (!pa != !pb) return pa ? 1 : -1;
    if (pa && pa->partitionID() != pb->partitionID())
        return pa->partitionID() < pb->partitionID() ? -1 : 1;
    return 0;
}

// ---- Making, copying, comparing ----

PartitionMap::~PartitionMap() {
    // Zones are shared and may outlive the map, so their back pointers are cleared. One that
    // already points to another map is left alone.
    for (const auto &p : partitions_)
        if (p->partitionMap() == this) p->setPartitionMap(nullptr);
    for (const auto &z : freeZones_)
        if (z->partitionMap() == this) z->setPartitionMap(nullptr);
}

// Both checks come before the first assignment, so a refused device leaves the map unchanged.
bool PartitionMap::initWithDevice(const PartDiskPtr &device) {
    const uint32_t real = device ? device->mediaBlockSize() : 0;
    if (!device || real == 0 || real % 512 != 0) {
        JTLog("Need a device with a block size that is a multiple of 512 (%s, %u)",
              device ? qPrintable(device->mediaBSDName()) : "(null)", real);
        return false;
    }
    if (device->mediaSize() < real) {
        JTLog("Need a device of at least one block (%s, %llu bytes)",
              qPrintable(device->mediaBSDName()), (unsigned long long)device->mediaSize());
        return false;
    }
    device_ = device;
    // A map made from a device is its own original; copies take this pointer over instead of
    // naming themselves.
    original_ = this;
    const uint64_t blocks = diskBlocks();
    // The disk starts as one free zone over all its blocks. It is appended directly, which is
    // right only while the ordered list has not been built.
    auto zone = DiskRegion::regionWithBaseSizeMap(0, blocks, this);
    freeZones_.append(zone);
    usableStart_ = 0;
    // The usable end is inclusive, unlike end() of a zone. A count of zero would wrap around here.
    usableEnd_ = blocks - 1;
    return true;
}

// Makes a deep copy: the zones are duplicated and point to this map, so editing one map leaves the
// other's zones alone. It appends to the lists, so it expects an empty map.
void PartitionMap::initWithPartitionMap(const PartitionMap &other) {
    device_ = other.device_;
    for (const auto &p : other.partitions_) {
        auto c = std::static_pointer_cast<PartitionObj>(p->copy());
        c->setPartitionMap(this);
        partitions_.append(c);
        // The same object goes into both lists, which is the rule for a free partition.
        if (c->isFree()) freeZones_.append(c);
    }
    for (const auto &z : other.freeZones_) {
        // Free partitions were copied by the loop above. A second copy here would be in the free
        // list but not among the partitions, and checkInvariants would fail.
        if (asPartition(z.get())) continue;
        DiskRegionPtr c = z->copy();
        c->setPartitionMap(this);
        freeZones_.append(c);
    }
    original_ = other.original_;
    repairState_ = other.repairState_;
    usableStart_ = other.usableStart_;
    usableEnd_ = other.usableEnd_;
    ignoreOverlappingZones_ = other.ignoreOverlappingZones_;
    ignoreReservedSpaces_ = other.ignoreReservedSpaces_;
    temporarilyReservedSpace_ = other.temporarilyReservedSpace_;
    // A copy can be edited even when its source is immutable.
    immutable_ = false;
    readWarnings_ = other.readWarnings_;
    repairAccepted_ = other.repairAccepted_;
    checkInvariants();
}

// A recorded warning also blocks writing: mayWriteTo refuses until the repair is accepted.
void PartitionMap::addReadWarning(const QString &warning) {
    JTLog("%s", qPrintable(warning));
    readWarnings_.append(warning);
}

bool PartitionMap::mayWriteTo(DiskCache *cache) const {
    if (!cache) return false;
    if (!readWarnings_.isEmpty() && !repairAccepted_) {
        JTLog("Not writing the partition map of %s before its repair is accepted: %s",
              device_ ? qPrintable(device_->mediaBSDName()) : "(no device)",
              qPrintable(readWarnings_.join(QStringLiteral("; "))));
        return false;
    }
    // A cache that knows its size must hold every block the map describes.
    const uint64_t needed = realDiskBlocks() * realBlockSize();
    // A maxOffset of 0 counts as an unknown size and passes. The need is in whole real blocks:
    // 1,000,000 bytes in 512-byte blocks are 1953 blocks, so a cache of 999,936 bytes is enough.
    if (cache->maxOffset() != 0 && cache->maxOffset() < needed) {
        JTLog("Not writing a partition map for %llu bytes to a disk of %llu bytes",
              (unsigned long long)needed, (unsigned long long)cache->maxOffset());
        return false;
    }
    return true;
}

// Takes a snapshot for keep. Copying the lists saves only pointers to shared zones, so the values
// an edit may change in the zones are saved separately.
PartitionMap::EditGuard::EditGuard(PartitionMap &map)
    : map_(map), partitions_(map.partitions_), freeZones_(map.freeZones_),
      ignoreReservedSpaces_(map.ignoreReservedSpaces_), usableStart_(map.usableStart_),
      usableEnd_(map.usableEnd_), scheme_(map.saveSchemeState()) {
    for (const auto &p : partitions_)
        zones_.append(Zone{p, p->base(), p->size(), p->partitionID()});
    // Free partitions were saved by the loop above, with their IDs. The -1 is never written back,
    // since keep sets an ID only on partitions.
    for (const auto &z : freeZones_)
        if (!asPartition(z.get())) zones_.append(Zone{z, z->base(), z->size(), -1});
}

// Returns its argument, so an edit can end by returning keep(ok). With true the edit stands; with
// false the snapshot is put back.
bool PartitionMap::EditGuard::keep(bool ok) {
    if (ok) return true;
    map_.partitions_ = partitions_;
    map_.freeZones_ = freeZones_;
    // The values go back into the same objects, so pointers held elsewhere stay valid. This loop
    // restores base, size, ID and map pointer, and no other property of a zone.
    for (const Zone &z : zones_) {
        z.zone->setBase(z.base);
        z.zone->setSize(z.size);
        if (auto *p = const_cast<PartitionObj *>(asPartition(z.zone.get())))
            p->setPartitionID(z.id);
        z.zone->setPartitionMap(&map_);
    }
    map_.ignoreReservedSpaces_ = ignoreReservedSpaces_;
    map_.usableStart_ = usableStart_;
    map_.usableEnd_ = usableEnd_;
    if (scheme_) map_.restoreSchemeState(*scheme_);
    // The ordered list may still reflect the abandoned edit, so it is reset once the old bases and
    // sizes are back.
    map_.resetOrderedZones();
    return false;
}

// The scheme object allocates the map, so the copy gets the subclass that belongs to the scheme.
PartitionMapPtr PartitionMap::copy() const {
    PartitionMapPtr map = class_->allocMap();
    map->initWithPartitionMap(*this);
    return map;
}

// Built from the three parts isEqual compares: device, partitions and free zones. Multiplying by
// 31 at each step makes the order of the zones count.
size_t PartitionMap::hash() const {
    size_t h = JTDiskHash(device_);
    size_t ph = 0, fh = 0;
    for (const auto &p : partitions_) ph = ph * 31 + p->hash();
    for (const auto &z : freeZones_) fh = fh * 31 + z->hash();
    return h ^ ph ^ fh;
}

// Zones are compared position by position, so the same zones in another list order make the maps
// unequal. The usable range and the read warnings are not compared.
bool PartitionMap::isEqual(const PartitionMap &other) const {
    if (!JTSameDisk(device_, other.device_)) return false;
    auto same = [](const auto &a, const auto &b) {
        if (a.size() != b.size()) return false;
        for (qsizetype i = 0; i < a.size(); i++)
            if (!a[i]->isEqual(*b[i])) return false;
        return true;
    };
    return same(partitions_, other.partitions_) && same(freeZones_, other.freeZones_);
}

QString PartitionMap::description() const {
    // Listing the zones by position may have to build the ordered list first, which a const method
    // could not do without the cast.
    auto *self = const_cast<PartitionMap *>(this);
    return QStringLiteral("%1%2 %3").arg(class_->className(),
                                         ignoreOverlappingZones_ ? QStringLiteral(" *") : QString(),
                                         zonesText(self->orderedZones()));
}

// ---- Defaults of the base map ----

void PartitionMap::logMissing(const char *method) const {
    JTLog("Class %s needs an implementation of %s", qPrintable(class_->className()), method);
}

// The defaults in this section log the missing method and give the refusing answer. Here that is
// the code for a foreign scheme, so detection moves on to the next one.
int PartitionMap::readPartitionMapWithDiskCache(DiskCache *) {
    logMissing("-readPartitionMapWithDiskCache:.\n");
    return kReadNotThisScheme;
}

bool PartitionMap::writePartitionMapWithDiskCache(DiskCache *) {
    logMissing("-writePartitionMapWithDiskCache:.\n");
    return false;
}

// True is the refusing answer here: a scheme without its own version counts as having no room.
bool PartitionMap::isFull() const {
    logMissing("-isFull.\n");
    return true;
}

bool PartitionMap::addPartitionWithProperties(const PartitionObjPtr &, const QVariantMap &) {
    logMissing("-addPartition:withProperties:.\n");
    return false;
}

QString PartitionMap::defaultPartitionType() const {
    logMissing("-defaultPartitionType\n");
    return {};
}

bool PartitionMap::willStartGroupMoveOperation(void *) {
    logMissing("-willStartGroupMoveOperation.");
    return false;
}

bool PartitionMap::updateCounterForGroupMoveOperation(void *) {
    logMissing("-updateCounterForGroupMoveOperation.");
    return false;
}

bool PartitionMap::finishedGroupMoveOperation(void *) {
    logMissing("-finishedGroupMoveOperation.");
    return false;
}

// ---- Units ----

uint32_t PartitionMap::realBlockSize() const {
    return device_ ? device_->mediaBlockSize() : 512;
}

// Tells how many map blocks make one device block. With 4096-byte device blocks and a blockSize()
// of 512 it is 8, and free zone lengths must then be multiples of 8.
uint32_t PartitionMap::blockScaleFactor() const {
    const uint32_t real = realBlockSize();
    JT_ASSERT(real % blockSize() == 0,
              QStringLiteral("Real block size (%1) not multiple of 512!").arg(real));
    return real / blockSize();
}

uint64_t PartitionMap::realDiskBlocks() const {
    return device_ ? device_->mediaSize() / realBlockSize() : 0;
}

// Rounds down to a device block: with 4096-byte blocks, 10000 becomes 8192.
uint64_t PartitionMap::roundBaseInBytes(uint64_t bytes) const {
    return bytes / realBlockSize() * realBlockSize();
}

// Also rounds down, so a rounded size never exceeds the one asked for.
uint64_t PartitionMap::roundSizeInBytes(uint64_t bytes) const {
    return bytes / realBlockSize() * realBlockSize();
}

// ---- Partitions ----

PartitionObjPtr PartitionMap::partitionByID(int64_t id) const {
    for (const auto &p : partitions_)
        if (p->partitionID() == id) return p;
    return nullptr;
}

PartitionObjPtr PartitionMap::partitionByIndex(uint64_t index) const {
    return index < uint64_t(partitions_.size()) ? partitions_[qsizetype(index)] : nullptr;
}

// Gives 0 for an index out of range, so a result of 0 alone does not prove that a partition was
// found.
int64_t PartitionMap::IDFromIndex(uint64_t index) const {
    auto p = partitionByIndex(index);
    return p ? p->partitionID() : 0;
}

// An unknown ID gives the partition count, one past the last index, for which partitionByIndex
// returns null.
uint64_t PartitionMap::indexFromID(int64_t id) const {
    for (qsizetype i = 0; i < partitions_.size(); i++)
        if (partitions_[i]->partitionID() == id) return uint64_t(i);
    return uint64_t(partitions_.size());
}

PartitionObjPtr PartitionMap::partitionFromBSDName(const QString &name) const {
    // Partitions whose device is not known have no name: "" names none.
    if (name.isEmpty()) return nullptr;
    for (const auto &p : partitions_)
        if (p->bsdName() == name) return p;
    return nullptr;
}

// The end is exclusive: a partition with base 100 and size 50 holds blocks 100 to 149. If
// partitions overlap, the first in table order wins.
PartitionObjPtr PartitionMap::partitionAt(uint64_t block) const {
    for (const auto &p : partitions_)
        if (p->base() <= block && block < p->end()) return p;
    return nullptr;
}

uint64_t PartitionMap::realPartitionCount() const {
    return uint64_t(std::count_if(partitions_.begin(), partitions_.end(),
                                  [](const PartitionObjPtr &p) { return !p->isTemporary(); }));
}

// Keyed by base, so of two partitions with the same base only the later one in table order
// remains.
QMap<uint64_t, int64_t> PartitionMap::partitionPositions() const {
    QMap<uint64_t, int64_t> out;
    for (const auto &p : partitions_) out.insert(p->base(), p->partitionID());
    return out;
}

// ---- The ordered zones ----

const QList<DiskRegionPtr> &PartitionMap::orderedZones() {
    // The caller gets a reference to the live list. Edits change it, so copy it before a loop that
    // adds or removes zones.
    buildOrderedZones();
    return orderedZones_;
}

void PartitionMap::buildOrderedZones() {
    if (orderedZonesBuilt_) return;
    // The free list already holds the free partitions, so only the others are added below;
    // otherwise they would appear twice.
    orderedZones_ = freeZones_;
    for (const auto &p : partitions_)
        if (!p->isFree()) orderedZones_.append(p);
    std::stable_sort(orderedZones_.begin(), orderedZones_.end(),
                     [](const DiskRegionPtr &a, const DiskRegionPtr &b) {
                         return PartitionMapZoneOrder(a, b, nullptr) < 0;
                     });
    orderedZonesBuilt_ = true;
}

// Nothing is needed while the list is unbuilt, since the next build reads the two source lists
// anyway.
void PartitionMap::insertOrdered(const DiskRegionPtr &zone) {
    if (!orderedZonesBuilt_) return;
    JTExtensions::insertObjectUsingSortFunctionContext<DiskRegionPtr>(
        orderedZones_, zone, PartitionMapZoneOrder, nullptr);
}

// Finds the zone by address with a plain scan, so removal works even after the zone's base or size
// has changed and it no longer sits in sorted order.
void PartitionMap::removeOrdered(const DiskRegion *zone) {
    if (!orderedZonesBuilt_) return;
    const qsizetype i = indexOfObject(orderedZones_, zone);
    if (i >= 0) orderedZones_.removeAt(i);
}

// Returns -1 for a region that is not itself in the map, even if an equal one is.
qsizetype PartitionMap::findOrdered(const DiskRegion *zone) {
    buildOrderedZones();
    return indexOfObject(orderedZones_, zone);
}

void PartitionMap::mustBeMutable() const {
    JT_ASSERT(!immutable_, QStringLiteral("Attempt to modify immutable partition map!"));
}

// The index is a place in table order and is clamped: in a list of three, 99 appends and -1
// inserts at the front. The blocks are not checked against other zones here, so a caller must
// first take them out of the free space.
void PartitionMap::insertPartitionAtIndex(const PartitionObjPtr &partition, qsizetype index) {
    mustBeMutable();
    attach(partition);
    partitions_.insert(std::clamp<qsizetype>(index, 0, partitions_.size()), partition);
    insertOrdered(partition);
    if (partition->isFree()) freeZones_.append(partition);
}

void PartitionMap::addPartition(const PartitionObjPtr &partition) {
    insertPartitionAtIndex(partition, partitions_.size());
}

// Puts the new partition at the same index, so the other partitions keep theirs.
void PartitionMap::replacePartitionWith(qsizetype index, const PartitionObjPtr &partition) {
    mustBeMutable();
    JT_ASSERT(index >= 0 && index < partitions_.size(), QStringLiteral("Bad partition index"));
    attach(partition);
    // This reference keeps the old partition alive until it has been taken out of the ordered list
    // below.
    PartitionObjPtr old = partitions_[index];
    partitions_[index] = partition;
    // The free list must follow the change of partition: free to free swaps the entry, free to
    // used drops it, used to free adds one, and used to used leaves the list alone.
    const qsizetype f = indexOfObject(freeZones_, old.get());
    if (f >= 0) {
        if (partition->isFree())
            freeZones_[f] = partition;
        else
            freeZones_.removeAt(f);
    } else if (partition->isFree()) {
        freeZones_.append(partition);
    }
    removeOrdered(old.get());
    insertOrdered(partition);
}

// Takes the zone out of whichever lists hold it. Its blocks then belong to no zone; a caller that
// wants them free must call addFreeZoneAtOfLength afterwards.
void PartitionMap::removeZone(const DiskRegionPtr &zone) {
    mustBeMutable();
    const qsizetype f = indexOfObject(freeZones_, zone.get());
    if (f >= 0) freeZones_.removeAt(f);
    const qsizetype p = indexOfObject(partitions_, zone.get());
    if (p >= 0) partitions_.removeAt(p);
    removeOrdered(zone.get());
}

// To be called right after a partition's base, size, ID or free state was altered in place. Until
// then the ordered list may be out of order and its binary searches unreliable.
void PartitionMap::partitionDidChange(const PartitionObjPtr &partition) {
    removeOrdered(partition.get());
    insertOrdered(partition);
    const qsizetype f = indexOfObject(freeZones_, partition.get());
    if (partition->isFree() && f < 0) freeZones_.append(partition);
    if (!partition->isFree() && f >= 0) freeZones_.removeAt(f);
}

// ---- Free zones ----

void PartitionMap::addFreeZoneAtOfLength(uint64_t base, uint64_t length) {
    // A map that ignores overlapping zones gets no new free zones here.
    if (length == 0 || ignoreOverlappingZones_) return;
    JT_ASSERT(length % blockScaleFactor() == 0, QStringLiteral("Bad free zone!"));
    auto region = DiskRegion::regionWithBaseSizeMap(base, length, this);
    // The range must touch no zone at all. Despite the exception's name, a partition in the way
    // raises it too.
    if (!isVoid(*region))
        throw JTException(QStringLiteral("HVZoneAlreadyFreeInPartitionMap"),
                          QStringLiteral("zones %1, zonebase %2, zonesize %3")
                              .arg(zonesText(freeZones_))
                              .arg(base)
                              .arg(length));
    freeZones_.append(region);
    insertOrdered(region);
    // Joins the new zone with its free neighbours: freeing blocks 100 to 149 beside a free zone
    // 150 to 199 leaves one zone from 100 to 199.
    mergeFreeZones();
}

// Cuts a range out of one free zone. From a zone of blocks 0 to 99, taking 30 at 0 leaves 30 to
// 99, taking 30 at 70 leaves 0 to 69, and taking 20 at 40 leaves 0 to 39 and 60 to 99.
void PartitionMap::removeFreeZoneAtOfLength(uint64_t start, uint64_t length) {
    // Holds its own reference. removeZone takes its argument by reference, and an element of
    // freeZones_ would name a different zone once the list had shrunk.
    DiskRegionPtr zone;
    for (const auto &z : freeZones_) {
        // One zone must hold the whole range; a range that spans two adjacent free zones throws.
        if (z->base() <= start && z->end() >= start + length) {
            zone = z;
            break;
        }
    }
    if (!zone)
        throw JTException(QStringLiteral("HVZoneNotFreeInPartitionMap"),
                          QStringLiteral("zones %1, zonebase %2, zonesize %3")
                              .arg(zonesText(freeZones_))
                              .arg(start)
                              .arg(length));
    const uint64_t zoneEnd = zone->end();
    if (start == zone->base()) {
        if (start + length == zoneEnd) {
            removeZone(zone);
            return;
        }
        // Base and size are the sort keys, so the zone leaves the ordered list before they change
        // and returns afterwards. Its place in freeZones_ does not depend on them.
        removeOrdered(zone.get());
        zone->removeRegionAtStartOfLength(length);
        insertOrdered(zone);
        return;
    }
    removeOrdered(zone.get());
    if (start + length < zoneEnd) {
        // The tail is built from the old end before setEnd shortens the zone, and it is always a
        // plain region.
        auto tail =
            DiskRegion::regionWithBaseSizeMap(start + length, zoneEnd - start - length, this);
        zone->setEnd(start);
        freeZones_.append(tail);
        insertOrdered(tail);
    } else {
        zone->removeRegionAtEndOfLength(length);
    }
    insertOrdered(zone);
}

// Goes through the zones by position once, dropping empty free zones and joining free neighbours.
void PartitionMap::mergeFreeZones() {
    buildOrderedZones();
    qsizetype i = 0;
    while (i < orderedZones_.size()) {
        DiskRegionPtr z = orderedZones_[i];
        if (z->isFree() && z->size() == 0) {
            removeZone(z);
            // The index stays, because removal moved the next zone into this place.
            continue;
        }
        if (i > 0 && z->isFree()) {
            DiskRegionPtr prev = orderedZones_[i - 1];
            // Only zones of the same region class are joined, so a free partition is not merged
            // with a plain free region. The comparison with >= accepts touching and overlapping
            // zones.
            if (prev->isFree() && &prev->regionClass() == &z->regionClass() &&
                prev->end() >= z->base()) {
                prev->addRegionAtOfLength(z->base(), z->size());
                removeZone(z);
                // Staying at the same index lets the grown zone take in the next one too: 0 to 9,
                // 10 to 19 and 20 to 29 end up as one zone.
                continue;
            }
        }
        i++;
    }
}

// Free partitions go as well, not just plain regions. The blocks are left without a zone, ready
// for a reader to fill.
void PartitionMap::removeAllFreeZones() {
    mustBeMutable();
    freeZones_.clear();
    partitions_.removeIf([](const PartitionObjPtr &p) { return p->isFree(); });
    if (orderedZonesBuilt_)
        orderedZones_.removeIf([](const DiskRegionPtr &z) { return z->isFree(); });
}

// Changes table order only, so indexes held by callers become stale, while the ordered list needs
// no update.
void PartitionMap::sortPartitions() {
    std::stable_sort(
        partitions_.begin(), partitions_.end(),
        [](const PartitionObjPtr &a, const PartitionObjPtr &b) { return a->compare(*b) < 0; });
}

void PartitionMap::stripPartitionsIgnoredWhenMoving() {
    buildOrderedZones();
    // Collected first, because removeZone shrinks partitions_ and would disturb a loop running
    // over it.
    QList<PartitionObjPtr> removed;
    for (const auto &p : partitions_)
        if (p->ignoreForMoving() && !p->isFree()) removed.append(p);
    for (const auto &p : removed) removeZone(p);
    // The partitions must be gone before this, since addFreeZoneAtOfLength throws when the blocks
    // are still occupied.
    for (const auto &p : removed) addFreeZoneAtOfLength(p->base(), p->size());
}

// Checks that the three lists agree. The loop shows that each ordered zone is in its source list,
// and the counts then reveal zones the ordered list lacks. A free partition is counted on both
// sides.
void PartitionMap::checkInvariants() {
    buildOrderedZones();
    qsizetype freeCount = 0, partitionCount = 0;
    for (const auto &z : orderedZones_) {
        if (z->isFree()) {
            freeCount++;
            JT_ASSERT(indexOfObject(freeZones_, z.get()) >= 0,
                      QStringLiteral("FreeZones doesn't contain object"));
        }
        if (asPartition(z.get())) {
            partitionCount++;
            JT_ASSERT(indexOfObject(partitions_, z.get()) >= 0,
                      QStringLiteral("Partitions doesn't contain object"));
        }
    }
    JT_ASSERT(freeCount == freeZones_.size(), QStringLiteral("DiskRegion count mismatch"));
    JT_ASSERT(partitionCount == partitions_.size(), QStringLiteral("Partition count mismatch"));
}

// ---- Searches ----

DiskRegionPtr PartitionMap::zoneStartingAt(uint64_t block) {
    buildOrderedZones();
    // If several zones share the base, this finds the smallest, which sorts first.
    auto it = std::lower_bound(orderedZones_.begin(), orderedZones_.end(), block,
                               [](const DiskRegionPtr &z, uint64_t b) { return z->base() < b; });
    return it != orderedZones_.end() && (*it)->base() == block ? *it : nullptr;
}

DiskRegionPtr PartitionMap::zoneEndingAt(uint64_t block) {
    buildOrderedZones();
    // The list is sorted by base but searched by end. That works only while the ends rise too, as
    // they do when zones don't overlap.
    auto it = std::lower_bound(orderedZones_.begin(), orderedZones_.end(), block,
                               [](const DiskRegionPtr &z, uint64_t b) { return z->end() < b; });
    return it != orderedZones_.end() && (*it)->end() == block ? *it : nullptr;
}

DiskRegionPtr PartitionMap::freeZoneStartingAt(uint64_t block) {
    DiskRegionPtr z = zoneStartingAt(block);
    return z && z->isFree() ? z : nullptr;
}

DiskRegionPtr PartitionMap::freeZoneEndingAt(uint64_t block) {
    DiskRegionPtr z = zoneEndingAt(block);
    return z && z->isFree() ? z : nullptr;
}

DiskRegionPtr PartitionMap::freeZoneAt(uint64_t block) {
    buildOrderedZones();
    // Finds the first zone that starts after the block, so the one before it is the only
    // candidate. With zones at 0, 100 and 200, block 150 leads to the zone at 100.
    auto it = std::upper_bound(orderedZones_.begin(), orderedZones_.end(), block,
                               [](uint64_t b, const DiskRegionPtr &z) { return b < z->base(); });
    if (it == orderedZones_.begin()) return nullptr;
    const DiskRegionPtr &z = *(it - 1);
    if (z->base() == block) return z->isFree() ? z : nullptr;
    return z->end() > block && z->isFree() ? z : nullptr;
}

qsizetype PartitionMap::orderedIndexOfZoneNearest(uint64_t block) {
    buildOrderedZones();
    // With size 0 the probe sorts before larger zones at the same base, so a zone starting right
    // at the block is not skipped.
    auto probe = DiskRegion::regionWithBaseSizeMap(block, 0, nullptr);
    qsizetype index = 0;
    JTExtensions::findUsingSortFunctionContextIndex<DiskRegionPtr, DiskRegionPtr>(
        orderedZones_, probe, PartitionMapZoneOrder, nullptr, &index);
    return index;
}

DiskRegionPtr PartitionMap::zoneAtOrAfterZone(const DiskRegion &zone) {
    buildOrderedZones();
    auto probe = DiskRegion::regionWithBaseSizeMap(zone.base(), zone.size(), nullptr);
    DiskRegionPtr key = probe;
    // A partition is looked up by a copy of itself, because a plain region would sort ahead of it
    // and the ID could not take part in the order.
    if (const PartitionObj *p = asPartition(&zone)) {
        auto copy = std::static_pointer_cast<PartitionObj>(p->copy());
        key = copy;
    }
    qsizetype index = 0;
    JTExtensions::findUsingSortFunctionContextIndex<DiskRegionPtr, DiskRegionPtr>(
        orderedZones_, key, PartitionMapZoneOrder, nullptr, &index);
    // The zone before the found place may reach past the start: for a probe at 50, a zone of
    // blocks 0 to 99 is the answer.
    if (index > 0 && orderedZones_[index - 1]->end() > zone.base()) return orderedZones_[index - 1];
    return index < orderedZones_.size() ? orderedZones_[index] : nullptr;
}

DiskRegionPtr PartitionMap::zoneAtOrAfter(uint64_t block) {
    auto probe = DiskRegion::regionWithBaseSizeMap(block, 0, nullptr);
    return zoneAtOrAfterZone(*probe);
}

// The zone found is the first that could touch the region, so one comparison decides. For blocks
// 100 to 149, a next zone at 150 leaves the region void and one at 149 does not.
bool PartitionMap::isVoid(const DiskRegion &region) {
    DiskRegionPtr z = zoneAtOrAfterZone(region);
    return !z || z->base() >= region.end();
}

// Skips zones ignored for moving and gives up at any other used zone. It goes by list order alone,
// whereas freeSpaceAfter also requires each zone to begin where the last one ends.
DiskRegionPtr PartitionMap::freeRegionAfter(const DiskRegion &region) {
    const qsizetype i = findOrdered(&region);
    if (i < 0) return nullptr;
    for (qsizetype j = i + 1; j < orderedZones_.size(); j++) {
        const DiskRegionPtr &z = orderedZones_[j];
        if (z->isFree()) return z;
        if (!z->ignoreForMoving()) return nullptr;
    }
    return nullptr;
}

// ---- Free space ----

DiskRegionPtr PartitionMap::bestFreeZoneForSize(uint64_t size) const {
    DiskRegionPtr best;
    for (const auto &z : freeZones_) {
        // An exact fit ends the search; otherwise the smallest larger zone wins. With free zones
        // of 50, 80 and 120 blocks, a request for 70 gets the 80 and a request for 200 gets null.
        if (z->size() == size) return z;
        if (z->size() > size && (!best || z->size() < best->size())) best = z;
    }
    return best;
}

// The free list is not kept in order of position, so all of it has to be scanned.
DiskRegionPtr PartitionMap::firstFreeZone() const {
    DiskRegionPtr best;
    for (const auto &z : freeZones_)
        if (!best || z->base() < best->base()) best = z;
    return best;
}

DiskRegionPtr PartitionMap::lastFreeZone() const {
    DiskRegionPtr best;
    for (const auto &z : freeZones_)
        if (!best || z->base() > best->base()) best = z;
    return best;
}

DiskRegionPtr PartitionMap::largestFreeZone() const {
    DiskRegionPtr best;
    for (const auto &z : freeZones_)
        if (!best || z->size() > best->size()) best = z;
    return best;
}

uint64_t PartitionMap::freeSpace() const {
    uint64_t total = 0;
    for (const auto &z : freeZones_) total += z->size();
    return total;
}

// Counts only a free zone that ends exactly at the block; for a block inside a free zone the
// result is normally 0.
uint64_t PartitionMap::freeSpaceBefore(uint64_t block) {
    DiskRegionPtr z = freeZoneEndingAt(block);
    return z ? z->size() : 0;
}

// The block must be the start of a zone. With a temporary partition at 100 to 109 and free space
// at 110 to 149, the answer for 100 is 40: the partition is passed but not counted.
uint64_t PartitionMap::freeSpaceAfter(uint64_t block) {
    buildOrderedZones();
    auto it = std::lower_bound(orderedZones_.begin(), orderedZones_.end(), block,
                               [](const DiskRegionPtr &z, uint64_t b) { return z->base() < b; });
    qsizetype i = it - orderedZones_.begin();
    if (i >= orderedZones_.size() || orderedZones_[i]->base() != block) return 0;
    // Zones ignored for moving (temporary partitions) may be passed; each
    // next zone must begin where the one passed ends.
    while (!orderedZones_[i]->isFree()) {
        if (!orderedZones_[i]->ignoreForMoving()) return 0;
        const uint64_t end = orderedZones_[i]->end();
        if (++i >= orderedZones_.size() || orderedZones_[i]->base() != end) return 0;
    }
    return orderedZones_[i]->size();
}

namespace {
// Only a partition that can neither be moved nor ignored, and is not free, bars the way.
bool stopsWalk(const PartitionObj &p) {
    return !p.couldMove() && !p.isFree() && !p.ignoreForMoving();
}
} // namespace

// Adds up space to the right that is free or could be cleared by moving. With a movable partition
// at 100 to 199, free space at 200 to 249 and a fixed partition from 250, the answer for 100 is
// 150.
uint64_t PartitionMap::movableOrFreeSpaceAfter(uint64_t block) {
    uint64_t total = 0, position = block;
    for (;;) {
        if (PartitionObjPtr p = partitionAt(position)) {
            if (stopsWalk(*p)) break;
            // Only the part from the current position on counts, so the walk may start inside a
            // partition.
            total += p->end() - position;
            position = p->end();
            continue;
        }
        const uint64_t free = freeSpaceAfter(position);
        if (free == 0) break;
        total += free;
        position += free;
    }
    return total;
}

uint64_t PartitionMap::movableOrFreeSpaceBefore(uint64_t block) {
    uint64_t total = 0, position = block;
    while (position > 0) {
        // The position is an exclusive end while walking left, so the block to look up is one
        // lower. The loop condition keeps this from wrapping at 0.
        if (PartitionObjPtr p = partitionAt(position - 1)) {
            if (stopsWalk(*p)) break;
            total += position - p->base();
            position = p->base();
            continue;
        }
        const uint64_t free = freeSpaceBefore(position);
        if (free == 0) break;
        total += free;
        position -= free;
    }
    return total;
}

namespace {
// Leaves the outputs untouched when there is no zone, and skips those passed as null.
bool store(const DiskRegionPtr &z, uint64_t *base, uint64_t *size) {
    if (!z) return false;
    if (base) *base = z->base();
    if (size) *size = z->size();
    return true;
}
} // namespace

bool PartitionMap::getBaseAndSizeOfSpaceAt(uint64_t *base, uint64_t *size, uint64_t block) {
    return store(freeZoneAt(block), base, size);
}
bool PartitionMap::getBaseAndSizeOfLargestFreeSpace(uint64_t *base, uint64_t *size) const {
    return store(largestFreeZone(), base, size);
}
bool PartitionMap::getBaseAndSizeOfFirstFreeSpace(uint64_t *base, uint64_t *size) const {
    return store(firstFreeZone(), base, size);
}
bool PartitionMap::getBaseAndSizeOfLastFreeSpace(uint64_t *base, uint64_t *size) const {
    return store(lastFreeZone(), base, size);
}
bool PartitionMap::getBaseOfBestFreeSpaceForSize(uint64_t *base, uint64_t size) const {
    return store(bestFreeZoneForSize(size), base, nullptr);
}

// ---- Types and file systems ----

void PartitionMap::adjustBaseAndSizeForNewPartitionOfType(uint64_t *base, uint64_t *size,
                                                          const QString &type) const {
    const SupportClass *support =
        PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionTypeWithScheme(type,
                                                                                          class_);
    // A type the scheme has no support class for leaves both values as they are.
    if (!support) return;
    if (size) {
        // Values are in 512-byte units and the rounding works in bytes. If the size cannot be
        // rounded, the method returns before touching the base, so neither value changes.
        if (auto rounded = support->roundSizeInBytesForPartition(*size * 512, nullptr))
            *size = *rounded / 512;
        else
            return;
    }
    // Aligns the base down to a device block: with 4096-byte blocks, base 13 is byte 6656, which
    // rounds to 4096 and gives 8.
    if (base) *base = roundBaseInBytes(*base * 512) / 512;
}

QList<const PartitionMapClass *> PartitionMap::convertSchemes() const {
    QList<const PartitionMapClass *> out;
    const auto &schemes = PartitionTypeMap::sharedPartitionTypeMap().schemeTypes();
    // The map's own scheme is left out, as there is nothing to convert.
    for (auto it = schemes.constBegin(); it != schemes.constEnd(); ++it)
        if (it.key() != class_) out.append(it.key());
    return out;
}

void PartitionMap::updateFileSystemData() {
    // File systems are not examined while the repair state is other than 0.
    if (repairState_ != 0) return;
    for (const auto &p : partitions_) p->updateFileSystemData();
}
