// Replays a run's device I/O: the reads and writes of a log, in its order,
// at its offsets and sizes, through one buffered descriptor of the device,
// then one fdatasync. No verification: it is the time the I/O alone takes
// (engine_vs_replay.sh drops the page cache before it).
//
//   io_replay DEVICE LOG
//       LOG: one transfer a line, "r OFFSET LENGTH" or "w OFFSET LENGTH"
//       (bytes). Prints "seconds reads writes read_bytes written_bytes".
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Transfer {
    bool write;
    uint64_t offset, length;
};

bool transfer(int fd, const Transfer &t, std::vector<char> *buffer) {
    if (buffer->size() < t.length) buffer->resize(t.length, 'k');
    uint64_t done = 0;
    while (done < t.length) {
        const ssize_t n =
            t.write ? pwrite(fd, buffer->data() + done, t.length - done, off_t(t.offset + done))
                    : pread(fd, buffer->data() + done, t.length - done, off_t(t.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += uint64_t(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: io_replay DEVICE LOG\n");
        return 2;
    }
    FILE *log = std::fopen(argv[2], "r");
    if (!log) {
        std::fprintf(stderr, "io_replay: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    // Read whole before the clock starts: the log's own reads are no part of it.
    std::vector<Transfer> transfers;
    char kind;
    unsigned long long offset, length;
    while (std::fscanf(log, " %c %llu %llu", &kind, &offset, &length) == 3)
        transfers.push_back({kind == 'w', offset, length});
    std::fclose(log);
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "io_replay: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::vector<char> buffer;
    uint64_t reads = 0, writes = 0, read_bytes = 0, written_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Transfer &t : transfers) {
        if (!transfer(fd, t, &buffer)) {
            std::fprintf(stderr, "io_replay: %s of %llu bytes at %llu failed: %s\n",
                         t.write ? "write" : "read", (unsigned long long)t.length,
                         (unsigned long long)t.offset, std::strerror(errno));
            return 1;
        }
        (t.write ? writes : reads)++;
        (t.write ? written_bytes : read_bytes) += t.length;
    }
    if (fdatasync(fd) != 0) {
        std::fprintf(stderr, "io_replay: fdatasync: %s\n", std::strerror(errno));
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    std::printf("%.3f %llu %llu %llu %llu\n", seconds, (unsigned long long)reads,
                (unsigned long long)writes, (unsigned long long)read_bytes,
                (unsigned long long)written_bytes);
    return 0;
}
