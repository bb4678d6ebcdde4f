/*
 * Makes a template image file and turns it into a block device that can be written. The file is
 * either reserved and formatted here through the HFS+ library or made by an outside image tool.
 * Attaching it yields a "/dev/loop..." name, which is what opening and detaching take. An opened
 * device is a thin layer over a descriptor: reads and writes pass straight through, region flushes
 * return at once, and a sync is passed on.
 */
#include "template_image.h"

#include "JTApp/helper/helper.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"
#include "platform/diskarb/linux_backend.h"
#include "system_tools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The unmount option that lets go of a busy volume (the disk layer's value).
constexpr uint32_t kForce = 0x80000;

std::string newest_error() {
    char *text = hfs_error_message();
    std::string s = text ? text : "";
    free(text);
    return s;
}

// The folder to ask for free space: "/a/b.img" gives "/a", "/b.img" gives "/", and "b.img" gives
// ".".
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Turns an exception into null with errno set, which attach_template_image and
// detach_template_image read.
std::shared_ptr<diskarb::LinuxBackend> disk_layer() {
    const helper_options &options = helper_current_options();
    try {
        return diskarb::LinuxBackend::create(options.state_folder, options.sysfs_root, false);
    } catch (const std::exception &) {
        errno = ENODEV;
        return nullptr;
    }
}

// Formats the reserved file; false after a message.
bool format_image(int fd, uint64_t size) {
    // The device gets a descriptor of its own, because create_template_image still closes `fd`
    // after this returns.
    const int own = dup(fd);
    cache_ref device = own >= 0 ? jt_fd_create_with_fd(own) : nullptr;
    if (!device) {
        if (own >= 0) close(own);
        fprintf(stderr, "error: problem creating image (%s)\n", strerror(errno));
        return false;
    }
    hfs_plus_format_parameters params{};
    params.kind = HFS_FORMAT_HFS_PLUS;
    params.catalog_clump = kTemplateCatalogClump;
    params.partition_block_size = 512;
    params.volume_name = kTemplateVolumeName;
    hfs_error_clear();
    HFSVolume *volume = nullptr;
    if (initialise_hfs_plus_format_parameters(size, &params, 1))
        volume = hfs_fs_create(device, 0, size, &params);
    // Closing the volume is part of the success, and it precedes the sync so that whatever closing
    // writes is synced as well.
    bool ok = volume && hfs_fs_close(volume) == 0;
    if (!ok) fprintf(stderr, "error: problem creating image\n%s\n", newest_error().c_str());
    ok = ok && cache_sync(device) == 0;
    cache_release(device);
    return ok;
}

} // namespace

namespace {

// The image file is made as the user who asked for it, as the image tool
// would be run: owned by that user, and only where that user may write (a
// helper running as root would otherwise replace any file it is named).
// The file system ids are this thread's own, so other requests keep theirs.
struct as_requesting_user {
    bool changed = false;
    uid_t uid = 0;
    gid_t gid = 0;
    as_requesting_user() {
        uid_t user;
        gid_t group;
        requesting_user(&user, &group);
        if (geteuid() != 0 || user == 0) return;
        // Both calls return the former id, kept for the destructor. With a file system user id
        // other than 0 the kernel also withdraws root's override of file permissions, so the open
        // and the unlink are judged as that user's.
        gid = gid_t(setfsgid(group));
        uid = uid_t(setfsuid(user));
        changed = true;
    }
    ~as_requesting_user() {
        if (!changed) return;
        setfsuid(uid);
        setfsgid(gid);
    }
};

} // namespace

