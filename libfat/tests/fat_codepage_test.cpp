// Code pages against glibc's iconv: every byte of 437 and 850, every
// double-byte code of 932, both directions; big-endian and gzip twins; the
// loader's limits and the interpreter's errors on crafted programs.
#include "fat_tools.h"

#include "libfat/fat_codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iconv.h>
#include <zlib.h>

using namespace fat_test;

namespace {

const std::string page_dir = FAT_CODEPAGE_DIR;

// The stream buffer iterator takes raw bytes and skips no white space. A file that cannot be
// opened gives an empty vector.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

void write_gzip(const std::string &path, const std::vector<uint8_t> &bytes) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    // An empty input writes nothing, and closing still leaves a gzip file that expands to nothing.
    if (!bytes.empty()) {
        ASSERT_EQ(gzwrite(gz, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    }
    gzclose(gz);
}

uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
    // The top byte is widened before its shift, because shifting it by 24 as an int could reach
    // the sign bit. The caller makes sure that four bytes exist at the position.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// The big-endian twin of one of our little-endian pages: header numbers and
// offsets as 32-bit values; programs and tables (all 16-bit in our files but
// byte tables) word by word.
std::vector<uint8_t> big_endian(std::vector<uint8_t> b, const std::vector<int> &table_widths) {
    auto swap = [&](size_t at, int width) { std::reverse(b.begin() + at, b.begin() + at + width); };
    std::memcpy(b.data(), "CPGE", 4);
    // The count and the offsets are read while the bytes are still little-endian; after the swaps
    // below they would give wrong positions.
    uint16_t count = uint16_t(b[150] | b[151] << 8);
    std::vector<uint32_t> offsets;
    for (unsigned i = 0; i < count; i++) offsets.push_back(get32(b, 152 + 4 * i));
    for (size_t at : {4, 8}) swap(at, 4);
    swap(148, 2);
    swap(150, 2);
    for (unsigned i = 0; i < count; i++) swap(152 + 4 * i, 4);
    // The first two offsets lead to the programs. Each has its word count at +4 and its words from
    // +6 on, and the extra round covers the count itself: 3 words mean swaps at +4, +6, +8 and
    // +10.
    for (unsigned p = 0; p < 2; p++) {
        uint16_t words = uint16_t(b[offsets[p] + 4] | b[offsets[p] + 5] << 8);
        for (unsigned w = 0; w < words + 1u; w++) swap(offsets[p] + 4 + 2 * w, 2);
    }
    for (unsigned t = 2; t < count; t++) {
        // A table has no length of its own here: it ends where the next one starts, or at the end
        // of the file. Byte tables read the same in both orders and stay as they are.
        size_t end = t + 1 < count ? offsets[t + 1] : b.size();
        if (table_widths[t - 2] == 2)
            for (size_t at = offsets[t]; at + 1 < end; at += 2) swap(at, 2);
    }
    return b;
}

// iconv of a whole input, or nullopt-like false.
bool iconv_whole(const char *to, const char *from, const std::string &in, std::string *out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return false;
    // Room for four bytes of output per input byte, and a little more for what the final call may
    // add.
    std::string buffer(in.size() * 4 + 16, '\0');
    char *i = const_cast<char *>(in.data()), *o = buffer.data();
    size_t left = in.size(), room = buffer.size();
    // Success needs the whole input used up. A sequence cut off at the end makes iconv fail, which
    // is how a lone lead byte is told from a character. The second call, without input, writes out
    // what the converter still holds back.
    bool ok = iconv(cd, &i, &left, &o, &room) != size_t(-1) && left == 0 &&
              iconv(cd, nullptr, nullptr, &o, &room) != size_t(-1);
    iconv_close(cd);
    if (ok) *out = buffer.substr(0, buffer.size() - room);
    return ok;
}

// The text is filled just when the result is 0, so a failed conversion compares as an empty
// string.
struct Converted {
    int result;
    std::string text;
};

// For short inputs: the output has to fit in 64 bytes. What the library prints to standard error
// is captured and dropped, so expected failures do not fill the test log.
Converted decode(const fat_codepage *page, const std::string &in, int mode = FAT_CODEPAGE_FAIL) {
    char out[64];
    size_t length = 0;
    testing::internal::CaptureStderr();
    int r = fat_codepage_to_utf8(page, in.data(), in.size(), out, sizeof out, &length, mode);
    testing::internal::GetCapturedStderr();
    return {r, r == 0 ? std::string(out, length) : ""};
}

// The way back, from UTF-8 to the page's bytes, under the same limits as decode.
Converted encode(const fat_codepage *page, const std::string &in, int mode = FAT_CODEPAGE_FAIL) {
    char out[64];
    size_t length = 0;
    testing::internal::CaptureStderr();
    int r = fat_codepage_from_utf8(page, in.data(), in.size(), out, sizeof out, &length, mode);
    testing::internal::GetCapturedStderr();
    return {r, r == 0 ? std::string(out, length) : ""};
}

class CodePages : public ::testing::Test {
  protected:
    // Loads the pages once for the suite. A page that fails to load is kept as null, so a test has
    // to assert its page before using it.
    static void SetUpTestSuite() {
        for (const char *name : {"cp437", "cp850", "cp932"})
            pages[name] = fat_codepage_load((page_dir + "/" + name + ".codepage").c_str());
    }
    static inline std::map<std::string, fat_codepage *> pages;
};

TEST_F(CodePages, SingleBytesAsIconv) {
    for (auto [name, iconv_name] : {std::pair{"cp437", "CP437"}, std::pair{"cp850", "CP850"}}) {
        fat_codepage *page = pages[name];
        ASSERT_NE(page, nullptr) << name;
        // Starts at 1, leaving the zero byte out of the comparison.
        for (unsigned b = 1; b < 256; b++) {
            std::string byte(1, char(b)), want;
            bool ok = iconv_whole("UTF-8", iconv_name, byte, &want);
            Converted got = decode(page, byte);
            // Both must agree on whether the byte is a character at all; the comparison of texts
            // and the way back follow just for those that are.
            ASSERT_EQ(got.result == 0, ok) << name << " " << b;
            if (!ok) continue;
            EXPECT_EQ(got.text, want) << name << " " << b;
            Converted back = encode(page, want);
            EXPECT_EQ(back.result, 0) << name << " " << b;
            EXPECT_EQ(back.text, byte) << name << " " << b;
        }
    }
}

// Mode 1 (no message per character): '?' where iconv cannot encode.
TEST_F(CodePages, EveryBmpCharacterEncodesAsIconv) {
    for (auto [name, iconv_name] :
         {std::pair{"cp437", "CP437"}, std::pair{"cp850", "CP850"}, std::pair{"cp932", "CP932"}}) {
        fat_codepage *page = pages[name];
        ASSERT_NE(page, nullptr);
        // Naming the byte order keeps iconv from looking for a byte order mark. The loop passes
        // its counter's own bytes, so this relies on a little-endian host.
        iconv_t cd = iconv_open(iconv_name, "UTF-32LE");
        ASSERT_NE(cd, iconv_t(-1));
        unsigned mismatches = 0;
        for (uint32_t c = 1; c < 0x10000; c++) {
            // Surrogates are not characters and have no valid UTF-8 form.
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            char utf8[4];
            // Encodes by hand: one byte below 0x80, two below 0x800, else three. U+20AC becomes
            // 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC.
            size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
            if (n == 1) utf8[0] = char(c);
            if (n == 2) utf8[0] = char(0xC0 | c >> 6), utf8[1] = char(0x80 | (c & 0x3F));
            if (n == 3)
                utf8[0] = char(0xE0 | c >> 12), utf8[1] = char(0x80 | ((c >> 6) & 0x3F)),
                utf8[2] = char(0x80 | (c & 0x3F));
            char want[8], out[8];
            char *in = reinterpret_cast<char *>(&c), *o = want;
            size_t left = 4, room = sizeof want;
            // Puts the converter back in its initial state, so that one character cannot influence
            // the next.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            bool ok = iconv(cd, &in, &left, &o, &room) != size_t(-1);
            std::string expected = ok ? std::string(want, sizeof want - room) : "?";
            size_t length;
            int r = fat_codepage_from_utf8(page, utf8, n, out, sizeof out, &length,
                                           FAT_CODEPAGE_SUBSTITUTE);
            if (r != 0 || std::string(out, length) != expected) {
                // Names the first four mismatches and merely counts the others; the total is
                // checked after the loop.
                if (++mismatches < 5) ADD_FAILURE() << name << " U+" << std::hex << c;
            }
        }
        iconv_close(cd);
        EXPECT_EQ(mismatches, 0u) << name;
    }
}

TEST_F(CodePages, EveryDoubleByteOf932AsIconv) {
    fat_codepage *page = pages["cp932"];
    ASSERT_NE(page, nullptr);
    unsigned decoded = 0;
    for (unsigned lead = 0x81; lead <= 0xFC; lead++) {
        std::string single(1, char(lead)), ignored;
        // A byte that converts alone, such as a half-width katakana, cannot start a pair. A true
        // lead byte fails here because its input is incomplete.
        if (iconv_whole("UTF-8", "CP932", single, &ignored)) continue; // not a lead byte
        for (unsigned trail = 1; trail < 256; trail++) {
            std::string pair{char(lead), char(trail)}, want;
            bool ok = iconv_whole("UTF-8", "CP932", pair, &want);
            Converted got = decode(page, pair);
            if (!ok) {
                // iconv refuses the pair; so do we, unless the trail is a
                // character of its own that iconv would not reach.
                EXPECT_NE(got.result, 0) << std::hex << lead << " " << trail;
                continue;
            }
            decoded++;
            ASSERT_EQ(got.result, 0) << std::hex << lead << " " << trail;
            ASSERT_EQ(got.text, want) << std::hex << lead << " " << trail;
        }
    }
    // Keeps the test from passing when iconv refuses nearly everything and hardly a pair was
    // compared.
    EXPECT_GT(decoded, 7000u);
    // Single bytes too, and a text mixing both.
    for (unsigned b = 1; b < 256; b++) {
        std::string byte(1, char(b)), want;
        // The text is compared just where iconv accepts the byte; a refused single byte is not
        // checked here.
        Converted got = decode(page, byte);
        if (iconv_whole("UTF-8", "CP932", byte, &want)) {
            EXPECT_EQ(got.text, want) << b;
        }
    }
    // The single bytes 41 and B1 stand among the pairs 82 A0, 93 FA and 96 7B. The byte after each
    // must be taken as a new start, not as a trail.
    std::string text = "A\x82\xA0\xB1\x93\xFA\x96\x7B", want;
    ASSERT_TRUE(iconv_whole("UTF-8", "CP932", text, &want));
    EXPECT_EQ(decode(page, text).text, want);
    EXPECT_EQ(encode(page, want).text, text);
}

TEST_F(CodePages, UnmappableCharactersByMode) {
    fat_codepage *cp437 = pages["cp437"], *cp932 = pages["cp932"];
    // One row is one conversion. In these rows the escape form is \U with four hex digits, or six
    // beyond U+FFFF, when encoding; when decoding it is \x for one byte and \U for a pair. The
    // literals are split before the b because it would otherwise count as a hex digit.
    struct {
        const fat_codepage *page;
        // True encodes from UTF-8, false decodes to it.
        bool encoding;
        std::string in;
        // The numbers 7 and 9 stand for modes without a name: there the character is dropped and
        // the conversion succeeds.
        int mode;
        // Malformed UTF-8 gives -1 even in the substitute mode, since a mode applies to characters
        // the page lacks and not to broken input.
        int result;
        std::string out;
    } cases[] = {
        {cp437, true,
         "a\xE2\x82\xAC"
         "b",
         FAT_CODEPAGE_FAIL, -1, ""}, // U+20AC
        {cp437, true,
         "a\xE2\x82\xAC"
         "b",
         FAT_CODEPAGE_SUBSTITUTE, 0, "a?b"},
        {cp437, true,
         "a\xE2\x82\xAC"
         "b",
         FAT_CODEPAGE_ESCAPE, 0, "a\\U20acb"},
        {cp437, true,
         "a\xE2\x82\xAC"
         "b",
         FAT_CODEPAGE_UNDERSCORE, 0, "a_b"},
        {cp437, true,
         "a\xE2\x82\xAC"
         "b",
         7, 0, "ab"},
        {cp437, true, "\xF0\x9F\x98\x80", FAT_CODEPAGE_ESCAPE, 0, "\\U01f600"},
        {cp932, false,
         "a\x80"
         "b",
         FAT_CODEPAGE_FAIL, -1, ""},
        {cp932, false,
         "a\x80"
         "b",
         FAT_CODEPAGE_SUBSTITUTE, 0,
         "a\xEF\xBF\xBD"
         "b"},
        {cp932, false,
         "a\x80"
         "b",
         FAT_CODEPAGE_ESCAPE, 0, "a\\x80b"},
        {cp932, false,
         "a\x80"
         "b",
         9, 0, "ab"},
        {cp932, false, "\x81\xAD", FAT_CODEPAGE_ESCAPE, 0, "\\U81ad"},
        {cp932, false, "\x81\xAD", FAT_CODEPAGE_UNDERSCORE, 0, "_"},
        {cp437, true, "\xC0\x80", FAT_CODEPAGE_SUBSTITUTE, -1, ""},     // overlong
        {cp437, true, "\xED\xA0\x80", FAT_CODEPAGE_SUBSTITUTE, -1, ""}, // surrogate
        {cp437, true, "\xE2\x82", FAT_CODEPAGE_SUBSTITUTE, -1, ""},     // truncated
    };
    for (auto &c : cases) {
        Converted got = c.encoding ? encode(c.page, c.in, c.mode) : decode(c.page, c.in, c.mode);
        EXPECT_EQ(got.result, c.result) << c.in << " mode " << c.mode;
        EXPECT_EQ(got.text, c.out) << c.in << " mode " << c.mode;
    }
}

TEST_F(CodePages, OutputLimitsAndLeadByteAtTheEnd) {
    fat_codepage *cp437 = pages["cp437"], *cp932 = pages["cp932"];
    char out[8];
    size_t length = 0;
    std::memset(out, 'X', sizeof out);
    // An input length of 0 means up to the terminator. Of the 4 bytes of room one goes to the
    // terminator, leaving "abc", while length still reports the 6 bytes a full conversion needs.
    EXPECT_EQ(fat_codepage_to_utf8(cp437, "abcdef", 0, out, 4, &length, 0), 0);
    EXPECT_EQ(length, 6u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], 'X');
    std::memset(out, 'X', sizeof out);
    // With no room nothing is written, not even a terminator, and the length is still counted.
    EXPECT_EQ(fat_codepage_to_utf8(cp437, "abcdef", 0, out, 0, &length, 0), 0);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(out[0], 'X');
    // A character that does not fit whole is left out.
    EXPECT_EQ(fat_codepage_to_utf8(cp437, "a\x82", 2, out, 3, &length, 0), 0);
    // 0x82 in page 437 is U+00E9, two bytes in UTF-8, so the full length is 1 + 2 = 3. With the
    // terminator that needs 4 bytes; 3 are given, so the output stops after the "a" and does not
    // split the character.
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(out, "a");
    // In page 932 the same 0x82 is a lead byte. With nothing behind it, it is left out without an
    // error, and the length does not count it.
    EXPECT_EQ(fat_codepage_to_utf8(cp932, "a\x82", 2, out, sizeof out, &length, 0), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_STREQ(out, "a");
}

TEST_F(CodePages, TwinsConvertAlike) {
    TempDir dir;
    std::string text = "KORVANE \xE2\x94\x82\xC3\xA9", sjis = "\x83\x4A\x83\x8B\x83\x6F\xB1";
    // The widths of the tables behind the two programs, in file order: page 437 has a 16-bit table
    // and then a byte table, page 932 three 16-bit ones. big_endian needs them because this test
    // does not read widths from the file.
    std::vector<int> widths437 = {2, 1}, widths932 = {2, 2, 2};
    // The last value picks the direction: the input for page 932 is in its own bytes and is
    // decoded first, the one for page 437 is UTF-8 and is encoded first.
    for (auto [name, widths, in, is932] : {std::tuple{"cp437", widths437, text, false},
                                           std::tuple{"cp932", widths932, sjis, true}}) {
        std::vector<uint8_t> le = read_file(page_dir + "/" + name + ".codepage");
        write_file(dir.file("be.codepage"), big_endian(le, widths));
        write_gzip(dir.file("le.codepage.gz"), le);
        write_gzip(dir.file("be.codepage.gz"), big_endian(le, widths));
        fat_codepage *base = pages[name];
        Converted want = is932 ? decode(base, in) : encode(base, in);
        ASSERT_EQ(want.result, 0);
        for (const char *twin : {"be.codepage", "le.codepage.gz", "be.codepage.gz"}) {
            fat_codepage *p = fat_codepage_load(dir.file(twin).c_str());
            ASSERT_NE(p, nullptr) << twin;
            EXPECT_EQ(fat_codepage_number(p), fat_codepage_number(base));
            Converted got = is932 ? decode(p, in) : encode(p, in);
            EXPECT_EQ(got.result, 0) << twin;
            EXPECT_EQ(got.text, want.text) << twin;
            // Converts the result back with the same twin, so both of its programs and their
            // tables are used.
            Converted round = is932 ? encode(p, want.text) : decode(p, want.text);
            EXPECT_EQ(round.text, in) << twin;
        }
    }
}

TEST_F(CodePages, LoaderLimits) {
    TempDir dir;
    std::vector<uint8_t> le = read_file(page_dir + "/cp437.codepage");
    std::vector<uint8_t> padded = le;
    // Zeros behind the content do no harm, and a file of exactly 1 MiB is still accepted; the one
    // byte added below takes it over the limit.
    padded.resize(1 << 20);
    write_file(dir.file("exact.codepage"), padded);
    EXPECT_NE(fat_codepage_load(dir.file("exact.codepage").c_str()), nullptr);
    padded.push_back(0);
    write_file(dir.file("over.codepage"), padded);
    EXPECT_EQ(fat_codepage_load(dir.file("over.codepage").c_str()), nullptr);
    // A small .gz that expands past 1 MiB, and a truncated one.
    write_gzip(dir.file("bomb.codepage.gz"), padded);
    // The compressed file itself is far under the limit, so the refusal has to come from the
    // expanded size.
    EXPECT_LT(read_file(dir.file("bomb.codepage.gz")).size(), 1u << 20);
    EXPECT_EQ(fat_codepage_load(dir.file("bomb.codepage.gz").c_str()), nullptr);
    write_gzip(dir.file("whole.codepage.gz"), le);
    std::vector<uint8_t> gz = read_file(dir.file("whole.codepage.gz"));
    // Half of the stream lacks its end, so what was expanded before the cut must not be taken for
    // a page.
    gz.resize(gz.size() / 2);
    write_file(dir.file("cut.codepage.gz"), gz);
    EXPECT_EQ(fat_codepage_load(dir.file("cut.codepage.gz").c_str()), nullptr);
    write_gzip(dir.file("empty.codepage.gz"), {});
    EXPECT_EQ(fat_codepage_load(dir.file("empty.codepage.gz").c_str()), nullptr);
    // Offsets and programs outside the file.
    std::vector<uint8_t> bad = le;
    // Overwrites the low three bytes of the second offset, at 156. Its top byte is zero in a file
    // this small, so the offset becomes 0x007FFFFF, about 8 MiB and far past the end.
    bad[152 + 4] = 0xFF, bad[152 + 5] = 0xFF, bad[152 + 6] = 0x7F;
    write_file(dir.file("offset.codepage"), bad);
    EXPECT_EQ(fat_codepage_load(dir.file("offset.codepage").c_str()), nullptr);
    bad = le;
    uint32_t program = get32(bad, 152);
    bad[program + 4] = 0xFF, bad[program + 5] = 0xFF;
    write_file(dir.file("program.codepage"), bad);
    // Ends the file 8 bytes into the first program: the word count at +4 and the first word at +6
    // remain, and the words that the count promises are gone.
    std::vector<uint8_t> cut(le.begin(), le.begin() + program + 8);
    write_file(dir.file("program.codepage"), cut);
    EXPECT_EQ(fat_codepage_load(dir.file("program.codepage").c_str()), nullptr);
    bad = le;
    // A page without any offsets has no programs to run.
    bad[150] = 0, bad[151] = 0;
    write_file(dir.file("nothing.codepage"), bad);
    EXPECT_EQ(fat_codepage_load(dir.file("nothing.codepage").c_str()), nullptr);
    bad = le;
    // The first bytes decide the byte order, so a mark of neither order is refused.
    bad[0] = 'X';
    write_file(dir.file("magic.codepage"), bad);
    EXPECT_EQ(fat_codepage_load(dir.file("magic.codepage").c_str()), nullptr);
}

TEST_F(CodePages, FolderAndLookup) {
    TempDir dir;
    run("cp " + quoted(page_dir) + "/*.codepage " + quoted(dir.path()) + " && echo junk > " +
        quoted(dir.file("junk.codepage")) + " && echo skip > " + quoted(dir.file("notes.txt")));
    testing::internal::CaptureStderr();
    // The count covers the three real pages. The junk page is reported on standard error and does
    // not stop the others; the .txt file is passed over without a message, which the exact
    // comparison below proves.
    EXPECT_EQ(fat_codepage_load_dir(dir.path().c_str()), 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "unable to load codepage '" + dir.file("junk.codepage") + "'\n");
    fat_codepage *p = fat_codepage_find(850);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(fat_codepage_name(p), "cp850");
    // The name is matched without regard to case, but as a whole: "cp9" further down finds
    // nothing.
    EXPECT_EQ(fat_codepage_find_by_name("CP932"), fat_codepage_find(932));
    EXPECT_EQ(fat_codepage_find(12345), nullptr);
    EXPECT_EQ(fat_codepage_find_by_name("cp9"), nullptr);
    // The latest load comes first.
    EXPECT_EQ(fat_codepage_first(), fat_codepage_find(fat_codepage_number(fat_codepage_first())));
    EXPECT_NE(fat_codepage_next(fat_codepage_first()), nullptr);
    EXPECT_NE(fat_codepage_program(p, 0), nullptr);
    EXPECT_EQ(fat_codepage_program(p, 4), nullptr);
}

// The fuzz target's unload takes exactly its page off the list.
TEST(CodePageUnload, TakesThePageOffTheList) {
    TempDir dir;
    // The head before the load, whatever earlier tests left there; the list must return to it
    // after the unload.
    fat_codepage *kept = fat_codepage_first();
    std::string path = dir.file("once.codepage");
    run("cp " + quoted(page_dir) + "/cp437.codepage " + fat_test::quoted(path));
    fat_codepage *page = fat_codepage_load(path.c_str());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(fat_codepage_first(), page);
    // The page pointer is not to be used after this call.
    fat_codepage_unload_for_testing(page);
    EXPECT_EQ(fat_codepage_first(), kept);
}

// A page of one decoding program, one encoding program and a 16-bit table
// of four entries at the file's end.
fat_codepage *crafted(const TempDir &dir, const std::vector<uint16_t> &decoding,
                      const std::vector<uint16_t> &encoding = {0x7000}) {
    // The fixed header takes 152 bytes. Zeros there are enough for the fields that are not set
    // below.
    std::vector<uint8_t> b(152, 0);
    std::memcpy(b.data(), "EGPC", 4);
    b[8] = 99;
    std::strcpy(reinterpret_cast<char *>(&b[12]), "crafted");
    // The bytes at 148 and 150 are the low halves of two 16-bit counts: two programs, and three
    // offsets when the table is included.
    b[148] = 2;
    b[150] = 3;
    // Makes room for the three 4-byte offsets, which are filled in as the parts get their places:
    // 152 + 3 * 4 = 164.
    b.resize(164);
    auto put16 = [&](uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    auto set32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
    };
    for (unsigned p = 0; p < 2; p++) {
        const auto &words = p ? encoding : decoding;
        // The part starts at the present end of the buffer, so its offset is noted before anything
        // is appended. With three decoding words the first program is at 164 and takes 4 + 2 + 6
        // bytes, the second is at 176, and with one word the table follows at 184.
        set32(152 + 4 * p, uint32_t(b.size()));
        b.insert(b.end(), 4, 0);
        put16(uint16_t(words.size()));
        for (uint16_t w : words) put16(w);
    }
    set32(160, uint32_t(b.size()));
    // The letters A to D, 8 bytes with nothing behind them, so a lookup at index 4 already leaves
    // the file.
    for (uint16_t v : {0x41, 0x42, 0x43, 0x44}) put16(v);
    std::string path = dir.file("crafted" + std::to_string(rand()) + ".codepage");
    write_file(path, b);
    return fat_codepage_load(path.c_str());
}

TEST(CodePagePrograms, FaultsGiveTheirLineAndMinusTwo) {
    TempDir dir;
    // The positions in the messages count 16-bit words. In the overflow row 0x5000 is followed by
    // two operand words, low word first, so the addition stands at 0003. By the same order the
    // words 0000 and 0011 make 0x110000, the first value beyond Unicode. The loop row needs the
    // interpreter to give up by itself, or the test would hang.
    struct {
        const char *name;
        std::vector<uint16_t> decoding, encoding;
        // True runs the second program by encoding, false the first by decoding. The input is the
        // letter a, 0x61, in both cases, which is why subtracting 0x70 goes below zero.
        bool encode;
        int result;
        // Null leaves the printed text unchecked; an empty string demands that nothing is printed.
        const char *line;
    } cases[] = {
        {"past the end", {0x1001}, {0x7000}, false, -2, "error: out-of-range instruction 0001\n"},
        {"operand past the end",
         {0x1000},
         {0x7000},
         false,
         -2,
         "error: out-of-range instruction 0000\n"},
        {"branch outside",
         {0x3850},
         {0x7000},
         false,
         -2,
         "error: out-of-range branch instruction at 0000\n"},
        {"unknown branch",
         {0x3701, 0x7000},
         {0x7000},
         false,
         -2,
         "error: unknown branch instruction at 0000\n"},
        {"underflow",
         {0x8070, 0x7000},
         {0x7000},
         false,
         -2,
         "error: subtract underflow at pc 0000\n"},
        {"overflow",
         {0x5000, 0xFFFF, 0xFFFF, 0x9001, 0x7000},
         {0x7000},
         false,
         -2,
         "error: addition overflow at pc 0003\n"},
        {"beyond Unicode",
         {0x5000, 0x0000, 0x0011, 0x7000},
         {0x7000},
         false,
         -2,
         "error: out of range Unicode returned by program at pc 0003\n"},
        {"surrogate",
         {0x4000, 0xD800, 0x7000},
         {0x7000},
         false,
         -2,
         "error: Unicode surrogate returned by program at pc 0002\n"},
        {"bad character",
         {0x7000},
         {0x5000, 0x0000, 0x0001, 0x7000},
         true,
         -2,
         "error: bad character returned by program at pc 0003\n"},
        {"loop", {0x30FF}, {0x7000}, false, -2, nullptr},
        {"table past the file", {0x6101, 0x7000}, {0x7000}, false, -2, nullptr},
        {"table outside the array", {0x6105, 0x7000}, {0x7000}, false, -1, nullptr},
        {"lookup in range", {0x8060, 0x6101, 0x7000}, {0x7000}, false, 0, ""},
    };
    for (auto &c : cases) {
        fat_codepage *page = crafted(dir, c.decoding, c.encoding);
        // Each crafted page must load: the faults are there to be met when a program runs, not by
        // the loader.
        ASSERT_NE(page, nullptr) << c.name;
        char out[16];
        size_t length;
        testing::internal::CaptureStderr();
        int r = c.encode ? fat_codepage_from_utf8(page, "a", 1, out, sizeof out, &length, 0)
                         : fat_codepage_to_utf8(page, "a", 1, out, sizeof out, &length, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.name;
        if (c.line) {
            EXPECT_EQ(err, c.line) << c.name;
        }
    }
    // 'a' - 0x60 = 1: entry 1 of the table, 'B'.
    fat_codepage *page = crafted(dir, {0x8060, 0x6101, 0x7000});
    char out[4];
    size_t length;
    ASSERT_EQ(fat_codepage_to_utf8(page, "a", 1, out, sizeof out, &length, 0), 0);
    EXPECT_STREQ(out, "B");
    // 'e' is 0x65, and 0x65 - 0x60 = 5 is past the four entries, which are the last bytes of the
    // file.
    EXPECT_EQ(fat_codepage_to_utf8(page, "e", 1, out, sizeof out, &length, 0), -2);
}

} // namespace

namespace {

// Long texts take the remembered runs; they must convert as short ones do,
// the flag carried from character to character included.
TEST_F(CodePages, LongTextsConvertAsShortOnes) {
    for (const char *name : {"cp437", "cp932"}) {
        // Slices of whole characters, converted one by one and as one text.
        bool dbcs = std::strcmp(name, "cp932") == 0;
        // Forty slices of differing length, each made of whole units, so no pair is split between
        // two conversions.
        std::vector<std::string> slices(40);
        std::string text;
        for (unsigned i = 0; text.size() < 40000; i++) {
            // Page 932 gets the ASCII range 0x20 to 0x7E here, as higher bytes could be lead
            // bytes; page 437 gets the bytes 1 to 255.
            std::string unit(1, char(dbcs ? 0x20 + i % 0x5F : 1 + i % 255));
            // Adds a pair, then a pair without a mapping, then a single high byte, so the text
            // keeps changing between kinds of characters and the modes have something to replace.
            if (i % 3 == 0 && dbcs) unit += "\x82\xA0\x81\xAD\xB1";
            // Slices follow the thousands of bytes written so far, but every fortieth unit goes to
            // slice 0, which makes that one longer and takes the units out of their order.
            slices[i % 40 == 0 ? 0 : (text.size() / 1000) % 40] += unit;
            text += unit;
        }
        // Built again from the slices, because both ways must convert the same bytes in the same
        // order.
        text.clear();
        for (const std::string &p : slices) text += p;
        // The failing mode is left out: the unmapped pair would end the conversion of page 932.
        for (int mode : {FAT_CODEPAGE_SUBSTITUTE, FAT_CODEPAGE_ESCAPE, FAT_CODEPAGE_UNDERSCORE}) {
            fat_codepage *page = pages[name];
            std::vector<char> whole(text.size() * 8);
            size_t length;
            ASSERT_EQ(fat_codepage_to_utf8(page, text.data(), text.size(), whole.data(),
                                           whole.size(), &length, mode),
                      0);
            std::string joined;
            for (const std::string &p : slices) {
                // Eight bytes for each input byte leave room for escapes, and one more is for the
                // terminator.
                std::vector<char> out(p.size() * 8 + 1);
                size_t n;
                ASSERT_EQ(fat_codepage_to_utf8(page, p.data(), p.size(), out.data(), out.size(), &n,
                                               mode),
                          0);
                joined.append(out.data(), n);
            }
            // Compares inside EXPECT_TRUE so that a failure does not print two texts of tens of
            // thousands of bytes.
            EXPECT_TRUE(std::string(whole.data(), length) == joined) << name << " " << mode;
        }
    }
}

} // namespace
