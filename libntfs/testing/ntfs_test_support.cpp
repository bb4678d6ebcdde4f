/*
 * Support code for tests that builds NTFS images with the mkntfs, ntfscp and ntfscat tools and
 * then inspects or alters them byte by byte. It has its own small decoders, separate from the
 * library: read_geometry finds $MFT, record_offset walks its runs to a record, and edits go
 * through unprotect_record, a change, protect_record and a write back. On top of that it can turn
 * a plain file into a compressed one and forge log restart pages. A cache kept in memory counts,
 * limits and fails writes on demand.
 */
#include "ntfs_test_support.h"

#include "libfsutils/jt_file_descriptor.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace ntfs_testing {

namespace {

// Assembles the value from single bytes, so it works at unaligned positions and on a host of
// either byte order.
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    return le16(p) | uint32_t(le16(p + 2)) << 16;
}
uint64_t le64(const uint8_t *p) {
    return le32(p) | uint64_t(le32(p + 4)) << 32;
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// A short read counts as failure, so a range that runs past the end of the file gives false.
bool pread_all(const std::string &path, uint64_t at, void *buffer, size_t length) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    ssize_t got = pread(fd, buffer, length, off_t(at));
    close(fd);
    return got == ssize_t(length);
}

} // namespace

// mkdtemp writes the chosen name into the pattern, which therefore has to be a writable array. If
// it fails, path falls back to /tmp itself.
scratch_dir::scratch_dir() {
    char pattern[] = "/tmp/ntfs_test_XXXXXX";
    char *made = mkdtemp(pattern);
    path = made ? made : "/tmp";
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The test keeps the fallback from deleting the whole of /tmp. The error_code overload is used
    // so that a failed removal does not throw from a destructor.
    if (path != "/tmp") std::filesystem::remove_all(path, ignored);
}

// Wraps the text for the shell in single quotes. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Collects standard output and standard error together, so the caller sees a tool's messages. A
// process ended by a signal has no exit code and gives -1.
tool_result run_tool(const std::string &command) {
    tool_result result;
    std::string line = command + " 2>&1";
    FILE *pipe = popen(line.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Finds name at a word start, followed directly by ':' or '=', and returns the rest of that line
// without leading blanks. In "Cluster Size: 4096\n" the name ends at 12, the value begins at 14
// and the line ends at 18, which gives "4096". A missing field and an empty one both return "".
std::string tool_field(const std::string &text, const std::string &name) {
    size_t at = 0;
    while ((at = text.find(name, at)) != std::string::npos) {
        bool line_start =
            at == 0 || text[at - 1] == '\n' || text[at - 1] == '\t' || text[at - 1] == ' ';
        size_t after = at + name.size();
        if (line_start && after < text.size() && (text[after] == ':' || text[after] == '=')) {
            size_t begin = text.find_first_not_of(" \t", after + 1);
            size_t end = text.find('\n', after);
            if (begin == std::string::npos || (end != std::string::npos && begin > end)) return "";
            return text.substr(begin, end == std::string::npos ? end : end - begin);
        }
        // The name stood inside other text, so the search goes on behind it.
        at = after;
    }
    return "";
}

bool have_tool(const std::string &name) {
    return run_tool("command -v " + quote(name) + " >/dev/null").status == 0;
}

// Creates the file at its full size first, because mkntfs formats an existing file; O_TRUNC drops
// old contents, so it starts as zeros.
bool make_volume(const std::string &path, uint64_t size, uint32_t sector_size,
                 uint32_t cluster_size, const std::string &label,
                 const std::string &extra_arguments) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool sized = ftruncate(fd, off_t(size)) == 0;
    close(fd);
    if (!sized) return false;
    // Appended slice by slice: GCC 12 at -O3 warns wrongly about chained operator+.
    std::string command = "mkntfs -F -f -q -s ";
    command.append(std::to_string(sector_size));
    command.append(" -c ");
    command.append(std::to_string(cluster_size));
    if (!label.empty()) {
        command.append(" -L ");
        command.append(quote(label));
    }
    // Passed without quotes, so that one string can hold several options.
    if (!extra_arguments.empty()) {
        command.append(" ");
        command.append(extra_arguments);
    }
    command.append(" ");
    command.append(quote(path));
    return run_tool(command).status == 0;
}

// Places a volume inside a larger image, as a partition would be, with zeros around it. The volume
// is read whole into memory, and an empty or unreadable one is refused.
bool embed_volume(const std::string &volume, const std::string &image, uint64_t offset,
                  uint64_t image_size) {
    std::vector<uint8_t> bytes = read_file(volume);
    if (bytes.empty() || offset + bytes.size() > image_size) return false;
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    // After O_TRUNC the extended file reads as zeros, which is what lets the loop skip blocks of
    // zeros.
    bool ok = ftruncate(fd, off_t(image_size)) == 0;
    // Copy only what is not zero, so the image stays sparse.
    for (size_t at = 0; ok && at < bytes.size(); at += 65536) {
        size_t n = std::min<size_t>(65536, bytes.size() - at);
        bool zero = true;
        for (size_t i = 0; i < n && zero; ++i) zero = bytes[at + i] == 0;
        if (!zero) ok = pwrite(fd, bytes.data() + at, n, off_t(offset + at)) == ssize_t(n);
    }
    close(fd);
    return ok;
}

// An unreadable file and an empty one both give an empty vector.
std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that it runs even after a failed write. Its result
    // counts because buffered bytes may reach the file only then.
    return std::fclose(f) == 0 && ok;
}

