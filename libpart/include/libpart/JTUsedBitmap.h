// A volume's used blocks as the volume library computed them, and the byte
// ranges of a partition that hold them (what must be copied to copy the
// volume).
#pragma once

#include "libfsutils/used_bitmap.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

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

  private:
    used_bitmap record_{};
};

// The used byte ranges in partition order: gaps of at most the coalescing
// size are swallowed, and no range is longer than the chunk limit (0: none).
class JTUsedBitmapIterator {
  public:
    JTUsedBitmapIterator(std::shared_ptr<JTUsedBitmap> bitmap, uint32_t coalesceSize,
                         uint32_t maxChunkSize);
    // The next range, or none when the bitmap is done (or unusable).
    std::optional<JTLargeRange> nextObject();

  private:
    static constexpr uint64_t kNotStarted = UINT64_MAX;
    bool usable() const;

    uint64_t offset_ = kNotStarted;
    uint32_t coalesceSize_;
    uint32_t maxChunkSize_;
    std::shared_ptr<JTUsedBitmap> usedBitmap_;
    bool done_ = false;
    // The block at offset_ when it is a block's start.
    uint64_t nextBlock_ = 0;
    bool blockValid_ = false;
    uint64_t coalesceBlocks_ = 0;
};
