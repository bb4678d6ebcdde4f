// The fuzz targets' body on the intact volumes and on a few sparse
// corruptions, so that CI runs it under the sanitizers too.
#include "../fuzz/fat_fuzz_harness.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(FatFuzzHarness, IntactAndCorruptedVolumes) {
    struct Type {
        uint32_t clusters, bits;
        bool fat32;
    } types[] = {{2000, 12, false}, {4200, 16, false}, {65600, 32, true}};
    std::mt19937 random(40);
    for (const Type &t : types) {
        fat_test::CraftedGeometry g;
        g.clusters = t.clusters;
        g.bits = t.bits;
        g.fat32 = t.fat32;
        g.fats = 2;
        if (t.fat32) {
            g.reserved = 2;
            g.root_entries = 0;
        }
        fat_fuzz::Base base = fat_fuzz::make_base(g);
        // Intact: every file is found, read and one grows.
        fat_volume *v = nullptr;
        {
            cache_ref d = fat_test::device_with(base.head, base.size);
            v = fat_fs_open(d, 0, base.size, "r");
            ASSERT_NE(v, nullptr) << t.bits;
            fat_file *f = fat_file_open(v, "/DIR/INNER.BIN", "r");
            ASSERT_NE(f, nullptr) << t.bits;
            char bytes[4];
            EXPECT_EQ(fat_file_read(f, 0, bytes, 4), 4);
            EXPECT_EQ(bytes[0], 'a' + 7);
            EXPECT_EQ(fat_file_close(f), 0);
            EXPECT_STREQ(fat_fs_info(v)->label, "FUZZVOLUME ");
            fat_fs_free(v);
            cache_release(d);
        }
        EXPECT_EQ(fat_fuzz::run(base, nullptr, 0), 0);
        for (int round = 0; round < 30; round++) {
            std::vector<uint8_t> input(2048);
            for (int k = 0; k < 6; k++) input[random() % input.size()] = uint8_t(random());
            EXPECT_EQ(fat_fuzz::run(base, input.data(), input.size()), 0);
        }
    }
}

} // namespace
