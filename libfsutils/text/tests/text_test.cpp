/*
 * Tests the conversions between UTF-16, UTF-8 and the classic Mac encodings, the UTF-8 structure
 * check, and the case-insensitive name order with its fold table. Names are written as UTF-16
 * literals, laid out big-endian by be and read back by from_be. Tables of cases pin single
 * characters, malformed input and tight buffers, and a random test sends generated names through
 * UTF-8 and back. Many buffers are filled with a marker before the call, so that a missing
 * terminator or a write past the given size shows up.
 */
#include "libfsutils/text.h"
#include "text/hfs_case_fold_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Big-endian units of a UTF-16 literal, as HFS+ stores names.
std::vector<uint16_t> be(const std::u16string &s) {
    std::vector<uint16_t> v;
    for (char16_t c : s) {
        // Storing the high byte first and copying both into the unit gives the same memory on any
        // host: U+00E9 lies as 00 E9, which a little-endian host loads as 0xE900.
        uint8_t bytes[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
        uint16_t u;
        memcpy(&u, bytes, 2);
        v.push_back(u);
    }
    return v;
}

// Undoes be for the first n units; n must not exceed v.size(). The terminator and filler behind
// them are left out.
std::vector<uint16_t> from_be(const std::vector<uint16_t> &v, size_t n) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&v[i]);
        out.push_back(static_cast<uint16_t>(b[0] << 8 | b[1]));
    }
    return out;
}

int compare(const std::u16string &a, const std::u16string &b) {
    auto ua = be(a), ub = be(b);
    return utf16be_compare_ci(ua.data(), ua.size(), ub.data(), ub.size());
}

// Names a failing case in the trace, as the bytes are often not printable. The loop variable is
// unsigned so that 0x80 and above are not sign-extended, and buf holds two digits, a space and the
// NUL.
std::string hex(const std::string &s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// Characters and their folds, read off the published table; a fold of 0
// means the character is ignored.
struct fold_case {
    char16_t c;
    char16_t folded;
};
// Holds ends of folding runs, letters beside them that keep their value, ignored characters, and
// U+0000 as the one entry with fold 0xFFFF.
const fold_case published_folds[] = {
    {u'A', u'a'},     {u'Z', u'z'},     {u'a', u'a'},     {u'[', u'['},
    {0x00C0, 0x00C0}, // decomposable capitals do not fold
    {0x00C5, 0x00C5}, {0x00C6, 0x00E6}, {0x00D0, 0x00F0}, {0x00D8, 0x00F8},
    {0x00DE, 0x00FE}, {0x00DF, 0x00DF}, {0x0110, 0x0111}, {0x0130, 0x0130},
    {0x013F, 0x0140}, {0x0181, 0x0253}, {0x018E, 0x01DD}, {0x01C4, 0x01C6},
    {0x01C5, 0x01C6}, {0x01F2, 0x01F3}, {0x0391, 0x03B1}, {0x03A2, 0x03A2},
    {0x03A9, 0x03C9}, {0x03EE, 0x03EF}, {0x0401, 0x0401}, // Cyrillic IO does not fold
    {0x0402, 0x0452}, {0x0410, 0x0430}, {0x0419, 0x0419}, {0x042F, 0x044F},
    {0x0476, 0x0476}, {0x0480, 0x0481}, {0x04BE, 0x04BF}, {0x04CB, 0x04CC},
    {0x0531, 0x0561}, {0x0556, 0x0586}, {0x10A0, 0x10D0}, {0x10C5, 0x10F5},
    {0x2160, 0x2170}, {0x216F, 0x217F}, {0xFF21, 0xFF41}, {0xFF3A, 0xFF5A},
    {0x200C, 0},      {0x200F, 0},      {0x202A, 0},      {0x202E, 0},
    {0x206A, 0},      {0x206F, 0},      {0xFEFF, 0},      {0x0000, 0xFFFF},
};

TEST(CaseFoldTable, AgreesWithPublishedFolds) {
    for (const fold_case &f : published_folds) {
        SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<unsigned>(f.c));
        EXPECT_EQ(hfs_case_fold(f.c), f.folded);
        // The names differ in case as well, so skipping and folding are tested together.
        if (f.folded == 0) {
            // Ignored: the name equals the name without it.
            EXPECT_EQ(compare(std::u16string(u"x") + f.c + u"y", u"XY"), 0);
        } else if (f.folded != 0xFFFF) {
            // This holds only if the fold itself folds to the same value: U+00C6 equals U+00E6
            // because U+00E6 stays as it is. U+0000 is left out here; OrdersNamesLikeHfsPlus
            // checks its place.
            EXPECT_EQ(compare(std::u16string(1, f.c), std::u16string(1, f.folded)), 0);
        }
    }
}

