// The model of one device's partition map: the partitions in map (table)
// order, the free zones between them, every zone in disk order, the usable
// block range and the editing rules that keep them consistent. Units are map
// blocks of 512 bytes; a device with larger blocks has a scale factor (4096
// bytes: 8) and partition bases and sizes are multiples of it.
//
// Schemes (GPT, PC, no map) derive from PartitionMap and from
// PartitionMapClass, the class object that answers the class-wide questions
// and makes maps of the scheme.
#pragma once

#include "JTApp/JTError.h"
#include "libpart/DiskCache.h"
#include "libpart/PartDisk.h"
#include "libpart/PartitionObj.h"

#include <QList>
#include <QMap>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <set>

class PartitionMap;
class PartOperation;
using PartitionMapPtr = std::shared_ptr<PartitionMap>;

// The error domain of map readers; the code is the reader's result.
inline const QString HVReadResultErrorDomain = QStringLiteral("HVReadResultErrorDomain");

// Results of readPartitionMapWithDiskCache.
enum : int {
    kReadOK = 0,
    kReadNotThisScheme = 1,
    kReadDeviceError = 2,
    kReadInterruptedMove = 3,
};

class PartitionMapClass : public JTClass {
  public:
    using JTClass::JTClass;

    // Class defaults that schemes override.
    virtual uint32_t order() const;
    virtual QString userVisibleName() const;
    virtual const PartitionClass &partitionClass() const;
    virtual bool invalidateWithDiskCacheDevice(DiskCache *cache, const PartDiskPtr &device) const;
    virtual bool canCreatePartitionWithProperty(HVKey) const { return false; }
    virtual bool isSupportedPartitionType(const QString &) const { return false; }
    // The type table's answer for this scheme.
    virtual bool isKnownType(const QString &type) const;
    virtual bool isDeviceSupported(const PartDiskPtr &device) const;
    virtual QString
    mapPartitionTypeForPartitionOfTypeInScheme(PartitionObj *partition, const QString &type,
                                               const PartitionMapClass *scheme) const;
    // A new, uninitialised map of this scheme's class.
    virtual PartitionMapPtr allocMap() const;
    // A new empty map of this scheme (initWithDevice), or null.
    PartitionMapPtr partitionMapWithDevice(const PartDiskPtr &device) const;

    // A map read from the cache, or null with an error of the read-result
    // domain.
    PartitionMapPtr partitionMapWithDiskCacheDeviceError(DiskCache *cache,
                                                         const PartDiskPtr &device,
                                                         JTError *error) const;
    QString displayNameForPartitionType(const QString &type) const;
    QString displayNameForPartitionTypeWithRawName(const QString &type, bool rawName) const;
};

// A partition key: what identifies a partition across re-reads of its map.
struct PartitionKey {
    uint64_t base = 0;
    uint64_t size = 0;
    PartDiskPtr device;
    bool operator==(const PartitionKey &other) const;
};
size_t qHash(const PartitionKey &key, size_t seed = 0);

class PartitionMap : public std::enable_shared_from_this<PartitionMap> {
  public:
    // The class object of the base map (abstract: it reads nothing).
    static const PartitionMapClass &classObject();

    explicit PartitionMap(const PartitionMapClass &mapClass) : class_(&mapClass) {}
    virtual ~PartitionMap();
    PartitionMap(const PartitionMap &) = delete;
    PartitionMap &operator=(const PartitionMap &) = delete;

    const PartitionMapClass &mapClass() const { return *class_; }
    // An empty map: one free zone over the whole device. False (with a log
    // line) for a nil device, a block size that is not a multiple of 512 or
    // a device smaller than one block.
    virtual bool initWithDevice(const PartDiskPtr &device);
    // A deep, mutable copy of the dynamic type.
    virtual PartitionMapPtr copy() const;
    size_t hash() const;
    bool isEqual(const PartitionMap &other) const;
    QString description() const;

