/*
 * Reads through a tar stream or a zip file without unpacking it and stops at the first member that
 * breaks the path, link or type rules, or that does not parse. Both formats share
 * jtu_member_path_safe and jtu_link_target_safe. The tar side is a state machine: feed() takes
 * chunks, steps over data and padding, and hands each full 512-byte block to header(), which sets
 * up the next skip and calls member(). After the last chunk, finish() tells whether the stream
 * broke off midway. The zip side needs a seekable file and works from the directory at its end.
 */
#include "JTUArchiveMembers.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace {

// Empty parts are dropped, so "a//b/" gives "a" and "b". After the last part find() returns npos,
// which min() brings down to the path's length; start then lands one past it and ends the loop.
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The depth a relative path reaches from `depth`, or -1 when it climbs out.
int walk(int depth, const std::string &path) {
    // The depth is tested at each step and not at the end: "../a" from 0 would end level again,
    // but has been outside and gives -1.
    for (const std::string &c : components(path)) {
        if (c == ".") continue;
        if (c == "..") {
            if (--depth < 0) return -1;
        } else {
            ++depth;
        }
    }
    return depth;
}

// Reads a numeric tar field. *ok is cleared on failure and never set, so the caller starts it as
// true and can share it between calls. A blank field counts as 0.
uint64_t octal(const unsigned char *field, size_t length, bool *ok) {
    // Large values in base 256: the first byte's top bit is set.
    if (field[0] & 0x80) {
        uint64_t v = field[0] & 0x7f;
        for (size_t i = 1; i < length; ++i) {
            // v has to be below 2^55 before the shift by 8, so that no high bits are lost.
            if (v >> 55) {
                *ok = false;
                return 0;
            }
            v = (v << 8) | field[i];
        }
        return v;
    }
    uint64_t v = 0;
    size_t i = 0;
    while (i < length && field[i] == ' ') ++i;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        // The same guard for a step of three bits. "0000644" gives 6 * 64 + 4 * 8 + 4 = 420.
        if (v >> 60) {
            *ok = false;
            return 0;
        }
        v = v * 8 + uint64_t(field[i] - '0');
    }
    // Blanks and NULs may fill the rest of the field; another byte, such as the 8 in "0018",
    // clears *ok.
    for (; i < length; ++i)
        if (field[i] != ' ' && field[i] != 0) *ok = false;
    return v;
}

// A text that fills its whole field has no closing NUL, so the length has to bound the scan.
std::string field(const unsigned char *p, size_t length) {
    size_t n = 0;
    while (n < length && p[n]) ++n;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// GNU long names count their closing NUL in the data size. Left in, it would make
// jtu_member_path_safe refuse the name.
std::string trimNul(std::string s) {
    const size_t n = s.find('\0');
    if (n != std::string::npos) s.resize(n);
    return s;
}

} // namespace

// A NUL is refused because C functions would take the name as ending there. A "." part passes,
// while ".." is refused even where it would stay inside, as in "a/../b".
bool jtu_member_path_safe(const std::string &name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
    for (const std::string &c : components(name))
        if (c == "..") return false;
    return true;
}

bool jtu_link_target_safe(const std::string &name, const std::string &target, bool hard) {
    if (target.empty() || target[0] == '/') return false;
    // A hard link names another member, counted from the archive's root, so the rules for member
    // names apply.
    if (hard) return jtu_member_path_safe(target);
    // A symbolic link resolves from the folder that holds it.
    std::vector<std::string> parts = components(name);
    // The link's own name is taken off: "a/b/l" reaches 3, so its target starts at 2. "../../x"
    // then goes 1, 0, 1 and passes, while "../../../x" drops below 0. A name such as "." leaves -1
    // and is refused.
    const int depth = walk(0, name) - 1;
    if (parts.empty() || depth < 0) return false;
    return walk(depth, target) >= 0;
}

// Keeps the first reason. The failure is final: feed() and finish() return false from then on.
bool JTUTarMemberCheck::fail(const std::string &why) {
    if (!failed_) error_ = why;
    failed_ = true;
    return false;
}

bool JTUTarMemberCheck::member(const std::string &name, char type, const std::string &link) {
    if (!jtu_member_path_safe(name)) return fail("unsafe member name \"" + name + "\"");
    // Plain files, directories and contiguous files need no more than the name check. A type not
    // listed here is refused, devices and FIFOs among them.
    switch (type) {
    case '0':
    case '\0':
    case '5':
    case '7':
        return true;
    case '1':
    case '2':
        if (!jtu_link_target_safe(name, link, type == '1'))
            return fail("link \"" + name + "\" leads outside to \"" + link + "\"");
        return true;
    default:
        return fail(std::string("member \"") + name + "\" is of special type '" + type + "'");
    }
}

