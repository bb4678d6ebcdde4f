// The helper's small system commands: bless, startup_disk, live_resize,
// mount, unmount, exec_on_term, install and processes_using_disk. Each ends
// with one final reply; a malformed word is refused with EINVAL before
// anything runs.
#include "command_arguments.h"
#include "system_tools.h"

#include "JTApp/helper/helper.h"
#include "platform/diskarb/diskarb.h"
#include "platform/diskarb/linux_backend.h"
#include "platform/diskarb/mount_table.h"
#include "utils/utils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// authorise_right for no right with interaction 1; false after replying a
// refusal.
bool authorised(invocation *inv, const char *right = nullptr) {
    const int status = authorise_right(right, 1);
    if (status == 0) return true;
    send_reply(inv, status);
    return false;
}

void bless_handler(invocation *inv) {
    if (!authorised(inv)) return;
    const std::string bless = system_tool_path("bless");
    send_reply(inv,
               run_tool(bless.c_str(), "--folder", "%s", inv->words[1].c_str(), "--file", "%s",
                        inv->words[2].c_str(), "--label", "%s", inv->words[3].c_str(), nullptr));
}

void startup_disk_handler(invocation *inv) {
    if (!authorised(inv, "system.preferences.startupdisk")) return;
    const std::string bless = system_tool_path("bless");
    const bool next_only = inv->words[2].rfind('1', 0) == 0;
    send_reply(inv, run_tool(bless.c_str(), "--device", "%s", inv->words[1].c_str(), "--setBoot",
                             next_only ? "--nextonly" : nullptr, nullptr));
}

