// A volume's used blocks as the volume library computed them, and the byte
// ranges of a partition that hold them (what must be copied to copy the
// volume).
#pragma once

#include "libfsutils/used_bitmap.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class JTLargeRange {
  public:
    JTLargeRange() = default;
    JTLargeRange(uint64_t offset, uint64_t length) : offset_(offset), length_(length) {}
    static JTLargeRange rangeWithOffsetLength(uint64_t offset, uint64_t length) {
        return JTLargeRange(offset, length);
    }
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }
    uint64_t end() const { return offset_ + length_; }
    // From the offset rounded down to the end rounded up to the alignment.
    JTLargeRange rangeAlignedTo(uint64_t alignment) const;
    QString description() const;
    bool operator==(const JTLargeRange &) const = default;

  private:
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
};

class JTUsedBitmapIterator;

class JTUsedBitmap : public std::enable_shared_from_this<JTUsedBitmap> {
  public:
    static std::shared_ptr<JTUsedBitmap> create() { return std::make_shared<JTUsedBitmap>(); }
    JTUsedBitmap() = default;
    // Frees the bit memory with fsu_free.
    ~JTUsedBitmap();
    JTUsedBitmap(const JTUsedBitmap &) = delete;
    JTUsedBitmap &operator=(const JTUsedBitmap &) = delete;

    // The record, for the volume library to fill.
    used_bitmap *usedBitmap() { return &record_; }
    const used_bitmap &record() const { return record_; }

    // Without coalescing or a chunk limit.
    JTUsedBitmapIterator iterator();
    JTUsedBitmapIterator iteratorCoalescingGapsOfSizeMaximumChunkSize(uint32_t coalesceSize,
                                                                      uint32_t maxChunkSize);

    // Bytes of the partition past the bitmap's last block that the volume
    // still needs (an alternate volume header, a backup boot sector): the
    // iterator gives them, in the order added, after the bitmap's ranges.
    void addBytesPastTheBitmap(const JTLargeRange &range) { pastTheBitmap_.push_back(range); }
    const std::vector<JTLargeRange> &bytesPastTheBitmap() const { return pastTheBitmap_; }

  private:
    used_bitmap record_{};
    std::vector<JTLargeRange> pastTheBitmap_;
};

// The used byte ranges in partition order: gaps of at most the coalescing
// size are swallowed, and no range is longer than the chunk limit (0: none).
//
// The iterator does not test bits one by one: it decodes the positions where
// the bits change (a run's start or end) word by word into a small buffer,
// without a branch per run, and takes runs from there. The common case, a run
// followed by a gap wider than the coalescing size and no chunk limit, is
// answered inline from the buffer.
class JTUsedBitmapIterator {
  public:
    JTUsedBitmapIterator(std::shared_ptr<JTUsedBitmap> bitmap, uint32_t coalesceSize,
                         uint32_t maxChunkSize);
    // The next range, or none when the bitmap is done (or unusable).
    std::optional<JTLargeRange> nextObject() {
        // At a run's start (changes_[next_ - 1]), with its end and the next
        // run's start decoded.
        if (blockValid_ && maxChunkSize_ == 0 && next_ >= 1 && next_ + 1 < count_ &&
            changes_[next_ - 1] == nextBlock_) {
            const uint64_t start = nextBlock_, end = changes_[next_],
                           following = changes_[next_ + 1];
            if (following - end > coalesceBlocks_) {
                next_ += 2;
                nextBlock_ = following;
                offset_ = base_ + following * blockSize_;
                return JTLargeRange(base_ + start * blockSize_, (end - start) * blockSize_);
            }
        }
        return nextObjectSlowly();
    }
    // Off: the word-by-word decoder even where vectors would serve.
    static void setWideDecodingForTesting(bool on);

  private:
    static constexpr uint64_t kNotStarted = UINT64_MAX;
    // Changes decoded per refill (at least); the buffer holds what the last
    // words decoded at once (up to eight) can add, and room for
    // unconditional writes.
    static constexpr uint32_t kChanges = 512;
    static constexpr uint32_t kWordsAtOnce = 8;
    static constexpr uint32_t kBufferSize = kChanges + kWordsAtOnce * 64 + 66;

    bool usable() const;
    std::optional<JTLargeRange> nextObjectSlowly();
    std::optional<JTLargeRange> bitmapRangeSlowly();
    // The next range of the bytes past the bitmap.
    std::optional<JTLargeRange> pastTheBitmap();
    // The first bit in [start, end) that is set (or clear, without `set`),
    // or end.
    uint64_t find(uint64_t start, uint64_t end, bool set);
    // Places next_ so that changes_[next_ - 1] <= bit < changes_[next_],
    // decoding afresh when the bit lies outside the decoded bits.
    void seek(uint64_t bit);
    // Decodes the changes from the word holding `bit` on.
    void refill(uint64_t bit);

    uint64_t offset_ = kNotStarted;
    bool unusable_ = false;
    size_t pastIndex_ = 0;
    uint64_t pastPosition_ = 0;
    uint32_t coalesceSize_;
    uint32_t maxChunkSize_;
    std::shared_ptr<JTUsedBitmap> usedBitmap_;
    bool done_ = false;
    // The block at offset_ when it is a block's start.
    uint64_t nextBlock_ = 0;
    bool blockValid_ = false;
    uint64_t coalesceBlocks_ = 0;
    uint64_t base_ = 0;
    uint64_t blockSize_ = 0;

    // Bit positions where the bits change, ascending, for the bits
    // [decodedFrom_, decodedTo_), then decodedTo_ as a stop (UINT64_MAX when
    // the decoded bits reach the end: nothing changes after it).
    std::unique_ptr<uint64_t[]> changes_;
    uint32_t count_ = 0;
    uint32_t next_ = 0;
    uint64_t decodedFrom_ = 0;
    uint64_t decodedTo_ = 0;
    // The bit before decodedFrom_ (clear before the first bit).
    bool bitBefore_ = false;
};
