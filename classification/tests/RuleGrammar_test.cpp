// The grammar: statements and their line ends, order blocks, how expressions
// group, recovery from syntax errors and the end of the input.
#include "RuleFixture.h"

namespace {

// Each test checks the whole recorded log, so an extra message fails a test just as a missing one
// does. The built-in rules stay empty unless a test sets them.
class RuleGrammar : public RuleFixture {
  protected:
    // The description of the first matcher's expression of class "c".
    QString firstExpression(const QVClassificationEngine &engine) {
        // A missing class, a class without matchers and a first matcher of another type all give a
        // null string, so the caller's comparison fails instead of crashing.
        const QVClassificationClass *cls = engine.classWithName("c");
        if (!cls || cls->matchers().empty()) return QString();
        const auto *matcher =
            dynamic_cast<const QVClassificationExpressionMatcher *>(cls->matchers()[0].get());
        return matcher ? matcher->expression()->description() : QString();
    }
};

// Two outcomes are told apart. After a syntax error inside the text the load goes on and still
// gives an engine; when the input ends before a class statement is complete, there is none. After
// a property the closing brace needs a line of its own, and it needs a line end after it.
TEST_F(RuleGrammar, StatementsAndTheirLineEnds) {
    struct Case {
        const char *text;
        bool loads;
        QStringList messages; // chosen-file lines "LINE:TEXT"
        // Compared when the load gives an engine; in rows where loads is false the number is not
        // looked at.
        int classes;
    };
    const Case cases[] = {
        {"class \"c\" {\n}\n", true, {}, 1},
        {"class \"c\" {}\n", true, {}, 1},
        {"class \"c\"\n{\npriority 1\n}\n", true, {}, 1},
        {"class \"c\" {\n\n\npriority 1\n\n}\n", true, {}, 1},
        // Two line ends before the brace: the header is an error and so are
        // the lines of the body, one by one; loading goes on.
        {"class \"c\"\n\n{\n}\nclass \"d\" {\n}\n",
         true,
         {"2:syntax error", "3:syntax error", "4:syntax error"},
         1},
        {"class \"c\" { priority 1\n}\n", true, {}, 1},
        // The brace was skipped with its line: the input ends in the body.
        {"class \"c\" {\npriority 1 }\n", false, {"2:syntax error", "3:syntax error"}, 1},
        {"display class \"c\" {\n}\n", true, {}, 1},
        {"display \"c\" {\n}\n", true, {"1:syntax error", "2:syntax error"}, 0},
        {"class \"c\" {\n}", false, {"2:syntax error"}, 1},            // no line end at the end
        {"class \"c\" {\npriority 1\n", false, {"3:syntax error"}, 1}, // no closing brace
        {"order {\n\"c\"\n}\n", true, {}, 0},
        {"order\n{\n\"c\"\n\"d\"\n}\n", true, {}, 0},
        {"order {\n}\n", true, {"2:syntax error"}, 0},
        {"order {\n\"c\"\n\n\"d\"\n}\n",
         true,
         {"3:syntax error", "4:syntax error", "5:syntax error"},
         0},
        {"x\nclass \"c\" {\n}\n", true, {"1:syntax error"}, 1},
        {"class \"c\" {\nbogus\npriority 7\n}\n", true, {"2:syntax error"}, 1},
        {"priority 3\n", true, {"1:syntax error"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto engine = load(c.text);
        EXPECT_EQ(bool(engine), c.loads);
        QStringList expected;
        // The number runs to the first colon and the rest is the message, later colons included:
        // "2:syntax error" becomes the chosen path followed by ":2:syntax error".
        for (const QString &m : c.messages)
            expected.append(at(m.section(':', 0, 0).toULong(), m.section(':', 1)));
        EXPECT_EQ(log_, expected);
        // EXPECT_EQ does not leave the test on failure, so a null engine has to be kept out here.
        if (engine) {
            EXPECT_EQ(engine->classes().size(), c.classes);
        }
    }
}

TEST_F(RuleGrammar, ASyntaxErrorSkipsOnlyItsLine) {
    auto engine = load("class \"c\" {\n"
                       "priority 4 5\n"
                       "locked\n"
                       "sort on name, -size, bogus\n"
                       "special\n"
                       "}\n");
    ASSERT_TRUE(engine);
    EXPECT_EQ(log_, (QStringList{at(2, "syntax error"), at(4, "syntax error")}));
    const QVClassificationClass *c = engine->classWithName("c");
    // The bad lines had no effect; the good ones did.
    EXPECT_NE(c->priority(), 4u);
    EXPECT_TRUE(c->positionsAreLocked());
    EXPECT_TRUE(c->sortOrder().isEmpty());
    EXPECT_TRUE(c->isSpecialFile());
}

TEST_F(RuleGrammar, PropertyLines) {
    auto engine = load("class \"c\" {\n"
                       "priority 9\n"
                       "locked\n"
                       "special\n"
                       "don't optimise\n"
                       "colour \"#ff0000\"\n"
                       "sort on name, -size, content modification date, -containing folder\n"
                       "pre command \"before\"\n"
                       "post command \"after\"\n"
                       "match all files\n"
                       "}\n");
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log_.isEmpty());
    const QVClassificationClass *c = engine->classWithName("c");
    EXPECT_EQ(c->priority(), 9u);
    EXPECT_TRUE(c->positionsAreLocked());
    EXPECT_TRUE(c->isSpecialFile());
    EXPECT_TRUE(c->dontOptimize());
    // The six colour digits fill the upper three bytes and the lowest byte is 0xFF.
    EXPECT_EQ(c->colorValue(), 0xFF0000FFu);
    // Keys keep the order in which they were written. A leading minus sets the top bit, and the
    // low half is the property number: -size gives 0x80030003, with the same 3 that size has in
    // the expression descriptions below.
    EXPECT_EQ(c->sortOrder(), (QList<uint32_t>{0x10001, 0x80030003, 0x40006, 0x80010012}));
    EXPECT_EQ(c->preCommand(), "before");
    EXPECT_EQ(c->postCommand(), "after");
    ASSERT_EQ(c->matchers().size(), 1u);
    EXPECT_TRUE(dynamic_cast<const QVClassificationAllFilesMatcher *>(c->matchers()[0].get()));
}

TEST_F(RuleGrammar, EveryMatcher) {
    using Kind = QVClassificationSystemFileMatcher::Kind;
    // Some phrases contain others, such as "journal" in "journal information block", so checking
    // the exact kind also shows that the longer phrase is not cut short.
    const std::pair<const char *, Kind> cases[] = {
        {"volume header", Kind::volumeHeader},
        {"alternate volume header", Kind::alternateVolumeHeader},
        {"journal", Kind::journal},
        {"journal information block", Kind::journalInfoBlock},
        {"catalog file", Kind::catalogFile},
        {"attributes file", Kind::attributesFile},
        {"startup file", Kind::startupFile},
        {"extents file", Kind::extentsFile},
        {"allocation file", Kind::allocationFile},
        {"bad block file", Kind::badBlockFile},
    };
    for (const auto &[text, kind] : cases) {
        SCOPED_TRACE(text);
        auto engine = load(QByteArray("class \"c\" {\nmatch ") + text + "\n}\n");
        ASSERT_TRUE(engine);
        EXPECT_TRUE(log_.isEmpty());
        const auto &matchers = engine->classWithName("c")->matchers();
        ASSERT_EQ(matchers.size(), 1u);
        const auto *m = dynamic_cast<const QVClassificationSystemFileMatcher *>(matchers[0].get());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind(), kind);
    }
}

TEST_F(RuleGrammar, ExpressionsGroupAsTheLanguageSays) {
    // "not" binds tightest, then "and", then "or", and equal operators group from the left: 1 or 2
    // or 3 becomes (or (or 1 2) 3). Parentheses leave no trace in the description beyond the
    // grouping, and a test without a right-hand value prints (null) in its place.
    const std::pair<const char *, const char *> cases[] = {
        {"id = 1 or id = 2 and id = 3",
         "(or (= <property 2> 1) (and (= <property 2> 2) (= <property 2> 3)))"},
        {"not id = 1 or id = 2", "(or (not (= <property 2> 1)) (= <property 2> 2))"},
        {"id = 1 and id = 2 or id = 3",
         "(or (and (= <property 2> 1) (= <property 2> 2)) (= <property 2> 3))"},
        {"id = 1 or id = 2 or id = 3",
         "(or (or (= <property 2> 1) (= <property 2> 2)) (= <property 2> 3))"},
        {"! (id = 1 || id = 2) && id != 3",
         "(and (not (or (= <property 2> 1) (= <property 2> 2))) (!= <property 2> 3))"},
        {"not not size > 5", "(not (not (> <property 3> 5)))"},
        {"((owner flags ~= 2))", "(match <property 15> 2)"},
        {"file is within \"/Users\"", "(within <property 18> /Users)"},
        {"file isn't within \"/Users\"", "(!within <property 18> /Users)"},
        {"file is fragmented", "(test <property 21> (null))"},
        {"file isn't fragmented", "(!test <property 21> (null))"},
        {"name = \"/etc/hosts\"", "(= <property 20> /etc/hosts)"},
        {"name ~!= \"/x\"", "(!match <property 20> /x)"},
        {"admin flags >= 1 and group <= 2 and mode < 3", nullptr},
    };
    for (const auto &[text, description] : cases) {
        SCOPED_TRACE(text);
        auto engine = load(QByteArray("class \"c\" {\nmatch files where ") + text + "\n}\n");
        ASSERT_TRUE(engine);
        EXPECT_TRUE(log_.isEmpty()) << log_.join('\n').toStdString();
        // A null description marks a row that has to load without a message but whose grouping is
        // not compared.
        if (description) {
            EXPECT_EQ(firstExpression(*engine), description);
        }
    }
}

TEST_F(RuleGrammar, BadExpressionsAreSyntaxErrors) {
    const char *cases[] = {
        "id = 1 or",      "(id = 1",     "id = 1)", "id 1", "id = ",         "file is",
        "file is within", "name = size", "()",      "not",  "id = 1 id = 2",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        auto engine = load(QByteArray("class \"c\" {\nmatch files where ") + text + "\n}\n");
        ASSERT_TRUE(engine);
        EXPECT_EQ(log_, QStringList{at(2, "syntax error")});
        EXPECT_TRUE(engine->classWithName("c")->matchers().empty());
    }
}

// Running out of stack ends the load without an engine, unlike a syntax error, which costs one
// line.
TEST_F(RuleGrammar, DeepNestingExhaustsTheStack) {
    // 20 000 open parentheses pass the parse stack's 10 000 entries.
    auto engine = load("class \"c\" {\nmatch files where " + QByteArray(20000, '(') + "id = 1" +
                       QByteArray(20000, ')') + "\n}\n");
    EXPECT_FALSE(engine);
    EXPECT_EQ(log_, QStringList{at(2, "memory exhausted")});

    // A few thousand still parse.
    engine = load("class \"c\" {\nmatch files where " + QByteArray(4000, '(') + "id = 1" +
                  QByteArray(4000, ')') + "\n}\n");
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log_.isEmpty());

    // Prefix operators pile up too: none of the 12 000 can be reduced before the comparison after
    // them is read, so they pass the 10 000 entries without any parentheses.
    QByteArray nots;
    for (int i = 0; i < 12000; ++i) nots += "not ";
    engine = load("class \"c\" {\nmatch files where " + nots + "id = 1\n}\n");
    EXPECT_FALSE(engine);
    EXPECT_EQ(log_, QStringList{at(2, "memory exhausted")});
}

TEST_F(RuleGrammar, MessagesNameTheirFileAndLine) {
    setBuiltin("class \"b\" {\n}\n\nx\n");
    ASSERT_TRUE(load("\ny\n"));
    EXPECT_EQ(log_, (QStringList{builtinPath() + ":4:syntax error", at(2, "syntax error")}));
}

} // namespace
