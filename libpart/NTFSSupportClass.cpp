/*
 * Reads, checks, resizes, renames and formats the NTFS volume in a partition, and reports its
 * properties and size limits to the partition object. Work on an existing volume starts with a
 * disk cache and openVolume; the handle then ends in ntfs_free after reading, or in ntfs_close
 * after writing, which can still fail. The first property update schedules a background check,
 * which stores its verdict and the used-cluster count with the map controller under the
 * partition's ID. Later updates turn these into free space and size limits, and a planned resize
 * normally depends on the validity they set.
 */
#include "libpart/NTFSSupportClass.h"

#include "JTApp/JTLog.h"
#include "JTApp/JTResourceHolder.h"
#include "libntfs/ntfs_check.h"
#include "libntfs/ntfs_format.h"
#include "libntfs/ntfs_resize.h"
#include "libntfs/ntfs_volume.h"
#include "libpart/JTUsedBitmap.h"
#include "libpart/OperationContext.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartDisk.h"
#include "libpart/PartMapController.h"
#include "libpart/PartOperation.h"
#include "libpart/PartitionObj.h"
#include "libpart/PartitionTypeMap.h"

namespace {

HV_DECLARE_KEY(kPropSectorSize);
HV_DECLARE_KEY(kNTFSPropVolumeFlags);
HV_DECLARE_KEY(kPropHiddenSectors);
HV_DECLARE_KEY(kNTFSPropVersion);
HV_DECLARE_KEY(kNTFSPropInconsistent);

// The three verdicts kept under kConsistencyKey. Unknown means that a check has been scheduled and
// has stored no result yet; no value at all makes updateFileSystemData schedule one.
const QString kUnknownConsistency = QStringLiteral("kUnknownConsistency");
const QString kConsistent = QStringLiteral("kConsistent");
const QString kInconsistent = QStringLiteral("kInconsistent");

HVPropertyPtr typeProperty() {
    return HVProperty::propertyWithKey(kPropFSType, PartLocalized(QStringLiteral("Type")),
                                       QStringLiteral("String"), QStringLiteral("NTFS"));
}

// The dirty and the inconsistent warning share one key, so only the displayed name tells them
// apart.
HVPropertyPtr flagProperty(const QString &name) {
    return HVProperty::propertyWithKey(kNTFSPropInconsistent, PartLocalized(name),
                                       QStringLiteral("Boolean"), true);
}

// A volume opened on a cache, or null (the handle freed).
ntfs_volume *openVolume(cache_ref cache, uint64_t offset, uint64_t size, const char *mode,
                        uint32_t *error = nullptr) {
    ntfs_volume *volume = ntfs_volume_alloc();
    if (!volume) return nullptr;
    if (!cache || ntfs_open(volume, cache, offset, size, mode) != 0) {
        // The error code lives in the handle, so it has to be read before the free. If the
        // allocation above fails, *error keeps the caller's value, which is why callers set it
        // first.
        if (error) *error = ntfs_last_error(volume);
        ntfs_free(volume);
        return nullptr;
    }
    return volume;
}

void setError(JTError *error, const QString &domain, int code, const QString &text) {
    if (error) *error = PartErrorWithDescription(domain, code, PartLocalized(text));
}

// The resize progress, to the operation's delegate; the last phase is one
// process-wide value.
int gLastPhase = -1;

void resizeProgress(uint32_t phase, uint32_t value, void *context) {
    // The context must have been passed as a PartOperationDelegate pointer, as resizeVolumeToSize
    // does: a cast from void* can't adjust a pointer to some derived type.
    auto *d = static_cast<PartOperationDelegate *>(context);
    if (!d || !d->respondsToProgress()) return;
    // The title is sent only when the phase changes. resizeVolumeToSize sets gLastPhase back to -1
    // before each run, so that phase 0 of a new resize counts as a change.
    if (int(phase) != gLastPhase) {
        gLastPhase = int(phase);
        d->willPerformSubOperation(phase == 0   ? PartLocalized(QStringLiteral("Resizing volume"))
                                   : phase == 1 ? PartLocalized(QStringLiteral("Relocating data"))
                                                : QString());
    }
    // Known progress comes in ten-thousandths, so a value of 2500 is reported as 0.25.
    if (value == NTFS_PROGRESS_UNKNOWN)
        d->operationProgressIsIndeterminate();
    else
        d->operationProgress(float(value) / 10000.0f);
}

// The partition's own name wins; the file system's label stands in only when that is empty.
QString nameOf(const PartitionObj &p) {
    return p.partitionName().isEmpty() ? p.filesystemName() : p.partitionName();
}

} // namespace

