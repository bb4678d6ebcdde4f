/*
 * Stateless helpers that turn device names, mount tables, drive geometry and media names into the
 * values the disk layer works with. For mounts, readMountTable gathers the kernel's entries and
 * the simulated ones, mountTable merges them into one form, and currentMounts and mountInfo then
 * search such a list. ataIdentify asks a drive for its identify words, which identifyGeometry
 * reads; logicalGeometry needs just a size. Absent results come back as null strings, empty lists
 * or empty optionals.
 */
#include "DiskServices/JTDiskValues.h"

#include "platform/diskarb/disk_name.h"

#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace JTDiskValues {

// A null name stays null and an empty one stays empty. A name that starts with a slash is taken as
// a path already, so "sda1" becomes "/dev/sda1" and "/dev/sda1" is unchanged.
QString diskDeviceName(const QString &name) {
    if (name.isNull()) return {};
    if (name.isEmpty() || name.startsWith(QLatin1Char('/'))) return name;
    return QStringLiteral("/dev/") + name;
}

QString rawDiskDeviceName(const QString &name) {
    if (name.isEmpty()) return {};
    return QString::fromStdString(diskarb::dn_device_path(name.toStdString()));
}

QString wholeDiskName(const QString &name) {
    return QString::fromStdString(diskarb::dn_whole_disk(name.toStdString()));
}

int partitionNumber(const QString &name) {
    return diskarb::dn_partition_number(name.toStdString());
}

bool isPartitionOf(const QString &name, const QString &whole) {
    return diskarb::dn_is_partition_of(name.toStdString(), whole.toStdString());
}

QString imagePath(const diskarb::Description &description) {
    return QString::fromStdString(
        diskarb::desc_string(description, diskarb::kDADiskDescriptionImagePathKey));
}

// Options other than the four known ones are skipped, so "ro,relatime,nosuid" gives the read-only
// and no-suid flags.
uint32_t flagsFromOptions(const std::string &options) {
    uint32_t flags = 0;
    std::string_view rest(options);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view o = rest.substr(0, comma);
        // Without a further comma the rest becomes empty, which ends the loop after the last
        // option.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (o == "ro")
            flags |= kMountReadOnly;
        else if (o == "noexec")
            flags |= kMountNoExec;
        else if (o == "nosuid")
            flags |= kMountNoSuid;
        else if (o == "nodev")
            flags |= kMountNoDev;
    }
    return flags;
}

// Kernel entries go first, and mountInfo returns the first match, so they win over a simulated
// entry for the same partition.
std::vector<JTMountEntry> mountTable(const std::vector<diskarb::MountInfo> &kernel,
                                     const std::vector<diskarb::MountEntry> &simulated) {
    std::vector<JTMountEntry> out;
    out.reserve(kernel.size() + simulated.size());
    for (const auto &m : kernel)
        out.push_back({QString::fromStdString(m.source), QString::fromStdString(m.mount_point),
                       flagsFromOptions(m.options), true});
    for (const auto &e : simulated)
        out.push_back(
            {QString::fromStdString(e.device), QString::fromStdString(e.mount_point), e.flags});
    return out;
}

// An empty optional means that one of the two sources could not be read; an empty list means that
// nothing matched.
std::optional<std::vector<JTMountEntry>> readMountTable(const std::string &stateDir,
                                                        const std::string &sourcePrefix,
                                                        const std::string &mountinfoPath) {
    std::vector<diskarb::MountInfo> kernel;
    std::vector<diskarb::MountEntry> simulated;
    if (diskarb::mountinfo_read(kernel, mountinfoPath, sourcePrefix) != 0) return std::nullopt;
    if (diskarb::mt_read(stateDir, simulated) != 0) return std::nullopt;
    // The kernel reader was given the prefix, but the simulated table was read whole and is
    // filtered here. rfind from position 0 is a plain "starts with" test.
    if (!sourcePrefix.empty())
        std::erase_if(simulated, [&](const diskarb::MountEntry &e) {
            return e.device.rfind(sourcePrefix, 0) != 0;
        });
    return mountTable(kernel, simulated);
}

std::vector<JTMountEntry> currentMounts(const QString &bsdName,
                                        const std::vector<JTMountEntry> &table) {
    std::vector<JTMountEntry> out;
    if (bsdName.isEmpty()) return out;
    const QString device = diskDeviceName(bsdName);
    const std::string name = diskarb::dn_strip_dev(bsdName.toStdString());
    for (const auto &e : table) {
        // Cheap test first: a partition's node begins with its disk's.
        if (!e.partition.startsWith(device)) continue;
        // Equal length after the prefix test means the very same node. The partition test is there
        // for names such as "/dev/sdaa", which begins with "/dev/sda" but is another disk.
        if (e.partition.size() == device.size() ||
            diskarb::dn_is_partition_of(diskarb::dn_strip_dev(e.partition.toStdString()), name))
            out.push_back(e);
    }
    return out;
}

