/*
 * Checks how a version text such as 5.1.0b3 (512) is split, printed, ordered and hashed, and how
 * versions are derived from bundle keys, the system and a kernel release. Parsing answers an
 * optional that is empty when the text does not fit. When both versions carry a number in
 * parentheses, that number alone decides their order; otherwise the components are compared first,
 * then the status, then the build.
 */
#include "JTApp/JTVersion.h"

#include "JTApp/testing/JTTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Parses a text that is expected to be good. On failure it marks the test as failed and goes on
// with version 0, so the comparisons still have an object to work on. The fallback is built on
// each call, so "0" itself must parse.
JTVersion v(const char *s) {
    auto version = JTVersion::versionFromString(QString::fromUtf8(s));
    EXPECT_TRUE(version.has_value()) << s;
    return version.value_or(*JTVersion::versionFromString(QStringLiteral("0")));
}

struct ParseCase {
    const char *text;
    const char *major;
    QStringList minors;
    std::uint32_t status;
    const char *build; // null: no build
    bool gotReal;
    double real;
    // The expected stringValue, which can differ from the text: 3.2f1 prints as 3.2 because a
    // final status drops its letter and build, and extra spaces or trailing words are lost.
    const char *printed;
};

TEST(JTVersionTest, ParsesTheTextForm) {
    // In 5.1.0b3 (512) the major is 5, the minors are 1 and 0, b means beta, 3 is the build and
    // 512 the real version. Components and build stay strings, so a build like 12x is kept whole.
    // Text after the last part that can be read is ignored.
    const ParseCase cases[] = {
        {"5.1", "5", {"1"}, JTVersion::Final, nullptr, false, 0, "5.1"},
        {"5.1b", "5", {"1"}, JTVersion::Beta, nullptr, false, 0, "5.1b"},
        {"5.1.0b3 (512)", "5", {"1", "0"}, JTVersion::Beta, "3", true, 512, "5.1.0b3 (512)"},
        {"5.1.0 (513)", "5", {"1", "0"}, JTVersion::Final, nullptr, true, 513, "5.1.0 (513)"},
        {"2.0d7", "2", {"0"}, JTVersion::Development, "7", false, 0, "2.0d7"},
        {"2.0a12x", "2", {"0"}, JTVersion::Alpha, "12x", false, 0, "2.0a12x"},
        {"3.2f1", "3", {"2"}, JTVersion::Final, "1", false, 0, "3.2"},
        {"7", "7", {}, JTVersion::Final, nullptr, false, 0, "7."},
        {"1.2  (3.5) trailing", "1", {"2"}, JTVersion::Final, nullptr, true, 3.5, "1.2 (3.5)"},
        // No whitespace before "(": the number is not read.
        {"1.2(3)", "1", {"2"}, JTVersion::Final, nullptr, false, 0, "1.2"},
        {"10.12.4 extra", "10", {"12", "4"}, JTVersion::Final, nullptr, false, 0, "10.12.4"},
        {"1.0b (x)", "1", {"0"}, JTVersion::Beta, nullptr, false, 0, "1.0b"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        auto version = JTVersion::versionFromString(QString::fromUtf8(c.text));
        ASSERT_TRUE(version.has_value());
        EXPECT_EQ(version->majorVersion(), QString::fromUtf8(c.major));
        EXPECT_EQ(version->minorVersions(), c.minors);
        EXPECT_EQ(version->versionStatus(), c.status);
        if (c.build) {
            EXPECT_EQ(version->buildNumber(), QString::fromUtf8(c.build));
        } else {
            // A missing build is a null string, not merely an empty one.
            EXPECT_TRUE(version->buildNumber().isNull());
        }
        EXPECT_EQ(version->gotRealVersion(), c.gotReal);
        // The number is compared only when one was read; otherwise the table's 0 is just a filler.
        if (c.gotReal) {
            EXPECT_DOUBLE_EQ(version->realVersion(), c.real);
        }
        EXPECT_EQ(version->stringValue(), QString::fromUtf8(c.printed));
        EXPECT_EQ(version->description(), version->stringValue());
    }
}

TEST(JTVersionTest, RejectsStringsThatDoNotParse) {
    // The text must start with a digit, and a dot must be followed by another number. Leading
    // space is not skipped, although trailing text is tolerated.
    for (const char *text : {"", "5.", "5.1.", "x5", "abc", ".5", " 5.1", "5..1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(JTVersion::versionFromString(QString::fromUtf8(text)).has_value());
    }
    EXPECT_FALSE(JTVersion::versionFromString(QString()).has_value());
}

TEST(JTVersionTest, OrdersVersions) {
    // Each pair: the first is earlier than the second.
    const std::pair<const char *, const char *> earlier[] = {
        {"5.1.0b3 (512)", "5.1.0 (513)"}, // the numbers in parentheses decide
        {"5.1.0b3", "5.1.0"},             // beta before final
        {"5.1", "5.1.0"},                 // more minors later
        {"5.1.9", "5.1.10"},              // components compare as numbers
        {"10.9", "10.12.5"},
        {"9.9", "10.0"},
        {"5.1.0d1", "5.1.0a1"},
        {"5.1.0a9", "5.1.0b1"},
        {"5.1.0b9", "5.1.0f1"}, // the status decides before the build
        {"5.1.0f1", "5.1.0f2"},
        {"5.1.0b2", "5.1.0b3"}, // builds compare as strings
        {"5.1b", "5.1b1"},
        {"5.2 (100)", "5.1 (200)"},
        {"10.5.0", "10.12.4"},
    };
    // Each pair is tried both ways round, and compare, the less-than operator and isEqual have to
    // agree. For 5.2 (100) and 5.1 (200), 100 is below 200, so the higher component 5.2 does not
    // matter.
    for (const auto &[a, b] : earlier) {
        SCOPED_TRACE(std::string(a) + " < " + b);
        // Exactly -1 and 1 are required, not just any negative or positive number.
        EXPECT_EQ(v(a).compare(v(b)), -1);
        EXPECT_EQ(v(b).compare(v(a)), 1);
        EXPECT_LT(v(a), v(b));
        EXPECT_FALSE(v(a).isEqual(v(b)));
    }
    // Equality goes by meaning, not text: a missing status equals f, 01 equals 1, and trailing
    // words do not count. 1.0 (7) equals 2.0 (7) because the numbers in parentheses match.
    const std::pair<const char *, const char *> same[] = {
        {"5.1", "5.1f"}, {"5.01", "5.1"}, {"1.0 (7)", "2.0 (7)"}, {"5.1.0b3", "5.1.0b3 junk"}};
    for (const auto &[a, b] : same) {
        SCOPED_TRACE(std::string(a) + " == " + b);
        EXPECT_EQ(v(a).compare(v(b)), 0);
        EXPECT_TRUE(v(a).isEqual(v(b)));
    }
    // Versions that compare equal must hash alike, so 01 and 1 have to contribute the same to the
    // hash.
    EXPECT_EQ(v("5.01.2b3").hash(), v("5.1.2b3").hash());
}

TEST(JTVersionTest, ReadsBundleInformation) {
    const QString shortKey = QStringLiteral("CFBundleShortVersionString");
    const QString versionKey = QStringLiteral("CFBundleVersion");
    // The short string supplies components, status and build, and the other key becomes the number
    // in parentheses.
    auto both = JTVersion::versionFromInfo({{shortKey, "5.1.0b3"}, {versionKey, "512"}});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->stringValue(), QStringLiteral("5.1.0b3 (512)"));
    EXPECT_TRUE(both->gotRealVersion());
    auto shortOnly = JTVersion::versionFromInfo({{shortKey, "5.1"}});
    ASSERT_TRUE(shortOnly.has_value());
    EXPECT_FALSE(shortOnly->gotRealVersion());
    // The bundle version cannot stand alone: without the short string there are no components to
    // build from.
    EXPECT_FALSE(JTVersion::versionFromInfo({{versionKey, "512"}}).has_value());
}

TEST(JTVersionTest, SystemVersionAndThresholds) {
    auto os = JTVersion::OSXVersion();
    ASSERT_TRUE(os.has_value());
    EXPECT_EQ(os->stringValue(), QStringLiteral("10.12.4"));
    EXPECT_GT(*os, JTVersion::mountainLionOSXVersion());
    EXPECT_EQ(JTVersion::leopardOSXVersion().stringValue(), QStringLiteral("10.5.0"));
    EXPECT_EQ(JTVersion::lionOSXVersion().stringValue(), QStringLiteral("10.7.0"));
    EXPECT_EQ(JTVersion::mountainLionOSXVersion().stringValue(), QStringLiteral("10.8.0"));
    // Compares addresses: repeated calls hand out the same object, not a fresh copy.
    EXPECT_EQ(&JTVersion::lionOSXVersion(), &JTVersion::lionOSXVersion());

    // The kernel's major number less 4 is the second component, and its minor number is the third:
    // 14.5.0 gives 14 - 4 = 10 and 5, hence 10.10.5. Likewise 11.4 gives 10.7.4.
    EXPECT_EQ(JTVersion::versionFromKernelRelease(QStringLiteral("14.5.0"))->stringValue(),
              QStringLiteral("10.10.5"));
    EXPECT_EQ(JTVersion::versionFromKernelRelease(QStringLiteral("11.4"))->stringValue(),
              QStringLiteral("10.7.4"));
    // Without a minor number the third component cannot be filled, so there is no result.
    EXPECT_FALSE(JTVersion::versionFromKernelRelease(QStringLiteral("14")).has_value());
    EXPECT_FALSE(JTVersion::versionFromKernelRelease(QString()).has_value());
}

} // namespace
