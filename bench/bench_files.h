// File helpers the benchmarks share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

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

} // namespace bench_files
