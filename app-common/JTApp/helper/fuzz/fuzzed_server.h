// The server of a fuzz target in this process, on one end of a socket pair,
// with a scripted back end that answers every right alike (deny unless told);
// a thread on the client's end reads replies and closes every passed
// descriptor, so that the server never blocks on its output.
#pragma once

#include "JTApp/helper/helper.h"
#include "authorization/rights.h"

#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

inline void drain_replies(int fd) {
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
}

struct fuzzed_server {
    int pair[2] = {-1, -1};
    std::thread drain;

    explicit fuzzed_server(authorization_outcome outcome = authorization_outcome::deny,
                           const std::string &state_folder = "/nonexistent/korvane-fuzz") {
        static authorization_script *script = [] {
            auto *s = new authorization_script;
            authorization_use_script(s);
            return s;
        }();
        {
            // The script keeps every request it saw: forgotten between runs,
            // so that a long fuzzing run does not grow.
            std::lock_guard lock(script->mutex);
            script->fallback = outcome;
            script->requests.clear();
        }
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        helper_options options;
        options.input = pair[0];
        options.output = pair[0];
        options.running_as_root = true;
        options.state_folder = state_folder;
        options.sysfs_root = "/nonexistent/korvane-fuzz-sysfs";
        helper_configure(options, authorization_create_empty());
        drain = std::thread(drain_replies, pair[1]);
    }
    bool ready() const { return pair[0] >= 0; }
    // Runs the request loop over the bytes, which a thread writes before it
    // shuts the client's writing side down.
    void serve(const void *bytes, size_t size) {
        std::thread feed([fd = pair[1], p = static_cast<const char *>(bytes), size] {
            size_t done = 0;
            while (done < size) {
                const ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            shutdown(fd, SHUT_WR);
        });
        helper_request_loop();
        // The loop may end before the input does (a line too long, a payload
        // too large): the feeder's writes are stopped.
        shutdown(pair[0], SHUT_RD);
        feed.join();
    }
    ~fuzzed_server() {
        if (!ready()) return;
        helper_reset();
        shutdown(pair[0], SHUT_WR);
        drain.join();
        close(pair[0]);
        close(pair[1]);
    }
};
