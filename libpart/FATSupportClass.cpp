/*
 * Reads, renames, resizes, formats and clones FAT file systems for entries of a partition map.
 * Most operations open a libfat volume on a disk cache, work on it and release it before
 * returning. Reading fills the partition's properties and stores its format parameters as an
 * attribute, from which a later uncommitted resize works out its figures. In resizing and
 * formatting, the context decides between planning, which leaves the volume unwritten, and
 * committing. A costly minimum size goes to a background job, which takes over the volume and the
 * cache and leaves its result with the controller for the next read.
 */
#include "libpart/FATSupportClass.h"

#include "JTApp/JTBundle.h"
#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTResourceHolder.h"
#include "libfat/fat_codepage.h"
#include "libfat/fat_create.h"
#include "libfat/fat_resize.h"
#include "libfat/fat_table.h"
#include "libfat/fat_volume.h"
#include "libpart/JTUsedBitmap.h"
#include "libpart/OperationContext.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartMapController.h"
#include "libpart/PartOperation.h"
#include "libpart/PartitionObj.h"
#include "libpart/PartitionTypeMap.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QLocale>

#include <clocale>
#include <cstring>

namespace {

// The background job stores its result under this key, per partition and device, and
// updateFileSystemData looks it up there.
const QString kMinimumSizeKey = QStringLiteral("minimumSize");
HV_DECLARE_KEY_TEXT(kPropNumFATs, "Num FATs");
HV_DECLARE_KEY_TEXT(kPropOEMName, "OEM Name");
HV_DECLARE_KEY_TEXT(kPropDataOffset, "Data Offset");

const QString kInconsistentText = QStringLiteral(
    "FAT filesystem resize failed because the volume is inconsistent. Check your filesystem for "
    "errors (using Disk Utility or Windows, for example).");

// A code-page text as UTF-8 with trailing blanks removed; none when it does
// not convert.
std::optional<QString> fromCodepage(const char *text, size_t length) {
    // The longest text passed in is the 11-byte label. At three UTF-8 bytes a character that makes
    // 33 bytes and a terminator, well within 64.
    char out[64];
    size_t needed = 0;
    if (fat_codepage_to_utf8(FATPartitionSupportClass::codepage(), text, length, out, sizeof out,
                             &needed, FAT_CODEPAGE_SUBSTITUTE) != 0)
        return std::nullopt;
    QString s = QString::fromUtf8(out);
    while (s.endsWith(QLatin1Char(' '))) s.chop(1);
    return s;
}

// Serves both a volume that was read and a format that is only planned, so both lists have the
// same order. Callers fill in the OEM name afterwards as entry 5, counted from zero, so a property
// inserted before it would send their text to the wrong place. Free space comes last because it is
// left out when unknown.
HVPropertyList propertiesOf(const QString &label, int type, const fat_info &info,
                            uint32_t clusterCount, uint64_t dataOffset,
                            std::optional<uint64_t> freeBytes) {
    const uint64_t cluster = uint64_t(info.sectors_per_cluster) * info.bytes_per_sector;
    auto sized = [](HVKey key, const QString &name, uint64_t value) {
        return HVProperty::sizePropertyWithKey(key, name, value);
    };
    HVPropertyList out{
        HVProperty::propertyWithKey(kPropVolumeName, PartLocalized(QStringLiteral("Volume name")),
                                    QStringLiteral("String"), label),
        HVProperty::propertyWithKey(kPropFSType, PartLocalized(QStringLiteral("Type")),
                                    QStringLiteral("String"),
                                    type == FAT12   ? QStringLiteral("FAT12")
                                    : type == FAT16 ? QStringLiteral("FAT16")
                                                    : QStringLiteral("FAT32")),
        sized(kPropClusterSize, PartLocalized(QStringLiteral("Cluster size")), cluster),
        HVProperty::propertyWithKey(kPropNumClusters,
                                    PartLocalized(QStringLiteral("Number of clusters")),
                                    QStringLiteral("Number"), QVariant::fromValue(clusterCount)),
        HVProperty::propertyWithKey(kPropNumFATs, PartLocalized(QStringLiteral("Number of FATs")),
                                    QStringLiteral("Number"), QVariant::fromValue(info.fat_count)),
        HVProperty::propertyWithKey(kPropOEMName, PartLocalized(QStringLiteral("OEM Name")),
                                    QStringLiteral("String"), QString()),
        sized(kPropDataOffset, PartLocalized(QStringLiteral("Data offset")), dataOffset)};
    if (freeBytes)
        out.append(sized(kPropFreeCount, PartLocalized(QStringLiteral("Free space")), *freeBytes));
    return out;
}

// Stores the raw bytes of the struct, so the value is only meaningful to code built with the same
// layout. unwrapParameters can check no more than the size.
QVariant wrapParameters(const fat_format_parameters &p) {
    return QVariant::fromValue(QByteArray(reinterpret_cast<const char *>(&p), sizeof p));
}

std::optional<fat_format_parameters> unwrapParameters(const QVariant &value) {
    const QByteArray bytes = value.toByteArray();
    // A missing attribute and one of another size both count as no parameters, which the resize
    // reports as an error.
    if (!value.isValid() || bytes.size() != qsizetype(sizeof(fat_format_parameters)))
        return std::nullopt;
    fat_format_parameters p;
    // Copied rather than cast, since a byte array promises no alignment for the struct.
    std::memcpy(&p, bytes.constData(), sizeof p);
    return p;
}

// Rounds up: 1000 bytes in blocks of 512 give (1000 + 511) / 512 = 2. A zero divisor returns the
// dividend instead of trapping.
uint64_t ceilDiv(uint64_t a, uint64_t b) {
    return b ? (a + b - 1) / b : a;
}

// The resize progress, to the operation's delegate.
struct ResizeProgress {
    PartOperationDelegate *delegate;
    // Starts at a value no real phase has, so that phase 0 is announced too.
    int lastPhase = -1;
};

// Called back by fat_fs_resize, with the ResizeProgress of resizeVolumeToSize as context. A
// sub-operation is announced only when the phase changes, while progress is passed on at each
// call.
void resizeProgress(int phase, uint32_t value, void *context) {
    auto *progress = static_cast<ResizeProgress *>(context);
    PartOperationDelegate *d = progress->delegate;
    if (!d || !d->respondsToProgress()) return;
    if (phase != progress->lastPhase) {
        // Indexed by the phase number, so the order matters. A phase outside 0 to 3 is announced
        // with an empty title.
        static const char *const names[] = {"Compacting data", "Moving data", "Moving FAT",
                                            "Initializing new FAT entries"};
        progress->lastPhase = phase;
        d->willPerformSubOperation(
            phase >= 0 && phase < 4 ? PartLocalized(QString::fromLatin1(names[phase])) : QString());
    }
    // All ones marks progress that cannot be measured. Other values count ten-thousandths, so 2500
    // is passed on as 0.25.
    if (value == 0xFFFFFFFF)
        d->operationProgressIsIndeterminate();
    else
        d->operationProgress(float(value) / 10000.0f);
}

// Polled by the minimum-size computation: 0 once the current job is canceled, 1 otherwise, also
// when there is no controller.
int cancelProgress(uint64_t, uint64_t, void *) {
    PartMapController *c = PartSupportController();
    return c && c->currentJobCanceled() ? 0 : 1;
}

void setError(JTError *error, const QString &domain, int code, const QString &text = QString()) {
    // Callers may pass null when they don't want the details.
    if (!error) return;
    *error = text.isEmpty() ? JTError(domain, code) : PartErrorWithDescription(domain, code, text);
}

// The empty record a format starts from: the sector size, and the sectors
// per cluster when a cluster size is asked for.
fat_format_parameters formatRecord(const QVariantMap &parameters, uint32_t sectorSize) {
    fat_format_parameters record{};
    record.bytes_per_sector = sectorSize;
    // A cluster size of 4096 on 512-byte sectors gives 8 sectors per cluster. Without a requested
    // size the field stays zero, and a zero sector size skips the division.
    if (parameters.contains(kFormatClusterSize) && sectorSize)
        record.sectors_per_cluster =
            uint32_t(parameters.value(kFormatClusterSize).toULongLong() / sectorSize);
    return record;
}

// The partition's MBR type: a PC map's entries keep theirs as the type name.
uint32_t mbrTypeOf(const PartitionObj &p) {
    // A type set on the entry wins. Only an entry of a PC map without one is looked up by its type
    // name.
    if (p.mbrType() != PartitionObj::kNoMBRType || !dynamic_cast<const PCPartitionObj *>(&p))
        return p.mbrType();
    const uint32_t code =
        PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(p.type());
    // An MBR type is a single byte, so a larger code counts as no type.
    return code < 256 ? code : PartitionObj::kNoMBRType;
}

} // namespace

