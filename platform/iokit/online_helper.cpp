// The on-line helper extension's client and its stand-in service.
#include "platform/iokit/online_helper.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/mount_table.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Answers whether a file is in use by sending its path over a connection that ohkc_connect opens
// on demand. Connecting runs the environment's authorisation and, when the service's name is
// missing from the in-process registry, its load step. A query then goes through service_call,
// where an installed script may answer first; otherwise the mount table decides between a volume's
// catalog and a scan of /proc. Service codes become ohkc_result values in result_of. The
// connection flag, the sticky failure and the environment outlive single calls, so a failed load
// keeps affecting later ones until ohkc_reset.
constexpr int kAuthorizationCanceled = -60006;

std::mutex g_registry_lock;
std::condition_variable g_registry_changed;
std::set<std::string> g_services;

// Guards the connected flag, the sticky failure and the environment. ohkc_connect holds it while
// taking the registry lock or a script's mutex, so code holding either of those must not then ask
// for this one.
std::mutex g_connection_lock;
bool g_connected = false;
bool g_sticky_failure = false;
ohkc_environment g_environment;

std::atomic<ohkc_script *> g_script{nullptr};

// A volume of the mount table answers from its catalog.
uint32_t simulated_answer(const ohkc_simulated_file &file) {
    const int fd = open(file.device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kIOReturnError;
    cache_ref descriptor = jt_fd_create_with_fd(fd);
    // Until the descriptor object exists the raw fd still belongs to this function, so only this
    // failure closes it by hand.
    if (!descriptor) {
        close(fd);
        return kIOReturnError;
    }
    const uint64_t length = cache_size(descriptor);
    cache_ref cache = simple_cache_create(descriptor, 64);
    cache_release(descriptor);
    if (!cache) return kIOReturnError;
    HFSVolume *volume = hfs_open(cache, 0, 0, length, "r{");
    uint32_t answer = kIOReturnError;
    if (volume)
        answer = hfs_cnid_for_path(volume, file.volume_path.c_str()) ? kIOReturnSuccess
                                                                     : kIOReturnNotFound;
    hfs_error_clear();
    (void)hfs_fs_close(volume); // opened read-only: closing writes nothing
    cache_release(cache);
    return answer;
}

// Whether a process other than this one has the inode open.
bool held_by_another_process(dev_t device, ino_t inode) {
    // Without a readable /proc no holder can be found, and the file counts as not held.
    DIR *proc = opendir("/proc");
    if (!proc) return false;
    const std::string self = std::to_string(getpid());
    bool held = false;
    while (dirent *entry = readdir(proc)) {
        if (held) break;
        // Process directories start with a digit from 1 to 9. Our own is left out, so a file this
        // process has open does not count as busy.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || self == entry->d_name) continue;
        const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        DIR *dir = opendir(fds.c_str());
        // A process whose fd directory cannot be opened is passed over, so a file it holds goes
        // unnoticed.
        if (!dir) continue;
        while (dirent *fd = readdir(dir)) {
            if (fd->d_name[0] == '.') continue;
            struct stat st;
            // stat follows the fd link to the open file itself. Comparing device and inode
            // therefore finds the file even if it was opened under another name.
            if (stat((fds + "/" + fd->d_name).c_str(), &st) == 0 && st.st_dev == device &&
                st.st_ino == inode) {
                held = true;
                break;
            }
        }
        closedir(dir);
    }
    closedir(proc);
    return held;
}

// One call of the service's selector 0 or 1 on the open connection.
uint32_t service_call(const char *path) {
    if (ohkc_script *script = g_script.load()) {
        std::unique_lock<std::mutex> hold(script->mutex);
        // Recorded before the dead-port check, so a call that ohkc_in_use repeats appears twice in
        // the requests.
        script->requests.push_back(path);
        if (script->dead_ports > 0) {
            script->dead_ports--;
            return kIPCSendInvalidDest;
        }
        const auto found = script->answers.find(path);
        if (found != script->answers.end()) return found->second;
    }
    // An extension unloaded under an open connection leaves its port dead.
    if (!iokit_service_present(kOnlineHelperClass)) return kIPCSendInvalidDest;
    return ohkc_service_answer(path);
}

void close_connection() {
    std::lock_guard<std::mutex> hold(g_connection_lock);
    g_connected = false;
}

// Codes without a case of their own, a dead port included, become OHKC_FAILED.
int result_of(uint32_t code) {
    switch (code) {
    case kIOReturnSuccess:
        return OHKC_NOT_IN_USE;
    case kIOReturnNotFound:
        return OHKC_NOT_FOUND;
    case kIOReturnBusy:
        return OHKC_BUSY;
    default:
        return OHKC_FAILED;
    }
}

} // namespace

