/*
 * Handles the helper's file commands: it checks that the peer may do what it asks, then opens,
 * changes or removes the file and replies. Opening and authorising meet in get_access, which
 * reuses a recorded grant where it can and otherwise asks for a right named after level and path.
 * Grants live in a hash table under g_table_mutex, shared by the handlers. A global authorisation
 * or an explicitly given right bypasses that table.
 */
#include "JTApp/helper/fd-access.h"

#include "JTApp/helper/helper.h"
#include "authorization/rights.h"
#include "diskarb/disk_name.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// One path and the highest level granted for it; entries of the same bucket are chained through
// next.
struct access_grant {
    access_grant *next;
    std::string path;
    uint32_t level;
};

constexpr uint32_t kBuckets = 1024;
// Allocated and never freed, so a thread still running at exit does not meet a destroyed mutex.
std::mutex &g_table_mutex = *new std::mutex;
access_grant *g_table[kBuckets];

// The mutex must be held, and for as long as the result is used, since a revoke may delete the
// entry.
access_grant *lookup_locked(const char *path) {
    for (access_grant *g = g_table[grant_bucket(path)]; g; g = g->next)
        if (g->path == path) return g;
    return nullptr;
}

void remove_locked(access_grant *grant) {
    // Walking the links rather than the entries lets the first one in a bucket be removed like any
    // other.
    for (access_grant **link = &g_table[grant_bucket(grant->path.c_str())]; *link;
         link = &(*link)->next)
        if (*link == grant) {
            *link = grant->next;
            delete grant;
            return;
        }
}

// A partition's whole disk, when the path names a partition directly below
// /dev/; empty otherwise.
std::string whole_disk_of(const char *path) {
    if (strncmp(path, "/dev/", 5) != 0) return std::string();
    const char *name = path + 5;
    if (!*name || strchr(name, '/')) return std::string();
    // If the parser reports "sda1" as partition 1 of "sda", the result is "/dev/sda". A name that
    // is itself a whole disk gives an empty string.
    const auto parsed = diskarb::dn_parse(name, helper_current_options().sysfs_root);
    if (!parsed || parsed->partition <= 0 || parsed->whole.empty()) return std::string();
    return "/dev/" + parsed->whole;
}

