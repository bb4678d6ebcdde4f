/*
 * Handles PC partition tables: the table in sector 0 plus the chain of extended boot records that
 * carries partitions beyond the primary slots. Reading turns each entry into a zone, while every
 * boot record, sector 0 included, becomes an object holding four partition IDs, and these IDs are
 * the links of the chain. Adding a partition discards the boot records and builds new ones from
 * the data partitions in zone order. Writing follows the same links depth first, after a dry run
 * has shown that every partition can be reached, then reads the result back and compares it.
 * Positions are counted in 512-byte units, table fields in device blocks, and blockScaleFactor()
 * converts between them. The boot record links and positions last read or written are kept,
 * because the Windows fix-ups compare the new layout with them.
 */
#include "libpart/PCPartitionMap.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libfat/fat_volume.h"
#include "libntfs/ntfs_volume.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/SupportClass.h"
#include "libpart/WindowsBoot.h"
#include "libpart/part_format.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

// A chain longer than this is taken as hostile rather than followed.
constexpr size_t kMaxTables = 4096;

// Descriptor of the scheme, through which generic code names it, allocates maps, tests partition
// types and wipes the scheme from a disk.
class PCClass : public PartitionMapClass {
  public:
    PCClass() : PartitionMapClass(QStringLiteral("PCPartitionMap"), &PartitionMap::classObject()) {}
    uint32_t order() const override { return 250; }
    QString userVisibleName() const override { return PartLocalized(QStringLiteral("PC (MBR)")); }
    const PartitionClass &partitionClass() const override { return PCPartitionObj::classObject(); }
    bool isSupportedPartitionType(const QString &type) const override {
        const uint32_t code =
            PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(type);
        // A type is usable when its code fits the one-byte type field. Extended codes are refused
        // although they fit, because the map creates those containers itself in
        // recomputeSystemPartitions.
        return code < 256 && !pc_is_extended_type(code);
    }
    PartitionMapPtr allocMap() const override { return std::make_shared<PCPartitionMap>(*this); }
    // Wiping clears just the two signature bytes, which is enough for
    // readPartitionMapWithDiskCache to reject the sector; the boot code and the four entries stay
    // on the disk. A sector without the signature counts as success and is not written.
    bool invalidateWithDiskCacheDevice(DiskCache *cache, const PartDiskPtr &) const override {
        uint8_t sig[2];
        if (!cache || !cache->readFromIntoBufferLength(kPCSignatureOffset, sig, 2)) return false;
        if (sig[0] != 0x55 || sig[1] != 0xAA) return true;
        sig[0] = sig[1] = 0;
        return cache->writeToFromBufferLength(kPCSignatureOffset, sig, 2);
    }
};

// Factory for PC partition objects. It returns null when the object's init refuses the values.
class PCPartitionClass : public PartitionClass {
  public:
    PCPartitionClass()
        : PartitionClass(QStringLiteral("PCPartitionObj"), &PartitionObj::classObject()) {}
    PartitionObjPtr partitionWithBaseSizeTypeNamePartitionID(uint64_t base, uint64_t size,
                                                             const QString &type,
                                                             const QString &name,
                                                             int64_t id) const override {
        auto p = std::make_shared<PCPartitionObj>();
        return p->initWithBaseSizeTypeNamePartitionID(base, size, type, name, id) ? p : nullptr;
    }
};

// Downcast by class descriptor. Null or a zone of another class gives null, so callers can test
// and use the result in one step. The const is dropped so that const methods such as mbrObject can
// hand out a pointer that may be modified.
PCPartitionObj *asPC(const DiskRegion *zone) {
    return zone && zone->regionClass().isSubclassOfClass(&PCPartitionObj::classObject())
               ? static_cast<PCPartitionObj *>(const_cast<DiskRegion *>(zone))
               : nullptr;
}

// Whether the whole device opens as a FAT or NTFS volume: a bare boot sector
// also ends in 0x55 0xAA but is no partition table.
bool isBareVolume(DiskCache *cache) {
    cache_ref ref = cache->cache();
    if (!ref) return false;
    const uint64_t size = cache->maxOffset();
    if (fat_volume *fat = fat_fs_open(ref, 0, size, "r")) {
        fat_fs_free(fat);
        return true;
    }
    // The volume object is allocated before the open, so it has to be freed whether the open
    // succeeds or fails. Failing to allocate it counts as "not a bare volume".
    ntfs_volume *ntfs = ntfs_volume_alloc();
    if (!ntfs) return false;
    if (ntfs_open(ntfs, ref, 0, size, "r") == 0) {
        ntfs_free(ntfs); // opened for reading: nothing to write back
        return true;
    }
    ntfs_free(ntfs);
    return false;
}

} // namespace

