#include "system_tools.h"

#include "JTApp/helper/helper.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct system_tool {
    const char *name;
    const char *path;
};

const system_tool kTools[] = {
    {"bless", "/usr/sbin/bless"},
    {"mount", "/bin/mount"},
    {"lsof", "/usr/bin/lsof"},
    {"rm", "/bin/rm"},
};

std::mutex &g_mutex = *new std::mutex;
std::map<std::string, std::string> &g_overrides = *new std::map<std::string, std::string>;
std::atomic<int> g_lsof_limit{20000};

} // namespace

std::string system_tool_path(const char *name) {
    {
        std::lock_guard lock(g_mutex);
        auto it = g_overrides.find(name);
        if (it != g_overrides.end()) return it->second;
    }
    if (strcmp(name, "fsck_hfs") == 0) {
        // The checker of the application folder, beside this program.
        const char *self = get_executable_path();
        if (!self) return std::string();
        std::string path = self;
        const size_t slash = path.rfind('/');
        return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
               "/fsck_hfs";
    }
    for (const system_tool &tool : kTools)
        if (strcmp(tool.name, name) == 0) return tool.path;
    return std::string();
}

void system_tool_override(const char *name, const std::string &path) {
    std::lock_guard lock(g_mutex);
    if (path.empty())
        g_overrides.erase(name);
    else
        g_overrides[name] = path;
}

void set_lsof_time_limit(int milliseconds) {
    g_lsof_limit = milliseconds;
}

int lsof_time_limit() {
    return g_lsof_limit;
}
