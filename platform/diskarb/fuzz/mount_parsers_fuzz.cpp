// Feeds arbitrary text to the mount-table and mountinfo parsers: damaged lines
// must be skipped, never read past or trusted.
#include "platform/diskarb/da_log.h"
#include "platform/diskarb/mount_table.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (diskarb::da_set_log_sink([](const std::string &) {}), true);
    (void)quiet;
    std::string text(reinterpret_cast<const char *>(data), size);
    auto table = diskarb::mt_parse(text);
    // What the parser accepts must survive a round trip unchanged.
    auto again = diskarb::mt_parse(diskarb::mt_format(table));
    if (again.size() != table.size()) __builtin_trap();
    diskarb::mountinfo_parse(text);
    return 0;
}
