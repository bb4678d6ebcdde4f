// The volume check command and the system commands through the request
// loop: replies, rights asked, messages on standard error, and a table of
// malformed requests that must be refused without running or writing
// anything.
#include "ServerHarness.h"
#include "fixture_support.h"
#include "platform/diskarb/diskarb.h"
#include "platform/diskarb/mount_table.h"
#include "system_tools.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

// The helper's calls of rename go through here (the test program is linked
// with --wrap=rename): a rename of the fresh copy onto g_fail_rename_to
// fails with EXDEV, as one across file systems would.
static std::mutex g_fail_rename_lock;
static std::string g_fail_rename_to; // under g_fail_rename_lock

// An empty path switches the failure off. The setting is static and outlasts the test that made
// it, so whoever sets it must clear it again.
static void fail_rename_to(const std::string &path) {
    std::lock_guard<std::mutex> g(g_fail_rename_lock);
    g_fail_rename_to = path;
}

extern "C" int __real_rename(const char *from, const char *to);
// The linker matches plain symbol names, hence the C linkage. With --wrap, calls of rename arrive
// here, and __real_rename leads to the library's own function.
extern "C" int __wrap_rename(const char *from, const char *to) {
    const std::string source(from);
    std::unique_lock<std::mutex> g(g_fail_rename_lock);
    // The source must end in "/new" as well, so moving the old copy back onto the same destination
    // still works. Without that condition the way back would fail too. The length test keeps the
    // subtraction from going below zero.
    if (!g_fail_rename_to.empty() && g_fail_rename_to == to && source.size() > 4 &&
        source.compare(source.size() - 4, 4, "/new") == 0) {
        errno = EXDEV;
        return -1;
    }
    // The lock covers the setting alone and is dropped before the real call, so renames do not
    // wait for each other.
    g.unlock();
    return __real_rename(from, to);
}

namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, so comparing with expected text fails as it should,
// without a separate check that the file exists.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mode is set by chmod after writing, so the umask has no say in it. The inner block closes
// the stream first: a script still open for writing could not be executed.
void spit(const std::string &path, const std::string &text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

// Returns when the last writer has closed its end, so it can block for as long as a program keeps
// the descriptor open. An interrupted read is tried again; another error ends the text at what was
// read so far. The descriptor stays the caller's.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The listing of a folder, for "nothing was written".
std::vector<std::string> listing(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        names.push_back(entry.path().string());
    // Folder iteration has no fixed order, so the names are sorted to make two listings
    // comparable. They hold names only; a test that cares about contents has to compare those as
    // well.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the commands against the checker built for the tests, with the state folder inside the
// temporary one, where the disk arbitration case reads the mount table. The tool overrides, the
// lsof limit and the environment variable belong to the process, so TearDown restores them all.
class SystemCommands : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        system_tool_override("fsck_hfs", KORVANE_FSCK_HFS);
        setenv("KORVANE_STATE_DIR", (folder.path + "/run").c_str(), 1);
    }
    void TearDown() override {
        system_tool_override("fsck_hfs", "");
        system_tool_override("lsof", "");
        // The lsof case lowers this limit to 500, which later tests must not inherit.
        set_lsof_time_limit(20000);
        unsetenv("KORVANE_STATE_DIR");
        ServerTest::TearDown();
    }

    // A copy of small-frag, its free-block count damaged when asked.
    std::string image(bool damaged) {
        // The fixture is made on first use and read afresh on each call. Clean and damaged images
        // get separate files, so a repair of one changes neither the other nor the fixture.
        if (!image_) image_ = std::make_unique<hfs_test::FixtureImage>("small-frag");
        EXPECT_TRUE(image_->ok()) << image_->error();
        std::string bytes = slurp(image_->path());
        // The HFS+ volume header starts at byte 1024 and its free-block count takes bytes 48 to
        // 51, high byte first. Byte 51 is thus the lowest one: 0x10 becomes 0x17, and 0xFE wraps
        // round to 0x05, wrong in either case.
        if (damaged) bytes[1024 + 51] = char(bytes[1024 + 51] + 7);
        const std::string path = folder.path + (damaged ? "/damaged.img" : "/clean.img");
        spit(path, bytes);
        return path;
    }

    // Runs one fsck_hfs request: the checker's output and the final reply.
    std::pair<std::string, std::string> fsck(unsigned id, const std::string &arguments) {
        send(std::to_string(id) + " fsck_hfs " + arguments + "\n");
        const std::string notice = line();
        // When no descriptor is announced, the line that came instead is returned in place of the
        // output, so that the caller's failure message shows it.
        if (notice != std::to_string(id) + " FD") return {notice, line()};
        send(std::to_string(id) + " GET_FD\n");
        const int fd = descriptor();
        EXPECT_GE(fd, 0);
        // The output is read to its end before the reply is awaited, so the checker can write as
        // much as it likes without being held up by an unread descriptor.
        const std::string output = fd >= 0 ? read_to_end(fd) : std::string();
        return {output, line()};
    }

    // Held by the test object, so the fixture's file lasts until the test is over.
    std::unique_ptr<hfs_test::FixtureImage> image_;
};