    // Instance defaults that schemes override.
    virtual uint32_t blockSize() const { return 512; }
    virtual int readPartitionMapWithDiskCache(DiskCache *cache);
    virtual bool writePartitionMapWithDiskCache(DiskCache *cache);
    virtual bool isFull() const;
    virtual bool addPartitionWithProperties(const PartitionObjPtr &partition,
                                            const QVariantMap &properties);
    virtual QString defaultPartitionType() const;
    virtual bool recomputeSystemPartitions() { return true; }
    virtual bool expand() { return false; }
    virtual bool couldExpand() const { return false; }
    virtual bool canReorderPartition(int64_t) const { return false; }
    virtual bool canCreatePartitionOfSize(uint64_t) const { return false; }
    virtual bool supportsNames() const { return true; }
    virtual bool isRecognised() const { return true; }
    virtual uint64_t blocksToReserveAtEnd() const { return 0; }
    virtual uint64_t requiredSize() const { return uint64_t(partitions_.size()); }
    virtual uint64_t actualSize() const { return uint64_t(partitions_.size()); }
    virtual bool isSupportedPartitionType(const QString &type) const {
        return class_->isSupportedPartitionType(type);
    }
    virtual bool isKnownType(const QString &type) const { return class_->isKnownType(type); }

    // Queries.
    const PartDiskPtr &device() const { return device_; }
    const QList<PartitionObjPtr> &partitions() const { return partitions_; }
    const QList<DiskRegionPtr> &freeZones() const { return freeZones_; }
    const QList<DiskRegionPtr> &orderedZones();
    PartitionMap *originalPartitionMap() const { return original_; }
    void setOriginalPartitionMap(PartitionMap *map) { original_ = map; }
    int32_t repairState() const { return repairState_; }
    void setRepairStateTo(int32_t state) { repairState_ = state; }
    uint64_t usableStart() const { return usableStart_; }
    void setUsableStart(uint64_t block) { usableStart_ = block; }
    uint64_t usableEnd() const { return usableEnd_; }
    void setUsableEnd(uint64_t block) { usableEnd_ = block; }
    bool ignoreOverlappingZones() const { return ignoreOverlappingZones_; }
    void setIgnoreOverlappingZones(bool on) { ignoreOverlappingZones_ = on; }
    bool ignoreReservedSpaces() const { return ignoreReservedSpaces_; }
    void setIgnoreReservedSpaces(bool on) { ignoreReservedSpaces_ = on; }
    uint64_t temporarilyReservedSpace() const { return temporarilyReservedSpace_; }
    void setTemporarilyReservedSpace(uint64_t blocks) { temporarilyReservedSpace_ = blocks; }
    bool immutable() const { return immutable_; }
    void setImmutable(bool on) { immutable_ = on; }

    // Units.
    uint32_t realBlockSize() const;
    uint32_t blockScaleFactor() const;
    uint64_t realDiskBlocks() const;
    uint64_t diskBlocks() const { return realDiskBlocks() * blockScaleFactor(); }
    uint64_t usableSizeInBytes() const { return (usableEnd_ + 1 - usableStart_) * blockSize(); }
    // Down to a multiple of the real block size.
    uint64_t roundBaseInBytes(uint64_t bytes) const;
    uint64_t roundSizeInBytes(uint64_t bytes) const;

    // Partitions.
    PartitionObjPtr partitionByID(int64_t id) const;
    PartitionObjPtr partitionByIndex(uint64_t index) const;
    int64_t IDFromIndex(uint64_t index) const;
    uint64_t indexFromID(int64_t id) const;
    PartitionObjPtr partitionFromBSDName(const QString &name) const;
    PartitionObjPtr partitionAt(uint64_t block) const;
    uint64_t realPartitionCount() const;
    QMap<uint64_t, int64_t> partitionPositions() const;

    // Zones.
    DiskRegionPtr zoneStartingAt(uint64_t block);
    DiskRegionPtr zoneEndingAt(uint64_t block);
    DiskRegionPtr freeZoneStartingAt(uint64_t block);
    DiskRegionPtr freeZoneEndingAt(uint64_t block);
    DiskRegionPtr freeZoneAt(uint64_t block);
    DiskRegionPtr zoneAtOrAfter(uint64_t block);
    DiskRegionPtr zoneAtOrAfterZone(const DiskRegion &zone);
    qsizetype orderedIndexOfZoneNearest(uint64_t block);
    bool isVoid(const DiskRegion &region);
    DiskRegionPtr freeRegionAfter(const DiskRegion &region);

