// The Linux back end: ATA commands through the SCSI generic request (SG_IO)
// as ATA PASS-THROUGH (16), which SATA disks behind libata and most USB
// bridges answer; otherwise the disk's hwmon temperature (the drivetemp
// driver for SATA, the nvme driver's own sensor), given as SMART data.
#include "platform/iokit/smart.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace iokit {

namespace {

// ATA commands and the SMART sub-commands (features register).
constexpr uint8_t kATAIdentifyDevice = 0xEC;
constexpr uint8_t kATASmart = 0xB0;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartEnableOperations = 0xD8;
constexpr uint8_t kSmartLbaMid = 0x4F, kSmartLbaHigh = 0xC2;

// ATA PASS-THROUGH (16): byte 1 holds the protocol (3 non-data, 4 PIO
// data-in) shifted left by one; byte 2 the transfer direction and length
// fields (from the device, length in blocks, in the sector count field).
constexpr uint8_t kPassThrough16 = 0x85;
constexpr uint8_t kProtocolNonData = 3 << 1, kProtocolPioIn = 4 << 1;
constexpr uint8_t kTransferInBlocks = 0x0E;

class SgSession : public SmartSession {
  public:
    explicit SgSession(int fd) : fd_(fd) {}
    ~SgSession() override { ::close(fd_); }

    int enable_operations() override {
        return command(kATASmart, kSmartEnableOperations, kSmartLbaMid, kSmartLbaHigh, nullptr);
    }
    int read_identify(uint8_t out[kATABlockSize]) override {
        return command(kATAIdentifyDevice, 0, 0, 0, out);
    }
    int read_smart_data(uint8_t out[kATABlockSize]) override {
        return command(kATASmart, kSmartReadData, kSmartLbaMid, kSmartLbaHigh, out);
    }

    // One ATA command; a block read into `in` when it is not null.
    int command(uint8_t cmd, uint8_t features, uint8_t lba_mid, uint8_t lba_high, uint8_t *in) {
        uint8_t cdb[16] = {};
        cdb[0] = kPassThrough16;
        cdb[1] = in ? kProtocolPioIn : kProtocolNonData;
        cdb[2] = in ? kTransferInBlocks : 0;
        cdb[4] = features;
        cdb[6] = in ? 1 : 0;
        cdb[10] = lba_mid;
        cdb[12] = lba_high;
        cdb[14] = cmd;
        uint8_t sense[32] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.cmdp = cdb;
        io.cmd_len = sizeof cdb;
        io.dxfer_direction = in ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
        io.dxferp = in;
        io.dxfer_len = in ? unsigned(kATABlockSize) : 0;
        io.sbp = sense;
        io.mx_sb_len = sizeof sense;
        io.timeout = 5000; // ms
        if (::ioctl(fd_, SG_IO, &io) != 0) return -1;
        if (io.host_status != 0 || (io.driver_status & ~0x08) != 0) {
            errno = EIO;
            return -1;
        }
        if (io.status == 0) return 0;
        // A check condition may only carry the ATA registers (descriptor
        // sense, "ATA pass through information available"); the command
        // failed when the ATA status has its error bit set.
        const bool ata_return = io.sb_len_wr >= 22 && (sense[0] & 0x7F) == 0x72 &&
                                sense[2] == 0x00 && sense[3] == 0x1D && sense[8] == 0x09;
        if ((sense[1] & 0x0F) <= 1 && ata_return && (sense[21] & 0x01) == 0) return 0;
        errno = EIO;
        return -1;
    }

  private:
    int fd_;
};

// The disk's temperature sensor in hwmon, given as SMART data.
class HwmonSession : public SmartSession {
  public:
    explicit HwmonSession(std::string input) : input_(std::move(input)) {}
    int enable_operations() override { return 0; }
    int read_identify(uint8_t *) override {
        errno = ENOTSUP;
        return -1;
    }
    int read_smart_data(uint8_t out[kATABlockSize]) override {
        std::ifstream in(input_);
        long millidegrees = 0;
        if (!(in >> millidegrees)) {
            errno = EIO;
            return -1;
        }
        smart_data_for_temperature(int(std::lround(double(millidegrees) / 1000.0)), out);
        return 0;
    }

  private:
    std::string input_;
};

// The first hwmon temperature input of the disk's device, or empty.
std::string hwmon_input(const std::string &sysfs_root, const std::string &whole) {
    for (const std::string &device : {sysfs_root + "/block/" + whole + "/device",
                                      sysfs_root + "/block/" + whole + "/device/device"}) {
        const std::string folder = device + "/hwmon";
        DIR *dir = ::opendir(folder.c_str());
        if (!dir) continue;
        std::string found;
        while (dirent *e = ::readdir(dir)) {
            if (std::strncmp(e->d_name, "hwmon", 5) != 0) continue;
            const std::string input = folder + "/" + e->d_name + "/temp1_input";
            if (::access(input.c_str(), R_OK) == 0) {
                found = input;
                break;
            }
        }
        ::closedir(dir);
        if (!found.empty()) return found;
    }
    return {};
}

} // namespace

bool LinuxBackend::has_device(const std::string &whole) {
    struct stat st;
    return !whole.empty() && ::stat((sysfs_root_ + "/block/" + whole).c_str(), &st) == 0;
}

std::unique_ptr<SmartSession> LinuxBackend::open(const std::string &whole) {
    const int fd = ::open((dev_root_ + "/" + whole).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int saved = errno;
    if (fd >= 0) {
        auto session = std::make_unique<SgSession>(fd);
        uint8_t probe[kATABlockSize];
        if (session->read_identify(probe) == 0) return session;
        saved = errno;
    }
    const std::string input = hwmon_input(sysfs_root_, whole);
    if (!input.empty()) return std::make_unique<HwmonSession>(input);
    errno = saved ? saved : ENOTSUP;
    return nullptr;
}

} // namespace iokit
