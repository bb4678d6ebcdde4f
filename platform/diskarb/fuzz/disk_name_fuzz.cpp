// Feeds arbitrary names to the disk-name parser and its helpers, with a
// sysfs root that does not exist so the run reads nothing of the machine. A
// parsed partition must be named back to itself and be a partition of its
// whole disk.
#include "platform/diskarb/disk_name.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string nowhere = "/nonexistent-sysfs";
    const std::string name(reinterpret_cast<const char *>(data), size);
    const auto parsed = diskarb::dn_parse(name, nowhere);
    diskarb::dn_whole_disk(name, nowhere);
    diskarb::dn_partition_number(name, nowhere);
    diskarb::dn_device_path(name);
    const std::string bare = diskarb::dn_strip_dev(name);
    if (parsed && parsed->partition > 0) {
        const std::string again = diskarb::dn_partition_name(parsed->whole, parsed->partition);
        if (again != bare) __builtin_trap();
        if (!diskarb::dn_is_partition_of(name, parsed->whole, nowhere)) __builtin_trap();
    }
    return 0;
}
