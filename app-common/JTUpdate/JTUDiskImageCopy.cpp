/*
 * Walks an HFS+ catalog from the root folder down and rebuilds its folders, files and links below
 * an open directory descriptor. copyFolder() lists one folder through collect(), creates the
 * entries and calls itself for subfolders; copyFile() tells links from files and leaves the bytes
 * to copyDataFork(). They share one Walk, which holds the volume, the depth, the folders visited
 * and the error text. A failure ends the whole walk and is passed up as -1.
 */
#include "JTUDiskImageCopy.h"

#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_time.h"
#include "libhfs/hfs_volume.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Entry {
    std::string name;
    hfs_catalog_record record;
};

struct Walk {
    HFSVolume *volume;
    std::set<uint32_t> foldersSeen;
    std::string *error;
    unsigned depth = 0;

    // The function nearest the failure reports first, and text already in the string is kept.
    int fail(const std::string &what) {
        if (error && error->empty()) *error = what;
        return -1;
    }
};

// Name and record are copied into the list, so copyFolder() can work through it after the
// enumeration has ended.
int collect(const char *name, const hfs_catalog_record *record, void *context) {
    auto *entries = static_cast<std::vector<Entry> *>(context);
    entries->push_back({name, *record});
    return 0;
}

// A name that stays one entry of its folder.
bool safeName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Has to run after the contents are written, as later writes would change the modification time.
void setModeAndDates(int fd, const HFSPlusBSDInfo &bsd, uint32_t accessed, uint32_t modified) {
    // Permission bits only: no set-id bits from a downloaded image.
    const mode_t mode = bsd.fileMode & 0777;
    // 0104755 becomes 0755. A mode of 0 leaves the one given at creation, 0600 or 0700. The
    // results of both calls are ignored, so a refused mode or date does not fail the copy.
    if (mode) fchmod(fd, mode);
    const timespec times[2] = {{hfs_to_unix_time(accessed), 0}, {hfs_to_unix_time(modified), 0}};
    futimens(fd, times);
}

int copyFolder(Walk &walk, uint32_t cnid, int folderFd);

// Copies the fork in pieces of up to 1 MiB until a read returns 0. fd stays open for the caller.
int copyDataFork(Walk &walk, uint32_t cnid, int fd) {
    HFSFile *file = hfs_open_with_cnid(walk.volume, cnid, "r");
    if (!file) return walk.fail("cannot open file " + std::to_string(cnid));
    std::vector<char> buffer(1 << 20);
    int64_t offset = 0;
    int rc = 0;
    for (;;) {
        const int64_t n = hfs_read(file, HFSDataFork, offset, buffer.data(), buffer.size());
        if (n < 0) {
            rc = walk.fail("cannot read file " + std::to_string(cnid));
            break;
        }
        if (n == 0) break;
        // write() may take less than it was given, so the rest is offered again. A result of 0
        // counts as a failure, since retrying it might never end.
        for (int64_t done = 0; done < n;) {
            const ssize_t w = write(fd, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                rc = walk.fail(std::string("write: ") + strerror(errno));
                break;
            }
            done += w;
        }
        if (rc) break;
        offset += n;
    }
    hfs_close(file);
    return rc;
}

int readLinkTarget(Walk &walk, uint32_t cnid, std::string *target) {
    HFSFile *file = hfs_open_with_cnid(walk.volume, cnid, "r");
    if (!file) return walk.fail("cannot open link " + std::to_string(cnid));
    char buffer[4096];
    const int64_t n = hfs_read(file, HFSDataFork, 0, buffer, sizeof buffer);
    hfs_close(file);
    // A read that fills the buffer may have been cut short, so the longest target taken is 4095
    // bytes. With a NUL inside, symlinkat() would see a shorter target.
    if (n <= 0 || n >= int64_t(sizeof buffer) || memchr(buffer, 0, size_t(n)))
        return walk.fail("bad symbolic link " + std::to_string(cnid));
    target->assign(buffer, size_t(n));
    return 0;
}

