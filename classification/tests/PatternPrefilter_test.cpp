// The literal prefilter in front of name pattern searches: what it reads off
// patterns, and that it never skips a name Oniguruma would match.
#include "RuleFixture.h"
#include "classification/QVPatternPrefilter.h"

#include <random>

// This must agree with the definition elsewhere. It stays outside the unnamed namespace, since
// inside it the name would refer to a different function.
int plainOnigurumaSearch(re_pattern_buffer *regexp, const QString &subject);

namespace {

using Expr = QVClassificationExpr;
namespace P = QVClassificationProperty;

std::vector<QString> texts(std::initializer_list<const char16_t *> list) {
    std::vector<QString> out;
    for (const char16_t *t : list) out.push_back(QString::fromUtf16(t));
    return out;
}

// Adds the least length to the required texts. Both are promises about names that match: promising
// too little merely costs searches, promising too much would lose matches.
TEST(PatternPrefilter, ReadsRequiredTextAndLengthOnlyWhereCertain) {
    struct Case {
        const char16_t *pattern;
        std::vector<QString> required;
        // A lower bound on the length of a matching name; 0 promises nothing.
        int64_t leastLength;
    };
    // The lengths add up part by part. For ab*cd+e{2}f{,3}g that is 1+0+1+1+2+0+1 = 6, and x{2}{3}
    // gives 2 times 3. Groups count as 0, so x(y|z)w has 2 and not 3. Letters under (?i) count as
    // 0 as well, because one sharp s can match "ss": Ab(?i)cD.9 gives 2 for "Ab", 1 for the dot
    // and 1 for the 9.
    const Case cases[] = {
        {u"\\.txt$", texts({u".txt"}), 4},
        {u"^\\.", texts({u"."}), 1},
        {u"99$", texts({u"99"}), 2},
        {u"^/d2[0-9]$", texts({u"/d2"}), 4},
        {u"ab?c", texts({u"a", u"c"}), 2},
        {u"ab*cd+e{2}f{,3}g", texts({u"a", u"c", u"g"}), 6},
        {u"x{2}{3}", {}, 6},
        {u"x(y|z)w", texts({u"x", u"w"}), 2},
        {u"\\bcore\\d+\\.", texts({u"core", u"."}), 6},
        {u".+\\.(?:jpe?g)$", texts({u"."}), 2},
        {u"(?i)\\.(log|tmp|cache)$", texts({u"."}), 1},
        {u"(?i)report-2024", texts({u"-2024"}), 5},
        {u"(?i)[a-z]{3}\\d", {}, 0},
        {u"Ab(?i)cD.9", texts({u"Ab", u"9"}), 4},
        {u"a[)|]b", texts({u"a", u"b"}), 3},
        {u"a(?#(|)b", texts({u"a", u"b"}), 2},
        {u"^.{40,}$", {}, 40},
        // Nothing certain: every name is searched.
        {u"a|b", {}, 0},
        {u"(a)|b", {}, 0},
        {u"(?x) a b", {}, 0},
        {u"a(?x: ) )b", {}, 0},
        {u"a(?{x})b", {}, 0},
        {u"a(*FAIL)b", {}, 0},
        {u"a\\Q|\\Eb", {}, 0},
        {u"a(\\c))b", {}, 0},
        {u"a[[:alpha:]]b", {}, 0},
        {u"a[]]b", {}, 0},
        {u"a{x}b", {}, 0},
        {u"\\1a", {}, 0},
        {u"a(?-i)b", {}, 0},
        {u"a\\<b", {}, 0},
        {u"a\U0001F600b", {}, 0},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf16(c.pattern);
        SCOPED_TRACE(text.toStdString());
        const QVPatternPrefilter prefilter = QVPatternPrefilter::forPattern(text);
        // Both values are compared exactly. For the patterns listed as uncertain this means no
        // text and length 0, even where a reader could spot a literal.
        EXPECT_EQ(prefilter.required(), c.required);
        EXPECT_EQ(prefilter.leastLength(), c.leastLength);
    }
}

// Turns the three-way result into yes or no; an error is reported here, as a negative value would
// otherwise read as no match.
bool found(re_pattern_buffer *regexp, const QString &subject) {
    const int r = plainOnigurumaSearch(regexp, subject);
    EXPECT_GE(r, 0) << "search stopped";
    return r == 1;
}

TEST(PatternPrefilter, NeverSkipsANameOnigurumaMatches) {
    // Some patterns are here for the length bound. (?i)ss can match the one-character name U+00DF,
    // so a bound of 2 would lose it, and x{2}{2} needs all four letters of "xxxx".
    const char16_t *patterns[] = {
        u"\\.txt$",
        u"^\\.",
        u"7$",
        u"99$",
        u"(?i)\\.(log|tmp|cache)$",
        u"(?i)\\.(mp3|jpg)$",
        u"(?i)STRASSE-1",
        u"(?i)k-1",
        u"(?i)x.y",
        u"Ab(?i)cD-9",
        u"a+\\.b?c",
        u"x{2,}-y{,2}",
        u"(?:ab)+-",
        u"[.]txt",
        u"\\Wend$",
        u"^\\s*#",
        u"(?<=a)-(?=b)",
        u"a(?#(|)-",
        u"(?i)ß-",
        u"(?i)ss",
        u"x{2}{2}",
        u".+\\.(?:jpe?g)$",
        u"\\.\\.\\.",
        u"^.{3,}$",
    };
    // Names with and without the literals, in other cases and in letters
    // that fold to ASCII ones (Kelvin sign, long s, sharp s).
    std::vector<QString> names = {
        QString(),
        QStringLiteral("read.me"),
        QStringLiteral("notes.txt"),
        QStringLiteral("notes.TXT"),
        QStringLiteral(".hidden"),
        QStringLiteral("a\n.b"),
        QStringLiteral("f17"),
        QStringLiteral("f199"),
        QStringLiteral("APP.LOG"),
        QStringLiteral("song.Mp3"),
        QString::fromUtf16(u"stra\u00DFe-1"),
        QString::fromUtf16(u"STRA\u017FSE-1"),
        QString::fromUtf16(u"\u212A-1"),
        QStringLiteral("K-1"),
        QStringLiteral("X_Y"),
        QStringLiteral("AbCd-9"),
        QStringLiteral("abcD-9"),
        QStringLiteral("aa.c"),
        QStringLiteral("aa.bc"),
        QStringLiteral("xx-y"),
        QStringLiteral("ababab-"),
        QStringLiteral("x.txt"),
        QStringLiteral("!end"),
        QStringLiteral("  #x"),
        QStringLiteral("a-b"),
        QStringLiteral("a-"),
        QString::fromUtf16(u"\u00DF-"),
        QString::fromUtf16(u"\u00DF"),
        QStringLiteral("xxxx"),
        QStringLiteral("a.JPG"),
        QStringLiteral("a.jpeg"),
        QStringLiteral("SS-"),
        QStringLiteral("..."),
    };
    // And random ones over an alphabet of the patterns' characters.
    const char16_t alphabet[] = u"abcdkKsSxyXY.-#\n 179tT\u00DF\u017F\u212A";
    // Seeded with a constant, so a name that fails turns up again on the next run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> length(0, 8);
    // Leaves out the zero that ends the literal: the last index is size minus 2, and the upper
    // limit is included.
    std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 2);
    for (int i = 0; i < 3000; ++i) {
        QString name;
        for (int n = length(random); n > 0; --n) name.append(QChar(alphabet[pick(random)]));
        names.push_back(name);
    }

