#include "utils/file_flags.h"
#include "utils/report.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The helper runs this as root: nothing here follows a link. The walk holds
// each folder open and names entries relative to it, so an entry that turns
// into a link while we walk is removed as a link, never entered.

namespace {

bool removeEntry(int dirfd, const char *name, const std::string &path);

// Empties the open folder; path names it in reports.
bool removeContents(int fd, const std::string &path) {
    const int listFd = dup(fd);
    if (listFd < 0) {
        utils_report_path(30, path.c_str());
        return false;
    }
    DIR *dir = fdopendir(listFd);
    if (!dir) {
        utils_report_path(31, path.c_str());
        close(listFd);
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0) {
                utils_report_path(32, path.c_str());
                const int saved = errno;
                closedir(dir);
                errno = saved;
                return false;
            }
            break;
        }
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        if (!removeEntry(fd, entry->d_name, path + "/" + entry->d_name)) {
            const int saved = errno;
            closedir(dir);
            errno = saved;
            return false;
        }
    }
    closedir(dir);
    return true;
}

// Opens the folder without following a link; -1 with ELOOP or ENOTDIR when
// it is not (or no longer) a folder.
int openFolder(int dirfd, const char *name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool removeFolderAt(int dirfd, const char *name, int fd, const std::string &path) {
    clear_immutable_at(dirfd, name);
    struct stat st;
    if (geteuid() != 0 && fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        fchmod(fd, st.st_mode | S_IRWXU);
    const bool emptied = removeContents(fd, path);
    const int saved = errno;
    close(fd);
    errno = saved;
    if (!emptied) return false;
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
        utils_report_path(33, path.c_str());
        return false;
    }
    return true;
}

bool removeEntry(int dirfd, const char *name, const std::string &path) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true; // gone meanwhile
        utils_report_path(34, path.c_str());
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        const int fd = openFolder(dirfd, name);
        if (fd >= 0) return removeFolderAt(dirfd, name, fd, path);
        if (errno != ELOOP && errno != ENOTDIR) {
            utils_report_path(35, path.c_str());
            return false;
        }
        // Replaced by something else since the stat: remove that as it is.
    } else {
        clear_immutable_at(dirfd, name);
    }
    if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
        utils_report_path(36, path.c_str());
        return false;
    }
    return true;
}

} // namespace

int delete_file_object(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) utils_report_path(37, path);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        const int fd = openFolder(AT_FDCWD, path);
        if (fd >= 0) return removeFolderAt(AT_FDCWD, path, fd, path) ? 0 : -1;
        if (errno != ELOOP && errno != ENOTDIR) {
            utils_report_path(38, path);
            return -1;
        }
    } else {
        clear_immutable_at(AT_FDCWD, path);
    }
    if (unlink(path) != 0) {
        utils_report_path(39, path);
        return -1;
    }
    return 0;
}
