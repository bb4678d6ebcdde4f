// One partition of a GUID partition table: its 128-byte entry, the 128 MiB
// kept free behind installer targets, and its view through the hybrid MBR.
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libfsutils/text.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartitionRef.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/SupportClass.h"
#include "libpart/part_format.h"

#include <cerrno>
#include <cstring>

namespace {

// Makes partitions in two steps, construction and then an init that can refuse. A caller gets
// either a fully initialised partition or null, not a half-built one.
class GPTPartitionClass : public PartitionClass {
  public:
    GPTPartitionClass()
        : PartitionClass(QStringLiteral("GPTPartitionObj"), &PartitionObj::classObject()) {}
    PartitionObjPtr partitionWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size,
                                                             const QString &type,
                                                             const QString &name,
                                                             int64_t id) const override {
        auto p = std::make_shared<GPTPartitionObj>();
        return p->initWithBaseSizeTypeNamePartitionID(base, size, type, name, id) ? p : nullptr;
    }
};

// The type's GUID: the table's, or the name itself when it is a GUID string
// (a type the table does not know reads as its GUID).
std::optional<JTUUID> guidOfType(const QString &type) {
    // The table is asked first, so a name it knows wins over reading the text as a GUID. The
    // result is empty when both fail, and setType, validateTypeError and writeToEntry rely on that
    // to tell a bad type.
    if (auto g = PartitionTypeMap::sharedPartitionTypeMap().guidFromPartitionType(type)) return g;
    return JTUUID::uuidFromString(type);
}

} // namespace

std::optional<JTUUID> GPTPartitionObj::typeGUID(const QString &type) {
    return guidOfType(type);
}

namespace {

// Reserved gaps the map makes carry the table's name for no type.
const QString kEmptyType = QStringLiteral("Empty");

} // namespace

// The object is built at the first call, once even when several threads arrive together, and
// shared from then on.
const PartitionClass &GPTPartitionObj::classObject() {
    static const GPTPartitionClass c;
    return c;
}

// Builds a partition from its entry in the table. The scale is the number of map blocks in one
// block of the entry, and a null result means the init refused the values.
std::shared_ptr<GPTPartitionObj> GPTPartitionObj::partitionWithEntry(const uint8_t *bytes,
                                                                     uint32_t scale, int64_t id,
                                                                     uint64_t mapIndex) {
    const guid_partition_entry e = gpt_read_entry(bytes);
    const uint64_t base = e.firstLBA * scale;
    // The entry's last block is inclusive, hence the + 1. With scale 8, first 5 and last 9, base
    // is 40 and size is 10 * 8 - 40 = 40 blocks. writeToEntry goes the other way: end 80 / 8 - 1 =
    // 9.
    const uint64_t size = (e.lastLBA + 1) * scale - base;
    const JTUUID typeGUID = JTUUID::uuidFromLittleEndianBytes(e.typeGUID);
    QString type = PartitionTypeMap::sharedPartitionTypeMap().partitionTypeFromGUID(typeGUID);
    // A type without a name is kept as the text of its GUID, which guidOfType can parse again, so
    // writing the entry back gives the same type.
    if (type.isEmpty()) type = typeGUID.description();
    // A name that fills the whole field has no terminator, so the scan has to stop at the field's
    // length as well as at a zero unit.
    size_t units = 0;
    while (units < kGPTNameUnits && e.name[units] != 0) units++;
    // A UTF-16 unit becomes at most three bytes of UTF-8, so the 36 units of a GPT name need no
    // more than 108 bytes and a terminator.
    char utf8[217];
    utf16_to_utf8(e.name.data(), units, utf8, sizeof utf8, true);
    auto p = std::make_shared<GPTPartitionObj>();
    if (!p->initWithBaseSizeTypeNamePartitionID(base, size, type, QString::fromUtf8(utf8), id))
        return nullptr;
    // The attributes stay as eight raw bytes in the entry's order: writeToEntry puts them back
    // unchanged, and properties() shows them as hex.
    p->attributes_ = QByteArray(reinterpret_cast<const char *>(e.attributes.data()), 8);
    // The value 0xFFFFFFFF stands for no index, and the partition's index is then left unset.
    if (mapIndex != 0xFFFFFFFF) p->setMapIndex(mapIndex);
    // The GUID goes straight into uuid_ without being registered here. setPartitionMap registers
    // the partition once it joins a map.
    uint64_t low = 0, high = 0;
    std::memcpy(&low, e.uniqueGUID.data(), 8);
    std::memcpy(&high, e.uniqueGUID.data() + 8, 8);
    if (low != 0 && high != 0)
        p->uuid_ = JTUUID::uuidFromLittleEndianBytes(e.uniqueGUID);
    else
        JTLog("Partition at %llu-%llu with NULL GUID!", (unsigned long long)base,
              (unsigned long long)(e.lastLBA * scale));
    return p;
}

