// Included rule files: where they are found, how deep they nest, how many a
// load reads, and what a missing one does.
#include "RuleFixture.h"

#include <cerrno>
#include <cstring>

namespace {

class RuleInclude : public RuleFixture {};

TEST_F(RuleInclude, BesideTheIncluderThenAsAResource) {
    QDir().mkpath(root() + "/sets");
    writeFile(root() + "/sets/beside.classes", "class \"beside\" {\n}\n");
    writeFile(resources() + "/shared.classes", "class \"resource\" {\n}\n");
    // Beside wins over a resource of the same name.
    writeFile(resources() + "/beside.classes", "class \"wrong\" {\n}\n");
    writeFile(root() + "/sets/main.classes", "include \"beside.classes\"\n"
                                             "include \"shared.classes\"\n"
                                             "class \"last\" {\n}\n");
    auto engine = loadFile(root() + "/sets/main.classes");
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log_.isEmpty()) << log_.join('\n').toStdString();
    EXPECT_TRUE(engine->classWithName("beside"));
    EXPECT_TRUE(engine->classWithName("resource"));
    EXPECT_FALSE(engine->classWithName("wrong"));
    // The end of an included file does not end the input.
    EXPECT_TRUE(engine->classWithName("last"));
}

TEST_F(RuleInclude, SixteenLevelsLoadTheSeventeenthDoesNot) {
    // level N includes level N+1; the chosen file includes level 1.
    const int levels = 17;
    for (int n = 1; n <= levels; ++n) {
        QByteArray text = "class \"level " + QByteArray::number(n) + "\" {\n}\n";
        if (n < levels) text += "include \"level" + QByteArray::number(n + 1) + ".classes\"\n";
        writeFile(root() + "/level" + QString::number(n) + ".classes", text);
    }
    auto engine = load("include \"level1.classes\"\nclass \"after\" {\n}\n");
    ASSERT_TRUE(engine);
    EXPECT_EQ(log_, QStringList{root() + "/level16.classes:3:too many includes"});
    EXPECT_TRUE(engine->classWithName("level 16"));
    EXPECT_FALSE(engine->classWithName("level 17"));
    EXPECT_TRUE(engine->classWithName("after"));
}

TEST_F(RuleInclude, AMissingFileIsReportedAndTheIncluderGoesOn) {
    auto engine =
        load("class \"before\" {\n}\ninclude \"missing.classes\"\nclass \"after\" {\n}\n");
    ASSERT_TRUE(engine);
    EXPECT_EQ(log_, QStringList{at(3, QStringLiteral("unable to open included file \"%1\": (%2) %3")
                                          .arg("missing.classes") // as written
                                          .arg(ENOENT)
                                          .arg(strerror(ENOENT)))});
    EXPECT_TRUE(engine->classWithName("after"));

    // A folder is no rule file.
    QDir().mkpath(root() + "/folder.classes");
    engine = load("include \"folder.classes\"\n");
    ASSERT_TRUE(engine);
    EXPECT_EQ(log_, QStringList{at(1, QStringLiteral("unable to open included file \"%1\": (%2) %3")
                                          .arg(root() + "/folder.classes")
                                          .arg(EISDIR)
                                          .arg(strerror(EISDIR)))});
}

TEST_F(RuleInclude, AFileThatIncludesItselfIsBounded) {
    // Twice per file and sixteen levels deep would be 2^16 reads; the load
    // stops including after a fixed number of files.
    auto engine = load("include \"chosen.classes\"\ninclude \"chosen.classes\"\n");
    ASSERT_TRUE(engine);
    ASSERT_FALSE(log_.isEmpty());
    EXPECT_LE(log_.size(), 2 * 256);
    for (const QString &line : log_)
        EXPECT_TRUE(line.endsWith(":too many includes")) << line.toStdString();
}

TEST_F(RuleInclude, TheIncludeNameIsAStringWithEscapes) {
    writeFile(root() + "/a .classes", "class \"spaced\" {\n}\n");
    auto engine = load("include  \"a\\x20.classes\"\n");
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log_.isEmpty()) << log_.join('\n').toStdString();
    EXPECT_TRUE(engine->classWithName("spaced"));

    engine = load("include \"unterminated\n");
    ASSERT_TRUE(engine);
    EXPECT_EQ(log_, QStringList{at(1, "unterminated string constant")});
}

} // namespace