// ---- Partition objects ----

const PartitionClass &PCPartitionObj::classObject() {
    static const PCPartitionClass c;
    return c;
}

// The base class copies the shared part; the fields that exist only for PC entries are copied here
// by hand. A new field must be added to this list or copies lose it.
DiskRegionPtr PCPartitionObj::copy() const {
    auto p = std::make_shared<PCPartitionObj>();
    p->initFromPartition(*this);
    p->isActive_ = isActive_;
    p->isBootRecord_ = isBootRecord_;
    p->startCHS_ = startCHS_;
    p->endCHS_ = endCHS_;
    p->bootRecordIDs_ = bootRecordIDs_;
    return p;
}

// These types are containers and helper areas. writePartitionMapWithDiskCache leaves them out when
// it caches partition IDs, announces the write and looks for Windows volumes.
bool PCPartitionObj::isSystem() const {
    static const QStringList systemTypes = {
        QStringLiteral("EFI_Indicator"),        QStringLiteral("PC_master_boot_record"),
        QStringLiteral("Windows_Extended"),     QStringLiteral("DOS_Extended"),
        QStringLiteral("THEOS_4_Extended"),     QStringLiteral("Linux_Extended"),
        QStringLiteral("DOS_Extended_FreeDOS"), QStringLiteral("Windows_Extended_FreeDOS"),
        QStringLiteral("DRDOS_Extended"),       QStringLiteral("Apple_Boot")};
    return systemTypes.contains(type());
}

// A code without a known type keeps the type name the object already has, while the base class
// still receives the code.
void PCPartitionObj::setMBRType(uint32_t code) {
    PartitionObj::setMBRType(code);
    const QString t = PartitionTypeMap::sharedPartitionTypeMap().partitionTypeFromPCTypeCode(code);
    if (!t.isEmpty()) setType(t);
}

// Extended boot records follow their partitions, since recomputeSystemPartitions puts each one
// directly before its partition, so a move need not consider them. The record at block 0 is
// excluded from this.
bool PCPartitionObj::ignoreForMoving() const {
    return isBootRecord_ && base() != 0;
}

bool PCPartitionObj::couldRename() const {
    // A PC entry has no name: renaming names the volume, through a support
    // object that can.
    if (isBootRecord_ || filesystemValidity() != 1) return false;
    auto support = const_cast<PCPartitionObj *>(this)->supportObject();
    return dynamic_cast<PartitionSupportRenaming *>(support.get()) != nullptr;
}

HVPropertyList PCPartitionObj::properties() const {
    HVPropertyList out;
    auto chsText = [](const chs_address &a) {
        return QStringLiteral("%1/%2/%3").arg(a.cylinder).arg(a.head).arg(a.sector);
    };
    out.append(sizeProperties(*this));
    // The swap needs sizeProperties to have returned at least two entries.
    std::swap(out[0], out[1]); // "Maximum Size" first
    out.append(HVProperty::boolPropertyWithKey(kPCPmapPropActive,
                                               PartLocalized(QStringLiteral("Active")), isActive_));
    if (startCHS_.cylinder != 0)
        out.append(HVProperty::propertyWithKey(kPCPmapPropStartCHS,
                                               PartLocalized(QStringLiteral("Start C/H/S")),
                                               QStringLiteral("String"), chsText(startCHS_)));
    if (endCHS_.cylinder != 0)
        out.append(HVProperty::propertyWithKey(kPCPmapPropEndCHS,
                                               PartLocalized(QStringLiteral("End C/H/S")),
                                               QStringLiteral("String"), chsText(endCHS_)));
    return out;
}

bool PCPartitionObj::isEditableProperty(HVKey key) const {
    return key == kPCPmapPropActive;
}

bool PCPartitionObj::couldSetPropertyToValue(HVKey key, const QVariant &) const {
    return key == kPCPmapPropActive;
}

// Changes the flag in memory and reports that a write is needed; fillInPartRec later stores it as
// status 0x80. Other partitions keep their own flags.
bool PCPartitionObj::setPropertyValueRequiresWriteError(HVKey key, const QVariant &value,
                                                        bool *requiresWrite, JTError *) {
    if (key != kPCPmapPropActive) return false;
    if (requiresWrite) *requiresWrite = true;
    isActive_ = value.toBool();
    return true;
}

// ---- The map ----

const PartitionMapClass &PCPartitionMap::classObject() {
    static const PCClass c;
    return c;
}

