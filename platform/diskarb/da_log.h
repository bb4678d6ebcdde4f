// Diagnostics of the disk arbitration layer: one line each, to standard error
// unless a test or the object layer installs its own sink.
#pragma once

#include <functional>
#include <string>

namespace diskarb {

void da_log(const std::string &line);
// Replaces the sink; an empty function restores standard error.
void da_set_log_sink(std::function<void(const std::string &)> sink);

} // namespace diskarb
