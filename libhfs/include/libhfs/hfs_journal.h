// The volume's journal: the journal info block and header are read and
// checked, and a writable open replays the transactions waiting in it when
// a journaling system or this library (lastMountedVersion 'Ha01') last
// mounted the volume. While a writable volume is open, each of its
// transactions (creates, deletes, renames, extent-record splits, tree
// rebuilds) is logged here as one journal transaction and made durable
// before it is written in place; the header goes on naming it until the
// next transaction's header (whose sync makes it durable in place first)
// or the close empties the journal, so a clean close leaves it empty and a
// cut between replays a transaction already in place. A journal that cannot take a
// transaction (marked to be initialised, too small) leaves it to be
// written in place, which the log says.
#pragma once

#include "libhfs/hfs_volume.h"

#include <cstdint>

// True when the volume has a journal inside it whose header the open read
// (not one marked to be initialised by the next mount).
[[nodiscard]] bool hfs_has_journal(const HFSVolume *volume);
// The journal header as read or last written; false without a journal.
[[nodiscard]] bool hfs_journal_get_header(const HFSVolume *volume, hfs_journal_header *header);
// Byte offset of the journal in its device (the volume's cache for a
// journal inside the volume).
uint64_t hfs_journal_offset(const HFSVolume *volume);

// Copies every waiting block to where its block list says, then writes the
// header back empty in the byte order it was found in. A failure leaves the
// header alone, so the next open replays the same blocks again.
[[nodiscard]] int hfs_journal_replay(HFSVolume *volume);
// Reads from the journal's start, wrapping past its end; the bytes read.
[[nodiscard]] int64_t hfs_journal_read(HFSVolume *volume, void *buffer, uint64_t count);
// Writes at the journal's end, wrapping past its size, and stops where its
// unread part starts. 0 / -1.
[[nodiscard]] int hfs_journal_write(HFSVolume *volume, const void *buffer, uint64_t count);
// Syncs the journal's device. 0 / -1.
[[nodiscard]] int hfs_journal_sync(HFSVolume *volume);
// Journal sizes in bytes for a volume of `volume_size` bytes, and for a
// requested size: at least 512 KiB (more for large sectors), at most
// 512 MiB, whole blocks.
uint64_t hfs_journal_default_size(uint64_t volume_size, uint32_t block_size, uint32_t sector_size);
uint64_t hfs_journal_size_for_request(uint64_t requested, uint32_t block_size,
                                      uint32_t sector_size);
// Gives the journal file ".journal" one extent of `size` bytes (0: the
// default size for the volume) and marks the journal to be initialised by
// the next system that mounts the volume. 0 also for a journal on another
// device (nothing done); -1 when no run of blocks is free, with the journal
// and its info block as they were.
[[nodiscard]] int hfs_journal_resize(HFSVolume *volume, uint64_t size);
// The UUID of a journal on another device, or null.
const char *hfs_external_journal_uuid(const HFSVolume *volume);
// A journal on another device than the volume.
[[nodiscard]] bool hfs_journal_is_external(const HFSVolume *volume);
// Drops the journal's buffers (and the cache of a journal on another
// device); the volume close calls it.
void hfs_journal_close(HFSVolume *volume);
// The journal header checksum of `length` bytes.
uint32_t hfs_journal_checksum(const uint8_t *bytes, uint32_t length);
