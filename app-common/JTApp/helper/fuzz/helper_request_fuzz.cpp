// Arbitrary bytes into the helper's request loop over a socket pair: request
// heads with identifiers and payload lengths, quoting, word counts and the
// built-ins. The commands that touch files are disarmed by a back end that
// denies every right; a few test commands reply with data, with a
// descriptor, or not at all. Every reply is drained; nothing may crash, hang
// or leak.
#include "JTApp/helper/helper.h"
#include "fuzzed_server.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

void echo_handler(invocation *inv) {
    std::string joined;
    for (const std::string &w : inv->words) joined += w + '|';
    joined.append(inv->payload.begin(), inv->payload.end());
    send_reply_with_data(inv, 0, joined.data(), joined.size());
}

void fd_handler(invocation *inv) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (inv->word_count > 1) {
        send_fd(inv, fd);
        send_progress("%u", inv->word_count);
        send_reply(inv, 0);
    } else {
        send_reply_with_fd(inv, fd);
    }
}

void silent_handler(invocation *) {}

helper_command_registration g_echo{{nullptr, "fz_echo", echo_handler, 1, 256}};
helper_command_registration g_fd{{nullptr, "fz_fd", fd_handler, 1, 2}};
helper_command_registration g_silent{{nullptr, "fz_silent", silent_handler, 1, 3}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzed_server server;
    if (server.ready()) server.serve(data, size);
    return 0;
}