TEST_F(SystemCommands, FsckVerifiesAndRepairsByTheLastOfNAndY) {
    const std::string clean = image(false);
    auto [out, reply] = fsck(1, "-f -g -n " + clean);
    EXPECT_NE(out.find("appears to be OK"), std::string::npos) << out;
    EXPECT_EQ(reply, "1 REPLY 0");
    // Verifying needs no right beyond those the helper has, and the request is recorded with an
    // empty list.
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{});

    const std::string damaged = image(true);
    // -y then -n only verifies: exit 4, no right asked.
    std::tie(out, reply) = fsck(2, "-f -g -y -n " + damaged);
    EXPECT_NE(out.find("(E, \"%@\", 1)"), std::string::npos) << out;
    // The reply carries the checker's raw wait status, in which the exit code sits in the second
    // byte: exit 4 is 4 * 256 = 1024, and exit 1 after the repair below is 256.
    EXPECT_EQ(reply, "2 REPLY " + std::to_string(4 * 256));
    EXPECT_EQ(script.lastRequest().rights, std::vector<std::string>{});
    // -n then -y repairs, with the right to write the device.
    std::tie(out, reply) = fsck(3, "-f -n -y " + damaged);
    EXPECT_EQ(reply, "3 REPLY " + std::to_string(1 * 256)) << out;
    EXPECT_EQ(script.lastRequest().rights,
              std::vector<std::string>{"sys.openfile.write" + damaged});
    // The options also work when joined in one word. The 0 shows that the repair above really
    // changed the image, since the same file gave exit 4 before.
    std::tie(out, reply) = fsck(4, "-fn " + damaged);
    EXPECT_EQ(reply, "4 REPLY 0") << out;
}

TEST_F(SystemCommands, FsckRefusedRepairAndMissingChecker) {
    const std::string damaged = image(true);
    const std::string before = slurp(damaged);
    script.set("sys.openfile.write" + damaged, authorization_outcome::deny);
    // Only one capture of standard error can be open at a time, so each is fetched before the next
    // begins.
    testing::internal::CaptureStderr();
    send("1 fsck_hfs -f -y " + damaged + "\n");
    EXPECT_EQ(line(), "1 REPLY -60005");
    EXPECT_TRUE(quiet());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "fsck-helper: not authorised for disk \"" + damaged + "\".\n"),
              std::string::npos);
    // The refusal has to come before the checker starts, or the image could have changed.
    EXPECT_EQ(slurp(damaged), before);

    system_tool_override("fsck_hfs", folder.path + "/no-such-checker");
    testing::internal::CaptureStderr();
    // With -n no right to write is asked, so the refusal set above does not get in the way and the
    // missing program is what decides the status.
    send("2 fsck_hfs -n " + damaged + "\n");
    EXPECT_EQ(line(), "2 REPLY " + std::to_string(ENOENT));
    EXPECT_TRUE(quiet()); // no descriptor announced
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Unable to start fsck_hfs: No such file or directory!\n"),
              std::string::npos);
}

