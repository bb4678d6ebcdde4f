// Installing, loading and unloading the helper's kernel extensions, and the
// commands "install-kexts", "copy_kext", "load_kext" and "unload_kext".
#include "kext-support.h"

#include "JTApp/helper/helper.h"
#include "JTApp/utils/utils.h"
#include "kext_public_key.h"
#include "platform/iokit/online_helper.h"
#include "restart.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A 2048-bit RSA signature is 2048 / 8 = 256 bytes. The same number splits the input in
// copy_kext_from_mem and is the signature size handed to OpenSSL, so archive and key must agree
// with it.
constexpr size_t kSignatureLength = 256;
const char kDefaultRoot[] = "/var/lib/korvane";
const char kOnlineHelperBundle[] = "VeltraneOnlineHelper.kext";
const char kSnapshotBundle[] = "VeltraneSnapshot.kext";

// Guards g_root and g_loaded. It is held just long enough to read or change them, not across the
// calls that publish or withdraw a service.
std::mutex g_lock;
std::string g_root = kDefaultRoot;
// Filled by kext_load and emptied by kext_unload. It lives in this process's memory, so an unload
// finds only what the same process has loaded.
std::map<std::string, std::string> g_loaded; // identifier -> service class

// The comma expression prints and then yields -1, so it can stand directly in a return. It has to
// be a macro for __LINE__ to give the place of the failure.
#define KEXT_FAIL() (fprintf(stderr, "kext-support: failed on line %u\n", unsigned(__LINE__)), -1)

// A string value of the bundle's information dictionary; empty when absent.
std::string info_string(const char *bundle, const char *key, bool *parsed) {
    *parsed = false;
    char path[256];
    // snprintf returns the length it needed, so 256 or more means the path was cut short; going on
    // would look at some other path.
    if (snprintf(path, sizeof path, "%s/Contents/Info.plist", bundle) >= int(sizeof path))
        return {};
    struct stat st;
    if (stat(path, &st) != 0) return {};
    plist_t root = plist_from_file(path);
    if (!root) return {};
    *parsed = true;
    std::string value;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, key);
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char *text = nullptr;
            // The library hands out an allocated copy, which is freed here once the string has its
            // own.
            plist_get_string_val(node, &text);
            if (text) value = text;
            free(text);
        }
    }
    plist_free(root);
    return value;
}

// True only when the signature fits exactly these archive bytes. OpenSSL reports a mismatch as 0
// and other errors possibly as negative numbers, so each result is compared with 1 and not merely
// tested for non-zero.
bool verify(const uint8_t *archive, size_t length, const uint8_t *signature) {
    // d2i_PUBKEY moves the pointer it is given past the key, so it gets a local copy.
    const unsigned char *key_bytes = kKextPublicKey;
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &key_bytes, long(sizeof kKextPublicKey));
    if (!key) return false;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool ok = context &&
                    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(context, signature, kSignatureLength, archive, length) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

// remove() deletes a folder only once it is empty, which is why remove_tree walks with FTW_DEPTH,
// contents first. FTW_PHYS makes it delete a symbolic link itself and not follow it. A non-zero
// result ends the walk.
int remove_entry(const char *path, const struct stat *, int, FTW *) {
    return remove(path);
}

