/*
 * Makes a disk image with mkfs.fat and mirrors it in a memory device. The tools work on the file
 * while volumes opened here work on the device, so neither side sees the other's changes by
 * itself. Call sync() before checking what the library wrote, and load() after a tool has changed
 * the file.
 */
#include "fat_fixture.h"

namespace fat_test {

Image::Image(const std::string &mkfs_args, uint64_t volume_bytes, uint64_t offset, uint64_t tail)
    : offset_(offset), length_(volume_bytes) {
    path_ = dir_.file("disk.img");
    std::string volume = dir_.file("volume.img");
    CommandResult r = run("truncate -s " + std::to_string(volume_bytes) + " " + quoted(volume) +
                          " && mkfs.fat " + mkfs_args + " " + quoted(volume));
    // On failure the command output is kept and no device is created, which is why the destructor
    // tests for one.
    if (r.status != 0) {
        error_ = r.output;
        return;
    }
    if (offset || tail) {
        // seek_bytes lets the offset be any byte count despite the 1 MiB blocks; notrunc keeps the
        // tail.
        r = run("truncate -s " + std::to_string(offset + volume_bytes + tail) + " " +
                quoted(path_) + " && dd if=" + quoted(volume) + " of=" + quoted(path_) +
                " bs=1M conv=notrunc,sparse oflag=seek_bytes status=none seek=" +
                std::to_string(offset) + " && rm " + quoted(volume));
    } else {
        r = run("mv " + quoted(volume) + " " + quoted(path_));
    }
    if (r.status != 0) {
        error_ = r.output;
        return;
    }
    device_ = memory_device_create(offset + volume_bytes + tail);
    load();
    ok_ = true;
}

Image::~Image() {
    if (device_) cache_release(device_);
}

CommandResult Image::mtools(const std::string &tool, const std::string &arguments) const {
    return fat_test::mtools(tool, path_, offset_, arguments);
}

void Image::load() {
    MemoryState &s = memory_state(device_);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Drops the old contents first, so device writes not yet synced are lost.
        s.chunks.clear();
    }
    memory_device_load(device_, path_);
}

void Image::sync() {
    memory_device_save(device_, path_);
}

CommandResult Image::fsck(bool verbose) const {
    return fat_test::fsck(path_, offset_, length_, verbose);
}

fat_volume *Image::open(const char *mode) const {
    return fat_fs_open(device_, offset_, length_, mode);
}

} // namespace fat_test
