/*
 * Checks copying, deleting and volume lookup against real objects in a temporary folder. The tests
 * build their sources with the fixture's helpers, call the function, then look at the resulting
 * objects as well as the return value. Tests that need root or a file system feature skip
 * themselves when it is absent. Where errno matters it is set to 0 just before the call, so a
 * stale value cannot satisfy the check.
 */
#include "utils/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// GoogleTest builds a new fixture per test, so root differs between tests. write() takes a name
// relative to root, while read() and exists() take a full path, usually made with path().
class CopyFileTest : public testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/korvane-copy-XXXXXX";
        // mkdtemp replaces the X characters in place, so t must be a writable array and is copied
        // to root afterwards.
        ASSERT_NE(mkdtemp(t), nullptr);
        root = t;
    }
    void TearDown() override {
        // Immutable or append-only files resist rm even for root, so the flags are cleared first.
        // The semicolon lets rm run even when chattr fails.
        const std::string command = "chattr -R -i -a " + root + " 2>/dev/null; rm -rf " + root;
        (void)!system(command.c_str());
    }
    std::string path(const std::string &name) const { return root + "/" + name; }
    void write(const std::string &name, const std::string &contents) const {
        // The temporary stream closes at the end of the statement, so the contents are in the file
        // before the next call.
        std::ofstream(path(name), std::ios::binary) << contents;
    }
    static std::string read(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string &p) {
        struct stat st;
        // lstat makes a dangling link count as existing.
        return lstat(p.c_str(), &st) == 0;
    }
    std::string root;
};

// A POSIX ACL as its extended attribute: owner rw, user 1234 r, group r,
// mask r, others nothing.
std::string sampleAcl() {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t version = 2;
    // Linux wants the entries in this tag order, and a mask once a named user is present. The
    // value is 4 + 5 * 8 = 44 bytes long.
    const Entry entries[] = {{0x01, 6, 0xffffffffu},
                             {0x02, 4, 1234},
                             {0x04, 4, 0xffffffffu},
                             {0x10, 4, 0xffffffffu},
                             {0x20, 0, 0xffffffffu}};
    std::string value(reinterpret_cast<const char *>(&version), 4);
    value.append(reinterpret_cast<const char *>(entries), sizeof entries);
    return value;
}

std::string xattr(const std::string &p, const char *name) {
    char value[4096];
    const ssize_t n = lgetxattr(p.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
}

// bind creates the socket's file. The caller owns the descriptor; closing it leaves the file in
// place.
int makeSocket(const std::string &p) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array leaves the last byte zero from the initialiser.
    strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
    bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    return fd;
}

