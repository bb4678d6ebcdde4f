// Binary search, sorted insertion, the safe index and quoted strings.
#include "InterfaceKit/JTExtensions.h"

#include <gtest/gtest.h>

namespace {

// Negative means that the element sorts before the object, so the lists searched with it must be
// in ascending order. The context is not used, and the tests pass null.
int compareInts(const int &element, const int &object, void *) {
    return element < object ? -1 : element > object ? 1 : 0;
}

// The search with the comparison of ints.
bool find(const QList<int> &list, int object, qsizetype *index) {
    return JTExtensions::findUsingSortFunctionContextIndex<int, int>(list, object, compareInts,
                                                                     nullptr, index);
}

TEST(JTExtensions, FindAndInsert) {
    // When the object is missing, the index is where it would be inserted: 4 belongs at 2, between
    // 3 and 5, and 6 at 3, the list's size.
    const QList<int> list{1, 3, 5};
    struct Case {
        int object;
        bool found;
        qsizetype index;
    } cases[] = {{3, true, 1}, {4, false, 2}, {0, false, 0}, {6, false, 3}, {1, true, 0}};
    for (const Case &c : cases) {
        // No search result is -1, so an index that was never written shows up.
        qsizetype index = -1;
        EXPECT_EQ(find(list, c.object, &index), c.found) << c.object;
        EXPECT_EQ(index, c.index) << c.object;
    }
    qsizetype index = -1;
    EXPECT_FALSE(find(QList<int>{}, 7, &index));
    EXPECT_EQ(index, 0);

    QList<int> sorted{1, 3, 5};
    JTExtensions::insertObjectUsingSortFunctionContext(sorted, 4, compareInts, nullptr);
    EXPECT_EQ(sorted, (QList<int>{1, 3, 4, 5}));
    // An equal element does not stop the insertion; the list then holds both.
    JTExtensions::insertObjectUsingSortFunctionContext(sorted, 3, compareInts, nullptr);
    EXPECT_EQ(sorted, (QList<int>{1, 3, 3, 4, 5}));
}

TEST(JTExtensions, SafeIndex) {
    const QList<int> list{7, 8};
    EXPECT_EQ(JTExtensions::safeObjectAtIndex(list, 1), 8);
    EXPECT_EQ(JTExtensions::safeObjectAtIndex(list, 2), std::nullopt);
    // Converted to a signed index this would become -1, yet it must count as out of range.
    EXPECT_EQ(JTExtensions::safeObjectAtIndex(list, UINT64_MAX), std::nullopt);
}

TEST(QuotedString, Table) {
    struct Case {
        QString text;
        bool result;
        QString out;
        qsizetype position; // after the call (started at 0)
    } cases[] = {
        {QStringLiteral("\"a\\\"b\\\\c\\td\" rest"), true, QStringLiteral("a\"b\\c\td"), 12},
        {QStringLiteral("  \"x\""), true, QStringLiteral("x"), 5},
        {QStringLiteral("\"\\n\\r\\q\""), true, QStringLiteral("\n\rq"), 8},
        {QStringLiteral("\"abc"), false, QStringLiteral("abc"), 0},
        {QStringLiteral("\"abc\\"), false, QStringLiteral("abc"), 0},
        {QStringLiteral("abc\""), false, QString(), 0},
        {QString(), false, QString(), 0},
    };
    // The position ends just past the closing quote, counting skipped spaces and backslashes: two
    // spaces and "x" in quotes make 5. An unknown escape such as \q gives the letter itself. On
    // failure the position stays at 0, but the output is still overwritten, with the text read so
    // far or with nothing.
    for (const Case &c : cases) {
        qsizetype position = 0;
        QString out = QStringLiteral("stale");
        EXPECT_EQ(QuotedString::scanQuotedStringIntoString(c.text, &position, &out), c.result)
            << c.text.toStdString();
        EXPECT_EQ(out, c.out) << c.text.toStdString();
        EXPECT_EQ(position, c.position) << c.text.toStdString();
    }
}

} // namespace
