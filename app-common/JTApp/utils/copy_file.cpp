/*
 * Copies one file system object or a whole tree with its data, attributes, ACL, owner, mode, times
 * and inode flags. copy_file enters copy_filex, which asks the caller's callback and hands over to
 * copyObject; that makes the object by its type and then applies the metadata in a fixed order.
 * copyFolder calls copy_filex again for the entries, so a folder gets its final mode and times
 * after its contents are in place. Failure travels up as false with the reason in errno, which the
 * cleanup on the way must preserve, because copy_filex reads it to decide whether to remove the
 * destination.
 */
#include "utils/file_flags.h"
#include "utils/report.h"
#include "utils/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// Longest path in bytes, without the terminator, that copyFolder passes on for an entry.
constexpr size_t kMaximumPath = 1023;
constexpr size_t kCopyBuffer = size_t(8) << 20;

// Keeps errno across a close.
void closeKeepingErrno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

// Writes the whole block although pwrite may take only part of it. With 100 bytes at offset 4096
// and 60 written, the next round writes 40 bytes at 4156.
bool writeAllAt(int fd, const char *data, size_t length, off_t offset) {
    while (length > 0) {
        const ssize_t n = pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // No progress and no error would loop forever, so it is turned into a failure with a
        // reason of its own.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Opens the destination for writing as a new or emptied regular file,
// never through a link and never opening a device or pipe for writing.
int openDestination(const char *path) {
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK makes a pipe without a reader fail
    // with ENXIO instead of waiting for one. Mode 0600 keeps the data private until
    // copyVolumeAttributes sets the final mode.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EISDIR; // not a file: to be removed and made anew
        return -1;
    }
    // O_NONBLOCK was needed only for the open; clear it before the data is written.
    fcntl(fd, F_SETFL, 0);
    return fd;
}

// Errors that an object already at the destination can cause, so that removing it may help.
// openDestination reports anything but a regular file as EISDIR to end up here.
bool retryable(int error) {
    return error == EPERM || error == EACCES || error == EISDIR || error == ELOOP || error == ENXIO;
}

// Makes the object with make(); when the destination exists, removes it and
// tries once more.
template <class Make> bool makeReplacing(const char *destination, Make make) {
    if (make() == 0) return true;
    if (errno != EEXIST) return false;
    // The result is not needed: if the object is still there, the second make() fails with EEXIST
    // again, and copy_filex then leaves the destination alone.
    delete_file_object(destination);
    return make() == 0;
}

bool isSkippedAttribute(const char *name, bool compressed) {
    if (!strcmp(name, "com.apple.FinderInfo")) return true;
    if (!compressed && !strcmp(name, "com.apple.ResourceFork")) return true;
    // The ACL travels in its own step.
    return !strncmp(name, "system.posix_acl_", 17);
}

// Extended attributes, whole values, not following links.
bool copyAttributes(const char *source, const char *destination) {
    ssize_t size = llistxattr(source, nullptr, 0);
    if (size < 0) {
        // A source that has no attributes, or does not let us list them, still counts as copied.
        if (errno == ENOTSUP || errno == EPERM || errno == EACCES) return true;
        utils_report_path(50, source);
        return false;
    }
    // The extra byte keeps the buffer from being empty: with a size of 0, llistxattr would only
    // report the length again and fill in nothing.
    std::vector<char> names(static_cast<size_t>(size) + 1);
    size = llistxattr(source, names.data(), names.size());
    if (size < 0) {
        utils_report_path(51, source);
        return false;
    }
    std::vector<char> value;
    // The list is a run of names, each ended by a zero byte. For "user.a" and "user.bc" it is 15
    // bytes long, and at goes 0, 7, 15.
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names.data() + at)) + 1) {
        const char *name = names.data() + at;
        if (!*name || isSkippedAttribute(name, false)) continue;
        const ssize_t length = lgetxattr(source, name, nullptr, 0);
        if (length < 0) {
            if (errno == ENODATA) continue; // removed meanwhile
            utils_report_path(52, source);
            return false;
        }
        if (length == 0) continue;
        value.resize(static_cast<size_t>(length));
        const ssize_t got = lgetxattr(source, name, value.data(), value.size());
        if (got < 0) {
            utils_report_path(53, source);
            return false;
        }
        // Uses got, not length, since the value may have become shorter between the two reads.
        if (lsetxattr(destination, name, value.data(), static_cast<size_t>(got), 0) != 0) {
            if (errno == ENOTSUP) continue; // the destination volume has no such name space
            utils_report_path(54, destination);
            return false;
        }
    }
    return true;
}

