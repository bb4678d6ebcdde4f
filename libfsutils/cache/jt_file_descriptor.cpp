// The descriptor kind and the pool that bounds how many reopenable
// descriptors hold an operating-system descriptor at once.
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/fsu_log.h"

#include "libfsutils/fsutils_assert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

// Pool state: idle reopenable descriptors that hold an open descriptor, least
// recently used first, and how many reopenable descriptors are open.
std::mutex g_pool_mutex;
std::condition_variable g_pool_cond;
jt_file_descriptor *g_idle_head = nullptr;
jt_file_descriptor **g_idle_tail = &g_idle_head;
uint32_t g_open_count = 0;
uint32_t g_waiters = 0; // threads in pool_wait: a broadcast with none costs nothing

// Both under the pool mutex.
void pool_wait(std::unique_lock<std::mutex> &lock) {
    ++g_waiters;
    g_pool_cond.wait(lock);
    --g_waiters;
}
void pool_broadcast() {
    if (g_waiters) g_pool_cond.notify_all();
}

std::atomic<jt_fd_creation_hook> g_creation_hook{nullptr};

int system_ioctl(int fd, unsigned long request, void *argument) {
    return ::ioctl(fd, request, argument);
}
const jt_fd_system_calls g_system_calls = {::pread, ::pwrite, system_ioctl};
std::atomic<const jt_fd_system_calls *> g_calls{&g_system_calls};

std::atomic<jt_pwritev_call> g_pwritev{::pwritev};
std::atomic<jt_sync_call> g_fsync{::fsync};
std::atomic<jt_sync_call> g_fdatasync{::fdatasync};

// Writes, size changes and device moves through every descriptor of the
// process, counted once each has returned. A sync that finds the count where
// its descriptor's last successful sync left it has nothing left to make
// durable: a safe point's barriers often follow one another with nothing
// written between (a data sync, then the full one), and each costs the
// device a cache flush. Counted for all descriptors at once, so that a sync
// still covers writes made through another descriptor of the same device.
std::atomic<uint64_t> g_writes{1};

void count_write() {
    g_writes.fetch_add(1, std::memory_order_acq_rel);
}

// Counts a write when it returns, whichever way.
struct counted_write {
    counted_write() = default;
    counted_write(const counted_write &) = delete;
    counted_write &operator=(const counted_write &) = delete;
    ~counted_write() { count_write(); }
};

// fsync or fdatasync, skipped when nothing was written since this
// descriptor's last one succeeded. Descriptor locked by the caller.
int sync_unless_clean(jt_file_descriptor *d, jt_sync_call call) {
    // Read before the sync: a write that returns during it keeps the next.
    const uint64_t writes = g_writes.load(std::memory_order_acquire);
    if (d->synced_writes.load(std::memory_order_acquire) == writes) return 0;
    const int result = call(d->fd);
    if (result == 0) d->synced_writes.store(writes, std::memory_order_release);
    return result;
}

const jt_fd_system_calls &calls() {
    return *g_calls.load(std::memory_order_acquire);
}

constexpr size_t SMALL_TRANSFER = 65536;

jt_file_descriptor *as_fd(cache_ref object) {
    return reinterpret_cast<jt_file_descriptor *>(object);
}

bool reopenable(const jt_file_descriptor *d) {
    return d->flags.load() & JT_FD_REOPENABLE;
}

// List operations, under the pool mutex.
void idle_append(jt_file_descriptor *d) {
    d->lru_next = nullptr;
    d->lru_prev = g_idle_tail;
    *g_idle_tail = d;
    g_idle_tail = &d->lru_next;
    d->flags |= JT_FD_ON_IDLE_LIST;
}

void idle_unlink(jt_file_descriptor *d) {
    FSU_ASSERT(d->flags.load() & JT_FD_ON_IDLE_LIST);
    *d->lru_prev = d->lru_next;
    if (d->lru_next)
        d->lru_next->lru_prev = d->lru_prev;
    else
        g_idle_tail = d->lru_prev;
    d->lru_next = nullptr;
    d->lru_prev = nullptr;
    d->flags &= ~JT_FD_ON_IDLE_LIST;
}