const QByteArray &PCPartitionMap::bootProgram() {
    // The resource is read once, on the first call, and kept for the life of the process. A file
    // that cannot be opened is remembered as an empty array, so users of the program have to check
    // its size first.
    static const QByteArray program = [] {
        QFile f(JTBundle::mainBundle().pathForResourceOfType(QStringLiteral("mbr"), QString()));
        QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.read(kPCSectorSize) : QByteArray();
        return bytes;
    }();
    return program;
}

bool PCPartitionMap::hasBootCode(DiskCache *cache) {
    uint8_t code[kPCBootCodeSize];
    if (!cache || !cache->readFromIntoBufferLength(0, code, sizeof code)) {
        JTLog("doesDiskHaveMBRBoodCode: read failed %d", errno);
        return false;
    }
    // Only the code area is compared, so the entries and signature of the disk do not matter. A
    // program shorter than that area never matches.
    const QByteArray &program = bootProgram();
    return program.size() >= int(kPCBootCodeSize) &&
           std::memcmp(code, program.constData(), kPCBootCodeSize) == 0;
}

// Installs the boot code without touching the partition entries. The code is written last, so if
// the disk signature cannot be read or stored, the old boot code remains.
bool PCPartitionMap::writeBootCode(DiskCache *cache) {
    const QByteArray &program = bootProgram();
    if (!cache || program.size() < int(kPCBootCodeSize)) return false;
    uint8_t sig[4];
    if (!cache->readFromIntoBufferLength(kPCDiskSignatureOffset, sig, 4)) return false;
    // An existing disk signature is kept and an all-zero one counts as missing. The new value is
    // drawn until it is nonzero, so that it is not taken for missing next time, and stored low
    // byte first: 0x12345678 becomes 78 56 34 12, the order in which reading assembles it.
    if (sig[0] == 0 && sig[1] == 0 && sig[2] == 0 && sig[3] == 0) {
        std::random_device rd;
        uint32_t v = 0;
        while (v == 0) v = rd();
        for (int i = 0; i < 4; i++) sig[i] = uint8_t(v >> (8 * i));
        if (!cache->writeToFromBufferLength(kPCDiskSignatureOffset, sig, 4)) return false;
    }
    return cache->writeToFromBufferLength(0, program.constData(), kPCBootCodeSize);
}

// Makes a boot record one device block long, with a fresh partition ID. It is not yet part of the
// map: the caller must add it or reserve its space. The temporary flag keeps it out of
// dataPartitionCount and out of the data list in recomputeSystemPartitions.
std::shared_ptr<PCPartitionObj> PCPartitionMap::newBootRecord(uint64_t base, const QString &type,
                                                              const QString &name) {
    auto r = std::static_pointer_cast<PCPartitionObj>(
        PCPartitionObj::classObject().partitionWithBaseSizeTypeNamePartitionID(
            base, blockScaleFactor(), type, name, getAndIncrementNextPartitionID()));
    r->setIsBootRecord(true);
    r->setTemporary(true);
    return r;
}

// Finds the record of sector 0 by its flag and its base of 0. The pointer is borrowed from the map
// and must be fetched again after recomputeSystemPartitions, which replaces the object.
PCPartitionObj *PCPartitionMap::mbrObject() const {
    for (const auto &p : partitions())
        if (auto *pc = asPC(p.get()); pc && pc->isBootRecord() && pc->base() == 0) return pc;
    return nullptr;
}

// Brings the map to the state of an empty table: one boot record at 0 and one free zone behind it.
// Both a new map and a fresh read start from here.
void PCPartitionMap::resetToEmpty() {
    while (!partitions().isEmpty()) removeZone(partitions().first());
    removeAllFreeZones();
    resetOrderedZones();
    const uint64_t scale = blockScaleFactor();
    setUsableStart(0);
    // Entries hold 32-bit block numbers, which limits the usable range on large disks. The end is
    // inclusive: with a scale of 8 and 1000 blocks it is 999, and the free zone starts at 8 with
    // length 992, leaving the first device block to the boot record.
    setUsableEnd(std::min<uint64_t>(scale * 0xFFFFFFFFull, diskBlocks() - 1));
    if (usableEnd() >= scale) addFreeZoneAtOfLength(scale, usableEnd() + 1 - scale);
    addPartition(newBootRecord(0, QStringLiteral("PC_master_boot_record"),
                               QStringLiteral("Master Boot Record")));
}

bool PCPartitionMap::initWithDevice(const PartDiskPtr &device) {
    if (!PartitionMap::initWithDevice(device)) return false;
    isNew_ = true;
    // The geometry has to be known before any table is read or written, because both directions
    // convert CHS addresses with it.
    ourGeometry_ = chsTranslatedGeometryOfDevice(device);
    resetToEmpty();
    return true;
}

