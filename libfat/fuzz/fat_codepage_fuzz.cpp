// Code pages: the input is XORed onto one of our page files (its first
// byte picks the page, plain or gzip-compressed, and the conversion mode),
// which is then loaded and converts a fixed text both ways and the input's
// tail as a string. An input of zeros is the intact page.
#include "libfat/fat_codepage.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

const std::vector<uint8_t> &base(unsigned which) {
    static const std::vector<uint8_t> pages[3] = {
        read_file(FAT_CODEPAGE_DIR "/cp437.codepage"),
        read_file(FAT_CODEPAGE_DIR "/cp850.codepage"),
        read_file(FAT_CODEPAGE_DIR "/cp932.codepage"),
    };
    return pages[which % 3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t control = data[0];
    std::vector<uint8_t> file = base(control & 3);
    if (file.empty()) std::abort(); // the pages must be found
    // The header, offsets and programs lie in the first KiB; the rest of the
    // input lands on the tables further on.
    size_t k = 1;
    for (size_t i = 0; k < size && i < file.size(); i += i < 1024 ? 1 : 97, k++) file[i] ^= data[k];

    static const std::string path = "/tmp/fat_codepage_fuzz." + std::to_string(getpid());
    std::string name = path + ((control & 4) ? ".codepage.gz" : ".codepage");
    if (control & 4) {
        gzFile gz = gzopen(name.c_str(), "wb1");
        gzwrite(gz, file.data(), unsigned(file.size()));
        gzclose(gz);
    } else {
        FILE *f = std::fopen(name.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    fat_codepage *page = fat_codepage_load(name.c_str());
    std::remove(name.c_str());
    if (!page) return 0;
    int mode = (control >> 3) & 7;
    char out[64];
    size_t length;
    const char text[] = "KORVANE \x82\xA0\x81\x40\xE9\x80 end";
    const char utf8[] = "Korvane \xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80 end";
    // Fuzzed text and modes may be refused: only a crash or overrun counts.
    (void)fat_codepage_to_utf8(page, text, 0, out, sizeof out, &length, mode);
    (void)fat_codepage_from_utf8(page, utf8, 0, out, sizeof out, &length, mode);
    std::string tail(reinterpret_cast<const char *>(data + k), size - k);
    (void)fat_codepage_to_utf8(page, tail.data(), tail.size(), out, (control >> 6) * 7, &length,
                               mode);
    (void)fat_codepage_from_utf8(page, tail.data(), tail.size(), out, sizeof out, &length, mode);
    fat_codepage_unload_for_testing(page); // else every run's page stays loaded
    return 0;
}