int create_template_image(const std::string &path, uint64_t size,
                          const std::function<void(double)> &progress) {
    const as_requesting_user user;
    // Rounds down to whole 512-byte sectors: 1300 becomes 1024.
    size = size / 512 * 512;
    // The file system must hold the whole image: a template that runs out
    // of room half way is no template.
    struct statvfs fs;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize; widening to 64 bits
    // first keeps the product from overflowing a narrower type. If statvfs fails, the check is
    // skipped and posix_fallocate decides.
    if (statvfs(folder_of(path).c_str(), &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize < size) {
        fprintf(stderr,
                "error: not enough free space for the image (%llu MiB needed, %llu MiB free)\n",
                static_cast<unsigned long long>(size >> 20),
                static_cast<unsigned long long>((uint64_t(fs.f_bavail) * fs.f_frsize) >> 20));
        return ENOSPC;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        fprintf(stderr, "error: problem creating image (%s)\n", strerror(error));
        return error;
    }
    // Reserves the blocks now, so later writes inside the file do not run out of room. The result
    // is itself the error number; errno is not set.
    int error = posix_fallocate(fd, 0, off_t(size));
    if (error) {
        fprintf(stderr, "error: problem creating image: no room for %llu MiB (%s)\n",
                static_cast<unsigned long long>(size >> 20), strerror(error));
    } else {
        if (progress) progress(50.0);
        error = format_image(fd, size) ? 0 : EIO;
    }
    // A failed close is reported only if nothing failed earlier, so the first error is kept.
    if (close(fd) != 0 && !error) error = errno;
    if (error) {
        unlink(path.c_str());
        return error;
    }
    if (progress) progress(100.0);
    return 0;
}

namespace {

// The template device: a descriptor below, its flushes let go.
struct template_device {
    // Must stay first: a cache_ref to this object is cast to template_device, which works only if
    // both begin at the same address.
    cache_object header;
    cache_ref below;
};

cache_ref below(cache_ref c) {
    return reinterpret_cast<template_device *>(c)->below;
}

int device_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    return cache_read(below(c), offset, buffer, length);
}
int device_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    return cache_write(below(c), offset, buffer, length);
}
// Has no slot in template_device_fns; open_template_device registers it separately.
int device_writev(cache_ref c, uint64_t offset, const iovec *buffers, int count) {
    return cache_writev(below(c), offset, buffers, count);
}
// The writes are in the device already (a flush would only wait for them to
// be durable).
int device_flush_region(cache_ref, uint64_t, uint64_t) {
    return 0;
}
// Unlike a region flush, this reaches the descriptor, so durability depends on a sync being asked
// for.
int device_sync(cache_ref c) {
    return cache_sync(below(c));
}
int device_get_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    return cache_get_geometry(below(c), size, block_size);
}
void device_finalize(cache_ref c) {
    cache_release(below(c));
}

cache_fns template_device_fns = {
    .version = 0,
    .class_name = "template_device",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = device_read,
    .write = device_write,
    .flush_region = device_flush_region,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move = nullptr,
    .sync = device_sync,
    .get_geometry = device_get_geometry,
    .set_size = nullptr,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = device_finalize,
};

} // namespace

cache_ref open_template_device(const std::string &device) {
    // The function table is shared by all template devices, so its vectored write is registered
    // once per process, even with callers in parallel.
    static std::once_flag vectored;
    std::call_once(vectored, [] { cache_register_writev(&template_device_fns, device_writev); });
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    cache_ref descriptor = jt_fd_create_with_fd(fd);
    if (!descriptor) return nullptr;
    cache_ref c = cache_create_instance(&template_device_fns, sizeof(template_device));
    if (!c) {
        cache_release(descriptor);
        return nullptr;
    }
    // The reference passes to the new device, whose finalizer releases it; the caller holds only
    // `c`.
    reinterpret_cast<template_device *>(c)->below = descriptor;
    return c;
}

std::string attach_template_image(const std::string &path) {
    std::string name;
    if (auto layer = disk_layer()) name = layer->attach_image(path);
    // Only a device of the kernel can be written and mounted by name.
    if (name.empty() || name.rfind("loop", 0) != 0) {
        // Saved before fputs can change it. An empty name keeps the errno already set, a name that
        // is not a loop device becomes ENODEV, and a 0 is turned into ENODEV below.
        const int error = name.empty() ? errno : ENODEV;
        fputs("error: problem attaching\n", stderr);
        errno = error ? error : ENODEV;
        return {};
    }
    return "/dev/" + name;
}

