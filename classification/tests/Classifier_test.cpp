// Compiled classifiers on catalog objects of a builder volume: every value
// type and operator, path rewrites, folder tests, system files, and random
// expressions against their direct evaluation.
#include "ClassifierFixture.h"

#include "JTApp/testing/JTTestSupport.h"

#include <QRegularExpression>

#include <functional>
#include <random>
#include <set>

namespace {

using namespace classifier_test;
using Expr = QVClassificationExpr;
namespace P = QVClassificationProperty;

// The operator and the kind of value are not checked here against the property. A pair that makes
// no sense, such as a size equal to "big", still builds an expression that can describe itself,
// and is refused only when it is compiled.
std::unique_ptr<Expr> make(int type, uint32_t property, const QVariant &value) {
    return Expr::propertyExprOfTypeWithPropertyAndValue(type, property, value);
}
// Text stands for names, patterns, folder paths, four-character codes and dates alike. The
// property it is paired with decides how the compiler reads it.
QVariant s(const char *text) {
    return QVariant(QString::fromUtf8(text));
}
// The 64-bit parameter lets the tests pass operands that a 32-bit number cannot hold, such as 1 <<
// 62, and dates before 1970 as negative seconds.
QVariant n(qint64 value) {
    return QVariant(value);
}

// The tests share one volume, built once for the suite, so a test must leave it unchanged. State
// that a test does alter, such as a folder tree, is made new inside that test.
class ClassifierTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { volume_ = new BuilderVolume; }
    static void TearDownTestSuite() {
        delete volume_;
        // Clearing the pointer leaves nothing dangling between the end of this suite and a later
        // set-up.
        volume_ = nullptr;
    }

    // Whether EXPR, compiled alone, takes the file at PATH; nullopt when it
    // does not compile.
    static std::optional<bool> takes(std::unique_ptr<Expr> expr, const std::string &path,
                                     std::shared_ptr<JTFolderTree> tree = nullptr) {
        // The class must live until the result is compared, because a classifier answers with a
        // pointer to the class and not with a copy.
        auto cls = classOf(QStringLiteral("C"), std::move(expr));
        auto classifier = compile(*volume_, {cls.get()}, std::move(tree));
        // A failed compile is kept apart from "not taken": a caller that expects false would
        // otherwise pass on an expression that never ran.
        if (!classifier) return std::nullopt;
        QVCatalogObjectRef object = volume_->object(path);
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // one. The failure is recorded here, and the next line leaves by hand.
        EXPECT_TRUE(object) << path;
        if (!object) return std::nullopt;
        // With a single class the answer is that class or null, so comparing the pointers gives
        // the truth value of the expression.
        return classifier->classify(*object) == cls.get();
    }

    // Static, because GoogleTest makes a new fixture object for each test while the volume has to
    // outlast them all.
    static BuilderVolume *volume_;
};
BuilderVolume *ClassifierTest::volume_ = nullptr;

// One row of the predicate table: the operator, the property and its operand, then the file to try
// and whether the file should be taken.
struct Case {
    int type;
    uint32_t property;
    QVariant value;
    const char *path;
    bool expected;
};

TEST_F(ClassifierTest, PredicateTableOnBuilderFiles) {
    // Some rows work as pairs that pin a value. The backup date of /setuid is not at or below
    // 1420415999, and not different from 2015-01-05 00:00:00, which is 1420416000, so it is
    // exactly that second. For numbers, "matches" is a bit test: 0x2710 & 0x10 is 0x10, so it
    // holds, while 0x2710 & 0x1 is 0, so "not matches" holds. /rsrc-only has an empty data fork,
    // and its size is the 5000 bytes of its resource fork.
    const Case cases[] = {
        // names and patterns
        {Expr::equal, P::name, s("a.txt"), "/Docs/a.txt", true},
        {Expr::equal, P::name, s("a.txt"), "/top.txt", false},
        {Expr::notEqual, P::name, s("a.txt"), "/top.txt", true},
        {Expr::greater, P::name, s("b"), "/top.txt", true},
        {Expr::less, P::name, s("b"), "/Docs/a.txt", true},
        {Expr::greaterOrEqual, P::name, s("a.txt"), "/Docs/a.txt", true},
        {Expr::lessOrEqual, P::name, s("a.tx"), "/Docs/a.txt", false},
        {Expr::equal, P::name, s("A.TXT"), "/Docs/a.txt", false}, // case-sensitive
        {Expr::matches, P::name, s("\\.txt$"), "/Docs/a.txt", true},
        {Expr::matches, P::name, s("\\.txt$"), "/setuid", false},
        {Expr::notMatches, P::name, s("\\.txt$"), "/setuid", true},
        {Expr::notMatches, P::name, s("\\.txt$"), "/Docs/a.txt", false},
        {Expr::matches, P::containingFolder, s("^/Docs/Inner$"), "/Docs/Inner/deep.bin", true},
        {Expr::matches, P::containingFolder, s("^/$"), "/top.txt", true},
        {Expr::less, P::containingFolder, s("/E"), "/Docs/a.txt", true},
        // A name pattern that begins with "/" is tried on the full path.
        {Expr::matches, P::name, s("/Docs/.*\\.bin$"), "/Docs/Inner/deep.bin", true},
        {Expr::matches, P::name, s("/Docs/.*\\.bin$"), "/top.txt", false},
        {Expr::greater, P::name, s("/Docs"), "/Docs/a.txt", true}, // full path as a string
        // four-character codes, owner, group, mode and flags
        {Expr::equal, P::creator, s("ttxt"), "/setuid", true},
        {Expr::equal, P::type, s("TEXT"), "/setuid", true},
        {Expr::notEqual, P::type, s("TEXT"), "/Docs/a.txt", true},
        {Expr::equal, P::owner, n(501), "/setuid", true},
        {Expr::greater, P::owner, n(501), "/setuid", false},
        {Expr::equal, P::group, n(20), "/setuid", true},
        {Expr::matches, P::mode, n(0x800), "/setuid", true},
        {Expr::matches, P::mode, n(0x800), "/Docs/a.txt", false},
        {Expr::notMatches, P::mode, n(0x800), "/Docs/a.txt", true},
        {Expr::equal, P::mode, n(0104755), "/setuid", true},
        {Expr::matches, P::adminFlags, n(0x02), "/setuid", true},
        {Expr::equal, P::ownerFlags, n(0x20), "/setuid", true},
        {Expr::lessOrEqual, P::ownerFlags, n(0x1F), "/setuid", false},
        // sizes
        {Expr::equal, P::size, n(5000), "/rsrc-only", true},
        {Expr::equal, P::dataForkSize, n(0), "/rsrc-only", true},
        {Expr::equal, P::resourceForkSize, n(5000), "/rsrc-only", true},
        {Expr::equal, P::size, n(5), "/Docs/a.txt", true},
        {Expr::greater, P::size, n(4000), "/Other/b.txt", true},
        {Expr::greaterOrEqual, P::size, n(10001), "/Other/b.txt", false},
        {Expr::matches, P::size, n(0x10), "/Other/b.txt", true}, // 10000 = 0x2710
        {Expr::notMatches, P::size, n(0x1), "/Other/b.txt", true},
        // the five dates
        {Expr::equal, P::creationDate, s("2015-01-01 00:00:00 +0000"), "/setuid", true},
        {Expr::greater, P::contentModificationDate, s("2015-01-01 12:00:00 +0000"), "/setuid",
         true},
        {Expr::less, P::attributeModificationDate, s("2015-01-03 00:00:01 +0000"), "/setuid", true},
        {Expr::greaterOrEqual, P::accessDate, n(1420329600), "/setuid", true},
        {Expr::lessOrEqual, P::backupDate, n(1420415999), "/setuid", false},
        {Expr::notEqual, P::backupDate, s("2015-01-05 00:00:00 +0000"), "/setuid", false},
        // fragmented
        {Expr::fragmented, P::fragmented, QVariant(), "/Docs/Inner/deep.bin", true},
        {Expr::fragmented, P::fragmented, QVariant(), "/Docs/a.txt", false},
        {Expr::notFragmented, P::fragmented, QVariant(), "/Docs/a.txt", true},
    };
    for (const Case &c : cases) {
        auto expr = make(c.type, c.property, c.value);
        // The description has to be read before the next line moves the expression away.
        SCOPED_TRACE(expr->description().toStdString() + " on " + c.path);
        // Comparing optionals makes a row that does not compile fail even where false is expected,
        // since nullopt equals neither true nor false.
        EXPECT_EQ(takes(std::move(expr), c.path), std::optional<bool>(c.expected));
    }
    // Ids, with the CNIDs the builder gave.
    const qint64 top = volume_->cnids.at("/top.txt");
    EXPECT_EQ(takes(make(Expr::equal, P::id, n(top)), "/top.txt"), true);
    EXPECT_EQ(takes(make(Expr::greater, P::id, n(top)), "/top.txt"), false);
    // On HFS+ the root folder has the fixed id 2, so a file at the top of the volume has 2 as its
    // parent.
    EXPECT_EQ(takes(make(Expr::equal, P::parentFolderID, n(2)), "/top.txt"), true);
}