// ---- The class ----

FATPartitionSupportClass::FATPartitionSupportClass()
    : PartitionSupportClass(QStringLiteral("FATPartitionSupportClass"),
                            &PartitionSupportClass::classObject()) {}

const FATPartitionSupportClass &FATPartitionSupportClass::classObject() {
    static const FATPartitionSupportClass c;
    return c;
}

std::unique_ptr<PartitionSupport>
FATPartitionSupportClass::makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const {
    return std::make_unique<FATPartitionSupport>(partition);
}

uint32_t FATPartitionSupportClass::codepageNumberForLocale(const QString &locale) {
    // Cuts the encoding and the modifier: "ja_JP.UTF-8" becomes "ja_JP", whose language "ja"
    // selects page 932.
    const QString name = locale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    const QString language = name.section(QLatin1Char('_'), 0, 0);
    // Compared with the full name before the table is used, because the language "zh" alone would
    // give 936.
    if (name == QLatin1String("zh_TW") || name == QLatin1String("zh_HK")) return 950;
    static const QHash<QString, uint32_t> pages{
        {QStringLiteral("ja"), 932}, {QStringLiteral("zh"), 936}, {QStringLiteral("ko"), 949},
        {QStringLiteral("ar"), 864}, {QStringLiteral("he"), 862}, {QStringLiteral("el"), 737},
        {QStringLiteral("ru"), 855}, {QStringLiteral("uk"), 855}, {QStringLiteral("th"), 874},
        {QStringLiteral("cs"), 852}, {QStringLiteral("hu"), 852}, {QStringLiteral("pl"), 852},
        {QStringLiteral("sk"), 852}, {QStringLiteral("sl"), 852}, {QStringLiteral("hr"), 852},
        {QStringLiteral("ro"), 852}, {QStringLiteral("tr"), 857}, {QStringLiteral("is"), 861},
        {QStringLiteral("fa"), 720}};
    // A language without an entry, such as "de", gets 850.
    return pages.value(language, 850);
}

