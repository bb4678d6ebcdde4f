/*
 * Pulls boot entries of the form multi(0)disk(0)rdisk(0)partition(2)\WINDOWS out of boot.ini text,
 * one for each successful call of next(). next() searches for the opening word, checks that it
 * stands where an entry may begin, and hands its offset to parseAt(), which reads the fields
 * strictly in order. The scan position is kept between calls, so they walk forward through the
 * text, and a malformed entry is logged and passed over.
 */
#include "libpart/BootIni.h"

#include "JTApp/JTLog.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kMulti = "multi(";
// The longest Windows folder an entry may name.
constexpr size_t kMaxDirectory = 1024;

bool startsEntry(const char *text, size_t at) {
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) at--;
    // Once blanks are skipped, default=multi( passes, while x multi( fails because the walk back
    // stops at x.
    return at == 0 || text[at - 1] == '\n' || text[at - 1] == '=';
}

// Digits only: no sign or blank may come first, and the value must fit.
bool number(const char *text, size_t length, size_t *at, uint32_t *value) {
    uint64_t n = 0;
    const size_t start = *at;
    while (*at < length && text[*at] >= '0' && text[*at] <= '9') {
        n = n * 10 + uint64_t(text[*at] - '0');
        // Checking after each digit keeps n small enough that the next n * 10 cannot overflow 64
        // bits; 4294967296 fails on its last digit.
        if (n > UINT32_MAX) return false;
        (*at)++;
    }
    *value = uint32_t(n);
    return *at > start;
}

bool literal(const char *text, size_t length, size_t *at, std::string_view word) {
    if (length - *at < word.size() || std::memcmp(text + *at, word.data(), word.size()) != 0)
        return false;
    *at += word.size();
    return true;
}

} // namespace

bool BootIniScanner::parseAt(size_t at, BootIniEntry *entry, size_t *end) const {
    if (!literal(text_, length_, &at, kMulti) || !number(text_, length_, &at, &entry->multi) ||
        !literal(text_, length_, &at, ")disk(") || !number(text_, length_, &at, &entry->disk) ||
        !literal(text_, length_, &at, ")rdisk(") || !number(text_, length_, &at, &entry->rdisk) ||
        !literal(text_, length_, &at, ")partition("))
        return false;
    // Offset and digit count describe the number as written, so partition(02) gives the value 2
    // with two digits.
    entry->digitOffset = at;
    if (!number(text_, length_, &at, &entry->partition)) return false;
    entry->partitionDigits = at - entry->digitOffset;
    if (!literal(text_, length_, &at, ")\\")) return false;
    entry->directory.clear();
    // The leading backslash is already consumed, so \WINDOWS\sys becomes WINDOWS/sys.
    while (at < length_ && text_[at] != '=' && text_[at] != '\r' && text_[at] != '\n' &&
           text_[at] != '\0' && entry->directory.size() < kMaxDirectory) {
        entry->directory += text_[at] == '\\' ? '/' : text_[at];
        at++;
    }
    *end = at;
    return !entry->directory.empty();
}

bool BootIniScanner::next(BootIniEntry *entry) {
    while (position_ < length_) {
        const char *found = static_cast<const char *>(
            memmem(text_ + position_, length_ - position_, kMulti.data(), kMulti.size()));
        if (!found) break;
        const size_t at = size_t(found - text_);
        // Every step moves past this occurrence and never past the end.
        position_ = at + kMulti.size();
        if (!startsEntry(text_, at)) continue;
        size_t end = 0;
        if (!parseAt(at, entry, &end)) {
            JTLog("Could not understand boot.ini entry\n");
            continue;
        }
        position_ = end;
        return true;
    }
    position_ = length_;
    return false;
}