// Every operator of every number and date property, at the file's own value
// and either side of it (past 32 bits for a 32-bit value), and at 0: compiled alone (each value read when a test
// asks) and among enough number tests that a run reads them all at once. On
// catalog files, and on an object of another kind with values of its own, no
// dates and no name, and one with an empty name.
TEST_F(ClassifierTest, ComparisonTableAtBoundaries) {
    // A catalog object with no catalog behind it. Its numbers sit at the edges of their types, to
    // catch a value that is narrowed or sign-extended on its way into a comparison. The date
    // methods are not overridden, so the base class answers for them.
    class Plain : public QVCatalogObject {
      public:
        explicit Plain(QString name) : QVCatalogObject(nullptr), name_(std::move(name)) {}
        // Above 2147483647, so reading it as a signed 32-bit number would turn it negative and
        // reverse the order tests.
        uint32_t cnid() const override { return 4000000000u; }
        uint32_t cnidParent() const override { return 77; }
        QString name() override { return name_; }
        uint32_t type() const override { return 0x54455854; }
        // The largest 32-bit value. The operand one above it, 4294967296, would become 0 if it
        // were cut to 32 bits.
        uint32_t creator() const override { return 0xFFFFFFFFu; }
        uint32_t owner() const override { return 0; }
        uint32_t group() const override { return 80; }
        uint16_t fileMode() const override { return 0104755; }
        uint8_t adminFlags() const override { return 0xFF; }
        uint8_t ownerFlags() const override { return 1; }
        uint64_t dataForkSize() const override { return 0; }
        // Forty bits up, with the low 32 bits all zero: a truncated read would give 0. As the data
        // fork is empty, the size property takes this value too.
        uint64_t resourceForkSize() const override { return uint64_t(1) << 40; }

      private:
        QString name_;
    };
    // A default QString is null, while one made from "" is empty but not null. The name checks
    // below depend on that difference.
    Plain noName{QString()}, emptyName{QStringLiteral("")};
    // These are plain pointers. The two local objects outlive the list, and the catalog objects
    // added below are kept alive by the references in the next vector.
    std::vector<std::pair<std::string, QVCatalogObject *>> objects = {{"no name", &noName},
                                                                      {"empty name", &emptyName}};
    std::vector<QVCatalogObjectRef> kept;
    for (const char *path : {"/setuid", "/rsrc-only", "/Docs/a.txt", "/Docs/Inner/deep.bin"}) {
        kept.push_back(volume_->object(path));
        ASSERT_TRUE(kept.back()) << path;
        // The raw pointer stays good when the vector of references grows, since growing moves the
        // references and not the objects they point to.
        objects.emplace_back(path, kept.back().get());
    }

    // Tests that make a program read all numbers at once; never true.
    std::vector<std::unique_ptr<QVClassificationClass>> pads;
    // The operand is 2^62, far above the largest number used here, 2^40, so "greater" cannot hold
    // for a padding class.
    for (uint32_t property : {P::size, P::owner, P::group, P::mode, P::creator})
        pads.push_back(
            classOf(QStringLiteral("pad"), make(Expr::greater, property, n(qint64(1) << 62))));
    // Takes ownership of EXPR, which callers hand over with release(). The class goes first in the
    // list, so a padding class cannot take the object ahead of it.
    auto takesObject = [&](Expr *expr, QVCatalogObject &object, bool padded) {
        auto cls = std::make_unique<QVClassificationClass>(QStringLiteral("C"), false);
        cls->addMatcher(
            std::make_unique<QVClassificationExpressionMatcher>(std::unique_ptr<Expr>(expr)));
        std::vector<QVClassificationClass *> classes = {cls.get()};
        // The padding changes how the program reads its values but must not change its answer, so
        // both forms are held to the same expected result.
        if (padded)
            for (auto &pad : pads) classes.push_back(pad.get());
        auto classifier = compile(*volume_, classes);
        EXPECT_TRUE(classifier);
        return classifier && classifier->classify(object) == cls.get();
    };
    // Counts the comparisons really made, so that loops which quietly run over nothing fail the
    // check at the end.
    int checked = 0;
    // The test alone, then among the padding classes: the same answer.
    auto expectTaken = [&](int type, uint32_t property, const QVariant &operand,
                           QVCatalogObject &object, bool expected) {
        for (const bool padded : {false, true}) {
            // A new expression is needed for each pass, because compiling hands the previous one
            // over to its class.
            auto expr = make(type, property, operand);
            SCOPED_TRACE(expr->description().toStdString() + (padded ? " among others" : " alone"));
            EXPECT_EQ(takesObject(expr.release(), object, padded), expected);
            ++checked;
        }
    };
    // The reference answer, worked out in plain 64-bit signed arithmetic. The last two cases are
    // bit tests: with an operand of 0, "matches" is false and "not matches" is true for any value.
    // For value 5 and operand 4, 5 & 4 is 4, so "matches" holds.
    auto holdsDirectly = [](int type, int64_t value, int64_t operand) {
        switch (type) {
        case Expr::equal:
            return value == operand;
        case Expr::notEqual:
            return value != operand;
        case Expr::greater:
            return value > operand;
        case Expr::less:
            return value < operand;
        case Expr::greaterOrEqual:
            return value >= operand;
        case Expr::lessOrEqual:
            return value <= operand;
        case Expr::matches:
            return (value & operand) != 0;
        default:
            return (value & operand) == 0;
        }
    };
    // Dates get just these six operators, because a bit test on a date does not compile.
    const int ordered[] = {Expr::equal, Expr::notEqual,       Expr::greater,
                           Expr::less,  Expr::greaterOrEqual, Expr::lessOrEqual};
    for (const auto &[label, object] : objects) {
        SCOPED_TRACE(label);
        // Both forks are read first because the size row below is derived from them: the data
        // fork, or the resource fork when the data fork is empty. /rsrc-only with 0 and 5000 gives
        // 5000.
        const uint64_t data = object->dataForkSize(), resource = object->resourceForkSize();
        const std::pair<uint32_t, int64_t> numbers[] = {
            {P::id, object->cnid()},
            {P::parentFolderID, object->cnidParent()},
            {P::size, int64_t(data ? data : resource)},
            {P::dataForkSize, int64_t(data)},
            {P::resourceForkSize, int64_t(resource)},
            {P::type, object->type()},
            {P::creator, object->creator()},
            {P::owner, object->owner()},
            {P::group, object->group()},
            {P::mode, object->fileMode()},
            {P::adminFlags, object->adminFlags()},
            {P::ownerFlags, object->ownerFlags()},
        };
        for (const auto &[property, value] : numbers) {
            // One below, equal and one above are where a wrong strictness shows: for value 20,
            // "greater" must be true against 19 and false against 20 and 21. The operand 0 adds
            // the empty mask for the bit tests.
            for (const int64_t operand : {int64_t(0), value - 1, value, value + 1}) {
                // For a value of 0, such as the owner of the plain object, one below would be -1.
                // It is left out, so these numbers are tested with non-negative operands alone.
                if (operand < 0) continue;
                for (const int type :
                     {Expr::equal, Expr::notEqual, Expr::greater, Expr::less, Expr::greaterOrEqual,
                      Expr::lessOrEqual, Expr::matches, Expr::notMatches})
                    expectTaken(type, property, n(operand), *object,
                                holdsDirectly(type, value, operand));
            }
        }
        // Dates, in seconds since 1970; a missing date is false for every
        // operator.
        const std::pair<uint32_t, QDateTime> dates[] = {
            {P::contentModificationDate, object->contentModificationDate()},
            {P::attributeModificationDate, object->attributeModificationDate()},
            {P::accessDate, object->accessDate()},
            {P::creationDate, object->creationDate()},
            {P::backupDate, object->backupDate()},
        };
        for (const auto &[property, date] : dates) {
            // A missing date has no value to build operands around, so a fixed second, 2015-01-01
            // in UTC, stands in. The expected answer does not depend on it, as validity is tested
            // first.
            const int64_t value = date.isValid() ? date.toSecsSinceEpoch() : 1420070400;
            for (const int64_t operand : {value - 1, value, value + 1})
                for (const int type : ordered)
                    expectTaken(type, property, n(operand), *object,
                                date.isValid() && holdsDirectly(type, value, operand));
        }
        // The name: missing, empty or present; equal to itself, to another
        // text, and searched.
        const QString name = object->name();
        // A missing name makes all four operators false, the negative ones included. An empty name
        // is a real text: it differs from "a.txt" and is found by "^$".
        for (const int type : {Expr::equal, Expr::notEqual, Expr::matches, Expr::notMatches})
            for (const char *text : {"a.txt", "^$", "t"}) {
                const QString operand = QString::fromUtf8(text);
                bool expected = false;
                if (!name.isNull()) {
                    // Comparing two truths flips the result for the negative operator. For "not
                    // equal" the right side is false, so the expectation is true exactly when the
                    // texts differ.
                    if (type == Expr::equal || type == Expr::notEqual)
                        expected = (name == operand) == (type == Expr::equal);
                    else
                        expected =
                            name.contains(QRegularExpression(operand)) == (type == Expr::matches);
                }
                // The same text serves as a literal and as a pattern: "t" equals none of the names
                // but is found inside "a.txt".
                expectTaken(type, P::name, s(text), *object, expected);
            }
    }
    // An object gives at most 972 checks: 12 numbers by 4 operands by 8 operators, 5 dates by 3 by
    // 6, and 4 by 3 for the name, each done twice. Six objects stay far above this floor even with
    // the negative operands skipped.
    EXPECT_GT(checked, 1000);
}