// The page is looked up once, on the first call, and the outcome is kept for the life of the
// process. That includes a failure: from then on each call throws. Callers never receive null, but
// they must be ready for the exception.
const fat_codepage *FATPartitionSupportClass::codepage() {
    static const fat_codepage *page = [] {
        const QString folder = JTBundle::mainBundle().resourcePath() + QStringLiteral("/codepages");
        if (fat_codepage_load_dir(QFile::encodeName(folder).constData()) < 0)
            JTLog("Unable to load the code pages of %s", qPrintable(folder));
        // A null locale argument only asks for the current setting and changes nothing.
        const char *locale = std::setlocale(LC_CTYPE, nullptr);
        QString name = QString::fromLocal8Bit(locale ? locale : "");
        // These names say nothing about the user's language. The environment is asked instead,
        // taking the first variable that is set of LC_ALL, LC_CTYPE and LANG.
        if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX"))
            name = qEnvironmentVariable(
                "LC_ALL", qEnvironmentVariable("LC_CTYPE", qEnvironmentVariable("LANG")));
        const uint32_t number = codepageNumberForLocale(name);
        fat_codepage *found = fat_codepage_find(number);
        // A system page that is not shipped falls back to the Latin one.
        if (!found && number != 850) {
            JTLog("Code page %u is not available; using code page 850", unsigned(number));
            found = fat_codepage_find(850);
        }
        return found;
    }();
    if (!page)
        throw JTException(QStringLiteral("NSInternalInconsistencyException"),
                          QStringLiteral("Failed to load code page"));
    return page;
}

// Rounds down so that the data area holds whole clusters. With data at 16384 and clusters of 4096,
// a size of 100000 leaves 83616 bytes, 1696 more than 20 clusters, so the result is 98304. The
// size comes back unchanged when the properties are missing, the cluster size is zero or the size
// ends before the data area.
std::optional<uint64_t>
FATPartitionSupportClass::roundSizeInBytesForPartition(uint64_t size,
                                                       PartitionObj *partition) const {
    if (!partition) return size;
    const QVariant offset = partition->getFilesystemProperty(kPropDataOffset);
    const QVariant cluster = partition->getFilesystemProperty(kPropClusterSize);
    if (!offset.isValid() || !cluster.isValid()) return size;
    const uint64_t data = offset.toULongLong(), c = cluster.toULongLong();
    if (!c || size < data) return size;
    return size - (size - data) % c;
}

QString FATPartitionSupportClass::formattedParametersFromFormatParameters(const QVariantMap &p) {
    return PartFormattedFormatParameters(p, true);
}

// ---- Reading ----

