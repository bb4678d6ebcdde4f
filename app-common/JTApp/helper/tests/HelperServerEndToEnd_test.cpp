// The helper client against the real "Korvane Helper" program.
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/helper/auth_access.h"
#include "JTApp/helper/perform_helper_command.h"
#include "JTApp/testing/FakeHelper.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using FakeHelper::bounded;

namespace {

class RealHelper : public testing::Test {
  protected:
    void SetUp() override {
        JTHelperTool *tool = JTHelperTool::sharedInstance();
        // The helper is ended before the path changes, so that the next request starts the program
        // named here and does not reach one that is already running.
        tool->terminateHelper();
        tool->setHelperPath(QString::fromUtf8(KORVANE_HELPER_PROGRAM));
    }
    void TearDown() override {
        JTHelperTool *tool = JTHelperTool::sharedInstance();
        tool->terminateHelper();
        // The tool is shared by the whole process, so the path is cleared again for whatever test
        // runs next.
        tool->setHelperPath(QString());
    }
    // Only root or a member of group sudo is granted rights.
    static bool admin() { return geteuid() == 0; }
    TempFolder folder{"korvane-real-helper"};
};

constexpr std::chrono::seconds kLimit(120);

TEST_F(RealHelper, OpensAuthorisesRevokesAndRefusesWhatItDoesNotKnow) {
    const std::string secret = folder.path + "/secret";
    std::ofstream(secret) << "secret";
    chmod(secret.c_str(), 0600);
    int fd = -1;
    const int status =
        bounded([&] { return auth_openx(secret.c_str(), O_RDONLY, 0, 2, nullptr, &fd); }, kLimit);
    // Without root the refusal itself is the expected result, and the remaining steps, which need
    // the rights, are left out.
    if (!admin()) {
        EXPECT_EQ(status, EACCES);
        return;
    }
    ASSERT_EQ(status, 0);
    // Eight zeroed bytes for six read leave a terminator for the string comparison.
    char text[8] = {};
    EXPECT_EQ(pread(fd, text, sizeof text, 0), 6);
    EXPECT_STREQ(text, "secret");
    close(fd);
    // Creation with a mode, through the empty right name.
    const std::string made = folder.path + "/made";
    fd = bounded([&] { return auth_open(made.c_str(), O_CREAT | O_WRONLY, 0600); }, kLimit);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);

    EXPECT_EQ(bounded([&] { return authorise_access("/dev/sdb", O_RDWR, 2); }, kLimit), 0);
    EXPECT_EQ(bounded([&] { return revoke_access("/dev/sdb", 1); }, kLimit), 0);
    EXPECT_EQ(bounded([&] { return auth_chown(made.c_str(), 65534, 65534); }, kLimit), 0);
    // The owner is read back with stat, so the test checks the effect on the file and not just the
    // reply's status.
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(bounded([&] { return auth_unlink(made.c_str()); }, kLimit), 0);
    errno = 0;
    EXPECT_EQ(bounded(
                  [&] {
                      // errno belongs to the calling thread and later calls may change it, so it
                      // is captured together with the result right after the call.
                      const int r = auth_unlink(made.c_str());
                      return std::make_pair(r, errno);
                  },
                  kLimit),
              std::make_pair(-1, ENOENT));

    JTHelperTool *tool = JTHelperTool::sharedInstance();
    EXPECT_EQ(
        bounded([&] { return tool->performCommand(QStringLiteral("no_such_command")); }, kLimit),
        10002);
    // The three refusals differ: an unknown word gives 10002, chown with two arguments 10004, and
    // a right number of arguments with "zz" in place of a number EINVAL.
    EXPECT_EQ(bounded([&] { return tool->performCommand(QStringLiteral("chown /x 1")); }, kLimit),
              10004);
    EXPECT_EQ(
        bounded([&] { return tool->performCommand(QStringLiteral("access /x zz 0 2")); }, kLimit),
        EINVAL);
}

TEST_F(RealHelper, RequestsOfManyThreadsEachGetTheirReply) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Each thread has a device name of its own, from /dev/sda for t = 0 to /dev/sdh
                // for t = 7, and i % 3 cycles the second argument through 0, 1 and 2.
                const std::string path = "/dev/sd" + std::string(1, char('a' + t));
                if (revoke_access(path.c_str(), static_cast<unsigned>(i % 3)) != 0) ++failures;
            }
        });
    bounded(
        [&] {
            for (auto &thread : threads) thread.join();
            return 0;
        },
        kLimit);
    // The threads only count failures; the assertion is made here, after all 200 requests have
    // ended and the threads are joined.
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(RealHelper, ALostHelperIsStartedAgain) {
    JTHelperTool *tool = JTHelperTool::sharedInstance();
    EXPECT_EQ(bounded([&] { return revoke_access("/dev/sdb", 0); }, kLimit), 0);
    tool->terminateHelper();
    // Nothing starts the helper explicitly: the request itself has to bring up a new one after
    // terminateHelper.
    EXPECT_EQ(bounded([&] { return revoke_access("/dev/sdb", 0); }, kLimit), 0);
}

} // namespace
