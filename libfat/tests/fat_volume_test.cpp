// Opening volumes that mkfs.fat made and crafted boot sectors, the checks of
// the boot sector, and what reaches the disk at close.
#include "fat_crafted.h"
#include "fat_fixture.h"
#include "fat_internal.h"

#include "libfat/fat_file.h"
#include "libfat/fat_table.h"
#include "libfsutils/fsu_error.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/window_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace fat_test;

namespace {

// A macro, because GTEST_SKIP has to return from the test itself.
#define REQUIRE_TOOLS()                                                                            \
    if (!tools_available()) GTEST_SKIP() << "dosfstools, mtools or blkid missing"

// "key: value" and "key=value" lines of minfo.
std::map<std::string, std::string> minfo_fields(const std::string &output) {
    std::map<std::string, std::string> fields;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(": "), equals = line.find('=');
        // The separator that comes first in the line wins, so a value may contain the other one.
        // With neither in the line, at becomes npos and the line is dropped.
        size_t at = colon != std::string::npos && (equals == std::string::npos || colon < equals)
                        ? colon
                        : equals;
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + (at == colon ? 2 : 1));
        // Takes what stands between the quotes and keeps any blanks in it.
        if (!value.empty() && value.front() == '"') value = value.substr(1, value.rfind('"') - 1);
        fields[line.substr(0, at)] = value;
    }
    return fields;
}

// stoull stops at the first character that is no digit, so a unit after the number does no harm. A
// field that minfo did not print arrives as an empty string; stoull throws on it and the test
// fails.
uint64_t number(const std::string &text, int base = 10) {
    return std::stoull(text, nullptr, base);
}

struct Geometry {
    const char *mkfs;
    uint64_t bytes;
    uint64_t offset;
    int type;
};

// gtest finds this by its name and argument type and uses it to show a failing parameter; without
// it the raw bytes of the struct would be printed.
void PrintTo(const Geometry &g, std::ostream *os) {
    *os << g.mkfs << " at " << g.offset;
}

class MkfsVolumes : public ::testing::TestWithParam<Geometry> {};

TEST_P(MkfsVolumes, InfoEqualsWhatTheToolsRead) {
    REQUIRE_TOOLS();
    const Geometry &g = GetParam();
    Image image(g.mkfs, g.bytes, g.offset, g.offset ? 65536 : 0);
    ASSERT_TRUE(image.ok()) << image.error();
    fat_volume *v = image.open("r");
    ASSERT_NE(v, nullptr);
    const fat_info *i = fat_fs_info(v);
    EXPECT_EQ(fat_fs_type(v), g.type);

    auto m = minfo_fields(image.mtools("minfo", "::").output);
    EXPECT_EQ(i->bytes_per_sector, number(m["sector size"]));
    EXPECT_EQ(i->sectors_per_cluster, number(m["cluster size"]));
    EXPECT_EQ(i->reserved_sectors, number(m["reserved (boot) sectors"]));
    EXPECT_EQ(i->fat_count, number(m["fats"]));
    EXPECT_EQ(i->root_entries, number(m["max available root directory slots"]));
    // The 16-bit total is 0 when the count does not fit, and then the 32-bit field holds it. The
    // FAT size below works the same way, with 0 in the 16-bit field on FAT32.
    uint64_t small = number(m["small size"]);
    EXPECT_EQ(i->total_sectors, small ? small : number(m["big size"]));
    EXPECT_EQ(i->media, number(m["media descriptor byte"], 16));
    uint64_t fat16_size = number(m["sectors per fat"]);
    EXPECT_EQ(i->sectors_per_fat, fat16_size ? fat16_size : number(m["Big fatlen"]));
    EXPECT_EQ(i->sectors_per_track, number(m["sectors per track"]));
    EXPECT_EQ(i->heads, number(m["heads"]));
    EXPECT_EQ(i->hidden_sectors, number(m["hidden sectors"]));
    EXPECT_EQ(i->drive_number, number(m["physical drive id"], 16));
    EXPECT_EQ(i->serial, number(m["serial number"], 16));
    EXPECT_EQ(std::string(i->fs_type), m["disk type"]);
    if (g.type == FAT32) {
        EXPECT_EQ(i->root_cluster, number(m["rootCluster"]));
        EXPECT_EQ(i->fsinfo_sector, number(m["infoSector location"]));
        EXPECT_EQ(i->backup_boot_sector, number(m["backup boot sector"]));
        EXPECT_EQ(i->free_clusters, number(m["free clusters"]));
    } else {
        // FAT12 and FAT16 have no FSInfo sector, so there is no stored count to read at opening.
        EXPECT_EQ(i->free_clusters, FAT_UNKNOWN);
    }

    std::string fsck = image.fsck(true).output;
    std::ostringstream data, clusters;
    // The blanks next to the numbers make the search match whole numbers: without them 512 would
    // also be found in 5120.
    data << "Data area starts at byte " << fat_fs_data_offset(v) << " ";
    clusters << " " << fat_fs_cluster_count(v) << " data clusters";
    EXPECT_NE(fsck.find(data.str()), std::string::npos) << fsck;
    EXPECT_NE(fsck.find(clusters.str()), std::string::npos) << fsck;

    std::string id = blkid(image.path(), image.offset()).output;
    std::string label(i->label);
    // blkid prints the label without its padding. For an all-blank label the search gives npos,
    // and npos + 1 is 0, so everything is erased.
    label.erase(label.find_last_not_of(' ') + 1);
    EXPECT_EQ(blkid_value(id, "LABEL"), label) << id;
    char serial[10];
    std::snprintf(serial, sizeof serial, "%04X-%04X", i->serial >> 16, i->serial & 0xFFFF);
    EXPECT_EQ(blkid_value(id, "UUID"), serial) << id;
    EXPECT_EQ(fat_fs_close(v), 0);
}

