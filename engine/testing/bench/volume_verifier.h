// Test support for engines: the judge of a run. A fresh read-only open of
// the image after the run must pass our check (no repair) and the
// allocation check, hold what the manifest before it held, and the
// independent tools must say about it what they said before. Also the
// layout statistics and assertions engine tests ask about.
#pragma once

#include "volume_manifest.h"

#include "libfsutils/cache.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct HFSVolume;

namespace engine_bench {

// An image file opened through a descriptor cache; volume() is null on
// failure, with error() saying why.
class OpenImage {
  public:
    OpenImage(const std::string &path, const char *mode);
    ~OpenImage();
    OpenImage(const OpenImage &) = delete;
    OpenImage &operator=(const OpenImage &) = delete;
    HFSVolume *volume() const { return volume_; }
    const std::string &error() const { return error_; }
    // Closes the volume; hfs_fs_close's result.
    int close();

  private:
    cache_ref fd_ = nullptr;
    HFSVolume *volume_ = nullptr;
    std::string error_;
};

// What the independent tools (sleuthkit, 7-Zip, libfshfs) say where they
// disagree with our reader, one line per finding without block numbers, so
// that a run may move blocks and still leave the same opinion. Per-file
// sleuthkit runs are limited to the `sample` files with the most extents
// of `m`. 7-Zip's extraction is also hashed against `m` by path ("7zz x:"
// lines). libfshfs is passed over when `m` has an attribute fork of more
// than eight extents, on which it aborts, and when a B-tree file of the
// volume has blocks past byte 4 GiB, which it cannot read. Legacy HFS is
// read by hfsutils alone: its listing and every file's bytes against `m`
// ("hls", "hcopy" lines).
std::string tool_opinion(const std::string &image, HFSVolume *volume, const VolumeManifest &m,
                         size_t sample = 12);

// "" when the allocation bitmap marks exactly the blocks of the metadata
// and of every fork, none twice (hfs_test::check_allocation on HFS+; on
// legacy HFS the system files' extents and the forks of `m`).
std::string allocation_problems(HFSVolume *volume, const VolumeManifest &m);

// "" when every free node of every B-tree of the volume is erased, else
// one line per tree that holds unerased free nodes ("catalog: 3").
std::string unerased_tree_nodes(HFSVolume *volume);

struct VerifyOptions {
    bool tools = true;       // compare tool_opinion with `tools_before`
    size_t tool_sample = 12; // files the per-file tools read
};

struct Verdict {
    VolumeManifest manifest;           // the volume after the run
    std::vector<std::string> problems; // empty when the run is sound
    bool ok() const { return problems.empty(); }
    std::string text() const;
};

// Opens `image` read-only and judges it against `before` (and the tools'
// opinion before the run when checked).
Verdict verify_image(const std::string &image, const VolumeManifest &before,
                     const std::string &tools_before, const VerifyOptions &options = {});

// The manifest and the tools' opinion of an image, before a run.
struct Baseline {
    VolumeManifest manifest;
    std::string tools;
    std::string error; // the image could not be opened
};
Baseline take_baseline(const std::string &image, const VerifyOptions &options = {});

struct VolumeStats {
    uint32_t forks = 0;            // non-empty forks (attribute forks included)
    uint32_t fragmented_forks = 0; // with more than one extent
    uint64_t total_extents = 0;
    uint32_t free_runs = 0;
    uint32_t largest_free_run = 0;
    uint32_t free_blocks = 0;
    uint32_t free_in_zone = 0, free_outside_zone = 0;
};
VolumeStats volume_stats(HFSVolume *volume, const VolumeManifest &m);
// Allocated blocks at or above `boundary`.
uint32_t used_blocks_from(HFSVolume *volume, uint32_t boundary);

// Assertions: "" when they hold, else what does not.
std::string fork_contiguous(const VolumeManifest &m, const std::string &path, bool rsrc = false);
// The data forks of `paths` lie one after another from `start`, each one extent.
std::string files_in_order(const VolumeManifest &m, const std::vector<std::string> &paths,
                           uint32_t start);
// Every fork of every path in `paths` keeps its extents.
std::string extents_unmoved(const VolumeManifest &before, const VolumeManifest &after,
                            const std::vector<std::string> &paths);
// No fork of a file outside `allowed` has a block in the volume's metadata zone.
std::string only_listed_in_zone(HFSVolume *volume, const VolumeManifest &m,
                                const std::set<std::string> &allowed);
// Every block from `block` to the end (the alternate header's blocks aside) is free.
std::string free_from(HFSVolume *volume, uint32_t block);

} // namespace engine_bench