// Looks up all 65536 units to pin the totals of the table. The 329 changed units include the 16
// ignored ones, whose fold 0 differs from their value, and U+0000, which gives 0xFFFF; 312 others
// remain.
TEST(CaseFoldTable, ShapeMatchesThePublishedLayout) {
    unsigned ignored = 0, folded = 0;
    for (unsigned c = 0; c < 0x10000; c++) {
        uint16_t f = hfs_case_fold(static_cast<uint16_t>(c));
        ignored += f == 0;
        folded += f != c;
    }
    EXPECT_EQ(ignored, 16u);
    EXPECT_EQ(folded, 329u); // every non-identity entry of the ten subtables
    // The separate table for U+0000-U+00FF must give the same answers as the two-step lookup.
    for (unsigned c = 0; c < 256; c++) EXPECT_EQ(hfs_latin_case_fold[c], hfs_case_fold(c));
    // A sample of high bytes without a subtable: their index entry must be 0, which makes
    // hfs_case_fold return the character itself.
    for (unsigned page : {0x02u, 0x06u, 0x1Fu, 0x22u, 0xFDu})
        EXPECT_EQ(hfs_case_fold_table[page], 0);
}

// The order goes by folded units, one at a time: "a" precedes "B" because 0x61 < 0x62, and
// "file10" precedes "file9" because '1' < '9', with no regard to the numbers' values. A name that
// is the start of another sorts first.
TEST(CompareCi, OrdersNamesLikeHfsPlus) {
    struct order_case {
        std::u16string a, b;
        int expected;
    } cases[] = {
        {u"Volume", u"VOLUME", 0},
        {u"a", u"B", -1},
        {u"B", u"a", 1},
        {u"ab", u"abc", -1},
        {u"", u"", 0},
        {u"", u"a", -1},
        {std::u16string(1, u'\0'), u"zzz", 1}, // NUL sorts after everything
        {u"\u200C\uFEFF", u"", 0},             // only ignorables: empty
        {u"\u0401", u"\u0451", -1},            // IO and io differ on HFS+
        {u"\u00C9t\u00C9", u"\u00C9T\u00C9", 0},
        {u"\u0410\u0411", u"\u0430\u0431", 0},
        {u"file10", u"file9", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(compare(c.a, c.b), c.expected);
        // Swapping the names must negate the result, so the function has to give exactly -1, 0 or
        // 1.
        EXPECT_EQ(compare(c.b, c.a), -c.expected);
    }
}

TEST(CompareCi, NullNameCountsAsEmpty) {
    auto a = be(u"a");
    // The null pointer overrides the length passed with it: the 5 here must not lead to a read.
    EXPECT_EQ(utf16be_compare_ci(nullptr, 5, nullptr, 0), 0);
    EXPECT_EQ(utf16be_compare_ci(nullptr, 5, a.data(), 1), -1);
    EXPECT_EQ(utf16be_compare_ci(a.data(), 1, nullptr, 3), 1);
}

TEST(Utf16ToUtf8, ConvertsAndReplaces) {
    // Two cases worked out: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600, four bytes.
    // DFFF DFFF goes through the same sum, (0x7FF << 10) + 0x3FF + 0x10000 = 0x20FFFF, which takes
    // five bytes.
    struct conv_case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {u"\xD83D", "?"},
        {u"\xD83D"
         u"A",
         "?"}, // a broken pair takes its second unit with it
        {u"\xDE00\xD83D", "?"},
        {u"a\xDC00", "a?"},
        {std::u16string(1, u'\0'), "\xC0\x80"},
        {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {u"\x007F\x0080\x07FF\x0800\xFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        {u"\xDFFF\xDFFF", "\xF8\x88\x8F\xBF\xBF"}, // unrestricted form: above U+1FFFFF
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.out));
        auto units = be(c.in);
        // The computed length leaves out the terminator and must equal what the conversion writes
        // when there is room, with '?' counted as one byte.
        EXPECT_EQ(utf16be_utf8_length(units.data(), units.size()), c.out.size());
        char buf[32];
        // The marker proves that the NUL checked at buf[n] was written by the call.
        memset(buf, 'X', sizeof buf);
        size_t n = utf16_to_utf8(units.data(), units.size(), buf, sizeof buf, false);
        EXPECT_EQ(std::string(buf, n), c.out);
        EXPECT_EQ(buf[n], '\0');
        // Host order gives the same from native units.
        std::vector<uint16_t> native(c.in.begin(), c.in.end());
        n = utf16_to_utf8(native.data(), native.size(), buf, sizeof buf, true);
        EXPECT_EQ(std::string(buf, n), c.out);
    }
}

