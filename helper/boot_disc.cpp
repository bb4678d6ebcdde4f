/*
 * Prepares parts of a Mac OS X boot volume: which paths to leave out, how to write names, the boot
 * playlist, kernel extension archives and the startup script. A playlist goes from parse_playlist
 * through remap_playlist, which moves its entries to where the files now lie, to write_playlist,
 * and keeps its byte order and entry size on the way. parse_mkext records positions, not contents,
 * so mkext_part_bytes and mkext_checksum need the same file bytes that it was given.
 */
#include "boot_disc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// A trailing slash limits an entry to what lies below that folder; without it longer names match
// as well. The bound has to equal the number of entries: too large a bound leaves null pointers at
// the end, which the search would use as strings.
const char *const kExcludedPaths[29] = {
    "/Install Bundled Software Only",
    "/Install Mac OS X and Bundled Software",
    "/Xcode Tools/",
    "/Apple Hardware Test Read Me.app/",
    "/Read Before You Install.app/",
    "/Welcome to Mac OS X/",
    "/System/Installation/Packages",
    "/Optional Installs.mpkg/",
    "/Japanese - 日本語/",
    "/Welcome to Tiger.app/",
    "/._Install Mac OS X",
    "/._Xcode Tools",
    "/.Trashes",
    "/Applications/Utilities/",
    "/Optional Installs/",
    "/._Optional Installs",
    "/Instructions/",
    "/._Instructions",
    "/Install Mac OS X.app/",
    "/System/Installation/CDIS/Mac OS X Installer.app/",
    "/System/Installation/CDIS/LCA.app/",
    "/System/Installation/CDIS/Installation Log.app/",
    "/Instructions.localized/",
    "/Optional Installs.localized/",
    "/Other Installs/",
    "/DVD or CD Sharing Setup.mpkg/",
    "/.VolumeIcon.icns",
    "/System/Installation/MacOSX_Media_Background.png",
    "/Install Mac OS X/",
};

bool is_excluded_path(const std::string &path) {
    for (const char *prefix : kExcludedPaths)
        if (path.rfind(prefix, 0) == 0) return true;
    return false;
}

std::optional<std::string> media_name(const std::string &name) {
    for (unsigned char c : name) {
        if (c < 32) {
            fprintf(stderr, "ignoring %s\n", name.c_str());
            return std::nullopt;
        }
    }
    std::string out = name;
    std::replace(out.begin(), out.end(), '/', ':');
    return out;
}

// HFS counts seconds from 1904 and Unix from 1970, 2082844800 seconds later. An HFS time of
// 2082844800 gives 0, and earlier ones come out negative.
int64_t unix_time_from_hfs(uint32_t hfs_time) {
    // The same as adding 0x83DA4F80 in 32 bits, without its wrap in 2038.
    return int64_t(hfs_time) - 2082844800;
}

std::string essentials_archive_path(const std::string &media_root) {
    return media_root + "/System/Installation/Packages/Essentials.pkg/Contents/Archive.pax.gz";
}

namespace {

constexpr uint32_t kPlaylistMagic = 0xA1B2C3D6;
constexpr uint32_t kSwappedMagic = 0xD6C3B2A1;
constexpr size_t kHeaderSize = 12;

// Swapped means most significant byte first. The bytes 00 00 10 00 read as 4096 when swapped and
// as 1048576 when not. The caller has to make sure that the range lies within b.
uint64_t read_number(const std::string &b, size_t at, size_t size, bool swapped) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) {
        const size_t k = swapped ? i : size - 1 - i; // little-endian host
        v = v << 8 | uint8_t(b[at + k]);
    }
    return v;
}

void put_number(std::string &b, size_t at, uint64_t v, size_t size, bool swapped) {
    for (size_t i = 0; i < size; ++i) {
        const size_t k = swapped ? size - 1 - i : i;
        b[at + k] = char(v >> (8 * i));
    }
}

bool read_entries(const std::string &b, uint32_t count, uint32_t entry_size, playlist *out) {
    if (count < 2 || out->block_size == 0 || (b.size() - kHeaderSize) / entry_size < count)
        return false;
    std::vector<playlist_entry> entries;
    uint64_t end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = kHeaderSize + size_t(i) * entry_size;
        playlist_entry e;
        e.offset = read_number(b, at, 8, out->swapped);
        e.length = read_number(b, at + 8, 8, out->swapped);
        e.further = b.substr(at + 16, entry_size - 16);
        // Entries have to be block-aligned, not empty, in ascending order and without overlap; one
        // may begin exactly where the last ended. The final test catches a sum that wraps.
        if (e.length == 0 || e.length % out->block_size || e.offset % out->block_size ||
            e.offset < end || e.offset + e.length < e.offset)
            return false;
        end = e.offset + e.length;
        entries.push_back(std::move(e));
    }
    out->entry_size = entry_size;
    out->entries = std::move(entries);
    return true;
}

} // namespace

