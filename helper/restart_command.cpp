// The helper's "prepare_for_restart" and "abort_restart": everything the
// restart into a snapshot needs on the startup volume, and the undoing of
// its markers when the user cancels.
#include "restart.h"
#include "system_tools.h"

#include "JTApp/helper/helper.h"
#include "platform/diskarb/disk_name.h"
#include "utils/utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Allocated with new and never deleted, so these three outlive static destruction and code that
// still runs at exit can use them. The mutex guards both strings and is not recursive:
// under_root() takes it through restart_root(), so neither may be called with it held.
std::mutex &g_paths_lock = *new std::mutex;
std::string &g_root = *new std::string;
std::string &g_app_folder = *new std::string;

// The hidden folder as the started system sees it, and its link.
const char kHidden[] = "/.veltrane/";
// Serves the log line only; the link itself is created through hidden(), which puts the root
// prefix in front.
const char kAppLink[] = "/.veltrane/Korvane.app";

// The path must begin with a slash. With the root "/tmp/r", "/run" becomes "/tmp/r/run"; with the
// root "/" the prefix is empty and "/run" stays as it is.
std::string under_root(const std::string &path) {
    return restart_root() + path;
}

// The device word: an existing disk the naming module knows ("/dev/sdb2")
// or an image file.
bool acceptable_disk(const std::string &word) {
    // The stat result is used by both branches below: a path under "/dev/" must be a block device
    // whose name also parses, while any other path must be a regular file. A folder or a character
    // device is therefore refused.
    struct stat st;
    if (word.size() < 2 || word[0] != '/' || stat(word.c_str(), &st) != 0) return false;
    if (word.rfind("/dev/", 0) == 0)
        return S_ISBLK(st.st_mode) &&
               diskarb::dn_parse(word, helper_current_options().sysfs_root).has_value();
    return S_ISREG(st.st_mode);
}

// The application folder lies on the volume being prepared.
bool app_on_disk(const struct stat &app, const std::string &word) {
    // A file's st_dev is compared with the st_rdev of the device node, the number that node stands
    // for. An image file is no block device, so the answer for it is false and the application
    // gets copied.
    struct stat device;
    return stat(word.c_str(), &device) == 0 && S_ISBLK(device.st_mode) &&
           device.st_rdev == app.st_dev;
}

// "%s/%s" of the hidden folder and the name, under the root.
std::string hidden(const std::string &name) {
    // An empty name gives the hidden folder itself, with its trailing slash; the handler uses this
    // to create it.
    return under_root(kHidden + name);
}

// The results of unlink are ignored, because a marker that does not exist is already in the wanted
// state. The call can be repeated, or made when no preparation has run.
void remove_markers() {
    unlink(under_root("/etc/rc.cdrom").c_str());
    unlink(hidden("load-kext").c_str());
}

// The user's home folder as the started system sees it; empty when unknown.
std::string user_home() {
    uid_t uid;
    gid_t gid;
    requesting_user(&uid, &gid);
    // The strings of the entry, pw_dir among them, point into the local buffer. The return below
    // copies the folder into a std::string before the buffer goes away. An entry too long for 4096
    // bytes counts as unknown, like a missing user.
    passwd entry, *found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_dir;
}

// Copies a tool's archive from the application folder's resources into the
// hidden folder, unpacks it and gives it to root. 0 or an errno.
int install_tool(const std::string &app, const char *name) {
    const std::string archive = hidden(std::string(name) + ".gz");
    const std::string tool = hidden(name);
    copy_options options = {};
    if (!copy_file((app + "/share/korvane/" + name + ".gz").c_str(), archive.c_str(), &options)) {
        // Saved before logging, since the formatting and output in restart_log may change errno.
        // The same order is kept at the other places that return the error after a log line.
        const int error = errno;
        restart_log(__LINE__, "could not copy %s (%d)", name, error);
        return error;
    }
    // A named string and not a temporary, because argv keeps a pointer into it for the whole run.
    // gunzip replaces "name.gz" with "name", which is the file given to root below.
    std::string gunzip = system_tool_path("gunzip");
    char *const argv[] = {gunzip.data(), const_cast<char *>(archive.c_str()), nullptr};
    // Cleared so that a nonzero value after the call does not stem from an earlier step. A
    // negative result that leaves errno at 0 goes on; if no unpacked file exists then, the chown
    // reports it.
    errno = 0;
    if (run_tool_beside_replies(argv) < 0 && errno != 0) {
        const int error = errno;
        restart_log(__LINE__, "could not spawn gunzip (%d)", error);
        return error;
    }
    if (chown(tool.c_str(), 0, 0) != 0) {
        const int error = errno;
        restart_log(__LINE__, "could not chown %s (%d)", name, error);
        return error;
    }
    if (chmod(tool.c_str(), 0755) != 0) {
        const int error = errno;
        restart_log(__LINE__, "could not chmod %s (%d)", name, error);
        return error;
    }
    return 0;
}

