// How the HFS+ library reports failure and traces its work.
//
// A failing operation pushes one `hfs_error` onto the calling thread's ring of
// 64 entries (the oldest is overwritten), logs it, and returns -1 or null.
// Callers read the newest entries; a single statement both reports and fails:
//
//   return HFS_ERROR(HFS_ERR_BAD_BLOCK_SIZE, 0, "Bad block size (%u)", size);
//
// The process-wide trace and option masks, the log sink and the assertion
// hook live here as well.
#pragma once

#include "libfsutils/fsu_error.h"

#include <cstdarg>
#include <cstdint>
#include <ctime>

// The entries and the per-thread ring are the storage family's (fsu_error.h):
// an HFS+ error and one of the other volume libraries sit in the same ring.
using hfs_error = fsu_error;
using hfs_error_stack = fsu_error_ring;

inline constexpr unsigned HFS_ERROR_STACK_DEPTH = FSU_ERROR_RING_DEPTH;
inline constexpr unsigned HFS_ERROR_MESSAGE_SIZE = FSU_ERROR_MESSAGE_SIZE;

// Entry flags.
enum : uint32_t {
    HFS_ERROR_FLAG_BTREE = FSU_ERROR_FLAG_BTREE,       // the detail is a B-tree error code
    HFS_ERROR_FLAG_ITERATOR = FSU_ERROR_FLAG_ITERATOR, // the detail is an iterator error code
    HFS_ERROR_FLAG_NOLOG = FSU_ERROR_FLAG_NOLOG,       // do not write the entry to the log
    HFS_ERROR_FLAG_INFO = FSU_ERROR_FLAG_INFO,         // informational: a lookup that found nothing
};

// Pushes an entry and logs it (unless HFS_ERROR_FLAG_NOLOG). Returns -1. A
// B-tree or iterator detail whose low 16 bits are 1 or 2 (a failed read or
// write) is not recorded, but the push still returns -1 so that the caller
// fails. Positional conversions ("%2$u") are allowed.
int hfs_error_push(uint32_t code, uint32_t flags, uint32_t line, const char *file, void *caller,
                   const char *format, ...) __attribute__((format(printf, 6, 7)));

// Pushes from the calling function; each source file defines
// `hfs_error_module` (its module name, e.g. "libhfs/hfs").
#define HFS_ERROR(code, flags, ...)                                                                \
    hfs_error_push((code), (flags), __LINE__, hfs_error_module, __builtin_return_address(0),       \
                   __VA_ARGS__)

// Frees the calling thread's messages and empties its stack.
void hfs_error_clear();
hfs_error_stack *hfs_get_error_stack();

// The newest entry of the calling thread; 0 or null on an empty stack.
uint32_t hfs_error_code();
uint32_t hfs_error_detail();
const char *hfs_error_file();
uint32_t hfs_error_line();
void *hfs_error_caller();
// A malloc'ed copy of the newest message, or of "No error"; the caller frees it.
char *hfs_error_message();

// The entry n places before the newest (0 = newest); null for n > 63 or an
// empty entry.
const hfs_error *hfs_error_entry(unsigned n);
// The code of the newest entry that is not informational; 0 when none.
uint32_t hfs_error_first_code();
// Writes "file:line (from caller): (code) message" to the log.
void hfs_error_log(const hfs_error *entry);

