// Round trips through the helper client against the fake helper, and
// copy_regular_file against cp, each beside its bare baseline in one run.
//
//   helper_bench FAKE_HELPER [FOLDER]
//
// FOLDER (default /tmp) receives the 1 GiB files of the copy comparison;
// "-" leaves the copy out.
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/helper/perform_helper_command.h"
#include "utils/utils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this; timeCp hands it to posix_spawn so that cp gets
// the same environment.
extern char **environ;

namespace {

// The total over all threads, not a count for each: with 8 threads each one makes 1250 calls.
constexpr int kRequests = 10000;
constexpr size_t kPayload = 100;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// kRequests calls of body spread over the threads; answers calls per second.
template <class Body> double rate(int threads, Body body) {
    // The clock also covers starting and joining the threads, a cost both sides of the comparison
    // share.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Thread t takes every threads-th number from t on, for example 3, 11, 19 with t = 3
            // of 8. Together the threads make exactly kRequests calls, even when the division
            // leaves a remainder. They run body at the same time, so it must guard whatever it
            // shares.
            for (int i = t; i < kRequests; i += threads) body();
        });
    for (auto &w : workers) w.join();
    return kRequests / seconds(start);
}

double helperRate(int threads) {
    const std::string payload(kPayload, 'p');
    return rate(threads, [&] {
        // The request and its results are local to each call, so the threads share only the
        // payload, which is never written.
        const char *argv[] = {"echo"};
        void *data = nullptr;
        size_t length = 0;
        helper_command_request request = {};
        request.argc = 1;
        request.argv = argv;
        request.data = &data;
        request.length = &length;
        request.request_length = payload.size();
        request.request_data = payload.data();
        if (perform_helper_command(&request) != 0 || length != kPayload) abort();
        // The reply buffer belongs to the caller, who must release it after each call.
        free(data);
    });
}

// A stream socket may take fewer bytes than offered, so this goes on until all are written. An
// error ends it with false.
bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Also answers false at end of stream, where read gives 0; the echo process in bareRate relies on
// that to finish.
bool readAll(int fd, char *p, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same bytes (request line and data, reply line and data) echoed over a
// bare socket pair by another process, as the helper is one; the callers
// take turns on the socket.
double bareRate(int threads) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
    // The 100 in both header lines is kPayload written out by hand, so they have to change
    // together. Both messages have a fixed length, 115 and 119 bytes, which lets each side read by
    // count without parsing.
    const std::string request = "12345+100 echo\n" + std::string(kPayload, 'p');
    const std::string reply = "12345 REPLY 0 100\n" + std::string(kPayload, 'p') + "\n";
    const pid_t echo = fork();
    if (echo < 0) abort();
    if (echo == 0) {
        // If the child kept its copy of the parent's end open, it would never see the end of the
        // stream and would not exit.
        close(pair[0]);
        std::vector<char> in(request.size());
        while (readAll(pair[1], in.data(), in.size()))
            if (!writeAll(pair[1], reply.data(), reply.size())) break;
        // _exit skips the destructors and the flush of stdio buffers inherited from the parent,
        // which could otherwise print pending output twice.
        _exit(0);
    }
    close(pair[1]);
    std::mutex turn;
    const double r = rate(threads, [&] {
        std::vector<char> in(reply.size());
        // Held from the request to the end of its reply; without it the bytes of several threads
        // would mix on the one socket.
        std::lock_guard lock(turn);
        if (!writeAll(pair[0], request.data(), request.size()) ||
            !readAll(pair[0], in.data(), in.size()))
            abort();
    });
    // Must come before waitpid: the close ends the child's read loop, and waiting first would
    // block forever.
    close(pair[0]);
    int status;
    waitpid(echo, &status, 0);
    return r;
}

// Includes starting the cp process. A failed copy aborts the program, so it can never pass for a
// fast one.
double timeCp(const std::string &from, const std::string &to) {
    const auto start = std::chrono::steady_clock::now();
    char *const argv[] = {const_cast<char *>("/bin/cp"), const_cast<char *>(from.c_str()),
                          const_cast<char *>(to.c_str()), nullptr};
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0)
        abort();
    return seconds(start);
}

double timeCopy(const std::string &from, const std::string &to) {
    const auto start = std::chrono::steady_clock::now();
    if (!copy_regular_file(-1, from.c_str(), to.c_str())) abort();
    return seconds(start);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FAKE_HELPER [FOLDER]\n", argv[0]);
        return 2;
    }
    unsetenv("KORVANE_FAKE_HELPER_DIR"); // no request log: it would dominate
    JTHelperTool::sharedInstance()->setHelperPath(QString::fromLocal8Bit(argv[1]));
    helperRate(1); // start the helper and warm up
    for (int threads : {1, 8}) {
        const double bare = bareRate(threads);
        const double helper = helperRate(threads);
        // Calls per second over calls per second: a ratio below 1 is what the helper client costs
        // against the bare socket.
        printf("round trips, %d thread%s: helper client %.0f/s, bare echo %.0f/s, ratio %.2f\n",
               threads, threads == 1 ? "" : "s", helper, bare, helper / bare);
    }
    JTHelperTool::sharedInstance()->terminateHelper();

    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    if (folder == "-") return 0; // round trips only
    const std::string source = folder + "/korvane-bench-source";
    const std::string copy = folder + "/korvane-bench-copy";
    {
        std::vector<char> block(8 << 20);
        // The product is shifted right by 24 and cut to its low byte, so i = 1 gives 2654435761 >>
        // 24 = 158. This fills the block with varied bytes cheaply.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 2654435761u >> 24);
        FILE *f = fopen(source.c_str(), "wb");
        if (!f) return 1;
        for (int i = 0; i < 128; ++i) {
            // A different first byte for each of the 128 blocks of 8 MiB, 1 GiB in all, so that no
            // two blocks are equal.
            block[0] = static_cast<char>(i);
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
    }
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
        // Each copy has to create its target anew instead of overwriting the last one; the removal
        // is not timed.
        unlink(copy.c_str());
        best[0] = std::min(best[0], timeCp(source, copy));
        unlink(copy.c_str());
        best[1] = std::min(best[1], timeCopy(source, copy));
    }
    const double gib = 1.0;
    // best[0] is cp and best[1] is copy_regular_file, so a ratio above 1 means copy_regular_file
    // was faster.
    printf("copy of 1 GiB: copy_regular_file %.2f GiB/s, cp %.2f GiB/s, ratio %.2f\n",
           gib / best[1], gib / best[0], best[0] / best[1]);
    unlink(copy.c_str());
    unlink(source.c_str());
    return 0;
}
