// The test programs, benches and tools built on the testing library show the
// storage libraries' log lines on standard error, as a program that wants them
// installs its own sink: the libraries themselves write nowhere by default.
// The library's link options name the anchor, so every program that links it
// takes this file and its handler, installed before main.
#include "libfsutils/fsu_log.h"

#include <cstdio>

extern "C" void fsu_testing_log_to_stderr_anchor() {}

namespace {

void write_line(const char *line) {
    std::fprintf(stderr, "%s\n", line);
}

const bool installed = [] {
    fsu_set_log_handler(write_line);
    return true;
}();

} // namespace
