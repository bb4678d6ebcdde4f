// PC tables: the input's first 512 bytes are sector 0; each further record
// of 2 + 512 bytes puts a sector (little-endian index below 8192) where an
// EBR chain may point.
#include "libpart/PCPartitionMap.h"
#include "part_fuzz_harness.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t kSectors = 8192;
    std::vector<uint8_t> &device = part_fuzz::blankDevice(kSectors * 512);
    std::memcpy(device.data(), data, std::min<size_t>(size, 512));
    for (size_t at = 512; at + 514 <= size; at += 514) {
        const size_t sector = (data[at] | size_t(data[at + 1]) << 8) % kSectors;
        std::memcpy(device.data() + sector * 512, data + at + 2, 512);
    }
    part_fuzz::readWriteRead(PCPartitionMap::classObject(), device);
    return 0;
}
