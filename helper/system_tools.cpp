#include "system_tools.h"

#include "JTApp/helper/helper.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct system_tool {
    const char *name;
    const char *path;
};

const system_tool kTools[] = {
    {"bless", "/usr/sbin/bless"},  {"mount", "/bin/mount"},
    {"lsof", "/usr/bin/lsof"},     {"rm", "/bin/rm"},
    {"gunzip", "/usr/bin/gunzip"}, {"hdiutil", "/usr/bin/hdiutil"},
    {"tar", "/usr/bin/tar"},       {"pax", "/usr/bin/pax"},
};

std::mutex &g_mutex = *new std::mutex;
std::map<std::string, std::string> &g_overrides = *new std::map<std::string, std::string>;
std::atomic<int> g_lsof_limit{20000};

} // namespace

std::string system_tool_path(const char *name) {
    {
        std::lock_guard lock(g_mutex);
        auto it = g_overrides.find(name);
        if (it != g_overrides.end()) return it->second;
    }
    if (strcmp(name, "fsck_hfs") == 0) {
        // The checker of the application folder, beside this program.
        const char *self = get_executable_path();
        if (!self) return std::string();
        std::string path = self;
        const size_t slash = path.rfind('/');
        return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
               "/fsck_hfs";
    }
    for (const system_tool &tool : kTools)
        if (strcmp(tool.name, name) == 0) return tool.path;
    return std::string();
}

void system_tool_override(const char *name, const std::string &path) {
    std::lock_guard lock(g_mutex);
    if (path.empty())
        g_overrides.erase(name);
    else
        g_overrides[name] = path;
}

void set_lsof_time_limit(int milliseconds) {
    g_lsof_limit = milliseconds;
}

int lsof_time_limit() {
    return g_lsof_limit;
}

// Runs a program and waits for it, as run_toolx does, but with its standard
// output on standard error: the helper's own standard output carries the
// replies, which a tool's text would corrupt. The exit status, or -1
// (errno set when it could not start).
int run_tool_beside_replies(char *const argv[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], strerror(started));
        errno = started;
        return -1;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The requesting user: the peer of the request stream, or this process's
// real user when the stream is no socket.
void requesting_user(uid_t *uid, gid_t *gid) {
    ucred peer = {};
    socklen_t length = sizeof peer;
    if (getsockopt(helper_current_options().input, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
        *uid = peer.uid;
        *gid = peer.gid;
        return;
    }
    *uid = getuid();
    *gid = getgid();
}
