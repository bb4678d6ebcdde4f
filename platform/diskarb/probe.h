// What a device or image file holds: volume kind, name and UUID. libblkid
// answers for most formats; our own header check answers "hfs" for HFS+,
// HFSX and HFS (signatures "H+", "HX" and "BD" at byte 1024).
#pragma once

#include <string>

namespace diskarb {

struct ProbeResult {
    std::string kind;      // "hfs", "ext4", ...; empty when nothing is recognised
    std::string name;      // volume label
    std::string uuid;      // volume UUID, upper case
    std::string part_type; // partition type (GPT GUID or MBR code), upper case
    std::string part_uuid; // partition UUID, upper case
};

// The signature check alone, on the 2 bytes at offset 1024 of the volume.
const char *probe_hfs_signature(const unsigned char sig[2]);

// Probes a device node or image file. False when it cannot be opened.
[[nodiscard]] bool probe_path(const std::string &path, ProbeResult &out);

} // namespace diskarb
