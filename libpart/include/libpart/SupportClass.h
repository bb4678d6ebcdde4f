// The class objects of partition support classes and the base of their
// support objects: what the library asks of the file system inside a
// partition. The concrete classes (HFS+, FAT, NTFS) fill these in.
#pragma once

#include "libpart/HVProperty.h"
#include "libpart/PartClass.h"

#include <QStringList>

#include <memory>
#include <optional>

class PartitionObj;
class PartitionSupport;

class SupportClass : public JTClass {
  public:
    using JTClass::JTClass;

    // Optional class questions: none means "does not answer it".
    virtual std::optional<QString> displayName() const { return std::nullopt; }
    virtual std::optional<QStringList> supportedDisplayTypes() const { return std::nullopt; }
    // roundSizeInBytes:forPartition: (the partition may be null).
    virtual std::optional<uint64_t> roundSizeInBytesForPartition(uint64_t, PartitionObj *) const {
        return std::nullopt;
    }

    // The class that really serves the partition (a class may hand it on).
    virtual const SupportClass *supportClassForPartition(PartitionObj &) const { return this; }
    // A new support object bound to the partition.
    virtual std::unique_ptr<PartitionSupport>
    makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const;
};

// A support object: one partition's file system as its support class sees it.
class PartitionSupport {
  public:
    explicit PartitionSupport(std::shared_ptr<PartitionObj> partition)
        : partition_(std::move(partition)) {}
    virtual ~PartitionSupport() = default;

    PartitionObj &partition() const { return *partition_; }
    virtual void updateFileSystemData() {}
    virtual bool mightHaveWindows() { return false; }
    virtual bool canCloneMetadataOnly() { return false; }
    // Optional questions: none means "does not answer it".
    virtual std::optional<bool> couldSetPropertyToValue(HVKey, const QVariant &) {
        return std::nullopt;
    }
    virtual std::optional<bool> isEditableProperty(HVKey) { return std::nullopt; }

  private:
    std::shared_ptr<PartitionObj> partition_;
};
