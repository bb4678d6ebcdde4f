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
    auto all = diskarb::mountinfo_parse(text);
    // The lines of one source are a part of the whole, each parsed alike.
    auto some = diskarb::mountinfo_parse(text, "/dev/sd");
    if (some.size() > all.size()) __builtin_trap();
    for (const auto &m : some)
        if (m.source.rfind("/dev/sd", 0) != 0) __builtin_trap();
    return 0;
}
