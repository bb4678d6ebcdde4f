// Expressions as the rules make them: dates, four-character codes, names,
// patterns, and their descriptions.
#include "RuleFixture.h"

#include <QTimeZone>

#include <utility>

namespace {

using Expr = QVClassificationExpr;
namespace P = QVClassificationProperty;

// The factory may change what it is given: the type can become invalid and a name can become a
// full path. The tests therefore read type, property and value back from the result.
std::unique_ptr<Expr> make(int type, uint32_t property, const QVariant &value) {
    return Expr::propertyExprOfTypeWithPropertyAndValue(type, property, value);
}

TEST(Expression, DatesFromTextAndFromSeconds) {
    const QDateTime expected(QDate(2015, 1, 1), QTime(0, 0), QTimeZone::utc());
    // An invalid QDateTime marks text that must be refused. Offsets are taken off to reach UTC:
    // 01:30 at +0130 is 00:00, and 19:00 on 31 December at -0500 is 00:00 on 1 January. Day 32 of
    // December rolls over to the same date. A date without a time, a word, or the short offset +99
    // gives no date.
    const std::pair<QVariant, QDateTime> cases[] = {
        {QVariant(QStringLiteral("2015-01-01 00:00:00 +0000")), expected},
        {QVariant(qint64(1420070400)), expected},
        {QVariant(QStringLiteral("2015-01-01 01:30:00 +0130")), expected},
        {QVariant(QStringLiteral("2014-12-31 19:00:00 -0500")), expected},
        {QVariant(QStringLiteral("2015-01-01 00:00:00 GMT")), expected},
        {QVariant(QStringLiteral("2014-12-32 00:00:00 +0000")), expected}, // lenient
        {QVariant(QStringLiteral("2015-01-01")), QDateTime()},
        {QVariant(QStringLiteral("yesterday")), QDateTime()},
        {QVariant(QStringLiteral("2015-01-01 00:00:00 +99")), QDateTime()},
    };
    for (const auto &[value, date] : cases) {
        SCOPED_TRACE(value.toString().toStdString());
        // All five date properties must convert in the same way.
        for (uint32_t property : {P::contentModificationDate, P::attributeModificationDate,
                                  P::accessDate, P::creationDate, P::backupDate}) {
            auto e = make(Expr::less, property, value);
            // Unreadable dates leave the operator as it was and just make the value null. Bad
            // patterns and bad four-character codes are treated differently: they turn the type
            // into invalid.
            EXPECT_EQ(e->type(), Expr::less);
            if (date.isValid()) {
                EXPECT_EQ(e->value().toDateTime(), date);
            } else {
                EXPECT_TRUE(e->value().isNull());
            }
        }
    }
    // Zero seconds is a real date, the start of 1970, and must not be taken for a missing value.
    EXPECT_EQ(make(Expr::equal, P::accessDate, QVariant(qint64(0)))->description(),
              "(= <property 8> 1970-01-01 00:00:00 +0000)");
}

TEST(Expression, FourCharacterCodesAndNames) {
    struct Case {
        uint32_t property;
        QVariant value;
        int type;
        QVariant made;
    };
    // The first character goes into the highest byte: "hook" is 68 6f 6f 6b, and the space in "PDF
    // " counts as 20. U+263A keeps just its low byte, 3a. Text of any other length than four, and
    // an empty name, make the expression invalid while the value stays as given. A number such as
    // 7 is taken as it is, with no check on length.
    const Case cases[] = {
        {P::creator, QStringLiteral("hook"), Expr::equal, qint64(0x686f6f6b)},
        {P::type, QStringLiteral("PDF "), Expr::equal, qint64(0x50444620)},
        {P::type, QString(QChar(0x263a)) + "bcd", Expr::equal, qint64(0x3a626364)}, // low 8 bits
        {P::creator, QStringLiteral("abc"), Expr::invalid, QStringLiteral("abc")},
        {P::creator, QStringLiteral("abcde"), Expr::invalid, QStringLiteral("abcde")},
        {P::type, QStringLiteral(""), Expr::invalid, QStringLiteral("")},
        {P::creator, qint64(7), Expr::equal, qint64(7)},
        {P::name, QStringLiteral(""), Expr::invalid, QStringLiteral("")},
        {P::name, QStringLiteral("x"), Expr::equal, QStringLiteral("x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        auto e = make(Expr::equal, c.property, c.value);
        EXPECT_EQ(e->type(), c.type);
        // For invalid rows this compares the original text, which the expression keeps so that its
        // description can show it.
        EXPECT_EQ(e->value(), c.made);
    }
    // A name beginning with "/" is a full path, whatever the operator.
    for (int type : {Expr::equal, Expr::notEqual, Expr::less, Expr::matches, Expr::notMatches}) {
        // Just the property is rewritten; the operator must survive, also for the two pattern
        // operators.
        auto e = make(type, P::name, QStringLiteral("/Users/x"));
        EXPECT_EQ(e->property(), P::fullPath);
        EXPECT_EQ(e->type(), type);
    }
}

TEST(Expression, PatternsAreCompiledOrTheExpressionIsInvalid) {
    // Has to exist before the expressions are made, because bad patterns are logged while the
    // expression is being built.
    LogRecorder recorder;
    auto good = make(Expr::matches, P::name, QStringLiteral("(?i)\\.jpe?g$"));
    EXPECT_EQ(good->type(), Expr::matches);
    EXPECT_NE(good->regexp(), nullptr);
    auto onPath = make(Expr::notMatches, P::containingFolder, QStringLiteral("^/System"));
    EXPECT_NE(onPath->regexp(), nullptr);
    // Bit tests on numbers need no pattern.
    auto bits = make(Expr::matches, P::mode, qint64(0x800));
    EXPECT_EQ(bits->type(), Expr::matches);
    EXPECT_EQ(bits->regexp(), nullptr);
    // Checked before the bad pattern is tried, so the single message expected further down can't
    // have come from one of the good ones.
    EXPECT_TRUE(recorder.recorded().isEmpty());

    auto bad = make(Expr::matches, P::name, QStringLiteral("("));
    EXPECT_EQ(bad->type(), Expr::invalid);
    EXPECT_EQ(bad->regexp(), nullptr);
    // ASSERT, since the next line reads the first message and there must be one.
    ASSERT_EQ(recorder.recorded().size(), 1);
    // Just the start is compared; what follows the dash is the error's own wording, which the test
    // leaves open.
    EXPECT_TRUE(recorder.recorded()[0].startsWith("Bad regexp \"(\"; error -"))
        << recorder.recorded()[0].toStdString();
    // The lone parenthesis before the closing one is the pattern itself, kept as the value.
    EXPECT_EQ(bad->description(), "(<bad expression> <property 1> ()");
}

TEST(Expression, DescriptionsOfEveryType) {
    // Each operator named by its meaning, not by its place in a table.
    const std::pair<int, const char *> words[] = {{Expr::equal, "="},
                                                  {Expr::notEqual, "!="},
                                                  {Expr::greater, ">"},
                                                  {Expr::less, "<"},
                                                  {Expr::greaterOrEqual, ">="},
                                                  {Expr::lessOrEqual, "<="},
                                                  {Expr::matches, "match"},
                                                  {Expr::notMatches, "!match"},
                                                  {Expr::within, "within"},
                                                  {Expr::notWithin, "!within"},
                                                  {Expr::fragmented, "test"},
                                                  {Expr::notFragmented, "!test"},
                                                  {Expr::invalid, "<bad expression>"}};
    // The number 42 suits all the operators here, even the pattern ones, because a numeric value
    // is never compiled as a pattern. Expr::invalid can also be asked for directly and still
    // prints its property and value.
    for (const auto &[type, word] : words) {
        auto e = make(type, P::size, qint64(42));
        EXPECT_EQ(e->description(), QStringLiteral("(%1 <property 3> 42)").arg(word));
    }
    auto a = make(Expr::equal, P::id, qint64(1));
    auto b = make(Expr::equal, P::name, QStringLiteral("b"));
    // Both arguments are moved in, so a and b are empty afterwards and the new expression owns
    // them. The same happens to both when it is wrapped in the negation below.
    auto both = Expr::binaryExprOfTypeWithArg1AndArg2(Expr::andExpr, std::move(a), std::move(b));
    EXPECT_EQ(both->description(), "(and (= <property 2> 1) (= <property 1> b))");
    auto either =
        Expr::binaryExprOfTypeWithArg1AndArg2(Expr::orExpr, Expr::unaryNotWithArg(std::move(both)),
                                              make(Expr::fragmented, P::fragmented, QVariant()));
    // The inner text is the one checked above, now nested unchanged. An absent value is written as
    // (null).
    EXPECT_EQ(either->description(), "(or (not (and (= <property 2> 1) (= <property 1> b))) "
                                     "(test <property 21> (null)))");
    // Type numbers that stand for no operator give the bare number, without property or value.
    // That differs from Expr::invalid, which is a known type and prints as <bad expression>.
    for (int type : {3, 15, 29, -1})
        EXPECT_EQ(make(type, P::id, qint64(1))->description(),
                  QStringLiteral("<invalid %1>").arg(type));
}

// Gives these tests a suite name of their own while keeping the loader and the recorded log of
// RuleFixture.
class ExpressionRules : public RuleFixture {};

TEST_F(ExpressionRules, ABadPatternInARuleIsLoggedAndInvalid) {
    auto engine = load("class \"c\" {\nmatch files where name ~= \"(\"\n}\n");
    ASSERT_TRUE(engine); // loading goes on; compiling the set will fail
    // One message for one bad pattern, and ASSERT because the next line indexes the list.
    ASSERT_EQ(log_.size(), 1);
    EXPECT_TRUE(log_[0].startsWith("Bad regexp \"(\"; error ")) << log_[0].toStdString();
    // Matchers are held through a base pointer, so the cast gets back to the kind that carries an
    // expression. The class has a single condition, hence index 0.
    const auto *m = dynamic_cast<const QVClassificationExpressionMatcher *>(
        engine->classWithName("c")->matchers()[0].get());
    EXPECT_EQ(m->expression()->type(), Expr::invalid);
}

} // namespace
