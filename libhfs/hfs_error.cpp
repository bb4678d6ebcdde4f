/*
 * Passes this library's errors and log lines on to the fsu_ functions and keeps three process-wide
 * atomics of its own: trace bits, option bits and the assertion hook. The error getters read entry
 * 0 afresh on each call, so two getters called in a row can describe different errors if a push
 * comes between them. Trace output is filtered here by its bits, then takes the same route as
 * ordinary log lines.
 */
#include "libhfs/hfs_error.h"

#include "libfsutils/fsu_log.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::atomic<uint32_t> g_trace_flags{0};
std::atomic<uint32_t> g_options{0};

void default_assertion_hook(const char *expression, const char *function, unsigned line,
                            const char *file) {
    fsu_log("Assertion %s failed in %s (%s:%u)", expression, function, file, line);
}
// Never null: the setter swaps null for the default, so a failing assertion can call it unchecked.
std::atomic<hfs_assertion_hook> g_assertion_hook{default_assertion_hook};

} // namespace

int hfs_error_push(uint32_t code, uint32_t flags, uint32_t line, const char *file, void *caller,
                   const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = fsu_error_vpush(code, flags, line, file, caller, format, args);
    va_end(args);
    return result;
}

void hfs_error_clear() {
    fsu_error_clear();
}

hfs_error_stack *hfs_get_error_stack() {
    return fsu_error_get_ring();
}

uint32_t hfs_error_code() {
    const hfs_error *e = fsu_error_entry(0);
    // 0 is also the answer when there is no entry.
    return e ? e->code : 0;
}

uint32_t hfs_error_detail() {
    const hfs_error *e = fsu_error_entry(0);
    return e ? e->detail : 0;
}

const char *hfs_error_file() {
    const hfs_error *e = fsu_error_entry(0);
    return e ? e->file : nullptr;
}

uint32_t hfs_error_line() {
    const hfs_error *e = fsu_error_entry(0);
    return e ? e->line : 0;
}

void *hfs_error_caller() {
    const hfs_error *e = fsu_error_entry(0);
    return e ? e->caller : nullptr;
}

char *hfs_error_message() {
    const hfs_error *e = fsu_error_entry(0);
    // The text is duplicated even for "No error", so the caller can release any result with
    // free().
    return strdup(e && e->message ? e->message : "No error");
}

const hfs_error *hfs_error_entry(unsigned n) {
    return fsu_error_entry(n);
}

uint32_t hfs_error_first_code() {
    return fsu_error_first_code();
}

void hfs_error_log(const hfs_error *entry) {
    fsu_error_log(entry);
}

void hfs_log(const char *format, ...) {
    va_list args;
    va_start(args, format);
    hfs_log_sink(format, args);
    va_end(args);
}

// One hook with the storage library: both libraries' lines reach the same
// handler.
void hfs_log_sink(const char *format, va_list args) {
    fsu_vlog(format, args);
}

hfs_log_handler hfs_set_log_handler(hfs_log_handler handler) {
    return fsu_set_log_handler(handler);
}

void hfs_set_trace_flags(uint32_t bits) {
    g_trace_flags.fetch_or(bits, std::memory_order_relaxed);
}
void hfs_clear_trace_flags(uint32_t bits) {
    // Atomic, so concurrent changes to other bits are not lost: flags 0x5 with bits 0x1 cleared
    // leave 0x4.
    g_trace_flags.fetch_and(~bits, std::memory_order_relaxed);
}
uint32_t hfs_get_trace_flags() {
    return g_trace_flags.load(std::memory_order_relaxed);
}

void hfs_trace(uint32_t bits, const char *format, ...) {
    // One shared bit is enough to log; bits of 0 never log.
    if (!(hfs_get_trace_flags() & bits)) return;
    va_list args;
    va_start(args, format);
    hfs_log_sink(format, args);
    va_end(args);
}

void hfs_set_options(uint32_t bits) {
    g_options.fetch_or(bits, std::memory_order_relaxed);
}
void hfs_clear_options(uint32_t bits) {
    g_options.fetch_and(~bits, std::memory_order_relaxed);
}
uint32_t hfs_get_options() {
    return g_options.load(std::memory_order_relaxed);
}

hfs_assertion_hook hfs_set_assertion_hook(hfs_assertion_hook hook) {
    // Returns the hook that was in place, possibly the default, so a caller can put it back later.
    return g_assertion_hook.exchange(hook ? hook : default_assertion_hook);
}

void hfs_assertion_failure(const char *expression, const char *function, unsigned line,
                           const char *file) {
    g_assertion_hook.load()(expression, function, line, file);
    // Reached whenever the hook returns, so a hook can report but cannot resume the failed code.
    std::abort();
}

void hfs_debugger_stop() {
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status) return;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // Skips the 10 characters of the label; strtol passes over the whitespace, so
            // "TracerPid:" followed by a tab and 1234 gives 1234.
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    // Raised only under a tracer, because the default action of SIGTRAP would end the process.
    if (tracer != 0) std::raise(SIGTRAP);
}