// Wants the bare name, such as "sda1": the prefix is taken off the table's entry but not off
// bsdName.
std::optional<JTMountEntry> mountInfo(const QString &bsdName,
                                      const std::vector<JTMountEntry> &mounts) {
    for (const auto &e : mounts) {
        // "/dev/" alone has five characters, so anything shorter than six cannot name a device
        // below it.
        if (e.partition.size() < 6) continue;
        QString p = e.partition;
        if (p.startsWith(QStringLiteral("/dev/"))) p = p.mid(5);
        if (p == bsdName) return e;
    }
    return std::nullopt;
}

// A cylinder is 255 × 63 = 16065 blocks and a partial one is dropped: 1000000 blocks give 62
// cylinders. A zero block size gives 0 instead of a division by zero.
QVariantMap logicalGeometry(uint64_t mediaSize, uint32_t blockSize) {
    const uint64_t blocks = blockSize ? mediaSize / blockSize : 0;
    return {{QStringLiteral("isLogical"), true},
            {QStringLiteral("Heads"), 255},
            {QStringLiteral("Sectors"), 63},
            {QStringLiteral("Cylinders"), QVariant::fromValue<qulonglong>(blocks / 16065)}};
}

// Bit 0 of word 53 says that the current geometry in words 54 to 56 is valid; otherwise the
// default geometry in words 1, 3 and 6 is used.
QVariantMap identifyGeometry(const std::array<uint16_t, 256> &words) {
    const bool current = words[53] & 1;
    return {{QStringLiteral("Cylinders"), current ? words[54] : words[1]},
            {QStringLiteral("Heads"), current ? words[55] : words[3]},
            {QStringLiteral("Sectors"), current ? words[56] : words[6]}};
}

std::optional<std::array<uint16_t, 256>> ataIdentify(const std::string &bsdName) {
    std::string name = diskarb::dn_strip_dev(bsdName);
    // Only a whole sd disk is asked; partitions and other device families are turned away before
    // anything is opened.
    if (name.rfind("sd", 0) != 0 || diskarb::dn_whole_disk(name) != name) return std::nullopt;
    int fd = open(diskarb::dn_device_path(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // ATA PASS-THROUGH (16): PIO data-in, one 512-byte block, IDENTIFY DEVICE.
    unsigned char cdb[16] = {0x85, 4 << 1, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xec, 0};
    unsigned char data[512] = {}, sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.dxfer_len = sizeof data;
    io.dxferp = data;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    // In milliseconds, so a drive that does not answer holds the caller for about five seconds.
    io.timeout = 5000;
    int rc = ioctl(fd, SG_IO, &io);
    close(fd);
    // A zero from ioctl only says that the request was carried out; the device, host adapter and
    // driver each report their own outcome in the header.
    if (rc != 0 || io.status != 0 || io.host_status != 0 || io.driver_status != 0)
        return std::nullopt;
    std::array<uint16_t, 256> words{};
    bool any = false;
    for (size_t i = 0; i < 256; i++) {
        // The words arrive low byte first: bytes 0x34, 0x12 make 0x1234.
        words[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        any |= words[i] != 0;
    }
    // A reply of zeros only is treated as no answer, so callers do not take it for a geometry.
    if (!any) return std::nullopt;
    return words;
}

// Rounds down to full blocks: 1000 bytes in blocks of 512 give 512. A zero block size returns the
// size unchanged.
uint64_t wholeBlocks(uint64_t size, uint32_t blockSize) {
    return blockSize ? size - size % blockSize : size;
}

// Only partition 2 has a partner, partition 1 of the same disk: "sda2" gives "sda1", while "sda3"
// or "sda" gives a null string.
QString snapshotPartnerName(const QString &bsdName) {
    if (bsdName.size() < 2) return {};
    auto parsed = diskarb::dn_parse(bsdName.toStdString());
    if (!parsed || parsed->partition != 2) return {};
    return QString::fromStdString(diskarb::dn_partition_name(parsed->whole, 1));
}

// The known volume kind is tried first, then the partition type for "hfs", as a name or as a GUID
// in either letter case. A snapshot device answers true for every kind.
bool mightContainKind(const QString &kind, const QString &volumeKind, const QString &mediaContent,
                      bool isSnapshotDevice) {
    if (!kind.isEmpty() && volumeKind == kind) return true;
    if (kind == QStringLiteral("hfs") &&
        (mediaContent == QStringLiteral("Apple_HFS") ||
         mediaContent == QStringLiteral("Apple_HFSX") ||
         mediaContent.compare(QStringLiteral("48465300-0000-11AA-AA11-00306543ECAC"),
                              Qt::CaseInsensitive) == 0))
        return true;
    return isSnapshotDevice;
}

// The suffix goes first, with its leading space, so "Disk Media" becomes "Disk". The long vendor
// prefix, 20 characters, is then replaced by its short form, and trimming comes last to catch
// spaces left at the ends.
QString trimmedMediaName(const QString &name) {
    QString s = name;
    if (s.endsWith(QStringLiteral(" Media"))) s.chop(6);
    if (s.startsWith(QStringLiteral("Apple Computer, Inc.")))
        s = QStringLiteral("Apple") + s.mid(20);
    return s.trimmed();
}

} // namespace JTDiskValues
