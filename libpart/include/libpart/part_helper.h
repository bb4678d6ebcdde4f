// The partition library's requests to the privileged helper: each builds
// the request words, runs them and answers the helper's status (0 success).
#pragma once

#include <cstdint>

int32_t helper_bless(const char *folder, const char *file, const char *label);
int32_t helper_startup_disk(const char *disk, bool nextOnly);
// 0, or -1 with errno set to the helper's status.
int helper_live_resize(const char *path, uint64_t size);
// "mount", "1" or "0", then the words.
int32_t helper_mount(bool useDiskArbitration, int count, const char *const *words);
int32_t helper_unmount(bool useDiskArbitration, const char *target);