void FATPartitionSupport::updateFileSystemData() {
    PartitionObj &p = partition();
    PartMapController *controller = PartSupportController();
    PartitionMap *map = p.partitionMap();
    if (!controller || !map) return;
    std::shared_ptr<DiskCache> cache = controller->diskCacheForPartition(p, nullptr);
    // Each early return from here to the label check happens before anything is set on the
    // partition, so an unreadable volume leaves the earlier properties standing.
    if (!cache || !cache->cache()) return;
    fat_volume *volume = fat_fs_open(cache->cache(), 0, p.sizeInBytes(), "r");
    if (!volume) {
        cache->close();
        return;
    }
    const fat_info &info = *fat_fs_info(volume);
    const std::optional<QString> label = fromCodepage(info.label, 11);
    const std::optional<QString> oem = fromCodepage(info.oem_name, 8);
    if (!label || !oem) {
        // The volume works on the cache, so it is released first. Volumes opened for reading are
        // simply freed here; those opened for writing go through fat_fs_close, whose result tells
        // whether the write-back worked.
        fat_fs_free(volume);
        cache->close();
        return;
    }
    p.setFilesystemName(*label);
    const int type = fat_fs_type(volume);
    // Only a partition without a type is given one; an existing type is kept even if it doesn't
    // match the volume.
    if (mbrTypeOf(p) == PartitionObj::kNoMBRType)
        p.setMBRType(type == FAT12 ? 0x01 : type == FAT16 ? 0x0E : 0x0C);

    // The partition's size limits are counted in map blocks, while libfat reports bytes.
    const uint64_t block = map->blockSize();
    bool background = false;
    // Equal limits keep a FAT12 volume at its present size.
    if (type == FAT12) {
        p.setMinimumSize(p.size());
        p.setMaximumSize(p.size());
    } else {
        p.setMaximumSize(ceilDiv(fat_fs_compute_maximum_size(volume), block));
        uint8_t skip = 1;
        const uint64_t minimum = fat_fs_compute_minimum_size(volume, &skip, nullptr, nullptr);
        // For FAT32, a cleared skip flag together with a zero minimum means that the figure still
        // has to be worked out. A value stored by an earlier background job is used if there is
        // one. Otherwise the current size serves as the minimum, which rules out shrinking for
        // now, and a job is scheduled further down.
        if (type == FAT32 && !skip && !minimum) {
            const QVariant stored = controller->valueForKeyPartitionDevice(
                kMinimumSizeKey, p.partitionID(), map->device());
            p.setMinimumSize(stored.isValid() ? stored.toULongLong() : p.size());
            background = !stored.isValid();
        } else if (minimum) {
            p.setMinimumSize(ceilDiv(minimum, block));
        }
    }
    const uint64_t cluster = uint64_t(info.sectors_per_cluster) * info.bytes_per_sector;
    std::optional<uint64_t> freeBytes;
    // An unknown count leaves the property out, so that it isn't mistaken for a full volume.
    if (info.free_clusters != FAT_UNKNOWN) freeBytes = uint64_t(info.free_clusters) * cluster;
    HVPropertyList properties = propertiesOf(*label, type, info, fat_fs_cluster_count(volume),
                                             fat_fs_data_offset(volume), freeBytes);
    // Entry 5 is the OEM name, which propertiesOf leaves empty.
    properties[5]->setValue(*oem);
    p.setFilesystemProperties(properties);
    // An uncommitted resize refuses a partition whose validity is not 1, unless its options waive
    // the check.
    p.setFilesystemValidity(1);
    // Kept so that an uncommitted resize can work out new figures without opening the volume.
    fat_format_parameters parameters{};
    if (fat_fs_get_parameters(volume, &parameters) == 0)
        p.setAttributeValueForKey(wrapParameters(parameters), kFATFormatParametersKey);

    // Ownership of the volume and the cache passes to the job, which runs later. This path must
    // therefore neither free the one nor close the other.
    if (background) {
        auto holder = JTResourceHolder::holderWithResourceReleaseFunction(
            volume, [](void *v) { fat_fs_free(static_cast<fat_volume *>(v)); });
        // The job carries the device and the partition ID instead of the partition object, so it
        // doesn't depend on how long that object lives.
        FATMinimumJob job{holder, cache, block, map->device(), p.partitionID()};
        controller->scheduleJobOnDevice([job] { computeMinimumInBackground(job); }, map->device());
        return;
    }
    fat_fs_free(volume);
    cache->close();
}

void FATPartitionSupport::computeMinimumInBackground(const FATMinimumJob &job) {
    const auto &holder = job.volume;
    const auto &cache = job.cache;
    PartMapController *controller = PartSupportController();
    // Cancellation is checked before the long computation, polled during it through
    // cancelProgress, and checked again before the result is stored.
    if (controller && holder && !controller->currentJobCanceled()) {
        auto *volume = static_cast<fat_volume *>(holder->resource());
        const uint64_t minimum =
            fat_fs_compute_minimum_size(volume, nullptr, cancelProgress, nullptr);
        // A zero result or a canceled run is not stored, so a partial figure can't pass for the
        // real minimum. A stored value is picked up by the next updateFileSystemData.
        if (minimum && !controller->currentJobCanceled())
            controller->setValueForKeyPartitionDevice(
                QVariant::fromValue(ceilDiv(minimum, job.blockSize)), kMinimumSizeKey,
                job.partitionID, job.device);
    }
    // Reached on every path, canceled or not, because the job is the last owner. The volume goes
    // before the cache it works on.
    if (holder) holder->releaseResource();
    if (cache) cache->close();
}

