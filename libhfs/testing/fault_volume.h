// Test support: a volume image on the storage library's fault device, whose
// reads and writes of chosen 512-byte units fail and whose every call is
// logged (see libfsutils/testing/fault_device.h).
#pragma once

#include "libfsutils/cache.h"
#include "libfsutils/testing/fault_device.h"

#include <cstdint>
#include <string>

struct HFSVolume;

namespace hfs_test {

struct FaultVolume {
    fault_device medium;
    cache_ref cache = nullptr;
    HFSVolume *volume = nullptr;

    // Copies `image` onto the device and opens it with `mode` (not at all
    // with null).
    explicit FaultVolume(const std::string &image, const char *mode = "r+");
    ~FaultVolume();
    FaultVolume(const FaultVolume &) = delete;
    FaultVolume &operator=(const FaultVolume &) = delete;

    // Opens the device's volume with `mode`; the volume or null.
    HFSVolume *open(const char *mode);
    // Closes the volume; what the close answered (0 without a volume).
    int close();
    // Closed and opened again with `mode`: what the medium holds.
    HFSVolume *reopen(const char *mode = "r+");
    // Every read from `offset` to the device's end fails from now on.
    void fail_reads_from(uint64_t offset);
    void clear_faults();
    // The bytes on the medium (the page cache is not used).
    std::string bytes();
};

} // namespace hfs_test
