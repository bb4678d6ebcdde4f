/*
 * Reads and changes the inode flags of an entry named relative to an open folder. Reading and
 * setting both go through openForFlags and hold the descriptor for one ioctl only;
 * clear_immutable_at combines the two.
 */
#include "utils/file_flags.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int openForFlags(int dirfd, const char *name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = ENOTSUP;
        return -1;
    }
    // The entry may be replaced after the stat, so the open itself must refuse a link and not wait
    // on a pipe.
    return openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

long get_file_flags_at(int dirfd, const char *name) {
    const int fd = openForFlags(dirfd, name);
    if (fd < 0) return -1;
    int flags = 0;
    const int r = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    const int saved = errno;
    close(fd);
    errno = saved;
    // The step through unsigned keeps the top flag bit from being sign-extended where long is
    // wider than int.
    return r == 0 ? static_cast<long>(static_cast<unsigned>(flags)) : -1;
}

int set_file_flags_at(int dirfd, const char *name, long flags) {
    const int fd = openForFlags(dirfd, name);
    if (fd < 0) return -1;
    int value = static_cast<int>(flags);
    const int r = ioctl(fd, FS_IOC_SETFLAGS, &value);
    const int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

void clear_immutable_at(int dirfd, const char *name) {
    const int saved = errno;
    const long flags = get_file_flags_at(dirfd, name);
    if (flags >= 0 && (flags & FS_IMMUTABLE_FL))
        set_file_flags_at(dirfd, name, flags & ~static_cast<long>(FS_IMMUTABLE_FL));
    // Callers may still need an earlier errno, which a volume without flags would otherwise
    // overwrite.
    errno = saved;
}