// An empty partition has no copy. The fields after initFromPartition are carried over by hand, so
// a field added to the class but not here would be lost in copies.
DiskRegionPtr GPTPartitionObj::copy() const {
    if (size() == 0) return nullptr;
    auto p = std::make_shared<GPTPartitionObj>();
    p->initFromPartition(*this);
    // Flag and index are copied as a pair instead of calling setMapIndex, so an index that was
    // unset stays unset in the copy.
    p->mapIndexSet_ = mapIndexSet_;
    p->mapIndex_ = mapIndex_;
    p->attributes_ = attributes_;
    p->isReserved_ = isReserved_;
    p->bootState_ = bootState_;
    p->visibleInWindows_ = visibleInWindows_;
    p->isActive_ = isActive_;
    p->uuid_ = uuid_;
    p->reserveSpaceBefore_ = reserveSpaceBefore_;
    p->isXpPartition_ = isXpPartition_;
    return p;
}

// Updates an entry in place. It is read first, so that what is not set here survives, above all
// the unique GUID, which the caller must have put into the bytes beforehand. The partition must
// belong to a map, since the block scale comes from there.
void GPTPartitionObj::writeToEntry(uint8_t *bytes) {
    const uint32_t scale = partitionMap()->blockScaleFactor();
    guid_partition_entry e = gpt_read_entry(bytes);
    e.firstLBA = base() / scale;
    e.lastLBA = end() / scale - 1;
    // A partition that did not come from a table may have no attributes. Nothing is copied then,
    // and the bytes already in the entry stay.
    std::memcpy(e.attributes.data(), attributes_.constData(),
                std::min<size_t>(8, size_t(attributes_.size())));
    // Cleared first, or a shorter new name would leave the tail of the old one behind it.
    e.name.fill(0);
    const QByteArray utf8 = partitionName().toUtf8();
    uint16_t units[kGPTNameUnits + 1] = {};
    const size_t n =
        utf8_to_utf16(utf8.constData(), size_t(utf8.size()), units, kGPTNameUnits + 1, true);
    std::copy(units, units + std::min<size_t>(n, kGPTNameUnits), e.name.begin());
    const std::optional<JTUUID> typeGUID = guidOfType(type());
    // setType lets a null type and "Empty" through without asking for a GUID. A partition whose
    // type yields none must not reach the table, so it stops here.
    JT_ASSERT(typeGUID.has_value(),
              QStringLiteral("-[GPTPartitionObj writeToEntry...: type is nil"));
    e.typeGUID = typeGUID->littleEndianBytes();
    gpt_write_entry(bytes, e);
    // The partition takes over the GUID found in the entry. A new partition gets its identity this
    // way; for one that has a UUID already, setUUID asserts that it is the same.
    setUUID(JTUUID::uuidFromLittleEndianBytes(e.uniqueGUID));
}

