// Opening and closing volumes: header checks by crafted images, mode
// strings, wrappers, journals, legacy HFS and the writable open's marks.
#include "fixture_support.h"
#include "image_headers.h"
#include "libfsutils/testing/memory_device.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>

using fsu_testing::memory_device;

namespace hfs_test {
namespace {

// Truncates whatever an earlier row of a test left at the path, so an image never carries bytes
// over from the previous one. Binary mode keeps the bytes as they are.
bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// A volume header of 512 bytes, decoded.
HFSPlusVolumeHeader header_of(const std::string &bytes) {
    HFSPlusVolumeHeader h;
    hfs_decode_plus_volume_header(reinterpret_cast<const uint8_t *>(bytes.data()), &h);
    return h;
}
// Changes fields of the image's volume header.
void edit_header(std::string &s, const std::function<void(HFSPlusVolumeHeader &)> &change) {
    // The header is decoded, handed to the callback and encoded back, so a callback sets fields as
    // plain host values. Fields it leaves alone go back with the values that were read.
    HFSPlusVolumeHeader h = hfs_test::image_volume_header(s.data());
    change(h);
    hfs_test::put_image_volume_header(s.data(), h);
}
// Changes fields of the header record of the B-tree whose header node
// begins at byte `at` of the image.
void edit_tree_header(std::string &s, size_t at, const std::function<void(BTHeaderRec &)> &change) {
    // A header node starts with its node descriptor and the header record follows at once, so the
    // record is found without reading the node's offset table. `at` therefore has to be the start
    // of the tree file's first node, which is what fork_start() gives.
    uint8_t *record = reinterpret_cast<uint8_t *>(s.data()) + at + BT_NODE_DESCRIPTOR_SIZE;
    BTHeaderRec h;
    bt_decode_header(record, &h);
    change(h);
    bt_encode_header(h, record);
}

// One image file opened through a descriptor cache.
struct Volume {
    // A reference the struct owns for its whole life. It stays held after close(), and the
    // destructor drops it last.
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    // `mode` is the library's mode string, while `flags` are the flags the file itself is opened
    // with. They are separate so that a test can ask for a read-only volume on a descriptor that
    // could write. A length of 0 stands for the file's size. When either open fails `volume` stays
    // null, which callers must test before using it.
    Volume(const std::string &path, const char *mode, int flags = O_RDWR, uint64_t length = 0,
           uint64_t offset = 0) {
        fd = jt_fd_open(nullptr, path.c_str(), flags);
        if (!fd) return;
        struct stat st {};
        stat(path.c_str(), &st);
        volume = hfs_open(fd, offset, 0, length ? length : uint64_t(st.st_size), mode);
    }
    // For tests that judge the result of the close themselves. Clearing the pointer keeps the
    // destructor from closing the same volume a second time. Call it only while `volume` is set.
    int close() {
        int rc = hfs_fs_close(volume);
        volume = nullptr;
        return rc;
    }
    // A volume still open here is expected to close without error, so even tests that never call
    // close() check it. The volume goes before the descriptor because its close may still have to
    // write through it.
    ~Volume() {
        if (volume) {
            EXPECT_EQ(hfs_fs_close(volume), 0);
        }
        cache_release(fd);
    }
};

// Keeps the untouched bytes of one fixture image in `base_`. Tests change a copy of them and write
// it to `path_`, or hand the copy to a memory device, so one crafted case does not build on
// another.
class CraftedImage : public ::testing::Test {
  protected:
    // The fixture image is needed only until its bytes are read, so it may go out of scope here.
    // The error list is cleared last, so that codes a test looks at come from its own calls.
    void SetUp() override {
        FixtureImage image("macos-made");
        ASSERT_TRUE(image.ok()) << image.error();
        ASSERT_TRUE(read_file(image.path(), &base_));
        path_ = dir_.path() + "/crafted.img";
        hfs_error_clear();
    }
    void TearDown() override { hfs_error_clear(); }
    uint32_t block_size() const { return hfs_test::image_volume_header(base_.data()).blockSize; }
    // Byte offset of the first extent of a system file's fork.
    size_t fork_start(HFSPlusForkData HFSPlusVolumeHeader::*fork) const {
        // The image holds the volume from byte 0, so a block number times the block size is an
        // offset into the string. The cast comes before the product to keep it from being computed
        // in 32 bits. With this image's 4096-byte blocks, block 900 begins at byte 3686400.
        const HFSPlusVolumeHeader h = hfs_test::image_volume_header(base_.data());
        return size_t((h.*fork).extents[0].startBlock) * h.blockSize;
    }
    TempDir dir_;
    std::string base_, path_;
};

TEST_F(CraftedImage, HeaderErrorsGiveTheirCodeAndMessage) {
    // One way to spoil the image and the exact error it must give. A row changes as little as it
    // can, so that the check it is named for is the one that stops the open.
    struct Case {
        const char *why;
        std::function<void(std::string &)> craft;
        uint64_t length; // 0: the whole file
        uint32_t code;
        std::string message;
    } cases[] = {
        {"bad signature",
         [](std::string &s) { edit_header(s, [](auto &h) { h.signature = 0x5858; }); }, 0,
         HFS_ERR_UNRECOGNISED_VOLUME_HEADER, "Unrecognised volume header (drSigWord 5858)"},
        {"HFS+ with the HFSX version",
         [](std::string &s) { edit_header(s, [](auto &h) { h.version = kHFSXVersion; }); }, 0,
         HFS_ERR_UNSUPPORTED_VERSION, "Unsupported HFS+ version (drSigWord 482b, version 5)"},
        {"HFSX with the HFS+ version",
         [](std::string &s) {
             // Signature and version are accepted only as a pair: 482b goes with version 4 and
             // 4858 with version 5. The row above breaks the pair from the version's side, this
             // one from the signature's.
             edit_header(s, [](auto &h) {
                 h.signature = kHFSXSigWord;
                 h.version = kHFSPlusVersion;
             });
         },
         0, HFS_ERR_UNSUPPORTED_VERSION, "Unsupported HFS+ version (drSigWord 4858, version 4)"},
        {"block size not a multiple of 512",
         [](std::string &s) { edit_header(s, [](auto &h) { h.blockSize = 1000; }); }, 0,
         HFS_ERR_BAD_BLOCK_SIZE, "Bad block size (1000)"},
        {"block size below 512",
         [](std::string &s) { edit_header(s, [](auto &h) { h.blockSize = 256; }); }, 0,
         HFS_ERR_BAD_BLOCK_SIZE, "Bad block size (256)"},
        {"zero block size",
         [](std::string &s) { edit_header(s, [](auto &h) { h.blockSize = 0; }); }, 0,
         HFS_ERR_BAD_BLOCK_SIZE, "Bad block size (0)"},
        {"truncated volume", [](std::string &) {}, 1 << 20, HFS_ERR_VOLUME_TOO_SMALL,
         "Volume size smaller than computed size (size 1048576, computed 4153344)"},
        {"more blocks than the volume holds",
         [](std::string &s) { edit_header(s, [](auto &h) { h.totalBlocks = 0xFFFFFFFF; }); }, 0,
         HFS_ERR_VOLUME_TOO_SMALL,
         "Volume size smaller than computed size (size 4153344, computed 17592186040320)"},
    };
    // The computed size is totalBlocks times blockSize. The untouched image has 1014 blocks of
    // 4096 bytes, which is 4153344, so a length of 1 << 20 is too small for it. With 0xFFFFFFFF
    // blocks the product is 17592186040320, and the expected message shows that it must not be cut
    // to 32 bits.
    for (const auto &c : cases) {
        std::string image = base_;
        c.craft(image);
        ASSERT_TRUE(write_file(path_, image));
        hfs_error_clear();
        // Declared inside the loop, so the descriptor is released before the next row rewrites the
        // same file.
        Volume v(path_, "r", O_RDONLY, c.length);
        EXPECT_EQ(v.volume, nullptr) << c.why;
        EXPECT_EQ(hfs_error_code(), c.code) << c.why;
        EXPECT_EQ(last_message(), c.message) << c.why;
    }
}

TEST_F(CraftedImage, DamagedSystemFilesFailTheOpen) {
    // Both offsets come from the untouched image. They hold for the copies too, since the rows
    // that use them change a tree's header record and leave the volume header as it is.
    const size_t catalog = fork_start(&HFSPlusVolumeHeader::catalogFile),
                 extents = fork_start(&HFSPlusVolumeHeader::extentsFile);
    struct Case {
        const char *why;
        std::function<void(std::string &)> craft;
        uint32_t code;
        std::string message;
    } cases[] = {
        {"catalog without big keys",
         [&](std::string &s) {
             // HFS+ trees store key lengths in 16 bits, and this attribute says so. The tree can
             // still be opened without it, so the row expects the code for an inconsistent volume
             // and not the one for a catalog file that fails to open.
             edit_tree_header(s, catalog, [](BTHeaderRec &h) { h.attributes &= ~kBTBigKeysMask; });
         },
         HFS_ERR_INCONSISTENT, "Volume is inconsistent and needs repair"},
        {"catalog header node of size 0",
         [&](std::string &s) {
             edit_tree_header(s, catalog, [](BTHeaderRec &h) { h.nodeSize = 0; });
         },
         HFS_ERR_OPEN_CATALOG_FILE, "Unable to open catalog file"},
        {"extents header node of size 0",
         [&](std::string &s) {
             edit_tree_header(s, extents, [](BTHeaderRec &h) { h.nodeSize = 0; });
         },
         HFS_ERR_OPEN_EXTENTS_FILE, "Unable to open extents overflow file"},
        {"allocation file shorter than the bitmap",
         [&](std::string &s) {
             // The volume header is at byte 1024 and the allocation file's fork at 112 within it.
             // Clearing 16 bytes takes the sizes and leaves the extents that follow. A fork record
             // is 80 bytes long and the extents file's comes in between, so the catalog's fork in
             // the next row is at 112 + 160 = 272.
             std::memset(s.data() + 1024 + 112, 0, 16); // logical size, clump, total blocks
         },
         HFS_ERR_INCONSISTENT, "Volume is inconsistent and needs repair"},
        {"catalog with no blocks",
         [&](std::string &s) { std::memset(s.data() + 1024 + 272, 0, 80); },
         HFS_ERR_OPEN_CATALOG_FILE, "Unable to open catalog file"},
    };
    for (const auto &c : cases) {
        std::string image = base_;
        c.craft(image);
        ASSERT_TRUE(write_file(path_, image));
        hfs_error_clear();
        Volume v(path_, "r", O_RDONLY);
        EXPECT_EQ(v.volume, nullptr) << c.why;
        // Unlike the header checks above, these failures may leave more than one entry in the
        // error list. The first code has to name the cause, and the message may stand in any
        // entry, so the loop goes through the list until it returns null.
        EXPECT_EQ(hfs_error_first_code(), c.code) << c.why;
        bool seen = false;
        for (unsigned i = 0; const hfs_error *e = hfs_error_entry(i); i++)
            if (e->code == c.code && e->message && c.message == e->message) seen = true;
        EXPECT_TRUE(seen) << c.why << ": " << last_message();
    }
}

TEST_F(CraftedImage, ModeStringsAndArguments) {
    ASSERT_TRUE(write_file(path_, base_));
    // Every refused mode fails the open with the rule it broke and where.
    const struct {
        const char *mode;
        uint32_t code;
        const char *message;
    } refused[] = {
        {"+r", HFS_ERR_BAD_MODE_FLAGS, "Bad mode flags in hfs_open(): '+' at 0 before 'r' or 'w'"},
        {"+", HFS_ERR_BAD_MODE_FLAGS, "Bad mode flags in hfs_open(): '+' at 0 before 'r' or 'w'"},
        {"v{+", HFS_ERR_BAD_MODE_FLAGS, "Bad mode flags in hfs_open(): '+' at 2 before 'r' or 'w'"},
        {"rr", HFS_ERR_BAD_MODE_FLAGS, "Bad mode flags in hfs_open(): a second 'r' or 'w' at 1"},
        {"wr", HFS_ERR_BAD_MODE_FLAGS, "Bad mode flags in hfs_open(): a second 'r' or 'w' at 1"},
        {"r+w", HFS_ERR_BAD_MODE_FLAGS, "Bad mode flags in hfs_open(): a second 'r' or 'w' at 2"},
        {"rx", HFS_ERR_BAD_MODE, "Bad mode specifier 'x' at 1"},
        {"w{\t", HFS_ERR_BAD_MODE, "Bad mode specifier 0x09 at 2"},
        {"r\xff", HFS_ERR_BAD_MODE, "Bad mode specifier 0xff at 1"},
    };
    // Positions in the messages count from 0, and letters other than 'r' and 'w' do not satisfy
    // '+': in "v{+" the plus is refused at 2. A printable bad letter is quoted, while a tab or a
    // byte such as 0xff is given in hex. The file is opened for writing here, so the mode string
    // is the only thing that can be refused.
    for (const auto &c : refused) {
        hfs_error_clear();
        Volume v(path_, c.mode);
        EXPECT_EQ(v.volume, nullptr) << c.mode;
        EXPECT_EQ(hfs_error_code(), c.code) << c.mode;
        EXPECT_EQ(last_message(), c.message) << c.mode;
    }
    hfs_error_clear();
    EXPECT_EQ(hfs_open(nullptr, 0, 0, 0, "r"), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_INVALID_ARGUMENTS);
    EXPECT_EQ(last_message(), "Invalid arguments");
    // A volume past the end of its device cannot be read.
    hfs_error_clear();
    {
        // The offset lies 1 MiB beyond the end of the file. The length is given too, because the
        // default would be the file's size. The errno depends on how the read fails, so the
        // message is matched only up to where the number begins.
        Volume v(path_, "r", O_RDONLY, 1 << 20, uint64_t(base_.size()) + (1 << 20));
        EXPECT_EQ(v.volume, nullptr);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_READ_VOLUME_HEADER);
        EXPECT_NE(last_message().find("Unable to read volume header (errno "), std::string::npos);
    }
    {
        Volume r(path_, "r", O_RDONLY);
        ASSERT_NE(r.volume, nullptr) << last_message();
        EXPECT_FALSE(hfs_is_writable(r.volume));
        // Both hidden hard-link folders are found at open.
        EXPECT_NE(hfs_file_link_folder(r.volume), 0u);
        // The folders for file links and for directory links are two different folders in HFS+, so
        // both IDs must be set and they must differ.
        EXPECT_NE(hfs_dir_link_folder(r.volume), 0u);
        EXPECT_NE(hfs_file_link_folder(r.volume), hfs_dir_link_folder(r.volume));
        EXPECT_FALSE(hfs_testing::has_quotas(r.volume));
        char name[256];
        EXPECT_GT(hfs_get_volume_name(r.volume, name, sizeof name), 0);
    }
}

// Reads the primary and alternate headers of an image file.
void headers(const std::string &path, std::string *primary, std::string *alternate) {
    // The primary header is at byte 1024 and the alternate begins 1024 bytes before the end, each
    // 512 bytes long. This reads the file itself and not the open volume, so it shows what has
    // reached the file so far.
    std::string all;
    ASSERT_TRUE(read_file(path, &all));
    *primary = all.substr(1024, 512);
    *alternate = all.substr(all.size() - 1024, 512);
}

TEST_F(CraftedImage, WritableOpenMarksTheVolumeUntilACleanClose) {
    ASSERT_TRUE(write_file(path_, base_));
    // Both modes run on the same file, so "w" opens what the "r+" round closed. It has to find a
    // clean volume and may not empty it.
    for (const char *mode : {"r+", "w"}) {
        Volume v(path_, mode);
        ASSERT_NE(v.volume, nullptr) << mode << ": " << last_message();
        EXPECT_TRUE(hfs_is_writable(v.volume));
        std::string primary, alternate;
        // Read while the volume is still open: the in-use marks must already be in the file, or a
        // crash after the first write would leave a volume that looks clean.
        headers(path_, &primary, &alternate);
        HFSPlusVolumeHeader h = header_of(primary);
        EXPECT_TRUE(h.attributes & kHFSBootVolumeInconsistentMask) << mode;
        EXPECT_FALSE(h.attributes & kHFSVolumeUnmountedMask) << mode;
        EXPECT_EQ(h.lastMountedVersion, HFS_MOUNTED_VERSION) << mode;
        // Taken after the open, whose own header write may have raised the count. The close must
        // then add exactly one.
        const uint32_t writes = h.writeCount;
        ASSERT_EQ(v.close(), 0) << last_message();
        headers(path_, &primary, &alternate);
        h = header_of(primary);
        EXPECT_FALSE(h.attributes & kHFSBootVolumeInconsistentMask) << mode;
        EXPECT_TRUE(h.attributes & kHFSVolumeUnmountedMask) << mode;
        EXPECT_EQ(h.writeCount, writes + 1) << mode;
        EXPECT_EQ(primary, alternate) << mode;
    }
    // Nothing but the header changed: the rest of the image is the same.
    std::string after;
    ASSERT_TRUE(read_file(path_, &after));
    ASSERT_EQ(after.size(), base_.size());
    EXPECT_EQ(after.substr(0, 1024), base_.substr(0, 1024));
    // 1536 is the end of the primary header, 1024 + 512, and the length makes the range stop at
    // size - 1024, where the alternate begins. For this image that is 4153344 - 2560 = 4150784
    // bytes.
    EXPECT_EQ(after.substr(1536, after.size() - 1024 - 1536),
              base_.substr(1536, base_.size() - 1024 - 1536));
    // Opening a read-only volume leaves every byte alone.
    {
        // The comparison below is with `after`, not `base_`, because the writable rounds have
        // already changed the headers.
        Volume r(path_, "r", O_RDONLY);
        ASSERT_NE(r.volume, nullptr);
    }
    std::string again;
    ASSERT_TRUE(read_file(path_, &again));
    EXPECT_EQ(again, after);
}

// The device's writes and syncs, counted through the descriptor's hooks.
int g_writes = 0, g_syncs = 0;
// Counts the call and passes it on to the real one, so the image is written as usual. The counters
// are never set back; tests take the difference between two readings.
ssize_t counting_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    g_writes++;
    return jt_fd_default_system_calls()->pwrite(fd, buffer, length, offset);
}
// Shares its counter with counting_fdatasync(), so a test judges how often the device is synced
// and not which of the two calls does it.
int counting_fsync(int fd) {
    g_syncs++;
    return ::fsync(fd);
}
int counting_fdatasync(int fd) {
    g_syncs++;
    return ::fdatasync(fd);
}

