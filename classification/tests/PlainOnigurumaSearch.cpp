// A search straight through Oniguruma, as the classifier makes it, for tests
// that compare with it. Its own file: Oniguruma's header and the C library's
// regex header (which the test framework includes) cannot meet.
#include <QString>
#include <oniguruma.h>

// 1 found, 0 not found, a negative Oniguruma error otherwise.
int plainOnigurumaSearch(re_pattern_buffer *regexp, const QString &subject) {
    const auto *start = reinterpret_cast<const OnigUChar *>(subject.utf16());
    const auto *end = start + subject.size() * 2;
    const int r = onig_search(regexp, start, end, start, end, nullptr, ONIG_OPTION_NONE);
    return r >= 0 ? 1 : r == ONIG_MISMATCH ? 0 : r;
}
