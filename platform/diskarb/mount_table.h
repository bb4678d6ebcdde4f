// Mounts as this machine sees them: the kernel's /proc/self/mountinfo, and the
// simulated mount table that records HFS+ volumes the kernel cannot mount.
//
// The simulated table is the file "mounts" in the state folder (default
// /run/korvane), read by every process and changed under an exclusive flock
// of "mounts.lock". One mount a line, four fields split by single tabs:
//
//   field        example                 meaning
//   device       /dev/loop3p1            the mounted device node
//   mount point  /run/korvane/volumes/X  the folder that stands for the volume
//   kind         hfs                     the volume kind
//   flags        0x00000000              mount flags, hexadecimal
//
// Tab, newline, space and backslash inside a field are written as \ooo octal,
// as the kernel writes mountinfo. A damaged line is skipped with a log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace diskarb {

struct MountEntry {
    std::string device;
    std::string mount_point;
    std::string kind;
    uint32_t flags = 0;
};

// One line of /proc/self/mountinfo.
struct MountInfo {
    int id = 0;
    int parent = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;
    std::string mount_point;
    std::string options;
    std::string fstype;
    std::string source;
    std::string super_options;
};

std::vector<MountEntry> mt_parse(const std::string &text);
std::string mt_format(const std::vector<MountEntry> &entries);

// The default state folder, or $KORVANE_STATE_DIR when set.
std::string mt_default_state_dir();

// Reads the table (a missing file is an empty table). -1 with errno on failure.
[[nodiscard]] int mt_read(const std::string &state_dir, std::vector<MountEntry> &out);
// Adds a mount: EBUSY when the device or the mount point is already in the
// table. Creates the state folder when needed. -1 with errno on failure.
[[nodiscard]] int mt_add(const std::string &state_dir, const MountEntry &entry);
// Removes the mount of a device: ENOENT when it has none. -1 with errno on failure.
[[nodiscard]] int mt_remove(const std::string &state_dir, const std::string &device);

// With a source prefix, only the lines whose source begins with it are
// parsed (and checked); the rest are passed over.
std::vector<MountInfo> mountinfo_parse(const std::string &text,
                                       std::string_view source_prefix = {});
// Reads /proc/self/mountinfo (or another file of the same form).
[[nodiscard]] int mountinfo_read(std::vector<MountInfo> &out,
                                 const std::string &path = "/proc/self/mountinfo",
                                 std::string_view source_prefix = {});

// Octal escapes of mountinfo: "\040" -> " ". False on a damaged escape.
bool mt_unescape(std::string_view in, std::string &out);
std::string mt_escape(const std::string &in);

} // namespace diskarb
