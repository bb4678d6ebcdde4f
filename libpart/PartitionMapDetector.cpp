/*
 * Finds out which partition scheme a disk uses by letting each registered scheme try to read it,
 * highest order first. A disk that no scheme recognises gets an UnrecognisedPartitionMap, while a
 * read error ends the search without a map. The no-map scheme, also defined here, treats a disk
 * with a bare file system as one partition over the whole disk.
 */
#include "libpart/PartitionMapDetector.h"

#include "JTApp/JTLog.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/JTFileSystem.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/SupportClass.h"

#include <algorithm>

// The detector is never deleted, so references to it stay valid until the process ends.
PartitionMapDetector &PartitionMapDetector::sharedPartitionMapDetector() {
    // Made on the type table's first use, or before it: once either way.
    static PartitionMapDetector *shared = [] {
        auto *d = new PartitionMapDetector(PartitionTypeMap::sharedTableWithoutDetector());
        // The PC scheme is made only by class: a GPT disk's protective MBR
        // would read as a PC map.
        d->registerPartitionMapClass(&GPTPartitionMap::classObject());
        // A disk with no map is named by the volume on it.
        registerFileSystemClasses();
        return d;
    }();
    return *shared;
}

PartitionMapDetector::PartitionMapDetector(PartitionTypeMap &table) {
    // The shared detector adds the GPT scheme; the support classes register
    // their types with the table.
    registerPartitionMapClass(&JTNoPartitionMap::classObject());
    // The type table must outlive this call only as far as the registered types are used through
    // it; the detector shown here keeps no use of it in detection.
    registerPartitionSupportClasses(table);
}

void PartitionMapDetector::registerPartitionMapClass(const PartitionMapClass *c) {
    // Registering a class twice has no effect, so it is tried only once per disk.
    if (partitionMapClasses_.contains(c)) return;
    partitionMapClasses_.append(c);
    partitionMapMap_.insert(c->userVisibleName(), c);
    // Sorting waits for the next detection, so several classes can be registered in a row for one
    // sort.
    isSorted_ = false;
}

// Removal keeps the remaining classes in order, so no new sort is needed.
void PartitionMapDetector::unregisterPartitionMapClass(const PartitionMapClass *c) {
    partitionMapClasses_.removeAll(c);
    partitionMapMap_.remove(c->userVisibleName());
}

void PartitionMapDetector::HVSortClasses() {
    if (isSorted_) return;
    std::stable_sort(partitionMapClasses_.begin(), partitionMapClasses_.end(),
                     [](const PartitionMapClass *a, const PartitionMapClass *b) {
                         // Highest order first. Classes of equal order stay in the order of
                         // registration, because the sort is stable.
                         return a->order() > b->order();
                     });
    isSorted_ = true;
}

PartitionMapPtr PartitionMapDetector::detectPartitionMapForDevice(DiskCache *cache,
                                                                  const PartDiskPtr &device) {
    HVSortClasses();
    for (const PartitionMapClass *c : partitionMapClasses_) {
        JTError error;
        if (PartitionMapPtr map = c->partitionMapWithDiskCacheDeviceError(cache, device, &error))
            return map;
        // Only this code lets the next scheme try. After any other error a scheme has claimed the
        // disk but could not read it, so a later scheme must not take it for its own.
        if (error.domain() == HVReadResultErrorDomain && error.code() == kReadNotThisScheme)
            continue;
        JTLog("Got error %s reading partition map on %s", qPrintable(error.description()),
              device ? qPrintable(device->mediaBSDName()) : "(null)");
        return nullptr;
    }
    // The fallback map is not read from the disk: it is one free zone over all blocks. It is null
    // if the device itself is refused, for instance with a block size of 0.
    return UnrecognisedPartitionMap::classObject().partitionMapWithDevice(device);
}

// The names come from userVisibleName and may be localized, so they can differ between languages.
const PartitionMapClass *PartitionMapDetector::partitionMapClassForName(const QString &name) const {
    return partitionMapMap_.value(name, nullptr);
}

QStringList PartitionMapDetector::partitionMapNames() const {
    return partitionMapMap_.keys();
}

// ---- The unrecognised and no-map schemes ----