// ---- The class ----

NTFSPartitionSupportClass::NTFSPartitionSupportClass()
    : PartitionSupportClass(QStringLiteral("NTFSPartitionSupportClass"),
                            &PartitionSupportClass::classObject()) {}

const NTFSPartitionSupportClass &NTFSPartitionSupportClass::classObject() {
    static const NTFSPartitionSupportClass c;
    return c;
}

std::unique_ptr<PartitionSupport>
NTFSPartitionSupportClass::makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const {
    return std::make_unique<NTFSPartitionSupport>(partition);
}

// Rounds down to a whole number of clusters plus one sector, the extra one being for the backup
// boot sector after the last cluster. With 4096-byte clusters and 512-byte sectors, 10000 bytes
// lose 9488 % 4096 = 1296 and become 8704, which is 2 * 4096 + 512.
std::optional<uint64_t>
NTFSPartitionSupportClass::roundSizeInBytesForPartition(uint64_t size,
                                                        PartitionObj *partition) const {
    uint64_t cluster = 0, sector = 0;
    if (partition) {
        cluster = partition->getFilesystemProperty(kPropClusterSize).toULongLong();
        sector = partition->getFilesystemProperty(kPropSectorSize).toULongLong();
    }
    // A property that is missing or not a number reads as 0 and gets the default here, which also
    // keeps the modulo below from dividing by zero.
    if (!cluster) cluster = 4096;
    if (!sector) sector = 512;
    // Returned as it is, since size - sector would wrap below zero.
    if (size < sector) return size;
    return size - (size - sector) % cluster;
}

QString NTFSPartitionSupportClass::formattedParametersFromFormatParameters(const QVariantMap &p) {
    return PartFormattedFormatParameters(p, false);
}

// ---- Reading ----

void NTFSPartitionSupport::checkConsistencyInBackground(const NTFSCheckJob &job) {
    // Runs as the job that updateFileSystemData scheduled and owns the volume and the cache it was
    // given: both are let go at the end, also when the job was canceled or there is no controller.
    // A canceled job stores no verdict.
    PartMapController *controller = PartSupportController();
    if (controller && job.volume && !controller->currentJobCanceled()) {
        auto *volume = static_cast<ntfs_volume *>(job.volume->resource());
        // The volume was opened for reading, and the check only yields a verdict here: a failure
        // is reported to the user and remembered.
        if (ntfs_check(volume, false) != 0) {
            controller->addWarningForDevice(
                PartLocalized(QStringLiteral("NTFS volume \u201C%1\u201D is inconsistent. You "
                                             "should run Windows and get it to check and fix "
                                             "errors on this volume."))
                    .arg(job.partitionName),
                job.device);
            controller->setValueForKeyPartitionDevice(kInconsistent, kConsistencyKey,
                                                      job.partitionID, job.device);
        } else {
            // The count is stored before the verdict, because updateFileSystemData reads the count
            // as soon as it finds the consistent verdict.
            controller->setValueForKeyPartitionDevice(
                QVariant::fromValue(quint64(ntfs_used_cluster_count(volume))), kNumUsedClustersKey,
                job.partitionID, job.device);
            controller->setValueForKeyPartitionDevice(kConsistent, kConsistencyKey, job.partitionID,
                                                      job.device);
        }
    }
    // The volume goes first, since it was opened on this cache.
    if (job.volume) job.volume->releaseResource();
    if (job.cache) job.cache->close();
}

