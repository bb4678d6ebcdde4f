// Fuzz target of formatting with chosen parameters: the input's first 16
// bytes give the kind, flags, block size, node sizes, clump sizes, journal
// size, partition block size, offset and length (each from a byte or two, so
// that odd and absurd values come up); the rest is the volume name. The
// parameters may be refused. A volume that is made must reopen and pass our
// check, and nothing may be written outside it.
#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDevice = 10 << 20;

void quiet(const char *) {}

uint32_t u16(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16) return 0;
    hfs_set_log_handler(quiet);
    hfs_plus_format_parameters p{};
    p.kind = data[0] % 3; // HFS+, HFSX or legacy HFS
    p.flags = data[1] & (HFS_FORMAT_WRAPPER | HFS_FORMAT_JOURNAL | HFS_FORMAT_CASE_SENSITIVE);
    // Powers of two most of the time, any value now and then.
    p.block_size = data[2] & 0x80 ? u16(data + 2) * 8 : 512u << (data[2] % 8);
    p.catalog_node_size = data[4] & 0x80 ? u16(data + 4) : (512u << (data[4] % 8)) & ~1023u;
    p.extents_node_size = data[6] & 0x80 ? 0 : 512u << (data[6] % 6);
    p.attributes_node_size = data[6] & 0x40 ? 0 : 512u << ((data[6] >> 3) % 6);
    p.catalog_clump = data[7] % 64;
    p.extents_clump = data[8] % 64;
    p.allocation_clump = data[9] % 16;
    p.journal_size = uint64_t(data[10]) * 65536;
    p.partition_block_size = data[11] & 0x80 ? 0 : 512u << (data[11] % 4);
    p.text_encoding = data[11] & 0x40 ? -1 : 0;
    const uint64_t offset = uint64_t(data[12] % 8) * 512;
    const uint64_t length = 1024 + uint64_t(u16(data + 13)) * 150 + data[15];
    std::string name(reinterpret_cast<const char *>(data + 16), size - 16);
    name = name.substr(0, name.find('\0'));
    p.volume_name = name.c_str();

    std::vector<uint8_t> image(kDevice);
    std::vector<std::pair<uint64_t, uint64_t>> written;
    cache_ref device = fsu_testing::memory_device(&image, &written);
    HFSVolume *v = hfs_fs_create(device, offset, length, &p);
    hfs_error_clear();
    if (v) {
        if (hfs_fs_close(v) != 0) std::abort(); // a memory device never fails
        // A wrapper opens as the HFS+ volume inside it.
        HFSVolume *again = hfs_open(device, offset, 0, length / 512 * 512, "r{");
        if (!again || hfs_check_volume(again, 0, 0) != 0) std::abort();
        if (hfs_fs_close(again) != 0) std::abort();
    }
    hfs_error_clear();
    cache_release(device);
    for (const auto &[at, bytes] : written)
        if (at < offset || at + bytes > offset + length) std::abort();
    return 0;
}
