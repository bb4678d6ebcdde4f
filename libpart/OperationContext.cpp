/*
 * Gives operations their disk caches and claims, and records each request as a requirement that
 * can be tested before the real work. While shouldCommit_ is off, an operation can be rehearsed:
 * its requests are listed and merged, but writable caches are refused and partition claims succeed
 * without being made. checkRequirements then turns the flag on for a while and tries to meet what
 * was listed. Failures are handed to the map controller, and failureError reads them back from
 * there.
 */
#include "libpart/OperationContext.h"

#include "JTApp/JTLog.h"

namespace {

// Null for a null partition and for one that belongs to no map.
PartDiskPtr deviceOf(const PartitionObjPtr &p) {
    return p && p->partitionMap() ? p->partitionMap()->device() : nullptr;
}

// Two different objects count as the same partition if they have the same ID on the same disk, so
// requests made through either can be merged.
bool samePartition(const PartitionObjPtr &a, const PartitionObjPtr &b) {
    if (a == b) return true;
    return a && b && a->partitionID() == b->partitionID() && JTSameDisk(deviceOf(a), deviceOf(b));
}

JTDiskCacheOptions optionsOrNone(const JTDiskCacheOptions *options) {
    return options ? *options : JTDiskCacheOptions{};
}

// The merge of two option sets for the same disk or partition: a read-only
// request adds nothing; a writable one makes the receiver writable; between
// two writers exclusive beats none and none beats shared.
void mergeOptions(JTDiskCacheOptions &receiver, const JTDiskCacheOptions &other) {
    if (!other.writable) return;
    if (!receiver.writable) {
        // The whole set is taken over, lock included, so a reader's lock value has no say against
        // a writer's.
        receiver = other;
        return;
    }
    // Lock 2 is exclusive, 1 shared and 0 none. So 1 merged with 0 gives 0, 0 merged with 1 stays
    // 0, and 2 stays 2 whatever comes.
    if (other.lock == 2)
        receiver.lock = 2;
    else if (other.lock == 0 && receiver.lock == 1)
        receiver.lock = 0;
}

// A missing or invalid future gives no error, just as a successful claim does, so callers must
// test the future itself too.
std::optional<JTError> claimError(const std::shared_ptr<JTErrorFuture> &future) {
    return future && future->valid() ? future->error() : std::nullopt;
}

} // namespace

// ---- Requirements ----

std::shared_ptr<JTDiskRequirement>
JTDiskRequirement::requirementWithDisk(const PartDiskPtr &disk, const JTDiskCacheOptions *options) {
    return std::make_shared<JTDiskRequirement>(disk, options);
}

JTDiskRequirement::JTDiskRequirement(const PartDiskPtr &disk, const JTDiskCacheOptions *options)
    : disk_(disk), options_(optionsOrNone(options)) {
    // Set after the caller's options are copied, so they hold whatever the caller passed.
    options_.allowInteraction = 1;
    options_.uncached = 1;
}

// Null means that the two can't be merged. Otherwise this requirement takes in the other's options
// and stands for both.
JTRequirementPtr JTDiskRequirement::mergeWith(const JTRequirementPtr &other) {
    auto o = std::dynamic_pointer_cast<JTDiskRequirement>(other);
    if (!o || !JTSameDisk(o->disk_, disk_)) return nullptr;
    mergeOptions(options_, o->options_);
    return shared_from_this();
}

bool JTDiskRequirement::checkRequirementWithContext(JTOperationContext &context) {
    // A cache obtained by an earlier check is kept, and the requirement counts as met without
    // another claim.
    if (diskCache_) return true;
    // This call lists a requirement of its own, but one for the same disk with the same options,
    // which merges into the entry already there.
    diskCache_ = context.cacheForDisk(disk_, &options_);
    if (diskCache_) return true;
    context.setFailureError(PartErrorWithDescription(
        JTOperationContextErrorDomain, 1,
        PartLocalized(
            QStringLiteral("Halvercane was unable to get write access to the device \u201C%1\u201D "
                           "(%2).  This may mean the device is write protected, that you do not "
                           "have permission to access it, or that it is in use by something else."))
            .arg(disk_ ? disk_->bestName() : QString(),
                 disk_ ? disk_->mediaBSDName() : QString())));
    return false;
}

std::shared_ptr<JTPartitionRequirement>
JTPartitionRequirement::requirementWithPartition(const PartitionObjPtr &partition,
                                                 const JTDiskCacheOptions *options) {
    return std::make_shared<JTPartitionRequirement>(partition, options);
}

JTPartitionRequirement::JTPartitionRequirement(const PartitionObjPtr &partition,
                                               const JTDiskCacheOptions *options)
    : partition_(partition), options_(optionsOrNone(options)) {
    options_.uncached = 1;
}

PartitionObjPtr JTPartitionRequirement::partition() const {
    std::lock_guard hold(partitionLock_);
    return partition_;
}

void JTPartitionRequirement::setPartition(const PartitionObjPtr &partition) {
    std::lock_guard hold(partitionLock_);
    partition_ = partition;
}

