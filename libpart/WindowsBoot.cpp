/*
 * Updates what Windows has written down about partitions after the partition map changes: slot
 * numbers in BOOT.INI, and start offsets in /BOOT/BCD and under MountedDevices in the SYSTEM hive.
 * For one partition the boot menu is walked first and then the boot store; the Windows folders
 * they name lead to the hive on each folder's volume. WindowsBootMap links old start sectors to
 * partition IDs and so to the partitions' new places, and its phase decides which volumes may be
 * written in this pass. The updates set is shared by these steps, so a hive reached by several
 * routes is handled once.
 */
#include "libpart/WindowsBoot.h"

#include "JTApp/JTLog.h"
#include "libpart/DiskCache.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/SupportClass.h"
#include "libpart/winreg.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace {

// These files are read whole into memory, so each has a ceiling: 128 KiB, 64 MiB and 128 MiB.
constexpr int64_t kMaxBootIni = 128 * 1024;
constexpr int64_t kMaxBCD = 64 * 1024 * 1024;
constexpr int64_t kMaxSystemHive = 128 * 1024 * 1024;
constexpr uint32_t kWindowsLoader = 0x10200003;

// Built byte by byte, since fields in a hive needn't be aligned and the host may have another byte
// order.
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t *p) {
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
void putLE64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

bool visibleInWindows(const PartitionObj &p) {
    // PC partitions are all in the MBR; GPT ones only when the hybrid MBR
    // lists them.
    if (auto *g = dynamic_cast<const GPTPartitionObj *>(&p)) return g->visibleInWindows();
    return true;
}

// A volume on the partition's own stretch of the map's cache.
std::unique_ptr<JTFileSystem> openFileSystem(PartitionObj &partition, DiskCache &mapCache,
                                             bool readOnly) {
    registerFileSystemClasses();
    DiskCachePtr cache = mapCache.diskCacheForPartition(partition);
    if (!cache || !cache->isOpen()) return nullptr;
    return JTFileSystem::fileSystemWithDiskCacheOptions(*cache,
                                                        readOnly ? kJTFileSystemReadOnly : 0);
}

// The partition that started at `oldStart` when the map was read, if it is
// still in the map; logs which of the two failed.
PartitionObjPtr movedPartition(const WindowsBootMap &map, uint64_t oldStart, const char *missing,
                               const char *deleted) {
    const auto it = map.originalPositions.constFind(oldStart);
    if (it == map.originalPositions.constEnd()) {
        JTLog("%s", missing);
        return nullptr;
    }
    PartitionObjPtr p = map.map->partitionByID(*it);
    if (!p) JTLog("%s", deleted);
    return p;
}

// A folder as the updates set names it: upper case, no slash at either end.
QString installationKey(const PartitionObj &partition, const QString &directory) {
    // Partition 2 with "/Windows/" gives "2/WINDOWS", so a folder written "WINDOWS" in the boot
    // menu and "/Windows" by the boot store lands on one key.
    QString folder = directory.toUpper();
    while (folder.startsWith(QLatin1Char('/'))) folder.remove(0, 1);
    while (folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    return QString::number(partition.partitionID()) + QLatin1Char('/') + folder;
}

// One 8-byte offset to rewrite in a hive file.
struct OffsetEdit {
    uint64_t at;
    uint64_t value;
};

// Each edit goes into the file's image and then the whole 512-byte sectors
// that hold it are written, so no sector is ever left with half a value.
bool writeEdits(JTFile &file, std::span<uint8_t> image, const std::vector<OffsetEdit> &edits) {
    for (const OffsetEdit &e : edits) {
        putLE64(image.data() + e.at, e.value);
        // An edit at 1020 spans two sectors: from is 512 and to is 1020 + 8 + 511 = 1539 rounded
        // down to 1536, so 1024 bytes are written. The cap keeps the write inside the image when
        // the file's length is no multiple of 512.
        const uint64_t from = e.at & ~uint64_t(511);
        const uint64_t to = std::min<uint64_t>((e.at + 8 + 511) & ~uint64_t(511), image.size());
        if (!file.writeBytesOfLengthAtOffset(image.data() + from, to - from, from)) return false;
    }
    return true;
}

// The whole of a file no larger than `limit`, or none after the log line.
std::optional<QByteArray> readWhole(JTFile &file, int64_t limit, const char *tooBig,
                                    const char *failed) {
    const int64_t size = file.size();
    if (size > limit) {
        JTLog("%s", tooBig);
        return std::nullopt;
    }
    std::optional<QByteArray> bytes = file.contents();
    if (!bytes) JTLog("%s", failed);
    return bytes;
}

// The Windows folder a loader object names ('/' separated), or a null
// string when the object is no Windows loader or names none.
QString loaderDirectory(winreg_hive *hive, uint8_t *object) {
    uint8_t *description = winreg_find_key(hive, object, "Description");
    uint32_t size = 0;
    const uint8_t *type =
        description ? winreg_find_value(hive, description, "Type", &size) : nullptr;
    if (!type || size != 4 || le32(type) != kWindowsLoader) return {};
    uint8_t *element = winreg_find_key(hive, object, "Elements/22000002");
    const uint8_t *text = element ? winreg_find_value(hive, element, "Element", &size) : nullptr;
    if (!text) return {};
    // Two bytes make one UTF-16 unit, low byte first; an odd last byte is dropped.
    std::vector<char16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); i++)
        units[i] = char16_t(text[2 * i] | text[2 * i + 1] << 8);
    while (!units.empty() && units.back() == 0) units.pop_back();
    if (units.empty()) return {};
    // A lone surrogate, or a NUL inside, is no path.
    bool valid = true;
    // A high surrogate takes the unit after it along by ++i, so a pair is checked once, and a high
    // surrogate at the very end fails the bound test.
    for (size_t i = 0; i < units.size() && valid; i++) {
        const char16_t u = units[i];
        if (u == 0)
            valid = false;
        else if (u >= 0xD800 && u <= 0xDBFF)
            valid = ++i < units.size() && units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        else if (u >= 0xDC00 && u <= 0xDFFF)
            valid = false;
    }
    const QString path = QString::fromUtf16(units.data(), qsizetype(units.size()));
    if (!valid) {
        JTLog("Bad path in BCD: %s", qPrintable(path));
        return {};
    }
    return QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

} // namespace

