/*
 * Builds descriptions of disks from sysfs, the mount tables and volume probes, and turns the
 * difference between two readings into appeared, changed and disappeared events. read_machine
 * gathers a fresh snapshot, rescan stores it in disks_ and announces what differs, and describe
 * and disk_names answer from that stored copy. Attach, mount, unmount and eject act on the system
 * first and rescan afterwards, so the copy has caught up when they return. The watcher thread
 * calls the same rescan, with scan_lock_ keeping the readings apart. scan_lock_ is taken before
 * lock_, and lock_ is released before events go out.
 */
#include "platform/diskarb/linux_backend.h"

#include "platform/diskarb/da_log.h"
#include "platform/diskarb/disk_name.h"
#include "platform/diskarb/mount_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <libudev.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diskarb {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. Both ends are
// trimmed because sysfs values end in a newline and some, such as device/model, are padded with
// spaces.
std::string read_line(const std::string &path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && isspace(static_cast<unsigned char>(s[start]))) start++;
    return s.substr(start);
}

// On failure out keeps its old value, so callers preset a default and may ignore the result.
// "2048" gives 2048, while "12k" fails because the parse stops at the k.
bool read_u64(const std::string &path, uint64_t &out) {
    std::string s = read_line(path);
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}

// Tells a missing file (false) from an empty one (true with empty text), which read_line cannot.
// It reads to the end of the stream and does not ask for a size, since files under /proc report a
// size of zero.
bool read_text(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool has_driver(const std::string &fs) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        // A line is either "nodev", a tab and the name, or just a tab and the name, so the name is
        // what follows the last tab. The whole name must match: "hfs" does not match "hfsplus".
        size_t tab = line.rfind('\t');
        if ((tab == std::string::npos ? line : line.substr(tab + 1)) == fs) return true;
    }
    return false;
}

// An errno not listed here stays kDAReturnError. The message keeps the system's own text, so the
// exact cause can still be read where several codes share one status.
Dissenter from_errno(int e, const std::string &what) {
    uint32_t status = kDAReturnError;
    if (e == EBUSY)
        status = kDAReturnBusy;
    else if (e == EPERM || e == EACCES)
        status = kDAReturnNotPrivileged;
    else if (e == ENOENT || e == ENXIO || e == ENODEV)
        status = kDAReturnNotFound;
    else if (e == EROFS)
        status = kDAReturnNotWritable;
    else if (e == EINVAL)
        status = kDAReturnBadArgument;
    return Dissenter{status, what + ": " + strerror(e)};
}

// A folder name from a volume name: no slashes, never "." or "..".
std::string folder_name(std::string s) {
    // A slash would add a folder level, so "AC/DC" becomes "AC:DC" and stays a single path
    // component.
    std::replace(s.begin(), s.end(), '/', ':');
    if (s.empty() || s == "." || s == "..") s = "Untitled";
    return s;
}

// Creates each level in turn: for "/a/b" it makes "/a" at i = 2 and "/a/b" at i = 4. Starting at 1
// skips the leading slash, and EEXIST counts as success so that existing parents do not stop it.
bool mkdirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string p = path.substr(0, i);
            if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Unmount option bits of the service.
constexpr uint32_t kUnmountWhole = 0x1;
constexpr uint32_t kUnmountForce = 0x80000;

} // namespace

struct LinuxBackend::WatchState {
    std::atomic<bool> stop{false};
    // If eventfd fails this stays -1. poll ignores negative descriptors, so the watcher then
    // notices the stop flag at its next timeout instead of at once.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WatchState() {
        if (wake >= 0) close(wake);
    }
};

// The first rescan runs before the watcher starts, so the disk list is already filled when this
// returns. The thread is started here and not in the constructor because it needs a weak_ptr,
// which exists only once make_shared has finished.
std::shared_ptr<LinuxBackend> LinuxBackend::create(const std::string &state_dir,
                                                   const std::string &sysfs_root, bool watch) {
    DIR *d = opendir((sysfs_root + "/class/block").c_str());
    if (!d) throw NotAvailable();
    closedir(d);
    auto b = std::make_shared<LinuxBackend>(state_dir, sysfs_root);
    b->rescan();
    if (watch) {
        b->watch_state_ = std::make_shared<WatchState>();
        b->watcher_ =
            std::thread(&LinuxBackend::watch, std::weak_ptr<LinuxBackend>(b), b->watch_state_);
    }
    return b;
}

