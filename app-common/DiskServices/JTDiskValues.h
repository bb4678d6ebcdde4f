// The values a disk object works out from its name, its description and the
// mount table, as plain functions so that they are tested without a layer.
// Every rule that splits a disk name asks the naming module.
#pragma once

#include "platform/diskarb/diskarb.h"
#include "platform/diskarb/mount_table.h"

#include <QString>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// One mount of the layer's mount table: "Partition", "Mounted At", "Flags".
struct JTMountEntry {
    QString partition;
    QString mountedAt;
    uint32_t flags = 0;
    // Mounted by the kernel rather than in our own table: the helper's
    // on-line moves cannot reach such a volume.
    bool byKernel = false;
    bool operator==(const JTMountEntry &) const = default;
};

namespace JTDiskValues {

// Mount flags as the rest of the system knows them.
constexpr uint32_t kMountReadOnly = 0x1;
constexpr uint32_t kMountNoExec = 0x4;
constexpr uint32_t kMountNoSuid = 0x8;
constexpr uint32_t kMountNoDev = 0x10;
constexpr uint32_t kMountDontBrowse = 0x100000;

// "/dev/" + name; the name itself when it begins "/" or is empty; null
// without a name.
QString diskDeviceName(const QString &name);
// The device node (Linux has no separate raw device): /dev/sdb1 for sdb1 and
// for /dev/sdb1, a path stays itself; null for an empty name.
QString rawDiskDeviceName(const QString &name);
// The whole disk of a device name ("sdb" for "sdb1", a whole disk itself);
// empty when the name cannot be parsed.
QString wholeDiskName(const QString &name);
// The partition number; 0 for a whole disk, -1 for a name that cannot be parsed.
int partitionNumber(const QString &name);
// Whether `name` is a partition of the whole disk `whole`.
bool isPartitionOf(const QString &name, const QString &whole);
// The image file behind a disk of the in-process back end; empty otherwise.
QString imagePath(const diskarb::Description &description);

// The kernel's mounts and then the simulated ones. Sources that are not
// device paths (proc, tmpfs) are kept: they simply match no disk.
std::vector<JTMountEntry> mountTable(const std::vector<diskarb::MountInfo> &kernel,
                                     const std::vector<diskarb::MountEntry> &simulated);
// Reads both tables; none when either cannot be read. With a source prefix
// only the mounts whose source begins with it are read.
std::optional<std::vector<JTMountEntry>>
readMountTable(const std::string &stateDir, const std::string &sourcePrefix = {},
               const std::string &mountinfoPath = "/proc/self/mountinfo");
uint32_t flagsFromOptions(const std::string &options);

// The mounts of a disk: those whose source is the disk or one of its
// partitions (sdb lists sdb1 and sdb2, not sdba).
std::vector<JTMountEntry> currentMounts(const QString &bsdName,
                                        const std::vector<JTMountEntry> &table);
// The first entry whose source, without "/dev/", is the name itself; entries
// shorter than 6 characters are skipped.
std::optional<JTMountEntry> mountInfo(const QString &bsdName,
                                      const std::vector<JTMountEntry> &mounts);

// "Cylinders", "Heads", "Sectors" and "isLogical" YES.
QVariantMap logicalGeometry(uint64_t mediaSize, uint32_t blockSize);
// From 256 words of ATA identify data: words 54-56 when word 53 bit 0 is
// set (current translation), else words 1, 3 and 6.
QVariantMap identifyGeometry(const std::array<uint16_t, 256> &words);
// ATA IDENTIFY of an sd device through SG_IO (needs root); none on any failure.
std::optional<std::array<uint16_t, 256>> ataIdentify(const std::string &bsdName);
// The size cut down to whole blocks.
uint64_t wholeBlocks(uint64_t size, uint32_t blockSize);

// Partition 2 of a disk has partition 1 of the same whole disk as partner;
// empty for any other name.
QString snapshotPartnerName(const QString &bsdName);
bool mightContainKind(const QString &kind, const QString &volumeKind, const QString &mediaContent,
                      bool isSnapshotDevice);
// A media name as shown: no trailing " Media", "Apple" for a leading
// "Apple Computer, Inc.", trimmed.
QString trimmedMediaName(const QString &name);

} // namespace JTDiskValues
