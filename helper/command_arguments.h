// The words of the helper's commands as the commands read them: decimal
// numbers, and the volume checker's options ahead of its device.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Whole decimal words up to max: "12x", "", "-1" and anything above max are
// refused (false, value untouched).
bool parse_decimal(const std::string &word, unsigned long long max, unsigned long long *value);

// The words after the command word, read with the checker's option letters
// "dfglm:npqruy" as its getopt reads them: options until the first word that
// is not one ("--" ends them too); m takes a value. Answers the index of the
// first non-option word (words.size() when none) and whether the last of -y
// and -n was -y.
size_t fsck_scan_options(const std::vector<std::string> &words, bool *repair);
