// The helper's versions of the functions the storage and HFS+ libraries call
// in the linking program: the log sink, the two assertion reporters and the
// descriptor-creation hook that flags disks behind affected versions of the
// AHCI driver (their transfers are then cut into small slices).
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>
#include <optional>
#include <string>

// Each library log line as "HFS: line\n" on standard error.
void hfs_log_to_stderr(const char *line);
// Report on standard error and abort.
[[noreturn]] void bt_assertion_failed(const char *expression, const char *function, unsigned line,
                                      const char *file);
[[noreturn]] void hfs_assertion_failed(const char *expression, const char *function, unsigned line,
                                       const char *file);
// Installs the log handler and both assertion reporters.
void helper_install_hooks();

struct ahci_version {
    unsigned major = 0, minor = 0, patch = 0;
};

// Whether a list such as "1.0.0-1.0.3, 1.2.0, 2.0.0-" names the version:
// single versions, ranges and open ranges separated by commas. A malformed
// entry or a comma with nothing after it ends the list without a match.
bool ahci_version_listed(const char *list, const ahci_version &version);

// The version of the AHCI driver behind the block device major:minor, found
// by walking sysfs (sysfs_root/dev/block/MAJ:MIN up to the controller whose
// driver is "ahci"); none when the disk is not on an AHCI controller.
std::optional<ahci_version> ahci_driver_version(unsigned major, unsigned minor,
                                                const std::string &sysfs_root);

// Sets (a copy of) the version list, or clears it with null. The first list
// set installs ahci_workaround_hook, which then calls the hook it replaced.
void set_ahci_workaround_versions(const char *list);
// Where sysfs lies ("/sys"); tests point it at a fake tree.
void set_ahci_sysfs_root(const char *root);
// Sets or clears the descriptor's small-transfer flag, then calls the
// previous hook.
void ahci_workaround_hook(cache_ref d);