// The FAT32 sizes follow from the cluster count: 270 MiB in clusters of 4096 bytes gives 69120
// less the overhead, above the 65525 that FAT32 needs. The offset 32256 is 31.5 sectors of 1024
// bytes, so a volume need not start on a multiple of its own sector size.
INSTANTIATE_TEST_SUITE_P(
    Geometries, MkfsVolumes,
    ::testing::Values(
        Geometry{"-F 12 -S 512 -s 2 -R 4 -f 2 -r 224 -n FLOPPY -i 1234ABCD", 1474560, 0, FAT12},
        Geometry{"-F 12 -S 4096 -s 1 -R 1 -f 1 -r 128 -n SECTOR4K -i 0BADF00D", 8 << 20, 1 << 20,
                 FAT12},
        Geometry{"-F 16 -S 1024 -s 4 -R 2 -f 2 -r 512 -n MIDDLE -i 89ABCDEF", 32 << 20, 32256,
                 FAT16},
        Geometry{"-F 16 -S 2048 -s 1 -R 3 -f 1 -r 64 -n TWOK -i 00000001", 24 << 20, 0, FAT16},
        Geometry{"-F 32 -S 512 -s 1 -R 32 -f 2 -n BIGONE -i DEADBEEF", 40 << 20, 0, FAT32},
        Geometry{"-F 32 -S 4096 -s 1 -R 16 -f 1 -n HUGESECT -i CAFE0042", 270u << 20, 1 << 20,
                 FAT32}));

// The type follows from the cluster count alone.
TEST(FatVolumeType, BoundariesOfTheClusterCount) {
    // 4085 is the first FAT16 count and 65525 the first FAT32 count, so each limit is tried from
    // both sides. The fields bits and fat32 only shape the crafted bytes; the open call is told
    // neither.
    struct Case {
        uint32_t clusters, bits;
        bool fat32;
        int type;
    } cases[] = {{4084, 12, false, FAT12},
                 {4085, 16, false, FAT16},
                 {65524, 16, false, FAT16},
                 {65525, 32, true, FAT32}};
    for (const Case &c : cases) {
        CraftedGeometry g;
        g.clusters = c.clusters;
        g.bits = c.bits;
        g.fat32 = c.fat32;
        if (c.fat32) {
            g.reserved = 2;
            g.root_entries = 0;
        }
        auto bytes = crafted_volume(g);
        cache_ref d = device_with(bytes, crafted_size(g));
        fat_volume *v = fat_fs_open(d, 0, crafted_size(g), "r");
        ASSERT_NE(v, nullptr) << c.clusters;
        EXPECT_EQ(fat_fs_cluster_count(v), c.clusters);
        EXPECT_EQ(fat_fs_type(v), c.type) << c.clusters;
        fat_fs_free(v);
        cache_release(d);
    }
}

