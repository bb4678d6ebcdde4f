/*
 * Reads, formats, renames, resizes, moves and copies HFS, HFS+ and HFSX volumes for the partition
 * map, with libhfs doing the work on disk. The class object turns format parameters into the
 * library's record, and the support object opens its partition's volume through a DiskCache.
 * Methods that change a volume ask the operation context whether to commit; without a commit they
 * leave the disk alone and just check or update what is in memory. The last used block is searched
 * for in a background job, which takes over the open volume and reports through the controller.
 */
#include "libpart/HFSSupportClass.h"

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTLog.h"
#include "JTApp/JTResourceHolder.h"
#include "libfsutils/fsu_error.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"
#include "libhfs/hfs_volume_id.h"
#include "libhfs/hfs_wrapper.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/JTUsedBitmap.h"
#include "libpart/OperationContext.h"
#include "libpart/PartMapController.h"
#include "libpart/PartOperation.h"
#include "libpart/PartitionObj.h"
#include "libpart/PartitionRef.h"

#include <QSet>

#include <array>
#include <mutex>

namespace {

HV_DECLARE_KEY_TEXT(kHFSPropVolumeUUID, "Volume UUID");
HV_DECLARE_KEY_TEXT(kHFSPropVersion, "FS Version");
HV_DECLARE_KEY_TEXT(kHFSPropCaseSensitive, "Case Sensitive");
HV_DECLARE_KEY_TEXT(kHFSPropWrapped, "Wrapped");
HV_DECLARE_KEY_TEXT(kHFSPropWrappedGroup, "Wrapped Filesystem Group");
HV_DECLARE_KEY_TEXT(kHFSPropWrappedOffset, "Wrapped Offset");
HV_DECLARE_KEY_TEXT(kHFSPropWrappedSize, "Wrapped Size");
HV_DECLARE_KEY_TEXT(kHFSPropWrappedMinimum, "Wrapped Minimum Size");
HV_DECLARE_KEY_TEXT(kHFSPropWrappedMaximum, "Wrapped Maximum Size");
HV_DECLARE_KEY_TEXT(kHFSPropFlags, "Flags");
HV_DECLARE_KEY_TEXT(kHFSPropFileCount, "File Count");
HV_DECLARE_KEY_TEXT(kHFSPropFolderCount, "Folder count");
HV_DECLARE_KEY_TEXT(kHFSPropJournalDevice, "Journal Device");
HV_DECLARE_KEY_TEXT(kHFSPropLastUsedBlock, "Last Used Block");
// The flag children: one key each.
HV_DECLARE_KEY_TEXT(kHFSFlagHardwareLock, "Hardware Lock");
HV_DECLARE_KEY_TEXT(kHFSFlagUnmounted, "Unmounted");
HV_DECLARE_KEY_TEXT(kHFSFlagSparedBlocks, "Spared Blocks");
HV_DECLARE_KEY_TEXT(kHFSFlagNoCache, "No cache needed");
HV_DECLARE_KEY_TEXT(kHFSFlagInconsistentBoot, "Inconsistent Boot Volume");
HV_DECLARE_KEY_TEXT(kHFSFlagCNIDsReused, "CNIDs reused");
HV_DECLARE_KEY_TEXT(kHFSFlagJournaled, "Journaled");
HV_DECLARE_KEY_TEXT(kHFSFlagDamage, "Serious Inconsistencies Detected");
HV_DECLARE_KEY_TEXT(kHFSFlagSoftwareLock, "Software Lock");
HV_DECLARE_KEY_TEXT(kHFSFlagClearedNodes, "Cleared Unused B-Tree Nodes");

// The attribute bits legacy HFS volumes have.
constexpr uint32_t kLegacyFlagsMask = 0x8380;
// Wrapped volumes are capped here unless the library's option lifts it.
constexpr uint64_t kWrappedFormatCap = 0x3FFFFC0000ull;

QString sizeTypeBlocks() {
    return QStringLiteral("Size (Blocks)");
}

HVPropertyPtr number(HVKey key, const QString &name, const QVariant &value,
                     const QString &type = QStringLiteral("Number")) {
    return HVProperty::propertyWithKey(key, PartLocalized(name), type, value);
}

// Turns the attribute word into one property with a boolean child per flag. The word shown for the
// whole and the children are cut by the same mask, so they agree.
HVPropertyPtr flagsProperty(uint32_t attributes, bool legacy) {
    struct Flag {
        HVKey key;
        const char *name;
        uint32_t mask;
    };
    static const Flag flags[] = {{kHFSFlagHardwareLock, "Locked (by hardware)", 1u << 7},
                                 {kHFSFlagUnmounted, "Cleanly unmounted", 1u << 8},
                                 {kHFSFlagSparedBlocks, "Has bad blocks", 1u << 9},
                                 {kHFSFlagNoCache, "No cache needed", 1u << 10},
                                 {kHFSFlagInconsistentBoot, "Inconsistent (boot volume)", 1u << 11},
                                 {kHFSFlagCNIDsReused, "Re-used CNIDs", 1u << 12},
                                 {kHFSFlagJournaled, "Journaled", 1u << 13},
                                 {kHFSFlagDamage, "Damage detected", 1u << 14},
                                 {kHFSFlagSoftwareLock, "Locked (by software)", 1u << 15},
                                 {kHFSFlagClearedNodes, "Cleared Unused B-Tree Nodes", 0x1F}};
    // The mask keeps bits 7, 8, 9 and 15, so a legacy volume gets four children: both locks, the
    // clean unmount and the bad blocks. Other bits of a legacy attribute word are not shown.
    const uint32_t shown = legacy ? attributes & kLegacyFlagsMask : attributes;
    HVPropertyList children;
    for (const Flag &f : flags) {
        if (legacy && !(f.mask & kLegacyFlagsMask)) continue;
        children.append(HVProperty::boolPropertyWithKey(
            f.key, PartLocalized(QString::fromLatin1(f.name)), (shown & f.mask) != 0));
    }
    return HVProperty::flagsPropertyWithKey(kHFSPropFlags, PartLocalized(QStringLiteral("Flags")),
                                            shown, children);
}

// The wrapped volume's place and limits, in map blocks.
HVPropertyPtr wrappedGroup(uint64_t offset, uint64_t size, uint64_t minimum, uint64_t maximum,
                           bool again) {
    // Picks between two spellings of the same labels: updateSizesAfterResize passes true, while a
    // fresh reading and the forecast for a format pass false.
    const QString length =
        again ? QStringLiteral("Minimum Length") : QStringLiteral("Minimum length");
    const QString most =
        again ? QStringLiteral("Maximum Length") : QStringLiteral("Maximum length");
    return HVProperty::propertyWithKey(
        kHFSPropWrappedGroup,
        PartLocalized(again ? QStringLiteral("Wrapped Filesystem")
                            : QStringLiteral("Wrapped filesystem")),
        QStringLiteral("Nil"), QVariant(),
        {number(kHFSPropWrappedOffset, QStringLiteral("Offset"), QVariant::fromValue(offset),
                QStringLiteral("Block Number")),
         number(kHFSPropWrappedSize, QStringLiteral("Length"), QVariant::fromValue(size),
                sizeTypeBlocks()),
         number(kHFSPropWrappedMinimum, length, QVariant::fromValue(minimum), sizeTypeBlocks()),
         number(kHFSPropWrappedMaximum, most, QVariant::fromValue(maximum), sizeTypeBlocks())});
}

// The least common multiple by Euclid's algorithm. For 1536 and 4096 the remainders run 1536,
// 1024, 512, 0, so the divisor is 512 and the result 1536 / 512 * 4096 = 12288. A zero counts as
// no constraint, and two zeros give 1, so the result can be divided by.
uint64_t lcmOf(uint64_t a, uint64_t b) {
    if (!a) return b ? b : 1;
    if (!b) return a;
    uint64_t x = a, y = b;
    while (y) {
        const uint64_t t = x % y;
        x = y;
        y = t;
    }
    // Divided before multiplying, which is exact and keeps the intermediate value small.
    return a / x * b;
}

// The volume's size limits, rounded to whole allocation and real blocks, in
// map blocks; none when the library cannot say.
std::optional<std::pair<uint64_t, uint64_t>> limitsOf(HFSVolume *volume, uint32_t allocation,
                                                      uint32_t real, uint32_t mapBlock) {
    uint64_t minimum = 0, maximum = 0;
    // If either limit fails there is no pair at all, so a caller does not mix a real limit with a
    // zero one. A map block size of zero is refused because it is divided by below.
    if (hfs_fs_compute_minimum_size(volume, real, &minimum) != 0 ||
        hfs_fs_compute_maximum_size(volume, real, &maximum) != 0 || !mapBlock)
        return std::nullopt;
    // The maximum is rounded down and the minimum up, so that both stay within what the library
    // allowed. With allocation blocks of 4096 and real and map blocks of 512, a minimum of 10000
    // bytes becomes 12288, or 24 map blocks, and a maximum of 50000 becomes 49152, or 96.
    const uint64_t unit = lcmOf(allocation, real);
    maximum -= maximum % unit;
    minimum = (minimum + unit - 1) / unit * unit;
    return std::make_pair((minimum + mapBlock - 1) / mapBlock, maximum / mapBlock);
}

// A boolean format parameter counts as set when present as null or true.
bool isSet(const QVariantMap &parameters, const QString &key) {
    // The look-up must tell a missing key from one with an empty value: the first is off, the
    // second is on. A plain value(key).toBool() would answer false for both.
    auto it = parameters.constFind(key);
    if (it == parameters.constEnd()) return false;
    return !it->isValid() || it->isNull() || it->toBool();
}

PartitionObjPtr journalDevice(const QVariantMap &parameters) {
    return parameters.value(kHFSFormatJournalDevice).value<PartitionObjPtr>();
}

// Copes with a null partition and with one that has no disk; the part that is not known is left
// empty beside the dash.
QString journalDeviceText(const PartitionObjPtr &p) {
    PartDiskPtr disk = p ? p->disk() : nullptr;
    return QStringLiteral("%1\u2014%2")
        .arg(disk ? disk->bestName() : QString(), p ? p->partitionName() : QString());
}

// The journal partition of the format running on this thread, for the
// library's look-up of an external journal device by its UUID. The system's
// own look-up (the by-partuuid links) misses partitions the links do not
// show, and links written in another case than the UUID's text.
thread_local cache_ref tJournalCache = nullptr;
thread_local QByteArray tJournalUUID;
// What the library used before journalDeviceLookup was installed. It still serves other UUIDs and
// threads that offer no cache.
hfs_journal_device_lookup_fn gSystemJournalLookup = nullptr;

// Answers with the offered cache when the UUID matches. The cache is retained because the offer's
// owner goes on to close it, so the library needs a reference of its own.
cache_ref journalDeviceLookup(const char *uuid) {
    if (tJournalCache && qstricmp(uuid, tJournalUUID.constData()) == 0)
        return cache_retain(tJournalCache);
    return gSystemJournalLookup ? gSystemJournalLookup(uuid) : nullptr;
}

// The journal partition's cache offered to the library while it lives.
class JournalDeviceOffer {
  public:
    // The hook is installed for the whole process and stays, while the two thread-local values
    // decide whether it answers on this thread. With a null cache it passes requests on to the
    // system's look-up.
    JournalDeviceOffer(cache_ref cache, const QByteArray &uuid) {
        static std::once_flag installed;
        // Must happen once: a second installation would return journalDeviceLookup as the earlier
        // hook, and the fallback would then call itself without end.
        std::call_once(installed, [] {
            gSystemJournalLookup = hfs_set_journal_device_lookup(journalDeviceLookup);
        });
        tJournalCache = cache;
        tJournalUUID = uuid;
    }
    // Clears the offer so that a later look-up on this thread cannot hand out a cache that has
    // since been closed. An outer offer is not restored, so offers must not be nested on a thread.
    ~JournalDeviceOffer() {
        tJournalCache = nullptr;
        tJournalUUID.clear();
    }
    // Not copyable, because the destructor of a copy would withdraw the offer while the original
    // still stands.
    JournalDeviceOffer(const JournalDeviceOffer &) = delete;
    JournalDeviceOffer &operator=(const JournalDeviceOffer &) = delete;
};

// The resize progress, to the operation's delegate; the last operation is
// one process-wide value.
int gLastOperation = -1;

// Called by the library during a resize, with the operation's delegate as context. The delegate
// may be null or take no progress, and the report is then dropped.
void resizeProgress(uint32_t operation, uint32_t value, void *context) {
    // The number indexes the seven names below, so an unknown one ends the program before it can
    // read past the table.
    if (operation >= 7) qFatal("HFS resize reported unknown operation %u", operation);
    auto *d = static_cast<PartOperationDelegate *>(context);
    if (!d || !d->respondsToProgress()) return;
    // Reports of the same step come many times, but its name is announced when the step changes.
    // resizeVolumeToSize sets the last operation to -1 first, so the first step of a new resize is
    // announced even if the previous resize ended in that same step.
    if (int(operation) != gLastOperation) {
        static const char *const names[] = {"Checking filesystem",
                                            "Compacting filesystem",
                                            "Mounting filesystem",
                                            "Moving filesystem",
                                            "Building HFS wrapper",
                                            "Growing filesystem structures",
                                            "Shrinking filesystem structures"};
        gLastOperation = int(operation);
        d->willPerformSubOperation(PartLocalized(QString::fromLatin1(names[operation])));
    }
    // The value counts ten-thousandths, so 2500 is reported as 0.25. The special value stands for
    // a step of unknown length.
    if (value == HFS_RESIZE_NO_MEASURE)
        d->operationProgressIsIndeterminate();
    else
        d->operationProgress(float(value) / 10000.0f);
}

// Returns true while the current job has not been canceled, and also when there is no controller
// to ask.
bool lastBlockCancel(uint64_t, uint64_t, void *, uint64_t) {
    PartMapController *c = PartSupportController();
    return !(c && c->currentJobCanceled());
}

// Progress is reported as a fraction of the total, and a total of zero is skipped so that nothing
// is divided by it. The answer is 0 in every case: cancelation is not looked at here.
int moveProgress(uint64_t total, uint64_t moved, void *context) {
    auto *d = static_cast<PartOperationDelegate *>(context);
    if (d && d->respondsToProgress() && total)
        d->operationProgress(float(double(moved) / double(total)));
    return 0;
}

void setError(JTError *error, const QString &domain, int code, const QString &text) {
    if (error) *error = PartErrorWithDescription(domain, code, text);
}

QString errorsText() {
    return QString::fromStdString(fsu_error_describe());
}

// The embedded volume's place in its wrapper, in bytes.
std::pair<uint64_t, uint64_t> embeddedExtent(HFSVolume *wrapper) {
    HFSMasterDirectoryBlock m;
    hfs_decode_mdb(hfs_volume_header_bytes(wrapper), &m);
    const uint64_t block = hfs_block_size(wrapper);
    // The start block counts from the wrapper's first allocation block, which lies drAlBlSt
    // sectors in. With blocks of 4096, sectors of 512, start block 2 and drAlBlSt 16 the offset is
    // 8192 + 8192 = 16384 bytes. The casts make the products 64 bits wide.
    return {uint64_t(m.drEmbedExtent.startBlock) * block +
                uint64_t(m.drAlBlSt) * hfs_sector_size(wrapper),
            uint64_t(m.drEmbedExtent.blockCount) * block};
}

// The embedded volume's offset in a wrapper of this layout, in bytes.
uint64_t embeddedOffset(const hfs_wrapper_layout &l) {
    // The same sum as in embeddedExtent, but from a computed layout instead of a header on disk,
    // and with the layout's sectors taken as 512 bytes.
    return uint64_t(l.first_alloc_sector) * 512 + uint64_t(l.embedded_start) * l.wrapper_block_size;
}

} // namespace

