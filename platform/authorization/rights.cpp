/*
 * Decides whether the process behind a socket may act, and keeps named right definitions in a
 * property list on disk. A request first judges the peer by its user id and its membership of the
 * group sudo; only a peer that passes reaches the script, if one is installed, which can then
 * refuse single rights. Requests do not consult the rights file: the get and set calls use it, and
 * both read it through readRights. Setting a right reads the definitions, replaces one entry and
 * renames a complete new file into place.
 */
#include "authorization/rights.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Null means that no script is consulted and the judgement of the peer is final.
std::atomic<authorization_script *> g_script{nullptr};

// The id of the group "sudo", or -1 when there is none.
long sudoGroup() {
    // ERANGE means the group's entry did not fit, so the buffer doubles from 4096 bytes up to 1
    // MiB. If that is still too small, found stays null and the result is -1, as for a missing
    // group.
    struct group entry, *found = nullptr;
    std::vector<char> buffer(4096);
    while (getgrnam_r("sudo", &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found ? static_cast<long>(found->gr_gid) : -1;
}

// The peer's supplementary groups as the kernel recorded them; the user
// database's groups where the kernel cannot tell.
std::vector<gid_t> peerGroups(int socket, uid_t uid, gid_t gid) {
    // Starts with room for 64 groups, which is 256 bytes. For a peer with 100 groups the kernel
    // answers ERANGE and sets length to 400, so the next round has room for 100.
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        // Retries only when the kernel asks for more room than was offered, so each round is
        // larger than the last and the loop cannot spin. Other errors lead to the user database.
        if (errno != ERANGE || length <= groups.size() * sizeof(gid_t)) break;
        groups.resize(length / sizeof(gid_t));
    }
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    int count = 64;
    groups.assign(static_cast<size_t>(count), 0);
    // When the list is too short, getgrouplist returns a negative value and leaves the needed
    // number in count, so one retry at that size follows. A second failure yields no groups, which
    // cannot add a membership.
    if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.assign(static_cast<size_t>(count), 0);
        if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return {};
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

// The limit is tested after each chunk is appended: exactly limit bytes pass, and one more fails.
// On failure out keeps what was read so far.
bool readWhole(int fd, std::string &out, size_t limit) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > limit) return false;
    }
}

bool writeWhole(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The definitions of a rights file that counts; null when there is none.
plist_t readRights(const std::string &path) {
    // O_NOFOLLOW refuses a link as the last part of the path. The checks below use the open
    // descriptor, so they apply to the very file that is read even if the name is changed
    // meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st;
    std::string text;
    // Anyone who could write the file could grant themselves rights.
    const bool counts = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                        !(st.st_mode & (S_IWGRP | S_IWOTH)) && readWhole(fd, text, 1 << 20);
    close(fd);
    if (!counts || text.empty()) return nullptr;
    plist_t root = nullptr;
    plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
    // Callers look up rights by key, so a root node of another type is freed here and treated as
    // no file.
    if (root && plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return nullptr;
    }
    return root;
}

void refuse(const std::string &path, const char *why) {
    fprintf(stderr, "warning: refused rights file at %s: %s\n", path.c_str(), why);
}

// The state folder, made when missing: it must be a real folder that only
// this process's user (root, in the helper) may change, owned by root's
// group as root, or someone else could swap the rights file inside.
bool prepareFolder(const std::string &folder) {
    if (mkdir(folder.c_str(), 0755) == 0) {
        // Made with our effective group, which a set-user-id start leaves
        // the requester's; a link cannot have taken its place since.
        if ((geteuid() == 0 && lchown(folder.c_str(), 0, 0) != 0) ||
            chmod(folder.c_str(), 0755) != 0)
            return false;
    } else if (errno != EEXIST) {
        return false;
    }
    struct stat st;
    // lstat looks at the name itself, so a link to a folder fails the folder test. A folder made
    // just above goes through the same checks as one that was already there.
    if (lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        refuse(folder, "not a folder");
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        refuse(folder, "the folder may be changed by another user");
        return false;
    }
    return true;
}

} // namespace

void authorization_script::set(const std::string &right, authorization_outcome outcome) {
    std::lock_guard lock(mutex);
    outcomes[right] = outcome;
}

size_t authorization_script::requestCount() {
    std::lock_guard lock(mutex);
    return requests.size();
}

authorization_script::request authorization_script::lastRequest() {
    std::lock_guard lock(mutex);
    return requests.empty() ? request{{}, 0} : requests.back();
}

// Only the pointer is kept: the script must outlive every request that may load it. Null goes back
// to judging by the peer alone.
void authorization_use_script(authorization_script *script) {
    g_script.store(script);
}