// Tells whether this pass may write to the partition's volume. If ID 2 was recorded at 2048 and
// the partition still starts there, inPlace is true and the in-place pass writes it. If it now
// starts at 4096, the lookup gives -1 or another ID and the write is left to a pass of the other
// phase. A volume thus isn't written in both.
bool windowsFixupWritesInto(const WindowsBootMap &map, const PartitionObj &partition) {
    if (map.phase == kFixAllVolumes) return true;
    // The old map showed this volume here when it recorded this partition
    // at this start.
    const bool inPlace =
        map.originalPositions.value(partition.base(), -1) == partition.partitionID();
    return inPlace == (map.phase == kFixVolumesInPlace);
}

bool partitionMightHaveWindows(PartitionObj &partition) {
    std::unique_ptr<PartitionSupport> support = partition.supportObject();
    return support && support->mightHaveWindows();
}

// Finds where a device element keeps the partition's byte offset and the disk signature, for two
// layouts told apart by the 64-bit value at 16. The fixed fields around them must hold the
// expected values; otherwise the result is false, the outputs stay untouched and the caller leaves
// the element as it is.
bool bcdDeviceElementFields(const uint8_t *d, uint32_t size, uint32_t *offsetAt,
                            uint32_t *signatureAt) {
    if (size < 24) {
        JTLog("BCD device data unrecognised");
        return false;
    }
    const uint64_t kind = le64(d + 16);
    const auto zeros32 = [&](uint32_t from, uint32_t to) {
        for (uint32_t at = from; at <= to; at += 4)
            if (le32(d + at) != 0) return false;
        return true;
    };
    if (kind == 6) {
        // The size is compared first, which keeps the later reads in bounds. The length at 24 is
        // the size without the first 16 bytes: 88 - 16 = 72.
        if (size != 88 || le64(d + 24) != 72 || le64(d + 40) != 0 || le32(d + 48) != 0 ||
            le32(d + 52) != 1 || !zeros32(60, 80) || le32(d + 84) != 0) {
            JTLog("BCD device partition not as expected");
            return false;
        }
        *offsetAt = 32, *signatureAt = 56;
        return true;
    }
    if (kind == 0x100000000ull) {
        // This layout holds the same fields 52 bytes further on: the length moves from 24 to 76,
        // the offset from 32 to 84 and the signature from 56 to 108. The outer lengths follow the
        // size; for 142 bytes they are 126 and 86. The last byte checked is 139, inside the
        // minimum size.
        if (size < 142 || le64(d + 24) != size - 16 || le64(d + 32) != 3 || le64(d + 40) != 0 ||
            le64(d + 48) != 0 || le32(d + 56) != 1 || le32(d + 60) != size - 56 ||
            le32(d + 64) != 5 || le64(d + 76) != 72 || le32(d + 92) != 0 || le32(d + 100) != 0 ||
            le32(d + 104) != 1 || !zeros32(112, 136)) {
            JTLog("BCD device path not as expected");
            return false;
        }
        *offsetAt = 84, *signatureAt = 108;
        return true;
    }
    JTLog("BCD device data unrecognised");
    return false;
}