void remove_tree(const std::string &path) {
    (void)nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Unpacks the archive into `folder` with tar reading a pipe. 0 or -1.
int unpack(const uint8_t *archive, size_t length, const std::string &folder) {
    int ends[2];
    // Close-on-exec matters for the write end: a tar that inherited it would hold its own input
    // open and never see the end of the archive.
    if (pipe2(ends, O_CLOEXEC) != 0) return KEXT_FAIL();
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return KEXT_FAIL();
    }
    if (child == 0) {
        // tar unpacks into its current folder, so a failed chdir must end the child before tar
        // runs. The child leaves with _exit so that it doesn't flush stdio buffers copied from the
        // parent.
        if (dup2(ends[0], 0) < 0 || chdir(folder.c_str()) != 0) _exit(1);
        char *const argv[] = {const_cast<char *>("tar"), const_cast<char *>("-xzp"), nullptr};
        // With an empty environment, none of the caller's variables can change how tar behaves.
        char *const envp[] = {nullptr};
        execve("/usr/bin/tar", argv, envp);
        _exit(127);
    }
    // With the parent's read end closed, writing to a tar that has died fails with EPIPE;
    // otherwise it would block once the pipe was full.
    close(ends[0]);
    // A tar that stops reading must not end the helper.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    // The disposition belongs to the whole process, so it is put back after the writing. It is
    // changed after the fork because an ignored signal stays ignored across exec, and tar would
    // inherit that.
    sigaction(SIGPIPE, &ignore, &previous);
    bool written = true;
    for (size_t done = 0; done < length;) {
        const ssize_t n = write(ends[1], archive + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += size_t(n);
    }
    // This is tar's end of input. It must come before waitpid, or parent and child would wait for
    // each other.
    close(ends[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    int status = 0;
    // The child is waited for even after a failed write, so that no zombie is left behind.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!written) return KEXT_FAIL();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return KEXT_FAIL();
    return 0;
}

// Puts every entry of `unpacked` in place of the entry of the same name in
// `destination`; an entry replaced is moved aside first and removed only
// once the new one is in place. 0 or -1 (the old entry back in place).
int swap_in(const std::string &unpacked, const std::string &destination) {
    DIR *dir = opendir(unpacked.c_str());
    if (!dir) return KEXT_FAIL();
    // The names are collected first, since the renames below change the folder being listed.
    std::vector<std::string> names;
    while (dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    for (const auto &name : names) {
        const std::string target = destination + "/" + name;
        // `unpacked` lies inside the destination, so this name does too: ".kext-Ab12Cd" gives
        // ".kext-Ab12Cd.old". The renames therefore stay within one folder tree and copy no data.
        const std::string aside = unpacked + ".old";
        struct stat st;
        // lstat also counts a dangling symbolic link as an existing entry. An existing bundle has
        // to move away first because rename cannot replace a folder that isn't empty.
        const bool existed = lstat(target.c_str(), &st) == 0;
        if (existed && rename(target.c_str(), aside.c_str()) != 0) return KEXT_FAIL();
        if (rename((unpacked + "/" + name).c_str(), target.c_str()) != 0) {
            if (existed) (void)rename(aside.c_str(), target.c_str());
            return KEXT_FAIL();
        }
        if (existed) remove_tree(aside);
    }
    return 0;
}

// Appends the archive and then its signature to `bytes`, the layout copy_kext_from_mem expects.
// Returns the path that could not be read, or an empty string on success.
std::string carried_archive(const char *bundle, std::vector<uint8_t> *bytes) {
    const std::string base = app_folder_path() + "/share/korvane/" + bundle + ".tar.gz";
    for (const std::string &path : {base, base + ".sig"}) {
        FILE *in = fopen(path.c_str(), "rb");
        if (!in) return path;
        uint8_t chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
            bytes->insert(bytes->end(), chunk, chunk + n);
        const bool failed = ferror(in);
        fclose(in);
        if (failed) return path;
    }
    return {};
}

// Installs one carried bundle. 0 or an errno.
int install(const char *bundle) {
    std::vector<uint8_t> archive;
    const std::string missing = carried_archive(bundle, &archive);
    if (!missing.empty()) {
        fprintf(stderr, "kext-support: cannot read %s\n", missing.c_str());
        return ENOENT;
    }
    const std::string folder = kext_extensions_folder();
    if (copy_kext_from_mem(archive.data(), archive.size(), folder.c_str()) != 0) return EIO;
    // The system rebuilds its extension cache when the folder changes.
    (void)utimes(folder.c_str(), nullptr);
    return 0;
}

// Makes the folder and its parents.
void make_folders(const std::string &path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        (void)mkdir(path.substr(0, at).c_str(), 0755);
    (void)mkdir(path.c_str(), 0755);
}

void install_kexts_handler(invocation *inv) {
    const std::string folder = kext_extensions_folder();
    const unsigned online = installed_kext_version((folder + "/" + kOnlineHelperBundle).c_str());
    const unsigned snapshot = installed_kext_version((folder + "/" + kSnapshotBundle).c_str());
    if (online)
        fprintf(stderr, "Online helper version %u\n", online);
    else
        fputs("Online helper not installed\n", stderr);
    if (snapshot)
        fprintf(stderr, "Snapshot driver version %u\n", snapshot);
    else
        fputs("Snapshot driver not installed\n", stderr);
    int status = 0;
    // A missing bundle has version 0 and so counts as outdated, while a newer one is left alone.
    // With online at 538 and snapshot at 0, the right is asked for once and only the snapshot
    // bundle is installed. When both are current, nobody is asked.
    if (online < kOnlineHelperCarriedVersion || snapshot < kSnapshotDriverCarriedVersion) {
        if (const int refused = authorise_right(nullptr, 1)) return send_reply(inv, refused);
        make_folders(folder);
    }
    if (online < kOnlineHelperCarriedVersion)
        if (const int failed = install(kOnlineHelperBundle)) return send_reply(inv, failed);
    if (snapshot < kSnapshotDriverCarriedVersion) status = install(kSnapshotBundle);
    send_reply(inv, status);
}

// Each names a path the helper acts on as root: the caller's rights are
// asked first, whatever this process's effective user.
void copy_kext_handler(invocation *inv) {
    if (const int refused = authorise_right(nullptr, 1)) return send_reply(inv, refused);
    send_reply(inv, copy_kext_from_file(inv->words[1].c_str(), inv->words[2].c_str()));
}

void load_kext_handler(invocation *inv) {
    if (const int refused = authorise_right(nullptr, 1)) return send_reply(inv, refused);
    send_reply(inv, kext_load(inv->words[1].c_str()));
}

void unload_kext_handler(invocation *inv) {
    if (const int refused = authorise_right(nullptr, 1)) return send_reply(inv, refused);
    send_reply(inv, kext_unload(inv->words[1].c_str()));
}

// The two numbers count the command's own name as well: copy_kext reads words[1] and words[2] and
// so takes exactly 3, while install-kexts takes 1.
helper_command_registration g_install_kexts{
    {nullptr, "install-kexts", install_kexts_handler, 1, 1}};
helper_command_registration g_copy_kext{{nullptr, "copy_kext", copy_kext_handler, 3, 3}};
helper_command_registration g_load_kext{{nullptr, "load_kext", load_kext_handler, 2, 2}};
helper_command_registration g_unload_kext{{nullptr, "unload_kext", unload_kext_handler, 2, 2}};

// The on-line helper's client loads its extension through these.
struct extension_loading {
    // Runs during static initialisation, before main. The functions only do their work when called
    // later, so the load looks up the extensions folder then and follows a root set by
    // kext_set_root in the meantime.
    extension_loading() {
        ohkc_environment environment;
        environment.authorise = [] { return authorise_right(nullptr, 1); };
        environment.load = [] {
            return kext_load((kext_extensions_folder() + "/" + kOnlineHelperBundle).c_str());
        };
        environment.unload = [] { return kext_unload(kOnlineHelperBundleID); };
        ohkc_set_environment(environment);
    }
} g_extension_loading;

} // namespace

void kext_set_root(const std::string &root) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_root = root.empty() ? kDefaultRoot : root;
}

std::string kext_extensions_folder() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_root + "/Library/Extensions";
}

unsigned installed_kext_version(const char *bundle) {
    bool parsed;
    const std::string value = info_string(bundle, "CFBundleVersion", &parsed);
    // Reading stops at the first character that isn't a digit, so "12.3" counts as 12 and an empty
    // string as 0.
    return unsigned(strtoul(value.c_str(), nullptr, 10));
}

int copy_kext_from_mem(const void *bytes, size_t length, const char *destination) {
    // Without this check the unsigned subtraction below would wrap round to a huge length. For
    // 10000 bytes, the archive is the first 9744 and the signature starts at offset 9744.
    if (length < kSignatureLength) return KEXT_FAIL();
    const auto *archive = static_cast<const uint8_t *>(bytes);
    const size_t archive_length = length - kSignatureLength;
    // The signature is checked before anything is written to disk or handed to tar.
    if (!verify(archive, archive_length, archive + archive_length)) return KEXT_FAIL();
    // The temporary folder is made inside the destination so that swap_in can move bundles by
    // rename. mkdtemp fills in the X characters in place, hence the modifiable string.
    std::string unpacked = std::string(destination) + "/.kext-XXXXXX";
    if (!mkdtemp(unpacked.data())) return KEXT_FAIL();
    int status = unpack(archive, archive_length, unpacked);
    if (status == 0) status = swap_in(unpacked, destination);
    // Runs after success and failure alike; after a success the bundles have already been moved
    // out.
    remove_tree(unpacked);
    return status;
}

int copy_kext_from_file(const char *path, const char *destination) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return KEXT_FAIL();
    struct stat st;
    // An empty file is turned away here because mmap refuses a length of 0.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return KEXT_FAIL();
    }
    void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return KEXT_FAIL();
    }
    const int status = copy_kext_from_mem(map, size_t(st.st_size), destination);
    munmap(map, size_t(st.st_size));
    close(fd);
    return status;
}

