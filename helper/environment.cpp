/*
 * Unsets one variable for non-root callers, so it must run before that variable is read.
 */
#include "environment.h"

#include <cstdlib>

void helper_sanitise_environment(uid_t real_uid) {
    if (real_uid != 0) unsetenv("KORVANE_STATE_DIR");
}
