// Files inside an NTFS volume by path, for the Windows boot fix-ups: the NTFS
// member of the file-system registry.
#pragma once

#include "libpart/JTFile.h"
#include "libpart/JTFileSystem.h"

struct ntfs_stream;
struct ntfs_volume;

class JTNTFSFileSystemClass : public JTFileSystemClass {
  public:
    JTNTFSFileSystemClass();
    // Options: 2 opens read-only, 1 accepts a volume marked dirty.
    std::unique_ptr<JTFileSystem> fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                 uint32_t options) const override;
};
const JTNTFSFileSystemClass &ntfsFileSystemClass();

class JTNTFSFileSystem : public JTFileSystem {
  public:
    JTNTFSFileSystem(ntfs_volume *volume, bool readOnly);
    ~JTNTFSFileSystem() override;

    ntfs_volume *ntfsVolume() const { return volume_; }
    // Flushes and closes the volume once.
    void closeFileSystem() override;
    QString partitionType() const override { return QStringLiteral("Windows_NTFS"); }
    // The label, or a null string when it cannot be read.
    QString volumeName() const override;
    const SupportClass *supportClass() const override;

  protected:
    // Path components are upper-cased and looked up from the root folder;
    // the file's unnamed data stream is opened.
    std::unique_ptr<JTFile> fileAtPath(const QString &path, bool forWriting) override;

  private:
    ntfs_volume *volume_;
    // The library does not refuse writes on a volume opened for reading, so
    // the files of such a volume refuse them here.
    bool readOnly_;
    // Files hold a weak copy: once the volume is closed, its streams are gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class JTNTFSFile : public JTFile {
  public:
    JTNTFSFile(ntfs_stream *stream, std::weak_ptr<bool> volumeAlive, bool readOnly);
    ~JTNTFSFile() override;

    std::optional<QByteArray> readDataOfLengthAtOffset(uint64_t length, int64_t offset) override;
    // Writes inside the file's size only: a write that would grow the file
    // is refused before any byte is written.
    bool writeDataAtOffset(const QByteArray &data, uint64_t offset) override;
    void closeFile() override;
    int64_t size() override;

  private:
    ntfs_stream *stream_;
    std::weak_ptr<bool> volumeAlive_;
    bool readOnly_;
};