    // Free space.
    DiskRegionPtr bestFreeZoneForSize(uint64_t size) const;
    DiskRegionPtr firstFreeZone() const;
    DiskRegionPtr lastFreeZone() const;
    DiskRegionPtr largestFreeZone() const;
    uint64_t freeSpace() const;
    uint64_t freeSpaceBefore(uint64_t block);
    uint64_t freeSpaceAfter(uint64_t block);
    uint64_t movableOrFreeSpaceBefore(uint64_t block);
    uint64_t movableOrFreeSpaceAfter(uint64_t block);
    bool getBaseAndSizeOfSpaceAt(uint64_t *base, uint64_t *size, uint64_t block);
    bool getBaseAndSizeOfLargestFreeSpace(uint64_t *base, uint64_t *size) const;
    bool getBaseAndSizeOfFirstFreeSpace(uint64_t *base, uint64_t *size) const;
    bool getBaseAndSizeOfLastFreeSpace(uint64_t *base, uint64_t *size) const;
    bool getBaseOfBestFreeSpaceForSize(uint64_t *base, uint64_t size) const;

    // Types.
    QString displayNameForPartitionTypeWithRawName(const QString &type, bool rawName) const {
        return class_->displayNameForPartitionTypeWithRawName(type, rawName);
    }
    virtual QString mapPartitionType(const QString &) { return {}; }
    // Decides undecided boot states: one operation per decided partition.
    virtual QList<std::shared_ptr<PartOperation>> tieDownUnknowns() { return {}; }
    virtual void adjustBaseAndSizeForNewPartitionOfType(uint64_t *base, uint64_t *size,
                                                        const QString &type) const;
    QList<const PartitionMapClass *> convertSchemes() const;

    void updateFileSystemData();
    // Asserts the four list invariants.
    void checkInvariants();
    void stripPartitionsIgnoredWhenMoving();
    void removeAllFreeZones();
    // The partition list in the library's order (by base).
    void sortPartitions();

    // Zone bookkeeping.
    void addPartition(const PartitionObjPtr &partition);
    void insertPartitionAtIndex(const PartitionObjPtr &partition, qsizetype index);
    void replacePartitionWith(qsizetype index, const PartitionObjPtr &partition);
    void removeZone(const DiskRegionPtr &zone);
    void partitionDidChange(const PartitionObjPtr &partition);
    void addFreeZoneAtOfLength(uint64_t base, uint64_t length);
    void removeFreeZoneAtOfLength(uint64_t base, uint64_t length);
    void mergeFreeZones();
    void buildOrderedZones();
    void resetOrderedZones() { orderedZonesBuilt_ = false, orderedZones_.clear(); }

    // Feasibility.
    bool couldCreatePartitionOfTypeAtOfLength(const QString &type, uint64_t base, uint64_t length);
    bool couldDestroyPartitionWithID(int64_t id) const;
    bool couldResizePartitionWithIDNewLength(int64_t id, uint64_t length);
    bool couldMovePartitionWithIDTo(int64_t id, uint64_t base);