// Positional transfers of a middle part: one call, or slices of at most
// 65536 bytes. A whole call is repeated after a short transfer (a single
// read stops near 2 GiB on Linux) until it completes, fails or moves nothing.
template <typename Buffer, typename Call>
ssize_t transfer_all(int fd, Buffer buffer, size_t length, off_t offset, bool small, Call call,
                     bool *failed) {
    size_t done = 0;
    while (done < length) {
        size_t slice = small ? std::min(length - done, SMALL_TRANSFER) : length - done;
        ssize_t n = call(fd, buffer + done, slice, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            *failed = true;
            return ssize_t(done);
        }
        done += size_t(n);
        if (n == 0 || (small && size_t(n) < slice)) break;
    }
    return ssize_t(done);
}

// Offsets and lengths that the system's off_t cannot carry.
bool bad_range(size_t length, off_t offset) {
    return offset < 0 || length > size_t(INT64_MAX) || int64_t(length) > INT64_MAX - offset;
}

int fd_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    if (offset > uint64_t(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = jt_pread(c, buffer, length, off_t(offset));
    if (n < 0) return -1;
    if (uint64_t(n) != length) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int fd_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    if (offset > uint64_t(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = jt_pwrite(c, buffer, length, off_t(offset));
    if (n < 0) return -1;
    if (uint64_t(n) != length) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// An image file zeroes a range through its file system, so that no zeros
// pass through memory; where the file system cannot (and on devices) zeros
// are written.
int fd_zero_range(cache_ref c, uint64_t offset, uint64_t length) {
    if (length == 0) return 0;
    if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset) {
        errno = EINVAL;
        return -1;
    }
    if (lock_fd(c) != 0) return -1;
    const int fd = as_fd(c)->fd;
    struct stat st;
    int result = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Without FALLOC_FL_KEEP_SIZE a range past the end grows the file as
        // a write would.
        result = fallocate(fd, FALLOC_FL_ZERO_RANGE, off_t(offset), off_t(length));
        // A hole cannot grow the file: only inside it.
        if (result != 0 && offset + length <= uint64_t(st.st_size))
            result = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset),
                               off_t(length));
        count_write();
    }
    unlock_fd(c);
    if (result == 0) return 0;
    static const uint8_t zeros[SMALL_TRANSFER] = {};
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min<uint64_t>(sizeof zeros, length - done);
        if (fd_write(c, offset + done, zeros, n) != 0) return -1;
        done += n;
    }
    return 0;
}

int fd_get_geometry(cache_ref c, uint64_t *size_out, uint32_t *block_size_out) {
    jt_file_descriptor *d = as_fd(c);
    if (lock_fd(c) != 0) return -1;
    struct stat st;
    if (fstat(d->fd, &st) != 0) {
        unlock_fd(c);
        return -1;
    }
    if (S_ISCHR(st.st_mode)) d->flags |= JT_FD_CHARACTER_DEVICE;
    uint32_t sector = 512; // an image file is a device of 512-byte sectors
    uint64_t size = uint64_t(st.st_size);
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
        int device_sector = 0;
        if (calls().ioctl(d->fd, BLKSSZGET, &device_sector) != 0) {
            unlock_fd(c);
            return -1;
        }
        sector = uint32_t(device_sector);
        if (size == 0) {
            uint64_t bytes = 0;
            if (calls().ioctl(d->fd, BLKGETSIZE64, &bytes) != 0) {
                unlock_fd(c);
                return -1;
            }
            size = bytes;
        }
    }
    if (sector == 0) {
        fsu_log("sector length is zero! forcing to 512.\n");
        sector = 512;
    }
    d->sector_size = sector;
    unlock_fd(c);
    if (size_out) *size_out = size;
    if (block_size_out) *block_size_out = sector;
    return 0;
}