TEST(Utf16ToUtf8, SequencesThatDoNotFitBecomeQuestionMarks) {
    // In full this takes 2 + 3 + 1 = 6 bytes, so the sizes 3 and 4 below both run short at the
    // euro sign.
    auto units = be(u"\u00E9\u20ACb");
    char buf[8];
    memset(buf, 'X', sizeof buf);
    // 3 bytes: the euro sign needs 3 with 1 left, so '?' fills the buffer; no NUL.
    EXPECT_EQ(utf16_to_utf8(units.data(), units.size(), buf, 3, false), 3u);
    EXPECT_EQ(std::string(buf, 3), "\xC3\xA9?");
    // The byte behind the stated size must keep its marker.
    EXPECT_EQ(buf[3], 'X');
    memset(buf, 'X', sizeof buf);
    // Conversion goes on after the '?': two bytes for the first character, one for '?' and one for
    // 'b' fill all 4, so again there is no NUL.
    EXPECT_EQ(utf16_to_utf8(units.data(), units.size(), buf, 4, false), 4u);
    EXPECT_EQ(std::string(buf, 4), "\xC3\xA9?b");
    EXPECT_EQ(buf[4], 'X');
    // Size 0 gives 0. A null source counts as an empty name and still gets its NUL: buf[0] held
    // 0xC3 from the call before.
    EXPECT_EQ(utf16_to_utf8(units.data(), units.size(), buf, 0, false), 0u);
    EXPECT_EQ(utf16_to_utf8(nullptr, 4, buf, sizeof buf, false), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(utf16be_utf8_length(nullptr, 4), 0u);
}

TEST(Utf8ToUtf16, ConvertsAndReplaces) {
    // One malformed sequence gives one '?', however many bytes it used. FE FF gives two because
    // neither byte can start a sequence, whereas F8 88 80 80 80 is well formed but decodes to
    // 0x200000, over the limit, and gives one.
    struct conv_case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\x80", u"?"},
        {"\xC0\x80", std::u16string(1, u'\0')},
        {"\xE2\x82", u"?"},  // cut off by the count
        {"\xE2\x41", u"?A"}, // bad continuation: the byte is read again
        {"\xFE\xFF", u"??"},
        {"\xF4\x90\x80\x80", u"?"}, // above U+10FFFF
        {"\xFD\xBF\xBF\xBF\xBF\xBF", u"?"},
        {"\xF8\x88\x80\x80\x80", u"?"},
        {"ab\0cd", u"ab"}, // stops at NUL
        {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"\xED\xA0\x80", u"\xD800"}, // structurally fine: passed through
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.in));
        // The filler is not zero, so units[n] == 0 proves that the terminator was stored; 16 units
        // leave room for it in each case.
        std::vector<uint16_t> units(16, 0x5858);
        size_t n = utf8_to_utf16(c.in.data(), c.in.size(), units.data(), units.size(), false);
        EXPECT_EQ(from_be(units, n), std::vector<uint16_t>(c.out.begin(), c.out.end()));
        EXPECT_EQ(units[n], 0);
        n = utf8_to_utf16(c.in.data(), c.in.size(), units.data(), units.size(), true);
        EXPECT_EQ(std::vector<uint16_t>(units.begin(), units.begin() + n),
                  std::vector<uint16_t>(c.out.begin(), c.out.end()));
    }
}

