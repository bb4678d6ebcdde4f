// FAT12 volumes: see fat_fuzz_harness.h.
#include "fat_fuzz_harness.h"

namespace {

const fat_fuzz::Base &base() {
    // Built on the first call and reused for every input. 2000 clusters stay below 4085, so the
    // intact volume opens as FAT12.
    static const fat_fuzz::Base b = [] {
        fat_test::CraftedGeometry g;
        g.clusters = 2000;
        g.bits = 12;
        g.fats = 2;
        return fat_fuzz::make_base(g);
    }();
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fat_fuzz::run(base(), data, size);
}
