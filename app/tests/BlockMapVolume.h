// A real volume for the block map's tests: a fixture image opened read-only,
// its extent map built and its free blocks in a tree bitmap, as the disk
// controller hands them to the views.
#pragma once

#include "InterfaceKit/JTBitmap.h"
#include "fixture_support.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <memory>
#include <string>

namespace apptest {

struct BlockMapVolume {
    explicit BlockMapVolume(const std::string &fixture = "hfsx-case");
    ~BlockMapVolume();
    bool ok() const { return map && map->built(); }

    // The first extent of a file (CNID 16 or more), and its owner.
    bool firstFileExtent(uint32_t *start, uint32_t *count, uint32_t *cnid) const;
    // Shows every extent of the file in the display class.
    void setDisplayClassOfFile(uint32_t cnid, uint16_t classID);
    // A block the free set holds.
    uint32_t firstFreeBlock() const;

    hfs_test::FixtureImage image;
    std::shared_ptr<QVHFSVolumeHolder> holder;
    std::shared_ptr<QVHFSExtentMap> map;
    std::unique_ptr<JTBitmap> bitmap;
    uint32_t blocks = 0;
    std::string error;
};

} // namespace apptest
