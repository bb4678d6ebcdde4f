// The in-process back end that tests drive: disks with any names and keys,
// mounts kept in memory, preset dissenters, and approvals and release
// requests asked as another process would ask them.
#pragma once

#include "platform/diskarb/diskarb.h"

namespace diskarb {

class MemoryBackend : public Backend {
  public:
    static std::shared_ptr<MemoryBackend> create() { return std::make_shared<MemoryBackend>(); }

    // Adds a disk (its BSD name, whole and writable keys are filled in when
    // missing) and announces it.
    void add_disk(const std::string &name, Description description);
    void remove_disk(const std::string &name);
    // Changes one key (std::monostate removes it) and announces the change.
    void set_value(const std::string &name, const char *key, DescValue value);
    // An image file as a disk "imageN": its kind from the header probe.
    // Empty when the file cannot be read.
    std::string attach_image(const std::string &path);
    // The next operation of this kind on the disk fails with d.
    void preset_dissenter(Operation op, const std::string &name, Dissenter d);

    std::vector<std::string> disk_names() override;
    std::optional<Description> describe(const std::string &name) override;
    [[nodiscard]] Result do_mount(const std::string &name, const std::string &path,
                                  uint32_t options) override;
    [[nodiscard]] Result do_unmount(const std::string &name, uint32_t options) override;
    [[nodiscard]] Result do_eject(const std::string &name, uint32_t options) override;
    [[nodiscard]] Result do_rename(const std::string &name, const std::string &new_name) override;
    [[nodiscard]] Result do_claim(const std::string &name) override;

  private:
    [[nodiscard]] Result take_preset(Operation op, const std::string &name);
    std::mutex lock_;
    std::vector<std::pair<std::string, Description>> disks_;
    std::map<std::pair<int, std::string>, Dissenter> presets_;
    int next_image_ = 0;
};

} // namespace diskarb