// A flush with nothing to write back writes nothing and syncs nothing, and
// the close that follows marks the volume clean with one header write per
// copy, each made durable once (in place the primary before the alternate;
// a journal's transaction carries both).
TEST(VolumeFlush, NothingToWriteLeavesTheDeviceAlone) {
    // The in-place and the journaled image have the same totals for the close but reach them by
    // different routes, so the numbers are kept per image.
    struct row {
        const char *image;
        int close_writes, close_syncs;
    };
    for (const row &r : {row{"small-frag", 2, 2}, row{"small-frag-journaled", 2, 2}}) {
        FixtureImage image(r.image);
        ASSERT_TRUE(image.ok()) << image.error();
        std::string before;
        ASSERT_TRUE(read_file(image.path(), &before));
        // A copy of the default table with one entry replaced, so the other calls behave as usual.
        // The library is given its address, so it must stay alive until the hooks are taken out
        // again below.
        jt_fd_system_calls calls = *jt_fd_default_system_calls();
        calls.pwrite = counting_pwrite;
        jt_fd_set_system_calls(&calls);
        jt_fd_set_sync_calls(counting_fsync, counting_fdatasync);
        cache_ref fd = jt_fd_open(nullptr, image.path().c_str(), O_RDWR);
        ASSERT_NE(fd, nullptr);
        cache_ref cache = simple_cache_create(fd, 64); // the controller's stack
        // The cache goes on using the descriptor after this, so it has to hold a reference of its
        // own. Releasing it here leaves the cache as the one thing to release at the end.
        cache_release(fd);
        ASSERT_NE(cache, nullptr);
        struct step {
            const char *what;
            std::function<int()> call;
            int writes, syncs; // -1: counted, not judged
        };
        // Shared by the steps below, which capture it by reference: "open" sets it and "close"
        // ends it, so they work only in the order listed.
        HFSVolume *v = nullptr;
        const step steps[] = {
            {"open",
             [&] {
                 v = hfs_open(cache, 0, 0, before.size(), "r+");
                 return v ? 0 : -1;
             },
             -1, -1},
            {"flush, nothing changed", [&] { return hfs_fs_flush(v); }, 0, 0},
            {"again", [&] { return hfs_fs_flush(v); }, 0, 0},
            {"durable flush", [&] { return hfs_fs_sync(v); }, 0, 0},
            {"close", [&] { return hfs_fs_close(v); }, r.close_writes, r.close_syncs},
        };
        for (const step &s : steps) {
            // Read anew for each step, so what the open wrote is not charged to the flushes. The
            // open is skipped after its result is checked, as its marks do cost writes but their
            // number is not the point here.
            const int writes = g_writes, syncs = g_syncs;
            EXPECT_EQ(s.call(), 0) << r.image << ", " << s.what << ": " << last_message();
            if (s.writes < 0) continue;
            EXPECT_EQ(g_writes - writes, s.writes) << r.image << ", " << s.what;
            EXPECT_EQ(g_syncs - syncs, s.syncs) << r.image << ", " << s.what;
        }
        // The setters name no descriptor, so the hooks would also catch what is opened later. They
        // are removed before `calls` goes out of scope and before the image is read again for the
        // checks.
        jt_fd_set_sync_calls(nullptr, nullptr);
        jt_fd_set_system_calls(nullptr);
        cache_release(cache);
        // Closed clean, nothing but the two headers changed, and the check
        // finds the volume sound.
        std::string primary, alternate, after;
        headers(image.path(), &primary, &alternate);
        EXPECT_TRUE(header_of(primary).attributes & kHFSVolumeUnmountedMask) << r.image;
        EXPECT_EQ(primary, alternate) << r.image;
        ASSERT_TRUE(read_file(image.path(), &after));
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after.substr(0, 1024), before.substr(0, 1024)) << r.image;
        EXPECT_EQ(after.substr(1536, after.size() - 1024 - 1536),
                  before.substr(1536, before.size() - 1024 - 1536))
            << r.image;
        // A fresh descriptor and volume, so the check judges what is in the file and nothing held
        // by the cache that was just released.
        Volume check(image.path(), "r", O_RDONLY);
        ASSERT_NE(check.volume, nullptr) << r.image;
        EXPECT_EQ(hfs_check_volume(check.volume, 0, 0), 0) << r.image << ": " << last_message();
        EXPECT_EQ(check_allocation(check.volume), "") << r.image;
    }
}

