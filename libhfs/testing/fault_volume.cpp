/*
 * Keeps a volume image in memory behind a cache over a fault device and opens the volume through
 * that cache. Closing and reopening changes only the volume; the medium and the cache stay.
 */
#include "fault_volume.h"

#include "libhfs/hfs_volume.h"

#include <cstring>
#include <mutex>

namespace hfs_test {

FaultVolume::FaultVolume(const std::string &image, const char *mode) : medium(image.size()) {
    std::memcpy(medium.medium.data(), image.data(), image.size());
    cache = fault_cache_create(&medium);
    if (mode) open(mode);
}

FaultVolume::~FaultVolume() {
    // The volume goes before the cache it was opened on.
    close();
    cache_release(cache);
}

HFSVolume *FaultVolume::open(const char *mode) {
    return volume = hfs_open(cache, 0, 0, medium.medium.size(), mode);
}

int FaultVolume::close() {
    const int rc = volume ? hfs_fs_close(volume) : 0;
    volume = nullptr;
    return rc;
}

HFSVolume *FaultVolume::reopen(const char *mode) {
    // open() overwrites the volume pointer, so the old volume is closed first.
    close();
    return open(mode);
}

void FaultVolume::fail_reads_from(uint64_t offset) {
    // Division rounds down: with 512-byte units, offset 1000 fails from byte 512.
    std::lock_guard<std::mutex> lock(medium.mutex);
    for (uint64_t u = offset / fault_device::unit; u < medium.medium.size() / fault_device::unit;
         u++)
        medium.read_faults[u] = -1;
}

void FaultVolume::clear_faults() {
    std::lock_guard<std::mutex> lock(medium.mutex);
    medium.read_faults.clear();
    medium.write_faults.clear();
}

std::string FaultVolume::bytes() {
    std::lock_guard<std::mutex> lock(medium.mutex);
    return std::string(medium.medium.begin(), medium.medium.end());
}

} // namespace hfs_test
