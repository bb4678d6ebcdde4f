// Cluster allocation in $Bitmap: scans, the MFT-zone search, allocation and
// marking through pending changes that every $Bitmap read sees.
#pragma once

#include "libntfs/ntfs_attr.h"

#include <cstdint>

[[nodiscard]] int ntfs_scan_bitmap(ntfs_volume *volume, ntfs_run *result, const ntfs_run *range);
[[nodiscard]] int ntfs_find_free_run(ntfs_volume *volume, ntfs_run *run);
[[nodiscard]] int ntfs_allocate_run(ntfs_volume *volume, ntfs_run *run);
[[nodiscard]] int ntfs_allocate_runs(ntfs_volume *volume, ntfs_run *runs, uint32_t capacity);
[[nodiscard]] int ntfs_allocate_run_near(ntfs_volume *volume, ntfs_run *run);
[[nodiscard]] int ntfs_allocate_clusters(ntfs_volume *volume, const ntfs_run *run);
[[nodiscard]] int ntfs_free_clusters(ntfs_volume *volume, const ntfs_run *run);
[[nodiscard]] int ntfs_mark_clusters(ntfs_volume *volume, const ntfs_run *run, int free_flag);
