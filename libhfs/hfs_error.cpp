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

// Frees a thread's stack and its message buffers when the thread ends.
struct stack_deleter {
    void operator()(hfs_error_stack *stack) const {
        for (hfs_error &e : stack->entries) std::free(e.message);
        std::free(stack);
    }
};

thread_local std::unique_ptr<hfs_error_stack, stack_deleter> t_stack;

std::atomic<uint32_t> g_trace_flags{0};
std::atomic<uint32_t> g_options{0};

void default_assertion_hook(const char *expression, const char *function, unsigned line,
                            const char *file) {
    std::fprintf(stderr, "Assertion %s failed in %s (%s:%u)\n", expression, function, file, line);
}
std::atomic<hfs_assertion_hook> g_assertion_hook{default_assertion_hook};

// How the first variable argument of a format is passed.
enum class arg_class { none, int_arg, long_arg, long_long_arg, pointer_arg, float_arg };

unsigned parse_number(const char *&p) {
    unsigned n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n < 100000) n = n * 10 + unsigned(*p - '0');
        ++p;
    }
    return n;
}

// Skips an optional "n$" after a '%' or '*'; answers n, or 0 when absent.
unsigned parse_position(const char *&p) {
    const char *q = p;
    unsigned n = parse_number(q);
    if (q != p && *q == '$') {
        p = q + 1;
        return n;
    }
    return 0;
}

// Walks the conversions of a printf format and answers the class of the
// argument that comes first in the argument list (positional or not).
arg_class first_argument_class(const char *format) {
    unsigned sequential = 0; // arguments taken so far by non-positional conversions
    for (const char *p = format; *p;) {
        if (*p++ != '%') continue;
        if (*p == '%') {
            ++p;
            continue;
        }
        if (!*p) break;
        unsigned position = parse_position(p);
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        // Width or precision given by an argument: that argument is an int.
        auto star = [&]() -> bool {
            if (*p != '*') return false;
            ++p;
            unsigned n = parse_position(p);
            return n ? n == 1 : ++sequential == 1;
        };
        if (star()) return arg_class::int_arg;
        parse_number(p);
        if (*p == '.') {
            ++p;
            if (star()) return arg_class::int_arg;
            parse_number(p);
        }
        int longs = 0;
        bool long_double = false;
        for (;; ++p) {
            if (*p == 'h') continue;
            if (*p == 'l' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 'Z' || *p == 't') {
                ++longs;
                continue;
            }
            if (*p == 'L') {
                long_double = true;
                continue;
            }
            break;
        }
        char conversion = *p;
        if (!conversion) break;
        ++p;
        if (conversion == 'm') continue; // takes no argument
        bool first = position ? position == 1 : ++sequential == 1;
        if (!first) continue;
        switch (conversion) {
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return arg_class::float_arg;
        case 's':
        case 'S':
        case 'p':
        case 'n':
            return arg_class::pointer_arg;
        default:
            if (long_double || longs >= 2) return arg_class::long_long_arg;
            return longs ? arg_class::long_arg : arg_class::int_arg;
        }
    }
    return arg_class::none;
}

uint32_t take_detail(const char *format, va_list args) {
    switch (first_argument_class(format)) {
    case arg_class::int_arg:
        return static_cast<uint32_t>(va_arg(args, unsigned));
    case arg_class::long_arg:
        return static_cast<uint32_t>(va_arg(args, unsigned long));
    case arg_class::long_long_arg:
        return static_cast<uint32_t>(va_arg(args, unsigned long long));
    case arg_class::pointer_arg:
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void *)));
    case arg_class::float_arg: // no message of the library formats a float first
    case arg_class::none:
        break;
    }
    return 0;
}

hfs_error_stack *stack_or_null() {
    if (!t_stack) {
        auto *stack = static_cast<hfs_error_stack *>(std::calloc(1, sizeof(hfs_error_stack)));
        if (!stack) return nullptr;
        stack->newest = &stack->entries[0];
        t_stack.reset(stack);
    }
    return t_stack.get();
}

const hfs_error *newest_entry() {
    hfs_error_stack *stack = stack_or_null();
    if (!stack || stack->newest->code == 0) return nullptr;
    return stack->newest;
}

} // namespace

