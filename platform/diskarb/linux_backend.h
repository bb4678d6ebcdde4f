// The Linux back end: block devices from /sys/class/block, kind, name and
// UUID from libblkid and our HFS+ header check, mounts from
// /proc/self/mountinfo merged with the simulated mount table, and events from
// the kernel's uevents (libudev, no udevd needed) with a periodic rescan that
// catches anything the monitor missed.
//
// Loop devices carry the model "Disk Image" and their backing file. Mounting
// uses mount(2) where /proc/filesystems has the driver; an HFS+ volume without
// one becomes an entry of the simulated mount table, with a mount-point
// folder under the state folder named after the volume.
#pragma once

#include "platform/diskarb/diskarb.h"
#include "platform/diskarb/mount_table.h"
#include "platform/diskarb/probe.h"

#include <atomic>
#include <set>

namespace diskarb {

class LinuxBackend : public Backend {
  public:
    // Throws NotAvailable when <sysfs_root>/class/block cannot be read. With
    // watch set, a thread follows uevents and rescans every quarter second.
    static std::shared_ptr<LinuxBackend>
    create(const std::string &state_dir, const std::string &sysfs_root = "/sys", bool watch = true);
    LinuxBackend(std::string state_dir, std::string sysfs_root);
    ~LinuxBackend() override;

    // Attaches an image file: a loop device with partition scanning when
    // root, else a disk "imageN" of this process. Returns its name, empty on
    // failure (errno set).
    std::string attach_image(const std::string &path);
    // Reads the machine again and announces what changed.
    void rescan();

    std::vector<std::string> disk_names() override;
    std::optional<Description> describe(const std::string &name) override;
    [[nodiscard]] Result do_mount(const std::string &name, const std::string &path,
                                  uint32_t options) override;
    [[nodiscard]] Result do_unmount(const std::string &name, uint32_t options) override;
    [[nodiscard]] Result do_eject(const std::string &name, uint32_t options) override;
    [[nodiscard]] Result do_rename(const std::string &name, const std::string &new_name) override;
    [[nodiscard]] Result do_claim(const std::string &name) override;
    void do_unclaim(const std::string &name) override;

    const std::string &state_dir() const { return state_dir_; }

  private:
    std::map<std::string, Description> read_machine();
    Description describe_block(const std::string &name, const std::string &mount_point,
                               bool &present);
    struct WatchState;
    static void watch(std::weak_ptr<LinuxBackend> backend, std::shared_ptr<WatchState> state);
    [[nodiscard]] Result unmount_one(const std::string &name, uint32_t options);
    std::string mount_point_of(const std::string &name);

    std::string state_dir_, sysfs_root_;
    std::mutex lock_;      // guards the fields below
    std::mutex scan_lock_; // one rescan at a time
    std::map<std::string, Description> disks_;
    std::map<std::string, std::pair<std::string, ProbeResult>> probes_; // name -> (dev:size, probe)
    std::map<std::string, std::string> images_;                         // imageN -> file
    std::map<std::string, int> claim_fds_;
    int next_image_ = 0;
    // The last texts of mountinfo and of our table and what they parsed to:
    // unchanged text is not parsed (nor its damaged lines logged) again.
    // Touched only by rescans, under scan_lock_.
    std::string mountinfo_text_, table_text_;
    std::vector<MountInfo> mountinfo_;
    std::vector<MountEntry> table_;
    // The watcher holds the back end only while it handles an event, so the
    // last reference may go on its thread; what it needs beyond that (the
    // stop flag, the eventfd that wakes it) lives in the shared state.
    std::shared_ptr<WatchState> watch_state_;
    std::thread watcher_;
};

} // namespace diskarb
