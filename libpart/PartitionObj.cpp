/*
 * Models one partition on top of a disk region: its type, identifier, names, size limits,
 * attributes and the filesystem data learned about it. Block sizes, free space and reservations
 * come from the map it is attached to, type-specific behaviour from a support class looked up anew
 * on each request, and the disk from the installed controller services. Limits are held in blocks,
 * and setting one may drag the other along. A changed filesystem name is mirrored in the
 * filesystem properties, while a change of validity to 2 resets the limits.
 */
#include "libpart/PartitionObj.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libpart/PartitionMap.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/SupportClass.h"

QString PartLocalized(const QString &english) {
    return JTBundle::mainBundle().localizedStringForKeyValueTable(english, english,
                                                                  QStringLiteral("Localizable"));
}

namespace {
PartMapControllerServices *installedServices = nullptr;
} // namespace

PartMapControllerServices &PartMapControllerServices::shared() {
    static PartMapControllerServices none;
    return installedServices ? *installedServices : none;
}

// Just the pointer is kept: the installed object must outlive its use here, and null brings back
// the default instance.
void PartMapControllerServices::setShared(PartMapControllerServices *services) {
    installedServices = services;
}

PartitionObjPtr
PartitionClass::partitionWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size,
                                                         const QString &type, const QString &name,
                                                         int64_t partitionID) const {
    auto p = std::make_shared<PartitionObj>();
    return p->initWithBaseSizeTypeNamePartitionID(base, size, type, name, partitionID) ? p
                                                                                       : nullptr;
}

const PartitionClass &PartitionObj::classObject() {
    static const PartitionClass c(QStringLiteral("PartitionObj"), &DiskRegion::classObject());
    return c;
}

PartitionObjPtr PartitionObj::partitionWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size,
                                                                       const QString &type,
                                                                       const QString &name,
                                                                       int64_t partitionID) {
    return classObject().partitionWithBaseSizeTypeNamePartitionID(base, size, type, name,
                                                                  partitionID);
}

bool PartitionObj::initWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size,
                                                       const QString &type, const QString &name,
                                                       int64_t partitionID) {
    JT_ASSERT(!type.isNull(), QStringLiteral("Partition type cannot be nil!"));
    initRegion(size, nullptr);
    setBase(base);
    // Setting both limits and then clearing knowsSizing_ leaves 1 and UINT64_MAX as mere defaults.
    // The next explicit limit replaces both of them, so a following setMinimumSize(100) makes the
    // maximum 100 too.
    setMinimumSize(1);
    setMaximumSize(UINT64_MAX);
    knowsSizing_ = false;
    partitionID_ = partitionID;
    mbrType_ = kNoMBRType;
    if (!validateTypeError(type, nullptr)) return false;
    setType(type);
    setPartitionName(name);
    return true;
}

// Limits are copied field by field, not through the setters, which could round them or adjust one
// to the other.
void PartitionObj::initFromPartition(const PartitionObj &other) {
    initFromRegion(other);
    minimumSize_ = other.minimumSize_;
    maximumSize_ = other.maximumSize_;
    knowsSizing_ = other.knowsSizing_;
    type_ = other.type_;
    partitionName_ = other.partitionName_;
    filesystemName_ = other.filesystemName_;
    partitionID_ = other.partitionID_;
    isTemporary_ = other.isTemporary_;
    attributes_ = other.attributes_;
    filesystemValidity_ = other.filesystemValidity_;
    filesystemProperties_ = other.filesystemProperties_;
    mbrType_ = other.mbrType_;
    disk_ = other.disk_;
}

DiskRegionPtr PartitionObj::copy() const {
    auto p = std::make_shared<PartitionObj>();
    p->initFromPartition(*this);
    return p;
}

size_t PartitionObj::hash() const {
    return DiskRegion::hash() ^ qHash(type_) ^ qHash(partitionName_) ^ size_t(partitionID_);
}

