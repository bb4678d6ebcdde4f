// The restart into a snapshot, prepared on the startup volume: the hidden
// folder "/.veltrane/" with its boot script, tools, link to the application
// folder and copied preferences, the scratch file inside the volume, the
// load marker and the snapshot driver's flag.
//
// Every path lies under a root prefix ("/" in use; tests give a folder of
// their own). The texts written (the boot script, the link) name the paths
// as the system sees them when it starts from the volume, without the
// prefix.
#pragma once

#include "JTApp/helper/helper_status.h"
#include "libhfs/hfs_volume.h"

#include <cstdint>
#include <string>

// "restart-helper:%d: " and the formatted text on standard error; the
// number names the place of the failure.
void restart_log(int place, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The root prefix; empty stands for "/".
std::string restart_root();
void set_restart_root(const std::string &root);
// The application folder: the helper's own path less "bin/Korvane Helper";
// empty when the path is too short. Tests point it at a folder of their own
// (an empty path restores the computed one).
std::string app_folder_path();
void set_app_folder_override(const std::string &path);

// The boot script "/.veltrane/rc", 31 lines.
std::string restart_script_text();

// Bytes the scratch file needs on the volume: its system files (and the hot
// file B-tree when there is one), its journal and room for its files, at
// least 8 MiB, rounded up to whole MiB, plus 40 MiB.
uint64_t scratch_size(HFSVolume *volume);

// What the preparation checks before it creates anything: the kernel has
// not mounted the volume (EBUSY), the device opens for writing (its errno)
// and holds an HFS+ volume (EIO). 0 when the preparation may go on.
int check_restart_volume(const std::string &device);

// Makes "/.veltrane/scratch" inside the HFS+ volume on the device (or image
// file) at `device`, all of it or nothing, and reopens the volume to count
// its extents. 0, or a status: kRestartNoSpace when it does not fit (nothing
// is left), kRestartTooFragmented when it would have more than 100 extents,
// EIO when the volume cannot be opened, EBUSY when the kernel has it
// mounted. *size is the size needed once it is known (0 before).
int make_scratch_file(const std::string &device, uint64_t *size);

// The preference domain copied as a binary property list into
// "/.veltrane/Preferences/<domain>.plist": the user's settings file first,
// then the system's; a key keeps its first value. 0 or -1.
int copy_preferences_for_restart(const char *domain, const std::string &user_home);