// A checker that writes nothing for long is ended by an abort, not left to
// run to its end: the reply comes at once with its wait status.
TEST_F(SystemCommands, FsckAbortEndsASilentChecker) {
    const std::string checker = folder.path + "/silent-checker";
    // The exec turns the shell itself into the sleep, so the signal reaches the process that holds
    // the output open. A sleep run as a child could outlive the shell and keep the descriptor from
    // ending.
    spit(checker, "#!/bin/sh\nexec /bin/sleep 120\n");
    ASSERT_EQ(chmod(checker.c_str(), 0755), 0);
    system_tool_override("fsck_hfs", checker);
    send("1 fsck_hfs -n " + image(false) + "\n");
    ASSERT_EQ(line(), "1 FD");
    send("1 GET_FD\n");
    const int fd = descriptor();
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    send("1 ABORT\n");
    // A process ended by a signal has the signal's number in the low bits of its wait status, so
    // it stands here without the factor of 256 that an exit code has.
    EXPECT_EQ(line(), "1 REPLY " + std::to_string(SIGTERM));
    // Ten seconds is generous for a slow machine and still far below the 120 the checker would
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(read_to_end(fd), "");
}

TEST_F(SystemCommands, MalformedRequestsAreRefused) {
    const std::string file = folder.path + "/file";
    spit(file, "data");
    // Taken after the test's own file is made, so any further name at the end was created by a
    // request.
    const std::vector<std::string> before = listing(folder.path);
    struct Case {
        std::string request;
        std::string reply;
    };
    // In this table 10004 answers a wrong number of words, and EINVAL a word that is not an
    // acceptable number, or a missing disk name. Well-formed requests for something that does not
    // exist get ENOENT or the status 1.
    const std::vector<Case> cases = {
        {"fsck_hfs", "REPLY 10004"},
        {"bless a b", "REPLY 10004"},
        {"startup_disk sda", "REPLY 10004"},
        {"live_resize " + file, "REPLY 10004"},
        {"live_resize " + file + " 12x", "REPLY " + std::to_string(EINVAL)},
        {"live_resize " + file + " -1", "REPLY " + std::to_string(EINVAL)},
        {"live_resize " + file + " 99999999999999999999999", "REPLY " + std::to_string(EINVAL)},
        {"live_resize " + folder.path + "/missing 100", "REPLY " + std::to_string(ENOENT)},
        {"mount", "REPLY 10004"},
        {"mount 1", "REPLY " + std::to_string(EINVAL)},
        {"mount 1 no-such-disk-here", "REPLY 1"},
        {"mount 1 loop0 12x", "REPLY " + std::to_string(EINVAL)},
        {"unmount 1", "REPLY " + std::to_string(EINVAL)},
        {"unmount 1 no-such-disk-here", "REPLY 1"},
        {"unmount 0 a b", "REPLY " + std::to_string(EINVAL)},
        {"unmount 1 a b c d", "REPLY 10004"},
        {"exec_on_term", "REPLY 10004"},
        {"exec_on_term a b", "REPLY 10004"},
        {"install " + file, "REPLY 10004"},
        {"processes_using_disk", "REPLY 10004"},
        {"processes_using_disk a b", "REPLY 10004"},
    };
    testing::internal::CaptureStderr();
    unsigned id = 1;
    for (const Case &c : cases) {
        // Each request has a number of its own, so a late reply to an earlier case cannot pass for
        // the reply to this one.
        send(std::to_string(id) + " " + c.request + "\n");
        EXPECT_EQ(line(), std::to_string(id) + " " + c.reply) << c.request;
        ++id;
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("No such disk: no-such-disk-here\n"), std::string::npos);
    // No case may have sent a second line or announced a descriptor.
    EXPECT_TRUE(quiet());
    EXPECT_EQ(listing(folder.path), before);
    EXPECT_EQ(slurp(file), "data");
}

// Without a block-device folder the disk arbitration back end cannot start.
class SystemCommandsWithoutBackEnd : public SystemCommands {
  protected:
    void configure(helper_options &options) override {
        // Nothing creates this folder, so the back end finds no block devices to list.
        options.sysfs_root = folder.path + "/no-sysfs";
    }
};

