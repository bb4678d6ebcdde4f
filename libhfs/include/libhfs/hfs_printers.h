// Debug printers the B-tree engine calls to dump keys and records of the
// volume's trees to standard error.
#pragma once

#include <cstdint>

struct bt_tree;

// Each prints one key or record of the named tree (HFS+ or, with "hfs_",
// legacy HFS), as stored.
void hfs_print_extent_key(const void *key, uint32_t length);
void hfs_print_hfs_extent_key(const void *key, uint32_t length);
void hfs_print_extent_record(const void *record, uint32_t length);
void hfs_print_hfs_extent_record(const void *record, uint32_t length);
void hfs_print_catalog_key(const void *key, uint32_t length);
void hfs_print_hfs_catalog_key(const void *key, uint32_t length);
void hfs_print_catalog_record(const void *record, uint32_t length);
void hfs_print_attr_key(const void *key, uint32_t length);
void hfs_print_attr_record(const void *record, uint32_t length);
