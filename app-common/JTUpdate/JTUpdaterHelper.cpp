/*
 * Turns each updater call into a helper command request, with the command's name as the first word
 * and counted in argc. The words and the request live on the stack, so they last only for the
 * call.
 */
#include "JTUpdaterHelper.h"

#include "JTApp/helper/perform_helper_command.h"

int32_t jt_helper_install(const char *from, const char *to) {
    const char *const words[] = {"install", from, to};
    helper_command_request request = {};
    request.argc = 3;
    request.argv = words;
    return perform_helper_command(&request);
}

int32_t jt_helper_exec_on_term(const char *path) {
    const char *const words[] = {"exec_on_term", path};
    int fd = -1;
    helper_command_request request = {};
    request.argc = 2;
    request.argv = words;
    request.fd = &fd;
    // The descriptor stays open on purpose until the process ends.
    return perform_helper_command(&request);
}
