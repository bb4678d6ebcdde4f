/*
 * Keeps growable C strings in one heap block each, handing callers a pointer to the characters and
 * hiding capacity and guard bytes around them. Functions given a handle step back to the header
 * and check the guards before they trust the stored capacity. Both appending functions measure the
 * text, grow through stringbuf_expand when it does not fit, then write the tail and its zero.
 * Growing may move the block, so a caller must go on with the returned handle and drop the old
 * one.
 */
#include "utils/report.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// With uint64_t aligned to 8 bytes, characters starts at offset 12 while sizeof is 16. That is why
// header() subtracts offsetof, and why totalSize() merely gains four spare bytes.
struct stringbuf {
    uint64_t capacity;
    char guard[4];
    char characters[];
};

// The header, the characters with their terminating zero, the closing guard.
size_t totalSize(size_t capacity) {
    return sizeof(stringbuf) + capacity + 1 + 4;
}

stringbuf *header(char *buf) {
    return reinterpret_cast<stringbuf *>(buf - offsetof(stringbuf, characters));
}

void writeGuards(stringbuf *b) {
    memcpy(b->guard, "sTRB", 4);
    memcpy(b->characters + b->capacity + 1, "Strb", 4);
}

} // namespace

void check_guards(char *buf) {
    stringbuf *b = header(buf);
    // The opening guard is tested first, so a damaged header is caught before its capacity is used
    // to find the closing guard.
    if (!(b->guard[0] == 's' && b->guard[1] == 'T' && b->guard[2] == 'R' && b->guard[3] == 'B' &&
          b->characters[b->capacity + 1] == 'S' && b->characters[b->capacity + 2] == 't' &&
          b->characters[b->capacity + 3] == 'r' && b->characters[b->capacity + 4] == 'b')) {
        fprintf(stderr, "Assertion failed: (%s)\n",
                "buf->guard[0] == 's' && buf->guard[1] == 'T' && buf->guard[2] == 'R' && "
                "buf->guard[3] == 'B' && buf->characters[buf->capacity + 1] == 'S' && "
                "buf->characters[buf->capacity + 2] == 't' && "
                "buf->characters[buf->capacity + 3] == 'r' && "
                "buf->characters[buf->capacity + 4] == 'b'");
        abort();
    }
}

char *stringbuf_alloc(size_t capacity) {
    // The 5 is the terminating zero plus the closing guard. Subtracting on the constant side keeps
    // the test itself from wrapping.
    if (capacity > SIZE_MAX - sizeof(stringbuf) - 5) {
        errno = ENOMEM;
        utils_report_error(1);
        return nullptr;
    }
    auto *b = static_cast<stringbuf *>(calloc(1, totalSize(capacity)));
    if (!b) {
        utils_report_error(2);
        return nullptr;
    }
    b->capacity = capacity;
    writeGuards(b);
    return b->characters;
}

void stringbuf_free(char *buf) {
    if (!buf) return;
    check_guards(buf);
    free(header(buf));
}

char *stringbuf_dup(const char *s) {
    const size_t length = strlen(s);
    char *buf = stringbuf_alloc(length);
    // The terminator need not be copied: calloc has already zeroed the byte after the text.
    if (buf) memcpy(buf, s, length);
    return buf;
}

size_t stringbuf_capacity(char *buf) {
    check_guards(buf);
    return header(buf)->capacity;
}

char *stringbuf_expand(char *buf, size_t capacity) {
    check_guards(buf);
    const size_t old = header(buf)->capacity;
    if (capacity > SIZE_MAX - sizeof(stringbuf) - 5) {
        errno = ENOMEM;
        utils_report_error(3);
        return nullptr;
    }
    auto *b = static_cast<stringbuf *>(realloc(header(buf), totalSize(capacity)));
    if (!b) {
        utils_report_error(4);
        return nullptr;
    }
    // New room reads as an empty tail; a shorter buffer still ends in a zero.
    if (capacity > old) memset(b->characters + old + 1, 0, capacity - old);
    // Needed when shrinking: going from 6 to 3 cuts "abcdef" to "abc".
    b->characters[capacity] = '\0';
    // Must precede writeGuards, which places the closing guard by this value.
    b->capacity = capacity;
    writeGuards(b);
    return b->characters;
}

char *stringbuf_append(char *buf, const char *s) {
    check_guards(buf);
    const size_t capacity = header(buf)->capacity;
    // Bounded by the capacity, so capacity - length below cannot wrap.
    const size_t length = strnlen(buf, capacity);
    const size_t add = strlen(s);
    // With capacity 4 holding "ab", adding "cdef" gives 4 > 2, so the buffer grows to 6.
    if (add > capacity - length) {
        if (add > SIZE_MAX - length) {
            errno = ENOMEM;
            utils_report_error(5);
            return nullptr;
        }
        char *grown = stringbuf_expand(buf, length + add);
        if (!grown) return nullptr;
        buf = grown;
    }
    memcpy(buf + length, s, add);
    buf[length + add] = '\0';
    return buf;
}

char *stringbuf_append_path_component(char *buf, const char *component) {
    check_guards(buf);
    if (component[0] == '/') ++component;
    const size_t length = strnlen(buf, header(buf)->capacity);
    // Counts as 0 or 1 in the sums below. An empty buffer takes the slash too, so "" and "b" give
    // "/b".
    const bool slash = length == 0 || buf[length - 1] != '/';
    const size_t add = strlen(component);
    // Grown once, so that a failure leaves the caller's handle valid.
    if (add + slash > header(buf)->capacity - length) {
        char *grown = stringbuf_expand(buf, length + slash + add);
        if (!grown) return nullptr;
        buf = grown;
    }
    if (slash) buf[length] = '/';
    memcpy(buf + length + slash, component, add);
    buf[length + slash + add] = '\0';
    return buf;
}
