/*
 * Checks how byte counts become text and how typed text becomes byte counts again, with a unit
 * attached both ways. The tests share a fixture whose formatter works from a table of units, a
 * unit tag and a number of decimals, while a process-wide chooser supplies the block size and
 * picks the unit for automatic display. A user default decides between 1024 and 1000 units there,
 * so tests set it before they format. Several tests make an editing string before they parse,
 * because that fixes the unit a bare number falls back to.
 */
#include "InterfaceKit/JTUnitFormatter.h"

#include "InterfaceKitTestSupport.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"

#include <gtest/gtest.h>

namespace {

// With this true, automatic display turns 8000 bytes into 8 KB10; with it false they stay bytes,
// because 8192 is the first value shown in KB.
const QString base10Key = QStringLiteral("sizesUseBase10Units");

// The chooser, the defaults and the default locale outlive a test object, so the fixture sets or
// clears them by hand around a test.
class UnitFormatterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        widgetApplication();
        // Set before the table is built, because the table's block entry carries this size as its
        // scale factor. The expected block counts rest on 4096.
        JTUnitChooser::unitChooser().setBlockSize(4096);
        JTUserDefaults::standardUserDefaults().removeObjectForKey(base10Key);
        formatter.setUnitInformation(JTUnitChooser::standardUnitInformationWithIECUnits(false));
    }
    void TearDown() override {
        JTUserDefaults::standardUserDefaults().removeObjectForKey(base10Key);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // Leaves the unit set on the shared formatter; decimals and the base 10 key are whatever the
    // caller set last.
    QString format(int64_t unit, uint64_t bytes) {
        formatter.setUnit(unit);
        return formatter.stringForObjectValue(QVariant::fromValue(bytes));
    }
    JTUnitFormatter formatter;
};

TEST_F(UnitFormatterTest, StandardTableHasFifteenElementsInTwoNamings) {
    const JTUnitInformation other = JTUnitChooser::standardUnitInformationWithIECUnits(false);
    const JTUnitInformation iec = JTUnitChooser::standardUnitInformationWithIECUnits(true);
    ASSERT_EQ(other.size(), 15);
    ASSERT_EQ(iec.size(), 15);
    QStringList names, iecNames;
    for (const JTUnitInfo &info : other) names << (info.isSeparator ? "-" : info.name);
    for (const JTUnitInfo &info : iec) iecNames << (info.isSeparator ? "-" : info.name);
    EXPECT_EQ(names.join(' '), "Auto - block(s) - byte(s) - KB MB GB TB - KB10 MB10 GB10 TB10");
    EXPECT_EQ(iecNames.join(' '), "Auto - block(s) - byte(s) - KiB MiB GiB TiB - kB MB GB TB");
    // Separators take up indexes too: 0 is Auto, 1 a separator and 2 the block entry, which makes
    // 12 the megabyte and 14 the terabyte entry of the 1000 family.
    EXPECT_EQ(other[2].scaleFactor, 4096u);
    EXPECT_EQ(other[12].subscriptSuffixLen, 2);
    EXPECT_EQ(iec[12].subscriptSuffixLen, 0);
    EXPECT_EQ(other[14].scaleFactor, 1000000000000u);
    EXPECT_EQ(other[0].chooser, &JTUnitChooser::unitChooser());
}

// Bytes hold until eight kilounits, 8192 or 8000. Above that the 1024 family switches at exact
// powers, so 1048575 is still KB. The 1000 family switches where two decimals would round up to
// 1000.00: 999995 / 1000 is 999.995 and moves on to MB10, while 999994 stays at 999.99 KB10.
TEST_F(UnitFormatterTest, BestUnitBoundariesOfBothFamilies) {
    struct Row {
        bool base10;
        uint64_t bytes;
        int32_t tag;
    } rows[] = {
        {false, 0, 1},           {false, 8191, 1},
        {false, 8192, 2},        {false, 1048575, 2},
        {false, 1048576, 3},     {false, 1073741823, 3},
        {false, 1073741824, 4},  {false, (1ull << 40) - 1, 4},
        {false, 1ull << 40, 5},  {false, UINT64_MAX, 5},
        {true, 7999, 1},         {true, 8000, 6},
        {true, 999994, 6},       {true, 999995, 7},
        {true, 999994999, 7},    {true, 999995000, 8},
        {true, 999994999999, 8}, {true, 999995000000, 9},
    };
    for (const Row &row : rows) {
        JTUserDefaults::standardUserDefaults().setBoolForKey(row.base10, base10Key);
        EXPECT_EQ(JTUnitChooser::unitChooser().bestUnitForValue(row.bytes), row.tag)
            << row.base10 << " " << row.bytes;
    }
}

