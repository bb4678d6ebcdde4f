// File helpers the benchmarks share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_files {

// Writes zeros over every hole of the file at `path`, as on a disk, where no
// write lands in space the file system has yet to allocate.
inline bool fill_holes(const std::string &path) {
    constexpr uint64_t kChunk = 1 << 20;
    const int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (f < 0) return false;
    const off_t size = lseek(f, 0, SEEK_END);
    const std::string zeros(kChunk, '\0');
    bool ok = true;
    for (off_t at = lseek(f, 0, SEEK_HOLE); ok && at >= 0 && at < size;) {
        off_t data = lseek(f, at, SEEK_DATA);
        if (data < 0) data = size;
        for (; ok && at < data; at += off_t(std::min<uint64_t>(kChunk, uint64_t(data - at))))
            ok = pwrite(f, zeros.data(), std::min<uint64_t>(kChunk, uint64_t(data - at)), at) > 0;
        at = lseek(f, data, SEEK_HOLE);
    }
    ok = ok && fsync(f) == 0;
    ::close(f);
    return ok;
}

// Creates (or empties) the file at `path` and fills its `size` bytes with a
// pattern that differs in every MiB, made durable. Answers the open
// descriptor; on failure the process ends with the reason.
inline int create_pattern_file(const std::string &path, uint64_t size) {
    constexpr uint64_t kMiB = 1 << 20;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> chunk(kMiB);
    for (uint64_t off = 0; off < size; off += kMiB) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((off >> 20) + i * 7);
        if (pwrite(fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size())) {
            std::perror("pwrite");
            std::exit(1);
        }
    }
    fsync(fd);
    return fd;
}

} // namespace bench_files