int hfs_error_push(uint32_t code, uint32_t flags, uint32_t line, const char *file, void *caller,
                   const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list detail_args;
    va_copy(detail_args, args);
    uint32_t detail = take_detail(format, detail_args);
    va_end(detail_args);

    // A failed read or write below the tree was reported where it happened:
    // nothing is recorded, but the caller still fails.
    if ((flags & (HFS_ERROR_FLAG_BTREE | HFS_ERROR_FLAG_ITERATOR)) &&
        ((detail & 0xffff) == 1 || (detail & 0xffff) == 2)) {
        va_end(args);
        return -1;
    }

    hfs_error_stack *stack = stack_or_null();
    if (!stack) {
        va_end(args);
        return -1;
    }
    hfs_error *e = stack->newest + 1;
    if (e == stack->entries + HFS_ERROR_STACK_DEPTH) e = stack->entries;
    stack->newest = e;

    e->time = std::time(nullptr);
    e->code = code;
    e->detail = detail;
    e->file = file;
    e->line = line;
    e->caller = caller;
    e->flags = flags;
    std::free(e->message);
    e->message = static_cast<char *>(std::malloc(HFS_ERROR_MESSAGE_SIZE));
    if (e->message) std::vsnprintf(e->message, HFS_ERROR_MESSAGE_SIZE, format, args);
    va_end(args);

    if (!(flags & HFS_ERROR_FLAG_NOLOG)) hfs_error_log(e);
    return -1;
}

void hfs_error_clear() {
    hfs_error_stack *stack = stack_or_null();
    if (!stack) return;
    for (hfs_error &e : stack->entries) {
        std::free(e.message);
        e = hfs_error{};
    }
    stack->newest = &stack->entries[0];
}

hfs_error_stack *hfs_get_error_stack() {
    return stack_or_null();
}

uint32_t hfs_error_code() {
    const hfs_error *e = newest_entry();
    return e ? e->code : 0;
}

uint32_t hfs_error_detail() {
    const hfs_error *e = newest_entry();
    return e ? e->detail : 0;
}

const char *hfs_error_file() {
    const hfs_error *e = newest_entry();
    return e ? e->file : nullptr;
}

uint32_t hfs_error_line() {
    const hfs_error *e = newest_entry();
    return e ? e->line : 0;
}

void *hfs_error_caller() {
    const hfs_error *e = newest_entry();
    return e ? e->caller : nullptr;
}

char *hfs_error_message() {
    const hfs_error *e = newest_entry();
    return strdup(e && e->message ? e->message : "No error");
}

const hfs_error *hfs_error_entry(unsigned n) {
    if (n >= HFS_ERROR_STACK_DEPTH) return nullptr;
    hfs_error_stack *stack = stack_or_null();
    if (!stack) return nullptr;
    long index = (stack->newest - stack->entries) - long(n);
    if (index < 0) index += HFS_ERROR_STACK_DEPTH;
    const hfs_error *e = &stack->entries[index];
    return e->code ? e : nullptr;
}

uint32_t hfs_error_first_code() {
    for (unsigned n = 0; n < HFS_ERROR_STACK_DEPTH; ++n) {
        const hfs_error *e = hfs_error_entry(n);
        if (!e) return 0;
        if (!(e->flags & HFS_ERROR_FLAG_INFO)) return e->code;
    }
    return 0;
}

void hfs_error_log(const hfs_error *entry) {
    if (!entry) return;
    hfs_log("%s:%u (from %p): (%u) %s", entry->file ? entry->file : "", entry->line, entry->caller,
            entry->code, entry->message ? entry->message : "");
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
    g_trace_flags.fetch_and(~bits, std::memory_order_relaxed);
}
uint32_t hfs_get_trace_flags() {
    return g_trace_flags.load(std::memory_order_relaxed);
}

void hfs_trace(uint32_t bits, const char *format, ...) {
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
    return g_assertion_hook.exchange(hook ? hook : default_assertion_hook);
}

void hfs_assertion_failure(const char *expression, const char *function, unsigned line,
                           const char *file) {
    g_assertion_hook.load()(expression, function, line, file);
    std::abort();
}

void hfs_debugger_stop() {
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status) return;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    if (tracer != 0) std::raise(SIGTRAP);
}
