// The helper's readings of its commands' words, each against an oracle of
// its own. The first byte picks the reader, the rest is its input:
//   0  parse_decimal: 8 bytes of the limit, then the word; judged by a
//      128-bit reading of the same word
//   1  fsck_scan_options: NUL-separated words after the command word; judged
//      by getopt over the same words with the checker's option string, so the
//      word the helper authorises is the device the checker opens
//   2  ahci_version_listed: 3 bytes of version, then the list; a list that
//      names the version still does with any entries after a comma
#include "command_arguments.h"
#include "hooks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void check_decimal(const uint8_t *data, size_t size) {
    if (size < 8) return;
    unsigned long long max = 0;
    std::memcpy(&max, data, 8);
    const std::string word(reinterpret_cast<const char *>(data + 8), size - 8);
    unsigned long long value = 7;
    const bool accepted = parse_decimal(word, max, &value);

    bool expected = !word.empty() && word.size() <= 20;
    unsigned __int128 v = 0;
    for (char c : word) {
        if (!expected) break;
        expected = c >= '0' && c <= '9';
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    expected = expected && v <= max;
    if (accepted != expected) __builtin_trap();
    if (accepted ? value != v : value != 7) __builtin_trap();
}

void check_fsck_options(const uint8_t *data, size_t size) {
    std::vector<std::string> words{"fsck_hfs"};
    if (size > 0) {
        std::string word;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                words.push_back(word);
                word.clear();
            } else {
                word += static_cast<char>(data[i]);
            }
        }
        words.push_back(word);
    }
    bool repair = false;
    const size_t first = fsck_scan_options(words, &repair);

    // The checker's own reading: the same option string, the same words.
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    optind = 0; // glibc: start afresh
    opterr = 0;
    bool getopt_repair = false;
    for (int c; (c = getopt(static_cast<int>(words.size()), argv.data(), "+dfglm:npqruy")) != -1;) {
        if (c == 'y') getopt_repair = true;
        if (c == 'n') getopt_repair = false;
    }
    if (first != static_cast<size_t>(optind)) __builtin_trap();
    if (repair != getopt_repair) __builtin_trap();
}

void check_version_list(const uint8_t *data, size_t size) {
    if (size < 3) return;
    const ahci_version version{data[0] % 4u, data[1] % 4u, data[2] % 4u};
    std::string list(reinterpret_cast<const char *>(data + 3), size - 3);
    list.erase(std::find(list.begin(), list.end(), '\0'), list.end());
    // An exact-size copy, so that a read past the list's end is caught.
    std::vector<char> exact(list.begin(), list.end());
    exact.push_back('\0');
    const bool listed = ahci_version_listed(exact.data(), version);
    if (listed && !ahci_version_listed((list + ",x").c_str(), version)) __builtin_trap();
    const std::string own = std::to_string(version.major) + "." + std::to_string(version.minor) +
                            "." + std::to_string(version.patch);
    if (!ahci_version_listed(own.c_str(), version)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
    case 0:
        check_decimal(data + 1, size - 1);
        break;
    case 1:
        check_fsck_options(data + 1, size - 1);
        break;
    default:
        check_version_list(data + 1, size - 1);
        break;
    }
    return 0;
}
