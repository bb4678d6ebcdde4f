/*
 * Runs the helper's side of a conversation with its client: request lines and payloads come in on
 * one descriptor, replies, progress and passed descriptors go out on another. The reading loop
 * turns a line into an invocation, finds its command in a linked list, and runs the built-ins
 * itself while other commands go to worker threads. Handlers answer through the send functions,
 * which let one final reply through and keep messages whole on the output. A descriptor for the
 * client is parked in its invocation until GET_FD collects it. The global mutex guards the
 * invocation list and its flags; helper_configure must come before the loop.
 */
#include "JTApp/helper/helper.h"

#include "JTApp/helper/fd-access.h"
#include "authorization/rights.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

void abort_handler(invocation *inv);
void get_fd_handler(invocation *inv);
void quit_handler(invocation *inv);

// The built-ins end the list; registrations push in front of them.
command_entry g_quit_entry = {nullptr, "QUIT", quit_handler, 1, 1};
command_entry g_get_fd_entry = {&g_quit_entry, "GET_FD", get_fd_handler, 1, 1};
command_entry g_abort_entry = {&g_get_fd_entry, "ABORT", abort_handler, 1, 1};
// Set at compile time to an address, so registrations made by static constructors in other files
// find a usable list whatever order those constructors run in.
command_entry *g_commands = &g_abort_entry;

// Never destroyed: detached request threads may still run when the process
// exits.
std::mutex &g_mutex = *new std::mutex; // the global mutex
// Shared by several kinds of waiter (the authorisation turn, a descriptor's fetch, idle and exit
// waits), hence notify_all and a condition that each waiter checks again.
std::condition_variable &g_condition = *new std::condition_variable;
std::mutex &g_output_mutex = *new std::mutex; // the standard-output stream lock
std::mutex &g_error_mutex = *new std::mutex;  // the standard-error stream lock

// Written by helper_configure and read without the lock by request threads, so it must be settled
// before requests are served.
helper_options &g_options = *new helper_options;
AuthorizationRef g_auth_ref = nullptr;
// Head of the dispatched invocations, newest first. One whose handler has ended stays listed while
// its descriptor waits to be fetched.
invocation *g_active = nullptr;
uint32_t g_last_identifier = 0;
// Counts requests that a worker is running, not threads: a worker waiting in the idle pool is not
// included.
unsigned g_running_threads = 0;
bool g_authorising = false;
// Set by the first cancelled authorisation and kept until helper_reset; it silences later prompts
// of interaction mode 2.
bool g_user_cancelled = false;
bool g_global_authorisation = false;
bool g_self_repair_started = false;
// Input ended: no descriptor can be fetched any more.
bool g_client_gone = false;
// The client said it ends cleanly: no crash log is looked for.
bool g_client_quit = false;
std::string &g_executable_path = *new std::string;
std::string &g_program_name = *new std::string("?");

// Set for the thread that runs a handler. A thread which the handler starts by itself sees null
// here, so send_progress and invocation_aborted do nothing useful there.
thread_local invocation *t_current = nullptr;

void diagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));
void diagnostic(const char *format, ...) {
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The text is formatted before the lock is taken and written under it, so lines of different
    // threads do not mix. Text beyond 2047 bytes is cut.
    std::lock_guard lock(g_error_mutex);
    fputs(text, stderr);
    fflush(stderr);
}

using wait_deadline = std::chrono::steady_clock::time_point;

// A point in time rather than a duration: retries after partial writes or signals share one
// allowance instead of starting a new one each time.
wait_deadline reply_deadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_options.reply_wait_ms);
}

