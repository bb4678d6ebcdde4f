// The newest HFS+ library errors of the calling thread as text, for failure
// messages.
#pragma once

#include <QString>

// The newest four entries, newest first, each "file:line (from caller):\n(code)
// message\n"; "None" when there are none.
QString hfs_errors_description();
