// The support class of partitions that hold HFS+, HFSX or legacy HFS
// volumes, bare or inside an HFS wrapper: properties and size limits, the
// last used block found in the background, resize (keeping a wrapper's
// embedded volume in place when asked), move, format, rename, the used
// blocks for copying, and a new identity for a cloned volume.
#pragma once

#include "libpart/SupportClass.h"

#include "libhfs/hfs_volume_format.h"

#include <QByteArray>

class JTResourceHolder;
struct HFSVolume;

inline const QString HFSErrorDomain = QStringLiteral("HFSErrorDomain");
// The controller value of a partition's last used allocation block (a
// null marker while it is being found).
inline const QString kLastBlockKey = QStringLiteral("lastBlock");

// Keys of the format parameters of this class (besides the shared ones).
inline const QString kHFSFormatWrapped = QStringLiteral("Wrapped");
inline const QString kHFSFormatJournaled = QStringLiteral("Journaled");
inline const QString kHFSFormatCaseSensitive = QStringLiteral("Case Sensitive");
inline const QString kHFSFormatLegacy = QStringLiteral("Legacy HFS");
// A GPT partition (PartitionObjPtr) that will hold the journal.
inline const QString kHFSFormatJournalDevice = QStringLiteral("Journal Device");

// The library's format record with the storage of the text it points to.
struct HFSFormatRecord {
    hfs_plus_format_parameters parameters{};
    QByteArray name;
};

class HFSPartitionSupportClass : public PartitionSupportClass {
  public:
    static const HFSPartitionSupportClass &classObject();
    std::unique_ptr<PartitionSupport>
    makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const override;
    // Down to a whole allocation block: the volume's, or the library's
    // default for the size.
    std::optional<uint64_t> roundSizeInBytesForPartition(uint64_t size,
                                                         PartitionObj *partition) const override;

    static QString formattedParametersFromFormatParameters(const QVariantMap &parameters);
    // The library's record for the parameters; none when they do not convert
    // (a journal device that is not a GPT partition, or one without a UUID
    // in a committing pass). Unknown keys are logged and passed over.
    static std::optional<HFSFormatRecord> getParameters(const QVariantMap &parameters,
                                                        bool forCommit);
    // Whether the parameters convert and fit a partition of that size.
    static bool validateParameters(const QVariantMap &parameters, uint64_t partitionSize,
                                   uint32_t partitionBlockSize);
    // The warnings of formatting the partition with the parameters.
    static void addWarnings(QStringList &warnings, const PartitionObj &partition,
                            const QVariantMap &parameters);
    bool needs128MBAfterForInstaller() const override { return true; }
    // The error of a failed resize whose library code is `code`; `errors`
    // is the library's error text.
    static JTError resizeError(uint32_t code, const QString &errors);

  private:
    HFSPartitionSupportClass();
};

// What the background search for the last used block is handed: the open
// volume (its holder's release closes it), its cache, and where to store
// the result.
struct HFSLastBlockJob {
    std::shared_ptr<JTResourceHolder> volume;
    std::shared_ptr<DiskCache> cache;
    std::shared_ptr<class JTDisk> device;
    int64_t partitionID = -1;
};

class HFSPartitionSupport : public PartitionSupport,
                            public PartitionSupportFormatting,
                            public PartitionSupportRenaming,
                            public PartitionSupportResizing,
                            public PartitionSupportMoving,
                            public PartitionSupportUsedBitmap {
  public:
    using PartitionSupport::PartitionSupport;

    static void findLastBlockInBackground(const HFSLastBlockJob &job);
    void updateFileSystemData() override;
    bool setVolumeName(const QString &name, JTOperationContext &context) override;
    bool resizeVolumeToSize(uint64_t size, JTOperationContext &context,
                            PartOperationDelegate *delegate, uint32_t options,
                            JTError *error) override;
    bool moveVolumeAt(uint64_t offset, uint64_t size, uint64_t to,
                      JTOperationContext &context) override;
    // From the partition's place to `block` map blocks.
    bool moveVolumeTo(uint64_t block, JTOperationContext &context);
    bool formatVolumeWithParameters(const QVariantMap &parameters, JTOperationContext &context,
                                    PartOperationDelegate *delegate) override;
    uint64_t maximumSizeAfterFormatWithParameters(const QVariantMap *parameters) override;
    uint64_t minimumSizeAfterFormatWithParameters(const QVariantMap *parameters) override;
    std::optional<HVPropertyList>
    filesystemPropertiesAfterFormatWithParameters(const QVariantMap &parameters) override;
    bool getAllowedClusterSizes(uint32_t *list, uint32_t *count) override;
    // A wrapped volume's group recomputed for the partition's new size.
    bool updateSizesAfterResize();
    std::shared_ptr<JTUsedBitmap> usedBitmapWithContext(JTOperationContext &context,
                                                        const QVariantMap &options) override;
    // The warnings of shrinking to `size` map blocks; empty when none.
    QStringList warningsForResizeTo(uint64_t size);
    bool finishCloningPartitionWithContext(JTOperationContext &context) override;
    std::optional<bool> isEditableProperty(HVKey key) override;
    std::optional<bool> couldSetPropertyToValue(HVKey key, const QVariant &value) override;
    bool canCloneMetadataOnly() override { return true; }
};
