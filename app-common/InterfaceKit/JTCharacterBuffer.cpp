/*
 * Turns bytes that arrive in chunks of any size into UTF-16 text that callers take off the front.
 * putBytesLength() only stores bytes; a reader that needs more text calls decodeBufferedBytes(),
 * which moves converted units to stringBuffer_, so encoding errors surface while reading. Both
 * buffers have a start offset marking what is consumed, and the consumed part is cut off only once
 * it is at least half of the buffer. Searching readers return no value when nothing matches, and
 * can be called again after more bytes arrive.
 */
#include "InterfaceKit/JTCharacterBuffer.h"

#include "JTApp/JTException.h"

#include <libfsutils/text.h>

#include <array>
#include <cstring>

namespace {

// Has to be at least 2: a surrogate pair that does not fit makes no units, and
// decodeBufferedBytes() stops on a pass that makes none.
constexpr qsizetype unitsPerPass = 256;

// The upper half of Mac OS Roman, read once from the storage library's table.
const std::array<char16_t, 128> &macRomanHigh() {
    static const std::array<char16_t, 128> table = [] {
        std::array<char16_t, 128> high{};
        for (int k = 0; k < 128; ++k) {
            const uint8_t pascal[2] = {1, static_cast<uint8_t>(0x80 + k)};
            char utf8[8] = {};
            const size_t n =
                pascal_to_utf8_with_encoding(pascal, utf8, sizeof utf8, TEXT_ENCODING_MAC_ROMAN);
            // The question mark stands if the conversion writes nothing.
            uint16_t unit[2] = {u'?', 0};
            utf8_to_utf16(utf8, n, unit, 2, true);
            high[k] = unit[0];
        }
        return high;
    }();
    return table;
}

using Conversion = JTCharacterBuffer::Conversion;

// Stops at the end of input, when the room runs out or at an invalid sequence. What came before an
// invalid sequence still counts as used and made, so the caller can keep it.
Conversion convertUtf8(const uint8_t *in, qsizetype length, char16_t *out, qsizetype room) {
    Conversion c;
    qsizetype i = 0, o = 0;
    while (i < length && o < room) {
        const uint8_t b0 = in[i];
        if (b0 < 0x80) {
            out[o++] = b0;
            ++i;
            continue;
        }
        int extra;
        // min is the smallest code point that needs this length: C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        uint32_t cp, min;
        if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            c.status = 1;
            break;
        }
        bool bad = false;
        int k = 1;
        for (; k <= extra && i + k < length; ++k) {
            if ((in[i + k] & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            // E2 82 AC goes from 2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (in[i + k] & 0x3F);
        }
        // A sequence cut by the end of the bytes is invalid input too; the
        // caller tells it from a bad one.
        if (bad || k <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
            c.status = 1;
            break;
        }
        if (cp >= 0x10000) {
            // Leaves the sequence unread with status 0, so a pair is not split between passes.
            if (o + 2 > room) break;
            // U+1F600 leaves 0xF600, which gives the units D83D and DE00.
            cp -= 0x10000;
            out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[o++] = static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    c.bytesUsed = i;
    c.unitsMade = o;
    return c;
}

[[noreturn]] void raiseEncodingError(int status) {
    throw JTException(QStringLiteral("JTCharacterBufferEncodingException"),
                      QStringLiteral("Unable to decode character data (error %1)").arg(status),
                      {{QStringLiteral("error"), status}});
}

bool isLineBreak(QChar c) {
    return c == u'\r' || c == u'\n';
}

} // namespace

Conversion JTCharacterBuffer::convert(uint64_t encoding, const char *bytes, qsizetype length,
                                      char16_t *units, qsizetype maxUnits) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(bytes);
    if (encoding == JTUTF8StringEncoding) return convertUtf8(in, length, units, maxUnits);
    Conversion c;
    if (encoding != JTASCIIStringEncoding && encoding != JTISOLatin1StringEncoding &&
        encoding != JTMacOSRomanStringEncoding) {
        c.status = length > 0 ? 2 : 0;
        return c;
    }
    const qsizetype n = qMin(length, maxUnits);
    qsizetype i = 0;
    for (; i < n; ++i) {
        const uint8_t b = in[i];
        if (b < 0x80 || encoding == JTISOLatin1StringEncoding) {
            units[i] = b;
        } else if (encoding == JTMacOSRomanStringEncoding) {
            units[i] = macRomanHigh()[b - 0x80];
        } else {
            c.status = 1;
            break;
        }
    }
    // One byte makes one unit in these encodings, so the counts agree.
    c.bytesUsed = c.unitsMade = i;
    return c;
}

void JTCharacterBuffer::putBytesLength(const void *bytes, qsizetype length) {
    if (length <= 0) return;
    // Moves the unread rest only when it is no longer than the consumed part: of 1000 bytes, 600
    // consumed lets the other 400 move, 300 consumed does not.
    if (dataStart_ > 0 && dataStart_ >= dataBuffer_.size() - dataStart_) {
        dataBuffer_.remove(0, dataStart_);
        dataStart_ = 0;
    }
    dataBuffer_.append(static_cast<const char *>(bytes), length);
}

void JTCharacterBuffer::decodeBufferedBytes() {
    char16_t units[unitsPerPass];
    while (dataStart_ < dataBuffer_.size()) {
        const Conversion c = convert(encoding_, dataBuffer_.constData() + dataStart_,
                                     dataBuffer_.size() - dataStart_, units, unitsPerPass);
        // Reached once the bad bytes are at the front; units before them were appended on an
        // earlier pass.
        if (c.unitsMade == 0 && c.status == 1) {
            const qsizetype left = dataBuffer_.size() - dataStart_;
            if (encoding_ != JTUTF8StringEncoding) return;
            // The start of a sequence that the next chunk may finish is kept;
            // a sequence that these bytes would already complete is bad.
            const uint8_t first = static_cast<uint8_t>(dataBuffer_[dataStart_]);
            const bool complete = ((first & 0xE0) == 0xC0 && left >= 2) ||
                                  ((first & 0xF0) == 0xE0 && left >= 3) ||
                                  ((first & 0xF8) == 0xF0 && left >= 4);
            // E2 82 alone waits for more bytes; with a third byte present, a sequence that still
            // fails raises the exception.
            if (left > 4 || complete) raiseEncodingError(1);
            return;
        }
        if (c.unitsMade == 0 && c.status != 0) raiseEncodingError(c.status);
        if (c.unitsMade == 0 || c.bytesUsed == 0) return;
        compact();
        stringBuffer_.append(reinterpret_cast<const QChar *>(units), c.unitsMade);
        dataStart_ += c.bytesUsed;
    }
    dataBuffer_.clear();
    dataStart_ = 0;
}

void JTCharacterBuffer::compact() {
    if (stringStart_ > 0 && stringStart_ >= stringBuffer_.size() - stringStart_) {
        stringBuffer_.remove(0, stringStart_);
        stringStart_ = 0;
    }
}

QString JTCharacterBuffer::take(qsizetype n) {
    QString taken = buffered().left(n).toString();
    drop(n);
    return taken;
}

void JTCharacterBuffer::drop(qsizetype n) {
    // n must not exceed the buffered count, or the start would pass the end.
    stringStart_ += n;
    if (stringStart_ == stringBuffer_.size()) {
        stringBuffer_.resize(0);
        stringStart_ = 0;
    }
}

qsizetype JTCharacterBuffer::count() {
    decodeBufferedBytes();
    return bufferedCharacterCount();
}

QChar JTCharacterBuffer::getCharacter() {
    if (bufferedCharacterCount() == 0) decodeBufferedBytes();
    if (bufferedCharacterCount() == 0)
        throw JTException(QStringLiteral("JTCharacterBufferEmpty"),
                          QStringLiteral("There are no more bytes in this JTCharacterBuffer"));
    // Copied first, because take() may empty stringBuffer_.
    const QChar c = stringBuffer_[stringStart_];
    take(1);
    return c;
}

QString JTCharacterBuffer::getString() {
    decodeBufferedBytes();
    return take(bufferedCharacterCount());
}

QString JTCharacterBuffer::getStringOfLength(qsizetype n) {
    if (n < 0) n = 0;
    if (bufferedCharacterCount() < n) decodeBufferedBytes();
    // Returns fewer than n characters if the bytes run out.
    return take(qMin(n, bufferedCharacterCount()));
}

std::optional<QString> JTCharacterBuffer::getStringUpToCharacterInSet(const JTCharacterSet &set) {
    auto find = [&] {
        const QStringView text = buffered();
        for (qsizetype k = 0; k < text.size(); ++k)
            if (set(text[k])) return k;
        return qsizetype(-1);
    };
    qsizetype at = find();
    if (at < 0) {
        decodeBufferedBytes();
        at = find();
    }
    if (at < 0) return std::nullopt;
    // The matching character stays buffered, so a match at the front gives an empty string rather
    // than no value.
    return take(at);
}

std::optional<QString> JTCharacterBuffer::getStringWithCharacterInSet(const JTCharacterSet &set) {
    auto first = [&] { return bufferedCharacterCount() > 0 && set(stringBuffer_[stringStart_]); };
    if (!first()) decodeBufferedBytes();
    if (!first()) return std::nullopt;
    return take(1);
}

std::optional<QString> JTCharacterBuffer::getLine() {
    // Breaks left at the front by a CR LF that arrived in two chunks (or by
    // empty lines) are skipped like the ones after a line.
    dropLeadingLineBreaks();
    // Counted from the start of the unread text, so it stays right when compact() shifts the
    // buffer, and the second search skips what the first has seen.
    qsizetype searched = 0;
    auto find = [&] {
        const QStringView text = buffered();
        for (qsizetype k = searched; k < text.size(); ++k)
            if (isLineBreak(text[k])) return k;
        searched = text.size();
        return qsizetype(-1);
    };
    qsizetype at = find();
    if (at < 0) {
        decodeBufferedBytes();
        // searched is 0 only if no text was buffered before decoding, so the new text may begin
        // with breaks.
        if (searched == 0) dropLeadingLineBreaks();
        at = find();
    }
    // An unfinished last line stays buffered, where getString() can fetch it.
    if (at < 0) return std::nullopt;
    QString line = take(at);
    // Drops the whole run of breaks, so blank lines are not reported: a, CR LF, CR LF, b, LF gives
    // a, then b.
    dropLeadingLineBreaks();
    return line;
}

void JTCharacterBuffer::dropLeadingLineBreaks() {
    qsizetype breaks = 0;
    const QStringView rest = buffered();
    while (breaks < rest.size() && isLineBreak(rest[breaks])) ++breaks;
    drop(breaks);
}
