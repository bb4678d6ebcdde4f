/*
 * Formats printf-style messages and hands them as finished lines to one process-wide handler.
 * fsu_log sends each call as one line, while fsu_log_text gathers pieces per thread until a
 * newline completes them.
 */
#include "libfsutils/fsu_log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

// Library code writes nowhere itself: a program that wants the lines installs
// a sink (the application its log, the tools and tests standard error).
void default_handler(const char *) {}

// Never null, as the setter swaps null for the default, so callers invoke it unchecked.
std::atomic<fsu_log_handler> g_handler{default_handler};

thread_local std::string t_pending;

void append(std::string &out, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures and uses up its copy. For "n=%d" with 42 it answers 4; five
    // bytes are added for the terminator, then one is dropped.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return;
    size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    std::vsnprintf(out.data() + at, size_t(n) + 1, format, args);
    out.resize(at + size_t(n));
}

} // namespace

fsu_log_handler fsu_set_log_handler(fsu_log_handler handler) {
    return g_handler.exchange(handler ? handler : default_handler);
}

void fsu_vlog(const char *format, va_list args) {
    std::string text;
    append(text, format, args);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    g_handler.load()(text.c_str());
}

void fsu_log(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fsu_vlog(format, args);
    va_end(args);
}

void fsu_log_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fsu_vlog_text(format, args);
    va_end(args);
}

void fsu_vlog_text(const char *format, va_list args) {
    append(t_pending, format, args);
    size_t start = 0, end;
    while ((end = t_pending.find('\n', start)) != std::string::npos) {
        std::string line = t_pending.substr(start, end - start);
        g_handler.load()(line.c_str());
        start = end + 1;
    }
    // After "ab\ncd" the line "ab" has been delivered and "cd" waits for the next call.
    t_pending.erase(0, start);
}