// ---- The class ----

HFSPartitionSupportClass::HFSPartitionSupportClass()
    : PartitionSupportClass(QStringLiteral("HFSPartitionSupportClass"),
                            &PartitionSupportClass::classObject()) {}

const HFSPartitionSupportClass &HFSPartitionSupportClass::classObject() {
    static const HFSPartitionSupportClass c;
    return c;
}

std::unique_ptr<PartitionSupport>
HFSPartitionSupportClass::makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const {
    return std::make_unique<HFSPartitionSupport>(partition);
}

std::optional<uint64_t>
HFSPartitionSupportClass::roundSizeInBytesForPartition(uint64_t size,
                                                       PartitionObj *partition) const {
    // Rounds down to whole allocation blocks, so 10000 bytes with blocks of 4096 give 8192. The
    // partition's known block size is preferred; without one, the size that a format would choose
    // by default is used.
    uint64_t block =
        partition ? partition->getFilesystemProperty(kPropClusterSize).toULongLong() : 0;
    if (!block) block = hfs_default_block_size(size);
    return size - size % block;
}

// Describes format parameters for display. The switches come first in a fixed order, and the
// remaining entries follow in the map's key order.
QString HFSPartitionSupportClass::formattedParametersFromFormatParameters(const QVariantMap &p) {
    QStringList parts;
    // A journal device implies a journal and has its own text below, so "Journaled" is not listed
    // beside it.
    const bool device = p.contains(kHFSFormatJournalDevice);
    if (isSet(p, kHFSFormatWrapped)) parts.append(PartLocalized(QStringLiteral("Wrapped")));
    if (!device && isSet(p, kHFSFormatJournaled))
        parts.append(PartLocalized(QStringLiteral("Journaled")));
    if (isSet(p, kHFSFormatCaseSensitive))
        parts.append(PartLocalized(QStringLiteral("Case Sensitive")));
    if (isSet(p, kHFSFormatLegacy)) parts.append(PartLocalized(QStringLiteral("Legacy HFS")));
    // Keys that were dealt with above or that carry nothing to show. A new switch has to be added
    // here too, or it would also be listed as an unknown parameter.
    static const QSet<QString> known{
        kFormatFilesystemSupportClass, kHFSFormatWrapped, kHFSFormatJournaled,
        kHFSFormatCaseSensitive,       kHFSFormatLegacy,  kFormatOperationController};
    for (auto it = p.constBegin(); it != p.constEnd(); ++it) {
        if (it.key() == kFormatVolumeName)
            parts.append(PartLocalized(QStringLiteral("Volume Name: \u201C%1\u201D"))
                             .arg(it.value().toString()));
        else if (it.key() == kHFSFormatJournalDevice)
            parts.append(PartLocalized(QStringLiteral("Journal Device: %1"))
                             .arg(journalDeviceText(journalDevice(p))));
        else if (!known.contains(it.key()))
            parts.append(QStringLiteral("<Unknown Parameter: %1 = %2>")
                             .arg(it.key(), it.value().toString()));
    }
    return parts.join(QStringLiteral(", "));
}