void NTFSPartitionSupport::updateFileSystemData() {
    PartitionObj &p = partition();
    PartMapController *controller = PartSupportController();
    PartitionMap *map = p.partitionMap();
    if (!controller || !map) return;
    const PartDiskPtr device = map->device();
    std::shared_ptr<DiskCache> cache = controller->diskCacheForPartition(p, nullptr);
    if (!cache || !cache->cache()) return;
    uint32_t failure = 0;
    // The cache covers just this partition, so the volume starts at offset 0 in it.
    ntfs_volume *volume = openVolume(cache->cache(), 0, p.sizeInBytes(), "r", &failure);
    if (!volume) {
        // A volume refused as dirty can't be read further, so its type and a flag are the only
        // properties it gets. Other failures leave the properties as they were.
        if (failure == NTFS_ERR_DIRTY) {
            p.setFilesystemProperties(
                {typeProperty(), flagProperty(QStringLiteral("Volume dirty"))});
            // The warning is given only while no verdict is stored. Storing the inconsistent one
            // below keeps later updates from repeating it.
            if (!controller->valueForKeyPartitionDevice(kConsistencyKey, p.partitionID(), device)
                     .isValid()) {
                controller->addWarningForDevice(
                    PartLocalized(
                        QStringLiteral(
                            "NTFS volume \u201C%1\u201D was not unmounted cleanly. You should run "
                            "Windows and shut down cleanly if you want to alter this volume "
                            "safely."))
                        .arg(nameOf(p)),
                    device);
                controller->setValueForKeyPartitionDevice(kInconsistent, kConsistencyKey,
                                                          p.partitionID(), device);
            }
        }
        cache->close();
        return;
    }
    // Type 7 is the MBR code used for NTFS. It is filled in only where no MBR type is set, and not
    // on PC partition objects.
    if (p.mbrType() == PartitionObj::kNoMBRType && !dynamic_cast<PCPartitionObj *>(&p))
        p.setMBRType(7);
    char label[1024];
    // A failed read leaves the file system name as it was, while an empty label is shown as
    // "Untitled".
    if (ntfs_get_volume_name(volume, label, sizeof label) != 0) {
        JTLog("ntfs: failed to get volume name");
    } else {
        const QString name = QString::fromUtf8(label);
        p.setFilesystemName(name.isEmpty() ? PartLocalized(QStringLiteral("Untitled")) : name);
    }
    const uint64_t cluster = ntfs_cluster_size(volume), sector = ntfs_sector_size(volume);
    const uint64_t clusters = ntfs_cluster_count(volume);
    HVPropertyList properties{
        typeProperty(),
        HVProperty::sizePropertyWithKey(kPropClusterSize,
                                        PartLocalized(QStringLiteral("Cluster size")), cluster),
        HVProperty::propertyWithKey(kPropNumClusters,
                                    PartLocalized(QStringLiteral("Number of clusters")),
                                    QStringLiteral("Number"), QVariant::fromValue(clusters)),
        HVProperty::sizePropertyWithKey(kPropSectorSize,
                                        PartLocalized(QStringLiteral("Sector size")), sector),
        HVProperty::propertyWithKey(
            kNTFSPropVolumeFlags, PartLocalized(QStringLiteral("Flags")), QStringLiteral("String"),
            QString::asprintf("%04x", unsigned(ntfs_get_volume_flags(volume)))),
        HVProperty::propertyWithKey(
            kPropHiddenSectors, PartLocalized(QStringLiteral("Hidden sectors")),
            QStringLiteral("Number"), QVariant::fromValue(ntfs_get_hidden_sectors(volume)))};
    char version[32];
    if (ntfs_get_version(volume, version))
        properties.append(
            HVProperty::propertyWithKey(kNTFSPropVersion, PartLocalized(QStringLiteral("Version")),
                                        QStringLiteral("String"), QString::fromLatin1(version)));
    const QVariant consistency =
        controller->valueForKeyPartitionDevice(kConsistencyKey, p.partitionID(), device);
    bool handedOff = false;
    if (!consistency.isValid()) {
        // Stored before the job is scheduled: afterwards it could overwrite the job's own verdict,
        // and until a verdict exists each further update would schedule another check.
        controller->setValueForKeyPartitionDevice(kUnknownConsistency, kConsistencyKey,
                                                  p.partitionID(), device);
        // The holder carries the release function along with the handle, so the job can let the
        // volume go through releaseResource.
        auto holder = JTResourceHolder::holderWithResourceReleaseFunction(
            volume, [](void *v) { ntfs_free(static_cast<ntfs_volume *>(v)); });
        NTFSCheckJob job{holder, cache, device, p.partitionID(), nameOf(p)};
        controller->scheduleJobOnDevice([job] { checkConsistencyInBackground(job); }, device);
        // From here the volume and the cache belong to the job, which may already have released
        // them, so the rest of this method must not touch either.
        handedOff = true;
        // The size limits aren't known until the check is done. Validity 0 makes
        // resizeVolumeToSize refuse to plan a resize unless its option bit 2 is set.
        p.setFilesystemValidity(0);
    } else if (consistency.toString() == kUnknownConsistency) {
        p.setFilesystemValidity(0);
    } else if (consistency.toString() == kInconsistent) {
        properties.append(flagProperty(QStringLiteral("Volume inconsistent")));
    } else if (consistency.toString() == kConsistent) {
        const uint64_t used =
            controller->valueForKeyPartitionDevice(kNumUsedClustersKey, p.partitionID(), device)
                .toULongLong();
        // The limits below are in map blocks, while the properties give bytes.
        const uint64_t block = map->blockSize();
        properties.append(HVProperty::sizePropertyWithKey(
            kPropFreeCount, PartLocalized(QStringLiteral("Free space")),
            (clusters > used ? clusters - used : 0) * cluster));
        // The used clusters plus one sector for the backup boot sector. With 1000 used clusters of
        // 4096 bytes, and sectors and blocks of 512, this is (4096000 + 512) / 512 = 8001 blocks.
        p.setMinimumSize((used * cluster + sector) / block);
        // The limit is 2^32 - 1 clusters, again with one sector added; for 4096-byte clusters that
        // is just under 16 TiB.
        p.setMaximumSize((cluster * 0xFFFFFFFFull + sector) / block);
        p.setFilesystemValidity(1);
    } else {
        JTLog("Unexpected consistency");
    }
    p.setFilesystemProperties(properties);
    // Without a scheduled job the volume and the cache are still owned here. The volume is freed
    // before the cache it reads from is closed.
    if (!handedOff) {
        ntfs_free(volume);
        cache->close();
    }
}

