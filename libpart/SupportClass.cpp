/*
 * Decides which support class handles a partition, and lets callers make its support object, test
 * whether it can be formatted and start its format UI. The class object of PartitionSupportClass
 * itself is a front: it passes questions on to the class the partition reports, while derived
 * classes answer for themselves. The basic-data class goes further and looks at the volume's
 * contents to choose between FAT, NTFS and itself, then stores the answer with the controller. The
 * registrar at the end ties type names to these classes in the type map.
 */
#include "libpart/SupportClass.h"

#include "JTApp/JTLog.h"
#include "libfat/fat_volume.h"
#include "libntfs/ntfs_volume.h"
#include "libpart/FATSupportClass.h"
#include "libpart/HFSSupportClass.h"
#include "libpart/NTFSSupportClass.h"
#include "libpart/PartMapController.h"
#include "libpart/PartitionObj.h"
#include "libpart/PartitionTypeMap.h"

#include <QLocale>

std::unique_ptr<PartitionSupport>
SupportClass::makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const {
    return std::make_unique<PartitionSupport>(partition);
}

bool SupportClass::canFormatPartition(PartitionObj &partition) const {
    // The partition must already be held by a shared pointer, since the support object is made
    // from one.
    auto shared = std::static_pointer_cast<PartitionObj>(partition.shared_from_this());
    std::unique_ptr<PartitionSupport> support = makeSupportObject(shared);
    auto *formatting = dynamic_cast<PartitionSupportFormatting *>(support.get());
    // A support object must offer both the formatting and its user interface; one without the
    // other counts as not formattable.
    if (!formatting || !dynamic_cast<PartitionSupportFormatUI *>(support.get())) return false;
    const uint64_t size = partition.size();
    return size >= formatting->minimumSizeAfterFormatWithParameters(nullptr) &&
           size <= formatting->maximumSizeAfterFormatWithParameters(nullptr);
}

PartMapController *PartSupportController() {
    return dynamic_cast<PartMapController *>(&PartMapControllerServices::shared());
}

// ---- PartitionSupportClass ----

PartitionSupportClass::PartitionSupportClass()
    : SupportClass(QStringLiteral("PartitionSupportClass"), nullptr) {}

const PartitionSupportClass &PartitionSupportClass::classObject() {
    static const PartitionSupportClass c;
    return c;
}

const SupportClass *PartitionSupportClass::supportClassForPartition(PartitionObj &partition) const {
    if (this == &classObject()) return partition.supportClass();
    return this;
}

std::unique_ptr<PartitionSupport>
PartitionSupportClass::makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const {
    if (this == &classObject()) return partition->supportObject();
    return SupportClass::makeSupportObject(partition);
}

bool PartitionSupportClass::canFormatPartition(PartitionObj &partition) const {
    if (this == &classObject()) {
        const SupportClass *c = partition.supportClass();
        // The test against this stops endless recursion when the partition reports this very
        // class; a null class means no.
        return c && c != this && c->canFormatPartition(partition);
    }
    return SupportClass::canFormatPartition(partition);
}

void PartitionSupportClass::runFormatUIForControllerPartition(PartOperationController &controller,
                                                              PartitionObj &partition) {
    std::unique_ptr<PartitionSupport> support = partition.supportObject();
    if (auto *ui = dynamic_cast<PartitionSupportFormatUI *>(support.get()))
        ui->runFormatUIForController(controller);
}

// ---- MSDataPartitionSupportClass ----

MSDataPartitionSupportClass::MSDataPartitionSupportClass()
    : PartitionSupportClass(QStringLiteral("MSDataPartitionSupportClass"),
                            &PartitionSupportClass::classObject()) {}

const MSDataPartitionSupportClass &MSDataPartitionSupportClass::classObject() {
    static const MSDataPartitionSupportClass c;
    return c;
}

namespace {

// One of the classes a basic-data partition may be answered with.
const SupportClass *msDataChoice(const QVariant &name) {
    // Null for an unset value and for a name outside the three, so the caller goes on to its next
    // source.
    if (!name.isValid()) return nullptr;
    const QString text = name.toString();
    for (const SupportClass *c :
         {static_cast<const SupportClass *>(&MSDataPartitionSupportClass::classObject()),
          static_cast<const SupportClass *>(&NTFSPartitionSupportClass::classObject()),
          static_cast<const SupportClass *>(&FATPartitionSupportClass::classObject())})
        if (c->className() == text) return c;
    return nullptr;
}

} // namespace