// Translates the parameter map into the library's record. It fails just for a journal device that
// cannot be used; unknown keys are logged and skipped. With forCommit false a planned format can
// be checked before all its parts exist.
std::optional<HFSFormatRecord> HFSPartitionSupportClass::getParameters(const QVariantMap &p,
                                                                       bool forCommit) {
    HFSFormatRecord record;
    hfs_plus_format_parameters &r = record.parameters;
    for (auto it = p.constBegin(); it != p.constEnd(); ++it) {
        const QString &key = it.key();
        if (key == kFormatFilesystemSupportClass || key == kFormatOperationController) continue;
        if (key == kFormatVolumeName) {
            record.name = it.value().toString().toUtf8();
        } else if (key == kHFSFormatWrapped) {
            if (isSet(p, key)) r.flags |= HFS_FORMAT_WRAPPER;
        } else if (key == kHFSFormatJournaled) {
            // The value is either a switch or the journal's size. Booleans are kept away from the
            // number conversion, since false would convert to 0 successfully and turn the journal
            // on. 8388608 sets the flag and that size, true sets the flag and leaves the size
            // alone, and a null value counts as true.
            const QVariant v = it.value();
            bool numeric = false;
            const qulonglong size = v.typeId() == QMetaType::Bool ? 0 : v.toULongLong(&numeric);
            if (numeric) {
                r.flags |= HFS_FORMAT_JOURNAL;
                r.journal_size = size;
            } else if (isSet(p, key)) {
                r.flags |= HFS_FORMAT_JOURNAL;
            }
        } else if (key == kHFSFormatCaseSensitive) {
            if (isSet(p, key)) {
                r.flags |= HFS_FORMAT_CASE_SENSITIVE;
                // The kind is raised from HFS+ alone, and the legacy branch below overwrites
                // whatever is there. Legacy therefore wins whichever of the two keys the map
                // yields first.
                if (r.kind == HFS_FORMAT_HFS_PLUS) r.kind = HFS_FORMAT_HFSX;
            }
        } else if (key == kHFSFormatLegacy) {
            if (isSet(p, key)) r.kind = HFS_FORMAT_LEGACY;
        } else if (key == kHFSFormatJournalDevice) {
            const PartitionObjPtr device = journalDevice(p);
            // The journal is found by its partition's UUID, which is why a partition of another
            // kind of map is refused along with a missing one.
            if (!device || !dynamic_cast<GPTPartitionObj *>(device.get())) return std::nullopt;
            const std::optional<JTUUID> uuid = device->uuid();
            // A partition that is still planned may have no UUID yet. That is accepted for a check
            // but not for a commit, where the library has to look the journal up by it.
            if (!uuid && forCommit) return std::nullopt;
            const QByteArray text = uuid
                                        ? uuid->stringValue().toLatin1()
                                        : QByteArrayLiteral("00000000-0000-0000-0000-000000000000");
            // The copy stops one byte short of the field, so its last byte is left alone for the
            // terminator that formatVolumeWithParameters relies on when it reads the field as
            // text.
            std::memcpy(r.journal_device_uuid, text.constData(),
                        std::min<size_t>(size_t(text.size()), sizeof r.journal_device_uuid - 1));
            r.flags |= HFS_FORMAT_JOURNAL;
            // An external journal takes up its whole partition.
            r.journal_size = device->sizeInBytes();
        } else {
            JTLogString(
                QStringLiteral("HFS formatter ignoring unrecognised parameter \"%1\"\n").arg(key));
        }
    }
    return record;
}

