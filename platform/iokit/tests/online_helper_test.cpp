// The on-line helper extension's client: the answers for real files, the
// connection's loading of the extension and its sticky failure, and the
// reconnection after a dead port.
#include "platform/iokit/online_helper.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Drives the client through ohkc_in_use and checks the code it returns, with the loading step, the
// authorisation and the connection replaced by hooks. SetUp points KORVANE_STATE_DIR at a fresh
// folder, resets the client and zeroes the load count; a fixture test then installs an environment
// or a script before its first query. The client's state belongs to the process, not to the
// fixture, so TearDown has to undo the hooks, the published class and the variable, or they would
// leak into the next test.
class OnlineHelperClient : public testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/dev/shm/korvane-ohkc-XXXXXX";
        char *made = mkdtemp(templ);
        if (!made) {
            // mkdtemp writes the name into its argument, so the fallback is a mutable string; dir
            // copies the name before that string goes out of scope.
            std::string fallback = "/tmp/korvane-ohkc-XXXXXX";
            made = mkdtemp(fallback.data());
            dir = made ? made : "";
        } else {
            dir = made;
        }
        ASSERT_FALSE(dir.empty());
        setenv("KORVANE_STATE_DIR", (dir + "/run").c_str(), 1);
        ohkc_reset();
        loads = 0;
    }
    void TearDown() override {
        // The script is a local of the test body and is gone by now, so the client's pointer to it
        // is dropped first.
        ohkc_use_script(nullptr);
        ohkc_set_environment({});
        ohkc_reset();
        iokit_service_withdraw(kOnlineHelperClass);
        unsetenv("KORVANE_STATE_DIR");
        std::string command = "rm -rf '" + dir + "'";
        (void)system(command.c_str());
    }

    // The extension "loads" by publishing its class, or not at all.
    static int publishingLoad() {
        loads++;
        iokit_service_publish(kOnlineHelperClass);
        return 0;
    }
    static int silentLoad() {
        loads++;
        return 0;
    }
    static int failedLoad() {
        loads++;
        return -1;
    }

    std::string dir;
    // Static because the load functions are static members and have no fixture object to count in.
    static inline std::atomic<int> loads{0};
};

TEST_F(OnlineHelperClient, AFileHeldByAnotherProcessIsBusyUntilItExits) {
    ohkc_environment environment;
    environment.load = publishingLoad;
    ohkc_set_environment(environment);
    const std::string path = dir + "/held";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The child writes its byte after opening the file, so the parent cannot query before that
    // open has been tried.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int held = open(path.c_str(), O_RDONLY);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(held >= 0 ? 0 : 1);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(ohkc_in_use(path.c_str()), 3);
    EXPECT_EQ(loads, 1);
    kill(child, SIGTERM);
    // Once the child is reaped its descriptors are closed, so the next query must see the file as
    // free.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(ohkc_in_use(path.c_str()), 0);
    EXPECT_EQ(ohkc_in_use((dir + "/missing").c_str()), 1);
    // Three queries, one load: the connection made by the first serves the other two.
    EXPECT_EQ(loads, 1);
}

TEST_F(OnlineHelperClient, AFailedLoadIsTriedOnce) {
    ohkc_environment environment;
    environment.load = failedLoad;
    ohkc_set_environment(environment);
    // The call that runs the load passes on its -1; the next answers 2 without loading again.
    EXPECT_EQ(ohkc_in_use("/"), -1);
    EXPECT_EQ(ohkc_in_use("/"), 2);
    EXPECT_EQ(loads, 1);
}

TEST_F(OnlineHelperClient, AnExtensionWithoutTheServiceIsWaitedForThenGivenUp) {
    ohkc_environment environment;
    environment.load = silentLoad;
    environment.load_wait_seconds = 0.05;
    ohkc_set_environment(environment);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ohkc_in_use("/"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "online-helper: unable to connect to KEXT after loading\n");
    EXPECT_EQ(ohkc_in_use("/"), 2);
    EXPECT_EQ(loads, 1);
}

TEST_F(OnlineHelperClient, ADeadPortIsReopenedOnce) {
    iokit_service_publish(kOnlineHelperClass);
    ohkc_script script;
    script.answers["/x"] = kIOReturnBusy;
    ohkc_use_script(&script);
    // The first connection is dead and the second gives the scripted busy answer, hence 3 and two
    // connections.
    script.dead_ports = 1;
    EXPECT_EQ(ohkc_in_use("/x"), 3);
    EXPECT_EQ(script.connections, 2);
    // Now the reopened port is dead as well, and the call gives up with 2 instead of trying a
    // third.
    script.dead_ports = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ohkc_in_use("/x"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "online-helper: ohkc_in_use error 10000003\n");
    // A cancelled authorisation and another refusal.
    ohkc_reset();
    ohkc_environment environment;
    environment.authorise = [] { return -60006; };
    ohkc_set_environment(environment);
    EXPECT_EQ(ohkc_in_use("/x"), 4);
    environment.authorise = [] { return -60005; };
    ohkc_set_environment(environment);
    EXPECT_EQ(ohkc_in_use("/x"), 2);
}

TEST(OnlineHelperPaths, OnlyHFSMountsOfTheTableHoldSimulatedFiles) {
    ohkc_simulated_file f;
    EXPECT_EQ(ohkc_find_simulated_file("relative", "/nonexistent", &f), -1);
    EXPECT_EQ(ohkc_find_simulated_file("/a/../b", "/nonexistent", &f), -1);
    // A "." or ".." component is refused with -1, like a relative path; a plain absolute path that
    // no mount holds gives 0.
    EXPECT_EQ(ohkc_find_simulated_file("/a/./b", "/nonexistent", &f), -1);
    EXPECT_EQ(ohkc_find_simulated_file("/a/b", "/nonexistent", &f), 0);
}

} // namespace
