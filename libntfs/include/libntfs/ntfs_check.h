// The full consistency check of a volume (with repair of what can be put
// right safely), the MFT mirror rewrite, the directory index check and the
// used-cluster bitmap handed to the partition layer.
#pragma once

#include "libfsutils/used_bitmap.h"
#include "libntfs/ntfs_volume.h"

#include <cstdint>

// 0 when consistent, -1 otherwise; counts the used clusters either way.
// Besides the records, bitmap and mirror, the directory index of every folder
// reachable from the root is checked as ntfs_check_index does (its lines name
// the index's record).
[[nodiscard]] int ntfs_check(ntfs_volume *volume, bool repair);
// Rewrites the first four records of $MFTMirr from $MFT.
[[nodiscard]] int ntfs_check_mft_mirror(ntfs_volume *volume);
[[nodiscard]] int ntfs_check_index(ntfs_volume *volume, uint64_t record_number, bool repair);
// Clusters in use, counted by a full check when not yet known; 0 on failure.
uint64_t ntfs_used_cluster_count(ntfs_volume *volume);
// Fills *out (bits most significant first); free out->bitmap with
// fsu_free(out->bitmap, out->bitmap_bytes).
[[nodiscard]] int ntfs_used_bitmap(ntfs_volume *volume, used_bitmap *out);