namespace {

// Used only as the fallback and never registered. It has no userVisibleName of its own, so
// registering it would throw.
class UnrecognisedClass : public PartitionMapClass {
  public:
    UnrecognisedClass()
        : PartitionMapClass(QStringLiteral("UnrecognisedPartitionMap"),
                            &PartitionMap::classObject()) {}
    PartitionMapPtr allocMap() const override {
        return std::make_shared<UnrecognisedPartitionMap>(*this);
    }
};

class NoMapClass : public PartitionMapClass {
  public:
    NoMapClass()
        : PartitionMapClass(QStringLiteral("JTNoPartitionMap"), &PartitionMap::classObject()) {}
    // Schemes with an order above 50 are tried before a bare file system is looked for.
    uint32_t order() const override { return 50; }
    QString userVisibleName() const override {
        return PartLocalized(QStringLiteral("No Partition Map"));
    }
    const PartitionClass &partitionClass() const override {
        return JTNoPartitionMapPartition::classObject();
    }
    bool invalidateWithDiskCacheDevice(DiskCache *, const PartDiskPtr &) const override {
        return true; // nothing to wipe
    }
    // The type comes from whatever file system is found, so none is ruled out here.
    bool isKnownType(const QString &) const override { return true; }
    PartitionMapPtr allocMap() const override { return std::make_shared<JTNoPartitionMap>(*this); }
};

class NoMapPartitionClass : public PartitionClass {
  public:
    NoMapPartitionClass()
        : PartitionClass(QStringLiteral("JTNoPartitionMapPartition"),
                         &PartitionObj::classObject()) {}
    PartitionObjPtr partitionWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size,
                                                             const QString &type,
                                                             const QString &name,
                                                             int64_t id) const override {
        auto p = std::make_shared<JTNoPartitionMapPartition>();
        // A failed initialization gives null, which the reader below checks for.
        return p->initWithBaseSizeTypeNamePartitionID(base, size, type, name, id) ? p : nullptr;
    }
};

} // namespace

const PartitionMapClass &UnrecognisedPartitionMap::classObject() {
    static const UnrecognisedClass c;
    return c;
}

const PartitionMapClass &JTNoPartitionMap::classObject() {
    static const NoMapClass c;
    return c;
}

const PartitionClass &JTNoPartitionMapPartition::classObject() {
    static const NoMapPartitionClass c;
    return c;
}

DiskRegionPtr JTNoPartitionMapPartition::copy() const {
    auto p = std::make_shared<JTNoPartitionMapPartition>();
    p->initFromPartition(*this);
    // The support class was set from the file system at reading time, so it is carried over
    // explicitly.
    p->supportClass_ = supportClass_;
    return p;
}

int JTNoPartitionMap::readPartitionMapWithDiskCache(DiskCache *cache) {
    if (!cache) return kReadNotThisScheme;
    std::unique_ptr<JTFileSystem> fs =
        JTFileSystem::fileSystemWithDiskCacheOptions(*cache, kJTFileSystemReadOnly);
    // Without a file system there is nothing to show as a partition, so the disk is left to the
    // other schemes or the fallback.
    if (!fs) return kReadNotThisScheme;
    // A new map starts with one free zone over the whole disk. It has to go before a partition
    // takes the same blocks, and partitions from an earlier read go too.
    removeAllFreeZones();
    while (!partitions().isEmpty()) removeZone(partitions().first());
    // The cast holds because this class object creates no other kind of partition. The size is in
    // 512-byte blocks, rounded down: 10,000 bytes give 19.
    auto p = std::static_pointer_cast<JTNoPartitionMapPartition>(
        JTNoPartitionMapPartition::classObject().partitionWithBaseSizeTypeNamePartitionID(
            0, device()->mediaSize() / 512, fs->partitionType(), fs->volumeName(), -1));
    if (!p) {
        // The file system is closed on this path as well as after success.
        fs->closeFileSystem();
        return kReadNotThisScheme;
    }
    // Everything needed from the file system is taken before it is closed below.
    p->setSupportClass(fs->supportClass());
    addPartition(p);
    fs->closeFileSystem();
    return kReadOK;
}

// Only the type of the file system already present is supported, and an empty map supports none.
bool JTNoPartitionMap::isSupportedPartitionType(const QString &type) const {
    return !partitions().isEmpty() && partitions().first()->type() == type;
}