// ---- Names ----

void FATPartitionSupport::convertVolumeName(const QString &name, char output[12]) const {
    // The output is always 11 characters padded with blanks plus a terminator, hence the copies of
    // 12 bytes. This text is the fallback when the name or the underscore can't be converted.
    const char unknown[] = "UNKNOWN    ";
    const QByteArray utf8 = name.trimmed().toUpper().toUtf8();
    char converted[13] = {};
    size_t needed = 0;
    if (fat_codepage_from_utf8(codepage(), utf8.constData(), size_t(utf8.size()), converted,
                               sizeof converted, &needed, FAT_CODEPAGE_UNDERSCORE) != 0) {
        std::memcpy(output, unknown, 12);
        return;
    }
    char replacement[4] = {};
    if (fat_codepage_from_utf8(codepage(), "_", 1, replacement, sizeof replacement, &needed,
                               FAT_CODEPAGE_FAIL) != 0 ||
        needed != 1) {
        std::memcpy(output, unknown, 12);
        return;
    }
    // Filling with blanks first means the loop only has to write the name itself. For example,
    // "a/b" is upper-cased, loses its slash to the underscore and ends as "A_B" followed by eight
    // blanks.
    std::memset(output, ' ', 11);
    output[11] = 0;
    // Bytes past the eleventh are dropped.
    const size_t length = std::min<size_t>(std::strlen(converted), 11);
    static const char forbidden[] = "\"*+,./:;<=>?[\\]|";
    for (size_t i = 0; i < length; i++) {
        auto byte = uint8_t(converted[i]);
        if (byte == 0xE5)
            byte = 0x05;
        else if (byte < 0x20 || std::strchr(forbidden, byte))
            byte = uint8_t(replacement[0]);
        output[i] = char(byte);
    }
}

bool FATPartitionSupport::setVolumeName(const QString &name, JTOperationContext &context) {
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    if (!cache || !cache->cache()) return false;
    fat_volume *volume = fat_fs_open(cache->cache(), 0, partition().sizeInBytes(), "w");
    if (!volume) {
        cache->close();
        return false;
    }
    char label[12];
    convertVolumeName(name, label);
    // The close runs even if setting the label failed, because it also releases the volume.
    // Success needs both, as the write-back may still fail at the close.
    const bool set = fat_fs_set_label(volume, label) == 0;
    const bool closed = fat_fs_close(volume) == 0;
    cache->close();
    return set && closed;
}

// ---- The map ----

void FATPartitionSupport::fixPartitionTypeForFATType(int type) {
    // These lists hold the types accepted for each kind of FAT. A type already in the matching
    // list is kept, so 0x0B stays on a FAT32 volume, while 0x06 there becomes 0x0C.
    static const QList<uint32_t> fat32{0x0B, 0x0C, 0x1B, 0x1C, 0x97, 0x98};
    static const QList<uint32_t> fat16{0x04, 0x06, 0x0E, 0x14, 0x16, 0x1E,
                                       0x24, 0x56, 0x90, 0x92, 0x9A};
    static const QList<uint32_t> fat12{0x01, 0x11, 0x8D, 0xAA};
    PartitionObj &p = partition();
    // Goes through mbrTypeOf so that an entry of a PC map that has only a type name is judged by
    // the code behind that name.
    const uint32_t now = mbrTypeOf(p);
    if (type == FAT32 && !fat32.contains(now))
        p.setMBRType(0x0C);
    else if (type == FAT16 && !fat16.contains(now))
        p.setMBRType(0x0E);
    else if (type == FAT12 && !fat12.contains(now))
        p.setMBRType(0x01);
}

