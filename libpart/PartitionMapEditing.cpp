// Editing a map and handing out partition identifiers. Every edit keeps the
// partition list, the free zones and the ordered zones consistent; an
// immutable map refuses them all.
#include "libpart/PartitionMap.h"

#include "JTApp/JTException.h"
#include "libpart/SupportClass.h"

#include <QHash>

#include <mutex>

namespace {

// Identifiers are handed out by one thread at a time (the controller's
// reading thread); the remembered keys have a lock of their own.
struct IdentifierState {
    int64_t next = 0;
    // While this is set, identifiers come from ids through cursor before the counter is used. The
    // cursor has no usable value until usePartitionIDs has run, so this flag must be tested first.
    bool installed = false;
    std::set<int64_t> ids;
    std::set<int64_t>::const_iterator cursor;
    int64_t mark = 0;

    std::mutex keyLock;
    QHash<PartitionKey, int64_t> *keyToID = nullptr;
    QHash<int64_t, PartitionKey> *idToKey = nullptr;
};

IdentifierState &state() {
    static IdentifierState s;
    return s;
}

} // namespace

// ---- Identifiers ----

int64_t PartitionMap::nextPartitionID() {
    return state().next;
}

void PartitionMap::setNextPartitionIDForTesting(int64_t id) {
    state().next = id;
}

// Takes from the installed set in ascending order, then falls back to the counter. With {5, 6}
// installed and next at 10, three calls give 5, 6 and 10. The range check looks at the counter
// even when an installed identifier is about to be returned.
int64_t PartitionMap::getAndIncrementNextPartitionID() {
    IdentifierState &s = state();
    JT_ASSERT(s.next < 0x7FFFFFFF, QStringLiteral("nextPartID OOR"));
    if (s.installed && s.cursor != s.ids.end()) return *s.cursor++;
    return s.next++;
}

void PartitionMap::usePartitionIDs(const std::set<int64_t> &ids) {
    IdentifierState &s = state();
    s.ids = ids;
    s.cursor = s.ids.begin();
    s.installed = true;
    s.mark = s.next;
}

// Returns the whole installed set, including identifiers not yet handed out, plus the counter's
// range from mark up to next. With {5, 6} installed, mark 10 and next 12, the result is {5, 6, 10,
// 11}.
std::set<int64_t> PartitionMap::stopUsingPartitionIDs() {
    IdentifierState &s = state();
    std::set<int64_t> out = s.installed ? s.ids : std::set<int64_t>();
    s.installed = false;
    s.ids.clear();
    s.cursor = s.ids.end();
    for (int64_t id = s.mark; id < s.next; id++) out.insert(id);
    return out;
}

// The key includes base and size, so a partition that has been moved or resized yields a different
// key and is not matched to its remembered identifier.
PartitionKey PartitionMap::keyFromBaseSize(uint64_t base, uint64_t size) const {
    return PartitionKey{base, size, device_};
}

int64_t PartitionMap::partitionIDForKey(const PartitionKey &key) {
    IdentifierState &s = state();
    {
        // The lock covers the lookup alone. It must be released before cachePartitionIDForKey,
        // which takes the same non-recursive mutex and would otherwise deadlock.
        std::lock_guard lock(s.keyLock);
        if (s.keyToID) {
            auto it = s.keyToID->constFind(key);
            if (it != s.keyToID->constEnd()) return int32_t(*it);
        }
    }
    const int64_t id = getAndIncrementNextPartitionID();
    cachePartitionIDForKey(id, key);
    return id;
}

void PartitionMap::cachePartitionIDForKey(int64_t id, const PartitionKey &key) {
    IdentifierState &s = state();
    std::lock_guard lock(s.keyLock);
    if (!s.keyToID) {
        s.keyToID = new QHash<PartitionKey, int64_t>;
        s.idToKey = new QHash<int64_t, PartitionKey>;
    }
    // When an identifier passes to a new key, its former key is forgotten first, so that the two
    // keys do not lead to the same identifier.
    auto old = s.idToKey->constFind(id);
    if (old != s.idToKey->constEnd()) s.keyToID->remove(*old);
    s.keyToID->insert(key, id);
    s.idToKey->insert(id, key);
}

// ---- Feasibility ----

bool PartitionMap::couldCreatePartitionOfTypeAtOfLength(const QString &type, uint64_t base,
                                                        uint64_t length) {
    const uint32_t scale = blockScaleFactor();
    if (!isSupportedPartitionType(type) || base % scale || length % scale) return false;
    DiskRegionPtr zone = freeZoneAt(base);
    return zone && zone->end() >= base + length;
}

