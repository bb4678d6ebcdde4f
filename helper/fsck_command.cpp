// The helper's "fsck_hfs" command: runs the volume checker with the
// client's arguments and hands the client the reading end of its output
// while it runs; the final reply is the checker's wait status.
#include "command_arguments.h"
#include "system_tools.h"

#include "JTApp/helper/helper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFetchWaitMs = 30000;
constexpr useconds_t kPollMicroseconds = 20000;

void fsck_hfs_handler(invocation *inv) {
    bool repair;
    const size_t first = fsck_scan_options(inv->words, &repair);
    if (!repair) {
        const int status = authorise_right(nullptr, 1);
        if (status != 0) return send_reply(inv, status);
    } else {
        bool needed = true;
        if (!helper_current_options().running_as_root && first < inv->words.size()) {
            // A device this process may write needs no right.
            const int fd = open(inv->words[first].c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
            if (fd >= 0) {
                close(fd);
                needed = false;
            }
        }
        for (size_t i = first; needed && i < inv->words.size(); ++i) {
            const std::string right = "sys.openfile.write" + inv->words[i];
            const int status = authorise_right(right.c_str(), 1);
            if (status != 0) {
                fprintf(stderr, "fsck-helper: not authorised for disk \"%s\".\n",
                        inv->words[i].c_str());
                return send_reply(inv, status);
            }
        }
    }

    const std::string program = system_tool_path("fsck_hfs");
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (size_t i = 1; i < inv->words.size(); ++i) argv.push_back(inv->words[i].data());
    argv.push_back(nullptr);

    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return send_reply(inv, errno);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        const int error = errno;
        close(output[0]);
        close(output[1]);
        return send_reply(inv, error);
    }
    // Standard output on the pipe, standard error on /dev/null, and standard
    // input too: the helper's own is the client's request stream.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char *const environment[] = {nullptr};
    pid_t pid = -1;
    const int started =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    close(null);
    if (started != 0) {
        fprintf(stderr, "Unable to start fsck_hfs: %s!\n", strerror(started));
        close(output[0]);
        return send_reply(inv, started);
    }
    send_fd(inv, output[0]);
    // A silent check can run for long; an abort ends the checker instead of
    // leaving it to run to its end (the client has stopped reading).
    int status = 0;
    bool killed = false;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (ended == pid) break;
        if (ended < 0) {
            if (errno == EINTR) continue;
            status = errno;
            break;
        }
        if (invocation_aborted()) {
            kill(pid, SIGTERM);
            killed = true;
            continue;
        }
        usleep(kPollMicroseconds);
    }
    // A checker that ended at once has its output still in the pipe: the
    // reply waits until the client holds the reading end.
    wait_for_fd_fetch(inv, kFetchWaitMs);
    send_reply(inv, status);
}

helper_command_registration g_fsck_hfs{{nullptr, "fsck_hfs", fsck_hfs_handler, 2, 256}};

} // namespace