// The application folder itself when it lies on the volume being prepared,
// else a copy in the hidden folder. The link target, or empty with errno.
std::string place_application(const std::string &app, const std::string &word) {
    // Two forms of path come back: the application's own path unchanged, or for a copy the path
    // below kHidden without the root prefix, because the link is read by the system started from
    // the volume.
    struct stat st;
    if (stat(app.c_str(), &st) != 0) {
        restart_log(__LINE__, "cannot stat app bundle (%d)", errno);
        return {};
    }
    if (app_on_disk(st, word)) return app;
    restart_log(__LINE__, "copying app");
    // The last component only: "/opt/Korvane" gives "Korvane", so the copy lands in
    // "/.veltrane/Korvane".
    const std::string base = app.substr(app.rfind('/') + 1);
    const std::string copy = hidden(base);
    copy_options options = {};
    options.flags = copy_descend;
    if (!copy_file(app.c_str(), copy.c_str(), &options)) {
        const int error = errno;
        restart_log(__LINE__, "could not copy \"%s\" to \"%s\" (%d)", app.c_str(), copy.c_str(),
                    error);
        // Logging may have overwritten errno, and the caller reads the reason from it when the
        // result is empty.
        errno = error;
        return {};
    }
    return kHidden + base;
}

int write_restart_script() {
    const std::string path = hidden("rc");
    // Mode 0700 because the file is run as a script, by its owner alone. O_TRUNC drops the text of
    // an earlier script if one is there.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) {
        const int error = errno;
        restart_log(__LINE__, "couldn't open /.veltrane/rc (%d)", error);
        return error;
    }
    const std::string text = restart_script_text();
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from what is done. An interrupted
    // call is repeated; a result of 0 becomes EIO, as it sets no errno and repeating it might
    // never end.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            restart_log(__LINE__, "couldn't write script to /.veltrane/rc (%d)", error);
            close(fd);
            return error;
        }
        done += size_t(n);
    }
    close(fd);
    return 0;
}

