/*
 * Hands out shared references that stand for a partition by its disk and partition ID. A reference
 * made from a partition is interned: while an equal one is alive, that same object comes back with
 * its UUID refreshed. A second table finds references by UUID and owns what it holds, whereas the
 * interned list relies on the destructor to remove entries. Each table has its own lock, and a
 * reference has one more for its UUID.
 */
#include "libpart/PartitionRef.h"

#include "JTApp/JTException.h"
#include "libpart/PartitionMap.h"

#include <QHash>

#include <unordered_map>

namespace {

// The live interned references, not owned. A reference whose last owner is
// going may still be listed while its destructor waits for the lock: it is
// recognised by a weak pointer that no longer locks, and never handed out.
struct Interned {
    std::mutex lock;
    std::unordered_multimap<size_t, PartitionRef *> live;
};
Interned &interned() {
    // Never deleted, so a reference destroyed during program exit still finds the lock and the
    // list.
    static auto *i = new Interned;
    return *i;
}

struct ByUUID {
    std::mutex lock;
    QHash<JTUUID, PartitionRefPtr> refs;
};
ByUUID &byUUID() {
    static auto *b = new ByUUID;
    return *b;
}

PartDiskPtr deviceOf(const PartitionObj &p) {
    return p.partitionMap() ? p.partitionMap()->device() : nullptr;
}

} // namespace

PartitionRef::PartitionRef(const PartDiskPtr &disk, int64_t id, const QString &name)
    : disk_(disk), partitionID_(id), partitionName_(name) {
    JT_ASSERT(disk, QStringLiteral("Attempt to initialise partition reference with nil disk!"));
}

PartitionRef::~PartitionRef() {
    if (!interned_) return;
    Interned &in = interned();
    std::lock_guard hold(in.lock);
    // hash() must still give the value used at insertion, so disk and ID may not change once
    // listed. Comparing addresses spares an equal reference that has taken this one's place.
    auto range = in.live.equal_range(hash());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == this) {
            in.live.erase(it);
            break;
        }
    }
}

PartitionRefPtr PartitionRef::partitionRefWithDiskPartitionID(const PartDiskPtr &disk, int64_t id) {
    return std::make_shared<PartitionRef>(disk, id);
}

PartitionRefPtr PartitionRef::partitionRefWithPartition(const PartitionObj &p) {
    // Built before the lock is taken. If it is dropped in favour of an existing reference it isn't
    // interned, so its destructor doesn't ask for the lock.
    auto candidate = std::make_shared<PartitionRef>(deviceOf(p), p.partitionID(), p.name());
    candidate->setUuid(p.uuid());
    Interned &in = interned();
    std::lock_guard hold(in.lock);
    auto range = in.live.equal_range(candidate->hash());
    for (auto it = range.first; it != range.second; ++it) {
        if (!it->second->isEqual(*candidate)) continue;
        if (PartitionRefPtr existing = it->second->weak_from_this().lock()) {
            existing->setUuid(p.uuid());
            return existing;
        }
    }
    candidate->interned_ = true;
    in.live.emplace(candidate->hash(), candidate.get());
    return candidate;
}

void PartitionRef::registerPartition(const PartitionObj &p) {
    registerPartitionWithUUID(p, p.uuid());
}

void PartitionRef::registerPartitionWithUUID(const PartitionObj &p,
                                             const std::optional<JTUUID> &uuid) {
    if (!uuid) return;
    PartitionRefPtr ref = partitionRefWithPartition(p);
    // The reference is fetched before this lock is taken. The insert may drop the last owner of an
    // older reference, whose destructor then takes the interned lock inside this one, so taking
    // them in the reverse order elsewhere would risk a deadlock.
    std::lock_guard hold(byUUID().lock);
    byUUID().refs.insert(*uuid, ref);
}

PartitionRefPtr PartitionRef::partitionRefFromUUID(const std::optional<JTUUID> &uuid) {
    if (!uuid) return nullptr;
    std::lock_guard hold(byUUID().lock);
    return byUUID().refs.value(*uuid);
}

std::optional<JTUUID> PartitionRef::uuid() const {
    std::lock_guard hold(uuidLock_);
    return uuid_;
}

void PartitionRef::setUuid(const std::optional<JTUUID> &uuid) {
    std::lock_guard hold(uuidLock_);
    uuid_ = uuid;
}

bool PartitionRef::isEqual(const PartitionRef &other) const {
    if (&other == this) return true;
    // Name and UUID don't count. hash() draws on the same two fields, as the lookup by key needs.
    return JTSameDisk(disk_, other.disk_) && partitionID_ == other.partitionID_;
}

size_t PartitionRef::hash() const {
    return JTDiskHash(disk_) ^ size_t(partitionID_);
}

bool PartitionRef::isEqualToPartition(const PartitionObj &p) const {
    return JTSameDisk(disk_, deviceOf(p)) && partitionID_ == p.partitionID();
}

QString PartitionRef::description() const {
    return QStringLiteral("%1/%2 (%3)")
        .arg(disk_ ? disk_->mediaBSDName() : QString())
        .arg(partitionID_)
        .arg(partitionName_);
}