// Log: the library's printf-style log function formats through the sink,
// which hands the text to the installed log handler (dropped unless the
// program installs one). The handler is libfsutils' log hook
// (fsu_set_log_handler): both libraries log through the same one.
void hfs_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void hfs_log_sink(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// Receives each formatted log line, without a trailing newline.
typedef void (*hfs_log_handler)(const char *line);
// Installs a handler and answers the previous one (null restores the default).
hfs_log_handler hfs_set_log_handler(hfs_log_handler handler);

// Trace mask.
enum : uint32_t {
    HFS_TRACE_COLLAPSE = 1, // extent collapse and refill ("collapse:", "refill:")
    HFS_TRACE_MOVE = 2,     // extent moves and updates ("move:", "update:")
};
// Sets or clears bits of the trace mask, or reads it.
void hfs_set_trace_flags(uint32_t bits);
void hfs_clear_trace_flags(uint32_t bits);
uint32_t hfs_get_trace_flags();
// Logs when any of the bits is set in the trace mask.
void hfs_trace(uint32_t bits, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Option mask.
enum : uint32_t {
    HFS_OPTION_UNCAPPED_WRAPPER = 2, // a wrapped volume's size is not capped at the wrapping limit
    HFS_OPTION_TEST_MODE = 4,        // extent moves copy nothing (CACHE_MOVE_COPY_NOTHING)
};
// Sets or clears bits of the option mask, or reads it.
void hfs_set_options(uint32_t bits);
void hfs_clear_options(uint32_t bits);
uint32_t hfs_get_options();

// Assertion hook: called with the expression text, function, line and file;
// the process aborts after it returns. The default prints
// "Assertion %s failed in %s (%s:%u)" on standard error.
typedef void (*hfs_assertion_hook)(const char *expression, const char *function, unsigned line,
                                   const char *file);
// Installs a hook and answers the previous one (null restores the default).
hfs_assertion_hook hfs_set_assertion_hook(hfs_assertion_hook hook);
[[noreturn]] void hfs_assertion_failure(const char *expression, const char *function, unsigned line,
                                        const char *file);
// Stops in the debugger when one is attached; does nothing otherwise.
void hfs_debugger_stop();

#define HFS_ASSERT(expr)                                                                           \
    ((expr) ? (void)0 : hfs_assertion_failure(#expr, __func__, __LINE__, __FILE__))
// For lock and transaction misuse: stop in the debugger first.
#define HFS_ASSERT_STOP(expr)                                                                      \
    ((expr) ? (void)0                                                                              \
            : (hfs_debugger_stop(), hfs_assertion_failure(#expr, __func__, __LINE__, __FILE__)))

// Error codes. The message texts are given where each code is pushed.
enum : uint32_t {
    HFS_ERR_NO_MEMORY = 1,
    HFS_ERR_MUTEX_INIT = 2,
    HFS_ERR_BAD_MODE_FLAGS = 3,
    HFS_ERR_READ_VOLUME_HEADER = 4,
    HFS_ERR_UNRECOGNISED_VOLUME_HEADER = 5,
    HFS_ERR_UNSUPPORTED_VERSION = 6,
    HFS_ERR_VOLUME_TOO_SMALL = 7,
    HFS_ERR_READ_JOURNAL_INFO = 9,
    HFS_ERR_JOURNAL_ON_OTHER_DEVICE = 10,
    HFS_ERR_READ_JOURNAL_HEADER = 11,
    HFS_ERR_JOURNAL_HEADER_INCORRECT = 12,
    HFS_ERR_JOURNAL_HEADER_CHECKSUM = 13,
    HFS_ERR_JOURNAL_UNKNOWN_MOUNTER = 14,
    HFS_ERR_NO_JOURNAL = 15,
    HFS_ERR_READ_DATA = 16,
    HFS_ERR_WRITE_DATA = 17,
    HFS_ERR_WRITE_JOURNAL_HEADER = 18,
    HFS_ERR_FLUSH_JOURNAL_HEADER = 19,
    HFS_ERR_JOURNAL_FSYNC = 20,
    HFS_ERR_CACHE_FLUSH = 21,
    HFS_ERR_FSYNC = 22,
    HFS_ERR_READ_BLOCK_LIST = 23,
    HFS_ERR_BLOCK_LIST_CHECKSUM = 24,
    HFS_ERR_BLOCK_LIST_TOO_LARGE = 25,
    HFS_ERR_JOURNAL_SHORT_READ = 26,
    HFS_ERR_OPEN_EXTENTS_FILE = 27,
    HFS_ERR_OPEN_CATALOG_FILE = 28,
    HFS_ERR_INCONSISTENT = 29,
    HFS_ERR_NOT_WRAPPER = 30,
    HFS_ERR_WRITE_VOLUME_HEADER = 31,
    HFS_ERR_OUT_OF_CNIDS = 32,
    HFS_ERR_VOLUME_NAME_LOOKUP = 33,
    HFS_ERR_VOLUME_NAME_READ = 34,
    HFS_ERR_VOLUME_NAME_CREATE = 35,
    HFS_ERR_VOLUME_NAME_FIND_OLD = 36,
    HFS_ERR_VOLUME_NAME_DELETE_OLD = 37,
    HFS_ERR_VOLUME_NAME_FIND_THREAD = 38,
    HFS_ERR_VOLUME_NAME_DELETE_THREAD = 39,
    HFS_ERR_VOLUME_NAME_CREATE_THREAD = 40,
    HFS_ERR_NO_CONTIGUOUS_SPACE = 53,
    HFS_ERR_BLOCK_MOVE_FAILED = 54,
    HFS_ERR_BLOCK_MOVE_CANCELLED = 55,
    // Beside a failed block move: the destination block (the detail) that
    // could not be written.
    HFS_ERR_BAD_BLOCK_WRITE = 185,
    HFS_ERR_EXTENT_NOT_FOUND = 62,
    HFS_ERR_ITERATOR_CREATE = 63,
    HFS_ERR_EXTENT_LOCATE = 64,
    HFS_ERR_EXTENT_LOCATE_RECORD = 65,
    HFS_ERR_EXTENT_NEXT_RECORD = 66,
    HFS_ERR_EXTENT_INSERT = 69,
    HFS_ERR_EXTENT_RECORD_NOT_FOUND = 72,
    HFS_ERR_EXTENT_RECORD_DELETE = 73,
    HFS_ERR_BTREE_GROW = 74,
    HFS_ERR_OPEN_HOT_FILES = 75,
    HFS_ERR_NO_ATTRIBUTES_ON_HFS = 85,
    HFS_ERR_READ_EXTENT = 86,
    HFS_ERR_WRITE_EXTENT = 87,
    HFS_ERR_WRITE_READ_ONLY_FILE = 88,
    HFS_ERR_GROW_FILE = 89,
    HFS_ERR_TRUNCATE_EXTENTS = 90,
    HFS_ERR_APPEND_EXTENT = 91,
    HFS_ERR_OUT_OF_SPACE = 93,
    HFS_ERR_METADATA_FLUSH_LOOKUP = 94,
    HFS_ERR_WRITE_ON_READ_ONLY_VOLUME = 95,
    HFS_ERR_NOT_A_FILE = 96,
    HFS_ERR_FILE_NOT_FOUND = 97,
    HFS_ERR_CREATE_CNID = 98,
    HFS_ERR_CREATE_ENTRY = 99,
    HFS_ERR_CREATE_THREAD = 100,
    HFS_ERR_CREATE_VALENCE = 101,
    HFS_ERR_CNID_NOT_FOUND = 102,
    HFS_ERR_TRUNCATE_FILE = 103,
    HFS_ERR_FOLDER_FIRST_ENTRY = 104,
    HFS_ERR_SPECIAL_FILE = 105,
    HFS_ERR_CATALOG_ENTRY_NOT_FOUND = 106,
    HFS_ERR_CATALOG_INSERT_POINT = 107,
    HFS_ERR_CATALOG_EXISTS = 108,
    HFS_ERR_CATALOG_INSERT = 109,
    HFS_ERR_CATALOG_THREAD_INSERT = 110,
    HFS_ERR_THREAD_NOT_FOUND = 111,
    HFS_ERR_THREAD_TARGET_NOT_FOUND = 113,
    HFS_ERR_CATALOG_RECORD_DATA = 114,
    HFS_ERR_CATALOG_INCONSISTENT = 115,
    HFS_ERR_EXTENTS_INCONSISTENT = 116,
    HFS_ERR_CATALOG_FIRST = 118,
    HFS_ERR_OVERLAPPED_ALLOCATION = 119,
    HFS_ERR_CATALOG_NEXT = 122,
    HFS_ERR_BAD_MODE = 125,
    HFS_ERR_DELETE_RECORD = 132,
    HFS_ERR_DELETE_THREAD = 133,
    HFS_ERR_DELETE_LOOKUP = 134,
    HFS_ERR_REPLACE_TEMPORARY_FILE = 135,
    HFS_ERR_REPLACE_NEW_TREE = 136,
    HFS_ERR_REPLACE_CLONE = 137,
    HFS_ERR_REPLACE_DELETE_TEMPORARY = 139,
    HFS_ERR_REPLACE_REOPEN = 140,
    HFS_ERR_DECREASE_VALENCE = 141,
    HFS_ERR_RECORD_TOO_LARGE = 144,
    HFS_ERR_FOLDER_NOT_FOUND = 145,
    HFS_ERR_NOT_A_FOLDER = 146,
    HFS_ERR_FOLDER_NOT_EMPTY = 147,
    HFS_ERR_FOLDER_THREAD_NOT_FOUND = 148,
    HFS_ERR_HARD_LINK_DELETE = 149,
    HFS_ERR_HARD_LINK_NOT_FOUND = 150,
    HFS_ERR_ZERO_ALLOCATION_FILE = 151,
    HFS_ERR_RESIZE_MOVE_FILE = 152,
    HFS_ERR_NO_CONTIGUOUS_SPACE_MOVE = 153,
    HFS_ERR_OPEN_ATTRIBUTES_FILE = 157,
    HFS_ERR_SEARCH_SYSTEM_FILE = 158,
    HFS_ERR_ATTRIBUTE_DELETE = 159,
    HFS_ERR_ATTRIBUTE_EXTENTS = 160,
    HFS_ERR_COMPRESSED_CORRUPT = 161,
    HFS_ERR_BAD_BLOCK_SIZE = 164,
    HFS_ERR_RENAME_SOURCE = 165,
    HFS_ERR_RENAME_INTO_ITSELF = 166,
    HFS_ERR_RENAME_DESTINATION = 167,
    HFS_ERR_RENAME_DIR_LINK_IN_ROOT = 168,
    HFS_ERR_RENAME_HARD_LINK = 169,
    HFS_ERR_RENAME_NOT_FOLDER = 170,
    HFS_ERR_INVALID_ARGUMENTS = 173,
    HFS_ERR_BTREE = 174,
    HFS_ERR_ATTRIBUTE_NOT_FOUND = 175,
    HFS_ERR_PRIVATE_FOLDER_PATH = 177,
    HFS_ERR_NOT_SUPPORTED = 178,
};

// Error codes of the extent reshaping (hfs_split_extent, hfs_collapse_extents).
enum : uint32_t {
    HFS_ERR_EXTENT_OLD_RECORD = 70,
    HFS_ERR_COLLAPSE_DELETE_CHAIN = 71,
    HFS_ERR_COLLAPSE_READ_RECORD = 128,
    HFS_ERR_COLLAPSE_FLUSH = 130,
    HFS_ERR_SPLIT_BTREE_NODE = 163,
    HFS_ERR_JOURNAL_UNFRAGMENTED = 171,
    HFS_ERR_EXTENTS_FILE_FULL = 172,
    HFS_ERR_SPLIT_ATTRIBUTE = 176,
};
