// Volume identifiers: the 64-bit identifier in words 6 and 7 of the volume
// header's Finder information, and the volume UUID derived from it (a
// name-based version 3 UUID in the HFS volume UUID namespace).
#pragma once

#include <cstdint>

struct HFSVolume;

// The UUID of the volume's identifier, 16 bytes.
void hfs_volume_uuid(HFSVolume *volume, uint8_t uuid[16]);
// Draws a new non-zero identifier into the header's Finder information; the
// caller writes the header.
void hfs_random_volume_id(HFSVolume *volume);