bool PartitionMap::couldDestroyPartitionWithID(int64_t id) const {
    PartitionObjPtr p = partitionByID(id);
    return p && p->couldDestroy();
}

bool PartitionMap::couldResizePartitionWithIDNewLength(int64_t id, uint64_t length) {
    PartitionObjPtr p = partitionByID(id);
    if (!p || length % blockScaleFactor()) return false;
    if (length == p->size()) return true;
    if (p->size() + freeSpaceAfter(p->end()) < length) return false;
    return p->couldResizeTo(length);
}

bool PartitionMap::couldMovePartitionWithIDTo(int64_t id, uint64_t target) {
    PartitionObjPtr p = partitionByID(id);
    if (!p || target % blockScaleFactor()) return false;
    if (target == p->base()) return true;
    bool fits;
    // A move that overlaps the partition's own space needs only the newly covered blocks to be
    // free. With base 100 and size 50, a target of 80 needs 20 free blocks before the partition,
    // and a target of 120 needs 20 after it. Other targets need one free zone that holds the whole
    // partition.
    if (target < p->base() && target + p->size() > p->base()) {
        fits = freeSpaceBefore(p->base()) >= p->base() - target;
    } else if (target > p->base() && target < p->end() && target + p->size() > p->end()) {
        fits = freeSpaceAfter(p->end()) >= target - p->base();
    } else {
        DiskRegionPtr zone = freeZoneAt(target);
        fits = zone && zone->end() >= target + p->size();
    }
    return fits && p->couldMoveTo(target);
}

// ---- Edits ----

PartitionObjPtr PartitionMap::createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
    const QString &type, uint64_t base, uint64_t length, const QString &name, int64_t id,
    const QVariantMap &properties) {
    const uint32_t scale = blockScaleFactor();
    if (immutable_ || isFull() || base % scale || length % scale) return nullptr;
    if (!isSupportedPartitionType(type)) return nullptr;
    if (id != -1 && partitionByID(id)) return nullptr;
    if (id == -1) id = getAndIncrementNextPartitionID();
    PartitionObjPtr p = class_->partitionClass().partitionWithBaseSizeTypeNamePartitionID(
        base, length, type, name, id);
    if (!p) return nullptr;
    EditGuard guard(*this);
    return guard.keep(
        addPartitionWithProperties(p, properties) && recomputeSystemPartitions() ? p : nullptr);
}

namespace {
// The blocks of a removed partition that lie in the usable range.
uint64_t usableLength(const PartitionMap &map, const DiskRegion &zone) {
    if (zone.base() > map.usableEnd()) return 0;
    // usableEnd() is the last usable block itself, hence the + 1. With usableEnd() at 999, a zone
    // at 900 of 200 blocks gives back 100.
    return std::min(zone.size(), map.usableEnd() + 1 - zone.base());
}
} // namespace

bool PartitionMap::destroyPartitionWithID(int64_t id) {
    if (immutable_) return false;
    PartitionObjPtr p = partitionByID(id);
    if (!p) return false;
    if (p->isFree()) return true;
    EditGuard guard(*this);
    removeZone(p);
    addFreeZoneAtOfLength(p->base(), usableLength(*this, *p));
    return guard.keep(recomputeSystemPartitions());
}

bool PartitionMap::resizePartitionWithIDNewLength(int64_t id, uint64_t length) {
    if (immutable_ || length % blockScaleFactor()) return false;
    PartitionObjPtr p = partitionByID(id);
    if (!p) return false;
    if (p->isFree() || length == p->size()) return true;
    // When overlaps are ignored, the size changes alone: neighbours are not checked and free zones
    // are not adjusted.
    if (ignoreOverlappingZones_) {
        p->setSize(length);
        return true;
    }
    EditGuard guard(*this);
    return guard.keep(resizeInPlace(p, length));
}

