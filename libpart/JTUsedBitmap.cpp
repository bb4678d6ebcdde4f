#include "libpart/JTUsedBitmap.h"

#include <algorithm>

#include "JTApp/JTLog.h"
#include "libfsutils/fsu_alloc.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Function clones are chosen by a resolver that runs while the program is
// loaded, before the thread sanitizer's runtime is ready, so that build keeps
// the default code only.
#if defined(__SANITIZE_THREAD__)
#define USED_BITMAP_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define USED_BITMAP_CLONES
#endif
#endif
#ifndef USED_BITMAP_CLONES
#define USED_BITMAP_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#endif

namespace {

// 64 bits from the byte on, most significant first; bytes past the memory
// read as zeros.
inline uint64_t wordAt(const uint8_t *bits, uint64_t byte, uint64_t bytes) {
    uint64_t w = 0;
    if (byte + 8 <= bytes) {
        std::memcpy(&w, bits + byte, 8);
        return __builtin_bswap64(w);
    }
    for (int k = 0; k < 8; k++) w = w << 8 | (byte + k < bytes ? bits[byte + k] : 0);
    return w;
}

constexpr uint64_t kTop = uint64_t(1) << 63;

// Bits in reverse order: the first bit becomes the least significant.
inline uint64_t reversed(uint64_t w) {
    w = __builtin_bswap64(w);
    w = (w >> 4 & 0x0F0F0F0F0F0F0F0FULL) | (w & 0x0F0F0F0F0F0F0F0FULL) << 4;
    w = (w >> 2 & 0x3333333333333333ULL) | (w & 0x3333333333333333ULL) << 2;
    return (w >> 1 & 0x5555555555555555ULL) | (w & 0x5555555555555555ULL) << 1;
}

inline uint32_t bitCount(uint64_t w) {
    w -= w >> 1 & 0x5555555555555555ULL;
    w = (w & 0x3333333333333333ULL) + (w >> 2 & 0x3333333333333333ULL);
    w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return uint32_t(w * 0x0101010101010101ULL >> 56);
}

// Writes the positions of the set bits of `changes` but the first (bit 63
// first) from `first` on, and returns how many. In reverse order each next
// position is one step of the lowest set bit, with no chain through a
// leading-zero count; eight are written at a time, the count says how many
// count. Kept apart from the common word, which does not need its
// registers.
USED_BITMAP_CLONES uint32_t writeMoreChanges(uint64_t changes, uint64_t first, uint64_t *out) {
    uint64_t r = reversed(changes);
    r &= r - 1;
    const uint32_t more = bitCount(r);
    for (uint32_t done = 0; done < more; done += 8)
        for (int k = 0; k < 8; k++) {
            out[done + k] = first + uint64_t(__builtin_ctzll(r | kTop));
            r &= r - 1;
        }
    return more;
}

// Writes the positions of the bits of `w` that differ from the bit before
// them (bit 63 first, `carry` before it) from `first` on, and returns how
// many. Most words of a used bitmap hold no change or one, so one position
// is written unconditionally (the count says whether it counts) and only
// busier words take the branch. Needs 65 free entries at `out`.
inline uint32_t writeChanges(uint64_t w, uint64_t &carry, uint64_t first, uint64_t *out) {
    const uint64_t changes = w ^ (w >> 1 | carry << 63);
    carry = w & 1;
    out[0] = first + uint64_t(__builtin_clzll(changes | 1));
    if (__builtin_expect(!(changes & (changes - 1)), 1)) return changes != 0;
    return 1 + writeMoreChanges(changes, first, out + 1);
}

std::atomic<bool> wideDecoding{true};

#if defined(__x86_64__)
// Eight words at once on processors with 512-bit vectors: each word's
// change mask, its first change by a leading-zero count, and the words that
// have one packed into the buffer; a group with a busier word goes word by
// word. Stops before `whole` or once `cap` changes are written, and returns
// the new count.
__attribute__((target("avx512f,avx512cd,avx512bw"))) uint32_t
writeChangesWide(const uint8_t *bits, uint64_t &word, uint64_t whole, uint64_t &carry,
                 uint64_t *out, uint32_t n, uint32_t cap) {
    // Reverses the bytes of each word: the first bit becomes bit 63.
    const __m512i swap = _mm512_set_epi64(
        0x08090A0B0C0D0E0FLL, 0x0001020304050607LL, 0x08090A0B0C0D0E0FLL, 0x0001020304050607LL,
        0x08090A0B0C0D0E0FLL, 0x0001020304050607LL, 0x08090A0B0C0D0E0FLL, 0x0001020304050607LL);
    const __m512i lanes = _mm512_set_epi64(448, 384, 320, 256, 192, 128, 64, 0);
    for (; word + 8 <= whole && n < cap; word += 8) {
        const __m512i w = _mm512_shuffle_epi8(_mm512_loadu_si512(bits + word * 8), swap);
        // Each word's preceding word, the first one's carried in lane 7.
        // (The zero-masking forms: the plain ones trip a false warning.)
        const __m512i before =
            _mm512_maskz_alignr_epi64(0xFF, w, _mm512_set1_epi64(int64_t(carry)), 7);
        const __m512i changes =
            _mm512_xor_si512(w, _mm512_or_si512(_mm512_maskz_srli_epi64(0xFF, w, 1),
                                                _mm512_maskz_slli_epi64(0xFF, before, 63)));
        const __mmask8 busy =
            _mm512_test_epi64_mask(changes, _mm512_add_epi64(changes, _mm512_set1_epi64(-1)));
        if (busy) {
            for (uint64_t k = word; k < word + 8; k++) {
                uint64_t x;
                std::memcpy(&x, bits + k * 8, 8);
                n += writeChanges(__builtin_bswap64(x), carry, k * 64, out + n);
            }
            continue;
        }
        const __mmask8 some = _mm512_test_epi64_mask(changes, changes);
        const __m512i at =
            _mm512_add_epi64(_mm512_lzcnt_epi64(changes),
                             _mm512_add_epi64(lanes, _mm512_set1_epi64(int64_t(word * 64))));
        _mm512_storeu_si512(out + n, _mm512_maskz_compress_epi64(some, at));
        n += uint32_t(__builtin_popcount(some));
        carry = bits[word * 8 + 63] & 1;
    }
    return n;
}

bool wideDecoder() {
    static const bool supported = __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512cd") &&
                                  __builtin_cpu_supports("avx512bw");
    return supported && wideDecoding.load(std::memory_order_relaxed);
}
#else
uint32_t writeChangesWide(const uint8_t *, uint64_t &, uint64_t, uint64_t &, uint64_t *, uint32_t n,
                          uint32_t) {
    return n;
}
bool wideDecoder() {
    return false;
}
#endif

} // namespace