JTRequirementPtr JTPartitionRequirement::mergeWith(const JTRequirementPtr &other) {
    auto o = std::dynamic_pointer_cast<JTPartitionRequirement>(other);
    if (!o || !samePartition(o->partition(), partition())) return nullptr;
    mergeOptions(options_, o->options_);
    return shared_from_this();
}

bool JTPartitionRequirement::checkRequirementWithContext(JTOperationContext &context) {
    if (diskCache_) return true;
    // Read once, so that the whole check works on one partition even if setPartition replaces it
    // meanwhile.
    const PartitionObjPtr p = partition();
    const PartDiskPtr device = deviceOf(p);
    PartitionMapPtr current =
        device ? context.mapController().partitionMapForDevice(device) : nullptr;
    std::optional<JTError> underlying;
    bool ok;
    // A cache is asked for only if the controller's present map lists the partition; otherwise a
    // claim alone is tried. A current map implies a device and so a partition, which is why p
    // isn't tested here.
    if (current && current->partitionByID(p->partitionID())) {
        diskCache_ = context.cacheForPartition(p, &options_);
        ok = diskCache_ != nullptr;
    } else {
        auto future = p ? context.mapController().claimPartition(*p) : nullptr;
        underlying = claimError(future);
        ok = future && !underlying;
    }
    if (ok) return true;
    context.setFailureError(PartErrorWithDescription(
        JTOperationContextErrorDomain, 1,
        PartLocalized(QStringLiteral("Halvercane was unable to get write access to the device %1.  "
                                     "This may mean the device is write protected, that you do not "
                                     "have permission to access it, or that it is in use by "
                                     "something else."))
            .arg(p ? p->bsdName() : QString()),
        underlying));
    return false;
}

std::shared_ptr<JTPartitionClaimRequirement>
JTPartitionClaimRequirement::requirementWithPartition(const PartitionObjPtr &partition) {
    return std::make_shared<JTPartitionClaimRequirement>(partition);
}

// Two claims on one partition become one. A writable partition requirement absorbs the claim and
// is returned in its place, since cacheForPartition makes a claim for writers anyway. A read-only
// one makes no claim, so both stay listed.
JTRequirementPtr JTPartitionClaimRequirement::mergeWith(const JTRequirementPtr &other) {
    if (auto claim = std::dynamic_pointer_cast<JTPartitionClaimRequirement>(other))
        return samePartition(claim->partition_, partition_) ? shared_from_this() : nullptr;
    if (auto p = std::dynamic_pointer_cast<JTPartitionRequirement>(other))
        return p->writable() && samePartition(p->partition(), partition_) ? other : nullptr;
    return nullptr;
}

bool JTPartitionClaimRequirement::checkRequirementWithContext(JTOperationContext &context) {
    // A partition that cannot be claimed at all (no device) fails too.
    auto future = partition_ ? context.mapController().claimPartition(*partition_) : nullptr;
    const std::optional<JTError> error = claimError(future);
    if (future && !error) return true;
    PartDiskPtr disk = partition_ ? partition_->cachedDisk() : nullptr;
    context.setFailureError(PartErrorWithDescription(
        JTOperationContextErrorDomain, 2,
        PartLocalized(
            QStringLiteral("Halvercane could not gain exclusive access to disk %1. Please "
                           "close all other applications, including any other "
                           "background disk utilities that you might have installed, "
                           "and try again."))
            .arg(disk ? disk->shortDisplayName() : QString()),
        error));
    return false;
}

// ---- The context ----

std::shared_ptr<JTOperationContext> JTOperationContext::contextWithOperationController(
    const std::shared_ptr<PartOperationController> &controller) {
    return std::make_shared<JTOperationContext>(controller);
}

// The controller must not be null, as it is dereferenced here. The map controller is held by a
// bare pointer, so one set through setMapController must outlive its use.
JTOperationContext::JTOperationContext(const std::shared_ptr<PartOperationController> &controller)
    : operationController_(controller), mapController_(&controller->mapController()) {}

PartMapController &JTOperationContext::mapController() const {
    std::lock_guard hold(lock_);
    return *mapController_;
}

void JTOperationContext::setMapController(PartMapController *controller) {
    std::lock_guard hold(lock_);
    mapController_ = controller;
}

PartOperationPtr JTOperationContext::currentOperation() const {
    std::lock_guard hold(lock_);
    return currentOperation_;
}

void JTOperationContext::setCurrentOperation(const PartOperationPtr &operation) {
    std::lock_guard hold(lock_);
    currentOperation_ = operation;
}

QList<JTRequirementPtr> JTOperationContext::requirements() const {
    std::lock_guard hold(lock_);
    return requirements_;
}

void JTOperationContext::addRequirement(const JTRequirementPtr &requirement) {
    std::lock_guard hold(lock_);
    for (qsizetype i = 0; i < requirements_.size(); i++) {
        const JTRequirementPtr listed = requirements_[i];
        JTRequirementPtr merged = listed->mergeWith(requirement);
        // Tried both ways because only a claim knows how to give way to a writable partition
        // requirement. If the claim is listed first, the first call returns the newcomer, which
        // replaces it; if the claim comes second, this call returns the listed entry, which stays.
        if (!merged) merged = requirement->mergeWith(listed);
        if (!merged) continue;
        if (merged != listed) requirements_[i] = merged;
        return;
    }
    requirements_.append(requirement);
}