// Root passes before the group is looked up, so it is accepted even where no group sudo exists.
// For others the primary group is compared first, as it needs no further lookup, then the
// supplementary groups.
int authorization_judge_peer(int socket) {
    struct ucred peer;
    socklen_t length = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        return authorization_denied;
    if (peer.uid == 0) return 0;
    const long sudo = sudoGroup();
    if (sudo < 0) return authorization_denied;
    if (peer.gid == static_cast<gid_t>(sudo)) return 0;
    for (gid_t g : peerGroups(socket, peer.uid, peer.gid))
        if (g == static_cast<gid_t>(sudo)) return 0;
    return authorization_denied;
}

// The script is reached only after the peer has passed, so it can narrow the judgement but not
// widen it. Its mutex is held to the end, which keeps the outcomes steady during the walk.
int authorization_copy_rights(AuthorizationRef ref, int peer_socket, const char *const *rights,
                              size_t count, uint32_t flags) {
    if (!ref) return authorization_invalid_ref;
    if (const int judged = authorization_judge_peer(peer_socket); judged != 0) return judged;
    authorization_script *script = g_script.load();
    if (!script) return 0;
    std::lock_guard lock(script->mutex);
    authorization_script::request request{{}, flags};
    for (size_t i = 0; i < count; ++i) request.rights.emplace_back(rights[i] ? rights[i] : "");
    // Recorded before the outcomes are weighed, so that refused requests are counted and returned
    // by lastRequest too.
    script->requests.push_back(request);
    const bool interaction = flags & kAuthorizationFlagInteractionAllowed;
    // A request for no right is scripted under the empty name.
    std::vector<std::string> names = request.rights;
    if (names.empty()) names.emplace_back();
    for (const std::string &right : names) {
        const auto it = script->outcomes.find(right);
        // The first right that is not granted ends the request, so order decides the status: with
        // a denied right before a cancelled one the answer is denied. A right without an entry
        // takes the fallback.
        switch (it == script->outcomes.end() ? script->fallback : it->second) {
        case authorization_outcome::grant:
            break;
        case authorization_outcome::ask_grant:
            if (!interaction) return authorization_interaction_not_allowed;
            break;
        case authorization_outcome::deny:
            return authorization_denied;
        case authorization_outcome::cancel:
            return interaction ? authorization_canceled : authorization_interaction_not_allowed;
        }
    }
    return 0;
}

std::string authorization_rights_file(const std::string &state_folder) {
    return state_folder + "/rights.plist";
}

// Tests only that an entry exists under the name; its contents are not examined. A missing or
// refused file gives the same answer as an undefined right.
int authorization_right_get(const std::string &state_folder, const char *right) {
    if (!right) return authorization_denied;
    plist_t root = readRights(authorization_rights_file(state_folder));
    if (!root) return authorization_denied;
    const bool defined = plist_dict_get_item(root, right) != nullptr;
    plist_free(root);
    return defined ? 0 : authorization_denied;
}

int authorization_right_set(const std::string &state_folder, const char *right,
                            const authorization_right_definition &definition) {
    if (!right) return authorization_invalid_pointer;
    const std::string path = authorization_rights_file(state_folder);
    plist_t root = readRights(path);
    // Without a file that counts, the definitions start from an empty dictionary.
    if (!root) root = plist_new_dict();
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "class", plist_new_string(definition.rule_class.c_str()));
    plist_dict_set_item(entry, "group", plist_new_string(definition.group.c_str()));
    plist_dict_set_item(entry, "shared", plist_new_bool(definition.shared));
    plist_dict_set_item(entry, "comment", plist_new_string(definition.comment.c_str()));
    plist_dict_set_item(entry, "description", plist_new_string(definition.description.c_str()));
    // The dictionary takes over entry, so freeing root later frees it as well. An earlier
    // definition of the same right is replaced.
    plist_dict_set_item(root, right, entry);
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    if (!xml) return authorization_internal;

    struct stat st;
    bool usable = prepareFolder(state_folder);
    // Something else in the file's place is left alone: a link, or a file
    // another user may have prepared.
    if (usable && lstat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        refuse(path, S_ISLNK(st.st_mode) ? "a symbolic link" : "not our own file");
        usable = false;
    }
    if (!usable) {
        free(xml);
        return authorization_internal;
    }
    // Written beside and renamed over, so that a reader never sees half a
    // file; root's group as root, whatever group the requester brought.
    std::string temporary = path + ".XXXXXX";
    // mkostemp writes the chosen name into temporary itself, which the rename and unlink below
    // rely on. The file lies in the same folder as its target, since rename cannot cross file
    // systems.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    // Owner and mode are set before any content is written, and fsync comes before the rename so
    // that the new name does not point at data that has not reached the disk.
    bool written = fd >= 0 && (geteuid() != 0 || fchown(fd, 0, 0) == 0) && fchmod(fd, 0644) == 0 &&
                   writeWhole(fd, xml, length) && fsync(fd) == 0;
    free(xml);
    // A late write error may surface only at close, so a failure there also prevents the rename.
    if (fd >= 0 && close(fd) != 0) written = false;
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return 0;
    if (fd >= 0) unlink(temporary.c_str());
    return authorization_internal;
}