int fd_set_size(cache_ref c, uint64_t size) {
    if (size > uint64_t(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    if (lock_fd(c) != 0) return -1;
    int result = ftruncate(as_fd(c)->fd, off_t(size));
    count_write();
    unlock_fd(c);
    return result;
}

int fd_sync(cache_ref c) {
    if (lock_fd(c) != 0) return -1;
    int result = sync_unless_clean(as_fd(c), g_fsync.load());
    unlock_fd(c);
    return result;
}

// A region is flushed to the device and then dropped from the page cache, so
// that a verified write reads back what the device holds, not our own copy.
int fd_flush_region(cache_ref c, uint64_t, uint64_t) {
    if (lock_fd(c) != 0) return -1;
    int result = sync_unless_clean(as_fd(c), g_fdatasync.load());
    unlock_fd(c);
    return result;
}

// Drops the clean pages of a region from the page cache. Pages may hold file
// data in up to 2 MiB; advice that covers only part of one drops nothing, so
// the range is rounded outwards. Descriptor locked by the caller.
void drop_clean_pages(int fd, uint64_t offset, uint64_t length) {
    constexpr uint64_t granule = 2 << 20;
    uint64_t start = offset / granule * granule;
    uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    end = end > UINT64_MAX - (granule - 1) ? UINT64_MAX : (end + granule - 1) / granule * granule;
    if (start > uint64_t(INT64_MAX)) return;
    if (end > uint64_t(INT64_MAX)) end = 0; // 0 means "to the end of the file"
    posix_fadvise(fd, off_t(start), end ? off_t(end - start) : 0, POSIX_FADV_DONTNEED);
}

void fd_invalidate_region(cache_ref c, uint64_t offset, uint64_t length) {
    if (lock_fd(c) != 0) return;
    int fd = as_fd(c)->fd;
    // Dirty pages are not dropped: write them first.
    fdatasync(fd);
    drop_clean_pages(fd, offset, length);
    unlock_fd(c);
}

int fd_move(cache_ref c, uint64_t source, uint64_t destination, uint64_t length,
            const cache_move_options *options) {
    jt_file_descriptor *d = as_fd(c);
    uint32_t block_size = (options && options->block_size) ? options->block_size : 512;
    uint32_t flags = options ? options->flags : 0;
    uint64_t count = length / block_size;

    uint32_t mode = d->move_mode.load();
    if (mode != JT_FD_MOVE_NEVER) {
        jt_fd_move_record record{};
        record.source = source;
        record.length = count * block_size;
        record.destination = destination;
        record.mode =
            ((flags & CACHE_MOVE_COPY_NOTHING) ? 1 : 0) | ((flags & CACHE_MOVE_VERIFY) ? 2 : 0);
        if (lock_fd(c) != 0) return -1;
        int result = calls().ioctl(d->fd, JT_FD_MOVE_REQUEST, &record);
        count_write();
        unlock_fd(c);
        if (result == 0 || errno != ENOTTY || mode == JT_FD_MOVE_ALWAYS) {
            d->move_mode = JT_FD_MOVE_ALWAYS;
            return result;
        }
        // The device has no such request: copy from now on.
        d->move_mode = JT_FD_MOVE_NEVER;
    }
    if (flags & CACHE_MOVE_COPY_NOTHING) {
        if (options && options->progress_callback)
            options->progress_callback(count, count, options->progress_context);
        return 0;
    }
    // Copying only the whole blocks of a longer length would report success
    // for bytes that were never moved.
    if (length % block_size != 0) {
        errno = EINVAL;
        return -1;
    }
    if (lock_fd(c) != 0) return -1;
    int result = cache_move_generic(c, source, destination, length, options);
    unlock_fd(c);
    return result;
}

cache_ref fd_open_related(cache_ref c, const char *path, int flags) {
    return jt_fd_open_related(c, path, flags);
}

void fd_finalize(cache_ref c) {
    jt_file_descriptor *d = as_fd(c);
    jt_close(c);
    std::free(d->path.load());
    d->path = nullptr;
}

} // namespace

cache_fns jt_file_descriptor_fns = {
    .version = 0,
    .class_name = "jt_fd",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = fd_read,
    .write = fd_write,
    .flush_region = fd_flush_region,
    .invalidate_region = fd_invalidate_region,
    .block_size = nullptr,
    .move = fd_move,
    .sync = fd_sync,
    .get_geometry = fd_get_geometry,
    .set_size = fd_set_size,
    .map = nullptr,
    .zero_range = fd_zero_range,
    .open_related = fd_open_related,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = fd_finalize,
};

bool is_jt_fd(cache_ref object) {
    return object && object->fns == &jt_file_descriptor_fns;
}

// The region's dirty pages are written to the device and waited for, then
// dropped, so that a read that follows asks the device. Written, not made
// durable: no device cache flush, no file metadata (cache_sync does both).
// A descriptor that cannot write back a range (a character device has no
// page cache to write) falls back to fdatasync.
int jt_fd_write_back_region(cache_ref c, uint64_t offset, uint64_t length) {
    if (!c) {
        errno = EBADF;
        return -1;
    }
    FSU_ASSERT(is_jt_fd(c));
    if (length == 0) return 0;
    if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset) {
        errno = EINVAL;
        return -1;
    }
    if (lock_fd(c) != 0) return -1;
    int fd = as_fd(c)->fd;
    int result = sync_file_range(fd, off_t(offset), off_t(length),
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                     SYNC_FILE_RANGE_WAIT_AFTER);
    if (result != 0 && (errno == ESPIPE || errno == EINVAL || errno == ENOSYS))
        result = fdatasync(fd);
    if (result == 0) drop_clean_pages(fd, offset, length);
    int saved = errno;
    unlock_fd(c);
    errno = saved;
    return result;
}

