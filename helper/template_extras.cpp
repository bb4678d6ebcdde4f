/*
 * Fills the image with trees taken from the machine it runs on. A tool started through run_in
 * unpacks or copies into a scratch folder, and copy_host_tree then merges that folder into the
 * image's root. The merge recurses through copy_folder, which makes or reuses folders, rewrites
 * files and links, and then gives their records the host item's attributes. A scratch folder has
 * to outlive the copy made from it, as its destructor deletes the tree.
 */
#include "template_extras.h"

#include "system_tools.h"

#include "JTApp/helper/helper.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// Unix time to HFS+ time (seconds since 1904).
uint32_t hfs_time_from_unix(int64_t t) {
    // The two epochs lie 24107 days apart, and 24107 * 86400 is 2082844800; a Unix time of 0
    // therefore gives 2082844800.
    return uint32_t(t + 2082844800LL);
}

// A scratch folder made on construction, removed with all it holds.
struct scratch_folder {
    std::string path;
    scratch_folder() {
        char name[] = "/tmp/VUZuruv.XXXXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~scratch_folder() {
        if (path.empty()) return;
        // The error_code form reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Runs a program in `folder`, its output on standard error (the standard
// output carries the replies). Its exit status, or -1.
int run_in(const std::string &folder, const std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid;
    // posix_spawn does no PATH search, so the first word has to be the program's path; it returns
    // the error number rather than setting errno.
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], strerror(started));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the image's record (parent, name) the host item's owner, group,
// mode and dates.
bool take_host_attributes(HFSVolume *image, uint32_t parent, const std::string &name,
                          const struct stat &st) {
    int found = 0;
    bt_iterator *it = hfs_catalog_lookup(image, parent, name.c_str(), false, &found);
    std::unique_ptr<bt_iterator, void (*)(bt_iterator *)> holder(it, bti_release);
    if (!it || !found) return false;
    uint32_t length = 0;
    auto *data = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it, &length)));
    HFSPlusCatalogFolder folder;
    HFSPlusCatalogFile file;
    const uint32_t modified = hfs_time_from_unix(st.st_mtime);
    // One body serves both record kinds, whose shared fields have the same names. The mode keeps
    // its file type bits: a folder of 040755 stays 040755 in 16 bits.
    const auto keep = [&](auto &r) {
        r.permissions.ownerID = st.st_uid;
        r.permissions.groupID = st.st_gid;
        r.permissions.fileMode = uint16_t(st.st_mode);
        r.contentModDate = r.attributeModDate = modified;
        r.accessDate = hfs_time_from_unix(st.st_atime);
    };
    if (data && hfs_decode_catalog_folder(data, length, &folder) &&
        folder.recordType == kHFSPlusFolderRecord) {
        keep(folder);
        hfs_encode_catalog_folder(&folder, data);
    } else if (data && hfs_decode_catalog_file(data, length, &file) &&
               file.recordType == kHFSPlusFileRecord) {
        keep(file);
        hfs_encode_catalog_file(&file, data);
    } else {
        return false;
    }
    // The record was encoded over its old bytes in the iterator's data, so the change has to be
    // marked for it to be written back.
    bti_mark_dirty(it);
    return true;
}

// Writes `bytes` as the data fork of (parent, name), made or emptied.
bool write_file(HFSVolume *image, uint32_t parent, const std::string &name,
                const std::string &bytes, uint32_t type, uint32_t creator) {
    HFSFile *f = hfs_open_with_name(image, parent, name.c_str(), "w", type, creator, 0);
    if (!f) return false;
    const bool ok =
        hfs_write(f, HFSDataFork, 0, bytes.data(), bytes.size()) == int64_t(bytes.size());
    hfs_close(f);
    return ok;
}

