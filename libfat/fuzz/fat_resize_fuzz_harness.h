// The body of the FAT resize fuzz targets: the small volumes of the volume
// fuzz targets (see fat_fuzz_harness.h), mutated the same way, lie inside a
// larger device that refuses any access outside the volume and the room it
// may grow into. The first input byte picks the new size: the minimum, a
// size between it and the volume's, or a larger one.
#pragma once

#include "fat_fuzz_harness.h"

#include "libfat/fat_resize.h"

namespace fat_fuzz {

inline int run_resize(const Base &base, const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static constexpr uint64_t before = 65536, room = 1 << 20;
    uint8_t pick = data[0];
    data++;
    size--;
    std::vector<uint8_t> head = base.head;
    size_t k = 0;
    for (auto [from, length] : base.regions)
        for (uint64_t i = 0; i < length && k < size; i++, k++) head[from + i] ^= data[k];
    cache_ref device = memory_device_create(before + base.size + room + 65536);
    memory_device_put(device, before, head.data(), head.size());
    MemoryState &s = memory_state(device);
    s.allowed_start = before;
    s.allowed_end = before + base.size + room;

    fat_volume *v = fat_fs_open(device, before, base.size, "w");
    if (v) {
        uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
        uint64_t target = base.size + (pick & 0x7F) * 4096;
        if (pick < 0x40)
            target = minimum;
        else if (pick < 0x80)
            target = minimum + (base.size - std::min(minimum, base.size)) / 2;
        fat_fs_compute_maximum_size(v);
        v = fat_fs_resize(v, target, nullptr, nullptr);
        if (v) (void)fat_fs_close(v); // a damaged volume's write-back may fail
    }
    if (s.strays != 0) std::abort(); // an access outside the volume
    cache_release(device);
    return 0;
}

} // namespace fat_fuzz