// ---- Resizing ----

bool NTFSPartitionSupport::resizeVolumeToSize(uint64_t size, JTOperationContext &context,
                                              PartOperationDelegate *delegate, uint32_t options,
                                              JTError *error) {
    // Checks the volume, resizes the file system, checks it again and closes it, and only then
    // changes the partition's length in the map, so a failure on the way leaves the map entry
    // alone. The size counts map blocks: it goes to the map as it is and to ntfs_resize multiplied
    // by the block size.
    if (error) *error = JTError();
    PartitionObj &p = partition();
    PartitionMap *map = p.partitionMap();
    if (!map) return false;
    std::shared_ptr<DiskCache> cache;
    uint64_t offset = 0;
    // With bit 4 the cache spans the partition and the volume starts at 0. Without it the
    // partition is claimed and the cache spans the whole disk, so the volume starts at the
    // partition's base.
    if (options & 4) {
        const JTDiskCacheOptions o = PartWritableExclusiveCacheOptions();
        cache = context.cacheForPartition(partitionPtr(), &o);
    } else {
        if (!context.claimPartition(partitionPtr())) return false;
        JTDiskCacheOptions o;
        o.writable = 1;
        o.lock = 1;
        cache = context.cacheForDisk(map->device(), &o);
        offset = p.baseInBytes();
    }
    // In a planning run the cache isn't tested, because the context hands out no writable one
    // then; the calls above have still recorded what the resize will need. The plan goes ahead
    // only if the volume was found consistent, or if bit 2 waives that.
    if (!context.shouldCommit()) {
        if (!(options & 2) && p.filesystemValidity() != 1) return false;
        return map->resizePartitionWithIDNewLength(p.partitionID(), size);
    }
    ntfs_volume *volume =
        cache ? openVolume(cache->cache(), offset, p.sizeInBytes(), options & 2 ? "w*" : "w")
              : nullptr;
    if (!volume) {
        setError(error, PartitionSupportErrorDomain, 1,
                 QStringLiteral("Unable to open filesystem"));
        return false;
    }
    bool ok = true;
    // Bit 2 skips this first check only. The check after the resize is made in either case.
    if (!(options & 2) && ntfs_check(volume, false) != 0) {
        setError(
            error, PartitionSupportErrorDomain, 2,
            QStringLiteral(
                "There are inconsistencies with this volume; repair your volume and try again"));
        ok = false;
    }
    if (ok) {
        gLastPhase = -1;
        if (ntfs_resize(volume, size * map->blockSize(), resizeProgress, delegate) != 0) {
            const uint32_t code = ntfs_last_error(volume);
            if (code == NTFS_ERR_FRAGMENTED)
                setError(error, PartitionSupportErrorDomain, 3,
                         QStringLiteral("Unable to resize the NTFS filesystem after failing to "
                                        "relocate data. Try running a defragmenter on the volume "
                                        "or increase the size."));
            else if (code == NTFS_ERR_IO)
                setError(error, PartPOSIXErrorDomain, 5,
                         QStringLiteral("Unable to resize the NTFS filesystem due to a disk error; "
                                        "either a bad block or a hardware failure."));
            else if (error)
                *error = PartErrorWithDescription(
                    PartitionSupportErrorDomain, 4,
                    PartLocalized(
                        QStringLiteral("Unable to resize the NTFS filesystem (error %1). Please "
                                       "report."))
                        .arg(code));
            ok = false;
        } else if (ntfs_check(volume, false) != 0) {
            setError(error, NTFSErrorDomain, 1,
                     QStringLiteral("integrity check after resize failed"));
            ok = false;
        }
    }
    // The close runs after a failure too, since it gives back the handle. Its own error is
    // reported only if nothing failed before, so that the first cause isn't overwritten.
    if (ntfs_close(volume) != 0 && ok) {
        setError(error, PartPOSIXErrorDomain, 5,
                 QStringLiteral("Unable to resize the NTFS filesystem due to a disk error; either "
                                "a bad block or a hardware failure."));
        ok = false;
    }
    cache->close();
    return ok && map->resizePartitionWithIDNewLength(p.partitionID(), size);
}

