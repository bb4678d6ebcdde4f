// The log hook of the storage family. Every message of libfsutils, and of
// libhfs through hfs_log, ends here as one line; the installed handler
// decides where it goes; without one the line is dropped.
#pragma once

#include <cstdarg>

// Receives each formatted line, without a trailing newline.
typedef void (*fsu_log_handler)(const char *line);

// Installs a handler and answers the previous one; null restores the
// default, which drops the line.
fsu_log_handler fsu_set_log_handler(fsu_log_handler handler);

// Logs one message: trailing newlines are dropped, the rest is one line.
void fsu_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fsu_vlog(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// Adds text to the calling thread's pending line and hands every line it
// completes to the handler: for dumps written a field at a time.
void fsu_log_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fsu_vlog_text(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