JTLargeRange JTLargeRange::rangeAlignedTo(uint64_t alignment) const {
    if (alignment == 0) return *this;
    const uint64_t start = offset_ / alignment * alignment;
    const uint64_t stop = (end() + alignment - 1) / alignment * alignment;
    return JTLargeRange(start, stop - start);
}

QString JTLargeRange::description() const {
    return QStringLiteral("<%1 %2>").arg(offset_).arg(length_);
}

void JTUsedBitmapIterator::setWideDecodingForTesting(bool on) {
    wideDecoding = on;
}

JTUsedBitmap::~JTUsedBitmap() {
    if (record_.bitmap) fsu_free(record_.bitmap, record_.bitmap_bytes);
}

JTUsedBitmapIterator JTUsedBitmap::iterator() {
    return JTUsedBitmapIterator(shared_from_this(), 0, 0);
}

JTUsedBitmapIterator
JTUsedBitmap::iteratorCoalescingGapsOfSizeMaximumChunkSize(uint32_t coalesceSize,
                                                           uint32_t maxChunkSize) {
    return JTUsedBitmapIterator(shared_from_this(), coalesceSize, maxChunkSize);
}

JTUsedBitmapIterator::JTUsedBitmapIterator(std::shared_ptr<JTUsedBitmap> bitmap,
                                           uint32_t coalesceSize, uint32_t maxChunkSize)
    : coalesceSize_(coalesceSize), maxChunkSize_(maxChunkSize), usedBitmap_(std::move(bitmap)) {}

