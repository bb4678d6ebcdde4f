#include "libfsutils/tree_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

typedef std::pair<uint64_t, uint64_t> run_t; // [start, end)

tb_range R(uint32_t start, uint32_t length) {
    return tb_range_make(start, length);
}

std::vector<run_t> runs_forward(tree_bitmap *set) {
    std::vector<run_t> out;
    tb_iterator *it = tb_iter(set, 0);
    while (tb_range r = tb_iter_next(it))
        out.push_back({tb_range_start(r), uint64_t(tb_range_start(r)) + tb_range_length(r)});
    EXPECT_EQ(tb_iter_prev(it), 0u); // wrong direction answers nothing
    tb_iter_free(it);
    return out;
}

std::vector<run_t> runs_backward(tree_bitmap *set) {
    std::vector<run_t> out;
    tb_iterator *it = tb_iter(set, -1);
    while (tb_range r = tb_iter_prev(it))
        out.push_back({tb_range_start(r), uint64_t(tb_range_start(r)) + tb_range_length(r)});
    tb_iter_free(it);
    std::reverse(out.begin(), out.end());
    return out;
}

void expect_well_formed(tree_bitmap *set) {
    std::string why;
    EXPECT_TRUE(tb_check(set, &why)) << why;
}

// The set as a plain array of booleans, with the searches written the slow way.
struct model {
    std::vector<bool> bits;
    explicit model(size_t n) : bits(n) {}

    void set(uint64_t s, uint64_t len, bool v) {
        if (s < bits.size())
            std::fill(bits.begin() + s, bits.begin() + std::min<uint64_t>(s + len, bits.size()), v);
    }
    std::vector<run_t> runs() const {
        std::vector<run_t> out;
        for (uint64_t b = 0; b < bits.size();) {
            if (!bits[b]) {
                b++;
                continue;
            }
            uint64_t e = b;
            while (e < bits.size() && bits[e]) e++;
            out.push_back({b, e});
            b = e;
        }
        return out;
    }
};

bool excluded(uint64_t b, const std::vector<tb_range> &ex) {
    for (tb_range r : ex)
        if (b >= tb_range_start(r) && b < uint64_t(tb_range_start(r)) + tb_range_length(r))
            return true;
    return false;
}

// Slices of a run outside the exclusions, top down, block by block.
std::vector<run_t> slices(run_t run, const std::vector<tb_range> &ex) {
    std::vector<run_t> out;
    bool meets = false;
    for (tb_range r : ex)
        meets |= tb_range_start(r) < run.second &&
                 uint64_t(tb_range_start(r)) + tb_range_length(r) > run.first;
    if (!meets) return {run};
    uint64_t b = run.second;
    while (b > run.first) {
        while (b > run.first && excluded(b - 1, ex)) b--;
        uint64_t top = b;
        while (b > run.first && !excluded(b - 1, ex)) b--;
        if (top > b) out.push_back({b, top});
    }
    return out;
}

tb_range as_range(run_t r) {
    return r.second > r.first ? R(r.first, r.second - r.first) : 0;
}

tb_range model_largest(const std::vector<run_t> &runs, uint64_t lo, uint64_t hi,
                       const std::vector<tb_range> &ex) {
    run_t best = {0, 0};
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        run_t c = {std::max(it->first, lo), std::min(it->second, hi)};
        if (c.first >= c.second) continue;
        for (run_t p : slices(c, ex))
            if (p.second - p.first > best.second - best.first) best = p;
    }
    return as_range(best);
}

tb_range model_find_run(const std::vector<run_t> &runs, uint64_t wanted,
                        const std::vector<tb_range> &ex) {
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (wanted > 64 && it->second - it->first < wanted) continue;
        for (run_t p : slices(*it, ex))
            if (p.second - p.first >= wanted) return as_range(p);
    }
    return model_largest(runs, 0, 0xFFFFFFFF, ex);
}

