// Test support for resize, wrap and unwrap: builder volumes on image files,
// what every fork and attribute holds before an operation, the judgement
// after it (our check, the allocation map, the independent readers, the
// contents), and a step that pushes every extent to the top of a volume so
// that a shrink has to bring it back.
#pragma once

#include "fixture_support.h"
#include "image_builder.h"

#include "libfsutils/cache.h"
#include "libhfs/hfs_format.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct HFSVolume;

namespace hfs_test {

// The options of a builder volume and the attributes it holds (CNID, name),
// which the snapshot reads back.
struct VolumeRecipe {
    BuilderOptions options;
    std::vector<std::pair<uint32_t, std::string>> attributes;
    // Files whose bytes the tools are not asked about (sleuthkit and 7-Zip
    // lose a file that has an attribute fork).
    bool attribute_forks = false;
    void (*fill)(ImageBuilder &builder, VolumeRecipe &recipe) = nullptr;
};

// The extents of an attribute fork (its fork-data record and the extents
// records after it) and its logical size; none for an inline attribute,
// whose bytes go to `inline_value`.
std::vector<HFSPlusExtentDescriptor> attribute_extents(HFSVolume *v, uint32_t cnid,
                                                       const std::string &name, uint64_t *size,
                                                       std::string *inline_value);
// An attribute's bytes, inline or read from its fork; "<missing>" if none.
std::string attribute_bytes(HFSVolume *v, uint32_t cnid, const std::string &name);

// An 8 MiB volume (4 MiB for 512-byte blocks) with a folder, files of one
// and of many extents (more than a record holds), resource forks and an
// inline attribute; with `attribute_forks`, also attribute forks of one and
// of many extents.
VolumeRecipe small_volume(uint32_t block_size, bool attribute_forks);

// What a volume holds: SHA-256 of every fork ("/path" data, "/path#rsrc"
// resource) and attribute ("cnid:name").
using Snapshot = std::map<std::string, std::string>;

// Bytes of the allocation file for `blocks` blocks, in whole blocks.
uint64_t bitmap_bytes(uint32_t blocks, uint32_t block_size);

struct ProgressCall {
    uint32_t stage, value;
    bool operator==(const ProgressCall &o) const { return stage == o.stage && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const ProgressCall &c);
struct ProgressLog {
    std::vector<ProgressCall> calls;
};
void record_progress(uint32_t stage, uint32_t value, void *context);
// "" when every value is 0..10000 or 0xFFFFFFFF and stage 1 never goes down.
std::string progress_sound(const ProgressLog &log);

// A builder volume on an image file of at least `file_size` bytes (sparse
// beyond the volume).
class ResizeImage {
  public:
    explicit ResizeImage(VolumeRecipe recipe, uint64_t file_size = 0);
    ~ResizeImage();
    ResizeImage(const ResizeImage &) = delete;
    ResizeImage &operator=(const ResizeImage &) = delete;

    const std::string &path() const { return path_; }
    const BuilderOptions &options() const { return recipe_.options; }
    const VolumeRecipe &recipe() const { return recipe_; }
    cache_ref device() const { return device_; }
    uint64_t file_size() const;
    // The volume at offset 0 over `length` bytes (0: the whole file).
    HFSVolume *open(const char *mode, uint64_t length = 0);
    // Writes a big-endian 16-bit value into the image.
    void patch_be16(uint64_t offset, uint16_t value);
    // Cuts (or extends) the image file.
    void set_file_size(uint64_t size);

    // What the volume (the embedded one of a wrapper) holds now.
    Snapshot snapshot(uint64_t length = 0);
    // "" when the volume over `length` bytes passes our check and the
    // allocation map, holds exactly `before`, and the tools agree (for a
    // wrapper: its own check and hfsutils, and the embedded volume cut out
    // into an image of its own for the HFS+ readers).
    std::string judge(const Snapshot &before, uint64_t length);
    // "" when the alternate header lies at length - 1024 and names the
    // same block count as the header.
    std::string alternate_header_at(uint64_t length);
    // The block count sleuthkit's fsstat shows (0 when it cannot tell).
    uint64_t fsstat_blocks();
    // "" when the journal info block names ".journal"'s one extent.
    std::string journal_owns_its_blocks(uint64_t length);

  private:
    VolumeRecipe recipe_;
    TempDir dir_;
    std::string path_;
    cache_ref device_ = nullptr;
};

// What a volume holds, read from an open volume (see ResizeImage::snapshot).
Snapshot snapshot_of(HFSVolume *volume,
                     const std::vector<std::pair<uint32_t, std::string>> &attributes);

// Moves every extent of every file fork, attribute fork and of the
// catalog, extents and attributes files to the top of the volume (below
// its tail), one by one with a free block between them, along the
// three-call road; then flushes durably. "" or what failed.
std::string push_high(HFSVolume *volume,
                      const std::vector<std::pair<uint32_t, std::string>> &attributes);
// The lowest block that push_high has used.
uint32_t lowest_pushed_block();

} // namespace hfs_test