namespace {

// The record ready for the library: its name pointer set.
hfs_plus_format_parameters prepared(HFSFormatRecord &record, uint32_t partitionBlockSize) {
    // The result points into record.name, so the record must outlive it and its name must not
    // change meanwhile. An empty name is passed as a null pointer.
    hfs_plus_format_parameters p = record.parameters;
    p.volume_name = record.name.isEmpty() ? nullptr : record.name.constData();
    p.partition_block_size = partitionBlockSize;
    return p;
}

} // namespace

bool HFSPartitionSupportClass::validateParameters(const QVariantMap &parameters,
                                                  uint64_t partitionSize,
                                                  uint32_t partitionBlockSize) {
    // A check and not a commit, so a journal partition that has no UUID yet does not make the
    // parameters invalid.
    std::optional<HFSFormatRecord> record = getParameters(parameters, false);
    if (!record) return false;
    hfs_plus_format_parameters p = prepared(*record, partitionBlockSize);
    return hfs_check_format_parameters(partitionSize, &p) != 0;
}

void HFSPartitionSupportClass::addWarnings(QStringList &warnings, const PartitionObj &partition,
                                           const QVariantMap &parameters) {
    // The bound lies 4 MiB below 16 TiB: a size of 0xFFFFFC00000 bytes passes without a warning,
    // and one byte more gets it.
    if (partition.sizeInBytes() >= 0xFFFFFC00001ull)
        warnings.append(PartLocalized(QStringLiteral(
            "Mac OS X may not work correctly with volumes over 16TB (slightly less in reality)")));
    if (parameters.contains(kHFSFormatJournalDevice))
        warnings.append(
            PartLocalized(QStringLiteral("All data on the journal partition will be lost.")));
}

// Failures that the user can act on get advice and error code 3. For the rest the text stays
// empty, which leads to code 4 with the library's own messages.
JTError HFSPartitionSupportClass::resizeError(uint32_t code, const QString &errors) {
    QString text;
    if (code == HFS_ERR_NO_CONTIGUOUS_SPACE)
        text = QStringLiteral(
            "It was not possible to compact your volume prior to shrinking. Usually this is "
            "because during the compaction process, some of the system files had to increase "
            "slightly in size and there is no longer room to shrink to the size requested. Try "
            "again with a slightly larger size.");
    else if (code == HFS_ERR_NO_CONTIGUOUS_SPACE_MOVE)
        text = QStringLiteral(
            "It was not possible to compact your volume prior to shrinking. This was due to "
            "excessive fragmentation. Most kinds of fragmentation can be dealt with but, you have "
            "a rare case which cannot be automaticaly handled. Please try making the volume "
            "slightly larger, or you could try running a defragmenter such as Korvane.");
    else if (code == HFS_ERR_SHRINK_NO_ROOM)
        text = QStringLiteral(
            "The volume has changed since it was first read and there is no longer enough room "
            "to shrink it to the size requested. Try again with a slightly larger size.");
    if (!text.isEmpty())
        return PartErrorWithDescription(PartitionSupportErrorDomain, 3, PartLocalized(text));
    return PartErrorWithDescription(
        PartitionSupportErrorDomain, 4,
        PartLocalized(QStringLiteral("HFS filesystem resize failed; HFS errors:\n\n%1"))
            .arg(errors));
}

// ---- Reading ----

void HFSPartitionSupport::findLastBlockInBackground(const HFSLastBlockJob &job) {
    // Runs as a job on the device after updateFileSystemData has handed over its open volume and
    // cache. The result is stored when the search succeeded and the job was not canceled.
    PartMapController *controller = PartSupportController();
    if (controller && job.volume && !controller->currentJobCanceled()) {
        auto *volume = static_cast<HFSVolume *>(job.volume->resource());
        const uint32_t boot = hfs_boot_blocks(volume), total = hfs_total_blocks(volume);
        uint32_t block = 0;
        // The boot blocks are taken off the total, with a guard because both numbers are unsigned:
        // a total no larger than the boot blocks would wrap.
        if (hfs_find_last_used_block(volume, &block, total > boot ? total - boot : total,
                                     lastBlockCancel, nullptr) == 0 &&
            !controller->currentJobCanceled())
            controller->setValueForKeyPartitionDevice(QVariant::fromValue(block), kLastBlockKey,
                                                      job.partitionID, job.device);
    }
    // Both are released whether the search ran or not, since nobody else closes them after the
    // hand-over. The volume goes first because it works through the cache.
    if (job.volume) job.volume->releaseResource();
    if (job.cache) job.cache->close();
}

