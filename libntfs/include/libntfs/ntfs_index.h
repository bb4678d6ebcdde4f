// Directory indexes: name collation through $UpCase, lookups in $INDEX_ROOT
// and "INDX" blocks, and index buffers that can be written back.
#pragma once

#include "libntfs/ntfs_record.h"

#include <cstdint>

struct ntfs_index_buffer;

[[nodiscard]] int ntfs_collate_names(ntfs_volume *volume, const uint16_t *a, uint32_t a_length,
                                     const uint16_t *b, uint32_t b_length);
ntfs_index_buffer *ntfs_index_lookup(ntfs_volume *volume, uint64_t directory_record,
                                     const uint16_t *name, uint32_t length);
[[nodiscard]] int ntfs_release_index_buffer(ntfs_index_buffer *buffer, bool write);
uint64_t ntfs_index_buffer_reference(const ntfs_index_buffer *buffer);
// The hit's $FILE_NAME key inside the buffer (editable before a write-back).
uint8_t *ntfs_index_buffer_key(ntfs_index_buffer *buffer, uint32_t *key_length);
// The file reference of the entry with that name, or (uint64_t)-1.
uint64_t ntfs_lookup_name(ntfs_volume *volume, uint64_t directory_record, const char *utf8_name);

// Inserts one entry for the $FILE_NAME value `key` in name order into the
// leaf node whose header is at node_header; the node may grow up to
// capacity_end. A duplicate name, a full node (nodes are never split) or a
// node with subnodes fails with 9 and leaves the node unchanged.
[[nodiscard]] int ntfs_index_node_insert(ntfs_volume *volume, uint8_t *node_header,
                                         const uint8_t *capacity_end, uint64_t file_reference,
                                         const uint8_t *key);
// Inserts into the directory's $INDEX_ROOT (into_root) or its INDX block at VCN 0.
[[nodiscard]] int ntfs_index_insert(ntfs_volume *volume, uint64_t directory_record,
                                    const char *utf8_index_name, const uint8_t *key,
                                    uint64_t file_reference, bool into_root);