// An operand of the wrong kind has to stop the compile and not turn into a test that is quietly
// false. A user name is not looked up for a numeric owner, and a code must have exactly four
// characters.
TEST_F(ClassifierTest, ComparisonsThatCannotBeCompiled) {
    // The recorder has to exist before the compiles whose messages are checked at the end.
    LogRecorder log;
    std::unique_ptr<Expr> failing[] = {
        make(Expr::matches, P::creationDate, s("2015-01-01 00:00:00 +0000")), // date with ~=
        make(Expr::equal, P::fragmented, n(1)),                               // boolean
        make(Expr::equal, P::size, s("big")),                                 // wrong kind
        make(Expr::equal, P::owner, s("root")),
        make(Expr::equal, P::name, n(5)),
        make(Expr::less, P::creationDate, s("yesterday")),
        make(Expr::matches, P::name, s("(")),    // bad pattern
        make(Expr::equal, P::creator, s("abc")), // codes of 3 and 5 characters
        make(Expr::equal, P::type, s("abcde")),
        make(Expr::fragmented, P::size, n(1)),
    };
    for (auto &expr : failing) {
        SCOPED_TRACE(expr->description().toStdString());
        // Expecting nullopt and not false shows that no program was made, as opposed to one that
        // turned the file down.
        EXPECT_EQ(takes(std::move(expr), "/Docs/a.txt"), std::nullopt);
    }
    // The helper names its class "C", which is why the message is looked for under that name.
    EXPECT_TRUE(log.contains(QStringLiteral("Class \"C\": cannot compile")));
}

// One length that must work and one that must be refused fix the limit between 500 and 3000 levels
// without tying the test to its exact number.
TEST_F(ClassifierTest, DeepExpressionsFailWithoutExhaustingTheStack) {
    // Builds a tree that leans to the left: each round makes the whole expression so far the first
    // argument of a new node, so LENGTH is also the depth.
    auto chain = [](int length) {
        auto expr = make(Expr::equal, P::name, s("a.txt"));
        // The operators alternate, starting with "and" at i = 1. For /Docs/a.txt both kinds of
        // leaf are true, so the chain is true at any length and the expected answer needs no
        // further working out.
        for (int i = 1; i < length; ++i)
            expr = Expr::binaryExprOfTypeWithArg1AndArg2(i % 2 ? Expr::andExpr : Expr::orExpr,
                                                         std::move(expr),
                                                         make(Expr::notEqual, P::name, s("x")));
        return expr;
    };
    EXPECT_EQ(takes(chain(500), "/Docs/a.txt"), true);
    // Made after the chain that compiles, so the message found below can come only from the longer
    // one.
    LogRecorder log;
    EXPECT_EQ(takes(chain(3000), "/Docs/a.txt"), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("Class \"C\": expression nested too deeply")));
}