tb_range model_best_fit(const std::vector<run_t> &runs, uint64_t wanted, uint64_t lo, uint64_t hi,
                        bool allow_shorter) {
    run_t longer = {0, 0}, shorter = {0, 0};
    for (run_t r : runs) {
        run_t c = {std::max(r.first, lo), std::min(r.second, hi)};
        if (c.first >= c.second) continue;
        uint64_t len = c.second - c.first;
        if (len == wanted) return as_range(c);
        if (len > wanted && (longer.second == 0 || len < longer.second - longer.first)) longer = c;
        if (len < wanted && len > shorter.second - shorter.first) shorter = c;
    }
    if (longer.second) return as_range(longer);
    return allow_shorter ? as_range(shorter) : 0;
}

std::vector<uint8_t> to_disk(const std::vector<bool> &bits) {
    std::vector<uint8_t> bytes((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i]) bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
    return bytes;
}

// Every query of the set against the model.
void expect_matches(tree_bitmap *set, const model &m, std::mt19937 &rng, int searches) {
    expect_well_formed(set);
    std::vector<run_t> runs = m.runs();
    ASSERT_EQ(runs_forward(set), runs);
    ASSERT_EQ(runs_backward(set), runs);
    EXPECT_EQ(tb_count_ranges(set), runs.size());
    std::vector<uint8_t> disk = to_disk(m.bits);
    EXPECT_TRUE(tb_equals_bitmap(set, disk.data(), uint32_t(m.bits.size()), false));

    const uint64_t n = m.bits.size();
    // Per-block queries around every run edge and at random blocks.
    std::vector<uint64_t> blocks;
    for (size_t i = 0; i < runs.size(); i += 1 + runs.size() / 500) {
        for (uint64_t d : {0, 1}) {
            if (runs[i].first >= d) blocks.push_back(runs[i].first - d);
            blocks.push_back(runs[i].second - 1 + d);
        }
    }
    for (int i = 0; i < 300; i++) blocks.push_back(rng() % (n + 100));
    for (uint64_t b : blocks) {
        bool is_set = b < n && m.bits[b];
        auto it = std::upper_bound(runs.begin(), runs.end(), run_t{b, UINT64_MAX});
        uint64_t set_len = is_set ? std::prev(it)->second - b : 0;
        uint64_t clear_len = is_set ? 0 : it == runs.end() ? 0xFFFFFFFF : it->first - b;
        ASSERT_EQ(tb_set_run_length(set, uint32_t(b)), set_len) << "block " << b;
        ASSERT_EQ(tb_clear_run_length(set, uint32_t(b)), clear_len) << "block " << b;
    }
    for (int i = 0; i < searches; i++) {
        uint64_t lo = rng() % n, len = rng() % 3 ? rng() % 5000 : rng() % n;
        uint64_t hi = std::min(lo + len, n + 10);
        uint64_t count = 0;
        for (uint64_t b = lo; b < std::min(hi, n); b++) count += m.bits[b];
        ASSERT_EQ(tb_count_set_bits(set, R(uint32_t(lo), uint32_t(hi - lo))), count);

        std::vector<tb_range> ex;
        for (int k = rng() % 4; k > 0; k--) {
            // Exclusions over existing runs make the cut matter.
            run_t r = runs.empty() ? run_t{0, 1} : runs[rng() % runs.size()];
            uint64_t xs = r.first + rng() % (r.second - r.first + 1);
            ex.push_back(R(uint32_t(xs), uint32_t(rng() % 80)));
        }
        ASSERT_EQ(tb_find_largest_run(set, R(uint32_t(lo), uint32_t(hi - lo)), uint32_t(ex.size()),
                                      ex.data()),
                  model_largest(runs, lo, hi, ex))
            << "range " << lo << "+" << hi - lo;
        uint32_t wanted = rng() % 3 ? rng() % 70 : rng() % 1200;
        ASSERT_EQ(tb_find_run(set, wanted, uint32_t(ex.size()), ex.data()),
                  model_find_run(runs, wanted, ex))
            << "wanted " << wanted;
        bool allow = rng() % 2;
        ASSERT_EQ(tb_find_best_fit(set, wanted, R(uint32_t(lo), uint32_t(hi - lo)), allow),
                  model_best_fit(runs, wanted, lo, hi, allow))
            << "wanted " << wanted << " range " << lo << "+" << hi - lo << " allow " << allow;
    }
}