// An exact multiple of the unit is shown without decimals, so 2048 gives 2 KB, but 2097151, one
// byte short of 2 MB, rounds to 2.00 MB. 1000 / 1024 is 0.9766, hence 0.98 KB.
TEST_F(UnitFormatterTest, FormatTable) {
    struct Row {
        bool base10;
        int64_t unit;
        uint64_t bytes;
        const char *text;
    } rows[] = {
        {false, JTUnitAuto, 8191, "8,191 bytes"},
        {false, JTUnitAuto, 8192, "8 KB"},
        {false, JTUnitAuto, 1, "1 byte"},
        {false, JTUnitAuto, 0, "0 bytes"},
        {false, JTUnitKB, 1536, "1.50 KB"},
        {false, JTUnitKB, 2048, "2 KB"},
        {false, JTUnitMB, 2097151, "2.00 MB"},
        {false, JTUnitBlocks, 4096, "1 block"},
        {false, JTUnitBlocks, 8192, "2 blocks"},
        // Blocks are whole: a part of one is one more.
        {false, JTUnitBlocks, 149878, "37 blocks"},
        {false, JTUnitBlocks, 1, "1 block"},
        {false, JTUnitBlocks, 4097, "2 blocks"},
        {false, JTUnitBlocks, 0, "0 blocks"},
        {false, JTUnitBlocks, 4096ull * 1000 + 1, "1,001 blocks"},
        {false, JTUnitBytes, 1234567, "1,234,567 bytes"},
        {false, JTUnitKB, 1000, "0.98 KB"},
        {true, JTUnitAuto, 7999, "7,999 bytes"},
        {true, JTUnitAuto, 8000, "8 KB10"},
        {true, JTUnitAuto, 999994, "999.99 KB10"},
        {true, JTUnitAuto, 999995, "1.00 MB10"},
        // Tera units with 9 decimals need more than 64 bits to round.
        {false, JTUnitTB, (1ull << 40) + (1ull << 39) + 12345, "1.500000011 TB"},
    };
    for (const Row &row : rows) {
        JTUserDefaults::standardUserDefaults().setBoolForKey(row.base10, base10Key);
        // The terabyte row needs nine places to show its last 12345 bytes: 12345 / 2^40 is about
        // 0.0000000112, which gives 1.500000011.
        formatter.setDecimalPlaces(row.unit == JTUnitTB ? 9 : 2);
        EXPECT_EQ(format(row.unit, row.bytes), row.text) << row.bytes;
    }
    formatter.setDecimalPlaces(2);
    JTUserDefaults::standardUserDefaults().setBoolForKey(true, base10Key);
    formatter.setUnit(JTUnitAuto);
    bool mapped = false;
    // The flag reports that Auto was replaced by a concrete unit. The key has to be on here, since
    // 8000 would otherwise stay at bytes.
    const JTUnitInfo *info =
        formatter.mappedInfoForUnitObjectValueWasMapped(JTUnitAuto, QVariant(8000), &mapped);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(mapped);
    EXPECT_EQ(info->tag, 6);
}

TEST_F(UnitFormatterTest, TeraRoundingAtNineDecimalsMatchesExactArithmetic) {
    // r × 10^9 overflows 64 bits for r near 2^40; the exact fraction of
    // 2^40 - 1 bytes is 0.99999999999909..., which rounds to a carry.
    formatter.setDecimalPlaces(9);
    // The whole part is 1 and the fraction rounds to 10^9 billionths, which must be carried to
    // give 2. The zeros stay because the value is not exactly 2 TB.
    EXPECT_EQ(format(JTUnitTB, (1ull << 41) - 1), "2.000000000 TB");
    EXPECT_EQ(format(JTUnitTB10, 1999999999999ull), "2.000000000 TB10");
    // 0.0005 TB is 549755813.888 bytes, so this fraction lies just below it: it comes to about
    // 499999.999 billionths, rounds to 500000 and is padded on the left to nine digits.
    EXPECT_EQ(format(JTUnitTB, (1ull << 40) + 549755813), "1.000500000 TB");
}

