/*
 * Keeps a list of disks in memory and carries out operations by editing their descriptions: a disk
 * is mounted when it has a volume path, and no real mount takes place. The do_ methods first use
 * up any preset dissenter for that operation and disk, which lets a caller make one fail, and then
 * act through set_value or remove_disk. Those two and add_disk change the list under lock_ and
 * emit their event after releasing it, so code run by an event can call back in.
 */
#include "platform/diskarb/memory_backend.h"

#include "platform/diskarb/disk_name.h"
#include "platform/diskarb/probe.h"

#include <sys/stat.h>

namespace diskarb {

void MemoryBackend::add_disk(const std::string &name, Description d) {
    // Fills in only what the caller left out, so a description can override each default.
    auto fill = [&](const char *key, DescValue v) {
        if (!d.count(key)) d[key] = std::move(v);
    };
    fill(kDADiskDescriptionMediaBSDNameKey, name);
    // A name without a positive partition number counts as a whole disk.
    fill(kDADiskDescriptionMediaWholeKey, dn_partition_number(name) <= 0);
    fill(kDADiskDescriptionMediaWritableKey, true);
    {
        std::lock_guard<std::mutex> g(lock_);
        // A name already in the list keeps its place and gets the new description, and no event is
        // sent.
        for (auto &entry : disks_) {
            if (entry.first == name) {
                entry.second = std::move(d);
                return;
            }
        }
        disks_.emplace_back(name, std::move(d));
    }
    emit_appeared(name);
}

void MemoryBackend::remove_disk(const std::string &name) {
    {
        std::lock_guard<std::mutex> g(lock_);
        size_t before = disks_.size();
        // An unknown name leaves the size unchanged, and the method returns without an event.
        std::erase_if(disks_, [&](const auto &e) { return e.first == name; });
        if (disks_.size() == before) return;
    }
    emit_disappeared(name);
}

// std::monostate as the value removes the key, which is how do_unmount clears the volume path. An
// unknown disk is ignored without an event; for a known one the event goes out even if the value
// is the same as before.
void MemoryBackend::set_value(const std::string &name, const char *key, DescValue value) {
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find_if(disks_.begin(), disks_.end(),
                               [&](const auto &e) { return e.first == name; });
        if (it == disks_.end()) return;
        if (std::holds_alternative<std::monostate>(value))
            it->second.erase(key);
        else
            it->second[key] = std::move(value);
    }
    emit_changed(name, {key});
}

// Accepts only a regular file that can be probed, and returns an empty name otherwise. The number
// is taken after these checks, so a failed attach uses none up.
std::string MemoryBackend::attach_image(const std::string &path) {
    struct stat st;
    ProbeResult probe;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !probe_path(path, probe)) return {};
    std::string name;
    {
        std::lock_guard<std::mutex> g(lock_);
        name = "image" + std::to_string(next_image_++);
    }
    Description d;
    d[kDADiskDescriptionDeviceModelKey] = std::string("Disk Image");
    d[kDADiskDescriptionImagePathKey] = path;
    d[kDADiskDescriptionDevicePathKey] = path;
    d[kDADiskDescriptionMediaSizeKey] = static_cast<uint64_t>(st.st_size);
    d[kDADiskDescriptionMediaBlockSizeKey] = uint64_t(512);
    d[kDADiskDescriptionMediaEjectableKey] = true;
    d[kDADiskDescriptionMediaRemovableKey] = true;
    if (!probe.kind.empty()) {
        d[kDADiskDescriptionVolumeKindKey] = probe.kind;
        d[kDADiskDescriptionVolumeMountableKey] = true;
    }
    if (!probe.name.empty()) d[kDADiskDescriptionVolumeNameKey] = probe.name;
    if (!probe.uuid.empty()) d[kDADiskDescriptionVolumeUUIDKey] = probe.uuid;
    // add_disk takes lock_ itself, so the block above must have released it by now.
    add_disk(name, std::move(d));
    return name;
}

void MemoryBackend::preset_dissenter(Operation op, const std::string &name, Dissenter d) {
    std::lock_guard<std::mutex> g(lock_);
    // Keyed by operation and disk: a second preset for the same pair replaces the first.
    presets_[{static_cast<int>(op), name}] = std::move(d);
}

Result MemoryBackend::take_preset(Operation op, const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = presets_.find({static_cast<int>(op), name});
    if (it == presets_.end()) return std::nullopt;
    Dissenter d = it->second;
    // A preset works once: the next call for the same pair runs normally.
    presets_.erase(it);
    return d;
}

std::vector<std::string> MemoryBackend::disk_names() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto &e : disks_) out.push_back(e.first);
    return out;
}

std::optional<Description> MemoryBackend::describe(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto &e : disks_)
        if (e.first == name) return e.second;
    return std::nullopt;
}

Result MemoryBackend::do_mount(const std::string &name, const std::string &path, uint32_t) {
    if (Result r = take_preset(Operation::mount, name)) return r;
    auto d = describe(name);
    if (!d || !desc_bool(*d, kDADiskDescriptionVolumeMountableKey))
        return Dissenter{kDAReturnUnsupported, {}};
    if (!desc_string(*d, kDADiskDescriptionVolumePathKey).empty())
        return Dissenter{kDAReturnBusy, {}};
    std::string at = path;
    if (at.empty()) {
        std::string vol = desc_string(*d, kDADiskDescriptionVolumeNameKey);
        // No folder is created. A volume named "Data" is shown at /Volumes/Data, and one without a
        // name at /Volumes/ plus the disk's name.
        at = "/Volumes/" + (vol.empty() ? name : vol);
    }
    set_value(name, kDADiskDescriptionVolumePathKey, at);
    return std::nullopt;
}

Result MemoryBackend::do_unmount(const std::string &name, uint32_t) {
    if (Result r = take_preset(Operation::unmount, name)) return r;
    auto d = describe(name);
    if (!d || desc_string(*d, kDADiskDescriptionVolumePathKey).empty())
        return Dissenter{kDAReturnNotMounted, {}};
    set_value(name, kDADiskDescriptionVolumePathKey, std::monostate{});
    return std::nullopt;
}

Result MemoryBackend::do_eject(const std::string &name, uint32_t) {
    if (Result r = take_preset(Operation::eject, name)) return r;
    std::string whole = dn_whole_disk(name);
    auto d = describe(whole);
    if (!d || !(desc_bool(*d, kDADiskDescriptionMediaEjectableKey) ||
                desc_string(*d, kDADiskDescriptionDeviceModelKey) == "Disk Image"))
        return Dissenter{kDAReturnUnsupported, {}};
    // The whole disk and its partitions go, partitions first.
    std::vector<std::string> gone;
    // The names are collected first because remove_disk changes the list and takes lock_ itself.
    for (const auto &n : disk_names())
        if (dn_is_partition_of(n, whole)) gone.push_back(n);
    gone.push_back(whole);
    for (const auto &n : gone) remove_disk(n);
    return std::nullopt;
}

Result MemoryBackend::do_rename(const std::string &name, const std::string &new_name) {
    if (Result r = take_preset(Operation::rename, name)) return r;
    if (new_name.empty()) return Dissenter{kDAReturnBadArgument, {}};
    set_value(name, kDADiskDescriptionVolumeNameKey, new_name);
    return std::nullopt;
}

Result MemoryBackend::do_claim(const std::string &name) {
    // Claims are not recorded, so one succeeds unless a dissenter was preset for it.
    return take_preset(Operation::claim, name);
}

} // namespace diskarb
