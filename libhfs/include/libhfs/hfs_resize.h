// Changing the size of an HFS+ volume in place, bare or inside an HFS
// wrapper, and putting a wrapper around a volume or taking it away.
//
// Resize, wrap and unwrap take an open, writable volume and consume it: the
// handle is closed on every road, and on success a new handle for the
// result is answered (null on failure, with an error on the calling
// thread's stack).
//
// A shrink first moves every extent that lies in the part being cut off
// (files, resource forks, attribute forks, the system files) below the new
// end, along the extent-move road (mark, move, release), then cuts the
// volume:
//
//   before   | used . . . used . . . . . . . |/////////////| tail |
//   after    | used . used used |tail|        (cut off)
//
// The tail blocks (hfs_boot_blocks) hold the alternate volume header.
#pragma once

#include <cstdint>

struct HFSVolume;

// Progress of the operations below: (stage, value, context); value is 0 to
// 10000, or HFS_RESIZE_NO_MEASURE. A null callback is allowed.
typedef void (*hfs_resize_progress)(uint32_t stage, uint32_t value, void *context);
inline constexpr uint32_t HFS_RESIZE_NO_MEASURE = 0xFFFFFFFF;

enum : uint32_t {
    HFS_RESIZE_STAGE_SHRINK_START = 0,
    HFS_RESIZE_STAGE_MOVING_FILES = 1, // never goes down
    HFS_RESIZE_STAGE_OPENING = 2,
    HFS_RESIZE_STAGE_MOVING_VOLUME = 3,
    HFS_RESIZE_STAGE_BUILDING_WRAPPER = 4,
    HFS_RESIZE_STAGE_GROWING_BITMAP = 5,
    HFS_RESIZE_STAGE_SHRINK_DONE = 6,
};

// Options of hfs_fs_resize: on a wrapped volume keep the embedded volume
// where it lies on the disk and move the wrapper's start instead.
enum : uint32_t {
    HFS_RESIZE_KEEP_EMBEDDED = 1,
};

// Error codes of this module.
enum : uint32_t {
    HFS_ERR_RESIZE_LEGACY = 48,
    HFS_ERR_RESIZE_TOO_LARGE = 49,
    HFS_ERR_RESIZE_TOO_MANY_BLOCKS = 51,
    HFS_ERR_RESIZE_TOO_SMALL = 52,
    HFS_ERR_WRAP_LEGACY = 56,
    HFS_ERR_WRAPPER_AFTER_FAILED_MOVE = 142,
    HFS_ERR_WRAPPER_RECREATE = 143,
    HFS_ERR_SHRINK_NO_ROOM = 179,
};

// Largest block count a volume may have.
inline constexpr uint32_t HFS_RESIZE_MAX_BLOCKS = 0xFFFFFC00;

// Resizes the volume (bare or wrapped) to `new_length` bytes. `options`:
// HFS_RESIZE_KEEP_EMBEDDED. `partition_block_size` aligns a wrapped
// volume's embedded volume. Answers the reopened volume (for a wrapped one,
// the new wrapper), or null.
HFSVolume *hfs_fs_resize(HFSVolume *volume, uint64_t new_length, hfs_resize_progress progress,
                         void *context, uint32_t options, uint32_t partition_block_size);
// Moves everything out of the blocks at and above `new_block_count` (less
// the tail) without changing the volume's size: 0 done, 1 a system file
// cannot be moved, -1 failure. The volume stays open.
[[nodiscard]] int hfs_shrink(HFSVolume *volume, uint32_t new_block_count,
                             hfs_resize_progress progress, void *context);
// Takes the wrapper away: the embedded volume slides to the wrapper's
// start and grows to the wrapper's length. Answers it, or null.
HFSVolume *hfs_fs_unwrap(HFSVolume *volume, hfs_resize_progress progress, void *context);
// Puts a wrapper of the same outer length around a bare HFS+ volume (which
// shrinks to make room). Answers the wrapper, or null.
HFSVolume *hfs_fs_wrap(HFSVolume *volume, hfs_resize_progress progress, void *context,
                       uint32_t partition_block_size);
// The smallest and largest byte length the volume can be resized to; 0, or
// -1 for legacy HFS or an embedded volume that cannot be opened. The volume
// stays open.
[[nodiscard]] int hfs_fs_compute_minimum_size(HFSVolume *volume, uint32_t partition_block_size,
                                              uint64_t *bytes);
[[nodiscard]] int hfs_fs_compute_maximum_size(HFSVolume *volume, uint32_t partition_block_size,
                                              uint64_t *bytes);
