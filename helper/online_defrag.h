// Relocation of one file of a mounted HFS+ volume, the heart of the helper's
// "online_defrag". Linux has no exchange-data call and our HFS+ volumes are
// mounted only in our own table, so the file keeps its identity (CNID, name,
// dates, mode, flags, attributes) by keeping its catalog record; only the
// blocks its forks name change:
//
//   1. allocate new runs for every fork, all or nothing (one run a fork
//      when contiguous, else as few as the free space gives)
//   2. copy each fork into them in chunks of at most 8 MiB, data fork
//      first, with a progress call after each chunk
//   3. make the copy durable
//   4. look again: another file at the path ends with success and no
//      switch; a changed size or modification date ends with EBUSY
//   5. point the fork's extents at the copy and merge them
//   6. release the old runs: they stay busy until the records that no
//      longer name them are durable, then become free
//
// Until step 5 the file is untouched and any failure gives the new runs
// back. Procedural: no Qt.
#pragma once

#include <cstdint>
#include <functional>

struct HFSVolume;

inline constexpr uint64_t kOnlineDefragChunk = 0x800000;

struct online_defrag_calls {
    // After each chunk: data bytes copied, data size, resource bytes copied,
    // resource size.
    std::function<void(uint64_t, uint64_t, uint64_t, uint64_t)> progress;
    // Asked after each chunk: true ends the copy with ECANCELED.
    std::function<bool()> aborted;
    // Asked once the copy is durable and the file found unchanged, before
    // the switch: 0, or the errno that ends the request without it.
    std::function<int()> before_switch;
};

// Relocates the file (or symbolic link) at `path` inside the writable
// `volume` ("/a/b"). 0 or an errno: ENOENT no such file, EOPNOTSUPP a folder
// or a volume that is not HFS+, ENOSPC no room (no single run that long
// when `contiguous`), EBUSY the file changed meanwhile, ECANCELED aborted,
// EIO a read, write or record change failed. `*failed_step` learns the step
// that failed.
int online_defrag_relocate(HFSVolume *volume, const char *path, bool contiguous,
                           const online_defrag_calls &calls, unsigned *failed_step = nullptr);

// For tests: called between two chunks of the copy (and once after the last
// one) with the volume being written; null removes it.
void online_defrag_set_chunk_hook(std::function<void(HFSVolume *)> hook);
