// The client of the helper's "online_defrag": one file of a mounted volume
// rewritten contiguously by the helper, with its progress lines turned into
// two counters (data fork, resource fork).
#pragma once

#include <cstdint>

struct online_defrag_progress;
// Answers non-zero to abort the request.
typedef int (*online_defrag_progress_function)(online_defrag_progress *record);

struct online_defrag_counter {
    uint64_t growth; // since the last call
    uint64_t last;   // last value seen
    uint64_t total;
};

struct online_defrag_progress {
    online_defrag_progress_function function;
    void *context;
    int count; // counters in use: 2
    online_defrag_counter counters[2];
};

// Sends "online_defrag" path "1"/"0" "1"/"0" and waits: 0, or -1 with errno
// set to the helper's status. With a record, its counters are zeroed and
// follow the progress lines.
int request_online_defrag(const char *path, bool check_in_use, bool contiguous,
                          online_defrag_progress *progress);

// One progress line, "a b c d" (four unsigned decimal numbers split by
// single spaces): counter 1 takes a of b, counter 2 c of d, then the
// record's function is called and its result answered. A line of any other
// form leaves the counters alone and answers 0.
int online_defrag_progress_line(const char *line, online_defrag_progress *record);