LinuxBackend::LinuxBackend(std::string state_dir, std::string sysfs_root)
    : state_dir_(std::move(state_dir)), sysfs_root_(std::move(sysfs_root)) {}

LinuxBackend::~LinuxBackend() {
    if (watch_state_) {
        // The flag is set before the write, so a watcher woken by the eventfd already sees it and
        // leaves its loop.
        watch_state_->stop = true;
        uint64_t one = 1;
        if (watch_state_->wake >= 0 && write(watch_state_->wake, &one, sizeof one) < 0) {
            // Nothing to do: the watcher also wakes every quarter second.
        }
    }
    if (watcher_.joinable()) {
        // Freed on the watcher's own thread: it ends on the shared state alone.
        if (watcher_.get_id() == std::this_thread::get_id())
            watcher_.detach();
        else
            watcher_.join();
    }
    // Closing the descriptors drops the flock locks, so claims end with this object.
    for (auto &[name, fd] : claim_fds_) close(fd);
}

// Each round waits up to 250 ms, drains the queued uevents and rescans, whether or not anything
// arrived. Without a monitor the loop still runs, on the wake descriptor and the timeout alone.
void LinuxBackend::watch(std::weak_ptr<LinuxBackend> backend, std::shared_ptr<WatchState> state) {
    pthread_setname_np(pthread_self(), "diskarb watch");
    udev *u = udev_new();
    udev_monitor *mon = u ? udev_monitor_new_from_netlink(u, "kernel") : nullptr;
    if (mon && (udev_monitor_filter_add_match_subsystem_devtype(mon, "block", nullptr) < 0 ||
                udev_monitor_enable_receiving(mon) < 0)) {
        udev_monitor_unref(mon);
        mon = nullptr;
    }
    if (!mon) da_log("no kernel uevent monitor; rescanning periodically");
    // With fd at -1 the poll below is given one entry, so p[1] is never filled in; the test of mon
    // keeps its revents from being read.
    int fd = mon ? udev_monitor_get_fd(mon) : -1;
    while (!state->stop) {
        pollfd p[2] = {{state->wake, POLLIN, 0}, {fd, POLLIN, 0}};
        int n = poll(p, fd >= 0 ? 2 : 1, 250);
        if (state->stop) break;
        // One strong reference per round, dropped before the next wait.
        std::shared_ptr<LinuxBackend> self = backend.lock();
        if (!self) break;
        if (n > 0 && mon && (p[1].revents & POLLIN)) {
            // Takes everything queued before the single rescan below, so a burst of events from
            // one disk and its partitions costs one reading. The receive call does not block and
            // returns null once the queue is empty.
            while (udev_device *dev = udev_monitor_receive_device(mon)) {
                const char *name = udev_device_get_sysname(dev);
                const char *action = udev_device_get_action(dev);
                if (!name || !action || !*name || strchr(name, '/')) {
                    da_log("skipping a malformed uevent");
                } else {
                    // The contents may have changed: probe again.
                    std::lock_guard<std::mutex> g(self->lock_);
                    // The cached probe is keyed on device number and size, and neither changes
                    // when a volume is reformatted in place. Dropping the entry makes the rescan
                    // below read the contents again.
                    self->probes_.erase(name);
                }
                udev_device_unref(dev);
            }
        }
        self->rescan();
    }
    if (mon) udev_monitor_unref(mon);
    if (u) udev_unref(u);
}