bool FATPartitionSupport::willWritePartitionTableWithDiskCache(
    const std::shared_ptr<DiskCache> &cache) {
    // Brings the volume's count of sectors before the partition in line with the partition's
    // start, which may have changed. Returns true on every path: a problem is logged, but it must
    // not stop the partition table from being written.
    PartitionObj &p = partition();
    fat_volume *volume =
        cache && cache->cache() ? fat_fs_open(cache->cache(), 0, p.sizeInBytes(), "w") : nullptr;
    if (!volume) {
        JTLog("warning: couldn't update hidden sectors for FAT volume");
        if (cache) cache->close();
        return true;
    }
    const uint32_t sector = fat_fs_info(volume)->bytes_per_sector;
    // The base is counted in units of 512 bytes whatever the volume's sector size, which is passed
    // along separately.
    const uint64_t base = p.baseInBytes() / 512;
    // No value means that the start doesn't fit the field; the volume then keeps its old number.
    std::optional<uint32_t> hidden = PartHiddenSectorsForBase(base, sector);
    if (hidden && fat_fs_set_hidden_sectors(volume, *hidden) != 0)
        JTLog("warning: couldn't update hidden sectors for FAT volume");
    else if (!hidden)
        JTLog("The start of %s does not fit the FAT volume's hidden-sector field; left as it is",
              qPrintable(p.description()));
    if (fat_fs_close(volume) != 0) JTLog("warning: couldn't update hidden sectors for FAT volume");
    cache->close();
    return true;
}

bool FATPartitionSupport::mightHaveWindows() {
    // An EFI system partition is the one type ruled out.
    return partition().type() != QStringLiteral("EFI_System_Partition");
}

// ---- Resizing ----

bool FATPartitionSupport::resizeVolumeToSize(uint64_t size, JTOperationContext &context,
                                             PartOperationDelegate *delegate, uint32_t options,
                                             JTError *error) {
    // Resizes the file system first and the map entry last. The size is given in map blocks and
    // turned into bytes for libfat.
    PartitionObj &p = partition();
    PartitionMap *map = p.partitionMap();
    if (!map) return false;
    std::shared_ptr<DiskCache> cache;
    uint64_t offset = 0;
    // Option 4 works through a cache of the partition alone, where the volume begins at offset 0.
    // Otherwise the cache covers the whole disk, locked and writable, and the volume begins at the
    // partition's base.
    if (options & 4) {
        const JTDiskCacheOptions o = PartWritableExclusiveCacheOptions();
        cache = context.cacheForPartition(partitionPtr(), &o);
    } else {
        // The disk-wide cache is requested by device only, so the partition has to be claimed
        // separately.
        if (!context.claimPartition(partitionPtr())) return false;
        JTDiskCacheOptions o;
        o.writable = 1;
        o.lock = 1;
        cache = context.cacheForDisk(map->device(), &o);
        offset = p.baseInBytes();
    }
    std::optional<fat_format_parameters> parameters;
    if (!context.shouldCommit()) {
        // Planning never opens the volume and relies on what the last read left behind, so that
        // read must have succeeded. Option 2 waives this check, but the stored parameters are
        // still required.
        if (!(options & 2) && p.filesystemValidity() != 1) {
            setError(error, PartitionSupportErrorDomain, 2, PartLocalized(kInconsistentText));
            return false;
        }
        parameters = unwrapParameters(p.attributeValueForKey(kFATFormatParametersKey));
        if (!parameters) {
            setError(error, FATErrorDomain, 2);
            return false;
        }
        // The sector size is a divisor further down.
        if (!parameters->bytes_per_sector) {
            setError(error, FATErrorDomain, 3);
            return false;
        }
    } else {
        fat_volume *volume = cache && cache->cache()
                                 ? fat_fs_open(cache->cache(), offset, p.sizeInBytes(), "w")
                                 : nullptr;
        if (!volume) {
            setError(error, PartitionSupportErrorDomain, 1,
                     PartLocalized(QStringLiteral("Unable to open filesystem")));
            return false;
        }
        ResizeProgress progress{delegate};
        // The result replaces the old pointer, so nothing below can use the volume as it was
        // before the resize. Null means failure, and this path then makes no close call.
        volume = fat_fs_resize(volume, size * map->blockSize(), resizeProgress, &progress);
        if (!volume) {
            // Fetched at once, before another libfat call can change it. Known codes get their own
            // text; any other is passed along as a number under "FATError".
            const int code = fat_last_error();
            if (code == FAT_ERR_NO_SPACE)
                setError(error, FATErrorDomain, 1,
                         PartLocalized(QStringLiteral(
                             "FAT filesystem resize failed because there is not enough free "
                             "space to shrink the filesystem to the requested size. Try again "
                             "after increasing the size of the partition.")));
            else if (code == FAT_ERR_IO)
                setError(error, PartPOSIXErrorDomain, 5,
                         PartLocalized(QStringLiteral(
                             "FAT filesystem resize failed because there was a problem reading "
                             "or writing to the disk.")));
            else if (code == FAT_ERR_INCONSISTENT)
                setError(error, PartitionSupportErrorDomain, 2, PartLocalized(kInconsistentText));
            else if (error)
                *error =
                    JTError(PartitionSupportErrorDomain, 4, {{QStringLiteral("FATError"), code}});
            return false;
        }
        // Must come before the close, which ends the volume's life. Refreshing the attribute lets
        // the next planned resize start from the new layout.
        fat_format_parameters fresh{};
        if (fat_fs_get_parameters(volume, &fresh) == 0) {
            parameters = fresh;
            p.setAttributeValueForKey(wrapParameters(fresh), kFATFormatParametersKey);
        }
        // A failed write-back returns here, before the map entry is touched.
        if (fat_fs_close(volume) != 0) {
            setError(error, PartPOSIXErrorDomain, 5,
                     PartLocalized(QStringLiteral("FAT filesystem resize failed because there "
                                                  "was a problem reading or writing to the "
                                                  "disk.")));
            return false;
        }
    }
    if (parameters) {
        fat_format_parameters next = *parameters;
        // For example, 8000 blocks of 512 bytes are 4096000 bytes, or 2000 sectors of 2048.
        next.total_sectors = uint32_t(size * map->blockSize() / next.bytes_per_sector);
        // If the counts can't be computed, the displayed figures stay as they were and the resize
        // goes on.
        if (fat_fs_compute_clusters(&next) == 0) {
            const HVPropertyList &now = p.filesystemProperties();
            if (auto count = HVFindPropertyObject(now, kPropNumClusters))
                count->setValue(QVariant::fromValue(next.cluster_count));
            // The property is absent when the free count was unknown at reading time.
            if (auto free = HVFindPropertyObject(now, kPropFreeCount))
                free->setValue(QVariant::fromValue(uint64_t(next.sectors_per_cluster) *
                                                   next.free_clusters * next.bytes_per_sector));
        }
    }
    // Runs for planned and committed resizes alike, and only once the file system step has
    // succeeded.
    if (!map->resizePartitionWithIDNewLength(p.partitionID(), size)) {
        setError(
            error, PartitionSupportErrorDomain, 4,
            PartLocalized(QStringLiteral("Unable to resize partition after resizing file system")));
        return false;
    }
    return true;
}