// The snapshot driver's flag: the resources node is the runtime folder, the
// property a file of the helper's runtime state. 0, 2 or 45.
int set_driver_flag() {
    struct stat st;
    if (stat(under_root("/run").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        restart_log(__LINE__, "unable to locate /IOResources");
        return kRestartNoResources;
    }
    const std::string folder = under_root("/run/korvane");
    // The result is ignored: the folder may exist already, and if it could not be made the open
    // below fails and reports it.
    mkdir(folder.c_str(), 0755);
    const std::string flag = folder + "/com.veltrane-systems.driver.Snapshot.load";
    const int fd = open(flag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // All 6 bytes of "false" and its newline must go out in one write; a short write counts as not
    // set. The descriptor is closed in either case before the outcome is judged.
    const bool set = fd >= 0 && write(fd, "false\n", 6) == 6;
    if (fd >= 0 && close(fd) != 0) return kRestartPropertyNotSet;
    if (!set) {
        restart_log(__LINE__, "unable to set resource property");
        return kRestartPropertyNotSet;
    }
    return 0;
}

// Steps after the scratch file: tools, application, preferences, script,
// link, flag and marker. The reply's status.
int prepare_hidden_folder(const std::string &word) {
    const std::string app = app_folder_path();
    if (app.empty()) {
        restart_log(__LINE__, "cannot obtain bundle path");
        return EINVAL;
    }
    for (const char *tool : {"snap-device", "launchx"})
        if (const int error = install_tool(app, tool)) return error;
    // Cleared so that the EINVAL fallback below is taken when the failure itself left no errno,
    // instead of reporting a stale one.
    errno = 0;
    const std::string target = place_application(app, word);
    if (target.empty()) return errno ? errno : EINVAL;

    fputs("restart-helper: writing /.veltrane/rc\n", stderr);
    const std::string home = user_home();
    for (const char *domain :
         {"com.apple.HIToolbox", ".GlobalPreferences", "com.veltrane-systems.Korvane"}) {
        errno = 0;
        if (copy_preferences_for_restart(domain, home) != 0) {
            fprintf(stderr, "restart-helper: failed on line %u\n", unsigned(__LINE__));
            return errno ? errno : EINVAL;
        }
    }
    if (const int error = write_restart_script()) return error;
    if (symlink(target.c_str(), hidden("Korvane.app").c_str()) != 0) {
        const int error = errno;
        restart_log(__LINE__, "unable to symlink from %s to %s: %s\n", target.c_str(), kAppLink,
                    strerror(error));
        return error;
    }
    if (const int status = set_driver_flag()) return status;
    // Created last and left empty, so the marker is present only after the tools, application,
    // preferences, script, link and flag have all succeeded. The boot script removes it when it
    // finds no snapshot device.
    const int fd =
        open(hidden("load-kext").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        restart_log(__LINE__, "unable to create /.veltrane/load-kext: %s\n", strerror(error));
        return error;
    }
    close(fd);
    return 0;
}

void prepare_for_restart_handler(invocation *inv) {
    if (const int status = authorise_right("com.veltrane-systems.Korvane.restart", 1))
        return send_reply(inv, status);
    const std::string &word = inv->words[1];
    if (!acceptable_disk(word)) {
        restart_log(__LINE__, "bad disk \"%s\"", word.c_str());
        return send_reply(inv, kRestartBadDisk);
    }
    // Everything that can be known before the hidden folder is touched:
    // the volume (not mounted by the kernel, writable, HFS+) and the root
    // that takes the folder.
    if (const int status = check_restart_volume(word)) return send_reply(inv, status);
    if (access(under_root("/").c_str(), W_OK) != 0) {
        const int error = errno;
        restart_log(__LINE__, "unable to mkdir /.veltrane/ (%d)\n", error);
        return send_reply(inv, error);
    }
    const std::string folder = under_root(kHidden);
    // A missing folder is the normal first case and passes. A failure that leaves errno at 0 is
    // reported as EINVAL, since replying 0 would look like success.
    errno = 0;
    if (delete_file_object(folder.c_str()) != 0 && errno != ENOENT) {
        const int error = errno ? errno : EINVAL;
        restart_log(__LINE__, "unable to delete /.veltrane/ (%d)\n", error);
        return send_reply(inv, error);
    }
    // From here a failure takes the folder away again: a half-made work
    // area is of no use to any boot.
    const auto fail = [&](int status) {
        delete_file_object(folder.c_str());
        send_reply(inv, status);
    };
    // The empty name comes first and makes the hidden folder, "mnt" the mount point the boot
    // script uses. Mode 0 gives no permissions to anyone, which leaves both to root. If the folder
    // itself could not be made there is nothing to take away, hence the plain reply.
    for (const char *name : {"", "mnt"}) {
        if (mkdir(hidden(name).c_str(), 0) != 0) {
            const int error = errno;
            restart_log(__LINE__, "unable to mkdir /.veltrane/%s (%d)\n", name, error);
            if (*name) return fail(error);
            return send_reply(inv, error);
        }
    }

    fputs("restart-helper: creating scratch\n", stderr);
    uint64_t size = 0;
    const int scratch = make_scratch_file(word, &size);
    if (scratch == kRestartNoSpace) {
        // Done by hand because fail() sends a plain status, while this reply carries data. The
        // size goes out in MiB, rounded up: 41943041 bytes, one more than 40 MiB, are reported as
        // 41.
        delete_file_object(folder.c_str());
        char data[256];
        const int length = snprintf(data, sizeof data,
                                    "<plist><dict><key>scratchSpaceRequired</key><integer>%llu"
                                    "</integer><key>errno</key><integer>28</integer></dict>"
                                    "</plist>",
                                    static_cast<unsigned long long>((size + (1 << 20) - 1) >> 20));
        return send_reply_with_data(inv, kRestartNoSpace, data, size_t(length));
    }
    if (scratch != 0) return fail(scratch);

    const int status = prepare_hidden_folder(word);
    // Abort is looked at once, after all steps, and a failed step takes precedence over it. A
    // cancelled preparation loses its markers but keeps the hidden folder, which the next
    // preparation deletes before it starts.
    if (status == 0 && invocation_aborted()) {
        remove_markers();
        return send_reply(inv, kRestartCancelled);
    }
    if (status != 0) return fail(status);
    send_reply(inv, status);
}

// No reply of its own once done (the client sees HELPER_NO_REPLY); the
// markers are root's files, removed only for a caller with the restart right.
void abort_restart_handler(invocation *inv) {
    if (const int status = authorise_right("com.veltrane-systems.Korvane.restart", 1))
        return send_reply(inv, status);
    remove_markers();
}

// The lower bound of 2 guarantees words[1], the disk. A third word is accepted, but the handler
// does not read it.
helper_command_registration g_prepare_for_restart{
    {nullptr, "prepare_for_restart", prepare_for_restart_handler, 2, 3}};
helper_command_registration g_abort_restart{
    {nullptr, "abort_restart", abort_restart_handler, 1, 1}};

} // namespace

void restart_log(int place, const char *format, ...) {
    // Longer messages are cut at 2047 characters, as vsnprintf keeps room for the terminator.
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "restart-helper:%d: %s\n", place, text);
}