int open_path(const char *path, int flags, uint16_t mode, int *fd) {
    // With no place for a descriptor the caller wants the authorisation alone, and nothing is
    // opened.
    if (!fd) return 0;
    // O_CLOEXEC keeps the file out of programs the helper may start, and O_NOCTTY stops a terminal
    // from becoming its controlling one.
    const int opened = open(path, flags | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (opened < 0) return -1;
    *fd = opened;
    return 0;
}

// Callers read errno for their reply, so a user's cancellation stays distinguishable from a
// refusal.
int fail_authorisation(int status) {
    errno = status == authorization_canceled ? ECANCELED : EACCES;
    return -1;
}

// Accepts digits only: no sign, space or "0x". The value is left untouched on failure.
bool parse_number(const std::string &text, int base, uint32_t *value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checked after each digit, so the 64-bit sum cannot overflow however long the text is.
        // 4294967295 passes, which lets chown receive the id meaning "leave unchanged"; 4294967296
        // is refused.
        if (v > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

void access_handler(invocation *inv) {
    uint32_t flags, mode, interaction;
    if (!parse_number(inv->words[2], 16, &flags) || !parse_number(inv->words[3], 16, &mode) ||
        !parse_number(inv->words[4], 10, &interaction))
        return send_reply(inv, EINVAL);
    // The sixth word is optional, and its absence must reach get_access as null, because a
    // non-null right skips the grant table.
    const char *right = inv->word_count > 5 ? inv->words[5].c_str() : nullptr;
    int fd = -1;
    if (get_access(inv->words[1].c_str(), static_cast<int>(flags),
                   static_cast<uint16_t>(mode & 0xFFFF), interaction, right, &fd) != 0)
        return send_reply(inv, errno);
    send_reply_with_fd(inv, fd);
}

void authorise_handler(invocation *inv) {
    uint32_t flags, interaction;
    if (!parse_number(inv->words[2], 16, &flags) || !parse_number(inv->words[3], 10, &interaction))
        return send_reply(inv, EINVAL);
    // The null descriptor pointer makes this authorise without opening. Unless global
    // authorisation is on, the grant stays recorded for later access requests.
    const int result = get_access(inv->words[1].c_str(), static_cast<int>(flags), 0, interaction,
                                  nullptr, nullptr);
    send_reply(inv, result == 0 ? 0 : errno);
}

void revoke_handler(invocation *inv) {
    uint32_t level;
    if (parse_number(inv->words[1], 10, &level)) {
        std::lock_guard lock(g_table_mutex);
        access_grant *grant = lookup_locked(inv->words[2].c_str());
        // Revoking only lowers: a grant at 3 revoked to 1 becomes 1, revoked to 0 it is removed,
        // and one at 1 revoked to 2 stays. Descriptors already passed out remain open.
        if (grant && grant->level > level) {
            if (level == 0)
                remove_locked(grant);
            else
                grant->level = level;
        }
    }
    send_reply(inv, 0);
}

void authorise_global_handler(invocation *inv) {
    const char *right = inv->words[1].c_str();
    uint32_t interaction;
    if (!parse_number(inv->words[2], 10, &interaction)) return send_reply(inv, EINVAL);
    const std::string &state = helper_current_options().state_folder;
    int status;
    // The named right is asked for only if it is already defined; otherwise, and when running as
    // root, the request goes without a name.
    if (!helper_current_options().running_as_root)
        status = authorise_right(authorization_right_get(state, right) == 0 ? right : nullptr,
                                 interaction);
    else
        status = authorise_right(nullptr, interaction);
    // The definition below is written only after this first authorisation has succeeded.
    if (status != 0) {
        helper_set_global_authorisation(false);
        return send_reply(inv, status);
    }
    const authorization_right_definition definition{
        "user", "admin", false,
        "Authorize repartitioning of any disk without further authorization.",
        "Halvercane needs you to authenticate in order to gain unrestricted access to the disks "
        "attached to this computer.\n\nIf you are unable to do so, you can still run the program, "
        "but you will be required to authenticate individually if you wish to access protected "
        "disks."};
    const int installed = authorization_right_set(state, right, definition);
    if (installed != 0)
        fprintf(stderr, "Authorization right installation failed (%d).\n", installed);
    else
        fputs("Successfully installed authorization right.\n", stderr);
    // A failed installation is only logged; this second request, now by name, decides the global
    // state and the reply.
    status = authorise_right(right, interaction);
    helper_set_global_authorisation(status == 0);
    send_reply(inv, status);
}

void deauthorise_global_handler(invocation *inv) {
    helper_set_global_authorisation(false);
    send_reply(inv, 0);
}

// Administrator's right first (as root: the peer is judged all the same).
bool authorise_admin(invocation *inv) {
    // A refusal is answered here, so callers just return; replying again would give one request
    // two replies.
    const int status = authorise_right(nullptr, 1);
    if (status == 0) return true;
    send_reply(inv, status == authorization_canceled ? ECANCELED : EACCES);
    return false;
}

void chown_handler(invocation *inv) {
    uint32_t owner, group;
    // Parsed before authorising, so a malformed request does not bring up a prompt.
    if (!parse_number(inv->words[2], 10, &owner) || !parse_number(inv->words[3], 10, &group))
        return send_reply(inv, EINVAL);
    if (!authorise_admin(inv)) return;
    send_reply(inv, chown(inv->words[1].c_str(), owner, group) == 0 ? 0 : errno);
}

void unlink_handler(invocation *inv) {
    if (!authorise_admin(inv)) return;
    send_reply(inv, unlink(inv->words[1].c_str()) == 0 ? 0 : errno);
}

// The two numbers in these entries are the word counts the handlers index by, command name
// included. They must change together with the handler: "access" takes 5 words, or 6 with a right.
helper_command_registration g_revoke{{nullptr, "revoke", revoke_handler, 3, 3}};
helper_command_registration g_access{{nullptr, "access", access_handler, 5, 6}};
helper_command_registration g_authorise{{nullptr, "authorise", authorise_handler, 4, 4}};
helper_command_registration g_authorise_global{
    {nullptr, "authorise_global", authorise_global_handler, 3, 3}};
helper_command_registration g_deauthorise_global{
    {nullptr, "deauthorise_global", deauthorise_global_handler, 1, 1}};
helper_command_registration g_chown{{nullptr, "chown", chown_handler, 4, 4}};
helper_command_registration g_unlink{{nullptr, "unlink", unlink_handler, 2, 2}};

} // namespace

uint32_t access_level(int flags) {
    // Creation ranks highest whatever the access mode says, so it is tested first.
    if (flags & O_CREAT) return ACCESS_READ_WRITE_CREATE;
    // The mode is a masked value, not a set of bits: O_RDONLY is 0 and could not be tested as a
    // flag.
    const int mode = flags & O_ACCMODE;
    if (mode == O_WRONLY || mode == O_RDWR) return ACCESS_WRITE;
    return ACCESS_READ;
}

std::string access_right_name(uint32_t level, const char *path) {
    const char *prefix = level == ACCESS_READ_WRITE_CREATE ? "sys.openfile.readwritecreate"
                         : level == ACCESS_WRITE           ? "sys.openfile.write."
                                                           : "sys.openfile.read.";
    return std::string(prefix) + path;
}

// Rotates the hash left by five bits and mixes in one byte at a time. Bytes from 0x80 up are
// sign-extended, so 0xC3 enters as 0xFFFFFFC3 whether or not char is signed. The path "/" lands in
// bucket 781.
uint32_t grant_bucket(const char *path) {
    uint32_t hash = 0x10EA2E39;
    for (const char *p = path; *p; ++p) {
        hash = (hash << 5) | (hash >> 27);
        hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    // The mask works as a remainder only while kBuckets is a power of two.
    return hash & (kBuckets - 1);
}

// Reports the path's own entry, or 0 without one; a grant on the whole disk is not considered.
uint32_t grant_level(const char *path) {
    std::lock_guard lock(g_table_mutex);
    const access_grant *grant = lookup_locked(path);
    return grant ? grant->level : 0;
}

void grant_table_clear() {
    std::lock_guard lock(g_table_mutex);
    for (access_grant *&head : g_table)
        while (access_grant *g = head) {
            // The head moves on before the delete, because the next pointer goes with the entry.
            head = g->next;
            delete g;
        }
}

// Returns 0, or -1 with errno set. *fd starts at -1 so that a failure leaves no stale number
// there.
int get_access(const char *path, int flags, uint16_t mode, uint32_t interaction_mode,
               const char *right, int *fd) {
    if (fd) *fd = -1;
    const bool global = helper_global_authorisation();
    if (global || right) {
        // Grants are neither consulted nor recorded on this road.
        const int status = authorise_right(global || !*right ? nullptr : right, interaction_mode);
        if (status != 0) return fail_authorisation(status);
        return open_path(path, flags, mode, fd);
    }
    const uint32_t level = access_level(flags);
    {
        std::lock_guard lock(g_table_mutex);
        const access_grant *own = lookup_locked(path);
        // Opened with the mutex held, so a revoke cannot slip in between the check and the open.
        if (own && own->level >= level) return open_path(path, flags, mode, fd);
        // The whole disk's grant counts only for a partition without an entry of its own; an
        // existing lower entry leads to a new authorisation.
        if (!own) {
            const std::string whole = whole_disk_of(path);
            const access_grant *disk = whole.empty() ? nullptr : lookup_locked(whole.c_str());
            if (disk && disk->level >= level) return open_path(path, flags, mode, fd);
        }
    }
    std::string name;
    try {
        name = access_right_name(level, path);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    // Asked without the mutex, since a prompt may take long and would block every other grant
    // lookup.
    const int status = authorise_right(name.c_str(), interaction_mode);
    if (status != 0) return fail_authorisation(status);
    {
        std::lock_guard lock(g_table_mutex);
        // Looked up afresh because another request may have added or removed the entry meanwhile.
        // A level is only raised here, never lowered.
        if (access_grant *own = lookup_locked(path)) {
            if (own->level < level) own->level = level;
        } else {
            const uint32_t bucket = grant_bucket(path);
            g_table[bucket] = new access_grant{g_table[bucket], path, level};
        }
    }
    // The grant is already recorded, so it remains even if this open fails.
    return open_path(path, flags, mode, fd);
}
