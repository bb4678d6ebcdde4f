/*
 * Supplies the default behaviour of the scheme classes, which create maps and answer questions
 * about partition types, along with helpers for disk identity and geometry. Reading a map runs
 * from the device check through allocation and initWithDevice to the map's own reader, and the
 * reader's result code becomes the error code. Some defaults throw or log, so a concrete scheme
 * has to override those it uses.
 */
#include "libpart/PartitionMap.h"

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/chs.h"

// Two null pointers count as the same disk. Different objects can match only if both are JTDADisk.
bool JTSameDisk(const PartDiskPtr &a, const PartDiskPtr &b) {
    if (a == b) return true;
    auto da = std::dynamic_pointer_cast<JTDADisk>(a);
    auto db = std::dynamic_pointer_cast<JTDADisk>(b);
    return da && db && da->isEqual(db.get());
}

// Follows JTSameDisk: disks that are not JTDADisk match only by address, so they are hashed by
// address.
size_t JTDiskHash(const PartDiskPtr &disk) {
    if (auto d = std::dynamic_pointer_cast<JTDADisk>(disk)) return d->hash();
    return std::hash<const void *>()(disk.get());
}

bool PartitionKey::operator==(const PartitionKey &other) const {
    return base == other.base && size == other.size && JTSameDisk(device, other.device);
}

size_t qHash(const PartitionKey &key, size_t seed) {
    // Shifting the size keeps equal base and size from cancelling out: 8 and 8 give 8 ^ 1024 =
    // 1032 instead of 0.
    return size_t(key.base) ^ size_t(key.size << 7) ^ JTDiskHash(key.device) ^ seed;
}

// One object exists per scheme, and schemes are compared by its address.
const PartitionMapClass &PartitionMap::classObject() {
    static const PartitionMapClass c(QStringLiteral("PartitionMap"), nullptr);
    return c;
}

// The detector tries higher orders first, so a class that keeps this default goes to the front.
uint32_t PartitionMapClass::order() const {
    JTLog("Class %s needs an implementation of -order.\n", qPrintable(className()));
    return 0xFFFFFFFF;
}

// The detector asks for this name on registration, so a scheme must override it before it can be
// registered.
QString PartitionMapClass::userVisibleName() const {
    throw JTUnimplementedMethodException::forMethod(className(),
                                                    QStringLiteral("+userVisibleName"));
}

const PartitionClass &PartitionMapClass::partitionClass() const {
    throw JTUnimplementedMethodException::forMethod(className(), QStringLiteral("+partitionClass"));
}

bool PartitionMapClass::invalidateWithDiskCacheDevice(DiskCache *,
                                                      const PartDiskPtr &device) const {
    // An unsupported device can hold no map of this scheme, so there is nothing to do.
    if (!isDeviceSupported(device)) return true;
    throw JTUnimplementedMethodException::forMethod(
        className(), QStringLiteral("+invalidateWithDiskCache:disk:"));
}

bool PartitionMapClass::isKnownType(const QString &type) const {
    return PartitionTypeMap::sharedPartitionTypeMap().isKnownTypeForScheme(type, this);
}

bool PartitionMapClass::isDeviceSupported(const PartDiskPtr &) const {
    // Logical-volume groups would be refused; no such class exists here, and
    // the lookup is made once.
    static const JTClass *group = JTClass::classNamed(QStringLiteral("JTCoreStorageGroup"));
    return group == nullptr;
}

// Subclasses override this so that their own reader and writer are used.
PartitionMapPtr PartitionMapClass::allocMap() const {
    return std::make_shared<PartitionMap>(*this);
}

PartitionMapPtr PartitionMapClass::partitionMapWithDevice(const PartDiskPtr &device) const {
    PartitionMapPtr map = allocMap();
    return map && map->initWithDevice(device) ? map : nullptr;
}

PartitionMapPtr PartitionMapClass::partitionMapWithDiskCacheDeviceError(DiskCache *cache,
                                                                        const PartDiskPtr &device,
                                                                        JTError *error) const {
    // An unsupported device and a failed setup are both reported as a foreign scheme, so detection
    // goes on to the next class.
    PartitionMapPtr map = isDeviceSupported(device) ? partitionMapWithDevice(device) : nullptr;
    if (!map) {
        if (error) *error = JTError(HVReadResultErrorDomain, kReadNotThisScheme);
        return nullptr;
    }
    const int result = map->readPartitionMapWithDiskCache(cache);
    if (result == kReadOK) return map;
    // Any other code from the reader is passed on as it is, and the detector stops there. The
    // half-read map is dropped.
    if (error) *error = JTError(HVReadResultErrorDomain, result);
    return nullptr;
}

QString PartitionMapClass::displayNameForPartitionType(const QString &type) const {
    return PartitionTypeMap::sharedPartitionTypeMap().genericDisplayNameForPartitionType(type);
}

QString PartitionMapClass::displayNameForPartitionTypeWithRawName(const QString &type,
                                                                  bool rawName) const {
    const QString shown = isKnownType(type) ? displayNameForPartitionType(type) : QString();
    // Covers both an unknown type and a known one without a display name.
    if (shown.isEmpty()) return PartLocalized(QStringLiteral("Unrecognized (%1)")).arg(type);
    return rawName ? QStringLiteral("%1 (%2)").arg(shown, type) : shown;
}

QString PartitionMapClass::mapPartitionTypeForPartitionOfTypeInScheme(
    PartitionObj *, const QString &type, const PartitionMapClass *scheme) const {
    // Within one family of schemes the type is kept if this scheme supports it. Otherwise both
    // schemes must know it, and an empty string means there is no counterpart. The partition
    // itself plays no part.
    if (scheme && scheme->isSubclassOfClass(this) && isSupportedPartitionType(type)) return type;
    if (!scheme || !scheme->isKnownType(type)) return {};
    return isKnownType(type) ? type : QString();
}

chs_address chsTranslatedGeometryOfDevice(const PartDiskPtr &device) {
    if (!device) return {};
    const QVariantMap ata = device->ataDiskGeometry();
    const uint32_t blockSize = device->mediaBlockSize();
    // A block size of 0 gives 0 blocks instead of a division by zero.
    const uint64_t blocks = blockSize ? device->mediaSize() / blockSize : 0;
    // Without ATA geometry only the block count is passed on.
    if (ata.isEmpty()) return chs_translated_geometry(nullptr, false, blocks);
    const chs_address given{ata.value(QStringLiteral("Cylinders")).toUInt(),
                            ata.value(QStringLiteral("Heads")).toUInt(),
                            ata.value(QStringLiteral("Sectors")).toUInt()};
    return chs_translated_geometry(&given, ata.value(QStringLiteral("isLogical")).toBool(), blocks);
}