// ---- The map, names and copies ----

std::shared_ptr<JTUsedBitmap>
NTFSPartitionSupport::usedBitmapWithContext(JTOperationContext &context, const QVariantMap &) {
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), nullptr);
    ntfs_volume *volume =
        cache ? openVolume(cache->cache(), 0, partition().sizeInBytes(), "r") : nullptr;
    if (!volume) return nullptr;
    // The bitmap covers the volume's clusters, and one sector in use lies beyond the last of them.
    // It is added as a byte range, or a copy guided by the bitmap would leave it out.
    auto bitmap = JTUsedBitmap::create();
    if (ntfs_used_bitmap(volume, bitmap->usedBitmap()) != 0) {
        ntfs_free(volume);
        return nullptr;
    }
    // The backup boot sector follows the volume's last cluster.
    bitmap->addBytesPastTheBitmap(
        JTLargeRange(ntfs_backup_boot_offset(volume), ntfs_sector_size(volume)));
    ntfs_free(volume); // opened for reading: nothing to write back
    return bitmap;
}

bool NTFSPartitionSupport::willWritePartitionTableWithDiskCache(
    const std::shared_ptr<DiskCache> &cache) {
    // Brings the volume's hidden-sector count and geometry in line with where the partition now
    // starts. Failures are only logged and the result is true on every path, so they don't hold up
    // the writing of the partition table. The cache passed in is closed here.
    PartitionObj &p = partition();
    ntfs_volume *volume = cache ? openVolume(cache->cache(), 0, p.sizeInBytes(), "w!") : nullptr;
    if (!volume) {
        JTLog("warning: couldn't update hidden sectors for NTFS volume");
        if (cache) cache->close();
        return true;
    }
    const uint32_t sector = ntfs_sector_size(volume);
    // The base goes in as 512-byte units, whatever the volume's sector size: a partition starting
    // at byte 1048576 gives 2048. No value comes back if the start doesn't fit the field.
    if (std::optional<uint32_t> hidden = PartHiddenSectorsForBase(p.baseInBytes() / 512, sector))
        ntfs_set_hidden_sectors(volume, *hidden);
    else
        JTLog("The start of %s does not fit the NTFS volume's hidden-sector field; left as it is",
              qPrintable(p.description()));
    if (PartitionMap *map = p.partitionMap()) {
        const chs_address geometry = chsTranslatedGeometryOfDevice(map->device());
        // A geometry with zero heads or sectors tells nothing, so the values on the volume are
        // kept.
        if (geometry.head && geometry.sector)
            ntfs_set_geometry(volume, uint16_t(geometry.head), uint16_t(geometry.sector));
    }
    if (ntfs_close(volume) != 0) JTLog("warning: couldn't update hidden sectors for NTFS volume");
    cache->close();
    return true;
}