std::string parse_playlist(const std::string &bytes, playlist *out) {
    if (bytes.size() < kHeaderSize) return "error: playlist file too small";
    const uint32_t magic = uint32_t(read_number(bytes, 0, 4, false));
    if (magic != kPlaylistMagic && magic != kSwappedMagic)
        return "error: don't understand playlist";
    out->swapped = magic == kSwappedMagic;
    const uint32_t count = uint32_t(read_number(bytes, 4, 4, out->swapped));
    out->block_size = uint32_t(read_number(bytes, 8, 4, out->swapped));
    // The larger size goes first because the length test tells them apart: three 20-byte entries
    // take 60 bytes, too few for three of 24. The other way round, three of 24 take 72 and would
    // pass that test as 20-byte entries.
    for (uint32_t size : {24u, 20u})
        if (read_entries(bytes, count, size, out)) return {};
    return "error: bad playlist";
}

void merge_playlist(std::vector<playlist_entry> *entries) {
    std::sort(entries->begin(), entries->end(), [](const auto &a, const auto &b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
    });
    std::vector<playlist_entry> merged;
    for (auto &e : *entries) {
        // Touching ranges are joined as well as overlapping ones, and the joined entry keeps the
        // further bytes of its first. 0+8192 and 4096+8192 become 0+12288.
        if (!merged.empty() && e.offset <= merged.back().offset + merged.back().length) {
            playlist_entry &last = merged.back();
            last.length = std::max(last.offset + last.length, e.offset + e.length) - last.offset;
            continue;
        }
        merged.push_back(std::move(e));
    }
    *entries = std::move(merged);
}

// The extents have to be sorted by start and not overlap, as the binary search relies on it. An
// entry is cut at extent boundaries into one span per piece of a file; parts in no extent, or in a
// file for which placed gives nothing, are dropped.
void remap_playlist(playlist *list, uint32_t media_block_size,
                    const std::vector<media_extent> &extents,
                    const std::function<std::optional<uint64_t>(uint32_t file)> &placed,
                    const playlist_entry &catalog) {
    const uint64_t bs = media_block_size;
    std::vector<playlist_entry> out;
    for (const playlist_entry &e : list->entries) {
        const uint64_t end = e.offset + e.length;
        // The last extent that starts at or before the entry's first block.
        auto it =
            std::upper_bound(extents.begin(), extents.end(), e.offset / bs,
                             [](uint64_t block, const media_extent &x) { return block < x.start; });
        if (it != extents.begin()) --it;
        for (; it != extents.end() && it->start * bs < end; ++it) {
            const uint64_t from = std::max<uint64_t>(e.offset, it->start * bs);
            const uint64_t to = std::min<uint64_t>(end, (uint64_t(it->start) + it->count) * bs);
            if (from >= to) continue;
            const auto first = placed(it->file);
            if (!first) continue;
            playlist_entry span;
            // Offset inside the extent, plus the extent's place in the file, plus the file's new
            // position. With 4096-byte blocks, an extent at block 100 holding file block 2 onwards
            // and an entry from block 102 land 16384 bytes after the file's start.
            span.offset = (from - it->start * bs) + uint64_t(it->file_block) * bs + *first;
            span.length = to - from;
            span.further = e.further;
            out.push_back(std::move(span));
        }
    }
    out.push_back(catalog);
    merge_playlist(&out);
    list->entries = std::move(out);
}

// A capacity fixes the size: unused slots stay zero and surplus entries are cut off, while the
// header holds the number really written. Two 24-byte entries with a capacity of 4 give 108 bytes
// and a count of 2.
std::string write_playlist(const playlist &list, std::optional<uint32_t> capacity) {
    const uint32_t count = capacity ? std::min<uint32_t>(*capacity, uint32_t(list.entries.size()))
                                    : uint32_t(list.entries.size());
    const uint32_t slots = capacity ? *capacity : count;
    std::string b(kHeaderSize + size_t(slots) * list.entry_size, '\0');
    put_number(b, 0, kPlaylistMagic, 4, list.swapped);
    put_number(b, 4, count, 4, list.swapped);
    put_number(b, 8, list.block_size, 4, list.swapped);
    for (uint32_t i = 0; i < count; ++i) {
        const playlist_entry &e = list.entries[i];
        const size_t at = kHeaderSize + size_t(i) * list.entry_size;
        put_number(b, at, e.offset, 8, list.swapped);
        put_number(b, at + 8, e.length, 8, list.swapped);
        const std::string further = e.further.substr(0, list.entry_size - 16);
        memcpy(&b[at + 16], further.data(), further.size());
    }
    return b;
}

