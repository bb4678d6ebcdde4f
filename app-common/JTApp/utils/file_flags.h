// Inode flags (immutable, append-only, ...) through FS_IOC_GETFLAGS and
// FS_IOC_SETFLAGS. Only regular files and folders are opened for them:
// opening a device or a pipe could block or act on the device.
#pragma once

// Clears the immutable flag of the entry in the folder dirfd; a refusal is
// ignored.
void clear_immutable_at(int dirfd, const char *name);
// The flags of a regular file or folder, or -1.
long get_file_flags_at(int dirfd, const char *name);
// Sets them; -1 with errno on failure.
int set_file_flags_at(int dirfd, const char *name, long flags);