int copyFile(Walk &walk, const Entry &e, int folderFd) {
    const HFSPlusCatalogFile &f = e.record.file;
    const uint32_t type = f.userInfo.fileType;
    // Either the file mode or the Finder type is enough to mark a symbolic link.
    if ((f.permissions.fileMode & S_IFMT) == S_IFLNK || type == kSymLinkFileType) {
        std::string target;
        if (readLinkTarget(walk, f.fileID, &target)) return -1;
        if (symlinkat(target.c_str(), folderFd, e.name.c_str()) != 0)
            return walk.fail(e.name + ": " + strerror(errno));
        return 0;
    }
    // A file hard link: the inode's data under this name.
    uint32_t source = f.fileID;
    // The special field then holds the ID of the file with the data: for fileID 50 and special 20,
    // the fork of 20 is written under this entry's name.
    if (type == kHardLinkFileType && f.userInfo.fileCreator == 0x6866732B /* 'hfs+' */)
        source = f.permissions.special;
    // The file is the owner's alone until its data is complete. If a folder lists the same name
    // twice, the second one fails here.
    const int fd = openat(folderFd, e.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return walk.fail(e.name + ": " + strerror(errno));
    int rc = copyDataFork(walk, source, fd);
    if (rc == 0) setModeAndDates(fd, f.permissions, f.accessDate, f.contentModDate);
    // Some file systems report a failed write as late as close(), so its result counts, but it
    // does not replace an earlier error.
    if (close(fd) != 0 && rc == 0) rc = walk.fail(e.name + ": " + strerror(errno));
    return rc;
}

int copyFolder(Walk &walk, uint32_t cnid, int folderFd) {
    // A folder ID met twice means that the catalog loops or puts one folder in two places;
    // following it might not end.
    if (!walk.foldersSeen.insert(cnid).second) return walk.fail("folder cycle");
    if (++walk.depth > HFS_MAX_FOLDER_DEPTH) return walk.fail("folders nested too deep");
    std::vector<Entry> entries;
    if (hfs_catalog_enumerate_folder_content(walk.volume, cnid, collect, &entries) != 0)
        return walk.fail("cannot list folder " + std::to_string(cnid));
    // These folders hold the targets of hard links. Linked files are copied under the names of
    // their links, so the folders themselves are left out.
    const uint32_t hidden[] = {hfs_file_link_folder(walk.volume), hfs_dir_link_folder(walk.volume)};
    for (const Entry &e : entries) {
        if (e.record.recordType == kHFSPlusFolderRecord) {
            const HFSPlusCatalogFolder &f = e.record.folder;
            if (f.folderID == hidden[0] || f.folderID == hidden[1]) continue;
            if (!safeName(e.name)) return walk.fail("bad name in folder " + std::to_string(cnid));
            if (mkdirat(folderFd, e.name.c_str(), 0700) != 0)
                return walk.fail(e.name + ": " + strerror(errno));
            const int fd =
                openat(folderFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return walk.fail(e.name + ": " + strerror(errno));
            int rc = copyFolder(walk, f.folderID, fd);
            // Comes after the contents: a mode such as 0555 could stop entries from being created,
            // and each new entry would change the folder's date.
            if (rc == 0) setModeAndDates(fd, f.permissions, f.accessDate, f.contentModDate);
            close(fd);
            if (rc) return rc;
        } else if (e.record.recordType == kHFSPlusFileRecord) {
            if (!safeName(e.name)) return walk.fail("bad name in folder " + std::to_string(cnid));
            if (copyFile(walk, e, folderFd)) return -1;
        } else {
            return walk.fail("not an HFS+ catalog");
        }
    }
    // Failures return without this step, which does no harm because they end the whole walk.
    --walk.depth;
    return 0;
}

} // namespace

// folderFd remains the caller's to close. The target folder keeps its own mode, as the root
// folder's is not applied.
int jtu_copy_hfs_image_fd(int imageFd, uint64_t length, int folderFd, std::string *error) {
    cache_ref cache = jt_fd_create_with_fd(imageFd);
    if (!cache) {
        if (error) *error = "cannot use the image";
        return -1;
    }
    HFSVolume *volume = hfs_open(cache, 0, 0, length, "r");
    int rc = -1;
    if (!volume) {
        if (error) *error = "not an HFS+ volume";
    } else if (!hfs_is_hfs_plus(volume) || hfs_is_wrapped(volume)) {
        if (error) *error = "not a bare HFS+ volume";
    } else {
        Walk walk{volume, {}, error};
        rc = copyFolder(walk, kHFSRootFolderID, folderFd);
    }
    (void)hfs_fs_close(volume); // read-only: closing writes nothing
    cache_release(cache);
    hfs_error_clear();
    return rc;
}

int jtu_copy_hfs_image(const char *imagePath, const char *folder, std::string *error) {
    const int image = open(imagePath, O_RDONLY | O_CLOEXEC);
    if (image < 0) {
        if (error) *error = std::string(imagePath) + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    // st_size gives the volume's length below, which is meaningful for a regular file but not for
    // a device or pipe.
    if (fstat(image, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(image);
        if (error) *error = "the image is no file";
        return -1;
    }
    // The folder has to exist already; it is not created here.
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        close(image);
        if (error) *error = std::string(folder) + ": " + strerror(errno);
        return -1;
    }
    // The cache owns the image's descriptor from here on.
    const int rc = jtu_copy_hfs_image_fd(image, uint64_t(st.st_size), dir, error);
    close(dir);
    return rc;
}