// Describes one sysfs block device. present stays false, and the description empty, when the size
// is missing or zero; read_machine then leaves the disk out, so a reader that loses its medium
// counts as a disk that went away.
Description LinuxBackend::describe_block(const std::string &name, const std::string &mount_point,
                                         bool &present) {
    Description d;
    present = false;
    std::string dir = sysfs_root_ + "/class/block/" + name;
    uint64_t sectors = 0;
    if (!read_u64(dir + "/size", sectors) || sectors == 0) return d; // empty loop, no medium
    present = true;
    // sysfs puts a "partition" file in the folders of partitions and not in those of whole disks.
    bool whole = access((dir + "/partition").c_str(), F_OK) != 0;
    std::string whole_name = whole ? name : dn_whole_disk(name, sysfs_root_);
    // Block size, removable flag, model and vendor are attributes of the whole disk, so a
    // partition takes them from its parent's folder. Size, ro and dev are read from the device's
    // own folder.
    std::string whole_dir = sysfs_root_ + "/class/block/" + whole_name;
    // These defaults stand when an attribute cannot be read: 512-byte blocks, fixed, writable.
    uint64_t block = 512, removable = 0, ro = 0;
    read_u64(whole_dir + "/queue/logical_block_size", block);
    read_u64(whole_dir + "/removable", removable);
    read_u64(dir + "/ro", ro);
    std::string dev = read_line(dir + "/dev");
    unsigned major = 0, minor = 0;
    // If dev is empty or malformed, the numbers that were not parsed stay 0.
    sscanf(dev.c_str(), "%u:%u", &major, &minor);
    bool loop = name.rfind("loop", 0) == 0;
    std::string model = loop ? "Disk Image" : read_line(whole_dir + "/device/model");
    char real[PATH_MAX];
    // Entries of /sys/class/block are symlinks; resolving them gives the device's place in the
    // device tree. If that fails the class path is used.
    std::string media = realpath(dir.c_str(), real) ? real : dir;

    d[kDADiskDescriptionMediaBSDNameKey] = name;
    // sysfs counts size in 512-byte units whatever the logical block size is: 2048 sectors are
    // 1048576 bytes even on a disk with 4096-byte blocks.
    d[kDADiskDescriptionMediaSizeKey] = sectors * 512;
    d[kDADiskDescriptionMediaBlockSizeKey] = block;
    d[kDADiskDescriptionMediaWholeKey] = whole;
    d[kDADiskDescriptionMediaWritableKey] = ro == 0;
    d[kDADiskDescriptionMediaRemovableKey] = removable != 0;
    d[kDADiskDescriptionMediaEjectableKey] = removable != 0 || loop;
    d[kDADiskDescriptionMediaBSDMajorKey] = uint64_t(major);
    d[kDADiskDescriptionMediaBSDMinorKey] = uint64_t(minor);
    d[kDADiskDescriptionMediaKindKey] = std::string("IOMedia");
    d[kDADiskDescriptionMediaPathKey] = media;
    d[kDADiskDescriptionDevicePathKey] = dn_device_path(name);
    d[kDADiskDescriptionDeviceInternalKey] = removable == 0 && !loop;
    if (!model.empty()) d[kDADiskDescriptionDeviceModelKey] = model;
    std::string vendor = read_line(whole_dir + "/device/vendor");
    if (!vendor.empty()) d[kDADiskDescriptionDeviceVendorKey] = vendor;
    if (whole && !model.empty()) d[kDADiskDescriptionMediaNameKey] = model;
    d[kDADiskDescriptionMediaIconKey] = media_icon(loop        ? "DiskImage.png"
                                                   : removable ? "Removable.png"
                                                               : "Internal.png");
    if (loop) {
        std::string backing = read_line(whole_dir + "/loop/backing_file");
        if (!backing.empty()) d[kDADiskDescriptionImagePathKey] = backing;
    }

    ProbeResult probe;
    // The stamp catches a name reused by another device or a changed size: "8:1:2048" no longer
    // matches once the partition grows to 4096 sectors.
    std::string stamp = dev + ":" + std::to_string(sectors);
    bool cached = false;
    {
        // lock_ is held for the lookup and again for the store, but not during the probe between
        // them, so a slow device does not block describe or a claim.
        std::lock_guard<std::mutex> g(lock_);
        auto it = probes_.find(name);
        if (it != probes_.end() && it->second.first == stamp) {
            probe = it->second.second;
            cached = true;
        }
    }
    if (!cached) {
        (void)probe_path(dn_device_path(name), probe); // a device it cannot open shows unprobed
        std::lock_guard<std::mutex> g(lock_);
        // The result is stored even when the probe failed. A device that cannot be opened is
        // therefore not tried again on every rescan, but only after a uevent for it or a change of
        // its stamp.
        probes_[name] = {stamp, probe};
    }
    if (!probe.kind.empty()) {
        d[kDADiskDescriptionVolumeKindKey] = probe.kind;
        d[kDADiskDescriptionVolumeMountableKey] = true;
        d[kDADiskDescriptionVolumeNetworkKey] = false;
    }
    if (!probe.name.empty()) d[kDADiskDescriptionVolumeNameKey] = probe.name;
    if (!probe.uuid.empty()) d[kDADiskDescriptionVolumeUUIDKey] = probe.uuid;
    if (!probe.part_type.empty()) d[kDADiskDescriptionMediaContentKey] = probe.part_type;
    if (!probe.part_uuid.empty()) d[kDADiskDescriptionMediaUUIDKey] = probe.part_uuid;
    if (!mount_point.empty()) d[kDADiskDescriptionVolumePathKey] = mount_point;
    return d;
}

