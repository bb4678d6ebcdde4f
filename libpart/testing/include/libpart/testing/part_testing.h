// Test support of the partition library: disks of any size and block size,
// disk caches over memory and over image files, and a small test file
// system and scheme helpers for the map tests.
#pragma once

#include "DiskServices/JTDisk.h"
#include "libpart/DiskCache.h"
#include "libpart/PartitionMap.h"

#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace part_testing {

// A disk that answers what it was made with.
class TestDisk : public JTDisk {
  public:
    TestDisk(const QString &name, uint64_t mediaSize, uint32_t blockSize = 512)
        : name_(name), size_(mediaSize), blockSize_(blockSize) {}
    QString mediaBSDName() const override { return name_; }
    uint64_t mediaSize() override { return size_; }
    uint32_t mediaBlockSize() override { return blockSize_; }
    QVariantMap ataDiskGeometry() override { return geometry_; }
    uint32_t partitionID() override { return partitionID_; }
    void setGeometry(const QVariantMap &geometry) { geometry_ = geometry; }
    void setPartitionID(uint32_t id) { partitionID_ = id; }

  private:
    QString name_;
    uint64_t size_;
    uint32_t blockSize_;
    QVariantMap geometry_;
    uint32_t partitionID_ = 0;
};

inline std::shared_ptr<TestDisk> makeDisk(const QString &name, uint64_t blocks,
                                          uint32_t blockSize = 512) {
    return std::make_shared<TestDisk>(name, blocks * blockSize, blockSize);
}

// A disk cache over bytes the test owns (which must outlive it).
DiskCachePtr memoryDiskCache(std::vector<uint8_t> *bytes);

// An image file of `size` zero bytes (sparse) at the path; false on failure.
bool makeImageFile(const std::string &path, uint64_t size);
// A disk cache over a chunk cache on the image file (opened read-write
// unless asked otherwise); null on failure.
DiskCachePtr imageDiskCache(const std::string &path, bool writable = true);
// The shared detector's reading of a whole disk held by the cache.
PartitionMapPtr detectWholeDisk(DiskCache &cache, const QString &name);

} // namespace part_testing
