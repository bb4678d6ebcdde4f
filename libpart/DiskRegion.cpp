/*
 * Models a run of disk space as a base and a size, along with the largest size it has had and a
 * plain pointer to its partition map. Edits go through setBase() and setSize(), so the maximum
 * keeps up, while block size and rounding calls are passed to the map, which must be set.
 */
#include "libpart/DiskRegion.h"

#include "JTApp/JTException.h"
#include "libpart/PartitionMap.h"

const JTClass &DiskRegion::classObject() {
    static const JTClass c(QStringLiteral("DiskRegion"), nullptr);
    return c;
}

DiskRegionPtr DiskRegion::regionWithBaseSizeMap(uint64_t base, uint64_t size, PartitionMap *map) {
    auto region = std::make_shared<DiskRegion>();
    region->initRegion(size, map);
    region->setBase(base);
    return region;
}

void DiskRegion::initRegion(uint64_t size, PartitionMap *map) {
    size_ = size;
    maxSize_ = size;
    map_ = map;
}

// The map is not taken over, so a copy needs one before it can answer those calls.
void DiskRegion::initFromRegion(const DiskRegion &other) {
    base_ = other.base_;
    size_ = other.size_;
    maxSize_ = other.maxSize_;
}

DiskRegionPtr DiskRegion::copy() const {
    auto region = std::make_shared<DiskRegion>();
    region->initFromRegion(*this);
    return region;
}

size_t DiskRegion::hash() const {
    const int64_t b = int64_t(base_);
    // Uses only values that isEqual() compares, so equal regions hash alike; base 64 and size 128
    // give 64 ^ 128 ^ 8 ^ 1 = 201.
    return size_t(uint64_t(b) ^ size_ ^ uint64_t(b >> 3) ^ (size_ >> 7));
}

bool DiskRegion::isEqual(const DiskRegion &other) const {
    return other.regionClass().isSubclassOfClass(&regionClass()) && other.base_ == base_ &&
           other.size_ == size_;
}

QString DiskRegion::description() const {
    return QStringLiteral("DiskRegion (%1, %2)").arg(base_).arg(size_);
}

void DiskRegion::setBaseFixingEnd(uint64_t base) {
    const uint64_t oldBase = base_;
    setBase(base);
    // Unsigned wraparound cancels out: base 100 and size 50 moved to base 120 give 50 + (100 -
    // 120) = 30, and the end stays at 150.
    setSize(size_ + (oldBase - base));
}

void DiskRegion::setSize(uint64_t size) {
    size_ = size;
    if (size > maxSize_) maxSize_ = size;
}

void DiskRegion::addRegionAtOfLength(uint64_t start, uint64_t length) {
    // With base 100 and size 50, adding 20 at 80 gives base 80 and size 70; any other start counts
    // as growth at the end.
    if (start + length == base_) setBase(start);
    setSize(size_ + length);
}

void DiskRegion::removeRegionAtStartOfLength(uint64_t length) {
    setBase(base_ + length);
    // length must not exceed size_, or the subtraction wraps and setSize() records the huge result
    // as maxSize_ too.
    setSize(size_ - length);
}

void DiskRegion::removeRegionAtEndOfLength(uint64_t length) {
    setSize(size_ - length);
}

uint32_t DiskRegion::blockSize() const {
    JT_ASSERT(map_, QStringLiteral("No map for partition"));
    return map_->blockSize();
}

uint32_t DiskRegion::realBlockSize() const {
    JT_ASSERT(map_, QStringLiteral("No map for partition"));
    return map_->realBlockSize();
}

uint64_t DiskRegion::roundBaseInBytes(uint64_t bytes) const {
    JT_ASSERT(map_, QStringLiteral("Need partition map to get the block size"));
    return map_->roundBaseInBytes(bytes);
}

uint64_t DiskRegion::roundSizeInBytes(uint64_t bytes) {
    JT_ASSERT(map_, QStringLiteral("Need partition map to get the block size"));
    return map_->roundSizeInBytes(bytes);
}
