// The boot-menu walk over random text: every entry answered lies inside the
// text, its slot digit where the entry says, and the walk always ends.
#include "libpart/BootIni.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so that any read past the text is caught.
    std::vector<char> text(data, data + size);
    BootIniScanner scanner(text.data(), text.size());
    BootIniEntry entry;
    size_t last = 0, count = 0;
    while (scanner.next(&entry)) {
        if (entry.digitOffset >= text.size() || scanner.position() <= last ||
            text[entry.digitOffset] < '0' || text[entry.digitOffset] > '9' ||
            entry.directory.empty() || entry.directory.size() > 1024)
            std::abort();
        last = scanner.position();
        if (++count > size) std::abort();
    }
    return 0;
}