bool NTFSPartitionSupport::setVolumeName(const QString &name, JTOperationContext &context) {
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    ntfs_volume *volume =
        cache ? openVolume(cache->cache(), 0, partition().sizeInBytes(), "w") : nullptr;
    if (!volume) {
        JTLog("couldn't open NTFS volume to change name");
        return false;
    }
    const bool set = ntfs_set_volume_name(volume, name.toUtf8().constData()) == 0;
    if (!set) JTLog("failed to set volume name for NTFS filesystem");
    // The close has to run even if the name wasn't set, as it ends the use of the handle. Success
    // needs both steps.
    const bool closed = ntfs_close(volume) == 0;
    return set && closed;
}

bool NTFSPartitionSupport::finishCloningPartitionWithContext(JTOperationContext &context) {
    // setVolumeName opens and closes the volume by itself, so the serial number is changed in a
    // second opening that begins after the first has ended.
    if (!setVolumeName(partition().partitionName(), context)) return false;
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    ntfs_volume *volume =
        cache ? openVolume(cache->cache(), 0, partition().sizeInBytes(), "w") : nullptr;
    if (!volume) return false;
    // Without a new serial number the copy would carry the same one as its source.
    ntfs_new_serial(volume);
    return ntfs_close(volume) == 0;
}

// ---- Formatting ----

