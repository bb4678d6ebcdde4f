// The $LogFile check that decides whether a volume is clean, and the reset
// done when a changed volume is closed.
#pragma once

#include "libntfs/ntfs_volume.h"

int ntfs_check_logfile(ntfs_volume *volume, bool *clean);
int ntfs_reset_logfile(ntfs_volume *volume);