// A path operand is looked up in the catalog of the volume at compile time, so the program is tied
// to that volume. This holds for a path that is not found as well, since the same path could exist
// on another volume.
TEST_F(ClassifierTest, PathRewritesMarkTheClassifierSpecificToTheVolume) {
    // As the table row above, but with the operand as text, since these operands are all paths.
    struct PathCase {
        int type;
        uint32_t property;
        const char *value;
        const char *path;
        bool expected;
    };
    // A path that leads nowhere gives a constant answer: "equal" and "within" are false for any
    // file, "not equal" and "not within" are true. A file used where a folder is needed counts the
    // same way, so nothing is within /Docs/a.txt, not even that file.
    const PathCase cases[] = {
        {Expr::equal, P::name, "/missing/path", "/Docs/a.txt", false},
        {Expr::equal, P::name, "/missing/path", "/top.txt", false},
        {Expr::notEqual, P::name, "/missing/path", "/Docs/a.txt", true},
        {Expr::notEqual, P::name, "/missing/path", "/top.txt", true},
        {Expr::equal, P::name, "/Docs/a.txt", "/Docs/a.txt", true},
        {Expr::equal, P::name, "/Docs/a.txt", "/top.txt", false},
        {Expr::notEqual, P::name, "/Docs/a.txt", "/top.txt", true},
        {Expr::equal, P::containingFolder, "/Docs", "/Docs/a.txt", true},
        {Expr::equal, P::containingFolder, "/Docs", "/Docs/Inner/deep.bin", false},
        {Expr::notEqual, P::containingFolder, "/Docs", "/Docs/Inner/deep.bin", true},
        {Expr::equal, P::containingFolder, "/Docs/a.txt", "/Docs/a.txt", false}, // not a folder
        {Expr::notEqual, P::containingFolder, "/missing", "/Docs/a.txt", true},
        {Expr::within, P::containingFolder, "/missing", "/Docs/a.txt", false},
        {Expr::notWithin, P::containingFolder, "/missing", "/Docs/a.txt", true},
        {Expr::within, P::containingFolder, "/Docs/a.txt", "/Docs/a.txt", false},
    };
    for (const PathCase &c : cases) {
        auto cls = classOf(QStringLiteral("C"), make(c.type, c.property, s(c.value)));
        SCOPED_TRACE(cls->matchers().size() ? std::string(c.value) + " on " + c.path : "");
        auto classifier = compile(*volume_, {cls.get()});
        ASSERT_TRUE(classifier);
        // Checked for all rows, so a row whose test became a constant must still carry the mark.
        EXPECT_TRUE(classifier->isVolumeSpecific());
        // The sequence number says which volume the program belongs to, so it has to be that of
        // the holder it was compiled for.
        EXPECT_EQ(classifier->volumeSequence(), QVVolumeSequenceOfHolder(volume_->holder.get()));
        EXPECT_EQ(classifier->classify(*volume_->object(c.path)) == cls.get(), c.expected);
    }
    // Plain comparisons leave the classifier for any volume.
    auto plain = classOf(QStringLiteral("C"), make(Expr::equal, P::name, s("a.txt")));
    // The operand has no leading "/", so nothing is looked up in the catalog and the program holds
    // for other volumes too.
    EXPECT_FALSE(compile(*volume_, {plain.get()})->isVolumeSpecific());
}

// Folder-path patterns keep their last answer per thread: files of other
// folders in turn, two patterns in one classifier, and classifiers made one
// after another (a new pattern may sit where an old one was) all get their
// own answers.
TEST_F(ClassifierTest, FolderPatternAnswersFollowTheFolderAndThePattern) {
    // "Inner$" fits /Docs/Inner but not /Docs/Inner/Leaf, while the anchored "^/Docs$" below fits
    // /Docs alone. No folder satisfies both, so the order of the two classes does not affect the
    // result.
    auto inner =
        classOf(QStringLiteral("Inner"), make(Expr::matches, P::containingFolder, s("Inner$")));
    auto docs =
        classOf(QStringLiteral("Docs"), make(Expr::matches, P::containingFolder, s("^/Docs$")));
    auto both = compile(*volume_, {inner.get(), docs.get()});
    ASSERT_TRUE(both);
    // The order matters. /Docs comes back after /Docs/Inner and the reverse, and folders that fit
    // neither pattern lie in between, so an answer kept from the previous folder would show up as
    // the wrong class.
    const std::pair<const char *, QVClassificationClass *> files[] = {
        {"/Docs/a.txt", docs.get()},           {"/Docs/Inner/deep.bin", inner.get()},
        {"/Docs/a.txt", docs.get()},           {"/Other/b.txt", nullptr},
        {"/Docs/Inner/deep.bin", inner.get()}, {"/top.txt", nullptr}};
    for (const auto &[path, expected] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(both->classify(*volume_->object(path)), expected);
    }
    // Patterns that fit and patterns that do not take turns, so an answer carried over from the
    // classifier before would be wrong at each of the first four steps.
    for (const char *pattern : {"^/Docs$", "^/Other$", "^/Docs$", "Docs", "^/$"}) {
        SCOPED_TRACE(pattern);
        // The file lies in /Docs, and of these patterns exactly the ones that contain "Docs" fit
        // that folder, so the expected answer can be read from the pattern text.
        const bool expected = QString::fromLatin1(pattern).contains(QLatin1String("Docs"));
        EXPECT_EQ(takes(make(Expr::matches, P::containingFolder, s(pattern)), "/Docs/a.txt"),
                  expected);
        // The same pattern under the opposite operator must give the opposite answer, even right
        // after the first one was worked out.
        EXPECT_EQ(takes(make(Expr::notMatches, P::containingFolder, s(pattern)), "/Docs/a.txt"),
                  !expected);
    }
}