// ---- Formatting ----

bool FATPartitionSupport::formatVolumeWithParameters(const QVariantMap &parameters,
                                                     JTOperationContext &context,
                                                     PartOperationDelegate *delegate) {
    // The parameters name the file system class they are meant for; those of another class are
    // refused.
    if (parameters.value(kFormatFilesystemSupportClass).toString() !=
        FATPartitionSupportClass::classObject().className())
        return false;
    PartitionObj &p = partition();
    fat_format_parameters record = formatRecord(parameters, p.realBlockSize());
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    // Planning computes the layout only to learn which FAT type the size leads to and to set the
    // partition's type accordingly. It fails when no layout can be computed.
    if (!context.shouldCommit()) {
        if (fat_fs_compute_layout(p.sizeInBytes(), &record) != 0) return false;
        fixPartitionTypeForFATType(record.type);
        return true;
    }
    // A missing cache matters only when committing; the planning branch doesn't use it.
    if (!cache || !cache->cache()) return false;
    if (delegate && delegate->respondsToProgress()) delegate->operationProgressIsIndeterminate();
    // Either branch writes 11 characters and a terminator into the label.
    if (parameters.contains(kFormatVolumeName))
        convertVolumeName(parameters.value(kFormatVolumeName).toString(), record.label);
    else
        std::memcpy(record.label, "NO NAME    ", 12);
    // Creation reports no steps of its own, so the delegate sees an indeterminate bar and then a
    // full one.
    fat_volume *volume = fat_fs_create(cache->cache(), 0, p.sizeInBytes(), &record);
    if (!volume) {
        if (PartMapController *c = PartSupportController())
            c->setFailureReason(PartLocalized(QStringLiteral("FAT filesystem format failed")));
        return false;
    }
    if (delegate && delegate->respondsToProgress()) delegate->operationProgress(1.0f);
    // Asks the new volume for its type rather than the record, and must do so before the close
    // releases it.
    fixPartitionTypeForFATType(fat_fs_type(volume));
    const bool closed = fat_fs_close(volume) == 0;
    cache->close();
    return closed;
}

