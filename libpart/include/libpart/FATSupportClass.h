// The support class of partitions that hold FAT12, FAT16 or FAT32 volumes:
// properties and size limits, resize with the partition, format, rename, the
// boot sector's hidden sectors kept in step with the map, the used clusters,
// and the process-wide code page of volume names.
#pragma once

#include "libpart/SupportClass.h"

struct fat_codepage;
struct fat_format_parameters;
class PartMapController;

// The partition attribute holding the volume's format parameters.
inline const QString kFATFormatParametersKey = QStringLiteral("fatFormatParameters");
// The opaque value's type description.
inline const QString kFATFormatParametersType =
    QStringLiteral("{fat_format_parameters=[12c]iIII[9c]QIIIIII}");
inline const QString FATErrorDomain = QStringLiteral("FATErrorDomain");

class FATPartitionSupportClass : public PartitionSupportClass {
  public:
    static const FATPartitionSupportClass &classObject();
    std::unique_ptr<PartitionSupport>
    makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const override;
    std::optional<uint64_t> roundSizeInBytesForPartition(uint64_t size,
                                                         PartitionObj *partition) const override;

    // The code page of the system encoding; the code-page folder is loaded
    // on first use. Raises "Failed to load code page" when none is found.
    static const fat_codepage *codepage();
    // The number the system encoding asks for (LC_CTYPE's language and
    // territory).
    static uint32_t codepageNumberForLocale(const QString &locale);
    static QString formattedParametersFromFormatParameters(const QVariantMap &parameters);
    static int maximumNameLength() { return 11; }
    static bool nameIsUppercaseOnly() { return true; }
    static uint32_t mbrType() { return 0x0C; }

  private:
    FATPartitionSupportClass();
};

// What the background count of free clusters is handed: the open volume
// (its holder's release closes it), its cache, and where to store the result.
struct FATMinimumJob {
    std::shared_ptr<class JTResourceHolder> volume;
    std::shared_ptr<DiskCache> cache;
    uint64_t blockSize = 512;
    std::shared_ptr<class JTDisk> device;
    int64_t partitionID = -1;
};

class FATPartitionSupport : public PartitionSupport,
                            public PartitionSupportFormatting,
                            public PartitionSupportRenaming,
                            public PartitionSupportResizing,
                            public PartitionSupportUsedBitmap {
  public:
    using PartitionSupport::PartitionSupport;

    const fat_codepage *codepage() const { return FATPartitionSupportClass::codepage(); }
    void updateFileSystemData() override;
    // The background count of a FAT32 volume's free clusters.
    static void computeMinimumInBackground(const FATMinimumJob &job);
    bool resizeVolumeToSize(uint64_t size, JTOperationContext &context,
                            PartOperationDelegate *delegate, uint32_t options,
                            JTError *error) override;
    // The 11-byte label of a name, blank-padded and zero-terminated.
    void convertVolumeName(const QString &name, char output[12]) const;
    void fixPartitionTypeForFATType(int type);
    bool formatVolumeWithParameters(const QVariantMap &parameters, JTOperationContext &context,
                                    PartOperationDelegate *delegate) override;
    uint64_t minimumSizeAfterFormatWithParameters(const QVariantMap *parameters) override;
    uint64_t maximumSizeAfterFormatWithParameters(const QVariantMap *parameters) override;
    std::shared_ptr<JTUsedBitmap> usedBitmapWithContext(JTOperationContext &context,
                                                        const QVariantMap &options) override;
    bool willWritePartitionTableWithDiskCache(const std::shared_ptr<DiskCache> &cache) override;
    bool setVolumeName(const QString &name, JTOperationContext &context) override;
    std::optional<HVPropertyList>
    filesystemPropertiesAfterFormatWithParameters(const QVariantMap &parameters) override;
    bool mightHaveWindows() override;
    bool finishCloningPartitionWithContext(JTOperationContext &context) override;
    bool getAllowedClusterSizes(uint32_t *list, uint32_t *count) override;
};