// Builds a complete new snapshot and leaves disks_ alone; rescan does the comparing and storing.
// It uses the cached mount texts, so it must run under scan_lock_, and it takes lock_ itself, so
// the caller must not hold that.
std::map<std::string, Description> LinuxBackend::read_machine() {
    // Mount points by device: the kernel's, then ours for what it cannot mount.
    std::string text;
    // If mountinfo cannot be read, the last parsed mounts stay in use, so a failed read does not
    // make every volume look unmounted. A missing simulated table, below, counts as an empty one
    // instead.
    if (read_text("/proc/self/mountinfo", text) && text != mountinfo_text_) {
        mountinfo_ = mountinfo_parse(text);
        mountinfo_text_ = std::move(text);
    }
    text.clear();
    if (!read_text(state_dir_ + "/mounts", text)) text.clear();
    if (text != table_text_) {
        table_ = mt_parse(text);
        table_text_ = std::move(text);
    }
    std::map<std::string, std::string> mounted;
    // The first mount of a device wins: one mounted at /mnt/a and then also at /mnt/b is reported
    // at /mnt/a. The emplace below likewise never replaces a kernel mount with an entry of the
    // simulated table.
    for (const auto &m : mountinfo_)
        if (m.source.rfind("/dev/", 0) == 0 && !mounted.count(m.source))
            mounted[m.source] = m.mount_point;
    for (const auto &e : table_) mounted.emplace(e.device, e.mount_point);

    std::map<std::string, Description> out;
    DIR *dir = opendir((sysfs_root_ + "/class/block").c_str());
    if (!dir) return out;
    std::set<std::string> names;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name[0] != '.') names.insert(name);
    }
    closedir(dir);
    // A listing taken while devices come and go may miss an entry that stays:
    // the disks known so far are asked for by name, so that none of them
    // seems to go and come back.
    {
        std::lock_guard<std::mutex> g(lock_);
        // Names from images_ are left out because they have no sysfs entry; they are described
        // from their files further down.
        for (const auto &[name, d] : disks_)
            if (!images_.count(name)) names.insert(name);
    }
    for (const auto &name : names) {
        bool present = false;
        auto it = mounted.find(dn_device_path(name));
        Description d = describe_block(name, it == mounted.end() ? "" : it->second, present);
        if (present) out[name] = std::move(d);
    }
    // Works on a copy, so lock_ is not held while the image files are probed.
    std::map<std::string, std::string> images;
    {
        std::lock_guard<std::mutex> g(lock_);
        images = images_;
    }
    for (const auto &[name, path] : images) {
        struct stat st;
        ProbeResult probe;
        // An image whose file is gone is left out of the snapshot, but its entry in images_ stays,
        // so the disk comes back if the file does.
        if (stat(path.c_str(), &st) != 0) continue;
        (void)probe_path(path, probe); // an image it cannot open shows unprobed
        Description d;
        d[kDADiskDescriptionMediaBSDNameKey] = name;
        d[kDADiskDescriptionMediaWholeKey] = true;
        d[kDADiskDescriptionMediaSizeKey] = static_cast<uint64_t>(st.st_size);
        d[kDADiskDescriptionMediaBlockSizeKey] = uint64_t(512);
        d[kDADiskDescriptionMediaEjectableKey] = true;
        d[kDADiskDescriptionMediaWritableKey] = access(path.c_str(), W_OK) == 0;
        d[kDADiskDescriptionDeviceModelKey] = std::string("Disk Image");
        d[kDADiskDescriptionMediaIconKey] = media_icon("DiskImage.png");
        d[kDADiskDescriptionDevicePathKey] = path;
        d[kDADiskDescriptionImagePathKey] = path;
        if (!probe.kind.empty()) {
            d[kDADiskDescriptionVolumeKindKey] = probe.kind;
            d[kDADiskDescriptionVolumeMountableKey] = true;
        }
        if (!probe.name.empty()) d[kDADiskDescriptionVolumeNameKey] = probe.name;
        if (!probe.uuid.empty()) d[kDADiskDescriptionVolumeUUIDKey] = probe.uuid;
        // The device path of such an image is the file itself, so its mounts are looked up by that
        // path and not by a name under /dev.
        auto m = mounted.find(path);
        if (m != mounted.end()) d[kDADiskDescriptionVolumePathKey] = m->second;
        out[name] = std::move(d);
    }
    return out;
}

