// Round trips through the helper client and the real "Korvane Helper", each
// beside its bare baseline in one run:
//   - "revoke" requests against the same bytes echoed by another process over
//     a bare socket pair;
//   - "access" of /dev/null with the descriptor fetched by GET_FD against one
//     "revoke".
//
//   helper_server_bench [HELPER_PROGRAM [COUNT]]
//
// Rights are granted only when this process runs as root or in group sudo.
#include "JTApp/helper/JTHelperTool.h"
#include "JTApp/helper/auth_access.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int fd, char *p, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The bytes of one revoke request and its reply, echoed by another process.
double bareRate(int count) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
    const std::string request = "12345 revoke 0 /dev/sdb\n";
    const std::string reply = "12345 REPLY 0\n";
    const pid_t echo = fork();
    if (echo < 0) abort();
    if (echo == 0) {
        close(pair[0]);
        std::vector<char> in(request.size());
        while (readAll(pair[1], in.data(), in.size()))
            if (!writeAll(pair[1], reply.data(), reply.size())) break;
        _exit(0);
    }
    close(pair[1]);
    std::vector<char> in(reply.size());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!writeAll(pair[0], request.data(), request.size()) ||
            !readAll(pair[0], in.data(), in.size()))
            abort();
    const double rate = count / seconds(start);
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    return rate;
}

double revokeRate(int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (revoke_access("/dev/sdb", 0) != 0) abort();
    return count / seconds(start);
}

double accessRate(int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = -1;
        const int status = auth_openx("/dev/null", O_RDONLY, 0, 2, nullptr, &fd);
        if (status != 0) {
            fprintf(stderr, "access failed with %d (rights need root or group sudo)\n", status);
            exit(1);
        }
        close(fd);
    }
    return count / seconds(start);
}

} // namespace

int main(int argc, char **argv) {
    const char *program = argc > 1 ? argv[1] : KORVANE_HELPER_PROGRAM;
    const int count = argc > 2 ? atoi(argv[2]) : 10000;
    if (count <= 0) {
        fprintf(stderr, "usage: %s [HELPER_PROGRAM [COUNT]]\n", argv[0]);
        return 2;
    }
    JTHelperTool::sharedInstance()->setHelperPath(QString::fromLocal8Bit(program));
    // Start the helper and record the grant of /dev/null before timing.
    if (revoke_access("/dev/sdb", 0) != 0) return 1;
    accessRate(1);

    for (int round = 0; round < 3; ++round) {
        const double bare = bareRate(count);
        const double revoke = revokeRate(count);
        const double access = accessRate(count);
        printf("round %d: bare echo %.0f/s, revoke %.0f/s (%.2fx the echo), access+GET_FD "
               "%.0f/s (%.2fx the time of a revoke)\n",
               round + 1, bare, revoke, revoke / bare, access, revoke / access);
    }
    JTHelperTool::sharedInstance()->terminateHelper();
    return 0;
}