bool JTUTarMemberCheck::header(const unsigned char *block) {
    // Has to come before the checksum test: a block of zeros stores 0, but its sum is 8 * 32 = 256
    // from the blanks, so it would count as damaged.
    if (std::all_of(block, block + 512, [](unsigned char c) { return c == 0; })) {
        ended_ = true;
        return true;
    }
    // The checksum: the header's bytes with its own field taken as blanks.
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
    bool ok = true;
    const uint64_t stored = octal(block + 148, 8, &ok);
    if (!ok || stored != sum) return fail("damaged tar header");
    const uint64_t size = octal(block + 124, 12, &ok);
    if (!ok) return fail("bad member size");
    const char type = char(block[156]);
    std::string name = field(block, 100);
    if (std::memcmp(block + 257, "ustar", 5) == 0) {
        const std::string prefix = field(block + 345, 155);
        // GNU's own magic has a blank after "ustar" and uses the bytes at 345 for other fields, so
        // the prefix is joined only where a NUL follows.
        if (!prefix.empty() && std::memcmp(block + 257, "ustar\0", 6) == 0)
            name = prefix + "/" + name;
    }
    std::string link = field(block + 157, 100);
    skip_ = size;
    // Data is filled up to a whole block: 700 bytes leave 188 in the last one, so 324 bytes
    // follow. For 1024 bytes the outer % turns 512 into 0.
    padding_ = (512 - size % 512) % 512;
    if (type == 'L' || type == 'K' || type == 'x') {
        // This data is kept in memory, so its size is capped at 1 MiB.
        if (size > (1u << 20)) return fail("oversized extended header");
        collecting_ = type;
        collected_.clear();
        // feed() ends a collection when skip_ runs down to 0. Without data that moment would not
        // come, and the next member's data would be collected instead.
        if (size == 0) collecting_ = 0;
        return true;
    }
    if (type == 'g') return true; // global pax header: nothing of a member
    // Names from the extended headers replace the short fields. The pax value is applied last and
    // wins over the GNU one. All four are then cleared, since they hold for a single member.
    if (!longName_.empty()) name = longName_;
    if (!longLink_.empty()) link = longLink_;
    if (!paxPath_.empty()) name = paxPath_;
    if (!paxLink_.empty()) link = paxLink_;
    longName_.clear();
    longLink_.clear();
    paxPath_.clear();
    paxLink_.clear();
    // Directories, links and special files carry no data.
    if (type == '1' || type == '2' || type == '5') {
        skip_ = 0;
        padding_ = 0;
    }
    return member(name, type, link);
}

bool JTUTarMemberCheck::feed(const char *data, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    while (length && !failed_) {
        if (ended_) return true; // what follows the end blocks is not read
        // The three states follow a member's layout: data, padding, next header. What a chunk
        // leaves unfinished stays in skip_, padding_ or pending_ for the next call.
        if (skip_) {
            const size_t n = size_t(std::min<uint64_t>(skip_, length));
            if (collecting_) collected_.append(reinterpret_cast<const char *>(p), n);
            skip_ -= n;
            p += n;
            length -= n;
            if (!skip_ && collecting_) {
                if (collecting_ == 'L') longName_ = trimNul(collected_);
                if (collecting_ == 'K') longLink_ = trimNul(collected_);
                if (collecting_ == 'x') {
                    // Records "<length> <key>=<value>\n".
                    size_t at = 0;
                    // The length counts the whole record, its own digits included. In "16
                    // path=abc/def\n" used is 2, so record is the 14 characters from the blank on;
                    // the key becomes "path" and the value "abc/def" without the newline.
                    while (at < collected_.size()) {
                        size_t used = 0;
                        unsigned long long recordLength = 0;
                        try {
                            recordLength = std::stoull(collected_.substr(at), &used);
                        } catch (...) {
                            return fail("bad pax header");
                        }
                        // A length of 0 would keep at in place forever.
                        if (recordLength == 0 || recordLength > collected_.size() - at)
                            return fail("bad pax header");
                        const std::string record =
                            collected_.substr(at + used, recordLength - used);
                        const size_t eq = record.find('=');
                        if (eq != std::string::npos && record.size() > eq + 1) {
                            const std::string key = record.substr(record[0] == ' ' ? 1 : 0,
                                                                  eq - (record[0] == ' ' ? 1 : 0));
                            std::string value = record.substr(eq + 1);
                            if (!value.empty() && value.back() == '\n') value.pop_back();
                            if (key == "path") paxPath_ = value;
                            if (key == "linkpath") paxLink_ = value;
                        }
                        at += recordLength;
                    }
                }
                collecting_ = 0;
            }
            continue;
        }
        if (padding_) {
            const size_t n = size_t(std::min<uint64_t>(padding_, length));
            padding_ -= n;
            p += n;
            length -= n;
            continue;
        }
        const size_t n = std::min<size_t>(512 - pending_.size(), length);
        pending_.insert(pending_.end(), p, p + n);
        p += n;
        length -= n;
        if (pending_.size() == 512) {
            std::vector<unsigned char> block;
            // The swap leaves pending_ empty, ready for the next header.
            block.swap(pending_);
            if (!header(block.data())) return false;
        }
    }
    return !failed_;
}