    for (const char16_t *pattern : patterns) {
        const QString text = QString::fromUtf16(pattern);
        SCOPED_TRACE(text.toStdString());
        auto e = Expr::propertyExprOfTypeWithPropertyAndValue(Expr::matches, P::name, text);
        ASSERT_NE(e->regexp(), nullptr);
        const QVPatternPrefilter prefilter = QVPatternPrefilter::forPattern(text);
        int matches = 0;
        for (const QString &name : names) {
            // Oniguruma decides first, and just its matches are put to the prefilter. Length,
            // required text and line end are thus tried together through mayMatch().
            if (!found(e->regexp(), name)) continue;
            ++matches;
            EXPECT_TRUE(prefilter.mayMatch(name)) << name.toStdString();
        }
        EXPECT_GT(matches, 0); // each pattern is exercised
    }
}

// A pattern ending in literals and "$" turns away names where the literals
// do not end the name (or a line of it); every name Oniguruma matches passes,
// and most names holding the literals elsewhere do not.
TEST(PatternPrefilter, TextBeforeALineEndMustEndTheNameOrALine) {
    // The text is read just where plain literals stand directly before the "$". A class, an
    // optional or counted character, or a group in that place gives an empty text, as in a9?$ and
    // x{2}$. In 9\$ the dollar is an escaped literal and no line end. The repeat in ab*c$ comes
    // earlier, so "c" remains. Signs and digits count under (?i) too.
    const struct {
        const char16_t *pattern;
        const char16_t *lineEndText;
    } cases[] = {
        {u"99$", u"99"},    {u"\\.txt$", u".txt"}, {u"^/d2[0-9]$", u""}, {u"a9?$", u""},
        {u"x{2}$", u""},    {u"\\.(txt)$", u""},   {u"(?i)-9$", u"-9"},  {u"9\\$", u""},
        {u"^.{40,}$", u""}, {u"ab*c$", u"c"},
    };
    // The literals stand at the end, in the middle, before a newline and in a later line. "x99\ny"
    // must pass for 99$, because "$" also matches just before the newline.
    const std::vector<QString> names = {
        QString(),
        QStringLiteral(""),
        QStringLiteral("99"),
        QStringLiteral("x99"),
        QStringLiteral("99x"),
        QStringLiteral("f199123"),
        QStringLiteral("x99\ny"),
        QStringLiteral("y\nx99"),
        QStringLiteral("a.txt"),
        QStringLiteral("a.txtx"),
        QStringLiteral("a.txt\n"),
        QStringLiteral("A-9"),
        QStringLiteral("-9-"),
        QStringLiteral("9$"),
        QStringLiteral("abbc"),
        QStringLiteral("abcx"),
    };
    int turnedAway = 0;
    for (const auto &c : cases) {
        const QString text = QString::fromUtf16(c.pattern);
        SCOPED_TRACE(text.toStdString());
        const QVPatternPrefilter prefilter = QVPatternPrefilter::forPattern(text);
        // Checked before the names are tried, so a wrong reading of the pattern shows up apart
        // from its effect on names.
        EXPECT_EQ(prefilter.lineEndText(), QString::fromUtf16(c.lineEndText));
        auto e = Expr::propertyExprOfTypeWithPropertyAndValue(Expr::matches, P::name, text);
        ASSERT_NE(e->regexp(), nullptr);
        for (const QString &name : names) {
            SCOPED_TRACE(name.toStdString());
            const bool may = prefilter.mayMatch(name);
            // The second form takes a character set worked out from the name beforehand. It has to
            // keep the same promise for matching names; for the others the two forms needn't
            // agree.
            const bool mayByCharacters =
                prefilter.mayMatch(name, QVPatternPrefilter::characterSet(name));
            if (found(e->regexp(), name)) {
                EXPECT_TRUE(may);
                EXPECT_TRUE(mayByCharacters);
            }
            // Adds 1 for each refusal. The total is checked at the end, since a prefilter that let
            // everything through would pass all the checks inside the loop.
            turnedAway += !may;
        }
    }
    // Names with the literals in the middle: "f199123", "99x", "a.txtx", "-9-".
    const QVPatternPrefilter ending = QVPatternPrefilter::forPattern(u"99$");
    // "f199123" holds 99 but goes on with 123, and "99x" goes on with x, so neither has 99 at a
    // line end, although both contain the required text and are long enough.
    EXPECT_FALSE(ending.mayMatch(QStringLiteral("f199123")));
    EXPECT_FALSE(ending.mayMatch(QStringLiteral("99x")));
    EXPECT_TRUE(ending.mayMatch(QStringLiteral("x99\ny")));
    EXPECT_GT(turnedAway, 0);
}

} // namespace
