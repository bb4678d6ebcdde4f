/*
 * Prints diagnostics to stderr; errno is saved first because fprintf may change it and callers
 * still use it afterwards.
 */
#include "utils/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void utils_report_path(unsigned site, const char *path) {
    const int saved = errno;
    fprintf(stderr, "%s: %s (at utils.c:%u)\n", path, strerror(saved), site);
    errno = saved;
}

void utils_report_error(unsigned site) {
    const int saved = errno;
    fprintf(stderr, "utils.c:%u: error (%d)\n", site, saved);
    errno = saved;
}