TEST_F(CopyFileTest, EachTypeKeepsDataAttributesAclTimesAndOwner) {
    const bool root_ = geteuid() == 0;
    write("f", "file data");
    ASSERT_EQ(setxattr(path("f").c_str(), "user.k", "v", 1, 0), 0);
    const std::string acl = sampleAcl();
    // The ACL also sets the mode: owner 6, mask 4 and others 0 make it 0640, which the st_mode
    // comparison then covers.
    ASSERT_EQ(setxattr(path("f").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(mkdir(path("d").c_str(), 0750), 0);
    write("d/inner", "inner");
    ASSERT_EQ(mkdir(path("d/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("no/such/target", path("l").c_str()), 0);
    ASSERT_EQ(mkfifo(path("p").c_str(), 0640), 0);
    // Making a device node and giving files away need root; without it the test covers the other
    // four types.
    if (root_) {
        ASSERT_EQ(mknod(path("c").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
    }
    std::vector<std::string> names = {"f", "d", "l", "p"};
    if (root_) names.push_back("c");
    const struct timespec times[2] = {{978307200, 5}, {978307201, 123456789}};
    for (const std::string &name : names) {
        // Done after all contents exist, because creating an entry in d would change the folder's
        // modification time. The flag stamps the link itself, whose target does not exist.
        ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        if (root_) {
            ASSERT_EQ(lchown(path(name).c_str(), 1234, 5678), 0);
        }
    }
    copy_options options = {copy_descend, 0, 0, nullptr, nullptr};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string from = path(name), to = path(name + ".copy");
        ASSERT_TRUE(copy_file(from.c_str(), to.c_str(), &options));
        struct stat a, b;
        ASSERT_EQ(lstat(from.c_str(), &a), 0);
        ASSERT_EQ(lstat(to.c_str(), &b), 0);
        EXPECT_EQ(a.st_mode, b.st_mode);
        // Times are compared with the values set above, not with a: reading the source may have
        // moved its access time.
        EXPECT_EQ(b.st_mtim.tv_sec, 978307201);
        EXPECT_EQ(b.st_mtim.tv_nsec, 123456789);
        EXPECT_EQ(b.st_atim.tv_sec, 978307200);
        if (root_) {
            EXPECT_EQ(b.st_uid, 1234u);
            EXPECT_EQ(b.st_gid, 5678u);
        }
        if (S_ISCHR(a.st_mode)) {
            EXPECT_EQ(a.st_rdev, b.st_rdev);
        }
    }
    EXPECT_EQ(read(path("f.copy")), "file data");
    EXPECT_EQ(xattr(path("f.copy"), "user.k"), "v");
    EXPECT_EQ(xattr(path("f.copy"), "system.posix_acl_access"), acl);
    EXPECT_EQ(read(path("d.copy/inner")), "inner");
    EXPECT_TRUE(exists(path("d.copy/sub")));
    char target[64] = {};
    // readlink adds no terminator; the zeroed array and the size less one supply it.
    ASSERT_GT(readlink(path("l.copy").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "no/such/target");
}

TEST_F(CopyFileTest, OptionsChooseOwnerAndSkipObjects) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    write("d/keep", "k");
    write("d/skip", "s");
    // The files belong to root, so finding 42 and 43 on the copy proves that the ids came from the
    // options.
    copy_options options = {copy_descend | copy_use_owner | copy_use_group, 42, 43, nullptr,
                            [](void *, const char *source, const copy_options *, dev_t) {
                                // The whole path is searched, and d/skip is the one path here that
                                // contains "/skip".
                                return strstr(source, "/skip") == nullptr;
                            }};
    ASSERT_TRUE(copy_file(path("d").c_str(), path("e").c_str(), &options));
    struct stat st;
    ASSERT_EQ(stat(path("e/keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 42u);
    EXPECT_EQ(st.st_gid, 43u);
    EXPECT_FALSE(exists(path("e/skip")));
}

TEST_F(CopyFileTest, FailureRemovesThePartialCopyAndKeepsErrno) {
    // A socket is an object that copy_file refuses with ENOTSUP, which makes it a handy way to
    // force a failure. The descriptors stay open until the copies are done.
    const int socketFd = makeSocket(path("s"));
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_FALSE(copy_file(path("s").c_str(), path("s.copy").c_str(), nullptr));
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_FALSE(exists(path("s.copy")));

    // A folder whose entry fails: gone without copy_continue, kept with it.
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    write("d/a", "a");
    const int inner = makeSocket(path("d/sock"));
    copy_options options = {copy_descend, 0, 0, nullptr, nullptr};
    errno = 0;
    EXPECT_FALSE(copy_file(path("d").c_str(), path("d.copy").c_str(), &options));
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_FALSE(exists(path("d.copy")));
    // The failed run left no d.copy, so this one starts afresh. It answers true although the
    // socket was left out.
    options.flags |= copy_continue;
    EXPECT_TRUE(copy_file(path("d").c_str(), path("d.copy").c_str(), &options));
    EXPECT_EQ(read(path("d.copy/a")), "a");
    EXPECT_FALSE(exists(path("d.copy/sock")));
    const std::string err = testing::internal::GetCapturedStderr();
    // The site number is left out of the expected text, so the match does not depend on it.
    EXPECT_NE(err.find(path("s") + ": Operation not supported (at utils.c:"), std::string::npos);
    close(socketFd);
    close(inner);

    // Reports keep errno for the caller.
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_FALSE(copy_file(path("missing").c_str(), path("m.copy").c_str(), nullptr));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // This function answers an int in which 0 means failure, hence the comparison with 0.
    EXPECT_EQ(copy_regular_file(-1, path("missing").c_str(), path("m.copy").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(path("missing") +
                                                          ": No such file or directory"),
              std::string::npos);
}

TEST_F(CopyFileTest, ExistingDestinationsAreReplaced) {
    write("src", "new");
    // A link in the way is removed, never written through.
    write("victim", "victim");
    ASSERT_EQ(symlink(path("victim").c_str(), path("dst").c_str()), 0);
    // Writing through the link would have turned victim into "new" and left dst a link.
    EXPECT_NE(copy_regular_file(-1, path("src").c_str(), path("dst").c_str()), 0);
    EXPECT_EQ(read(path("victim")), "victim");
    struct stat st;
    // stat would follow a link and report a regular file either way.
    ASSERT_EQ(lstat(path("dst").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read(path("dst")), "new");
    // So is a folder or a pipe (which is never opened for writing).
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    write("dir/x", "x");
    EXPECT_NE(copy_regular_file(-1, path("src").c_str(), path("dir").c_str()), 0);
    EXPECT_EQ(read(path("dir")), "new");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A blocking open of a pipe for writing waits for a reader, so a copy that tried it would hang
    // here.
    EXPECT_NE(copy_regular_file(-1, path("src").c_str(), path("fifo").c_str()), 0);
    EXPECT_EQ(read(path("fifo")), "new");
    // An existing folder is reused by a folder copy.
    copy_options options = {copy_descend, 0, 0, nullptr, nullptr};
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    write("tree/t", "t");
    ASSERT_EQ(mkdir(path("tree2").c_str(), 0755), 0);
    write("tree2/old", "old");
    // Folder onto folder merges: t arrives and old survives, unlike the file onto a folder above,
    // which replaced the whole tree.
    EXPECT_TRUE(copy_file(path("tree").c_str(), path("tree2").c_str(), &options));
    EXPECT_EQ(read(path("tree2/t")), "t");
    EXPECT_EQ(read(path("tree2/old")), "old");
}

TEST_F(CopyFileTest, LargeFileCopiesExactly) {
    std::string data(20 << 20, '\0');
    // The product is formed before the shift, and the cast keeps the low byte: i = 1 gives 0x9E, i
    // = 2 gives 0x3C. Neighbouring blocks therefore differ, and a misplaced one shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
    write("big", data);
    const int fd = open(path("big").c_str(), O_RDONLY);
    // "given" names no file made here; the data has to come from the descriptor.
    EXPECT_NE(copy_regular_file(fd, "given", path("big.copy").c_str()), 0);
    // The caller's descriptor stays open.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    close(fd);
    // A plain comparison keeps 20 MiB of data out of the failure message.
    EXPECT_TRUE(read(path("big.copy")) == data);
}

TEST_F(CopyFileTest, SourceEndingBeforeItsSizeFailsInsteadOfLooping) {
    // Sysfs files announce a size of a page and hold a few bytes.
    const char *candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled",
                                "/sys/kernel/profiling", "/sys/power/state"};
    const char *source = nullptr;
    for (const char *c : candidates) {
        struct stat st;
        // The size must be exactly 4096, so where none of the files reports that the test skips.
        // Copying until that many bytes have arrived would not end, since read answers 0 after the
        // few real ones.
        if (stat(c, &st) == 0 && st.st_size == 4096 && access(c, R_OK) == 0) {
            source = c;
            break;
        }
    }
    if (!source) GTEST_SKIP() << "no sysfs file that is shorter than its size";
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(copy_regular_file(-1, source, path("short").c_str()), 0);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(source), std::string::npos);
}

TEST_F(CopyFileTest, DeleteNeverFollowsLinks) {
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    write("outside/precious", "p");
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tree/sub").c_str(), 0755), 0);
    write("tree/sub/file", "f");
    // Following this link would empty outside, so the precious file serves as the witness. toplink
    // covers the case where the argument itself is a link.
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/sub/link").c_str()), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("toplink").c_str()), 0);

    EXPECT_EQ(delete_file_object(path("toplink").c_str()), 0);
    EXPECT_FALSE(exists(path("toplink")));
    EXPECT_EQ(delete_file_object(path("tree").c_str()), 0);
    EXPECT_FALSE(exists(path("tree")));
    EXPECT_EQ(read(path("outside/precious")), "p");

    // Missing: -1 without a report.
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(delete_file_object(path("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CopyFileTest, DeleteClearsTheImmutableFlag) {
    if (geteuid() != 0) GTEST_SKIP() << "only root sets the immutable flag";
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    write("d/fixed", "x");
    const int fd = open(path("d/fixed").c_str(), O_RDONLY);
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
    // Added to the flags just read, so that the others stay set.
    flags |= FS_IMMUTABLE_FL;
    const int set = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    if (set != 0) GTEST_SKIP() << "immutable flag refused";
    // Proves that the flag really blocks removal; otherwise the deletion below would show nothing.
    ASSERT_NE(unlink(path("d/fixed").c_str()), 0);
    EXPECT_EQ(delete_file_object(path("d").c_str()), 0);
    EXPECT_FALSE(exists(path("d")));
}

TEST_F(CopyFileTest, DestinationThatCannotBeReplacedIsKeptAfterEexist) {
    if (geteuid() != 0) GTEST_SKIP() << "only root sets the append-only flag";
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
    write("x/keep", "k");
    const int fd = open(path("x/keep").c_str(), O_RDONLY);
    int flags = 0;
    // The comma expression adds the append flag before the second ioctl writes it back, so flagged
    // is true when both calls succeeded.
    const bool flagged = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    close(fd);
    if (!flagged) GTEST_SKIP() << "no append-only flag here";
    testing::internal::CaptureStderr();
    errno = 0;
    // The append-only file cannot be unlinked, so folder x cannot be cleared to make room for the
    // pipe.
    EXPECT_FALSE(copy_file(path("pipe").c_str(), path("x").c_str(), nullptr));
    EXPECT_EQ(errno, EEXIST);
    testing::internal::GetCapturedStderr();
    // Somebody else's object: not removed.
    EXPECT_EQ(read(path("x/keep")), "k");
}

TEST_F(CopyFileTest, VolumeAttributesAreCachedPerDevice) {
    write("a", "a");
    const vol_attrs *first = get_vol_attrs(path("a").c_str(), static_cast<dev_t>(-1));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->times);
    EXPECT_TRUE(first->mode);
    struct stat st;
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_EQ(first->device, st.st_dev);
    // Passing the known device must give the same record, compared here by address.
    EXPECT_EQ(get_vol_attrs(root.c_str(), st.st_dev), first);
    const vol_attrs *proc = get_vol_attrs("/proc/self", static_cast<dev_t>(-1));
    ASSERT_NE(proc, nullptr);
    EXPECT_NE(proc, first);
    // Only two volumes have been asked for so far, so both fit the cache and the first record is
    // still there.
    EXPECT_EQ(get_vol_attrs(path("a").c_str(), static_cast<dev_t>(-1)), first);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_vol_attrs(path("missing").c_str(), static_cast<dev_t>(-1)), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing: No such file"),
              std::string::npos);
}

} // namespace