// One broken field per rule of the boot sector's checks.
TEST(FatVolumeOpen, RefusesEachBrokenRule) {
    CraftedGeometry fat16;
    fat16.clusters = 5000;
    fat16.bits = 16;
    CraftedGeometry fat32;
    fat32.clusters = 65600;
    fat32.bits = 32;
    fat32.fat32 = true;
    fat32.reserved = 2;
    fat32.root_entries = 0;
    // Both images open as they stand. Each row works on a fresh copy, so faults do not add up.
    auto base16 = crafted_volume(fat16);
    auto base32 = crafted_volume(fat32);
    // on_fat32 picks the image, mend puts the fault in, and root_entry_message asks for the exact
    // text as well. Numbers behind some rows: 128 sectors of 512 bytes make the 64 KiB cluster,
    // 520 root entries of 32 bytes fill 32.5 sectors, and a FAT of 10 sectors has room for 2560
    // entries where 5000 clusters need 5002.
    struct Case {
        const char *rule;
        bool on_fat32;
        void (*mend)(std::vector<uint8_t> &);
        bool root_entry_message;
    } cases[] = {
        {"bytes per sector 256", false, [](auto &b) { put16(b, 11, 256); }, false},
        {"bytes per sector 1536", false, [](auto &b) { put16(b, 11, 1536); }, false},
        {"sectors per cluster 3", false, [](auto &b) { b[13] = 3; }, false},
        {"sectors per cluster 0", false, [](auto &b) { b[13] = 0; }, false},
        {"cluster of 64 KiB", false, [](auto &b) { b[13] = 128; }, false},
        {"no reserved sector", false, [](auto &b) { put16(b, 14, 0); }, false},
        {"no FAT", false, [](auto &b) { b[16] = 0; }, false},
        {"32-bit total below 65536", false,
         [](auto &b) {
             // The 32-bit total counts only when the 16-bit one is 0. 65535 would have fitted the
             // 16-bit field, so it is refused here.
             put16(b, 19, 0);
             put32(b, 32, 65535);
         },
         false},
        {"no sectors per FAT", false,
         [](auto &b) {
             put16(b, 22, 0);
             put32(b, 36, 0);
         },
         false},
        {"no root entries", false, [](auto &b) { put16(b, 17, 0); }, true},
        {"root entries not whole sectors", false, [](auto &b) { put16(b, 17, 520); }, true},
        {"FAT too small", false, [](auto &b) { put16(b, 22, 10); }, false},
        {"data area past the end", false, [](auto &b) { put16(b, 14, 60000); }, false},
        {"more sectors than the device", false,
         [](auto &b) { put16(b, 19, uint16_t(b[19] | b[20] << 8) + 1); }, false},
        {"FAT32 with a 16-bit FAT size", true, [](auto &b) { put16(b, 22, 1); }, false},
        {"FAT32 version 1", true, [](auto &b) { put16(b, 42, 1); }, false},
        {"FAT32 without FSInfo", true, [](auto &b) { put16(b, 48, 0); }, false},
        {"FAT32 with root entries", true, [](auto &b) { put16(b, 17, 16); }, false},
        {"FSInfo lead signature", true, [](auto &b) { b[512] ^= 1; }, false},
        {"FSInfo structure signature", true, [](auto &b) { b[512 + 484] ^= 1; }, false},
        {"FSInfo trail signature", true, [](auto &b) { b[512 + 508] ^= 1; }, false},
    };
    for (const Case &c : cases) {
        auto bytes = c.on_fat32 ? base32 : base16;
        uint64_t size = crafted_size(c.on_fat32 ? fat32 : fat16);
        c.mend(bytes);
        cache_ref d = device_with(bytes, size);
        (fat_error)(0, nullptr); // the public call: the library's push macro is private
        ::testing::internal::CaptureStderr();
        fat_volume *v = fat_fs_open(d, 0, size, "r");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(v, nullptr) << c.rule;
        if (v) fat_fs_free(v);
        // Every refusal leaves its reason, and says it in one line.
        EXPECT_EQ(fat_last_error(), FAT_ERR_INCONSISTENT) << c.rule;
        EXPECT_EQ(err.rfind("FAT: ", 0), 0u) << c.rule << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.rule << ": " << err;
        if (c.root_entry_message) {
            EXPECT_EQ(err, "FAT: BPB_RootEntCnt is invalid for FAT12/FAT16 volume\n") << c.rule;
        }
        cache_release(d);
    }
    // The unbroken volumes open.
    for (auto *g : {&fat16, &fat32}) {
        // If a base image were refused on its own, the rows above would pass for the wrong reason.
        cache_ref d = device_with(g == &fat16 ? base16 : base32, crafted_size(*g));
        fat_volume *v = fat_fs_open(d, 0, crafted_size(*g), "r");
        EXPECT_NE(v, nullptr);
        fat_fs_free(v);
        cache_release(d);
    }
}