// A 64-bit xorshift generator: the same seed gives the same bytes, and a longer size only extends
// them. The seed alters just the low 32 bits of the constant, so the state cannot start at zero,
// where it would stay.
std::vector<uint8_t> pattern_bytes(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (uint64_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = uint8_t(x);
    }
    return bytes;
}

// Gives 64 lower-case digits for the 32 bytes of SHA-256.
std::string sha256_hex(const uint8_t *bytes, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_Digest(bytes, length, digest, &digest_length, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < digest_length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

bool ntfs_copy_in(const std::string &image, const std::string &host_file,
                  const std::string &volume_path, const std::string &stream_name) {
    std::string command = "ntfscp -f -q ";
    if (!stream_name.empty()) command += "-N " + quote(stream_name) + " ";
    command += quote(image) + " " + quote(host_file) + " " + quote(volume_path);
    return run_tool(command).status == 0;
}

// Opens its own pipe instead of using run_tool, which would mix error messages into the file's
// bytes. If ntfscat fails midway, out keeps what had arrived and the result is false.
bool ntfs_cat(const std::string &image, const std::string &volume_path, std::vector<uint8_t> *out,
              const std::string &stream_name) {
    std::string command = "ntfscat -f ";
    if (!stream_name.empty()) command += "-n " + quote(stream_name) + " ";
    command += quote(image) + " " + quote(volume_path) + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    out->clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out->insert(out->end(), buffer, buffer + n);
    return pclose(pipe) == 0;
}

// Goes through put.bin in the scratch directory, which the next call overwrites.
bool ntfs_put(const scratch_dir &dir, const std::string &image, const std::string &volume_path,
              const std::vector<uint8_t> &bytes, const std::string &stream_name) {
    std::string host = dir.file("put.bin");
    return write_file(host, bytes) && ntfs_copy_in(image, host, volume_path, stream_name);
}

// The descriptor is handed on to the cache object and is not closed here.
cache_ref open_image_cache(const std::string &path, bool writable) {
    int fd = open(path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (fd < 0) return nullptr;
    return jt_fd_create_with_fd(fd);
}

// Decodes the boot sector at a byte offset in the image. The LCNs it returns count from the
// volume's start, not the image's. The NTFS name is not checked, only that the sector size is not
// zero.
bool read_geometry(const std::string &path, uint64_t offset, image_geometry *out) {
    uint8_t boot[512];
    if (!pread_all(path, offset, boot, sizeof boot)) return false;
    out->sector_size = le16(boot + 0x0B);
    out->cluster_size = out->sector_size * boot[0x0D];
    // A signed byte: 0xF6 is -10 and means 1 << 10 = 1024 bytes, while a positive value counts
    // clusters.
    int8_t per = int8_t(boot[0x40]);
    out->record_size = per < 0 ? 1u << -per : uint32_t(per) * out->cluster_size;
    out->total_sectors = le64(boot + 0x28);
    out->mft_lcn = le64(boot + 0x30);
    out->mftmirr_lcn = le64(boot + 0x38);
    return out->sector_size != 0;
}

// Undoes the update sequence protection. The array holds the sequence number followed by the true
// last two bytes of each 512-byte stride, so a 1024-byte record has a count of 3 and strides that
// end at 510 and 1022. The record must be exactly (count - 1) * 512 bytes long.
bool unprotect_record(std::vector<uint8_t> &record) {
    uint16_t usa = le16(record.data() + 4), count = le16(record.data() + 6);
    if (count == 0 || usa + 2u * count > record.size() || (count - 1) * 512u != record.size())
        return false;
    for (uint32_t i = 1; i < count; ++i) {
        // A stride without the sequence number stops the work, and strides before it are already
        // restored, so the vector should be discarded.
        if (le16(record.data() + i * 512 - 2) != le16(record.data() + usa)) return false;
        std::memcpy(record.data() + i * 512 - 2, record.data() + usa + 2 * i, 2);
    }
    return true;
}

// The reverse of unprotect_record, keeping the same sequence number. It belongs once after each
// unprotect_record: a second run would save the sequence number itself as the original bytes.
bool protect_record(std::vector<uint8_t> &record) {
    uint16_t usa = le16(record.data() + 4), count = le16(record.data() + 6);
    if (count == 0 || usa + 2u * count > record.size() || (count - 1) * 512u != record.size())
        return false;
    uint16_t usn = le16(record.data() + usa);
    for (uint32_t i = 1; i < count; ++i) {
        std::memcpy(record.data() + usa + 2 * i, record.data() + i * 512 - 2, 2);
        put16(record.data() + i * 512 - 2, usn);
    }
    return true;
}

// Returns the offset of the first attribute of a type, whatever its name. 0 means not found, which
// is unambiguous because the record header lies there.
uint32_t find_attribute(const std::vector<uint8_t> &record, uint32_t type) {
    uint32_t at = le16(record.data() + 0x14);
    while (at + 8 <= record.size()) {
        uint32_t t = le32(record.data() + at);
        if (t == 0xFFFFFFFF) return 0;
        if (t == type) return at;
        uint32_t length = le32(record.data() + at + 4);
        // A zero length would keep the walk at the same place for good.
        if (length == 0) return 0;
        at += length;
    }
    return 0;
}

// Reads record 0, $MFT's own, from the LCN in the boot sector and follows the runs of its data to
// the wanted record. The result is a position in the image file, with the volume's offset
// included. Runs outside record 0 are not followed.
bool record_offset(const std::string &path, uint64_t offset, uint64_t number,
                   uint64_t *record_offset_out) {
    image_geometry g;
    if (!read_geometry(path, offset, &g)) return false;
    std::vector<uint8_t> mft(g.record_size);
    if (!pread_all(path, offset + g.mft_lcn * g.cluster_size, mft.data(), mft.size())) return false;
    if (!unprotect_record(mft)) return false;
    uint32_t data = find_attribute(mft, 0x80);
    // Byte 8 is the non-resident flag; a resident attribute has no runs to walk.
    if (!data || !mft[data + 8]) return false;
    // Walk $MFT's runs to the cluster holding the record.
    uint64_t byte = number * g.record_size;
    uint64_t vcn_wanted = byte / g.cluster_size;
    const uint8_t *p = mft.data() + data + le16(mft.data() + data + 0x20);
    int64_t lcn = 0;
    uint64_t vcn = 0;
    while (*p) {
        // The header's low half gives the bytes of the length, the high half those of the offset.
        // 21 18 34 56 means one and two bytes: 0x18 = 24 clusters at a delta of 0x5634.
        uint32_t lb = *p & 0xF, ob = *p >> 4;
        uint64_t count = 0;
        for (uint32_t i = 0; i < lb; ++i) count |= uint64_t(p[1 + i]) << (8 * i);
        int64_t delta = 0;
        for (uint32_t i = 0; i < ob; ++i) delta |= int64_t(p[1 + lb + i]) << (8 * i);
        // Offsets are signed, so a set top bit is extended upward: a single byte 0xF0 becomes -16,
        // a run that lies before the previous one.
        if (ob && (p[lb + ob] & 0x80)) delta |= -(int64_t(1) << (8 * ob));
        lcn += delta;
        // lcn is the start of the run and byte - vcn * cluster size the distance into it. For
        // record 5 in a first run at LCN 4, that is 4 * 4096 + 5120 = 21504.
        if (vcn_wanted < vcn + count) {
            *record_offset_out =
                offset + uint64_t(lcn) * g.cluster_size + (byte - vcn * g.cluster_size);
            return true;
        }
        vcn += count;
        p += 1 + lb + ob;
    }
    return false;
}

// Overwrites in place and does not create a missing file.
bool patch_bytes(const std::string &path, uint64_t at, const std::vector<uint8_t> &bytes) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    bool ok = pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
    close(fd);
    return ok;
}

// Hands edit the record with its true bytes restored and protects it again afterwards. The edit
// must keep the vector's size and the update sequence fields valid, or protect_record refuses and
// nothing is written.
bool patch_record(const std::string &path, uint64_t offset, uint64_t number,
                  const std::function<void(std::vector<uint8_t> &)> &edit, bool also_mirror) {
    image_geometry g;
    uint64_t at;
    if (!read_geometry(path, offset, &g) || !record_offset(path, offset, number, &at)) return false;
    std::vector<uint8_t> record(g.record_size);
    if (!pread_all(path, at, record.data(), record.size()) || !unprotect_record(record))
        return false;
    edit(record);
    if (!protect_record(record) || !patch_bytes(path, at, record)) return false;
    // $MFTMirr repeats the first four records one after another, so others have no copy there. If
    // this write fails, the main record has already been changed.
    if (also_mirror && number < 4)
        return patch_bytes(path, offset + g.mftmirr_lcn * g.cluster_size + number * g.record_size,
                           record);
    return true;
}

namespace {

// The header has to be the first member, since a cache_ref is cast to this type and back. The
// device is borrowed and must outlive the cache.
struct memory_cache {
    cache_object header;
    memory_device *device;
};

memory_device *device_of(cache_ref c) {
    return reinterpret_cast<memory_cache *>(c)->device;
}

int memory_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    memory_device *d = device_of(c);
    // Subtracting after the first test avoids a sum that could wrap. A range past the end fails
    // whole with EIO, without a partial copy.
    if (offset > d->bytes.size() || length > d->bytes.size() - offset) {
        errno = EIO;
        return -1;
    }
    std::memcpy(buffer, d->bytes.data() + offset, length);
    return 0;
}

// Counts and logs a write before testing it, so refused writes appear in both. The tests then run
// in order: guard range, planned failure, device size. A write refused by any of them leaves the
// bytes unchanged.
int memory_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    memory_device *d = device_of(c);
    ++d->writes;
    d->log.push_back({offset, length});
    // guard_end is exclusive, so a write may end exactly there.
    if (offset < d->guard_start || offset + length > d->guard_end) {
        ++d->guard_violations;
        errno = EIO;
        return -1;
    }
    // Numbering starts at 1 because the count was raised above, and 0 turns the feature off. With
    // 3, the third write fails and the fourth succeeds, unless fail_after is set, which fails the
    // later ones too.
    if (d->fail_write_at &&
        (d->writes == d->fail_write_at || (d->fail_after && d->writes > d->fail_write_at))) {
        errno = EIO;
        return -1;
    }
    if (offset > d->bytes.size() || length > d->bytes.size() - offset) {
        errno = EIO;
        return -1;
    }
    std::memcpy(d->bytes.data() + offset, buffer, length);
    return 0;
}

int memory_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    if (size) *size = device_of(c)->bytes.size();
    if (block_size) *block_size = device_of(c)->block_size;
    return 0;
}