// ---- The boot menu ----

std::unique_ptr<JTBootIniEnumerator>
JTBootIniEnumerator::open(PartitionObj &partition, DiskCache &mapCache, const WindowsBootMap &map,
                          const std::array<int64_t, 4> &oldMBRPartitions, bool readOnly) {
    std::unique_ptr<JTBootIniEnumerator> e(new JTBootIniEnumerator);
    // From here on an early return destroys e, whose destructor closes whatever was opened.
    e->fileSystem_ = openFileSystem(partition, mapCache, readOnly);
    if (!e->fileSystem_) return nullptr;
    const QString path = QStringLiteral("/BOOT.INI");
    e->file_ = readOnly ? e->fileSystem_->fileForReadingAtPath(path)
                        : e->fileSystem_->fileForWritingAtPath(path);
    if (!e->file_) return nullptr;
    if (e->file_->size() > kMaxBootIni) {
        JTLog("BOOT.INI file is too big");
        return nullptr;
    }
    std::optional<QByteArray> text = e->file_->contents();
    if (!text) return nullptr;
    // Our own copy: the scanner reads it in place while digits change.
    e->data_ = QByteArray(text->constData(), text->size());
    // A second deep copy, for the comparison in writeChanges(). Sharing one buffer would make the
    // next data_.data() detach and leave the scanner on a buffer that no longer changes.
    e->original_ = QByteArray(text->constData(), text->size());
    e->scanner_ = std::make_unique<BootIniScanner>(e->data_.data(), size_t(e->data_.size()));
    e->map_ = &map;
    e->mbrPartitions_ = oldMBRPartitions;
    e->readOnly_ = readOnly;
    return e;
}

JTBootIniEnumerator::~JTBootIniEnumerator() {
    close();
}

bool JTBootIniEnumerator::nextEntry(Entry *entry) {
    if (!scanner_) return false;
    while (scanner_->next(&entry->text)) {
        const BootIniEntry &t = entry->text;
        // Only a one-digit slot number can be rewritten where it stands.
        if (t.partition < 1 || t.partition > 4 || t.partitionDigits != 1) continue;
        // Slots count from 1 and the table holds the old MBR: partition(2) looks at index 1. A -1
        // marks a slot without a partition, and an ID that the current map doesn't have is skipped
        // too.
        const int64_t id = mbrPartitions_[t.partition - 1];
        if (id == -1) continue;
        entry->partition = map_->map->partitionByID(id);
        if (!entry->partition) continue;
        // The first usable entry fixes the multi, disk and rdisk numbers. Entries that differ are
        // skipped, since their slot numbers would refer to another disk's table.
        if (firstTime_) {
            multi_ = t.multi, disk_ = t.disk, rdisk_ = t.rdisk;
            firstTime_ = false;
        } else if (t.multi != multi_ || t.disk != disk_ || t.rdisk != rdisk_) {
            continue;
        }
        return true;
    }
    return false;
}