TEST(Utf8ToUtf16, StopsWhenUnitsAreFull) {
    // The 7s mark units the call must leave alone: with a unit count of 2, units[2] has to
    // survive.
    uint16_t units[3] = {7, 7, 7};
    const char *s = "a\xF0\x9F\x98\x80";
    // One unit of room left for a pair: '?'; the buffer is full, so no 0 unit.
    EXPECT_EQ(utf8_to_utf16(s, strlen(s), units, 2, true), 2u);
    EXPECT_EQ(units[0], u'a');
    EXPECT_EQ(units[1], u'?');
    EXPECT_EQ(units[2], 7);
    // Three units take 'a' and the whole pair exactly. U+1F600 less 0x10000 is 0xF600, whose upper
    // bits 0x3D give 0xD83D.
    EXPECT_EQ(utf8_to_utf16(s, strlen(s), units, 3, true), 3u);
    EXPECT_EQ(units[1], 0xD83D);
    // A null source is an empty text and stores a 0 unit; a null destination gives 0 without any
    // write.
    EXPECT_EQ(utf8_to_utf16(nullptr, 3, units, 3, true), 0u);
    EXPECT_EQ(units[0], 0);
    EXPECT_EQ(utf8_to_utf16(s, 5, nullptr, 3, true), 0u);
}

TEST(Utf16Utf8, RandomNamesRoundTrip) {
    // The fixed seed makes each run generate the same names, so a failure can be repeated.
    std::mt19937 rng(1150);
    for (int round = 0; round < 2000; round++) {
        std::vector<uint16_t> name;
        size_t len = rng() % 40;
        while (name.size() < len) {
            // The five kinds favour one-byte, two-byte and three-byte forms, the range
            // U+E000-U+FFFF, and pairs. Surrogates on their own are never drawn, because they
            // would turn into '?' or join a neighbour and could not come back unchanged.
            uint32_t kind = rng() % 5;
            uint32_t cp = kind == 0   ? rng() % 0x80
                          : kind == 1 ? rng() % 0x800
                          : kind == 2 ? rng() % 0xD800
                          : kind == 3 ? 0xE000 + rng() % 0x2000
                                      : 0x10000 + rng() % 0x100000;
            if (cp < 0x10000) {
                name.push_back(static_cast<uint16_t>(cp));
            } else {
                // A pair adds two units, so a name may end one unit longer than len.
                name.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                name.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            }
        }
        // A single unit needs at most 3 bytes and a pair 4, so 4 per unit plus the NUL is always
        // enough and no character is replaced for want of room.
        std::string utf8(4 * name.size() + 1, 'X');
        size_t n = utf16_to_utf8(name.data(), name.size(), utf8.data(), utf8.size(), true);
        ASSERT_LT(n, utf8.size());
        ASSERT_EQ(utf8[n], '\0');
        std::vector<uint16_t> be_name;
        for (uint16_t u : name) be_name.push_back(static_cast<uint16_t>(u >> 8 | u << 8));
        ASSERT_EQ(utf16be_utf8_length(be_name.data(), be_name.size()), n);
        // C0 80 must be allowed, since U+0000 can be drawn and is written in that form.
        ASSERT_TRUE(utf8_is_valid(utf8.data(), static_cast<ssize_t>(n), true));
        // The extra unit leaves room for the terminator, and the return value then trims the
        // vector to the text alone.
        std::vector<uint16_t> back(name.size() + 1, 0xFFFF);
        size_t m = utf8_to_utf16(utf8.data(), n, back.data(), back.size(), true);
        back.resize(m);
        ASSERT_EQ(back, name);
    }
}