// One table serves all memory caches. It is filled on the first call, and the language makes the
// initialisation of the static happen once even with several threads.
cache_fns *memory_fns() {
    static cache_fns record{};
    static const bool filled = [] {
        record.class_name = "ntfs_memory_device";
        record.read = memory_read;
        record.write = memory_write;
        record.get_geometry = memory_geometry;
        return true;
    }();
    (void)filled;
    return &record;
}

} // namespace

cache_ref memory_cache_create(memory_device *device) {
    cache_ref cache = cache_create_instance(memory_fns(), sizeof(memory_cache));
    if (cache) reinterpret_cast<memory_cache *>(cache)->device = device;
    return cache;
}

// Turns a plain file of an image whose volume starts at byte 0 into an NTFS compressed one. It
// reuses the clusters the file owns, writes the new contents into them and then replaces the data
// attribute in the record. Returns the number of units that were really compressed, or -1. The
// record is written last, so a late failure can leave clusters changed under the old attribute.
int rewrite_compressed(const std::string &path, uint64_t number, const std::vector<uint8_t> &data) {
    image_geometry g;
    if (!read_geometry(path, 0, &g) || g.cluster_size > 4096) return -1;
    uint64_t at;
    if (!record_offset(path, 0, number, &at)) return -1;
    std::vector<uint8_t> record(g.record_size);
    if (!pread_all(path, at, record.data(), record.size()) || !unprotect_record(record)) return -1;
    uint32_t attr = find_attribute(record, 0x80);
    // Needs a data attribute that is non-resident and has no name (byte 9 is the name length),
    // since the new header is built without one.
    if (!attr || !record[attr + 8] || record[attr + 9]) return -1;
    // Every cluster the file owns, in order: units are stored into them.
    std::vector<uint64_t> owned;
    {
        const uint8_t *p = record.data() + attr + le16(record.data() + attr + 0x20);
        const uint8_t *end = record.data() + attr + le32(record.data() + attr + 4);
        int64_t lcn_at = 0;
        while (p < end && *p) {
            uint32_t lb = *p & 0xF, ob = *p >> 4;
            if (!ob) return -1; // no holes expected in a file ntfscp wrote
            uint64_t count = 0;
            int64_t delta = 0;
            for (uint32_t i = 0; i < lb; ++i) count |= uint64_t(p[1 + i]) << (8 * i);
            for (uint32_t i = 0; i < ob; ++i) delta |= int64_t(p[1 + lb + i]) << (8 * i);
            if (p[lb + ob] & 0x80) delta |= -(int64_t(1) << (8 * ob));
            lcn_at += delta;
            for (uint64_t c = 0; c < count; ++c) owned.push_back(uint64_t(lcn_at) + c);
            p += 1 + lb + ob;
        }
    }
    const uint32_t cs = g.cluster_size, unit_clusters = 65536 / cs, unit = 65536;
    uint64_t units = (data.size() + unit - 1) / unit;
    std::vector<uint8_t> new_pairs;
    uint64_t previous = 0, real = 0;
    int compressed_units = 0;
    // Appends one run in the packed form. The header byte is reserved first and filled in at the
    // end, when the widths of both numbers are known. A sparse run has no offset bytes and leaves
    // previous alone, so the next delta counts from the last real run.
    auto add_pair = [&](uint64_t count, bool sparse, uint64_t run_lcn) {
        size_t header_at = new_pairs.size();
        new_pairs.push_back(0);
        uint32_t n = 0;
        for (uint64_t c = count; n == 0 || c; c >>= 8, ++n) new_pairs.push_back(uint8_t(c));
        // The length is read as signed, so 128 is stored as 80 00 to keep it positive.
        if (new_pairs.back() & 0x80) new_pairs.push_back(0), ++n;
        uint32_t o = 0;
        if (!sparse) {
            int64_t delta = int64_t(run_lcn - previous);
            for (;;) {
                new_pairs.push_back(uint8_t(delta));
                ++o;
                int64_t rest = delta >> 8;
                // Stops once the remaining bits only repeat the sign of the byte just written. A
                // step from LCN 300 to 100 is -200: 0x38 has a clear top bit, so 0xFF follows and
                // two bytes are used.
                if ((rest == 0 && !(uint8_t(delta) & 0x80)) ||
                    (rest == -1 && (uint8_t(delta) & 0x80)))
                    break;
                delta = rest;
            }
            previous = run_lcn;
        }
        new_pairs[header_at] = uint8_t(o << 4 | n);
    };
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return -1;
    bool ok = true;
    for (uint64_t u = 0; u < units && ok; ++u) {
        size_t from = size_t(u * unit), n = std::min<size_t>(unit, data.size() - from);
        std::vector<uint8_t> packed = lznt1_compress(data.data() + from, n);
        uint64_t clusters = (packed.size() + cs - 1) / cs;
        std::vector<uint8_t> stored;
        // Compression has to save at least one cluster, because the sparse rest of a unit is what
        // marks it as compressed. With 16 clusters of 4096, 61440 packed bytes fit in 15 and are
        // kept; one more byte needs 16, so the unit is stored raw.
        if (clusters + 1 > unit_clusters) {
            stored.assign(data.begin() + long(from), data.begin() + long(from + n));
            stored.resize(unit, 0);
            clusters = unit_clusters;
        } else {
            stored = packed;
            // Filling up with zeros also ends the packed data, as a zero chunk header means no
            // more chunks.
            stored.resize(clusters * cs, 0);
            ++compressed_units;
        }
        // Nothing is allocated here, so contents that need more clusters than the file owns end in
        // -1.
        if (real + clusters > owned.size()) {
            ok = false;
            break;
        }
        // Consecutive owned clusters make one pair each.
        for (uint64_t c = 0; c < clusters && ok;) {
            uint64_t first = owned[real + c], n = 1;
            while (c + n < clusters && owned[real + c + n] == first + n) ++n;
            ok = pwrite(fd, stored.data() + c * cs, n * cs, off_t(first * cs)) == ssize_t(n * cs);
            add_pair(n, false, first);
            c += n;
        }
        // Completes the unit to its full cluster count, so that the next one starts at the right
        // VCN.
        if (clusters < unit_clusters) add_pair(unit_clusters - clusters, true, 0);
        real += clusters;
    }
    close(fd);
    if (!ok) return -1;
    new_pairs.push_back(0);
    // The header takes 72 bytes, as a compressed attribute has one more size field, and lengths
    // are multiples of 8: 10 bytes of pairs give 88.
    uint32_t new_length = uint32_t((72 + new_pairs.size() + 7) & ~size_t(7));
    uint32_t old_length = le32(record.data() + attr + 4);
    uint32_t real_size = le32(record.data() + 0x18);
    // The record's used size minus the old attribute plus the new one must still fit; there is no
    // move to another record.
    if (real_size - old_length + new_length > record.size()) return -1;
    std::vector<uint8_t> a(new_length, 0);
    std::memcpy(a.data(), record.data() + attr, 16); // type, length, form, name, flags, instance
    auto put32 = [](uint8_t *p, uint32_t v) {
        put16(p, uint16_t(v)), put16(p + 2, uint16_t(v >> 16));
    };
    auto put64 = [&](uint8_t *p, uint64_t v) {
        put32(p, uint32_t(v)), put32(p + 4, uint32_t(v >> 32));
    };
    put32(a.data() + 4, new_length);
    put16(a.data() + 0x0A, 72);
    put16(a.data() + 0x0C, 0x0001);
    put64(a.data() + 0x10, 0);
    // The last VCN, holes included: 2 units of 16 clusters give 31.
    put64(a.data() + 0x18, units * unit_clusters - 1);
    put16(a.data() + 0x20, 72);
    a[0x22] = 4;
    put64(a.data() + 0x28, units * unit);
    put64(a.data() + 0x30, data.size());
    put64(a.data() + 0x38, data.size());
    // Bytes really stored, which leaves out the sparse clusters; the allocated size at 0x28
    // includes them.
    put64(a.data() + 0x40, real * cs);
    std::memcpy(a.data() + 72, new_pairs.data(), new_pairs.size());
    // Puts the record together from what stood before the attribute, the new attribute, and what
    // followed the old one up to the used size, end mark included.
    std::vector<uint8_t> rebuilt(record.begin(), record.begin() + attr);
    rebuilt.insert(rebuilt.end(), a.begin(), a.end());
    rebuilt.insert(rebuilt.end(), record.begin() + attr + old_length, record.begin() + real_size);
    put32(rebuilt.data() + 0x18, uint32_t(rebuilt.size()));
    // Back to full length with zeros, because protect_record insists on whole strides.
    rebuilt.resize(record.size(), 0);
    if (!protect_record(rebuilt) || !patch_bytes(path, at, rebuilt)) return -1;
    return compressed_units;
}

