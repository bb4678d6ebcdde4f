// What the block map reads of the extent map: extents in block order, one
// at a time, each with its owner, display class and drawing parity. The map
// cursor walks the volume model's in-order iterator (which takes the map
// lock per step); the list cursor walks extents held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class QVHFSExtentMap;
class QVHFSExtentMapIterator;

struct QVBlockExtent {
    uint32_t start = 0;
    uint32_t count = 0;
    uint32_t fileID = 0;
    uint16_t displayCategory = 0;
    bool odd = false;
    uint64_t end() const { return uint64_t(start) + count; }
};

class QVBlockExtentCursor {
  public:
    virtual ~QVBlockExtentCursor() = default;
    // The extent the cursor stands on; false when none.
    virtual bool current(QVBlockExtent *extent) = 0;
    // Steps to the next extent; false when none is left.
    virtual bool next(QVBlockExtent *extent) = 0;
};

class QVExtentMapCursor final : public QVBlockExtentCursor {
  public:
    // Null when the map has no tree. From a block: standing on the extent
    // that holds it or the first after it.
    static std::unique_ptr<QVExtentMapCursor> fromStart(QVHFSExtentMap &map);
    static std::unique_ptr<QVExtentMapCursor> fromBlock(QVHFSExtentMap &map, uint32_t block);
    explicit QVExtentMapCursor(std::unique_ptr<QVHFSExtentMapIterator> iterator);
    ~QVExtentMapCursor() override;

    bool current(QVBlockExtent *extent) override;
    bool next(QVBlockExtent *extent) override;

  private:
    std::unique_ptr<QVHFSExtentMapIterator> iterator_;
};

class QVExtentListCursor final : public QVBlockExtentCursor {
  public:
    // Before the first extent.
    explicit QVExtentListCursor(std::vector<QVBlockExtent> extents)
        : extents_(std::move(extents)) {}
    // Standing on the extent that holds the block or the first after it.
    void seek(uint32_t block);

    bool current(QVBlockExtent *extent) override;
    bool next(QVBlockExtent *extent) override;

  private:
    std::vector<QVBlockExtent> extents_;
    size_t index_ = SIZE_MAX; // SIZE_MAX: before the first
};
