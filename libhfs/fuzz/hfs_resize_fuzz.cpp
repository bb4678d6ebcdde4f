// Fuzz target of resizing, wrapping and unwrapping a damaged real volume
// (hfs_damage.h). The input's first byte picks the change (its low three
// bits) and a size (the rest): the smallest size, a size between it and
// the volume's, a larger size inside the room after the volume, a wrapper
// put around it, or a wrapper put around it and taken away again; the rest
// of the input is XORed onto the volume's metadata. No run may crash, hang
// or write outside the volume and its room. A volume our check passed
// before must pass it after, resized or, when the resize was refused, as it
// was.
#include "hfs_damage.h"

#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_volume.h"

#include <cstdlib>

namespace {

constexpr uint64_t kRoom = 2 << 20;

const fuzz::Damage &base() {
    static const fuzz::Damage d = fuzz::load_damage_base(kRoom);
    return d;
}

void quiet(const char *) {}

HFSVolume *change(HFSVolume *v, uint8_t pick, uint64_t length) {
    const uint64_t step = uint64_t(pick >> 3) * 65536;
    uint64_t minimum = 0;
    switch (pick & 7) {
    case 0:
    case 1:
        if (hfs_fs_compute_minimum_size(v, 512, &minimum) != 0) minimum = length;
        return hfs_fs_resize(v, minimum, nullptr, nullptr, 0, 512);
    case 2:
    case 3:
        if (hfs_fs_compute_minimum_size(v, 512, &minimum) != 0) minimum = length;
        return hfs_fs_resize(v, minimum + (length - std::min(minimum, length)) / 2, nullptr,
                             nullptr, 0, 512);
    case 4:
    case 5:
        return hfs_fs_resize(v, length + std::min(step, kRoom), nullptr, nullptr, 0, 512);
    case 6:
        return hfs_fs_wrap(v, nullptr, nullptr, 512);
    default:
        v = hfs_fs_wrap(v, nullptr, nullptr, 512);
        return v ? hfs_fs_unwrap(v, nullptr, nullptr) : nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    hfs_set_log_handler(quiet);
    const fuzz::Damage &d = base();
    static std::vector<uint8_t> image = d.image;
    fuzz::damage(image, d, data + 1, size - 1);
    std::vector<std::pair<uint64_t, uint64_t>> written;
    cache_ref device = fsu_testing::memory_device(&image, &written);
    HFSVolume *v = hfs_open(device, fuzz::kGuard, 0, d.length, "r+");
    // Only a volume our check passes is held to it afterwards; on any other,
    // crashes, hangs and stray writes are what count.
    const bool consistent = v && hfs_check_volume(v, 0, 0) == 0;
    hfs_error_clear();
    if (v) {
        HFSVolume *after = change(v, data[0], d.length);
        uint64_t now = d.length;
        bool closed = true;
        if (after) {
            now = hfs_volume_length(after);
            closed = hfs_fs_close(after) == 0;
        }
        hfs_error_clear();
        if (consistent) {
            if (!closed) std::abort();
            HFSVolume *again = hfs_open(device, fuzz::kGuard, 0, now, "r{");
            if (!again || hfs_check_volume(again, 0, 0) != 0) std::abort();
            if (hfs_fs_close(again) != 0) std::abort(); // read-only: nothing to fail
        }
    }
    hfs_error_clear();
    cache_release(device);
    for (const auto &[offset, bytes] : written)
        if (offset < fuzz::kGuard || offset + bytes > fuzz::kGuard + d.length + kRoom) std::abort();
    fuzz::restore(image, d, written);
    return 0;
}