void iokit_service_publish(const std::string &class_name) {
    {
        std::lock_guard<std::mutex> hold(g_registry_lock);
        g_services.insert(class_name);
    }
    // Notified after the lock is dropped, so a woken waiter can take it at once.
    g_registry_changed.notify_all();
}

void iokit_service_withdraw(const std::string &class_name) {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    g_services.erase(class_name);
}

bool iokit_service_present(const std::string &class_name) {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    return g_services.count(class_name) != 0;
}

bool iokit_service_wait(const std::string &class_name, double seconds) {
    std::unique_lock<std::mutex> hold(g_registry_lock);
    // The predicate is tested before sleeping and after each wake-up, so a class already published
    // returns at once. Zero or negative seconds make this a plain check.
    return g_registry_changed.wait_for(hold,
                                       std::chrono::duration<double>(seconds > 0 ? seconds : 0),
                                       [&] { return g_services.count(class_name) != 0; });
}

void ohkc_set_environment(const ohkc_environment &environment) {
    std::lock_guard<std::mutex> hold(g_connection_lock);
    g_environment = environment;
}

ohkc_environment ohkc_get_environment() {
    std::lock_guard<std::mutex> hold(g_connection_lock);
    return g_environment;
}

// Only the pointer is kept: the script must outlive its use, up to the next call here and the end
// of calls already running on it.
void ohkc_use_script(ohkc_script *script) {
    g_script = script;
}

void ohkc_reset() {
    std::lock_guard<std::mutex> hold(g_connection_lock);
    g_connected = false;
    g_sticky_failure = false;
}

int ohkc_find_simulated_file(const std::string &path, const std::string &state_dir,
                             ohkc_simulated_file *out) {
    if (path.empty() || path[0] != '/') return errno = EINVAL, -1;
    // Checks each component between slashes. For "/a/../b" the first part is "a" and the second
    // "..", which is refused; an empty part from "//" passes.
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = std::min(path.find('/', at + 1), path.size());
        const std::string part = path.substr(at + 1, end - at - 1);
        if (part == "." || part == "..") return errno = EINVAL, -1;
        at = end;
    }
    std::vector<diskarb::MountEntry> mounts;
    // A mount table that cannot be read counts as no mount, so the path is then judged as an
    // ordinary file.
    if (diskarb::mt_read(state_dir, mounts) != 0) return 0;
    const diskarb::MountEntry *best = nullptr;
    for (const auto &m : mounts) {
        if (m.kind != "hfs" || m.mount_point.empty()) continue;
        std::string point = m.mount_point;
        while (point.size() > 1 && point.back() == '/') point.pop_back();
        // The character after the mount point must be a slash: "/mnt/a" holds "/mnt/a/x" but not
        // "/mnt/ab". "/" is excepted because its own slash is already the separator.
        const bool holds = path == point || (path.compare(0, point.size(), point) == 0 &&
                                             (point == "/" || path[point.size()] == '/'));
        if (holds && (!best || point.size() > best->mount_point.size())) best = &m;
    }
    if (!best) return 0;
    std::string point = best->mount_point;
    while (point.size() > 1 && point.back() == '/') point.pop_back();
    out->device = best->device;
    out->mount_point = point;
    // With mount point "/mnt/a", the path "/mnt/a//d/" leaves "//d/", which is cleaned to "/d".
    // The mount point itself leaves nothing and becomes "/".
    std::string inside = point == "/" ? path : path.substr(point.size());
    // "//" inside the path names nothing more than "/".
    std::string clean;
    for (char c : inside)
        if (c != '/' || clean.empty() || clean.back() != '/') clean += c;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    out->volume_path = clean.empty() ? "/" : clean;
    return 1;
}

