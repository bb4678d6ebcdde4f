/*
 * Converts names among UTF-16, UTF-8 and the classic Mac encodings, checks UTF-8 structure, and
 * compares UTF-16 names without regard to case. Input is taken apart by decode_utf8 or
 * decode_utf16, which report how much they consumed, and written by put_utf8, store16 or the Roman
 * table; the other Mac encodings go through an iconv handle opened for each call. What cannot be
 * converted becomes '?'. U+0000 is written to UTF-8 as C0 80, so a zero byte can end the text.
 * Calls share no changing state, and the converters return the count written without any
 * terminator.
 */
#include "libfsutils/text.h"

#include "text/hfs_case_fold_table.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace {

// Mac OS Roman bytes 0x80-0xFF; 0x00-0x7F are ASCII.
constexpr uint16_t mac_roman_high[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// iconv names of the other Mac encodings. The C library has no Mac variant
// of the CJK encodings; their base standards are what those variants extend.
const char *iconv_name(uint32_t encoding) {
    // Mac OS Roman is not listed and gets null like an unknown encoding, so callers have to deal
    // with it before asking.
    switch (encoding) {
    case TEXT_ENCODING_MAC_JAPANESE:
        return "SHIFT_JIS";
    case TEXT_ENCODING_MAC_CHINESE_TRAD:
        return "BIG5";
    case TEXT_ENCODING_MAC_KOREAN:
        return "EUC-KR";
    case TEXT_ENCODING_MAC_CYRILLIC:
        return "MACCYRILLIC";
    case TEXT_ENCODING_MAC_CHINESE_SIMP:
        return "GB2312";
    case TEXT_ENCODING_MAC_CENTRAL_EUR_ROMAN:
        return "MAC-CENTRALEUROPE";
    case TEXT_ENCODING_MAC_ICELANDIC:
        return "MAC-IS";
    case TEXT_ENCODING_MAC_UKRAINIAN:
        return "MACUKRAINIAN";
    default:
        return nullptr;
    }
}

// Owns one iconv descriptor and closes it on every way out of the caller. Copying is deleted
// because two owners would close the same descriptor twice.
class iconv_handle {
  public:
    // Null names give a handle that is not open.
    iconv_handle(const char *to, const char *from)
        : cd_(to && from ? iconv_open(to, from) : reinterpret_cast<iconv_t>(-1)) {}
    ~iconv_handle() {
        if (ok()) iconv_close(cd_);
    }
    iconv_handle(const iconv_handle &) = delete;
    iconv_handle &operator=(const iconv_handle &) = delete;
    // iconv_open reports failure with the same value that the constructor uses for null names, so
    // one test covers both.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// The units may lie at any address (a name inside an on-disk record at an
// odd offset): copied, never loaded as a uint16_t.
uint16_t load16(const uint16_t *units, size_t i, bool host_order) {
    uint16_t u;
    std::memcpy(&u, units + i, sizeof u);
    // On a little-endian host the bytes 00 E9 load as 0xE900 and are swapped to 0x00E9; a
    // big-endian host has the right value already.
    if (!host_order && std::endian::native == std::endian::little)
        u = static_cast<uint16_t>(u >> 8 | u << 8);
    return u;
}

// The counterpart of load16: swapped first, then copied bytewise, so the target need not be
// aligned either.
void store16(uint16_t *units, size_t i, uint16_t u, bool host_order) {
    if (!host_order && std::endian::native == std::endian::little)
        u = static_cast<uint16_t>(u >> 8 | u << 8);
    std::memcpy(units + i, &u, sizeof u);
}

// Bytes of a code point in the old UTF-8 form (U+0000 as C0 80).
size_t utf8_sequence_length(uint32_t cp) {
    // Must come before the ASCII test, which would give 0 a single byte. put_utf8 takes its length
    // from here, so room checked with this function is exactly the room it uses.
    if (cp == 0) return 2;
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    if (cp < 0x200000) return 4;
    if (cp < 0x4000000) return 5;
    return 6;
}

// Writes the sequence of a code point (room checked by the caller).
size_t put_utf8(uint32_t cp, char *out) {
    size_t n = utf8_sequence_length(cp);
    if (n == 1) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    static constexpr uint8_t lead_marks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Fills from the last byte back, six bits at a time, which leaves the top bits for the lead.
    // U+20AC has n = 3: AC, then 82, then 0xE0 | 2 = E2. U+0000 with n = 2 gives C0 80 by the same
    // steps.
    for (size_t k = n - 1; k > 0; k--) {
        out[k] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(lead_marks[n] | cp);
    return n;
}

enum class decode_status { ok, malformed };

// Decodes one sequence of at most `avail` bytes. A bad lead byte consumes one
// byte; a missing or bad continuation byte ends the sequence before it, so
// that byte is read again as a lead (or as the terminating NUL).
size_t decode_utf8(const uint8_t *p, size_t avail, uint32_t *cp, decode_status *status) {
    // Reads a byte at once, so `avail` must be at least 1. *cp is set only when the status is ok.
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        *status = decode_status::ok;
        return 1;
    }
    // The leading one bits give the length: E2 is 1110 0010, three bytes. A single one is a
    // continuation byte without a lead; seven or eight are FE and FF, which start nothing.
    int ones = std::countl_one(b);
    if (ones == 1 || ones > 6) {
        *status = decode_status::malformed;
        return 1;
    }
    // Keeps the payload of the lead: for E2 the mask is 0x7F >> 3 = 0x0F, leaving 2.
    uint32_t value = b & (0x7Fu >> ones);
    for (int k = 1; k < ones; k++) {
        // `avail` is tested before p[k] is read. The k returned counts the lead and the good
        // continuations: E2 41 consumes 1, and E2 82 at the end of the input consumes 2, so the
        // caller always moves on.
        if (static_cast<size_t>(k) >= avail || (p[k] & 0xC0) != 0x80) {
            *status = decode_status::malformed;
            return k;
        }
        value = value << 6 | (p[k] & 0x3F);
    }
    *cp = value;
    *status = decode_status::ok;
    return ones;
}

// Decodes a UTF-16 slice as utf16be_utf8_length counts it. Returns the units
// consumed; *cp is the code point or UINT32_MAX for a broken pair.
size_t decode_utf16(const uint16_t *units, size_t i, size_t count, bool host_order, uint32_t *cp) {
    uint16_t u = load16(units, i, host_order);
    if (u < 0xD800 || u > 0xDFFF) {
        *cp = u;
        return 1;
    }
    // A surrogate in the last place has no partner, and the unit after it must not be read.
    if (i + 1 >= count) {
        *cp = UINT32_MAX;
        return 1;
    }
    // The second unit decides. D83D DE00 gives 0x1F600; a first unit of DC00 or above is combined
    // in the same way, so values reach 0x20FFFF and can need five UTF-8 bytes.
    uint16_t low = load16(units, i + 1, host_order);
    if (low >= 0xDC00 && low <= 0xDFFF)
        *cp = ((static_cast<uint32_t>(u) - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
    else
        *cp = UINT32_MAX;
    // A broken pair consumes both units as well: D83D 0041 becomes one '?' and the 'A' goes with
    // it.
    return 2;
}

uint8_t unicode_to_mac_roman(uint32_t cp) {
    if (cp < 0x80) return static_cast<uint8_t>(cp);
    // Searches the table backwards from character to byte: U+00E9 stands at index 14, so its byte
    // is 0x8E.
    for (unsigned k = 0; k < 128; k++)
        if (mac_roman_high[k] == cp) return static_cast<uint8_t>(0x80 + k);
    return '?';
}

// Converts one run of legacy bytes without NULs through iconv into
// out[*written, limit). Returns false once the output is full.
bool iconv_run_to_utf8(iconv_t cd, const uint8_t *in, size_t length, char *out, size_t limit,
                       size_t *written) {
    char *src = const_cast<char *>(reinterpret_cast<const char *>(in));
    size_t left = length;
    // Puts the descriptor back into its initial state, so nothing left over from an earlier run
    // affects this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (left > 0) {
        char *dst = out + *written;
        size_t room = limit - *written;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        *written = static_cast<size_t>(dst - out);
        // Any result but -1 means that the whole run was converted.
        if (r != static_cast<size_t>(-1)) break;
        // What was converted before the output ran out stays counted in *written.
        if (errno == E2BIG) return false;
        // An unconvertible or cut-off character becomes '?'.
        if (*written >= limit) return false;
        out[(*written)++] = '?';
        // EINVAL means the run ends inside a character: the '?' just written stands for that tail.
        // Any other error drops one byte and tries again from the next.
        if (errno == EINVAL) break;
        src++;
        left--;
    }
    return true;
}

} // namespace

size_t pascal_to_utf8_with_encoding(const uint8_t *pascal, char *buffer, size_t size,
                                    uint32_t encoding) {
    if (!pascal || !buffer || size == 0) return 0;
    const uint8_t *chars = pascal + 1;
    size_t length = pascal[0];
    // Size 0 was refused above, so this cannot wrap. `written` stays at or below the limit, so the
    // final NUL always fits.
    size_t limit = size - 1; // room for the NUL
    size_t written = 0;

    if (encoding == TEXT_ENCODING_MAC_ROMAN) {
        for (size_t i = 0; i < length; i++) {
            uint32_t cp = chars[i] < 0x80 ? chars[i] : mac_roman_high[chars[i] - 0x80];
            // The first character that does not fit ends the text, so the output is never cut
            // inside a sequence and no shorter character slips in after a gap.
            if (written + utf8_sequence_length(cp) > limit) break;
            written += put_utf8(cp, buffer + written);
        }
        buffer[written] = '\0';
        return written;
    }

    const char *name = iconv_name(encoding);
    // A failure leaves an empty string, so a caller that ignores the 0 still finds a terminated
    // buffer.
    if (!name) {
        buffer[0] = '\0';
        return 0;
    }
    iconv_handle cd("UTF-8", name);
    if (!cd.ok()) {
        buffer[0] = '\0';
        return 0;
    }
    // NUL bytes are kept as C0 80, so the runs between them go through iconv.
    size_t i = 0;
    while (i < length) {
        // Handled here because the UTF-8 made by iconv would hold a plain zero byte, which would
        // end the text early.
        if (chars[i] == 0) {
            if (written + 2 > limit) break;
            written += put_utf8(0, buffer + written);
            i++;
            continue;
        }
        size_t end = i;
        while (end < length && chars[end] != 0) end++;
        // False means the output is full; the text so far is then terminated and returned.
        if (!iconv_run_to_utf8(cd.get(), chars + i, end - i, buffer, limit, &written)) break;
        i = end;
    }
    buffer[written] = '\0';
    return written;
}

size_t pascal_to_utf8(const uint8_t *pascal, char *buffer, size_t size) {
    return pascal_to_utf8_with_encoding(pascal, buffer, size, TEXT_ENCODING_MAC_ROMAN);
}

size_t utf8_to_encoding(const char *utf8, char *buffer, size_t size, uint32_t encoding) {
    if (!utf8 || !buffer) return 0;
    const char *name = nullptr;
    if (encoding != TEXT_ENCODING_MAC_ROMAN) {
        name = iconv_name(encoding);
        if (!name) return 0;
    }
    // For Mac OS Roman both names are null and the handle stays closed; it is not used on that
    // path.
    iconv_handle cd(name, name ? "UTF-8" : nullptr);
    if (name && !cd.ok()) return 0;

    const uint8_t *p = reinterpret_cast<const uint8_t *>(utf8);
    size_t avail = strlen(utf8);
    size_t written = 0;
    // At least one byte is free on each pass, so the single-byte writes below need no check of
    // their own. No terminator is added, and the text may contain a NUL, so the count returned is
    // what tells its end.
    while (avail > 0 && written < size) {
        uint32_t cp = 0;
        decode_status status;
        size_t used = decode_utf8(p, avail, &cp, &status);
        p += used;
        avail -= used;
        if (status != decode_status::ok) {
            buffer[written++] = '?';
        } else if (!name) {
            buffer[written++] = static_cast<char>(unicode_to_mac_roman(cp));
        } else if (cp == 0) {
            buffer[written++] = '\0';
        } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            buffer[written++] = '?';
        } else {
            // Four bytes are enough because code points above U+10FFFF have already become '?'.
            char seq[4];
            size_t n = put_utf8(cp, seq);
            char *src = seq;
            char *dst = buffer + written;
            size_t room = size - written;
            // Each character starts from the initial state, as it is converted on its own.
            iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
            size_t r = iconv(cd.get(), &src, &n, &dst, &room);
            // A character of several bytes that no longer fits ends the text and is not counted.
            if (r == static_cast<size_t>(-1) && errno == E2BIG) break;
            written = static_cast<size_t>(dst - buffer);
            if (r == static_cast<size_t>(-1)) buffer[written++] = '?';
        }
    }
    return written;
}

size_t utf8_to_mac_roman(const char *utf8, char *buffer, size_t size) {
    return utf8_to_encoding(utf8, buffer, size, TEXT_ENCODING_MAC_ROMAN);
}

size_t utf16be_utf8_length(const uint16_t *units, size_t count) {
    if (!units) return 0;
    size_t bytes = 0;
    for (size_t i = 0; i < count;) {
        uint32_t cp;
        // Uses the same decoder as utf16_to_utf8, broken pairs included, so the count equals what
        // that function writes when it has room. A buffer needs one byte more for the NUL.
        i += decode_utf16(units, i, count, false, &cp);
        bytes += cp == UINT32_MAX ? 1 : utf8_sequence_length(cp);
    }
    return bytes;
}

size_t utf16_to_utf8(const uint16_t *units, size_t count, char *buffer, size_t size,
                     bool host_order) {
    if (!buffer || size == 0) return 0;
    size_t written = 0;
    if (units) {
        for (size_t i = 0; i < count && written < size;) {
            uint32_t cp;
            i += decode_utf16(units, i, count, host_order, &cp);
            // Unlike the Pascal conversion, a character that does not fit is replaced and the loop
            // goes on, so later characters may still find room.
            if (cp == UINT32_MAX || utf8_sequence_length(cp) > size - written)
                buffer[written++] = '?';
            else
                written += put_utf8(cp, buffer + written);
        }
    }
    // A full buffer gets no NUL, so callers must go by the count returned.
    if (written < size) buffer[written] = '\0';
    return written;
}

size_t utf8_to_utf16(const char *bytes, size_t count, uint16_t *units, size_t unit_count,
                     bool host_order) {
    if (!units || unit_count == 0) return 0;
    size_t out = 0;
    if (bytes) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes);
        size_t i = 0;
        // Ends at the byte count or at a zero byte, whichever comes first; C0 80 is not a zero
        // byte and decodes to U+0000.
        while (i < count && p[i] != 0 && out < unit_count) {
            uint32_t cp = 0;
            decode_status status;
            i += decode_utf8(p + i, count - i, &cp, &status);
            // The last condition keeps a pair whole: with one unit left, '?' takes its place.
            // Surrogates encoded as three bytes pass this test and are stored as they are.
            if (status != decode_status::ok || cp > 0x10FFFF ||
                (cp > 0xFFFF && out + 1 == unit_count)) {
                store16(units, out++, '?', host_order);
            } else if (cp > 0xFFFF) {
                // For U+1F600 this leaves 0xF600: the upper bits 0x3D give D83D and the lower ten,
                // 0x200, give DE00.
                cp -= 0x10000;
                store16(units, out++, static_cast<uint16_t>(0xD800 + (cp >> 10)), host_order);
                store16(units, out++, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)), host_order);
            } else {
                store16(units, out++, static_cast<uint16_t>(cp), host_order);
            }
        }
    }
    // As in the other direction, the terminator is stored only when a unit is left for it.
    if (out < unit_count) store16(units, out, 0, host_order);
    return out;
}

