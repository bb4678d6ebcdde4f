// One whole process of cold 1 MiB sequential reads, for the interleaved
// pairs of cold_read_pairs.sh (a benchmark library run keeps the process,
// its allocations and the chunk cache's writer thread warm between passes,
// so it cannot show what a user's single run costs).
//
//   cold_read_bench make FILE MIB   writes FILE with MIB MiB of random bytes
//   cold_read_bench drop FILE       drops FILE from the page cache
//   cold_read_bench raw FILE        reads FILE with pread
//   cold_read_bench cache FILE      reads FILE through a chunk cache over a
//                                   descriptor, opened and released here
//
// A read run prints "<mode> wall_ms=... cpu_ms=..." for the time from before
// the open to after the close, processor time of every thread included.
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1024 * 1024;

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::exit(1);
}

double cpu_ms() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
            double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3);
}

void make(const char *path, uint64_t mib) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die(path);
    std::vector<uint8_t> block(MiB);
    std::mt19937 rng(1);
    for (uint64_t at = 0; at < mib; ++at) {
        for (auto &b : block) b = uint8_t(rng());
        if (pwrite(fd, block.data(), MiB, off_t(at * MiB)) != ssize_t(MiB)) die("pwrite");
    }
    if (fsync(fd) != 0) die("fsync");
    close(fd);
}

// Written pages must reach the disk before the page cache lets them go.
void drop(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) die(path);
    fdatasync(fd);
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("posix_fadvise");
    close(fd);
}

int read_all(const char *mode, const char *path) {
    const bool cached = std::strcmp(mode, "cache") == 0;
    void *buffer = nullptr;
    if (posix_memalign(&buffer, 4096, MiB) != 0) die("posix_memalign");
    std::memset(buffer, 0, MiB);
    const double cpu0 = cpu_ms();
    const auto wall0 = std::chrono::steady_clock::now();
    uint64_t size = 0;
    if (cached) {
        cache_ref fd = jt_fd_open(nullptr, path, O_RDONLY);
        if (!fd) die(path);
        cache_ref cache = simple_cache_create(fd, 0);
        cache_release(fd);
        if (!cache) die("simple_cache_create");
        size = cache_size(cache);
        for (uint64_t at = 0; at + MiB <= size; at += MiB)
            if (cache_read(cache, at, buffer, MiB) != 0) die("cache_read");
        cache_release(cache);
    } else {
        int fd = open(path, O_RDONLY);
        if (fd < 0) die(path);
        struct stat st {};
        fstat(fd, &st);
        size = uint64_t(st.st_size);
        for (uint64_t at = 0; at + MiB <= size; at += MiB)
            if (pread(fd, buffer, MiB, off_t(at)) != ssize_t(MiB)) die("pread");
        close(fd);
    }
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("%s wall_ms=%.3f cpu_ms=%.3f MiB=%llu\n", mode, wall, cpu_ms() - cpu0,
                static_cast<unsigned long long>(size / MiB));
    std::free(buffer);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "make") == 0) {
        make(argv[2], std::strtoull(argv[3], nullptr, 10));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "drop") == 0) {
        drop(argv[2]);
        return 0;
    }
    if (argc == 3 && (std::strcmp(argv[1], "raw") == 0 || std::strcmp(argv[1], "cache") == 0))
        return read_all(argv[1], argv[2]);
    std::fprintf(stderr, "usage: %s make FILE MIB | drop FILE | raw FILE | cache FILE\n", argv[0]);
    return 2;
}