const SupportClass *MSDataPartitionSupportClass::supportClassForPartition(PartitionObj &p) const {
    // An attribute on the partition wins over the controller's stored value, and the disk contents
    // are probed only when neither names a known class.
    if (const SupportClass *c = msDataChoice(p.attributeValueForKey(kSupportClassKey))) return c;
    PartMapController *controller = PartSupportController();
    PartitionMap *map = p.partitionMap();
    if (!controller || !map) return this;
    const PartDiskPtr device = map->device();
    if (const SupportClass *c = msDataChoice(
            controller->valueForKeyPartitionDevice(kSupportClassKey, p.partitionID(), device)))
        return c;

    const SupportClass *choice = this;
    std::shared_ptr<DiskCache> cache = controller->diskCacheForPartition(p, nullptr);
    if (cache && cache->cache()) {
        const uint64_t size = p.sizeInBytes();
        // FAT is tried first and NTFS only if that fails. Both get the partition's own cache, so
        // offset 0 is the partition's first byte.
        if (fat_volume *fat = fat_fs_open(cache->cache(), 0, size, "r")) {
            fat_fs_free(fat);
            choice = &FATPartitionSupportClass::classObject();
        } else if (ntfs_volume *ntfs = ntfs_volume_alloc()) {
            // Zero is success. The volume is freed whether or not it opened.
            if (ntfs_open(ntfs, cache->cache(), 0, size, "r!") == 0)
                choice = &NTFSPartitionSupportClass::classObject();
            ntfs_free(ntfs);
        }
    }
    if (cache) cache->close();
    // Stored by class name, so a later call can find it in the lookup above and needn't probe the
    // disk again. This class's own name is understood there too, so a result of neither FAT nor
    // NTFS is remembered as well.
    controller->setValueForKeyPartitionDevice(choice->className(), kSupportClassKey,
                                              p.partitionID(), device);
    return choice;
}

// base counts 512-byte units and is turned into sectors of the given size: 2048 with 4096-byte
// sectors gives 2048 * 512 / 4096 = 256. No value comes back for a zero sector size or for a count
// that doesn't fit in 32 bits.
std::optional<uint32_t> PartHiddenSectorsForBase(uint64_t base, uint32_t sectorSize) {
    if (!sectorSize) return std::nullopt;
    const uint64_t sectors = base * 512 / sectorSize;
    if (sectors > 0xFFFFFFFFull) return std::nullopt;
    return uint32_t(sectors);
}

JTDiskCacheOptions PartWritableExclusiveCacheOptions() {
    JTDiskCacheOptions o;
    o.writable = 1;
    o.lock = 2;
    return o;
}

QString PartFormattedFormatParameters(const QVariantMap &parameters, bool withClusterSize) {
    QStringList parts;
    // A QVariantMap iterates in key order, so the text doesn't depend on how the parameters were
    // added.
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        if (it.key() == kFormatFilesystemSupportClass) continue;
        // A cluster size falls through to the unknown parameters unless withClusterSize is set.
        // That last branch passes both strings to one arg() call, so a place marker inside the key
        // isn't filled in by mistake.
        if (it.key() == kFormatVolumeName)
            parts.append(PartLocalized(QStringLiteral("Volume Name: \u201C%1\u201D"))
                             .arg(it.value().toString()));
        else if (withClusterSize && it.key() == kFormatClusterSize)
            parts.append(PartLocalized(QStringLiteral("Cluster Size: %1"))
                             .arg(QLocale::system().formattedDataSize(it.value().toLongLong())));
        else
            parts.append(QStringLiteral("<Unknown Parameter: %1 = %2>")
                             .arg(it.key(), it.value().toString()));
    }
    return parts.join(QStringLiteral(", "));
}

void PartSupportWillWritePartitionTable(PartitionObj &partition, DiskCache *mapCache) {
    std::unique_ptr<PartitionSupport> support = partition.supportObject();
    if (!support || !mapCache) return;
    // The support object gets the partition's own stretch of the map's cache, not the whole disk.
    support->willWritePartitionTableWithDiskCache(mapCache->diskCacheForPartition(partition));
}

// ---- The registrar ----

void registerPartitionSupportClasses(PartitionTypeMap &table) {
    // The class objects are statics that live to the end of the program, so the table can keep
    // bare pointers. Registering also gives a tag to a type that the property list doesn't
    // mention.
    for (const char *type : {"MS_Data_Partition"})
        table.registerPartitionTypeSupportClass(QLatin1String(type),
                                                &MSDataPartitionSupportClass::classObject());
    for (const char *type :
         {"DOS_FAT_12", "DOS_FAT_12_Hidden", "DOS_FAT_16", "DOS_FAT_16_Hidden", "DOS_FAT_16_S",
          "DOS_FAT_16_S_FreeDOS", "DOS_FAT_16_S_Hidden", "DOS_FAT_32", "DOS_FAT_32_FreeDOS",
          "DOS_FAT_32_Hidden", "NEC_FAT_16_Big_Sectors", "Olivetti_Service_Partition",
          "Windows_FAT_16", "Windows_FAT_16_Hidden", "Windows_FAT_32", "Windows_FAT_32_FreeDOS",
          "Windows_FAT_32_Hidden", "ATT_FAT_16_Big_Sectors", "EFI_System_Partition"})
        table.registerPartitionTypeSupportClass(QLatin1String(type),
                                                &FATPartitionSupportClass::classObject());
    for (const char *type : {"Apple_HFS", "Apple_HFSX", "Apple_Boot"})
        table.registerPartitionTypeSupportClass(QLatin1String(type),
                                                &HFSPartitionSupportClass::classObject());
    for (const char *type : {"Windows_NTFS", "Windows_NTFS_Hidden"})
        table.registerPartitionTypeSupportClass(QLatin1String(type),
                                                &NTFSPartitionSupportClass::classObject());
}