// The platform's resize request means something else, or nothing, to this
// kernel: it is never issued.
void live_resize_handler(invocation *inv) {
    if (!authorised(inv)) return;
    unsigned long long size;
    if (!parse_decimal(inv->words[2], ULLONG_MAX, &size)) {
        fprintf(stderr, "live_resize: bad size \"%s\"\n", inv->words[2].c_str());
        return send_reply(inv, EINVAL);
    }
    const int fd = open(inv->words[1].c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return send_reply(inv, errno);
    fprintf(stderr, "live_resize %s %llu\n", inv->words[1].c_str(), size);
    close(fd);
    send_reply(inv, ENOTSUP);
}

// A mount or unmount through the disk arbitration layer: the status of its
// dissenter (with the text as data), 0 without one.
void da_mount_or_unmount(invocation *inv, bool mount) {
    unsigned long long options = 0;
    if (inv->word_count > 3 && !parse_decimal(inv->words[3], UINT32_MAX, &options)) {
        fprintf(stderr, "%s: bad options \"%s\"\n", inv->words[0].c_str(), inv->words[3].c_str());
        return send_reply(inv, EINVAL);
    }
    std::shared_ptr<diskarb::LinuxBackend> backend;
    try {
        backend = diskarb::LinuxBackend::create(diskarb::mt_default_state_dir(),
                                                helper_current_options().sysfs_root, false);
    } catch (const std::exception &e) {
        // Its own status, with the back end's message for the client to show:
        // status 1 would read as a missing disk, or as EPERM, a refusal.
        fprintf(stderr, "Disk arbitration unavailable for %s: %s\n", inv->words[2].c_str(),
                e.what());
        const std::string text = e.what();
        return send_reply_with_data(inv, HELPER_BACKEND_FAILED, text.data(), text.size());
    }
    auto session = diskarb::Session::create(backend);
    const auto disk = session->disk_from_bsd_name(inv->words[2]);
    if (!disk) {
        fprintf(stderr, "No such disk: %s\n", inv->words[2].c_str());
        session->invalidate();
        return send_reply(inv, 1);
    }
    struct result_record {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int32_t status = -1;
        std::string text;
    };
    auto result = std::make_shared<result_record>();
    const auto completion = [result](const diskarb::DADisk &, const diskarb::Result &r) {
        std::lock_guard lock(result->lock);
        result->status = r ? static_cast<int32_t>(r->status) : 0;
        if (r) result->text = r->text;
        result->finished = true;
        result->done.notify_all();
    };
    if (mount)
        session->mount(*disk, std::string(), static_cast<uint32_t>(options), completion);
    else
        session->unmount(*disk, static_cast<uint32_t>(options), completion);
    std::unique_lock lock(result->lock);
    result->done.wait(lock, [&] { return result->finished; });
    const int32_t status = result->status;
    const std::string text = result->text;
    lock.unlock();
    session->invalidate();
    if (!text.empty()) return send_reply_with_data(inv, status, text.data(), text.size());
    send_reply(inv, status);
}

void mount_handler(invocation *inv) {
    if (!authorised(inv)) return;
    if (inv->words[1] == "1") {
        if (inv->word_count < 3) return send_reply(inv, EINVAL);
        return da_mount_or_unmount(inv, true);
    }
    std::string line = "running 'mount";
    for (size_t i = 2; i < inv->words.size(); ++i) line += " " + inv->words[i];
    line += "'\n";
    fputs(line.c_str(), stderr);
    const std::string mount = system_tool_path("mount");
    std::vector<char *> argv{const_cast<char *>(mount.c_str())};
    for (size_t i = 2; i < inv->words.size(); ++i) argv.push_back(inv->words[i].data());
    argv.push_back(nullptr);
    send_reply(inv, run_tool_beside_replies(argv.data()));
}

void unmount_handler(invocation *inv) {
    if (!authorised(inv)) return;
    if (inv->words[1] == "1") {
        if (inv->word_count < 3) return send_reply(inv, EINVAL);
        return da_mount_or_unmount(inv, false);
    }
    if (inv->word_count != 3) return send_reply(inv, EINVAL);
    send_reply(inv, umount2(inv->words[2].c_str(), 0) == 0 ? 0 : errno);
}

// exec_on_term: the per-command state.
struct relaunch_state {
    std::atomic<bool> relaunched{false};
};

// Starts the program as the user, detached: a middle child exits at once so
// that the program is nobody's zombie. 0 or -1.
int start_as_user(const std::string &path, uid_t uid, gid_t gid) {
    std::vector<gid_t> groups;
    std::string name;
    {
        passwd entry, *found = nullptr;
        std::vector<char> buffer(4096);
        if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            name = found->pw_name;
    }
    if (!name.empty()) {
        int count = 64;
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            getgrouplist(name.c_str(), gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(std::max(count, 0)));
    }
    if (groups.empty()) groups.push_back(gid);
    const pid_t middle = fork();
    if (middle < 0) return -1;
    if (middle == 0) {
        if (fork() != 0) _exit(0);
        setsid();
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            if (null > 2) close(null);
        }
        closefrom(3);
        if ((geteuid() == 0 && setgroups(groups.size(), groups.data()) != 0) ||
            setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(127);
        char *const argv[] = {const_cast<char *>(path.c_str()), nullptr};
        execve(path.c_str(), argv, environ);
        _exit(127);
    }
    int status;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

// The exit cleanups run with the server's lock held, so neither the
// cleanup nor the command it waits for may take it: the mark is read as it
// stands.
bool aborted_mark(invocation *inv) {
    return std::atomic_ref<bool>(inv->aborted).load(std::memory_order_relaxed);
}

// Runs when the helper exits: it waits for the relaunch so that the helper
// outlives the application long enough.
void wait_for_exec_on_term(invocation *inv) {
    auto *state = static_cast<relaunch_state *>(inv->state);
    while (state && !state->relaunched) {
        if (aborted_mark(inv)) break;
        sleep(1);
    }
}

void exec_on_term_handler(invocation *inv) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return send_reply(inv, errno);
    uid_t uid;
    gid_t gid;
    requesting_user(&uid, &gid);
    auto *state = new relaunch_state;
    set_invocation_state(inv, state, [](void *p) { delete static_cast<relaunch_state *>(p); });
    send_reply_with_fd(inv, ends[1]);
    // Set after the reply: the exit cleanups hold the server's lock, which
    // the reply takes. A client that goes before fetching the writing end
    // aborts the request, and the program does not run; a fetched end runs
    // it once, when the application has closed it.
    set_invocation_cleanup(inv, wait_for_exec_on_term);
    // Every copy of the writing end closed: the application has quit.
    char byte;
    for (;;) {
        const ssize_t n = read(ends[0], &byte, 1);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(ends[0]);
    if (!aborted_mark(inv) && start_as_user(inv->words[1], uid, gid) != 0)
        fprintf(stderr, "exec_on_term: cannot start %s (%d)\n", inv->words[1].c_str(), errno);
    state->relaunched = true;
}

void install_handler(invocation *inv) {
    // Whoever asks must be allowed to replace files: the peer is judged
    // first, also when this helper runs as root.
    if (!authorised(inv)) return;
    const std::string &source = inv->words[1];
    const std::string &destination = inv->words[2];
    std::string folder = destination + ".XXXXXX";
    if (!mkdtemp(folder.data())) {
        const int error = errno;
        if (error != EACCES && error != EPERM)
            fprintf(stderr, "insthelper: mkdtemp failed (%d)\n", error);
        return send_reply(inv, error);
    }
    const std::string fresh = folder + "/new", old = folder + "/old";
    copy_options options = {};
    options.flags = copy_descend;
    int status = 1000;
    if (copy_file(source.c_str(), fresh.c_str(), &options)) {
        const bool moved_old = rename(destination.c_str(), old.c_str()) == 0;
        const int error = moved_old ? 0 : errno;
        if (!moved_old && error != ENOENT)
            fprintf(stderr, "insthelper: rename (1) failed (%d)\n", error);
        if (moved_old || error == ENOENT) {
            if (rename(fresh.c_str(), destination.c_str()) == 0) {
                status = 0;
            } else {
                fprintf(stderr, "insthelper: rename (2) failed (%d)\n", errno);
                // The previous copy goes back before the folder is removed.
                if (moved_old && rename(old.c_str(), destination.c_str()) != 0)
                    fprintf(stderr, "insthelper: cannot restore %s (%d)\n", destination.c_str(),
                            errno);
            }
        }
    }
    std::string rm = system_tool_path("rm");
    char *const remove[] = {rm.data(), const_cast<char *>("-rf"), folder.data(), nullptr};
    run_tool_beside_replies(remove);
    send_reply(inv, status);
}

void processes_using_disk_handler(invocation *inv) {
    if (!authorised(inv)) return;
    std::vector<char> buffer;
    try {
        buffer.resize(0x10000);
    } catch (const std::bad_alloc &) {
        return send_reply(inv, ENOMEM);
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return send_reply(inv, errno);
    const std::string lsof = system_tool_path("lsof");
    const std::string &disk = inv->words[1];
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        return send_reply(inv, error);
    }
    if (pid == 0) {
        if (geteuid() == 0 && setuid(0) != 0) _exit(1);
        dup2(ends[1], 1);
        char *const argv[] = {const_cast<char *>("lsof"), const_cast<char *>("-FpcL"),
                              const_cast<char *>(disk.c_str()), nullptr};
        char *const environment[] = {nullptr};
        execve(lsof.c_str(), argv, environment);
        _exit(1);
    }
    close(ends[1]);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(lsof_time_limit());
    size_t got = 0;
    bool end_of_file = false;
    while (got < buffer.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {ends[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "%s: select error: %s; killing (disk %s)\n", program_name(),
                    strerror(errno), disk.c_str());
            break;
        }
        if (ready == 0) {
            fprintf(stderr, "%s: lsof timed out, killing (disk %s)\n", program_name(),
                    disk.c_str());
            break;
        }
        const ssize_t n = read(ends[0], buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "%s: problem with lsof, killing (disk %s)\n", program_name(),
                    disk.c_str());
            break;
        }
        if (n == 0) {
            end_of_file = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (!end_of_file) kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(ends[0]);
    send_reply_with_data(inv, 0, buffer.data(), got);
}

helper_command_registration g_bless{{nullptr, "bless", bless_handler, 4, 4}};
helper_command_registration g_startup_disk{{nullptr, "startup_disk", startup_disk_handler, 3, 3}};
helper_command_registration g_live_resize{{nullptr, "live_resize", live_resize_handler, 3, 3}};
helper_command_registration g_mount{{nullptr, "mount", mount_handler, 2, 256}};
helper_command_registration g_unmount{{nullptr, "unmount", unmount_handler, 2, 4}};
helper_command_registration g_exec_on_term{{nullptr, "exec_on_term", exec_on_term_handler, 2, 2}};
helper_command_registration g_install{{nullptr, "install", install_handler, 3, 4}};
helper_command_registration g_processes_using_disk{
    {nullptr, "processes_using_disk", processes_using_disk_handler, 2, 2}};

} // namespace
