// The changes the HFS+ write fuzz targets make to an open, writable volume,
// four input bytes each (what, then three arguments): files and folders
// made, renamed and deleted, data written, forks cut or grown, extents moved
// to free blocks, system trees rebuilt, the volume grown or shrunk, synced.
// Any change may be refused; none may crash, hang or write outside the
// room the run allows.
#pragma once

#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <string>
#include <vector>

namespace hfs_fuzz {

struct Run {
    cache_ref device;
    HFSVolume *volume;
    uint64_t offset; // of the volume in the device
    uint64_t room;   // bytes from `offset` the volume may grow to
    std::vector<uint32_t> folders{kHFSRootFolderID};
    // Names from a small set, so that later changes meet earlier ones.
    std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (int i = 0; i < 12; i++) n.push_back("f" + std::to_string(i));
        return n;
    }();
    uint32_t folder(uint8_t n) const { return folders[n % folders.size()]; }
    const std::string &name(uint8_t n) const { return names[n % names.size()]; }
};

inline void write_data(Run &r, uint8_t a, uint8_t b, uint8_t c) {
    HFSFile *f = hfs_open_with_name(r.volume, r.folder(a), r.name(b).c_str(), "+?");
    if (!f) return;
    const std::vector<uint8_t> bytes(size_t(c % 16 + 1) * 1000, uint8_t(a ^ b ^ c));
    const int fork = c & 0x80 ? HFSRsrcFork : HFSDataFork;
    (void)hfs_write(f, fork, int64_t(c % 8) * 3000, bytes.data(), bytes.size());
    hfs_close(f);
}

inline void set_size(Run &r, uint8_t a, uint8_t b, uint8_t c) {
    HFSFile *f = hfs_open_with_name(r.volume, r.folder(a), r.name(b).c_str(), "+?");
    if (!f) return;
    const int fork = c & 0x80 ? HFSRsrcFork : HFSDataFork;
    (void)hfs_set_fork_size(f, fork, uint64_t(c % 32) * 2500, c & 1, c & 2);
    hfs_close(f);
}

// Moves one of the file's first eight extents to a free run of its length.
inline void move_extent(Run &r, uint8_t a, uint8_t b, uint8_t c) {
    HFSFile *f = hfs_open_with_name(r.volume, r.folder(a), r.name(b).c_str(), "+?");
    if (!f) return;
    const int fork = c & 0x80 ? HFSRsrcFork : HFSDataFork;
    const HFSPlusForkData *data = hfs_file_fork(f, fork);
    if (data) {
        const HFSPlusExtentDescriptor from = data->extents[c % 8];
        HFSPlusExtentDescriptor to{0, from.blockCount};
        if (from.blockCount && hfs_allocate_contiguous(r.volume, &to, false) == 0)
            (void)hfs_claim_and_move_extent(r.volume, f, 0, fork, nullptr, &from, &to, 0, nullptr,
                                            nullptr);
    }
    hfs_close(f);
}

inline void rebuild(Run &r, uint8_t a) {
    const bool catalog = a & 1;
    HFSFile *file = hfs_system_file(r.volume, catalog ? HFS_SYS_CATALOG : HFS_SYS_EXTENTS);
    bt_tree **slot =
        hfs_volume_btree_slot(r.volume, catalog ? HFS_BTREE_CATALOG : HFS_BTREE_EXTENTS);
    if (file && slot && *slot)
        (void)hfs_rebuild_btree(file, slot, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
}

// Grows or shrinks by whole 64 KiB steps; a refused resize leaves the volume
// as it was, which is opened again. False when the volume could not be.
inline bool resize(Run &r, uint8_t a) {
    const uint64_t length = hfs_volume_length(r.volume);
    const int64_t step = (int64_t(a % 32) - 16) * 65536;
    const uint64_t wanted = uint64_t(std::max<int64_t>(int64_t(length) + step, 1 << 20));
    if (wanted > r.room) return true;
    HFSVolume *after = hfs_fs_resize(r.volume, wanted, nullptr, nullptr, 0, 512);
    hfs_error_clear();
    r.volume = after ? after : hfs_open(r.device, r.offset, 0, length, "r+");
    return r.volume != nullptr;
}

// One change; false when the volume was lost (a resize could not reopen it).
inline bool apply(Run &r, uint8_t what, uint8_t a, uint8_t b, uint8_t c) {
    const std::string &name = r.name(b);
    uint32_t cnid = 0;
    bool kept = true;
    switch (what % 11) {
    case 0:
        (void)hfs_create_file(r.volume, r.folder(a), name.c_str(), 0x54455854, 0x3F3F3F3F, 0,
                              nullptr);
        break;
    case 1:
        if (hfs_mkdir(r.volume, r.folder(a), name.c_str(), &cnid) == 0 && r.folders.size() < 16)
            r.folders.push_back(cnid);
        break;
    case 2:
        write_data(r, a, b, c);
        break;
    case 3:
        set_size(r, a, b, c);
        break;
    case 4:
        (void)hfs_delete_file(r.volume, r.folder(a), name.c_str());
        break;
    case 5:
        (void)hfs_rename(r.volume, r.folder(a), name.c_str(), r.folder(c),
                         r.name(uint8_t(c >> 4)).c_str());
        break;
    case 6:
        (void)hfs_rmdir(r.volume, r.folder(a), name.c_str());
        break;
    case 7:
        move_extent(r, a, b, c);
        break;
    case 8:
        rebuild(r, a);
        break;
    case 9:
        kept = resize(r, a);
        break;
    default:
        (void)hfs_fs_sync(r.volume);
        break;
    }
    hfs_error_clear();
    return kept;
}

} // namespace hfs_fuzz
