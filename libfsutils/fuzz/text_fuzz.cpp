// Feeds arbitrary bytes to every text converter with arbitrary buffer sizes
// and checks what each promises: no write past the buffer, NUL placement,
// length agreement between the UTF-16 converters, Mac Roman round trips and
// a consistent name order.
#include "libfsutils/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t room = data[0];
    uint32_t encodings[] = {TEXT_ENCODING_MAC_ROMAN,
                            TEXT_ENCODING_MAC_JAPANESE,
                            TEXT_ENCODING_MAC_CHINESE_TRAD,
                            TEXT_ENCODING_MAC_KOREAN,
                            TEXT_ENCODING_MAC_CYRILLIC,
                            TEXT_ENCODING_MAC_CHINESE_SIMP,
                            TEXT_ENCODING_MAC_CENTRAL_EUR_ROMAN,
                            TEXT_ENCODING_MAC_UKRAINIAN,
                            12345};
    uint32_t encoding = encodings[data[1] % (sizeof encodings / sizeof encodings[0])];
    data += 2;
    size -= 2;

    // Exactly sized heap buffers, so that any overrun is caught.
    std::vector<uint8_t> input(data, data + size);

    // Length-prefixed legacy string to UTF-8.
    std::vector<uint8_t> pascal(1 + (size > 255 ? 255 : size));
    pascal[0] = static_cast<uint8_t>(pascal.size() - 1);
    memcpy(pascal.data() + 1, data, pascal.size() - 1);
    {
        std::vector<char> out(room);
        size_t n = pascal_to_utf8_with_encoding(pascal.data(), out.data(), out.size(), encoding);
        if (room == 0) {
            check(n == 0);
        } else {
            check(n < room && out[n] == '\0');
            check(utf8_is_valid(out.data(), -1, true));
        }
    }
    // Mac Roman is one character per byte: it must round-trip when it fits.
    if (encoding == TEXT_ENCODING_MAC_ROMAN) {
        std::vector<char> utf8(3 * 255 + 1);
        size_t n = pascal_to_utf8(pascal.data(), utf8.data(), utf8.size());
        check(n < utf8.size());
        std::vector<char> back(255);
        size_t m = utf8_to_mac_roman(utf8.data(), back.data(), back.size());
        size_t len = pascal[0];
        check(m == len && memcmp(back.data(), pascal.data() + 1, len) == 0);
    }

    // UTF-8 (NUL-terminated) to a legacy encoding.
    {
        std::vector<char> text(input.begin(), input.end());
        text.push_back('\0');
        std::vector<char> out(room);
        size_t n = utf8_to_encoding(text.data(), out.data(), out.size(), encoding);
        check(n <= room);
    }

    // UTF-8 bytes to UTF-16 and back.
    {
        size_t unit_room = room / 2;
        std::vector<uint16_t> units(unit_room);
        bool host = room & 1;
        size_t n = utf8_to_utf16(reinterpret_cast<const char *>(input.data()), input.size(),
                                 units.data(), units.size(), host);
        check(n <= unit_room);
        if (n < unit_room) check(units[n] == 0);
        std::vector<char> out(4 * n + 1);
        size_t m = utf16_to_utf8(units.data(), n, out.data(), out.size(), host);
        check(m < out.size() && out[m] == '\0');
        check(utf8_is_valid(out.data(), static_cast<ssize_t>(m), true));
    }

    // Raw bytes as big-endian UTF-16: the length function predicts the output.
    {
        std::vector<uint16_t> units(size / 2);
        if (!units.empty()) memcpy(units.data(), data, units.size() * 2);
        size_t need = utf16be_utf8_length(units.data(), units.size());
        std::vector<char> out(need + 1);
        size_t m = utf16_to_utf8(units.data(), units.size(), out.data(), out.size(), false);
        check(m == need && out[m] == '\0');
        std::vector<char> small(room);
        m = utf16_to_utf8(units.data(), units.size(), small.data(), small.size(), false);
        check(m <= room && (m == room || small[m] == '\0'));

        // The name order is antisymmetric and reflexive.
        size_t half = units.size() / 2;
        const uint16_t *a = units.data(), *b = units.data() + half;
        size_t la = half, lb = units.size() - half;
        int ab = utf16be_compare_ci(a, la, b, lb);
        check(ab >= -1 && ab <= 1);
        check(utf16be_compare_ci(b, lb, a, la) == -ab);
        check(utf16be_compare_ci(a, la, a, la) == 0);
    }

    // The structure check with both length conventions: without a zero byte
    // in the input they judge the same bytes.
    {
        const bool sized = utf8_is_valid(reinterpret_cast<const char *>(input.data()),
                                         static_cast<ssize_t>(size), room & 2);
        std::vector<char> text(input.begin(), input.end());
        text.push_back('\0');
        const bool terminated = utf8_is_valid(text.data(), -1, room & 2);
        if (std::find(input.begin(), input.end(), uint8_t(0)) == input.end())
            check(sized == terminated);
    }
    return 0;
}
