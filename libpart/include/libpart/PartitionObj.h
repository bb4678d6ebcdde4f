// A partition: a zone of a map with a type name, names, an identifier,
// sizing limits, attributes and the property trees of the file system
// inside. Scheme partitions derive from it and override its defaults.
#pragma once

#include "InterfaceKit/JTUUID.h"
#include "libpart/DiskRegion.h"
#include "libpart/HVProperty.h"
#include "libpart/PartDisk.h"

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

class DiskCache;
class PartitionObj;
class PartitionSupport;
class SupportClass;
class JTError;
using PartitionObjPtr = std::shared_ptr<PartitionObj>;

// The class object of a partition kind: makes partitions of its kind.
class PartitionClass : public JTClass {
  public:
    using JTClass::JTClass;
    // partitionWithBase:size:type:name:partitionID: of this kind; null when
    // the kind refuses the type.
    virtual PartitionObjPtr partitionWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size,
                                                                     const QString &type,
                                                                     const QString &name,
                                                                     int64_t partitionID) const;
};

class PartitionObj : public DiskRegion {
  public:
    static constexpr uint32_t kNoMBRType = 0xFFFFFFFF;

    static const PartitionClass &classObject();
    const JTClass &regionClass() const override { return classObject(); }

    // The designated maker: null when validateType refuses the type; a null
    // type is an assertion.
    static PartitionObjPtr partitionWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size,
                                                                    const QString &type,
                                                                    const QString &name,
                                                                    int64_t partitionID);
    // Finishes a made partition as the designated initialiser does: false
    // when the type is refused. Subclass makers call it.
    bool initWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size, const QString &type,
                                             const QString &name, int64_t partitionID);

    DiskRegionPtr copy() const override;
    size_t hash() const override;
    bool isEqual(const DiskRegion &other) const override;
    QString description() const override;
    // By base, ascending.
    int compare(const PartitionObj &other) const;

    // Names.
    QString name() const;
    QString partitionName() const;
    QString storedPartitionName() const { return partitionName_; }
    QString filesystemName() const { return filesystemName_; }
    QString displayName() const;
    void setPartitionName(const QString &name) { partitionName_ = name; }
    void setName(const QString &name);
    void setFilesystemName(const QString &name);
    QString displayType() const;
    QString bsdName() const;

    const QString &type() const { return type_; }
    virtual void setType(const QString &type) { type_ = type; }
    int64_t partitionID() const { return partitionID_; }
    void setPartitionID(int64_t id) { partitionID_ = id; }
    bool isTemporary() const { return isTemporary_; }
    void setTemporary(bool temporary) { isTemporary_ = temporary; }
    uint32_t mbrType() const { return mbrType_; }
    virtual void setMBRType(uint32_t type) { mbrType_ = type; }
    bool knowsSizing() const { return knowsSizing_; }
    uint64_t realMinimumSize() const { return minimumSize_; }
    uint64_t realMaximumSize() const { return maximumSize_; }

    // Sizing limits in map blocks.
    uint64_t minimumSize() const;
    uint64_t maximumSize();
    void setMinimumSize(uint64_t size);
    void setMaximumSize(uint64_t size);
    bool couldResizeTo(uint64_t size);
    uint64_t roundSizeInBytes(uint64_t bytes) override;
    void setPartitionMap(PartitionMap *map) override;
    bool ignoreForMoving() const override;

    // Defaults that scheme partitions override.
    bool isFree() const override { return false; }
    virtual bool isSystem() const { return false; }
    virtual bool isReserved() const { return false; }
    virtual bool couldDestroy() const { return true; }
    virtual bool couldResize() const { return true; }
    bool couldMove() const override { return true; }
    virtual bool couldMoveTo(uint64_t) const { return couldMove(); }
    virtual bool couldRename() const { return true; }
    virtual bool couldChangeType() const { return true; }
    virtual bool couldSetPropertyToValue(HVKey, const QVariant &) const { return false; }
    virtual bool isEditableProperty(HVKey) const { return false; }
    virtual HVPropertyList properties() const { return {}; }
    virtual bool validateTypeError(const QString &, JTError *) const { return true; }
    virtual std::optional<JTUUID> uuid() const { return std::nullopt; }
    virtual uint64_t blocksToReserveAtEnd() const { return 0; }
    virtual uint64_t optionalBlocksToReserveAtEnd() const { return 0; }
    virtual bool allowHFSWrapper() const { return true; }
    virtual uint64_t costOfMovingWithFastMove(bool) const { return size(); }

    // Properties: searched by key identity.
    QVariant getProperty(HVKey key) const;
    QVariant getFilesystemProperty(HVKey key) const;
    bool setProperties(const QMap<HVKey, QVariant> &properties);
    // The base class refuses both with a warning naming the caller.
    virtual bool setPropertyValueRequiresWriteError(HVKey key, const QVariant &value,
                                                    bool *requiresWrite, JTError *error);
    virtual bool setFilesystemPropertyValue(HVKey key, const QVariant &value);
    bool couldSetFilesystemPropertyToValue(HVKey key, const QVariant &value);
    bool isEditableFilesystemProperty(HVKey key);

    const QVariantMap &attributes() const { return attributes_; }
    QVariant attributeValueForKey(const QString &key) const { return attributes_.value(key); }
    void setAttributeValueForKey(const QVariant &value, const QString &key);

    const HVPropertyList &filesystemProperties() const { return filesystemProperties_; }
    bool setFilesystemProperties(const HVPropertyList &properties);
    int32_t filesystemValidity() const { return filesystemValidity_; }
    void setFilesystemValidity(int32_t validity);

    // Support classes.
    virtual const SupportClass *supportClass();
    std::unique_ptr<PartitionSupport> supportObject();
    bool canCloneMetadataOnly();
    void updateFileSystemData();
    void resetFilesystemData();

    // The partition's device node and caches, through the controller.
    PartDiskPtr getDiskBeforeDate(const QDateTime &deadline);
    PartDiskPtr disk() { return getDiskBeforeDate(QDateTime()); }
    PartDiskPtr cachedDisk() const { return disk_; }
    std::shared_ptr<DiskCache> diskCacheWithOptions(const QVariantMap &options);

  protected:
    // Copies every value of the other partition (its region part too).
    void initFromPartition(const PartitionObj &other);

  private:
    void resetLimits();

    uint64_t minimumSize_ = 1;
    uint64_t maximumSize_ = UINT64_MAX;
    bool knowsSizing_ = false;
    QString type_;
    QString partitionName_;
    QString filesystemName_;
    int64_t partitionID_ = -1;
    bool isTemporary_ = false;
    QVariantMap attributes_;
    HVPropertyList filesystemProperties_;
    int32_t filesystemValidity_ = 0;
    uint32_t mbrType_ = kNoMBRType;
    PartDiskPtr disk_;
};

// What partitions ask of the partition-map controller. Until a controller is
// installed every answer is none.
class PartMapControllerServices {
  public:
    virtual ~PartMapControllerServices() = default;
    virtual PartDiskPtr getDiskForPartitionBeforeDate(PartitionObj &, const QDateTime &) {
        return nullptr;
    }
    virtual std::shared_ptr<DiskCache> diskCacheForDeviceOptions(const PartDiskPtr &,
                                                                 const QVariantMap &) {
        return nullptr;
    }

    // The installed controller (never null: a default answers none).
    static PartMapControllerServices &shared();
    static void setShared(PartMapControllerServices *services);
};

// The library's own texts in the user's language (the English text is the key).
QString PartLocalized(const QString &english);