TEST(FatVolumeOpen, FreeCountNotBelowClusterCountReadsUnknown) {
    CraftedGeometry g;
    g.clusters = 65525;
    g.bits = 32;
    g.fat32 = true;
    g.reserved = 2;
    g.root_entries = 0;
    auto bytes = crafted_volume(g);
    for (uint32_t stored : {65524u, 65525u, 70000u}) {
        // FSInfo is sector 1 and its free count is at byte 488. 65524 is one below the cluster
        // count and is taken; 65525 and 70000 read as unknown. The root directory uses a cluster,
        // so a true count stays below the total.
        put32(bytes, 512 + 488, stored);
        cache_ref d = device_with(bytes, crafted_size(g));
        fat_volume *v = fat_fs_open(d, 0, crafted_size(g), "r");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(fat_fs_info(v)->free_clusters, stored < 65525 ? stored : FAT_UNKNOWN);
        fat_fs_free(v);
        cache_release(d);
    }
}

// Root entries of a crafted FAT16 volume: the label entry found at open.
TEST(FatVolumeOpen, RootLabelEntryOverridesTheBootLabel) {
    CraftedGeometry g;
    g.clusters = 5000;
    g.bits = 16;
    auto base = crafted_volume(g);
    // 5002 entries of 2 bytes are 10004 bytes, or 20 sectors, so the root starts at byte 10752.
    uint64_t root = (1 + 20) * 512; // reserved + FAT of 5002 entries
    // Writes the name and the attribute byte of a 32-byte entry. The name must have 11 bytes, as
    // memcpy reads that many whatever the string holds.
    auto entry = [&](std::vector<uint8_t> &b, int index, const char *name, uint8_t attributes) {
        std::memcpy(&b[root + index * 32], name, 11);
        b[root + index * 32 + 11] = attributes;
    };
    struct Case {
        const char *what;
        // The entry writer is passed in because a lambda that captures cannot become a plain
        // function pointer.
        void (*fill)(std::vector<uint8_t> &, decltype(entry) &);
        const char *label;
    } cases[] = {
        {"no entry", [](auto &, auto &) {}, "CRAFTED    "},
        {"label entry", [](auto &b, auto &e) { e(b, 0, "ROOTLABEL  ", 0x08); }, "ROOTLABEL  "},
        {"after a file",
         [](auto &b, auto &e) {
             // The search cannot stop at the first entry in use; it has to look for the label
             // attribute, 0x08.
             e(b, 0, "FILE    TXT", 0x20);
             e(b, 1, "SECOND     ", 0x08);
         },
         "SECOND     "},
        {"0x05 reads 0xE5", [](auto &b, auto &e) { e(b, 0, "\x05LABEL     ", 0x08); },
         "\xE5LABEL     "},
        {"deleted entry skipped",
         [](auto &b, auto &e) {
             // 0xE5 as first byte marks a deleted entry, even with the label attribute still set.
             // That is why a name that truly begins with 0xE5 is stored with 0x05, as in the row
             // above.
             e(b, 0, "\xE5OLD       ", 0x08);
             e(b, 1, "NEW        ", 0x08);
         },
         "NEW        "},
        {"long-name entry skipped",
         [](auto &b, auto &e) {
             // Attribute 0x0F contains the label bit 0x08, so testing that bit alone would take
             // this entry for a label.
             e(b, 0, "AL\0O\0N\0G\0\0\0", 0x0F);
             e(b, 1, "REAL       ", 0x08);
         },
         "REAL       "},
    };
    for (const Case &c : cases) {
        auto bytes = base;
        c.fill(bytes, entry);
        cache_ref d = device_with(bytes, crafted_size(g));
        fat_volume *v = fat_fs_open(d, 0, crafted_size(g), "r");
        ASSERT_NE(v, nullptr) << c.what;
        EXPECT_STREQ(fat_fs_info(v)->label, c.label) << c.what;
        fat_fs_free(v);
        cache_release(d);
    }
}

