// Fuzz target of the write paths on a volume made in memory. The input's
// first three bytes say how it is formatted (bit 0 of the first: HFSX, bit
// 1: journaled; the second: the block size, 512 << (n % 4); the third: its
// size, 2 to 5 MiB, on a device of 6 MiB); the rest is a list of changes of
// four bytes each (what, then three arguments): files and folders made,
// renamed and deleted, data written, forks cut or grown, extents moved to
// free blocks, system trees rebuilt, the volume grown or shrunk, synced.
// Any change may be refused. None may crash, hang or write outside the
// device, and after them all the volume, reopened, must pass our check.
#include "libfsutils/testing/memory_device.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_volume.h"
#include "libhfs/hfs_volume_format.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDevice = 6 << 20;

void quiet(const char *) {}

// Names from a small set, so that later changes meet earlier ones.
std::string nameOf(uint8_t n) {
    return "f" + std::to_string(n % 12);
}

struct Run {
    cache_ref device;
    HFSVolume *volume;
    std::vector<uint32_t> folders{kHFSRootFolderID};
    uint32_t folder(uint8_t n) const { return folders[n % folders.size()]; }
};

void writeData(Run &r, uint8_t a, uint8_t b, uint8_t c) {
    HFSFile *f = hfs_open_with_name(r.volume, r.folder(a), nameOf(b).c_str(), "+?");
    if (!f) return;
    const std::vector<uint8_t> bytes(size_t(c % 16 + 1) * 1000, uint8_t(a ^ b ^ c));
    const int fork = c & 0x80 ? HFSRsrcFork : HFSDataFork;
    (void)hfs_write(f, fork, int64_t(c % 8) * 3000, bytes.data(), bytes.size());
    hfs_close(f);
}

void setSize(Run &r, uint8_t a, uint8_t b, uint8_t c) {
    HFSFile *f = hfs_open_with_name(r.volume, r.folder(a), nameOf(b).c_str(), "+?");
    if (!f) return;
    const int fork = c & 0x80 ? HFSRsrcFork : HFSDataFork;
    (void)hfs_set_fork_size(f, fork, uint64_t(c % 32) * 2500, c & 1, c & 2);
    hfs_close(f);
}

// Moves one of the file's first eight extents to a free run of its length.
void moveExtent(Run &r, uint8_t a, uint8_t b, uint8_t c) {
    HFSFile *f = hfs_open_with_name(r.volume, r.folder(a), nameOf(b).c_str(), "+?");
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

void rebuild(Run &r, uint8_t a) {
    const bool catalog = a & 1;
    HFSFile *file = hfs_system_file(r.volume, catalog ? HFS_SYS_CATALOG : HFS_SYS_EXTENTS);
    bt_tree **slot =
        hfs_volume_btree_slot(r.volume, catalog ? HFS_BTREE_CATALOG : HFS_BTREE_EXTENTS);
    if (file && slot && *slot)
        (void)hfs_rebuild_btree(file, slot, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
}

// Grows or shrinks by whole 64 KiB steps; a refused resize leaves the volume
// as it was, which is opened again.
bool resize(Run &r, uint8_t a) {
    const uint64_t length = hfs_volume_length(r.volume);
    const int64_t step = (int64_t(a % 32) - 16) * 65536;
    const uint64_t wanted = uint64_t(std::max<int64_t>(int64_t(length) + step, 1 << 20));
    if (wanted > kDevice) return true;
    HFSVolume *after = hfs_fs_resize(r.volume, wanted, nullptr, nullptr, 0, 512);
    hfs_error_clear();
    r.volume = after ? after : hfs_open(r.device, 0, 0, length, "r+");
    return r.volume != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    hfs_set_log_handler(quiet);
    if (size < 3) return 0;
    std::vector<uint8_t> image(kDevice);
    std::vector<std::pair<uint64_t, uint64_t>> written;
    Run r{fsu_testing::memory_device(&image, &written), nullptr};
    hfs_plus_format_parameters p{};
    p.kind = data[0] & 1 ? HFS_FORMAT_HFSX : HFS_FORMAT_HFS_PLUS;
    p.flags = data[0] & 2 ? uint32_t(HFS_FORMAT_JOURNAL) : 0u;
    p.block_size = 512u << (data[1] % 4);
    p.partition_block_size = 512;
    p.volume_name = "fuzz";
    const uint64_t length = uint64_t(2 + data[2] % 4) << 20;
    r.volume = hfs_fs_create(r.device, 0, length, &p);
    for (size_t at = 3; r.volume && at + 4 <= size; at += 4) {
        const uint8_t what = data[at], a = data[at + 1], b = data[at + 2], c = data[at + 3];
        const std::string name = nameOf(b);
        uint32_t cnid = 0;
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
            writeData(r, a, b, c);
            break;
        case 3:
            setSize(r, a, b, c);
            break;
        case 4:
            (void)hfs_delete_file(r.volume, r.folder(a), name.c_str());
            break;
        case 5:
            (void)hfs_rename(r.volume, r.folder(a), name.c_str(), r.folder(c),
                             nameOf(c >> 4).c_str());
            break;
        case 6:
            (void)hfs_rmdir(r.volume, r.folder(a), name.c_str());
            break;
        case 7:
            moveExtent(r, a, b, c);
            break;
        case 8:
            rebuild(r, a);
            break;
        case 9:
            if (!resize(r, a)) std::abort(); // the volume was lost
            break;
        default:
            (void)hfs_fs_sync(r.volume);
            break;
        }
        hfs_error_clear();
    }
    if (r.volume) {
        const uint64_t now = hfs_volume_length(r.volume);
        if (hfs_fs_close(r.volume) != 0) std::abort();
        HFSVolume *again = hfs_open(r.device, 0, 0, now, "r");
        if (!again || hfs_check_volume(again, 0, 0) != 0) std::abort();
        (void)hfs_fs_close(again); // read-only: closing writes nothing
    }
    hfs_error_clear();
    cache_release(r.device);
    for (const auto &[offset, bytes] : written)
        if (offset + bytes > kDevice) std::abort();
    return 0;
}