bool PartitionMap::resizeInPlace(const PartitionObjPtr &p, uint64_t length) {
    // Shrinking depends on no neighbour. The old end is saved before setSize moves it: a partition
    // at 100 cut from 50 to 30 blocks frees 20 blocks at 130.
    if (length < p->size()) {
        const uint64_t oldEnd = p->end();
        p->setSize(length);
        partitionDidChange(p);
        addFreeZoneAtOfLength(p->end(), oldEnd - p->end());
        return recomputeSystemPartitions();
    }
    // Adjacent free zones are joined first, because the growth below is taken from a single zone.
    mergeFreeZones();
    const qsizetype i = findOrdered(p.get());
    JT_ASSERT(i >= 0, QStringLiteral("orderedZones corrupt"));
    const auto &zones = orderedZones_;
    const uint64_t growth = length - p->size();
    if (i + 1 >= zones.size() || zones[i + 1]->base() != p->end()) return false;
    DiskRegionPtr next = zones[i + 1];
    DiskRegionPtr passed;
    DiskRegionPtr candidate = next;
    // A neighbour that is ignored for moving may sit between the partition and the free zone, and
    // is shifted up by the growth. With a partition at 100 of 50 blocks, a neighbour at 150 of 10
    // and free space at 160 of 40, growing to 70 puts the neighbour at 170 and leaves free space
    // at 180 of 20.
    if (!next->isFree() && next->ignoreForMoving()) {
        if (i + 2 >= zones.size() || zones[i + 2]->base() != next->end()) return false;
        passed = next;
        candidate = zones[i + 2];
    }
    if (!candidate->isFree() || candidate->size() < growth) return false;
    if (candidate->size() == growth) {
        removeZone(candidate);
    } else {
        candidate->removeRegionAtStartOfLength(growth);
    }
    if (passed) passed->setBase(p->base() + length);
    p->setSize(length);
    // Bases and sizes were changed while the zones sat in the ordered list, so it is reset before
    // the system partitions are recomputed.
    resetOrderedZones();
    return recomputeSystemPartitions();
}

bool PartitionMap::movePartitionWithIDTo(int64_t id, uint64_t base) {
    if (immutable_ || base % blockScaleFactor()) return false;
    const uint64_t index = indexFromID(id);
    if (index >= uint64_t(partitions_.size())) return false;
    PartitionObjPtr p = partitions_[qsizetype(index)];
    if (p->isFree()) return true;
    EditGuard guard(*this);
    // The old space is freed before the new one is reserved, so the two may overlap. This must
    // come before setBase, since the freed range is read from the partition.
    removeZone(p);
    addFreeZoneAtOfLength(p->base(), usableLength(*this, *p));
    p->setBase(base);
    return guard.keep(reserveSpaceForPartitionPreferredIndex(p, qsizetype(index)) &&
                      recomputeSystemPartitions());
}

bool PartitionMap::resizeAndMovePartitionWithIDNewLengthNewBase(int64_t id, uint64_t length,
                                                                uint64_t base) {
    PartitionObjPtr p = partitionByID(id);
    if (immutable_ || !p) return false;
    EditGuard guard(*this);
    // Growing moves first, so the extra blocks are sought at the new place. Shrinking resizes
    // first, so just the smaller size has to fit there: a partition cut from 50 blocks to 30 can
    // move into a 30-block hole.
    if (length >= p->size())
        return guard.keep(movePartitionWithIDTo(id, base) &&
                          resizePartitionWithIDNewLength(id, length));
    return guard.keep(resizePartitionWithIDNewLength(id, length) &&
                      movePartitionWithIDTo(id, base));
}

bool PartitionMap::movePartitions(const QMap<int64_t, uint64_t> &moves, bool ignoreReservedSpaces) {
    if (immutable_) return false;
    EditGuard guard(*this);
    return guard.keep(movePartitionsInPlace(moves, ignoreReservedSpaces));
}

bool PartitionMap::movePartitionsInPlace(const QMap<int64_t, uint64_t> &moves,
                                         bool ignoreReservedSpaces) {
    const QList<PartitionObjPtr> old = partitions_;
    partitions_.removeIf([](const PartitionObjPtr &p) { return !p->isFree(); });
    resetOrderedZones();
    // All the old space is freed before any base changes, which lets partitions trade places. They
    // are then placed one by one, in list order, into what is still free.
    for (const auto &p : old)
        if (!p->isFree()) addFreeZoneAtOfLength(p->base(), usableLength(*this, *p));
    if (ignoreReservedSpaces) ignoreReservedSpaces_ = true;
    for (qsizetype i = 0; i < old.size(); i++) {
        const PartitionObjPtr &p = old[i];
        if (p->isFree() || p->ignoreForMoving()) continue;
        auto it = moves.constFind(p->partitionID());
        if (it != moves.constEnd()) p->setBase(*it);
        if (!reserveSpaceForPartitionPreferredIndex(p, i)) return false;
    }
    return recomputeSystemPartitions();
}

