// The class objects of partition support classes and the base of their
// support objects: what the library asks of the file system inside a
// partition. The concrete classes (HFS+, FAT, NTFS) fill these in; the
// capabilities a support object may have are interfaces that a caller tests
// (dynamic_cast) before it uses them.
#pragma once

#include "JTApp/JTError.h"
#include "libpart/HVProperty.h"
#include "libpart/PartClass.h"

#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

class DiskCache;
struct JTDiskCacheOptions;
class JTOperationContext;
class PartMapController;
class JTUsedBitmap;
class PartitionObj;
class PartitionSupport;
class PartitionTypeMap;
class PartOperationController;
class PartOperationDelegate;

// The partition attribute and controller key of a partition's decided
// support class (its class name).
inline const QString kSupportClassKey = QStringLiteral("kSupportClass");
// Error domain of the support objects' failures.
inline const QString PartitionSupportErrorDomain = QStringLiteral("PartitionSupportErrorDomain");

// Keys of the file-system properties the support objects share.
HV_DECLARE_KEY(kPropFSType);
HV_DECLARE_KEY(kPropClusterSize);
HV_DECLARE_KEY(kPropNumClusters);
HV_DECLARE_KEY(kPropFreeCount);

// The installed map controller the support objects read through, or null.
PartMapController *PartSupportController();

// Keys of format parameters.
inline const QString kFormatFilesystemSupportClass =
    QStringLiteral("kFormatFilesystemSupportClass");
inline const QString kFormatVolumeName = QStringLiteral("kFormatVolumeName");
inline const QString kFormatClusterSize = QStringLiteral("kFormatClusterSize");
inline const QString kFormatOperationController = QStringLiteral("kFormatOperationController");

class SupportClass : public JTClass {
  public:
    using JTClass::JTClass;

    // Optional class questions: none means "does not answer it".
    virtual std::optional<QString> displayName() const { return std::nullopt; }
    virtual std::optional<QStringList> supportedDisplayTypes() const { return std::nullopt; }
    // roundSizeInBytes:forPartition: (the partition may be null).
    virtual std::optional<uint64_t> roundSizeInBytesForPartition(uint64_t, PartitionObj *) const {
        return std::nullopt;
    }

    // The class that really serves the partition (a class may hand it on).
    virtual const SupportClass *supportClassForPartition(PartitionObj &) const { return this; }
    // Whether a GPT partition of this class keeps 128 MiB free after it for
    // an installer (the "Bootable" property).
    virtual bool needs128MBAfterForInstaller() const { return false; }
    // A new support object of this class bound to the partition.
    virtual std::unique_ptr<PartitionSupport>
    makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const;

    // YES when a support object for the partition both formats and has a
    // format UI, and the partition's size lies within the format bounds
    // (both included).
    virtual bool canFormatPartition(PartitionObj &partition) const;
};

// The base class object "PartitionSupportClass": asked itself, it hands each
// question to the partition's own support class.
class PartitionSupportClass : public SupportClass {
  public:
    static const PartitionSupportClass &classObject();
    const SupportClass *supportClassForPartition(PartitionObj &partition) const override;
    std::unique_ptr<PartitionSupport>
    makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const override;
    bool canFormatPartition(PartitionObj &partition) const override;

    // Runs the partition's format UI when its support object has one.
    static void runFormatUIForControllerPartition(PartOperationController &controller,
                                                  PartitionObj &partition);

  protected:
    PartitionSupportClass(const QString &name, const JTClass *superclass)
        : SupportClass(name, superclass) {}

  private:
    PartitionSupportClass();
};

// "MSDataPartitionSupportClass": basic-data partitions, which hold FAT or
// NTFS. The class is decided once per partition and device: FAT is tried
// before NTFS, and a partition with neither keeps this class, whose support
// objects have no capability.
class MSDataPartitionSupportClass : public PartitionSupportClass {
  public:
    static const MSDataPartitionSupportClass &classObject();
    const SupportClass *supportClassForPartition(PartitionObj &partition) const override;

  private:
    MSDataPartitionSupportClass();
};

// Tells the partition's support object that the map is about to be written,
// with a cache over the partition taken from the map's cache.
void PartSupportWillWritePartitionTable(PartitionObj &partition, DiskCache *mapCache);

