#include "libfsutils/bit_runs.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t ALL_ONES = ~0ULL;

inline bool bit_is_set(const uint8_t *bitmap, uint64_t i) {
    return (bitmap[i >> 3] >> (7 - (i & 7))) & 1;
}

// The 64 bits from byte `byte` on, bit 0 of the run as the word's top bit.
inline uint64_t load_word(const uint8_t *bitmap, uint64_t byte) {
    uint64_t w;
    memcpy(&w, bitmap + byte, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

// Searches [start, end) for the first bit equal to `want_set`. Bytes and
// aligned words holding none are skipped whole.
bool find_first(const uint8_t *bitmap, uint64_t start, uint64_t end, bool want_set,
                uint64_t *found) {
    // Flipping the data makes the search always one for a zero bit.
    const uint8_t flip8 = want_set ? 0xFF : 0;
    const uint64_t flip64 = want_set ? ALL_ONES : 0;
    uint64_t i = start;
    for (; i < end && (i & 7); i++) {
        if (bit_is_set(bitmap, i) == want_set) return *found = i, true;
    }
    for (; end - i >= 8 && ((i >> 3) & 7); i += 8) {
        uint8_t b = bitmap[i >> 3] ^ flip8;
        if (b != 0xFF) return *found = i + std::countl_one(b), true;
    }
    for (; end - i >= 64; i += 64) {
        uint64_t w = load_word(bitmap, i >> 3) ^ flip64;
        if (w != ALL_ONES) return *found = i + std::countl_one(w), true;
    }
    for (; end - i >= 8; i += 8) {
        uint8_t b = bitmap[i >> 3] ^ flip8;
        if (b != 0xFF) return *found = i + std::countl_one(b), true;
    }
    for (; i < end; i++) {
        if (bit_is_set(bitmap, i) == want_set) return *found = i, true;
    }
    return false;
}

// Searches [limit, position) downwards for the last bit equal to `want_set`.
bool find_last(const uint8_t *bitmap, uint64_t position, uint64_t limit, bool want_set,
               uint64_t *found) {
    const uint8_t flip8 = want_set ? 0xFF : 0;
    const uint64_t flip64 = want_set ? ALL_ONES : 0;
    uint64_t i = position; // everything at or above i has been searched
    for (; i > limit && (i & 7); i--) {
        if (bit_is_set(bitmap, i - 1) == want_set) return *found = i - 1, true;
    }
    for (; i - limit >= 8 && ((i >> 3) & 7); i -= 8) {
        uint8_t b = bitmap[(i >> 3) - 1] ^ flip8;
        if (b != 0xFF) return *found = i - 1 - std::countr_one(b), true;
    }
    for (; i - limit >= 64; i -= 64) {
        uint64_t w = load_word(bitmap, (i >> 3) - 8) ^ flip64;
        if (w != ALL_ONES) return *found = i - 1 - std::countr_one(w), true;
    }
    for (; i - limit >= 8; i -= 8) {
        uint8_t b = bitmap[(i >> 3) - 1] ^ flip8;
        if (b != 0xFF) return *found = i - 1 - std::countr_one(b), true;
    }
    for (; i > limit; i--) {
        if (bit_is_set(bitmap, i - 1) == want_set) return *found = i - 1, true;
    }
    return false;
}

// Mask of bits [from, to) of one byte, 0 <= from < to <= 8.
inline uint8_t byte_mask(unsigned from, unsigned to) {
    return static_cast<uint8_t>((0xFFu >> from) & (0xFFu << (8 - to)));
}

// Sets or clears [start, start + count); false when the range wraps.
bool fill_range(uint8_t *bitmap, uint64_t start, uint64_t count, bool set) {
    if (!bitmap || count > UINT64_MAX - start) return false;
    if (count == 0) return true;
    uint64_t end = start + count;
    uint64_t first = start >> 3, last = (end - 1) >> 3;
    auto apply = [&](uint64_t byte, uint8_t mask) {
        if (set)
            bitmap[byte] |= mask;
        else
            bitmap[byte] &= static_cast<uint8_t>(~mask);
    };
    if (first == last) {
        apply(first, byte_mask(start & 7, ((end - 1) & 7) + 1));
        return true;
    }
    apply(first, byte_mask(start & 7, 8));
    if (last > first + 1) memset(bitmap + first + 1, set ? 0xFF : 0, last - first - 1);
    apply(last, byte_mask(0, ((end - 1) & 7) + 1));
    return true;
}

} // namespace

int bitmap_find_clear(const uint8_t *bitmap, uint64_t start, uint64_t end, uint64_t *index) {
    uint64_t found;
    if (!bitmap || end <= start || !find_first(bitmap, start, end, false, &found)) return -1;
    if (index) *index = found;
    return 0;
}

int bitmap_find_clear_backward(const uint8_t *bitmap, uint64_t position, uint64_t limit,
                               uint64_t *index) {
    uint64_t found;
    if (!bitmap || position <= limit || !find_last(bitmap, position, limit, false, &found))
        return -1;
    if (index) *index = found;
    return 0;
}

uint64_t bitmap_clear_run_length(const uint8_t *bitmap, uint64_t start, uint64_t end,
                                 uint64_t cap) {
    if (!bitmap || end <= start) return 0;
    if (cap && end - start > cap) end = start + cap;
    uint64_t set_bit;
    return find_first(bitmap, start, end, true, &set_bit) ? set_bit - start : end - start;
}

uint64_t bitmap_clear_run_length_backward(const uint8_t *bitmap, uint64_t position, uint64_t limit,
                                          uint64_t cap) {
    if (!bitmap || position <= limit) return 0;
    if (cap && position - limit > cap) limit = position - cap;
    uint64_t set_bit;
    return find_last(bitmap, position, limit, true, &set_bit) ? position - 1 - set_bit
                                                              : position - limit;
}

uint64_t bitmap_count_set(const uint8_t *bitmap, uint64_t start, uint64_t end) {
    if (!bitmap || end <= start) return 0;
    uint64_t n = 0, i = start;
    for (; i < end && (i & 7); i++) n += bit_is_set(bitmap, i);
    for (; end - i >= 8 && ((i >> 3) & 7); i += 8) n += std::popcount(bitmap[i >> 3]);
    for (; end - i >= 64; i += 64) n += std::popcount(load_word(bitmap, i >> 3));
    for (; end - i >= 8; i += 8) n += std::popcount(bitmap[i >> 3]);
    for (; i < end; i++) n += bit_is_set(bitmap, i);
    return n;
}

void bitmap_set_range(uint8_t *bitmap, uint64_t start, uint64_t count) {
    fill_range(bitmap, start, count, true);
}

void bitmap_clear_range(uint8_t *bitmap, uint64_t start, uint64_t count) {
    fill_range(bitmap, start, count, false);
}

bool bitmap_allocate_range(uint8_t *bitmap, uint64_t start, uint64_t count) {
    if (!bitmap || count > UINT64_MAX - start) return false;
    if (bitmap_count_set(bitmap, start, start + count) != 0) return false;
    return fill_range(bitmap, start, count, true);
}

int bitmap_release_range(uint8_t *bitmap, uint64_t start, uint64_t count) {
    if (!bitmap || count > UINT64_MAX - start) return 0;
    if (bitmap_count_set(bitmap, start, start + count) != count) return 0;
    return fill_range(bitmap, start, count, false) ? 1 : 0;
}