TEST(MacRoman, EveryByteRoundTrips) {
    uint8_t pascal[256];
    // The first byte is the length. Byte value 0 is left out, so no C0 80 appears and the validity
    // check below can refuse that form; the next test covers it.
    pascal[0] = 255;
    for (int i = 1; i <= 255; i++) pascal[i] = static_cast<uint8_t>(i);
    // At most 3 bytes for each of 255 characters, plus the NUL, is 766.
    char utf8[1024];
    size_t n = pascal_to_utf8(pascal, utf8, sizeof utf8);
    ASSERT_GT(n, 255u);
    EXPECT_EQ(utf8[n], '\0');
    // Length -1 makes the check run up to the NUL, so it relies on the terminator tested just
    // before.
    EXPECT_TRUE(utf8_is_valid(utf8, -1, false));
    char back[512];
    size_t m = utf8_to_mac_roman(utf8, back, sizeof back);
    ASSERT_EQ(m, 255u);
    EXPECT_EQ(memcmp(back, pascal + 1, 255), 0);
}

TEST(MacRoman, KnownCharactersAndNul) {
    // 0x80 is U+00C4 (C3 84), 0xDB is U+20AC (E2 82 AC) and 0xF0 is U+F8FF (EF A3 BF). The zero
    // byte becomes C0 80, so the result has no NUL inside and can go back through
    // utf8_to_mac_roman, which takes a C string.
    const uint8_t pascal[] = {5, 0x80, 0xDB, 0xF0, 0x00, 'a'};
    char utf8[32];
    size_t n = pascal_to_utf8(pascal, utf8, sizeof utf8);
    EXPECT_EQ(std::string(utf8, n), "\xC3\x84\xE2\x82\xAC\xEF\xA3\xBF\xC0\x80"
                                    "a");
    char back[8];
    EXPECT_EQ(utf8_to_mac_roman(utf8, back, sizeof back), 5u);
    EXPECT_EQ(memcmp(back, pascal + 1, 5), 0);
}

