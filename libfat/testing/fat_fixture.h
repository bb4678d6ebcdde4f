// A FAT volume made by mkfs.fat in a scratch image, held on the memory device
// while the library works on it and saved back for the independent tools.
#pragma once

#include "fat_memory_device.h"
#include "fat_tools.h"

#include "libfat/fat_volume.h"

#include <cstdint>
#include <memory>
#include <string>

namespace fat_test {

class Image {
  public:
    // mkfs.fat with `mkfs_args` over `volume_bytes`, placed at `offset` of an
    // image of `offset + volume_bytes + tail` bytes.
    Image(const std::string &mkfs_args, uint64_t volume_bytes, uint64_t offset = 0,
          uint64_t tail = 0);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    const std::string &path() const { return path_; }
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }
    std::string host_file(const std::string &name) const { return dir_.file(name); }

    // Runs an mtools command on the image file (call sync() first when the
    // device holds changes).
    CommandResult mtools(const std::string &tool, const std::string &arguments) const;
    // Copies the image file onto the device (after mtools changed it) and back.
    void load();
    void sync();
    // fsck.fat -n of the saved image.
    CommandResult fsck(bool verbose = false) const;

    cache_ref device() const { return device_; }
    fat_volume *open(const char *mode = "w") const;

  private:
    TempDir dir_;
    std::string path_, error_;
    uint64_t offset_, length_;
    bool ok_ = false;
    cache_ref device_ = nullptr;
};

} // namespace fat_test