cache_ref jt_fd_create(int fd, jt_open_callback open_callback, const char *path, int open_flags,
                       mode_t mode) {
    char *path_copy = nullptr;
    if (path) {
        path_copy = strdup(path);
        if (!path_copy) {
            if (fd >= 0) close(fd);
            errno = ENOMEM;
            return nullptr;
        }
    }
    cache_ref c = cache_create_instance(&jt_file_descriptor_fns, sizeof(jt_file_descriptor));
    if (!c) {
        std::free(path_copy);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    jt_file_descriptor *d = as_fd(c);
    new (&d->flags) std::atomic<uint8_t>(path_copy ? JT_FD_REOPENABLE : 0);
    new (&d->move_mode) std::atomic<uint32_t>(JT_FD_MOVE_NEVER);
    new (&d->sector_size) std::atomic<uint32_t>(0);
    new (&d->path) std::atomic<char *>(path_copy);
    new (&d->synced_writes) std::atomic<uint64_t>(0);
    d->open_callback = open_callback ? open_callback : static_cast<jt_open_callback>(::open);
    d->open_flags = open_flags;
    d->mode = mode;
    if (fd == JT_FD_CLOSED_IDLE && !path_copy) fd = JT_FD_CLOSED; // nothing to open it from
    {
        std::lock_guard lock(g_pool_mutex);
        d->fd = fd;
        // An open reopenable descriptor holds a slot and, while idle, is on the list.
        if (fd >= 0 && path_copy) {
            ++g_open_count;
            idle_append(d);
        }
    }

    if (lock_fd(c) != 0) {
        int saved = errno;
        cache_release(c);
        errno = saved;
        return nullptr;
    }
    {
        // O_EXCL that came with O_CREAT only meant "create it": a reopen would
        // otherwise carry it alone, which means something else on devices.
        std::lock_guard lock(g_pool_mutex);
        const int create_only = O_CREAT | O_TRUNC | ((d->open_flags & O_CREAT) ? O_EXCL : 0);
        d->open_flags &= ~create_only;
    }
    if (fd_get_geometry(c, nullptr, nullptr) != 0) {
        int saved = errno;
        unlock_fd(c);
        cache_release(c);
        errno = saved;
        return nullptr;
    }
    if (jt_fd_creation_hook hook = g_creation_hook.load()) hook(c);
    unlock_fd(c);
    return c;
}

cache_ref jt_fd_create_with_fd(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return nullptr;
    return jt_fd_create(fd, nullptr, nullptr, flags, 0);
}

cache_ref jt_fd_open(jt_open_callback open_callback, const char *path, int flags, ...) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, unsigned));
        va_end(args);
    }
    return jt_fd_create(JT_FD_CLOSED_IDLE, open_callback, path, flags, mode);
}