// Reads the volume and fills in the partition's limits, name and properties. For a wrapped volume
// the partition's limits come from the wrapper, but name and details from the volume inside.
// Validity is set at the very end, so an early return leaves the previous state standing.
void HFSPartitionSupport::updateFileSystemData() {
    PartitionObj &p = partition();
    PartMapController *controller = PartSupportController();
    PartitionMap *map = p.partitionMap();
    if (!controller || !map) return;
    const PartDiskPtr device = map->device();
    std::shared_ptr<DiskCache> cache = controller->diskCacheForPartition(p, nullptr);
    if (!cache || !cache->cache()) {
        if (cache) cache->close();
        return;
    }
    HFSVolume *volume = hfs_open(cache->cache(), 0, 0, p.sizeInBytes(), "r");
    if (!volume) {
        cache->close();
        return;
    }
    const uint32_t mapBlock = map->blockSize(), real = std::max<uint32_t>(p.realBlockSize(), 1);
    // These limits apply to the outer volume, which is what fills the partition. When the library
    // cannot tell, minimum and maximum are both set to the present size, which leaves no room for
    // a resize.
    if (auto limits = limitsOf(volume, hfs_block_size(volume), real, mapBlock)) {
        p.setMinimumSize(limits->first);
        p.setMaximumSize(limits->second);
    } else {
        p.setMinimumSize(p.size());
        p.setMaximumSize(p.size());
    }
    const bool wrapped = hfs_is_wrapped(volume);
    HVPropertyPtr group;
    if (wrapped) {
        // Read while the wrapper is still open, since the place of the embedded volume is recorded
        // in the wrapper's header.
        const auto [offset, length] = embeddedExtent(volume);
        HFSVolume *embedded = hfs_open_embedded(volume, "r");
        if (!embedded) {
            (void)hfs_fs_close(volume);
            cache->close();
            return;
        }
        auto limits = limitsOf(embedded, hfs_block_size(embedded), real, mapBlock);
        // Without limits of its own the embedded volume is pinned to its present length, just as
        // the partition is above.
        if (!limits) limits = std::make_pair(length / mapBlock, length / mapBlock);
        group = wrappedGroup(offset / mapBlock, length / mapBlock, limits->first, limits->second,
                             false);
        (void)hfs_fs_close(volume);
        // From here on the volume is the embedded one: the properties, the journal and the search
        // for the last used block below all concern it.
        volume = embedded;
    }
    // The information belongs to the open volume, so its values have to be copied into the
    // properties before the volume is closed or handed over.
    const hfs_volume_info &info = *hfs_get_volume_info(volume);
    const uint16_t signature = hfs_signature(volume);
    const bool legacy = signature == kHFSSigWord;
    bool caseSensitive = false;
    QString type = QStringLiteral("HFS+ (Mac OS Extended)");
    if (signature == kHFSXSigWord) {
        type = QStringLiteral("HFSX (Mac OS Extended)");
        bt_tree *catalog = hfs_volume_btree(volume, HFS_BTREE_CATALOG);
        // HFSX allows both kinds of name comparison, so the signature alone does not settle it and
        // the catalog's header is asked. A missing catalog gives 0 and counts as not case
        // sensitive.
        const uint8_t compare = catalog ? bt_header(catalog)->keyCompareType : 0;
        caseSensitive = compare != kHFSCaseFolding && compare != 0;
    } else if (legacy) {
        type = QStringLiteral("HFS (Mac OS Standard)");
    }
    char name[1024];
    const int length = hfs_get_volume_name(volume, name, sizeof name);
    const QString volumeName = length >= 0 ? QString::fromUtf8(name, length) : QString();
    std::array<uint8_t, 16> uuid{};
    hfs_volume_uuid(volume, uuid.data());
    // The order matters, as the wrapped group is inserted by position below. Free space is
    // converted from allocation blocks to sectors: 1000 free blocks of 4096 bytes make 8000
    // sectors of 512. The version of a legacy volume is shown as 0.
    HVPropertyList properties{
        HVProperty::propertyWithKey(kPropVolumeName, PartLocalized(QStringLiteral("Volume name")),
                                    QStringLiteral("String"), volumeName),
        HVProperty::propertyWithKey(
            kHFSPropVolumeUUID, PartLocalized(QStringLiteral("Universal Unique Identifier")),
            QStringLiteral("String"), JTUUID::uuidFromBytes(uuid).stringValue()),
        HVProperty::propertyWithKey(kPropFSType, PartLocalized(QStringLiteral("Type")),
                                    QStringLiteral("String"), PartLocalized(type)),
        number(kHFSPropVersion, QStringLiteral("Version"),
               QVariant::fromValue(uint32_t(legacy ? 0 : info.version))),
        HVProperty::boolPropertyWithKey(
            kHFSPropCaseSensitive, PartLocalized(QStringLiteral("Case Sensitive")), caseSensitive),
        HVProperty::boolPropertyWithKey(kHFSPropWrapped,
                                        PartLocalized(QStringLiteral("Has wrapper")), wrapped),
        flagsProperty(info.attributes, legacy),
        HVProperty::sizePropertyWithKey(kPropClusterSize,
                                        PartLocalized(QStringLiteral("Allocation block size")),
                                        info.blk_size),
        number(kHFSPropFileCount, QStringLiteral("Number of files"),
               QVariant::fromValue(info.fileCount)),
        number(kHFSPropFolderCount, QStringLiteral("Number of folders"),
               QVariant::fromValue(info.folderCount)),
        number(kPropFreeCount, QStringLiteral("Free space"),
               QVariant::fromValue(uint64_t(info.freeBlocks) * info.blk_size /
                                   std::max<uint32_t>(hfs_sector_size(volume), 1)),
               sizeTypeBlocks())};
    // Position 5 counts on the list above and puts the group just before "Has wrapper". An entry
    // added earlier in the list would shift it.
    if (group) properties.insert(5, group);
    // Present when the journal lives on another partition. Its UUID is shown in any case, and a
    // device name is added in brackets if one can be found.
    if (const char *journal = hfs_external_journal_uuid(volume)) {
        const QString text = QString::fromLatin1(journal);
        QString deviceName;
        const std::optional<JTUUID> id = JTUUID::uuidFromString(text);
        if (id) {
            // The map being read is asked directly: asking the controller
            // for this device's map would wait for this very reading.
            PartitionObjPtr holder;
            for (const PartitionObjPtr &q : map->partitions())
                if (!q->isFree() && q->uuid() == id) holder = q;
            const PartitionRefPtr ref = holder ? nullptr : PartitionRef::partitionRefFromUUID(id);
            // The system's name for the disk is preferred, then a partition of the map at hand.
            // The controller is asked last, and for another device alone, which keeps the wait
            // described above from happening.
            if (JTDiskPtr disk = JTDiskArbitration::instance()->diskFromUUID(&*id))
                deviceName = disk->diskDeviceName();
            else if (holder)
                deviceName = holder->bsdName();
            else if (ref && ref->disk() != device)
                if (PartitionObjPtr other = controller->partitionFromUUID(id))
                    deviceName = other->bsdName();
        }
        properties.append(HVProperty::propertyWithKey(
            kHFSPropJournalDevice, PartLocalized(QStringLiteral("Journal device")),
            QStringLiteral("String"),
            deviceName.isEmpty() ? text : text + QStringLiteral(" (%1)").arg(deviceName)));
    }
    // Three states: no value means the search was never started, a null value that it is under
    // way, and a number is the result. A second reading during the search thus neither shows a
    // value nor starts another search.
    const QVariant last =
        controller->valueForKeyPartitionDevice(kLastBlockKey, p.partitionID(), device);
    bool handedOff = false;
    if (last.isValid() && !last.isNull()) {
        properties.append(number(kHFSPropLastUsedBlock, QStringLiteral("Last used block"), last));
    } else if (!last.isValid()) {
        // A null marker says the search is under way.
        controller->setValueForKeyPartitionDevice(QVariant::fromValue(nullptr), kLastBlockKey,
                                                  p.partitionID(), device);
        // The holder owns the volume from here and closes it when the job releases it. The null
        // marker is stored before the job is scheduled, so that it cannot overwrite a result the
        // job has delivered already.
        auto holder = JTResourceHolder::holderWithResourceReleaseFunction(
            volume, [](void *v) { (void)hfs_fs_close(static_cast<HFSVolume *>(v)); });
        // The job gets its own references to the cache and the device. Once it is scheduled,
        // volume and cache must not be touched here, because the job may already be closing them.
        HFSLastBlockJob job{holder, cache, device, p.partitionID()};
        controller->scheduleJobOnDevice([job] { findLastBlockInBackground(job); }, device);
        handedOff = true;
    }
    // Without a hand-over, volume and cache still belong to this method.
    if (!handedOff) {
        (void)hfs_fs_close(volume);
        cache->close();
    }
    p.setFilesystemName(volumeName);
    p.setFilesystemProperties(properties);
    // Says that the properties can be relied on; resizeVolumeToSize asks for this when it runs
    // without a commit.
    p.setFilesystemValidity(1);
}

// ---- Names ----