// number must be a single digit; the caller passes slot + 1, so 1 to 4. One digit replaces
// another, which keeps the text's length and the offsets the scanner reports.
void JTBootIniEnumerator::setPartitionNumber(const Entry &entry, uint32_t number) {
    const char digit = char('0' + number);
    char &at = data_.data()[entry.text.digitOffset];
    if (at != digit) at = digit, changed_ = true;
}

bool JTBootIniEnumerator::writeChanges() {
    if (readOnly_ || !file_) return false;
    // Only the digits that changed are written: the rest is as read.
    for (qsizetype i = 0; i < data_.size(); i++)
        if (data_[i] != original_[i] &&
            !file_->writeBytesOfLengthAtOffset(data_.constData() + i, 1, uint64_t(i)))
            return false;
    // Brought up to date only after every write succeeded, and copied deep for the same reason as
    // in open().
    original_ = QByteArray(data_.constData(), data_.size());
    return true;
}

void JTBootIniEnumerator::close() {
    // The scanner reads data_ and the file comes from the file system, so they go in this order.
    // Each pointer is reset, so the destructor can call this again after an explicit close.
    scanner_.reset();
    if (file_) file_->closeFile();
    file_.reset();
    if (fileSystem_) fileSystem_->closeFileSystem();
    fileSystem_.reset();
}

void fixBootIniOnPartition(const WindowsBootMap &map, PartitionObj &partition, DiskCache &mapCache,
                           const std::array<int64_t, 4> &oldMBRPartitions,
                           MountedDevicesUpdates &updates) {
    // Even when this volume isn't to be written its menu is read, because the entries lead to
    // Windows folders on other volumes that this pass may write.
    const bool writes = windowsFixupWritesInto(map, partition);
    std::unique_ptr<JTBootIniEnumerator> e =
        JTBootIniEnumerator::open(partition, mapCache, map, oldMBRPartitions, !writes);
    if (!e) return;
    JTBootIniEnumerator::Entry entry;
    while (e->nextEntry(&entry)) {
        PartitionObj &target = *entry.partition;
        const QString directory = QString::fromStdString(entry.text.directory);
        std::unique_ptr<JTFileSystem> other;
        JTFileSystem *fs = e->fileSystem();
        // An entry for this very partition uses the file system already open instead of opening
        // the volume a second time.
        if (target.partitionID() != partition.partitionID()) {
            other = openFileSystem(target, mapCache, !windowsFixupWritesInto(map, target));
            fs = other.get();
        }
        if (!fs) {
            JTLog(
                "Couldn't find a Windows filesystem on multi(%u)disk(%u)rdisk(%u)partition(%u)/%s",
                entry.text.multi, entry.text.disk, entry.text.rdisk, entry.text.partition,
                entry.text.directory.c_str());
            continue;
        }
        (void)fixMountedDevicesOnFileSystem(map, *fs, target, directory, updates);
        if (other) other->closeFileSystem();
        if (!visibleInWindows(target)) continue;
        // oldMBRPartitions led from the old number to the partition; map.mbrPartitions now gives
        // its new slot. A partition that went from slot 2 to slot 3 has its digit changed from 2
        // to 3, and one in no slot keeps the old digit.
        for (uint32_t slot = 0; slot < 4; slot++)
            if (map.mbrPartitions[slot] == target.partitionID()) {
                e->setPartitionNumber(entry, slot + 1);
                break;
            }
    }
    if (writes && e->changed() && !e->writeChanges()) JTLog("Failed writing changes to boot.ini");
    e->close();
}

// ---- The boot configuration store ----