// Besides the zones, a copy takes the disk signature, the old table's IDs and the original
// positions, since writing the copy needs them for the Windows fix-ups. Any other kind of map
// trips the assertion.
void PCPartitionMap::initWithPartitionMap(const PartitionMap &other) {
    const auto *pc = dynamic_cast<const PCPartitionMap *>(&other);
    JT_ASSERT(pc, QStringLiteral("Can only init from a PCPartitionMap"));
    PartitionMap::initWithPartitionMap(other);
    isNew_ = pc->isNew_;
    ourGeometry_ = pc->ourGeometry_;
    diskSignature_ = pc->diskSignature_;
    oldMBRPartitions_ = pc->oldMBRPartitions_;
    originalPositions_ = pc->originalPositions_;
    hasMBRBootCode_ = pc->hasMBRBootCode_;
    droppedEntries_ = pc->droppedEntries_;
}

std::array<int64_t, 4> PCPartitionMap::getMbrPartitions() const {
    PCPartitionObj *mbr = mbrObject();
    return mbr ? mbr->bootRecordPartitionIDs() : std::array<int64_t, 4>{-1, -1, -1, -1};
}

// ---- Reading ----

int PCPartitionMap::readPartitionMapWithDiskCache(DiskCache *cache) {
    uint8_t sector[kPCSectorSize];
    if (!cache || !cache->readFromIntoBufferLength(0, sector, sizeof sector))
        return kReadDeviceError;
    if (!pc_has_signature(sector)) return kReadNotThisScheme;
    // From here on the map counts as read from disk, so a later write starts from the existing
    // sector 0 instead of building a new one.
    isNew_ = false;
    droppedEntries_ = 0;
    clearReadWarnings();
    resetToEmpty();
    // Sector 0 is entered as already read, so an extended entry that leads back to it is caught as
    // a loop.
    tablesRead_ = {0};
    PCPartitionObj *mbr = mbrObject();
    const bool ok = addPartitionsFromTable(sector, 0, {}, 0, {}, cache, mbr);
    tablesRead_.clear();
    if (!ok) return kReadNotThisScheme;
    // Only the boot record itself is in the map, so the table had no usable entries. That is the
    // one case in which the sector may belong to a volume filling the whole device.
    if (partitions().size() == 1 && isBareVolume(cache)) return kReadNotThisScheme;
    sortPartitions();
    diskSignature_ = uint32_t(sector[440]) | uint32_t(sector[441]) << 8 |
                     uint32_t(sector[442]) << 16 | uint32_t(sector[443]) << 24;
    // Snapshot of the layout on disk, taken after the sort. The Windows fix-ups of a later write
    // compare against it.
    oldMBRPartitions_ = mbr->bootRecordPartitionIDs();
    saveOriginalPartitionPositions();
    hasMBRBootCode_ = hasBootCode(cache);
    return kReadOK;
}

bool PCPartitionMap::readPartitionTableAt(uint64_t position, const chs_address &chsOffset,
                                          uint64_t base, const chs_address &chsBase,
                                          DiskCache *cache, PCPartitionObj *owner) {
    // Each table position may be visited once, which ends chains that loop. The set already holds
    // sector 0, so the limit below admits 4095 extended tables, and with them bounds the depth of
    // the recursion.
    if (!tablesRead_.insert(position).second) {
        JTLog("Extended boot record chain loops back to the table at %llu",
              (unsigned long long)position);
        return false;
    }
    if (tablesRead_.size() > kMaxTables) {
        JTLog("Extended boot record chain longer than %zu tables", kMaxTables);
        return false;
    }
    uint8_t sector[kPCSectorSize];
    // The position comes from the disk, so it is checked against the device size before it is
    // turned into a byte offset.
    if (position >= diskBlocks() ||
        !cache->readFromIntoBufferLength(position * 512, sector, sizeof sector))
        return false;
    if (!pc_has_signature(sector)) return false;
    return addPartitionsFromTable(sector, position, chsOffset, base, chsBase, cache, owner);
}

