// The helper's "icon_for_disk": the bytes of a volume's custom icon file
// ".VolumeIcon.icns", used when the root folder's Finder flags carry the
// custom-icon bit. A volume the kernel has mounted is read through its file
// system; any other (unmounted, or mounted only in our own mount table,
// which the kernel cannot read) through the HFS+ library on its device.
#include "JTApp/helper/helper.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/mount_table.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kIconLimit = 0x4000000; // 64 MiB
constexpr uint16_t kHasCustomIcon = 0x0400;
constexpr uint64_t kCacheChunks = 128;
const char kIconName[] = ".VolumeIcon.icns";

// Set by a refused authorisation: later ones are asked without interaction.
std::atomic<bool> g_access_refused{false};

struct mount_found {
    std::string device;
    std::string mount_point;
    bool kernel;
};

// The first mount whose device name begins with `name`: the kernel's, then
// our own table's.
std::optional<mount_found> find_mount(const std::string &name) {
    std::vector<diskarb::MountInfo> kernel;
    if (diskarb::mountinfo_read(kernel, "/proc/self/mountinfo", name) == 0)
        for (const auto &m : kernel)
            if (m.source.compare(0, name.size(), name) == 0)
                return mount_found{m.source, m.mount_point, true};
    std::vector<diskarb::MountEntry> ours;
    if (diskarb::mt_read(diskarb::mt_default_state_dir(), ours) == 0)
        for (const auto &e : ours)
            if (e.device.compare(0, name.size(), name) == 0)
                return mount_found{e.device, e.mount_point, false};
    return std::nullopt;
}

// Asked before anything is opened, whatever the effective user: a
// set-user-id helper is root and would otherwise read any path for anyone.
// The authorisation's status, 0 when it was granted.
int authorise_access() {
    const int status = authorise_right(nullptr, g_access_refused ? 0 : 1);
    if (status != 0) g_access_refused = true;
    return status;
}

// The Finder flags of a mounted volume's root: the Finder information as
// the file system shows it; no information means no flags. False after a
// failure to read it.
bool mounted_finder_flags(const std::string &mount_point, uint16_t *flags) {
    uint8_t info[32] = {};
    *flags = 0;
    for (const char *name : {"osx.com.apple.FinderInfo", "user.com.apple.FinderInfo"}) {
        const ssize_t n = getxattr(mount_point.c_str(), name, info, sizeof info);
        if (n >= 10) {
            *flags = uint16_t(info[8] << 8 | info[9]);
            return true;
        }
        if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != ERANGE) {
            fprintf(stderr, "icon-helper: cannot read attributes for \"%s\": %s\n",
                    mount_point.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

void read_mounted_volume_icon(invocation *inv, const std::string &mount_point) {
    uint16_t flags;
    if (!mounted_finder_flags(mount_point, &flags)) return send_reply(inv, kIconFailed);
    if (!(flags & kHasCustomIcon)) return send_reply(inv, kIconNoCustomIcon);
    const std::string path = mount_point + "/" + kIconName;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "icon-helper: cannot read icon from \"%s\": %s\n", path.c_str(),
                strerror(errno));
        return send_reply(inv, kIconFailed);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        perror("icon-helper: fstat failed");
        close(fd);
        return send_reply(inv, kIconFailed);
    }
    if (uint64_t(st.st_size) > kIconLimit) {
        fputs("icon-helper: icon too big!\n", stderr);
        close(fd);
        return send_reply(inv, kIconFailed);
    }
    std::vector<char> bytes(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    if (got < bytes.size()) {
        fputs("icon-helper: failed to read icon (mounted)!\n", stderr);
        return send_reply(inv, kIconFailed);
    }
    send_reply_with_data(inv, 0, bytes.data(), bytes.size());
}

std::string newest_error() {
    char *text = hfs_error_message();
    std::string s = text ? text : "";
    free(text);
    return s;
}

// The device node is also the raw device here.
void read_unmounted_volume_icon(invocation *inv, const std::string &device) {
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "icon-helper: cannot open disk device \"%s\": %s\n", device.c_str(),
                strerror(errno));
        return send_reply(inv, kIconFailed);
    }
    cache_ref descriptor = jt_fd_create_with_fd(fd);
    cache_ref cache = descriptor ? simple_cache_create(descriptor, kCacheChunks) : nullptr;
    const uint64_t length = descriptor ? cache_size(descriptor) : 0;
    if (descriptor) cache_release(descriptor);
    if (!cache) {
        fprintf(stderr, "icon-helper: cannot create cache for device \"%s\": %s\n", device.c_str(),
                strerror(errno));
        return send_reply(inv, kIconFailed);
    }
    hfs_error_clear();
    HFSVolume *volume = hfs_open(cache, 0, 0, length, "r{");
    int32_t status = kIconFailed;
    std::vector<char> bytes;
    uint8_t record[HFS_CATALOG_RECORD_MAX] = {};
    hfs_catalog_record root;
    bt_iterator *found = nullptr;
    HFSFile *icon = nullptr;
    if (!volume) {
        fprintf(stderr, "icon-helper: cannot open volume for device \"%s\": %s\n", device.c_str(),
                newest_error().c_str());
    } else if (!(found = hfs_catalog_lookup_cnid(volume, kHFSRootFolderID, record, false))) {
        fprintf(stderr, "icon-helper: cannot get root folder for device \"%s\": %s\n",
                device.c_str(), newest_error().c_str());
    } else if (!hfs_catalog_record_to_host(record, sizeof record, &root) ||
               root.recordType != kHFSPlusFolderRecord ||
               !(root.folder.userInfo.finderFlags & kHasCustomIcon)) {
        status = kIconNoCustomIcon;
    } else if (!(icon = hfs_open_with_name(volume, kHFSRootFolderID, kIconName, "r"))) {
        fprintf(stderr, "icon-helper: cannot open icon file for device \"%s\"\n", device.c_str());
    } else if (hfs_file_fork(icon, HFSDataFork)->logicalSize >= kIconLimit) {
        fputs("icon-helper: icon too big!\n", stderr);
    } else {
        bytes.resize(size_t(hfs_file_fork(icon, HFSDataFork)->logicalSize));
        if (hfs_read(icon, HFSDataFork, 0, bytes.data(), bytes.size()) == int64_t(bytes.size()))
            status = 0;
        else
            fputs("icon-helper: failed to read icon (unmounted)!\n", stderr);
    }
    if (found) bti_release(found);
    if (icon) hfs_close(icon);
    (void)hfs_fs_close(volume); // read-only: closing writes nothing
    cache_release(cache);
    if (status == 0) return send_reply_with_data(inv, 0, bytes.data(), bytes.size());
    send_reply(inv, status);
}

void icon_for_disk_handler(invocation *inv) {
    if (const int status = authorise_access()) return send_reply(inv, status);
    const std::string &name = inv->words[1];
    const auto mount = find_mount(name);
    if (mount && mount->kernel) return read_mounted_volume_icon(inv, mount->mount_point);
    read_unmounted_volume_icon(inv, mount ? mount->device : name);
}

helper_command_registration g_icon_for_disk{
    {nullptr, "icon_for_disk", icon_for_disk_handler, 2, 2}};

} // namespace
