// Preferences carried into the snapshot: the settings files of one domain
// merged into one binary property list of the hidden folder. A domain's
// settings are the INI files the application's settings layer writes: the
// user's under ~/.config, then the system's under /etc/xdg (organisation
// "Veltrane", application "Korvane" for the application's own domain).
#include "restart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <plist/plist.h>
#include <string>
#include <sys/stat.h>

namespace {

std::string settings_file(const std::string &folder, const std::string &domain) {
    if (domain == "com.veltrane-systems.Korvane") return folder + "/Veltrane/Korvane.conf";
    return folder + "/" + domain + ".conf";
}

// Adds the keys of one INI file that the dictionary lacks: "key" in the
// [General] section, "section/key" in the others. A missing file adds none.
void merge_settings(const std::string &path, plist_t dict) {
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (!section.empty() && section != "General") key = section + "/" + key;
        if (!plist_dict_get_item(dict, key.c_str()))
            plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    }
}

} // namespace

int copy_preferences_for_restart(const char *domain, const std::string &user_home) {
    const std::string root = restart_root();
    plist_t dict = plist_new_dict();
    if (!dict) {
        restart_log(__LINE__, "can't create preference dictionary for %s", domain);
        return -1;
    }
    if (!user_home.empty())
        merge_settings(settings_file(root + user_home + "/.config", domain), dict);
    merge_settings(settings_file(root + "/etc/xdg", domain), dict);

    const std::string folder = root + "/.veltrane/Preferences";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        restart_log(__LINE__, "can't create URL for \"%s\"", folder.c_str());
        plist_free(dict);
        return -1;
    }
    const std::string path = folder + "/" + domain + ".plist";
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    plist_free(dict);
    FILE *out = bytes ? fopen(path.c_str(), "wbe") : nullptr;
    if (!out) {
        restart_log(__LINE__, "can't create write stream for %s", path.c_str());
        plist_to_bin_free(bytes);
        return -1;
    }
    const bool written = fwrite(bytes, 1, length, out) == length;
    plist_to_bin_free(bytes);
    if (fclose(out) != 0 || !written) {
        restart_log(__LINE__, "can't write plist %s to %s", domain, path.c_str());
        return -1;
    }
    return 0;
}
