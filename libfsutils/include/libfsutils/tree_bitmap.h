// Tree bitmap: a set of 32-bit block numbers kept compact for huge volumes.
//
// Runs of 65 blocks or more are single run nodes; shorter runs are bits in
// 64-block bitmap nodes (block offset + i is bit 63 - i of the mask, most
// significant bit first). Both kinds live in one red-black tree ordered by
// their first block and augmented with the longest run of each subtree (a
// bitmap node counts as 64), so free-space searches skip whole subtrees.
//
// The block space is 0 .. 0xFFFFFFFE: runs reaching further are cut there.
// Searches and queries take the read lock, changes the write lock; an
// iterator holds the read lock until it is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A run {start, length}: start in the low 32 bits, length in the high 32
// bits. 0 (length 0) means no run.
typedef uint64_t tb_range;

inline constexpr tb_range tb_range_make(uint32_t start, uint32_t length) {
    return (static_cast<uint64_t>(length) << 32) | start;
}
inline constexpr uint32_t tb_range_start(tb_range r) {
    return static_cast<uint32_t>(r);
}
inline constexpr uint32_t tb_range_length(tb_range r) {
    return static_cast<uint32_t>(r >> 32);
}

inline constexpr uint32_t BITMAP_CHUNK_LEN = 64;

struct tree_bitmap;
struct tb_iterator;

tree_bitmap *tb_create(); // null on allocation failure
void tb_reset(tree_bitmap *set);
void tb_destroy(tree_bitmap *set);

// Add or remove the run's blocks. 0, or -1 with ENOMEM when a node could not
// be allocated (the set then misses some of the blocks it should hold, but
// stays well-formed). A failed clear still takes out every block of the run:
// only blocks beside it may go too.
[[nodiscard]] int tb_set_range(tree_bitmap *set, tb_range run);
[[nodiscard]] int tb_clear_range(tree_bitmap *set, tb_range run);

// On-disk bitmaps: bit i is bit 7 - (i mod 8) of byte i / 8 and stands for
// block i (base + i for a slice). take_clear selects the clear bits instead.
// Empties the set and fills it with the bitmap's runs.
[[nodiscard]] int tb_init_from_bitmap(tree_bitmap *set, const uint8_t *bitmap, uint32_t bit_count,
                                      bool take_clear);
// Makes blocks base .. base + bit_count - 1 equal to the slice.
[[nodiscard]] int tb_set_bits_from_bitmap(tree_bitmap *set, const uint8_t *bitmap, uint32_t base,
                                          uint32_t bit_count, bool take_clear);
// True when the set holds exactly the bitmap's runs.
[[nodiscard]] bool tb_equals_bitmap(tree_bitmap *set, const uint8_t *bitmap, uint32_t bit_count,
                                    bool take_clear);

// Direction 0 walks forwards with tb_iter_next, -1 backwards with
// tb_iter_prev; both answer 0 at the end (and on the other direction's call).
// A run crossing bitmap nodes is yielded whole.
tb_iterator *tb_iter(tree_bitmap *set, int direction);
tb_range tb_iter_next(tb_iterator *iter);
tb_range tb_iter_prev(tb_iterator *iter);
void tb_iter_free(tb_iterator *iter);

// Consecutive set blocks from `block` (0 when it is clear).
uint32_t tb_set_run_length(tree_bitmap *set, uint32_t block);
// Up to `max` runs of set blocks that end after `block`, in order, read
// under one lock (a run holding `block` is given from it). Returns how many.
size_t tb_set_runs_from(tree_bitmap *set, uint32_t block, tb_range *runs, size_t max);
// Consecutive clear blocks from `block` up to the next set one: 0 when it is
// set, 0xFFFFFFFF when no set block follows.
uint32_t tb_clear_run_length(tree_bitmap *set, uint32_t block);
uint32_t tb_count_set_bits(tree_bitmap *set, tb_range run);
uint32_t tb_count_ranges(tree_bitmap *set);

// Searches. Exclusions are runs a result must not share a block with; a
// candidate run is cut around them and its slices looked at from the top down.
// The longest slice inside the range (the highest of equal ones).
tb_range tb_find_largest_run(tree_bitmap *set, tb_range range, uint32_t exclusion_count,
                             const tb_range *exclusions);
// The highest slice of at least `wanted` blocks, else the longest slice.
tb_range tb_find_run(tree_bitmap *set, uint32_t wanted, uint32_t exclusion_count,
                     const tb_range *exclusions);
// Scanning upwards inside the range: the first run of exactly `wanted` blocks,
// else the shortest longer one, else (allow_shorter) the longest shorter one.
tb_range tb_find_best_fit(tree_bitmap *set, uint32_t wanted, tb_range range, bool allow_shorter);

// Walks the whole set and checks the tree and the node rules: bitmap nodes
// 64-aligned and never empty, run nodes of 65 blocks or more, nodes in block
// order without overlap, runs merged (no run node touching other set blocks,
// no run of bits longer than 64), and every subtree's longest run. Answers
// true when all hold, otherwise false with a description in *why.
[[nodiscard]] bool tb_check(tree_bitmap *set, std::string *why);