// Finds $LogFile, record 2, on a volume that starts at byte 0. Only the first run is reported, so
// length is that run's size. Its offset needs no sum, since the first delta counts from LCN 0.
bool log_file_extent(const std::string &path, uint64_t *start, uint64_t *length) {
    image_geometry g;
    uint64_t at;
    if (!read_geometry(path, 0, &g) || !record_offset(path, 0, 2, &at)) return false;
    std::vector<uint8_t> record(g.record_size);
    if (!pread_all(path, at, record.data(), record.size()) || !unprotect_record(record))
        return false;
    uint32_t attr = find_attribute(record, 0x80);
    if (!attr || !record[attr + 8]) return false;
    const uint8_t *p = record.data() + attr + le16(record.data() + attr + 0x20);
    uint32_t lb = p[0] & 0xF, ob = p[0] >> 4;
    uint64_t count = 0, lcn = 0;
    for (uint32_t i = 0; i < lb; ++i) count |= uint64_t(p[1 + i]) << (8 * i);
    for (uint32_t i = 0; i < ob; ++i) lcn |= uint64_t(p[1 + lb + i]) << (8 * i);
    *start = lcn * g.cluster_size;
    *length = count * g.cluster_size;
    return true;
}

// Overwrites the first two 4096-byte pages of the log with restart pages built from the given
// values. The rest of the log stays as it was, and a first run shorter than 8192 bytes is refused.
bool write_log_pages(const std::string &path, const log_pages &pages) {
    uint64_t start, length;
    if (!log_file_extent(path, &start, &length) || length < 8192) return false;
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> page(4096, 0);
        std::memcpy(page.data(), pages.signature, 4);
        // Nine entries are the sequence number plus one for each of 8 strides. From 0x1E they take
        // 18 bytes and end at 0x30, just where the restart area begins.
        put16(page.data() + 4, 0x1E);
        put16(page.data() + 6, 9);
        // The pages can carry different numbers, so a test can make either one the newer.
        uint64_t lsn = i ? pages.second_chkdsk_lsn : pages.chkdsk_lsn;
        for (int b = 0; b < 8; ++b) page[8 + b] = uint8_t(lsn >> (8 * b));
        put16(page.data() + 0x10, 4096);
        put16(page.data() + 0x14, 4096);
        put16(page.data() + 0x18, 0x30);
        put16(page.data() + 0x1A, uint16_t(pages.minor));
        put16(page.data() + 0x1C, uint16_t(pages.major));
        put16(page.data() + 0x1E, 1); // update-sequence number
        uint8_t *area = page.data() + 0x30;
        put16(area + 0x08, 1); // log clients
        put16(area + 0x0A, 0); // client free list
        put16(area + 0x0C, pages.client_in_use);
        put16(area + 0x0E, pages.flags);
        put16(area + 0x10, 0x40); // restart area length
        // Protection comes after the fields are set, because it moves the last two bytes of each
        // stride into the array.
        if (!protect_record(page) || !patch_bytes(path, start + uint64_t(i) * 4096, page))
            return false;
    }
    return true;
}

