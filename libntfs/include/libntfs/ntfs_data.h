// Stream data: reading resident, non-resident, sparse and LZNT1-compressed
// attributes, writing into existing allocations (filling sparse holes) and
// changing an attribute's size.
#pragma once

#include "libntfs/ntfs_record.h"

#include <cstddef>
#include <cstdint>

[[nodiscard]] int64_t ntfs_real_read(ntfs_stream *stream, uint64_t offset, void *buffer,
                                     uint64_t length, void *context);
// Writes within the stream's size; never changes it. Bytes written or -1.
[[nodiscard]] int64_t ntfs_write_non_resident(ntfs_stream *stream, uint64_t offset,
                                              const void *buffer, uint64_t length);
[[nodiscard]] int ntfs_truncate_stream(ntfs_stream *stream, uint64_t new_size);
// One LZNT1 chunk: bytes produced or -1; *next receives the following chunk.
[[nodiscard]] int64_t ntfs_lznt1_decompress(const uint8_t *input, size_t input_length,
                                            uint8_t *output, size_t capacity, const uint8_t **next);
