// Text conversions shared by the file-system libraries: length-prefixed
// strings in legacy Mac text encodings, UTF-8 and UTF-16 as HFS+ stores it,
// the HFS+ case-insensitive name order and a UTF-8 structure check.
//
// UTF-8 here is the old unrestricted form: code points up to 0x7FFFFFFF in
// up to six bytes, and U+0000 inside a string written as C0 80. UTF-16 is
// big-endian in memory unless a host-order flag says otherwise. Nothing here
// allocates what it returns; every call returns a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Mac text encodings understood here. Mac OS Roman is built in; the others
// go through iconv and fail (0) where the C library lacks them.
enum : uint32_t {
    TEXT_ENCODING_MAC_ROMAN = 0,
    TEXT_ENCODING_MAC_JAPANESE = 1,
    TEXT_ENCODING_MAC_CHINESE_TRAD = 2,
    TEXT_ENCODING_MAC_KOREAN = 3,
    TEXT_ENCODING_MAC_CYRILLIC = 7,
    TEXT_ENCODING_MAC_CHINESE_SIMP = 25,
    TEXT_ENCODING_MAC_CENTRAL_EUR_ROMAN = 29,
    TEXT_ENCODING_MAC_ICELANDIC = 37,
    TEXT_ENCODING_MAC_UKRAINIAN = 152,
};

// Converts a length-prefixed string (length byte, then the characters) to
// UTF-8, '?' for each character that cannot be converted, whole characters
// only, and NUL-terminates within `size` bytes. Returns the bytes before the
// NUL; 0 when nothing can be made (null arguments, size 0, unknown encoding).
size_t pascal_to_utf8_with_encoding(const uint8_t *pascal, char *buffer, size_t size,
                                    uint32_t encoding);
size_t pascal_to_utf8(const uint8_t *pascal, char *buffer, size_t size);

// Converts a NUL-terminated UTF-8 string to an encoding, '?' for characters
// (or malformed bytes) it cannot hold, without a terminating NUL. Returns the
// bytes written (0 for a null string or an unknown encoding).
size_t utf8_to_encoding(const char *utf8, char *buffer, size_t size, uint32_t encoding);
size_t utf8_to_mac_roman(const char *utf8, char *buffer, size_t size);

// The UTF-8 bytes utf16_to_utf8 writes for these big-endian units, given room.
size_t utf16be_utf8_length(const uint16_t *units, size_t count);

// UTF-16 to UTF-8. A broken surrogate pair, or a sequence that does not fit
// in the room left, is written as '?'. Writes a NUL when room is left and
// returns the bytes written without it.
size_t utf16_to_utf8(const uint16_t *units, size_t count, char *buffer, size_t size,
                     bool host_order);

// UTF-8 to UTF-16, stopping at a NUL byte, at `count` bytes or when the units
// are full. Malformed or truncated sequences become '?', as do code points
// above U+10FFFF or a pair with one unit of room. Writes a 0 unit when room
// is left and returns the units written without it.
size_t utf8_to_utf16(const char *bytes, size_t count, uint16_t *units, size_t unit_count,
                     bool host_order);

// The HFS+ case-insensitive order of two big-endian names (lengths in
// units): -1, 0 or 1. A null name counts as empty.
[[nodiscard]] int utf16be_compare_ci(const uint16_t *a, size_t length_a, const uint16_t *b,
                                     size_t length_b);

// True when the bytes are structurally well-formed UTF-8 of the old form.
// With length -1 the string ends at its NUL; with an explicit length a NUL
// byte makes it invalid. C0 is accepted only as C0 80 and only when
// `allow_c0_80` is set.
[[nodiscard]] bool utf8_is_valid(const char *bytes, ssize_t length, bool allow_c0_80);
