// Writes the code-page files of the FAT library from glibc's iconv tables:
// cp437.codepage, cp850.codepage and cp932.codepage, little-endian.
//
// Regenerate: build the target fat_codepage_generator and run
//   build/.../libfat/fat_codepage_generator libfat/codepages
//
// Single-byte pages decode through a 256-entry table of Unicode values and
// encode through a 65536-entry byte table. Code page 932 marks its lead
// bytes in the single-byte table (0xFFFF) and asks for a second byte;
// double-byte codes 0x8100 to 0xFCFF decode through a second table, and
// encoding gives one or two bytes from a 16-bit table.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

constexpr uint16_t lead_mark = 0xFFFF;
constexpr uint32_t double_base = 0x8100, double_count = 0xFD00 - 0x8100;

// One character from iconv: the Unicode value, or -1 when it gives no
// single whole character for all of the input.
long decode(iconv_t cd, const uint8_t *bytes, size_t n) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(bytes));
    uint32_t out[4];
    char *o = reinterpret_cast<char *>(out);
    size_t left = n, room = sizeof out;
    if (iconv(cd, &in, &left, &o, &room) == size_t(-1) || left != 0) return -1;
    if (sizeof out - room != 4) return -1;
    return long(out[0]);
}

// The code-page bytes of one Unicode value, empty when unmappable.
std::vector<uint8_t> encode(iconv_t cd, uint32_t c) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = reinterpret_cast<char *>(&c);
    uint8_t out[8];
    char *o = reinterpret_cast<char *>(out);
    size_t left = 4, room = sizeof out;
    if (iconv(cd, &in, &left, &o, &room) == size_t(-1) || left != 0) return {};
    return std::vector<uint8_t>(out, out + (sizeof out - room));
}

void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> program(const std::vector<uint16_t> &words) {
    std::vector<uint8_t> p(4, 0);
    put16(p, uint16_t(words.size()));
    for (uint16_t w : words) put16(p, w);
    return p;
}

bool write_page(const std::string &path, uint32_t number, const char *name,
                const std::vector<std::vector<uint8_t>> &parts) {
    std::vector<uint8_t> file;
    file.insert(file.end(), {'E', 'G', 'P', 'C'});
    put32(file, 0);
    put32(file, number);
    char padded[32] = {};
    std::strncpy(padded, name, sizeof padded - 1);
    file.insert(file.end(), padded, padded + 32);
    file.resize(148, 0);
    put16(file, 2); // first table: index 2
    put16(file, uint16_t(parts.size()));
    uint32_t at = uint32_t(file.size() + 4 * parts.size());
    for (const auto &part : parts) {
        put32(file, at);
        at += uint32_t((part.size() + 3) & ~size_t(3));
    }
    for (const auto &part : parts) {
        file.insert(file.end(), part.begin(), part.end());
        file.resize((file.size() + 3) & ~size_t(3), 0);
    }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

// Encoding is the same program for every page: U+0000 is 0, values above
// the BMP are unmappable, others come from table `table` (width 0 bytes, 1
// 16-bit).
std::vector<uint16_t> encoding_program(unsigned width, unsigned table) {
    return {
        0x1000,
        0x0000, // compare 0
        0x7010, // emit if equal
        0x1000,
        0xFFFF,                                  // compare 0xFFFF
        0x7160,                                  // unmappable if greater
        uint16_t(0x6000 | (width << 8) | table), // lookup
        0x7060,                                  // emit when found
        0x7100,                                  // unmappable
        0x30FC,                                  // (mode 3: '_') back to the lookup
    };
}

bool single_byte(const std::string &dir, uint32_t number, const char *iconv_name) {
    iconv_t to = iconv_open("UTF-32LE", iconv_name), from = iconv_open(iconv_name, "UTF-32LE");
    if (to == iconv_t(-1) || from == iconv_t(-1)) return false;
    std::vector<uint8_t> decode_table, encode_table(65536, 0);
    for (unsigned b = 0; b < 256; b++) {
        uint8_t byte = uint8_t(b);
        long u = decode(to, &byte, 1);
        put16(decode_table, u < 0 || u > 0xFFFF ? 0 : uint16_t(u));
    }
    for (uint32_t c = 1; c < 65536; c++) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::vector<uint8_t> bytes = encode(from, c);
        if (bytes.size() == 1) encode_table[c] = bytes[0];
    }
    iconv_close(to);
    iconv_close(from);
    std::vector<uint16_t> decoding = {
        0x1000, 0x0000, // compare 0
        0x7010,         // emit if equal
        0x6101,         // 3: lookup in table 1
        0x7060,         // 4: emit when found
        0x7100,         // 5: unmappable
        0x30FC,         // 6: (mode 3: '_') back to 3
    };
    char name[16];
    std::snprintf(name, sizeof name, "cp%u", number);
    return write_page(
        dir + "/" + name + ".codepage", number, name,
        {program(decoding), program(encoding_program(0, 2)), decode_table, encode_table});
}