bool JTUTarMemberCheck::finish() {
    if (failed_) return false;
    // Ending between two members is accepted even without an end block.
    if (!ended_ && (skip_ || padding_ || !pending_.empty()))
        return fail("the archive ends inside a member");
    return true;
}

bool jtu_zip_members_safe(const std::string &path, std::string *error) {
    const auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read the archive");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // The end record takes 22 bytes plus a comment of up to 65535, so it has to start within this
    // tail.
    const std::streamoff tail = std::min<std::streamoff>(size, 65535 + 22);
    std::string end(size_t(tail), '\0');
    in.seekg(size - tail);
    in.read(end.data(), tail);
    if (!in) return fail("cannot read the archive");
    const auto u16 = [](const unsigned char *p) { return unsigned(p[0] | p[1] << 8); };
    const auto u32 = [](const unsigned char *p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    size_t eocd = std::string::npos;
    // Searches backwards, so the match nearest the end of the file is taken. A file under 22 bytes
    // skips the loop.
    for (size_t i = end.size() >= 22 ? end.size() - 22 : std::string::npos; i != std::string::npos;
         --i) {
        if (std::memcmp(end.data() + i, "PK\5\6", 4) == 0) {
            eocd = i;
            break;
        }
        if (i == 0) break;
    }
    if (eocd == std::string::npos) return fail("no zip directory");
    const auto *e = reinterpret_cast<const unsigned char *>(end.data() + eocd);
    const unsigned entries = u16(e + 10);
    const uint32_t dirSize = u32(e + 12), dirOffset = u32(e + 16);
    if (dirOffset == 0xFFFFFFFF || entries == 0xFFFF) return fail("zip64 archives are refused");
    // Tested before the allocation, which therefore cannot exceed the file's size.
    if (std::streamoff(dirOffset) + dirSize > size) return fail("damaged zip directory");
    std::string dir(dirSize, '\0');
    in.seekg(dirOffset);
    in.read(dir.data(), dirSize);
    if (!in) return fail("damaged zip directory");
    size_t at = 0;
    for (unsigned n = 0; n < entries; ++n) {
        // An entry has 46 fixed bytes. This also catches a previous entry whose extra field or
        // comment ran past the end, as the step over them is not tested itself.
        if (at + 46 > dir.size() || std::memcmp(dir.data() + at, "PK\1\2", 4) != 0)
            return fail("damaged zip directory");
        const auto *c = reinterpret_cast<const unsigned char *>(dir.data() + at);
        const unsigned madeBy = u16(c + 4) >> 8, method = u16(c + 10);
        const uint32_t compressed = u32(c + 20), external = u32(c + 38), local = u32(c + 42);
        const unsigned nameLength = u16(c + 28), extra = u16(c + 30), comment = u16(c + 32);
        if (at + 46 + nameLength > dir.size()) return fail("damaged zip directory");
        const std::string name = dir.substr(at + 46, nameLength);
        at += 46 + nameLength + extra + comment;
        if (!jtu_member_path_safe(name) || name.find('\\') != std::string::npos)
            return fail("unsafe member name \"" + name + "\"");
        // Entries made on Unix (3) keep their st_mode in the upper 16 bits: 0xA1FF0000 gives
        // 0120777, a symbolic link. For other systems mode is 0 and the name check is all that
        // applies.
        const mode_t mode = madeBy == 3 ? mode_t(external >> 16) : 0;
        if (!mode || S_ISREG(mode) || S_ISDIR(mode)) continue;
        if (!S_ISLNK(mode)) return fail("member \"" + name + "\" is a special file");
        // A link's target is its data; only a stored one can be read here.
        if (method != 0 || compressed > 4096) return fail("link \"" + name + "\" is unreadable");
        unsigned char header[30];
        in.seekg(local);
        in.read(reinterpret_cast<char *>(header), 30);
        if (!in || std::memcmp(header, "PK\3\4", 4) != 0) return fail("damaged zip member");
        std::string target(compressed, '\0');
        // The local header has its own name and extra lengths, which may differ from the
        // directory's, so the start of the data is worked out from these.
        in.seekg(std::streamoff(local) + 30 + u16(header + 26) + u16(header + 28));
        in.read(target.data(), compressed);
        if (!in) return fail("damaged zip member");
        if (!jtu_link_target_safe(name, target, false))
            return fail("link \"" + name + "\" leads outside to \"" + target + "\"");
    }
    return true;
}