// Editing text drops the group separators but keeps the unit name, so it can be parsed back on its
// own.
TEST_F(UnitFormatterTest, EditingStringIsUngroupedWithUnitAndCached) {
    formatter.setUnit(JTUnitBytes);
    const QVariant value = JTNumberWithUnit::numberUnit(1234567, JTUnitBytes);
    EXPECT_EQ(formatter.editingStringForObjectValue(value), "1234567 bytes");
    EXPECT_EQ(formatter.stringForObjectValue(value), "1,234,567 bytes");
    EXPECT_EQ(formatter.stringForObjectValue(QStringLiteral("x")), "");
    EXPECT_EQ(formatter.editingStringForObjectValue(QVariant()), "");
    // Unchanged text gives back the very value editing started from.
    QVariant parsed;
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "1234567 bytes"));
    EXPECT_EQ(parsed, value);
}

// The formatter already exists when the locale changes, so these checks also show that it follows
// the default locale at the time of use.
TEST_F(UnitFormatterTest, GermanLocaleSeparatorsAreRead) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(format(JTUnitBytes, 1234567), "1.234.567 bytes");
    EXPECT_EQ(format(JTUnitKB, 1536), "1,50 KB");
    formatter.setUnit(JTUnitBytes);
    // Starts editing in bytes; without it the bare 1.536 below would have no unit to fall back to.
    formatter.editingStringForObjectValue(QVariant::fromValue<uint64_t>(0));
    QVariant parsed;
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "1,5 kb"));
    EXPECT_EQ(parsed.value<JTNumberWithUnit>(), JTNumberWithUnit(1536, JTUnitKB));
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "1.536"));
    EXPECT_EQ(parsed.value<JTNumberWithUnit>().number(), 1536u);
}

// Unit names match without regard to case. Fractions are scaled and then cut off, not rounded:
// 1.99999 x 1024 is 2047.98 and gives 2047. The limit is 2^64 - 1 bytes, so 16777216 TB, which is
// 2^24 x 2^40, is just too large, while 16777215.99999999 TB fits at 10996 bytes below 2^64.
TEST_F(UnitFormatterTest, ParseTable) {
    struct Row {
        int64_t unit;      // the field's unit
        // When false, no unit has been remembered, so the bare 1536 is refused, while 1536 bytes
        // still parses.
        bool editingBegan; // an editing string of 0 bytes was made first
        const char *text;
        bool ok;
        uint64_t bytes;
        int64_t tag;
        const char *error;
    } rows[] = {
        {JTUnitBytes, true, "1.5 kb", true, 1536, JTUnitKB, ""},
        {JTUnitBytes, true, "1,536", true, 1536, JTUnitBytes, ""},
        {JTUnitBytes, true, "  1,536  bytes ", true, 1536, JTUnitBytes, ""},
        {JTUnitBytes, true, "", true, 0, JTUnitBytes, ""},
        {JTUnitBytes, true, "2 Blocks", true, 8192, JTUnitBlocks, ""},
        {JTUnitBytes, true, "1.5 block", true, 6144, JTUnitBlocks, ""},
        {JTUnitBytes, true, "3 auto", true, 0, JTUnitAuto, ""},
        {JTUnitBytes, true, "1.99999 kb", true, 2047, JTUnitKB, ""},
        {JTUnitBytes, true, "12 MB extra", false, 0, 0, "Unexpected extra characters are unit"},
        {JTUnitBytes, true, "12 parsecs", false, 0, 0, "Bad unit"},
        {JTUnitBytes, true, "-5 MB", false, 0, 0, "Bad unit"},
        {JTUnitBytes, false, "1536", false, 0, 0, "Bad unit"},
        {JTUnitBytes, false, "1536 bytes", true, 1536, JTUnitBytes, ""},
        // Sizes past 64 bits are refused instead of wrapping.
        {JTUnitBytes, true, "20000000 TB", false, 0, 0, "Number too large"},
        {JTUnitBytes, true, "18446744073709551616", false, 0, 0, "Number too large"},
        {JTUnitBytes, true, "18446744073709551615", true, UINT64_MAX, JTUnitBytes, ""},
        {JTUnitBytes, true, "16777215.99999999 TB", true, 18446744073709540620ull, JTUnitTB, ""},
        {JTUnitBytes, true, "16777216 TB", false, 0, 0, "Number too large"},
        // Fraction digits of tera units need 128 bits.
        {JTUnitBytes, true, "1.123456789 TB", true, 1235253802809ull, JTUnitTB, ""},
    };
    for (const Row &row : rows) {
        // A new formatter for the row, since a unit remembered from an earlier row would let the
        // bare 1536 pass.
        JTUnitFormatter f;
        f.setUnitInformation(formatter.unitInformation());
        f.setUnit(row.unit);
        if (row.editingBegan)
            f.editingStringForObjectValue(JTNumberWithUnit::numberUnit(0, row.unit));
        QVariant parsed;
        QString error;
        EXPECT_EQ(f.getObjectValueForStringErrorDescription(&parsed, row.text, &error), row.ok)
            << row.text;
        if (row.ok) {
            EXPECT_EQ(parsed.value<JTNumberWithUnit>(), JTNumberWithUnit(row.bytes, row.tag))
                << row.text << " gave "
                << parsed.value<JTNumberWithUnit>().description().toStdString();
        } else {
            EXPECT_EQ(error, row.error) << row.text;
            EXPECT_FALSE(parsed.isValid()) << row.text;
        }
    }
}

