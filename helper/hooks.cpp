/*
 * Supplies the process-wide hooks of the storage and HFS+ libraries: a log line goes to standard
 * error, and a failed assertion is printed and ends the process. The rest decides whether a
 * descriptor's disk sits behind a listed AHCI driver version: the creation hook takes the device
 * number from fstat, climbs sysfs to the controller, reads the driver's version and matches it
 * against the configured list. The list and the sysfs root are shared under one mutex. Setting the
 * first list installs the hook, so until then no descriptor is examined.
 */
#include "hooks.h"

#include "libfsutils/fsutils_assert.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_error.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Never destroyed, so a hook call during static destruction still finds a live mutex.
std::mutex &g_ahci_mutex = *new std::mutex;
std::string *g_ahci_list = nullptr; // under g_ahci_mutex
std::string &g_sysfs_root = *new std::string("/sys");
bool g_hook_installed = false;
// Atomic because the hook reads it after releasing the mutex.
std::atomic<jt_fd_creation_hook> g_previous_hook{nullptr};

void skip_space(const char *&p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
}

bool parse_number(const char *&p, unsigned *value) {
    skip_space(p);
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<unsigned long>(*p++ - '0');
        // Tested after each digit: 4294967295 passes and 4294967296 fails, so a long run of digits
        // stops here.
        if (v > UINT_MAX) return false;
    }
    *value = static_cast<unsigned>(v);
    skip_space(p);
    return true;
}

// On failure p may already be past the terminator, as for "1", where *p++ steps over the NUL, so
// callers must stop reading.
bool parse_version(const char *&p, ahci_version *v) {
    if (!parse_number(p, &v->major) || *p++ != '.') return false;
    if (!parse_number(p, &v->minor) || *p++ != '.') return false;
    return parse_number(p, &v->patch);
}

int compare(const ahci_version &a, const ahci_version &b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return 0;
}

std::string resolved(const std::string &path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

void hfs_assertion_hook_fn(const char *expression, const char *function, unsigned line,
                           const char *file) {
    hfs_assertion_failed(expression, function, line, file);
}

void bt_assertion_hook_fn(const char *expression, const char *function, unsigned line,
                          const char *file) {
    bt_assertion_failed(expression, function, line, file);
}

} // namespace

void hfs_log_to_stderr(const char *line) {
    // Holds the stream lock over all the writes of a line, so lines from several threads do not
    // mix.
    flockfile(stderr);
    fputs("HFS: ", stderr);
    fputs(line, stderr);
    fputc('\n', stderr);
    funlockfile(stderr);
}

void bt_assertion_failed(const char *expression, const char *function, unsigned line,
                         const char *file) {
    fprintf(stderr, "%s:%u: B-Tree assertion failure: %s in %s\n", file, line, expression,
            function);
    abort();
}

void hfs_assertion_failed(const char *expression, const char *function, unsigned line,
                          const char *file) {
    // The platform's panic: the message, then the end of the process.
    fprintf(stderr, "%s:%u: HFS assertion failure: %s in %s\n", file, line, expression, function);
    abort();
}

void helper_install_hooks() {
    hfs_set_log_handler(hfs_log_to_stderr);
    hfs_set_assertion_hook(hfs_assertion_hook_fn);
    fsutils_set_assertion_hook(bt_assertion_hook_fn);
}

bool ahci_version_listed(const char *list, const ahci_version &version) {
    if (!list) return false;
    const char *p = list;
    for (;;) {
        ahci_version first;
        if (!parse_version(p, &first)) return false;
        bool match;
        if (*p == '-') {
            ++p;
            skip_space(p);
            // An open range: "2.0.0-" takes 2.0.0 and anything above, such as 2.1.0.
            if (!*p || *p == ',') {
                match = compare(version, first) >= 0;
            } else {
                ahci_version last;
                if (!parse_version(p, &last)) return false;
                match = compare(version, first) >= 0 && compare(version, last) <= 0;
            }
        } else {
            match = compare(version, first) == 0;
        }
        // A match returns before the rest is read, so a malformed later entry cannot undo it.
        if (match) return true;
        skip_space(p);
        if (*p != ',') return false;
        ++p;
        skip_space(p);
        if (!*p) return false;
    }
}

std::optional<ahci_version> ahci_driver_version(unsigned major, unsigned minor,
                                                const std::string &sysfs_root) {
    // Both paths are resolved because dev/block entries are links: the parents of the real path
    // are the devices above the disk, and the prefix test below needs both in the same form.
    const std::string root = resolved(sysfs_root);
    std::string dir =
        resolved(sysfs_root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    if (root.empty() || dir.empty()) return std::nullopt;
    // Up from the disk to the controller that drives it.
    bool ahci = false;
    while (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
        char target[PATH_MAX];
        const ssize_t n = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            const char *slash = strrchr(target, '/');
            if (strcmp(slash ? slash + 1 : target, "ahci") == 0) {
                ahci = true;
                break;
            }
        }
        dir.resize(dir.rfind('/'));
    }
    if (!ahci) return std::nullopt;
    std::ifstream file(sysfs_root + "/module/ahci/version");
    std::string text;
    std::getline(file, text);
    // The kernel's driver has two numbers ("3.0"); a missing one counts 0.
    ahci_version v;
    // An unreadable file leaves text empty, and sscanf then returns EOF, which is also below 2.
    if (sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.patch) < 2) return std::nullopt;
    return v;
}

void set_ahci_workaround_versions(const char *list) {
    std::lock_guard lock(g_ahci_mutex);
    delete g_ahci_list;
    g_ahci_list = list ? new std::string(list) : nullptr;
    // Installed once and kept when the list is cleared: a second installation could store this
    // hook as its own predecessor and make it call itself without end.
    if (list && !g_hook_installed) {
        g_hook_installed = true;
        g_previous_hook.store(jt_fd_set_creation_hook(ahci_workaround_hook));
    }
}

void set_ahci_sysfs_root(const char *root) {
    std::lock_guard lock(g_ahci_mutex);
    g_sysfs_root = root ? root : "/sys";
}

void ahci_workaround_hook(cache_ref c) {
    if (is_jt_fd(c)) {
        auto *d = reinterpret_cast<jt_file_descriptor *>(c);
        std::string list, sysfs;
        bool has_list;
        {
            // Copies are taken so that the sysfs walk and its file reads run without the mutex.
            std::lock_guard lock(g_ahci_mutex);
            has_list = g_ahci_list != nullptr;
            if (has_list) list = *g_ahci_list;
            sysfs = g_sysfs_root;
        }
        bool flag = false;
        struct stat st;
        if (has_list && fstat(d->fd, &st) == 0 && S_ISBLK(st.st_mode)) {
            const auto version = ahci_driver_version(major(st.st_rdev), minor(st.st_rdev), sysfs);
            flag = version && ahci_version_listed(list.c_str(), *version);
        }
        if (flag) {
            d->flags.fetch_or(JT_FD_SMALL_TRANSFERS);
            syslog(LOG_NOTICE, "workaround for bug in AHCI driver enabled for fd %d", d->fd);
        } else {
            // Reached also with no list, a file that is not a block device or an unknown driver
            // version.
            d->flags.fetch_and(static_cast<uint8_t>(~JT_FD_SMALL_TRANSFERS));
        }
    }
    // Outside the type test, so the replaced hook also gets the caches that are not jt
    // descriptors.
    if (jt_fd_creation_hook previous = g_previous_hook.load()) previous(c);
}
