// The helper commands the updater uses, as plain functions.
#pragma once

#include <cstdint>

// "install" from to: the helper copies the new app folder beside the old one
// and swaps them. 0, -60006 when the user cancelled the authorisation, or
// another status.
int32_t jt_helper_install(const char *from, const char *to);

// "exec_on_term" path: the helper starts the program once this process has
// ended. The descriptor the helper passes is kept open, never closed, so the
// helper sees it close only when the process ends. 0 or a status.
int32_t jt_helper_exec_on_term(const char *path);
