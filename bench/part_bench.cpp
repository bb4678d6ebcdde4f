// The used-range iterator of the partition library against a plain scan of
// the same bitmap, bit by bit, in one run: an aged pattern (runs of 256 bits
// on average) and alternating bits, over 2^27 bits.
#include "libfsutils/fsu_alloc.h"
#include "libpart/JTUsedBitmap.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr uint64_t kBits = uint64_t(1) << 27;

std::shared_ptr<JTUsedBitmap> makeBitmap(bool alternating) {
    auto b = JTUsedBitmap::create();
    used_bitmap *r = b->usedBitmap();
    r->sectorSize = 512;
    r->blockSize = 4096;
    r->length = kBits;
    r->bitmap_bytes = kBits / 8;
    r->bitmap = static_cast<uint8_t *>(fsu_calloc(r->bitmap_bytes));
    if (alternating) {
        std::fill(r->bitmap, r->bitmap + r->bitmap_bytes, 0xAA);
        return b;
    }
    std::mt19937_64 random(7);
    bool used = true;
    for (uint64_t i = 0; i < kBits;) {
        const uint64_t run = 1 + random() % 511;
        for (uint64_t j = 0; j < run && i < kBits; j++, i++)
            if (used) r->bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
        used = !used;
    }
    return b;
}

// The plain scan: the same ranges, one call per range as the iterator's
// callers take them, found one bit at a time.
class PlainScan {
  public:
    explicit PlainScan(const used_bitmap &r) : r_(r) {}
    __attribute__((noinline)) std::optional<JTLargeRange> next() {
        const uint64_t n = r_.length;
        while (i_ < n && !bit(i_)) i_++;
        if (i_ >= n) return std::nullopt;
        const uint64_t start = i_;
        while (i_ < n && bit(i_)) i_++;
        return JTLargeRange(start * r_.blockSize, (i_ - start) * r_.blockSize);
    }

  private:
    bool bit(uint64_t i) const { return r_.bitmap[i / 8] & (0x80 >> (i % 8)); }
    const used_bitmap &r_;
    uint64_t i_ = 0;
};

uint64_t plainScan(const used_bitmap &r) {
    PlainScan scan(r);
    uint64_t bytes = 0;
    while (auto range = scan.next()) bytes += range->length();
    return bytes;
}

void BM_Iterator(benchmark::State &state) {
    auto b = makeBitmap(state.range(0) != 0);
    for (auto _ : state) {
        auto it = b->iterator();
        uint64_t n = 0;
        while (auto range = it.nextObject()) n += range->length();
        benchmark::DoNotOptimize(n);
    }
}

void BM_PlainScan(benchmark::State &state) {
    auto b = makeBitmap(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(plainScan(b->record()));
}

// Argument 0: aged pattern; 1: alternating bits.
BENCHMARK(BM_Iterator)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