// Stores the type under the table's name where there is one. A known type given as a GUID string
// thus becomes its name, and comparisons such as those in isSystem work whichever way it was
// given.
void GPTPartitionObj::setType(const QString &type) {
    if (type.isNull()) return PartitionObj::setType(type);
    if (type == kEmptyType) return PartitionObj::setType(type);
    const std::optional<JTUUID> guid = guidOfType(type);
    JT_ASSERT(guid.has_value(), QStringLiteral("Invalid type for GUID partition"));
    const QString canonical =
        PartitionTypeMap::sharedPartitionTypeMap().partitionTypeFromGUID(*guid);
    PartitionObj::setType(canonical.isEmpty() ? type : canonical);
}

// Makes the same test as setType but answers with EINVAL where setType would assert, so a type
// from outside belongs here first. A type that passes is still put to the base class.
bool GPTPartitionObj::validateTypeError(const QString &type, JTError *error) const {
    if (type == kEmptyType || guidOfType(type)) return PartitionObj::validateTypeError(type, error);
    if (error) *error = JTError(QStringLiteral("NSPOSIXErrorDomain"), EINVAL);
    return false;
}

// A partition's UUID can be set once: the same value again does nothing and another one asserts.
// Without a map the registration is left to setPartitionMap, so whichever of the two comes second
// registers the partition.
void GPTPartitionObj::setUUID(const JTUUID &uuid) {
    if (uuid_ && *uuid_ == uuid) return;
    JT_ASSERT(!uuid_, QStringLiteral("Partition UUID changed! %1 != %2")
                          .arg(uuid_ ? uuid_->description() : QString(), uuid.description()));
    uuid_ = uuid;
    if (partitionMap()) PartitionRef::registerPartition(*this);
}

void GPTPartitionObj::setPartitionMap(PartitionMap *map) {
    // Worked out before the base class takes the new map, because partitionMap() answers
    // differently afterwards. A change from one map to another does not register again.
    const bool first = partitionMap() == nullptr && map != nullptr;
    PartitionObj::setPartitionMap(map);
    if (first && uuid_) PartitionRef::registerPartition(*this);
}

bool GPTPartitionObj::isSystem() const {
    return isReserved_ || type() == QStringLiteral("EFI_System_Partition") ||
           type() == QStringLiteral("Apple_Boot");
}

bool GPTPartitionObj::couldResize() const {
    return !isTemporary() && !isReserved_ && size() <= realMaximumSize();
}

bool GPTPartitionObj::needs128MBAfterForInstaller() const {
    const SupportClass *c =
        PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionTypeWithScheme(
            type(), &GPTPartitionMapClass());
    return c && c->needs128MBAfterForInstaller();
}

// 1 means bootable, -1 not bootable and 0 undecided. A type that needs no gap reads as -1 whatever
// bootState_ holds, so callers need not check the type themselves.
int32_t GPTPartitionObj::bootState() const {
    return needs128MBAfterForInstaller() ? bootState_ : -1;
}

uint64_t GPTPartitionObj::blocksToReserveAtEnd() const {
    JT_ASSERT(partitionMap(), QStringLiteral("blocksToReserveAtEnd called and no partition map"));
    return bootState() == 1 ? partitionMap()->blocksToReserveAtEnd() : 0;
}

// The gap as a wish, for a partition whose boot state is not 1; with state 1 the same amount is
// demanded by blocksToReserveAtEnd instead, so the two do not add up. A partition of 10,485,759
// blocks gets none.
uint64_t GPTPartitionObj::optionalBlocksToReserveAtEnd() const {
    // 10,485,760 blocks: 5 GiB.
    if (bootState() == 1 || !needs128MBAfterForInstaller() || size() < 10485760 || !partitionMap())
        return 0;
    return partitionMap()->blocksToReserveAtEnd();
}

// A fast move copies just the blocks in use, so the free ones are taken off: 1000 blocks with 300
// free cost 700. A free count that is missing, unreadable or larger than the partition costs the
// full size, as the subtraction would wrap otherwise.
uint64_t GPTPartitionObj::costOfMovingWithFastMove(bool fastMove) const {
    if (!fastMove) return size();
    const HVPropertyPtr free = HVFindPropertyObject(filesystemProperties(), kPropFreeCount);
    bool ok = false;
    const uint64_t blocks = free ? free->value().toULongLong(&ok) : 0;
    return ok && blocks != 0 && blocks <= size() ? size() - blocks : size();
}

