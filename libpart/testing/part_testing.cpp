// The memory device names a parameter "slots", which Qt defines as a
// keyword: it comes before any Qt header.
#include "libfsutils/testing/memory_device.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/testing/part_testing.h"

#include <fcntl.h>
#include <unistd.h>

namespace part_testing {

DiskCachePtr memoryDiskCache(std::vector<uint8_t> *bytes) {
    cache_ref device = fsu_testing::memory_device(bytes);
    if (!device) return nullptr;
    DiskCachePtr cache = DiskCache::diskCacheWithCache(device);
    // Gives back the reference from creation. The returned cache goes on using the device, so it
    // has to hold one of its own.
    cache_release(device);
    return cache;
}

bool makeImageFile(const std::string &path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    // O_TRUNC has emptied any older file, so growing it from nothing makes the whole image read as
    // zeros.
    const bool ok = ftruncate(fd, off_t(size)) == 0;
    ::close(fd);
    return ok;
}

DiskCachePtr imageDiskCache(const std::string &path, bool writable) {
    cache_ref fd = jt_fd_open(nullptr, path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (!fd) return nullptr;
    DiskCachePtr cache = DiskCache::diskCacheWithFileDescriptorParameters(fd);
    cache_release(fd);
    return cache;
}

PartitionMapPtr detectWholeDisk(DiskCache &cache, const QString &name) {
    // The disk is sized from the cache in blocks of 512 bytes: a cache of 1 MiB gives 2048 blocks.
    return PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMapForDevice(
        &cache, makeDisk(name, cache.maxOffset() / 512));
}

} // namespace part_testing
