// The allocation file's bits, apart from the rest of the services' test
// support: the driver uses them, and it links no test framework.
#include "engine/testing/ServicesTestSupport.h"

#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

namespace services_test {

std::vector<uint8_t> allocationBits(HFSVolume *volume) {
    const uint32_t total = hfs_total_blocks(volume);
    std::vector<uint8_t> bits((total + 7) / 8);
    HFSFile *file = hfs_open_with_cnid(volume, kHFSAllocationFileID, "r");
    if (!file) return {};
    const int64_t got = hfs_read(file, 0, 0, bits.data(), bits.size());
    hfs_close(file);
    if (got != int64_t(bits.size())) return {};
    return bits;
}

} // namespace services_test
