// The volume's journal, as far as opening needs it: the journal info block
// and header are read and checked; a journal holding transactions makes a
// writable open fail, since replay is not available.
#pragma once

#include <cstdint>

struct HFSVolume;

// 0 when the volume has no journal, an empty one, or is opened read-only.
int hfs_journal_open(HFSVolume *volume);
void hfs_journal_close(HFSVolume *volume);
// The journal header checksum of `length` bytes.
uint32_t hfs_journal_checksum(const uint8_t *bytes, uint32_t length);