TEST(TreeBitmapTest, RangePacking) {
    static_assert(tb_range_make(0x11223344, 0x55667788) == 0x5566778811223344ull);
    static_assert(tb_range_start(0x5566778811223344ull) == 0x11223344u);
    static_assert(tb_range_length(0x5566778811223344ull) == 0x55667788u);
    EXPECT_EQ(R(7, 0), 7u); // length 0: no run
}

TEST(TreeBitmapTest, MergesAndSplitsRuns) {
    tree_bitmap *set = tb_create();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(tb_set_range(set, R(10, 5)), 0);
    EXPECT_EQ(tb_set_range(set, R(15, 60)), 0);
    EXPECT_EQ(runs_forward(set), (std::vector<run_t>{{10, 75}}));
    EXPECT_EQ(tb_find_largest_run(set, R(0, 1000), 0, nullptr), R(10, 65));
    expect_well_formed(set);
    ASSERT_EQ(tb_clear_range(set, R(40, 1)), 0);
    EXPECT_EQ(runs_forward(set), (std::vector<run_t>{{10, 40}, {41, 75}}));
    expect_well_formed(set);

    tb_reset(set);
    EXPECT_EQ(tb_count_ranges(set), 0u);
    EXPECT_EQ(tb_set_range(set, R(0, 10)), 0);
    EXPECT_EQ(tb_set_range(set, R(20, 181)), 0);
    EXPECT_EQ(runs_forward(set), (std::vector<run_t>{{0, 10}, {20, 201}}));
    EXPECT_EQ(tb_clear_run_length(set, 201), 0xFFFFFFFFu);
    EXPECT_EQ(tb_clear_run_length(set, 10), 10u);
    EXPECT_EQ(tb_set_run_length(set, 25), 176u);
    // Filling the gap joins everything into one run node.
    EXPECT_EQ(tb_set_range(set, R(5, 20)), 0);
    EXPECT_EQ(runs_forward(set), (std::vector<run_t>{{0, 201}}));
    expect_well_formed(set);
    EXPECT_EQ(tb_set_range(set, R(0, 0)), 0); // nothing
    ASSERT_EQ(tb_clear_range(set, R(100, 0)), 0);
    EXPECT_EQ(tb_count_ranges(set), 1u);

    // The top of the block space is cut off, not wrapped.
    tb_reset(set);
    EXPECT_EQ(tb_set_range(set, R(0xFFFFFF00u, 0x200)), 0);
    EXPECT_EQ(runs_forward(set), (std::vector<run_t>{{0xFFFFFF00u, 0xFFFFFFFFu}}));
    EXPECT_EQ(tb_set_range(set, R(0, 0xFFFFFFFFu)), 0);
    EXPECT_EQ(runs_forward(set), (std::vector<run_t>{{0, 0xFFFFFFFFu}}));
    ASSERT_EQ(tb_clear_range(set, R(0xFFFFFFF0u, 0xFFFFFFFFu)), 0);
    EXPECT_EQ(runs_forward(set), (std::vector<run_t>{{0, 0xFFFFFFF0u}}));
    expect_well_formed(set);
    tb_destroy(set);
}

