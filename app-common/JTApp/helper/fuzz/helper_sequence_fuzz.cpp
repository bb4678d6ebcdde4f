// Sequences of whole requests into the helper's request loop, the input
// ended (the client's writing side shut) at a point the data chooses:
// between requests, inside a line or inside a payload. One command holds the writing
// end of a pipe for the client, as exec_on_term does, and waits for its
// reading end to end. Whatever is pending, the server must end with its
// client: a watchdog aborts when it has not within a few seconds.
#include "fuzzed_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Hands the client a pipe's writing end and waits until every copy is closed.
void hold_handler(invocation *inv) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return send_reply(inv, errno);
    send_reply_with_fd(inv, ends[1]);
    char byte;
    for (ssize_t n; (n = read(ends[0], &byte, 1)) != 0;)
        if (n < 0 && errno != EINTR) break;
    close(ends[0]);
}

void fd_handler(invocation *inv) {
    send_fd(inv, open("/dev/null", O_RDONLY | O_CLOEXEC));
    send_reply(inv, 0);
}

helper_command_registration g_hold{{nullptr, "fz_hold", hold_handler, 1, 1}};
helper_command_registration g_fd{{nullptr, "fz_fd", fd_handler, 1, 1}};

// One request per input byte, for the identifier the byte's high bits give.
std::string request(uint8_t op) {
    const std::string id = std::to_string(1 + (op >> 3));
    switch (op & 7) {
    case 0:
    case 1:
        return id + " fz_hold\n";
    case 2:
        return id + " GET_FD\n";
    case 3:
        return id + " ABORT\n";
    case 4:
        return id + " fz_fd\n";
    case 5:
        return id + "+3 revoke 0 /dev/sdb\nabc";
    case 6:
        return id + " no_such\n";
    default:
        return id + " chown /x 0\n";
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first byte: how much of the last requests is cut off.
    const uint8_t ending = data[0];
    std::string input;
    for (size_t i = 1; i < size && i <= 200; ++i) input += request(data[i]);
    const size_t cut = input.size() - std::min<size_t>(input.size(), ending);
    input.resize(cut);

    fuzzed_server server;
    if (!server.ready()) return 0;
    std::atomic<bool> ended{false};
    std::thread watchdog([&ended] {
        for (int i = 0; i < 1000 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) abort();
    });
    server.serve(input.data(), input.size());
    helper_wait_idle();
    ended = true;
    watchdog.join();
    return 0;
}
