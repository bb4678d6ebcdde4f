// The support class of partitions that hold NTFS volumes: properties and
// size limits once a background check has judged the volume, resize with the
// partition, format, rename, the boot sector kept in step with the map, and
// the used clusters.
#pragma once

#include "libpart/SupportClass.h"

class JTResourceHolder;

inline const QString NTFSErrorDomain = QStringLiteral("NTFSErrorDomain");
// The consistency of a partition's volume, kept by the map controller per
// partition and device.
inline const QString kConsistencyKey = QStringLiteral("kConsistencyKey");
inline const QString kNumUsedClustersKey = QStringLiteral("kNumUsedClusters");

class NTFSPartitionSupportClass : public PartitionSupportClass {
  public:
    static const NTFSPartitionSupportClass &classObject();
    std::unique_ptr<PartitionSupport>
    makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const override;
    std::optional<uint64_t> roundSizeInBytesForPartition(uint64_t size,
                                                         PartitionObj *partition) const override;

    static QString formattedParametersFromFormatParameters(const QVariantMap &parameters);
    static int maximumNameLength() { return 32; }
    static bool nameIsUppercaseOnly() { return false; }

  private:
    NTFSPartitionSupportClass();
};

// What the background check is handed: the open volume (its holder's release
// frees it), its cache, and where to store the result.
struct NTFSCheckJob {
    std::shared_ptr<JTResourceHolder> volume;
    std::shared_ptr<DiskCache> cache;
    std::shared_ptr<class JTDisk> device;
    int64_t partitionID = -1;
    QString partitionName;
};

class NTFSPartitionSupport : public PartitionSupport,
                             public PartitionSupportFormatting,
                             public PartitionSupportRenaming,
                             public PartitionSupportResizing,
                             public PartitionSupportUsedBitmap {
  public:
    using PartitionSupport::PartitionSupport;

    static void checkConsistencyInBackground(const NTFSCheckJob &job);
    void updateFileSystemData() override;
    bool resizeVolumeToSize(uint64_t size, JTOperationContext &context,
                            PartOperationDelegate *delegate, uint32_t options,
                            JTError *error) override;
    std::shared_ptr<JTUsedBitmap> usedBitmapWithContext(JTOperationContext &context,
                                                        const QVariantMap &options) override;
    bool willWritePartitionTableWithDiskCache(const std::shared_ptr<DiskCache> &cache) override;
    bool setVolumeName(const QString &name, JTOperationContext &context) override;
    bool formatVolumeWithParameters(const QVariantMap &parameters, JTOperationContext &context,
                                    PartOperationDelegate *delegate) override;
    uint64_t minimumSizeAfterFormatWithParameters(const QVariantMap *parameters) override;
    uint64_t maximumSizeAfterFormatWithParameters(const QVariantMap *parameters) override;
    std::optional<HVPropertyList>
    filesystemPropertiesAfterFormatWithParameters(const QVariantMap &parameters) override;
    bool getAllowedClusterSizes(uint32_t *list, uint32_t *count) override;
    bool mightHaveWindows() override { return true; }
    bool finishCloningPartitionWithContext(JTOperationContext &context) override;
};
