// The descriptor kind ("jt_fd"): the bottom cache over a file or raw device,
// with positional reads and writes that honour the device's sector size.
//
// A descriptor made from a path is reopenable: while idle it may be closed and
// is reopened on its next use, so that at most JT_FD_MAX_OPEN reopenable
// descriptors hold an operating-system descriptor at once. When another one is
// needed the least recently used idle one is closed; when none is idle the
// caller waits for a use to end.
#pragma once

#include "libfsutils/cache.h"

#include <atomic>
#include <cstdint>
#include <sys/types.h>

// Same signature as the system open(2); the mode is read only with O_CREAT.
typedef int (*jt_open_callback)(const char *path, int flags, ...);

inline constexpr uint32_t JT_FD_MAX_OPEN = 100;

// Descriptor values other than a real descriptor.
enum : int {
    JT_FD_CLOSED = -1,      // closed for good, or never opened
    JT_FD_OPENING = -2,     // some thread is opening it
    JT_FD_CLOSED_IDLE = -3, // closed while idle, reopened from the path on next use
};

// Flag bits.
enum : uint8_t {
    JT_FD_SMALL_TRANSFERS = 1,  // transfer in slices of at most 65536 bytes
    JT_FD_CHARACTER_DEVICE = 2, // whole sectors only: partial sectors are read-modify-write
    JT_FD_REOPENABLE = 4,       // has a path
    JT_FD_ON_IDLE_LIST = 8,     // on the least-recently-used list
};

// Open-flag bits of ours, kept with the open flags: the descriptor holds a
// shared or an exclusive flock (Linux has no open flag for it). Replacing the
// descriptor drops them; the caller records the new one's.
inline constexpr int JT_O_SHLOCK = 0x10000000;
inline constexpr int JT_O_EXLOCK = 0x20000000;

// Modes of the device block-move request.
enum : uint32_t {
    JT_FD_MOVE_TRY = 0,   // try it once; ENOTTY turns it off
    JT_FD_MOVE_NEVER = 1, // copy with the block mover (a new descriptor starts here)
    JT_FD_MOVE_ALWAYS = 2,
};

// The device block-move request and its 28-byte record.
inline constexpr unsigned long JT_FD_MOVE_REQUEST = 0x801c5301UL;
struct __attribute__((packed)) jt_fd_move_record {
    uint64_t source;
    uint64_t length; // whole blocks only
    uint64_t destination;
    uint32_t mode; // 1 copy nothing, 2 verify, 3 both
};
static_assert(sizeof(jt_fd_move_record) == 28);

// The object. The pool mutex guards fd, flags, use_count and the list links.
struct jt_file_descriptor {
    cache_object header;
    jt_file_descriptor *lru_next;
    jt_file_descriptor **lru_prev; // address of the previous element's next field
    int fd;
    jt_open_callback open_callback;
    std::atomic<uint8_t> flags;
    uint32_t use_count;
    std::atomic<uint32_t> move_mode;
    std::atomic<uint32_t> sector_size;
    int open_flags;
    uint32_t mode;
    std::atomic<char *> path;
    // The process's write count (see jt_file_descriptor.cpp) when a sync of
    // this descriptor last succeeded; 0 before any.
    std::atomic<uint64_t> synced_writes;
};

extern cache_fns jt_file_descriptor_fns;

// Creation. `fd` is a real descriptor (the object owns it from now on, also
// when creation fails) or JT_FD_CLOSED_IDLE to open from `path` on first use.
// A null callback means the system open. A path makes the descriptor
// reopenable. Null with errno on failure.
cache_ref jt_fd_create(int fd, jt_open_callback open_callback, const char *path, int open_flags,
                       mode_t mode);
cache_ref jt_fd_create_with_fd(int fd);
// Opens `path` now (the mode argument is read only with O_CREAT). O_CREAT and
// O_TRUNC apply to this first open only, never to a reopen.
cache_ref jt_fd_open(jt_open_callback open_callback, const char *path, int flags, ...);

[[nodiscard]] bool is_jt_fd(cache_ref object);

// Take and end a use. Every access to the descriptor runs inside one.
[[nodiscard]] int lock_fd(cache_ref d);
void unlock_fd(cache_ref d);

// Byte counts, or -1 with errno.
[[nodiscard]] ssize_t jt_pread(cache_ref d, void *buffer, size_t length, off_t offset);
[[nodiscard]] ssize_t jt_pwrite(cache_ref d, const void *buffer, size_t length, off_t offset);
// cache_write_back_region on a descriptor: the region's dirty pages written
// to the device and waited for (no device cache flush, no file metadata),
// then dropped from the page cache.
[[nodiscard]] int jt_fd_write_back_region(cache_ref d, uint64_t offset, uint64_t length);
// cache_writev on a descriptor: one pwritev (continued after a short one);
// devices that need sector patching or small slices take the buffers one by
// one. 0, or -1 with errno.
struct iovec;
[[nodiscard]] int jt_fd_writev(cache_ref d, uint64_t offset, const struct iovec *buffers,
                               int count);

// Replaces the held descriptor; jt_close closes it for good.
void jt_set_file_descriptor(cache_ref d, int fd);
void jt_close(cache_ref d);
// jt_set_file_descriptor with a new descriptor, then records the flags it was
// opened with (lock bits included) for jt_fd_open_flags and jt_fd_is_writable.
void jt_set_file_descriptor_flags(cache_ref d, int fd, int open_flags);

// The raw descriptor; -1 (with a warning) for a reopenable one, whose
// descriptor may be closed under the caller at any time.
[[nodiscard]] int jt_fd_fileno(cache_ref d);
[[nodiscard]] bool jt_fd_is_writable(cache_ref d);
[[nodiscard]] bool jt_fd_is_reopenable(cache_ref object);
[[nodiscard]] int jt_fd_open_flags(cache_ref object);
void jt_fd_enable_move_ioctl(cache_ref d);
// The stored path, or the one the system names for the descriptor; null when
// neither is known.
const char *jt_fd_path(cache_ref object);
// Opens a path relative to the folder of this descriptor's own path (an
// absolute path as given) with the same callback and open flags; bit 0 of
// `flags` asks for read-only access.
cache_ref jt_fd_open_related(cache_ref d, const char *path, int flags);
// Closes every idle reopenable descriptor.
void jt_fd_close_idle();

// Called with every new descriptor while its first use is held. Setting a
// hook answers the one it replaces, so that a new hook can chain to it.
typedef void (*jt_fd_creation_hook)(cache_ref d);
jt_fd_creation_hook jt_fd_set_creation_hook(jt_fd_creation_hook hook);

// Test hook: the system calls the kind makes for I/O and device requests.
// Null restores the system's own.
struct jt_fd_system_calls {
    ssize_t (*pread)(int fd, void *buffer, size_t length, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buffer, size_t length, off_t offset);
    int (*ioctl)(int fd, unsigned long request, void *argument);
};
void jt_fd_set_system_calls(const jt_fd_system_calls *calls);
// The system's own calls, for a hook that passes some of them through.
const jt_fd_system_calls *jt_fd_default_system_calls();
// Test hook: the vectored write of whole transfers (jt_fd_writev). Null
// restores the system's own.
typedef ssize_t (*jt_pwritev_call)(int fd, const struct iovec *buffers, int count, off_t offset);
void jt_fd_set_pwritev_call(jt_pwritev_call call);
// Test hook: the syncs (fsync for cache_sync, fdatasync for a flush). Null
// restores the system's own.
typedef int (*jt_sync_call)(int fd);
void jt_fd_set_sync_calls(jt_sync_call full, jt_sync_call data);