TEST(TreeBitmapTest, BitRunAcrossBitmapNodesIsOneRun) {
    tree_bitmap *set = tb_create();
    EXPECT_EQ(tb_set_range(set, R(60, 4)), 0);
    EXPECT_EQ(tb_set_range(set, R(64, 10)), 0); // 60..73 over two bitmap nodes
    EXPECT_EQ(tb_set_range(set, R(2, 3)), 0);
    expect_well_formed(set);
    EXPECT_EQ(runs_forward(set), (std::vector<run_t>{{2, 5}, {60, 74}}));
    EXPECT_EQ(runs_backward(set), runs_forward(set));
    EXPECT_EQ(tb_set_run_length(set, 61), 13u);
    EXPECT_EQ(tb_find_largest_run(set, R(0, 1000), 0, nullptr), R(60, 14));
    EXPECT_EQ(tb_find_largest_run(set, R(65, 1000), 0, nullptr), R(65, 9));
    EXPECT_EQ(tb_find_largest_run(set, R(0, 62), 0, nullptr), R(3 - 1, 3));
    EXPECT_EQ(tb_find_best_fit(set, 14, R(0, 1000), false), R(60, 14));
    EXPECT_EQ(tb_count_set_bits(set, R(0, 1000)), 17u);
    tb_destroy(set);
}

TEST(TreeBitmapTest, BestFitAndRunSearches) {
    tree_bitmap *set = tb_create();
    // Runs of 5, 12, 9 and 20 blocks.
    for (tb_range r : {R(100, 5), R(200, 12), R(300, 9), R(400, 20)})
        EXPECT_EQ(tb_set_range(set, r), 0);
    struct {
        uint32_t wanted;
        bool allow_shorter;
        tb_range expected;
    } cases[] = {
        {8, false, R(300, 9)},   {30, true, R(400, 20)}, {30, false, 0},
        {12, false, R(200, 12)}, {3, false, R(100, 5)},  {0, false, R(100, 5)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tb_find_best_fit(set, c.wanted, R(0, 1000), c.allow_shorter), c.expected)
            << c.wanted << " " << c.allow_shorter;
    // The range clips runs: only 4 blocks of the 20-run are inside.
    EXPECT_EQ(tb_find_best_fit(set, 4, R(416, 100), false), R(416, 4));

    // Highest fit first; exclusions cut runs; the longest slice when nothing fits.
    EXPECT_EQ(tb_find_run(set, 9, 0, nullptr), R(400, 20));
    tb_range ex[] = {R(405, 2)};
    EXPECT_EQ(tb_find_run(set, 9, 1, ex), R(407, 13));
    EXPECT_EQ(tb_find_run(set, 14, 1, ex), R(407, 13));
    EXPECT_EQ(tb_set_range(set, R(1000, 500)), 0);
    tb_range ex2[] = {R(1100, 50), R(1120, 300)};
    EXPECT_EQ(tb_find_run(set, 100, 2, ex2), R(1000, 100));
    EXPECT_EQ(tb_find_run(set, 101, 2, ex2), R(1000, 100)); // none fits: the largest slice
    EXPECT_EQ(tb_find_largest_run(set, R(0, 1000), 0, nullptr), R(400, 20));
    tb_destroy(set);
}

TEST(TreeBitmapTest, BitmapConversionsRoundTrip) {
    std::mt19937 rng(5);
    for (uint32_t nbits : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 130u, 1000u, 4099u, 70001u}) {
        for (int density : {0, 3, 50, 97, 100}) {
            for (bool take_clear : {false, true}) {
                SCOPED_TRACE(std::to_string(nbits) + " bits, " + std::to_string(density) + "%" +
                             (take_clear ? " clear" : " set"));
                model m(nbits);
                // Runs of mixed lengths at the given density.
                for (uint64_t b = 0; b < nbits;) {
                    uint64_t len = 1 + (rng() % 4 == 0 ? rng() % 300 : rng() % 20);
                    m.set(b, len, int(rng() % 100) < density);
                    b += len;
                }
                std::vector<uint8_t> disk = to_disk(m.bits);
                if (take_clear)
                    for (auto &byte : disk) byte = uint8_t(~byte);
                if (nbits % 8) disk.back() ^= uint8_t(0xFF >> (nbits % 8)); // garbage padding
                tree_bitmap *set = tb_create();
                EXPECT_EQ(tb_set_range(set, R(5, 100)), 0); // replaced by the init
                ASSERT_EQ(tb_init_from_bitmap(set, disk.data(), nbits, take_clear), 0);
                expect_well_formed(set);
                EXPECT_EQ(runs_forward(set), m.runs());
                EXPECT_TRUE(tb_equals_bitmap(set, disk.data(), nbits, take_clear));
                if (nbits) {
                    uint32_t b = rng() % nbits;
                    tb_range one = R(b, 1);
                    bool was = m.bits[b];
                    EXPECT_EQ(was ? tb_clear_range(set, one) : tb_set_range(set, one), 0);
                    EXPECT_FALSE(tb_equals_bitmap(set, disk.data(), nbits, take_clear));
                }
                EXPECT_EQ(tb_set_range(set, R(nbits + 1, 3)), 0); // beyond the bitmap
                EXPECT_FALSE(tb_equals_bitmap(set, disk.data(), nbits, take_clear));

                // A slice at an unaligned base replaces exactly its blocks.
                model whole(nbits + 300);
                tb_reset(set);
                for (int k = 0; k < 20; k++) {
                    uint32_t s = rng() % (nbits + 300);
                    uint32_t len = std::min<uint32_t>(rng() % 150, nbits + 300 - s);
                    EXPECT_EQ(tb_set_range(set, R(s, len)), 0);
                    whole.set(s, len, true);
                }
                uint32_t base = rng() % 150;
                ASSERT_EQ(tb_set_bits_from_bitmap(set, disk.data(), base, nbits, take_clear), 0);
                for (uint32_t i = 0; i < nbits; i++) whole.bits[base + i] = m.bits[i];
                expect_well_formed(set);
                EXPECT_EQ(runs_forward(set), whole.runs());
                tb_destroy(set);
            }
        }
    }
}

