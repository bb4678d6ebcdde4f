// The helper's rights file: the input becomes rights.plist in a state folder
// of the run's own. Rights are looked up in it, one is defined (the file is
// read and written again), and that one must then be found.
#include "authorization/rights.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string stateFolder() {
    static const std::string folder = [] {
        char name[] = "/tmp/korvane_rights_fuzz.XXXXXX";
        if (!mkdtemp(name)) std::abort();
        return std::string(name);
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string folder = stateFolder();
    const std::string file = authorization_rights_file(folder);
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    chmod(file.c_str(), 0644);
    for (const char *right : {"com.korvane.helper.mount", "", "system.privilege.admin"})
        (void)authorization_right_get(folder, right);
    authorization_right_definition definition;
    definition.rule_class = "rule";
    definition.group = "admin";
    definition.comment = "fuzz";
    if (authorization_right_set(folder, "com.korvane.fuzz", definition) == 0 &&
        authorization_right_get(folder, "com.korvane.fuzz") != 0)
        std::abort();
    unlink(file.c_str());
    return 0;
}
