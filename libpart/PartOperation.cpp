/*
 * Describes changes to a disk's partitions as objects that can be copied, shown to the user,
 * written as a command and applied to a partition map. The base class builds status text and the
 * info dictionary from virtual methods, the disk layer adds a device, a partition ID and the maps
 * before and after, and the last class sets one property. An operation that edits a map needs its
 * before map first: applyWithContext changes a copy of that map and returns it, or returns null.
 * Names cached from a map let the texts show a partition's name instead of its number.
 */
#include "libpart/PartOperation.h"

#include "JTApp/JTException.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/OperationContext.h"

namespace {

// Booleans become "1" or "0", where QVariant's own conversion would give "true" or "false". An
// invalid value becomes "(null)".
QString variantDescription(const QVariant &value) {
    if (!value.isValid()) return QStringLiteral("(null)");
    if (value.typeId() == QMetaType::Bool) return value.toBool() ? "1" : "0";
    return value.toString();
}

// Creates an empty T and lets its initFromOperation fill it. T is the static type, so each class
// needs its own copy() override; without one, a subclass object would be copied as its parent.
template <class T> std::shared_ptr<T> makeCopy(const T &source) {
    auto c = std::make_shared<T>();
    c->initFromOperation(source);
    return c;
}

} // namespace

// ---- PartOperation ----

const JTClass &PartOperation::classObject() {
    // The null parent makes this the root of the class chain that isSubclassOfClass follows.
    static const JTClass c(QStringLiteral("PartOperation"), nullptr);
    return c;
}

PartOperationPtr PartOperation::copy() const {
    return makeCopy(*this);
}

void PartOperation::initFromOperation(const PartOperation &other) {
    partitionNames_ = other.partitionNames_;
}

// Stands in for an abstract method by throwing with the name of the actual class. statusString and
// info call it, so they throw as well for a class that lacks it.
QString PartOperation::descriptiveName() const {
    throw JTUnimplementedMethodException(
        QStringLiteral("%1 is missing an implementation of -descriptiveName")
            .arg(operationClass().className()));
}

bool PartOperation::performWithContext(JTOperationContext &) {
    throw JTUnimplementedMethodException(
        QStringLiteral("%1 is missing an implementation of -performWithContext")
            .arg(operationClass().className()));
}

QString PartOperation::command() const {
    throw JTUnimplementedMethodException(
        QStringLiteral("%1 is missing an implementation of -command")
            .arg(operationClass().className()));
}

// Uses the stored names if there are any, otherwise a localized "n/a".
QString PartOperation::partitionNames() const {
    return partitionNames_ ? *partitionNames_ : PartLocalized(QStringLiteral("n/a"));
}

// Writes the entries in key order, as QVariantMap is sorted. A true value under a and an invalid
// one under b give "{a = 1; b = (null)}", and an empty map gives "{}".
static QString parametersDescription(const QVariantMap &parameters) {
    QStringList parts;
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        parts << QStringLiteral("%1 = %2").arg(it.key(), variantDescription(it.value()));
    return QStringLiteral("{%1}").arg(parts.join(QStringLiteral("; ")));
}

QString PartOperation::description() const {
    return QStringLiteral("PartOperation { Operation Type: %1, Partitions: %2, Parameters: %3 }")
        .arg(operationClass().className(), partitionNames(), parametersDescription(parameters()));
}

QString PartOperation::statusString() const {
    return PartLocalized(QStringLiteral("%1 partition(s) %2"))
        .arg(descriptiveName(), partitionNames());
}

QVariantMap PartOperation::info() const {
    using JTAddToDictionary::addToDictionaryWithKey;
    QVariantMap d;
    addToDictionaryWithKey(descriptiveName(), d, QStringLiteral("Operation"));
    addToDictionaryWithKey(partitionNames(), d, QStringLiteral("Partitions"));
    addToDictionaryWithKey(warnings(), d, QStringLiteral("Warnings"));
    addToDictionaryWithKey(parameters(), d, QStringLiteral("Parameters"));
    // The lock yields null when no shared_ptr owns the operation, and the entry is then left out.
    // When present, it is a strong reference, so the dictionary keeps the operation alive.
    if (auto self = std::const_pointer_cast<PartOperation>(weak_from_this().lock()))
        addToDictionaryWithKey(QVariant::fromValue(self), d, QStringLiteral("Operation Object"));
    if (auto formatted = formattedParameters())
        addToDictionaryWithKey(*formatted, d, QStringLiteral("Formatted Parameters"));
    return d;
}

