// A zone of a partition map: a run of map blocks (512 bytes each) with a
// base and a size. Free space is a plain DiskRegion; partitions derive from
// it. The owning map holds its regions; a region's map pointer is not owned.
#pragma once

#include "libpart/PartClass.h"

#include <QString>

#include <cstdint>
#include <memory>

class PartitionMap;
class DiskRegion;
using DiskRegionPtr = std::shared_ptr<DiskRegion>;

class DiskRegion : public std::enable_shared_from_this<DiskRegion> {
  public:
    // The base a region holds before its first setBase.
    static constexpr uint64_t kNoBase = UINT64_MAX;

    static const JTClass &classObject();
    virtual const JTClass &regionClass() const { return classObject(); }

    static DiskRegionPtr regionWithBaseSizeMap(uint64_t base, uint64_t size, PartitionMap *map);
    DiskRegion() = default;
    virtual ~DiskRegion() = default;
    DiskRegion(const DiskRegion &) = delete;
    DiskRegion &operator=(const DiskRegion &) = delete;

    // A copy of the dynamic type (base, size and maxSize; no map).
    virtual DiskRegionPtr copy() const;

    virtual size_t hash() const;
    // The other is of this class or a subclass, with equal base and size.
    virtual bool isEqual(const DiskRegion &other) const;
    virtual QString description() const;

    uint64_t base() const { return base_; }
    uint64_t size() const { return size_; }
    uint64_t end() const { return base_ + size_; }
    uint64_t maxSize() const { return maxSize_; }
    PartitionMap *partitionMap() const { return map_; }
    virtual void setPartitionMap(PartitionMap *map) { map_ = map; }

    virtual void setBase(uint64_t base) { base_ = base; }
    // Moves the base and keeps the end.
    void setBaseFixingEnd(uint64_t base);
    // Stores the size; maxSize never falls.
    virtual void setSize(uint64_t size);
    void setEnd(uint64_t end) { setSize(end - base_); }
    // A run ending exactly at the base moves the base back; any other run is
    // taken to follow the region. The size grows by the length either way.
    void addRegionAtOfLength(uint64_t start, uint64_t length);
    void removeRegionAtStartOfLength(uint64_t length);
    void removeRegionAtEndOfLength(uint64_t length);

    // These need the map (an assertion without one).
    uint32_t blockSize() const;
    uint32_t realBlockSize() const;
    uint64_t sizeInBytes() const { return size_ * blockSize(); }
    uint64_t baseInBytes() const { return base_ * blockSize(); }
    uint64_t roundBaseInBytes(uint64_t bytes) const;
    virtual uint64_t roundSizeInBytes(uint64_t bytes);

    // Rules of a zone (free space here; partitions answer for themselves).
    virtual bool isFree() const { return true; }
    virtual bool couldMove() const { return true; }
    virtual bool couldUserMove() const { return couldMove(); }
    virtual bool ignoreForMoving() const { return isFree(); }

  protected:
    // The region part of a copy.
    void initFromRegion(const DiskRegion &other);
    void initRegion(uint64_t size, PartitionMap *map);

  private:
    uint64_t base_ = kNoBase;
    uint64_t size_ = 0;
    uint64_t maxSize_ = 0;
    PartitionMap *map_ = nullptr;
};
