// Opening, authorising, revoking, changing the owner of and removing files
// through the privileged helper when this process lacks the rights.
#pragma once

#include <cstdint>
#include <sys/types.h>

// A flag of auth_open only, never passed to open: user interaction is
// always allowed.
constexpr int AUTH_OPEN_INTERACTIVE = INT32_MIN; // bit 31

// The helper's status; on 0 *fd holds the descriptor it passed.
int auth_openx(const char *path, int flags, unsigned mode, unsigned kind, const char *right,
               int *fd);
// open(2) first; only when that fails with EACCES through the helper. The
// mode argument is read only with O_CREAT. -1 with errno set on failure.
int auth_open(const char *path, int flags, ...);
int authorise_access(const char *path, unsigned flags, unsigned kind);
// 0, or -1 with errno set to the helper's status.
int auth_chown(const char *path, uid_t owner, gid_t group);
int revoke_access(const char *path, unsigned level);
int authorise_global(const char *right, unsigned kind);
// Gives the global right back: every path needs its own grant again.
int deauthorise_global();
int auth_unlink(const char *path);
