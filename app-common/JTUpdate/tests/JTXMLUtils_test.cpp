// Entity escaping and replacement.
#include "JTUpdate/JTXMLUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace JTXMLUtils;

// The ampersands that belong to the new entities must not be escaped again: "<" becomes "&lt;",
// not "&amp;lt;". Text without any of the five characters comes back unchanged.
TEST(JTXMLUtils, EscapesTheFiveMarkupCharacters) {
    EXPECT_EQ(stringByEscapingEntitiesForXML(QStringLiteral("a<b>c&d'e\"f")),
              QStringLiteral("a&lt;b&gt;c&amp;d&apos;e&quot;f"));
    EXPECT_EQ(stringByEscapingEntitiesForXML(QStringLiteral("plain")), QStringLiteral("plain"));
}

TEST(JTXMLUtils, ReplacesReferences) {
    struct Case {
        // The logged field says whether the input must leave a log message. Malformed references
        // are logged and kept as written, while a lone ampersand is dropped without a message.
        const char *in;
        QString out;
        bool logged;
    };
    // A reference without digits, "&#;" or "&#x;", gives the character U+0000.
    const QString nul(QChar(u'\0'));
    // Replacement makes one pass, so "&amp;lt;" ends as "&lt;" and not as "<". Decimal 1114111 is
    // U+10FFFF, the last code point accepted; hexadecimal 110000 is one past it. The hexadecimal
    // marker must be a lower-case x, so "&#X41;" counts as malformed.
    const Case cases[] = {
        {"&#x41;", QStringLiteral("A"), false},
        {"&#65;", QStringLiteral("A"), false},
        {"x&#x;y", QStringLiteral("x") + nul + QStringLiteral("y"), false},
        {"&#;", nul, false},
        {"&lt;&gt;&amp;&apos;&quot;", QStringLiteral("<>&'\""), false},
        {"&amp;lt;", QStringLiteral("&lt;"), false},
        // Above U+FFFF: the whole character, as a surrogate pair.
        {"&#x1F600;", QString::fromUtf8("\xF0\x9F\x98\x80"), false},
        {"&#x10041;", QString::fromUcs4(U"\U00010041", 1), false},
        {"&#1114111;", QString::fromUcs4(U"\U0010FFFF", 1), false},
        // Malformed: bad digit, past U+10FFFF, overflowing, unknown name.
        {"a&#x4G;b", QStringLiteral("a&#x4G;b"), true},
        {"&#12a;", QStringLiteral("&#12a;"), true},
        {"&#x110000;", QStringLiteral("&#x110000;"), true},
        {"&#99999999999999999999999;", QStringLiteral("&#99999999999999999999999;"), true},
        {"&nbsp;", QStringLiteral("&nbsp;"), true},
        {"&#X41;", QStringLiteral("&#X41;"), true},
        // A lone "&" is dropped.
        {"tail&", QStringLiteral("tail"), false},
        {"a&;b", QStringLiteral("ab"), false},
    };
    for (const Case &c : cases) {
        // A new recorder for each case keeps messages from earlier cases out of the check.
        LogRecorder log;
        EXPECT_EQ(stringByReplacingStandardXMLEntities(QString::fromUtf8(c.in)), c.out) << c.in;
        EXPECT_EQ(!log.recorded().isEmpty(), c.logged) << c.in;
    }
}

// The message quotes the whole reference, with its ampersand and semicolon, and the text comes
// back unchanged.
TEST(JTXMLUtils, LogsUnknownEntityWithItsName) {
    LogRecorder log;
    EXPECT_EQ(stringByReplacingStandardXMLEntities(QStringLiteral("x &bogus; y")),
              QStringLiteral("x &bogus; y"));
    EXPECT_EQ(log.recorded(),
              QStringList{QStringLiteral("Unknown or malformed entity \"&bogus\";")});
}

// Dictionary keys are bare names, without the ampersand and semicolon.
TEST(JTXMLUtils, UsesTheGivenDictionary) {
    const QHash<QString, QString> entities{{QStringLiteral("me"), QStringLiteral("Korvane")}};
    EXPECT_EQ(stringByReplacingXMLEntitiesFromDictionary(QStringLiteral("I am &me;."), entities),
              QStringLiteral("I am Korvane."));
}