int lock_fd(cache_ref c) {
    if (!c) {
        errno = EBADF;
        return -1;
    }
    FSU_ASSERT(is_jt_fd(c));
    jt_file_descriptor *d = as_fd(c);
    std::unique_lock lock(g_pool_mutex);
    for (;;) {
        if (d->fd == JT_FD_OPENING) {
            pool_wait(lock);
            continue;
        }
        if (d->fd == JT_FD_CLOSED_IDLE && reopenable(d)) {
            if (g_open_count < JT_FD_MAX_OPEN) {
                ++g_open_count;
                break;
            }
            if (g_idle_head) {
                // The slot of the least recently used idle descriptor passes to d.
                jt_file_descriptor *victim = g_idle_head;
                idle_unlink(victim);
                close(victim->fd);
                victim->fd = JT_FD_CLOSED_IDLE;
                break;
            }
            pool_wait(lock);
            continue;
        }
        if (d->fd < 0) {
            errno = EBADF;
            return -1;
        }
        if (d->use_count > 0) {
            ++d->use_count;
        } else {
            if (reopenable(d)) idle_unlink(d);
            d->use_count = 1;
        }
        return 0;
    }

    // Reopen outside the mutex; others wait while the value says so.
    d->fd = JT_FD_OPENING;
    const char *path = d->path.load();
    int flags = d->open_flags;
    mode_t mode = d->mode;
    lock.unlock();
    int fd = d->open_callback(path, flags, mode);
    int error = errno;
    lock.lock();
    if (fd < 0) {
        d->fd = JT_FD_CLOSED;
        --g_open_count;
        pool_broadcast();
        lock.unlock();
        fsu_log("Failed to (re)open file descriptor (%s): %s\n", path, std::strerror(error));
        errno = error;
        return -1;
    }
    d->fd = fd;
    pool_broadcast();
    ++d->use_count;
    return 0;
}

void unlock_fd(cache_ref c) {
    if (!c) return;
    FSU_ASSERT(is_jt_fd(c));
    jt_file_descriptor *d = as_fd(c);
    int saved = errno;
    {
        std::lock_guard lock(g_pool_mutex);
        FSU_ASSERT(d->use_count > 0);
        if (--d->use_count == 0) {
            pool_broadcast();
            if (reopenable(d)) {
                FSU_ASSERT(!(d->flags.load() & JT_FD_ON_IDLE_LIST));
                idle_append(d);
            }
        }
    }
    errno = saved;
}

ssize_t jt_pread(cache_ref c, void *buffer, size_t length, off_t offset) {
    if (!c) {
        errno = EBADF;
        return -1;
    }
    FSU_ASSERT(is_jt_fd(c));
    if (length == 0) return 0;
    if (bad_range(length, offset)) {
        errno = EINVAL;
        return -1;
    }
    jt_file_descriptor *d = as_fd(c);
    if (lock_fd(c) != 0) return -1;
    const uint8_t flags = d->flags.load();
    const bool character = flags & JT_FD_CHARACTER_DEVICE;
    const bool small = flags & JT_FD_SMALL_TRANSFERS;
    const size_t sector = d->sector_size.load() ? d->sector_size.load() : 512;
    const jt_fd_system_calls &sys = calls();
    auto *out = static_cast<uint8_t *>(buffer);
    uint8_t *scratch = nullptr;
    size_t copied = 0;
    bool failed = false;

    size_t head = character ? size_t(offset) % sector : 0;
    bool go_on = true;
    if (head) {
        scratch = static_cast<uint8_t *>(std::malloc(sector));
        if (!scratch) {
            unlock_fd(c);
            errno = ENOMEM;
            return -1;
        }
        ssize_t n = sys.pread(d->fd, scratch, sector, offset - off_t(head));
        if (n < 0) {
            failed = true;
            go_on = false;
        } else if (size_t(n) <= head) {
            go_on = false;
        } else {
            copied = std::min(size_t(n) - head, length);
            std::memcpy(out, scratch + head, copied);
            go_on = size_t(n) == sector && copied < length;
        }
    }
    if (go_on) {
        size_t remaining = length - copied;
        size_t tail = character ? remaining % sector : 0;
        size_t middle = remaining - tail;
        bool middle_complete = true;
        if (middle) {
            ssize_t n = transfer_all(d->fd, out + copied, middle, offset + off_t(copied), small,
                                     sys.pread, &failed);
            copied += size_t(n);
            middle_complete = !failed && size_t(n) == middle;
        }
        if (middle_complete && tail) {
            if (!scratch) scratch = static_cast<uint8_t *>(std::malloc(sector));
            if (!scratch) {
                unlock_fd(c);
                errno = ENOMEM;
                return -1;
            }
            ssize_t n = sys.pread(d->fd, scratch, sector, offset + off_t(copied));
            if (n < 0) {
                failed = true;
            } else {
                size_t slice = std::min(size_t(n), tail);
                std::memcpy(out + copied, scratch, slice);
                copied += slice;
            }
        }
    }
    int saved = errno;
    std::free(scratch);
    unlock_fd(c);
    errno = saved;
    return failed ? -1 : ssize_t(copied);
}

