// Fatal assertions of the storage library. They guard our own invariants
// only; anything read from a disk is checked and turned into an error instead.
#pragma once

// Called with the expression text, function, line and file; the linking
// program may install its own hook. The process stops after the hook returns.
typedef void (*fsutils_assertion_hook)(const char *expression, const char *function, unsigned line,
                                       const char *file);

// Installs a hook and answers the previous one (null restores the default,
// which prints the failure on standard error).
fsutils_assertion_hook fsutils_set_assertion_hook(fsutils_assertion_hook hook);

[[noreturn]] void fsutils_assertion_failed(const char *expression, const char *function,
                                           unsigned line, const char *file);

#define FSU_ASSERT(expr)                                                                           \
    ((expr) ? (void)0 : fsutils_assertion_failed(#expr, __func__, __LINE__, __FILE__))
