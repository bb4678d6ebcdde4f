// Private to libhfs: the journal calls the volume's open and the extent
// moves make.
#pragma once

struct HFSVolume;

// 0 when the volume has no journal, an empty one, is opened read-only, or
// its transactions were replayed.
int hfs_journal_open(HFSVolume *volume);
// Writes the journal header back in the byte order it was found in; syncs
// the journal's device. 0 / -1.
int hfs_journal_write_header(HFSVolume *volume);
// Writes the header and syncs the journal (before the journal file moves);
// 0 without a journal. Reopen reads the journal again after the move.
int hfs_journal_flush(HFSVolume *volume);
int hfs_journal_reopen(HFSVolume *volume);