// One vectored write where the descriptor takes whole transfers; devices that
// need sector patching or small slices get the buffers one by one.
int jt_fd_writev(cache_ref c, uint64_t offset, const struct iovec *buffers, int count) {
    if (!c) {
        errno = EBADF;
        return -1;
    }
    FSU_ASSERT(is_jt_fd(c));
    jt_file_descriptor *d = as_fd(c);
    uint64_t length = 0;
    for (int i = 0; i < count; ++i) length += buffers[i].iov_len;
    if (offset > uint64_t(INT64_MAX) || bad_range(size_t(length), off_t(offset))) {
        errno = EINVAL;
        return -1;
    }
    if (d->flags.load() & (JT_FD_CHARACTER_DEVICE | JT_FD_SMALL_TRANSFERS)) {
        for (int i = 0; i < count; ++i) {
            if (cache_write(c, offset, buffers[i].iov_base, buffers[i].iov_len) != 0) return -1;
            offset += buffers[i].iov_len;
        }
        return 0;
    }
    std::vector<struct iovec> left(buffers, buffers + count);
    if (lock_fd(c) != 0) return -1;
    const counted_write counted;
    const jt_pwritev_call call = g_pwritev.load();
    size_t first = 0;
    uint64_t done = 0;
    bool failed = false;
    while (done < length) {
        while (left[first].iov_len == 0) ++first;
        int n_buffers = int(std::min<size_t>(left.size() - first, IOV_MAX));
        ssize_t n = call(d->fd, &left[first], n_buffers, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            failed = true;
            break;
        }
        done += uint64_t(n);
        // Step past what was written; a short write goes on from there.
        for (size_t k = size_t(n); k > 0;) {
            size_t step = std::min(k, left[first].iov_len);
            left[first].iov_base = static_cast<uint8_t *>(left[first].iov_base) + step;
            left[first].iov_len -= step;
            k -= step;
            if (left[first].iov_len == 0 && first + 1 < left.size()) ++first;
        }
    }
    int e = errno;
    unlock_fd(c);
    if (failed) {
        fsu_log("pwritev failed: %s\n", std::strerror(e));
        errno = e;
        return -1;
    }
    return 0;
}

ssize_t jt_pwrite(cache_ref c, const void *buffer, size_t length, off_t offset) {
    if (!c) {
        errno = EBADF;
        return -1;
    }
    FSU_ASSERT(is_jt_fd(c));
    if (length == 0) return 0;
    if (bad_range(length, offset)) {
        errno = EINVAL;
        return -1;
    }
    jt_file_descriptor *d = as_fd(c);
    if (lock_fd(c) != 0) return -1;
    const counted_write counted;
    const uint8_t flags = d->flags.load();
    const bool character = flags & JT_FD_CHARACTER_DEVICE;
    const bool small = flags & JT_FD_SMALL_TRANSFERS;
    const size_t sector = d->sector_size.load() ? d->sector_size.load() : 512;
    const jt_fd_system_calls &sys = calls();
    auto *in = static_cast<const uint8_t *>(buffer);
    uint8_t *scratch = nullptr;
    size_t written = 0;
    bool failed = false;

    size_t head = character ? size_t(offset) % sector : 0;
    bool go_on = true;
    if (head) {
        scratch = static_cast<uint8_t *>(std::malloc(sector));
        if (!scratch) {
            unlock_fd(c);
            errno = ENOMEM;
            return -1;
        }
        const off_t sector_start = offset - off_t(head);
        ssize_t n = sys.pread(d->fd, scratch, sector, sector_start);
        if (n < 0) {
            failed = true;
            go_on = false;
        } else if (size_t(n) < sector) {
            go_on = false;
        } else {
            size_t patch = std::min(sector - head, length);
            std::memcpy(scratch + head, in, patch);
            n = sys.pwrite(d->fd, scratch, sector, sector_start);
            if (n < 0) {
                failed = true;
                go_on = false;
            } else if (size_t(n) < sector) {
                // Only the caller's bytes that reached the device count.
                written = size_t(n) > head ? std::min(size_t(n) - head, patch) : 0;
                go_on = false;
            } else {
                written = patch;
                go_on = written < length;
            }
        }
    }
    if (go_on) {
        size_t remaining = length - written;
        size_t tail = character ? remaining % sector : 0;
        size_t middle = remaining - tail;
        bool middle_complete = true;
        if (middle) {
            ssize_t n = transfer_all(d->fd, in + written, middle, offset + off_t(written), small,
                                     sys.pwrite, &failed);
            if (failed && !small) {
                int e = errno;
                fsu_log("pwrite failed: %s\n", std::strerror(e));
                errno = e;
            }
            written += size_t(n);
            middle_complete = !failed && size_t(n) == middle;
        }
        if (middle_complete && tail) {
            if (!scratch) scratch = static_cast<uint8_t *>(std::malloc(sector));
            if (!scratch) {
                unlock_fd(c);
                errno = ENOMEM;
                return -1;
            }
            const off_t sector_start = offset + off_t(written);
            ssize_t n = sys.pread(d->fd, scratch, sector, sector_start);
            if (n < 0) {
                failed = true;
            } else if (size_t(n) == sector) {
                std::memcpy(scratch, in + written, tail);
                n = sys.pwrite(d->fd, scratch, sector, sector_start);
                if (n < 0)
                    failed = true;
                else
                    written += std::min(size_t(n), tail);
            }
        }
    }
    int saved = errno;
    std::free(scratch);
    unlock_fd(c);
    errno = saved;
    return failed ? -1 : ssize_t(written);
}