bool cp932(const std::string &dir) {
    iconv_t to = iconv_open("UTF-32LE", "CP932"), from = iconv_open("CP932", "UTF-32LE");
    if (to == iconv_t(-1) || from == iconv_t(-1)) return false;
    std::vector<uint16_t> singles(256, 0);
    for (unsigned b = 0; b < 256; b++) {
        uint8_t byte = uint8_t(b);
        long u = decode(to, &byte, 1);
        if (u >= 0 && u <= 0xFFFF) {
            singles[b] = uint16_t(u);
            continue;
        }
        // A lead byte: some second byte completes it.
        for (unsigned t = 0x40; t < 256; t++) {
            uint8_t pair[2] = {byte, uint8_t(t)};
            if (b >= 0x81 && decode(to, pair, 2) >= 0) {
                singles[b] = lead_mark;
                break;
            }
        }
    }
    std::vector<uint8_t> single_table, double_table, encode_table;
    for (uint16_t v : singles) put16(single_table, v);
    for (uint32_t code = double_base; code < double_base + double_count; code++) {
        uint8_t pair[2] = {uint8_t(code >> 8), uint8_t(code)};
        long u = singles[pair[0]] == lead_mark ? decode(to, pair, 2) : -1;
        put16(double_table, u < 0 || u > 0xFFFF ? 0 : uint16_t(u));
    }
    for (uint32_t c = 0; c < 65536; c++) {
        uint16_t v = 0;
        if (c != 0 && (c < 0xD800 || c > 0xDFFF)) {
            std::vector<uint8_t> bytes = encode(from, c);
            if (bytes.size() == 1) v = bytes[0];
            if (bytes.size() == 2) v = uint16_t(bytes[0] << 8 | bytes[1]);
        }
        put16(encode_table, v);
    }
    iconv_close(to);
    iconv_close(from);
    std::vector<uint16_t> decoding = {
        0x1000, 0x0000, // 0: compare 0
        0x7010,         // 2: emit if equal
        0x1100,         // 3: compare 0x100
        0x3509,         // 4: branch if >= to 14 (a double byte)
        0x6102,         // 5: lookup in table 2 (single bytes)
        0x1000, 0xFFFF, // 6: compare with the lead mark
        0x7210,         // 8: second byte if equal
        0x1000, 0x0000, // 9: compare 0
        0x7060,         // 11: emit if above
        0x7100,         // 12: unmappable
        0x30F7,         // 13: (mode 3: '_') back to 5
        0x8000, 0x8100, // 14: subtract 0x8100
        0x6103,         // 16: lookup in table 3 (double bytes)
        0x7060,         // 17: emit when found
        0x7100,         // 18: unmappable
        0x30F1,         // 19: (mode 3: '_') back to 5
    };
    return write_page(dir + "/cp932.codepage", 932, "cp932",
                      {program(decoding), program(encoding_program(1, 1)), encode_table,
                       single_table, double_table});
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (!single_byte(dir, 437, "CP437") || !single_byte(dir, 850, "CP850") || !cp932(dir)) {
        std::fprintf(stderr, "cannot write the code pages: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
