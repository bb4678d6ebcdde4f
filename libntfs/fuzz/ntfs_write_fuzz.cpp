// Fuzzes the write paths on a writable open: the input's first bytes choose
// the operations and their sizes, the rest is XORed onto the first MFT
// records of a small mkntfs volume (an input of zeros is the intact volume).
// A file is created and written, b.bin is written and truncated, the sparse
// c.bin has a hole filled, and the volume may be shrunk. The library's own
// check is the judge: a volume it found consistent before must still be
// consistent after the writes and a reopen. The device fails any write
// outside the volume; one happening aborts.
#include "libntfs/ntfs.h"
#include "ntfs_fuzz_base.h"
#include "ntfs_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> base;
constexpr uint64_t MFT_OFFSET = 16 * 1024; // $MFT's LCN × cluster size in the base image
constexpr size_t RECORDS_BYTES = 24 * 1024;
constexpr size_t CONTROL_BYTES = 4;

void write_stream(ntfs_volume *v, uint64_t record, uint64_t offset, uint64_t length,
                  uint64_t truncate_to) {
    ntfs_stream *s = ntfs_open_stream(v, record, NTFS_AT_DATA, "");
    if (!s) return;
    std::vector<uint8_t> bytes(length, 0x5A);
    if (offset + length > ntfs_stream_size(s)) (void)ntfs_truncate_stream(s, offset + length);
    (void)ntfs_write_non_resident(s, offset, bytes.data(), bytes.size());
    if (truncate_to != UINT64_MAX) (void)ntfs_truncate_stream(s, truncate_to);
    ntfs_close_stream(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    base = ntfs_fuzz_base_image();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t control[CONTROL_BYTES] = {};
    for (size_t i = 0; i < CONTROL_BYTES && i < size; ++i) control[i] = data[i];
    ntfs_testing::memory_device device;
    device.bytes = base;
    device.guard_end = base.size();
    for (size_t i = CONTROL_BYTES; i < size && i - CONTROL_BYTES < RECORDS_BYTES; ++i)
        device.bytes[MFT_OFFSET + i - CONTROL_BYTES] ^= data[i];
    uint64_t volume_size = base.size();
    cache_ref cache = ntfs_testing::memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    bool consistent = false;
    if (ntfs_open(v, cache, 0, volume_size, "w") == 0) {
        consistent = ntfs_check(v, false) == 0;
        uint64_t created = ntfs_create_file(v, NTFS_FILE_ROOT, "new.txt");
        if (created != UINT64_MAX)
            write_stream(v, created & NTFS_RECORD_NUMBER_MASK, 0, 1000 + 40u * control[0],
                         control[0] & 1 ? 100 : UINT64_MAX);
        uint64_t b = ntfs_lookup_name(v, NTFS_FILE_ROOT, "b.bin");
        if (b != UINT64_MAX)
            write_stream(v, b & NTFS_RECORD_NUMBER_MASK, 37u * control[1], 300,
                         control[1] & 1 ? 17u * control[1] : UINT64_MAX);
        uint64_t c = ntfs_lookup_name(v, NTFS_FILE_ROOT, "c.bin");
        if (c != UINT64_MAX)
            write_stream(v, c & NTFS_RECORD_NUMBER_MASK, 30000 + 97u * control[2], 2000,
                         UINT64_MAX);
        if (control[3] & 1) {
            uint64_t smaller = volume_size - uint64_t(control[3] >> 1) * 4096;
            if (ntfs_resize(v, smaller, nullptr, nullptr) == 0) volume_size = smaller;
        }
        (void)ntfs_close(v);
        // The judge: what was consistent stays so.
        v = ntfs_volume_alloc();
        if (consistent) {
            if (ntfs_open(v, cache, 0, volume_size, "r") != 0) std::abort();
            if (ntfs_check(v, false) != 0) std::abort();
        }
    }
    ntfs_free(v);
    cache_release(cache);
    if (device.guard_violations != 0) std::abort();
    return 0;
}