// Within and not within on the nested tree, before the scan, while it runs
// and after it is complete: the answers never change.
TEST_F(ClassifierTest, WithinAgreesBeforeAndAfterTheTreeIsComplete) {
    // For each folder, the files at any depth below it. A std::map keeps its keys sorted, so the
    // loops below visit the folders in the same order and can find the classes by position.
    const std::map<std::string, std::set<std::string>> within = {
        {"/",
         {"/Docs/a.txt", "/Docs/Inner/deep.bin", "/Docs/Inner/Leaf/leaf.txt", "/Other/b.txt",
          "/rsrc-only", "/setuid", "/.journal", "/.journal_info_block", "/top.txt"}},
        {"/Docs", {"/Docs/a.txt", "/Docs/Inner/deep.bin", "/Docs/Inner/Leaf/leaf.txt"}},
        {"/Docs/Inner", {"/Docs/Inner/deep.bin", "/Docs/Inner/Leaf/leaf.txt"}},
        {"/Docs/Inner/Leaf", {"/Docs/Inner/Leaf/leaf.txt"}},
        {"/Other", {"/Other/b.txt"}},
    };
    // Parent id and folder path. The id 2 is the root; a 0 asks the loop below to take the parent
    // from the catalog, as the builder chose those ids.
    const std::pair<uint32_t, std::string> folders[] = {
        {2, "/Docs"}, {2, "/Other"}, {0, "/Docs/Inner"}, {0, "/Docs/Inner/Leaf"}};
    // The second round asks nothing until the tree is complete, so its answers cannot lean on
    // anything kept from earlier questions.
    for (bool classifyDuringScan : {true, false}) {
        SCOPED_TRACE(classifyDuringScan ? "classified during the scan" : "classified after it");
        // A new tree for each round, because the links added and the completion of the last round
        // would otherwise carry over.
        auto tree = JTFolderTree::folderTreeWithVolume(volume_->holder);
        ASSERT_TRUE(tree);
        std::vector<std::unique_ptr<QVClassificationClass>> owned;
        std::vector<QVClassificationClass *> classes;
        // Two classes per folder are added side by side, "in" at an even position and "out" right
        // after it. The check relies on that layout.
        for (const auto &[folder, files] : within) {
            owned.push_back(
                classOf(QString::fromStdString("in " + folder),
                        make(Expr::within, P::containingFolder, QString::fromStdString(folder))));
            owned.push_back(classOf(
                QString::fromStdString("out " + folder),
                make(Expr::notWithin, P::containingFolder, QString::fromStdString(folder))));
        }
        for (auto &c : owned) classes.push_back(c.get());
        std::vector<std::unique_ptr<QVClassifier>> one;
        // Each class has a classifier of its own. In a shared one the first class to fit would
        // hide the rest: with "/" sorted first, its "in" class would take all files. All of them
        // share the one tree.
        for (auto *c : classes) one.push_back(compile(*volume_, {c}, tree));
        auto check = [&] {
            // Index of the "in" class of the current folder; it moves on by two to step over the
            // pair.
            size_t i = 0;
            for (const auto &[folder, files] : within) {
                for (const auto &[path, object] : volume_->files()) {
                    const bool in = files.count(path) > 0;
                    SCOPED_TRACE(path + " within " + folder);
                    EXPECT_EQ(one[i]->classify(*object) == classes[i], in);
                    // The negative class is checked by itself, so a file must be in exactly one of
                    // the two in each state of the tree.
                    EXPECT_EQ(one[i + 1]->classify(*object) == classes[i + 1], !in);
                }
                i += 2;
            }
        };
        // No link has been added at this point, so the right answers here cannot come from the
        // tree alone.
        if (classifyDuringScan) check();
        // The scan: the folder links, in catalog order, then the end.
        for (const auto &[parent, path] : folders) {
            // For /Docs/Inner the entry is 0, so the parent comes from the catalog record and is
            // the id of /Docs.
            const uint32_t p = parent ? parent : volume_->object(path)->cnidParent();
            EXPECT_TRUE(tree->addParentForChild(p, volume_->cnids.at(path)));
        }
        // All links are in but the tree is not yet marked complete, which is a state of its own
        // for the folder tests.
        if (classifyDuringScan) check();
        // Has to follow the last link: from here on the tree is taken to know all the folders.
        tree->setComplete();
        check();
    }
}

// Folder tests one after another, each going to its own place when it holds
// and to the next when not, run as one step: each file still gets the first
// class in order that takes it, during the scan and after it. A class of
// another test between them starts a new chain; a shadowed nested folder
// never wins; a missing folder inside a chain is skipped.
TEST_F(ClassifierTest, ChainedWithinTestsAnswerAsSeparateTests) {
    // Joins two expressions, so that nested calls give the shape of the rule.
    auto both = [](int type, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
        return Expr::binaryExprOfTypeWithArg1AndArg2(type, std::move(a), std::move(b));
    };
    auto in = [](const char *folder) { return make(Expr::within, P::containingFolder, s(folder)); };
    const int andType = Expr::andExpr, orType = Expr::orExpr;
    std::vector<std::unique_ptr<QVClassificationClass>> owned;
    auto add = [&](const char *name, std::unique_ptr<Expr> e) {
        owned.push_back(classOf(QString::fromUtf8(name), std::move(e)));
    };
    // No file is named "x", so this class takes nothing. It makes leaf.txt pass the folder test,
    // fail the name test and then go on to the next class, and not drop out of the program.
    add("leaf named", both(andType, in("/Docs/Inner/Leaf"), make(Expr::equal, P::name, s("x"))));
    add("inner", in("/Docs/Inner"));
    // The missing folder sits between two real ones, so the run has to pass over it and still
    // reach /Docs.
    add("docs or other", both(orType, in("/Other"), both(orType, in("/missing"), in("/Docs"))));
    // Never given: whatever lies in /Docs/Inner/Leaf also lies in /Docs/Inner, and the class for
    // that folder comes earlier.
    add("leaf", in("/Docs/Inner/Leaf"));
    add("top", make(Expr::equal, P::name, s("top.txt")));
    // Each file is within "/", so the name pattern decides here. Of the files that get this far,
    // /setuid alone begins with "s"; the journal files and /rsrc-only end up with no class.
    add("s in root",
        both(andType, both(orType, in("/Other"), in("/")), make(Expr::matches, P::name, s("^s"))));
    std::vector<QVClassificationClass *> classes;
    for (auto &c : owned) classes.push_back(c.get());
    // Null stands for a file that no class takes. Each file of the volume needs an entry, as the
    // check looks it up with at(), which throws on a missing key.
    const std::map<std::string, const char *> expected = {
        {"/Docs/a.txt", "docs or other"},
        {"/Docs/Inner/deep.bin", "inner"},
        {"/Docs/Inner/Leaf/leaf.txt", "inner"},
        {"/Other/b.txt", "docs or other"},
        {"/top.txt", "top"},
        {"/setuid", "s in root"},
        {"/rsrc-only", nullptr},
        {"/.journal", nullptr},
        {"/.journal_info_block", nullptr},
    };
    const std::pair<uint32_t, std::string> folders[] = {
        {2, "/Docs"}, {2, "/Other"}, {0, "/Docs/Inner"}, {0, "/Docs/Inner/Leaf"}};
    auto tree = JTFolderTree::folderTreeWithVolume(volume_->holder);
    ASSERT_TRUE(tree);
    auto classifier = compile(*volume_, classes, tree);
    ASSERT_TRUE(classifier);
    int chains = 0;
    // Walks the program from address 0 until no instruction comes back, counting the run
    // instructions.
    for (uint32_t pc = 0; const QVClassifierInstruction *ins = classifier->instructionAtAddress(pc);
         ++pc)
        chains += ins->op == QVClassifierOp::withinRun;
    // The name test of the "top" class parts the folder tests before it from the pair /Other and
    // "/" after it, which leaves two runs.
    EXPECT_EQ(chains, 2);
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        // An ASSERT inside the lambda leaves just that call, so the later stages still run and
        // report on their own.
        ASSERT_EQ(volume_->files().size(), expected.size());
        for (const auto &[path, object] : volume_->files()) {
            const char *name = expected.at(path);
            // Names are compared, not pointers, so a failure prints readable text. A null class is
            // turned into "(none)" first, because a std::string cannot be made from a null
            // pointer.
            QVClassificationClass *got = classifier->classify(*object);
            EXPECT_EQ(got ? got->name().toStdString() : std::string("(none)"),
                      name ? name : "(none)")
                << path;
        }
    };
    check("before the scan");
    for (const auto &[parent, path] : folders) {
        const uint32_t p = parent ? parent : volume_->object(path)->cnidParent();
        EXPECT_TRUE(tree->addParentForChild(p, volume_->cnids.at(path)));
    }
    check("during the scan");
    tree->setComplete();
    check("after the scan");
}

