// The SMART layer: which names get a monitor, SMART data decoding, the
// hwmon reading of a fake sysfs, and a real drive where one answers SG_IO.
#include "platform/iokit/smart.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace iokit;

// Checks the SMART code from names to readings. Blocks filled by hand go through the decoders
// first; the attribute decoder then reads what back-end sessions return, from a fake sysfs tree
// and from a real drive. The in-memory back end is used for the failures, where the return value
// and errno both count. The last test depends on the machine and skips itself when no disk
// answers.
TEST(SmartWholeDisk, NamesOfDiskFamiliesGiveTheirWholeDisk) {
    const std::pair<const char *, const char *> cases[] = {
        {"sdb", "sdb"},
        {"/dev/sdb", "sdb"},
        {"sdb1", "sdb"},
        {"/dev/sdc12", "sdc"},
        {"vda", "vda"},
        {"nvme0n1", "nvme0n1"},
        {"nvme0n1p2", "nvme0n1"},
        {"mmcblk0p1", "mmcblk0"},
        {"loop3", ""},
        {"loop3p1", ""},
        {"image4", ""},
        {"image0p2", ""},
        {"dm-2", ""},
        {"", ""},
        {"/dev/", ""},
        {"disk1s2", ""},
    };
    // The sysfs root does not exist, so no expected name can rest on an entry found there.
    for (auto [name, whole] : cases)
        EXPECT_EQ(smart_whole_disk(name, "/nonexistent"), whole) << name;
}

TEST(SmartData, AttributeRawValuesAreTheLowSixteenBitsOfEveryMatchingEntry) {
    uint8_t data[kATABlockSize] = {};
    auto put = [&](size_t slot, uint8_t id, uint64_t raw) {
        // Slot 3 starts at 2 + 3 * 12 = 38, with its raw value at 43-48; slot 29 starts at 350 and
        // ends at 361, the last byte of the table.
        uint8_t *e = data + kSMARTAttributeOffset + slot * kSMARTAttributeSize;
        e[0] = id;
        for (int i = 0; i < 6; ++i) e[5 + i] = uint8_t(raw >> (8 * i));
    };
    put(0, 9, 1234);
    put(3, 194, 0x0012002D); // high words carry min/max on many drives
    // 0x01C2 does not fit in one byte, so a decoder that took only the lowest byte would return
    // 0xC2 and fail.
    put(29, 194, 0x01C2);    // the last slot counts
    EXPECT_EQ(smart_attribute_raw_values(data, 194), (std::vector<uint16_t>{0x2D, 0x1C2}));
    EXPECT_TRUE(smart_attribute_raw_values(data, 190).empty());

    // The block still holds the two 194 entries from above; getting exactly one value back shows
    // that the call leaves no old entries behind.
    smart_data_for_temperature(41, data);
    EXPECT_EQ(smart_attribute_raw_values(data, 194), std::vector<uint16_t>{41});
}

TEST(SmartData, IdentifyModelAndWords) {
    uint8_t identify[kATABlockSize] = {};
    std::memset(identify + 54, ' ', 40);
    const char model[] = "SAMSUNG SV1204H"; // each pair swapped, as drives send it
    // i ^ 1 swaps neighbours: 'S' (0) goes to byte 55 and 'A' (1) to 54. The last 'H' (14) goes to
    // 69, so byte 68 keeps its space, which follows the 'H' in reading order and must be trimmed.
    for (size_t i = 0; i < 15; ++i) identify[54 + (i ^ 1)] = uint8_t(model[i]);
    // Word 83 lies at bytes 166-167, low byte first, so 0x40 in the second byte reads as 0x4000:
    // bits 15-14 are 01.
    identify[2 * 83 + 1] = 0x40;
    identify[2 * 82] = 0x01;
    EXPECT_EQ(ata_identify_model(identify), "SAMSUNG SV1204H");
    EXPECT_EQ(ata_identify_word(identify, 83), 0x4000);
    EXPECT_EQ(ata_identify_word(identify, 82), 0x0001);
}

