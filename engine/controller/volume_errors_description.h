// The newest volume library errors of the calling thread (HFS+, NTFS, FAT and
// the storage library share one ring) as text, for failure messages.
#pragma once

#include <QString>

// The newest four entries, newest first, each "module:line (from caller):\n(code)
// message\n"; "None" when there are none.
QString volume_errors_description();
