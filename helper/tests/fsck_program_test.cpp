// The real programs together: "Korvane Helper" from the build's application
// folder runs bin/fsck_hfs beside it and passes its output to the client.
#include "JTApp/testing/TempFolder.h"
#include "fixture_support.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives the built helper as a separate process over a socket pair and has it check a volume image
// with one altered byte. Client starts the process, sends it request lines and collects both the
// reply text and any descriptor passed along with it. The same image is checked, repaired and
// checked again, so the runs depend on their order. Each run's output is read from the passed
// descriptor to its end before the final reply is awaited.
extern char **environ;

namespace {

struct Client {
    pid_t pid = -1;
    int socket = -1;
    std::string buffered;
    int received = -1;

    // If the socket pair or the spawn fails, `pid` stays -1; the test checks it before sending
    // anything.
    explicit Client(const std::string &program, const std::string &errors) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("--test-mode"),
                        nullptr};
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With this copy closed, the helper's exit shows up as the end of the stream instead of a
        // 60-second wait.
        close(pair[1]);
        socket = pair[0];
    }
    ~Client() {
        if (received >= 0) close(received);
        close(socket);
        if (pid > 0) {
            // The kill makes the wait return even if the helper is still busy or ignores the
            // closed socket.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool send(const std::string &text) {
        // MSG_NOSIGNAL turns a vanished helper into a false result; a plain write would raise
        // SIGPIPE and end the whole test program.
        return ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // The next line; a descriptor that comes with it is kept in `received`.
    std::string line() {
        for (;;) {
            const size_t feed = buffered.find('\n');
            if (feed != std::string::npos) {
                std::string l = buffered.substr(0, feed);
                buffered.erase(0, feed + 1);
                return l;
            }
            pollfd p = {socket, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) return "<none>";
            char chunk[4096];
            iovec io = {chunk, sizeof chunk};
            alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
            msghdr message = {};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = space;
            message.msg_controllen = sizeof space;
            const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
            if (n <= 0) return "<end>";
            for (cmsghdr *h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h))
                if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
                    memcpy(&received, CMSG_DATA(h), sizeof received);
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }
};

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

TEST(FsckProgram, TheHelperRunsTheCheckerOfItsFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "the helper grants rights to root or sudo only";
    TempFolder folder{"korvane-fsck"};
    hfs_test::FixtureImage fixture("small-frag");
    ASSERT_TRUE(fixture.ok()) << fixture.error();
    std::string bytes;
    ASSERT_TRUE(hfs_test::read_file(fixture.path(), &bytes));
    // The volume header starts at byte 1024 and keeps this count big-endian in its bytes 48 to 51,
    // so the lowest byte is the one changed.
    bytes[1024 + 51] = char(bytes[1024 + 51] + 3); // free-block count
    const std::string image = folder.path + "/damaged.img";
    std::ofstream(image, std::ios::binary) << bytes;

    Client helper(KORVANE_HELPER_PROGRAM, folder.path + "/errors");
    ASSERT_GT(helper.pid, 0);
    // With -n the damage is only reported (4), with -y it is repaired (1), and the last -n finds
    // nothing left to report (0).
    struct Run {
        const char *arguments;
        int exit_code;
        const char *seen;
    } runs[] = {
        {"-f -g -n", 4, "(E, \"%@\", 1)"},
        {"-f -g -y", 1, "was repaired successfully"},
        {"-f -g -n", 0, "appears to be OK"},
    };
    unsigned id = 1;
    for (const Run &run : runs) {
        SCOPED_TRACE(run.arguments);
        const std::string n = std::to_string(id++);
        ASSERT_TRUE(helper.send(n + " fsck_hfs " + run.arguments + " " + image + "\n"));
        // The descriptor is only announced here; it comes with an empty line after GET_FD.
        ASSERT_EQ(helper.line(), n + " FD");
        ASSERT_TRUE(helper.send(n + " GET_FD\n"));
        ASSERT_EQ(helper.line(), "");
        ASSERT_GE(helper.received, 0);
        const std::string output = read_to_end(helper.received);
        close(helper.received);
        helper.received = -1;
        EXPECT_NE(output.find(run.seen), std::string::npos) << output;
        // The reply carries a wait status, with the exit code in the second byte: exit code 4
        // arrives as 1024 and 1 as 256.
        EXPECT_EQ(helper.line(), n + " REPLY " + std::to_string(run.exit_code * 256));
    }
    // A system tool's own output stays out of the reply stream.
    ASSERT_TRUE(helper.send("9 mount 0 --version\n"));
    // The helper's standard output is this socket, so version text printed by mount would be read
    // here in place of the reply.
    EXPECT_EQ(helper.line(), "9 REPLY 0");
}

} // namespace
