// The literal prefilter in front of name pattern searches: what it reads off
// patterns, and that it never skips a name Oniguruma would match.
#include "RuleFixture.h"
#include "classification/QVPatternPrefilter.h"

#include <random>

// Declared by hand and outside the unnamed namespace, so that it links to the definition
// elsewhere; the signature here has to stay the same as there. Its answer is the reference that
// the prefilter is measured against.
int plainOnigurumaSearch(re_pattern_buffer *regexp, const QString &subject);

namespace {

using Expr = QVClassificationExpr;
namespace P = QVClassificationProperty;

// Each literal ends with a zero, which is where fromUtf16 stops reading.
std::vector<QString> texts(std::initializer_list<const char16_t *> list) {
    std::vector<QString> out;
    for (const char16_t *t : list) out.push_back(QString::fromUtf16(t));
    return out;
}

TEST(PatternPrefilter, ReadsRequiredTextOnlyWhereCertain) {
    // Each text listed must occur in any name that matches. In ab?c the b may be absent, so a and
    // c are listed apart and not as "ac". A group such as (y|z) adds nothing and splits the text
    // around it. Under (?i) letters are left out, because they can match other letters, while
    // digits and signs stay: report-2024 gives "-2024".
    const std::pair<const char16_t *, std::vector<QString>> cases[] = {
        {u"\\.txt$", texts({u".txt"})},
        {u"^\\.", texts({u"."})},
        {u"99$", texts({u"99"})},
        {u"^/d2[0-9]$", texts({u"/d2"})},
        {u"ab?c", texts({u"a", u"c"})},
        {u"ab*cd+e{2}f{,3}g", texts({u"a", u"c", u"g"})},
        {u"x(y|z)w", texts({u"x", u"w"})},
        {u"\\bcore\\d+\\.", texts({u"core", u"."})},
        {u"(?i)\\.(log|tmp|cache)$", texts({u"."})},
        {u"(?i)report-2024", texts({u"-2024"})},
        {u"Ab(?i)cD.9", texts({u"Ab", u"9"})},
        {u"a[)|]b", texts({u"a", u"b"})},
        {u"a(?#(|)b", texts({u"a", u"b"})},
        {u"^.{40,}$", {}},
        // Nothing certain: every name is searched.
        {u"a|b", {}},
        {u"(a)|b", {}},
        {u"(?x) a b", {}},
        {u"a(?x: ) )b", {}},
        {u"a(?{x})b", {}},
        {u"a(*FAIL)b", {}},
        {u"a\\Q|\\Eb", {}},
        {u"a(\\c))b", {}},
        {u"a[[:alpha:]]b", {}},
        {u"a[]]b", {}},
        {u"a{x}b", {}},
        {u"\\1a", {}},
        {u"a(?-i)b", {}},
        {u"a\\<b", {}},
        {u"a\U0001F600b", {}},
    };
    for (const auto &[pattern, expected] : cases) {
        const QString text = QString::fromUtf16(pattern);
        SCOPED_TRACE(text.toStdString());
        // Compares the texts with their order and grouping, so a reader that became too cautious
        // fails here, although it would still skip no matching name.
        EXPECT_EQ(QVPatternPrefilter::forPattern(text).required(), expected);
    }
}

// A result of 1 is a match and 0 is none. A negative one means the search broke off, and it fails
// the test so that it isn't quietly taken for no match.
bool found(re_pattern_buffer *regexp, const QString &subject) {
    const int r = plainOnigurumaSearch(regexp, subject);
    EXPECT_GE(r, 0) << "search stopped";
    return r == 1;
}

TEST(PatternPrefilter, NeverSkipsANameOnigurumaMatches) {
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
        QStringLiteral("SS-"),
        QStringLiteral("..."),
    };
    // And random ones over an alphabet of the patterns' characters.
    const char16_t alphabet[] = u"abcdkKsSxyXY.-#\n 179tT\u00DF\u017F\u212A";
    // The fixed seed gives the same names on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> length(0, 8);
    // std::size counts the closing zero of the literal, so the last usable index is two less than
    // the size. Both ends of the distribution are included.
    std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 2);
    for (int i = 0; i < 3000; ++i) {
        QString name;
        // A length of 0 is possible, so empty names are among the random ones too.
        for (int n = length(random); n > 0; --n) name.append(QChar(alphabet[pick(random)]));
        names.push_back(name);
    }

    for (const char16_t *pattern : patterns) {
        const QString text = QString::fromUtf16(pattern);
        SCOPED_TRACE(text.toStdString());
        // The compiled pattern is taken from an expression, the way rules get theirs, while the
        // prefilter is read separately from the same text.
        auto e = Expr::propertyExprOfTypeWithPropertyAndValue(Expr::matches, P::name, text);
        ASSERT_NE(e->regexp(), nullptr);
        const QVPatternPrefilter prefilter = QVPatternPrefilter::forPattern(text);
        int matches = 0;
        for (const QString &name : names) {
            // Names that don't match are passed over: the prefilter may let them through, which
            // costs a search but loses nothing. Turning away a name that matches would change the
            // classification.
            if (!found(e->regexp(), name)) continue;
            ++matches;
            EXPECT_TRUE(prefilter.mayMatch(name)) << name.toStdString();
        }
        EXPECT_GT(matches, 0); // each pattern is exercised
    }
}

} // namespace