// Uses the folder test directly, without a compiled program, to see which folders it has gathered
// and to feed it links that a sound catalog would not hold.
TEST_F(ClassifierTest, WithinWalksEndOnMissingFoldersAndCycles) {
    auto tree = JTFolderTree::folderTreeWithVolume(volume_->holder);
    ASSERT_TRUE(tree);
    // The test is for the folder /Docs, whose id is therefore one of the gathered folders from the
    // start.
    QVClassifierWithin test(volume_->cnids.at("/Docs"), tree);
    // A parent cycle of folders the catalog does not know.
    EXPECT_TRUE(tree->addParentForChild(100001, 100000));
    // Closes the loop: 100000 has the parent 100001, and 100001 has the parent 100000.
    EXPECT_TRUE(tree->addParentForChild(100000, 100001));
    // Going up from here never reaches /Docs or the root, so the walk has to notice that it is not
    // getting anywhere.
    EXPECT_FALSE(test.contains(100000));
    // A folder without a record: its parent is 0, and 0 has no parent.
    EXPECT_FALSE(test.contains(99999));
    EXPECT_FALSE(test.contains(0));
    // On HFS+ the id 1 is the parent of the root folder, so it lies above /Docs and not within it.
    EXPECT_FALSE(test.contains(1));
    // The way up from Leaf goes through Inner to /Docs, and both folders passed are added to the
    // gathered set.
    EXPECT_TRUE(test.contains(volume_->cnids.at("/Docs/Inner/Leaf")));
    // Asked again on purpose: the second answer must be the same and must not add the folders
    // twice, which the count below would show.
    EXPECT_TRUE(test.contains(volume_->cnids.at("/Docs/Inner/Leaf")));
    // The folder, and the two walked through once.
    EXPECT_EQ(test.subFolders().size(), 3u);
    // A new link below the cycle is walked without end neither.
    EXPECT_TRUE(tree->addParentForChild(100000, 100002));
    // Completing the tree changes how the test can answer, so the loop and the known folder are
    // both tried again after it.
    tree->setComplete();
    EXPECT_TRUE(test.isComplete());
    EXPECT_FALSE(test.contains(100002));
    // The links of /Docs, Inner and Leaf were never added to this tree, yet the answer has to stay
    // true after completion.
    EXPECT_TRUE(test.contains(volume_->cnids.at("/Docs/Inner/Leaf")));
    // The gathered ids must stay in ascending order, with or without a complete tree.
    EXPECT_TRUE(std::is_sorted(test.subFolders().begin(), test.subFolders().end()));
}

TEST_F(ClassifierTest, SystemFileMatchersAndAllFiles) {
    using K = QVClassificationSystemFileMatcher::Kind;
    // The two headers have no catalog entry to look up, so their objects are made directly from
    // their kind. The journal files are ordinary entries found by path. The ids 3 to 8 are the
    // ones HFS+ reserves for its special files.
    const std::pair<K, QVCatalogObjectRef> objects[] = {
        {K::volumeHeader,
         std::make_shared<QVHFSCatalogObject>(volume_->catalog, QVCatalogObjectKindMainHeader, 0)},
        {K::alternateVolumeHeader, std::make_shared<QVHFSCatalogObject>(
                                       volume_->catalog, QVCatalogObjectKindAlternateHeader, 0)},
        {K::journal, volume_->object("/.journal")},
        {K::journalInfoBlock, volume_->object("/.journal_info_block")},
        {K::extentsFile, volume_->catalog->catalogObjectForCNID(3)},
        {K::catalogFile, volume_->catalog->catalogObjectForCNID(4)},
        {K::badBlockFile, volume_->catalog->catalogObjectForCNID(5)},
        {K::allocationFile, volume_->catalog->catalogObjectForCNID(6)},
        {K::startupFile, volume_->catalog->catalogObjectForCNID(7)},
        {K::attributesFile, volume_->catalog->catalogObjectForCNID(8)},
    };
    // One vector owns the classes and the other holds plain pointers in the order of the rules,
    // which is what the compiler takes.
    std::vector<std::unique_ptr<QVClassificationClass>> owned;
    std::vector<QVClassificationClass *> classes;
    for (const auto &[kind, object] : objects) {
        // The class is named by the number of its kind, which tells the classes apart in a
        // failure.
        auto cls = std::make_unique<QVClassificationClass>(QString::number(int(kind)), false);
        cls->addMatcher(std::make_unique<QVClassificationSystemFileMatcher>(kind));
        // The pointer must be taken before the next line moves the owner away; the class itself
        // does not move.
        classes.push_back(cls.get());
        owned.push_back(std::move(cls));
    }
    // Has to be last. It takes any file, so a class placed after it would never be given.
    auto rest = std::make_unique<QVClassificationClass>(QStringLiteral("rest"), false);
    rest->addMatcher(std::make_unique<QVClassificationAllFilesMatcher>());
    classes.push_back(rest.get());
    auto classifier = compile(*volume_, classes);
    ASSERT_TRUE(classifier);
    // System-file and all-files tests look up no path, so the program is not bound to this volume.
    EXPECT_FALSE(classifier->isVolumeSpecific());
    // Two instructions per system file, one for all files, the terminal one.
    EXPECT_EQ(classifier->currentPC(), 2 * std::size(objects) + 2);
    for (size_t i = 0; i < std::size(objects); ++i) {
        ASSERT_TRUE(objects[i].second) << i;
        // Each object must get the class at its own position, so neither an earlier system class
        // nor the catch-all may take it.
        EXPECT_EQ(classifier->classify(*objects[i].second), classes[i]) << i;
    }
    for (const auto &[path, object] : volume_->files()) {
        // The two journal files are ordinary files by path but have classes of their own, checked
        // in the loop above.
        if (path == "/.journal" || path == "/.journal_info_block") continue;
        EXPECT_EQ(classifier->classify(*object), rest.get()) << path;
    }
}