// A refusal of rights and a failed back end reach the client as statuses of
// their own, neither the missing disk's 1; the back end's failure carries its
// message.
TEST_F(SystemCommandsWithoutBackEnd, RefusalAndBackEndFailureAreDistinct) {
    const std::string message = "diskArbitrationNotAvailable";
    testing::internal::CaptureStderr();
    send("1 mount 1 sdb1\n");
    EXPECT_EQ(line(), "1 REPLY " + std::to_string(HELPER_BACKEND_FAILED) + " " +
                          std::to_string(message.size()));
    // The data has to be read in full, with its newline, or the rest would be taken for the start
    // of the next reply. The message has 27 characters, so 28 bytes are read.
    EXPECT_EQ(bytes(message.size() + 1), message + "\n");
    send("2 unmount 1 sdb1 0\n");
    EXPECT_EQ(line(), "2 REPLY " + std::to_string(HELPER_BACKEND_FAILED) + " " +
                          std::to_string(message.size()));
    EXPECT_EQ(bytes(message.size() + 1), message + "\n");

    // The back end is still out of order here, yet the reply is the refusal, so the rights are
    // judged before the back end is tried.
    script.fallback = authorization_outcome::deny;
    send("3 mount 1 sdb1\n");
    EXPECT_EQ(line(), "3 REPLY " + std::to_string(authorization_denied));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Disk arbitration unavailable for sdb1: " + message), std::string::npos);
    // This text belongs to the status 1 of a missing disk and must not appear for a failure of the
    // back end.
    EXPECT_EQ(errors.find("No such disk"), std::string::npos);
    EXPECT_TRUE(quiet());
    // With the back end reachable, a missing disk keeps its status 1
    // (MalformedRequestsAreRefused).
}

TEST_F(SystemCommands, BlessIsAbsentAndLiveResizeIsNeverIssued) {
    testing::internal::CaptureStderr();
    send("1 bless /a /b label\n");
    EXPECT_EQ(line(), "1 REPLY -1");
    // This command asks for its right although it then answers -1, as the recorded request shows.
    send("2 startup_disk /dev/sda 1\n");
    EXPECT_EQ(line(), "2 REPLY -1");
    EXPECT_EQ(script.lastRequest().rights,
              std::vector<std::string>{"system.preferences.startupdisk"});
    // Other mount modes run the system's mount with the words after the mode.
    send("4 mount 0 --version\n");
    EXPECT_EQ(line(), "4 REPLY 0");
    const std::string file = folder.path + "/volume";
    spit(file, "x");
    // The path exists and the size is a proper number, so the request gets past the checks that
    // give ENOENT and EINVAL elsewhere. It is written to standard error and then refused, and the
    // file keeps its one byte.
    send("3 live_resize " + file + " 1048576\n");
    EXPECT_EQ(line(), "3 REPLY " + std::to_string(ENOTSUP));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("live_resize " + file + " 1048576\n"), std::string::npos);
    EXPECT_NE(errors.find("running 'mount --version'\n"), std::string::npos);
    EXPECT_EQ(slurp(file), "x");
}

TEST_F(SystemCommands, InstallReplacesAtomicallyAndCleansUp) {
    const std::string source = folder.path + "/source";
    fs::create_directories(source + "/Contents");
    spit(source + "/Contents/file", "new");
    const std::string destination = folder.path + "/installed";
    // Counts the temporary folders, which are made beside the destination under its name and a
    // dot. The dot in the prefix keeps the destination itself out of the count.
    const auto leftovers = [&] {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(folder.path))
            n += e.path().filename().string().rfind("installed.", 0) == 0;
        return n;
    };
    // Over a missing destination.
    send("1 install " + source + " " + destination + "\n");
    EXPECT_EQ(line(), "1 REPLY 0");
    EXPECT_EQ(slurp(destination + "/Contents/file"), "new");
    EXPECT_EQ(leftovers(), 0u);
    // Over an existing one: the old copy goes with the temporary folder.
    spit(source + "/Contents/file", "newer");
    // A file that the source lacks tells replacing from merging: copying over the old folder would
    // leave it there.
    spit(destination + "/Contents/old-only", "old");
    send("2 install " + source + " " + destination + "\n");
    EXPECT_EQ(line(), "2 REPLY 0");
    EXPECT_EQ(slurp(destination + "/Contents/file"), "newer");
    EXPECT_FALSE(fs::exists(destination + "/Contents/old-only"));
    EXPECT_EQ(leftovers(), 0u);
    // A failed copy: 1000, the destination untouched, no temporary folder.
    testing::internal::CaptureStderr();
    // The copy is made before the destination is touched, so a source that is missing costs
    // nothing but the temporary folder.
    send("3 install " + folder.path + "/missing " + destination + "\n");
    EXPECT_EQ(line(), "3 REPLY 1000");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(destination + "/Contents/file"), "newer");
    EXPECT_EQ(leftovers(), 0u);
    // The peer is judged first, even for a root helper.
    script.fallback = authorization_outcome::deny;
    send("4 install " + source + " " + destination + "\n");
    EXPECT_EQ(line(), "4 REPLY -60005");
    EXPECT_EQ(leftovers(), 0u);
}

