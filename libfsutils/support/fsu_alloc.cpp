#include "libfsutils/fsu_alloc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    return p;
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
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
    abort();
}
