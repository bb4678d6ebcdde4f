// The GUID partition table scheme: the primary header and entry array after
// sector 0, the alternate pair at the end of the device, and sector 0 as a
// protective MBR or as a hybrid MBR listing up to three partitions for
// Windows. Entry slots stay where they are across edits unless a caller
// moves them. The structures are in part_format.h.
#pragma once

#include "libpart/PartitionMap.h"

#include <QByteArray>

#include <array>
#include <optional>

HV_DECLARE_KEY_TEXT(kGPTBootable, "GPT Bootable");
HV_DECLARE_KEY_TEXT(kGPTVisibleInWindows, "GPT Visible In Windows");
HV_DECLARE_KEY_TEXT(kGPTMBRPartitionType, "GPT MBR Partition Type");
HV_DECLARE_KEY_TEXT(kGPTGUID, "GPT GUID");
HV_DECLARE_KEY_TEXT(kGPTAttributes, "GPT Attributes");
HV_DECLARE_KEY_TEXT(kGPTReserveSpaceBefore, "GPT Reserve Space Before");

inline const QString GPTErrorDomain = QStringLiteral("GPTErrorDomain");

class GPTPartitionObj : public PartitionObj {
  public:
    static const PartitionClass &classObject();
    const JTClass &regionClass() const override { return classObject(); }
    // From one 128-byte entry; mapIndex 0xFFFFFFFF for none.
    static std::shared_ptr<GPTPartitionObj> partitionWithEntry(const uint8_t *entry, uint32_t scale,
                                                               int64_t id, uint64_t mapIndex);
    DiskRegionPtr copy() const override;
    // The GUID an entry of the type carries: the type table's, or the type
    // itself when it is a GUID string.
    static std::optional<JTUUID> typeGUID(const QString &type);
    // Fills the 128 entry bytes (the unique GUID is already there).
    void writeToEntry(uint8_t *entry);

    void setType(const QString &type) override;
    bool validateTypeError(const QString &type, JTError *error) const override;
    std::optional<JTUUID> uuid() const override { return uuid_; }
    void setUUID(const JTUUID &uuid);
    void setPartitionMap(PartitionMap *map) override;

    const QByteArray &partitionAttributes() const { return attributes_; }
    void setPartitionAttributes(const QByteArray &bytes) { attributes_ = bytes; }
    bool hasMapIndex() const { return mapIndexSet_; }
    uint64_t mapIndex() const { return mapIndex_; }
    void setMapIndex(uint64_t index) { mapIndex_ = index, mapIndexSet_ = true; }
    bool isReserved() const override { return isReserved_; }
    void setIsReserved(bool on) { isReserved_ = on; }
    // -1 unless the partition's support class keeps the installer's room.
    int32_t bootState() const;
    void setBootState(int32_t state) { bootState_ = state; }
    bool visibleInWindows() const { return visibleInWindows_; }
    void setVisibleInWindows(bool on) { visibleInWindows_ = on; }
    bool isActive() const { return isActive_; }
    void setIsActive(bool on) { isActive_ = on; }
    int32_t reserveSpaceBefore() const { return reserveSpaceBefore_; }
    void setReserveSpaceBefore(int32_t state) { reserveSpaceBefore_ = state; }
    bool isXpPartition() const { return isXpPartition_; }
    void setIsXpPartition(bool on) { isXpPartition_ = on; }

    bool isSystem() const override;
    bool couldRename() const override { return !isTemporary() && !isReserved_; }
    bool couldDestroy() const override { return !isTemporary() && !isReserved_; }
    bool couldUserMove() const override { return !isTemporary() && !isReserved_; }
    bool couldMove() const override { return !isTemporary(); }
    bool couldResize() const override;
    uint64_t blocksToReserveAtEnd() const override;
    uint64_t optionalBlocksToReserveAtEnd() const override;
    uint64_t costOfMovingWithFastMove(bool fastMove) const override;
    // Whether the support class for the partition's type asks for the
    // installer's 128 MiB (basic-data partitions never do, so no volume is
    // probed to answer).
    bool needs128MBAfterForInstaller() const;
    HVPropertyList properties() const override;
    // "GPT Bootable" (no value while undecided), or none for a volume that
    // needs no installer room.
    HVPropertyPtr bootableProperty() const;
    bool isEditableProperty(HVKey key) const override;
    bool couldSetPropertyToValue(HVKey key, const QVariant &value) const override;
    bool setPropertyValueRequiresWriteError(HVKey key, const QVariant &value, bool *requiresWrite,
                                            JTError *error) override;

  private:
    bool mapIndexSet_ = false;
    uint64_t mapIndex_ = 0;
    QByteArray attributes_ = QByteArray(8, '\0');
    bool isReserved_ = false;
    int32_t bootState_ = 0;
    bool visibleInWindows_ = false;
    bool isActive_ = false;
    std::optional<JTUUID> uuid_;
    int32_t reserveSpaceBefore_ = 0;
    bool isXpPartition_ = false;
};

class GPTPartitionMap : public PartitionMap {
  public:
    static const PartitionMapClass &classObject();
    // The type mapped into this scheme (the 25 FAT/NTFS types become
    // "MS_Data_Partition").
    static QString mapTypeIntoGPT(const QString &type, const PartitionMapClass *scheme);