bool JTUsedBitmapIterator::usable() const {
    const used_bitmap &r = usedBitmap_->record();
    if (r.blockSize == 0 || r.sectorSize == 0 || (r.length && !r.bitmap) ||
        r.length > r.bitmap_bytes * 8) {
        JTLog("Unusable used-block bitmap (length %llu, %llu bytes of bits, block size %u, "
              "sector size %u)",
              (unsigned long long)r.length, (unsigned long long)r.bitmap_bytes, r.blockSize,
              r.sectorSize);
        return false;
    }
    return true;
}

// Processors with a leading-zero count instruction take one instruction per
// word less.
USED_BITMAP_CLONES void JTUsedBitmapIterator::refill(uint64_t bit) {
    const used_bitmap &r = usedBitmap_->record();
    const uint64_t words = (r.length + 63) / 64;
    uint64_t word = bit / 64;
    decodedFrom_ = word * 64;
    bitBefore_ =
        word != 0 && (r.bitmap[(decodedFrom_ - 1) / 8] & (0x80 >> ((decodedFrom_ - 1) % 8)));
    uint64_t carry = bitBefore_;
    uint64_t *out = changes_.get();
    uint32_t n = 0;
    // Whole words (eight at a time where vectors allow, else four), then
    // the last one, cut at the length.
    const uint64_t whole = r.length / 64;
    if (wideDecoder()) n = writeChangesWide(r.bitmap, word, whole, carry, out, n, kChanges);
    for (; word + kWordsAtOnce <= whole && n < kChanges; word += kWordsAtOnce)
        for (uint64_t k = word; k < word + kWordsAtOnce; k++) {
            uint64_t w;
            std::memcpy(&w, r.bitmap + k * 8, 8);
            n += writeChanges(__builtin_bswap64(w), carry, k * 64, out + n);
        }
    for (; word < words && n < kChanges; word++) {
        uint64_t w = wordAt(r.bitmap, word * 8, r.bitmap_bytes);
        if (word == whole) w &= ~(UINT64_MAX >> (r.length % 64));
        n += writeChanges(w, carry, word * 64, out + n);
    }
    if (word == words) {
        // A run up to the end ends there.
        if (carry) out[n++] = word * 64;
        decodedTo_ = UINT64_MAX;
    } else {
        decodedTo_ = word * 64;
    }
    out[n] = decodedTo_;
    count_ = n;
    next_ = 0;
}

void JTUsedBitmapIterator::seek(uint64_t bit) {
    if (bit < decodedFrom_ || bit >= decodedTo_) refill(bit);
    while (changes_[next_] <= bit) next_++;
    while (next_ > 0 && changes_[next_ - 1] > bit) next_--;
}

uint64_t JTUsedBitmapIterator::find(uint64_t start, uint64_t end, bool set) {
    while (start < end) {
        seek(start);
        if ((bitBefore_ ^ (next_ & 1)) == set) return start;
        const uint64_t change = changes_[next_];
        // No change up to the end of the decoded bits: go on after them.
        if (next_ == count_ && change != UINT64_MAX) {
            start = change;
            continue;
        }
        return change < end ? change : end;
    }
    return end;
}

std::optional<JTLargeRange> JTUsedBitmapIterator::nextObjectSlowly() {
    if (std::optional<JTLargeRange> range = bitmapRangeSlowly()) return range;
    return unusable_ ? std::nullopt : pastTheBitmap();
}