int utf16be_compare_ci(const uint16_t *a, size_t length_a, const uint16_t *b, size_t length_b) {
    if (!a) length_a = 0;
    if (!b) length_b = 0;
    size_t i = 0, j = 0;
    // Each round takes the next folded character of both names that is not ignored. A name that
    // has run out leaves 0, lower than any other fold: "ab" against "abc" gives 0 against 'c' in
    // the third round, so -1.
    for (;;) {
        // Characters that fold to 0 are skipped; U+0000 itself folds to 0xFFFF.
        uint16_t c1 = 0, c2 = 0;
        while (i < length_a && c1 == 0) c1 = hfs_case_fold(load16(a, i++, false));
        while (j < length_b && c2 == 0) c2 = hfs_case_fold(load16(b, j++, false));
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        // Both are 0 only when both names have ended, since ignored characters were passed over.
        if (c1 == 0) return 0;
    }
}

bool utf8_is_valid(const char *bytes, ssize_t length, bool allow_c0_80) {
    if (!bytes) return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes);
    bool explicit_length = length >= 0;
    // Without a length no end is known, so the NUL alone stops the loop.
    size_t end = explicit_length ? static_cast<size_t>(length) : SIZE_MAX;
    size_t i = 0;
    while (i < end) {
        uint8_t b = p[i];
        // The NUL ends a text without a length, but is not allowed inside one whose length was
        // given.
        if (b == 0) return !explicit_length;
        if (b < 0x80) {
            i++;
            continue;
        }
        // Taken before the general rule, which would accept C0 with any continuation byte.
        if (b == 0xC0) {
            if (!allow_c0_80 || i + 1 >= end || p[i + 1] != 0x80) return false;
            i += 2;
            continue;
        }
        // The lead sets how many bytes must follow, up to six in all. The value they encode is not
        // looked at, so overlong forms and surrogates pass.
        int ones = std::countl_one(b);
        if (ones == 1 || ones > 6) return false;
        for (int k = 1; k < ones; k++) {
            // A NUL terminator fails the continuation test too.
            if (i + k >= end || (p[i + k] & 0xC0) != 0x80) return false;
        }
        i += ones;
    }
    return true;
}
