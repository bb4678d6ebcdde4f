/*
 * Serves a cache's reads and writes from an image file, refusing those that touch a block with a
 * pending fault. block_fault_cache_create ties an open descriptor, the file's size and the
 * caller's BlockFaults to a new cache, and the callbacks in g_fns do the rest. Read and write
 * consult the fault maps before touching the file. Callbacks and counter getters share the
 * BlockFaults under its mutex, which is not held during file I/O.
 */
#include "block_fault_cache.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine_bench {

uint64_t BlockFaults::written() {
    std::lock_guard<std::mutex> hold(mutex);
    return bytes_written;
}

double BlockFaults::synced() {
    std::lock_guard<std::mutex> hold(mutex);
    return sync_seconds;
}

uint64_t BlockFaults::syncCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return syncs;
}

uint64_t BlockFaults::flushCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return flushes;
}

uint64_t BlockFaults::writeBackCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return write_backs;
}

namespace {

// header must stay first, because of() casts between a cache_ref and this struct. size is read
// once at open and bounds later requests; faults is borrowed from the caller.
struct fault_file {
    cache_object header;
    int fd;
    uint64_t size;
    BlockFaults *faults;
};

fault_file *of(cache_ref c) {
    return reinterpret_cast<fault_file *>(c);
}

// True when the range covers a failing block; takes one failure of it. The
// part of the range before the volume has no blocks.
bool take(BlockFaults *f, std::map<uint64_t, int> &faults, uint64_t offset, uint64_t length) {
    if (!length || offset + length <= f->volume_offset) return false;
    // With volume_offset 1024, a request at 512 of 4608 bytes gives start 0 and end 4096, which is
    // just block 0 when blocks are 4096 bytes.
    const uint64_t start = offset < f->volume_offset ? 0 : offset - f->volume_offset;
    const uint64_t end = offset + length - f->volume_offset;
    return unit_faults::take(faults, f->block_size, start, end - start);
}

int ff_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    fault_file *f = of(c);
    {
        std::lock_guard<std::mutex> hold(f->faults->mutex);
        // A hit fails the whole request, good blocks included, before a byte is read, and is used
        // up even if the bounds check below would refuse the range.
        if (take(f->faults, f->faults->read_faults, offset, length)) {
            f->faults->reads_failed++;
            errno = EIO;
            return -1;
        }
    }
    // Subtracting from size, instead of adding offset and length, keeps a huge length from
    // wrapping past the check.
    if (offset > f->size || length > f->size - offset) {
        errno = EIO;
        return -1;
    }
    auto *out = static_cast<char *>(buffer);
    for (uint64_t done = 0; done < length;) {
        ssize_t n = pread(f->fd, out + done, length - done, off_t(offset + done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // pread reports end of file as 0 and leaves errno alone, so an error is set here.
            if (n == 0) errno = EIO;
            return -1;
        }
        done += uint64_t(n);
    }
    return 0;
}

int ff_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    fault_file *f = of(c);
    {
        std::lock_guard<std::mutex> hold(f->faults->mutex);
        if (take(f->faults, f->faults->write_faults, offset, length)) {
            f->faults->writes_failed++;
            errno = EIO;
            return -1;
        }
    }
    if (offset > f->size || length > f->size - offset) {
        errno = ENOSPC;
        return -1;
    }
    const auto *in = static_cast<const char *>(buffer);
    for (uint64_t done = 0; done < length;) {
        ssize_t n = pwrite(f->fd, in + done, length - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += uint64_t(n);
    }
    // Reached only when the full length is written, so a request that fails partway adds nothing
    // to the count or the log.
    std::lock_guard<std::mutex> hold(f->faults->mutex);
    f->faults->bytes_written += length;
    if (f->faults->log_writes) f->faults->write_log.emplace_back(offset, length);
    return 0;
}

// Only counts the request and reports success; the device sync happens in ff_sync alone.
int ff_flush_region(cache_ref c, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(of(c)->faults->mutex);
    of(c)->faults->flushes++;
    return 0;
}
void ff_invalidate_region(cache_ref, uint64_t, uint64_t) {}
int ff_write_back_region(cache_ref c, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(of(c)->faults->mutex);
    of(c)->faults->write_backs++;
    return 0;
}
// The fsync is timed before the lock is taken, so a slow device does not hold up the counters. A
// failed sync adds to the time and the count too.
int ff_sync(cache_ref c) {
    const auto start = std::chrono::steady_clock::now();
    const int r = fsync(of(c)->fd);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::lock_guard<std::mutex> hold(of(c)->faults->mutex);
    of(c)->faults->sync_seconds += took.count();
    of(c)->faults->syncs++;
    return r;
}

int ff_get_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    if (size) *size = of(c)->size;
    // Always 512, whatever allocation block size the BlockFaults uses to match its faults.
    if (block_size) *block_size = 512;
    return 0;
}

void ff_finalize(cache_ref c) {
    if (of(c)->fd >= 0) ::close(of(c)->fd);
}

cache_fns g_fns = {
    .version = 0,
    .class_name = "block_fault_file",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = ff_read,
    .write = ff_write,
    .flush_region = ff_flush_region,
    .invalidate_region = ff_invalidate_region,
    .block_size = nullptr,
    .move = nullptr,
    .sync = ff_sync,
    .get_geometry = ff_get_geometry,
    .set_size = nullptr,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = ff_finalize,
};

} // namespace

cache_ref block_fault_cache_create(const std::string &path, bool writable, BlockFaults *faults) {
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    cache_register_write_back(&g_fns, ff_write_back_region);
    cache_ref c = cache_create_instance(&g_fns, sizeof(fault_file));
    of(c)->fd = fd;
    of(c)->size = uint64_t(st.st_size);
    of(c)->faults = faults;
    return c;
}

} // namespace engine_bench