bool read_host_file(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Merges the entries below `from` into the folder with id `into`, stopping at the first failure
// with what was copied so far left in the image. `shown` is the path inside the image, used for
// messages alone: "" at the root, "/etc" one level down.
bool copy_folder(HFSVolume *image, const std::string &from, uint32_t into,
                 const std::string &shown) {
    DIR *dir = opendir(from.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    // The names are gathered and the folder closed before the recursion, so a deep tree does not
    // hold one open descriptor per level.
    while (dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(dir);
    for (const std::string &name : names) {
        const std::string host = from + "/" + name;
        struct stat st {};
        // lstat describes a link itself, so links are copied as links and not followed.
        if (lstat(host.c_str(), &st) != 0) return false;
        hfs_error_clear();
        hfs_catalog_record existing;
        const bool exists = hfs_catalog_get_record(image, into, name.c_str(), &existing, true) == 0;
        hfs_error_clear();
        bool ok = true;
        if (S_ISDIR(st.st_mode)) {
            // A folder already there is reused and gains the new entries; 0 means one must be
            // made. If the name belongs to something other than a folder, hfs_mkdir is not called
            // and the item fails.
            uint32_t folder = exists && existing.recordType == kHFSPlusFolderRecord
                                  ? existing.folder.folderID
                                  : 0;
            if (!folder) ok = !exists && hfs_mkdir(image, into, name.c_str(), &folder) == 0;
            ok = ok && take_host_attributes(image, into, name, st) &&
                 copy_folder(image, host, folder, shown + "/" + name);
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            std::string bytes;
            if (S_ISLNK(st.st_mode)) {
                // readlink cuts a long target without saying so. With one spare byte, a 7-byte
                // target fills 7 of 8; a count of 8 means it grew since lstat and is refused.
                bytes.resize(size_t(st.st_size) + 1);
                const ssize_t n = readlink(host.c_str(), bytes.data(), bytes.size());
                ok = n >= 0 && size_t(n) < bytes.size();
                bytes.resize(ok ? size_t(n) : 0);
            } else {
                ok = read_host_file(host, &bytes);
            }
            // A file or link may replace only a file record, which a symbolic link is as well; a
            // folder of that name fails the item.
            ok = ok && (!exists || existing.recordType == kHFSPlusFileRecord);
            ok = ok && (S_ISLNK(st.st_mode) ? write_file(image, into, name, bytes, kSymLinkFileType,
                                                         kSymLinkCreator)
                                            : write_file(image, into, name, bytes, 0, 0));
            // write_file comes first because the record must exist before it can take the host's
            // owner, mode and dates.
            ok = ok && take_host_attributes(image, into, name, st);
        } else {
            continue; // devices, sockets and pipes have no place on the disc
        }
        if (!ok) {
            // Printed again by each caller as the recursion unwinds: after the failing item come
            // the folders that hold it, innermost first.
            fprintf(stderr, "error: (errno %d) problem copying %s/%s\n", EIO, shown.c_str(),
                    name.c_str());
            return false;
        }
    }
    return true;
}

// A lookup that finds nothing gives 0, and the error it may leave is dropped, as absence is an
// ordinary answer here.
bool image_has(HFSVolume *image, const char *path) {
    const bool has = hfs_cnid_for_path(image, path) != 0;
    hfs_error_clear();
    return has;
}

} // namespace

std::string template_extras_path() {
    const std::string set = system_tool_path("template-extras");
    if (!set.empty()) return set;
    const char *self = get_executable_path();
    std::string folder = self ? self : "";
    const size_t slash = folder.rfind('/');
    // Cuts the program's name off: "/opt/bin/helper" gives "/opt/bin", and a name without a slash
    // gives ".".
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    return folder + "/../Resources/template-extras.tar.bz2";
}

int copy_host_tree(HFSVolume *image, const std::string &from) {
    return copy_folder(image, from, kHFSRootFolderID, "") ? 0 : -1;
}

int unpack_template_extras(HFSVolume *image) {
    scratch_folder scratch;
    if (scratch.path.empty()) {
        fputs("error: problem creating temporary directory\n", stderr);
        return -1;
    }
    const int status = run_in(scratch.path, {system_tool_path("tar"), "-xjf",
                                             template_extras_path(), "-C", scratch.path});
    if (status != 0) {
        fprintf(stderr, "error: problem running tar (status %d)\n", status);
        return -1;
    }
    return copy_host_tree(image, scratch.path);
}

int copy_missing_system_parts(HFSVolume *image, const std::string &media_root) {
    const std::string essentials =
        media_root + "/System/Installation/Packages/Essentials.pkg/Contents/Archive.pax.gz";
    if (!image_has(image, "/System/Library/Frameworks/OpenGL.framework") &&
        access(essentials.c_str(), R_OK) == 0) {
        scratch_folder scratch;
        const bool ok =
            !scratch.path.empty() &&
            run_in(scratch.path, {system_tool_path("pax"), "-r", "-z", "-pe", "-f", essentials,
                                  "./System/Library/Frameworks/OpenGL.framework"}) == 0 &&
            copy_host_tree(image, scratch.path) == 0;
        if (!ok) {
            fputs("error: problem copying OpenGL.framework\n", stderr);
            return -1;
        }
    }
    // The colours come from the system this runs on; one that has none (as
    // no Linux system has) has nothing to give, which is no problem.
    const std::string set = system_tool_path("system-root");
    const std::string root = set.empty() ? "/" : set;
    const std::string colors = root + "/System/Library/Colors";
    struct stat st;
    // Only ENOENT counts as having none; after another lstat failure the copy is still tried if
    // the image lacks the folder.
    const bool none = lstat(colors.c_str(), &st) != 0 && errno == ENOENT;
    if (!none && !image_has(image, "/System/Library/Colors")) {
        scratch_folder scratch;
        // pax runs in `root` with a relative name, so the scratch folder receives
        // System/Library/Colors below itself, the layout copy_host_tree needs to put it at the
        // same place in the image.
        const bool ok = !scratch.path.empty() && access(colors.c_str(), R_OK | X_OK) == 0 &&
                        run_in(root, {system_tool_path("pax"), "-r", "-w", "-pe",
                                      "System/Library/Colors", scratch.path}) == 0 &&
                        copy_host_tree(image, scratch.path) == 0;
        if (!ok) fputs("error: problem copying colors\n", stderr);
    }
    return 0;
}