// scan_lock_ is held from reading to announcing, so two threads cannot store snapshots out of
// order or mix their events.
void LinuxBackend::rescan() {
    std::lock_guard<std::mutex> scan(scan_lock_);
    auto now = read_machine();
    std::vector<std::string> appeared, disappeared;
    std::vector<std::pair<std::string, std::vector<std::string>>> changed;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto &[name, d] : now) {
            auto old = disks_.find(name);
            if (old == disks_.end()) {
                appeared.push_back(name);
                continue;
            }
            // A key counts as changed when it is new, has another value or is gone. The second
            // loop finds the gone ones: after an unmount the volume path key is simply missing
            // from the new description.
            std::vector<std::string> keys;
            for (const auto &[k, v] : d) {
                auto o = old->second.find(k);
                if (o == old->second.end() || o->second != v) keys.push_back(k);
            }
            for (const auto &[k, v] : old->second)
                if (!d.count(k)) keys.push_back(k);
            if (!keys.empty()) changed.emplace_back(name, std::move(keys));
        }
        for (const auto &[name, d] : disks_)
            if (!now.count(name)) disappeared.push_back(name);
        disks_ = std::move(now);
    }
    // Whole disks appear before their partitions and go after them.
    std::sort(appeared.begin(), appeared.end());
    // Sorting the reversed range gives descending order. A name sorts before the longer names it
    // begins, so sda, sda1 and sda2 appear in that order and go as sda2, sda1, sda.
    std::sort(disappeared.rbegin(), disappeared.rend());
    // lock_ is free here but scan_lock_ is still held: code run inside these calls may use
    // describe, but must not call anything that rescans.
    for (const auto &n : disappeared) emit_disappeared(n);
    for (const auto &n : appeared) emit_appeared(n);
    for (const auto &[n, keys] : changed) emit_changed(n, keys);
}

std::vector<std::string> LinuxBackend::disk_names() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto &e : disks_) out.push_back(e.first);
    return out;
}

// Returns a copy from the last rescan, so the caller can keep it without a lock, but it may lag
// behind the machine until the next one.
std::optional<Description> LinuxBackend::describe(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = disks_.find(name);
    if (it == disks_.end()) return std::nullopt;
    return it->second;
}

// As root the image goes to the first free loop device. Otherwise, it is only recorded in images_
// and gets a name from a counter that is never reused in this process.
std::string LinuxBackend::attach_image(const std::string &path) {
    int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) return {};
    std::string name;
    // Another program may take the free device between asking and
    // configuring it (EBUSY): ask again a few times.
    for (int attempt = 0; geteuid() == 0 && name.empty() && attempt < 8; attempt++) {
        // LOOP_CTL_GET_FREE returns the number of a free device without reserving it, hence the
        // retry on EBUSY. Any other failure ends the loop at once.
        int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        int n = ctl >= 0 ? ioctl(ctl, LOOP_CTL_GET_FREE) : -1;
        if (ctl >= 0) close(ctl);
        if (n < 0) break;
        std::string dev = "/dev/loop" + std::to_string(n);
        int lfd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (lfd < 0) break;
        loop_config cfg{};
        cfg.fd = static_cast<uint32_t>(file);
        // Asks the kernel to scan the partition table, so the image's partitions show up as block
        // devices of their own, such as loop0p1.
        cfg.info.lo_flags = LO_FLAGS_PARTSCAN;
        // cfg starts zeroed and the copy stops one byte short, so a long path is cut but still
        // ends in a null.
        strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), path.c_str(), LO_NAME_SIZE - 1);
        bool ok = ioctl(lfd, LOOP_CONFIGURE, &cfg) == 0;
        // errno is saved because the close that follows may overwrite it.
        int configure_error = errno;
        close(lfd);
        if (ok)
            name = "loop" + std::to_string(n);
        else if (configure_error != EBUSY) {
            errno = configure_error;
            break;
        }
    }
    int e = errno;
    // A configured loop device keeps its own reference to the file, so this descriptor is no
    // longer needed.
    close(file);
    if (name.empty()) {
        if (geteuid() == 0) {
            errno = e;
            return {};
        }
        std::lock_guard<std::mutex> g(lock_);
        name = "image" + std::to_string(next_image_++);
        char real[PATH_MAX];
        // The absolute path is kept, so a later change of the working directory does not lose the
        // file.
        images_[name] = realpath(path.c_str(), real) ? real : path;
    }
    rescan();
    return name;
}