    // Editing (each answers false or null on an immutable map).
    virtual PartitionObjPtr createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        const QString &type, uint64_t base, uint64_t length, const QString &name, int64_t id,
        const QVariantMap &properties);
    virtual bool destroyPartitionWithID(int64_t id);
    virtual bool resizePartitionWithIDNewLength(int64_t id, uint64_t length);
    virtual bool movePartitionWithIDTo(int64_t id, uint64_t base);
    bool resizeAndMovePartitionWithIDNewLengthNewBase(int64_t id, uint64_t length, uint64_t base);
    // Partition identifiers to new bases; "IgnoreReservedSpaces" sets the flag.
    bool movePartitions(const QMap<int64_t, uint64_t> &moves, bool ignoreReservedSpaces = false);
    bool reserveSpaceForPartition(const PartitionObjPtr &partition) {
        return reserveSpaceForPartitionPreferredIndex(partition, -1);
    }
    bool reserveSpaceForPartitionPreferredIndex(const PartitionObjPtr &partition, qsizetype index);
    virtual bool reorderPartitionTo(qsizetype from, qsizetype to);
    bool setPropertyForPartitionToValueRequiresWriteError(qsizetype index, HVKey key,
                                                          const QVariant &value,
                                                          bool *requiresWrite, JTError *error);
    bool renamePartitionNewName(int64_t id, const QString &name);
    virtual bool changeTypeOfPartitionTargetType(int64_t id, const QString &type);

    // Identifiers.
    static int64_t nextPartitionID();
    static int64_t getAndIncrementNextPartitionID();
    static void usePartitionIDs(const std::set<int64_t> &ids);
    static std::set<int64_t> stopUsingPartitionIDs();
    PartitionKey keyFromBaseSize(uint64_t base, uint64_t size) const;
    int64_t partitionIDForKey(const PartitionKey &key);
    static void cachePartitionIDForKey(int64_t id, const PartitionKey &key);
    // Tests: sets the counter.
    static void setNextPartitionIDForTesting(int64_t id);

    // Group moves and repair: schemes answer; the base logs and refuses.
    virtual bool willStartGroupMoveOperation(void *operation);
    virtual bool updateCounterForGroupMoveOperation(void *operation);
    virtual bool finishedGroupMoveOperation(void *operation);

    // Tests: the lists themselves, to break an invariant on purpose.
    QList<DiskRegionPtr> &freeZonesForTesting() { return freeZones_; }
    QList<PartitionObjPtr> &partitionsForTesting() { return partitions_; }
    QList<DiskRegionPtr> &orderedZonesForTesting() { return orderedZones_; }

    // The deep copy of the other map into this new one; schemes add their
    // own values.
    virtual void initWithPartitionMap(const PartitionMap &other);

    // What the reader found wrong with the map on the disk (overlapping or
    // unplaceable entries, a damaged header or chain). A map with read
    // warnings is written only after the caller accepts the repair.
    const QStringList &readWarnings() const { return readWarnings_; }
    void addReadWarning(const QString &warning);
    void clearReadWarnings() { readWarnings_.clear(); }
    bool repairAccepted() const { return repairAccepted_; }
    void setRepairAccepted(bool on) { repairAccepted_ = on; }
    // False, with the reason logged, when the map must not be written:
    // unaccepted read warnings, or a device smaller than the map's.
    bool mayWriteTo(DiskCache *cache) const;

    // Scheme state an edit may change besides the zones.
    struct SchemeState {
        virtual ~SchemeState() = default;
    };

    // Takes the map's state when made; keep(false) puts all of it back, so
    // a refused edit leaves the map exactly as it was.
    class EditGuard {
      public:
        explicit EditGuard(PartitionMap &map);
        bool keep(bool ok);
        PartitionObjPtr keep(PartitionObjPtr partition) {
            return keep(bool(partition)) ? partition : nullptr;
        }

      private:
        struct Zone {
            DiskRegionPtr zone;
            uint64_t base, size;
            int64_t id;
        };
        PartitionMap &map_;
        QList<PartitionObjPtr> partitions_;
        QList<DiskRegionPtr> freeZones_;
        QList<Zone> zones_;
        bool ignoreReservedSpaces_;
        uint64_t usableStart_, usableEnd_;
        std::shared_ptr<SchemeState> scheme_;
    };

  protected:
    virtual std::shared_ptr<SchemeState> saveSchemeState() const { return nullptr; }
    virtual void restoreSchemeState(const SchemeState &) {}

    void logMissing(const char *method) const;
    void attach(const DiskRegionPtr &zone) { zone->setPartitionMap(this); }

  private:
    bool resizeInPlace(const PartitionObjPtr &partition, uint64_t length);
    bool movePartitionsInPlace(const QMap<int64_t, uint64_t> &moves, bool ignoreReservedSpaces);
    void insertOrdered(const DiskRegionPtr &zone);
    void removeOrdered(const DiskRegion *zone);
    qsizetype findOrdered(const DiskRegion *zone);
    void mustBeMutable() const;

    const PartitionMapClass *class_;
    PartDiskPtr device_;
    QList<PartitionObjPtr> partitions_;
    QList<DiskRegionPtr> freeZones_;
    QList<DiskRegionPtr> orderedZones_;
    bool orderedZonesBuilt_ = false;
    PartitionMap *original_ = nullptr;
    int32_t repairState_ = 0;
    uint64_t usableStart_ = 0;
    uint64_t usableEnd_ = 0;
    bool ignoreOverlappingZones_ = false;
    bool ignoreReservedSpaces_ = false;
    uint64_t temporarilyReservedSpace_ = 0;
    bool immutable_ = false;
    QStringList readWarnings_;
    bool repairAccepted_ = false;
};

// The zone order: base, then size, then a plain region before a partition,
// then partition identifier.
int PartitionMapZoneOrder(const DiskRegionPtr &a, const DiskRegionPtr &b, void *);