// Parsed sizes are rounded up to a multiple: 1 KB is 1024 bytes and becomes 4096, while 8192
// already is one and stays. With division on, the result is the count of multiples, 4096 / 4096 =
// 1, and formatting multiplies it back to 4 KB.
TEST_F(UnitFormatterTest, RoundingMultiple) {
    formatter.setUnit(JTUnitBytes);
    formatter.setRoundingMultiple(4096);
    formatter.editingStringForObjectValue(QVariant::fromValue<uint64_t>(0));
    QVariant parsed;
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "1 KB"));
    EXPECT_EQ(parsed.value<JTNumberWithUnit>().number(), 4096u);
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "8192 bytes"));
    EXPECT_EQ(parsed.value<JTNumberWithUnit>().number(), 8192u);
    formatter.setDividesByRoundingMultiple(true);
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "1 KB"));
    EXPECT_EQ(parsed.value<JTNumberWithUnit>().number(), 1u);
    EXPECT_EQ(format(JTUnitKB, 1), "4 KB");
    // Rounding up past 64 bits is refused too.
    formatter.setDividesByRoundingMultiple(false);
    // The next multiple of 4096 above this number is 2^64 itself, which no 64-bit value can hold.
    QString error;
    EXPECT_FALSE(formatter.getObjectValueForStringErrorDescription(
        &parsed, "18446744073709551615 bytes", &error));
    EXPECT_EQ(error, "Number too large");
}

// The field stays automatic when the typed unit is the one automatic display would pick for the
// new size. 16384 bytes would show as KB, so typing KB keeps Auto, but typing bytes selects bytes.
TEST_F(UnitFormatterTest, AutomaticFieldStaysAutomaticForTheUnitItWouldShow) {
    formatter.setUnit(JTUnitAuto);
    const QVariant shown = JTNumberWithUnit::numberUnit(8192, JTUnitAuto);
    EXPECT_EQ(formatter.editingStringForObjectValue(shown), "8 KB");
    QVariant parsed;
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "16 KB"));
    EXPECT_EQ(parsed.value<JTNumberWithUnit>(), JTNumberWithUnit(16384, JTUnitAuto));
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "16384 bytes"));
    EXPECT_EQ(parsed.value<JTNumberWithUnit>(), JTNumberWithUnit(16384, JTUnitBytes));
    // "bytes" is what an automatic field would show for 100 bytes.
    ASSERT_TRUE(formatter.getObjectValueForStringErrorDescription(&parsed, "100 bytes"));
    EXPECT_EQ(parsed.value<JTNumberWithUnit>(), JTNumberWithUnit(100, JTUnitAuto));
}

