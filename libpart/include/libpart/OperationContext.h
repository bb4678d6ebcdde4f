// The operation context: what operations ask for while they run. In the
// declaring pass (shouldCommit false) every request for a cache or a claim is
// only recorded as a requirement, merged with the ones before it, and no
// writable cache is handed out. checkRequirements then opens and claims
// everything that was asked for, and the committing pass runs the operations
// again for real. The outermost successful operation of the committing pass
// closes everything the map controller opened.
#pragma once

#include "libpart/PartMapController.h"
#include "libpart/PartOperation.h"

#include <QList>

#include <memory>
#include <mutex>

inline const QString JTOperationContextErrorDomain =
    QStringLiteral("JTOperationContextErrorDomain");

// What a context needs of the controller that queues and orders operations.
class PartOperationController {
  public:
    virtual ~PartOperationController() = default;
    virtual PartMapController &mapController() = 0;
    virtual QList<PartOperationPtr> operationsFollowing(const PartOperationPtr &operation) = 0;
};

class JTBaseRequirement;
using JTRequirementPtr = std::shared_ptr<JTBaseRequirement>;

class JTBaseRequirement : public std::enable_shared_from_this<JTBaseRequirement> {
  public:
    virtual ~JTBaseRequirement() = default;
    // The requirement that stands for both, or null when they do not merge.
    virtual JTRequirementPtr mergeWith(const JTRequirementPtr &other) = 0;
    virtual bool checkRequirementWithContext(JTOperationContext &context) = 0;
};

class JTDiskRequirement : public JTBaseRequirement {
  public:
    static std::shared_ptr<JTDiskRequirement>
    requirementWithDisk(const PartDiskPtr &disk, const JTDiskCacheOptions *options);
    JTDiskRequirement(const PartDiskPtr &disk, const JTDiskCacheOptions *options);
    JTRequirementPtr mergeWith(const JTRequirementPtr &other) override;
    bool checkRequirementWithContext(JTOperationContext &context) override;
    const PartDiskPtr &disk() const { return disk_; }
    const JTDiskCacheOptions &options() const { return options_; }
    bool writable() const { return options_.writable; }
    const DiskCachePtr &diskCache() const { return diskCache_; }

  private:
    PartDiskPtr disk_;
    JTDiskCacheOptions options_;
    DiskCachePtr diskCache_;
};

class JTPartitionRequirement : public JTBaseRequirement {
  public:
    static std::shared_ptr<JTPartitionRequirement>
    requirementWithPartition(const PartitionObjPtr &partition, const JTDiskCacheOptions *options);
    JTPartitionRequirement(const PartitionObjPtr &partition, const JTDiskCacheOptions *options);
    JTRequirementPtr mergeWith(const JTRequirementPtr &other) override;
    bool checkRequirementWithContext(JTOperationContext &context) override;
    PartitionObjPtr partition() const;
    void setPartition(const PartitionObjPtr &partition);
    const JTDiskCacheOptions &options() const { return options_; }
    bool writable() const { return options_.writable; }
    const DiskCachePtr &diskCache() const { return diskCache_; }

  private:
    mutable std::mutex partitionLock_;
    PartitionObjPtr partition_;
    JTDiskCacheOptions options_;
    DiskCachePtr diskCache_;
};

class JTPartitionClaimRequirement : public JTBaseRequirement {
  public:
    static std::shared_ptr<JTPartitionClaimRequirement>
    requirementWithPartition(const PartitionObjPtr &partition);
    explicit JTPartitionClaimRequirement(const PartitionObjPtr &partition)
        : partition_(partition) {}
    JTRequirementPtr mergeWith(const JTRequirementPtr &other) override;
    bool checkRequirementWithContext(JTOperationContext &context) override;
    const PartitionObjPtr &partition() const { return partition_; }

  private:
    PartitionObjPtr partition_;
};

class JTOperationContext {
  public:
    static std::shared_ptr<JTOperationContext>
    contextWithOperationController(const std::shared_ptr<PartOperationController> &controller);
    explicit JTOperationContext(const std::shared_ptr<PartOperationController> &controller);
    JTOperationContext(const JTOperationContext &) = delete;
    JTOperationContext &operator=(const JTOperationContext &) = delete;

    void addRequirement(const JTRequirementPtr &requirement);
    void willRequireCacheForDisk(const PartDiskPtr &disk, const JTDiskCacheOptions *options);
    std::shared_ptr<DiskCache> cacheForDisk(const PartDiskPtr &disk,
                                            const JTDiskCacheOptions *options);
    void willRequireCacheForPartition(const PartitionObjPtr &partition,
                                      const JTDiskCacheOptions *options);
    std::shared_ptr<DiskCache> cacheForPartition(const PartitionObjPtr &partition,
                                                 const JTDiskCacheOptions *options);
    bool claimPartition(const PartitionObjPtr &partition);
    bool claimDisk(const PartDiskPtr &disk, uint32_t options);
    bool performOperation(const PartOperationPtr &operation);
    bool checkRequirements();

    void setFailureError(const std::optional<JTError> &error);
    std::optional<JTError> failureError();
    void closeAllCaches();
    QList<PartOperationPtr> followingOperations();

    PartMapController &mapController() const;
    void setMapController(PartMapController *controller);
    const std::shared_ptr<PartOperationController> &operationController() const {
        return operationController_;
    }
    bool shouldCommit() const { return shouldCommit_; }
    void setShouldCommit(bool commit) { shouldCommit_ = commit; }
    PartOperationPtr currentOperation() const;
    void setCurrentOperation(const PartOperationPtr &operation);
    QList<JTRequirementPtr> requirements() const;

  private:
    std::shared_ptr<PartOperationController> operationController_;
    mutable std::mutex lock_; // the map controller, the current operation, the requirements
    PartMapController *mapController_;
    bool shouldCommit_ = false;
    PartOperationPtr currentOperation_;
    QList<JTRequirementPtr> requirements_;
};