// Tests of folders the volume lacks compile to jumps, which the program
// skips: behind the system-file tests, at the start of a class, in either
// branch of an "and" or an "or", and one after another. Each file still gets
// the class the rules give it.
TEST_F(ClassifierTest, ClassesBehindTestsOfMissingFolders) {
    using K = QVClassificationSystemFileMatcher::Kind;
    std::vector<std::unique_ptr<QVClassificationClass>> owned;
    std::vector<QVClassificationClass *> classes;
    // Adds a class with a single matcher and returns a plain pointer to it, for use as an expected
    // result. The vector keeps ownership, and the pointer stays good when the vector grows.
    auto add = [&](const char *name, std::unique_ptr<QVClassificationMatcher> matcher) {
        owned.push_back(std::make_unique<QVClassificationClass>(QString::fromUtf8(name), false));
        owned.back()->addMatcher(std::move(matcher));
        classes.push_back(owned.back().get());
        return owned.back().get();
    };
    auto expr = [](std::unique_ptr<Expr> e) {
        return std::make_unique<QVClassificationExpressionMatcher>(std::move(e));
    };
    auto both = [](int type, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
        return Expr::binaryExprOfTypeWithArg1AndArg2(type, std::move(a), std::move(b));
    };
    const int andType = Expr::andExpr, orType = Expr::orExpr;
    // These come first, so that the jumps left by the missing folders lie behind system-file
    // tests. The catalog file has the second place, index 1.
    for (const K kind : {K::volumeHeader, K::catalogFile, K::extentsFile})
        add("system", std::make_unique<QVClassificationSystemFileMatcher>(kind));
    // Both folder tests are constantly false, so the name test alone decides. The program has to
    // get through two jumps in a row to reach it.
    QVClassificationClass *named =
        add("named", expr(both(orType, make(Expr::within, P::containingFolder, s("/missing")),
                               both(orType, make(Expr::within, P::containingFolder, s("/gone")),
                                    make(Expr::equal, P::name, s("a.txt"))))));
    // "Not within" a missing folder is true and "within" one is false, so the "and" is false for
    // any file and the class must never be given.
    add("never", expr(both(andType, make(Expr::notWithin, P::containingFolder, s("/gone")),
                           make(Expr::within, P::containingFolder, s("/missing")))));
    // The first half is always true because /nope does not exist, which leaves the test for
    // /Docs/Inner.
    QVClassificationClass *inner =
        add("inner", expr(both(andType, make(Expr::notWithin, P::containingFolder, s("/nope")),
                               make(Expr::within, P::containingFolder, s("/Docs/Inner")))));
    QVClassificationClass *rest = add("rest", std::make_unique<QVClassificationAllFilesMatcher>());
    auto classifier = compile(*volume_, classes);
    ASSERT_TRUE(classifier);
    // Id 4 is the catalog file, so it gets the second system class and does not fall through to
    // the catch-all.
    EXPECT_EQ(classifier->classify(*volume_->catalog->catalogObjectForCNID(4)), classes[1]);
    std::set<QVClassificationClass *> given;
    for (const auto &[path, object] : volume_->files()) {
        QVClassificationClass *expected = rest;
        // The part after the last "/" is the file name. The name rule is tested first because its
        // class comes before "inner" in the list.
        if (path.substr(path.rfind('/') + 1) == "a.txt")
            expected = named;
        else if (path.rfind("/Docs/Inner/", 0) == 0)
            expected = inner;
        EXPECT_EQ(classifier->classify(*object), expected) << path;
        // Gathers the expected classes, not the ones received, to show that the volume really
        // exercises all three outcomes.
        given.insert(expected);
    }
    EXPECT_EQ(given.size(), 3u); // the volume has files of each
}

// Random not/and/or trees over a few comparisons: the program answers what
// the tree says for every file.
TEST_F(ClassifierTest, RandomExpressionsAgreeWithDirectEvaluation) {
    // No link is added and the tree is never completed, so the folder leaf is answered in its
    // unfinished state throughout.
    auto tree = JTFolderTree::folderTreeWithVolume(volume_->holder);
    using Leaf = std::function<std::unique_ptr<Expr>()>;
    // Functions and not finished expressions, because an expression is given away when it is built
    // into a tree, and the same leaf may be used many times.
    const std::vector<Leaf> leaves = {
        [] { return make(Expr::matches, P::name, s("\\.txt$")); },
        [] { return make(Expr::greater, P::size, n(100)); },
        [] { return make(Expr::fragmented, P::fragmented, QVariant()); },
        [] { return make(Expr::matches, P::mode, n(0x800)); },
        [] { return make(Expr::equal, P::containingFolder, s("/Docs")); },
        [] { return make(Expr::within, P::containingFolder, s("/Docs/Inner")); },
        [] { return make(Expr::equal, P::name, s("/missing")); },
        [] { return make(Expr::less, P::name, s("m")); },
    };
    // Taken once, so that the file indexes in the table below and in the rounds mean the same
    // file.
    const auto files = volume_->files();
    // leafValue[leaf][file], each comparison compiled alone.
    std::vector<std::vector<bool>> leafValue(leaves.size());
    for (size_t l = 0; l < leaves.size(); ++l)
        for (const auto &file : files)
            leafValue[l].push_back(*takes(leaves[l](), file.first, tree));

    // The shape of an expression, kept apart from the expression itself so that it can be both
    // built and evaluated. The leaf index counts only when the type is -1; "not" uses just its
    // first child.
    struct Node {
        int type; // not/and/or, or -1 for a leaf
        size_t leaf;
        std::unique_ptr<Node> a, b;
    };
    // The fixed seed makes the same trees on each run, so a round number in a failure message can
    // be found again.
    std::mt19937 random(1234);
    std::function<std::unique_ptr<Node>(int)> shape = [&](int depth) {
        auto node = std::make_unique<Node>();
        // At depth 4 a leaf is forced, which bounds a tree to 16 leaves. Above that a leaf comes
        // up about one time in four, so the trees differ in size.
        const int pick = depth >= 4 ? 3 : int(random() % 4);
        if (pick == 3) {
            node->type = -1;
            node->leaf = random() % leaves.size();
            return node;
        }
        node->type = pick; // 0 not, 1 and, 2 or
        node->a = shape(depth + 1);
        // The children are made in two separate statements, which fixes the order in which they
        // draw random numbers and so keeps the trees repeatable.
        if (pick != 0) node->b = shape(depth + 1);
        return node;
    };
    // Makes a new expression from the shape at each call; the shape stays usable for the
    // evaluation.
    std::function<std::unique_ptr<Expr>(const Node &)> build = [&](const Node &node) {
        if (node.type < 0) return leaves[node.leaf]();
        if (node.type == 0) return Expr::unaryNotWithArg(build(*node.a));
        // The node type is passed on as the operator, so 1 and 2 must be the values of the "and"
        // and "or" operators of Expr.
        return Expr::binaryExprOfTypeWithArg1AndArg2(node.type, build(*node.a), build(*node.b));
    };
    // Evaluates the shape from the table of leaf values, without the compiler, so a fault in how
    // the program jumps between the tests cannot hide in both answers.
    std::function<bool(const Node &, size_t)> eval = [&](const Node &node, size_t file) {
        switch (node.type) {
        case -1:
            // Reading a std::vector<bool> gives a proxy object. The cast makes it a bool, so that
            // all the returns of the lambda have one type.
            return bool(leafValue[node.leaf][file]);
        case 0:
            return !eval(*node.a, file);
        case 1:
            return eval(*node.a, file) && eval(*node.b, file);
        default:
            return eval(*node.a, file) || eval(*node.b, file);
        }
    };
    for (int round = 0; round < 300; ++round) {
        auto node = shape(0);
        auto cls = classOf(QStringLiteral("R"), build(*node));
        // Takes whatever the random expression turns down, so each file must get one of two known
        // classes and a null answer counts as an error.
        auto other = std::make_unique<QVClassificationClass>(QStringLiteral("else"), false);
        other->addMatcher(std::make_unique<QVClassificationAllFilesMatcher>());
        auto classifier = compile(*volume_, {cls.get(), other.get()}, tree);
        ASSERT_TRUE(classifier);
        for (size_t f = 0; f < files.size(); ++f) {
            const bool expected = eval(*node, f);
            // Stops at the first difference and prints the round, the file and the expression,
            // which is enough to repeat that one case.
            ASSERT_EQ(classifier->classify(*files[f].second), expected ? cls.get() : other.get())
                << cls->matchers()[0].get() << " round " << round << " file " << files[f].first
                << " "
                << static_cast<const QVClassificationExpressionMatcher *>(cls->matchers()[0].get())
                       ->expression()
                       ->description()
                       .toStdString();
        }
    }
}

