/*
 * Checks the mount table, a tab-separated text file kept in a state folder, and the parser for the
 * kernel's list of mounts. The text functions get strings with damaged lines mixed in, while a
 * captured log shows how many were skipped. Calls that touch the disk work in a temporary folder,
 * where forked children add entries at once to show that none is lost between processes.
 */
#include "platform/diskarb/da_log.h"
#include "platform/diskarb/mount_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace diskarb;

namespace {

// The sink keeps a pointer to this object, so the destructor installs an empty one; otherwise a
// later log call would write to a destroyed vector.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        da_set_log_sink([this](const std::string &l) { lines.push_back(l); });
    }
    ~LogCapture() { da_set_log_sink({}); }
};

struct StateDir {
    std::string path;
    StateDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/diskarb-state-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~StateDir() { EXPECT_EQ(system(("rm -rf " + path).c_str()), 0); }
};

TEST(MountTable, RoundTripEscapesAwkwardNames) {
    // Tab parts the fields, newline ends an entry and backslash starts an escape; the second mount
    // point holds all three.
    std::vector<MountEntry> in = {
        {"/dev/loop3p1", "/run/korvane/volumes/My Disk", "hfs", 0x100000},
        {"/dev/sdb2", "/mnt/tab\there\\and\nnewline", "hfs", 0},
    };
    auto out = mt_parse(mt_format(in));
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(out[i].device, in[i].device);
        EXPECT_EQ(out[i].mount_point, in[i].mount_point);
        EXPECT_EQ(out[i].kind, in[i].kind);
        EXPECT_EQ(out[i].flags, in[i].flags);
    }
}

TEST(MountTable, DamagedLinesAreSkippedWithALog) {
    LogCapture log;
    std::string text = "/dev/a\t/mnt/a\thfs\t0x0\n"
                       "/dev/b\t/mnt/b\thfs\n"              // too few fields
                       "/dev/c\trelative\thfs\t0x0\n"       // mount point not absolute
                       "/dev/d\t/mnt/d\thfs\t0xZZ\n"        // bad flags
                       "/dev/e\t/mnt/e\\09\thfs\t0x0\n"     // bad escape
                       "/dev/f\t/mnt/f\thfs\t0x1ffffffff\n" // flags too wide
                       "\t/mnt/g\thfs\t0x0\n"               // no device
                       "/dev/h\t/mnt/h\\\thfs\t0x0\n"       // escape cut short
                       "/dev/i\t/mnt/i\thfs\t0x2\n";
    auto out = mt_parse(text);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].device, "/dev/a");
    EXPECT_EQ(out[1].device, "/dev/i");
    EXPECT_EQ(out[1].flags, 2u);
    // Seven of the nine lines are damaged and each logs once. Lines count from 1, so the first
    // message names /dev/b's line as 2.
    EXPECT_EQ(log.lines.size(), 7u);
    EXPECT_EQ(log.lines[0], "mount table: skipping damaged line 2");
}

TEST(MountTable, AddRemoveAndSeenByAnotherProcess) {
    StateDir dir;
    std::vector<MountEntry> t;
    ASSERT_EQ(mt_read(dir.path, t), 0); // no file yet: empty
    EXPECT_TRUE(t.empty());
    ASSERT_EQ(mt_add(dir.path, {"/dev/loop0", dir.path + "/volumes/A", "hfs", 0}), 0);
    errno = 0;
    // Device and mount point must each be unique: first loop0 is refused at a new folder, then
    // loop1 at the folder already taken.
    EXPECT_EQ(mt_add(dir.path, {"/dev/loop0", dir.path + "/volumes/B", "hfs", 0}), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(mt_add(dir.path, {"/dev/loop1", dir.path + "/volumes/A", "hfs", 0}), -1);
    EXPECT_EQ(errno, EBUSY);

    // Many processes adding at once lose nothing: the flock serialises them.
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; i++) {
        pid_t p = fork();
        if (p == 0) {
            std::string dev = "/dev/sd" + std::string(1, char('c' + i));
            // _exit skips destructors, so a child doesn't delete the state folder that its parent
            // and siblings still use.
            _exit(mt_add(dir.path, {dev, "/mnt/" + std::to_string(i), "hfs", 0}) == 0 ? 0 : 1);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    ASSERT_EQ(mt_read(dir.path, t), 0);
    // The first entry, loop0, plus eight from the children, /dev/sdc to /dev/sdj.
    EXPECT_EQ(t.size(), 9u);

    ASSERT_EQ(mt_remove(dir.path, "/dev/loop0"), 0);
    EXPECT_EQ(mt_remove(dir.path, "/dev/loop0"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(mt_read(dir.path, t), 0);
    EXPECT_EQ(t.size(), 8u);
}

TEST(MountTable, UnwritableStateFolderFails) {
    // Folders can't be created under /proc, even by root, so this fails whatever rights the test
    // runs with.
    EXPECT_EQ(mt_add("/proc/korvane-state", {"/dev/x", "/mnt/x", "hfs", 0}), -1);
}

TEST(MountInfo, ParsesKernelLinesAndSkipsDamagedOnes) {
    LogCapture log;
    // Optional fields such as shared:1 vary in number, here none, one or two, so only the lone
    // dash tells where the file system type begins.
    std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
                       "36 22 7:3 / /mnt/with\\040space rw - ext4 /dev/loop3 rw\n"
                       "37 22 0:5 / /dev rw,nosuid shared:2 master:1 - devtmpfs udev rw,size=1k\n"
                       "38 22 7:4 / /mnt/x rw shared:2\n"                   // no separator
                       "39 22 7:4x / /mnt/x rw - ext4 /dev/loop4 rw\n"      // bad device number
                       "40 22 7:4 / relative rw - ext4 /dev/loop4 rw\n"     // bad mount point
                       "-1 22 7:4 / /mnt/y rw - ext4 /dev/loop4 rw\n"       // bad id
                       "41 22 7:4 / /mnt/z rw - ext4 /dev/loop4 rw extra\n" // trailing field
                       "garbage\n";
    auto m = mountinfo_parse(text);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].major, 8u);
    EXPECT_EQ(m[0].minor, 1u);
    EXPECT_EQ(m[0].fstype, "ext4");
    EXPECT_EQ(m[0].source, "/dev/sda1");
    // The kernel writes a space as octal \040, which the parser turns back.
    EXPECT_EQ(m[1].mount_point, "/mnt/with space");
    EXPECT_EQ(m[2].super_options, "rw,size=1k");
    EXPECT_EQ(log.lines.size(), 6u);
}

TEST(MountInfo, ReadsThisProcess) {
    std::vector<MountInfo> m;
    ASSERT_EQ(mountinfo_read(m), 0);
    bool root = false;
    for (const auto &e : m) root |= e.mount_point == "/";
    EXPECT_TRUE(root);
}

} // namespace