// An unknown disk and an unmounted one both give an empty string.
std::string LinuxBackend::mount_point_of(const std::string &name) {
    auto d = describe(name);
    return d ? desc_string(*d, kDADiskDescriptionVolumePathKey) : std::string();
}

// The checks run from the disk to the caller, so an unknown, unmountable or already mounted disk
// is reported as such even without root. The closing rescan puts the new volume path into the
// description before this returns.
Result LinuxBackend::do_mount(const std::string &name, const std::string &path, uint32_t) {
    auto d = describe(name);
    if (!d) return Dissenter{kDAReturnNotFound, {}};
    if (!desc_bool(*d, kDADiskDescriptionVolumeMountableKey))
        return Dissenter{kDAReturnUnsupported, "no mountable volume"};
    if (!desc_string(*d, kDADiskDescriptionVolumePathKey).empty())
        return Dissenter{kDAReturnBusy, "already mounted"};
    if (geteuid() != 0) return Dissenter{kDAReturnNotPrivileged, {}};
    std::string kind = desc_string(*d, kDADiskDescriptionVolumeKindKey);
    std::string device = desc_string(*d, kDADiskDescriptionDevicePathKey);
    std::string volume = desc_string(*d, kDADiskDescriptionVolumeNameKey);
    // Without a path the folder is named after the volume, or after the disk if the volume has no
    // name: a volume "Data" goes to volumes/Data under the state folder.
    std::string at = path.empty()
                         ? state_dir_ + "/volumes/" + folder_name(volume.empty() ? name : volume)
                         : path;
    if (!mkdirs(at)) return from_errno(errno, "mkdir " + at);
    // Probes report "hfs", while the Linux driver used for it is called "hfsplus"; other kinds are
    // passed on unchanged.
    std::string driver = kind == "hfs" ? "hfsplus" : kind;
    Result r;
    if (kind == "hfs" && !has_driver(driver)) {
        // No kernel driver: the volume counts as mounted in our table.
        if (mt_add(state_dir_, {device, at, kind, 0}) != 0) r = from_errno(errno, "mount table");
    } else if (mount(device.c_str(), at.c_str(), driver.c_str(), 0, nullptr) != 0) {
        r = from_errno(errno, "mount " + device);
    }
    // A failed mount takes back the folder named here, but not one the caller chose. rmdir removes
    // nothing that has contents.
    if (r && path.empty()) rmdir(at.c_str());
    rescan();
    return r;
}

// Does not rescan, so that callers can unmount several volumes and read the machine once at the
// end.
Result LinuxBackend::unmount_one(const std::string &name, uint32_t options) {
    auto d = describe(name);
    if (!d) return Dissenter{kDAReturnNotFound, {}};
    std::string at = desc_string(*d, kDADiskDescriptionVolumePathKey);
    if (at.empty()) return Dissenter{kDAReturnNotMounted, {}};
    if (geteuid() != 0) return Dissenter{kDAReturnNotPrivileged, {}};
    std::string device = desc_string(*d, kDADiskDescriptionDevicePathKey);
    // The simulated table is tried first. ENOENT means that it has no entry for this device, so
    // the mount is the kernel's and umount2 takes over; any other error ends here.
    if (mt_remove(state_dir_, device) == 0) {
        if (at.rfind(state_dir_ + "/volumes/", 0) == 0) rmdir(at.c_str());
        return std::nullopt;
    }
    if (errno != ENOENT) return from_errno(errno, "mount table");
    if (umount2(at.c_str(), (options & kUnmountForce) ? MNT_FORCE : 0) != 0)
        return from_errno(errno, "unmount " + at);
    // Only folders below volumes in the state folder are removed; mount points chosen by a caller
    // stay.
    if (at.rfind(state_dir_ + "/volumes/", 0) == 0) rmdir(at.c_str());
    return std::nullopt;
}

