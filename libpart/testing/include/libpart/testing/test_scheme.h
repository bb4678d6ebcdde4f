// A small map scheme for the tests: it reads whatever result it is told,
// accepts the PC type names, is never full, and places partitions without
// any table of its own.
#pragma once

#include "libpart/JTFileSystem.h"
#include "libpart/PartitionMap.h"

#include <atomic>

namespace part_testing {

class TestSchemeClass : public PartitionMapClass {
  public:
    TestSchemeClass(const QString &name, uint32_t order)
        : PartitionMapClass(name, &PartitionMap::classObject()), order_(order) {}
    uint32_t order() const override { return order_; }
    QString userVisibleName() const override { return className(); }
    const PartitionClass &partitionClass() const override { return PartitionObj::classObject(); }
    bool isSupportedPartitionType(const QString &type) const override {
        return type.startsWith(QStringLiteral("PC_"));
    }
    bool isKnownType(const QString &type) const override { return isSupportedPartitionType(type); }
    PartitionMapPtr allocMap() const override;

    // What its reader answers, and how often it was asked.
    mutable std::atomic<int> readResult{1};
    mutable std::atomic<int> reads{0};

  private:
    uint32_t order_;
};

class TestSchemeMap : public PartitionMap {
  public:
    using PartitionMap::PartitionMap;
    int readPartitionMapWithDiskCache(DiskCache *) override;
    bool isFull() const override { return false; }
    bool addPartitionWithProperties(const PartitionObjPtr &p, const QVariantMap &) override {
        return reserveSpaceForPartition(p);
    }
    QString defaultPartitionType() const override { return QStringLiteral("PC_07"); }
};

// A file system found where a cache's first bytes read "TESTFS": its type
// name and volume name follow in the first sector ("TESTFS <type> <name>").
class TestFileSystemClass : public JTFileSystemClass {
  public:
    TestFileSystemClass();
    std::unique_ptr<JTFileSystem> fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                 uint32_t options) const override;
    // Volumes opened and closed so far.
    mutable std::atomic<int> opened{0}, closed{0};
};
const TestFileSystemClass &testFileSystem();

} // namespace part_testing