uint64_t FATPartitionSupport::minimumSizeAfterFormatWithParameters(const QVariantMap *parameters) {
    PartitionMap *map = partition().partitionMap();
    // Here b is the map's block size, in which the result is counted, and m is the media block
    // size. Both default to 512, and m is at least 1 because it is used as a divisor.
    const uint64_t b = map ? map->blockSize() : 512;
    const uint64_t m =
        map && map->device() ? std::max<uint32_t>(map->device()->mediaBlockSize(), 1) : 512;
    // With 512 for both, this gives 8401 blocks; with media blocks of 4096 and map blocks of 512
    // it gives 67208.
    uint64_t minimum = m * 8401 / b;
    if (parameters && parameters->contains(kFormatClusterSize)) {
        const uint64_t c = parameters->value(kFormatClusterSize).toULongLong();
        // A requested cluster size can only raise the minimum. For 4096-byte clusters and 512 for
        // both block sizes, the sum is 8 * 4101 + 32 + 2 * 17 + 1 = 32875 blocks, which replaces
        // 8401.
        minimum =
            std::max(minimum, ((c / m) * 4101 + 16384 / m + 2 * ceilDiv(8206, m) + 1) * m / b);
    }
    return minimum;
}

uint64_t FATPartitionSupport::maximumSizeAfterFormatWithParameters(const QVariantMap *parameters) {
    PartitionMap *map = partition().partitionMap();
    const uint64_t b = map ? map->blockSize() : 512;
    const uint64_t r = std::max<uint32_t>(partition().realBlockSize(), 1);
    // The default equals 0x0FFFFFF0 clusters of 32768 bytes, the same product the next lines form
    // for a requested cluster size.
    uint64_t data = 0x7FFFFF80000ull;
    if (parameters && parameters->contains(kFormatClusterSize))
        data = parameters->value(kFormatClusterSize).toULongLong() * 0x0FFFFFF0ull;
    // The first term is rounded up to whole sectors before it is doubled: with 512-byte sectors,
    // 0x3FFFFFC8 becomes 0x40000000. The data area and 32 more sectors are added, and the total is
    // converted to map blocks.
    return (2 * ceilDiv(0x3FFFFFC8, r) * r + data + 32 * r) / b;
}

std::optional<HVPropertyList>
FATPartitionSupport::filesystemPropertiesAfterFormatWithParameters(const QVariantMap &parameters) {
    PartitionObj &p = partition();
    fat_format_parameters record = formatRecord(parameters, p.realBlockSize());
    // Works on numbers alone and leaves the disk untouched. When no layout fits the partition
    // there are no properties to show.
    if (fat_fs_compute_layout(p.sizeInBytes(), &record) != 0) return std::nullopt;
    // Only the three fields that propertiesOf reads are filled in; the free space is passed
    // separately.
    fat_info info{};
    info.bytes_per_sector = record.bytes_per_sector;
    info.sectors_per_cluster = record.sectors_per_cluster;
    info.fat_count = record.fat_count;
    const uint64_t cluster = uint64_t(record.sectors_per_cluster) * record.bytes_per_sector;
    HVPropertyList out = propertiesOf(parameters.value(kFormatVolumeName).toString(), record.type,
                                      info, record.cluster_count, record.data_offset,
                                      uint64_t(record.free_clusters) * cluster);
    // The same entry 5 that updateFileSystemData fills, here from the planned record.
    out[5]->setValue(QString::fromLatin1(record.oem_name));
    return out;
}

bool FATPartitionSupport::getAllowedClusterSizes(uint32_t *list, uint32_t *count) {
    return fat_fs_allowed_cluster_sizes(partition().sizeInBytes(), partition().realBlockSize(),
                                        list, count) == 0;
}

// ---- Copying ----

std::shared_ptr<JTUsedBitmap>
FATPartitionSupport::usedBitmapWithContext(JTOperationContext &context, const QVariantMap &) {
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), nullptr);
    fat_volume *volume = cache && cache->cache()
                             ? fat_fs_open(cache->cache(), 0, partition().sizeInBytes(), "r")
                             : nullptr;
    if (!volume) return nullptr;
    auto bitmap = JTUsedBitmap::create();
    // A negative result gives null rather than a half-filled bitmap, which would make used
    // clusters look free.
    const bool filled = fat_fs_used_bitmap(volume, bitmap->usedBitmap(), 0) >= 0;
    fat_fs_free(volume);
    return filled ? bitmap : nullptr;
}

bool FATPartitionSupport::finishCloningPartitionWithContext(JTOperationContext &context) {
    // setVolumeName opens and closes a volume of its own, so it has to finish before the volume is
    // opened again below.
    if (!setVolumeName(partition().partitionName(), context)) return false;
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    fat_volume *volume = cache && cache->cache()
                             ? fat_fs_open(cache->cache(), 0, partition().sizeInBytes(), "w")
                             : nullptr;
    if (!volume) return false;
    // A new serial number lets the clone be told apart from its source. The close follows even if
    // this fails, since it also releases the volume.
    const bool serial = fat_fs_new_serial(volume) == 0;
    const bool closed = fat_fs_close(volume) == 0;
    return serial && closed;
}
