// Fuzzes the boot sector and the first MFT records of a small mkntfs volume
// through open, a walk of every record and its attributes, stream reads,
// name lookups and the label. The device fails any write outside the volume;
// none may happen on this read-only path.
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

void walk(ntfs_volume *v) {
    uint64_t records = ntfs_mft_record_count(v);
    if (records > 64) records = 64;
    std::vector<uint8_t> buffer(1 << 16);
    for (uint64_t n = 0; n < records; ++n) {
        ntfs_file_record *record = ntfs_file(v, n);
        if (!record) continue;
        bool at_end = false;
        int guard = 0;
        for (ntfs_attr_record *a = ntfs_first_attr(record, &at_end); a && guard < 256;
             a = ntfs_next_attr(record, a, &at_end), ++guard) {
            ntfs_attr_header h;
            ntfs_attr_get_header(a, &h);
            ntfs_run_iterator *it = ntfs_runs_of_attr(a);
            while (it && ntfs_next_run(it)) {
            }
            ntfs_free_run_iterator(it);
            if (h.type != NTFS_AT_DATA && h.type != NTFS_AT_ATTRIBUTE_LIST) continue;
            ntfs_stream *s = ntfs_stream_from_attr(record, a);
            if (!s) continue;
            uint64_t size = ntfs_stream_size(s);
            for (uint64_t at = 0; at < size && at < (1u << 20); at += buffer.size())
                if (ntfs_read_stream(s, at, buffer.data(), buffer.size()) <= 0) break;
            ntfs_close_stream(s);
        }
        ntfs_release_file(record);
    }
    const char *names[] = {"a.txt", "B.BIN", "c.bin", "missing", "$MFT"};
    for (const char *name : names) {
        uint64_t ref = ntfs_lookup_name(v, NTFS_FILE_ROOT, name);
        if (ref == UINT64_MAX) continue;
        ntfs_stream *s = ntfs_open_stream(v, ref & NTFS_RECORD_NUMBER_MASK, NTFS_AT_DATA, "");
        if (!s) continue;
        (void)ntfs_read_stream(s, 100, buffer.data(), 5000); // may fail on damage
        ntfs_close_stream(s);
    }
    char label[300];
    (void)ntfs_get_volume_name(v, label, sizeof label);
    char version[12];
    ntfs_get_version(v, version);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    base = ntfs_fuzz_base_image();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ntfs_testing::memory_device device;
    device.bytes = base;
    device.guard_end = base.size();
    size_t boot = size < 512 ? size : 512;
    if (boot) std::memcpy(device.bytes.data(), data, boot);
    if (size > 512) {
        size_t rest = size - 512;
        if (rest > RECORDS_BYTES) rest = RECORDS_BYTES;
        std::memcpy(device.bytes.data() + MFT_OFFSET, data + 512, rest);
    }
    cache_ref cache = ntfs_testing::memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    if (ntfs_open(v, cache, 0, base.size(), "r*") == 0) walk(v);
    ntfs_free(v);
    cache_release(cache);
    if (device.writes != 0) std::abort();
    return 0;
}