void JTOperationContext::willRequireCacheForDisk(const PartDiskPtr &disk,
                                                 const JTDiskCacheOptions *options) {
    addRequirement(JTDiskRequirement::requirementWithDisk(disk, options));
}

std::shared_ptr<DiskCache> JTOperationContext::cacheForDisk(const PartDiskPtr &disk,
                                                            const JTDiskCacheOptions *options) {
    // Listed before any refusal below, so that a rehearsal records the need although it gets no
    // cache.
    willRequireCacheForDisk(disk, options);
    if (options && options->writable) {
        // In a rehearsal null is the normal answer to a writable request, and no failure error is
        // set.
        if (!shouldCommit_) return nullptr;
        // A shared lock claims the disk with option 0; both exclusive and none claim it with 1.
        if (!claimDisk(disk, options->lock == 1 ? 0 : 1)) return nullptr;
    }
    return mapController().diskCacheForDevice(disk, options);
}

void JTOperationContext::willRequireCacheForPartition(const PartitionObjPtr &partition,
                                                      const JTDiskCacheOptions *options) {
    addRequirement(JTPartitionRequirement::requirementWithPartition(partition, options));
}

std::shared_ptr<DiskCache>
JTOperationContext::cacheForPartition(const PartitionObjPtr &partition,
                                      const JTDiskCacheOptions *options) {
    if (!partition) return nullptr;
    willRequireCacheForPartition(partition, options);
    if (options && options->writable) {
        if (!shouldCommit_) return nullptr;
        mapController().claimPartition(*partition);
    }
    // Read-only requests come straight here, without a claim, and so work in a rehearsal too.
    return mapController().diskCacheForPartition(*partition, options);
}

bool JTOperationContext::claimPartition(const PartitionObjPtr &partition) {
    if (!partition) return false;
    addRequirement(JTPartitionClaimRequirement::requirementWithPartition(partition));
    // Unlike the cache methods, which return null for writers, a rehearsed claim reports success,
    // so the operation can go on and list its further needs.
    if (!shouldCommit_) return true;
    auto future = mapController().claimPartition(*partition);
    const std::optional<JTError> error = claimError(future);
    if (future && !error) return true;
    JTLog("Claim failed for partition %s: %s", qPrintable(partition->description()),
          error ? qPrintable(error->description()) : "(null)");
    setFailureError(PartErrorWithDescription(
        JTOperationContextErrorDomain, 2,
        PartLocalized(QStringLiteral(
            "Halvercane could not gain exclusive access to a partition that it needed to work on. "
            "Please review all other running applications and if necessary, please contact our "
            "support team for more help.")),
        error));
    return false;
}

bool JTOperationContext::claimDisk(const PartDiskPtr &disk, uint32_t options) {
    JTError error;
    if (mapController().claimDiskOptionsError(disk, options, &error)) return true;
    setFailureError(error);
    return false;
}

bool JTOperationContext::performOperation(const PartOperationPtr &operation) {
    // Operations can nest, one performing another through this method, so the earlier one is put
    // back on return and also when an exception passes through.
    const PartOperationPtr previous = currentOperation();
    setCurrentOperation(operation);
    bool ok = false;
    try {
        ok = operation->performWithContext(*this);
    } catch (...) {
        setCurrentOperation(previous);
        throw;
    }
    // Only the outermost operation closes everything, after success in a real run. A nested one
    // has a previous operation and leaves the caches open for it.
    if (ok && !previous && shouldCommit_) mapController().closeEverything();
    setCurrentOperation(previous);
    return ok;
}

bool JTOperationContext::checkRequirements() {
    // The flag must be on here, or writable requests would be refused and claims passed without
    // being tried. Both returns put the old value back.
    const bool before = shouldCommit_;
    shouldCommit_ = true;
    // The checks call back into addRequirement, which can change the list, so the loop walks a
    // copy.
    const QList<JTRequirementPtr> snapshot = requirements();
    for (const JTRequirementPtr &r : snapshot) {
        if (!r->checkRequirementWithContext(*this)) {
            shouldCommit_ = before;
            return false;
        }
    }
    // The lists are compared by pointer, so this notices entries added or replaced, not options
    // merged into an existing one. A difference is only logged.
    if (requirements() != snapshot) JTLog("Requirements changed during checking!");
    shouldCommit_ = before;
    return true;
}

void JTOperationContext::setFailureError(const std::optional<JTError> &error) {
    mapController().setFailureError(error);
}

std::optional<JTError> JTOperationContext::failureError() {
    return mapController().failureError();
}

void JTOperationContext::closeAllCaches() {
    mapController().closeAllCaches();
}

QList<PartOperationPtr> JTOperationContext::followingOperations() {
    // Counted from the operation now being performed, which is the innermost one when they nest.
    return operationController_->operationsFollowing(currentOperation());
}
