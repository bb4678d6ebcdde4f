/*
 * Reads numbers and options from command words by strict rules: a refused number leaves the output
 * alone, and the option scan stops where the operands begin.
 */
#include "command_arguments.h"

#include <algorithm>

bool parse_decimal(const std::string &word, unsigned long long max, unsigned long long *value) {
    if (word.empty() || word.size() > 20) return false;
    unsigned long long v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        // With max 255, "256" is refused at the 6: v is 25, above (255 - 6) / 10 = 24.
        const unsigned digit = static_cast<unsigned>(c - '0');
        // digit > max first: max - digit must not wrap for a small limit.
        if (digit > max || v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

size_t fsck_scan_options(const std::vector<std::string> &words, bool *repair) {
    *repair = false;
    size_t i = 1;
    for (; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "--") return i + 1;
        if (w.size() < 2 || w[0] != '-') break;
        for (size_t k = 1; k < w.size(); ++k) {
            const char c = w[k];
            if (c == 'y') *repair = true;
            if (c == 'n') *repair = false;
            if (c == 'm') {
                if (k + 1 == w.size()) ++i; // the value is the next word
                // The rest of the word is m's value, so the y in "-my" does not set repair.
                break;
            }
        }
    }
    // A final "-m" without a value leaves i one past the end.
    return std::min(i, words.size());
}
