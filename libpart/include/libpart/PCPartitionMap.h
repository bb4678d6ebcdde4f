// The PC (MBR) scheme: four entries in sector 0 and a chain of extended boot
// records for the partitions past the third. The boot records are temporary
// partitions of the map: the MBR at block 0 and each EBR one real block
// before the logical partition it describes. The sector layout is in
// part_format.h.
#pragma once

#include "libpart/PartitionMap.h"
#include "libpart/chs.h"

#include <array>
#include <set>

class PCPartitionObj : public PartitionObj {
  public:
    static const PartitionClass &classObject();
    const JTClass &regionClass() const override { return classObject(); }
    DiskRegionPtr copy() const override;

    bool isSystem() const override;
    bool isActive() const { return isActive_; }
    void setActive(bool on) { isActive_ = on; }
    bool isBootRecord() const { return isBootRecord_; }
    void setIsBootRecord(bool on) { isBootRecord_ = on; }
    // The identifiers of the partitions a boot record's four entries describe.
    std::array<int64_t, 4> &bootRecordPartitionIDs() { return bootRecordIDs_; }
    const std::array<int64_t, 4> &bootRecordPartitionIDs() const { return bootRecordIDs_; }
    const chs_address &startCHS() const { return startCHS_; }
    void setStartCHS(const chs_address &a) { startCHS_ = a; }
    const chs_address &endCHS() const { return endCHS_; }
    void setEndCHS(const chs_address &a) { endCHS_ = a; }
    void setMBRType(uint32_t code) override;
    bool visibleInWindows() const { return true; }

    bool ignoreForMoving() const override;
    bool couldUserMove() const override { return !isBootRecord_; }
    bool couldDestroy() const override { return !isBootRecord_; }
    bool couldResize() const override { return !isBootRecord_; }
    bool couldMove() const override { return !isBootRecord_; }
    bool couldRename() const override;
    HVPropertyList properties() const override;
    bool isEditableProperty(HVKey key) const override;
    bool couldSetPropertyToValue(HVKey key, const QVariant &) const override;
    bool setPropertyValueRequiresWriteError(HVKey key, const QVariant &value, bool *requiresWrite,
                                            JTError *error) override;

  private:
    bool isActive_ = false;
    bool isBootRecord_ = false;
    chs_address startCHS_;
    chs_address endCHS_;
    std::array<int64_t, 4> bootRecordIDs_{-1, -1, -1, -1};
};

HV_DECLARE_KEY(kPCPmapPropActive);
HV_DECLARE_KEY(kPCPmapPropStartCHS);
HV_DECLARE_KEY(kPCPmapPropEndCHS);

class PCPartitionMap : public PartitionMap {
  public:
    static const PartitionMapClass &classObject();

    using PartitionMap::PartitionMap;
    bool initWithDevice(const PartDiskPtr &device) override;
    void initWithPartitionMap(const PartitionMap &other) override;

    int readPartitionMapWithDiskCache(DiskCache *cache) override;
    bool writePartitionMapWithDiskCache(DiskCache *cache) override;
    bool recomputeSystemPartitions() override;
    bool addPartitionWithProperties(const PartitionObjPtr &partition,
                                    const QVariantMap &properties) override;
    void adjustBaseAndSizeForNewPartitionOfType(uint64_t *base, uint64_t *size,
                                                const QString &type) const override;
    bool canCreatePartitionOfSize(uint64_t size) const override;
    bool isFull() const override { return false; }
    bool supportsNames() const override { return false; }
    QString defaultPartitionType() const override { return QStringLiteral("Windows_FAT_32"); }
    bool willStartGroupMoveOperation(void *) override { return true; }
    bool updateCounterForGroupMoveOperation(void *) override { return true; }
    bool finishedGroupMoveOperation(void *) override { return true; }

    uint64_t dataPartitionCount() const;
    uint32_t diskSignature() const { return diskSignature_; }
    std::array<int64_t, 4> getMbrPartitions() const;
    bool hasMBRBootCode() const { return hasMBRBootCode_; }
    void setHasMBRBootCode(bool on) { hasMBRBootCode_ = on; }
    bool isNew() const { return isNew_; }
    const QMap<uint64_t, int64_t> &originalPartitionPositions() const { return originalPositions_; }
    void saveOriginalPartitionPositions() { originalPositions_ = partitionPositions(); }
    // Entries the reader could not place; a map that lost any is never written.
    uint32_t droppedEntries() const { return droppedEntries_; }

    // Sector 0's first 440 bytes are our boot program.
    static bool hasBootCode(DiskCache *cache);
    // Installs our boot program, drawing a disk signature when there is none.
    static bool writeBootCode(DiskCache *cache);
    // Our boot program as installed in a new map's sector 0 (empty when the
    // resource is missing).
    static const QByteArray &bootProgram();

  private:
    PCPartitionObj *mbrObject() const;
    std::shared_ptr<PCPartitionObj> newBootRecord(uint64_t base, const QString &type,
                                                  const QString &name);
    bool addPartitionsFromTable(const uint8_t *table, uint64_t offset, const chs_address &chsOffset,
                                uint64_t base, const chs_address &chsBase, DiskCache *cache,
                                PCPartitionObj *owner);
    bool readPartitionTableAt(uint64_t position, const chs_address &chsOffset, uint64_t base,
                              const chs_address &chsBase, DiskCache *cache, PCPartitionObj *owner);
    // Fills and writes the table of the boot record and, first, the tables
    // below it; without a cache only checks them. `reached` collects every
    // partition and boot record listed.
    bool writeTable(PCPartitionObj &record, uint8_t *buffer, uint64_t base, DiskCache *cache,
                    uint64_t *end, std::set<int64_t> *reached);
    bool chainHoldsEveryPartition();
    // The map read back from the cache lists what this map meant to write.
    bool readBackMatches(DiskCache *cache);
    void fillInPartRec(uint8_t *sector, unsigned index, PCPartitionObj &p, uint64_t end,
                       uint64_t offset, uint64_t base) const;
    void resetToEmpty();

    bool isNew_ = true;
    chs_address ourGeometry_;
    uint32_t diskSignature_ = 0;
    std::array<int64_t, 4> oldMBRPartitions_{-1, -1, -1, -1};
    QMap<uint64_t, int64_t> originalPositions_;
    bool hasMBRBootCode_ = false;
    uint32_t droppedEntries_ = 0;
    // Tables read so far in this read: a chain that points back is a loop.
    std::set<uint64_t> tablesRead_;
};