namespace {

constexpr size_t kWindow = 4096;
constexpr size_t kMaxMatch = 18;
constexpr size_t kMinMatch = 3;
constexpr size_t kStart = kWindow - kMaxMatch; // 4078

} // namespace

// Each flag byte describes up to eight items, lowest bit first: 1 for a literal byte, 0 for a
// two-byte match. "aaaa" becomes 01 61 EE F0, a literal and a match of three at ring position
// 4078.
std::string lzss_compress(const std::string &data) {
    std::string ring(kWindow, ' ');
    std::string out;
    size_t r = kStart, pos = 0;
    while (pos < data.size()) {
        const size_t flag_at = out.size();
        out.push_back('\0');
        uint8_t flags = 0;
        for (int item = 0; item < 8 && pos < data.size(); ++item) {
            const size_t most = std::min(kMaxMatch, data.size() - pos);
            size_t best = 0, best_at = 0;
            for (size_t k = 0; k < kWindow && best < most; ++k) {
                size_t m = 0;
                // The decoder reads bytes it has just written in this match.
                while (m < most) {
                    const size_t at = (k + m) & (kWindow - 1);
                    // Distance from r, wrapped: below m it names a byte of this match, which is
                    // not in the ring yet. Just behind r the distance is 4095, and the ring itself
                    // is right.
                    const size_t written = (at - r) & (kWindow - 1);
                    const char c = written < m ? data[pos + written] : ring[at];
                    if (c != data[pos + m]) break;
                    ++m;
                }
                if (m > best) {
                    best = m;
                    best_at = k;
                }
            }
            size_t taken = 1;
            if (best >= kMinMatch) {
                out.push_back(char(best_at & 0xFF));
                out.push_back(char(((best_at >> 4) & 0xF0) | (best - kMinMatch)));
                taken = best;
            } else {
                flags |= uint8_t(1 << item);
                out.push_back(data[pos]);
            }
            for (size_t i = 0; i < taken; ++i) {
                ring[r] = data[pos + i];
                r = (r + 1) & (kWindow - 1);
            }
            pos += taken;
        }
        out[flag_at] = char(flags);
    }
    return out;
}

// Input that ends before size bytes are out gives nullopt; input left over after that is ignored.
// The ring must start with the same spaces and position as in the compressor.
std::optional<std::string> lzss_decompress(const std::string &data, size_t size) {
    std::string ring(kWindow, ' ');
    std::string out;
    size_t r = kStart, in = 0;
    unsigned flags = 0;
    while (out.size() < size) {
        if (!(flags & 0x100)) {
            if (in >= data.size()) return std::nullopt;
            // The ones above the flags count the items: bit 8 stays set for seven shifts and is
            // clear after the eighth, which makes the loop fetch the next flag byte.
            flags = uint8_t(data[in++]) | 0xFF00;
        }
        const bool literal = flags & 1;
        flags >>= 1;
        if (literal) {
            if (in >= data.size()) return std::nullopt;
            const char c = data[in++];
            out.push_back(c);
            ring[r] = c;
            r = (r + 1) & (kWindow - 1);
            continue;
        }
        if (in + 2 > data.size()) return std::nullopt;
        const size_t i = uint8_t(data[in]), j = uint8_t(data[in + 1]);
        in += 2;
        const size_t at = i | ((j & 0xF0) << 4), length = (j & 0x0F) + kMinMatch;
        for (size_t k = 0; k < length && out.size() < size; ++k) {
            const char c = ring[(at + k) & (kWindow - 1)];
            out.push_back(c);
            ring[r] = c;
            r = (r + 1) & (kWindow - 1);
        }
    }
    return out;
}