// Turns the four entries of one table into partitions and stores their IDs in the owner's slots.
// Data entries count from their own table, extended entries from the first extended record. With a
// scale of 1, an extended entry 1000 in sector 0 leads to the table at 1000; there, a data entry 1
// means 1001 and an extended entry 500 means 1500, whose own data entry 1 means 1501. False is
// returned only for sector 0, on a bad status byte.
bool PCPartitionMap::addPartitionsFromTable(const uint8_t *table, uint64_t offset,
                                            const chs_address &chsOffset, uint64_t base,
                                            const chs_address &chsBase, DiskCache *cache,
                                            PCPartitionObj *owner) {
    const uint64_t scale = blockScaleFactor();
    const PartitionTypeMap &types = PartitionTypeMap::sharedPartitionTypeMap();
    for (unsigned i = 0; i < 4; i++) {
        const pc_partrec e = pc_read_partrec(table, i);
        if (e.type == 0) continue;
        const uint64_t start = uint64_t(e.startLBA) * scale;
        const uint64_t size = uint64_t(e.sectorCount) * scale;
        chs_address startCHS = chs_unpack(e.startCHS);
        chs_address endCHS = chs_unpack(e.endCHS);
        const bool extended = pc_is_extended_type(e.type);
        uint64_t position;
        if (extended) {
            // A start of 0 would resolve to the chain's base itself, so the entry is logged and
            // skipped, and the remaining ones are still read.
            if (e.startLBA == 0) {
                JTLog("Bad extended boot record entry %u in table at offset %u", i,
                      unsigned(offset));
                continue;
            }
            // The base is 0 while sector 0 is read, which makes this position absolute. The
            // recursive call below then passes it on as the base, and deeper tables keep that
            // value unchanged.
            position = base + start;
            startCHS = chs_add(startCHS, chsBase, ourGeometry_);
            endCHS = chs_add(endCHS, chsBase, ourGeometry_);
        } else {
            position = offset + start;
            startCHS = chs_add(startCHS, chsOffset, ourGeometry_);
            endCHS = chs_add(endCHS, chsOffset, ourGeometry_);
        }
        if (usableStart() > position) setUsableStart(position);
        // The ID is looked up by base and size. Writing caches the ID under the same key, which
        // lets a partition keep its ID across a write and a new read.
        const int64_t id = partitionIDForKey(keyFromBaseSize(position, size));
        auto p = std::static_pointer_cast<PCPartitionObj>(
            PCPartitionObj::classObject().partitionWithBaseSizeTypeNamePartitionID(
                position, size, types.partitionTypeFromPCTypeCode(e.type), QString(), id));
        p->setPartitionMap(this);
        p->setStartCHS(startCHS);
        p->setEndCHS(endCHS);
        // In sector 0 a status other than 0x00 or 0x80 means the bytes are not a partition table,
        // and the whole read is given up. In extended tables such a value just leaves the
        // partition inactive.
        if (e.status == 0x80)
            p->setActive(true);
        else if (offset == 0 && e.status != 0x00)
            return false;
        if (extended) {
            p->setPartitionName(QStringLiteral("Extended Boot Record"));
            p->setTemporary(true);
            p->setIsBootRecord(true);
            // The entry's size spans the container, but the object stands for the record's own
            // block only. At full size it would cover the logical partitions inside it, which need
            // zones of their own.
            p->setSize(scale);
            // A broken chain keeps what was read before the break: the map
            // reads with a warning and is not written until its repair is
            // accepted.
            if (!readPartitionTableAt(position, startCHS, base ? base : position,
                                      base ? chsBase : startCHS, cache, p.get())) {
                addReadWarning(QStringLiteral("Extended boot record chain broken at block %1: the "
                                              "partitions after it are not read")
                                   .arg(position));
                // This record is left out of the map and its owner's slot is not filled. A failure
                // deeper in the chain is handled at its own level and does not reach this point,
                // so records before the break stay.
                continue;
            }
        }
        // The ID goes into the slot with the entry's own index, so a table with gaps keeps them
        // when it is written back. An entry whose space cannot be reserved leaves its slot unset
        // and is counted as dropped.
        if (reserveSpaceForPartition(p)) {
            owner->bootRecordPartitionIDs()[i] = p->partitionID();
        } else {
            addReadWarning(QString::asprintf(
                "Failed to add partition (start: %llu, size: %llu, type: %02x)",
                (unsigned long long)position, (unsigned long long)size, unsigned(e.type)));
            droppedEntries_++;
        }
    }
    return true;
}

// ---- Boot records ----

uint64_t PCPartitionMap::dataPartitionCount() const {
    uint64_t n = 0;
    for (const auto &p : partitions()) {
        const PCPartitionObj *pc = asPC(p.get());
        if (!p->isTemporary() && !(pc && pc->isBootRecord())) n++;
    }
    return n;
}

