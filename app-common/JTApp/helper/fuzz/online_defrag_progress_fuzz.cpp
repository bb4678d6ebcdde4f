// Arbitrary text as a progress line of "online_defrag": a line of another
// form than four unsigned numbers split by single spaces leaves the
// counters as they were and calls nothing; a good one calls the record's
// function once and leaves no growth behind.
#include "JTApp/helper/online_defrag_client.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_calls = 0;

int count_call(online_defrag_progress *) {
    g_calls++;
    return 7;
}

bool well_formed(const std::string &s) {
    int numbers = 0;
    size_t i = 0;
    while (i < s.size()) {
        if (numbers > 0 && s[i++] != ' ') return false;
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        if (i == start) return false;
        size_t first = start;
        while (first + 1 < i && s[first] == '0') first++;
        if (i - first > 20) return false;
        if (i - first == 20 && s.compare(first, 20, "18446744073709551615") > 0) return false;
        numbers++;
    }
    return numbers == 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const std::string line(text, strnlen(text, size));
    online_defrag_progress record{};
    record.function = count_call;
    record.count = 2;
    record.counters[0] = {1, 5, 9};
    record.counters[1] = {2, 6, 10};
    const online_defrag_progress before = record;
    g_calls = 0;
    const int result = online_defrag_progress_line(line.c_str(), &record);
    if (!well_formed(line)) {
        if (result != 0 || g_calls != 0 ||
            std::memcmp(&before.counters, &record.counters, sizeof record.counters) != 0)
            abort();
        return 0;
    }
    if (result != 7 || g_calls != 1 || record.counters[0].growth != 0 ||
        record.counters[1].growth != 0 || record.counters[0].total < record.counters[0].last ||
        record.counters[1].total < record.counters[1].last)
        abort();
    return 0;
}
