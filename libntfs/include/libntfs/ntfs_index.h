// Directory indexes: name collation through $UpCase, lookups in $INDEX_ROOT
// and "INDX" blocks, and index buffers that can be written back.
#pragma once

#include "libntfs/ntfs_record.h"

#include <cstdint>

struct ntfs_index_buffer;

int ntfs_collate_names(ntfs_volume *volume, const uint16_t *a, uint32_t a_length, const uint16_t *b,
                       uint32_t b_length);
ntfs_index_buffer *ntfs_index_lookup(ntfs_volume *volume, uint64_t directory_record,
                                     const uint16_t *name, uint32_t length);
int ntfs_release_index_buffer(ntfs_index_buffer *buffer, bool write);
uint64_t ntfs_index_buffer_reference(const ntfs_index_buffer *buffer);
// The hit's $FILE_NAME key inside the buffer (editable before a write-back).
uint8_t *ntfs_index_buffer_key(ntfs_index_buffer *buffer, uint32_t *key_length);
// The file reference of the entry with that name, or (uint64_t)-1.
uint64_t ntfs_lookup_name(ntfs_volume *volume, uint64_t directory_record, const char *utf8_name);
