/*
 * Recognises an HFS, HFS+ or HFSX volume by opening it read-only, and returns a file system object
 * with its type and name.
 */
#include "libpart/HFSFileSystem.h"

#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"
#include "libpart/DiskCache.h"
#include "libpart/SupportClass.h"

JTHFSFileSystemClass::JTHFSFileSystemClass()
    : JTFileSystemClass(QStringLiteral("JTHFSFileSystem"), nullptr) {}

const JTHFSFileSystemClass &hfsFileSystemClass() {
    static const JTHFSFileSystemClass c;
    return c;
}

std::unique_ptr<JTFileSystem> JTHFSFileSystemClass::fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                                   uint32_t) const {
    if (!cache.cache()) return nullptr;
    // The volume may reach to the end of the cache. A failed open means no HFS was found, and the
    // answer is null.
    HFSVolume *volume = hfs_open(cache.cache(), 0, 0, cache.maxOffset(), "r");
    if (!volume) return nullptr;
    char name[1024];
    const int length = hfs_get_volume_name(volume, name, sizeof name);
    // HFSX alone gets its own type: plain HFS and HFS+ both read as Apple_HFS. A negative name
    // length gives a null name.
    const QString type = hfs_signature(volume) == kHFSXSigWord ? QStringLiteral("Apple_HFSX")
                                                               : QStringLiteral("Apple_HFS");
    // A read-only volume writes nothing at close.
    (void)hfs_fs_close(volume);
    return std::make_unique<JTHFSFileSystem>(type, length >= 0 ? QString::fromUtf8(name, length)
                                                               : QString());
}

const SupportClass *JTHFSFileSystem::supportClass() const {
    return dynamic_cast<const SupportClass *>(
        JTClass::classNamed(QStringLiteral("HFSPartitionSupportClass")));
}