int kext_load(const char *bundle) {
    bool parsed;
    const std::string identifier = info_string(bundle, "CFBundleIdentifier", &parsed);
    if (identifier.empty()) {
        fputs("kextload returned 256\n", stderr);
        return -1;
    }
    // "com.example.my-kext" becomes the class "com_example_my_kext". The map keeps the unchanged
    // identifier as its key, and that is what kext_unload must be given.
    std::string service = identifier;
    for (char &c : service)
        if (c == '.' || c == '-') c = '_';
    {
        // Loading the same identifier again overwrites its entry and publishes the class once
        // more. The block ends before the publish call so that the lock is free by then.
        std::lock_guard<std::mutex> hold(g_lock);
        g_loaded[identifier] = service;
    }
    iokit_service_publish(service);
    return 0;
}

int kext_unload(const char *identifier) {
    std::string service;
    {
        // Finding and erasing under one lock means that, of two simultaneous unloads, one
        // withdraws the class and the other gets -1, as for an identifier that was not loaded.
        std::lock_guard<std::mutex> hold(g_lock);
        const auto found = g_loaded.find(identifier);
        if (found == g_loaded.end()) return -1;
        service = found->second;
        g_loaded.erase(found);
    }
    iokit_service_withdraw(service);
    return 0;
}
