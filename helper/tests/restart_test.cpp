// The restart preparation through the request loop, under a test root, on
// HFS+ images built for each case: the hidden folder byte by byte, the
// scratch file inside the volume (checked by our check and by the
// independent readers), the statuses of a full volume, fragmented free
// space, a word that names no disk, and the aborts.
#include "ServerHarness.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "restart.h"
#include "system_tools.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_paths.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <plist/plist.h>
#include <set>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The shift is done in int, but the constant is 64 bits wide, so a product such as 128 * kMiB is
// worked out in 64 bits.
constexpr uint64_t kMiB = 1 << 20;

// A file that cannot be opened gives an empty string, just as an empty file does. An expected
// empty file, such as load-kext, therefore needs an lstat to prove that it is there at all.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A volume opened on an image file as the helper opens it.
struct ImageVolume {
    cache_ref cache = nullptr;
    HFSVolume *v = nullptr;
    // A plus sign in the mode makes the descriptor writable too, so that it agrees with the mode
    // hfs_open gets. A constructor cannot return a failure, so callers must test v before they use
    // the volume.
    ImageVolume(const std::string &path, const char *mode) {
        const int fd = open(path.c_str(), (strchr(mode, '+') ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        cache_ref d = jt_fd_create_with_fd(fd);
        cache = simple_cache_create(d, 256);
        // The length has to be read while this function still holds its reference to the
        // descriptor cache, which it gives up on the next line.
        const uint64_t length = cache_size(d);
        cache_release(d);
        v = hfs_open(cache, 0, 0, length, mode);
    }
    ~ImageVolume() { close(); }
    // The volume reads and writes through the cache, so it is closed first and the cache released
    // after it. Both pointers are cleared, which lets a test close early, before another reader
    // opens the image, and still leave the destructor nothing to do.
    void close() {
        if (v) {
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        v = nullptr;
        if (cache) cache_release(cache);
        cache = nullptr;
    }
};

// The boot script as the started system must find it, line for line.
const char kScript[] = R"RC(#!/bin/bash -x
export DYLD_NO_FIX_PREBINDING=1
HOME=~
TMP_DIR="/.veltrane/"
KORVANE="/.veltrane/Korvane.app"
echo "Mounting read/write"
/sbin/mount -u -o rw /
echo "Locating snapshot device"
DEV=`"/.veltrane/snap-device" /` || { /bin/rm -rf /.veltrane/load-kext; /bin/sleep 30; /sbin/reboot -q; /bin/sleep 15; exit; }
echo "Found snapshot at $DEV"
echo "Clearing system logs"
/bin/rm -f /private/var/log/system.log
/bin/rm -f /private/var/log/kernel.log
echo "Mounting read/write device"
MOUNT_PT="$TMP_DIR/mnt"
{ /sbin/mount -t hfs "$DEV" "$MOUNT_PT" && /sbin/umount "$MOUNT_PT"; } || { /bin/sleep 15; /sbin/reboot; /bin/sleep 30; exit; }
/usr/bin/plutil -remove "PostBootPaths.Kernelcache v1\.3" /usr/standalone/bootcaches.plist
# Set up our power profile to disable hibernation
/bin/cp "$KORVANE/Contents/Resources/RestartPowerProfile.plist" /Library/Preferences/SystemConfiguration/com.apple.PowerManagement.plist
echo "Copying preferences"
/bin/mv "$TMP_DIR/Preferences/com.apple.HIToolbox.plist" /Library/Preferences
/bin/mv "$HOME/Library/Preferences" "$TMP_DIR/MovedPrefs"
/bin/mv "$TMP_DIR/Preferences" "$HOME/Library/Preferences"
echo "Removing unneeded launch daemons/agents"
/bin/rm -rf /Library/LaunchDaemons /Library/LaunchAgents
cat > /var/db/.KorvaneOnReboot <<EOF
device = $DEV
mountpoint = $MOUNT_PT
apppath = $KORVANE/bin/Korvane
EOF
exit
)RC";

// Gives each case a private system root and application folder below the harness's temporary
// folder, and points the helper's process-wide overrides at them. The overrides outlive a test
// object, so TearDown has to clear them again.
class Restart : public ServerTest {
  protected:
    void SetUp() override {
        // The skip returns before the base class is set up. TearDown still runs for a skipped
        // test, so it repeats this check and leaves the base class alone as well.
        if (geteuid() != 0) GTEST_SKIP() << "the preparation runs as root";
        ServerTest::SetUp();
        root = folder.path + "/root";
        app = folder.path + "/apps/Korvane";
        for (const std::string &f : {root + "/run", root + "/etc", app + "/bin",
                                     app + "/share/korvane", root + "/root/.config/Veltrane"})
            fs::create_directories(f);
        std::ofstream(app + "/bin/Korvane Helper") << "helper";
        // The tools are supplied compressed, as the preparation expects to unpack them itself. One
        // case deletes an archive to cause a failure, and another replaces gunzip to hold the
        // unpacking up.
        for (const char *tool : {"snap-device", "launchx"})
            fs::copy_file(std::string(KORVANE_APP_DIR "/share/korvane/") + tool + ".gz",
                          app + "/share/korvane/" + tool + ".gz");
        // One key in the General group and one in a named group, because they are converted
        // differently: the first keeps its bare name in the property list, the second becomes
        // Window/frame.
        std::ofstream(root + "/root/.config/Veltrane/Korvane.conf")
            << "[General]\nQVAlgorithm=Quick\n[Window]\nframe=1 2 3 4\n";
        // Stands in the root from the start so that the abort cases can show its removal together
        // with that of load-kext.
        std::ofstream(root + "/etc/rc.cdrom") << "cd";
        set_restart_root(root);
        set_app_folder_override(app);
    }
    void TearDown() override {
        if (geteuid() != 0) return;
        set_restart_root("");
        set_app_folder_override("");
        system_tool_override("gunzip", "");
        ServerTest::TearDown();
    }

    // A journaled volume of `size` bytes with a few files.
    std::string image(uint64_t size, const char *name = "disk.img") {
        hfs_test::BuilderOptions options;
        options.size = size;
        options.journal_size = 1 * kMiB;
        hfs_test::ImageBuilder builder(options);
        const uint32_t docs = builder.add_folder(builder.kRoot, "Documents");
        builder.add_file(docs, "a.txt", hfs_test::pattern(10000, 1), {1, 1, 1});
        builder.add_file(builder.kRoot, "b.bin", hfs_test::pattern(70000, 2));
        const std::string path = folder.path + "/" + name;
        std::string error;
        EXPECT_TRUE(builder.write(path, &error)) << error;
        return path;
    }

    // Returns the reply line only. When that line ends in a byte count, the data and its closing
    // newline are still unread, and the caller must fetch them with bytes() before it reads
    // another reply.
    std::string prepare(unsigned id, const std::string &word) {
        send(std::to_string(id) + " prepare_for_restart " + word + "\n");
        return line();
    }

    // Our check, the allocation against every extent, and the readers.
    void expectConsistent(const std::string &path, const std::set<uint32_t> &sample) {
        // Opens the image afresh with a cache of its own, so it sees what has reached the file.
        // Callers close their own ImageVolume first. The two helpers compared with an empty string
        // return a description of the first problem they meet.
        ImageVolume check(path, "r");
        ASSERT_TRUE(check.v) << hfs_test::last_message();
        EXPECT_EQ(hfs_check_volume(check.v, 0, 0), 0) << hfs_test::last_message();
        EXPECT_EQ(hfs_test::check_allocation(check.v), "");
        EXPECT_EQ(hfs_test::check_with_tools(path, check.v, &sample), "");
    }

    // With an empty name the path ends in a slash and means the hidden folder itself.
    std::string hidden(const std::string &name) { return root + "/.veltrane/" + name; }

    // The folder the helper treats as the system's root, and the application folder it copies
    // from. The second lies outside the first, which is what makes the preparation copy the
    // application.
    std::string root, app;
};

TEST_F(Restart, PreparesTheHiddenFolderAndAContiguousScratchAtTheEndLessTwiceItsSize) {
    const std::string path = image(128 * kMiB);
    // A previous preparation's leftovers go.
    fs::create_directories(hidden("old"));
    // Nothing below makes sense without a finished preparation, so a different reply ends the test
    // here.
    ASSERT_EQ(prepare(1, path), "1 REPLY 0");

    // The size by hand: system files, journal, the room for files (8 MiB at
    // least), whole MiB, 40 MiB more.
    ImageVolume v(path, "r");
    ASSERT_TRUE(v.v);
    uint64_t system = 0;
    for (unsigned i : {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES})
        system += hfs_file_fork(hfs_system_file(v.v, i), HFSDataFork)->totalBlocks * 4096ull;
    // The sum is rounded up to whole MiB before the 40 MiB are added. If the system files took 300
    // KiB, then 300 KiB + 1 MiB + 8 MiB would round up to 10 MiB, and the scratch file would have
    // 50 MiB.
    const uint64_t expected = (system + 1 * kMiB + 8 * kMiB + kMiB - 1) / kMiB * kMiB + 40 * kMiB;
    EXPECT_EQ(scratch_size(v.v), expected);
    HFSFile *scratch = hfs_open_with_path(v.v, "/.veltrane/scratch", "r");
    ASSERT_TRUE(scratch) << hfs_test::last_message();
    // The catalog number and the extents are copied out before the file and volume are closed,
    // because the outside reader is asked about them afterwards.
    const uint32_t cnid = hfs_file_cnid(scratch);
    EXPECT_EQ(hfs_file_fork(scratch, HFSDataFork)->logicalSize, expected);
    const auto extents = hfs_test::extents_of(scratch, HFSDataFork);
    hfs_close(scratch);
    // An assertion, not an expectation, since the next lines index the first extent.
    ASSERT_EQ(extents.size(), 1u);
    // The file starts twice its size before the end of the volume, which leaves as much room
    // behind it as it fills. With 50 MiB on the 128 MiB volume it would start at 28 MiB, block
    // 7168, and run for 12800 blocks.
    EXPECT_EQ(extents[0].startBlock, (128 * kMiB - 2 * expected) / 4096);
    EXPECT_EQ(extents[0].blockCount, expected / 4096);
    // Closed before other programs read the same image.
    v.close();
    // Its blocks as sleuthkit lists them.
    std::vector<uint32_t> blocks(expected / 4096);
    // One extent means consecutive block numbers, so the expected list simply counts up from the
    // start block.
    std::iota(blocks.begin(), blocks.end(), extents[0].startBlock);
    EXPECT_EQ(hfs_test::sleuthkit_data_blocks(path, cnid), blocks);
    expectConsistent(path, {});

    struct stat st;
    ASSERT_EQ(lstat(hidden("").c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits too, so none of these may be set either. Root
    // can still look inside a folder of mode 0, which the checks below depend on.
    EXPECT_EQ(st.st_mode & 07777, 0u);
    ASSERT_EQ(lstat(hidden("mnt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_FALSE(fs::exists(hidden("old")));
    for (const char *tool : {"snap-device", "launchx"}) {
        ASSERT_EQ(lstat(hidden(tool).c_str(), &st), 0) << tool;
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(slurp(hidden(tool)),
                  slurp(std::string(KORVANE_SOURCE_DIR "/share/korvane/") + tool));
        EXPECT_FALSE(fs::exists(hidden(std::string(tool) + ".gz")));
    }
    // The application lies elsewhere: copied, the link names the copy as
    // the started system sees it.
    EXPECT_EQ(fs::read_symlink(hidden("Korvane.app")).string(), "/.veltrane/Korvane");
    EXPECT_EQ(slurp(hidden("Korvane/bin/Korvane Helper")), "helper");
    // Compared byte for byte, so a change to the script, even in its spacing, has to be made in
    // kScript too.
    EXPECT_EQ(slurp(hidden("rc")), kScript);
    ASSERT_EQ(lstat(hidden("rc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The script deletes this marker when it finds no snapshot device, and an abort deletes it as
    // well.
    ASSERT_EQ(lstat(hidden("load-kext").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(slurp(root + "/run/korvane/com.veltrane-systems.driver.Snapshot.load"), "false\n");

    // The user's settings as a binary property list per domain.
    const std::string prefs = slurp(hidden("Preferences/com.veltrane-systems.Korvane.plist"));
    plist_t dict = nullptr;
    plist_from_bin(prefs.data(), uint32_t(prefs.size()), &dict);
    // A list that cannot be parsed leaves the null from above, and the lookups need a real
    // dictionary.
    ASSERT_TRUE(dict);
    char *value = nullptr;
    plist_get_string_val(plist_dict_get_item(dict, "QVAlgorithm"), &value);
    EXPECT_STREQ(value, "Quick");
    // The getter hands out its own copy of the string, which the caller frees; the nodes belong to
    // the dictionary and go with plist_free.
    free(value);
    EXPECT_TRUE(plist_dict_get_item(dict, "Window/frame"));
    plist_free(dict);
    for (const char *domain : {"com.apple.HIToolbox", ".GlobalPreferences"})
        EXPECT_TRUE(fs::exists(hidden(std::string("Preferences/") + domain + ".plist")));

    // A second preparation replaces the scratch file with a new one.
    ASSERT_EQ(prepare(2, path), "2 REPLY 0");
    expectConsistent(path, {});

    // Cancel: the markers go, the rest stays; no reply of its own.
    send("3 abort_restart\n");
    EXPECT_EQ(line(), "3 REPLY 10001");
    EXPECT_FALSE(fs::exists(hidden("load-kext")));
    EXPECT_FALSE(fs::exists(root + "/etc/rc.cdrom"));
    EXPECT_TRUE(fs::exists(hidden("rc")));
}

// Changes the file count in the volume header, without making files, and watches the scratch size
// follow it.
TEST_F(Restart, SizesTheRoomForFilesByTheirCount) {
    const std::string path = image(64 * kMiB);
    // 100 bytes a file plus 6 400 000 passes 8 MiB above 19 886 files.
    struct Case {
        uint32_t files;
        // With 19886 files the formula gives 1988600 + 6400000 = 8388600, eight bytes below 8 MiB,
        // so the minimum still holds. With 30000 it gives 3000000 + 6400000 = 9400000, which
        // counts in full.
        uint64_t room;
    } cases[] = {{0, 8 * kMiB}, {19886, 8 * kMiB}, {30000, 9400000}};
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files);
        // HFS+ stores its numbers with the high byte first: 30000 is 0x7530 and is written as 00
        // 00 75 30.
        const uint8_t count[4] = {uint8_t(c.files >> 24), uint8_t(c.files >> 16),
                                  uint8_t(c.files >> 8), uint8_t(c.files)};
        // The HFS+ volume header begins at byte 1024 and its file count lies 32 bytes in. The
        // write comes before the volume is opened, since the size is worked out from the header as
        // read then.
        ASSERT_EQ(pwrite(fd, count, 4, 1024 + 32), 4);
        ImageVolume v(path, "r");
        ASSERT_TRUE(v.v);
        uint64_t system = 0;
        for (unsigned i :
             {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES})
            system += hfs_file_fork(hfs_system_file(v.v, i), HFSDataFork)->totalBlocks * 4096ull;
        EXPECT_EQ(scratch_size(v.v), (system + kMiB + c.room + kMiB - 1) / kMiB * kMiB + 40 * kMiB);
    }
}

TEST_F(Restart, AFullVolumeNamesTheMiBItNeedsAndKeepsNoScratch) {
    // Too small whatever its system files take: the journal, the least room for files and the
    // fixed 40 MiB already come to 49 MiB.
    const std::string path = image(40 * kMiB);
    const std::string reply = prepare(1, path);
    ImageVolume v(path, "r");
    ASSERT_TRUE(v.v);
    const uint64_t mib = scratch_size(v.v) / kMiB;
    // A catalog number of 0 means that the path does not exist.
    EXPECT_EQ(hfs_cnid_for_path(v.v, "/.veltrane/scratch"), 0u);
    v.close();
    const std::string data = "<plist><dict><key>scratchSpaceRequired</key><integer>" +
                             std::to_string(mib) +
                             "</integer><key>errno</key><integer>28</integer></dict></plist>";
    // The count in the reply covers the property list without the newline that follows it, hence
    // the one byte more in the read below.
    EXPECT_EQ(reply, "1 REPLY 28 " + std::to_string(data.size()));
    EXPECT_EQ(bytes(data.size() + 1), data + "\n");
    EXPECT_FALSE(fs::exists(hidden("rc")));
    expectConsistent(path, {});
}

TEST_F(Restart, FreeSpaceInMoreThanAHundredRunsIsRefused) {
    const std::string path = image(128 * kMiB);
    {
        // A filler file takes every free block but 101 holes, each a
        // hundred-and-first of what the scratch file needs.
        ImageVolume v(path, "r+");
        ASSERT_TRUE(v.v);
        const uint32_t needed = uint32_t(scratch_size(v.v) / 4096);
        // Rounded up, so that 101 holes are enough and 100 are not. For 12800 needed blocks the
        // hole is 12900 / 101 = 127: 101 holes give 12827 blocks, 100 give 12700.
        const uint32_t hole = (needed + 100) / 101;
        ASSERT_LT(100 * hole, needed);
        uint32_t cnid = 0;
        ASSERT_EQ(hfs_create_file(v.v, kHFSRootFolderID, "filler", 0, 0, 0, &cnid), 0);
        HFSFile *filler = hfs_open_with_cnid(v.v, cnid, "+t");
        ASSERT_TRUE(filler);
        uint32_t seen = 0, taken = 0;
        HFSPlusExtentDescriptor run{0, 0};
        // Gives the collected run to the filler: first marked in the allocation file, then added
        // as an extent, so that bitmap and extents agree. An empty run does nothing, so it may be
        // called at every boundary.
        const auto flush = [&] {
            if (run.blockCount) {
                ASSERT_EQ(hfs_mark_allocated(v.v, &run), 0);
                ASSERT_EQ(hfs_add_extent(filler, HFSDataFork, &run, false), 0);
                taken += run.blockCount;
            }
            run.blockCount = 0;
        };
        std::string bitmap((hfs_total_blocks(v.v) + 7) / 8, '\0');
        // The bitmap is copied once, before the loop marks anything, so the filler's own
        // allocations do not change what the loop takes for free.
        ASSERT_EQ(hfs_read(hfs_system_file(v.v, HFS_SYS_ALLOCATION), HFSDataFork, 0, bitmap.data(),
                           bitmap.size()),
                  int64_t(bitmap.size()));
        for (uint32_t b = 0; b < hfs_total_blocks(v.v); ++b) {
            // One bit a block, the highest bit first: block 10 is in byte 1 under the mask 0x20. A
            // block already in use ends the current run, as an extent must be contiguous.
            if (uint8_t(bitmap[b / 8]) & (0x80 >> (b % 8))) {
                flush();
                continue;
            }
            // Counts free blocks in groups of hole + 1, where the last of each group goes to the
            // filler and parts two holes. With holes of 127, free blocks 0 to 126 stay free and
            // 127 is taken. After 101 groups everything is taken.
            const bool keep = seen < 101 * (hole + 1) && seen % (hole + 1) != hole;
            ++seen;
            if (keep) {
                flush();
                continue;
            }
            if (!run.blockCount) run.startBlock = b;
            ++run.blockCount;
        }
        // A run that reaches the end of the volume has no later block to end it.
        flush();
        // The logical size must match the blocks added, or the consistency check at the end would
        // have a damaged filler to report.
        ASSERT_EQ(hfs_set_fork_size(filler, HFSDataFork, uint64_t(taken) * 4096, false, false), 0);
        hfs_close(filler);
        // Confirms the set-up before the volume is handed over: the free blocks are exactly the
        // holes, and adding the filler has not changed the size the scratch file needs.
        ASSERT_EQ(hfs_free_blocks(v.v), 101 * hole);
        ASSERT_EQ(scratch_size(v.v) / 4096, needed);
    }
    // The free space is large enough in total, so this is a status other than the 28 of a full
    // volume.
    EXPECT_EQ(prepare(1, path), "1 REPLY 59");
    ImageVolume v(path, "r");
    ASSERT_TRUE(v.v);
    EXPECT_EQ(hfs_cnid_for_path(v.v, "/.veltrane/scratch"), 0u);
    v.close();
    expectConsistent(path, {});
}

TEST_F(Restart, AWordThatNamesNoDiskIsRefusedBeforeAnythingIsWritten) {
    // A successful preparation clears the hidden folder, so this entry surviving shows that the
    // refusal came before the clearing.
    fs::create_directories(hidden("kept"));
    for (const std::string &word :
         std::vector<std::string>{"/dev/null", "/dev/sdzz9", "/dev/", "relative.img",
                                  folder.path + "/none.img", folder.path}) {
        // A request is answered before the next one is sent, so the same number can serve for
        // every word.
        SCOPED_TRACE(word);
        EXPECT_EQ(prepare(1, word), "1 REPLY 22");
    }
    EXPECT_TRUE(fs::exists(hidden("kept")));
}

// The entries of the test root, names only.
std::set<std::string> listing(const std::string &root) {
    std::set<std::string> names;
    // Paths are cut to the part below the root, and the set makes the comparison independent of
    // the order in which the folder is read.
    for (const auto &e : fs::recursive_directory_iterator(root))
        names.insert(e.path().string().substr(root.size()));
    return names;
}

// The volume is checked before anything is made: one the kernel has
// mounted (by its device, or by the image file behind a loop device) is
// busy, one that holds no HFS+ volume gives an I/O error; the root is left
// as it was and an earlier work folder stays.
TEST_F(Restart, AVolumeTheKernelMountedOrThatIsNotHfsPlusIsRefusedBeforeAnythingIsMade) {
    fs::create_directories(hidden("kept"));
    const std::set<std::string> before = listing(root);
    const std::string zeros = folder.path + "/zeros.img";
    std::ofstream(zeros).close();
    fs::resize_file(zeros, 1 * kMiB);
    // All zeros hold no volume signature. This part needs no loop device, so it is checked before
    // the skip below.
    EXPECT_EQ(prepare(1, zeros), "1 REPLY 5");
    EXPECT_EQ(listing(root), before);

    if (access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "loop devices need root";
    const std::string ext2 = folder.path + "/ext2.img";
    std::ofstream(ext2).close();
    fs::resize_file(ext2, 4 * kMiB);
    ASSERT_EQ(hfs_test::run_tool({"mkfs.ext2", "-q", "-F", ext2}).status, 0);
    const hfs_test::ToolResult attached = hfs_test::run_tool({"losetup", "-f", "--show", ext2});
    if (attached.status != 0) GTEST_SKIP() << "losetup: " << attached.err;
    std::string device = attached.out;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    const std::string at = folder.path + "/mounted";
    fs::create_directories(at);
    // Kept as a value and not asserted, so that a failed mount still reaches the detaching below.
    // The last line then reports it.
    const bool mounted = hfs_test::run_tool({"mount", "-t", "ext2", device, at}).status == 0;
    if (mounted) {
        EXPECT_EQ(prepare(2, device), "2 REPLY " + std::to_string(EBUSY));
        // The image file itself is not mounted, but the loop device backed by it is, and writing
        // to the file would change the mounted volume.
        EXPECT_EQ(prepare(3, ext2), "3 REPLY " + std::to_string(EBUSY));
        EXPECT_EQ(listing(root), before);
        hfs_test::run_tool({"umount", at});
    }
    // Attached but not mounted, it is still no HFS+ volume.
    EXPECT_EQ(prepare(4, device), "4 REPLY 5");
    EXPECT_EQ(listing(root), before);
    hfs_test::run_tool({"losetup", "-d", device});
    EXPECT_TRUE(mounted) << "the kernel would not mount ext2";
}

// A failure after the folder was made takes it away again.
TEST_F(Restart, AFailureAfterTheFolderWasMadeLeavesNoFolder) {
    const std::string path = image(128 * kMiB);
    // The preparation meets the missing archive while it unpacks the tools, and the ENOENT becomes
    // the status of the reply.
    fs::remove(app + "/share/korvane/launchx.gz");
    EXPECT_EQ(prepare(1, path), "1 REPLY " + std::to_string(ENOENT));
    EXPECT_FALSE(fs::exists(hidden("")));
}

TEST_F(Restart, AnAbortDuringThePreparationRemovesTheMarkersAndRepliesCancelled) {
    const std::string path = image(128 * kMiB);
    // The first unpacking waits on a pipe until the abort is marked.
    const std::string fifo = folder.path + "/go", passed = folder.path + "/passed";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string gunzip = folder.path + "/gunzip";
    // The first call finds no "passed" file, waits for a line on the pipe and then creates the
    // file. Later calls find it and go straight to the real gunzip; without it they would wait on
    // a pipe that nobody writes to any more.
    std::ofstream(gunzip) << "#!/bin/sh\n[ -e '" << passed << "' ] || { read go < '" << fifo
                          << "'; : > '" << passed << "'; }\nexec /usr/bin/gunzip \"$@\"\n";
    chmod(gunzip.c_str(), 0755);
    system_tool_override("gunzip", gunzip);
    send("1 prepare_for_restart " + path + "\n");
    // Opening a pipe for writing blocks until a reader opens it, so the return from this call
    // proves that the preparation has reached its first unpacking.
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The loop serves ABORT itself, before it starts request 2.
    send("1 ABORT\n2 abort_restart\n");
    // This reply shows that the loop is past the ABORT line, which has no reply of its own. Only
    // then may the unpacking go on; released earlier, the preparation could finish before the
    // abort is marked.
    EXPECT_EQ(line(), "2 REPLY 10001");
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
    EXPECT_EQ(line(), "1 REPLY 89");
    EXPECT_FALSE(fs::exists(hidden("load-kext")));
    EXPECT_FALSE(fs::exists(root + "/etc/rc.cdrom"));
    // Unlike a failure, which takes the whole hidden folder away, an abort leaves the folder and
    // its script in place.
    EXPECT_TRUE(fs::exists(hidden("rc")));
}

} // namespace