HVPropertyList GPTPartitionObj::properties() const {
    HVPropertyList out;
    auto *map = partitionMap();
    if (const QString bsd = bsdName(); !bsd.isEmpty())
        out.append(HVProperty::propertyWithKey(kPartPropBSDName,
                                               PartLocalized(QStringLiteral("BSD Name")),
                                               QStringLiteral("String"), bsd));
    if (knowsSizing()) out.append(sizeProperties(*this));
    if (!isReserved_) {
        if (HVPropertyPtr bootable = bootableProperty()) out.append(bootable);
        const QString pcType = PCPartitionMapClass().mapPartitionTypeForPartitionOfTypeInScheme(
            const_cast<GPTPartitionObj *>(this), type(), &GPTPartitionMapClass());
        // Offered when the type has a PC counterpart, and also when the partition is visible
        // already, so that the setting can be turned off again.
        if (!pcType.isEmpty() || visibleInWindows_)
            out.append(HVProperty::boolPropertyWithKey(
                kGPTVisibleInWindows, PartLocalized(QStringLiteral("Visible in Windows")),
                visibleInWindows_));
        if (visibleInWindows_) {
            QString code;
            if (mbrType() == kNoMBRType) {
                code = PartLocalized(QStringLiteral("Invalid MBR Type Code"));
            } else {
                const QString name =
                    PartitionTypeMap::sharedPartitionTypeMap().partitionTypeFromPCTypeCode(
                        mbrType());
                // The code is shown as two upper-case hex digits, followed by the type's name when
                // the table has one: 7 gives "07" or "07: " and the name.
                code = name.isEmpty()
                           ? QStringLiteral("%1").arg(mbrType(), 2, 16, QLatin1Char('0')).toUpper()
                           : QStringLiteral("%1: %2").arg(
                                 QStringLiteral("%1")
                                     .arg(mbrType(), 2, 16, QLatin1Char('0'))
                                     .toUpper(),
                                 PCPartitionMapClass().displayNameForPartitionTypeWithRawName(
                                     name, false));
            }
            out.append(HVProperty::propertyWithKey(kGPTMBRPartitionType,
                                                   PartLocalized(QStringLiteral("MBR Type Code")),
                                                   QStringLiteral("String"), code));
            out.append(HVProperty::boolPropertyWithKey(
                kPCPmapPropActive, PartLocalized(QStringLiteral("Active")), isActive_));
        }
    }
    if (uuid_)
        out.append(HVProperty::propertyWithKey(kGPTGUID, PartLocalized(QStringLiteral("GUID")),
                                               QStringLiteral("String"), uuid_->description()));
    if (!attributes_.isEmpty()) {
        QStringList hex;
        // The cast keeps a byte of 0x80 or more from being taken as a negative char, so it prints
        // as two digits.
        for (char c : attributes_)
            hex.append(QStringLiteral("%1").arg(uint8_t(c), 2, 16, QLatin1Char('0')));
        out.append(HVProperty::propertyWithKey(kGPTAttributes,
                                               PartLocalized(QStringLiteral("Attributes")),
                                               QStringLiteral("String"), hex.join(u' ')));
    }
    // The lower bound is tested first because the subtraction is unsigned: a base before
    // usableStart would wrap to a huge number.
    if (map && type() == QStringLiteral("EFI_System_Partition") && base() >= map->usableStart() &&
        base() - map->usableStart() <= 255) {
        // Three states again: 0 shows as no value, 1 as true and -1 as false.
        const QVariant v =
            reserveSpaceBefore_ == 0 ? QVariant() : QVariant(reserveSpaceBefore_ == 1);
        out.append(HVProperty::propertyWithKey(
            kGPTReserveSpaceBefore, PartLocalized(QStringLiteral("Reserve Space Before")),
            QStringLiteral("Boolean"), v));
    }
    return out;
}

