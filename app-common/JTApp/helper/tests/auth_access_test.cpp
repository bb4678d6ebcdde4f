/*
 * Checks the privileged-access wrappers from both ends: what each call returns to its caller, and
 * which words the fake helper logs for it. A test makes its calls through bounded(), then reads
 * the log back with FakeHelper::requests() and compares it, in call order, with a table. The
 * fixture empties the log and the scripted answer before each test, so the tables can list
 * requests from the first one on. The last test runs in a child process that drops its effective
 * user, because an open reaches the helper only after the plain open was refused.
 */
#include "JTApp/helper/auth_access.h"
#include "JTApp/testing/FakeHelper.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

using FakeHelper::bounded;

namespace {

class AuthAccessTest : public FakeHelper::Test {};

// Drops the raw line that requests() puts first and leaves the words. The request must not be
// empty, since begin() + 1 is taken unchecked.
std::vector<std::string> wordsOf(const std::vector<std::string> &request) {
    return std::vector<std::string>(request.begin() + 1, request.end());
}

TEST_F(AuthAccessTest, EachWrapperSendsItsWords) {
    const std::string dir = FakeHelper::dir();
    const std::string created = dir + "/created";
    // reset() removes only the log and the answer, so a file left by an earlier repeat in this
    // process would still be here and O_CREAT would have nothing to create.
    unlink(created.c_str());
    int fd = -1;
    EXPECT_EQ(bounded([&] {
                  return auth_openx(created.c_str(), O_CREAT | O_RDWR, 0644, 1, "some.right", &fd);
              }),
              0);
    ASSERT_GE(fd, 0);
    close(fd);
    fd = -1;
    EXPECT_EQ(bounded([&] { return auth_openx(created.c_str(), O_RDONLY, 0, 2, "", &fd); }), 0);
    close(fd);
    // A null right name differs from an empty one: the request then ends after "2", while the call
    // above sends one more, empty word.
    EXPECT_EQ(bounded([&] { return auth_openx(created.c_str(), O_RDONLY, 0, 2, nullptr, &fd); }),
              0);
    close(fd);
    EXPECT_EQ(bounded([&] { return authorise_access("/dev/sdz", 0x3, 2); }), 0);
    EXPECT_EQ(bounded([&] { return auth_chown("/x y", 501, 20); }), 0);
    // The words of a revoke travel in the other order than its arguments: the number first, then
    // the path.
    EXPECT_EQ(bounded([&] { return revoke_access("/dev/sdz", 0); }), 0);
    EXPECT_EQ(bounded([&] { return authorise_global("com.veltrane.korvane", 1); }), 0);
    EXPECT_EQ(bounded([&] { return auth_unlink("/x"); }), 0);

    // The values of the O_ flags depend on the platform, so the expected word is formatted here
    // and not spelled out. Flags and mode travel in hexadecimal: 0644 is 420, sent as "1a4". The
    // ids of a chown stay decimal.
    char flags[16];
    snprintf(flags, sizeof flags, "%x", O_CREAT | O_RDWR);
    const std::vector<std::vector<std::string>> expected = {
        {"access", created, flags, "1a4", "1", "some.right"},
        {"access", created, "0", "0", "2", ""},
        {"access", created, "0", "0", "2"},
        {"authorise", "/dev/sdz", "3", "2"},
        {"chown", "/x y", "501", "20"},
        {"revoke", "0", "/dev/sdz"},
        {"authorise_global", "com.veltrane.korvane", "1"},
        {"unlink", "/x"},
    };
    const auto requests = FakeHelper::requests();
    // Must stop the test on a mismatch, because the loop and the check after it index requests by
    // the table's positions.
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(wordsOf(requests[i]), expected[i]);
    // The empty right name travels as two double quotes.
    EXPECT_EQ(requests[1][0].substr(requests[1][0].size() - 3), " \"\"");
}

// Two conventions are held apart here: the authorise and revoke calls return the helper's status
// itself, while auth_chown and auth_unlink return -1 and leave the status in errno.
TEST_F(AuthAccessTest, StatusesBecomeResultsAndErrno) {
    FakeHelper::setAnswer(EPERM);
    EXPECT_EQ(bounded([&] { return authorise_access("/dev/sdz", 1, 2); }), EPERM);
    EXPECT_EQ(bounded([&] { return revoke_access("/dev/sdz", 1); }), EPERM);
    EXPECT_EQ(bounded([&] { return authorise_global("r", 2); }), EPERM);
    // errno is the calling thread's: read it there.
    const auto withErrno = [](auto call) {
        return bounded([&] {
            errno = 0;
            const int result = call();
            return std::make_pair(result, errno);
        });
    };
    EXPECT_EQ(withErrno([] { return auth_chown("/x", 1, 1); }), std::make_pair(-1, EPERM));
    EXPECT_EQ(withErrno([] { return auth_unlink("/x"); }), std::make_pair(-1, EPERM));
    // An arbitrary value that shows a failed open leaves the caller's descriptor variable alone.
    // The result is ENOENT although EPERM is still scripted, so the scripted answer does not
    // decide "access" requests.
    int fd = 1234;
    EXPECT_EQ(bounded([&] { return auth_openx("/nonexistent/x", O_RDONLY, 0, 2, "", &fd); }),
              ENOENT);
    EXPECT_EQ(fd, 1234);
    // No helper at all: its own status through errno, not the unknown
    // command's.
    JTHelperTool::sharedInstance()->setHelperPath(QStringLiteral("/nonexistent/helper"));
    // The calls above left a helper running. Ending it makes the next call depend on the path just
    // set.
    JTHelperTool::sharedInstance()->terminateHelper();
    errno = 0;
    // Called without bounded(), so that errno is set on this thread and can be read below.
    EXPECT_EQ(auth_unlink("/x"), -1);
    EXPECT_EQ(errno, JTHelperStatusUnavailable);
    EXPECT_NE(errno, HELPER_UNKNOWN_COMMAND);
}

TEST_F(AuthAccessTest, PlainOpenThatWorksOrFailsOtherwiseNeverContactsTheHelper) {
    const std::string path = FakeHelper::dir() + "/plain";
    std::ofstream(path) << "plain";
    // The interactive bit alone does not bring in the helper: the plain open succeeds, and its
    // descriptor is returned.
    const int fd = auth_open(path.c_str(), O_RDONLY | AUTH_OPEN_INTERACTIVE);
    ASSERT_GE(fd, 0);
    close(fd);
    errno = 0;
    // ENOENT is not a refusal of permission, so it goes straight back to the caller.
    EXPECT_EQ(auth_open((FakeHelper::dir() + "/missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(FakeHelper::starts().empty());
}

// In a process whose effective user is nobody (its real user stays root, so
// the helper it starts acts as one installed set-user-id root).
std::string authOpenAsNobody(const std::string &dir) {
    const struct passwd *nobody = getpwnam("nobody");
    if (!nobody) return "no user nobody";
    // The group has to go first: once the effective user is no longer root, the process may not
    // change its group.
    if (setegid(nobody->pw_gid) != 0 || seteuid(nobody->pw_uid) != 0) return "cannot drop root";
    // Proves the precondition of all that follows. If this user could open the file, auth_open
    // would succeed without the helper and the test would show nothing.
    const std::string secret = dir + "/secret";
    if (open(secret.c_str(), O_RDONLY) >= 0 || errno != EACCES) return "plain open not refused";

    // Read through the helper's descriptor.
    int fd = auth_open(secret.c_str(), O_RDONLY);
    if (fd < 0) return std::string("auth_open failed: ") + strerror(errno);
    // Zeroed, and read with one byte to spare, so the text stays terminated. "secret" has 6 bytes.
    char text[16] = {};
    if (read(fd, text, sizeof text - 1) != 6 || std::string(text) != "secret") return "bad data";
    close(fd);
    // Bit 31 asks for interaction always and never reaches open.
    fd = auth_open(secret.c_str(), O_RDONLY | AUTH_OPEN_INTERACTIVE);
    if (fd < 0) return "interactive auth_open failed";
    close(fd);
    // The mode goes with O_CREAT.
    const std::string made = dir + "/locked/made";
    fd = auth_open(made.c_str(), O_CREAT | O_WRONLY, 0640);
    if (fd < 0) return std::string("create failed: ") + strerror(errno);
    close(fd);
    struct stat st;
    // The folder's 0711 lets this user reach the file for stat, though not create it. The mask
    // 07777 takes off the file type bits and leaves the permissions.
    if (stat(made.c_str(), &st) != 0 || (st.st_mode & 07777) != 0640) return "wrong mode";
    // The helper's failure comes back through errno.
    errno = 0;
    // The plain open gets EACCES, as the 0700 folder cannot be searched by this user. The helper,
    // acting as root, looks inside and finds no such file, so ENOENT can only be its answer.
    if (auth_open((dir + "/closed/missing").c_str(), O_RDONLY) != -1 || errno != ENOENT)
        return "helper failure not passed on";

    char creat[16];
    snprintf(creat, sizeof creat, "%x", O_CREAT | O_WRONLY);
    // The fifth word is "2" for an ordinary open and "1" for an interactive one, whose flags are
    // still "0" because the extra bit was taken out. Mode 0640 is 416, sent as "1a0".
    const std::vector<std::vector<std::string>> expected = {
        {"access", secret, "0", "0", "2", ""},
        {"access", secret, "0", "0", "1", ""},
        {"access", made, creat, "1a0", "2", ""},
        {"access", dir + "/closed/missing", "0", "0", "2", ""},
    };
    const auto requests = FakeHelper::requests();
    if (requests.size() != expected.size()) return "wrong number of requests";
    for (size_t i = 0; i < expected.size(); ++i)
        if (wordsOf(requests[i]) != expected[i]) return "wrong words: " + requests[i][0];
    // Empty means success; any other text names the step that failed and is printed by the child.
    return "";
}

TEST_F(AuthAccessTest, RefusedOpenGoesThroughTheHelper) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to drop it";
    // The dropped user must reach the helper program in the build tree.
    std::string reach = KORVANE_FAKE_HELPER;
    // Walks up through the parent folders, so "/a/b/helper" checks "/a/b" and then "/a". The root
    // folder itself is not checked.
    for (size_t cut; (cut = reach.rfind('/')) != std::string::npos && cut > 0;) {
        reach.resize(cut);
        struct stat st {};
        if (stat(reach.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            GTEST_SKIP() << reach << " is closed to other users, as the dropped user is";
    }
    const std::string dir = FakeHelper::dir() + "/root-only";
    mkdir(dir.c_str(), 0755);
    // mkdir's mode is cut by the umask; chmod makes it exact, so the other user can get in.
    chmod(dir.c_str(), 0755);
    const std::string secret = dir + "/secret";
    std::ofstream(secret) << "secret";
    chmod(secret.c_str(), 0600);
    // Each folder refuses in its own way: "locked" can be passed through but not written to,
    // "closed" cannot even be searched.
    mkdir((dir + "/locked").c_str(), 0711);
    unlink((dir + "/locked/made").c_str());
    mkdir((dir + "/closed").c_str(), 0700);
    // The child starts the program afresh and runs this test up to the statement below, so it does
    // not inherit a fork of a process with several threads. It therefore has a fake helper folder
    // of its own, which it must remove itself before _exit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = authOpenAsNobody(dir);
            fprintf(stderr, "%s\n", failure.empty() ? "passed" : failure.c_str());
            // Root again (the real user stayed root) to clean up.
            if (seteuid(0) == 0) {
                // The helper writes its log into the folder, so it ends before the folder is
                // removed.
                JTHelperTool::sharedInstance()->terminateHelper();
                FakeHelper::removeFolder();
            }
            _exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "passed");
}

} // namespace