// Counts the logged writes that touch the range from..to, with to itself outside. A write that
// ends at from or begins at to does not count. The lock guards the log against writes from another
// thread.
uint64_t writes_into(MemoryState &s, uint64_t from, uint64_t to) {
    std::lock_guard<std::mutex> lock(s.mutex);
    uint64_t n = 0;
    for (auto [at, length] : s.writes) n += at < to && at + length > from;
    return n;
}

class FatVolumeClose : public ::testing::TestWithParam<Geometry> {};

// Label, hidden sectors and serial stay in memory until close, also on a
// volume opened for reading; the label entry of the root is rewritten.
TEST_P(FatVolumeClose, LabelHiddenSectorsAndSerialReachTheDiskAtClose) {
    REQUIRE_TOOLS();
    const Geometry &g = GetParam();
    Image image(g.mkfs, g.bytes, g.offset, g.offset ? 4096 : 0);
    ASSERT_TRUE(image.ok()) << image.error();
    fat_volume *v = image.open("r");
    ASSERT_NE(v, nullptr);
    uint32_t bps = fat_fs_info(v)->bytes_per_sector;
    // 0 means that there is no backup, and the checks on it are skipped.
    uint32_t backup = fat_fs_info(v)->backup_boot_sector;
    MemoryState &s = memory_state(image.device());
    s.writes.clear();
    uint32_t old_serial = fat_fs_info(v)->serial;
    ASSERT_EQ(fat_fs_set_label(v, "RENAMED"), 0);
    EXPECT_EQ(fat_fs_info(v)->serial, old_serial); // renaming keeps the serial
    ASSERT_EQ(fat_fs_set_hidden_sectors(v, 2048), 0);
    ASSERT_EQ(fat_fs_new_serial(v), 0);
    uint32_t serial = fat_fs_info(v)->serial;
    uint64_t boot = g.offset, backup_at = g.offset + uint64_t(backup) * bps;
    // The three setters must not touch the boot sector. The close then writes it and its backup
    // once each, and the two must be equal byte for byte.
    EXPECT_EQ(writes_into(s, boot, boot + 512), 0u);
    if (backup) {
        EXPECT_EQ(writes_into(s, backup_at, backup_at + 512), 0u);
    }
    ASSERT_EQ(fat_fs_close(v), 0);
    EXPECT_EQ(writes_into(s, boot, boot + 512), 1u);
    if (backup) {
        EXPECT_EQ(writes_into(s, backup_at, backup_at + 512), 1u);
        EXPECT_EQ(memory_device_bytes(image.device(), boot, 512),
                  memory_device_bytes(image.device(), backup_at, 512));
    }
    image.sync();

    CommandResult check = image.fsck();
    EXPECT_EQ(check.status, 0) << check.output;
    std::string id = blkid(image.path(), image.offset()).output;
    // LABEL comes from the root entry and LABEL_FATBOOT from the boot sector, so both places have
    // to carry the new name.
    EXPECT_EQ(blkid_value(id, "LABEL"), "RENAMED") << id;
    EXPECT_EQ(blkid_value(id, "LABEL_FATBOOT"), "RENAMED") << id;
    char text[10];
    std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    EXPECT_EQ(blkid_value(id, "UUID"), text) << id;
    auto m = minfo_fields(image.mtools("minfo", "::").output);
    EXPECT_EQ(number(m["hidden sectors"]), 2048u);

    // Everything else read at opening is written back as it was.
    fat_volume *again = image.open("r");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(fat_fs_info(again)->hidden_sectors, 2048u);
    EXPECT_STREQ(fat_fs_info(again)->label, "RENAMED    ");
    fat_fs_free(again);
}

