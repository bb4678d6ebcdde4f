// Cylinder/head/sector addresses of PC partition entries and the BIOS-
// translated geometry they assume. A CHS address counts sectors from 1; a
// geometry is (cylinders, heads, sectors per track). On disk an address is
// three bytes: head; sector (bits 0-5) with cylinder bits 8-9 in bits 6-7;
// cylinder bits 0-7.
#pragma once

#include <array>
#include <cstdint>

struct chs_address {
    uint32_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 0;
    bool operator==(const chs_address &) const = default;
};
using chs_bytes = std::array<uint8_t, 3>;

chs_address chs_unpack(const chs_bytes &bytes);
// Cylinders of 1024 and above give the overflow form FE FF FF.
chs_bytes chs_pack(const chs_address &address);
// A geometry with a zero count is no geometry: the address comes back as it is.
chs_address chs_add(const chs_address &address, const chs_address &offset,
                    const chs_address &geometry);
// Block 0 is 0/0/1; a geometry with a zero count gives 0/0/0.
chs_address chs_from_lba(uint64_t block, const chs_address &geometry);
// From a drive's ATA geometry (null when it has none; one with a zero count
// is taken as none) or else from the device's block count.
chs_address chs_translated_geometry(const chs_address *ata, bool isLogical, uint64_t blocks);
