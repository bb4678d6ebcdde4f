// Windows names its boot partition by position in three files: the boot menu
// "/BOOT.INI" (by MBR slot), the boot store "/BOOT/BCD" and the
// MountedDevices key of its SYSTEM hive (both by disk signature and byte
// offset). After partitions moved or changed slots, a map writer rewrites
// those positions in place through these calls, so Windows still boots and
// keeps its drive letters. Every failure is logged and ends only the item at
// hand: a fix-up never stops a map write.
#pragma once

#include "libpart/BootIni.h"
#include "libpart/JTFileSystem.h"
#include "libpart/PartitionMap.h"

#include <QByteArray>
#include <QMap>
#include <QSet>

#include <array>
#include <memory>

class DiskCache;

// What the fix-ups need of a map.
struct WindowsBootMap {
    PartitionMap *map = nullptr;
    uint32_t diskSignature = 0;
    // Where each partition started (in 512-byte blocks) when the map was read
    // or last written, to its identifier.
    QMap<uint64_t, int64_t> originalPositions;
    // The identifiers in MBR slots 1 to 4 now; -1 for an empty slot.
    std::array<int64_t, 4> mbrPartitions{-1, -1, -1, -1};
    // Which volumes the fix-ups may write into (see WindowsFixupPhase).
    int phase = 0;
};

// A map writer fixes the files in two passes around its own write, so that a
// power cut leaves each volume consistent with the map that shows it: the
// volumes the old map does not show where they now lie (moved or new
// partitions) are fixed before the map is written, the volumes that stay in
// place after it.
enum WindowsFixupPhase : int {
    kFixAllVolumes = 0,
    kFixVolumesTheOldMapDoesNotShow = 1,
    kFixVolumesInPlace = 2,
};
// Whether the pass may write into the partition's volume.
bool windowsFixupWritesInto(const WindowsBootMap &map, const PartitionObj &partition);

// The Windows installations already fixed during one map write, each as the
// partition identifier, "/" and its upper-cased folder: an installation that
// both boot files name is fixed once.
using MountedDevicesUpdates = QSet<QString>;

// The boot paths of one partition's "/BOOT.INI" that name partitions of the
// map. The first entry that names a partition of the map is taken, and after
// it only entries of the same disk (same multi, disk and rdisk numbers).
class JTBootIniEnumerator {
  public:
    struct Entry {
        BootIniEntry text;
        PartitionObjPtr partition;
    };

    // Null when the partition holds no volume, no "/BOOT.INI" or one over
    // 128 KiB. `oldMBRPartitions` are the identifiers in the MBR slots when
    // the map was read (-1 empty). A read-only enumerator opens the volume
    // and the file for reading and never writes.
    static std::unique_ptr<JTBootIniEnumerator> open(PartitionObj &partition, DiskCache &mapCache,
                                                     const WindowsBootMap &map,
                                                     const std::array<int64_t, 4> &oldMBRPartitions,
                                                     bool readOnly);
    ~JTBootIniEnumerator();

    bool nextEntry(Entry *entry);
    // Sets the slot number of an entry taken by nextEntry (1 to 4).
    void setPartitionNumber(const Entry &entry, uint32_t number);
    bool changed() const { return changed_; }
    // Writes the changed digits back into the file; false on a read-only one.
    bool writeChanges();
    // Closes the file and then the volume; safe to repeat.
    void close();
    JTFileSystem *fileSystem() const { return fileSystem_.get(); }
    const QByteArray &data() const { return data_; }

  private:
    JTBootIniEnumerator() = default;

    std::unique_ptr<JTFileSystem> fileSystem_;
    std::unique_ptr<JTFile> file_;
    const WindowsBootMap *map_ = nullptr;
    QByteArray data_;
    QByteArray original_;
    std::unique_ptr<BootIniScanner> scanner_;
    uint32_t multi_ = 0, disk_ = 0, rdisk_ = 0;
    bool firstTime_ = true;
    bool readOnly_ = true;
    bool changed_ = false;
    std::array<int64_t, 4> mbrPartitions_{-1, -1, -1, -1};
};

// Runs the boot-menu and boot-store fix-ups for a partition whose volume
// might hold Windows, on caches taken from the map's cache.
void fixWindowsIssuesOnPartition(const WindowsBootMap &map, PartitionObj &partition,
                                 DiskCache &mapCache,
                                 const std::array<int64_t, 4> &oldMBRPartitions,
                                 MountedDevicesUpdates &updates);
void fixBootIniOnPartition(const WindowsBootMap &map, PartitionObj &partition, DiskCache &mapCache,
                           const std::array<int64_t, 4> &oldMBRPartitions,
                           MountedDevicesUpdates &updates);
bool fixBCDOnPartition(const WindowsBootMap &map, PartitionObj &partition, DiskCache &mapCache,
                       MountedDevicesUpdates &updates);
// `windowsDirectory` is the installation's folder on the volume ('/'
// separated).
bool fixMountedDevicesOnFileSystem(const WindowsBootMap &map, JTFileSystem &fileSystem,
                                   PartitionObj &partition, const QString &windowsDirectory,
                                   MountedDevicesUpdates &updates);

// Where a boot-store device element (the partition form, 88 bytes, or the
// path form, at least 142) keeps the partition's byte offset and the disk
// signature; false after its log line when the layout is not one we know.
bool bcdDeviceElementFields(const uint8_t *data, uint32_t size, uint32_t *offsetAt,
                            uint32_t *signatureAt);

// Whether the partition's support object says its volume might hold Windows.
bool partitionMightHaveWindows(PartitionObj &partition);