INSTANTIATE_TEST_SUITE_P(
    Types, FatVolumeClose,
    ::testing::Values(Geometry{"-F 12 -n LABEL12 -i 11112222", 1474560, 0, FAT12},
                      Geometry{"-F 16 -n LABEL16 -i 33334444", 20 << 20, 1 << 20, FAT16},
                      Geometry{"-F 32 -s 1 -n LABEL32 -i 55556666", 40 << 20, 0, FAT32}));

TEST(FatVolumeClose, AFailedWriteIsReported) {
    REQUIRE_TOOLS();
    Image image("-F 32 -s 1 -n FAILING", 40 << 20);
    ASSERT_TRUE(image.ok()) << image.error();
    for (long n = 0; n < 2; n++) { // the boot sector, then its backup
        image.load();
        fat_volume *v = image.open("w");
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(fat_fs_set_label(v, "OTHER"), 0);
        // Set after the rename, so that only writes made from here on are counted.
        memory_state(image.device()).writes_until_failure = n;
        EXPECT_EQ(fat_fs_close(v), -1) << n;
        EXPECT_EQ(fat_last_error(), FAT_ERR_IO);
        memory_state(image.device()).writes_until_failure = -1;
    }
}

TEST(FatVolumeErrors, TwoThreadsOnTwoVolumesReportTheirOwnErrors) {
    // One thread's close fails on a device that refuses writes while the
    // other's open meets a broken boot sector: each thread then reads its
    // own code and message, whatever the other did in between.
    REQUIRE_TOOLS();
    Image image("-F 32 -s 1 -n FAILING", 40 << 20);
    ASSERT_TRUE(image.ok()) << image.error();
    CraftedGeometry fat16;
    fat16.clusters = 5000;
    fat16.bits = 16;
    auto broken = crafted_volume(fat16);
    put16(broken, 17, 0); // no root entries
    // First meeting: the close has failed. Second: the open has failed too. Both errors exist
    // before either thread reads its own, so a single shared error would show the closer the
    // opener's code.
    std::barrier both(2);
    // Filled by the threads and compared after the joins. The errors are kept per thread, so the
    // main thread could not ask for them itself.
    int closeCode = 0, openCode = 0;
    std::string closeModule, openMessage;
    uint32_t closeLine = 0;
    fat_volume *v = image.open("w");
    ASSERT_NE(v, nullptr);
    std::thread closer([&] {
        // The threads use EXPECT and not ASSERT: ASSERT would return from the lambda early, and
        // the other thread would wait at the barrier for good.
        EXPECT_EQ(fat_fs_set_label(v, "OTHER"), 0);
        memory_state(image.device()).writes_until_failure = 0;
        EXPECT_EQ(fat_fs_close(v), -1);
        both.arrive_and_wait(); // failed
        both.arrive_and_wait(); // the other failed too
        closeCode = fat_last_error();
        if (const fsu_error *e = fsu_error_entry(0)) {
            closeModule = e->file;
            closeLine = e->line;
        }
    });
    std::thread opener([&] {
        cache_ref d = device_with(broken, crafted_size(fat16));
        both.arrive_and_wait(); // after the other's failure
        ::testing::internal::CaptureStderr();
        // The capture takes the stderr of the whole process. The closer is between its two
        // meetings and prints nothing meanwhile.
        fat_volume *v = fat_fs_open(d, 0, crafted_size(fat16), "r");
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(v, nullptr);
        if (v) fat_fs_free(v);
        both.arrive_and_wait();
        openCode = fat_last_error();
        if (const fsu_error *e = fsu_error_entry(0); e && e->message) openMessage = e->message;
        cache_release(d);
    });
    closer.join();
    opener.join();
    EXPECT_EQ(closeCode, FAT_ERR_IO);
    EXPECT_EQ(closeModule, "libfat/fat_volume");
    EXPECT_GT(closeLine, 0u);
    EXPECT_EQ(openCode, FAT_ERR_INCONSISTENT);
    EXPECT_EQ(openMessage, "BPB_RootEntCnt is invalid for FAT12/FAT16 volume");
}