// A sysfs with one SATA disk whose drivetemp sensor reads 38.6 degrees, and
// a /dev without its node (so SG_IO cannot be tried).
TEST(LinuxBackend, TheHwmonReadingBecomesAttribute194) {
    char pattern[] = "/tmp/iokit-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path hwmon = root / "block/sdz/device/hwmon/hwmon7";
    fs::create_directories(hwmon);
    // sdy exists but has no hwmon folder, unlike sdz; sdx is not created at all.
    fs::create_directories(root / "block/sdy/device");
    fs::create_directories(root / "dev");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the back end reads it.
    std::ofstream(hwmon / "temp1_input") << "38600\n";

    LinuxBackend backend(root.string(), (root / "dev").string());
    EXPECT_TRUE(backend.has_device("sdz"));
    EXPECT_FALSE(backend.has_device("sdx"));
    std::unique_ptr<SmartSession> session = backend.open("sdz");
    ASSERT_NE(session, nullptr);
    uint8_t block[kATABlockSize];
    EXPECT_EQ(session->enable_operations(), 0);
    // A temperature sensor has no identify data to give, so this read fails while the SMART read
    // succeeds.
    EXPECT_EQ(session->read_identify(block), -1);
    ASSERT_EQ(session->read_smart_data(block), 0);
    // 38600 thousandths are 38.6 degrees, rounded to 39 and not cut to 38.
    EXPECT_EQ(smart_attribute_raw_values(block, 194), std::vector<uint16_t>{39});

    // The session is still open: it reads the sensor file anew at each call, and text that is no
    // number fails the read.
    std::ofstream(hwmon / "temp1_input") << "garbage";
    EXPECT_EQ(session->read_smart_data(block), -1);
    EXPECT_EQ(backend.open("sdy"), nullptr); // no sensor, no node: no reading
    fs::remove_all(root);
}

TEST(MemoryBackend, ShortSmartDataAndMissingIdentifyFailTheirReads) {
    MemoryBackend backend;
    // 511 bytes is one short of a block, the closest length that must still fail.
    backend.set_disk("sdb", {std::nullopt, std::vector<uint8_t>(511), 0});
    backend.set_disk("sdc", {std::nullopt, std::nullopt, EACCES});
    uint8_t block[kATABlockSize];
    auto session = backend.open("sdb");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->read_identify(block), -1);
    EXPECT_EQ(session->read_smart_data(block), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(backend.open("sdc"), nullptr);
    EXPECT_EQ(errno, EACCES);
    // The failed short read counts; the refused open of sdc adds nothing.
    EXPECT_EQ(backend.smart_reads(), 1);
}

// A real drive: the first of this machine's disks that answers SG_IO.
TEST(LinuxBackend, ARealDriveReportsATemperatureWhenOneAnswers) {
    LinuxBackend backend;
    DIR *dir = opendir("/sys/block");
    if (!dir) GTEST_SKIP() << "no /sys/block";
    std::string answered;
    while (dirent *e = readdir(dir)) {
        const std::string whole = smart_whole_disk(e->d_name);
        if (whole.empty() || whole != e->d_name) continue;
        std::unique_ptr<SmartSession> session = backend.open(whole);
        uint8_t identify[kATABlockSize];
        // Identify is the filter: a session that has only the hwmon reading fails it, so the disk
        // chosen here answers SG_IO.
        if (session && session->read_identify(identify) == 0) {
            answered = whole;
            break;
        }
    }
    closedir(dir);
    // The skip returns from the test, so the directory is closed before it.
    if (answered.empty()) GTEST_SKIP() << "no disk of this machine answers SG_IO ATA PASS-THROUGH";
    std::unique_ptr<SmartSession> session = backend.open(answered);
    ASSERT_NE(session, nullptr);
    uint8_t data[kATABlockSize];
    ASSERT_EQ(session->enable_operations(), 0) << answered;
    ASSERT_EQ(session->read_smart_data(data), 0) << answered;
    const std::vector<uint16_t> raw = smart_attribute_raw_values(data, 194);
    ASSERT_FALSE(raw.empty()) << answered << " has no attribute 194";
    // Only the low byte is tested, since the upper one may hold something else: 0x0100 is not zero
    // but would fail here.
    EXPECT_GT(raw.back() & 0xFF, 0) << answered;
}
