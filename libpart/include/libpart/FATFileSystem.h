// Files inside a FAT volume by path, for the Windows boot fix-ups: the FAT
// member of the file-system registry.
#pragma once

#include "libpart/JTFile.h"
#include "libpart/JTFileSystem.h"

struct fat_file;
struct fat_volume;

class JTFATFileSystemClass : public JTFileSystemClass {
  public:
    JTFATFileSystemClass();
    // Options: 2 opens read-only.
    std::unique_ptr<JTFileSystem> fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                 uint32_t options) const override;
};
const JTFATFileSystemClass &fatFileSystemClass();

class JTFATFileSystem : public JTFileSystem {
  public:
    JTFATFileSystem(fat_volume *volume, bool readOnly);
    ~JTFATFileSystem() override;

    fat_volume *fatVolume() const { return volume_; }
    // Writes back what changed and closes the volume once.
    void closeFileSystem() override;
    QString partitionType() const override { return QStringLiteral("Windows_FAT_32"); }
    // The label in the system's code page, trailing blanks removed; a null
    // string when it cannot be converted.
    QString volumeName() const override;
    const SupportClass *supportClass() const override;

  protected:
    // Paths are upper-cased: short names are stored that way.
    std::unique_ptr<JTFile> fileAtPath(const QString &path, bool forWriting) override;

  private:
    fat_volume *volume_;
    bool readOnly_;
    // Files hold a weak copy: closing the volume frees its open files.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class JTFATFile : public JTFile {
  public:
    JTFATFile(fat_file *file, std::weak_ptr<bool> volumeAlive);
    ~JTFATFile() override;

    std::optional<QByteArray> readDataOfLengthAtOffset(uint64_t length, int64_t offset) override;
    bool writeDataAtOffset(const QByteArray &data, uint64_t offset) override;
    // Rewrites the file's folder entry and closes it once.
    void closeFile() override;
    int64_t size() override;

  private:
    fat_file *file_;
    std::weak_ptr<bool> volumeAlive_;
};
