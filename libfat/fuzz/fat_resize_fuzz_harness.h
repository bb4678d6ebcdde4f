// The body of the FAT resize fuzz targets: the small volumes of the volume
// fuzz targets (see fat_fuzz_harness.h), mutated the same way, lie inside a
// larger device that refuses any access outside the volume and the room it
// may grow into. The first input byte picks the new size: the minimum, a
// size between it and the volume's, or a larger one.
#pragma once

#include "fat_fuzz_harness.h"

#include "libfat/fat_resize.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace fat_fuzz {

// Puts the base volume's bytes (zeros past its head) back on [offset,
// offset + length) of the device, where the volume starts at `before`.
inline void put_base(cache_ref device, const Base &base, uint64_t before, uint64_t offset,
                     uint64_t length) {
    static const std::vector<uint8_t> zeros(MemoryState::chunk);
    while (length) {
        uint64_t n = std::min<uint64_t>(length, zeros.size());
        const uint64_t within = offset - before;
        if (within < base.head.size()) {
            n = std::min<uint64_t>(n, base.head.size() - within);
            memory_device_put(device, offset, base.head.data() + within, n);
        } else {
            memory_device_put(device, offset, zeros.data(), n);
        }
        offset += n;
        length -= n;
    }
}

inline int run_resize(const Base &base, const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static constexpr uint64_t before = 65536, room = 1 << 20;
    // The device and the head are made once and put back after each run
    // (what it wrote, the ranges it fuzzed): a fresh device and copy of the
    // head for every input took most of the time.
    static const Base *made_for = nullptr;
    static cache_ref device = nullptr;
    static std::vector<uint8_t> head;
    if (made_for != &base) {
        if (device) cache_release(device);
        device = memory_device_create(before + base.size + room + 65536);
        memory_device_put(device, before, base.head.data(), base.head.size());
        MemoryState &made = memory_state(device);
        made.allowed_start = before;
        made.allowed_end = before + base.size + room;
        head = base.head;
        made_for = &base;
    }
    MemoryState &s = memory_state(device);
    uint8_t pick = data[0];
    data++;
    size--;
    size_t k = 0;
    for (auto [from, length] : base.regions) {
        for (uint64_t i = 0; i < length && k < size; i++, k++) head[from + i] ^= data[k];
        memory_device_put(device, before + from, head.data() + from, length);
    }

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

    std::vector<std::pair<uint64_t, uint64_t>> written;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        written.swap(s.writes);
    }
    for (auto [offset, length] : written) put_base(device, base, before, offset, length);
    for (auto [from, length] : base.regions) {
        std::memcpy(head.data() + from, base.head.data() + from, length);
        memory_device_put(device, before + from, head.data() + from, length);
    }
    return 0;
}

} // namespace fat_fuzz
