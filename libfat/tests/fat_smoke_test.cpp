/*
 * Passes whenever the libfat header compiles and the test program links.
 */
#include "libfat/fat_file.h"
#include <gtest/gtest.h>
TEST(FatSmoke, Builds) {
    SUCCEED();
}
