// Arbitrary bytes into the helper's request loop over a socket pair: request
// heads with identifiers and payload lengths, quoting, word counts and the
// built-ins. The commands that touch files are disarmed by a back end that
// denies every right; a few test commands reply with data, with a
// descriptor, or not at all. Every reply is drained; nothing may crash, hang
// or leak.
#include "JTApp/helper/helper.h"
#include "authorization/rights.h"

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

authorization_script &denyAll() {
    static authorization_script *script = [] {
        auto *s = new authorization_script;
        s->fallback = authorization_outcome::deny;
        authorization_use_script(s);
        return s;
    }();
    return *script;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    denyAll();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    helper_options options;
    options.input = pair[0];
    options.output = pair[0];
    options.running_as_root = true;
    options.state_folder = "/nonexistent/korvane-fuzz";
    helper_configure(options, authorization_create_empty());
    // Drain replies and passed descriptors so that the loop never blocks.
    std::thread drain([fd = pair[1]] {
        char buffer[4096];
        alignas(cmsghdr) char space[CMSG_SPACE(16 * sizeof(int))];
        for (;;) {
            iovec io = {buffer, sizeof buffer};
            msghdr message = {};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = space;
            message.msg_controllen = sizeof space;
            if (recvmsg(fd, &message, MSG_CMSG_CLOEXEC) <= 0) return;
            for (cmsghdr *h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
                if (h->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int received;
                    memcpy(&received, CMSG_DATA(h) + i * sizeof(int), sizeof received);
                    close(received);
                }
            }
        }
    });
    std::thread feed([fd = pair[1], data, size] {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
    });
    helper_request_loop();
    // The loop may end before the input does (a line too long, a payload
    // too large): stop the feeder.
    shutdown(pair[0], SHUT_RD);
    feed.join();
    helper_reset();
    shutdown(pair[0], SHUT_WR);
    drain.join();
    close(pair[0]);
    close(pair[1]);
    return 0;
}
