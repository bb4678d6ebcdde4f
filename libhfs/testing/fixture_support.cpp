/*
 * Finds the HFS+ fixtures by name and gives tests the means to judge them. A name leads to a
 * compressed image, a manifest and a stat file in one folder: the image is unpacked by an external
 * zstd process into a folder the caller supplies, and the two text files are read whole and parsed
 * into lists. Programs are looked up on PATH, started without a shell and drained through two
 * pipes before they are waited for. Loaders report failure through false or an empty string, and
 * those that take an error pointer put the reason there.
 */
#include "fixture_support.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; run_tool hands it on so that tools see the test's
// own environment.
extern char **environ;

namespace hfs_test {

namespace {

// Upper-case digits are refused, and an empty string passes, so the caller checks the length as
// well.
bool is_hex(const std::string &s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty parts are kept, which lets the manifest parser count fields: "a,,b" split at ',' gives
// "a", "" and "b", and an empty line gives one empty part.
std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(sep, start);
        // Without a further separator `end` is npos, and npos - start is still past the end, so
        // substr takes the whole rest.
        parts.push_back(line.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

} // namespace

std::string source_dir() {
    return KORVANE_SOURCE_DIR;
}

std::string fixture_dir() {
    return source_dir() + "/testdata/hfsplus";
}

std::vector<std::string> fixture_names() {
    // A fixed list, not a folder listing: a missing image fails its own tests
    // with a clear message instead of silently shrinking every suite.
    return {"hfsx-case",     "macos-made",     "many-files",           "small-frag",
            "small-frag-2k", "small-frag-512", "small-frag-journaled", "small-frag-wrapped"};
}

TempDir::TempDir(const std::string &base) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string parent = !base.empty() ? base : tmp && *tmp ? tmp : "/tmp";
    std::string pattern = parent + "/korvane-hfs-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer. When
    // it fails path_ stays empty, which is how users of the class notice.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The error_code overloads report filesystem errors here instead of throwing out of a
    // destructor.
    std::error_code ec;
    // Extracted trees may hold read-only folders: make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows symbolic links, so without the second test a link's target outside
        // the tree would have its permissions changed. The change comes before the iterator
        // advances, so a closed folder is opened up before the walk enters it.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

// Fields are checked one by one, then the combination its kind needs. On failure `entries` still
// holds the lines accepted before the bad one.
bool parse_manifest(const std::string &text, std::vector<ManifestEntry> *entries,
                    std::string *error) {
    entries->clear();
    std::istringstream in(text);
    std::string line;
    unsigned number = 0;
    auto fail = [&](const std::string &why) {
        *error = "manifest line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        // Header and blank lines count too, so the number in a message is the line's place in the
        // text.
        ++number;
        if (number == 1) {
            if (line.empty() || line[0] != '#') return fail("no header line");
            continue;
        }
        if (line.empty()) continue;
        std::vector<std::string> f = split(line, '\t');
        if (f.size() != 5) return fail("expected 5 fields, found " + std::to_string(f.size()));
        ManifestEntry e;
        if (f[0].size() != 1 || !std::strchr("DFRLX", f[0][0])) return fail("bad kind " + f[0]);
        e.kind = f[0][0];
        if (f[1].empty() || f[1][0] != '/') return fail("path does not start with /");
        e.path = f[1];
        if (f[2] == "-") {
            e.size = -1;
        } else {
            // With digits alone accepted, a minus sign is refused and a size of -1 can only come
            // from "-".
            if (f[2].empty() || !std::all_of(f[2].begin(), f[2].end(), ::isdigit))
                return fail("bad size " + f[2]);
            e.size = std::stoll(f[2]);
        }
        if (f[3] != "-") {
            if (f[3].size() != 64 || !is_hex(f[3])) return fail("bad SHA-256 " + f[3]);
            e.sha256 = f[3];
        }
        if (f[4] != "-") e.extra = f[4];
        // An empty file must still state size 0 and a hash; folders may leave both out.
        bool has_data = e.kind == 'F' || e.kind == 'R';
        if (has_data && (e.size < 0 || e.sha256.empty()))
            return fail("file without size or SHA-256");
        if (e.kind == 'X' && (e.size < 0 || e.extra.find('=') == std::string::npos))
            return fail("attribute without size or name=value");
        if (e.kind == 'L' && e.extra.empty()) return fail("link without target");
        entries->push_back(std::move(e));
    }
    // Only a text without any line gets here with 0; a header alone is a valid manifest with no
    // entries.
    if (number == 0) return fail("empty manifest");
    return true;
}

// `contents` is untouched when the file cannot be opened, but holds the part read so far when a
// later read fails.
bool read_file(const std::string &path, std::string *contents) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    contents->clear();
    // Sized once: images are hundreds of MiB.
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) contents->reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        contents->append(buf, size_t(n));
    }
}

