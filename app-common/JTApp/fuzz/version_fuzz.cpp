// Feeds arbitrary text to the version parsers. Whatever parses must order
// consistently: equal to itself, and two parsed versions compare in opposite
// directions from either side.
#include "JTApp/JTVersion.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype half = text.size() / 2;
    const auto whole = JTVersion::versionFromString(text);
    const auto left = JTVersion::versionFromString(text.left(half));
    JTVersion::versionFromKernelRelease(text);
    if (whole && whole->compare(*whole) != 0) __builtin_trap();
    if (whole && left) {
        const int there = whole->compare(*left), back = left->compare(*whole);
        if ((there < 0) != (back > 0) || (there == 0) != (back == 0)) __builtin_trap();
    }
    return 0;
}
