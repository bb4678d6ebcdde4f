// The access commands with their rights granted (or asked for, or cancelled),
// so that the branches past the rights check run: the grant table with its
// whole-disk cover, revocation, the global authorisation and its rights file,
// and the commands that open, change the owner of and remove files. The
// input is read as a script of requests, not sent as it is: every file a
// request may open, create, chown or remove lies in a scratch folder of this
// run, and device names are only ever authorised, never opened. The first
// byte picks how the back end answers; the rest make up to 32 requests.
#include "JTApp/helper/fd-access.h"
#include "JTApp/helper/helper.h"
#include "fuzzed_server.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>

namespace {

struct reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    // Up to max characters of a small alphabet: no blank, quote or line feed
    // can change the request's words, and no "." can climb out of a folder.
    std::string name(size_t max) {
        static const char alphabet[] = "abcdnp0123/";
        std::string s;
        for (size_t n = byte() % (max + 1); n > 0; --n)
            s += alphabet[byte() % (sizeof alphabet - 1)];
        return s;
    }
};

// Made on first use and removed at exit; never destroyed, so that it is
// still there when the exit handler runs.
const std::string &scratch() {
    static const std::string &folder = *[] {
        char name[] = "/tmp/korvane-grants-fuzz-XXXXXX";
        if (!mkdtemp(name)) abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch(), ignored);
        });
        return new std::string(name);
    }();
    return folder;
}

// A path to authorise: device names of the kinds the whole-disk cover
// knows, folders below /dev/, or anything else.
std::string device_path(reader &in) {
    static const char *const prefixes[] = {"/dev/sd",    "/dev/nvme0n", "/dev/mmcblk", "/dev/loop",
                                           "/dev/disk/", "/dev/",       "/tmp/",       ""};
    return prefixes[in.byte() % 8] + in.name(8);
}

// One of a few files of the scratch folder (or the folder itself).
std::string scratch_path(reader &in) {
    const uint8_t pick = in.byte() % 6;
    return pick == 5 ? scratch() : scratch() + "/f" + std::to_string(pick);
}

// A number as the command reads it, or now and then a word it must refuse.
std::string number(reader &in, uint32_t value, bool hexadecimal) {
    if (in.byte() % 16 == 0) return "1x";
    char text[16];
    snprintf(text, sizeof text, hexadecimal ? "%x" : "%u", value);
    return text;
}

// Each word is read from the input in turn, so that an input makes the same
// requests whatever order a compiler evaluates operands in.
std::string request(reader &in, unsigned id) {
    constexpr uint32_t kSafeOpenFlags =
        O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW;
    std::string line = std::to_string(id);
    const auto add = [&line](const std::string &word) { line += " " + word; };
    switch (in.byte() % 8) {
    case 0:
        add("authorise");
        add(device_path(in));
        add(number(in, in.word(), true));
        add(number(in, in.byte() % 4, false));
        break;
    case 1: {
        add("access");
        add(scratch_path(in));
        add(number(in, in.word() & kSafeOpenFlags, true));
        add(number(in, in.word() & 0777, true));
        add(number(in, in.byte() % 4, false));
        const uint8_t right = in.byte() % 3;
        if (right == 1) add("\"\"");
        if (right == 2) add(in.name(12));
        break;
    }
    case 2:
        add("revoke");
        add(number(in, in.byte() % 5, false));
        add(device_path(in));
        break;
    case 3:
        add("authorise_global");
        add("r" + in.name(12));
        add(number(in, in.byte() % 4, false));
        break;
    case 4:
        add("deauthorise_global");
        break;
    case 5:
        add("chown");
        add(scratch_path(in));
        add(number(in, in.byte() % 3, false));
        add(number(in, in.byte() % 3, false));
        break;
    case 6:
        add("unlink");
        add(scratch_path(in));
        break;
    default:
        // A partition of a disk authorised before, or not.
        add("authorise");
        add("/dev/sdb" + std::to_string(in.byte() % 4));
        add(number(in, in.word(), true));
        add(number(in, in.byte() % 4, false));
        break;
    }
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in{data, size};
    static const authorization_outcome outcomes[] = {
        authorization_outcome::grant, authorization_outcome::ask_grant,
        authorization_outcome::cancel, authorization_outcome::deny};
    const authorization_outcome outcome = outcomes[in.byte() % 4];
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(scratch(), ignored))
        std::filesystem::remove_all(entry.path(), ignored);

    std::string script;
    for (unsigned id = 1; id <= 32 && in.size > 0; ++id) script += request(in, id) + "\n";
    {
        fuzzed_server server(outcome, scratch());
        if (server.ready()) server.serve(script.data(), script.size());
    }
    // The table is emptied with the server: nothing carries into the next run.
    if (grant_level("/dev/sdb") != 0) __builtin_trap();
    return 0;
}
