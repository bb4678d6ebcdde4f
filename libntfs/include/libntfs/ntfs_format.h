// Writing a new, empty NTFS 3.1 volume into a byte range of a cache.
#pragma once

#include "libntfs/ntfs_volume.h"

#include <cstddef>
#include <cstdint>

// Formats [offset, offset + size) of the cache with 4096-byte clusters and
// the given label, then leaves the handle open on the new volume (mode "w").
// Refused before any write: no cache 17, a sector size that does not divide
// 4096 14, a label of more than 256 UTF-16 units 9, a range beyond the cache
// 12, a range too small for the layout 10. Labels are stored cut to 128 units.
[[nodiscard]] int ntfs_format(ntfs_volume *volume, cache_ref cache, uint64_t offset, uint64_t size,
                              const char *utf8_label);

// A textual SID ("S-1-5-32-544") in its binary form: revision, sub-authority
// count, 48-bit authority big-endian, sub-authorities little-endian. Answers
// its length (8 + 4 per sub-authority), 0 for malformed text. out holds at
// least 8 + 4 * 15 bytes.
size_t ntfs_parse_sid(uint8_t *out, const char *text);
