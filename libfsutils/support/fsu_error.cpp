/*
 * Keeps the latest errors of each thread in a fixed ring and formats them for the log or for a
 * description. A push works out a 32-bit detail from the first variable argument, advances the
 * newest pointer, overwrites the entry there and logs it unless flagged otherwise. Readers count
 * backwards from the newest entry and stop at the first one whose code is 0. The ring is
 * thread-local, so no lock guards it, and one thread's errors are not seen by another's calls.
 */
#include "libfsutils/fsu_error.h"

#include "libfsutils/fsu_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Frees a thread's ring and its message buffers when the thread ends.
struct ring_deleter {
    // Uses free, not delete, because stack_or_null takes the ring from calloc and the messages
    // come from malloc. Messages go first, as their pointers live inside the ring.
    void operator()(fsu_error_ring *ring) const {
        for (fsu_error &e : ring->entries) std::free(e.message);
        std::free(ring);
    }
};

thread_local std::unique_ptr<fsu_error_ring, ring_deleter> t_stack;

// How the first variable argument of a format is passed.
enum class arg_class { none, int_arg, long_arg, long_long_arg, pointer_arg, float_arg };

unsigned parse_number(const char *&p) {
    unsigned n = 0;
    while (*p >= '0' && *p <= '9') {
        // The bound keeps n at 999999 or less, so a long run of digits cannot overflow, while the
        // loop still steps over all of them.
        if (n < 100000) n = n * 10 + unsigned(*p - '0');
        ++p;
    }
    return n;
}

// Skips an optional "n$" after a '%' or '*'; answers n, or 0 when absent.
unsigned parse_position(const char *&p) {
    // Reads ahead on a copy: in "%08x" no '$' follows the digits, so p stays put and they are read
    // again as flag and width.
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
            // A plain '*' takes the next argument in turn, so in "%*d" the width is the first
            // argument and the value the second. The count must advance even when the answer is
            // false.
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
                // The 64-bit size letters count as one long, so "%zu" is read as a long, and only
                // "ll" reaches the long long class.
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
        // In "%2$d %1$s" the first conversion has position 2 and is passed over; the second has
        // position 1 and answers pointer_arg. Without positions, the first conversion that takes
        // an argument decides.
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

// Reads one argument with the type its format promises, since va_arg with another type is
// undefined. Wider values and pointers keep only their low 32 bits; a format without arguments
// gives 0.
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

fsu_error_ring *stack_or_null() {
    if (!t_stack) {
        // Zeroed memory makes every entry start with code 0 and a null message, which readers take
        // as empty and free accepts. If calloc fails, t_stack stays empty and the next call tries
        // again.
        auto *stack = static_cast<fsu_error_ring *>(std::calloc(1, sizeof(fsu_error_ring)));
        if (!stack) return nullptr;
        stack->newest = &stack->entries[0];
        t_stack.reset(stack);
    }
    return t_stack.get();
}

} // namespace

int fsu_error_vpush(uint32_t code, uint32_t flags, uint32_t line, const char *module, void *caller,
                    const char *format, va_list in) {
    va_list args;
    va_copy(args, in);
    va_list detail_args;
    // take_detail consumes the list it is given, so it gets its own copy; vsnprintf below still
    // starts at the first argument.
    va_copy(detail_args, args);
    uint32_t detail = take_detail(format, detail_args);
    va_end(detail_args);

    // A failed read or write below the tree was reported where it happened:
    // nothing is recorded, but the caller still fails.
    if ((flags & (FSU_ERROR_FLAG_BTREE | FSU_ERROR_FLAG_ITERATOR)) &&
        ((detail & 0xffff) == 1 || (detail & 0xffff) == 2)) {
        va_end(args);
        return -1;
    }

    fsu_error_ring *stack = stack_or_null();
    if (!stack) {
        va_end(args);
        return -1;
    }
    // A fresh ring has newest at entry 0, so the first push fills entry 1, and entry 0 is filled
    // only once the ring wraps.
    fsu_error *e = stack->newest + 1;
    if (e == stack->entries + FSU_ERROR_RING_DEPTH) e = stack->entries;
    stack->newest = e;

    e->time = std::time(nullptr);
    e->code = code;
    e->detail = detail;
    // Only the pointer is kept, so the module string must outlive the entry; a literal does.
    e->file = module;
    e->line = line;
    e->caller = caller;
    e->flags = flags;
    // The entry being overwritten may still own the message of an older error. If malloc fails,
    // the new entry stays recorded without text, and text beyond the buffer is cut off.
    std::free(e->message);
    e->message = static_cast<char *>(std::malloc(FSU_ERROR_MESSAGE_SIZE));
    if (e->message) std::vsnprintf(e->message, FSU_ERROR_MESSAGE_SIZE, format, args);
    va_end(args);

    if (!(flags & FSU_ERROR_FLAG_NOLOG)) fsu_error_log(e);
    return -1;
}

int fsu_error_push(uint32_t code, uint32_t flags, uint32_t line, const char *module, void *caller,
                   const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = fsu_error_vpush(code, flags, line, module, caller, format, args);
    va_end(args);
    return result;
}

void fsu_error_clear() {
    fsu_error_ring *stack = stack_or_null();
    if (!stack) return;
    for (fsu_error &e : stack->entries) {
        // Entries own their messages through bare pointers, so each is freed before the assignment
        // wipes it.
        std::free(e.message);
        e = fsu_error{};
    }
    stack->newest = &stack->entries[0];
}

fsu_error_ring *fsu_error_get_ring() {
    return stack_or_null();
}

// Answers the entry n places before the newest, 0 being the newest itself, or null past the
// recorded ones. The pointer leads into the ring, so a later push or clear on this thread can
// change what it shows.
const fsu_error *fsu_error_entry(unsigned n) {
    if (n >= FSU_ERROR_RING_DEPTH) return nullptr;
    fsu_error_ring *stack = stack_or_null();
    if (!stack) return nullptr;
    long index = (stack->newest - stack->entries) - long(n);
    // With newest at index 1, n = 3 gives -2, which wraps to the second entry from the end. As n
    // is below the depth, adding it once is enough.
    if (index < 0) index += FSU_ERROR_RING_DEPTH;
    const fsu_error *e = &stack->entries[index];
    return e->code ? e : nullptr;
}

// Searches from newest to oldest, so the answer is the latest code not flagged as information, or
// 0 when there is none.
uint32_t fsu_error_first_code() {
    for (unsigned n = 0; n < FSU_ERROR_RING_DEPTH; ++n) {
        const fsu_error *e = fsu_error_entry(n);
        if (!e) return 0;
        if (!(e->flags & FSU_ERROR_FLAG_INFO)) return e->code;
    }
    return 0;
}

void fsu_error_log(const fsu_error *entry) {
    if (!entry) return;
    fsu_log("%s:%u (from %p): (%u) %s", entry->file ? entry->file : "", entry->line, entry->caller,
            entry->code, entry->message ? entry->message : "");
}

std::string fsu_error_describe(unsigned count) {
    std::string text;
    char head[256];
    for (unsigned n = 0; n < count; ++n) {
        const fsu_error *entry = fsu_error_entry(n);
        // Ends at the first empty entry, so a count larger than the ring does no harm.
        if (!entry) break;
        std::snprintf(head, sizeof head, "%s:%u (from %p):\n(%u) ", entry->file ? entry->file : "",
                      entry->line, entry->caller, entry->code);
        text += head;
        text += entry->message ? entry->message : "";
        text += "\n";
    }
    return text.empty() ? "None" : text;
}