bool HFSPartitionSupport::setVolumeName(const QString &name, JTOperationContext &context) {
    // An unchanged name succeeds without opening anything. The cache is requested before the
    // commit test, so a run without a commit goes through the context as well.
    PartitionObj &p = partition();
    if (name == p.filesystemName()) return true;
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    if (!context.shouldCommit()) return true;
    HFSVolume *volume =
        cache && cache->cache() ? hfs_open(cache->cache(), 0, 0, p.sizeInBytes(), "w") : nullptr;
    if (!volume) {
        if (cache) cache->close();
        return false;
    }
    const QByteArray text = name.toUtf8();
    bool ok = true;
    // The library names HFS+ volumes only: a wrapper keeps its own name and
    // its embedded volume, the one every system shows, is renamed.
    if (hfs_is_wrapped(volume)) {
        HFSVolume *embedded = hfs_open_embedded(volume, "w");
        ok = embedded && hfs_set_volume_name(embedded, text.constData()) >= 0;
        // Closing a writable volume can still write, so a failed close counts as a failed rename.
        // The embedded volume is closed before the wrapper it lies in.
        if (embedded && hfs_fs_close(embedded) != 0) ok = false;
    } else {
        ok = hfs_set_volume_name(volume, text.constData()) >= 0;
    }
    if (hfs_fs_close(volume) != 0) ok = false;
    cache->close();
    return ok;
}

// ---- Resizing ----

bool HFSPartitionSupport::resizeVolumeToSize(uint64_t size, JTOperationContext &context,
                                             PartOperationDelegate *delegate, uint32_t options,
                                             JTError *error) {
    // The size is in map blocks. The file system is resized on disk first, when committing, and
    // the map's partition afterwards, so a failed file system resize leaves the map unchanged.
    // Option 4 works through the partition's own cache, 1 keeps the embedded volume in place, and
    // 2 lets a run without a commit pass without valid properties.
    if (error) *error = JTError();
    PartitionObj &p = partition();
    PartitionMap *map = p.partitionMap();
    if (!map) return false;
    std::shared_ptr<DiskCache> cache;
    uint64_t offset = 0;
    if (options & 4) {
        const JTDiskCacheOptions o = PartWritableExclusiveCacheOptions();
        cache = context.cacheForPartition(partitionPtr(), &o);
    } else {
        // Working through the whole disk lets the file system reach past the partition's present
        // end. The volume then starts at the partition's base instead of at 0, and the partition
        // has to be claimed separately.
        if (!context.claimPartition(partitionPtr())) return false;
        JTDiskCacheOptions o;
        o.writable = 1;
        o.lock = 1;
        cache = context.cacheForDisk(map->device(), &o);
        offset = p.baseInBytes();
    }
    const uint32_t mapBlock = map->blockSize();
    const uint32_t real = std::max<uint32_t>(p.realBlockSize(), 1);
    if (context.shouldCommit()) {
        hfs_error_clear();
        // "v": checked even when marked cleanly unmounted, since the resize
        // moves files by what the trees say.
        HFSVolume *volume = cache && cache->cache()
                                ? hfs_open(cache->cache(), offset, 0, p.sizeInBytes(), "wv")
                                : nullptr;
        if (!volume) {
            setError(error, PartitionSupportErrorDomain, 1,
                     PartLocalized(QStringLiteral("Unable to open filesystem; HFS errors:\n\n%1"))
                         .arg(errorsText()));
            return false;
        }
        // Makes resizeProgress announce the first step again.
        gLastOperation = -1;
        // The library returns the volume to go on with, or null on failure. Either way the pointer
        // passed in must not be used again.
        volume = hfs_fs_resize(volume, size * mapBlock, resizeProgress, delegate,
                               (options & 1) ? uint32_t(HFS_RESIZE_KEEP_EMBEDDED) : 0u, real);
        if (!volume) {
            if (error)
                *error = HFSPartitionSupportClass::resizeError(hfs_error_code(), errorsText());
            return false;
        }
        // The last writes happen at the close, so its failure is a failure of the resize and the
        // map must not follow.
        if (hfs_fs_close(volume) != 0) {
            setError(
                error, PartitionSupportErrorDomain, 4,
                PartLocalized(QStringLiteral("HFS filesystem resize failed; HFS errors:\n\n%1"))
                    .arg(errorsText()));
            return false;
        }
    } else if (!(options & 2) && p.filesystemValidity() != 1) {
        // Without a commit the volume is not opened, so the answer rests on what
        // updateFileSystemData read earlier. Option 2 waives that condition.
        return false;
    }
    const QVariant wrappedOffset = p.getFilesystemProperty(kHFSPropWrappedOffset);
    if ((options & 1) && wrappedOffset.isValid()) {
        hfs_wrapper_layout layout{};
        const uint32_t block = uint32_t(p.getFilesystemProperty(kPropClusterSize).toULongLong());
        if (block) hfs_wrapper_compute_layout(size * mapBlock, block, real, &layout);
        // The layout starts out zeroed, so this one test covers both a missing block size, where
        // nothing is computed, and a computation that found no place for the embedded volume.
        if (layout.embedded_count == 0) {
            setError(error, HFSErrorDomain, 1,
                     PartLocalized(QStringLiteral("Unable to compute the HFS wrapper's layout")));
            return false;
        }
        // The partition's base moves by the change in the wrapper's lead-in, so that the embedded
        // volume stays where it is on disk. With base 1000, an old offset of 40 and a new one of
        // 56, the new base is 1000 + 40 - 56 = 984, and 984 + 56 is again block 1040.
        const uint64_t base =
            p.base() + wrappedOffset.toULongLong() - embeddedOffset(layout) / mapBlock;
        return map->resizeAndMovePartitionWithIDNewLengthNewBase(p.partitionID(), size, base);
    }
    return map->resizePartitionWithIDNewLength(p.partitionID(), size);
}

// Works out the wrapped volume's new place from the partition's new size, without reading the
// disk. A volume with no wrapper has nothing to update and succeeds.
bool HFSPartitionSupport::updateSizesAfterResize() {
    PartitionObj &p = partition();
    PartitionMap *map = p.partitionMap();
    HVPropertyList properties = p.filesystemProperties();
    const HVPropertyPtr old = HVFindPropertyObject(properties, kHFSPropWrappedGroup);
    if (!old) return true;
    if (!map) return false;
    const uint32_t mapBlock = map->blockSize();
    const uint32_t block = uint32_t(p.getFilesystemProperty(kPropClusterSize).toULongLong());
    hfs_wrapper_layout layout{};
    if (!block) return false;
    hfs_wrapper_compute_layout(p.sizeInBytes(), block, std::max<uint32_t>(p.realBlockSize(), 1),
                               &layout);
    if (layout.embedded_count == 0) return false;
    const uint64_t length = uint64_t(layout.embedded_count) * layout.wrapper_block_size;
    const qsizetype at = properties.indexOf(old);
    // Replaced at its old position so the list keeps its order. The limits are carried over from
    // the old group, since the layout says nothing about them. The list is a copy and takes effect
    // when it is set again below.
    properties[at] =
        wrappedGroup(embeddedOffset(layout) / mapBlock, length / mapBlock,
                     HVFindProperty(old->children(), kHFSPropWrappedMinimum).toULongLong(),
                     HVFindProperty(old->children(), kHFSPropWrappedMaximum).toULongLong(), true);
    p.setFilesystemProperties(properties);
    return true;
}

QStringList HFSPartitionSupport::warningsForResizeTo(uint64_t size) {
    PartitionObj &p = partition();
    PartMapController *controller = PartSupportController();
    PartitionMap *map = p.partitionMap();
    if (!controller || !map) return {};
    const QVariant last =
        controller->valueForKeyPartitionDevice(kLastBlockKey, p.partitionID(), map->device());
    const uint64_t block = p.getFilesystemProperty(kPropClusterSize).toULongLong();
    // While the last used block is unknown or still being searched for, or without a block size,
    // no warning can be worked out and none is given.
    if (!last.isValid() || last.isNull() || !block) return {};
    uint64_t needed = last.toULongLong() * block / map->blockSize() + 1;
    if (block < 1024) needed++;
    if (size >= needed) return {};
    return {PartLocalized(QStringLiteral(
        "Halvercane will need to compact this volume before shrinking to the specified size. If "
        "your volume is too fragmented it may not succeed in which case you will need to use "
        "Korvane\u2019s Compact algorithm. Compacting will also mean the shrink operation takes "
        "slightly longer."))};
}

