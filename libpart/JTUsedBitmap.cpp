#include "libpart/JTUsedBitmap.h"

#include "JTApp/JTLog.h"
#include "libfsutils/fsu_alloc.h"

#include <cstring>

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

// Finds bits a word at a time, so that a run costs what its length in words
// is, and keeps the last word read: a run's end and the next run's start
// often lie in the same word. Words are aligned: word i holds bits
// [64 i, 64 i + 64), the first bit most significant.
class WordCursor {
  public:
    WordCursor(const uint8_t *bits, uint64_t bytes) : bits_(bits), bytes_(bytes) {}

    // The first bit in [start, end) that is set (or clear, without `set`),
    // or end.
    uint64_t find(uint64_t start, uint64_t end, bool set) {
        while (start < end) {
            const uint64_t index = start >> 6;
            if (index != index_) {
                word_ = wordAt(bits_, index << 3, bytes_);
                index_ = index;
            }
            uint64_t w = set ? word_ : ~word_;
            w <<= (start & 63);
            if (w) {
                const uint64_t at = start + uint64_t(__builtin_clzll(w));
                return at < end ? at : end;
            }
            start = (index + 1) << 6;
        }
        return end;
    }

  private:
    const uint8_t *bits_;
    uint64_t bytes_;
    uint64_t index_ = UINT64_MAX;
    uint64_t word_ = 0;
};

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

std::optional<JTLargeRange> JTUsedBitmapIterator::nextObject() {
    if (done_) return std::nullopt;
    const used_bitmap &r = usedBitmap_->record();
    const uint64_t base = r.offset * r.sectorSize;
    const uint64_t B = r.blockSize;
    const uint64_t n = r.length;
    WordCursor cursor(r.bitmap, r.bitmap_bytes);
    const uint64_t limit = maxChunkSize_;

    if (offset_ == kNotStarted) {
        if (!usable()) {
            done_ = true;
            return std::nullopt;
        }
        coalesceBlocks_ = coalesceSize_ / B;
        if (r.offset != 0) {
            offset_ = 0;
        } else {
            const uint64_t skipped = cursor.find(0, n, true);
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
        const uint64_t unused = cursor.find(current, searchEnd, false);
        const uint64_t gap = unused < n ? cursor.find(unused, n, true) - unused : 0;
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
        return nextObject();
    }
    if (limit && endByte - position > limit) {
        offset_ = position + limit;
        return JTLargeRange(position, limit);
    }
    offset_ = base + nextUsed * B;
    nextBlock_ = nextUsed;
    blockValid_ = true;
    return JTLargeRange(position, endByte - position);
}
