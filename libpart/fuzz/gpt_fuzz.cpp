// GPT headers and arrays at both ends of a 2048-sector device. The input is
// a flags byte, then sector 0, the primary header, 32 sectors of primary
// array, the alternate header and 32 sectors of alternate array. Flag bit 0
// seals both headers' CRCs (and bit 1 the arrays' CRCs first), so that the
// fuzzer reaches past the checksums.
#include "libpart/GPTPartitionMap.h"
#include "libpart/part_format.h"
#include "part_fuzz_harness.h"

#include <cstring>

namespace {

void seal(std::vector<uint8_t> &device, uint64_t lba, bool arrays) {
    uint8_t *h = device.data() + lba * 512;
    gpt_header fields = gpt_read_header(h, kGPTHeaderSize);
    const uint64_t bytes = uint64_t(fields.numberOfPartitionEntries) * fields.sizeOfPartitionEntry;
    if (arrays && fields.partitionEntryLBA < device.size() / 512 &&
        bytes <= device.size() - fields.partitionEntryLBA * 512)
        fields.partitionEntryArrayCRC32 =
            gpt_crc32(device.data() + fields.partitionEntryLBA * 512, bytes);
    fields.headerCRC = 0;
    gpt_write_header(h, fields);
    fields.headerCRC = gpt_crc32(h, std::min<uint32_t>(fields.headerSize, 512));
    gpt_write_header(h, fields);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr uint64_t kSectors = 2048;
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    data++, size--;
    std::vector<uint8_t> &device = part_fuzz::blankDevice(kSectors * 512);
    // Where each part of the input goes, in sectors.
    const struct {
        uint64_t lba, sectors;
    } layout[] = {{0, 1}, {1, 1}, {2, 32}, {kSectors - 1, 1}, {kSectors - 33, 32}};
    for (const auto &region : layout) {
        const size_t n = std::min<size_t>(size, region.sectors * 512);
        std::memcpy(device.data() + region.lba * 512, data, n);
        data += n, size -= n;
    }
    if (flags & 1) {
        seal(device, 1, flags & 2);
        seal(device, kSectors - 1, flags & 2);
    }
    part_fuzz::readWriteRead(GPTPartitionMap::classObject(), device);
    return 0;
}