// A search that is given up has no answer, so neither the pattern nor its negation may hold. Were
// it taken as a plain "no", the "not matches" class would claim the file.
TEST_F(ClassifierTest, RunawayPatternsCountAsNotFound) {
    LogRecorder log;
    // Alternatives that overlap, against a long name that does not end in them.
    auto cls = classOf(QStringLiteral("C"), make(Expr::matches, P::name, s("(a|aa)+$")));
    // The same pattern text under the other operator, in the same program, so both kinds of test
    // meet the stopped search.
    auto negated = classOf(QStringLiteral("N"), make(Expr::notMatches, P::name, s("(a|aa)+$")));
    auto classifier = compile(*volume_, {cls.get(), negated.get()});
    ASSERT_TRUE(classifier);

    // A run of 200 letters "a" can be cut into pieces of one or two in a number of ways that grows
    // like the Fibonacci numbers: 4 letters already give 5 ways. The final "c" makes each of them
    // fail at "$", so a backtracking search runs very long.
    class LongName : public QVCatalogObject {
      public:
        LongName() : QVCatalogObject(nullptr) {}
        QString name() override { return QString(200, QLatin1Char('a')) + QLatin1Char('c'); }
    } file;
    EXPECT_EQ(classifier->classify(file), nullptr);
    // The second pass shows that the answer stays the same and that the messages are not written
    // again.
    EXPECT_EQ(classifier->classify(file), nullptr);
    // Either of two error numbers may be reported for a stopped search, so the counts of both
    // messages are added up.
    EXPECT_EQ(log.count(QStringLiteral("Pattern \"(a|aa)+$\" stopped after too many steps "
                                       "(error -17); treated as not found")) +
                  log.count(QStringLiteral("Pattern \"(a|aa)+$\" stopped after too many steps "
                                           "(error -18); treated as not found")),
              2); // once per pattern
}

// Dates on either side of 1970 (a builder file's backup date is 1904, its
// other dates 2020) against operands on either side too: alone, and among
// enough number tests that a run reads every value at once and compares
// them as signed milliseconds.
TEST_F(ClassifierTest, DatesCompareAcrossNineteenSeventy) {
    // The reference is held in a local variable, so the object lives through all the comparisons
    // below.
    QVCatalogObjectRef object = volume_->object("/top.txt");
    ASSERT_TRUE(object);
    std::vector<std::unique_ptr<QVClassificationClass>> pads;
    // These add number tests whose operand, 2^62, is above any value in the file, so they never
    // hold.
    for (uint32_t property : {P::size, P::owner, P::group, P::mode})
        pads.push_back(
            classOf(QStringLiteral("pad"), make(Expr::greater, property, n(qint64(1) << 62))));
    int checked = 0;
    // One date before 1970 and one after, so that the value as well as the operand is found on
    // both sides of zero.
    for (const uint32_t property : {P::backupDate, P::creationDate}) {
        const QDateTime date =
            property == P::backupDate ? object->backupDate() : object->creationDate();
        ASSERT_TRUE(date.isValid());
        // Negative for a date before 1970, so the expected comparisons have to be signed.
        const int64_t value = date.toSecsSinceEpoch();
        // Three operands lie around the value itself, and -1, 0 and 1 lie around the start of
        // 1970. The large negative one is 1904-01-01, where HFS+ dates begin. If negative values
        // were compared as unsigned, 1904 would sort after 2020 and the order operators would come
        // out reversed.
        for (const int64_t operand : {value - 1, value, value + 1, int64_t(-2082844800),
                                      int64_t(-1), int64_t(0), int64_t(1), int64_t(1420070400)})
            for (const int type : {Expr::equal, Expr::notEqual, Expr::greater, Expr::less,
                                   Expr::greaterOrEqual, Expr::lessOrEqual})
                for (const bool padded : {false, true}) {
                    // Each pass needs a class of its own, since the class takes over its
                    // expression.
                    auto cls = classOf(QStringLiteral("C"), make(type, property, n(operand)));
                    SCOPED_TRACE(cls->name().toStdString() + " " + std::to_string(property) + " " +
                                 std::to_string(type) + " " + std::to_string(operand) +
                                 (padded ? " among others" : " alone"));
                    // The class under test comes first, before the padding, so it has the first
                    // say on the file.
                    std::vector<QVClassificationClass *> classes = {cls.get()};
                    if (padded)
                        for (auto &pad : pads) classes.push_back(pad.get());
                    auto classifier = compile(*volume_, classes);
                    ASSERT_TRUE(classifier);
                    // Worked out on whole seconds in signed 64-bit numbers, in the same unit as
                    // the operand. The final branch is "less or equal", the one operator left of
                    // the six.
                    const bool expected = type == Expr::equal            ? value == operand
                                          : type == Expr::notEqual       ? value != operand
                                          : type == Expr::greater        ? value > operand
                                          : type == Expr::less           ? value < operand
                                          : type == Expr::greaterOrEqual ? value >= operand
                                                                         : value <= operand;
                    EXPECT_EQ(classifier->classify(*object) == cls.get(), expected);
                    ++checked;
                }
    }
    // Two dates by eight operands by six operators, alone and padded, make 192. A loop that ran
    // short would be noticed here.
    EXPECT_EQ(checked, 2 * 8 * 6 * 2);
}

} // namespace
