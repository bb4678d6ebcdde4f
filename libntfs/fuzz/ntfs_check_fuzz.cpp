// Fuzzes the first MFT records of a small mkntfs volume through the full
// check with repair and the used-cluster bitmap. The device fails any write
// outside the volume; one happening aborts.
#include "libfsutils/fsu_alloc.h"
#include "libntfs/ntfs.h"
#include "ntfs_fuzz_base.h"
#include "ntfs_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> base;
constexpr uint64_t MFT_OFFSET = 16 * 1024; // $MFT's LCN × cluster size in the base image
constexpr size_t RECORDS_BYTES = 24 * 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    base = ntfs_fuzz_base_image();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ntfs_testing::memory_device device;
    device.bytes = base;
    device.guard_end = base.size();
    std::memcpy(device.bytes.data() + MFT_OFFSET, data,
                size < RECORDS_BYTES ? size : RECORDS_BYTES);
    cache_ref cache = ntfs_testing::memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    if (ntfs_open(v, cache, 0, base.size(), "!") == 0) {
        // Fuzzed records may fail either check: only a crash or overrun counts.
        (void)ntfs_check(v, true);
        (void)ntfs_check(v, false);
        used_bitmap bits;
        if (ntfs_used_bitmap(v, &bits) == 0) fsu_free(bits.bitmap, bits.bitmap_bytes);
    }
    ntfs_free(v);
    cache_release(cache);
    if (device.guard_violations != 0) std::abort();
    return 0;
}
