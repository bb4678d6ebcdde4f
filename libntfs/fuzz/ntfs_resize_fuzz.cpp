// Fuzzes resizing a damaged volume: the input's first byte picks a shrink
// (bit 7 clear) or a grow (bit 7 set) by its low bits times 8 KiB; the rest
// is XORed onto the boot sector, the first eight MFT records ($MFT to $Boot,
// with $Bitmap's record) and the start of $Bitmap's data, so an input of
// zeros is the intact volume. The device has room for the grow after the
// volume and fails any write outside it. A volume the library's own check
// found consistent must be consistent after a resize that succeeded, or, as
// it was, after one that was refused.
#include "libntfs/ntfs.h"
#include "ntfs_fuzz_base.h"
#include "ntfs_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

std::vector<uint8_t> base;
std::vector<std::pair<uint64_t, uint64_t>> regions; // (offset, bytes) the input XORs
constexpr uint64_t MFT_OFFSET = 16 * 1024;          // $MFT's LCN × cluster size in the base image
constexpr uint64_t ROOM = 1 << 20;

// Where $Bitmap's data starts, read through the library from the intact image.
uint64_t bitmap_offset() {
    ntfs_testing::memory_device device;
    device.bytes = base;
    cache_ref cache = ntfs_testing::memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    uint64_t at = 0;
    if (ntfs_open(v, cache, 0, base.size(), "r") == 0) {
        if (ntfs_stream *s = ntfs_open_stream(v, 6, NTFS_AT_DATA, "")) {
            ntfs_run_iterator *runs = ntfs_runs_of_stream(s, 0);
            const ntfs_run *run = runs ? ntfs_next_run(runs) : nullptr;
            if (run) at = run->offset * ntfs_cluster_size(v);
            ntfs_free_run_iterator(runs);
            ntfs_close_stream(s);
        }
        (void)ntfs_close(v); // read-only: nothing to write back
    } else {
        ntfs_free(v);
    }
    cache_release(cache);
    if (at == 0) std::abort();
    return at;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    base = ntfs_fuzz_base_image();
    regions = {{0, 512}, {MFT_OFFSET, 8 * 1024}, {bitmap_offset(), 512}};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    // One device for every run, put back afterwards from the list of what
    // was written: copying the whole image each run would take most of the
    // time.
    static std::vector<uint8_t> pristine;
    static ntfs_testing::memory_device device;
    if (pristine.empty()) {
        pristine = base;
        pristine.resize(base.size() + ROOM);
        device.bytes = pristine;
        device.guard_end = pristine.size();
    }
    size_t k = 1;
    for (const auto &[at, bytes] : regions)
        for (uint64_t i = 0; i < bytes && k < size; i++, k++) device.bytes[at + i] ^= data[k];
    uint64_t volume_size = base.size();
    cache_ref cache = ntfs_testing::memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    bool consistent = false;
    if (ntfs_open(v, cache, 0, volume_size, "w") == 0) {
        consistent = ntfs_check(v, false) == 0;
        const uint64_t step = uint64_t(pick & 0x7F) * 8192;
        const uint64_t wanted = pick & 0x80 ? volume_size + step : volume_size - step;
        if (ntfs_resize(v, wanted, nullptr, nullptr) == 0) volume_size = wanted;
        const bool closed = ntfs_close(v) == 0;
        v = ntfs_volume_alloc();
        // The judge: what was consistent stays so.
        if (consistent) {
            if (!closed) std::abort();
            if (ntfs_open(v, cache, 0, volume_size, "r") != 0) std::abort();
            if (ntfs_check(v, false) != 0) std::abort();
        }
    }
    ntfs_free(v);
    cache_release(cache);
    if (device.guard_violations != 0) std::abort();
    auto put_back = [](uint64_t at, uint64_t bytes) {
        if (at >= pristine.size()) return;
        bytes = std::min<uint64_t>(bytes, pristine.size() - at);
        std::copy_n(pristine.begin() + long(at), bytes, device.bytes.begin() + long(at));
    };
    for (const auto &[at, bytes] : regions) put_back(at, bytes);
    for (const auto &w : device.log) put_back(w.offset, w.length);
    device.log.clear();
    device.writes = 0;
    return 0;
}