// Rebuilds the chain from scratch, so the data partitions alone decide the layout. Up to four go
// into the slots of sector 0. With six, slots 0 to 2 hold the first three and slot 3 an extended
// record for the fourth; that record lists its partition in slot 0 and the next record in slot 1,
// and so on to the sixth.
bool PCPartitionMap::recomputeSystemPartitions() {
    const uint64_t scale = blockScaleFactor();
    // The records are gathered first, because removing zones while walking partitions() would
    // change the list being walked.
    QList<PartitionObjPtr> records;
    for (const auto &p : partitions())
        if (auto *pc = asPC(p.get()); pc && pc->isBootRecord()) records.append(p);
    for (const auto &r : records) {
        removeZone(r);
        // The blocks of the old records must be free again before the new ones are reserved, since
        // a new record often lands in the same place.
        addFreeZoneAtOfLength(r->base(), r->size());
    }
    QList<PartitionObjPtr> data;
    // Zone order decides which partitions become primary and in what order the chain lists the
    // rest.
    for (const auto &z : orderedZones())
        if (!z->isFree())
            if (auto p = std::static_pointer_cast<PartitionObj>(z); !p->isTemporary())
                data.append(p);
    auto mbr = newBootRecord(0, QStringLiteral("PC_master_boot_record"),
                             QStringLiteral("Master Boot Record"));
    QList<std::shared_ptr<PCPartitionObj>> made{mbr};
    const qsizetype n = data.size();
    if (n <= 4) {
        for (qsizetype i = 0; i < n; i++) mbr->bootRecordPartitionIDs()[i] = data[i]->partitionID();
    } else {
        for (qsizetype i = 0; i < 3; i++) mbr->bootRecordPartitionIDs()[i] = data[i]->partitionID();
        PCPartitionObj *above = mbr.get();
        // The link to the next record sits in slot 3 of sector 0, but in slot 1 of every extended
        // record.
        unsigned slot = 3;
        for (qsizetype k = 3; k < n; k++) {
            // One real block before its partition, so that it never overlaps
            // the partition on devices with blocks larger than 512 bytes.
            if (data[k]->base() < scale) return false;
            auto ebr = newBootRecord(data[k]->base() - scale, QStringLiteral("Windows_Extended"),
                                     QStringLiteral("Extended Boot Record"));
            ebr->bootRecordPartitionIDs()[0] = data[k]->partitionID();
            above->bootRecordPartitionIDs()[slot] = ebr->partitionID();
            above = ebr.get();
            slot = 1;
            made.append(ebr);
        }
    }
    for (const auto &r : made)
        if (!reserveSpaceForPartition(r)) return false;
    sortPartitions();
    return true;
}

bool PCPartitionMap::addPartitionWithProperties(const PartitionObjPtr &partition,
                                                const QVariantMap &) {
    if (!reserveSpaceForPartition(partition)) return false;
    // While overlaps are being ignored, the free zones are not merged and the chain is not
    // rebuilt.
    if (ignoreOverlappingZones()) return true;
    mergeFreeZones();
    return recomputeSystemPartitions();
}

void PCPartitionMap::adjustBaseAndSizeForNewPartitionOfType(uint64_t *base, uint64_t *size,
                                                            const QString &type) const {
    const uint64_t count = dataPartitionCount();
    // Sets aside blocks for the boot records the new partition brings. A fifth partition needs
    // two, because the fourth becomes logical as well; each later one needs one. With a scale of
    // 1, a size of 1000 shrinks to 998 when there are four partitions and to 999 when there are
    // five or more. A size smaller than the room becomes 0.
    const uint64_t room = count == 4 ? 2 * blockScaleFactor() : count >= 5 ? blockScaleFactor() : 0;
    if (size) *size = *size > room ? *size - room : 0;
    PartitionMap::adjustBaseAndSizeForNewPartitionOfType(base, size, type);
}

bool PCPartitionMap::canCreatePartitionOfSize(uint64_t size) const {
    const uint64_t count = dataPartitionCount();
    // This must stay the same rule as in adjustBaseAndSizeForNewPartitionOfType, and both must
    // follow the layout recomputeSystemPartitions builds.
    const uint64_t room = count == 4 ? 2 * blockScaleFactor() : count >= 5 ? blockScaleFactor() : 0;
    return freeSpace() >= size + room;
}

// ---- Writing ----

void PCPartitionMap::fillInPartRec(uint8_t *sector, unsigned index, PCPartitionObj &p, uint64_t end,
                                   uint64_t offset, uint64_t base) const {
    const uint64_t scale = blockScaleFactor();
    // Mirrors the reading rule. With base 1000 and a scale of 1, a record at 1500 whose chain ends
    // at 1600 is stored with start 500 and count 100; the partition at 1501 listed in that
    // record's table gets start 1 and count 99.
    const uint64_t origin = p.isBootRecord() ? base : offset;
    // Ends are exclusive, hence the e - 1 for the last CHS address. For a boot record the caller
    // passes the end of the whole chain behind it, so that the entry spans the partitions inside.
    const uint64_t e = end ? end : p.end();
    pc_partrec r;
    r.status = p.isActive() ? 0x80 : 0x00;
    r.startCHS = chs_pack(chs_from_lba((p.base() - origin) / scale, ourGeometry_));
    r.endCHS = chs_pack(chs_from_lba((e - 1 - origin) / scale, ourGeometry_));
    uint32_t code = PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(
        p.isBootRecord() ? QStringLiteral("Windows_Extended") : p.type());
    // The container of the logical partitions keeps its code without the
    // type table: any other code hides them from every reader.
    if (p.isBootRecord() && code > 0xFF) code = 0x05;
    r.type = uint8_t(code);
    r.startLBA = uint32_t((p.base() - origin) / scale);
    r.sectorCount = uint32_t((e - p.base()) / scale);
    pc_write_partrec(sector, index, r);
}

