/*
 * Orders the raw tree keys of HFS Plus and classic HFS volumes. Each comparator takes two keys
 * with their byte lengths and decides on the first field that differs, so the order of the tests
 * is the sort order of the tree. HFS Plus names pass through name_at, which cuts the declared
 * length to the key's real size before units are compared. The order must match the one the
 * records were stored in, or searches miss keys that exist.
 */
#include "libhfs/hfs_keys.h"

#include "libfsutils/text.h"
#include "libhfs/hfs_format.h"

#include <algorithm>
#include <cstddef>

namespace {

// Comparing instead of subtracting keeps the sign right for unsigned ids: 1 against 0xFFFFFFFF
// gives -1, where the wrapped difference would be 2.
template <class T> int order(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// A name of big-endian units: its declared length, cut to the key's bytes.
struct name_view {
    const uint8_t *units;
    uint32_t length;
};

// Only whole units inside the key count: with length_offset 6 and len 14 the units start at 8,
// room is 3, and a declared length of 5 becomes 3. A key that ends before its units gets length 0,
// so its units are not read.
name_view name_at(const uint8_t *p, uint32_t len, uint32_t length_offset) {
    uint32_t declared = hfs_read_be16(p, len, length_offset);
    uint32_t start = length_offset + 2;
    uint32_t room = len > start ? (len - start) / 2 : 0;
    return {p + start, std::min(declared, room)};
}

// Units by value, the shorter first on a common prefix.
int compare_units(name_view a, name_view b) {
    uint32_t n = std::min(a.length, b.length);
    for (uint32_t i = 0; i < n; ++i) {
        int c = order(hfs_read_name_unit(a.units, i), hfs_read_name_unit(b.units, i));
        if (c) return c;
    }
    // "ab" against "abc" ends the loop without a difference, and order(2, 3) puts the shorter
    // first.
    return order(a.length, b.length);
}

} // namespace

// File ID, fork type, then start block, so the extents of one fork lie together in block order.
int hfs_extent_key_compare(const void *key1, uint32_t len1, const void *key2, uint32_t len2,
                           void *) {
    auto a = static_cast<const uint8_t *>(key1);
    auto b = static_cast<const uint8_t *>(key2);
    if (int c = order(hfs_read_extent_key_file_id(a, len1), hfs_read_extent_key_file_id(b, len2)))
        return c;
    if (int c =
            order(hfs_read_extent_key_fork_type(a, len1), hfs_read_extent_key_fork_type(b, len2)))
        return c;
    return order(hfs_read_extent_key_start_block(a, len1),
                 hfs_read_extent_key_start_block(b, len2));
}

int hfs_hfs_extent_key_compare(const void *key1, uint32_t len1, const void *key2, uint32_t len2,
                               void *) {
    auto a = static_cast<const uint8_t *>(key1);
    auto b = static_cast<const uint8_t *>(key2);
    if (int c = order(hfs_read_hfs_extent_key_file_id(a, len1),
                      hfs_read_hfs_extent_key_file_id(b, len2)))
        return c;
    // The fork type shares its reader with the HFS Plus key; the other two fields have readers of
    // their own.
    if (int c =
            order(hfs_read_extent_key_fork_type(a, len1), hfs_read_extent_key_fork_type(b, len2)))
        return c;
    return order(hfs_read_hfs_extent_key_start_block(a, len1),
                 hfs_read_hfs_extent_key_start_block(b, len2));
}

int hfs_catalog_key_compare(const void *key1, uint32_t len1, const void *key2, uint32_t len2,
                            void *) {
    auto a = static_cast<const uint8_t *>(key1);
    auto b = static_cast<const uint8_t *>(key2);
    if (int c = order(hfs_read_catalog_key_parent(a, len1), hfs_read_catalog_key_parent(b, len2)))
        return c;
    name_view na = name_at(a, len1, kHFSPlusCatalogKeyNameOffset);
    name_view nb = name_at(b, len2, kHFSPlusCatalogKeyNameOffset);
    // The units stay big-endian; the cast only changes the pointer type.
    return utf16be_compare_ci(reinterpret_cast<const uint16_t *>(na.units), na.length,
                              reinterpret_cast<const uint16_t *>(nb.units), nb.length);
}

int hfs_catalog_key_compare_binary(const void *key1, uint32_t len1, const void *key2, uint32_t len2,
                                   void *) {
    auto a = static_cast<const uint8_t *>(key1);
    auto b = static_cast<const uint8_t *>(key2);
    if (int c = order(hfs_read_catalog_key_parent(a, len1), hfs_read_catalog_key_parent(b, len2)))
        return c;
    // Names that differ only in case are different keys here, and an empty name sorts first under
    // its parent.
    return compare_units(name_at(a, len1, kHFSPlusCatalogKeyNameOffset),
                         name_at(b, len2, kHFSPlusCatalogKeyNameOffset));
}

int hfs_attr_key_compare(const void *key1, uint32_t len1, const void *key2, uint32_t len2, void *) {
    auto a = static_cast<const uint8_t *>(key1);
    auto b = static_cast<const uint8_t *>(key2);
    if (int c = order(hfs_read_attr_key_file_id(a, len1), hfs_read_attr_key_file_id(b, len2)))
        return c;
    if (int c = compare_units(name_at(a, len1, kHFSPlusAttrKeyNameOffset),
                              name_at(b, len2, kHFSPlusAttrKeyNameOffset)))
        return c;
    // Compared last, so the records of one attribute of a file stay together.
    return order(hfs_read_attr_key_start_block(a, len1), hfs_read_attr_key_start_block(b, len2));
}

namespace {

// Weight of a Mac OS Roman byte in the classic HFS name order: the base
// letter in the high byte, the accented form's rank in the low byte. ASCII
// letters fold to upper case; other bytes weigh their own value.
uint16_t mac_roman_weight(uint8_t c) {
    switch (c) {
    case 0x80:
        return 0x4108; // A with diaeresis
    case 0x81:
        return 0x410C; // A with ring
    case 0x82:
        return 0x4310; // C with cedilla
    case 0x83:
        return 0x4502; // E with acute
    default:
        break;
    }
    // 'a' and 'A' both weigh 0x4100, 0x80 weighs 0x4108 and 'B' 0x4200, so an accented form falls
    // between its base letter and the next.
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
    return uint16_t(c << 8);
}

} // namespace

int hfs_hfs_catalog_key_compare(const void *key1, uint32_t len1, const void *key2, uint32_t len2,
                                void *) {
    const auto *a = static_cast<const uint8_t *>(key1);
    const auto *b = static_cast<const uint8_t *>(key2);
    // reserved u8, parentID u32, name length u8, name bytes
    uint32_t pa = hfs_read_hfs_catalog_key_parent(a, len1);
    uint32_t pb = hfs_read_hfs_catalog_key_parent(b, len2);
    if (pa != pb) return pa < pb ? -1 : 1;
    constexpr uint32_t name = kHFSCatalogKeyNameOffset + 1;
    uint32_t na = hfs_read_hfs_catalog_key_name_length(a, len1);
    uint32_t nb = hfs_read_hfs_catalog_key_name_length(b, len2);
    // The length byte may claim more than the key holds: with 3 bytes after the name offset, 10
    // becomes 3, which keeps the loop inside both keys.
    if (len1 < name + na) na = len1 > name ? len1 - name : 0;
    if (len2 < name + nb) nb = len2 > name ? len2 - name : 0;
    uint32_t n = na < nb ? na : nb;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t ca = a[name + i], cb = b[name + i];
        if (ca == cb) continue;
        uint16_t wa = mac_roman_weight(ca), wb = mac_roman_weight(cb);
        // Different bytes of equal weight, such as 'a' and 'A', do not end the loop; a later byte
        // or the length decides.
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    if (na != nb) return na < nb ? -1 : 1;
    return 0;
}
