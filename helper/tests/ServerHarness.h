// Runs the helper's request loop in this process on one end of a socket
// pair, with the scripted rights back end; the test talks over the other end.
#pragma once

#include "JTApp/helper/helper.h"
#include "JTApp/testing/TempFolder.h"
#include "authorization/rights.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class ServerTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(makePair(pair_));
        script.fallback = authorization_outcome::grant;
        authorization_use_script(&script);
        helper_options options;
        options.input = pair_[1];
        options.output = pair_[1];
        options.running_as_root = true;
        options.state_folder = folder.path + "/state";
        configure(options);
        helper_configure(options, authorization_create_empty());
        loop_ = std::thread([this] {
            helper_request_loop();
            loopEnded_ = true;
        });
    }

    void TearDown() override {
        shutdown(pair_[0], SHUT_WR);
        loop_.join();
        helper_reset();
        authorization_use_script(nullptr);
        for (int fd : fds_) close(fd);
        fds_.clear();
        close(pair_[0]);
        close(pair_[1]);
    }

    // A fixture's own options, before the server starts.
    virtual void configure(helper_options &) {}

    // The pair the server's end of which is pair_[1].
    virtual bool makePair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0; }

    // Rights are granted only to a peer that is root or in group sudo.
    static bool peerMayBeGranted() { return geteuid() == 0; }

    void send(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::send(pair_[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << strerror(errno);
            done += static_cast<size_t>(n);
        }
    }

    // Receives what is there, waiting up to 30 s for something; false at
    // end of output or when nothing came.
    bool receive(int timeoutMs = 30000) {
        pollfd p = {pair_[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[65536];
        iovec io = {buffer, sizeof buffer};
        alignas(cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))];
        msghdr message = {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t n = recvmsg(pair_[0], &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n <= 0) return false;
        input_.append(buffer, static_cast<size_t>(n));
        for (cmsghdr *h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                fds_.push_back(fd);
            }
        }
        return true;
    }

    // The next line without its line feed; "<none>" when none came.
    std::string line() {
        for (;;) {
            const size_t feed = input_.find('\n');
            if (feed != std::string::npos) {
                std::string l = input_.substr(0, feed);
                input_.erase(0, feed + 1);
                return l;
            }
            if (!receive()) return "<none>";
        }
    }

    // n lines, sorted: replies of different requests come in any order.
    std::vector<std::string> lines(size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) out.push_back(line());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Bytes of a data reply.
    std::string bytes(size_t n) {
        while (input_.size() < n)
            if (!receive()) break;
        std::string b = input_.substr(0, n);
        input_.erase(0, std::min(n, input_.size()));
        return b;
    }

    // The descriptor of the next descriptor message, or -1.
    int descriptor() {
        if (line() != "" || fds_.empty()) return -1;
        const int fd = fds_.front();
        fds_.pop_front();
        return fd;
    }

    // True when nothing further was written once every request has run.
    bool quiet() {
        helper_wait_idle();
        return input_.empty() && !receive(0);
    }

    void closeInput() { shutdown(pair_[0], SHUT_WR); }

    // The loop ended by itself.
    bool loopEnds() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!loopEnded_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return loopEnded_;
    }

    TempFolder folder{"korvane-helper"};
    authorization_script script;

  private:
    int pair_[2] = {-1, -1};
    std::thread loop_;
    std::atomic<bool> loopEnded_{false};
    std::string input_;
    std::deque<int> fds_;
};
