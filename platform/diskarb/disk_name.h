// Linux disk names: the one place that parses them. Everything that needs the
// whole disk of a partition, its number, its device path or whether one disk
// is a slice of another asks here.
//
//   whole disk     partition     rule
//   sdb            sdb1          letters, then the partition number (sd, vd, xvd, hd)
//   nvme0n1        nvme0n1p2     controller, namespace, then "p" and the number
//   mmcblk0        mmcblk0p1     card, then "p" and the number
//   loop3          loop3p1       loop device, then "p" and the number
//   dm-2           -             device-mapper targets are whole disks
//   image4         image4p1      image files of the in-process back end
//
// A name the table does not know (md0, zram0, a name with a partition
// suffix the table cannot split) is looked up in sysfs: a block device with a
// "partition" file is a partition of the folder that holds it.
#pragma once

#include <optional>
#include <string>

namespace diskarb {

struct DiskName {
    std::string whole; // the whole disk's name
    int partition = 0; // 0 for a whole disk
};

// Splits a name (or a /dev/ path) into whole disk and partition number;
// nullopt for an empty or malformed name. sysfs_root is where /sys lies.
std::optional<DiskName> dn_parse(const std::string &name, const std::string &sysfs_root = "/sys");

// The whole disk's name; empty for a name that cannot be parsed.
std::string dn_whole_disk(const std::string &name, const std::string &sysfs_root = "/sys");

// The partition number; 0 for a whole disk, -1 for a name that cannot be parsed.
int dn_partition_number(const std::string &name, const std::string &sysfs_root = "/sys");

// The name of partition n of a whole disk ("sdb", 1 -> "sdb1"; "loop3", 1 -> "loop3p1").
std::string dn_partition_name(const std::string &whole, int n);

// The device node of a name: "sdb1" -> "/dev/sdb1"; a path is kept. Linux has
// no separate raw device, so this is also the raw path.
std::string dn_device_path(const std::string &name);

// The name of a device path or name: "/dev/sdb1" -> "sdb1", "sdb1" -> "sdb1".
std::string dn_strip_dev(const std::string &name);

// True when part is a partition of whole (sdb1 of sdb; not sdba of sdb,
// not nvme0n10 of nvme0n1, not loop10 of loop1).
bool dn_is_partition_of(const std::string &part, const std::string &whole,
                        const std::string &sysfs_root = "/sys");

} // namespace diskarb