// Looks for an affected partition equal to the given one whose changes include bit 4. A value of 6
// counts, since 6 & 4 is 4, while 3 does not. Entries without a partition are passed over.
bool PartOperation::willOverwritePartition(const PartitionObj &partition) const {
    for (const PartAffectedPartition &a : affectedPartitions())
        if (a.partition && a.partition->isEqualToPartition(partition) && (a.changes & 4))
            return true;
    return false;
}

JTError PartOperation::diskIOError() {
    return JTError(
        PartOperationErrorDomain, 2,
        {{QStringLiteral("NSLocalizedDescription"),
          PartLocalized(QStringLiteral(
              "Halvercane encountered an error accessing the disk and cannot continue. This error "
              "is most likely because of a bad block on your disk, but it could also be another "
              "hardware related problem."))}});
}

// ---- PartDiskOperation ----

const JTClass &PartDiskOperation::classObject() {
    static const JTClass c(QStringLiteral("PartDiskOperation"), &PartOperation::classObject());
    return c;
}

PartDiskOperation::PartDiskOperation(const PartDiskPtr &device, int64_t partition)
    : device_(device), partition_(partition) {}

PartOperationPtr PartDiskOperation::copy() const {
    return makeCopy(*this);
}

// The parent part is copied first, then this class's fields. The maps are held by pointer, so the
// copy refers to the same map objects as the source.
void PartDiskOperation::initFromOperation(const PartDiskOperation &other) {
    PartOperation::initFromOperation(other);
    device_ = other.device_;
    partition_ = other.partition_;
    mapBefore_ = other.mapBefore_;
    mapAfter_ = other.mapAfter_;
}

// Null when the operation has no device.
PartitionRefPtr PartDiskOperation::partitionRef() const {
    return device_ ? PartitionRef::partitionRefWithDiskPartitionID(device_, partition_) : nullptr;
}

// Saves the partition's name and disk while a map that contains it is at hand. A partition ID of
// -1 means no partition, and an ID absent from the map leaves earlier values as they were.
void PartDiskOperation::cacheDescriptiveDetails(const PartitionMap &map) {
    if (partition_ == -1) return;
    if (PartitionObjPtr p = map.partitionByID(partition_)) {
        setPartitionNames(p->name());
        partitionDevice_ = p->disk();
    }
}

// A cached name wins. Without one, -1 gives "n/a" and any other ID is shown as a number, so
// partition 3 reads "3".
QString PartDiskOperation::partitionNames() const {
    if (storedPartitionNames()) return *storedPartitionNames();
    if (partition_ == -1) return PartLocalized(QStringLiteral("n/a"));
    return QString::number(partition_);
}

QString PartDiskOperation::description() const {
    return QStringLiteral("PartOperation { Operation Type: %1, Device: %2, Partitions: %3, "
                          "Parameters: %4 } before: %5, after: %6")
        .arg(operationClass().className(),
             device_ ? device_->identifier() : QStringLiteral("(null)"), partitionNames(),
             parametersDescription(parameters()),
             mapBefore_ ? mapBefore_->description() : QStringLiteral("(null)"),
             mapAfter_ ? mapAfter_->description() : QStringLiteral("(null)"));
}

// A missing device leaves an empty string in this user-facing text, unlike description, which
// prints "(null)".
QString PartDiskOperation::statusString() const {
    return PartLocalized(QStringLiteral("%1 partition(s) %2 on %3"))
        .arg(descriptiveName(), partitionNames(),
             device_ ? device_->shortDisplayName() : QString());
}

// Extends the base dictionary with the disk identifier; a missing device is passed on as an
// invalid QVariant.
QVariantMap PartDiskOperation::info() const {
    QVariantMap d = PartOperation::info();
    JTAddToDictionary::addToDictionaryWithKey(
        device_ ? QVariant(device_->identifier()) : QVariant(), d, QStringLiteral("Disk"));
    return d;
}

// ---- PartSetPropertyOperation ----

const JTClass &PartSetPropertyOperation::classObject() {
    static const JTClass c(QStringLiteral("PartSetPropertyOperation"),
                           &PartDiskOperation::classObject());
    return c;
}

std::shared_ptr<PartSetPropertyOperation> PartSetPropertyOperation::setPropertyOperationForDevice(
    const PartDiskPtr &device, int64_t partition, const HVPropertyPtr &property,
    const QVariant &value) {
    // Created through make_shared so that info() can obtain a shared pointer to the operation.
    return std::make_shared<PartSetPropertyOperation>(device, partition, property, value);
}

