// exec_on_term in a set-user-id helper started by an ordinary user: the
// application is relaunched as that user, never as root.
#include "JTApp/testing/TempFolder.h"
#include "authorization/authorization.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a root-owned set-user-id copy of the helper from a child process that has given up root,
// and asks it to relaunch a small script. The script records its own user id, which shows whose
// identity the relaunch used. The child sends back through a pipe the two lines it read from the
// helper, followed by the Uid line of the helper's /proc status. The parent stays root, reads the
// pipe to its end and only then does the checking.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// One line from the socket; a descriptor passed with it is closed on receipt.
std::string read_line(int socket, std::string *buffered) {
    // Text after the newline stays in `buffered`, so two lines that arrive in one read are
    // returned by two calls.
    for (;;) {
        const size_t feed = buffered->find('\n');
        if (feed != std::string::npos) {
            std::string l = buffered->substr(0, feed);
            buffered->erase(0, feed + 1);
            return l;
        }
        pollfd p = {socket, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return "<none>";
        char chunk[512];
        const ssize_t n = read(socket, chunk, sizeof chunk);
        if (n <= 0) return "<end>";
        buffered->append(chunk, static_cast<size_t>(n));
    }
}

TEST(ExecOnTermProgram, RelaunchesAsTheUserWhoStartedTheHelper) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id copy";
    TempFolder folder{"korvane-exec"};
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The script runs as nobody and has to create its record in this folder.
    ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
    const std::string copy = folder.path + "/Korvane Helper";
    fs::copy_file(KORVANE_HELPER_PROGRAM, copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    // The mode is set after the owner, because chown can clear the set-user-id bit.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    const std::string record = folder.path + "/relaunched";
    const std::string app = folder.path + "/app";
    // The id is written under a temporary name and then renamed, so the parent, which waits for
    // the record to exist, cannot read it half written.
    std::ofstream(app) << "#!/bin/sh\nid -u > " << record << ".tmp && mv " << record << ".tmp "
                       << record << "\n";
    ASSERT_EQ(chmod(app.c_str(), 0755), 0);

    int report[2];
    // Close-on-exec keeps the write end out of the helper and the script; otherwise the parent's
    // read would not end while either still ran.
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string result;
        int pair[2];
        pid_t helper = -1;
        // Groups go first and the user id last, since without root the process could no longer
        // change its groups.
        if (setgroups(0, nullptr) != 0 ||
            setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            result = "cannot drop root";
        } else {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
            posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            char *argv[] = {const_cast<char *>(copy.c_str()), nullptr};
            if (posix_spawn(&helper, copy.c_str(), &actions, nullptr, argv, environ) != 0)
                helper = -1;
            posix_spawn_file_actions_destroy(&actions);
            close(pair[1]);
            AuthorizationExternalForm form;
            std::string buffered;
            const std::string request = "1 exec_on_term " + app + "\n";
            // The authorization form goes ahead of the first request as raw bytes, with no newline
            // after it.
            if (helper > 0 &&
                authorization_make_external_form(authorization_shared(), &form) == 0 &&
                write(pair[0], form.bytes, sizeof form.bytes) == sizeof form.bytes &&
                write(pair[0], request.data(), request.size()) ==
                    static_cast<ssize_t>(request.size())) {
                result = read_line(pair[0], &buffered) + ";";
                // The descriptor is fetched once the reply has announced it.
                (void)!write(pair[0], "1 GET_FD\n", 9);
                // The descriptor's message: reading it without its control
                // data closes the passed end, as a quitting application does.
                result += read_line(pair[0], &buffered) + ";";
            } else {
                result = "cannot start the copy";
            }
            // Read while the socket is still open: the wait below counts on the helper ending once
            // it is closed, and its status would go with it.
            std::ifstream status("/proc/" + std::to_string(helper) + "/status");
            for (std::string l; std::getline(status, l);)
                if (l.rfind("Uid:", 0) == 0) result += l;
            close(pair[0]);
            if (helper > 0) waitpid(helper, nullptr, 0);
        }
        (void)!write(report[1], result.data(), result.size());
        // Leaves without returning into the test runner, which the forked child shares as a copy.
        _exit(0);
    }
    close(report[1]);
    std::string result;
    char chunk[256];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
        result.append(chunk, static_cast<size_t>(n));
    close(report[0]);
    waitpid(child, nullptr, 0);
    const size_t ids = result.find("Uid:");
    ASSERT_NE(ids, std::string::npos) << result;
    // The effective id starts at 1, so a line that does not parse leads to the skip and not to a
    // pass.
    unsigned real = 0, effective = 1;
    sscanf(result.c_str() + ids, "Uid: %u %u", &real, &effective);
    if (effective != 0)
        GTEST_SKIP() << "the copy did not run set-user-id root here (nosuid?): " << result;
    // Each line was stored with a semicolon after it: "1 REPLY 0 -1" and then the empty line that
    // carried the descriptor.
    EXPECT_EQ(result.substr(0, ids), "1 REPLY 0 -1;;");
    // The script runs on after the reply, so its record is awaited for up to 1000 times 10 ms,
    // about 10 seconds.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string uid;
    std::ifstream(record) >> uid;
    EXPECT_EQ(uid, std::to_string(nobody->pw_uid));
}

} // namespace