std::string restart_root() {
    std::lock_guard lock(g_paths_lock);
    return g_root == "/" ? std::string() : g_root;
}

void set_restart_root(const std::string &root) {
    // Trailing slashes are dropped because the paths appended start with one: "/tmp/r//" is kept
    // as "/tmp/r". A lone "/" is left and turned into the empty prefix by restart_root().
    std::lock_guard lock(g_paths_lock);
    g_root = root;
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

std::string app_folder_path() {
    {
        // The inner block ends the lock before the path is computed, which touches no shared
        // state.
        std::lock_guard lock(g_paths_lock);
        if (!g_app_folder.empty()) return g_app_folder;
    }
    const char *self = get_executable_path();
    if (!self) return {};
    std::string path = self;
    // Takes off the file name, then its folder: "/opt/korvane/bin/Korvane Helper" becomes
    // "/opt/korvane/bin" and then "/opt/korvane". "/bin/x" ends empty, since the second round
    // finds only the leading slash.
    for (int i = 0; i < 2; ++i) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return {};
        path.erase(slash);
    }
    return path;
}

void set_app_folder_override(const std::string &path) {
    std::lock_guard lock(g_paths_lock);
    g_app_folder = path;
}

std::string restart_script_text() {
    // Neighbouring literals without a comma between them join into one script line, so a lost
    // comma would merge two commands. Order matters in the preference moves: the HIToolbox file
    // leaves the copied folder first, then the user's folder is moved aside, as mv would otherwise
    // put the copy inside it. The closing "EOF" must stand alone on its line, and the unquoted one
    // above lets the shell fill in $DEV, $MOUNT_PT and $KORVANE at boot.
    static const char *const kLines[] = {
        "#!/bin/bash -x",
        "export DYLD_NO_FIX_PREBINDING=1",
        "HOME=~",
        "TMP_DIR=\"/.veltrane/\"",
        "KORVANE=\"/.veltrane/Korvane.app\"",
        "echo \"Mounting read/write\"",
        "/sbin/mount -u -o rw /",
        "echo \"Locating snapshot device\"",
        "DEV=`\"/.veltrane/snap-device\" /` || { /bin/rm -rf /.veltrane/load-kext; /bin/sleep 30; "
        "/sbin/reboot -q; /bin/sleep 15; exit; }",
        "echo \"Found snapshot at $DEV\"",
        "echo \"Clearing system logs\"",
        "/bin/rm -f /private/var/log/system.log",
        "/bin/rm -f /private/var/log/kernel.log",
        "echo \"Mounting read/write device\"",
        "MOUNT_PT=\"$TMP_DIR/mnt\"",
        "{ /sbin/mount -t hfs \"$DEV\" \"$MOUNT_PT\" && /sbin/umount \"$MOUNT_PT\"; } || { "
        "/bin/sleep 15; /sbin/reboot; /bin/sleep 30; exit; }",
        "/usr/bin/plutil -remove \"PostBootPaths.Kernelcache v1\\.3\" "
        "/usr/standalone/bootcaches.plist",
        "# Set up our power profile to disable hibernation",
        "/bin/cp \"$KORVANE/Contents/Resources/RestartPowerProfile.plist\" "
        "/Library/Preferences/SystemConfiguration/com.apple.PowerManagement.plist",
        "echo \"Copying preferences\"",
        "/bin/mv \"$TMP_DIR/Preferences/com.apple.HIToolbox.plist\" /Library/Preferences",
        "/bin/mv \"$HOME/Library/Preferences\" \"$TMP_DIR/MovedPrefs\"",
        "/bin/mv \"$TMP_DIR/Preferences\" \"$HOME/Library/Preferences\"",
        "echo \"Removing unneeded launch daemons/agents\"",
        "/bin/rm -rf /Library/LaunchDaemons /Library/LaunchAgents",
        "cat > /var/db/.KorvaneOnReboot <<EOF",
        "device = $DEV",
        "mountpoint = $MOUNT_PT",
        "apppath = $KORVANE/bin/Korvane",
        "EOF",
        "exit",
    };
    std::string text;
    for (const char *line : kLines) text += std::string(line) + "\n";
    return text;
}