std::string write_image(const std::string &dir, const std::vector<uint8_t> &image,
                        const std::string &name) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
    // Closing flushes the buffered bytes, so a full disk can show up only here; the stream is
    // tested afterwards for that reason.
    out.close();
    return out ? path : "";
}

bool load_manifest(const std::string &name, std::vector<ManifestEntry> *entries,
                   std::string *error) {
    std::string text;
    std::string path = fixture_dir() + "/" + name + ".manifest.tsv";
    if (!read_file(path, &text)) {
        *error = "cannot read " + path;
        return false;
    }
    return parse_manifest(text, entries, error);
}

bool load_stat(const std::string &name, std::vector<std::pair<std::string, std::string>> *pairs,
               std::string *error) {
    std::string text;
    std::string path = fixture_dir() + "/" + name + ".stat.txt";
    if (!read_file(path, &text)) {
        *error = "cannot read " + path;
        return false;
    }
    pairs->clear();
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        // The first '=' divides, so "a=b=c" gives key "a" and value "b=c". Words without one are
        // skipped, and repeated keys are all kept in order.
        size_t eq = word.find('=');
        if (eq != std::string::npos) pairs->emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return true;
}

std::string decompress_fixture(const std::string &name, const std::string &dir,
                               std::string *error) {
    std::string src = fixture_dir() + "/" + name + ".img.zst";
    std::string dst = dir + "/" + name + ".img";
    if (access(src.c_str(), R_OK) != 0) {
        *error =
            "fixture image missing: " + src + " (the repository's testdata/hfsplus/ is incomplete)";
        return "";
    }
    // -f replaces an image left from an earlier call, and --long=27 admits a window of up to 2^27
    // bytes (128 MiB).
    ToolResult r = run_tool({"zstd", "-q", "-f", "-d", "--long=27", src, "-o", dst});
    if (r.status != 0) {
        *error = "zstd failed (status " + std::to_string(r.status) + "): " + r.err;
        return "";
    }
    return dst;
}

FixtureImage::FixtureImage(const std::string &name) {
    if (dir_.path().empty()) {
        error_ = "cannot make a temporary folder";
        return;
    }
    path_ = decompress_fixture(name, dir_.path(), &error_);
}

std::string sha256_hex(const void *data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, length, digest, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        // High half first, so byte 0xaf becomes "af" and the 32-byte digest 64 characters.
        s += hex[digest[i] >> 4];
        s += hex[digest[i] & 15];
    }
    return s;
}

// Hashes in 64 KiB blocks, so a large image is never held in memory whole. `hex` changes only on
// success.
bool sha256_file(const std::string &path, std::string *hex) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // Off the stack because of its size, and one per thread so that parallel hashes do not mix.
    static thread_local unsigned char buf[1 << 16];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file; a negative count is a read error and spoils the result.
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx, buf, size_t(n));
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
    static const char digits[] = "0123456789abcdef";
    hex->clear();
    for (unsigned i = 0; i < len; ++i) {
        *hex += digits[digest[i] >> 4];
        *hex += digits[digest[i] & 15];
    }
    return true;
}

std::string find_tool(const std::string &name) {
    // A name with a slash is taken as a path and not searched for, as a shell does.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = std::getenv("PATH");
    for (const std::string &dir : split(path ? path : "/usr/bin:/bin", ':')) {
        // An empty PATH entry means the current folder: "/a::/b" tries "/a", "." and "/b".
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

ToolResult run_tool(const std::vector<std::string> &argv) {
    ToolResult result;
    if (argv.empty()) return result;
    std::string program = find_tool(argv[0]);
    if (program.empty()) {
        result.err = "not found: " + argv[0];
        return result;
    }
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of the tool, and out of others started meanwhile,
    // whose copy of a write end would delay end of file. The duplicates made as 1 and 2 do not
    // carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that asks for input meets end of file instead of waiting on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go, or the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawn returns the error number itself, so strerror gets rc and not errno.
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = "cannot run " + program + ": " + std::strerror(rc);
        return result;
    }
    // Read both pipes together so that neither can fill up and stall the tool.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor, so a finished pipe stays in the array. A hang-up
            // can come without POLLIN, and the read is still needed to see the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Something is still open here only when poll itself failed.
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    // Waiting comes after draining: a tool blocked on a full pipe would never exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool tools_required() {
    const char *ci = std::getenv("CI");
    // Exact comparison: unset, empty, "0" and "false" mean no, and any other value, such as "1" or
    // "true", means yes.
    return ci && *ci && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

} // namespace hfs_test
