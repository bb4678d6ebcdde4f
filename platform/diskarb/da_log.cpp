/*
 * The sink runs while the mutex is held, so it must not call da_log or da_set_log_sink itself:
 * std::mutex is not recursive.
 */
#include "platform/diskarb/da_log.h"

#include <cstdio>
#include <mutex>

namespace diskarb {
namespace {
std::mutex sink_lock;
std::function<void(const std::string &)> sink;
} // namespace

void da_log(const std::string &line) {
    std::lock_guard<std::mutex> g(sink_lock);
    if (sink)
        sink(line);
    else
        fprintf(stderr, "diskarb: %s\n", line.c_str());
}

void da_set_log_sink(std::function<void(const std::string &)> s) {
    std::lock_guard<std::mutex> g(sink_lock);
    sink = std::move(s);
}

} // namespace diskarb
