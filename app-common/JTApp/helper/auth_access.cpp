/*
 * Wraps file operations as word lists for the helper and converts numbers to the text its handlers
 * parse. The calls go through perform, which blocks until the helper's status is known. auth_open,
 * auth_chown and auth_unlink report failure through errno like system calls, while the others
 * return the status itself.
 */
#include "JTApp/helper/auth_access.h"

#include "JTApp/helper/perform_helper_command.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Flags and modes travel in hexadecimal without a prefix: mode 0644 becomes "1a4".
std::string hex(unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string decimal(unsigned value) {
    return std::to_string(value);
}

int32_t perform(std::initializer_list<const char *> arguments, int *fd = nullptr) {
    // The request only points into this vector and the caller's strings, so both must live until
    // the call returns.
    const std::vector<const char *> argv(arguments);
    helper_command_request request = {};
    request.argc = static_cast<int>(argv.size());
    request.argv = argv.data();
    request.fd = fd;
    return perform_helper_command(&request);
}

// Any nonzero status goes into errno unchanged.
int resultThroughErrno(int32_t status) {
    if (status == 0) return 0;
    errno = status;
    return -1;
}

} // namespace

int auth_openx(const char *path, int flags, unsigned mode, unsigned kind, const char *right,
               int *fd) {
    // Named strings keep the c_str pointers valid for the whole call.
    const std::string f = hex(static_cast<unsigned>(flags)), m = hex(mode), k = decimal(kind);
    int received = -1;
    const int32_t status =
        right ? perform({"access", path, f.c_str(), m.c_str(), k.c_str(), right}, &received)
              : perform({"access", path, f.c_str(), m.c_str(), k.c_str()}, &received);
    if (status == 0 && fd) *fd = received;
    return status;
}

int auth_open(const char *path, int flags, ...) {
    unsigned mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, unsigned);
        va_end(arguments);
    }
    // The interactive bit is private to this function and must reach neither open nor the helper;
    // it only selects kind 1 instead of 2.
    const int plainFlags = flags & ~AUTH_OPEN_INTERACTIVE;
    const int fd = open(path, plainFlags, mode);
    if (fd >= 0 || errno != EACCES) return fd;
    int received = -1;
    const int32_t status =
        auth_openx(path, plainFlags, mode, (flags & AUTH_OPEN_INTERACTIVE) ? 1 : 2, "", &received);
    if (status != 0) {
        errno = status;
        return -1;
    }
    return received;
}

int authorise_access(const char *path, unsigned flags, unsigned kind) {
    const std::string f = hex(flags), k = decimal(kind);
    return perform({"authorise", path, f.c_str(), k.c_str()});
}

int auth_chown(const char *path, uid_t owner, gid_t group) {
    const std::string o = decimal(owner), g = decimal(group);
    return resultThroughErrno(perform({"chown", path, o.c_str(), g.c_str()}));
}

int revoke_access(const char *path, unsigned level) {
    const std::string l = decimal(level);
    // The level comes before the path here, as revoke_handler expects.
    return perform({"revoke", l.c_str(), path});
}

int authorise_global(const char *right, unsigned kind) {
    const std::string k = decimal(kind);
    return perform({"authorise_global", right, k.c_str()});
}

int deauthorise_global() {
    return perform({"deauthorise_global"});
}

int auth_unlink(const char *path) {
    return resultThroughErrno(perform({"unlink", path}));
}