// Random runs set and cleared against the model, checking the structure and
// every query after every step.
TEST(TreeBitmapTest, SmallRandomAgainstModelEveryStep) {
    const uint32_t kBlocks = 4096;
    for (uint32_t seed : {11u, 12u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        tree_bitmap *set = tb_create();
        model m(kBlocks);
        for (int op = 0; op < 1500; op++) {
            uint32_t start = rng() % kBlocks;
            uint32_t len = rng() % 4 == 0 ? rng() % 400 : rng() % 70;
            len = std::min(len, kBlocks - start);
            bool on = rng() % 2;
            ASSERT_EQ(on ? tb_set_range(set, R(start, len)) : tb_clear_range(set, R(start, len)),
                      0);
            m.set(start, len, on);
            std::string why;
            ASSERT_TRUE(tb_check(set, &why)) << "after op " << op << ": " << why;
            ASSERT_EQ(runs_forward(set), m.runs()) << "after op " << op;
            if (op % 25 == 0) expect_matches(set, m, rng, 20);
            if (HasFatalFailure()) return;
        }
        tb_destroy(set);
    }
}

TEST(TreeBitmapTest, LargeRandomAgainstModel) {
    const uint32_t kBlocks = 1u << 20;
    std::mt19937 rng(20240611);
    tree_bitmap *set = tb_create();
    model m(kBlocks);
    const int kOps = 100000;
    for (int op = 0; op < kOps; op++) {
        uint32_t start = rng() % kBlocks;
        int kind = rng() % 10;
        uint32_t len = kind < 5 ? 1 + rng() % 64 : kind < 8 ? 1 + rng() % 300 : rng() % 5000;
        len = std::min(len, kBlocks - start);
        bool on = rng() % 2;
        ASSERT_EQ(on ? tb_set_range(set, R(start, len)) : tb_clear_range(set, R(start, len)), 0);
        m.set(start, len, on);
        std::string why;
        ASSERT_TRUE(tb_check(set, &why)) << "after op " << op << ": " << why;
        if (op % 10000 == 9999) {
            SCOPED_TRACE(op);
            expect_matches(set, m, rng, 60);
            if (HasFatalFailure()) break;
        }
    }
    tb_destroy(set);
}

// Best fit on fragmented bitmaps: many short holes of one size and rarer
// holes of every length, the shape of a volume a defragmenter works on. The
// searches skip subtrees by their length classes; the answers must be the
// model's, for wants at, around and between the hole sizes and for ranges
// whose ends fall inside runs, on a set filled from disk and after changes.
TEST(TreeBitmapTest, BestFitOnFragmentedBitmapsAgreesWithTheModel) {
    const uint32_t kBlocks = 1u << 18;
    for (uint32_t seed : {5u, 6u, 7u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        model m(kBlocks);
        const uint32_t common = 2 + rng() % 6;
        for (uint32_t b = 0; b + common < kBlocks; b += common + 1 + rng() % 6) {
            uint32_t len = rng() % 40 == 0 ? 1 + rng() % (rng() % 4 ? 100 : 3000) : common;
            m.set(b, std::min(len, kBlocks - b), true);
            b += len;
        }
        std::vector<uint8_t> disk = to_disk(m.bits);
        tree_bitmap *set = tb_create();
        ASSERT_EQ(tb_init_from_bitmap(set, disk.data(), kBlocks, false), 0);
        for (int round = 0; round < 3; round++) {
            std::string why;
            ASSERT_TRUE(tb_check(set, &why)) << why;
            std::vector<run_t> runs = m.runs();
            std::vector<uint64_t> lengths;
            for (run_t r : runs) lengths.push_back(r.second - r.first);
            for (int q = 0; q < 1500; q++) {
                uint64_t wanted = lengths[rng() % lengths.size()] + (rng() % 3) - 1;
                if (q % 5 == 0) wanted = rng() % 4000;
                uint64_t lo = 0, hi = kBlocks;
                if (q % 2) {
                    run_t r = runs[rng() % runs.size()];
                    lo = r.first + rng() % (r.second - r.first); // inside a run
                    hi = std::min<uint64_t>(lo + 1 + rng() % (kBlocks / 4), kBlocks);
                }
                bool allow = rng() % 2;
                ASSERT_EQ(tb_find_best_fit(set, uint32_t(wanted),
                                           R(uint32_t(lo), uint32_t(hi - lo)), allow),
                          model_best_fit(runs, wanted, lo, hi, allow))
                    << "wanted " << wanted << " range " << lo << "+" << hi - lo << " allow "
                    << allow << " round " << round;
            }
            // Take the found runs and free some space elsewhere, as moves do.
            for (int op = 0; op < 300; op++) {
                uint32_t start = rng() % kBlocks;
                uint32_t len = std::min<uint32_t>(1 + rng() % 90, kBlocks - start);
                bool on = rng() % 2;
                ASSERT_EQ(
                    on ? tb_set_range(set, R(start, len)) : tb_clear_range(set, R(start, len)), 0);
                m.set(start, len, on);
            }
        }
        tb_destroy(set);
    }
}

// A set loaded slice by slice, as the allocator loads the allocation file,
// holds and answers what the set loaded whole does: slices in ascending
// order of whole bytes, at unaligned bases, in any order, and over blocks
// the set already held.
TEST(TreeBitmapTest, LoadedInSlicesEqualsLoadedWhole) {
    const uint32_t kBlocks = 1u << 17;
    for (uint32_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        model m(kBlocks);
        for (uint64_t b = 0; b < kBlocks;) {
            uint64_t len = 1 + (rng() % 5 == 0 ? rng() % 400 : rng() % 12);
            m.set(b, len, rng() % 2);
            b += len;
        }
        std::vector<uint8_t> disk = to_disk(m.bits);
        tree_bitmap *whole = tb_create();
        ASSERT_EQ(tb_init_from_bitmap(whole, disk.data(), kBlocks, false), 0);
        const std::vector<run_t> runs = runs_forward(whole);
        ASSERT_EQ(runs, m.runs());

        for (int order = 0; order < 3; order++) {
            SCOPED_TRACE("order " + std::to_string(order));
            // Slice bounds: whole 4096-byte stretches, then random, unaligned.
            std::vector<uint32_t> cuts = {0};
            while (cuts.back() < kBlocks) {
                uint32_t len = order == 0 ? 32768 : 1 + rng() % (rng() % 4 ? 3000 : 40);
                cuts.push_back(std::min(kBlocks, cuts.back() + len));
            }
            std::vector<size_t> slices(cuts.size() - 1);
            for (size_t i = 0; i < slices.size(); i++) slices[i] = i;
            if (order == 2) std::shuffle(slices.begin(), slices.end(), rng);
            tree_bitmap *set = tb_create();
            if (order == 2) { // stale blocks the slices replace
                for (int k = 0; k < 200; k++)
                    EXPECT_EQ(tb_set_range(set, R(rng() % kBlocks, rng() % 300)), 0);
            }
            for (size_t i : slices) {
                uint32_t base = cuts[i], n = cuts[i + 1] - base;
                std::vector<bool> part(m.bits.begin() + base, m.bits.begin() + base + n);
                std::vector<uint8_t> bytes = to_disk(part);
                ASSERT_EQ(tb_set_bits_from_bitmap(set, bytes.data(), base, n, false), 0);
            }
            // Stale blocks past the end.
            ASSERT_EQ(tb_clear_range(set, R(kBlocks, 0xFFFFFFFF - kBlocks)), 0);
            expect_matches(set, m, rng, 300);
            for (int q = 0; q < 300; q++) {
                uint32_t wanted = 1 + rng() % (q % 3 ? 70 : 600);
                uint32_t lo = rng() % kBlocks, len = rng() % 3 ? rng() % 5000 : kBlocks;
                for (bool allow : {false, true})
                    ASSERT_EQ(tb_find_best_fit(set, wanted, R(lo, len), allow),
                              tb_find_best_fit(whole, wanted, R(lo, len), allow))
                        << "wanted " << wanted << " at " << lo << "+" << len;
            }
            tb_destroy(set);
        }
        tb_destroy(whole);
    }
}

// Readers iterate and search while a writer changes the set: the lock keeps
// every reader on whole nodes (a missing lock shows as a use after free).
TEST(TreeBitmapTest, ReadersAndWriterShareTheSet) {
    tree_bitmap *set = tb_create();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&, r] {
            std::mt19937 rng(r);
            while (!stop) {
                tb_iterator *it = tb_iter(set, r % 2 ? -1 : 0);
                uint64_t total = 0;
                while (tb_range x = r % 2 ? tb_iter_prev(it) : tb_iter_next(it))
                    total += tb_range_length(x);
                tb_iter_free(it);
                EXPECT_LE(total, (1u << 16) + 100);
                tb_find_run(set, rng() % 200, 0, nullptr);
                tb_find_best_fit(set, rng() % 200, R(0, 1 << 16), true);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::mt19937 rng(99);
    for (int op = 0; op < 2000; op++) {
        tb_range run = R(rng() % (1 << 16), std::min<uint32_t>(rng() % 300, 100));
        EXPECT_EQ(rng() % 2 ? tb_set_range(set, run) : tb_clear_range(set, run), 0);
    }
    stop = true;
    for (auto &t : readers) t.join();
    expect_well_formed(set);
    tb_destroy(set);
}

using TreeBitmapDeathTest = ::testing::Test;

TEST_F(TreeBitmapDeathTest, BadIterationDirectionStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tree_bitmap *set = tb_create();
    EXPECT_DEATH(tb_iter(set, 1), "false");
    tb_destroy(set);
}

} // namespace
