// Test support for the NTFS library: scratch folders, volumes made by mkntfs
// and filled by ntfs-3g's tools, running those tools, SHA-256 of contents,
// record patching that redoes the fix-ups, and a memory device that fails
// chosen writes.
#pragma once

#include "libfsutils/cache.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ntfs_testing {

// A scratch folder removed with everything in it when the object ends.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

struct tool_result {
    int status = -1; // exit status, -1 when it could not run
    std::string out; // standard output and standard error together
};

// Runs a shell command line; arguments are quoted with quote().
tool_result run_tool(const std::string &command);
std::string quote(const std::string &text);
// The value after "name:" or "name=" on a line of a tool's output, trimmed.
std::string tool_field(const std::string &text, const std::string &name);
// True when the program is on PATH.
bool have_tool(const std::string &name);

// A sparse image file of `size` bytes formatted by mkntfs -F -f -q with the
// sector and cluster sizes given; extra mkntfs arguments are appended.
bool make_volume(const std::string &path, uint64_t size, uint32_t sector_size,
                 uint32_t cluster_size, const std::string &label,
                 const std::string &extra_arguments = "");
// Copies `volume` into a new sparse image of `image_size` bytes at `offset`.
bool embed_volume(const std::string &volume, const std::string &image, uint64_t offset,
                  uint64_t image_size);

std::vector<uint8_t> read_file(const std::string &path);
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> pattern_bytes(uint64_t size, uint32_t seed);
std::string sha256_hex(const uint8_t *bytes, size_t length);
inline std::string sha256_hex(const std::vector<uint8_t> &bytes) {
    return sha256_hex(bytes.data(), bytes.size());
}

// ntfs-3g's tools on an image: copy a host file in (to a path or a named
// stream), read a file or stream out. Paths inside the volume begin with '/'.
bool ntfs_copy_in(const std::string &image, const std::string &host_file,
                  const std::string &volume_path, const std::string &stream_name = "");
bool ntfs_cat(const std::string &image, const std::string &volume_path, std::vector<uint8_t> *out,
              const std::string &stream_name = "");
// Writes bytes to a scratch host file and copies them in.
bool ntfs_put(const scratch_dir &dir, const std::string &image, const std::string &volume_path,
              const std::vector<uint8_t> &bytes, const std::string &stream_name = "");

// A cache over an image file (the descriptor kind); release it when done.
cache_ref open_image_cache(const std::string &path, bool writable);

// Volume geometry read straight from an image's boot sector.
struct image_geometry {
    uint32_t sector_size = 0;
    uint32_t cluster_size = 0;
    uint32_t record_size = 0;
    uint64_t total_sectors = 0;
    uint64_t mft_lcn = 0;
    uint64_t mftmirr_lcn = 0;
};
bool read_geometry(const std::string &path, uint64_t offset, image_geometry *out);

// Byte offset of MFT record `number` in an image, through $MFT's own runs.
bool record_offset(const std::string &path, uint64_t offset, uint64_t number,
                   uint64_t *record_offset_out);
// Reads record `number` with its fix-ups undone, lets `edit` change it, then
// stores it with the fix-ups redone (512-byte strides). `also_mirror` writes
// the copy in $MFTMirr too for records 0 to 3.
bool patch_record(const std::string &path, uint64_t offset, uint64_t number,
                  const std::function<void(std::vector<uint8_t> &)> &edit, bool also_mirror = true);
// Redoes or undoes fix-ups on a buffer (512-byte strides); false when malformed.
bool protect_record(std::vector<uint8_t> &record);
bool unprotect_record(std::vector<uint8_t> &record);
// Patches bytes of an image file in place.
bool patch_bytes(const std::string &path, uint64_t at, const std::vector<uint8_t> &bytes);
// Finds an attribute of a record image: offset of its header, or 0.
uint32_t find_attribute(const std::vector<uint8_t> &record, uint32_t type);

// A memory device: an image in memory whose writes fail on request. Writes
// outside [guard_start, guard_end) always fail (and are counted).
struct memory_device {
    std::vector<uint8_t> bytes;
    uint64_t writes = 0;        // successful and failed write calls
    uint64_t fail_write_at = 0; // 1-based index of the write call to fail, 0 none
    bool fail_after = false;    // every write from fail_write_at on fails
    uint64_t guard_start = 0, guard_end = UINT64_MAX;
    uint64_t guard_violations = 0;
    uint32_t block_size = 512; // the sector size the device reports
    struct write_record {
        uint64_t offset, length;
    };
    std::vector<write_record> log; // every write call that was attempted
};
cache_ref memory_cache_create(memory_device *device);

// LZNT1 compression of one unit of data into chunks (literal and matched
// tokens), as NTFS stores compressed units; for building test volumes.
std::vector<uint8_t> lznt1_compress(const uint8_t *data, size_t length);

// Rewrites the unnamed $DATA of record `number` as an LZNT1-compressed
// attribute (64 KiB units of 16 clusters) holding `data`, reusing the file's
// first clusters, which must be one run long enough. Units that do not
// shrink by a cluster are stored raw. Answers how many units were stored
// compressed, -1 on failure.
int rewrite_compressed(const std::string &path, uint64_t number, const std::vector<uint8_t> &data);

// Restart pages written over the start of $LogFile (4096-byte pages with
// fix-ups), as a log in use would have them.
struct log_pages {
    char signature[5] = "RSTR";
    int16_t major = 1, minor = 1;
    uint64_t chkdsk_lsn = 0, second_chkdsk_lsn = 0;
    uint16_t client_in_use = 0xFFFF;
    uint16_t flags = 2; // clean
};
bool write_log_pages(const std::string &path, const log_pages &pages);
// Byte range of $LogFile's first run in the image.
bool log_file_extent(const std::string &path, uint64_t *start, uint64_t *length);

} // namespace ntfs_testing
