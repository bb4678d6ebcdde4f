// The one error model of the volume libraries (storage, HFS+, NTFS, FAT).
//
// A failing operation pushes one `fsu_error` onto the calling thread's ring
// of 64 entries (the oldest is overwritten), logs it through the log hook
// (fsu_log.h) and returns -1 or null. Each entry names its module
// ("libhfs/hfs_file", "libntfs", "libfat"), so codes of different libraries
// never read as each other's. Each thread has its own ring: the errors a
// caller sees are those of the operations it ran on its own thread.
//
// libhfs's hfs_error calls are this ring under their own names.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>

// One entry of the ring. An entry whose code is 0 is empty.
struct fsu_error {
    time_t time;      // when pushed, seconds since 1970
    uint32_t code;    // the library's error code
    uint32_t detail;  // first message argument as a u32, 0 when the format takes none
    const char *file; // module of the pushing code, e.g. "libhfs/hfs_file", "libfat"
    uint32_t line;    // source line
    void *caller;     // return address of the pushing function
    char *message;    // formatted message (FSU_ERROR_MESSAGE_SIZE-byte buffer) or null
    uint32_t flags;   // FSU_ERROR_FLAG_*
};

inline constexpr unsigned FSU_ERROR_RING_DEPTH = 64;
inline constexpr unsigned FSU_ERROR_MESSAGE_SIZE = 4096;

// One per thread, made zero-filled on first use and freed when the thread ends.
struct fsu_error_ring {
    fsu_error entries[FSU_ERROR_RING_DEPTH];
    fsu_error *newest;
};

// Entry flags.
enum : uint32_t {
    FSU_ERROR_FLAG_BTREE = 1,    // the detail is a B-tree error code
    FSU_ERROR_FLAG_ITERATOR = 2, // the detail is an iterator error code
    FSU_ERROR_FLAG_NOLOG = 4,    // do not write the entry to the log
    FSU_ERROR_FLAG_INFO = 8,     // informational: a lookup that found nothing
};

// Pushes an entry and logs it (unless FSU_ERROR_FLAG_NOLOG). Returns -1. A
// B-tree or iterator detail whose low 16 bits are 1 or 2 (a failed read or
// write, reported where it happened) is not recorded, but the push still
// returns -1 so that the caller fails. Positional conversions are allowed.
int fsu_error_push(uint32_t code, uint32_t flags, uint32_t line, const char *module, void *caller,
                   const char *format, ...) __attribute__((format(printf, 6, 7)));
int fsu_error_vpush(uint32_t code, uint32_t flags, uint32_t line, const char *module, void *caller,
                    const char *format, va_list args) __attribute__((format(printf, 6, 0)));

// Frees the calling thread's messages and empties its ring.
void fsu_error_clear();
fsu_error_ring *fsu_error_get_ring();

// The entry n places before the newest (0 = newest); null for n > 63 or an
// empty entry.
const fsu_error *fsu_error_entry(unsigned n);
// The code of the newest entry that is not informational; 0 when none.
uint32_t fsu_error_first_code();
// Writes "module:line (from caller): (code) message" to the log.
void fsu_error_log(const fsu_error *entry);

// The calling thread's newest `count` entries as text for a failure message,
// newest first, each "module:line (from caller):\n(code) message\n"; "None"
// when the ring is empty. The one description the object layer shows.
std::string fsu_error_describe(unsigned count = 4);