bool NTFSPartitionSupport::formatVolumeWithParameters(const QVariantMap &parameters,
                                                      JTOperationContext &context,
                                                      PartOperationDelegate *delegate) {
    // Parameters meant for another file system's class are turned down before anything is changed.
    const auto &ours = NTFSPartitionSupportClass::classObject();
    if (parameters.value(kFormatFilesystemSupportClass).toString() != ours.className())
        return false;
    PartitionObj &p = partition();
    PartitionTypeMap &types = PartitionTypeMap::sharedPartitionTypeMap();
    // An MBR type already set on the partition decides; otherwise the code is derived from its
    // general type.
    const QString pcType = types.partitionTypeFromPCTypeCode(
        p.mbrType() != PartitionObj::kNoMBRType ? p.mbrType()
                                                : types.pcTypeCodeFromPartitionType(p.type()));
    const SupportClass *c =
        pcType.isEmpty()
            ? nullptr
            : types.supportClassForPartitionTypeWithScheme(pcType, &PCPartitionMap::classObject());
    // A type that already leads to this class or a subclass is kept. One that leads elsewhere, or
    // nowhere, becomes 7.
    if (!c || !c->isSubclassOfClass(&ours)) p.setMBRType(7);
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    // Asked for in a planning run too, so that the context records the need. The null cache is
    // normal then, which is why it is tested only after the return below.
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    if (!context.shouldCommit()) return true;
    if (delegate && delegate->respondsToProgress()) delegate->operationProgressIsIndeterminate();
    if (!cache || !cache->cache()) return false;
    // There is no volume to open yet, so openVolume can't be used: a bare handle is allocated and
    // ntfs_format fills it.
    ntfs_volume *volume = ntfs_volume_alloc();
    if (!volume) return false;
    if (ntfs_format(volume, cache->cache(), 0, p.sizeInBytes(),
                    parameters.value(kFormatVolumeName).toString().toUtf8().constData()) != 0) {
        JTLog("NTFS format failed: %u", unsigned(ntfs_last_error(volume)));
        if (PartMapController *controller = PartSupportController())
            controller->setFailureReason(
                PartLocalized(QStringLiteral("NTFS filesystem format failed.")));
        ntfs_free(volume);
        cache->close();
        return false;
    }
    if (delegate && delegate->respondsToProgress()) delegate->operationProgress(1.0f);
    // The format counts as done only if the close succeeds as well.
    const bool closed = ntfs_close(volume) == 0;
    cache->close();
    return closed;
}

// In map blocks, just above 8 MiB: with 512-byte blocks 16384 + 1 = 16385. The extra block keeps
// the result over the limit when the division rounds down.
uint64_t NTFSPartitionSupport::minimumSizeAfterFormatWithParameters(const QVariantMap *) {
    PartitionMap *map = partition().partitionMap();
    const uint64_t block = map ? map->blockSize() : 512;
    return 0x800000 / block + 1;
}

uint64_t NTFSPartitionSupport::maximumSizeAfterFormatWithParameters(const QVariantMap *) {
    PartitionMap *map = partition().partitionMap();
    const uint64_t block = map ? map->blockSize() : 512;
    // This is 2^32 - 1 clusters of 4096 bytes plus one 512-byte sector, the same limit that
    // updateFileSystemData works out for such a volume. With 512-byte blocks it comes to
    // 34359738361.
    return 0xFFFFFFFF200ull / block;
}

// Describes the volume a format would make, before it exists. The values are therefore fixed, and
// the cluster size must agree with getAllowedClusterSizes.
std::optional<HVPropertyList>
NTFSPartitionSupport::filesystemPropertiesAfterFormatWithParameters(const QVariantMap &parameters) {
    return HVPropertyList{
        HVProperty::propertyWithKey(kPropVolumeName, PartLocalized(QStringLiteral("Volume name")),
                                    QStringLiteral("String"),
                                    parameters.value(kFormatVolumeName).toString()),
        typeProperty(),
        HVProperty::sizePropertyWithKey(kPropClusterSize,
                                        PartLocalized(QStringLiteral("Cluster size")), 4096),
        HVProperty::sizePropertyWithKey(kPropSectorSize,
                                        PartLocalized(QStringLiteral("Sector size")), 512),
        HVProperty::propertyWithKey(kNTFSPropVersion, PartLocalized(QStringLiteral("Version")),
                                    QStringLiteral("String"), QStringLiteral("3.1"))};
}

// On entry *count is the room in the list, on return the number of entries written. A null list or
// no room gives 0 and still succeeds; only a null count fails.
bool NTFSPartitionSupport::getAllowedClusterSizes(uint32_t *list, uint32_t *count) {
    if (!count) return false;
    // The format always makes 4096-byte clusters.
    if (*count && list) {
        list[0] = 4096;
        *count = 1;
    } else {
        *count = 0;
    }
    return true;
}
