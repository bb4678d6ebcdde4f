// Tree bitmap: filling from an on-disk bitmap of 2^30 blocks, loading one of
// 2^28 blocks whole and in stretches, and searches for
// a free run of at least n blocks against a linear scan of the same bitmap.
#include "libfsutils/tree_bitmap.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <random>
#include <vector>

namespace {

// A bitmap (most significant bit first) whose bits flip state with
// probability `fragmentation` from one block to the next: runs average
// 1 / fragmentation blocks.
std::vector<uint8_t> make_bitmap(uint64_t nbits, double fragmentation, uint32_t seed) {
    std::vector<uint8_t> bytes(nbits / 8);
    std::mt19937_64 rng(seed);
    if (fragmentation >= 0.5) {
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t w = rng();
            std::memcpy(&bytes[i], &w, std::min<size_t>(8, bytes.size() - i));
        }
        return bytes;
    }
    std::geometric_distribution<uint64_t> run(fragmentation);
    bool on = false;
    for (uint64_t b = 0; b < nbits;) {
        uint64_t e = std::min(nbits, b + 1 + run(rng));
        if (on) {
            for (; b < e && b % 8; b++) bytes[b / 8] |= uint8_t(0x80 >> (b % 8));
            if (e - b >= 8) {
                std::memset(&bytes[b / 8], 0xFF, (e - b) / 8);
                b += (e - b) / 8 * 8;
            }
            for (; b < e; b++) bytes[b / 8] |= uint8_t(0x80 >> (b % 8));
        }
        b = e;
        on = !on;
    }
    return bytes;
}

void BM_InitFromBitmap(benchmark::State &state) {
    const uint64_t nbits = uint64_t(1) << 30;
    double fragmentation = state.range(0) / 100.0;
    std::vector<uint8_t> bitmap = make_bitmap(nbits, fragmentation, 1);
    tree_bitmap *set = tb_create();
    size_t bytes = 0;
    for (auto _ : state) {
        tb_reset(set);
        struct mallinfo2 before = mallinfo2();
        if (tb_init_from_bitmap(set, bitmap.data(), uint32_t(nbits), true) < 0)
            std::abort(); // the figures need the whole set
        struct mallinfo2 after = mallinfo2();
        bytes = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
    }
    double runs = tb_count_ranges(set);
    state.counters["runs"] = runs;
    state.counters["bytes_per_run"] = bytes / runs;
    state.counters["MiB"] = bytes / 1048576.0;
    tb_destroy(set);
}

// The same bitmap of 2^28 blocks loaded whole, and in stretches of 4096
// bytes in ascending order as the HFS+ allocator loads an allocation file.
void BM_LoadWholeOrInStretches(benchmark::State &state) {
    const uint64_t nbits = uint64_t(1) << 28, stretch = 32768;
    std::vector<uint8_t> bitmap = make_bitmap(nbits, state.range(0) / 100.0, 1);
    const bool in_stretches = state.range(1) != 0;
    tree_bitmap *set = tb_create();
    for (auto _ : state) {
        tb_reset(set);
        if (!in_stretches) {
            if (tb_init_from_bitmap(set, bitmap.data(), uint32_t(nbits), true) < 0)
                std::abort(); // the figures need the whole set
            continue;
        }
        for (uint64_t at = 0; at < nbits; at += stretch)
            if (tb_set_bits_from_bitmap(set, bitmap.data() + at / 8, uint32_t(at),
                                        uint32_t(stretch), true) < 0)
                std::abort(); // the figures need every stretch
    }
    state.counters["runs"] = tb_count_ranges(set);
    tb_destroy(set);
}

// A set of 1 000 000 free runs with lengths averaging 100 blocks.
struct search_fixture {
    std::vector<uint8_t> bitmap;
    uint32_t nbits;
    tree_bitmap *set;
    std::vector<uint32_t> wanted[2]; // mixed lengths; lengths that (almost) never fit

    search_fixture() {
        uint64_t n = 200'000'000;
        bitmap = make_bitmap(n, 0.01, 2);
        nbits = uint32_t(n);
        set = tb_create();
        if (tb_init_from_bitmap(set, bitmap.data(), nbits, false) < 0)
            std::abort(); // the figures need the whole set
        std::mt19937 rng(3);
        for (int i = 0; i < 4096; i++) {
            wanted[0].push_back(65 + rng() % 1200);
            wanted[1].push_back(1500 + rng() % 1500);
        }
    }
};

search_fixture &fixture() {
    static search_fixture f;
    return f;
}

// The same answer as tb_find_run without exclusions: the highest run of at
// least `wanted` set bits, scanning down from the top a word at a time; when
// none is that long, the longest run (the highest of equal ones).
uint64_t scan_highest_run(const std::vector<uint8_t> &bitmap, uint64_t nbits, uint64_t wanted,
                          uint64_t *start) {
    uint64_t run_end = 0, run = 0; // the run reaching down to the current position
    uint64_t best_start = 0, best = 0;
    auto run_ends = [&]() {
        if (run > best) {
            best = run;
            best_start = run_end - run;
        }
        run = 0;
    };
    for (uint64_t k = nbits / 64; k-- > 0;) {
        uint64_t w;
        std::memcpy(&w, &bitmap[k * 8], 8);
        w = __builtin_bswap64(w); // block k*64 + i is bit 63 - i
        if (w == ~0ull) {
            if (!run) run_end = k * 64 + 64;
            run += 64;
            continue;
        }
        for (int i = 63; i >= 0; i--) { // downwards through the window
            if (w >> (63 - i) & 1) {
                if (!run) run_end = k * 64 + i + 1;
                run++;
            } else if (run) {
                if (run >= wanted) {
                    *start = run_end - run;
                    return run;
                }
                run_ends();
            }
        }
    }
    if (run >= wanted) {
        *start = run_end - run;
        return run;
    }
    run_ends();
    *start = best_start;
    return best;
}

void BM_FindRun(benchmark::State &state) {
    search_fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tb_find_run(f.set, f.wanted[state.range(0)][i++ & 4095], 0, nullptr));
    }
    state.counters["runs"] = tb_count_ranges(f.set);
    state.SetItemsProcessed(state.iterations());
}

void BM_LinearScanFindRun(benchmark::State &state) {
    search_fixture &f = fixture();
    size_t i = 0;
    uint64_t checked = 0;
    for (auto _ : state) {
        uint32_t wanted = f.wanted[state.range(0)][i++ & 4095];
        uint64_t start = 0;
        uint64_t len = scan_highest_run(f.bitmap, f.nbits, wanted, &start);
        benchmark::DoNotOptimize(len);
        if (checked < 16) { // both find the same run
            checked++;
            tb_range r = tb_find_run(f.set, wanted, 0, nullptr);
            if (tb_range_start(r) != start || tb_range_length(r) != len)
                state.SkipWithError("linear scan and tree disagree");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_InitFromBitmap)->Arg(1)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadWholeOrInStretches)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRun)->Arg(0)->Arg(1);
BENCHMARK(BM_LinearScanFindRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