// Both sums are reduced at each step, so they fit in 16 bits each. An empty string gives 1, and
// "a" gives 0x00620062.
uint32_t adler32(const std::string &data) {
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

std::string startup_script(unsigned major, unsigned minor) {
    const bool ram_disk = major < 10 || (major == 10 && minor <= 5);
    const std::string tmp = ram_disk ? "/tmp" : "/var/tmp";
    std::string s = "#!/bin/sh\n";
    if (ram_disk)
        s += "dev=`hdik -drivekey system-image=yes -nomount ram://256 || exit 1`\n"
             "newfs $dev\n"
             "mount -o union $dev /private/tmp || exit 1\n";
    s += "\"/Library/Application Support/Veltrane/Launcher.app/Contents/MacOS/Launcher\" "
         "-UseScript " +
         tmp + "/run.next\n";
    // The test sees the exit status of Launcher first and later that of the script just run.
    // Renaming run.next before running it means that another round needs a newly written one;
    // otherwise the machine restarts.
    s += "while [ $? -eq 0 -a -x " + tmp + "/run.next ]; do\n";
    s += "  mv " + tmp + "/run.next " + tmp + "/run.now\n";
    s += "  . " + tmp + "/run.now\n";
    s += "done\n";
    s += "sleep 2\n/sbin/reboot\n";
    return s;
}

namespace {

constexpr uint32_t kUniversalMagic = 0xCAFEBABE;
constexpr uint32_t kMkextVersion = 0x01008000;
constexpr size_t kMkextHeader = 32;

uint32_t be32(const std::string &b, uint64_t at) {
    return uint32_t(read_number(b, size_t(at), 4, true));
}

// One archive at `at`; its warning line, or empty.
std::string parse_archive(const std::string &file, uint64_t at, uint64_t room, mkext_archive *out) {
    if (room < kMkextHeader || file.compare(size_t(at), 8, "MKXTMOSX") != 0)
        return "warning: unrecognised mkext header";
    if (be32(file, at + 16) != kMkextVersion) return "warning: unrecognised mkext header version";
    out->at = at;
    out->length = be32(file, at + 8);
    const uint32_t count = be32(file, at + 20);
    if (out->length < kMkextHeader || out->length > room ||
        (out->length - kMkextHeader) / 32 < count)
        return "warning: unrecognised mkext header";
    for (uint32_t i = 0; i < count; ++i) {
        mkext_part parts[2];
        for (int k = 0; k < 2; ++k) {
            // Each record is two 16-byte parts. The second part of the second record, i and k both
            // 1, begins 80 bytes into the archive.
            const uint64_t p = at + kMkextHeader + uint64_t(i) * 32 + uint64_t(k) * 16;
            parts[k] = {be32(file, p), be32(file, p + 4), be32(file, p + 8), be32(file, p + 12)};
        }
        out->extensions.emplace_back(parts[0], parts[1]);
    }
    return {};
}

} // namespace

// Takes a universal file with one archive per architecture, or a bare archive. The first bad
// archive ends the parse, and the ones read before it stay in the list.
std::string parse_mkext(const std::string &file, std::vector<mkext_archive> *out) {
    out->clear();
    if (file.size() >= 8 && be32(file, 0) == kUniversalMagic) {
        const uint32_t count = be32(file, 4);
        if ((file.size() - 8) / 20 < count) return "error: unrecognised mach-o header";
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t offset = be32(file, 8 + i * 20 + 8), size = be32(file, 8 + i * 20 + 12);
            if (offset + size > file.size()) return "error: unrecognised mach-o header";
            mkext_archive archive;
            const std::string warning = parse_archive(file, offset, size, &archive);
            if (!warning.empty()) return warning;
            out->push_back(std::move(archive));
        }
        return {};
    }
    mkext_archive archive;
    const std::string warning = parse_archive(file, 0, file.size(), &archive);
    if (warning.empty()) out->push_back(std::move(archive));
    return warning;
}

// A compressed size of zero means the part is stored as it is, with full_size bytes. Offsets count
// from the start of the archive, not of the file.
std::optional<std::string> mkext_part_bytes(const std::string &file, const mkext_archive &archive,
                                            const mkext_part &part) {
    const uint64_t stored = part.compressed_size ? part.compressed_size : part.full_size;
    if (uint64_t(part.offset) + stored > archive.length) return std::nullopt;
    const std::string bytes = file.substr(size_t(archive.at + part.offset), size_t(stored));
    if (!part.compressed_size) return bytes;
    return lzss_decompress(bytes, part.full_size);
}

// Covers the archive from its version field at byte 16 to its end, so the signature and length
// before it have no influence. The archive must come from parse_mkext, whose minimum length of 32
// keeps the subtraction from wrapping.
uint32_t mkext_checksum(const std::string &file, const mkext_archive &archive) {
    return adler32(file.substr(size_t(archive.at + 16), archive.length - 16));
}
