// OEM code pages for FAT labels and short names, loaded from ".codepage"
// files (or the same gzip-compressed as ".codepage.gz"). Each file holds a
// decoding program (code page to Unicode), an encoding program (Unicode to
// code page) for a small interpreter, and the tables they look up.
//
// File, byte offsets (numbers in the file's byte order):
//     0   4  magic "EGPC" (little-endian file) or "CPGE" (big-endian)
//     4   4  reserved
//     8   4  code page number
//    12  32  name, zero-padded
//    44  96  reserved
//   140   8  room for the in-memory list link (ignored)
//   148   2  index of the first table in the offset array
//   150   2  number of offsets (at least 1)
//   152  4n  offsets from the file's start: 0 decoding program, 1 encoding
//            program, the tables from the index at 148 on
// Program: 4 bytes reserved, a 16-bit count of words, the 16-bit words.
// Instructions by their top four bits; a short operand of 0 means the
// operand follows (one word, or a 32-bit value for the 32-bit forms):
//   0x1 compare 16-bit (low 12 bits)      0x2 compare 32-bit (low 12 bits)
//   0x3 branch: condition in bits 8-10, bit 11 absolute, target in the low
//       8 bits (relative: signed) or the next word
//   0x4 load 16-bit      0x5 load 32-bit   0x8 subtract, 0x9 add (16-bit)
//   0x6 lookup: 0x60 byte, 0x61 16-bit, 0x62 32-bit table, number in the
//       low 8 bits; flag = value != 0
//   0x7 end if the condition in bits 4-6 holds: 0x70 emit, 0x71 unmappable,
//       0x72 take a second byte (decoding: previous byte * 256 + next)
//   0xA range compare, two operands (0xA1..: 32-bit, else 16-bit)
//   0x0, 0xB-0xF no operation
// Conditions: 0 always, 1 equal, 2 not equal, 3 <=, 4 <, 5 >=, 6 >.
#pragma once

#include <cstddef>
#include <cstdint>

struct fat_codepage;

// Refused: larger than 1 MiB (also once decompressed), a bad magic, offsets
// or programs outside the file. Loaded pages go to the head of one
// process-wide list and stay loaded.
fat_codepage *fat_codepage_load(const char *path);
// Takes a page off the list and frees it. For tests and fuzz targets only,
// which load pages without end: callers hold pages by pointer, so the product
// never unloads one.
void fat_codepage_unload_for_testing(fat_codepage *page);
// Every regular "*.codepage" and "*.codepage.gz" file of a folder; answers
// the number loaded, -1 when the folder cannot be read.
[[nodiscard]] int fat_codepage_load_dir(const char *path);
fat_codepage *fat_codepage_find(uint32_t number);
// Case-insensitive over at most 32 characters.
fat_codepage *fat_codepage_find_by_name(const char *name);
// The list, most recently loaded first.
fat_codepage *fat_codepage_first();
fat_codepage *fat_codepage_next(const fat_codepage *page);
uint32_t fat_codepage_number(const fat_codepage *page);
const char *fat_codepage_name(const fat_codepage *page);
// The program at an offset-array index, null past the count.
const void *fat_codepage_program(const fat_codepage *page, unsigned index);

// Unmappable characters: 0 fail (-1), 1 substitute ('?' or U+FFFD), 2 an
// escape (\xHH, \uHHHH ...), 3 continue the program with '_', other: drop.
enum : int {
    FAT_CODEPAGE_FAIL = 0,
    FAT_CODEPAGE_SUBSTITUTE = 1,
    FAT_CODEPAGE_ESCAPE = 2,
    FAT_CODEPAGE_UNDERSCORE = 3,
};

// A length of 0: the input is zero-terminated. At most size - 1 bytes are
// written, then a zero (nothing at all for size 0); `out_length` gets the
// length the whole result needs. 0, -1 bad input or an unmappable character
// in mode 0, -2 a faulty program.
[[nodiscard]] int fat_codepage_to_utf8(const fat_codepage *page, const char *input, size_t length,
                                       char *output, size_t size, size_t *out_length, int mode);
[[nodiscard]] int fat_codepage_from_utf8(const fat_codepage *page, const char *input, size_t length,
                                         char *output, size_t size, size_t *out_length, int mode);
// Direction 0 decodes (code page to UTF-8), 1 encodes.
[[nodiscard]] int fat_codepage_convert(const fat_codepage *page, const void *program,
                                       const char *input, size_t length, char *output, size_t size,
                                       size_t *out_length, int mode, int direction);
