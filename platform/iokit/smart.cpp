// SMART data decoding, the whole-disk rule, the process's back end and the
// in-process back end.
#include "platform/iokit/smart.h"

#include "platform/diskarb/disk_name.h"

#include <cerrno>
#include <cstring>

namespace iokit {

namespace {

// Hands out the process's SMART back end, decodes and builds SMART and IDENTIFY blocks, and
// implements a back end that keeps its disks in memory. The Linux back end is created on first use
// unless another was set before. A memory session holds only a reference to its back end and a
// disk name, and looks the disk up under the back end's lock at each read. Changes to a disk
// therefore show in sessions already open.
std::mutex backend_lock;
std::shared_ptr<SmartBackend> current_backend;

} // namespace

// The shared pointer keeps a back end alive for its caller even after smart_set_backend replaces
// it.
std::shared_ptr<SmartBackend> smart_backend() {
    std::lock_guard<std::mutex> hold(backend_lock);
    if (!current_backend) current_backend = std::make_shared<LinuxBackend>();
    return current_backend;
}

void smart_set_backend(std::shared_ptr<SmartBackend> backend) {
    std::lock_guard<std::mutex> hold(backend_lock);
    // Setting null makes the next smart_backend call create a new Linux back end.
    current_backend = std::move(backend);
}

std::string smart_whole_disk(const std::string &name, const std::string &sysfs_root) {
    const std::optional<diskarb::DiskName> parsed = diskarb::dn_parse(name, sysfs_root);
    if (!parsed) return {};
    const std::string &whole = parsed->whole;
    for (const char *family : {"sd", "vd", "nvme", "mmcblk"}) {
        const size_t n = std::strlen(family);
        // The name must go on after the prefix, so "sda" passes and a bare "sd" does not. Other
        // families, such as "loop0", give an empty string.
        if (whole.size() > n && whole.compare(0, n, family) == 0) return whole;
    }
    return {};
}

std::vector<uint16_t> smart_attribute_raw_values(const uint8_t data[kATABlockSize],
                                                 uint8_t attribute) {
    std::vector<uint16_t> values;
    for (size_t i = 0; i < kSMARTAttributeCount; ++i) {
        const uint8_t *entry = data + kSMARTAttributeOffset + i * kSMARTAttributeSize;
        // The raw value is read low byte first: bytes 0x2C and 0x01 give 300. Each matching entry
        // adds a value, and asking for attribute 0 would match zeroed slots.
        if (entry[0] == attribute) values.push_back(uint16_t(entry[5] | (entry[6] << 8)));
    }
    return values;
}

void smart_data_for_temperature(int degrees, uint8_t out[kATABlockSize]) {
    std::memset(out, 0, kATABlockSize);
    out[0] = 0x10; // revision 16
    uint8_t *entry = out + kSMARTAttributeOffset;
    // Negative temperatures are stored as 0. For 38 degrees the raw bytes are 38 and 0, and the
    // normalised current and worst values are 62; above 100 degrees those stay at 0.
    const uint16_t raw = uint16_t(degrees < 0 ? 0 : degrees);
    entry[0] = kSMARTTemperatureAttribute;
    entry[1] = 0x22; // flags: advisory, collected on-line
    entry[3] = entry[4] = uint8_t(raw > 100 ? 0 : 100 - raw);
    entry[5] = uint8_t(raw);
    entry[6] = uint8_t(raw >> 8);
}

// Words are stored low byte first; n must be below kATABlockSize / 2.
uint16_t ata_identify_word(const uint8_t identify[kATABlockSize], size_t n) {
    return uint16_t(identify[2 * n] | (identify[2 * n + 1] << 8));
}

std::string ata_identify_model(const uint8_t identify[kATABlockSize]) {
    std::string model;
    // ATA strings put the first character of each pair in the word's high byte, so the bytes are
    // swapped: "DW" in memory reads "WD". The 20 words give 40 characters, cut at the first NUL
    // and stripped of trailing spaces.
    for (size_t word = 27; word <= 46; ++word) {
        model.push_back(char(identify[2 * word + 1]));
        model.push_back(char(identify[2 * word]));
    }
    model.resize(strnlen(model.c_str(), model.size()));
    while (!model.empty() && model.back() == ' ') model.pop_back();
    return model;
}

// ---- In-process back end ----

class MemorySession : public SmartSession {
  public:
    MemorySession(MemoryBackend &backend, std::string whole)
        : backend_(backend), whole_(std::move(whole)) {}
    int enable_operations() override { return 0; }
    int read_identify(uint8_t out[kATABlockSize]) override {
        return copy(&MemoryBackend::Disk::identify, out, false);
    }
    int read_smart_data(uint8_t out[kATABlockSize]) override {
        return copy(&MemoryBackend::Disk::smart, out, true);
    }

  private:
    int copy(std::optional<std::vector<uint8_t>> MemoryBackend::Disk::*block,
             uint8_t out[kATABlockSize], bool counted) {
        std::lock_guard<std::mutex> hold(backend_.lock_);
        // Counted before the lookup, so failed SMART reads count too.
        if (counted) ++backend_.smart_reads_;
        auto it = backend_.disks_.find(whole_);
        // The disk may have been removed since the session was opened.
        if (it == backend_.disks_.end()) {
            errno = ENODEV;
            return -1;
        }
        const std::optional<std::vector<uint8_t>> &bytes = it->second.*block;
        if (!bytes || bytes->size() < kATABlockSize) {
            // A block never set means unsupported; one that is too short is a read error.
            errno = bytes ? EIO : ENOTSUP;
            return -1;
        }
        std::memcpy(out, bytes->data(), kATABlockSize);
        return 0;
    }
    // Not owned: the back end must outlive its sessions.
    MemoryBackend &backend_;
    std::string whole_;
};

void MemoryBackend::set_disk(const std::string &whole, Disk disk) {
    std::lock_guard<std::mutex> hold(lock_);
    disks_[whole] = std::move(disk);
}

void MemoryBackend::set_smart_data(const std::string &whole, std::vector<uint8_t> smart) {
    std::lock_guard<std::mutex> hold(lock_);
    // Creates the disk if it is not there yet, and leaves an existing disk's identify block alone.
    disks_[whole].smart = std::move(smart);
}

void MemoryBackend::remove_disk(const std::string &whole) {
    std::lock_guard<std::mutex> hold(lock_);
    disks_.erase(whole);
}

int MemoryBackend::smart_reads() const {
    std::lock_guard<std::mutex> hold(lock_);
    return smart_reads_;
}

bool MemoryBackend::has_device(const std::string &whole) {
    std::lock_guard<std::mutex> hold(lock_);
    return disks_.count(whole) != 0;
}

std::unique_ptr<SmartSession> MemoryBackend::open(const std::string &whole) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = disks_.find(whole);
    // A nonzero open_errno makes a present disk fail to open with that error.
    if (it == disks_.end() || it->second.open_errno) {
        errno = it == disks_.end() ? ENODEV : it->second.open_errno;
        return nullptr;
    }
    return std::make_unique<MemorySession>(*this, whole);
}

} // namespace iokit
