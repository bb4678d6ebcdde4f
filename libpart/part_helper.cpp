/*
 * Turns each request into a list of words, command name first, and passes it through run() to the
 * helper. Flags travel as "1" or "0" and the size as decimal text.
 */
#include "libpart/part_helper.h"

#include "JTApp/helper/perform_helper_command.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

int32_t run(const std::vector<const char *> &words) {
    helper_command_request request{};
    // The request only borrows the word pointers, so the vector and its strings must outlive the
    // call.
    request.argc = int(words.size());
    request.argv = words.data();
    return perform_helper_command(&request);
}

} // namespace

int32_t helper_bless(const char *folder, const char *file, const char *label) {
    return run({"bless", folder, file, label});
}

int32_t helper_startup_disk(const char *disk, bool nextOnly) {
    return run({"startup_disk", disk, nextOnly ? "1" : "0"});
}

int helper_live_resize(const char *path, uint64_t size) {
    // Held in a named string so that the pointer from c_str() stays valid while run() works.
    const std::string bytes = std::to_string(size);
    const int32_t status = run({"live_resize", path, bytes.c_str()});
    if (status == 0) return 0;
    errno = int(status);
    return -1;
}

int32_t helper_mount(bool useDiskArbitration, int count, const char *const *words) {
    std::vector<const char *> all{"mount", useDiskArbitration ? "1" : "0"};
    // A count of zero adds nothing, and words is then never read.
    for (int i = 0; i < count; i++) all.push_back(words[i]);
    return run(all);
}

int32_t helper_unmount(bool useDiskArbitration, const char *target) {
    return run({"unmount", useDiskArbitration ? "1" : "0", target});
}
