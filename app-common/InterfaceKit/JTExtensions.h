// Extensions to lists and text scanning used across the program: binary
// search and sorted insertion over a list kept in the order of a caller's
// comparison function, an element lookup that answers none past the end,
// and the reading of a double-quoted string with backslash escapes.
#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace JTExtensions {

// -1 when the element orders before the object, 0 when equal, +1 after it;
// exactly one of the three.
template <class T, class U>
using SortFunction = int (*)(const T &element, const U &object, void *context);

// True with the index of an element equal to the object, or false with the
// index where the object would go to keep the order.
template <class T, class U>
bool findUsingSortFunctionContextIndex(const QList<T> &list, const U &object,
                                       SortFunction<T, U> function, void *context,
                                       qsizetype *index) {
    qsizetype lo = 0, hi = list.size();
    while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        const int r = function(list[mid], object, context);
        if (r == 0) {
            *index = mid;
            return true;
        }
        if (r > 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    *index = lo;
    return false;
}

// Inserts at the index the search gives, whether or not an equal element
// exists.
template <class T>
void insertObjectUsingSortFunctionContext(QList<T> &list, const T &object,
                                          SortFunction<T, T> function, void *context) {
    qsizetype index = 0;
    findUsingSortFunctionContextIndex(list, object, function, context, &index);
    list.insert(index, object);
}

// The element, or none when the index is not less than the count.
template <class T> std::optional<T> safeObjectAtIndex(const QList<T> &list, uint64_t index) {
    if (index >= static_cast<uint64_t>(list.size())) return std::nullopt;
    return list[static_cast<qsizetype>(index)];
}

} // namespace JTExtensions

namespace QuotedString {

// At *position of the text (after skipping white space and line breaks), a
// string in double quotes with the escapes \n, \r, \t and \<any> for the
// character itself: true with its contents in *out and *position just past
// the closing quote. False with *position unchanged when there is no opening
// quote (*out empty) or no closing one (*out holds what was read).
bool scanQuotedStringIntoString(QStringView text, qsizetype *position, QString *out);

} // namespace QuotedString
