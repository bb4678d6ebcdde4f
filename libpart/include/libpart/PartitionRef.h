// A name for a partition that outlives map objects: its device and its
// identifier within the map (or a registered UUID), so that operations and
// claims can refer to it across re-reads. References made from partitions
// are interned: while one lives, every request for the same partition gets
// it.
#pragma once

#include "InterfaceKit/JTUUID.h"
#include "libpart/PartDisk.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class PartitionObj;
class PartitionRef;
using PartitionRefPtr = std::shared_ptr<PartitionRef>;

class PartitionRef : public std::enable_shared_from_this<PartitionRef> {
  public:
    // The interned reference of the partition (it takes the partition's
    // current UUID).
    static PartitionRefPtr partitionRefWithPartition(const PartitionObj &partition);
    // A plain reference; a nil disk is an assertion.
    static PartitionRefPtr partitionRefWithDiskPartitionID(const PartDiskPtr &disk, int64_t id);
    static void registerPartition(const PartitionObj &partition);
    static void registerPartitionWithUUID(const PartitionObj &partition,
                                          const std::optional<JTUUID> &uuid);
    static PartitionRefPtr partitionRefFromUUID(const std::optional<JTUUID> &uuid);

    PartitionRef(const PartDiskPtr &disk, int64_t id, const QString &name = {});
    ~PartitionRef();
    PartitionRef(const PartitionRef &) = delete;
    PartitionRef &operator=(const PartitionRef &) = delete;

    const PartDiskPtr &disk() const { return disk_; }
    int64_t partitionID() const { return partitionID_; }
    const QString &partitionName() const { return partitionName_; }
    std::optional<JTUUID> uuid() const;
    void setUuid(const std::optional<JTUUID> &uuid);
    // References are immutable apart from the UUID: a copy is the reference.
    PartitionRefPtr copy() { return shared_from_this(); }

    virtual bool isEqual(const PartitionRef &other) const;
    size_t hash() const;
    bool isEqualToPartition(const PartitionObj &partition) const;
    QString description() const;

  private:
    PartDiskPtr disk_;
    int64_t partitionID_;
    mutable std::mutex uuidLock_;
    std::optional<JTUUID> uuid_;
    QString partitionName_;
    bool interned_ = false;
};
