#include "ntfs_internal.h"

#include <new>
#include <vector>

uint32_t ntfs_relocation_targets(ntfs_volume *volume, const ntfs_run *source_run,
                                 ntfs_relocation *table, uint32_t capacity) {
    ntfs_call_scope scope(volume, false);
    if (!volume || !source_run || !table || capacity == 0 || source_run->count == 0 ||
        source_run->offset == NTFS_SPARSE_LCN) {
        if (volume) NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
        return 0;
    }
    std::vector<ntfs_run> runs;
    try {
        runs.assign(capacity, ntfs_run{0, 0});
    } catch (const std::bad_alloc &) {
        NTFS_ERROR(volume, NTFS_ERR_NOMEM);
        return 0;
    }
    runs[0].count = source_run->count;
    int n = ntfs_allocate_runs(volume, runs.data(), capacity);
    if (n <= 0) {
        if (n == 0) NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
        return 0;
    }
    uint64_t source = source_run->offset;
    for (int i = 0; i < n; ++i) {
        table[i] = {source, runs[i].offset, runs[i].count};
        source += runs[i].count;
    }
    return uint32_t(n);
}
