// Key comparators of the volume's B-trees, in the form the B-tree engine
// takes them: keys as stored (big-endian, without their key-length field),
// with their lengths; negative, zero or positive as key1 sorts before, equal
// to or after key2. A key too short for the lengths it declares is read only
// as far as its bytes go, never beyond.
#pragma once

#include <cstdint>

// HFS+ extents-overflow keys: fileID, then forkType, then startBlock.
[[nodiscard]] int hfs_extent_key_compare(const void *key1, uint32_t len1, const void *key2,
                                         uint32_t len2, void *context);
// Legacy HFS extents keys (7 bytes), in the same order.
[[nodiscard]] int hfs_hfs_extent_key_compare(const void *key1, uint32_t len1, const void *key2,
                                             uint32_t len2, void *context);
// HFS+ catalog keys: parentID, then the names in the case-insensitive order.
[[nodiscard]] int hfs_catalog_key_compare(const void *key1, uint32_t len1, const void *key2,
                                          uint32_t len2, void *context);
// HFSX catalog keys with binary names: parentID, then the UTF-16 units by
// value, the shorter name first on a common prefix.
[[nodiscard]] int hfs_catalog_key_compare_binary(const void *key1, uint32_t len1, const void *key2,
                                                 uint32_t len2, void *context);
// Attribute keys: fileID, then the names unit by unit (no case folding, the
// shorter first on a common prefix), then startBlock.
[[nodiscard]] int hfs_attr_key_compare(const void *key1, uint32_t len1, const void *key2,
                                       uint32_t len2, void *context);
// Legacy HFS catalog keys: parentID, then the Mac OS Roman names in the
// classic case-insensitive order.
[[nodiscard]] int hfs_hfs_catalog_key_compare(const void *key1, uint32_t len1, const void *key2,
                                              uint32_t len2, void *context);