bool fixBCDOnPartition(const WindowsBootMap &map, PartitionObj &partition, DiskCache &mapCache,
                       MountedDevicesUpdates &updates) {
    const bool writes = windowsFixupWritesInto(map, partition);
    std::unique_ptr<JTFileSystem> fs = openFileSystem(partition, mapCache, !writes);
    if (!fs) return false;
    std::unique_ptr<JTFile> file = writes ? fs->fileForWritingAtPath(QStringLiteral("/BOOT/BCD"))
                                          : fs->fileForReadingAtPath(QStringLiteral("/BOOT/BCD"));
    // A volume without a boot store isn't a failure.
    if (!file) return true;
    std::optional<QByteArray> bytes =
        readWhole(*file, kMaxBCD, "BCD file is too big", "Failed to read BCD file");
    if (!bytes) return false;
    // The hive is read in place: a copy would double the memory of a large one.
    const std::span<uint8_t> image(reinterpret_cast<uint8_t *>(bytes->data()),
                                   size_t(bytes->size()));
    // Pointers from the hive point into image, which is why subtracting image.data() below gives
    // file offsets. bytes must stay alive and unmoved until the edits are written.
    winreg_hive *hive = winreg_open(image.data(), image.size());
    if (!hive) return false;
    uint8_t *objects = winreg_find_key(hive, nullptr, "Objects");
    if (!objects) {
        winreg_close(hive);
        return false;
    }
    std::vector<OffsetEdit> edits;
    bool ok = true;
    const uint32_t count = winreg_subkey_count(objects);
    for (uint32_t i = 0; i < count && ok; i++) {
        uint8_t *object = winreg_subkey_at(hive, objects, i);
        if (!object) {
            // Ends the walk and, through ok, prevents the write of edits already gathered.
            ok = false;
            break;
        }
        for (const char *path : {"Elements/11000001", "Elements/21000001"}) {
            uint8_t *element = winreg_find_key(hive, object, path);
            if (!element) continue;
            uint32_t size = 0;
            uint8_t *data = winreg_find_value(hive, element, "Element", &size);
            if (!data) {
                JTLog("BCD file corrupt");
                continue;
            }
            uint32_t offsetAt = 0, signatureAt = 0;
            if (!bcdDeviceElementFields(data, size, &offsetAt, &signatureAt)) continue;
            if (le32(data + signatureAt) != map.diskSignature) continue;
            // Stored in bytes but looked up in 512-byte sectors: 1048576 becomes 2048.
            const uint64_t oldStart = le64(data + offsetAt) / 512;
            PartitionObjPtr p =
                movedPartition(map, oldStart, "Unabled to find partition for BCD device element",
                               "BCD Device element refers to deleted partition");
            if (!p) continue;
            // Edits are only gathered here. A partition that still starts at the old place needs
            // none, but its Windows folder is looked into all the same.
            if (p->base() != oldStart)
                edits.push_back({uint64_t(data + offsetAt - image.data()), p->baseInBytes()});

            // A loader with both elements can get here twice; if they name the same partition, the
            // updates set makes the second visit end at once.
            const QString directory = loaderDirectory(hive, object);
            if (directory.isNull()) continue;
            if (p->partitionID() == partition.partitionID()) {
                (void)fixMountedDevicesOnFileSystem(map, *fs, *p, directory, updates);
                continue;
            }
            std::unique_ptr<JTFileSystem> other =
                openFileSystem(*p, mapCache, !windowsFixupWritesInto(map, *p));
            if (!other) {
                JTLog("Couldn't find a Windows filesystem on partition with old base %llu (%u) at "
                      "path %s",
                      (unsigned long long)oldStart, unsigned(p->partitionID()),
                      qPrintable(directory));
                continue;
            }
            (void)fixMountedDevicesOnFileSystem(map, *other, *p, directory, updates);
            other->closeFileSystem();
        }
    }
    winreg_close(hive);
    // Nothing is written unless the whole store could be walked.
    if (ok && writes && !writeEdits(*file, image, edits)) JTLog("Problem writing changes to BCD");
    file->closeFile();
    fs->closeFileSystem();
    return ok;
}

