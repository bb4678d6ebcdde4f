/*
 * Thin wrappers over the C heap and over mmap. Blocks from the heap calls end in free, which
 * ignores the size handed to fsu_free, as realloc ignores the old size. Memory from fsu_map_buffer
 * is a mapping instead and must go back through fsu_unmap_buffer with the size first asked for.
 */
#include "libfsutils/fsu_alloc.h"

#include "libfsutils/fsu_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

void *fsu_malloc(size_t size) {
    return malloc(size);
}

void *fsu_calloc(size_t size) {
    return calloc(1, size);
}

void *fsu_valloc(size_t size) {
    long page = sysconf(_SC_PAGESIZE);
    void *p = nullptr;
    int err = posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096, size);
    // posix_memalign returns its error instead of setting errno, so it is copied there for callers
    // that expect malloc's manner.
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    return p;
}

namespace {

size_t page_rounded(size_t size) {
    long page = sysconf(_SC_PAGESIZE);
    const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    // With 4096-byte pages 4097 becomes 8192. Zero stays 0 and a size too near SIZE_MAX also gives
    // 0, which fsu_map_buffer refuses.
    return size > SIZE_MAX - p ? 0 : (size + p - 1) / p * p;
}

constexpr size_t kHugePage = size_t(2) << 20;

} // namespace

void *fsu_map_buffer(size_t size) {
    size = page_rounded(size);
    if (size == 0 || size > SIZE_MAX - kHugePage) {
        errno = ENOMEM;
        return nullptr;
    }
    // Mapped a huge page longer, then trimmed to start on its boundary.
    void *p =
        mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *base = static_cast<uint8_t *>(p);
    auto *aligned = reinterpret_cast<uint8_t *>(
        (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~uintptr_t(kHugePage - 1));
    if (aligned > base) munmap(base, size_t(aligned - base));
    // Head and tail cuts add up to one huge page: a base at 5 MiB is aligned to 6 MiB, so 1 MiB
    // goes in front and 1 MiB behind.
    const size_t tail = kHugePage - size_t(aligned - base);
    if (tail) munmap(aligned + size, tail);
    // Both are advice: without them the pages are small, or fault in later.
    madvise(aligned, size, MADV_HUGEPAGE);
    madvise(aligned, size, MADV_POPULATE_WRITE);
    return aligned;
}

void fsu_unmap_buffer(void *pointer, size_t size) {
    if (pointer) munmap(pointer, page_rounded(size));
}

void *fsu_realloc(void *pointer, size_t, size_t new_size) {
    return realloc(pointer, new_size);
}

void fsu_free(void *pointer, size_t) {
    free(pointer);
}

char *fsu_strdup(const char *string) {
    if (!string) return nullptr;
    return strdup(string);
}

void fsu_free_string(char *string) {
    free(string);
}

void fsu_fatal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fsu_vlog(format, args);
    va_end(args);
    abort();
}