// Writes a record's table after the tables below it, so sector 0 goes out last and no table on
// disk points to one not yet written. A null cache makes it a dry run with the same checks. IDs of
// records and data partitions are collected in reached, and returnedEnd receives the farthest end
// found in this part of the chain.
bool PCPartitionMap::writeTable(PCPartitionObj &record, uint8_t *buffer, uint64_t base,
                                DiskCache *cache, uint64_t *returnedEnd,
                                std::set<int64_t> *reached) {
    const uint64_t scale = blockScaleFactor();
    // Meeting a record twice means the links form a loop or share a branch; without this stop a
    // loop would recurse forever.
    if (!reached->insert(record.partitionID()).second) {
        JTLog("Boot record %lld is listed twice in the PC chain", (long long)record.partitionID());
        return false;
    }
    uint8_t fresh[kPCSectorSize] = {};
    // Sector 0 comes with a buffer that holds the boot code to be kept. An extended record has
    // nothing to keep and starts from zeros plus the signature.
    if (!buffer) {
        fresh[kPCSignatureOffset] = 0x55;
        fresh[kPCSignatureOffset + 1] = 0xAA;
        buffer = fresh;
    }
    uint64_t end = record.end();
    for (unsigned i = 0; i < 4; i++) {
        const int64_t id = record.bootRecordPartitionIDs()[i];
        PCPartitionObj *p = id == -1 ? nullptr : asPC(partitionByID(id).get());
        if (!p && id != -1) {
            // An entry naming a partition the map lacks would lose it.
            JTLog("PC table at %llu names partition %lld, which the map does not hold",
                  (unsigned long long)record.base(), (long long)id);
            return false;
        }
        if (!p) {
            // An empty slot is cleared explicitly, because the buffer for sector 0 may still hold
            // the old entry.
            pc_write_partrec(buffer, i, pc_partrec{});
            continue;
        }
        if (!p->isBootRecord()) {
            if (!reached->insert(id).second) {
                JTLog("Partition %lld is listed twice in the PC chain", (long long)id);
                return false;
            }
            if (PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(p->type()) >
                0xFF) {
                JTLog("Partition at %llu has type %s, which has no PC type code",
                      (unsigned long long)p->base(), qPrintable(p->type()));
                return false;
            }
        }
        uint64_t e = p->end();
        if (p->isBootRecord() &&
            !writeTable(*p, nullptr, base ? base : p->base(), cache, &e, reached))
            return false;
        // Every LBA and count of a PC entry is 32 bits wide.
        const uint64_t origin = p->isBootRecord() ? (base ? base : p->base()) : record.base();
        if ((p->base() - origin) / scale > 0xFFFFFFFFull ||
            (e - p->base()) / scale > 0xFFFFFFFFull) {
            JTLog("Partition at %llu does not fit a PC table entry", (unsigned long long)p->base());
            return false;
        }
        end = std::max(end, e);
        fillInPartRec(buffer, i, *p, e, record.base(), base);
    }
    if (cache && !cache->writeToFromBufferLength(record.base() * 512, buffer, kPCSectorSize)) {
        JTLog("Failed to write PC table at %llu", (unsigned long long)record.base());
        return false;
    }
    if (returnedEnd) *returnedEnd = end;
    return true;
}

// Runs writeTable without a cache, so nothing reaches the disk, then looks for data partitions the
// walk did not meet. One can be left over, for example, when its extended record could not be
// reserved while reading; writing then would drop it from the disk.
bool PCPartitionMap::chainHoldsEveryPartition() {
    PCPartitionObj *mbr = mbrObject();
    if (!mbr) return false;
    uint8_t scratch[kPCSectorSize] = {};
    std::set<int64_t> reached;
    if (!writeTable(*mbr, scratch, 0, nullptr, nullptr, &reached)) return false;
    for (const auto &p : partitions()) {
        const PCPartitionObj *pc = asPC(p.get());
        if (p->isFree() || (pc && pc->isBootRecord())) continue;
        if (!reached.count(p->partitionID())) {
            JTLog("Partition at %llu (%llu blocks) is not reachable from the boot records",
                  (unsigned long long)p->base(), (unsigned long long)p->size());
            return false;
        }
    }
    return true;
}

