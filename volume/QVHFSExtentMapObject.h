// One extent of the map (extentMapEntry) and the handle through which
// callers read and classify it (QVHFSExtentMapObject).
//
// extentMapEntry, packed; the name pointer follows the fifth word and is
// present only for attribute extents (20 bytes without it, 28 with):
//
//   offset  size  field
//   0       4     startBlock   first allocation block
//   4       4     blockCount
//   8       4     fileID       owner's CNID, 0 for the volume headers
//   12      4     fileBlock    position of the first block within the fork
//   16      4     bits: 0 odd index (drawing parity), 1-2 fork (0 data,
//                 1 resource, 2 attribute), 3-16 display category,
//                 17-30 category, 31 left alone
//   20      8     attribute name (UTF-8, owned by the map's string pool)
//
// An entry whose start and count are both 0xFFFFFFFF is blank: it left the
// tree while something may still point at it.
#pragma once

#include "volume/QVExtentMapAccessor.h"

#include <QString>
#include <cstdint>

class QVHFSExtentMap;

struct __attribute__((packed)) extentMapEntry {
    uint32_t startBlock;
    uint32_t blockCount;
    uint32_t fileID;
    uint32_t fileBlock;
    uint32_t bits;
    const char *attributeName; // only allocated for fork 2

    static constexpr uint32_t kOddIndexBit = 1u;
    static constexpr uint32_t kForkShift = 1, kForkMask = 3u << kForkShift;
    static constexpr uint32_t kDisplayShift = 3, kDisplayMask = 0x3FFFu << kDisplayShift;
    static constexpr uint32_t kCategoryShift = 17, kCategoryMask = 0x3FFFu << kCategoryShift;
    static constexpr uint32_t kBlank = 0xFFFFFFFF;

    int fork() const { return int((bits & kForkMask) >> kForkShift); }
    bool isBlank() const { return startBlock == kBlank && blockCount == kBlank; }
};
static_assert(sizeof(extentMapEntry) == 28);
inline constexpr size_t kExtentMapEntryShortSize = 20;

// A handle on one entry; valid while the entry is (entries are released
// only by the map's flush or its destruction). Cheap to copy.
class QVHFSExtentMapObject final : public QVExtentMapAccessor {
  public:
    QVHFSExtentMapObject() = default;
    QVHFSExtentMapObject(QVHFSExtentMap *map, extentMapEntry *entry) : map_(map), entry_(entry) {}
    static QVHFSExtentMapObject objectForMapEntry(QVHFSExtentMap *map, extentMapEntry *entry) {
        return QVHFSExtentMapObject(map, entry);
    }

    extentMapEntry *entry() const { return entry_; }
    void setEntry(extentMapEntry *entry) { entry_ = entry; }
    QVHFSExtentMap *map() const { return map_; }

    uint32_t startBlock() const override { return entry_->startBlock; }
    uint32_t blockCount() const override { return entry_->blockCount; }
    uint32_t fileID() const override { return entry_->fileID; }
    uint32_t fileBlock() const override { return entry_->fileBlock; }
    int fork() const override { return entry_->fork(); }
    const char *attributeName() const override {
        return entry_->fork() == 2 ? entry_->attributeName : nullptr;
    }
    uint16_t category() const override {
        return uint16_t((entry_->bits & extentMapEntry::kCategoryMask) >>
                        extentMapEntry::kCategoryShift);
    }
    uint16_t displayCategory() const override {
        const uint32_t own =
            (entry_->bits & extentMapEntry::kDisplayMask) >> extentMapEntry::kDisplayShift;
        return own ? uint16_t(own) : category();
    }
    bool isOddIndex() const override { return entry_->bits & extentMapEntry::kOddIndexBit; }
    void setOddIndex(bool odd) {
        entry_->bits = (entry_->bits & ~extentMapEntry::kOddIndexBit) | (odd ? 1u : 0u);
    }
    // The low 14 bits of the class number; the other bits stay.
    void setCategory(uint32_t category) {
        entry_->bits = (entry_->bits & ~extentMapEntry::kCategoryMask) |
                       ((category & 0x3FFFu) << extentMapEntry::kCategoryShift);
    }
    void setDisplayCategory(uint32_t category) {
        entry_->bits = (entry_->bits & ~extentMapEntry::kDisplayMask) |
                       ((category & 0x3FFFu) << extentMapEntry::kDisplayShift);
    }

    QString description() const;

  private:
    QVHFSExtentMap *map_ = nullptr;
    extentMapEntry *entry_ = nullptr;
};
