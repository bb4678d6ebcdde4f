/*
 * Reports a failed assertion through a replaceable hook, then aborts the process once the hook
 * returns.
 */
#include "libfsutils/fsutils_assert.h"
#include "libfsutils/fsu_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void default_hook(const char *expression, const char *function, unsigned line, const char *file) {
    // Goes through fsu_log, so the text appears only where a log handler has been installed.
    fsu_log("Assertion %s failed in %s (%s:%u)\n", expression, function, file, line);
}

std::atomic<fsutils_assertion_hook> g_hook{default_hook};

} // namespace

fsutils_assertion_hook fsutils_set_assertion_hook(fsutils_assertion_hook hook) {
    // Null restores the default, so the hook is never null.
    return g_hook.exchange(hook ? hook : default_hook);
}

void fsutils_assertion_failed(const char *expression, const char *function, unsigned line,
                              const char *file) {
    g_hook.load()(expression, function, line, file);
    std::abort();
}
