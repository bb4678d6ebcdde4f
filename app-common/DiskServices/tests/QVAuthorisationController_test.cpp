// The access values each call sends the helper, and what a refusal gives.
#include "DiskServices/QVAuthorisationController.h"
#include "JTApp/testing/FakeHelper.h"
#include "JTApp/testing/JTTestSupport.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using FakeHelper::bounded;

namespace {

// Drives the controller against a fake helper and checks both ends of each call: the words the
// helper received and the result, errno or log line the caller gets back. The helper's answer is
// set first, the call is made inside bounded, and then the last recorded request is read. bounded
// returns what its lambda returns, so the revoke calls, which give no result, return a dummy 0.
class AuthorisationController : public FakeHelper::Test {};

// Drops the first element of the latest request, so index 0 is the command word. The result is
// empty if nothing was requested.
std::vector<std::string> lastWords() {
    const auto requests = FakeHelper::requests();
    if (requests.empty()) return {};
    return std::vector<std::string>(requests.back().begin() + 1, requests.back().end());
}

TEST_F(AuthorisationController, AccessValuesOfEachCall) {
    QVAuthorisationController c;
    FakeHelper::setAnswer(0);
    EXPECT_TRUE(
        bounded([&] { return c.authoriseWriteAccessForDiskAllowInteraction("/dev/sdz", true); }));
    EXPECT_EQ(lastWords(), (std::vector<std::string>{"authorise", "/dev/sdz", "2", "1"}));
    EXPECT_TRUE(
        bounded([&] { return c.authoriseReadAccessForDiskAllowInteraction("/dev/sdz", false); }));
    EXPECT_EQ(lastWords(), (std::vector<std::string>{"authorise", "/dev/sdz", "0", "0"}));
    bounded([&] {
        c.revokeWriteAccessForDisk("/dev/sdz");
        return 0;
    });
    // Revoking puts the access value before the device and uses 1 for write, where authorising
    // uses 2.
    EXPECT_EQ(lastWords(), (std::vector<std::string>{"revoke", "1", "/dev/sdz"}));
    bounded([&] {
        c.revokeReadAccessForDisk("/dev/sdz");
        return 0;
    });
    EXPECT_EQ(lastWords(), (std::vector<std::string>{"revoke", "0", "/dev/sdz"}));
}

TEST_F(AuthorisationController, RefusalsAreLoggedAndDescriptorsCarryTheStatus) {
    QVAuthorisationController c;
    const std::string file = FakeHelper::dir() + "/device";
    { std::ofstream(file) << "x"; }
    FakeHelper::setAnswer(0);
    int fd = bounded([&] {
        return c.fdForWriteAccessToDiskAllowInteraction(QString::fromStdString(file), true);
    });
    // Stops here on a failed open, so close is not given -1.
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(lastWords()[0], "access");
    EXPECT_EQ(lastWords()[2], "2");    // O_RDWR
    EXPECT_EQ(lastWords().size(), 5u); // no right named

    LogRecorder log;
    FakeHelper::setAnswer(13);
    EXPECT_FALSE(
        bounded([&] { return c.authoriseWriteAccessForDiskAllowInteraction("/dev/sdz", true); }));
    EXPECT_TRUE(log.contains("Error 13 trying to authorise write access for \"/dev/sdz\"."));
    bounded([&] {
        c.revokeReadAccessForDisk("/dev/sdz");
        return 0;
    });
    EXPECT_TRUE(log.contains("Error 13 trying to revoke read access for \"/dev/sdz\"."));
    // A descriptor the helper refuses (here: the fake helper's open fails).
    const QString missing = QString::fromStdString(FakeHelper::dir() + "/missing");
    int error = 0;
    fd = bounded([&] {
        // errno is copied inside the lambda, straight after the call, since later library calls on
        // the way out of bounded may overwrite it.
        const int got = c.fdForReadAccessToDiskAllowInteraction(missing, false);
        error = errno;
        return got;
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(lastWords()[2], "0"); // O_RDONLY
}

} // namespace