PartSetPropertyOperation::PartSetPropertyOperation(const PartDiskPtr &device, int64_t partition,
                                                   const HVPropertyPtr &property,
                                                   const QVariant &value)
    : PartDiskOperation(device, partition), property_(property), value_(value) {}

PartOperationPtr PartSetPropertyOperation::copy() const {
    return makeCopy(*this);
}

void PartSetPropertyOperation::initFromOperation(const PartSetPropertyOperation &other) {
    PartDiskOperation::initFromOperation(other);
    property_ = other.property_;
    value_ = other.value_;
    // This flag is a result of applyWithContext, so copying an applied operation carries it along.
    shouldBeVisible_ = other.shouldBeVisible_;
}

QString PartSetPropertyOperation::descriptiveName() const {
    return PartLocalized(QStringLiteral("Set Property"));
}

QString PartSetPropertyOperation::statusString() const {
    const QString name = property_ ? property_->name() : QString();
    const QString device = this->device() ? this->device()->shortDisplayName() : QString();
    // The partition is named only when there is a before map; otherwise the shorter wording leaves
    // it out.
    if (partitionMapBefore())
        return PartLocalized(QStringLiteral("Set \u201C%1\u201D for partition %2 on %3"))
            .arg(name, partitionNames(), device);
    return PartLocalized(QStringLiteral("Set \u201C%1\u201D for partition on %2"))
        .arg(name, device);
}

QString PartSetPropertyOperation::command() const {
    // The command uses the partition's index in the before map, not its ID, and falls back to 0
    // without a map. A true value is written as "1".
    const uint64_t index =
        partitionMapBefore() ? partitionMapBefore()->indexFromID(partition()) : 0;
    return QStringLiteral("set %1 %2 \"%3\" \"%4\"")
        .arg(device() ? device()->identifier() : QStringLiteral("(null)"))
        .arg(index)
        .arg(property_ ? property_->description() : QStringLiteral("(null)"),
             variantDescription(value_));
}

QVariantMap PartSetPropertyOperation::parameters() const {
    // An invalid value is replaced by a variant holding nullptr, which is itself valid, so the
    // entry still says that a value was part of the operation.
    return {{QStringLiteral("Property"), QVariant::fromValue(property_)},
            {QStringLiteral("Value"), value_.isValid() ? value_ : QVariant::fromValue(nullptr)}};
}

// Setting and clearing kGPTBootable go by different names, chosen by the value's boolean form.
// Other properties use the inherited name.
QString PartSetPropertyOperation::operationName() const {
    if (property_ && property_->key() == kGPTBootable)
        return value_.toBool() ? QStringLiteral("PartSetBootableOperation")
                               : QStringLiteral("PartUnsetBootableOperation");
    return PartDiskOperation::operationName();
}

// True only for clearing kGPTBootable when the other operation is a group move on the same disk.
// Setting the property to true, or a move on another disk, gives false.
bool PartSetPropertyOperation::shouldPrecede(const PartOperation &other) const {
    // The class is looked up by name, and if none is found there is nothing to precede.
    const JTClass *groupMove = JTClass::classNamed(QStringLiteral("GroupPartMoveOperation"));
    if (!groupMove) return false;
    auto *disk = dynamic_cast<const PartDiskOperation *>(&other);
    if (!disk || !JTSameDisk(disk->device(), device())) return false;
    if (!other.operationClass().isSubclassOfClass(groupMove)) return false;
    return property_ && property_->key() == kGPTBootable && !value_.toBool();
}

// Returns the edited map, or null if the before map or property is missing or the change is
// refused. The before map itself stays unchanged.
PartitionMapPtr PartSetPropertyOperation::applyWithContext(JTOperationContext &context) {
    if (!partitionMapBefore() || !property_) return nullptr;
    PartitionMapPtr map = partitionMapBefore()->copy();
    map->setImmutable(false);
    JTError error;
    bool visible = false;
    // The setter takes an index, so the partition ID is translated first. Its visible output is
    // kept in shouldBeVisible_ only on success.
    if (!map->setPropertyForPartitionToValueRequiresWriteError(
            qsizetype(map->indexFromID(partition())), property_->key(), value_, &visible, &error)) {
        // An error with an empty domain was never filled in, so the context is not given one and
        // the null result alone signals the failure.
        if (!error.domain().isEmpty()) context.setFailureError(error);
        return nullptr;
    }
    shouldBeVisible_ = visible;
    return map;
}
