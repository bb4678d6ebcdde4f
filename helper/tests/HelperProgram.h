// One "Korvane Helper" program started by a test on a socket pair, its
// standard error in a file.
#pragma once

#include "authorization/authorization.h"

#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts a helper program with one end of a socket pair as its standard input and output, and lets
// a test write requests and read reply lines over the other end. Without a user the child is
// spawned directly; with one it is forked, so that its identity can be changed before the exec.
// Reply bytes gather in one buffer from which lines are cut, while standard error goes to a file
// to be read back later. Collecting the exit status clears the pid, which tells the destructor
// that no process is left to kill.
extern char **environ;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Program {
    pid_t pid = -1;
    int socket = -1;
    std::string errors;
    std::string buffered;

    // With a user, the program runs as that user and group with no others
    // (this process must be root).
    Program(const std::string &program, const std::string &errorFile,
            std::vector<std::string> arguments = {}, const passwd *user = nullptr) {
        errors = errorFile;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        if (user) {
            startAs(*user, program, pair[1], arguments);
            close(pair[1]);
            socket = pair[0];
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The pair was made close-on-exec, so just these copies on 0 and 1 live past the exec. The
        // child thus holds no copy of the test's end and meets end of input when the test closes
        // it.
        posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (std::string &a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pair[1]);
        socket = pair[0];
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(socket);
    }
    bool write(const void *bytes, size_t length) {
        return send(socket, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }
    bool write(const std::string &text) { return write(text.data(), text.size()); }
    bool sendForm() {
        AuthorizationExternalForm form;
        return authorization_make_external_form(authorization_shared(), &form) == 0 &&
               write(form.bytes, sizeof form.bytes);
    }
    std::string line() {
        for (;;) {
            const size_t feed = buffered.find('\n');
            if (feed != std::string::npos) {
                std::string l = buffered.substr(0, feed);
                buffered.erase(0, feed + 1);
                return l;
            }
            pollfd p = {socket, POLLIN, 0};
            char chunk[512];
            if (poll(&p, 1, 30000) != 1) return "<none>";
            const ssize_t n = read(socket, chunk, sizeof chunk);
            if (n <= 0) return "<end>";
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit status, or -1 when it ended otherwise.
    int exitStatus() {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        // A reaped pid may be given to another process; -1 keeps the destructor from killing that
        // one.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string errorText() { return slurp(errors); }

  private:
    void startAs(const passwd &user, const std::string &program, int end,
                 std::vector<std::string> &arguments) {
        const int error = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (error < 0) return;
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (std::string &a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            // The user id goes last: once it is dropped, the process may no longer change its
            // groups. 126 tells a failed set-up from 127, a failed exec.
            if (dup2(end, 0) < 0 || dup2(end, 1) < 0 || dup2(error, 2) < 0 ||
                setgroups(0, nullptr) != 0 ||
                setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0 ||
                setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0)
                _exit(126);
            closefrom(3);
            execve(program.c_str(), argv.data(), environ);
            _exit(127);
        }
        close(error);
    }
};

const std::string kProgram = KORVANE_HELPER_PROGRAM;

} // namespace