bool PartitionObj::isEqual(const DiskRegion &other) const {
    if (&other == this) return true;
    if (!other.regionClass().isSubclassOfClass(&regionClass())) return false;
    const auto &p = static_cast<const PartitionObj &>(other);
    return p.base() == base() && p.size() == size() && p.partitionID_ == partitionID_ &&
           p.type_ == type_ &&
           ((p.partitionName_.isNull() && partitionName_.isNull()) ||
            p.partitionName_ == partitionName_);
}

QString PartitionObj::description() const {
    return QStringLiteral("%1 %2 { base %3, size %4, type \"%5\", name \"%6\" }")
        .arg(regionClass().className())
        .arg(partitionID_)
        .arg(base())
        .arg(size())
        .arg(type_, name());
}

int PartitionObj::compare(const PartitionObj &other) const {
    if (base() < other.base()) return -1;
    return base() > other.base() ? 1 : 0;
}

// A null filesystem name falls through to the partition name. An empty one is kept, and
// displayName turns it into Untitled.
QString PartitionObj::name() const {
    return filesystemName_.isNull() ? partitionName() : filesystemName_;
}

QString PartitionObj::partitionName() const {
    if (!partitionName_.isNull()) return partitionName_;
    const QString bsd = bsdName();
    if (!bsd.isEmpty()) return PartLocalized(QStringLiteral("Unknown (%1)")).arg(bsd);
    return PartLocalized(QStringLiteral("Unknown"));
}

QString PartitionObj::displayName() const {
    const QString n = name();
    return n.isEmpty() ? PartLocalized(QStringLiteral("Untitled")) : n;
}

void PartitionObj::setName(const QString &name) {
    setPartitionName(name);
    setFilesystemName(name);
}

void PartitionObj::setFilesystemName(const QString &name) {
    // QString compares null and empty as equal, but name() tells them apart, so a switch between
    // them counts as a change.
    const bool changed = name != filesystemName_ || name.isNull() != filesystemName_.isNull();
    filesystemName_ = name;
    if (!changed) return;
    for (const auto &p : filesystemProperties_) {
        if (p && p->key() && *p->key() == *kPropVolumeName) {
            p->setValue(name);
            break;
        }
    }
}

QString PartitionObj::displayType() const {
    PartitionMap *map = partitionMap();
    return map ? map->displayNameForPartitionTypeWithRawName(type_, false) : type_;
}

QString PartitionObj::bsdName() const {
    // The disk is looked up through the controller; a const partition asks
    // without caching the answer.
    PartDiskPtr d = const_cast<PartitionObj *>(this)->disk();
    return d ? d->mediaBSDName() : QString();
}

void PartitionObj::resetLimits() {
    minimumSize_ = 1;
    maximumSize_ = UINT64_MAX;
}

uint64_t PartitionObj::minimumSize() const {
    return couldResize() ? minimumSize_ : size();
}

// The stored limit is cut to the space the map can offer, then rounded, and the result is never
// below the present size. With 300 blocks free, a size of 100 and 50 temporarily reserved, the map
// offers 350.
uint64_t PartitionObj::maximumSize() {
    if (!couldResize()) return size();
    PartitionMap *map = partitionMap();
    uint64_t limit = maximumSize_;
    if (map) {
        uint64_t available = map->freeSpace() + size();
        available = available > map->temporarilyReservedSpace()
                        ? available - map->temporarilyReservedSpace()
                        : 0;
        // A partition that must stay in place can count on its own blocks and the movable or free
        // space on its two sides, less its end reserve.
        if (!couldMove()) {
            uint64_t around = size() + map->movableOrFreeSpaceAfter(end()) +
                              map->movableOrFreeSpaceBefore(base());
            around = around > blocksToReserveAtEnd() ? around - blocksToReserveAtEnd() : 0;
            available = std::min(available, around);
        }
        limit = std::min(limit, available);
        const uint64_t bs = blockSize();
        // A very large limit would overflow when turned into bytes, so it is held at the largest
        // whole number of blocks that fits.
        const uint64_t bytes = limit > UINT64_MAX / bs ? UINT64_MAX / bs * bs : limit * bs;
        limit = roundSizeInBytes(bytes) / bs;
    }
    return std::max(limit, size());
}

