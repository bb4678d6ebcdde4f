#include "libntfs/ntfs.h"

#include <gtest/gtest.h>

TEST(NtfsRuns, Placeholder) {
    SUCCEED();
}
