#include "InterfaceKit/JTBitmap.h"

#include "libfsutils/tree_bitmap.h"

#include <gtest/gtest.h>

// The holder answers the set it was given and frees it (the leak checker of
// the sanitizer build catches a holder that does not).
TEST(JTBitmap, HoldsAndFreesItsTreeBitmap) {
    tree_bitmap *set = tb_create();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(tb_set_range(set, tb_range_make(100, 50)), 0);
    {
        JTBitmap holder(set);
        EXPECT_EQ(holder.bitmap(), set);
        EXPECT_EQ(tb_count_set_bits(holder.bitmap(), tb_range_make(0, 1000)), 50u);
    }
    JTBitmap none(nullptr);
    EXPECT_EQ(none.bitmap(), nullptr);
}