void PartitionObj::setMinimumSize(uint64_t size) {
    PartitionMap *map = partitionMap();
    if (map) {
        const uint64_t scale = map->blockScaleFactor();
        // A minimum is rounded up to the map's block scale: with a scale of 8, 13 becomes 16.
        if (size % scale) size += scale - size % scale;
    }
    minimumSize_ = size;
    // The maximum follows when sizing was not known or when it would fall below the new minimum,
    // so the two limits do not cross.
    if (!(knowsSizing_ && maximumSize_ >= size)) maximumSize_ = size;
    knowsSizing_ = true;
}

void PartitionObj::setMaximumSize(uint64_t size) {
    PartitionMap *map = partitionMap();
    if (map) {
        const uint64_t ratio = map->realBlockSize() / map->blockSize();
        // A maximum is rounded down to whole real blocks: with 4096-byte real blocks and 512-byte
        // map blocks, 13 becomes 8. The ratio is 0 when map blocks are the larger ones, and then
        // nothing is rounded.
        if (ratio) size -= size % ratio;
    }
    maximumSize_ = size;
    if (!(knowsSizing_ && minimumSize_ <= size)) minimumSize_ = size;
    knowsSizing_ = true;
}

bool PartitionObj::couldResizeTo(uint64_t size) {
    if (size < minimumSize() || size > maximumSize()) return false;
    return couldResize();
}

uint64_t PartitionObj::roundSizeInBytes(uint64_t bytes) {
    PartitionMap *map = partitionMap();
    const SupportClass *support = supportClass();
    std::optional<uint64_t> rounded =
        support ? support->roundSizeInBytesForPartition(bytes, this) : std::nullopt;
    if (!rounded) return DiskRegion::roundSizeInBytes(bytes);
    JT_ASSERT(map, QStringLiteral("Need partition map!"));
    const uint64_t real = map->realBlockSize();
    // The support class's size is brought up to whole real blocks, then one block is dropped if
    // that exceeds the request. With 4096-byte blocks, a request and answer of 10000 give 12288,
    // then 8192. The minimum size is applied afterwards and may lift the result above the request.
    uint64_t value = (*rounded + real - 1) / real * real;
    if (value > bytes && value >= real) value -= real;
    value = std::max(value, minimumSize() * map->blockSize());
    return map->roundSizeInBytes(value);
}

void PartitionObj::setPartitionMap(PartitionMap *map) {
    DiskRegion::setPartitionMap(map);
    // Limits may have been set before the map was known, so they are now narrowed to whole real
    // blocks: with a ratio of 8, a minimum of 13 becomes 16 and a maximum of 100 becomes 96.
    if (!map || map->blockSize() > map->realBlockSize()) return;
    const uint64_t ratio = map->realBlockSize() / map->blockSize();
    if (ratio <= 1) return;
    if (minimumSize_ % ratio) minimumSize_ += ratio - minimumSize_ % ratio;
    maximumSize_ -= maximumSize_ % ratio;
}

// Being temporary is enough for a partition to be passed over by group moves and shifted when its
// neighbour grows.
bool PartitionObj::ignoreForMoving() const {
    return DiskRegion::ignoreForMoving() || isTemporary_;
}

QVariant PartitionObj::getProperty(HVKey key) const {
    return HVFindProperty(properties(), key);
}

QVariant PartitionObj::getFilesystemProperty(HVKey key) const {
    return HVFindProperty(filesystemProperties_, key);
}

bool PartitionObj::setProperties(const QMap<HVKey, QVariant> &properties) {
    // Stops at the first refused property; those accepted before it keep their new values.
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
        if (!setPropertyValueRequiresWriteError(it.key(), it.value(), nullptr, nullptr))
            return false;
    return true;
}