// On a journaled volume the file data a transaction's records name is
// made durable by the journal's own sync, after its blocks and before its
// header names them, not by a sync of its own: a durable flush after a
// file is written costs three syncs (the data with the journal's blocks,
// the journal's header, the change in place), and the file reads its bytes
// after the close.
TEST(VolumeFlush, AJournaledFlushMakesTheDataDurableWithTheJournal) {
    FixtureImage image("small-frag-journaled");
    ASSERT_TRUE(image.ok()) << image.error();
    struct stat st {};
    ASSERT_EQ(stat(image.path().c_str(), &st), 0);
    cache_ref fd = jt_fd_open(nullptr, image.path().c_str(), O_RDWR);
    ASSERT_NE(fd, nullptr);
    cache_ref cache = simple_cache_create(fd, 64); // the controller's stack
    cache_release(fd);
    ASSERT_NE(cache, nullptr);
    HFSVolume *v = hfs_open(cache, 0, 0, uint64_t(st.st_size), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    uint32_t cnid = 0;
    // The file is created and filled before the sync hooks go in, so syncs made by these steps do
    // not enter the count.
    ASSERT_EQ(hfs_create_file(v, kHFSRootFolderID, "written", 0, 0, 0, &cnid), 0) << last_message();
    std::string data(40000, '\0');
    // i * 7 alone would repeat every 256 bytes, and blocks swapped or written twice would look
    // right. The second term shifts the pattern as it goes: byte 0 is 0, byte 256 is 1792 + 1,
    // which is stored as 1, and byte 4096 is stored as 16.
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 251);
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
    ASSERT_NE(f, nullptr) << last_message();
    EXPECT_EQ(hfs_write(f, HFSDataFork, 0, data.data(), data.size()), int64_t(data.size()));
    hfs_close(f);
    jt_fd_set_sync_calls(counting_fsync, counting_fdatasync);
    const int syncs = g_syncs;
    EXPECT_EQ(hfs_fs_sync(v), 0) << last_message();
    // The difference is taken before the hooks are removed and before the close, whose own syncs
    // must not be added to the three expected.
    const int flushed = g_syncs - syncs;
    jt_fd_set_sync_calls(nullptr, nullptr);
    EXPECT_EQ(flushed, 3);
    // Rules out that the three syncs came from writing in place without the journal.
    EXPECT_GT(hfs_testing::journal_transactions(v), 0u); // through the journal
    EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
    cache_release(cache);
    Volume check(image.path(), "r", O_RDONLY);
    ASSERT_NE(check.volume, nullptr);
    // Reads through a new volume, so the bytes have to come from the image file.
    EXPECT_EQ(read_data(check.volume, cnid), data);
    EXPECT_EQ(hfs_check_volume(check.volume, 0, 0), 0) << last_message();
    EXPECT_EQ(check_allocation(check.volume), "");
}

