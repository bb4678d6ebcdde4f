// Operations: changes to disks that describe themselves, can be copied and
// perform their work through an operation context (OperationContext.h).
// Each runs twice: a declaring pass that only states what it will need, and
// a committing pass that really opens and claims what it needs and writes.
#pragma once

#include "JTApp/JTError.h"
#include "libpart/HVProperty.h"
#include "libpart/PartClass.h"
#include "libpart/PartitionMap.h"
#include "libpart/PartitionRef.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

class JTOperationContext;
class PartOperation;
using PartOperationPtr = std::shared_ptr<PartOperation>;

inline const QString PartOperationErrorDomain =
    QStringLiteral("com.veltrane-systems.Halvercane.PartOperation");

// A partition an operation touches; bit 4 of `changes` means overwritten.
struct PartAffectedPartition {
    PartitionRefPtr partition;
    uint32_t changes = 0;
};

// What an operation tells whoever runs it. Optional messages: the defaults
// mean "does not answer it".
class PartOperationDelegate {
  public:
    virtual ~PartOperationDelegate() = default;
    virtual bool respondsToProgress() const { return false; }
    virtual void willPerformSubOperation(const QString &) {}
    virtual void operationProgress(float) {}
    virtual void operationProgressIsIndeterminate() {}
};

class PartOperation : public std::enable_shared_from_this<PartOperation> {
  public:
    static const JTClass &classObject();
    virtual const JTClass &operationClass() const { return classObject(); }

    PartOperation() = default;
    virtual ~PartOperation() = default;
    PartOperation(const PartOperation &) = delete;
    PartOperation &operator=(const PartOperation &) = delete;

    // A new operation of the receiver's class with its values.
    virtual PartOperationPtr copy() const;
    void initFromOperation(const PartOperation &other);

    // Abstract: raise "UnimplementedMethod".
    virtual QString descriptiveName() const;
    virtual bool performWithContext(JTOperationContext &context);
    virtual QString command() const;

    virtual QString operationName() const { return operationClass().className(); }
    virtual QStringList warnings() const { return {}; }
    virtual QVariantMap parameters() const { return {}; }
    // Optional: none means "does not answer it".
    virtual std::optional<QVariantMap> formattedParameters() const { return std::nullopt; }
    virtual bool shouldBeVisible() const { return true; }
    virtual QList<PartAffectedPartition> affectedPartitions() const { return {}; }
    virtual QList<PartAffectedPartition> overwrittenPartitions() const { return {}; }
    virtual bool shouldPrecede(const PartOperation &) const { return false; }

    virtual QString partitionNames() const;
    void setPartitionNames(const QString &names) { partitionNames_ = names; }
    const std::optional<QString> &storedPartitionNames() const { return partitionNames_; }
    PartOperationDelegate *delegate() const { return delegate_; }
    void setDelegate(PartOperationDelegate *delegate) { delegate_ = delegate; }

    virtual QString description() const;
    virtual QString statusString() const;
    virtual QVariantMap info() const;
    bool willOverwritePartition(const PartitionObj &partition) const;
    static JTError diskIOError();

  private:
    PartOperationDelegate *delegate_ = nullptr;
    std::optional<QString> partitionNames_;
};

class PartDiskOperation : public PartOperation {
  public:
    static const JTClass &classObject();
    const JTClass &operationClass() const override { return classObject(); }

    PartDiskOperation() = default;
    // A partition identifier of -1 is the whole device.
    PartDiskOperation(const PartDiskPtr &device, int64_t partition);
    PartOperationPtr copy() const override;
    void initFromOperation(const PartDiskOperation &other);

    const PartDiskPtr &device() const { return device_; }
    int64_t partition() const { return partition_; }
    void setPartition(int64_t id) { partition_ = id; }
    const PartDiskPtr &partitionDevice() const { return partitionDevice_; }
    const PartitionMapPtr &partitionMapBefore() const { return mapBefore_; }
    void setPartitionMapBefore(const PartitionMapPtr &map) { mapBefore_ = map; }
    const PartitionMapPtr &partitionMapAfter() const { return mapAfter_; }
    void setPartitionMapAfter(const PartitionMapPtr &map) { mapAfter_ = map; }
    PartitionRefPtr partitionRef() const;
    virtual bool worksOnDiskThatNeedsRepairing() const { return false; }
    void cacheDescriptiveDetails(const PartitionMap &map);

    QString partitionNames() const override;
    QString description() const override;
    QString statusString() const override;
    QVariantMap info() const override;

  private:
    PartitionMapPtr mapBefore_, mapAfter_;
    PartDiskPtr device_;
    PartDiskPtr partitionDevice_;
    int64_t partition_ = -1;
};

class PartSetPropertyOperation : public PartDiskOperation {
  public:
    static const JTClass &classObject();
    const JTClass &operationClass() const override { return classObject(); }

    static std::shared_ptr<PartSetPropertyOperation>
    setPropertyOperationForDevice(const PartDiskPtr &device, int64_t partition,
                                  const HVPropertyPtr &property, const QVariant &value);
    PartSetPropertyOperation() = default;
    PartSetPropertyOperation(const PartDiskPtr &device, int64_t partition,
                             const HVPropertyPtr &property, const QVariant &value);
    PartOperationPtr copy() const override;
    void initFromOperation(const PartSetPropertyOperation &other);

    const HVPropertyPtr &property() const { return property_; }
    const QVariant &value() const { return value_; }
    bool shouldBeVisible() const override { return shouldBeVisible_; }
    bool needsToWritePartitionMap() const { return shouldBeVisible_; }

    QString descriptiveName() const override;
    QString statusString() const override;
    QString command() const override;
    QVariantMap parameters() const override;
    QString operationName() const override;
    bool shouldPrecede(const PartOperation &other) const override;
    // The map before with the property set, or null (the failure stored in
    // the context).
    PartitionMapPtr applyWithContext(JTOperationContext &context);

  private:
    HVPropertyPtr property_;
    QVariant value_;
    bool shouldBeVisible_ = false;
};