Result LinuxBackend::do_unmount(const std::string &name, uint32_t options) {
    Result r;
    // Unmounts the whole disk and all its partitions, even when asked for through one of them. A
    // failure does not stop the loop: the other volumes are still tried, and the last failure is
    // returned. With nothing mounted the result is kDAReturnNotMounted.
    if (options & kUnmountWhole) {
        std::string whole = dn_whole_disk(name, sysfs_root_);
        bool any = false;
        for (const auto &n : disk_names()) {
            if (n != whole && !dn_is_partition_of(n, whole, sysfs_root_)) continue;
            if (mount_point_of(n).empty()) continue;
            any = true;
            if (Result one = unmount_one(n, options)) r = one;
        }
        if (!any) r = Dissenter{kDAReturnNotMounted, {}};
    } else {
        r = unmount_one(name, options);
    }
    rescan();
    return r;
}

// Ejecting a partition ejects its whole disk. Only disk images can be ejected. The first volume
// that fails to unmount stops it with the image still attached, though volumes unmounted before it
// stay unmounted.
Result LinuxBackend::do_eject(const std::string &name, uint32_t options) {
    std::string whole = dn_whole_disk(name, sysfs_root_);
    auto d = describe(whole);
    if (!d) return Dissenter{kDAReturnNotFound, {}};
    bool image = desc_string(*d, kDADiskDescriptionDeviceModelKey) == "Disk Image";
    bool loop = whole.rfind("loop", 0) == 0;
    if (!image && !loop) return Dissenter{kDAReturnUnsupported, {}};
    for (const auto &n : disk_names()) {
        if (n != whole && !dn_is_partition_of(n, whole, sysfs_root_)) continue;
        if (mount_point_of(n).empty()) continue;
        if (Result r = unmount_one(n, options)) {
            rescan();
            return r;
        }
    }
    Result r;
    if (loop) {
        int fd = open(dn_device_path(whole).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ioctl(fd, LOOP_CLR_FD, 0) != 0) r = from_errno(errno, "detach " + whole);
        if (fd >= 0) close(fd);
    } else {
        std::lock_guard<std::mutex> g(lock_);
        // The disk itself goes with the first rescan below: read_machine still asks sysfs for the
        // known name, finds no size there and leaves it out.
        images_.erase(whole);
    }
    // The kernel drops the partitions of a detached loop device a moment later.
    // While another handle holds the device open the kernel only marks it to
    // clear on the last close (autoclear): nothing goes until then, so waiting
    // here would only pass the whole second.
    uint64_t deferred = 0;
    if (loop && !r) read_u64(sysfs_root_ + "/class/block/" + whole + "/loop/autoclear", deferred);
    // Waits for up to 40 rounds of 25 ms, about one second, until the disk is gone. With a
    // deferred detach it rescans once and stops. Running out of rounds is not an error.
    for (int i = 0; i < 40 && !r; i++) {
        rescan();
        if (deferred || !describe(whole)) break;
        usleep(25000);
    }
    return r;
}

Result LinuxBackend::do_rename(const std::string &, const std::string &) {
    return Dissenter{kDAReturnUnsupported, {}};
}

// A claim is an flock on a file in the state folder, so it holds against other processes that use
// the same folder. Claiming again through this object succeeds without a second lock.
Result LinuxBackend::do_claim(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    if (claim_fds_.count(name)) return std::nullopt;
    std::string dir = state_dir_ + "/claims";
    if (!mkdirs(dir)) return from_errno(errno, "claims folder");
    int fd = open((dir + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return from_errno(errno, "claim lock");
    // LOCK_NB matters because lock_ is held here: waiting for another holder would block every
    // call that needs it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return Dissenter{kDAReturnExclusiveAccess, {}};
        return from_errno(e, "claim lock");
    }
    // The lock lasts as long as this descriptor stays open, so it is kept until do_unclaim or the
    // destructor closes it.
    claim_fds_[name] = fd;
    return std::nullopt;
}

void LinuxBackend::do_unclaim(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = claim_fds_.find(name);
    if (it == claim_fds_.end()) return;
    // Closing releases the flock. The lock file itself stays and is opened again by the next
    // claim.
    close(it->second);
    claim_fds_.erase(it);
}

} // namespace diskarb