    using PartitionMap::PartitionMap;
    bool initWithDevice(const PartDiskPtr &device) override {
        return initWithRequiredSize(device, 0);
    }
    bool initWithRequiredSize(const PartDiskPtr &device, uint32_t requiredSize);
    void initWithPartitionMap(const PartitionMap &other) override;

    // 0 a valid header, 1 invalid, 2 unreadable, 3 a move-in-progress header;
    // on 0 and 3 the header and array bytes are stored.
    int readPartitionTableAtRealBlock(uint64_t block, DiskCache *cache, QByteArray *header,
                                      QByteArray *array);
    int readPartitionMapWithDiskCache(DiskCache *cache) override;
    // Marks the partitions that a Windows boot menu on the disk names (its
    // "/BOOT.INI" read, never written), so the hybrid MBR lists them last.
    void markXpPartitions(DiskCache *cache);
    bool writePartitionMapWithDiskCache(DiskCache *cache) override;
    bool recomputeSystemPartitions() override;
    bool addPartitionWithProperties(const PartitionObjPtr &partition,
                                    const QVariantMap &properties) override;
    PartitionObjPtr createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        const QString &type, uint64_t base, uint64_t length, const QString &name, int64_t id,
        const QVariantMap &properties) override;
    bool resizePartitionWithIDNewLength(int64_t id, uint64_t length) override;
    bool movePartitionWithIDTo(int64_t id, uint64_t base) override;
    bool changeTypeOfPartitionTargetType(int64_t id, const QString &type) override;
    void adjustBaseAndSizeForNewPartitionOfType(uint64_t *base, uint64_t *size,
                                                const QString &type) const override;
    bool canCreatePartitionOfSize(uint64_t size) const override;
    bool canReorderPartition(int64_t id) const override;
    bool reorderPartitionTo(qsizetype from, qsizetype to) override;
    bool isFull() const override { return realPartitionCount() >= numEntries_; }
    bool couldExpand() const override;
    bool expand() override;
    uint64_t actualSize() const override { return numEntries_; }
    uint64_t blocksToReserveAtEnd() const override { return 262144; }
    QString defaultPartitionType() const override { return QStringLiteral("Apple_HFS"); }
    QList<std::shared_ptr<PartOperation>> tieDownUnknowns() override;

    uint32_t numEntries() const { return numEntries_; }
    uint32_t entrySize() const { return entrySize_; }
    uint64_t primaryHeaderArrayStart() const { return primaryHeaderArrayStart_; }
    uint64_t altHeaderArrayStart() const { return altHeaderArrayStart_; }
    uint64_t defaultAltHeaderArrayStart() const;
    const QByteArray &partitionData() const { return partitionData_; }
    int32_t status() const { return status_; }
    bool hasMBRBootCode() const { return hasMBRBootCode_; }
    void setHasMBRBootCode(bool on) { hasMBRBootCode_ = on; }
    uint32_t diskSignature() const { return diskSignature_; }
    std::array<int64_t, 4> getMbrPartitions() const { return mbrPartitions_; }
    bool badMBR() const { return badMBR_; }
    bool disableAutomaticReorder() const { return disableAutomaticReorder_; }
    const QMap<int64_t, uint64_t> &repairMoves() const { return repairMoves_; }
    uint64_t repairCounter() const { return repairCounter_; }
    const QMap<uint64_t, int64_t> &originalPartitionPositions() const { return originalPositions_; }
    void saveOriginalPartitionPositions() { originalPositions_ = partitionPositions(); }
    // Entries the reader could not place; a map that lost any is never written.
    uint32_t droppedEntries() const { return droppedEntries_; }

  protected:
    std::shared_ptr<SchemeState> saveSchemeState() const override;
    void restoreSchemeState(const SchemeState &state) override;

  private:
    uint64_t arrayBlocks() const;
    bool assignSlots();
    // Every partition fits an entry of the array, before a byte is written.
    bool entriesHoldEveryPartition() const;
    // The map read back from the cache lists what this map meant to write.
    bool readBackMatches(DiskCache *cache, bool withAlternate);
    bool writeMBR(DiskCache *cache, int visible);

    uint32_t numEntries_ = 0;
    uint32_t entrySize_ = 128;
    uint64_t primaryHeaderArrayStart_ = 2;
    uint64_t altHeaderArrayStart_ = 0;
    QByteArray headerData_;
    QByteArray partitionData_;
    int32_t status_ = 0;
    bool hasMBRBootCode_ = false;
    uint32_t diskSignature_ = 0;
    QMap<uint64_t, int64_t> originalPositions_;
    std::array<int64_t, 4> mbrPartitions_{-1, -1, -1, -1};
    std::array<int64_t, 4> origMbrPartitions_{-1, -1, -1, -1};
    QMap<int64_t, uint64_t> repairMoves_;
    uint64_t repairCounter_ = 0;
    bool badMBR_ = false;
    bool disableAutomaticReorder_ = false;
    uint32_t droppedEntries_ = 0;
};
