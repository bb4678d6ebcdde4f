// The damaged volumes of the HFS+ write fuzz targets: the macos-made fixture
// (or KORVANE_FUZZ_IMAGE) between guard regions, with free room after it to
// grow into, and the places of its metadata that an input is XORed onto:
// the volume header, the start of the allocation file, the header nodes of
// the extents, catalog and attributes trees and the catalog's first leaf.
// An input of zeros leaves the intact volume. The targets change one working
// copy and put back what a run changed: copying the whole image every run
// would take most of the time.
#pragma once

#include "fuzz_device.h"
#include "image_headers.h"

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_format.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace fuzz {

struct Damage {
    std::vector<uint8_t> image;                         // guard, volume, room, guard
    uint64_t length = 0;                                // of the volume
    std::vector<std::pair<uint64_t, uint64_t>> regions; // (offset in image, bytes)
};

inline Damage load_damage_base(uint64_t room) {
    Damage d;
    d.image = load_guarded_image("macos-made");
    d.length = d.image.size() - 2 * kGuard;
    d.image.insert(d.image.end() - long(kGuard), room, 0);
    const uint8_t *v = d.image.data() + kGuard;
    const HFSPlusVolumeHeader h = hfs_test::image_volume_header(v);
    d.regions.push_back({kGuard + kHFSVolumeHeaderOffset, 512});
    auto add = [&](uint64_t at, uint64_t bytes) {
        if (at && at + bytes <= d.length) d.regions.push_back({kGuard + at, bytes});
    };
    add(uint64_t(h.allocationFile.extents[0].startBlock) * h.blockSize, 512);
    for (const HFSPlusForkData *fork : {&h.extentsFile, &h.catalogFile, &h.attributesFile})
        add(uint64_t(fork->extents[0].startBlock) * h.blockSize, 512);
    const uint64_t catalog = uint64_t(h.catalogFile.extents[0].startBlock) * h.blockSize;
    if (catalog + 512 <= d.length) {
        BTHeaderRec header;
        bt_decode_header(v + catalog + BT_NODE_DESCRIPTOR_SIZE, &header);
        add(catalog + uint64_t(header.firstLeafNode) * header.nodeSize,
            std::min<uint64_t>(header.nodeSize, 4096));
    }
    return d;
}

// XORs the input onto the regions, in order; the rest stays intact.
inline void damage(std::vector<uint8_t> &image, const Damage &d, const uint8_t *data, size_t size) {
    size_t k = 0;
    for (const auto &[at, bytes] : d.regions)
        for (uint64_t i = 0; i < bytes && k < size; i++, k++) image[at + i] ^= data[k];
}

// Puts back the regions and every range written, from the pristine image.
inline void restore(std::vector<uint8_t> &image, const Damage &d,
                    const std::vector<std::pair<uint64_t, uint64_t>> &written) {
    if (image.size() != d.image.size()) { // the device was given a new size
        image = d.image;
        return;
    }
    auto put_back = [&](uint64_t at, uint64_t bytes) {
        if (at >= image.size()) return;
        bytes = std::min<uint64_t>(bytes, image.size() - at);
        std::copy_n(d.image.begin() + long(at), bytes, image.begin() + long(at));
    };
    for (const auto &[at, bytes] : d.regions) put_back(at, bytes);
    for (const auto &[at, bytes] : written) put_back(at, bytes);
}

} // namespace fuzz
