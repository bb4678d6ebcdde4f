// Injected read and write faults of the test devices, chosen per unit (a
// 512-byte sector of the fault device, an allocation block of the engine
// tests' file device): each failing unit with how many more calls fail on
// it (-1: for ever). A call whose range covers failing units takes one
// failure of the first of them. The device's calls and the test that sets
// faults while they run both hold `mutex`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

struct unit_faults {
    std::mutex mutex;
    std::map<uint64_t, int> read_faults, write_faults;

    void fail_reads(uint64_t unit, int times = -1) {
        std::lock_guard<std::mutex> hold(mutex);
        read_faults[unit] = times;
    }
    void fail_writes(uint64_t unit, int times = -1) {
        std::lock_guard<std::mutex> hold(mutex);
        write_faults[unit] = times;
    }

    // True when [offset, offset + length) covers a failing unit of
    // `unit_size` bytes; takes one failure of the first and gives its index.
    static bool take(std::map<uint64_t, int> &faults, uint64_t unit_size, uint64_t offset,
                     uint64_t length, uint64_t *unit_index = nullptr) {
        if (length == 0) return false;
        auto it = faults.lower_bound(offset / unit_size);
        for (; it != faults.end() && it->first <= (offset + length - 1) / unit_size; ++it) {
            if (it->second == 0) continue;
            if (it->second > 0) --it->second;
            if (unit_index) *unit_index = it->first;
            return true;
        }
        return false;
    }
};