TEST(MacRoman, TruncatesAtWholeCharactersAndTerminates) {
    const uint8_t pascal[] = {3, 'a', 0x8E, 'b'}; // a é b
    char buf[8];
    // One byte of the size is for the NUL. With size 3, two are left for text: 'a' takes one, the
    // next character needs two, so the text ends after 'a' and a byte stays unused. Size 5 holds
    // all: 1 + 2 + 1 + NUL.
    struct trunc_case {
        size_t size;
        std::string out;
    } cases[] = {{1, ""},
                 {2, "a"},
                 {3, "a"},
                 {4, "a\xC3\xA9"},
                 {5, "a\xC3\xA9"
                     "b"}};
    for (const auto &c : cases) {
        memset(buf, 'X', sizeof buf);
        size_t n = pascal_to_utf8(pascal, buf, c.size);
        EXPECT_EQ(std::string(buf, n), c.out) << c.size;
        EXPECT_EQ(buf[n], '\0');
        // Nothing may be written at or beyond the stated size.
        EXPECT_EQ(buf[c.size], 'X');
    }
    EXPECT_EQ(pascal_to_utf8(pascal, buf, 0), 0u);
    EXPECT_EQ(pascal_to_utf8(nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(pascal_to_utf8(pascal, nullptr, sizeof buf), 0u);
    // In this direction no NUL is added, so both bytes of the buffer carry text.
    EXPECT_EQ(utf8_to_mac_roman("abc", buf, 2), 2u);
}

TEST(MacRoman, UnmappableAndMalformedBecomeQuestionMarks) {
    char buf[16];
    // Four parts: a valid character that Mac OS Roman lacks, a plain 'x', a continuation byte with
    // no lead, and a lead cut off by the end. Each of the bad ones costs one '?'.
    size_t n = utf8_to_mac_roman("\xE6\x97\xA5x\x80\xC3", buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "?x??");
    EXPECT_EQ(utf8_to_mac_roman(nullptr, buf, sizeof buf), 0u);
}

TEST(OtherEncodings, ConvertThroughIconv) {
    struct enc_case {
        uint32_t encoding;
        std::string legacy, utf8;
    } cases[] = {
        {TEXT_ENCODING_MAC_CYRILLIC, "\x80\xE0", "\xD0\x90\xD0\xB0"},
        {TEXT_ENCODING_MAC_CENTRAL_EUR_ROMAN, "\x81", "\xC4\x80"},
        {TEXT_ENCODING_MAC_JAPANESE, "\x82\xA0", "\xE3\x81\x82"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.encoding);
        // Puts the length byte in front, as a Pascal string needs.
        std::string pascal = std::string(1, static_cast<char>(c.legacy.size())) + c.legacy;
        char buf[32];
        size_t n = pascal_to_utf8_with_encoding(reinterpret_cast<const uint8_t *>(pascal.data()),
                                                buf, sizeof buf, c.encoding);
        EXPECT_EQ(std::string(buf, n), c.utf8);
        // The way back must give the original bytes. The comparison goes by n, as the output has
        // no terminator.
        n = utf8_to_encoding(c.utf8.c_str(), buf, sizeof buf, c.encoding);
        EXPECT_EQ(std::string(buf, n), c.legacy);
        // A character the encoding lacks.
        n = utf8_to_encoding("\xE2\x88\xAE"
                             "a",
                             buf, sizeof buf, c.encoding);
        EXPECT_EQ(std::string(buf, n), "?a");
    }
    // A byte the Japanese encoding cannot read becomes '?'.
    const uint8_t bad[] = {3, 'a', 0xFF, 'b'};
    char buf[16];
    // Only the unreadable byte is given up; the 'b' after it is still converted.
    size_t n = pascal_to_utf8_with_encoding(bad, buf, sizeof buf, TEXT_ENCODING_MAC_JAPANESE);
    EXPECT_EQ(std::string(buf, n), "a?b");
}

TEST(OtherEncodings, UnknownEncodingFailsCleanly) {
    const uint8_t pascal[] = {1, 'a'};
    // Filled with text so that the NUL at buf[0] can only come from the failed call.
    char buf[8] = "XXXXXXX";
    EXPECT_EQ(pascal_to_utf8_with_encoding(pascal, buf, sizeof buf, 9999), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(utf8_to_encoding("a", buf, sizeof buf, 9999), 0u);
}

TEST(Utf8IsValid, ChecksStructure) {
    // The check covers lead and continuation patterns, not shortest forms: C1 BF and the six-byte
    // FD form pass. C0 is the exception, accepted only as C0 80 and only when the caller allows
    // it. A zero byte inside an explicit length makes the text invalid.
    struct valid_case {
        std::string bytes;
        bool explicit_length, allow_c0_80, valid;
    } cases[] = {
        {"abc", false, false, true},
        {"", true, false, true},
        {"\xC0\x80", true, true, true},
        {"\xC0\x80", true, false, false},
        {"\xC0\x81", true, true, false},
        {"\xC0", true, true, false},
        {"\xC1\xBF", true, false, true}, // structure only
        {"\xFE", true, false, false},
        {"\xFF", true, false, false},
        {"\x80", true, false, false},
        {"\xE2\x82\xAC", true, false, true},
        {"\xE2\x82", true, false, false},
        {"\xE2\x82", false, false, false},
        {"\xE2\x82\x41", true, false, false},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", true, false, true},
        {std::string("ab\0cd", 5), true, false, false},
        {std::string("ab\0\xFF", 4), false, false, true}, // the NUL ends it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        // Length -1 stands for a text that ends at its NUL.
        ssize_t len = c.explicit_length ? static_cast<ssize_t>(c.bytes.size()) : -1;
        EXPECT_EQ(utf8_is_valid(c.bytes.c_str(), len, c.allow_c0_80), c.valid);
    }
    EXPECT_FALSE(utf8_is_valid(nullptr, -1, true));
}

} // namespace
