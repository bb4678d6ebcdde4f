// Fuzz target of journal replay: the input becomes the journal header and
// the journal's first bytes (block lists and blocks) of a journaled image,
// which is opened writable. Whatever the journal says, nothing may be
// written outside the volume: the guard regions around it must stay intact.
//
// Input: byte 0 flags (bit 0: reseal the header checksum, bit 1: reseal the
// first block list's checksum), bytes 1..44 the header, the rest the
// journal from its 512th byte. KORVANE_FUZZ_IMAGE may name a decompressed
// journaled image; the default is the small-frag-journaled fixture.
#include "fuzz_device.h"
#include "image_headers.h"

#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>

namespace {

std::vector<uint8_t> g_image, g_pristine;
uint64_t g_journal = 0, g_journal_size = 0;

void quiet(const char *) {}

void init() {
    g_image = fuzz::load_guarded_image("small-frag-journaled");
    uint8_t *v = g_image.data() + fuzz::kGuard;
    HFSPlusVolumeHeader vh = hfs_test::image_volume_header(v);
    vh.lastMountedVersion = 0x4846534a; // 'HFSJ'
    hfs_test::put_image_volume_header(v, vh);
    JournalInfoBlock jib = hfs_test::image_journal_info(v);
    jib.flags = kJIJournalInFSMask; // journal in the volume, initialised
    hfs_test::put_image_journal_info(v, jib);
    g_journal = fuzz::kGuard + jib.offset;
    g_journal_size = jib.size;
    g_pristine = g_image;
    hfs_set_log_handler(quiet);
}

void reseal(uint8_t *p, uint32_t checksum_at, uint32_t length, bool swapped) {
    std::memset(p + checksum_at, 0, 4);
    uint32_t sum = hfs_journal_checksum(p, length);
    if (swapped) sum = __builtin_bswap32(sum);
    std::memcpy(p + checksum_at, &sum, 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_image.empty()) init();
    if (size < 45) return 0;
    const uint8_t flags = data[0];
    uint8_t *journal = g_image.data() + g_journal;
    std::memcpy(journal, data + 1, 44);
    const size_t body = std::min<size_t>(size - 45, g_journal_size - 512);
    std::memcpy(journal + 512, data + 45, body);
    uint32_t endian;
    std::memcpy(&endian, journal + 4, 4);
    const bool swapped = endian == 0x78563412;
    if (flags & 1) reseal(journal, 36, 44, swapped);
    if ((flags & 2) && body >= 32) reseal(journal + 512, 8, 32, swapped);

    std::vector<std::pair<uint64_t, uint64_t>> written;
    cache_ref dev = fsu_testing::memory_device(&g_image, &written);
    const uint64_t length = g_image.size() - 2 * fuzz::kGuard;
    HFSVolume *v = hfs_open(dev, fuzz::kGuard, 0, length, "r+");
    // A replayed journal may leave a volume whose close fails: only where it
    // writes is judged here.
    if (v) (void)hfs_fs_close(v);
    cache_release(dev);
    hfs_error_clear();

    for (const auto &[at, n] : written) {
        if (at < fuzz::kGuard || at + n > fuzz::kGuard + length) std::abort();
    }
    if (std::memcmp(g_image.data(), g_pristine.data(), fuzz::kGuard) != 0 ||
        std::memcmp(g_image.data() + g_image.size() - fuzz::kGuard,
                    g_pristine.data() + g_image.size() - fuzz::kGuard, fuzz::kGuard) != 0)
        std::abort();
    // Restore what this run changed.
    std::memcpy(journal, g_pristine.data() + g_journal, 512 + body);
    for (const auto &[at, n] : written) std::memcpy(g_image.data() + at, g_pristine.data() + at, n);
    return 0;
}
