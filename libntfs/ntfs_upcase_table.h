// The $UpCase table a new volume gets, as ranges of UTF-16 units whose upper
// case lies `delta` away; every other unit maps to itself.
#pragma once

#include <cstdint>

struct ntfs_upcase_range {
    uint16_t first;
    uint16_t last;
    int32_t delta;
};

extern const ntfs_upcase_range ntfs_upcase_ranges[];
extern const unsigned ntfs_upcase_range_count;

// Fills 65536 units.
inline void ntfs_fill_upcase(uint16_t *table) {
    for (uint32_t c = 0; c < 0x10000; ++c) table[c] = uint16_t(c);
    for (unsigned i = 0; i < ntfs_upcase_range_count; ++i)
        for (uint32_t c = ntfs_upcase_ranges[i].first; c <= ntfs_upcase_ranges[i].last; ++c)
            table[c] = uint16_t(int32_t(c) + ntfs_upcase_ranges[i].delta);
}
