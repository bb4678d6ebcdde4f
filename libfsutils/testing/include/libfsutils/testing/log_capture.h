// Collects what the storage libraries' log hook receives while it lives, one
// line and a line feed each, instead of standard error.
#pragma once

#include "libfsutils/fsu_log.h"

#include <string>
#include <utility>

namespace fsu_testing {

class log_capture {
  public:
    log_capture() : previous_(fsu_set_log_handler(keep)) { target() = &text_; }
    ~log_capture() {
        fsu_set_log_handler(previous_);
        target() = nullptr;
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // What was logged so far; taking it starts afresh.
    std::string take() { return std::exchange(text_, std::string()); }

  private:
    static std::string *&target() {
        static std::string *t = nullptr;
        return t;
    }
    static void keep(const char *line) {
        if (std::string *t = target()) *t += std::string(line) + "\n";
    }
    std::string text_;
    fsu_log_handler previous_;
};

} // namespace fsu_testing
