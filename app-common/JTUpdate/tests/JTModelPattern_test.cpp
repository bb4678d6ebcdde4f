// The machine-model pattern matcher: agreement with the C library on ordinary
// patterns, and bounded work on hostile ones.
#include "JTUpdate/JTMachineModelChecker.h"
#include "JTUpdate/JTModelPattern.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <regex.h>

namespace {

const char *const kModels[] = {"MacBookPro11,1",
                               "iMac14,2",
                               "Macmini6,2",
                               "",
                               "a_b c\td",
                               "z",
                               "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"};

// Ordinary patterns answer as glibc's regexec does (these are safe for it).
TEST(JTModelPattern, AgreesWithTheCLibrary) {
    const char *const patterns[] = {
        "",
        "Book",
        "^iMac",
        "^MacBook",
        "1$",
        "^$",
        ".*",
        "^MacBookPro[0-9]+,[0-9]{1,2}$",
        "Mac(Book|mini)",
        "^(iMac|Macmini)[0-9]+",
        "a||b",
        "(|a)z",
        "()",
        "x^",
        "$x",
        "[]a]",
        "[^]a]",
        "[a-]",
        "[^a-z]",
        "[[:digit:]]{2},",
        "[[:upper:]][[:lower:]]+",
        "[[:space:]]",
        "[[:punct:]]",
        "[[:alnum:]_]{3}",
        "[[.a.]]",
        "\\.",
        "\\,",
        "Pro1?1",
        "o{2}k",
        "o{,3}k",
        "z{3,}",
        "z{64}",
        "^z{63}$",
        "^z{62}$",
        "(z|zz)*$",
        "((z*)*)*y",
        "a{0}M",
        "a)",
        "]",
        "[a-c]{1,3}Pro",
        "(^M|^i)ac",
        "(1$|2$)",
        "\\w+ \\S",
        "\\W",
        "^(.*),(.*)$",
    };
    for (const char *pattern : patterns) {
        regex_t re;
        ASSERT_EQ(regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB), 0) << pattern;
        const std::optional<JTModelPattern> ours =
            JTModelPattern::compile(QString::fromUtf8(pattern));
        ASSERT_TRUE(ours) << pattern;
        for (const char *model : kModels)
            EXPECT_EQ(ours->search(QString::fromUtf8(model)),
                      regexec(&re, model, 0, nullptr, 0) == 0)
                << pattern << " on " << model;
        regfree(&re);
    }
}

// Patterns glibc refuses are refused here too; so are the constructs we do not
// take (back-references, word boundaries, stacked repetition, huge counts).
TEST(JTModelPattern, RefusesBadPatterns) {
    const char *const patterns[] = {
        "(",        "a)(",     "[a",  "*a",     "a|*b",      "(*a)",   "a{",
        "a{1",      "{1}",     "\\",  "a{2,1}", "[[:foo:]]", "[z-a]",  "a{x}",
        "a{1,2,3}", "^*",      "$+",  "a{,}",   "(a)\\1",    "\\bMac", "a**",
        "z*+++",    "a{1}{2}", "a?+", "a{256}", "a{0,999}",
    };
    for (const char *pattern : patterns)
        EXPECT_FALSE(JTModelPattern::compile(QString::fromUtf8(pattern))) << pattern;
}

// Hostile patterns: each is refused or compiles to a bounded program, so a
// search costs at most text length times program size steps.
TEST(JTModelPattern, HostilePatternsStayBounded) {
    struct Case {
        QString pattern;
        bool refused;
        bool matchesZs; // on the all-"z" model above
    };
    const QString deep = QStringLiteral("(").repeated(40) + QStringLiteral("z*") +
                         QStringLiteral(")*").repeated(40) + QStringLiteral("q");
    const Case cases[] = {
        {QStringLiteral("z*++++++++++++q"), true, false},
        {QStringLiteral("(z*)*+++++++++q"), true, false},
        {QStringLiteral(".*+++++++++++q"), true, false},
        {QStringLiteral("(.*){255}q"), false, false},
        {QStringLiteral("(z*|y*){100}q"), false, false},
        {QStringLiteral("(z*|y*){255}q"), true, false},
        {QStringLiteral("((z{0,15}){15}){15}q"), true, false},
        {QStringLiteral("(a{999}){999}"), true, false},
        {QStringLiteral("((((()){255}){255}){255}){255}z"), false, true},
        {QStringLiteral("(((z*)*)*)*"), false, true},
        // Stalls glibc's regcomp in its empty-closure pass.
        {QStringLiteral("(^()()*()*){38}1,"), false, false},
        {deep, false, false},
        {QStringLiteral("(").repeated(100) + QStringLiteral("z") +
             QStringLiteral(")").repeated(100),
         true, false},
        {QStringLiteral("(z|z)").repeated(400) + QStringLiteral("q"), true, false},
        {QStringLiteral("(z?){63}z{63}"), false, true},
        {QStringLiteral("(z?){64}z{64}"), false, false},
    };
    const QString zs = QString::fromUtf8(kModels[6]);
    for (const Case &c : cases) {
        const std::optional<JTModelPattern> compiled = JTModelPattern::compile(c.pattern);
        EXPECT_EQ(!compiled, c.refused) << c.pattern.toStdString();
        if (!compiled) continue;
        EXPECT_LE(compiled->programSize(), JTModelPattern::kMaxProgramSize);
        EXPECT_EQ(compiled->search(zs), c.matchesZs) << c.pattern.toStdString();
    }
}

// The pattern the feed fuzzer found: refused with the usual log line, and a
// later good pattern still decides.
TEST(JTMachineModelChecker, StackedRepetitionIsRefused) {
    LogRecorder log;
    EXPECT_FALSE(JTMachineModelChecker::isMachineInModelsDefaultingTo(
        QStringLiteral("MacBookPro11,1"),
        {QStringLiteral("z*++++++++++++q"), QStringLiteral("!Mac"), QStringLiteral("Book")}, true));
    EXPECT_EQ(log.recorded(), QStringList{"Bad reg. expr. for model: z*++++++++++++q!"});
}

} // namespace