int detach_template_image(const std::string &device) {
    auto layer = disk_layer();
    if (!layer) return errno;
    // The disk layer is given bare names: "/dev/loop0" becomes "loop0", and a name without the
    // prefix passes unchanged.
    const std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    if (diskarb::Result r = layer->do_eject(name, kForce)) {
        fprintf(stderr, "error: problem detaching image %s (%s)\n", device.c_str(),
                r->text.c_str());
        return EBUSY;
    }
    return 0;
}

namespace {

// Runs the image tool once; its exit status (-1 when it could not start or
// was killed), its error text in *errors.
int run_image_tool(const std::vector<std::string> &words,
                   const std::function<void(double)> &progress,
                   const std::function<bool()> &aborted, std::string *errors) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies dup2 makes as 1
    // and 2 stay open there.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    char *no_environment[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), no_environment);
    posix_spawn_file_actions_destroy(&actions);
    // The write ends must be closed here, or the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    std::string output;
    bool killed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    while (started == 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        // The poll timeout of 100 ms lets this be asked even while the tool is silent. After
        // SIGTERM the loop still drains both pipes until they are closed.
        if (!killed && aborted && aborted()) {
            kill(pid, SIGTERM);
            killed = true;
        }
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                // poll passes over a negative descriptor, and the loop ends once both are -1;
                // `out` and `err` still hold the real ones for closing.
                fds[i].fd = -1;
                continue;
            }
            if (i == 1) {
                // At most 65536 bytes of error text are kept; more ends the tool and makes the
                // result -1.
                if (errors->size() + size_t(n) > (64 << 10)) {
                    fputs("error: out of buffer space for stderr\n", stderr);
                    kill(pid, SIGTERM);
                    killed = true;
                } else {
                    errors->append(buffer, size_t(n));
                }
                continue;
            }
            output.append(buffer, size_t(n));
            // Only complete lines are read and the rest waits for the next chunk: "PERCENT:12"
            // followed by ".5" and a newline is reported once, as 12.5.
            for (size_t end; (end = output.find('\n')) != std::string::npos;
                 output.erase(0, end + 1)) {
                double percent = 0;
                if (sscanf(output.c_str(), "PERCENT:%lf", &percent) == 1 && progress)
                    progress(percent);
            }
        }
    }
    close(out[0]);
    close(err[0]);
    if (started != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (killed || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

// Returns 1, without a message, when there is no executable tool to run, 0 on success, and -1
// after a message. A second attempt is made only when the first one exits complaining that it does
// not know "-puppetstrings".
int create_template_image_with_tool(const std::string &path, uint64_t size_mib,
                                    const std::function<void(double)> &progress,
                                    const std::function<bool()> &aborted) {
    const std::string tool = system_tool_path("hdiutil");
    if (tool.empty() || access(tool.c_str(), X_OK) != 0) return 1;
    // "-puppetstrings" has to stay last, because the retry removes it with pop_back.
    std::vector<std::string> words = {tool,
                                      "create",
                                      path,
                                      "-size",
                                      std::to_string(size_mib) + "m",
                                      "-fs",
                                      "HFS+",
                                      "-layout",
                                      "SPUD",
                                      "-ov",
                                      "-fsargs",
                                      "-c c=896",
                                      "-volname",
                                      kTemplateVolumeName,
                                      "-puppetstrings"};
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string errors;
        const int status = run_image_tool(words, progress, aborted, &errors);
        if (status == 0) return 0;
        if (status > 0 && attempt == 0 &&
            errors.find("unknown option \"-puppetstrings\"") != std::string::npos) {
            fputs("-puppetstrings not supported\n", stderr);
            words.pop_back();
            continue;
        }
        // Error text is shown only for a tool that exited by itself; a stopped or unstarted one
        // gives -1.
        if (status > 0) fputs(errors.c_str(), stderr);
        break;
    }
    fputs("error: problem creating image\n", stderr);
    return -1;
}
