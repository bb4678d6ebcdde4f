// The client of the helper's "online_defrag".
#include "JTApp/helper/online_defrag_client.h"

#include "JTApp/helper/perform_helper_command.h"

#include <cerrno>
#include <cstring>

namespace {

// One unsigned decimal number ending at a space or the end; false on
// anything else or on overflow.
bool read_number(const char *&p, uint64_t *value) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = uint64_t(*p - '0');
        // The bound is checked before multiplying, because v * 10 + digit fits exactly when v is
        // at most (UINT64_MAX - digit) / 10. So 18446744073709551615 is accepted, and the same
        // number ending in 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

int progress_handler(const char *text, void *context) {
    return online_defrag_progress_line(text, static_cast<online_defrag_progress *>(context));
}

} // namespace

int online_defrag_progress_line(const char *line, online_defrag_progress *record) {
    if (!line || !record) return 0;
    uint64_t n[4];
    const char *p = line;
    // All four numbers go into locals first, so a line that turns out to be malformed at its end
    // has not yet changed the record.
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != ' ') return 0;
        if (!read_number(p, &n[i])) return 0;
    }
    if (*p != '\0') return 0;
    for (int i = 0; i < 2; i++) {
        online_defrag_counter &c = record->counters[i];
        const uint64_t done = n[2 * i], total = n[2 * i + 1];
        c.total = total;
        // The lines carry running totals, and growth is the difference: after "10 100 0 0", the
        // line "25 100 0 0" gives counter 1 a growth of 15.
        c.growth += done - c.last;
        c.last = done;
        // Keeps total from falling below last: "120 100" for a fork is recorded as 120 of 120.
        if (c.total < done) c.total = done;
    }
    const int result = record->function ? record->function(record) : 0;
    // Cleared after the callback, so the next line reports its own step alone.
    for (auto &c : record->counters) c.growth = 0;
    return result;
}

int request_online_defrag(const char *path, bool check_in_use, bool contiguous,
                          online_defrag_progress *progress) {
    const char *argv[] = {"online_defrag", path, check_in_use ? "1" : "0", contiguous ? "1" : "0"};
    helper_command_request request{};
    request.argc = 4;
    request.argv = argv;
    if (progress) {
        progress->count = 2;
        std::memset(progress->counters, 0, sizeof progress->counters);
        request.progress = progress_handler;
        request.context = progress;
    }
    const int32_t status = perform_helper_command(&request);
    if (status == 0) return 0;
    errno = status;
    return -1;
}