TEST(FatVolumeSerial, FormulaOverATableOfTimes) {
    // The parts are added, not put side by side, so they may carry: in the 1999 row 59 + 207 is
    // 266 and raises the hour byte by one. The first row gives 0x180C for the high half and 0x11F3
    // for the low.
    struct Case {
        int year, month, day, hour, minute, second;
        long microseconds;
        uint32_t serial;
    } cases[] = {
        // high: second * 256 + (us / 10) % 256 + month * 256 + day
        // low: hour * 256 + minute + year % 256
        {2026, 12, 12, 17, 9, 12, 0,
         ((12u * 256 + 0 + 12 * 256 + 12) << 16) | (17 * 256 + 9 + 234)},
        {2000, 1, 1, 0, 0, 0, 2550, ((0u + 255 + 256 + 1) << 16) | (0 + 0 + 208)},
        {1999, 6, 30, 23, 59, 59, 999999,
         ((59u * 256 + 99999 % 256 + 6 * 256 + 30) << 16) | (23 * 256 + 59 + 1999 % 256)},
        {2038, 2, 28, 12, 30, 45, 123450,
         ((45u * 256 + 12345 % 256 + 2 * 256 + 28) << 16) | (12 * 256 + 30 + 2038 % 256)},
    };
    for (const Case &c : cases) {
        struct tm t = {};
        // tm_year counts from 1900, but the formula takes the full year: 2026 % 256 is 234, where
        // tm_year itself would give 126.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(fat_serial_from_time(&t, c.microseconds), c.serial) << c.year;
    }
}

// A partition: a window over the chunk cache of an image file.
TEST(FatVolumeStack, OpensInAWindowOverTheChunkCache) {
    REQUIRE_TOOLS();
    uint64_t offset = 3 << 20, length = 20 << 20;
    Image image("-F 16 -s 4 -n WINDOWED", length, offset, 1 << 20);
    ASSERT_TRUE(image.ok()) << image.error();
    std::string text(5000, 'w');
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before mcopy reads it.
    std::ofstream(image.host_file("text")) << text;
    ASSERT_EQ(
        image.mtools("mcopy", fat_test::quoted(image.host_file("text")) + " ::/TEXT.TXT").status,
        0);

    cache_ref disk = simple_cache_open(nullptr, image.path().c_str(), O_RDWR);
    ASSERT_NE(disk, nullptr);
    cache_ref partition = window_cache_create(disk, offset, length);
    fat_volume *v = fat_fs_open(partition, 0, length, "w");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(fat_fs_info(v)->label, "WINDOWED   ");
    // Opening with "w" keeps the contents: the 5000 bytes are read back next.
    fat_file *f = fat_file_open(v, "TEXT.TXT", "w");
    ASSERT_NE(f, nullptr);
    std::string read(5000, '\0');
    EXPECT_EQ(fat_file_read(f, 0, read.data(), read.size()), 5000);
    EXPECT_EQ(read, text);
    std::string more(9000, 'm');
    // 5000 bytes take three clusters of 2048, 14000 take seven. The write fills the rest of the
    // third and adds four more to the chain.
    EXPECT_EQ(fat_file_write(f, 5000, more.data(), more.size()), 9000);
    // Closing goes from the top down: file, volume, window, disk. A layer may still hand data to
    // the one below, and the flush has to come before fsck reads the image.
    EXPECT_EQ(fat_file_close(f), 0);
    EXPECT_EQ(fat_fs_close(v), 0);
    cache_release(partition);
    EXPECT_EQ(cache_flush(disk), 0);
    cache_release(disk);

    CommandResult check = image.fsck();
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(image.mtools("mtype", "::/TEXT.TXT").output, text + more);
}

} // namespace
