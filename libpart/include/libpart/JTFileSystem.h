// A volume opened on a disk cache, found through a registry of file-system
// classes: how the library names and types a disk that has no partition map.
#pragma once

#include "libpart/JTFile.h"
#include "libpart/PartClass.h"

#include <QString>

#include <memory>

class DiskCache;
class JTFileSystem;
class SupportClass;

// Options of a probe: 2 asks for a read-only volume.
inline constexpr uint32_t kJTFileSystemReadOnly = 2;

// The class object of a file-system kind: probes a cache for its volumes.
class JTFileSystemClass : public JTClass {
  public:
    using JTClass::JTClass;
    virtual std::unique_ptr<JTFileSystem>
    fileSystemWithDiskCacheOptions(DiskCache &cache, uint32_t options) const = 0;
    // Adds this class to the registry (each kind's registrar calls it).
    void registerFileSystem() const;
    void unregisterFileSystem() const;
};

class JTFileSystem {
  public:
    // Each registered class is asked in turn; the first volume found is the
    // answer. None: "Unrecognised volume format" is logged.
    static std::unique_ptr<JTFileSystem> fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                        uint32_t options);
    // Closes first (a subclass's destructor calls its closeFileSystem).
    virtual ~JTFileSystem() = default;

    virtual void closeFileSystem() = 0;
    virtual QString partitionType() const = 0;
    virtual QString volumeName() const = 0;
    virtual const SupportClass *supportClass() const = 0;

    // A file of the volume by path; null when it cannot be opened. Files
    // must be closed before the volume that holds them.
    std::unique_ptr<JTFile> fileForReadingAtPath(const QString &path) {
        return fileAtPath(path, false);
    }
    std::unique_ptr<JTFile> fileForWritingAtPath(const QString &path) {
        return fileAtPath(path, true);
    }

  protected:
    // A kind without file access answers none.
    virtual std::unique_ptr<JTFile> fileAtPath(const QString &, bool /*forWriting*/) {
        return nullptr;
    }
};

// Registers the file-system kinds the library knows, in the order a disk is
// tried: FAT, NTFS, HFS+. Safe to call more than once.
void registerFileSystemClasses();