void jt_set_file_descriptor(cache_ref c, int new_fd) {
    if (!c) return;
    FSU_ASSERT(is_jt_fd(c));
    jt_file_descriptor *d = as_fd(c);
    std::unique_lock lock(g_pool_mutex);
    // Wait for uses to end and for an opening in progress to settle.
    while (d->use_count != 0 || d->fd == JT_FD_OPENING) pool_wait(lock);
    // Another descriptor may name another file: its first sync is made.
    d->synced_writes = 0;
    if (d->fd >= 0) {
        // The status flags do not show close-on-exec nor an exclusive device
        // open: keep those from the stored flags and the descriptor's own.
        int flags = fcntl(d->fd, F_GETFL);
        if (flags != -1) {
            int fd_flags = fcntl(d->fd, F_GETFD);
            if (fd_flags != -1 && (fd_flags & FD_CLOEXEC)) flags |= O_CLOEXEC;
            d->open_flags = (flags & ~(O_CREAT | O_TRUNC)) | (d->open_flags & O_EXCL);
        }
    }
    if (reopenable(d)) {
        if (new_fd >= 0) {
            if (d->fd >= 0) {
                close(d->fd);
                d->fd = new_fd;
            } else {
                close(new_fd); // the path still rules
            }
        } else if (d->fd >= 0) {
            idle_unlink(d);
            close(d->fd);
            d->fd = JT_FD_CLOSED;
            --g_open_count;
            pool_broadcast(); // a slot is free
        } else if (d->fd == JT_FD_CLOSED_IDLE) {
            // Closed for good: a later use must not reopen it.
            d->fd = JT_FD_CLOSED;
        }
        return;
    }
    if (d->fd < 0) {
        d->fd = new_fd;
        pool_broadcast();
    } else if (new_fd < 0) {
        close(d->fd);
        d->fd = new_fd;
    } else if (new_fd != d->fd) {
        int result;
        do result = dup2(new_fd, d->fd);
        while (result == -1 && errno == EINTR);
        if (result == -1) {
            close(d->fd);
            d->fd = new_fd;
        } else {
            close(new_fd);
        }
    }
}

void jt_close(cache_ref d) {
    jt_set_file_descriptor(d, JT_FD_CLOSED);
}

void jt_set_file_descriptor_flags(cache_ref c, int fd, int open_flags) {
    jt_set_file_descriptor(c, fd);
    if (!c) return;
    std::lock_guard lock(g_pool_mutex);
    as_fd(c)->open_flags = open_flags & ~(O_CREAT | O_TRUNC);
}