// ---- Moving ----

bool HFSPartitionSupport::moveVolumeAt(uint64_t offset, uint64_t size, uint64_t to,
                                       JTOperationContext &context) {
    // Offsets and size are in bytes. Without a commit, getting the cache is all that happens and
    // the move counts as successful.
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    if (!context.shouldCommit()) return true;
    // Checked first, as for a resize: the slide copies what the volume says it uses.
    HFSVolume *volume =
        cache && cache->cache() ? hfs_open(cache->cache(), offset, 0, size, "wv") : nullptr;
    if (!volume) {
        if (cache) cache->close();
        return false;
    }
    // There may be no current operation, or one without a delegate; moveProgress accepts null, so
    // the move then runs without reports.
    PartOperationPtr operation = context.currentOperation();
    PartOperationDelegate *delegate = operation ? operation->delegate() : nullptr;
    // The move closes the volume whatever it answers.
    const bool moved =
        hfs_move_volume(volume, to, CACHE_MOVE_ROLLBACK, moveProgress, delegate) >= 0;
    cache->close();
    return moved;
}

bool HFSPartitionSupport::moveVolumeTo(uint64_t block, JTOperationContext &context) {
    PartitionObj &p = partition();
    PartitionMap *map = p.partitionMap();
    // Map blocks are turned into bytes, with 512 assumed when there is no map: block 2048 becomes
    // byte 1048576.
    const uint64_t mapBlock = map ? map->blockSize() : 512;
    return moveVolumeAt(p.baseInBytes(), p.sizeInBytes(), block * mapBlock, context);
}

// ---- Formatting ----

bool HFSPartitionSupport::formatVolumeWithParameters(const QVariantMap &parameters,
                                                     JTOperationContext &context,
                                                     PartOperationDelegate *delegate) {
    // The parameters name the support class they were made for. Those of another file system are
    // refused here, before anything is claimed or written.
    if (parameters.value(kFormatFilesystemSupportClass).toString() !=
        HFSPartitionSupportClass::classObject().className())
        return false;
    PartitionObj &p = partition();
    // A wrapped volume past the wrapping limit is refused before anything.
    if (p.size() > maximumSizeAfterFormatWithParameters(&parameters)) return false;
    // With a commit a journal partition must have its UUID by now, whereas a run without one
    // accepts that it is missing.
    std::optional<HFSFormatRecord> record =
        HFSPartitionSupportClass::getParameters(parameters, context.shouldCommit());
    if (!record) return false;
    // These parameters point at the name inside the record, which therefore has to stay alive
    // until the volume has been created.
    hfs_plus_format_parameters params = prepared(*record, std::max<uint32_t>(p.realBlockSize(), 1));
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    // An external journal is cleared by the library: its partition is
    // written too, through the context like the volume's own.
    const PartitionObjPtr journal =
        parameters.contains(kHFSFormatJournalDevice) ? journalDevice(parameters) : nullptr;
    // The journal's partition is claimed in a run without a commit too, so a conflict over it can
    // show before the disk is changed.
    std::shared_ptr<DiskCache> journalCache =
        journal ? context.cacheForPartition(journal, &options) : nullptr;
    if (!context.shouldCommit()) return hfs_check_format_parameters(p.sizeInBytes(), &params) != 0;
    // With an external journal both caches are needed, and one alone is not enough to start.
    if (!cache || !cache->cache() || (journal && (!journalCache || !journalCache->cache())))
        return false;
    if (delegate && delegate->respondsToProgress()) delegate->operationProgressIsIndeterminate();
    hfs_error_clear();
    HFSVolume *volume = nullptr;
    {
        // The offer lasts just for the creation. The block ends it before the journal's cache is
        // closed, so the look-up cannot return a closed cache.
        const JournalDeviceOffer offer(journalCache ? journalCache->cache() : nullptr,
                                       QByteArray(params.journal_device_uuid));
        volume = hfs_fs_create(cache->cache(), 0, p.sizeInBytes(), &params);
    }
    if (journalCache) journalCache->close();
    if (!volume) {
        cache->close();
        return false;
    }
    if (delegate && delegate->respondsToProgress()) delegate->operationProgress(1.0f);
    // The format has succeeded when the close has too, because a writable volume may still write
    // then.
    const bool closed = hfs_fs_close(volume) == 0;
    cache->close();
    return closed;
}

uint64_t HFSPartitionSupport::maximumSizeAfterFormatWithParameters(const QVariantMap *parameters) {
    PartitionMap *map = partition().partitionMap();
    const uint64_t block = map ? map->blockSize() : 512;
    // The cap applies to wrapped volumes unless the library's option lifts it. It is 256 GiB less
    // 256 KiB, which makes 536,870,400 blocks of 512 bytes.
    if (parameters && isSet(*parameters, kHFSFormatWrapped) &&
        !(hfs_get_options() & HFS_OPTION_UNCAPPED_WRAPPER))
        return kWrappedFormatCap / block;
    return 0xFFFFFFFE00000001ull / block;
}

uint64_t HFSPartitionSupport::minimumSizeAfterFormatWithParameters(const QVariantMap *parameters) {
    PartitionObj &p = partition();
    PartitionMap *map = p.partitionMap();
    const uint64_t block = map ? map->blockSize() : 512;
    // No parameters means a format with the defaults. If they cannot be used, or the library
    // cannot tell a minimum, the present size is returned, so nothing smaller is offered.
    std::optional<HFSFormatRecord> record =
        HFSPartitionSupportClass::getParameters(parameters ? *parameters : QVariantMap(), false);
    if (!record) return p.size();
    hfs_plus_format_parameters params = prepared(*record, std::max<uint32_t>(p.realBlockSize(), 1));
    const int64_t minimum = hfs_fs_compute_minimum_format_size(&params);
    return minimum < 0 ? p.size() : uint64_t(minimum) / block;
}

