// A disk's ATA identify data and SMART data, as the drive temperature
// monitor reads them. Two blocks of 512 bytes each, in the ATA standard's
// layout:
//
//   IDENTIFY DEVICE (256 little-endian words)
//   word    meaning
//   27-46   model number, 40 ASCII bytes, each word holding its first
//           character in the high byte, padded with spaces
//   82      bit 0: the SMART feature set is supported
//   83      bits 15-14 = 01: words 82-83 hold valid data
//
//   SMART READ DATA
//   offset  size  meaning
//   0       2     revision
//   2       360   30 attribute entries of 12 bytes:
//                   +0 number, +1 flags (2), +3 current value, +4 worst,
//                   +5 raw value (6, little-endian), +11 reserved
//   362     150   off-line status, self-test, capabilities, checksum
//
// A session reads a whole disk's blocks through its back end:
//   LinuxBackend   SG_IO with ATA PASS-THROUGH (16) where the device answers
//                  it; else the disk's hwmon reading (drivetemp for SATA)
//                  given as SMART data holding only attribute 194; else none.
//   MemoryBackend  bytes that tests put in.
// Calls answer 0, or -1 with errno. Procedural: no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace iokit {

inline constexpr size_t kATABlockSize = 512;
inline constexpr size_t kSMARTAttributeCount = 30;
inline constexpr size_t kSMARTAttributeOffset = 2;
inline constexpr size_t kSMARTAttributeSize = 12;
inline constexpr uint8_t kSMARTTemperatureAttribute = 194;

// One open disk: SMART operations enabled, identify and SMART data read.
class SmartSession {
  public:
    virtual ~SmartSession() = default;
    virtual int enable_operations() = 0;
    virtual int read_identify(uint8_t out[kATABlockSize]) = 0;
    virtual int read_smart_data(uint8_t out[kATABlockSize]) = 0;
};

class SmartBackend {
  public:
    virtual ~SmartBackend() = default;
    // Whether the whole disk is a block storage device of this back end.
    virtual bool has_device(const std::string &whole) = 0;
    // A session on the disk; null with errno when it cannot be opened.
    virtual std::unique_ptr<SmartSession> open(const std::string &whole) = 0;
};

// The process's back end: the Linux one until a test sets another.
std::shared_ptr<SmartBackend> smart_backend();
void smart_set_backend(std::shared_ptr<SmartBackend> backend);

// The whole disk a monitor may watch for a disk name or /dev/ path: names of
// the sd, vd, nvme and mmcblk families (a partition gives its whole disk);
// empty for anything else (loop, dm, zram, image disks of the in-process
// disk back end, malformed names).
std::string smart_whole_disk(const std::string &name, const std::string &sysfs_root = "/sys");

// The raw value's low 16 bits of every entry numbered `attribute`, in order.
std::vector<uint16_t> smart_attribute_raw_values(const uint8_t data[kATABlockSize],
                                                 uint8_t attribute);

// SMART data holding one entry: attribute 194 with the whole degrees as raw
// value (as the hwmon reading is turned into SMART data).
void smart_data_for_temperature(int degrees, uint8_t out[kATABlockSize]);

// The model number of identify data as the drive names itself: the 40
// bytes of words 27-46 in the standard's character order, ended at the first
// NUL, trailing spaces dropped (drives send it so, through SG_IO too).
std::string ata_identify_model(const uint8_t identify[kATABlockSize]);
// Word n of identify data.
uint16_t ata_identify_word(const uint8_t identify[kATABlockSize], size_t n);

class LinuxBackend : public SmartBackend {
  public:
    explicit LinuxBackend(std::string sysfs_root = "/sys", std::string dev_root = "/dev")
        : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)) {}
    bool has_device(const std::string &whole) override;
    std::unique_ptr<SmartSession> open(const std::string &whole) override;

  private:
    std::string sysfs_root_, dev_root_;
};

// The in-process back end. A disk without identify data fails its identify
// read; SMART data shorter than a block fails its read (EIO).
class MemoryBackend : public SmartBackend {
  public:
    struct Disk {
        std::optional<std::vector<uint8_t>> identify;
        std::optional<std::vector<uint8_t>> smart;
        int open_errno = 0; // non-zero: open fails with it
    };
    void set_disk(const std::string &whole, Disk disk);
    void set_smart_data(const std::string &whole, std::vector<uint8_t> smart);
    void remove_disk(const std::string &whole);
    // How many SMART data reads have been made.
    int smart_reads() const;

    bool has_device(const std::string &whole) override;
    std::unique_ptr<SmartSession> open(const std::string &whole) override;

  private:
    friend class MemorySession;
    mutable std::mutex lock_;
    std::map<std::string, Disk> disks_;
    int smart_reads_ = 0;
};

} // namespace iokit
