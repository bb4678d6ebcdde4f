// What the block map's table tests share: a laid-out view and a free-block
// set made from a list of runs.
#pragma once

#include "app/blockmap/QVBlockMapLayout.h"
#include "libfsutils/tree_bitmap.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <utility>

namespace blockmap_test {

inline QVBlockMapLayout layoutOf(uint32_t blockSize, double w, double h, uint32_t diskSize) {
    QVBlockMapLayout layout;
    layout.diskSize = diskSize;
    layout.setBlockSize(blockSize);
    layout.reshape(w, h);
    return layout;
}

struct FreeSet {
    explicit FreeSet(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
        for (auto [start, length] : runs)
            EXPECT_EQ(tb_set_range(set.get(), tb_range_make(start, length)), 0);
    }
    std::unique_ptr<tree_bitmap, void (*)(tree_bitmap *)> set{tb_create(), tb_destroy};
};

} // namespace blockmap_test
