#include "utils/report.h"
#include "utils/utils.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Volumes whose format has no Unix access mask.
bool keepsMode(long type) {
    switch (static_cast<unsigned long>(type)) {
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0: // exFAT
    case ISOFS_SUPER_MAGIC:
    case 0x5346544e: // NTFS
        return false;
    default:
        return true;
    }
}

struct Cache {
    vol_attrs entries[2];
    bool valid[2] = {false, false};
    int next = 0;
};

// Per thread: the helper copies on several threads at once.
thread_local Cache cache;

} // namespace

const vol_attrs *get_vol_attrs(const char *path, dev_t device) {
    if (device == static_cast<dev_t>(-1)) {
        struct stat st;
        if (lstat(path, &st) != 0) {
            utils_report_path(40, path);
            return nullptr;
        }
        device = st.st_dev;
    }
    for (int i = 0; i < 2; ++i)
        if (cache.valid[i] && cache.entries[i].device == device) return &cache.entries[i];

    const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        utils_report_path(41, path);
        return nullptr;
    }
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) {
        utils_report_path(42, path);
        const int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    close(fd);
    vol_attrs attrs = {device, true, keepsMode(fs.f_type), false};
    // Inode flags: ask the file system through the path when it is a file or
    // folder (a link or device is not opened for it).
    struct stat st;
    if (lstat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        const int probe = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        int flags;
        if (probe >= 0) {
            attrs.file_flags = ioctl(probe, FS_IOC_GETFLAGS, &flags) == 0;
            close(probe);
        }
    }
    const int slot = cache.next;
    cache.entries[slot] = attrs;
    cache.valid[slot] = true;
    cache.next = 1 - slot;
    return &cache.entries[slot];
}
