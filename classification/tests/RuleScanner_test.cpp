// The scanner through whole loads: what each stretch of text becomes, and the
// message and line of each mistake.
#include "RuleFixture.h"

namespace {

class RuleScanner : public RuleFixture {};

// A priority of -1 means that it is not compared. The field is signed and 64 bits wide so that -1
// cannot be mistaken for a 32-bit priority.
struct ScanCase {
    const char *text;
    // The priority of class "c" after the load, when the text sets one.
    int64_t priority;
    // The messages at line 2 of the chosen file, in order.
    QStringList messages;
};

// A leading 0 means octal only while the digits allow it: 017 is 15, but 018 is decimal 18.
// 4294967301 is 2^32 + 5 and is cut to 5, while a number too long for 64 bits is a mistake.
TEST_F(RuleScanner, NumbersKeywordsAndTheirMistakes) {
    const QString syntax = QStringLiteral("syntax error");
    // A malformed number or an unterminated string gives two messages, the scanner's own and then
    // the syntax error for the line. A bad escape gives one, because the string still counts as a
    // string. Prefixes and keywords are case-sensitive, and the words of "don't optimise" take
    // exactly one space between them.
    const ScanCase cases[] = {
        {"priority 0b101", 5, {}},
        {"priority 017", 15, {}},
        {"priority 018", 18, {}},
        {"priority 08", 8, {}},
        {"priority 0x1F", 31, {}},
        {"priority 4294967301", 5, {}}, // the low 32 bits
        {"priority 0X1F", -1, {syntax}},
        {"priority 0x1g", -1, {"bad hexadecimal constant", syntax}},
        {"priority 0x", -1, {"bad hexadecimal constant", syntax}},
        {"priority 0b102", -1, {"bad binary constant", syntax}},
        {"priority 99999999999999999999", -1, {"bad decimal constant", syntax}},
        {"priority 07777777777777777777777", -1, {"bad octal constant", syntax}},
        {"PRIORITY 3", -1, {syntax}},
        {"prioritys 3", -1, {syntax}},
        {"don't  optimise", -1, {syntax}},
        {"don't optimise", -1, {}},
        {"don't optimize", -1, {}},
        {"match files where names = \"x\"", -1, {syntax}},
        {"match files where name = \"x\" || size > 1 && !(id < 3)", -1, {}},
        {"colour #ffff", -1, {syntax}},
        {"colour #12", -1, {syntax}},
        {"colour \"a\x01\"", -1, {}},
        {"colour \"abc", -1, {"unterminated string constant", syntax}},
        {"colour \"a\\x\"", -1, {"bad hexadecimal escape sequence"}},
        {"colour \"a\\x10000\"", -1, {"bad hexadecimal escape sequence"}},
        {"colour \"a\\0200000\"", -1, {"bad octal escape sequence"}},
        {"priority 1 // priority 2", 1, {}},
        {"priority /* 2 */ 3", 3, {}},
        {"priority 3 ~", -1, {syntax}},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.text);
        const QByteArray text = QByteArray("class \"c\" {\n") + c.text + "\n}\n";
        auto engine = load(text);
        ASSERT_TRUE(engine);
        QStringList expected;
        for (const QString &m : c.messages) expected.append(at(2, m));
        EXPECT_EQ(log_, expected);
        if (c.priority >= 0) {
            EXPECT_EQ(engine->classWithName("c")->priority(), c.priority);
        }
    }
}

TEST_F(RuleScanner, StringsAndTheirEscapes) {
    struct Case {
        QByteArray literal;
        QString name;
    };
    // Raw literals hand their backslashes to the scanner; in the others C++ resolves the escapes
    // first and the scanner sees the bytes. A run of bad bytes such as ff fe becomes one marker,
    // not one per byte. An unknown escape keeps its character, so \q gives q. The row with a NUL
    // passes its length, 5, because the text would otherwise end at the NUL.
    const Case cases[] = {
        {R"("a\tb\nc\rd\be\ff")", QStringLiteral("a\tb\nc\rd\be\ff")},
        {R"("\x41\101\\\"\q")", QStringLiteral("AA\\\"q")},
        {R"("\x263a")", QString(QChar(0x263a))},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", QStringLiteral("café 😀")},
        {"\"a\xff\xfe"
         "b\xc3\"",
         QStringLiteral("a<bad UTF8>b<bad UTF8>")},
        {"\"\xed\xa0\x80\"", QStringLiteral("<bad UTF8>")}, // a UTF-8 surrogate
        {"\"\xc0\xaf\"", QStringLiteral("<bad UTF8>")},     // overlong
        {QByteArray("\"a\0b\"", 5), QString(QStringLiteral("a")) + QChar(0) + "b"},
        {"\"two\\\nlines\"", QStringLiteral("two\nlines")},
        {"#fc0", QStringLiteral("#fc0")},
        {"#12ab56", QStringLiteral("#12ab56")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.literal.toStdString());
        auto engine = load("class " + c.literal + " {\n}\n");
        ASSERT_TRUE(engine);
        EXPECT_TRUE(log_.isEmpty()) << log_.join('\n').toStdString();
        ASSERT_EQ(engine->classes().size(), 1);
        EXPECT_EQ(engine->classes()[0]->name(), c.name);
    }
}

TEST_F(RuleScanner, EveryLineEndAndCommentCountsLines) {
    struct Case {
        QByteArray text;
        unsigned long line;
    };
    const Case cases[] = {
        {"\n\r\r\nCLASS\n", 4},
        {"// one\n// two\nCLASS\n", 3},
        {"/* one\r\n two\r three\n */ CLASS\n", 4},
        {"class \"a\\\nb\" CLASS\n", 2}, // a line end escaped in a string
        {"class \"a\" {\n\n\n x\n}\n", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        ASSERT_TRUE(load(c.text));
        EXPECT_EQ(log_, QStringList{at(c.line, "syntax error")});
    }
}

TEST_F(RuleScanner, NulAndStrayBytesAreErrorsNotTheEnd) {
    // A NUL byte outside a string is a stray character: the rest of the file
    // is still read.
    const char raw[] = "\0\n\xff\xfe\nclass \"after\" {\n}\n";
    auto engine = load(QByteArray(raw, sizeof(raw) - 1));
    ASSERT_TRUE(engine);
    EXPECT_EQ(log_, (QStringList{at(1, "syntax error"), at(2, "syntax error")}));
    EXPECT_TRUE(engine->classWithName("after"));
}

TEST_F(RuleScanner, AMegabyteString) {
    const QByteArray big(1 << 20, 'x');
    auto engine = load("class \"" + big + "\" {\n}\n");
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->classes().size(), 1);
    // The name is ASCII, one UTF-16 unit per byte, so a string cut short on the way would show in
    // its size.
    EXPECT_EQ(engine->classes()[0]->name().size(), 1 << 20);
}

} // namespace
