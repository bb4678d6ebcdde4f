// The $LogFile check that decides whether a volume is clean, and the reset
// done when a changed volume is closed.
#pragma once

#include "libntfs/ntfs_volume.h"

[[nodiscard]] int ntfs_check_logfile(ntfs_volume *volume, bool *clean);
[[nodiscard]] int ntfs_reset_logfile(ntfs_volume *volume);
