// The case-folding table of the HFS+ case-insensitive name order, as the
// volume format publishes it: a 256-entry high-byte index whose non-zero
// entries are offsets of 256-entry subtables (zero: no character of that
// high byte folds). Characters that fold to 0 are ignored by the comparison;
// U+0000 folds to 0xFFFF so that it is kept and sorts last.
#pragma once

#include <array>
#include <cstdint>

// Ten high bytes have a subtable: 00, 01, 03, 04, 05, 10, 20, 21, FE, FF.
inline constexpr unsigned HFS_CASE_FOLD_TABLE_SIZE = 256 * 11;

// Index (256 entries) followed by the subtables.
extern const std::array<uint16_t, HFS_CASE_FOLD_TABLE_SIZE> hfs_case_fold_table;

// The fold of U+0000-U+00FF, for the quick path of the comparison.
extern const std::array<uint16_t, 256> hfs_latin_case_fold;

inline uint16_t hfs_case_fold(uint16_t c) {
    uint16_t sub = hfs_case_fold_table[c >> 8];
    return sub ? hfs_case_fold_table[sub + (c & 0xFF)] : c;
}