// Packs data as LZNT1 in independent chunks of 4096 input bytes, taking the first acceptable match
// at each position. No end mark is added; rewrite_compressed supplies it by padding.
std::vector<uint8_t> lznt1_compress(const uint8_t *data, size_t length) {
    std::vector<uint8_t> out;
    for (size_t chunk = 0; chunk < length; chunk += 4096) {
        const uint8_t *src = data + chunk;
        size_t n = std::min<size_t>(4096, length - chunk);
        std::vector<uint8_t> body;
        // Maps a hash of three bytes to the latest position that had it. It is new for each chunk,
        // as matches may not reach into an earlier one.
        std::vector<int> last(1 << 16, -1);
        size_t pos = 0;
        while (pos < n) {
            // One flag byte leads up to eight items; a set bit marks a two-byte reference, a clear
            // one a literal.
            size_t flag_at = body.size();
            body.push_back(0);
            for (int bit = 0; bit < 8 && pos < n; ++bit) {
                // The split of the 16 token bits depends on the position in the chunk. At 16, 4
                // bits hold the distance (up to 16) and 12 the length; at 17, 5 and 11, so
                // distances reach 32 and lengths 2050.
                uint32_t shift = 0;
                for (size_t i = pos ? pos - 1 : 0; i >= 0x10; i >>= 1) ++shift;
                uint32_t length_bits = 12 - shift;
                size_t max_back = size_t(1) << (4 + shift);
                size_t max_len = (size_t(1) << length_bits) + 2;
                size_t best_len = 0, best_back = 0;
                if (pos >= 1 && pos + 3 <= n) {
                    uint32_t h =
                        (src[pos] * 2654435761u ^ src[pos + 1] * 40503u ^ src[pos + 2]) & 0xFFFF;
                    int cand = last[h];
                    if (cand >= 0 && pos - size_t(cand) <= max_back) {
                        size_t l = 0;
                        // Different bytes can share a hash, so the match is compared byte by byte.
                        // It may run on past pos, since a decoder copies one byte at a time.
                        while (l < max_len && pos + l < n && src[size_t(cand) + l] == src[pos + l])
                            ++l;
                        if (l >= 3) {
                            best_len = l;
                            best_back = pos - size_t(cand);
                        }
                    }
                    // Runs of one byte repeat at distance 1.
                    size_t l = 0;
                    while (l < max_len && pos + l < n && src[pos - 1 + l] == src[pos + l]) ++l;
                    if (l >= 3 && l > best_len) {
                        best_len = l;
                        best_back = 1;
                    }
                }
                auto remember = [&](size_t at) {
                    if (at + 3 <= n)
                        last[(src[at] * 2654435761u ^ src[at + 1] * 40503u ^ src[at + 2]) &
                             0xFFFF] = int(at);
                };
                if (best_len >= 3) {
                    // Distance is stored less 1 and length less 3, their smallest values. At
                    // position 17, distance 5 and length 10 give 4 << 11 | 7 = 0x2007, written as
                    // 07 20.
                    uint16_t token = uint16_t(((best_back - 1) << length_bits) | (best_len - 3));
                    body.push_back(uint8_t(token));
                    body.push_back(uint8_t(token >> 8));
                    body[flag_at] |= uint8_t(1u << bit);
                    // Positions inside the match are entered too, so later matches can start
                    // there.
                    for (size_t i = 0; i < best_len; ++i) remember(pos + i);
                    pos += best_len;
                } else {
                    remember(pos);
                    body.push_back(src[pos++]);
                }
            }
        }
        // Packing did not help, so the chunk is stored as it is, under the header 0x3FFF.
        if (body.size() >= 4096) {
            // Stored chunks are always 4096 bytes; a short last one is padded.
            out.push_back(0xFF);
            out.push_back(0x3F);
            out.insert(out.end(), src, src + n);
            out.insert(out.end(), 4096 - n, 0);
        } else {
            // The low 12 bits hold the body size less 1, so 100 bytes give 0xB063. The test above
            // keeps the size within those bits.
            uint16_t header = uint16_t(0xB000 | (body.size() - 1));
            out.push_back(uint8_t(header));
            out.push_back(uint8_t(header >> 8));
            out.insert(out.end(), body.begin(), body.end());
        }
    }
    return out;
}

} // namespace ntfs_testing
