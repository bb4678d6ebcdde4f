// What the helper takes from the environment it was started with.
#pragma once

#include <sys/types.h>

// Started set-user-id, the helper runs with its caller's environment: the
// variables that choose the files it reads and writes (the state folder of
// the mount table) are dropped unless the real user is root.
void helper_sanitise_environment(uid_t real_uid);
