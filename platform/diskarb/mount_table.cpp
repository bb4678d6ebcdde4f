/*
 * Reads and writes two line-based mount listings: the kernel's mountinfo, which is only parsed,
 * and a tab-separated table file, which is also changed. A change holds an exclusive lock through
 * its whole read, edit and write, and the new table is renamed over the old one, so plain readers
 * take no lock. Both parsers split a line into fields, undo octal escapes, and log and drop a line
 * that does not fit. The file helpers save errno across their clean-up calls, since callers learn
 * the cause of a -1 from it.
 */
#include "platform/diskarb/mount_table.h"

#include "platform/diskarb/da_log.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diskarb {
namespace {

// Empty fields are kept, so the field count exposes a damaged line: two separators in a row give
// an empty field, and text ending in a newline gives an empty last line.
std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = line.find(sep, start);
        // For the last field at is npos, and npos - start still covers whatever remains, so substr
        // takes the rest.
        out.push_back(line.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

bool read_file(const std::string &path, std::string &out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    // Reads until read returns 0 instead of asking for the size first, because files under /proc
    // report a size of 0.
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close may change errno, and read_unlocked needs the first value to tell a missing
            // table from a failed read.
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// Holds the table's lock file open and flocked for the life of the object.
class TableLock {
  public:
    // Blocks until the lock is free. The lock sits on a file of its own because "mounts" is
    // replaced by rename: a lock on the old file would not keep out a process that opens the new
    // one. mkdir makes only the last folder of the path, so its parent must exist.
    explicit TableLock(const std::string &state_dir) {
        if (mkdir(state_dir.c_str(), 0755) != 0 && errno != EEXIST) return;
        fd_ = open((state_dir + "/mounts.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~TableLock() {
        // Closing the descriptor also releases the flock. The lock file itself stays in place for
        // the next writer.
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Takes no lock itself, so mt_add and mt_remove can call it while holding theirs: a second flock
// through another open would wait for the first forever. On -1, out is left as it was.
int read_unlocked(const std::string &state_dir, std::vector<MountEntry> &out) {
    std::string text;
    std::string path = state_dir + "/mounts";
    if (!read_file(path, text)) {
        if (errno == ENOENT) {
            out.clear();
            return 0;
        }
        return -1;
    }
    out = mt_parse(text);
    return 0;
}

// Replaces the table through a temporary file and rename, so that a reader
// never sees half a table.
int write_unlocked(const std::string &state_dir, const std::vector<MountEntry> &entries) {
    std::string path = state_dir + "/mounts";
    // The temporary name is fixed, so two writers must not run at once; the callers' lock sees to
    // that. It lies in the same folder because rename cannot cross file systems.
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::string text = mt_format(entries);
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from the bytes already done.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = e;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that after a crash the name "mounts" does not
    // stand for contents that never reached the disk.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

} // namespace

bool mt_unescape(std::string_view in, std::string &out) {
    if (in.find('\\') == std::string_view::npos) {
        out.assign(in);
        return true;
    }
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // Three digits must follow the backslash: "\040" has length 4 and passes with i = 0, while
        // "\04" has length 3 and fails. On false, out may hold the part decoded so far.
        if (i + 3 >= in.size()) return false;
        int v = 0;
        for (size_t k = 1; k <= 3; k++) {
            char c = in[i + k];
            if (c < '0' || c > '7') return false;
            v = v * 8 + (c - '0');
        }
        // Three octal digits reach 511, more than a byte holds: "\377" is 255 and passes, "\400"
        // is 256 and fails.
        if (v > 255) return false;
        out += static_cast<char>(v);
        i += 3;
    }
    return true;
}

std::string mt_escape(const std::string &in) {
    std::string out;
    for (unsigned char c : in) {
        // The backslash must be escaped too, or a name that really contains the four characters
        // \040 would come back with a space in it.
        if (c == '\t' || c == '\n' || c == ' ' || c == '\\') {
            char buf[5];
            snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<MountEntry> mt_parse(const std::string &text) {
    std::vector<MountEntry> out;
    size_t n = 0;
    for (const std::string &line : split(text, '\n')) {
        // Empty lines are counted as well, so the number in the log matches the line in the file.
        n++;
        if (line.empty()) continue;
        auto f = split(line, '\t');
        MountEntry e;
        bool ok = f.size() == 4 && mt_unescape(f[0], e.device) &&
                  mt_unescape(f[1], e.mount_point) && mt_unescape(f[2], e.kind) &&
                  !e.device.empty() && !e.mount_point.empty() && e.mount_point[0] == '/';
        if (ok) {
            char *end = nullptr;
            errno = 0;
            unsigned long v = strtoul(f[3].c_str(), &end, 16);
            // Each test closes a gap of strtoul: it returns 0 for empty text, stops quietly at a
            // stray character, reports overflow only through errno, and accepts a minus sign by
            // wrapping the value. "0x100000000" parses but exceeds 32 bits, so it is refused.
            ok = !f[3].empty() && *end == 0 && errno == 0 && v <= 0xFFFFFFFFul && f[3][0] != '-';
            e.flags = static_cast<uint32_t>(v);
        }
        if (!ok) {
            da_log("mount table: skipping damaged line " + std::to_string(n));
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string mt_format(const std::vector<MountEntry> &entries) {
    std::string out;
    for (const auto &e : entries) {
        char flags[16];
        snprintf(flags, sizeof flags, "0x%08x", e.flags);
        out += mt_escape(e.device) + "\t" + mt_escape(e.mount_point) + "\t" + mt_escape(e.kind) +
               "\t" + flags + "\n";
    }
    return out;
}

std::string mt_default_state_dir() {
    const char *env = getenv("KORVANE_STATE_DIR");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : "/run/korvane";
}

int mt_read(const std::string &state_dir, std::vector<MountEntry> &out) {
    // Writers replace the file by rename, so a reader needs no lock.
    return read_unlocked(state_dir, out);
}

// The lock covers reading, checking and writing. Without it two processes could start from the
// same table, and the later rename would lose the earlier one's mount.
int mt_add(const std::string &state_dir, const MountEntry &entry) {
    TableLock lock(state_dir);
    if (!lock.ok()) return -1;
    std::vector<MountEntry> entries;
    if (read_unlocked(state_dir, entries) != 0) return -1;
    for (const auto &e : entries) {
        if (e.device == entry.device || e.mount_point == entry.mount_point) {
            errno = EBUSY;
            return -1;
        }
    }
    entries.push_back(entry);
    return write_unlocked(state_dir, entries);
}

int mt_remove(const std::string &state_dir, const std::string &device) {
    TableLock lock(state_dir);
    if (!lock.ok()) return -1;
    std::vector<MountEntry> entries;
    if (read_unlocked(state_dir, entries) != 0) return -1;
    size_t before = entries.size();
    std::erase_if(entries, [&](const MountEntry &e) { return e.device == device; });
    // Nothing was erased, so the device had no entry and the file is not rewritten. A missing
    // table ends here too, as it reads as empty.
    if (entries.size() == before) {
        errno = ENOENT;
        return -1;
    }
    return write_unlocked(state_dir, entries);
}

namespace {
// A whole field of decimal digits, at most max.
bool parse_number(std::string_view s, unsigned long max, unsigned long &out) {
    if (s.empty()) return false;
    // from_chars takes no leading space or plus sign and needs no terminating NUL, which a view
    // into a line lacks. The pointer test refuses trailing characters, as in "12a".
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && out <= max;
}
} // namespace

std::vector<MountInfo> mountinfo_parse(const std::string &text, std::string_view source_prefix) {
    // Views into the text and one field list for every line: a machine with
    // many mounts reads this table often.
    std::vector<MountInfo> out;
    std::vector<std::string_view> f;
    const std::string_view all(text);
    size_t n = 0, pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? all.size() : nl + 1;
        n++;
        if (line.empty()) continue;
        f.clear();
        for (size_t start = 0;;) {
            size_t at = line.find(' ', start);
            f.push_back(line.substr(start, at == std::string_view::npos ? at : at - start));
            if (at == std::string_view::npos) break;
            start = at + 1;
        }
        // id parent major:minor root mount-point options [optional...] - type source super
        MountInfo m;
        // Six fixed fields, the dash and three fields after it make ten; optional fields only add
        // to that.
        bool ok = f.size() >= 10;
        size_t dash = 0;
        if (ok) {
            for (size_t i = 6; i < f.size(); i++) {
                if (f[i] == "-") {
                    dash = i;
                    break;
                }
            }
            // The search starts at 6, so 0 can only mean that no dash was found. In "41 29 8:17 /
            // /mnt/a rw shared:7 - ext4 /dev/sdb1 rw" the dash is field 7 and there are 7 + 4 = 11
            // fields.
            ok = dash != 0 && f.size() == dash + 4;
        }
        // The prefix is compared with the source as written, before its escapes are undone. A line
        // with a wrong field count does not get this far and is still logged.
        if (ok && !source_prefix.empty() &&
            f[dash + 2].substr(0, source_prefix.size()) != source_prefix)
            continue;
        if (ok) {
            unsigned long id = 0, parent = 0, major = 0, minor = 0;
            size_t colon = f[2].find(':');
            ok = parse_number(f[0], 0x7fffffff, id) && parse_number(f[1], 0x7fffffff, parent) &&
                 colon != std::string_view::npos &&
                 parse_number(f[2].substr(0, colon), 0xffffffff, major) &&
                 parse_number(f[2].substr(colon + 1), 0xffffffff, minor);
            // The limit 0x7fffffff given to parse_number makes the casts to int lossless.
            m.id = static_cast<int>(id);
            m.parent = static_cast<int>(parent);
            m.major = static_cast<unsigned>(major);
            m.minor = static_cast<unsigned>(minor);
            ok = ok && mt_unescape(f[3], m.root) && mt_unescape(f[4], m.mount_point) &&
                 mt_unescape(f[dash + 1], m.fstype) && mt_unescape(f[dash + 2], m.source) &&
                 !m.mount_point.empty() && m.mount_point[0] == '/';
            // Both option strings are stored as written, with any octal escapes left in.
            m.options = f[5];
            if (ok) m.super_options = f[dash + 3];
        }
        if (!ok) {
            da_log("mountinfo: skipping damaged line " + std::to_string(n));
            continue;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// out is replaced only after the whole file has been read; on -1 it keeps its old contents.
int mountinfo_read(std::vector<MountInfo> &out, const std::string &path,
                   std::string_view source_prefix) {
    std::string text;
    if (!read_file(path, text)) return -1;
    out = mountinfo_parse(text, source_prefix);
    return 0;
}

} // namespace diskarb