// Carves the partition's blocks out of a free zone, settles its identifier and puts it in the
// list. It can return false after zones were merged and the partition attached, so the moves above
// call it under an EditGuard.
bool PartitionMap::reserveSpaceForPartitionPreferredIndex(const PartitionObjPtr &p,
                                                          qsizetype index) {
    const uint32_t scale = blockScaleFactor();
    if (immutable_ || p->size() % scale) return false;
    DiskRegionPtr tail;
    if (!ignoreOverlappingZones_) {
        if (p->base() % scale) return false;
        mergeFreeZones();
        DiskRegionPtr zone = zoneAtOrAfterZone(*p);
        attach(p);
        // The end reserve has to fit in the zone as well, but its blocks are not taken out of the
        // free space.
        const uint64_t reserve = ignoreReservedSpaces_ ? 0 : p->blocksToReserveAtEnd();
        if (!zone || zone->base() > p->base() || zone->end() < p->end() + reserve) return false;
        // An empty partition may start where an occupied zone starts, as it takes no blocks from
        // it.
        const bool emptyAtBase = p->size() == 0 && zone->base() == p->base() && !zone->isFree();
        if (!emptyAtBase) {
            if (!zone->isFree()) return false;
            const uint64_t zoneEnd = zone->end();
            // The zone keeps the part before the partition, and the part after it becomes the
            // tail. Placing 30 blocks at 120 in a zone from 100 to 200 leaves 100 to 120 and a
            // tail of 50 at 150. The zone is out of the ordered list while its bounds change.
            if (zone->base() < p->base()) {
                removeOrdered(zone.get());
                zone->setEnd(p->base());
                insertOrdered(zone);
                if (zoneEnd > p->end())
                    tail = DiskRegion::regionWithBaseSizeMap(p->end(), zoneEnd - p->end(), this);
            } else if (zone->size() == p->size()) {
                removeZone(zone);
            } else {
                removeOrdered(zone.get());
                zone->removeRegionAtStartOfLength(p->size());
                insertOrdered(zone);
            }
        }
    }
    const int64_t id = p->partitionID();
    if (id == -1) {
        p->setPartitionID(getAndIncrementNextPartitionID());
    } else if (id < nextPartitionID()) {
        // The identifier may already be in use. The arriving partition keeps it, and another
        // holder gets a fresh one.
        for (const auto &other : partitions_)
            if (other != p && other->partitionID() == id) {
                removeOrdered(other.get());
                other->setPartitionID(getAndIncrementNextPartitionID());
                insertOrdered(other);
            }
    } else {
        // The counter moves past an identifier it has not reached: with next at 5, a partition
        // numbered 9 sets it to 10.
        state().next = id + 1;
    }
    if (index != -1 && index <= partitions_.size())
        insertPartitionAtIndex(p, index);
    else
        addPartition(p);
    if (tail) addFreeZoneAtOfLength(tail->base(), tail->size());
    return true;
}

bool PartitionMap::reorderPartitionTo(qsizetype from, qsizetype to) {
    if (immutable_ || from < 0 || from >= partitions_.size()) return false;
    PartitionObjPtr p = partitions_.takeAt(from);
    // The partition has already been taken out, so the target counts positions in the shortened
    // list: moving 0 to 2 in A, B, C gives B, C, A. No base changes, just the list order.
    partitions_.insert(std::clamp<qsizetype>(to, 0, partitions_.size()), p);
    return true;
}

bool PartitionMap::setPropertyForPartitionToValueRequiresWriteError(qsizetype index, HVKey key,
                                                                    const QVariant &value,
                                                                    bool *requiresWrite,
                                                                    JTError *error) {
    if (immutable_ || index < 0 || index >= partitions_.size()) return false;
    return partitions_[index]->setPropertyValueRequiresWriteError(key, value, requiresWrite, error);
}

bool PartitionMap::renamePartitionNewName(int64_t id, const QString &name) {
    PartitionObjPtr p = partitionByID(id);
    if (immutable_ || !p || !p->couldRename()) return false;
    p->setName(name);
    return true;
}

bool PartitionMap::changeTypeOfPartitionTargetType(int64_t id, const QString &type) {
    PartitionObjPtr p = partitionByID(id);
    if (immutable_ || !p || !p->couldChangeType() || !isSupportedPartitionType(type)) return false;
    const SupportClass *before = p->supportClass();
    p->setType(type);
    partitionDidChange(p);
    // Data learned through the former support class no longer applies. resetFilesystemData sets
    // the validity to 0, so the 2 has to be set after it.
    if (p->supportClass() != before) {
        p->resetFilesystemData();
        p->setFilesystemValidity(2);
    }
    return true;
}