TEST_F(CraftedImage, CloseReportsAFailedFinalWrite) {
    // Writable volume on a device that refuses writes once the volume is
    // open: the header of the close reaches the chunk cache, but never the
    // disk. (The open itself must get its in-use mark to the disk.)
    std::string bytes = base_;
    // The device works directly on `bytes`, so the string is the disk: it can be compared at any
    // moment, and it has to outlive the device.
    cache_ref device = memory_device(&bytes);
    HFSVolume *v = hfs_open(device, 0, 0, bytes.size(), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    // Taken after the open, so it includes the in-use mark. The failed close must leave exactly
    // this, a volume still marked as in use.
    const std::string opened = bytes;
    fsu_testing::state_of(device).writes_left = 0;
    hfs_error_clear();
    EXPECT_EQ(hfs_fs_close(v), -1);
    bool flush_reported = false;
    // The failure may be followed by further entries as it passes up, so the list is searched
    // instead of reading only the last code.
    for (unsigned i = 0; const hfs_error *e = hfs_error_entry(i); i++)
        if (e->code == HFS_ERR_CACHE_FLUSH) flush_reported = true;
    EXPECT_TRUE(flush_reported) << last_message();
    hfs_error_clear();
    EXPECT_EQ(bytes, opened);
    cache_release(device);
}

TEST_F(CraftedImage, WritableOpenThatNeedsACheckRunsIt) {
    // The damage is one that only a check notices, so whether a damaged image opens tells whether
    // the check ran. It must run when the mode has 'v', or when a writable open finds the volume
    // not unmounted or marked inconsistent. The consistent rows show that the check lets a sound
    // volume through, and the last one that a plain read-only open does without it.
    struct Case {
        const char *why;
        uint32_t attributes;
        const char *mode;
        bool damaged; // a wrong free-block count
        bool opens;
    } cases[] = {
        {"clean", kHFSVolumeUnmountedMask, "r+", true, true},
        {"clean, check asked for", kHFSVolumeUnmountedMask, "r+v", true, false},
        {"clean, check asked for, consistent", kHFSVolumeUnmountedMask, "r+v", false, true},
        {"not unmounted", 0, "r+", true, false},
        {"not unmounted, consistent", 0, "r+", false, true},
        {"left inconsistent", kHFSVolumeUnmountedMask | kHFSBootVolumeInconsistentMask, "w", true,
         false},
        {"not unmounted, read-only", 0, "r", true, true},
    };
    for (const auto &c : cases) {
        std::string image = base_;
        // The attributes are assigned as a whole, so a row's bits replace those the fixture came
        // with. One free block too many is harmless to the plain open of the first row.
        edit_header(image, [&](HFSPlusVolumeHeader &h) {
            h.attributes = c.attributes;
            if (c.damaged) h.freeBlocks++;
        });
        ASSERT_TRUE(write_file(path_, image));
        hfs_error_clear();
        Volume v(path_, c.mode);
        EXPECT_EQ(v.volume != nullptr, c.opens) << c.why;
        if (!c.opens) {
            EXPECT_EQ(hfs_error_code(), HFS_ERR_INCONSISTENT) << c.why;
            std::string after;
            ASSERT_TRUE(read_file(path_, &after));
            // Compared as a bool, so a failure does not print two whole images. Equality means
            // that the check comes before the in-use mark is written.
            EXPECT_TRUE(after == image) << c.why << ": a refused open wrote";
        }
    }
}

TEST(VolumeOpen, JournaledVolumeWithAnotherSystemsTransactionsDoesNotOpen) {
    FixtureImage image("small-frag-journaled");
    ASSERT_TRUE(image.ok()) << image.error();
    std::string bytes;
    ASSERT_TRUE(read_file(image.path(), &bytes));
    {
        Volume w(image.path(), "r+");
        ASSERT_NE(w.volume, nullptr) << "an empty journal: " << last_message();
        // Start and end at the same offset mean that the journal holds no transaction to replay.
        EXPECT_EQ(hfs_testing::journal_header_of(w.volume).start,
                  hfs_testing::journal_header_of(w.volume).end);
        ASSERT_EQ(w.close(), 0);
    }
    // The open and close above have changed the file, so the string is read again before it is
    // edited. Writing back the older bytes would undo the clean close.
    ASSERT_TRUE(read_file(image.path(), &bytes));
    // The formatter leaves the journal to be initialised; write a real
    // header instead, first empty, then holding a transaction.
    JournalInfoBlock info = hfs_test::image_journal_info(bytes.data());
    info.flags = kJIJournalInFSMask; // in the file system, initialised
    hfs_test::put_image_journal_info(bytes.data(), info);
    // The volume begins at byte 0 of the image, so the journal's offset within the volume serves
    // as an index into the string.
    const uint64_t joffset = info.offset, jsize = info.size;
    auto *jh = reinterpret_cast<uint8_t *>(bytes.data() + joffset);
    // Writes the 44 bytes the checksum covers. The pointer is captured by reference, so the lambda
    // follows `jh` when it is set again further down.
    auto write_header = [&](uint64_t start, uint64_t end) {
        // Written in the host's order, as the journal's endian word says.
        uint32_t words32[] = {0x4a4e4c78, 0x12345678};
        std::memcpy(jh, words32, 8);
        std::memcpy(jh + 8, &start, 8);
        std::memcpy(jh + 16, &end, 8);
        std::memcpy(jh + 24, &jsize, 8);
        uint32_t blhdr = 4096, zero = 0, jhdr = 512;
        std::memcpy(jh + 32, &blhdr, 4);
        // The checksum lies inside the range it is computed over, so its field must be zero while
        // summing. On the second call it would otherwise still hold the first header's sum. The
        // result is stored only afterwards.
        std::memcpy(jh + 36, &zero, 4);
        std::memcpy(jh + 40, &jhdr, 4);
        uint32_t sum = hfs_journal_checksum(jh, 44);
        std::memcpy(jh + 36, &sum, 4);
    };
    // 512 is the first byte after the journal's own header of 512 bytes. With the end at the same
    // place the journal is empty, and the volume must open.
    write_header(512, 512);
    ASSERT_TRUE(write_file(image.path(), bytes));
    {
        Volume w(image.path(), "r+");
        ASSERT_NE(w.volume, nullptr) << "an empty journal: " << last_message();
        EXPECT_EQ(hfs_testing::journal_header_of(w.volume).size, jsize);
        ASSERT_EQ(w.close(), 0);
    }
    ASSERT_TRUE(read_file(image.path(), &bytes));
    // Reading the file into the string again may move its buffer, so the old pointer can no longer
    // be used.
    jh = reinterpret_cast<uint8_t *>(bytes.data() + joffset);
    // Now bytes 512 to 1024 count as a pending transaction. Nothing is put there, since the
    // refusal rests on who last mounted the volume and not on what the transaction holds.
    write_header(512, 1024);
    // Last mounted by a system that does not journal (this library's own
    // version replays).
    edit_header(bytes, [](HFSPlusVolumeHeader &h) { h.lastMountedVersion = 0x31302e30; });
    ASSERT_TRUE(write_file(image.path(), bytes));

    hfs_error_clear();
    {
        Volume w(image.path(), "r+");
        EXPECT_EQ(w.volume, nullptr);
        // Another system's journal: not replayed.
        EXPECT_EQ(hfs_error_code(), HFS_ERR_JOURNAL_UNKNOWN_MOUNTER);
    }
    std::string after;
    ASSERT_TRUE(read_file(image.path(), &after));
    EXPECT_EQ(after, bytes);
    // Nor is a read-only open served the volume without it: it fails
    // naming the journal, and writes nothing.
    hfs_error_clear();
    {
        // The descriptor is opened for writing although the mode is "r", so the comparison after
        // this would show a write if the open made one.
        Volume r(image.path(), "r");
        EXPECT_EQ(r.volume, nullptr);
        EXPECT_EQ(hfs_error_first_code(), HFS_ERR_JOURNAL_UNKNOWN_MOUNTER) << last_message();
    }
    ASSERT_TRUE(read_file(image.path(), &after));
    EXPECT_EQ(after, bytes);

    // A header whose checksum is wrong is refused.
    std::memset(jh + 36, 0xAB, 1);
    ASSERT_TRUE(write_file(image.path(), bytes));
    hfs_error_clear();
    Volume bad(image.path(), "r");
    EXPECT_EQ(bad.volume, nullptr);
    // The last mounter is still the other system and the journal still is not empty, yet the
    // checksum is what gets reported: a header that fails it is not trusted for its other fields.
    EXPECT_EQ(hfs_error_code(), HFS_ERR_JOURNAL_HEADER_CHECKSUM);
    hfs_error_clear();
}

// Gathers names for the folder enumerations below. The context must point to a set of strings, and
// returning 0 lets the enumeration go on to the next record.
int collect(const char *name, const hfs_catalog_record *, void *context) {
    static_cast<std::set<std::string> *>(context)->insert(name);
    return 0;
}

TEST(VolumeOpen, WrapperOpensItselfOrItsEmbeddedVolume) {
    FixtureImage image("small-frag-wrapped");
    ASSERT_TRUE(image.ok()) << image.error();
    {
        // Without '{' in the mode, the wrapper itself is opened as the legacy HFS volume it is.
        // Its extent records hold three extents, where those of HFS+ hold eight.
        Volume wrapper(image.path(), "r", O_RDONLY);
        ASSERT_NE(wrapper.volume, nullptr) << last_message();
        EXPECT_FALSE(hfs_is_hfs_plus(wrapper.volume));
        EXPECT_TRUE(hfs_is_wrapped(wrapper.volume));
        EXPECT_EQ(hfs_extents_per_record(wrapper.volume), 3u);
        std::set<std::string> names;
        EXPECT_EQ(
            hfs_catalog_enumerate_folder_content(wrapper.volume, kHFSRootFolderID, collect, &names),
            0);
        EXPECT_FALSE(names.empty());
        // Opened from the wrapper while that is still open, and closed before it as the block
        // ends. The partition begins at 0 in both, so it is the volume offset that tells where the
        // inner volume lies within the wrapper.
        HFSVolume *inner = hfs_open_embedded(wrapper.volume, "r");
        ASSERT_NE(inner, nullptr) << last_message();
        EXPECT_TRUE(hfs_is_hfs_plus(inner));
        EXPECT_EQ(hfs_partition_offset(inner), 0u);
        EXPECT_GT(hfs_volume_offset(inner), 0u);
        EXPECT_EQ(hfs_fs_close(inner), 0);
    }
    // With '{' the same file opens straight as the embedded volume. The names checked below are
    // those of its root folder, not the wrapper's.
    Volume embedded(image.path(), "r{", O_RDONLY);
    ASSERT_NE(embedded.volume, nullptr) << last_message();
    EXPECT_TRUE(hfs_is_hfs_plus(embedded.volume));
    std::set<std::string> names;
    EXPECT_EQ(
        hfs_catalog_enumerate_folder_content(embedded.volume, kHFSRootFolderID, collect, &names),
        0);
    EXPECT_TRUE(names.count("d0") && names.count("heavy"));
    // A plain HFS+ volume is not a wrapper.
    hfs_error_clear();
    EXPECT_EQ(hfs_open_embedded(embedded.volume, "r"), nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_NOT_WRAPPER);
    EXPECT_EQ(last_message(), "Not a wrapper volume");
    hfs_error_clear();
}

TEST(VolumeOpen, HfsxComparesNamesCaseSensitively) {
    FixtureImage image("hfsx-case");
    ASSERT_TRUE(image.ok()) << image.error();
    Volume v(image.path(), "r", O_RDONLY);
    ASSERT_NE(v.volume, nullptr) << last_message();
    std::set<uint32_t> cnids;
    // The three names differ only in case and live in the same folder. Besides opening, each must
    // report its own spelling and have its own CNID, or one file could be answering for another.
    for (const char *name : {"readme.txt", "Readme.txt", "README.TXT"}) {
        HFSFile *f = hfs_open_with_name(v.volume, kHFSRootFolderID, name, "r");
        ASSERT_NE(f, nullptr) << name;
        EXPECT_STREQ(hfs_file_name(f), name);
        cnids.insert(hfs_file_cnid(f));
        hfs_close(f);
    }
    EXPECT_EQ(cnids.size(), 3u);
    hfs_error_clear();
    // A fourth spelling that the folder does not hold. It must not be matched to one of the other
    // three.
    EXPECT_EQ(hfs_open_with_name(v.volume, kHFSRootFolderID, "README.txt", "r?"), nullptr);
    hfs_error_clear();
}

TEST(VolumeOpen, HfsPlusComparesNamesCaseInsensitively) {
    FixtureImage image("small-frag");
    ASSERT_TRUE(image.ok()) << image.error();
    Volume v(image.path(), "r", O_RDONLY);
    ASSERT_NE(v.volume, nullptr) << last_message();
    hfs_catalog_record a, b;
    ASSERT_EQ(hfs_catalog_get_record(v.volume, kHFSRootFolderID, "docs", &a, false), 0);
    ASSERT_EQ(hfs_catalog_get_record(v.volume, kHFSRootFolderID, "DOCS", &b, false), 0);
    // Two spellings, one folder: the lookup ignores case, so both records carry the same ID.
    EXPECT_EQ(a.folder.folderID, b.folder.folderID);
    HFSFile *f = hfs_open_with_name(v.volume, a.folder.folderID, "README.TXT", "r");
    ASSERT_NE(f, nullptr);
    // The handle reports the name as the catalog stores it, not as the caller spelled it.
    EXPECT_STREQ(hfs_file_name(f), "readme.txt");
    // Opening the same CNID again shares the handle.
    HFSFile *g = hfs_open_with_cnid(v.volume, hfs_file_cnid(f), "r");
    EXPECT_EQ(f, g);
    // One reference for each of the two opens, so each needs its own hfs_close(). The handle is
    // still in use after the first.
    EXPECT_EQ(cache_retain_count(hfs_file_cache(f)), 2);
    hfs_close(g);
    hfs_close(f);
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

TEST_F(CraftedImage, RollbackUndoesWritesAndTheVolumeInfo) {
    ASSERT_TRUE(write_file(path_, base_));
    std::string original;
    {
        Volume v(path_, "r+");
        ASSERT_NE(v.volume, nullptr) << last_message();
        HFSVolume *vol = v.volume;
        HFSFile *f = hfs_open_with_name(vol, kHFSRootFolderID, "passwords.txt", "r+");
        ASSERT_NE(f, nullptr) << last_message();
        original.assign(hfs_file_fork(f, HFSDataFork)->logicalSize, '\0');
        ASSERT_EQ(hfs_read(f, HFSDataFork, 0, original.data(), original.size()),
                  int64_t(original.size()));
        // Copies, not pointers: the structures they come from are changed in place below, and a
        // pointer would compare the new values with themselves.
        const hfs_volume_info before = *hfs_get_volume_info(vol);
        const HFSPlusForkData catalog =
            *hfs_file_fork(hfs_system_file(vol, HFS_SYS_CATALOG), HFSDataFork);

        hfs_begin_transaction(vol);
        EXPECT_TRUE(hfs_in_transaction(vol));
        ASSERT_EQ(hfs_write(f, HFSDataFork, 0, "XXXX", 4), 4);
        // These fields are changed directly in memory, with no blocks allocated and no records
        // made to match. Nothing but values saved when the transaction began can bring them back.
        hfs_testing::mutable_info(vol).freeBlocks -= 5;
        hfs_testing::mutable_info(vol).nextCatalogID += 3;
        hfs_file_fork(hfs_system_file(vol, HFS_SYS_CATALOG), HFSDataFork)->totalBlocks += 7;
        char now[4];
        ASSERT_EQ(hfs_read(f, HFSDataFork, 0, now, 4), 4);
        EXPECT_EQ(std::string(now, 4), "XXXX");
        hfs_rollback_transaction(vol);
        EXPECT_FALSE(hfs_in_transaction(vol));
        EXPECT_EQ(hfs_free_blocks(vol), before.freeBlocks);
        EXPECT_EQ(hfs_get_volume_info(vol)->nextCatalogID, before.nextCatalogID);
        EXPECT_EQ(hfs_file_fork(hfs_system_file(vol, HFS_SYS_CATALOG), HFSDataFork)->totalBlocks,
                  catalog.totalBlocks);
        // The file is read through the same handle that wrote "XXXX", so data kept from the
        // abandoned transaction would show up here.
        std::string back(original.size(), '\0');
        ASSERT_EQ(hfs_read(f, HFSDataFork, 0, back.data(), back.size()), int64_t(back.size()));
        EXPECT_EQ(back, original);
        // The catalog tree reads its nodes again and still finds everything.
        hfs_catalog_record r;
        EXPECT_EQ(hfs_catalog_get_record(vol, kHFSRootFolderID, "a_directory", &r, false), 0);

        // The same handle and volume are used again, which shows that a rollback ends the
        // transaction without spoiling either, and that a commit after it does reach the file.
        hfs_begin_transaction(vol);
        ASSERT_EQ(hfs_write(f, HFSDataFork, 0, "YYYY", 4), 4);
        ASSERT_EQ(hfs_commit_transaction(vol), 0);
        hfs_close(f);
        ASSERT_EQ(v.close(), 0) << last_message();
    }
    Volume r(path_, "r", O_RDONLY);
    ASSERT_NE(r.volume, nullptr);
    HFSFile *f = hfs_open_with_name(r.volume, kHFSRootFolderID, "passwords.txt", "r");
    ASSERT_NE(f, nullptr);
    std::string after(original.size(), '\0');
    ASSERT_EQ(hfs_read(f, HFSDataFork, 0, after.data(), after.size()), int64_t(after.size()));
    // Four bytes were overwritten at offset 0 and the length stayed the same, so the rest must be
    // the original text with no trace of "XXXX".
    EXPECT_EQ(after, "YYYY" + original.substr(4));
    hfs_close(f);
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

TEST_F(CraftedImage, MetadataFlushRewritesTheCatalogRecordInPlace) {
    ASSERT_TRUE(write_file(path_, base_));
    uint32_t cnid = 0;
    HFSPlusForkData data{};
    {
        Volume v(path_, "r+");
        ASSERT_NE(v.volume, nullptr) << last_message();
        HFSFile *f = hfs_open_with_name(v.volume, kHFSRootFolderID, "passwords.txt", "r+");
        ASSERT_NE(f, nullptr) << last_message();
        cnid = hfs_file_cnid(f);
        // Kept to show that rewriting the record for a new owner leaves the file's size and
        // extents as they were.
        data = *hfs_file_fork(f, HFSDataFork);
        hfs_testing::set_file_owner(f, 501, 20);
        // Octal: 0100000 marks a regular file and 0600 lets the owner read and write. The type
        // bits are part of the stored mode, so they have to be given as well.
        hfs_testing::set_file_mode(f, 0100600);
        hfs_close(f);
        ASSERT_EQ(v.close(), 0) << last_message();
    }
    {
        Volume r(path_, "r", O_RDONLY);
        ASSERT_NE(r.volume, nullptr);
        uint8_t raw[HFS_CATALOG_RECORD_MAX];
        // The lookup fills `raw` with the record and returns an iterator, which the caller has to
        // release. The bytes are in on-disk order and must be converted before fields are
        // compared.
        bt_iterator *it = hfs_catalog_lookup_cnid(r.volume, cnid, raw, false);
        ASSERT_NE(it, nullptr);
        bti_release(it);
        hfs_catalog_record rec;
        ASSERT_TRUE(hfs_catalog_record_to_host(raw, kHFSPlusFileRecordSize, &rec));
        EXPECT_EQ(rec.file.permissions.ownerID, 501u);
        EXPECT_EQ(rec.file.permissions.groupID, 20u);
        EXPECT_EQ(rec.file.permissions.fileMode, 0100600);
        EXPECT_EQ(std::memcmp(&rec.file.dataFork, &data, sizeof data), 0);
    }
    // An independent reader sees the new owner too.
    if (!find_tool("istat").empty()) {
        ToolResult t = run_tool({"istat", path_, std::to_string(cnid)});
        EXPECT_NE(t.out.find("uid / gid: 501 / 20"), std::string::npos) << t.out << t.err;
    }
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

TEST_F(CraftedImage, HeaderAtTwoLargeSectorsIsFoundAndWrittenThere) {
    std::string image = base_;
    const size_t size = image.size();
    // The header where a 4096-byte-sector device keeps it, which is where
    // this image's extents file begins: move that file to free blocks first.
    const uint32_t bs = block_size();
    // Two sectors of 4096 bytes put the header at byte 8192, the start of block 2 in this image.
    // Block 900 begins at byte 3686400, well before the end at 4153344.
    const size_t extents = fork_start(&HFSPlusVolumeHeader::extentsFile), moved = size_t(900) * bs;
    const size_t extents_bytes =
        size_t(hfs_test::image_volume_header(base_.data()).extentsFile.totalBlocks) * bs;
    // Guards the choice of block 900: if the fixture ever came to use these blocks, the copy would
    // overwrite its data, so the test stops here instead.
    ASSERT_EQ(image.substr(moved, extents_bytes), std::string(extents_bytes, '\0'));
    image.replace(moved, extents_bytes, base_.substr(extents, extents_bytes));
    HFSPlusVolumeHeader moved_header = hfs_test::image_volume_header(base_.data());
    moved_header.extentsFile.extents[0].startBlock = 900;
    std::string header(kHFSPlusVolumeHeaderSize, '\0');
    // Encoded once and stored at both new places, so primary and alternate start out identical.
    // Besides its position, the header differs from the old one in where the extents file begins.
    hfs_encode_plus_volume_header(&moved_header, reinterpret_cast<uint8_t *>(header.data()));
    image.replace(8192, 512, header);
    image.replace(1024, 512, std::string(512, '\0'));
    image.replace(size - 8192, 512, header);
    {
        // The same bytes on a device with 512-byte sectors: the header is looked for at 1024,
        // where there are now zeros, and the open fails. The old alternate near the end is still
        // there but is not used in its place.
        cache_ref device = memory_device(&image, 512);
        hfs_error_clear();
        EXPECT_EQ(hfs_open(device, 0, 0, size, "r"), nullptr);
        EXPECT_EQ(hfs_error_code(), HFS_ERR_UNRECOGNISED_VOLUME_HEADER);
        cache_release(device);
    }
    cache_ref device = memory_device(&image, 4096);
    // Opened for writing so that the close has to store both headers, which shows where it puts
    // them.
    HFSVolume *v = hfs_open(device, 0, 0, size, "r+");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_sector_size(v), 4096u);
    // The header begins after 8192 bytes, which is two units of 4096, the size of both a sector
    // and a block here.
    EXPECT_EQ(hfs_boot_blocks(v), 2u);
    hfs_catalog_record r;
    EXPECT_EQ(hfs_catalog_get_record(v, kHFSRootFolderID, "a_directory", &r, false), 0);
    EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
    cache_release(device);
    const std::string primary = image.substr(8192, 512), alternate = image.substr(size - 8192, 512);
    EXPECT_EQ(primary, alternate);
    EXPECT_TRUE(header_of(primary).attributes & kHFSVolumeUnmountedMask);
    // The places a device with 512-byte sectors would use must be left alone: zeros stay at 1024,
    // and the old alternate keeps its bytes.
    EXPECT_EQ(image.substr(1024, 512), std::string(512, '\0'));
    EXPECT_EQ(image.substr(size - 1024, 512), base_.substr(size - 1024, 512));
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

TEST_F(CraftedImage, ReadsPastTheAllocatedBlocksFailInsteadOfWrapping) {
    ASSERT_TRUE(write_file(path_, base_));
    Volume v(path_, "r", O_RDONLY);
    ASSERT_NE(v.volume, nullptr);
    HFSFile *f = hfs_open_with_name(v.volume, kHFSRootFolderID, "passwords.txt", "r");
    ASSERT_NE(f, nullptr);
    // A logical size far beyond the blocks, as a damaged record may claim.
    const HFSPlusForkData saved = *hfs_file_fork(f, HFSDataFork);
    // Larger than both offsets tried below, 2^32 * 4096 = 2^44 and 5 * 4096 = 20480, so the end of
    // the file does not stop the reads and the search for the block's extent has to. The change is
    // made to the open handle's copy of the fork.
    hfs_file_fork(f, HFSDataFork)->logicalSize = uint64_t(1) << 50;
    char buffer[16];
    hfs_error_clear();
    // Block 2^32 + 0 would wrap onto block 0 of the file.
    EXPECT_EQ(hfs_read(f, HFSDataFork, int64_t(uint64_t(1) << 32) * hfs_block_size(v.volume),
                       buffer, sizeof buffer),
              -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_READ_EXTENT);
    EXPECT_EQ(hfs_read(f, HFSDataFork, int64_t(hfs_block_size(v.volume)) * 5, buffer, 4), -1);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_READ_EXTENT);
    // A read within the blocks the file does have must still work, even with the false size.
    EXPECT_EQ(hfs_read(f, HFSDataFork, 0, buffer, 4), 4);
    *hfs_file_fork(f, HFSDataFork) = saved;
    // The true fork is put back first, so the handle is not closed with the made-up size.
    hfs_close(f);
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test

namespace hfs_test {
namespace {

TEST(VolumeOpen, WrapperThatEmbedsItselfFailsInsteadOfRecursing) {
    FixtureImage image("small-frag-wrapped");
    ASSERT_TRUE(image.ok()) << image.error();
    std::string bytes;
    ASSERT_TRUE(read_file(image.path(), &bytes));
    auto *mdb_bytes = reinterpret_cast<uint8_t *>(bytes.data() + kHFSVolumeHeaderOffset);
    HFSMasterDirectoryBlock mdb;
    hfs_decode_mdb(mdb_bytes, &mdb);
    const uint32_t bs = mdb.drAlBlkSiz;
    // drAlBlSt counts sectors of 512 bytes, so this is the byte where the wrapper's allocation
    // blocks begin. It must be a whole number of blocks, or the trees could not be given new block
    // numbers below.
    const uint32_t shift = mdb.drAlBlSt * 512u;
    ASSERT_EQ(shift % bs, 0u);
    // Count allocation blocks from the volume's first byte, keep the trees
    // where they are, and let the embedded extent start at block 0: the
    // wrapper itself.
    mdb.drAlBlSt = 0;
    // With the blocks counted from byte 0, a tree keeps its place if its start grows by the blocks
    // the shift covers. For example, with 4096-byte blocks and a shift of 8192, a start of 3
    // becomes 5: 8192 + 3 * 4096 = 5 * 4096.
    for (HFSExtentDescriptor *first : {&mdb.drXTExtRec[0], &mdb.drCTExtRec[0]})
        first->startBlock = uint16_t(first->startBlock + shift / bs);
    mdb.drEmbedExtent.startBlock = 0;
    // Long enough to hold the wrapper's own blocks again.
    mdb.drEmbedExtent.blockCount = uint16_t(mdb.drNmAlBlks + 1);
    hfs_encode_mdb(&mdb, mdb_bytes);
    ASSERT_TRUE(write_file(image.path(), bytes));
    {
        // Opened without '{', the changed wrapper still works, so the failure below comes from
        // following the embedded extent and not from a broken header.
        Volume wrapper(image.path(), "r", O_RDONLY);
        ASSERT_NE(wrapper.volume, nullptr) << last_message();
        EXPECT_TRUE(hfs_is_wrapped(wrapper.volume));
    }
    hfs_error_clear();
    // The embedded extent leads back to byte 0, where the wrapper's own signature 4244 is found.
    // Only HFS+ is accepted as an embedded volume, so the open stops there and does not follow the
    // same extent again.
    Volume v(image.path(), "r{", O_RDONLY);
    EXPECT_EQ(v.volume, nullptr);
    EXPECT_EQ(hfs_error_code(), HFS_ERR_UNRECOGNISED_VOLUME_HEADER);
    EXPECT_EQ(last_message(), "Unrecognised volume header (drSigWord 4244)");
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test