uint32_t ohkc_service_answer(const char *path) {
    ohkc_simulated_file file;
    const int simulated = ohkc_find_simulated_file(path, diskarb::mt_default_state_dir(), &file);
    // A relative path, or one with a dot component, is reported as missing rather than as an
    // error.
    if (simulated < 0) return kIOReturnNotFound;
    if (simulated == 1) return simulated_answer(file);
    struct stat st;
    // lstat does not follow a final symbolic link, so the link's own inode is what gets looked for
    // among the open files.
    if (lstat(path, &st) != 0) return errno == ENOENT ? kIOReturnNotFound : kIOReturnError;
    return held_by_another_process(st.st_dev, st.st_ino) ? kIOReturnBusy : kIOReturnSuccess;
}

int ohkc_connect() {
    // Held through the callbacks and the wait, so authorise, load and unload must not call
    // functions here that take this lock, such as ohkc_set_environment or ohkc_reset; that would
    // deadlock. Publishing a service is fine, as it uses the registry lock.
    std::lock_guard<std::mutex> hold(g_connection_lock);
    if (g_connected) return OHKC_NOT_IN_USE;
    if (g_environment.authorise) {
        const int status = g_environment.authorise();
        if (status == kAuthorizationCanceled) return OHKC_CANCELLED;
        if (status != 0) return OHKC_FAILED;
    }
    // Round 0 unloads, loads and waits; the loop condition then looks again, which is why the
    // wait's result is ignored. If the service is still missing in round 1, the failure becomes
    // sticky, and later calls fail without loading again until ohkc_reset, unless the service has
    // appeared meanwhile.
    for (int round = 0; !iokit_service_present(kOnlineHelperClass); round++) {
        if (round > 0 || g_sticky_failure) {
            fputs("online-helper: unable to connect to KEXT after loading\n", stderr);
            g_sticky_failure = true;
            return OHKC_FAILED;
        }
        if (g_environment.unload) (void)g_environment.unload();
        if (!g_environment.load || g_environment.load() != 0) {
            g_sticky_failure = true;
            return OHKC_LOAD_FAILED;
        }
        (void)iokit_service_wait(kOnlineHelperClass, g_environment.load_wait_seconds);
    }
    if (ohkc_script *script = g_script.load()) {
        std::lock_guard<std::mutex> count(script->mutex);
        script->connections++;
    }
    g_connected = true;
    return OHKC_NOT_IN_USE;
}

int ohkc_in_use(const char *path) {
    for (int attempt = 0;; attempt++) {
        if (const int status = ohkc_connect()) return status;
        const uint32_t code = service_call(path);
        // A dead port is retried once over a new connection, which may load the extension again.
        // With dead_ports at 1 the second call gets a real answer; at 2 the result is OHKC_FAILED.
        if (code == kIPCSendInvalidDest && attempt == 0) {
            close_connection();
            continue;
        }
        if (result_of(code) == OHKC_FAILED)
            fprintf(stderr, "online-helper: ohkc_in_use error %x\n", code);
        return result_of(code);
    }
}

int ohkc_claim(const char *path) {
    if (const int status = ohkc_connect()) return status;
    // Sends the same query as ohkc_in_use but makes one attempt, so a dead port comes back as
    // OHKC_FAILED.
    return result_of(service_call(path));
}

void ohkc_release() {
    // The stand-in keeps no claims; without a connection there is nothing to do.
}
