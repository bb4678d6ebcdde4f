#include "template_image.h"

#include "JTApp/helper/helper.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"
#include "platform/diskarb/linux_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The unmount option that lets go of a busy volume (the disk layer's value).
constexpr uint32_t kForce = 0x80000;

std::string newest_error() {
    char *text = hfs_error_message();
    std::string s = text ? text : "";
    free(text);
    return s;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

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
    bool ok = volume && hfs_fs_close(volume) == 0;
    if (!ok) fprintf(stderr, "error: problem creating image\n%s\n", newest_error().c_str());
    ok = ok && cache_sync(device) == 0;
    cache_release(device);
    return ok;
}

} // namespace

int create_template_image(const std::string &path, uint64_t size,
                          const std::function<void(double)> &progress) {
    size = size / 512 * 512;
    // The file system must hold the whole image: a template that runs out
    // of room half way is no template.
    struct statvfs fs;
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
    int error = posix_fallocate(fd, 0, off_t(size));
    if (error) {
        fprintf(stderr, "error: problem creating image: no room for %llu MiB (%s)\n",
                static_cast<unsigned long long>(size >> 20), strerror(error));
    } else {
        if (progress) progress(50.0);
        error = format_image(fd, size) ? 0 : EIO;
    }
    if (close(fd) != 0 && !error) error = errno;
    if (error) {
        unlink(path.c_str());
        return error;
    }
    if (progress) progress(100.0);
    return 0;
}

std::string attach_template_image(const std::string &path) {
    std::string name;
    if (auto layer = disk_layer()) name = layer->attach_image(path);
    // Only a device of the kernel can be written and mounted by name.
    if (name.empty() || name.rfind("loop", 0) != 0) {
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
    const std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    if (diskarb::Result r = layer->do_eject(name, kForce)) {
        fprintf(stderr, "error: problem detaching image %s (%s)\n", device.c_str(),
                r->text.c_str());
        return EBUSY;
    }
    return 0;
}