// Equality looks at both the number and the tag, and equal values hash alike. Inside a QVariant, 5
// with a unit still differs from a plain 5.
TEST_F(UnitFormatterTest, NumberWithUnitIsAValueOfItsOwn) {
    const JTNumberWithUnit a(5, 2), b(5, 2), c(5, 3);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(QVariant::fromValue(a), QVariant::fromValue<uint64_t>(5));
    EXPECT_EQ(QVariant::fromValue(a), QVariant::fromValue(b));
    EXPECT_EQ(a.description(), "5 (unit: 2)");
    EXPECT_EQ(a.longLongValue(), 5);
}

// The suffix is a run of its own in a smaller font, 14 points for a base of 20. The first two runs
// together hold the number and the space before the name.
TEST_F(UnitFormatterTest, AttributedUnitNameDrawsItsSuffixSmall) {
    formatter.setUnit(JTUnitKB10);
    JTTextAttributes attributes;
    attributes.font = QFont(QStringLiteral("DejaVu Sans"), 20);
    const auto runs = formatter.attributedStringForObjectValueWithDefaultAttributes(
        QVariant::fromValue<uint64_t>(8000), attributes);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 4);
    EXPECT_EQ(plainText(*runs), "8 KB10");
    EXPECT_EQ((*runs)[2].text, "KB");
    EXPECT_EQ((*runs)[3].text, "10");
    EXPECT_DOUBLE_EQ((*runs)[3].attributes.font->pointSizeF(), 14.0);
    formatter.setDisplaysUnit(false);
    EXPECT_EQ(plainText(*formatter.attributedStringForObjectValueWithDefaultAttributes(
                  QVariant::fromValue<uint64_t>(8000), attributes)),
              "8");
    EXPECT_FALSE(formatter.attributedStringForObjectValueWithDefaultAttributes(QStringLiteral("x"),
                                                                               attributes));
}

TEST_F(UnitFormatterTest, UnknownTagAndZeroFactorGiveNoText) {
    formatter.setUnit(42);
    EXPECT_FALSE(formatter.stringForObjectValueWithThousandsSeparatorDecimalsUnit(QVariant(1), true,
                                                                                  true, true));
    // The scale factor is not set here. Formatting has to divide by it, so such an entry must give
    // empty text.
    JTUnitInfo broken;
    broken.name = "z";
    broken.tag = 7;
    formatter.setUnitInformation({broken});
    formatter.setUnit(7);
    EXPECT_EQ(formatter.stringForObjectValue(QVariant(1)), "");
}

} // namespace

namespace {

TEST_F(UnitFormatterTest, AssignmentTakesTheSettingsAndStartsWithAnEmptyCache) {
    formatter.setUnit(JTUnitKB);
    formatter.setDecimalPlaces(1);
    formatter.setRoundingMultiple(512);
    formatter.setDisplaysUnit(false);
    const QVariant value = QVariant::fromValue<uint64_t>(1536);
    const QString editing = formatter.editingStringForObjectValue(value);
    JTUnitFormatter other;
    other = formatter; // assigning once recursed until the stack ran out
    EXPECT_EQ(other.unit(), JTUnitKB);
    EXPECT_EQ(other.decimalPlaces(), 1u);
    EXPECT_EQ(other.roundingMultiple(), 512u);
    EXPECT_FALSE(other.displaysUnit());
    EXPECT_EQ(other.unitInformation().size(), 15);
    // Read before other makes an editing string, which would fill its cache. The source's cache
    // was filled above, so -1 shows that it was not copied.
    EXPECT_EQ(other.cachedUnit(), -1);
    EXPECT_EQ(other.stringForObjectValue(value), formatter.stringForObjectValue(value));
    EXPECT_EQ(other.editingStringForObjectValue(value), editing);
    // Assigning through a second name makes this a self-assignment, which must keep the settings.
    const JTUnitFormatter &same = other;
    other = same;
    EXPECT_EQ(other.unit(), JTUnitKB);
}

} // namespace
