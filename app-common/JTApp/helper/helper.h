// The command server of "Korvane Helper": start-up, the request loop, the
// command table, one thread per request (a thread whose request ended waits
// a few seconds for the next; GET_FD, ABORT and QUIT are served by the loop
// itself), replies, progress lines and passed descriptors, authorisation of
// rights and the crash-log watch.
//
// Client to helper (standard input):
//   32 bytes   the external form of the client's authorisation reference
//              (absent with "--test-mode")
//   "%u %s\n" or "%u+%lu %s\n" followed by that many payload bytes; a line
//              holds at most 4096 bytes with its line feed, and at most 256
//              words of which the first is the command word
// Helper to client (standard output):
//   "%u REPLY %d\n"              final reply with a status
//   "%u REPLY %d %zd\n" data "\n" final reply with data
//   "%u REPLY 0 -1\n"            success, a descriptor waits for GET_FD
//   "%u FD\n"                    a descriptor waits, the command goes on
//   "%u PROGRESS text\n"         progress of a running command
//   one byte "\n" carrying one descriptor (SCM_RIGHTS), for GET_FD
// A client that ends cleanly sends "%u QUIT\n" (no reply) before its end
// closes the input: the helper then ends once its requests have, without
// the crash-log watch, which is for a client that died.
//
// Statuses: 0, an errno value, a negative authorisation result, or one of
// the HELPER_ codes (helper_status.h).
#pragma once

#include "JTApp/helper/helper_status.h"
#include "authorization/authorization.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t HELPER_LINE_MAX = 4096;
constexpr size_t HELPER_MAX_WORDS = 256;
// A larger announced payload is refused: the helper would wait for it.
constexpr uint32_t HELPER_MAX_PAYLOAD = 16u << 20;
// Requests running or holding a descriptor at once; a further one is refused
// with EAGAIN, so that one client cannot make the helper's threads and
// descriptors grow.
constexpr size_t HELPER_MAX_PENDING = 64;

struct invocation;
typedef void (*invocation_handler)(invocation *);
typedef void (*invocation_cleanup)(invocation *);

struct command_entry {
    command_entry *next;
    const char *name;
    invocation_handler handler;
    uint32_t min_words; // word counts include the command word
    uint32_t max_words;
};

// Pushes an entry at the head of the command list; for static registration:
//   static helper_command_registration r{{nullptr, "revoke", revoke_handler, 3, 3}};
struct helper_command_registration {
    command_entry entry;
    explicit helper_command_registration(command_entry e);
};

struct invocation {
    invocation *next = nullptr; // in the active list, under the global mutex
    invocation **back = nullptr;
    uint32_t identifier = 0;
    std::string raw_line; // with its line feed; cleared when the handler has returned
    bool finished = false;
    uint32_t word_count = 0;
    std::vector<std::string> words; // words[0] is the command word
    bool too_many_words = false;
    const command_entry *command = nullptr;
    bool sent_reply = false;
    bool aborted = false;
    int fd = -1;
    invocation_cleanup cleanup = nullptr;
    bool cleanup_running = false;
    void *state = nullptr;
    void (*free_state)(void *) = nullptr;
    uint32_t payload_length = 0;
    std::vector<uint8_t> payload;
    bool listed = false;
};

// Where the server reads and writes, and what it knows of its setting. The
// program fills it from its own process; in-process tests point it at one
// end of a socket pair.
struct helper_options {
    int input = 0;
    int output = 1;
    bool running_as_root = false;
    // Where the rights file lies.
    std::string state_folder = "/var/lib/korvane";
    // Where /sys lies, for disk names sysfs must tell.
    std::string sysfs_root = "/sys";
    // How long one message may wait for a client that does not read before
    // the client counts as gone: a stuck client never holds a (set-user-id)
    // helper for ever.
    int reply_wait_ms = 30000;
};

// Operations for handlers.
invocation *current_invocation();
void send_reply(invocation *inv, int32_t status);
void send_reply_with_data(invocation *inv, int32_t status, const void *bytes, size_t length);
void send_reply_with_fd(invocation *inv, int fd);
void send_fd(invocation *inv, int fd);
void send_progress(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool invocation_aborted();
// Waits until the client has fetched the descriptor of send_fd (true), the
// request was aborted or the time passed; a final reply closes a descriptor
// still held, so a command whose output the client reads waits first.
bool wait_for_fd_fetch(invocation *inv, int timeout_ms);
void set_invocation_cleanup(invocation *inv, invocation_cleanup cleanup);
// Per-command state, freed with free_state when the invocation is released.
void set_invocation_state(invocation *inv, void *state, void (*free_state)(void *));
// 0, an authorisation result, or HELPER_FORWARDED. The client behind standard
// input is judged on every call: only root or a member of group sudo passes.
int authorise_right(const char *right, uint32_t interaction_mode);
AuthorizationRef get_auth_ref();
const char *get_executable_path();
const char *program_name();
const helper_options &helper_current_options();

// Global disk authorisation and the cancelled mark, for the grants.
bool helper_global_authorisation();
void helper_set_global_authorisation(bool granted);

// Splits a request line (without its line feed) into the invocation's words,
// identifier and payload length.
void helper_split_words(const char *line, invocation *inv);

// The server in this process: takes the options and the reference (owned
// from now on) and runs the request loop until input ends. Then the client
// is gone: descriptors it never fetched are closed and their requests
// aborted. Every refusal writes one "warning: refused" line to standard
// error with the peer's uid and pid and the command's name.
void helper_configure(const helper_options &options, AuthorizationRef ref);
void helper_request_loop();
// Whether the client said QUIT before its input ended.
bool helper_client_quit();
// Waits until no request thread runs.
void helper_wait_idle();
// Releases what is left (invocations waiting for GET_FD, grants, marks and
// the last identifier), for the next in-process server.
void helper_reset();
// Runs the cleanups of invocations still active; registered with atexit.
void run_exit_cleanups();

// Crash logs: the newest "Korvane*.crash" below home + "/Library/Logs" (the
// DiagnosticReports folder before CrashReporter); empty when none.
std::string find_newest_crash_log(const std::string &home);
// The real user's home folder from the user database; empty when unknown.
std::string real_user_home();
// Up to five looks, one second apart: a crash log newer than baseline starts
// the crash reporter beside the helper program ("Faultwell" in the folder of
// helper_path) in place of this process, as the real user with an empty
// environment. Returns when there is none or the start failed.
void helper_crash_log_watch(const std::string &home, const std::string &helper_path,
                            const std::string &baseline);

// The program: start-up, the loop and the watch. Answers the exit status.
int helper_main(int argc, char **argv);
