/*
 * Works out which blocks at the start of a large journaled HFS Plus volume are set aside for
 * metadata and hot files. hfs_compute_metadata_zone gathers the sizes from the open volume, and
 * hfs_metadata_zone_for turns them into the zone without touching the volume. The journal, system
 * files and catalog tree must be open first, since what is absent counts as zero.
 */
#include "libhfs/hfs_metadata_zone.h"

#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "libhfs/hfs_file.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstring>

namespace {

uint64_t round_up(uint64_t x, uint64_t unit) {
    return (x + unit - 1) / unit * unit;
}

uint64_t power_of_two_at_least(uint64_t x) {
    uint64_t p = 1;
    while (p < x) p <<= 1;
    return p;
}

} // namespace

void hfs_metadata_zone_for(const hfs_zone_input &in, uint32_t zone[6]) {
    std::memset(zone, 0, 6 * sizeof zone[0]);
    const uint64_t b = in.block_size;
    const uint64_t disk = in.blocks * b;
    // The zone stays all zero below 10 GiB (five units of 2 GiB). The block size test also guards
    // the divisions below.
    if (!in.hfs_plus || !in.journal_open || b == 0 || disk / (uint64_t(1) << 31) < 5) return;

    // With 4096-byte blocks this comes to two blocks more than the allocation file has.
    uint64_t sum = round_up(in.allocation_blocks * b + b + 1536, b);
    sum += in.journal_bytes;
    sum += in.extents_blocks * b;
    uint64_t attributes_reserve = 0;
    if (in.attributes_blocks) {
        sum += 11ull * in.attributes_clump;
        attributes_reserve = 11ull * in.attributes_clump / b;
    }
    sum += 11ull * in.catalog_clump;
    uint64_t catalog_reserve = 11ull * in.catalog_clump / b;

    // 5 MiB for each GiB, at most 512 MiB: 100 GiB gives 500 MiB.
    uint64_t hot = std::clamp<uint64_t>(disk / 1024 * 5, 0xA00000, 0x20000000);
    if (in.quotas) {
        const uint64_t g = disk >> 30;
        // At 100 GiB, 25600 becomes 32768 users and 3200 becomes 4096 groups. The upper limits are
        // powers of two, so rounding up cannot pass them.
        const uint64_t users = power_of_two_at_least(std::clamp<uint64_t>(g * 256, 2048, 0x200000));
        const uint64_t groups = power_of_two_at_least(std::clamp<uint64_t>(g * 32, 2048, 0x40000));
        hot += ((users + 1) + (groups + 1)) * 64;
    }

    // The zone ends on a whole block of the allocation bitmap.
    const uint64_t total = round_up(sum + hot, b * b * 8);
    const uint64_t slack = total - (sum + hot);
    // Two thirds of the slack go to the catalog, the rest to the hot files.
    const uint64_t extra = (slack - slack / 3) / b;
    catalog_reserve += extra;
    uint64_t removed = 0;
    if (in.catalog_node_size > b) {
        const uint64_t per_node = in.catalog_node_size / b;
        // The catalog reserve holds whole nodes: with two blocks per node, 101 becomes 100 and the
        // odd block returns to the hot files.
        const uint64_t rounded = catalog_reserve / per_node * per_node;
        removed = catalog_reserve - rounded;
        catalog_reserve = rounded;
    }
    // If removed exceeds extra, the unsigned difference wraps, yet the result is still right
    // modulo 2^64.
    const uint64_t hot_bytes = hot + slack - (extra - removed) * b;
    const uint64_t zone_blocks = total / b;
    const uint64_t hot_blocks = hot_bytes / b;
    zone[HFS_ZONE_START] = 1;
    zone[HFS_ZONE_END] = uint32_t(zone_blocks - 1);
    zone[HFS_ZONE_CATALOG_RESERVE] = uint32_t(catalog_reserve);
    zone[HFS_ZONE_ATTRIBUTES_RESERVE] = uint32_t(attributes_reserve);
    zone[HFS_ZONE_HOTFILE_SIZE] = uint32_t(hot_blocks);
    // The hot file area is the tail of the zone and ends at its last block, zone_blocks - 1.
    zone[HFS_ZONE_HOTFILE_START] = uint32_t(zone_blocks - hot_blocks);
}

void hfs_compute_metadata_zone(HFSVolume *v) {
    hfs_zone_input in{};
    in.blocks = v->info.num_blks;
    in.block_size = v->info.blk_size;
    in.hfs_plus = hfs_is_hfs_plus(v);
    in.journal_open = v->journal_header_buffer != nullptr;
    // An external journal takes no room on this volume, so its size stays 0.
    if (in.journal_open && !hfs_journal_is_external(v)) {
        in.journal_bytes = v->journal_info_block.size;
    }
    auto blocks_of = [&](unsigned i) -> uint64_t {
        return v->system_files[i] ? v->system_files[i]->data_fork.totalBlocks : 0;
    };
    in.allocation_blocks = blocks_of(HFS_SYS_ALLOCATION);
    in.extents_blocks = blocks_of(HFS_SYS_EXTENTS);
    in.attributes_blocks = blocks_of(HFS_SYS_ATTRIBUTES);
    if (v->system_files[HFS_SYS_ATTRIBUTES])
        in.attributes_clump = v->system_files[HFS_SYS_ATTRIBUTES]->data_fork.clumpSize;
    if (v->system_files[HFS_SYS_CATALOG])
        in.catalog_clump = v->system_files[HFS_SYS_CATALOG]->data_fork.clumpSize;
    if (v->btrees[HFS_BTREE_CATALOG])
        in.catalog_node_size = bt_loaded_header(v->btrees[HFS_BTREE_CATALOG])->nodeSize;
    in.quotas = v->has_quotas;
    hfs_metadata_zone_for(in, v->metadata_zone);
}