// A plain PartitionObj accepts no property here: the attempt is logged with the caller's address
// and refused.
bool PartitionObj::setPropertyValueRequiresWriteError(HVKey key, const QVariant &value, bool *,
                                                      JTError *) {
    JTLog("Warning: caller %p tried to set the %s property to %s on a PartitionObj.",
          __builtin_return_address(0), key ? qPrintable(*key) : "(null)",
          qPrintable(value.toString()));
    return false;
}

bool PartitionObj::setFilesystemPropertyValue(HVKey key, const QVariant &value) {
    JTLog("Warning: caller %p tried to set the %s FS property to %s on a PartitionObj.",
          __builtin_return_address(0), key ? qPrintable(*key) : "(null)",
          qPrintable(value.toString()));
    return false;
}

bool PartitionObj::couldSetFilesystemPropertyToValue(HVKey key, const QVariant &value) {
    auto support = supportObject();
    return support ? support->couldSetPropertyToValue(key, value).value_or(false) : false;
}

bool PartitionObj::isEditableFilesystemProperty(HVKey key) {
    auto support = supportObject();
    return support ? support->isEditableProperty(key).value_or(false) : false;
}

void PartitionObj::setAttributeValueForKey(const QVariant &value, const QString &key) {
    if (value.isValid())
        attributes_.insert(key, value);
    else
        attributes_.remove(key);
}

bool PartitionObj::setFilesystemProperties(const HVPropertyList &properties) {
    filesystemProperties_ = properties;
    return true;
}

void PartitionObj::setFilesystemValidity(int32_t validity) {
    // Setting 2 again changes nothing, so limits learned since then survive. This is why
    // updateFileSystemData has to reset them itself.
    if (validity == filesystemValidity_) return;
    filesystemValidity_ = validity;
    if (validity == 2) resetLimits();
}

// Works in two steps: the type and the map's scheme select a class, and that class then decides
// which one, if any, serves this particular partition.
const SupportClass *PartitionObj::supportClass() {
    PartitionMap *map = partitionMap();
    const SupportClass *c =
        PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionTypeWithScheme(
            type_, map ? &map->mapClass() : nullptr);
    return c ? c->supportClassForPartition(*this) : nullptr;
}

std::unique_ptr<PartitionSupport> PartitionObj::supportObject() {
    const SupportClass *c = supportClass();
    if (!c) return nullptr;
    // shared_from_this needs the partition to be owned by a shared_ptr already, so a partition on
    // the stack cannot be used here.
    return c->makeSupportObject(std::static_pointer_cast<PartitionObj>(shared_from_this()));
}

bool PartitionObj::canCloneMetadataOnly() {
    auto support = supportObject();
    return support && support->canCloneMetadataOnly();
}

// Old data is cleared before the support object is asked. Without one, the partition is left with
// no filesystem name or properties, default limits and a validity of 2.
void PartitionObj::updateFileSystemData() {
    filesystemProperties_.clear();
    filesystemName_ = QString();
    resetLimits();
    setFilesystemValidity(2);
    if (auto support = supportObject()) support->updateFileSystemData();
}

void PartitionObj::resetFilesystemData() {
    filesystemProperties_.clear();
    filesystemName_ = QString();
    resetLimits();
    filesystemValidity_ = 0;
}

PartDiskPtr PartitionObj::getDiskBeforeDate(const QDateTime &deadline) {
    if (isFree() || isTemporary_ || isReserved()) return nullptr;
    // A remembered disk is reused while it is visible and has a nonzero partition identifier.
    // Otherwise the services are asked, and their answer replaces it even when null.
    if (disk_ && disk_->visible() && disk_->partitionID() != 0) return disk_;
    disk_ = PartMapControllerServices::shared().getDiskForPartitionBeforeDate(*this, deadline);
    return disk_;
}

std::shared_ptr<DiskCache> PartitionObj::diskCacheWithOptions(const QVariantMap &options) {
    return PartMapControllerServices::shared().diskCacheForDeviceOptions(disk(), options);
}