// ---- Mounted devices ----

bool fixMountedDevicesOnFileSystem(const WindowsBootMap &map, JTFileSystem &fileSystem,
                                   PartitionObj &partition, const QString &windowsDirectory,
                                   MountedDevicesUpdates &updates) {
    // Another pass writes into this volume.
    if (!windowsFixupWritesInto(map, partition)) return true;
    const QString key = installationKey(partition, windowsDirectory);
    if (updates.contains(key)) return true;
    // Marked before the work starts, so a failure isn't tried again when another entry names the
    // same folder. The phase test comes earlier, so a volume left to another pass isn't marked.
    updates.insert(key);
    std::unique_ptr<JTFile> file = fileSystem.fileForWritingAtPath(
        windowsDirectory + QStringLiteral("/SYSTEM32/CONFIG/SYSTEM"));
    if (!file) {
        JTLog("Unable to open SYSTEM hive file on %s", qPrintable(partition.name()));
        return false;
    }
    std::optional<QByteArray> bytes =
        readWhole(*file, kMaxSystemHive, "SYSTEM hive file is too big",
                  "Failed to read SYSTEM registry file");
    if (!bytes) return false;
    // The hive is read in place: a copy would double the memory of a large one.
    const std::span<uint8_t> image(reinterpret_cast<uint8_t *>(bytes->data()),
                                   size_t(bytes->size()));
    winreg_hive *hive = winreg_open(image.data(), image.size());
    if (!hive) {
        JTLog("Failed to open SYSTEM registry file");
        return false;
    }
    uint8_t *devices = winreg_find_key(hive, nullptr, "MountedDevices");
    if (!devices) {
        winreg_close(hive);
        JTLog("SYSTEM registry hive missing MountedDevices key");
        return false;
    }
    std::vector<OffsetEdit> edits;
    bool ok = true;
    const uint32_t count = winreg_value_count(devices);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t type = 0, size = 0;
        uint8_t *data = winreg_value_at(hive, devices, i, nullptr, 0, &type, &size);
        if (!data) {
            // A damaged list: nothing of it is trusted enough to write.
            JTLog("SYSTEM registry hive has a damaged MountedDevices value (%u)", i);
            ok = false;
            break;
        }
        // The values of interest have 12 bytes: the 4-byte disk signature and then the 8-byte
        // start in bytes. Values of another size or signature are passed over.
        if (size != 12 || le32(data) != map.diskSignature) continue;
        const uint64_t oldStart = le64(data + 4) / 512;
        if (!map.originalPositions.contains(oldStart)) {
            JTLog("Unable to find partition for MountedDevices entry (%llu) on %s:%s",
                  (unsigned long long)oldStart, qPrintable(partition.name()),
                  qPrintable(windowsDirectory));
            continue;
        }
        PartitionObjPtr p = map.map->partitionByID(map.originalPositions.value(oldStart));
        if (!p) {
            JTLog("MountedDevices entry refers to deleted partition");
            continue;
        }
        if (p->base() != oldStart)
            edits.push_back({uint64_t(data + 4 - image.data()), p->baseInBytes()});
    }
    winreg_close(hive);
    if (ok && !writeEdits(*file, image, edits)) {
        JTLog("Failed writing MountedDevices changes on %s", qPrintable(partition.name()));
        ok = false;
    }
    file->closeFile();
    return ok;
}

// The boot menu step closes its files before the boot store step opens the same volume again.
// Neither step depends on the other's success, and a folder found by both is handled by whichever
// reaches it first.
void fixWindowsIssuesOnPartition(const WindowsBootMap &map, PartitionObj &partition,
                                 DiskCache &mapCache,
                                 const std::array<int64_t, 4> &oldMBRPartitions,
                                 MountedDevicesUpdates &updates) {
    fixBootIniOnPartition(map, partition, mapCache, oldMBRPartitions, updates);
    (void)fixBCDOnPartition(map, partition, mapCache, updates);
}
