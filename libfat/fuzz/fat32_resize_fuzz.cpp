// Resizing FAT32 volumes: see fat_resize_fuzz_harness.h.
#include "fat_resize_fuzz_harness.h"

namespace {

const fat_fuzz::Base &base() {
    // One static object matters here: run_resize keeps its device while the base's address stays
    // the same. 65700 clusters lie just above the FAT32 threshold of 65525.
    static const fat_fuzz::Base b = [] {
        fat_test::CraftedGeometry g;
        g.clusters = 65700;
        g.bits = 32;
        g.fat32 = true;
        g.reserved = 32;
        g.root_entries = 0;
        g.fats = 2;
        return fat_fuzz::make_base(g);
    }();
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fat_fuzz::run_resize(base(), data, size);
}
