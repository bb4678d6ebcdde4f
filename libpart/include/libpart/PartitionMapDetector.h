// Finding a device's partition-map scheme, the scheme of a device with no
// map at all (one partition over the whole device, typed by the file system
// inside), and the map of a device that no scheme reads.
#pragma once

#include "libpart/PartitionMap.h"

#include <QHash>
#include <QList>
#include <QStringList>

class PartitionTypeMap;

class PartitionMapDetector {
  public:
    // The one detector (made together with the type table).
    static PartitionMapDetector &sharedPartitionMapDetector();
    // A detector registering the base schemes on the table (tests).
    explicit PartitionMapDetector(PartitionTypeMap &types);

    void registerPartitionMapClass(const PartitionMapClass *mapClass);
    void unregisterPartitionMapClass(const PartitionMapClass *mapClass);
    void HVSortClasses();
    // The map read by the highest-order scheme that knows the device, an
    // unrecognised map when none does, or null when reading failed.
    PartitionMapPtr detectPartitionMapForDevice(DiskCache *cache, const PartDiskPtr &device);
    const PartitionMapClass *partitionMapClassForName(const QString &name) const;
    QStringList partitionMapNames() const;
    const QList<const PartitionMapClass *> &schemes() const { return partitionMapClasses_; }

  private:
    QList<const PartitionMapClass *> partitionMapClasses_;
    QHash<QString, const PartitionMapClass *> partitionMapMap_;
    bool isSorted_ = true;
};

// A device no scheme reads: one free zone over it.
class UnrecognisedPartitionMap : public PartitionMap {
  public:
    static const PartitionMapClass &classObject();
    using PartitionMap::PartitionMap;
    bool isRecognised() const override { return false; }
};

// A file system directly on the device.
class JTNoPartitionMap : public PartitionMap {
  public:
    static const PartitionMapClass &classObject();
    using PartitionMap::PartitionMap;
    int readPartitionMapWithDiskCache(DiskCache *cache) override;
    // Only the type of its one partition.
    bool isSupportedPartitionType(const QString &type) const override;
    bool isKnownType(const QString &type) const override { return isSupportedPartitionType(type); }
    bool isFull() const override { return true; }
};

class JTNoPartitionMapPartition : public PartitionObj {
  public:
    static const PartitionClass &classObject();
    const JTClass &regionClass() const override { return classObject(); }
    DiskRegionPtr copy() const override;
    bool couldDestroy() const override { return false; }
    bool couldResize() const override { return false; }
    bool couldMove() const override { return false; }
    // The class the file-system probe found, not the type table's.
    const SupportClass *supportClass() override { return supportClass_; }
    void setSupportClass(const SupportClass *c) { supportClass_ = c; }

  private:
    const SupportClass *supportClass_ = nullptr;
};
