// The helper client for procedural code: one call sends a command given as
// an argument vector and waits for its status, descriptor and reply data.
#pragma once

#include <cstddef>
#include <cstdint>

// Answers non-zero to abort the command.
typedef int (*helper_progress_callback)(const char *text, void *context);

struct helper_command_request {
    int argc;
    const char *const *argv;
    int *fd;        // the passed descriptor when the status is 0; may be null
    void **data;    // reply bytes in a new malloc'd buffer (null when none); may be null
    size_t *length; // their count, with data
    helper_progress_callback progress; // each progress line as UTF-8; may be null
    void *context;
    size_t request_length; // bytes sent after the command line
    const void *request_data;
};

// The command's status: 0, the helper's status, or JTHelperStatusUnavailable
// (JTHelperCommand.h) when the helper cannot be reached, an argument is not
// UTF-8 or a wanted descriptor did not arrive.
int32_t perform_helper_command(const helper_command_request *request);
