// The boot-disc builder's steps that need no system tool: which paths of
// the installation medium are left out, how catalog names and dates are
// taken over, the BootCache playlists (parse, remap, merge, write back),
// the extension archive's LZSS and Adler-32, and the start-up script.
//
// BootCache playlist, in the byte order of the machine that wrote it (a
// magic that reads 0xD6C3B2A1 means every field is swapped):
//
//   0   u32  magic 0xA1B2C3D6
//   4   u32  entry count
//   8   u32  block size
//   12  entries of 24 bytes {offset u64, length u64, 8 further bytes},
//       or of 20 in the older layout {offset u64, length u64, u32}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The medium's installer-only items: true when the path begins with one of
// the 29 excluded prefixes. Folder paths are given with a trailing slash.
bool is_excluded_path(const std::string &path);
extern const char *const kExcludedPaths[29];

// A catalog name as the copy uses it: "/" becomes ":"; none (after
// "ignoring %s\n" on standard error) for a name with a control character.
std::optional<std::string> media_name(const std::string &name);
// HFS+ dates count from 1904: Unix time is 2 082 844 800 seconds less (what
// adding 0x83DA4F80 does in 32 bits).
int64_t unix_time_from_hfs(uint32_t hfs_time);

// Where the medium keeps the system's base package.
std::string essentials_archive_path(const std::string &media_root);

struct playlist_entry {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string further; // 8 bytes, or 4 in the older layout
    bool operator==(const playlist_entry &o) const {
        return offset == o.offset && length == o.length && further == o.further;
    }
};

struct playlist {
    bool swapped = false;
    uint32_t block_size = 0;
    uint32_t entry_size = 24; // 24, or 20 in the older layout
    std::vector<playlist_entry> entries;
};

// Reads a playlist, trying entries of 24 bytes, then of 20. Empty on
// success, else the error line ("error: playlist file too small",
// "error: don't understand playlist", "error: bad playlist").
std::string parse_playlist(const std::string &bytes, playlist *out);

// Sorts by offset, then length, and merges entries that touch or overlap.
void merge_playlist(std::vector<playlist_entry> *entries);

// One extent of the medium's scan: blocks of the medium, where it lies in
// its file (in blocks), and which file.
struct media_extent {
    uint32_t start = 0;
    uint32_t count = 0;
    uint32_t file_block = 0;
    uint32_t file = 0;
};

// Moves every entry to where the copied files lie: each byte range is cut
// at the scanned extents (sorted by start) it crosses; a span in a file
// that `placed` knows (the byte offset of the copy's first block) moves
// with it, the others are dropped; `catalog` is added; the result is
// merged.
void remap_playlist(playlist *list, uint32_t media_block_size,
                    const std::vector<media_extent> &extents,
                    const std::function<std::optional<uint64_t>(uint32_t file)> &placed,
                    const playlist_entry &catalog);

// The playlist's bytes. With a capacity (an area inside the extension
// archive) at most that many entries are written and the rest of the area
// is zeroed; without one the file is written whole.
std::string write_playlist(const playlist &list, std::optional<uint32_t> capacity = std::nullopt);

// Okumura's LZSS: 4096-byte window prefilled with spaces, written from
// 4078, a flag byte before every eight items, matches of 3 to 18 bytes.
std::string lzss_compress(const std::string &data);
// Empty optional when the stream is cut short or does not give `size` bytes.
std::optional<std::string> lzss_decompress(const std::string &data, size_t size);
uint32_t adler32(const std::string &data);

// "/etc/rc.cdrom.postWS" for the template's system version: a RAM disk on
// /tmp up to 10.5, /var/tmp later.
std::string startup_script(unsigned major, unsigned minor);

// The extension archive ("Extensions.mkext"), big-endian: possibly a
// universal file (0xCAFEBABE, a count, then records of five words: type,
// subtype, offset, size, alignment), each architecture one mkext archive:
//
//   0   "MKXT"   4  "MOSX"   8  length   12  Adler-32 of the bytes from 16
//   16  version 0x01008000   20  extensions   24  CPU type   28  subtype
//   32  per extension 32 bytes: a property-list record and a module record
//       {offset, compressed size (0: stored), full size, modification time}
struct mkext_part {
    uint32_t offset = 0;
    uint32_t compressed_size = 0;
    uint32_t full_size = 0;
    uint32_t modified = 0;
};
struct mkext_archive {
    uint64_t at = 0; // where the archive starts in the file
    uint32_t length = 0;
    std::vector<std::pair<mkext_part, mkext_part>> extensions; // plist, module
};

// The archives of the file, one per architecture. Empty on success, else
// the warning line ("warning: unrecognised mkext header", "warning:
// unrecognised mkext header version") or "error: unrecognised mach-o
// header" for a universal file that does not hold together.
std::string parse_mkext(const std::string &file, std::vector<mkext_archive> *out);
// A part's bytes, decompressed when stored compressed; none when it lies
// outside its archive or does not decompress to its size.
std::optional<std::string> mkext_part_bytes(const std::string &file, const mkext_archive &archive,
                                            const mkext_part &part);
// The Adler-32 the archive's header should hold.
uint32_t mkext_checksum(const std::string &file, const mkext_archive &archive);
