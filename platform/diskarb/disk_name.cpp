/*
 * Splits disk names into whole disk and partition number by their spelling, and asks sysfs only
 * about names outside the known families. Everything rests on dn_parse: the questions about whole
 * disk, number and membership call it and turn its nullopt into an empty string, -1 or false. Once
 * a name is taken as one of a known family, a malformed rest makes it invalid and sysfs is not
 * consulted. Nothing is cached, so each call parses afresh.
 */
#include "platform/diskarb/disk_name.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace diskarb {
namespace {

bool all_digits(const std::string &s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; i++)
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// A partition number: digits without a leading zero, small enough for an int.
int number_at(const std::string &s, size_t from) {
    // The limit of six digits keeps std::stoi from throwing on a number too large for an int.
    // "sdb01" and "sdb0" both fail on the leading zero.
    if (!all_digits(s, from, s.size()) || s[from] == '0' || s.size() - from > 6) return -1;
    return std::stoi(s.substr(from));
}

// Digits from `from` on: returns the index after them (from when none).
size_t skip_digits(const std::string &s, size_t from) {
    while (from < s.size() && isdigit(static_cast<unsigned char>(s[from]))) from++;
    return from;
}

// prefix + digits [+ "p" + number], as nvme0n1p2's tail, mmcblk0p1, loop3p1.
std::optional<DiskName> numbered_with_p(const std::string &s, size_t after_prefix) {
    // For nvme0n1p2 the caller passes 6, the index of the "1". The digits end at 7, where the "p"
    // stands, and the number from 8 on is 2, giving nvme0n1 and 2.
    size_t end = skip_digits(s, after_prefix);
    if (end == after_prefix) return std::nullopt;
    if (end == s.size()) return DiskName{s, 0};
    if (s[end] != 'p') return std::nullopt;
    int n = number_at(s, end + 1);
    if (n < 0) return std::nullopt;
    return DiskName{s.substr(0, end), n};
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

std::optional<DiskName> from_sysfs(const std::string &name, const std::string &sysfs_root) {
    std::string dir = sysfs_root + "/class/block/" + name;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return std::nullopt;
    std::ifstream part(dir + "/partition");
    if (!part) return DiskName{name, 0};
    int n = 0;
    if (!(part >> n) || n <= 0) return std::nullopt;
    // The partition's folder lies inside its whole disk's folder.
    char real[PATH_MAX];
    // Entries in class/block are links, so the path is resolved first: a link md0p1 leading to
    // .../block/md0/md0p1 has the parent folder md0, which is the whole disk.
    if (!realpath(dir.c_str(), real)) return std::nullopt;
    std::string path(real);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    std::string parent = path.substr(0, slash);
    std::string whole = parent.substr(parent.rfind('/') + 1);
    if (whole.empty()) return std::nullopt;
    return DiskName{whole, n};
}

} // namespace

std::string dn_strip_dev(const std::string &name) {
    return starts_with(name, "/dev/") ? name.substr(5) : name;
}

std::optional<DiskName> dn_parse(const std::string &raw, const std::string &sysfs_root) {
    std::string s = dn_strip_dev(raw);
    // The name may be appended to a sysfs path later, so a slash or a dot name must not get
    // through and lead to another folder.
    if (s.empty() || s.find('/') != std::string::npos || s == "." || s == "..") return std::nullopt;
    for (const char *p : {"sd", "vd", "hd", "xvd"}) {
        if (!starts_with(s, p)) continue;
        size_t i = strlen(p);
        size_t letters = i;
        while (letters < s.size() && islower(static_cast<unsigned char>(s[letters]))) letters++;
        if (letters == i) break; // not this family after all
        if (letters == s.size()) return DiskName{s, 0};
        // In "sda12" the letters end at index 3, which leaves 12 as the number. "sdb1x" is refused
        // here.
        int n = number_at(s, letters);
        if (n < 0) return std::nullopt;
        return DiskName{s.substr(0, letters), n};
    }
    if (starts_with(s, "nvme")) {
        size_t ctrl = skip_digits(s, 4);
        // A bare controller such as "nvme0" has no namespace and is no disk.
        if (ctrl == 4 || ctrl >= s.size() || s[ctrl] != 'n') return std::nullopt;
        return numbered_with_p(s, ctrl + 1);
    }
    if (starts_with(s, "mmcblk")) return numbered_with_p(s, 6);
    if (starts_with(s, "loop")) return numbered_with_p(s, 4);
    if (starts_with(s, "image")) return numbered_with_p(s, 5);
    if (starts_with(s, "dm-")) {
        if (!all_digits(s, 3, s.size())) return std::nullopt;
        return DiskName{s, 0};
    }
    return from_sysfs(s, sysfs_root);
}

std::string dn_whole_disk(const std::string &name, const std::string &sysfs_root) {
    auto p = dn_parse(name, sysfs_root);
    return p ? p->whole : std::string();
}

int dn_partition_number(const std::string &name, const std::string &sysfs_root) {
    auto p = dn_parse(name, sysfs_root);
    return p ? p->partition : -1;
}

std::string dn_partition_name(const std::string &whole, int n) {
    // A number of 0 gives back the whole disk, so the two parts of a parsed name can be passed in
    // unchecked.
    if (whole.empty() || n <= 0) return whole;
    // A whole-disk name ending in a digit needs the "p" to stay readable.
    bool digit = isdigit(static_cast<unsigned char>(whole.back()));
    return whole + (digit ? "p" : "") + std::to_string(n);
}

std::string dn_device_path(const std::string &name) {
    if (name.empty() || name[0] == '/') return name;
    return "/dev/" + name;
}

bool dn_is_partition_of(const std::string &part, const std::string &whole,
                        const std::string &sysfs_root) {
    auto p = dn_parse(part, sysfs_root);
    // The number must be above 0, so a disk is no partition of itself. Whole names are compared in
    // full: nvme0n10 parses as a disk of its own and never matches nvme0n1.
    return p && p->partition > 0 && p->whole == dn_strip_dev(whole);
}

} // namespace diskarb
