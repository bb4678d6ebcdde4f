// Fuzzes formatting: the input chooses the device's sector size, the
// volume's offset and size, and the label (the rest of the input as text).
// A format that succeeds must give a volume that reopens and that the
// library's own check finds consistent; nothing is written outside the range.
#include "libntfs/ntfs.h"
#include "ntfs_test_support.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    static const uint32_t sectors[] = {512, 1024, 2048, 4096};
    ntfs_testing::memory_device device;
    device.block_size = sectors[data[0] & 3];
    uint64_t offset = uint64_t(data[0] >> 2) * device.block_size;
    // 1 to 8 MiB, in sectors.
    uint64_t volume = (1u << 20) + (uint64_t(data[1] | data[2] << 8) % 1793) * 4096 +
                      uint64_t(data[3] % 8) * device.block_size;
    device.bytes.assign(offset + volume + 8192, 0);
    device.guard_start = offset;
    device.guard_end = offset + volume;
    std::string label(reinterpret_cast<const char *>(data + 4), size - 4);
    label = label.substr(0, label.find('\0'));
    cache_ref cache = ntfs_testing::memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    if (ntfs_format(v, cache, offset, volume, label.c_str()) == 0) {
        if (ntfs_close(v) != 0) std::abort();
        v = ntfs_volume_alloc();
        if (ntfs_open(v, cache, offset, volume, "r") != 0) std::abort();
        if (ntfs_check(v, false) != 0) std::abort();
    }
    ntfs_free(v);
    cache_release(cache);
    if (device.guard_violations != 0) std::abort();
    return 0;
}