std::optional<JTLargeRange> JTUsedBitmapIterator::pastTheBitmap() {
    const used_bitmap &r = usedBitmap_->record();
    const std::vector<JTLargeRange> &past = usedBitmap_->bytesPastTheBitmap();
    // Only what the bitmap's ranges did not cover.
    const uint64_t bitmapEnd = r.offset * r.sectorSize + r.length * r.blockSize;
    for (; pastIndex_ < past.size(); pastIndex_++) {
        const JTLargeRange &e = past[pastIndex_];
        const uint64_t start = std::max({e.offset(), bitmapEnd, pastPosition_});
        if (start >= e.end()) continue;
        uint64_t length = e.end() - start;
        if (maxChunkSize_ && length > maxChunkSize_) length = maxChunkSize_;
        pastPosition_ = start + length;
        return JTLargeRange(start, length);
    }
    return std::nullopt;
}

std::optional<JTLargeRange> JTUsedBitmapIterator::bitmapRangeSlowly() {
    if (done_) return std::nullopt;
    const used_bitmap &r = usedBitmap_->record();
    const uint64_t base = r.offset * r.sectorSize;
    const uint64_t B = r.blockSize;
    const uint64_t n = r.length;
    const uint64_t limit = maxChunkSize_;

    if (offset_ == kNotStarted) {
        if (!usable()) {
            done_ = true;
            unusable_ = true;
            return std::nullopt;
        }
        changes_ = std::make_unique<uint64_t[]>(kBufferSize);
        base_ = base;
        blockSize_ = B;
        coalesceBlocks_ = coalesceSize_ / B;
        if (r.offset != 0) {
            offset_ = 0;
        } else {
            const uint64_t skipped = find(0, n, true);
            if (skipped >= n) {
                done_ = true;
                return std::nullopt;
            }
            offset_ = base + skipped * B;
            nextBlock_ = skipped;
            blockValid_ = true;
        }
    }
    const uint64_t position = offset_;
    // The block of a position at a block's start is kept; others are divided.
    uint64_t block = position < base ? 0 : blockValid_ ? nextBlock_ : (position - base) / B;
    blockValid_ = false;
    if (block >= n) {
        done_ = true;
        return std::nullopt;
    }
    uint64_t searchEnd = n;
    if (limit) {
        if (position < base) {
            offset_ += limit;
            return JTLargeRange(position, limit);
        }
        const uint64_t stop = (position + limit - base + B - 1) / B;
        searchEnd = std::min(n, stop);
    }
    const uint64_t coalesceBlocks = coalesceBlocks_;
    uint64_t runEnd, nextUsed;
    for (uint64_t current = block;;) {
        const uint64_t unused = find(current, searchEnd, false);
        const uint64_t gap = unused < n ? find(unused, n, true) - unused : 0;
        nextUsed = unused + gap;
        if (gap > coalesceBlocks || nextUsed >= n || unused >= n ||
            (limit && base + nextUsed * B >= position + limit)) {
            runEnd = unused;
            break;
        }
        current = nextUsed;
    }
    const uint64_t endByte = base + runEnd * B;
    if (endByte <= position) {
        // The position lies in unused blocks (a chunk step ran past the area
        // in front of the volume): go on at the next used block.
        offset_ = base + nextUsed * B;
        nextBlock_ = nextUsed;
        blockValid_ = true;
        if (nextUsed < n) seek(nextUsed);
        return nextObject();
    }
    if (limit && endByte - position > limit) {
        offset_ = position + limit;
        return JTLargeRange(position, limit);
    }
    offset_ = base + nextUsed * B;
    nextBlock_ = nextUsed;
    blockValid_ = true;
    // Ready for the inline step when the next run's start was decoded.
    if (nextUsed < n) seek(nextUsed);
    return JTLargeRange(position, endByte - position);
}
