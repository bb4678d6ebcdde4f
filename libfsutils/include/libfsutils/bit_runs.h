// Runs of bits in on-disk allocation bitmaps. Bit i is bit 7 - (i mod 8) of
// byte i / 8 (most significant bit first), as in the HFS+ allocation file.
// Positions are bit numbers; ranges are half-open. A null bitmap finds
// nothing, counts nothing and changes nothing.
#pragma once

#include <cstdint>

// 0 and the first clear bit in [start, end) in *index, or -1 when there is
// none (or end <= start).
[[nodiscard]] int bitmap_find_clear(const uint8_t *bitmap, uint64_t start, uint64_t end,
                                    uint64_t *index);

// 0 and the last clear bit in [limit, position) in *index, or -1.
[[nodiscard]] int bitmap_find_clear_backward(const uint8_t *bitmap, uint64_t position,
                                             uint64_t limit, uint64_t *index);

// Clear bits from start on, up to end, at most cap (0: no cap).
uint64_t bitmap_clear_run_length(const uint8_t *bitmap, uint64_t start, uint64_t end, uint64_t cap);

// Clear bits counted down from position - 1, not below limit, at most cap
// (0: no cap).
uint64_t bitmap_clear_run_length_backward(const uint8_t *bitmap, uint64_t position, uint64_t limit,
                                          uint64_t cap);

// Set bits in [start, end).
uint64_t bitmap_count_set(const uint8_t *bitmap, uint64_t start, uint64_t end);

// Set or clear count bits from start.
void bitmap_set_range(uint8_t *bitmap, uint64_t start, uint64_t count);
void bitmap_clear_range(uint8_t *bitmap, uint64_t start, uint64_t count);

// Sets the range only when all its bits are clear: true on success.
[[nodiscard]] bool bitmap_allocate_range(uint8_t *bitmap, uint64_t start, uint64_t count);

// Clears the range only when all its bits are set: 1 on success, 0 otherwise.
[[nodiscard]] int bitmap_release_range(uint8_t *bitmap, uint64_t start, uint64_t count);