std::optional<HVPropertyList>
HFSPartitionSupport::filesystemPropertiesAfterFormatWithParameters(const QVariantMap &parameters) {
    // Forecasts what updateFileSystemData would read after such a format, without touching the
    // disk. The UUID, file counts and free space are left out because they are not known
    // beforehand. Parameters the library would refuse give no list.
    PartitionObj &p = partition();
    PartitionMap *map = p.partitionMap();
    const uint32_t mapBlock = map ? map->blockSize() : 512;
    const uint32_t real = std::max<uint32_t>(p.realBlockSize(), 1);
    std::optional<HFSFormatRecord> record =
        HFSPartitionSupportClass::getParameters(parameters, false);
    if (!record) return std::nullopt;
    hfs_plus_format_parameters params = prepared(*record, real);
    if (!hfs_check_format_parameters(p.sizeInBytes(), &params)) return std::nullopt;
    const bool legacy = isSet(parameters, kHFSFormatLegacy);
    // Legacy takes precedence over case sensitivity, in line with getParameters.
    const bool caseSensitive = !legacy && isSet(parameters, kHFSFormatCaseSensitive);
    const QString type = legacy          ? QStringLiteral("HFS (Mac OS Standard)")
                         : caseSensitive ? QStringLiteral("HFSX (Mac OS Extended)")
                                         : QStringLiteral("HFS+ (Mac OS Extended)");
    // Bit 13 is the Journaled flag in flagsProperty's table.
    const uint32_t attributes = isSet(parameters, kHFSFormatJournaled) ? 1u << 13 : 0;
    const uint32_t block = hfs_default_block_size(p.sizeInBytes());
    const bool wrapped = isSet(parameters, kHFSFormatWrapped);
    HVPropertyList out{
        HVProperty::propertyWithKey(kPropVolumeName, PartLocalized(QStringLiteral("Volume name")),
                                    QStringLiteral("String"),
                                    parameters.value(kFormatVolumeName).toString()),
        HVProperty::propertyWithKey(kPropFSType, PartLocalized(QStringLiteral("Type")),
                                    QStringLiteral("String"), PartLocalized(type)),
        number(kHFSPropVersion, QStringLiteral("Version"),
               QVariant::fromValue(uint32_t(legacy          ? 0
                                            : caseSensitive ? 5
                                                            : 4))),
        HVProperty::boolPropertyWithKey(
            kHFSPropCaseSensitive, PartLocalized(QStringLiteral("Case Sensitive")), caseSensitive),
        HVProperty::boolPropertyWithKey(kHFSPropWrapped,
                                        PartLocalized(QStringLiteral("Has wrapper")), wrapped),
        flagsProperty(attributes, legacy),
        HVProperty::sizePropertyWithKey(
            kPropClusterSize, PartLocalized(QStringLiteral("Allocation block size")), block)};
    if (wrapped) {
        hfs_wrapper_layout layout{};
        hfs_wrapper_compute_layout(p.sizeInBytes(), block, real, &layout);
        const uint64_t length = uint64_t(layout.embedded_count) * layout.wrapper_block_size;
        // Here position 5 falls between "Has wrapper" and the flags, since this list has no UUID
        // entry. Minimum and maximum equal the length, because the real limits are not known until
        // the volume exists and is read.
        out.insert(5, wrappedGroup(embeddedOffset(layout) / mapBlock, length / mapBlock,
                                   length / mapBlock, length / mapBlock, false));
    }
    if (parameters.contains(kHFSFormatJournalDevice))
        out.append(HVProperty::propertyWithKey(
            kHFSPropJournalDevice, PartLocalized(QStringLiteral("Journal device")),
            QStringLiteral("String"), journalDeviceText(journalDevice(parameters))));
    return out;
}

// On entry the count says how much room the list has, on return how many sizes were written.
// Without a list or room it becomes 0, and the call still succeeds.
bool HFSPartitionSupport::getAllowedClusterSizes(uint32_t *list, uint32_t *count) {
    if (!count) return false;
    // The format chooses the block size for the volume's size.
    if (*count && list) {
        list[0] = hfs_default_block_size(partition().sizeInBytes());
        *count = 1;
    } else {
        *count = 0;
    }
    return true;
}

// ---- Copying ----

std::shared_ptr<JTUsedBitmap>
HFSPartitionSupport::usedBitmapWithContext(JTOperationContext &context,
                                           const QVariantMap &options) {
    // Returns the blocks a copy has to carry over, or null when the volume cannot be opened or its
    // bitmap cannot be filled.
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), nullptr);
    HFSVolume *volume = cache && cache->cache()
                            ? hfs_open(cache->cache(), 0, 0, partition().sizeInBytes(), "r")
                            : nullptr;
    if (!volume) {
        if (cache) cache->close();
        return nullptr;
    }
    auto bitmap = JTUsedBitmap::create();
    const uint32_t flags = options.value(QStringLiteral("flags")).toUInt();
    // The outcome is kept for the end, so that volume and cache are closed on failure as well.
    const bool filled = hfs_used_bitmap(volume, bitmap->usedBitmap(), flags) == 0;
    (void)hfs_fs_close(volume);
    cache->close();
    // The alternate header (a wrapped volume's alternate MDB) sits in the
    // partition's last 1024 bytes, which may lie past the last block.
    const uint64_t size = partition().sizeInBytes();
    // The guard keeps the unsigned subtraction from wrapping on a tiny partition. For 1048576
    // bytes the range added starts at 1047552.
    if (size >= 1024) bitmap->addBytesPastTheBitmap(JTLargeRange(size - 1024, 1024));
    return filled ? bitmap : nullptr;
}

// Gives a cloned volume its own name, taken from the partition, and a new random volume ID, so
// that it no longer carries those of its source. A failed step is remembered, but the remaining
// ones are still attempted.
bool HFSPartitionSupport::finishCloningPartitionWithContext(JTOperationContext &context) {
    PartitionObj &p = partition();
    const JTDiskCacheOptions options = PartWritableExclusiveCacheOptions();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(partitionPtr(), &options);
    HFSVolume *volume =
        cache && cache->cache() ? hfs_open(cache->cache(), 0, 0, p.sizeInBytes(), "w") : nullptr;
    if (!volume) {
        JTLog("Unable to open HFS volume");
        if (cache) cache->close();
        return false;
    }
    const QByteArray name = p.partitionName().toUtf8();
    bool ok = true;
    // The volume, then each volume embedded in the one before.
    HFSVolume *current = volume;
    // Keeps what was opened so that it can be closed afterwards. A wrapper has to stay open while
    // the volume inside it is being worked on.
    std::vector<HFSVolume *> opened{volume};
    while (current) {
        // A wrapper is not renamed, as in setVolumeName, but it does get a new ID like the volume
        // inside.
        if (!hfs_is_wrapped(current) && hfs_set_volume_name(current, name.constData()) < 0) {
            JTLog("Failed to set volume name");
            ok = false;
        }
        hfs_random_volume_id(current);
        // Written after the new ID has been set, or the header on disk would keep the old one.
        if (hfs_write_volume_header(current) != 0) ok = false;
        if (!hfs_is_wrapped(current)) break;
        HFSVolume *embedded = hfs_open_embedded(current, "w");
        if (!embedded) {
            JTLog("Failed to open wrapped volume");
            ok = false;
        } else {
            opened.push_back(embedded);
        }
        // A null pointer after a failed open ends the loop; the normal way out is the break at the
        // first volume that is not a wrapper.
        current = embedded;
    }
    // Closed in reverse, from the innermost volume out to the wrapper. A failed close makes the
    // whole step fail, as writes may be lost.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it)
        if (hfs_fs_close(*it) != 0) ok = false;
    cache->close();
    return ok;
}

// The key is compared by its text and not by its address, so an equal key from elsewhere counts
// too. A null key answers false.
std::optional<bool> HFSPartitionSupport::isEditableProperty(HVKey key) {
    return key && *key == kHFSPropCaseSensitiveText;
}

std::optional<bool> HFSPartitionSupport::couldSetPropertyToValue(HVKey key, const QVariant &value) {
    HVPropertyPtr property = HVFindPropertyObject(partition().filesystemProperties(), key);
    // If the partition has no property for the key, the key's own text is used. A null key gives
    // an empty name, which does not match.
    const QString name = property ? property->name() : key ? *key : QString();
    return name == QStringLiteral("Case Sensitive") && value.canConvert<bool>();
}