// Stands for an object without an ACL or a volume that keeps none; copyAcl moves on to the next
// name.
bool ignoredAclError(int error) {
    return error == ENODATA || error == EINVAL || error == ENOTSUP;
}

bool copyAcl(const char *source, const char *destination, bool folder) {
    for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        // Only folders have a default ACL, the one that new entries inherit.
        if (!folder && !strcmp(name, "system.posix_acl_default")) continue;
        // Linux limits an attribute value to 64 KiB, so one read without asking for the length
        // first is enough.
        char value[65536];
        const ssize_t length = lgetxattr(source, name, value, sizeof value);
        if (length < 0) {
            if (ignoredAclError(errno)) continue;
            utils_report_path(55, source);
            return false;
        }
        if (lsetxattr(destination, name, value, static_cast<size_t>(length), 0) != 0 &&
            !ignoredAclError(errno)) {
            utils_report_path(56, destination);
            return false;
        }
    }
    return true;
}

bool copyLink(const char *source, const char *destination) {
    std::vector<char> target;
    // readlink cuts a long target without saying so, so a result that fills the buffer may be
    // incomplete and is read again with 256 bytes more. A target of 300 bytes fills 256, then
    // returns 300 of 512 and is accepted.
    for (size_t size = 256; size <= (size_t(1) << 20); size += 256) {
        target.resize(size);
        const ssize_t n = readlink(source, target.data(), size);
        if (n < 0) {
            utils_report_path(57, source);
            return false;
        }
        if (static_cast<size_t>(n) < size) {
            target.resize(static_cast<size_t>(n));
            // readlink adds no terminator, but symlink needs one.
            target.push_back('\0');
            if (!makeReplacing(destination, [&] { return symlink(target.data(), destination); })) {
                utils_report_path(58, destination);
                return false;
            }
            return true;
        }
    }
    errno = ENAMETOOLONG;
    utils_report_path(59, source);
    return false;
}

bool copyFolder(const char *source, const char *destination, const copy_options *options,
                dev_t destinationDevice) {
    // The owner needs full access while the entries are being made; the source's mode comes later,
    // in copyVolumeAttributes.
    if (mkdir(destination, 0700) != 0) {
        if (errno != EEXIST) {
            utils_report_path(60, destination);
            return false;
        }
        struct stat st;
        // An existing folder is kept and merged into. lstat does not follow links, so a link to a
        // folder is replaced instead of being filled at its target.
        if (lstat(destination, &st) == 0 && S_ISDIR(st.st_mode)) {
            // Entries cannot be made in an immutable folder, nor by an ordinary user without owner
            // write and search permission; root needs no mode change.
            clear_immutable_at(AT_FDCWD, destination);
            if (geteuid() != 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
                chmod(destination, st.st_mode | S_IRWXU);
        } else if (!makeReplacing(destination, [&] { return mkdir(destination, 0700); })) {
            utils_report_path(61, destination);
            return false;
        }
    }
    // Without copy_descend only the folder itself is made. Past this line options is not null.
    if (!options || !(options->flags & copy_descend)) return true;
    DIR *dir = opendir(source);
    if (!dir) {
        utils_report_path(62, source);
        return false;
    }
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be zero before the call.
        errno = 0;
        const struct dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0) {
                utils_report_path(63, source);
                ok = false;
            }
            break;
        }
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        const std::string from = std::string(source) + "/" + entry->d_name;
        const std::string to = std::string(destination) + "/" + entry->d_name;
        bool copied;
        // A folder path of 1000 bytes, a slash and a name of 30 bytes give 1031, which is over the
        // limit, so this entry counts as failed.
        if (from.size() > kMaximumPath || to.size() > kMaximumPath) {
            errno = ENAMETOOLONG;
            utils_report_path(64, from.c_str());
            copied = false;
        } else {
            copied = copy_filex(from.c_str(), to.c_str(), options, destinationDevice);
        }
        // With copy_continue a failed entry does not make the folder fail: ok stays true and the
        // loop goes on. Otherwise the first failure ends the walk.
        if (!copied && !(options->flags & copy_continue)) {
            ok = false;
            break;
        }
    }
    // copy_filex looks at errno after a failure, so closedir must not change it.
    const int saved = errno;
    closedir(dir);
    errno = saved;
    return ok;
}