// Waits until `fd` takes more bytes; false when the deadline passed first.
bool wait_writable(int fd, wait_deadline deadline) {
    for (;;) {
        // Worked out again on each turn, so that signals cannot stretch the wait. The cast drops
        // fractions: 0.9 ms left counts as 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p = {fd, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Sends the whole buffer or reports failure; after false, part of it may already be out, so the
// callers treat the client as lost rather than try again. A length of 0 succeeds without a system
// call.
bool write_all(int fd, const void *bytes, size_t length) {
    const char *p = static_cast<const char *>(bytes);
    const wait_deadline deadline = reply_deadline();
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        // The output may be a pipe or a terminal, where send fails with ENOTSOCK. There the
        // don't-wait flag does not exist, so poll comes first and plain write follows.
        if (n < 0 && errno == ENOTSOCK) {
            if (!wait_writable(fd, deadline)) return false;
            n = write(fd, p, length);
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer is waited for until the common deadline; a client that stops
        // reading thus cannot hold the output lock forever.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The client is gone: a descriptor it never fetched can no longer be, and
// a copy the helper keeps could hold its own wait open (a pipe's writing
// end). Each is closed and its request aborted. Under the global mutex.
void client_gone_locked() {
    g_client_gone = true;
    for (invocation *i = g_active; i; i = i->next) {
        if (i->fd < 0) continue;
        close(i->fd);
        i->fd = -1;
        i->aborted = true;
    }
    // Wakes handlers in wait_for_fd_fetch, whose descriptor has just been taken away.
    g_condition.notify_all();
}

// A failed write to the client ends the process. The exit cleanups wait for
// pending requests, so what the client left is dropped first; when the
// global mutex is busy (the exit cleanups themselves), it is left alone.
[[noreturn]] void client_lost() {
    // try_lock rather than lock: exit must go ahead even when another thread holds the mutex at
    // this moment.
    if (g_mutex.try_lock()) {
        client_gone_locked();
        g_mutex.unlock();
    }
    exit(2);
}

// One message on standard output; the client is gone when it cannot be
// written.
void output(const std::string &text) {
    std::unique_lock lock(g_output_mutex);
    if (write_all(g_options.output, text.data(), text.size())) return;
    // Released before the exit, because exit cleanups may write messages too and would otherwise
    // wait for a lock this thread still holds.
    lock.unlock();
    client_lost();
}

// The name of a refused command for the log: printable, and short.
std::string loggable_name(const std::string &word) {
    std::string name;
    // Blanks, control characters and bytes outside ASCII turn into "?", so a line feed inside a
    // quoted command word cannot start a log line of its own: "ch\nown" is logged as "ch?own". The
    // test holds for signed and unsigned char alike.
    for (char c : word.substr(0, 64)) name += c > ' ' && c < 127 ? c : '?';
    return name;
}

// One warning line per refused request: who asked (the peer of the request
// stream, else this process's real user) and for which command; never its
// arguments or payload.
void log_refusal(const std::string &command, int32_t status) {
    ucred peer = {};
    socklen_t length = sizeof peer;
    // Fails when the input is not a Unix socket, a pipe for instance; the real user then stands
    // for the peer, with pid 0.
    if (getsockopt(g_options.input, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        peer.uid = getuid();
        peer.pid = 0;
    }
    diagnostic("warning: refused \"%s\" from uid %u pid %d (status %d)\n",
               loggable_name(command).c_str(), static_cast<unsigned>(peer.uid),
               static_cast<int>(peer.pid), static_cast<int>(status));
}

std::string format(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *f, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, f);
    const int n = vsnprintf(text, sizeof text, f, arguments);
    va_end(arguments);
    // vsnprintf returns the length the full text would have had, or a negative number on error.
    // Clamping keeps the string inside the buffer: 300 gives 255 characters, -1 gives none.
    return std::string(text, static_cast<size_t>(std::clamp(n, 0, int(sizeof text) - 1)));
}

// Takes the reply mark; false when a final reply went out before. A held
// descriptor is handed back for closing.
bool take_reply(invocation *inv, int *held) {
    // Testing and setting the mark in one locked step decides between a handler's reply and a
    // competing one: the first caller gets true, later ones write nothing.
    std::lock_guard lock(g_mutex);
    if (inv->sent_reply) return false;
    inv->sent_reply = true;
    if (held) {
        *held = inv->fd;
        // The caller now owns the descriptor, so neither GET_FD nor the release of the invocation
        // can close it a second time.
        inv->fd = -1;
    }
    return true;
}

// Takes the invocation out in constant time: back points at whichever pointer leads here, the list
// head or the previous element's next, so the first element needs no case of its own. A second
// call does nothing. The caller holds the global mutex.
void unlink_locked(invocation *inv) {
    if (!inv->listed) return;
    *inv->back = inv->next;
    if (inv->next) inv->next->back = inv->back;
    inv->listed = false;
    inv->next = nullptr;
    inv->back = nullptr;
}

// Ends an invocation for good; the pointer is dead afterwards. It also serves invocations that
// were never listed, such as refused requests and built-ins.
void release_invocation(invocation *inv) {
    invocation_cleanup cleanup;
    {
        std::lock_guard lock(g_mutex);
        // Taken out under the lock so that the cleanup runs once, either here or in
        // run_exit_cleanups. The running mark makes the exit path wait until this one has left the
        // list.
        cleanup = inv->cleanup;
        inv->cleanup = nullptr;
        inv->cleanup_running = true;
    }
    // Called without the lock, so the cleanup may take its time or use functions that lock the
    // global mutex.
    if (cleanup) cleanup(inv);
    {
        std::lock_guard lock(g_mutex);
        unlink_locked(inv);
        g_condition.notify_all();
    }
    // Freed after the cleanup, which may still need the state, and after unlinking, when no other
    // thread can find the invocation through the list.
    if (inv->free_state) inv->free_state(inv->state);
    if (inv->fd >= 0) close(inv->fd);
    delete inv;
}

// Another active invocation with this identifier, under the global mutex.
invocation *find_other_locked(const invocation *self) {
    // Clients may reuse an identifier while an older request is still listed. The list is newest
    // first, so the latest of them is found.
    for (invocation *i = g_active; i; i = i->next)
        if (i != self && i->identifier == self->identifier && i->command != &g_abort_entry &&
            i->command != &g_get_fd_entry)
            return i;
    return nullptr;
}

// Only records the announcement. Reading goes on until the input ends; helper_main then skips the
// crash log watch.
void quit_handler(invocation *inv) {
    std::lock_guard lock(g_mutex);
    g_client_quit = true;
    inv->sent_reply = true; // no reply: the client is ending
}

// Raises a flag and stops nothing: a running handler notices when it asks invocation_aborted. An
// unknown identifier is ignored, and no reply is written in either case.
void abort_handler(invocation *inv) {
    std::lock_guard lock(g_mutex);
    if (invocation *other = find_other_locked(inv)) other->aborted = true;
    inv->sent_reply = true;
}

bool send_descriptor(int fd) {
    // A stream socket passes descriptors only along with real data, so one line feed byte travels
    // with it; a result of 1 means both went out.
    char byte = '\n';
    iovec io = {&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    const wait_deadline deadline = reply_deadline();
    for (;;) {
        const ssize_t n = sendmsg(g_options.output, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_writable(g_options.output, deadline))
            continue;
        return n == 1;
    }
}

// Hands a parked descriptor to the client. It writes no reply line: the client receives the
// descriptor with its one byte, or nothing at all when none was parked.
void get_fd_handler(invocation *inv) {
    int fd = -1;
    invocation *other = nullptr;
    bool other_finished = false;
    {
        std::lock_guard lock(g_mutex);
        other = find_other_locked(inv);
        if (other) {
            // Moved out under the lock, so of two fetches for the same identifier only one gets
            // the descriptor. The finished flag is read in the same step because it decides who
            // releases the request.
            fd = other->fd;
            other->fd = -1;
            other_finished = other->finished;
            g_condition.notify_all();
        }
        inv->sent_reply = true;
    }
    if (fd < 0) return;
    {
        std::lock_guard lock(g_output_mutex);
        if (!send_descriptor(fd)) {
            close(fd);
            client_lost();
        }
    }
    // The client has its own duplicate by now. Keeping this copy would hold a pipe's writing end
    // open, and its reader here would never see the end.
    close(fd);
    // The handler has returned and its thread left the invocation behind for this fetch. Had it
    // still been running, its own thread would do the release.
    if (other_finished) release_invocation(other);
}

void request_thread(invocation *inv) {
    t_current = inv;
    inv->command->handler(inv);
    // Ignored when the handler replied.
    send_reply(inv, HELPER_NO_REPLY);
    bool keep;
    {
        // Marking the request finished and deciding to keep it form one step. A GET_FD before it
        // leaves the release to this thread; one after it sees the finished flag and releases the
        // request itself. Without the common lock it could be freed twice or not at all.
        std::lock_guard lock(g_mutex);
        inv->raw_line.clear();
        inv->finished = true;
        keep = inv->fd >= 0 && !inv->aborted;
    }
    t_current = nullptr;
    // A descriptor nobody fetched waits for GET_FD; an aborted one is closed.
    if (!keep) release_invocation(inv);
    // Counted down after the release, so when helper_wait_idle returns, the finished requests have
    // run their cleanups.
    std::lock_guard lock(g_mutex);
    --g_running_threads;
    g_condition.notify_all();
}

// Unsigned decimal that fits 32 bits, the whole of [p, end).
bool parse_u32(const char *p, const char *end, uint32_t *value) {
    if (p == end) return false;
    uint64_t v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the number is.
        // 4294967295 passes and 4294967296 is refused; leading zeros are accepted.
        if (v > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// "ID" or "ID+LENGTH".
bool parse_head(const std::string &word, uint32_t *identifier, uint32_t *length) {
    const char *begin = word.data(), *end = begin + word.size();
    const char *plus = static_cast<const char *>(memchr(begin, '+', word.size()));
    if (!plus) {
        *length = 0;
        return parse_u32(begin, end, identifier);
    }
    // An empty part on either side of the plus fails: "5+3" gives identifier 5 and length 3, while
    // "+3" and "5+" are no heads and are taken as command words.
    return parse_u32(begin, plus, identifier) && parse_u32(plus + 1, end, length);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// End of input and a read error both give false, with the result of read left in got. A true
// return means at least one byte.
bool read_some(char *buffer, size_t length, ssize_t *got) {
    for (;;) {
        const ssize_t n = read(g_options.input, buffer, length);
        if (n < 0 && errno == EINTR) continue;
        *got = n;
        return n > 0;
    }
}

// Identifier 0 takes the last one plus one, skipping 0 on wrap-around.
void assign_identifier(invocation *inv) {
    if (inv->identifier == 0) {
        // Unsigned addition wraps: after 4294967295 comes 0, which means "none given", so 1 is
        // used instead.
        inv->identifier = g_last_identifier + 1;
        if (inv->identifier == 0) inv->identifier = 1;
    }
    g_last_identifier = inv->identifier;
}

// A thread whose request has ended waits a while for the next one, so that
// a burst of requests does not start and end a thread each. A request still
// has a thread of its own for as long as it runs.
struct idle_worker {
    // The structure lives on the stack of its worker_thread, so its pointer must be out of g_idle
    // before that function returns.
    std::condition_variable wake;
    invocation *job = nullptr;
};
// Guards g_idle and the job of each waiting worker. It is taken separately from the global mutex,
// never while that one is held.
std::mutex &g_pool_mutex = *new std::mutex;
std::vector<idle_worker *> &g_idle = *new std::vector<idle_worker *>;
constexpr size_t kMaxIdle = 8;
constexpr auto kIdleTime = std::chrono::seconds(5);

// Runs its first request, then parks itself for another. The pool lock is dropped at the end of
// each turn, before the next request runs.
void worker_thread(invocation *inv) {
    idle_worker self;
    while (inv) {
        request_thread(inv);
        std::unique_lock lock(g_pool_mutex);
        // Eight waiting workers are enough; a ninth ends here instead of parking.
        if (g_idle.size() >= kMaxIdle) return;
        self.job = nullptr;
        g_idle.push_back(&self);
        // The predicate covers spurious wake-ups and a job assigned just as the time runs out: in
        // both cases the job pointer decides, not the clock.
        self.wake.wait_for(lock, kIdleTime, [&] { return self.job != nullptr; });
        inv = self.job;
        // No job means that dispatch did not pop this worker, since it pops and assigns under the
        // same lock; the entry is therefore still there to be found and erased.
        if (!inv) g_idle.erase(std::find(g_idle.begin(), g_idle.end(), &self));
    }
}

// Takes over the invocation. The caller must not touch it afterwards, whatever is returned: a
// worker may already have finished and deleted it, or it was refused and released here.
bool dispatch(invocation *inv) {
    {
        std::unique_lock lock(g_mutex);
        size_t pending = 0;
        // Finished requests whose descriptor still waits for GET_FD count as pending too, so a
        // client that never fetches runs into the limit.
        for (invocation *i = g_active; i; i = i->next) ++pending;
        if (pending >= HELPER_MAX_PENDING) {
            // send_reply and release_invocation both lock the global mutex, so it has to be free
            // before they are called.
            lock.unlock();
            log_refusal(inv->words[0], EAGAIN);
            send_reply(inv, EAGAIN);
            release_invocation(inv);
            return false;
        }
        inv->next = g_active;
        // The old head's back pointer moves to the new element. With A listed and B added: B.next
        // is A, A.back is &B.next, and B.back is &g_active.
        if (g_active) g_active->back = &inv->next;
        inv->back = &g_active;
        g_active = inv;
        inv->listed = true;
        ++g_running_threads;
    }
    {
        std::lock_guard lock(g_pool_mutex);
        if (!g_idle.empty()) {
            idle_worker *worker = g_idle.back();
            g_idle.pop_back();
            worker->job = inv;
            // Notified while the pool lock is held: the worker cannot return and destroy its
            // condition variable before this call is done.
            worker->wake.notify_one();
            return true;
        }
    }
    try {
        std::thread(worker_thread, inv).detach();
        return true;
    } catch (const std::system_error &) {
        {
            // No thread will run this request, so the listing and the count made above are undone;
            // otherwise helper_wait_idle would wait forever.
            std::lock_guard lock(g_mutex);
            unlink_locked(inv);
            --g_running_threads;
        }
        send_reply(inv, EAGAIN);
        release_invocation(inv);
        return false;
    }
}

void self_repair_thread() {
    diagnostic("%s: need to self-repair.\n", program_name());
    const int fd = open(get_executable_path(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        diagnostic("%s: unable to open file for self-repair (%d).\n", program_name(), errno);
        exit(3);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        diagnostic("%s: unable to stat file for self-repair (%d).\n", program_name(), errno);
        exit(3);
    }
    // A copy that someone else owns must not stay set-user-id or writable.
    if (st.st_uid != 0 && fchmod(fd, st.st_mode & 0xF7ED) != 0)
        diagnostic("%s: unable to prepare permissions for self-repair (%d).\n", program_name(),
                   errno);
    close(fd);
    // Linux has no way to start a copy of ourselves with privileges.
    diagnostic("%s: unable to restart with sufficient privileges for self-repair (%d).\n",
               program_name(), authorization_tool_execute_failure);
    exit(3);
}

// The privileged copy's repair of its own file, as a real root only.
void repair_own_file() {
    if (geteuid() != 0 || getuid() != 0) {
        diagnostic("%s: unable to repair: not running as root.\n", program_name());
        exit(3);
    }
    const int fd = open(get_executable_path(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        diagnostic("%s: unable to open file for self-repair (%d).\n", program_name(), errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        diagnostic("%s: unable to stat file for self-repair (%d).\n", program_name(), errno);
        close(fd);
        return;
    }
    // Group and other write permission go together with the set-user-id bit, before root becomes
    // the owner: 04775 turns into 0755.
    if ((st.st_mode & S_ISUID) && fchmod(fd, st.st_mode & 0xF7ED) != 0)
        diagnostic("%s: unable to reset permissions (%d).\n", program_name(), errno);
    // A group of -1 leaves the file's group as it is.
    if (st.st_uid != 0 && fchown(fd, 0, static_cast<gid_t>(-1)) != 0) {
        diagnostic("%s: unable to self-repair UID (%d).\n", program_name(), errno);
        close(fd);
        return;
    }
    // Comes after fchown because Linux clears the set-user-id bit when the owner of an executable
    // changes. The bit is added and group and other write permission removed: 0775 becomes 04755.
    if (fchmod(fd, (st.st_mode | 0x800) & 0xFFED) != 0)
        diagnostic("%s: unable to self-repair permissions (%d).\n", program_name(), errno);
    else
        diagnostic("%s: self-repair complete.\n", program_name());
    close(fd);
}

// The last match of a pattern in sorted order; empty when none.
std::string last_match(const std::string &pattern) {
    glob_t matches = {};
    std::string result;
    if (glob(pattern.c_str(), 0, nullptr, &matches) == 0 && matches.gl_pathc > 0)
        result = matches.gl_pathv[matches.gl_pathc - 1];
    // Also reached when glob failed; the structure was zeroed at the start, so freeing it is
    // harmless then.
    globfree(&matches);
    return result;
}

// Escapes the characters of a glob pattern in a folder name.
std::string glob_escape(const std::string &text) {
    // A home folder named "a[1]" becomes "a\[1\]" and matches only itself instead of a folder
    // "a1".
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

} // namespace

helper_command_registration::helper_command_registration(command_entry e) : entry(e) {
    // Pushes in front, and the lookup takes the first match, so a registration with a built-in's
    // name would win over it. The list points into this object and nothing removes it, so it must
    // live as long as requests are served.
    entry.next = g_commands;
    g_commands = &entry;
}

invocation *current_invocation() {
    return t_current;
}

// Sends the final status line, such as "7 REPLY 0". A descriptor announced with send_fd and not
// yet fetched is closed here, so a handler whose client must get it calls wait_for_fd_fetch first.
void send_reply(invocation *inv, int32_t status) {
    int held = -1;
    if (!inv || !take_reply(inv, &held)) return;
    if (held >= 0) close(held);
    output(format("%u REPLY %d\n", inv->identifier, status));
}

void send_reply_with_data(invocation *inv, int32_t status, const void *bytes, size_t length) {
    int held = -1;
    if (!inv || !take_reply(inv, &held)) return;
    if (held >= 0) close(held);
    // The head gives the byte count, so the data may hold line feeds: five bytes go out as "7
    // REPLY 0 5", a line feed, the bytes and a closing line feed.
    const std::string head =
        format("%u REPLY %d %zd\n", inv->identifier, status, static_cast<ssize_t>(length));
    // One hold of the lock covers all three writes; otherwise another request's line could land
    // between the head and its data.
    std::unique_lock lock(g_output_mutex);
    if (write_all(g_options.output, head.data(), head.size()) &&
        write_all(g_options.output, bytes, length) && write_all(g_options.output, "\n", 1))
        return;
    lock.unlock();
    client_lost();
}

// Takes ownership of the descriptor: it is parked for GET_FD or closed here. With a negative one
// nothing is sent, and request_thread later answers HELPER_NO_REPLY unless the handler replies
// itself.
void send_reply_with_fd(invocation *inv, int fd) {
    if (!inv || fd < 0) return;
    {
        std::lock_guard lock(g_mutex);
        if (inv->sent_reply || inv->fd >= 0 || g_client_gone) {
            close(fd);
            // Marked as replied although nothing is written, so request_thread does not write a
            // reply to a client that has left.
            if (g_client_gone) inv->aborted = inv->sent_reply = true;
            return;
        }
        inv->sent_reply = true;
        inv->fd = fd;
    }
    // Written after the descriptor is parked, because the client may send GET_FD as soon as it
    // sees this line. The -1 stands where a data length would.
    output(format("%u REPLY 0 -1\n", inv->identifier));
}

// Announces a descriptor before the final reply, so the request can go on afterwards. It owns the
// descriptor like send_reply_with_fd and holds one at a time: a second one is closed while the
// first is unfetched.
void send_fd(invocation *inv, int fd) {
    if (!inv || fd < 0) return;
    {
        std::lock_guard lock(g_mutex);
        if (inv->fd >= 0 || g_client_gone) {
            close(fd);
            if (g_client_gone) inv->aborted = true;
            return;
        }
        inv->fd = fd;
    }
    output(format("%u FD\n", inv->identifier));
}

void send_progress(const char *f, ...) {
    // Progress belongs to the request of the calling thread; outside a handler's thread the call
    // has no effect.
    invocation *inv = current_invocation();
    if (!inv) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, f);
    const int n = vsnprintf(text, sizeof text, f, arguments);
    va_end(arguments);
    std::string line = format("%u PROGRESS ", inv->identifier);
    line.append(text, static_cast<size_t>(std::clamp(n, 0, int(sizeof text) - 1)));
    line += '\n';
    output(line);
}

bool invocation_aborted() {
    invocation *inv = current_invocation();
    if (!inv) return false;
    std::lock_guard lock(g_mutex);
    return inv->aborted;
}

// True means that no descriptor is held any more. That includes one dropped because the client
// left, which invocation_aborted tells apart; false means a timeout or an abort with the
// descriptor still held.
bool wait_for_fd_fetch(invocation *inv, int timeout_ms) {
    std::unique_lock lock(g_mutex);
    return g_condition.wait_for(lock, std::chrono::milliseconds(timeout_ms), [inv] {
        return inv->fd < 0 || inv->aborted;
    }) && inv->fd < 0;
}

// The cleanup may run in release_invocation without the global mutex, or at exit with it held. It
// must therefore not call functions that lock it, such as send_reply or invocation_aborted.
void set_invocation_cleanup(invocation *inv, invocation_cleanup cleanup) {
    std::lock_guard lock(g_mutex);
    inv->cleanup = cleanup;
}

// The state is freed when the invocation is released, after the cleanup. A state set earlier is
// replaced without being freed.
void set_invocation_state(invocation *inv, void *state, void (*free_state)(void *)) {
    inv->state = state;
    inv->free_state = free_state;
}

int authorise_right(const char *right, uint32_t interaction_mode) {
    std::vector<const char *> rights;
    if (right) rights.push_back(right);
    uint32_t flags = kAuthorizationFlagExtendRights;
    {
        std::unique_lock lock(g_mutex);
        // One request at a time.
        g_condition.wait(lock, [] { return !g_authorising; });
        g_authorising = true;
        // Mode 1 may always prompt the user, mode 2 until a prompt has been cancelled once, and
        // other modes not at all.
        if (interaction_mode == 1 || (interaction_mode == 2 && !g_user_cancelled))
            flags |= kAuthorizationFlagInteractionAllowed;
    }
    const bool root = g_options.running_as_root;
    if (!root) {
        flags |= kAuthorizationFlagPreAuthorize;
        rights.push_back("system.privilege.admin");
    }
    // Even as root nothing is granted without asking: whoever started a
    // set-user-id helper must be root or an administrator.
    const int status =
        authorization_copy_rights(g_auth_ref, g_options.input, rights.data(), rights.size(), flags);
    {
        // The rights call above ran without the mutex, since a prompt can stay open for long while
        // other requests go on. Now the next waiting request gets its turn.
        std::lock_guard lock(g_mutex);
        g_authorising = false;
        if (status == authorization_canceled) g_user_cancelled = true;
        g_condition.notify_all();
    }
    if (status != 0) {
        const invocation *inv = current_invocation();
        log_refusal(inv && !inv->words.empty() ? inv->words[0] : std::string("?"), status);
    }
    if (status != 0 || root) return status;

    // Granted, but this process lost its privileges.
    {
        std::lock_guard lock(g_mutex);
        // Several requests can get this far at once; the flag lets one of them start the repair.
        if (!g_self_repair_started) {
            g_self_repair_started = true;
            std::thread(self_repair_thread).detach();
        }
    }
    // The repair ends the process on Linux; no relay is ever set.
    std::unique_lock lock(g_mutex);
    g_condition.wait(lock, [] { return false; });
    return HELPER_FORWARDED;
}

AuthorizationRef get_auth_ref() {
    return g_auth_ref;
}

const char *get_executable_path() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Two tries: the second with a buffer of the size lstat reports.
        std::vector<char> buffer(PATH_MAX);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
            // readlink adds no terminator and cuts silently, so a result that fills the buffer may
            // be incomplete. With 4096 bytes, 4096 returned leads to a second try with at least
            // 8192.
            if (n > 0 && static_cast<size_t>(n) < buffer.size()) {
                g_executable_path.assign(buffer.data(), static_cast<size_t>(n));
                return;
            }
            struct stat st;
            if (n < 0 || lstat("/proc/self/exe", &st) != 0) break;
            buffer.resize(std::max<size_t>(buffer.size() * 2, static_cast<size_t>(st.st_size) + 1));
        }
    });
    return g_executable_path.empty() ? nullptr : g_executable_path.c_str();
}

const char *program_name() {
    return g_program_name.c_str();
}

const helper_options &helper_current_options() {
    return g_options;
}

bool helper_global_authorisation() {
    std::lock_guard lock(g_mutex);
    return g_global_authorisation;
}

void helper_set_global_authorisation(bool granted) {
    std::lock_guard lock(g_mutex);
    g_global_authorisation = granted;
}

// Cuts a line into words. A leading "ID" or "ID+LENGTH" goes into the invocation, the rest into
// its words. Quotes keep blanks only when they open a word or pair up inside it; an inner quote
// stays in the text.
void helper_split_words(const char *line, invocation *inv) {
    const char *p = line;
    bool command_taken = false;
    for (;;) {
        while (*p && is_space(*p)) ++p;
        if (!*p) break;
        std::string word;
        // An opening quote is skipped at once, while a closing one is added and removed at the end
        // if nothing followed it. So "a b" in quotes gives a b, two quotes alone give an empty
        // word, and "a"b gives a"b.
        const bool began_quoted = *p == '"';
        bool quoted = began_quoted;
        bool closing_quote = false; // the last character is an unescaped quote
        if (began_quoted) ++p;
        while (*p) {
            const char c = *p;
            if (c == '\\') {
                if (!p[1]) { // a backslash that ends the line stays
                    word += c;
                    closing_quote = false;
                    ++p;
                    continue;
                }
                const char n = p[1];
                // Backslash with t, r or n gives the control character; before anything else the
                // character itself is taken, so an escaped quote neither opens nor closes a
                // quotation.
                word += n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n;
                closing_quote = false;
                p += 2;
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                word += c;
                closing_quote = true;
                ++p;
                continue;
            }
            if (is_space(c) && !quoted) break;
            word += c;
            closing_quote = false;
            ++p;
        }
        if (began_quoted && closing_quote) word.pop_back();
        if (!command_taken && inv->identifier == 0) {
            uint32_t identifier, length;
            if (parse_head(word, &identifier, &length)) {
                inv->identifier = identifier;
                inv->payload_length = length;
                continue;
            }
        }
        command_taken = true;
        if (inv->words.size() >= HELPER_MAX_WORDS) {
            // Further words are parsed but not stored, and the mark makes the request fail its
            // argument check even if the stored count would fit.
            inv->too_many_words = true;
            continue;
        }
        inv->words.push_back(std::move(word));
    }
    inv->word_count = static_cast<uint32_t>(inv->words.size());
}

void helper_configure(const helper_options &options, AuthorizationRef ref) {
    std::lock_guard lock(g_mutex);
    g_options = options;
    g_client_gone = false;
    // The reference handed over belongs to this file from here on; the one from an earlier
    // configuration is freed.
    if (g_auth_ref) authorization_free(g_auth_ref);
    g_auth_ref = ref;
    get_executable_path();
    if (const char *path = get_executable_path()) {
        const char *slash = strrchr(path, '/');
        g_program_name = slash ? slash + 1 : path;
    }
}

// A request line longer than the buffer: its beginning names the request,
// the rest up to its line feed is read and dropped, and the request is
// refused with EINVAL; serving goes on behind it. On return the buffer
// holds what followed the line; false when input ended first.
static bool refuse_long_line(char *buffer, size_t *start, size_t *end) {
    auto *inv = new invocation;
    // The identifier and the command word, for the reply and the log.
    std::string head(buffer, std::min<size_t>(*end, 80));
    // The last word of the 80 bytes may be cut in the middle, so it is dropped when a blank
    // precedes it; "12 chown /very/long" keeps "12 chown".
    const size_t cut = head.find_last_of(" \t");
    head.resize(cut == std::string::npos ? head.size() : cut);
    helper_split_words(head.c_str(), inv);
    // Its payload, when one was announced, goes with it.
    size_t skip = inv->payload_length;
    inv->payload_length = 0;
    bool ended = false;
    for (;;) {
        ssize_t n;
        if (!read_some(buffer, HELPER_LINE_MAX, &n)) {
            ended = true;
            break;
        }
        if (const char *feed = static_cast<const char *>(memchr(buffer, '\n', size_t(n)))) {
            *start = static_cast<size_t>(feed - buffer) + 1;
            *end = static_cast<size_t>(n);
            break;
        }
    }
    // The payload may lie partly behind the line in the buffer and partly still in the input.
    // Skipping it keeps its bytes from being read as request lines.
    while (!ended && skip > 0) {
        const size_t buffered = std::min(skip, *end - *start);
        *start += buffered;
        skip -= buffered;
        if (skip == 0) break;
        ssize_t n;
        if (!read_some(buffer, HELPER_LINE_MAX, &n)) {
            ended = true;
            break;
        }
        *start = 0;
        *end = static_cast<size_t>(n);
    }
    if (ended) {
        release_invocation(inv);
        return false;
    }
    assign_identifier(inv);
    diagnostic("error: request line longer than %zu bytes.\n", HELPER_LINE_MAX);
    log_refusal(inv->words.empty() ? std::string("?") : inv->words[0], EINVAL);
    send_reply(inv, EINVAL);
    release_invocation(inv);
    return true;
}

// Reads and dispatches requests until input ends.
static void serve_requests() {
    static char buffer[HELPER_LINE_MAX];
    size_t start = 0, end = 0;
    for (;;) {
        // Moves the unread bytes to the front, so a line can always grow to the full buffer size.
        // The bytes from start to end are what was read but not yet used.
        memmove(buffer, buffer + start, end - start);
        end -= start;
        start = 0;
        char *feed;
        bool too_long = false;
        while (!(feed = static_cast<char *>(memchr(buffer, '\n', end)))) {
            if (end == sizeof buffer) {
                if (!refuse_long_line(buffer, &start, &end)) return;
                too_long = true;
                break;
            }
            ssize_t n;
            // Input that ends in the middle of a line ends serving; the unfinished line is
            // dropped.
            if (!read_some(buffer + end, sizeof buffer - end, &n)) return;
            end += static_cast<size_t>(n);
        }
        if (too_long) continue;
        const size_t line_length = static_cast<size_t>(feed - buffer);
        *feed = '\0';
        start = line_length + 1;

        auto *inv = new invocation;
        inv->raw_line.assign(buffer, line_length);
        inv->raw_line += '\n';
        helper_split_words(buffer, inv);

        // The announced payload: refused when too large, otherwise read
        // from what is buffered and then from the input.
        if (inv->payload_length > HELPER_MAX_PAYLOAD) {
            assign_identifier(inv);
            log_refusal(inv->words.empty() ? std::string("?") : inv->words[0], EINVAL);
            send_reply(inv, EINVAL);
            release_invocation(inv);
            // Serving ends here because the payload was not read: its bytes would otherwise be
            // taken for new requests.
            return;
        }
        if (inv->payload_length > 0) {
            inv->payload.resize(inv->payload_length);
            // The payload often arrives with its line. For "5+3 revoke 0 /dev/sdb" followed by
            // "abc", all three bytes are taken from the buffer and the reading loop below is
            // skipped.
            const size_t buffered = std::min<size_t>(end - start, inv->payload_length);
            memcpy(inv->payload.data(), buffer + start, buffered);
            start += buffered;
            size_t got = buffered;
            while (got < inv->payload_length) {
                ssize_t n;
                if (!read_some(reinterpret_cast<char *>(inv->payload.data()) + got,
                               inv->payload_length - got, &n)) {
                    release_invocation(inv);
                    return;
                }
                got += static_cast<size_t>(n);
            }
        }
        // Must come before any reply or log for the request, since the identifier goes into the
        // reply line. An empty line uses up a number as well.
        assign_identifier(inv);

        if (inv->words.empty()) {
            release_invocation(inv);
            continue;
        }
        const command_entry *entry = g_commands;
        while (entry && inv->words[0] != entry->name) entry = entry->next;
        if (!entry) {
            diagnostic("error: unknown command \"%s\".\n", inv->words[0].c_str());
            log_refusal(inv->words[0], HELPER_UNKNOWN_COMMAND);
            send_reply(inv, HELPER_UNKNOWN_COMMAND);
            release_invocation(inv);
            continue;
        }
        if (inv->too_many_words || inv->word_count < entry->min_words ||
            inv->word_count > entry->max_words) {
            diagnostic("error: invalid number of arguments for `%s' command (%.*s)\n", entry->name,
                       static_cast<int>(line_length), inv->raw_line.c_str());
            log_refusal(inv->words[0], HELPER_BAD_ARG_COUNT);
            send_reply(inv, HELPER_BAD_ARG_COUNT);
            release_invocation(inv);
            continue;
        }
        inv->command = entry;
        if (entry == &g_get_fd_entry || entry == &g_abort_entry || entry == &g_quit_entry) {
            // The built-ins never wait for anything but the output: served
            // here, they spare the descriptor's fetch a hand-over to a thread.
            t_current = inv;
            entry->handler(inv);
            t_current = nullptr;
            release_invocation(inv);
            continue;
        }
        // The result is not needed: a refusal has already been answered and the invocation
        // released.
        dispatch(inv);
    }
}

void helper_request_loop() {
    serve_requests();
    std::lock_guard lock(g_mutex);
    client_gone_locked();
}

bool helper_client_quit() {
    std::lock_guard lock(g_mutex);
    return g_client_quit;
}

// Waits for running requests, not for descriptors still waiting to be fetched.
void helper_wait_idle() {
    std::unique_lock lock(g_mutex);
    g_condition.wait(lock, [] { return g_running_threads == 0; });
}

void helper_reset() {
    // Must come first: the loop below deletes invocations that a worker would still be using. What
    // remains listed then are finished requests with nobody left to release them.
    helper_wait_idle();
    for (;;) {
        invocation *inv;
        {
            std::lock_guard lock(g_mutex);
            inv = g_active;
        }
        if (!inv) break;
        release_invocation(inv);
    }
    grant_table_clear();
    std::lock_guard lock(g_mutex);
    g_last_identifier = 0;
    g_client_gone = false;
    g_client_quit = false;
    g_user_cancelled = false;
    g_global_authorisation = false;
}

// Runs at exit and gives unfinished requests their cleanup. Handlers may still be running, so
// invocations are unlinked but not deleted, and nothing is awaited except a cleanup already in
// progress.
void run_exit_cleanups() {
    std::unique_lock lock(g_mutex);
    while (invocation *inv = g_active) {
        if (inv->cleanup_running) {
            // Another thread is inside this invocation's cleanup; the wait frees the mutex, and
            // release_invocation wakes it once the entry is unlinked. The list is then read again
            // from its head.
            g_condition.wait(lock);
            continue;
        }
        if (invocation_cleanup cleanup = inv->cleanup) {
            inv->cleanup = nullptr;
            invocation *saved = t_current;
            t_current = inv;
            cleanup(inv);
            t_current = saved;
        }
        // A handler that is still running can no longer write a reply, and its later release finds
        // the invocation unlinked already.
        inv->sent_reply = true;
        unlink_locked(inv);
    }
}

std::string real_user_home() {
    // Looks up the real user, since the effective one may be root in a set-user-id start. A failed
    // lookup or an entry too big for the buffer gives an empty string.
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return std::string();
    return found->pw_dir;
}

// Takes the last name in each of two folders and compares their modification times down to
// nanoseconds; on a tie the first folder wins. A file that vanished since the search is passed
// over.
std::string find_newest_crash_log(const std::string &home) {
    const std::string logs = glob_escape(home) + "/Library/Logs";
    if (logs.size() + 40 >= 1024) return std::string();
    const std::string diagnostic_log = last_match(logs + "/DiagnosticReports/Korvane*.crash");
    const std::string reporter_log = last_match(logs + "/CrashReporter/Korvane*.crash");
    if (diagnostic_log.empty()) return reporter_log;
    if (reporter_log.empty()) return diagnostic_log;
    struct stat a, b;
    const bool has_a = stat(diagnostic_log.c_str(), &a) == 0;
    const bool has_b = stat(reporter_log.c_str(), &b) == 0;
    if (!has_a) return has_b ? reporter_log : std::string();
    if (!has_b) return diagnostic_log;
    if (b.st_mtim.tv_sec > a.st_mtim.tv_sec ||
        (b.st_mtim.tv_sec == a.st_mtim.tv_sec && b.st_mtim.tv_nsec > a.st_mtim.tv_nsec))
        return reporter_log;
    return diagnostic_log;
}

void helper_crash_log_watch(const std::string &home, const std::string &helper_path,
                            const std::string &baseline) {
    // Five looks a second apart, because a log may be written a little after the client has gone.
    // The first new one ends the watch.
    for (int look = 0; look < 5; ++look) {
        if (look > 0) sleep(1);
        const std::string log = find_newest_crash_log(home);
        // Paths are compared as text: a log counts as new when it sorts after the one found at
        // start, or when there was none then.
        if (log.empty() || (!baseline.empty() && log <= baseline)) continue;
        diagnostic("Found new crash log: %s\n", log.c_str());
        const size_t slash = helper_path.rfind('/');
        const std::string reporter =
            (slash == std::string::npos ? std::string(".") : helper_path.substr(0, slash)) +
            "/Faultwell";
        // The reporter runs as the user, with every id of ours dropped.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        bool dropped = true;
        // Groups can be changed only with root's privileges, so they go first, then the group ids,
        // and the user ids last. Setting the real, effective and saved ids together leaves no way
        // back.
        if (geteuid() == 0) {
            struct passwd entry, *found = nullptr;
            std::vector<char> buffer(4096);
            if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
                dropped = initgroups(found->pw_name, gid) == 0;
            else
                dropped = setgroups(1, &gid) == 0;
        }
        dropped = dropped && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
        if (dropped) {
            char *const argv[] = {const_cast<char *>(reporter.c_str()), nullptr};
            char *const envp[] = {nullptr};
            // Returns only on failure; the empty environment passes nothing of the helper's own on
            // to the reporter.
            execve(reporter.c_str(), argv, envp);
        }
        diagnostic("Unable to launch Faultwell\n");
        return;
    }
}

int helper_main(int argc, char **argv) {
    // A write to a closed pipe then fails with EPIPE and reaches client_lost, instead of killing
    // the process before its exit cleanups.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *path = get_executable_path();
    if (!path) {
        diagnostic("%s: unable to get executable path.\n", program_name());
        return 1;
    }
    const char *slash = strrchr(path, '/');
    g_program_name = slash ? slash + 1 : path;
    diagnostic("%s: Started\n", program_name());
    bool self_repair = false, test_mode = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--self-repair") == 0) {
            self_repair = true;
            // Exits when not run as real root; otherwise startup continues as usual, and the crash
            // log watch is skipped at the end.
            repair_own_file();
        } else if (strcmp(argv[i], "--test-mode") == 0) {
            test_mode = true;
        }
    }
    const std::string home = real_user_home();
    // Taken before serving starts, so that logs from earlier crashes are not reported as new.
    const std::string baseline = find_newest_crash_log(home);

    helper_options options;
    options.running_as_root = geteuid() == 0;
    AuthorizationRef ref = nullptr;
    if (test_mode) {
        // Test mode skips the client's form; a set-user-id start may not.
        if (getuid() != geteuid() || getgid() != getegid()) {
            diagnostic("%s: test mode refused: real and effective ids differ.\n", program_name());
            return 1;
        }
        ref = authorization_create_empty();
        if (!ref) {
            diagnostic("%s: unable to create authorisation reference (%d).\n", program_name(),
                       authorization_internal);
            return 1;
        }
        diagnostic("Ready to accept commands\n");
    } else {
        AuthorizationExternalForm form;
        size_t got = 0;
        while (got < sizeof form.bytes) {
            // Asks for no more than the form still lacks: the requests follow on the same
            // descriptor, and bytes read too far would be lost to the loop.
            const ssize_t n = read(STDIN_FILENO, form.bytes + got, sizeof form.bytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                diagnostic("%s: unable to read authorisation data (%d).\n", program_name(),
                           n == 0 ? 0 : errno);
                return 1;
            }
            got += static_cast<size_t>(n);
        }
        const int status = authorization_create_from_external_form(&form, STDIN_FILENO, &ref);
        if (status != authorization_ok) {
            diagnostic("%s: unable to internalize authorisation data (%d).\n", program_name(),
                       status);
            return 1;
        }
    }
    helper_configure(options, ref);
    atexit(run_exit_cleanups);
    helper_request_loop();
    if (self_repair || helper_client_quit()) return 0;
    helper_crash_log_watch(home, path, baseline);
    return 0;
}
