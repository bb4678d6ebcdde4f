/*
 * Reads a whole file into memory and parses it as a property list; the caller owns the result and
 * gets null with errno set on failure.
 */
#include "utils/report.h"
#include "utils/utils.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

plist_t plist_from_file(const char *path) {
    if (!path || !*path) {
        errno = EINVAL;
        utils_report_error(10);
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        utils_report_path(11, path);
        return nullptr;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            utils_report_path(12, path);
            const int saved = errno;
            close(fd);
            errno = saved;
            return nullptr;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // Property lists are small; a huge file is not one.
        if (text.size() > UINT32_MAX / 2) {
            close(fd);
            // Set after the close, which could change it.
            errno = EFBIG;
            utils_report_path(13, path);
            return nullptr;
        }
    }
    close(fd);
    plist_t plist = nullptr;
    // The parser takes a 32-bit length, and the limit in the loop keeps this cast from cutting the
    // size. An empty file skips the parser, leaves plist null and is reported as EINVAL like
    // malformed text.
    if (!text.empty()) plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &plist);
    if (!plist) {
        errno = EINVAL;
        utils_report_path(14, path);
    }
    return plist;
}