// The hidden-sector count of a volume whose partition starts at `base`
// 512-byte blocks, in the volume's own sectors; none when it does not fit
// the 32-bit field.
std::optional<uint32_t> PartHiddenSectorsForBase(uint64_t base, uint32_t sectorSize);

// The options of a writable, exclusively locked partition cache.
JTDiskCacheOptions PartWritableExclusiveCacheOptions();
// The format parameters as text: the volume name, the cluster size (when
// `withClusterSize`), any other key as an unknown parameter; the support
// class left out.
QString PartFormattedFormatParameters(const QVariantMap &parameters, bool withClusterSize);

// Registers the support classes of the partition types on the table.
void registerPartitionSupportClasses(PartitionTypeMap &table);

// A support object: one partition's file system as its support class sees it.
class PartitionSupport {
  public:
    explicit PartitionSupport(std::shared_ptr<PartitionObj> partition)
        : partition_(std::move(partition)) {}
    virtual ~PartitionSupport() = default;

    PartitionObj &partition() const { return *partition_; }
    const std::shared_ptr<PartitionObj> &partitionPtr() const { return partition_; }
    // Reads the file system into the partition's properties and limits.
    virtual void updateFileSystemData() {}
    virtual bool mightHaveWindows() { return false; }
    virtual bool finishCloningPartitionWithContext(JTOperationContext &) { return true; }
    virtual bool canCloneMetadataOnly() { return false; }
    // Optional questions: none means "does not answer it".
    virtual std::optional<bool> couldSetPropertyToValue(HVKey, const QVariant &) {
        return std::nullopt;
    }
    virtual std::optional<bool> isEditableProperty(HVKey) { return std::nullopt; }
    // Told before the map is written, with a cache over the partition; false
    // when it does not answer it.
    virtual bool willWritePartitionTableWithDiskCache(const std::shared_ptr<DiskCache> &) {
        return false;
    }

  private:
    std::shared_ptr<PartitionObj> partition_;
};

// ---- Capabilities ----

class PartitionSupportFormatUI {
  public:
    virtual ~PartitionSupportFormatUI() = default;
    virtual void runFormatUIForController(PartOperationController &controller) = 0;
};

class PartitionSupportFormatting {
  public:
    virtual ~PartitionSupportFormatting() = default;
    virtual bool formatVolumeWithParameters(const QVariantMap &parameters,
                                            JTOperationContext &context,
                                            PartOperationDelegate *delegate) = 0;
    // Null parameters: the defaults. Sizes are in map blocks.
    virtual std::optional<HVPropertyList>
    filesystemPropertiesAfterFormatWithParameters(const QVariantMap &parameters) = 0;
    virtual uint64_t maximumSizeAfterFormatWithParameters(const QVariantMap *parameters) = 0;
    virtual uint64_t minimumSizeAfterFormatWithParameters(const QVariantMap *parameters) = 0;
    // `count` holds the list's capacity on entry and the number on return.
    virtual bool getAllowedClusterSizes(uint32_t *list, uint32_t *count) = 0;
};

class PartitionSupportRenaming {
  public:
    virtual ~PartitionSupportRenaming() = default;
    virtual bool setVolumeName(const QString &name, JTOperationContext &context) = 0;
};

class PartitionSupportResizing {
  public:
    virtual ~PartitionSupportResizing() = default;
    // The new size in map blocks. Option bits: 0 keep a wrapper, 1 skip the
    // validity check, 2 work inside the partition's own cache.
    virtual bool resizeVolumeToSize(uint64_t size, JTOperationContext &context,
                                    PartOperationDelegate *delegate, uint32_t options,
                                    JTError *error) = 0;
};

class PartitionSupportMoving {
  public:
    virtual ~PartitionSupportMoving() = default;
    // Byte offsets and size.
    virtual bool moveVolumeAt(uint64_t offset, uint64_t size, uint64_t to,
                              JTOperationContext &context) = 0;
};

class PartitionSupportUsedBitmap {
  public:
    virtual ~PartitionSupportUsedBitmap() = default;
    virtual std::shared_ptr<JTUsedBitmap> usedBitmapWithContext(JTOperationContext &context,
                                                                const QVariantMap &options) = 0;
};
