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

// Initialises a journal inside the volume that is marked to be
// initialised, on a writable open that did not format the volume, so that
// changes go through it; 0 when done or nothing to do, -1 when it failed
// (the log says changes go in place).
int hfs_journal_prepare(HFSVolume *volume);
// Outside a transaction, prepares the journal (above); then whether it is
// in use. Asked where a change outside a transaction begins; with
// `may_commit` (where no change is half made) the changes gathered so far
// are logged first once they might no longer fit the journal.
bool hfs_journal_ready(HFSVolume *volume, bool may_commit = false);
// Whether the volume's changes are logged in its journal: a writable open
// of a volume whose journal lies inside it and is initialised.
bool hfs_journal_in_use(const HFSVolume *volume);
// Notes a change made outside a transaction on a volume whose journal is
// in use: the next journal transaction (at the latest the durable flush or
// the close) carries it.
void hfs_journal_note_change(HFSVolume *volume);
// Logs the transaction that the volume's cache holds (committed held) as
// one journal transaction: block lists and blocks, made durable, then the
// header's end moved past them and made durable. 0 when logged or when the
// transaction wrote nothing; 1 when the journal cannot serve it (too small
// for it, sharing a cache chunk with it, the change inside the journal):
// the log says so, and this and later changes go in place, in order,
// without the journal; -1 with an error when a write or flush failed: the
// caller then undoes it, and nothing of it goes in place.
int hfs_journal_log_held(HFSVolume *volume);
// After a transaction that went in place without the journal: a moved
// journal's info block goes in place with it (at the block the header on
// the disk names too, while it differs). 0 / -1.
int hfs_journal_finish_move(HFSVolume *volume);
// Moves the journal's start to its end once what it holds is in place and
// durable, and makes the header durable. 0 / -1.
int hfs_journal_empty(HFSVolume *volume);
// After the transaction that hfs_journal_log_held logged is in place (not
// yet durable there): the header on the disk goes on naming it until the
// next transaction's header drops it, whose sync makes it durable in place
// first; where a replay of it could overwrite what is written meanwhile
// outside the journal (it logged blocks that are freed now), the journal
// is emptied now instead, as hfs_journal_empty. 0 / -1.
int hfs_journal_applied(HFSVolume *volume);
// Empties the journal whose header on the disk still names a transaction
// in place: durable at once, or (`durable` false) written and flushed for
// the caller's next sync to carry. 0 also when there is none; -1.
int hfs_journal_drop_applied(HFSVolume *volume, bool durable);
// A journal that still names a transaction already in place (its flush in
// place or its emptying failed): what the cache holds is made durable and
// the journal emptied, so that the next transaction can be logged. 0 when
// the journal is empty (or not in use), -1 when it stays as it was.
int hfs_journal_settle(HFSVolume *volume);
// The journal file's copy now lies `offset` bytes into the volume: writes
// an empty journal header there, makes it durable and logs the next journal
// transaction there. That transaction carries the journal file's record and
// both runs' bits; once it is durable at the new place the info block is
// switched and made durable, and only then does the transaction go in
// place: a cut leaves the whole move or none of it. 0 / -1 (the journal to
// move must be empty). A `size` other than 0 gives the journal there that
// size.
int hfs_journal_begin_move(HFSVolume *volume, uint64_t offset, uint64_t size = 0);
// The volume resize's journal size (0: the default for the volume's
// length). A journal in use takes a new size by moving to a new run of it:
// the run's empty header first, then one journal transaction carrying the
// journal file's record and both runs' bits, after which the info block
// names the new journal (as a moved journal switches). A cut leaves the old
// journal, empty, or the new one with the transaction; the old run stays
// busy until that is in place. The journal stays in use; without room for
// the run it keeps its size (-1, nothing changed). A journal not in use is
// resized by hfs_journal_resize.
int hfs_journal_resize_in_use(HFSVolume *volume, uint64_t size);