// A second rename that fails after the first moved the old copy away: the
// old copy goes back, the reply is 1000 and the temporary folder goes.
TEST_F(SystemCommands, InstallPutsTheOldCopyBackWhenTheSecondRenameFails) {
    // A folder of its own, so that the exact listing at the end holds nothing but what this test
    // and the install put there.
    const std::string work = folder.path + "/install";
    const std::string source = work + "/source";
    fs::create_directories(source + "/Contents");
    spit(source + "/Contents/file", "new");
    const std::string destination = work + "/installed";
    fs::create_directories(destination + "/Contents");
    spit(destination + "/Contents/file", "old");
    // Only the move of the fresh copy onto the destination is made to fail; the moves of the old
    // copy, away and back, go through.
    fail_rename_to(destination);
    testing::internal::CaptureStderr();
    send("1 install " + source + " " + destination + "\n");
    EXPECT_EQ(line(), "1 REPLY 1000");
    const std::string errors = testing::internal::GetCapturedStderr();
    // Cleared before the checks, so the setting does not reach another test whatever they find.
    fail_rename_to({});
    EXPECT_NE(errors.find("insthelper: rename (2) failed (" + std::to_string(EXDEV) + ")"),
              std::string::npos)
        << errors;
    EXPECT_EQ(slurp(destination + "/Contents/file"), "old");
    // The full listing, in sorted order, proves two things at once: both trees are complete, and
    // no temporary folder is left beside them.
    EXPECT_EQ(listing(work),
              (std::vector<std::string>{destination, destination + "/Contents",
                                        destination + "/Contents/file", source,
                                        source + "/Contents", source + "/Contents/file"}));
}

TEST_F(SystemCommands, ProcessesUsingDisk) {
    const std::string unused = folder.path + "/unused";
    spit(unused, "x");
    // Where no lsof is installed this part is left out, and the rest runs with a script in its
    // place.
    if (!hfs_test::find_tool("lsof").empty()) {
        send("1 processes_using_disk " + unused + "\n");
        // Status 0 with 0 bytes of data: nobody using the disk is a success. The closing newline
        // is sent even then and must be read.
        EXPECT_EQ(line(), "1 REPLY 0 0");
        EXPECT_EQ(bytes(1), "\n");
    }
    // A tool that runs too long is killed; what it wrote is replied.
    const std::string fake = folder.path + "/fake-lsof";
    // The script prints the arguments it was given, so the reply also shows how lsof is called.
    // The exec makes the sleep the very process that gets killed, with no child left to hold the
    // output open.
    spit(fake, "#!/bin/sh\necho \"p1 $1 $2\"\nexec sleep 30\n", 0755);
    system_tool_override("lsof", fake);
    set_lsof_time_limit(500);
    testing::internal::CaptureStderr();
    send("2 processes_using_disk /dev/sdz\n");
    const std::string expected = "p1 -FpcL /dev/sdz\n";
    // The script's own newline counts as data, 18 bytes in all; the newline that ends the reply
    // comes on top, so the text read ends in two.
    EXPECT_EQ(line(), "2 REPLY 0 " + std::to_string(expected.size()));
    EXPECT_EQ(bytes(expected.size() + 1), expected + "\n");
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find(": lsof timed out, killing (disk /dev/sdz)\n"),
        std::string::npos);
}

