/*
 * Identifies what a device or image holds by combining a two-byte signature check with a libblkid
 * probe on the same descriptor. The signature decides the kind when it matches; name, UUIDs and
 * partition type come from libblkid alone.
 */
#include "platform/diskarb/probe.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace diskarb {
namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return s;
}

// Copies the value, because the probe owns the memory and is freed before the result is used. The
// reported length can include the terminating NUL, so strnlen cuts there.
std::string value(blkid_probe pr, const char *name) {
    const char *v = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(pr, name, &v, &len) != 0 || !v) return {};
    return std::string(v, strnlen(v, len));
}

} // namespace

const char *probe_hfs_signature(const unsigned char sig[2]) {
    if ((sig[0] == 'H' && (sig[1] == '+' || sig[1] == 'X')) || (sig[0] == 'B' && sig[1] == 'D'))
        return "hfs";
    return nullptr;
}

bool probe_path(const std::string &path, ProbeResult &out) {
    out = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char sig[2];
    // A file shorter than 1026 bytes gives a short read and counts as having no signature.
    bool hfs = pread(fd, sig, 2, 1024) == 2 && probe_hfs_signature(sig);
    blkid_probe pr = blkid_new_probe();
    if (pr && blkid_probe_set_device(pr, fd, 0, 0) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL |
                                                  BLKID_SUBLKS_UUID);
        blkid_probe_enable_partitions(pr, 1);
        blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
        // Any result but 0, such as nothing found or conflicting signatures, leaves the fields
        // empty, and probe_path still returns true.
        if (blkid_do_safeprobe(pr) == 0) {
            out.kind = value(pr, "TYPE");
            out.name = value(pr, "LABEL");
            out.uuid = upper(value(pr, "UUID"));
            out.part_type = upper(value(pr, "PART_ENTRY_TYPE"));
            out.part_uuid = upper(value(pr, "PART_ENTRY_UUID"));
        }
    }
    if (pr) blkid_free_probe(pr);
    close(fd);
    if (hfs || out.kind == "hfsplus" || out.kind == "hfs") out.kind = "hfs";
    return true;
}

} // namespace diskarb