int jt_fd_fileno(cache_ref c) {
    if (!c) {
        errno = EBADF;
        return -1;
    }
    FSU_ASSERT(is_jt_fd(c));
    jt_file_descriptor *d = as_fd(c);
    if (reopenable(d)) {
        fsu_log("warning: unsafe attempt to use jt_file_descriptor!\n");
        return -1;
    }
    std::lock_guard lock(g_pool_mutex);
    return d->fd;
}

bool jt_fd_is_writable(cache_ref c) {
    if (!is_jt_fd(c)) return false;
    std::lock_guard lock(g_pool_mutex);
    return (as_fd(c)->open_flags & O_ACCMODE) == O_RDWR;
}

bool jt_fd_is_reopenable(cache_ref object) {
    return is_jt_fd(object) && reopenable(as_fd(object));
}

int jt_fd_open_flags(cache_ref object) {
    if (!is_jt_fd(object)) return -1;
    std::lock_guard lock(g_pool_mutex);
    return as_fd(object)->open_flags;
}

void jt_fd_enable_move_ioctl(cache_ref c) {
    if (!c) return;
    FSU_ASSERT(is_jt_fd(c));
    as_fd(c)->move_mode = JT_FD_MOVE_ALWAYS;
}

const char *jt_fd_path(cache_ref object) {
    if (!is_jt_fd(object)) return nullptr;
    jt_file_descriptor *d = as_fd(object);
    if (char *path = d->path.load()) return path;
    if (lock_fd(object) != 0) return nullptr;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", d->fd);
    char buffer[1024];
    ssize_t n = readlink(link, buffer, sizeof buffer - 1);
    unlock_fd(object);
    if (n <= 0) return nullptr;
    buffer[n] = '\0';
    char *copy = strdup(buffer);
    if (!copy) return nullptr;
    char *expected = nullptr;
    if (!d->path.compare_exchange_strong(expected, copy)) {
        std::free(copy);
        return expected;
    }
    return copy;
}

cache_ref jt_fd_open_related(cache_ref c, const char *relative, int flags) {
    if (!c || !relative) {
        errno = c ? EINVAL : EBADF;
        return nullptr;
    }
    FSU_ASSERT(is_jt_fd(c));
    jt_file_descriptor *d = as_fd(c);
    char buffer[1024];
    const char *path = relative;
    if (relative[0] != '/') {
        const char *own = jt_fd_path(c);
        if (!own) {
            errno = EINVAL;
            return nullptr;
        }
        const char *slash = std::strrchr(own, '/');
        size_t prefix = 0;
        if (slash) {
            prefix = size_t(slash - own);
            while (prefix > 0 && own[prefix - 1] == '/') --prefix; // drop repeated '/'
            ++prefix;                                              // keep one
        }
        if (prefix > sizeof buffer - 1) {
            errno = EINVAL;
            return nullptr;
        }
        size_t rest = std::strlen(relative);
        if (prefix + rest > sizeof buffer - 1) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        std::memcpy(buffer, own, prefix);
        std::memcpy(buffer + prefix, relative, rest + 1);
        path = buffer;
    }
    int open_flags = jt_fd_open_flags(c);
    if (flags & 1) open_flags = (open_flags & ~O_ACCMODE) | O_RDONLY;
    return jt_fd_open(d->open_callback, path, open_flags);
}

void jt_fd_close_idle() {
    std::lock_guard lock(g_pool_mutex);
    while (jt_file_descriptor *d = g_idle_head) {
        idle_unlink(d);
        close(d->fd);
        d->fd = JT_FD_CLOSED_IDLE;
        --g_open_count;
    }
    pool_broadcast();
}

jt_fd_creation_hook jt_fd_set_creation_hook(jt_fd_creation_hook hook) {
    return g_creation_hook.exchange(hook);
}

void jt_fd_set_system_calls(const jt_fd_system_calls *c) {
    g_calls.store(c ? c : &g_system_calls, std::memory_order_release);
}

const jt_fd_system_calls *jt_fd_default_system_calls() {
    return &g_system_calls;
}

void jt_fd_set_pwritev_call(jt_pwritev_call call) {
    g_pwritev.store(call ? call : ::pwritev);
}

void jt_fd_set_sync_calls(jt_sync_call full, jt_sync_call data) {
    g_fsync.store(full ? full : ::fsync);
    g_fdatasync.store(data ? data : ::fdatasync);
}