TEST_F(SystemCommands, ExecOnTermRelaunchesAsTheRequestingUser) {
    const std::string record = folder.path + "/relaunched";
    const std::string program = folder.path + "/app";
    // Written under another name and then moved, so the record appears complete or not at all. The
    // polling below would otherwise find a file that is still empty.
    spit(program, "#!/bin/sh\nid -u > " + record + ".tmp && mv " + record + ".tmp " + record + "\n",
         0755);
    // Looks every 10 ms and returns as soon as the record is there, so the limit is used up only
    // when nothing happens: 200 means 20 looks.
    const auto relaunched = [&](int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            if (fs::exists(record)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    send("1 exec_on_term " + program + "\n");
    // Here -1 stands where a byte count would, and what follows is a descriptor to be fetched with
    // GET_FD.
    EXPECT_EQ(line(), "1 REPLY 0 -1");
    send("1 GET_FD\n");
    int fd = descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(relaunched(200)); // not while the client holds it
    // Stands for the client's exit, since a process that ends closes its descriptors. This is the
    // event the helper waits for.
    close(fd);
    ASSERT_TRUE(relaunched(10000));
    EXPECT_EQ(slurp(record), std::to_string(geteuid()) + "\n");
    // Removed so that a record found later can come from the second request alone.
    fs::remove(record);

    // Aborted before the client quits: no relaunch.
    send("2 exec_on_term " + program + "\n");
    EXPECT_EQ(line(), "2 REPLY 0 -1");
    send("2 GET_FD\n");
    fd = descriptor();
    ASSERT_GE(fd, 0);
    send("2 ABORT\n");
    // ABORT has no reply to wait for, so the loop gets a moment to act on it. If the descriptor
    // were closed first, the helper could take it for the client's exit and start the program.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(fd);
    // Nothing can signal that a program was not started, so a full second without the record has
    // to serve.
    EXPECT_FALSE(relaunched(1000));
}

// A loop-attached HFS+ image: mount 1 adds a mount the layer sees, unmount 1
// takes it away.
TEST_F(SystemCommands, DiskArbitrationMountOfALoopPartition) {
    if (geteuid() != 0 || access("/dev/loop-control", W_OK) != 0)
        GTEST_SKIP() << "loop devices need root";
    const std::string clean = image(false);
    const hfs_test::ToolResult attached = hfs_test::run_tool({"losetup", "-f", "--show", clean});
    if (attached.status != 0) GTEST_SKIP() << "losetup: " << attached.err;
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    // Drops the leading "/dev/", five characters, as the mount commands take the bare name:
    // /dev/loop3 becomes loop3.
    const std::string name = device.substr(5);
    send("1 mount 1 " + name + "\n");
    const std::string reply = line();
    std::vector<diskarb::MountEntry> table;
    ASSERT_EQ(diskarb::mt_read(folder.path + "/run", table), 0);
    // Either place will do, as the mount may be entered in the layer's own table or be one the
    // kernel lists.
    const bool listed =
        std::any_of(table.begin(), table.end(), [&](const auto &e) { return e.device == device; });
    std::vector<diskarb::MountInfo> kernel;
    ASSERT_EQ(diskarb::mountinfo_read(kernel), 0);
    const bool kernel_mounted = std::any_of(kernel.begin(), kernel.end(),
                                            [&](const auto &m) { return m.source == device; });
    // Mounted already: the dissenter's status with its text as data.
    send("3 mount 1 " + name + "\n");
    const std::string again = line();
    // The text "already mounted" has 15 characters, and the newline makes 16. It has to be read
    // before the unmount reply can be.
    const std::string text = bytes(16);
    send("2 unmount 1 " + name + "\n");
    const std::string unmounted = line();
    // The replies are collected above and compared below, so an unexpected one does not keep the
    // loop device from being detached.
    hfs_test::run_tool({"losetup", "-d", device});
    EXPECT_EQ(reply, "1 REPLY 0");
    EXPECT_TRUE(listed || kernel_mounted);
    EXPECT_EQ(unmounted, "2 REPLY 0");
    // The status is printed as a signed 32-bit number, hence the cast before it is turned into
    // text.
    EXPECT_EQ(again,
              "3 REPLY " + std::to_string(static_cast<int32_t>(diskarb::kDAReturnBusy)) + " 15");
    EXPECT_EQ(text, "already mounted\n");
    // Emptied so that nothing from the first reading can be mistaken for an entry that is still
    // there.
    table.clear();
    ASSERT_EQ(diskarb::mt_read(folder.path + "/run", table), 0);
    EXPECT_TRUE(std::none_of(table.begin(), table.end(),
                             [&](const auto &e) { return e.device == device; }));
}

} // namespace
