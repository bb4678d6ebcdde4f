// Fuzzes the root directory's INDX block and its $INDEX_ROOT value of a small
// mkntfs volume through lookups, the index check and file creation. The
// device fails any write outside the volume; one happening aborts.
#include "libntfs/ntfs.h"
#include "ntfs_fuzz_base.h"
#include "ntfs_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> base;
uint64_t block_offset = 0; // the root's INDX block at VCN 0 in the base image

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    base = ntfs_fuzz_base_image();
    ntfs_testing::memory_device device;
    device.bytes = base;
    cache_ref cache = ntfs_testing::memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    if (ntfs_open(v, cache, 0, base.size(), "r") != 0) std::abort();
    ntfs_stream *s = ntfs_open_stream(v, NTFS_FILE_ROOT, NTFS_AT_INDEX_ALLOCATION, "$I30");
    ntfs_run_iterator *it = s ? ntfs_runs_of_stream(s, 0) : nullptr;
    const ntfs_run *run = it ? ntfs_next_run(it) : nullptr;
    if (!run) std::abort();
    block_offset = run->offset * ntfs_cluster_size(v);
    ntfs_free_run_iterator(it);
    ntfs_close_stream(s);
    ntfs_free(v);
    cache_release(cache);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ntfs_testing::memory_device device;
    device.bytes = base;
    device.guard_end = base.size();
    // The block's bytes as given, fix-ups and all.
    std::memcpy(device.bytes.data() + block_offset, data, size < 4096 ? size : 4096);
    cache_ref cache = ntfs_testing::memory_cache_create(&device);
    ntfs_volume *v = ntfs_volume_alloc();
    if (ntfs_open(v, cache, 0, base.size(), "w") == 0) {
        const char *names[] = {"a.txt", "B.BIN", "$MFT", "zz", "missing"};
        for (const char *name : names) ntfs_lookup_name(v, NTFS_FILE_ROOT, name);
        // A damaged index may fail its check; only crashes matter here.
        (void)ntfs_check_index(v, NTFS_FILE_ROOT, false);
        ntfs_create_file(v, NTFS_FILE_ROOT, "new.txt");
        (void)ntfs_check_index(v, NTFS_FILE_ROOT, false);
    }
    ntfs_free(v);
    cache_release(cache);
    if (device.guard_violations != 0) std::abort();
    return 0;
}
