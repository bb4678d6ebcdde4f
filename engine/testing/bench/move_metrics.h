// Test support for engines: what a run cost. The moves that take one
// manifest's layout to another's, as (source, destination, count) runs of
// allocation blocks, and their replay with the raw block mover on a copy of
// the before-image, timed: the floor an engine's own moves are measured
// against.
#pragma once

#include "volume_manifest.h"

#include "libhfs/hfs_volume.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace engine_bench {

struct BlockMove {
    uint32_t source = 0, destination = 0, count = 0;
    bool operator==(const BlockMove &) const = default;
};

// Runs of file blocks (of every fork and attribute fork in both manifests)
// whose allocation block differs, in CNID and file-block order.
std::vector<BlockMove> move_log(const VolumeManifest &before, const VolumeManifest &after);

// Each system file's allocation blocks in file order, by HFS_SYS_* index.
using SystemBlocks = std::array<std::vector<uint32_t>, HFS_SYSTEM_FILE_COUNT>;
SystemBlocks system_blocks(HFSVolume *volume);
// System-file blocks whose place differs: with the manifests' moved file
// blocks, what a run that moves the volume's own structures had to move.
uint64_t moved_system_blocks(const SystemBlocks &before, const SystemBlocks &after);

// Copies every run of `log` inside the HFS+ image at `image` (the volume at
// offset 0) with the block mover, `flags` being CACHE_MOVE_* (give
// CACHE_MOVE_VERIFY when the run verified). The runs are replayed in order,
// so a later source an earlier destination overwrote is copied as it then
// is: the replay measures cost, not a layout. 0, or -1 with a message;
// `seconds` gets the time the moves took.
int replay_moves(const std::string &image, const std::vector<BlockMove> &log, uint32_t block_size,
                 uint32_t flags, double *seconds, std::string *error);

} // namespace engine_bench