// Reads the disk into a fresh map and compares sorted lists of base, size, type code and active
// flag. Codes are compared instead of type names because the code is what an entry stores. IDs,
// slot order and CHS values take no part.
bool PCPartitionMap::readBackMatches(DiskCache *cache) {
    auto back = std::static_pointer_cast<PCPartitionMap>(classObject().allocMap());
    if (!cache->flush() || !back->initWithDevice(device())) return false;
    const int result = back->readPartitionMapWithDiskCache(cache);
    const PartitionTypeMap &types = PartitionTypeMap::sharedPartitionTypeMap();
    auto entries = [&](const PCPartitionMap &m) {
        QList<std::array<uint64_t, 4>> out;
        for (const auto &p : m.partitions())
            if (const PCPartitionObj *pc = asPC(p.get()); pc && !p->isFree() && !pc->isBootRecord())
                out.append({p->base(), p->size(), types.pcTypeCodeFromPartitionType(p->type()),
                            pc->isActive()});
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto meant = entries(*this);
    // A disk whose sector 0 is also a volume's boot sector reads as no map
    // when the map is empty.
    if (result != kReadOK && !(result == kReadNotThisScheme && meant.isEmpty())) {
        JTLog("The PC map just written does not read back (%d)", result);
        return false;
    }
    // A read warning fails the check even when the lists agree, since it means part of the chain
    // was not taken in.
    if (result == kReadOK && (entries(*back) != meant || !back->readWarnings().isEmpty())) {
        JTLog("The PC map read back from %s differs from the map written",
              qPrintable(device()->mediaBSDName()));
        return false;
    }
    return true;
}

bool PCPartitionMap::writePartitionMapWithDiskCache(DiskCache *cache) {
    if (!mayWriteTo(cache)) return false;
    PCPartitionObj *mbr = mbrObject();
    // Every partition must be listed by the chain before a byte is written.
    if (!mbr || !chainHoldsEveryPartition()) return false;
    uint8_t sector[kPCSectorSize] = {};
    // A new map builds sector 0 from the boot program, or from zeros where that is missing or
    // short. Otherwise the current sector is loaded, so that everything outside the four entries
    // survives.
    if (isNew_) {
        sector[kPCSignatureOffset] = 0x55;
        sector[kPCSignatureOffset + 1] = 0xAA;
        const QByteArray &program = bootProgram();
        std::memcpy(sector, program.constData(), std::min<size_t>(program.size(), kPCBootCodeSize));
    } else if (!cache->readFromIntoBufferLength(0, sector, sizeof sector)) {
        JTLog("read failed when trying to write PC map");
        return false;
    }
    QList<PartitionObjPtr> windows;
    for (const auto &p : partitions())
        if (!p->isFree() && !p->isSystem() && !p->isTemporary()) {
            // Done for the new base and size, so that reading the written table finds the same ID
            // again.
            cachePartitionIDForKey(p->partitionID(), keyFromBaseSize(p->base(), p->size()));
            PartSupportWillWritePartitionTable(*p, cache);
            if (partitionMightHaveWindows(*p)) windows.append(p);
        }
    // Volumes the old map does not show where they lie are fixed before the
    // tables, volumes in place after them (see WindowsFixupPhase).
    const auto fixWindows = [&](int phase) {
        // The set lives for the whole pass: an installation that two
        // partitions' boot files name is fixed once.
        WindowsBootMap boot{this, diskSignature_, originalPositions_, getMbrPartitions(), phase};
        MountedDevicesUpdates updates;
        for (const auto &p : windows)
            fixWindowsIssuesOnPartition(boot, *p, *cache, oldMBRPartitions_, updates);
    };
    fixWindows(kFixVolumesTheOldMapDoesNotShow);
    // Puts the first round of volume changes on the device before any table is altered; if that
    // fails, the old tables are still in place.
    if (!cache->flush()) return false;
    std::set<int64_t> reached;
    if (!writeTable(*mbr, sector, 0, cache, nullptr, &reached)) return false;
    // On a mismatch the in-place fix-ups are skipped and the remembered old layout stays as it
    // was.
    if (!readBackMatches(cache)) return false;
    fixWindows(kFixVolumesInPlace);
    // The positions the fix-ups compare with are the ones now on the disk: a
    // second write must not apply the same move again.
    oldMBRPartitions_ = getMbrPartitions();
    saveOriginalPartitionPositions();
    return true;
}
