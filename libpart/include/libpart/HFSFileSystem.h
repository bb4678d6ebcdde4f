// An HFS+ volume found on a disk without a map: named and typed, with no
// file access (the boot fix-ups look only into FAT and NTFS volumes).
#pragma once

#include "libpart/JTFileSystem.h"

class JTHFSFileSystemClass : public JTFileSystemClass {
  public:
    JTHFSFileSystemClass();
    // Always opens read-only: the probe only names the volume.
    std::unique_ptr<JTFileSystem> fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                 uint32_t options) const override;
};
const JTHFSFileSystemClass &hfsFileSystemClass();

class JTHFSFileSystem : public JTFileSystem {
  public:
    JTHFSFileSystem(QString type, QString name) : type_(std::move(type)), name_(std::move(name)) {}
    ~JTHFSFileSystem() override = default;

    // Nothing stays open: the volume was read and closed by the probe.
    void closeFileSystem() override {}
    // "Apple_HFS", or "Apple_HFSX" for a case-sensitive volume.
    QString partitionType() const override { return type_; }
    QString volumeName() const override { return name_; }
    const SupportClass *supportClass() const override;

  private:
    QString type_, name_;
};
