// Fuzz target of the write paths on a volume made in memory. The input's
// first three bytes say how it is formatted (bit 0 of the first: HFSX, bit
// 1: journaled; the second: the block size, 512 << (n % 4); the third: its
// size, 2 to 5 MiB, on a device of 6 MiB); the rest is a list of changes of
// four bytes each (hfs_changes.h). Any change may be refused. None may
// crash, hang or write outside the device, and after them all the volume,
// reopened, must pass our check.
#include "hfs_changes.h"
#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_volume_format.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr uint64_t kDevice = 6 << 20;

void quiet(const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    hfs_set_log_handler(quiet);
    if (size < 3) return 0;
    std::vector<uint8_t> image(kDevice);
    std::vector<std::pair<uint64_t, uint64_t>> written;
    hfs_fuzz::Run r{fsu_testing::memory_device(&image, &written), nullptr, 0, kDevice};
    hfs_plus_format_parameters p{};
    p.kind = data[0] & 1 ? HFS_FORMAT_HFSX : HFS_FORMAT_HFS_PLUS;
    p.flags = data[0] & 2 ? uint32_t(HFS_FORMAT_JOURNAL) : 0u;
    p.block_size = 512u << (data[1] % 4);
    p.partition_block_size = 512;
    p.volume_name = "fuzz";
    const uint64_t length = uint64_t(2 + data[2] % 4) << 20;
    r.volume = hfs_fs_create(r.device, 0, length, &p);
    for (size_t at = 3; r.volume && at + 4 <= size; at += 4)
        if (!hfs_fuzz::apply(r, data[at], data[at + 1], data[at + 2], data[at + 3]))
            std::abort(); // the volume was lost
    if (r.volume) {
        const uint64_t now = hfs_volume_length(r.volume);
        if (hfs_fs_close(r.volume) != 0) std::abort();
        HFSVolume *again = hfs_open(r.device, 0, 0, now, "r");
        if (!again || hfs_check_volume(again, 0, 0) != 0) std::abort();
        (void)hfs_fs_close(again); // read-only: closing writes nothing
    }
    hfs_error_clear();
    cache_release(r.device);
    for (const auto &[offset, bytes] : written)
        if (offset + bytes > kDevice) std::abort();
    return 0;
}