// Mode, times and inode flags where both volumes keep them.
bool copyVolumeAttributes(const char *source, const char *destination, const struct stat &st,
                          dev_t destinationDevice) {
    const vol_attrs *from = get_vol_attrs(source, st.st_dev);
    if (!from) return false;
    // Taken by value because get_vol_attrs returns a pointer into a cache of two entries per
    // thread, and the next call may overwrite that entry.
    const vol_attrs sourceAttrs = *from;
    const vol_attrs *to = get_vol_attrs(destination, destinationDevice);
    if (!to) return false;
    const vol_attrs destinationAttrs = *to;
    const bool link = S_ISLNK(st.st_mode);
    // fchmodat with no flags follows links, so for a link it would change the mode of the target.
    if (sourceAttrs.mode && destinationAttrs.mode && !link &&
        fchmodat(AT_FDCWD, destination, st.st_mode & 07777, 0) != 0) {
        utils_report_path(65, destination);
        return false;
    }
    if (sourceAttrs.times && destinationAttrs.times) {
        // st was read before the copying began, so the access time is the one from before our own
        // reads.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (utimensat(AT_FDCWD, destination, times, AT_SYMLINK_NOFOLLOW) != 0) {
            utils_report_path(66, destination);
            return false;
        }
    }
    // Flags last: an immutable destination takes no further change.
    if (sourceAttrs.file_flags && destinationAttrs.file_flags &&
        (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        // Both -1 (not readable) and 0 (none set) leave the destination's flags as they are.
        const long flags = get_file_flags_at(AT_FDCWD, source);
        if (flags > 0) set_file_flags_at(AT_FDCWD, destination, flags); // refusal ignored
    }
    return true;
}

// Makes the object, then applies attributes, ACL, owner and volume attributes. The owner comes
// before the mode because a change of owner can clear the set-user-ID and set-group-ID bits.
bool copyObject(const char *source, const char *destination, const copy_options *options,
                dev_t destinationDevice) {
    struct stat st;
    if (lstat(source, &st) != 0) {
        utils_report_path(70, source);
        return false;
    }
    const mode_t type = st.st_mode & S_IFMT;
    switch (type) {
    case S_IFIFO:
        if (!makeReplacing(destination, [&] { return mkfifo(destination, 0600); })) {
            utils_report_path(71, destination);
            return false;
        }
        break;
    case S_IFCHR:
    case S_IFBLK:
        if (!makeReplacing(destination, [&] {
                return mknod(destination, type | (st.st_mode & 07777) | 0600, st.st_rdev);
            })) {
            utils_report_path(72, destination);
            return false;
        }
        break;
    case S_IFDIR:
        if (!copyFolder(source, destination, options, destinationDevice)) return false;
        break;
    case S_IFREG:
        // No resource forks or compressed files here: the data is all.
        if (!copy_regular_file(-1, source, destination)) return false;
        break;
    case S_IFLNK:
        if (!copyLink(source, destination)) return false;
        break;
    // Sockets end here, among others.
    default:
        errno = ENOTSUP;
        utils_report_path(73, source);
        return false;
    }
    if (!copyAttributes(source, destination)) return false;
    if (type != S_IFLNK && !copyAcl(source, destination, type == S_IFDIR)) return false;
    // Only root can give files away, so for other users the copy belongs to whoever makes it. The
    // owner and group in options each replace the source's only when their flag is set.
    if (geteuid() == 0) {
        const uid_t owner =
            options && (options->flags & copy_use_owner) ? options->owner : st.st_uid;
        const gid_t group =
            options && (options->flags & copy_use_group) ? options->group : st.st_gid;
        if (lchown(destination, owner, group) != 0) {
            utils_report_path(74, destination);
            return false;
        }
    }
    return copyVolumeAttributes(source, destination, st, destinationDevice);
}

} // namespace