HVPropertyPtr GPTPartitionObj::bootableProperty() const {
    if (!needs128MBAfterForInstaller()) return nullptr;
    const QVariant value = bootState_ == 1    ? QVariant(true)
                           : bootState_ == -1 ? QVariant(false)
                                              : QVariant();
    return HVProperty::propertyWithKey(
        kGPTBootable, PartLocalized(QStringLiteral("Bootable (reserve 128 MB after)")),
        QStringLiteral("Boolean"), value);
}

// Bootable can be turned off whenever it is on. Turning it on from -1 needs enough free space
// right behind the partition for the gap.
bool GPTPartitionObj::isEditableProperty(HVKey key) const {
    if (key == kGPTBootable) {
        if (!needs128MBAfterForInstaller()) return false;
        if (bootState() == 1) return true;
        return bootState() == -1 && partitionMap() &&
               partitionMap()->freeSpaceAfter(end()) >= partitionMap()->blocksToReserveAtEnd();
    }
    if (key == kGPTVisibleInWindows)
        return visibleInWindows_ ||
               !PCPartitionMapClass()
                    .mapPartitionTypeForPartitionOfTypeInScheme(const_cast<GPTPartitionObj *>(this),
                                                                type(), &GPTPartitionMapClass())
                    .isEmpty();
    return key == kGPTReserveSpaceBefore || key == kPCPmapPropActive;
}

bool GPTPartitionObj::couldSetPropertyToValue(HVKey key, const QVariant &) const {
    if (key == kPCPmapPropActive) return visibleInWindows_;
    return key == kGPTBootable || key == kGPTVisibleInWindows || key == kGPTReserveSpaceBefore;
}

// Returns false for an unknown key or when the visibility limit is reached. requiresWrite is set
// for the changes to the active and visible flags; the other two settings change the state in
// memory and let the map recompute its system partitions.
bool GPTPartitionObj::setPropertyValueRequiresWriteError(HVKey key, const QVariant &value,
                                                         bool *requiresWrite, JTError *error) {
    const bool on = value.toBool();
    if (requiresWrite) *requiresWrite = false;
    if (key == kGPTBootable || key == kGPTReserveSpaceBefore) {
        (key == kGPTBootable ? bootState_ : reserveSpaceBefore_) = on ? 1 : -1;
        if (partitionMap()) partitionMap()->recomputeSystemPartitions();
        return true;
    }
    if (key == kPCPmapPropActive) {
        if (requiresWrite) *requiresWrite = true;
        isActive_ = on;
        return true;
    }
    if (key != kGPTVisibleInWindows) return false;
    // Stopping here for an unchanged value asks for no write, and it also means that the count
    // below does not include this partition.
    if (on == visibleInWindows_) return true;
    if (on && partitionMap()) {
        // An MBR has four entries and a hybrid one spends one on the GPT itself, which leaves
        // three. With two others visible this partition becomes the third; with three it is
        // refused.
        int visible = 0;
        for (const auto &p : partitionMap()->partitions())
            if (auto *g = dynamic_cast<GPTPartitionObj *>(p.get()); g && g->visibleInWindows_)
                visible++;
        if (visible >= 3) {
            if (error)
                *error = JTError(
                    GPTErrorDomain, 1,
                    {{QStringLiteral("NSLocalizedDescription"),
                      PartLocalized(QStringLiteral(
                          "Due to technical constraints, Halvercane will only allow you to have "
                          "up to three partitions visible to Windows. If you want this partition "
                          "to be visible in Windows, uncheck this property on one of your other "
                          "partitions."))}});
            return false;
        }
    }
    // A visible partition needs an MBR type, and one it already has is kept. A type code is a
    // single byte, so an answer of 256 or more is no code and 0x07 is used in its place.
    if (on && mbrType() == kNoMBRType) {
        const uint32_t code =
            PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(type());
        setMBRType(code < 256 ? code : 0x07);
    }
    visibleInWindows_ = on;
    if (requiresWrite) *requiresWrite = true;
    return true;
}