bool copy_filex(const char *source, const char *destination, const copy_options *options,
                dev_t destinationDevice) {
    // A callback that returns false skips the object, and with a folder everything below it; the
    // skip counts as success.
    if (options && options->callback &&
        !options->callback(options->context, source, options, destinationDevice))
        return true;
    if (copyObject(source, destination, options, destinationDevice)) return true;
    // Remove what was made, unless it was somebody else's (EEXIST).
    const int saved = errno;
    if (saved != EEXIST) {
        struct stat st;
        if (lstat(destination, &st) == 0) delete_file_object(destination);
    }
    // Removing the destination may have changed errno, and the caller needs the reason for the
    // failed copy.
    errno = saved;
    return false;
}

// The device -1 means not known yet: get_vol_attrs then finds it from the destination path.
bool copy_file(const char *source, const char *destination, const copy_options *options) {
    return copy_filex(source, destination, options, static_cast<dev_t>(-1));
}

// Returns 1 on success and 0 on failure. A sourceFd of 0 or more is borrowed and stays open, and
// sourcePath then only names it in reports; with a negative one the source is opened and closed
// here. A partly written destination is left for the caller to remove.
int copy_regular_file(int sourceFd, const char *sourcePath, const char *destinationPath) {
    const int in = sourceFd >= 0 ? sourceFd : open(sourcePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        utils_report_path(80, sourcePath);
        return 0;
    }
    // Closes what this function opened and keeps errno; -1 means there is no destination
    // descriptor to close.
    const auto fail = [&](int out) {
        if (out >= 0) closeKeepingErrno(out);
        if (sourceFd < 0) closeKeepingErrno(in);
        return 0;
    };
    struct stat st;
    if (fstat(in, &st) != 0) {
        utils_report_path(81, sourcePath);
        return fail(-1);
    }
    int out = openDestination(destinationPath);
    if (out < 0 && retryable(errno)) {
        // A link, folder or other object in the way: remove it, try once more.
        delete_file_object(destinationPath);
        out = openDestination(destinationPath);
    }
    if (out < 0) {
        utils_report_path(82, destinationPath);
        return fail(-1);
    }
    // The size is fixed here: data added to the source later is not copied.
    const off_t size = st.st_size;
    // Reserves the space early without changing the visible length, so the file grows only as data
    // is written.
    if (size > 0) fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size); // a refusal is ignored
    // At least 4096 bytes and at most 8 MiB: an empty file gets 4096, one of 10000 bytes gets
    // 10000, and one of 100 MiB gets 8 MiB.
    const size_t bufferSize =
        std::max<size_t>(4096, std::min<size_t>(kCopyBuffer, static_cast<size_t>(size)));
    void *buffer = nullptr;
    if (posix_memalign(&buffer, 4096, bufferSize) != 0) {
        // posix_memalign returns its error and need not set errno.
        errno = ENOMEM;
        utils_report_error(83);
        return fail(out);
    }
    for (off_t offset = 0; offset < size;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(size - offset, bufferSize));
        // pread leaves the file position of a borrowed descriptor alone.
        const ssize_t n = pread(in, buffer, want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The source ended before its size: it shrank while we copied.
            if (n == 0) errno = ENODATA;
            utils_report_path(84, sourcePath);
            free(buffer);
            return fail(out);
        }
        if (!writeAllAt(out, static_cast<const char *>(buffer), static_cast<size_t>(n), offset)) {
            utils_report_path(85, destinationPath);
            free(buffer);
            return fail(out);
        }
        offset += n;
    }
    free(buffer);
    // Some file systems report a failed write only at close, so success is not certain before it.
    // The descriptor must not be closed a second time, hence fail(-1).
    if (close(out) != 0) {
        utils_report_path(86, destinationPath);
        return fail(-1);
    }
    if (sourceFd < 0) close(in);
    return 1;
}
