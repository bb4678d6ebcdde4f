// The whole-map check: what every change must leave true of the map, walked
// from scratch, for tests and diagnostics.
#include "volume/QVHFSExtentMap.h"

#include "libfsutils/btree/btree.h"
#include "libfsutils/rbtree.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMapInternal.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace qv_extent_map;

namespace {

// A fork: file, fork number and attribute name (attributes only).
using ForkKey = std::tuple<uint32_t, int, std::string>;

// One extent of a fork, in the fork's order.
struct ForkExtent {
    uint32_t fileBlock, startBlock, blockCount;
    bool operator==(const ForkExtent &) const = default;
    bool operator<(const ForkExtent &o) const {
        return std::tie(fileBlock, startBlock, blockCount) <
               std::tie(o.fileBlock, o.startBlock, o.blockCount);
    }
};

// What the volume records for a fork: its block count and its extents.
struct VolumeFork {
    uint64_t blocks = 0;
    std::vector<ForkExtent> extents;
};

QString entryText(const extentMapEntry &e) {
    return QStringLiteral("%1+%2 (file %3 fork %4 block %5)")
        .arg(e.startBlock)
        .arg(e.blockCount)
        .arg(e.fileID)
        .arg(e.fork())
        .arg(e.fileBlock);
}

QString forkText(const ForkKey &key) {
    const std::string &name = std::get<2>(key);
    return QStringLiteral("file %1 fork %2%3")
        .arg(std::get<0>(key))
        .arg(std::get<1>(key))
        .arg(name.empty() ? QString()
                          : QStringLiteral(" \"%1\"").arg(QString::fromStdString(name)));
}

QString extentText(const ForkExtent &e) {
    return QStringLiteral("%1+%2 at file block %3")
        .arg(e.startBlock)
        .arg(e.blockCount)
        .arg(e.fileBlock);
}

// Whether a walk of a tree's leaf records stopped at their end (none at
// all for an empty tree), not at a node it could not read.
bool walkedToTheEnd(const bt_iterator *it) {
    return bti_error(it) == BTI_ERR_END || bti_error(it) == BTI_ERR_EMPTY;
}

// A file's two forks as the library gives them (its open file, so what the
// moves have changed so far); false when they cannot be read.
bool readFileForks(HFSFile *file, uint32_t cnid, std::map<ForkKey, VolumeFork> *forks) {
    for (int fork = 0; fork < 2; fork++) {
        const HFSPlusForkData *data = hfs_file_fork(file, fork);
        if (!data || data->totalBlocks == 0) continue;
        std::vector<HFSPlusExtentDescriptor> list(64);
        uint32_t count = uint32_t(list.size());
        if (hfs_extents(file, fork, list.data(), &count) != 0) return false;
        if (count > list.size()) {
            list.resize(count);
            if (hfs_extents(file, fork, list.data(), &count) != 0 || count > list.size())
                return false;
        }
        VolumeFork &f = (*forks)[{cnid, fork, std::string()}];
        f.blocks = data->totalBlocks;
        uint32_t fileBlock = 0;
        for (uint32_t i = 0; i < count; i++) {
            f.extents.push_back({fileBlock, list[i].startBlock, list[i].blockCount});
            fileBlock += list[i].blockCount;
        }
    }
    return true;
}

// Every fork of the volume that owns blocks, read without the map: the
// system files, the files of the catalog and the attribute forks of the
// attributes tree (when it is open, as the build reads it). Empty when all
// was read, else what could not be. HFS+ only; called with the volume lock
// held.
QString readVolumeForks(HFSVolume *volume, std::map<ForkKey, VolumeFork> *forks) {
    for (unsigned index : {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES,
                           HFS_SYS_STARTUP, HFS_SYS_BAD_BLOCKS}) {
        HFSFile *file = hfs_system_file(volume, index);
        if (file && !readFileForks(file, hfs_file_cnid(file), forks))
            return QStringLiteral("cannot read the extents of system file %1")
                .arg(hfs_file_cnid(file));
    }

    // The catalog's files first, then each opened: opening looks the
    // catalog up, which the walk's iterator must not stand in the way of.
    std::vector<uint32_t> files;
    bt_tree *catalog = hfs_volume_btree(volume, HFS_BTREE_CATALOG);
    if (!catalog) return QStringLiteral("the volume has no catalog");
    bt_iterator *it = bti_create(catalog);
    if (!it) return QStringLiteral("cannot walk the catalog");
    for (int rc = bti_goto_first_record_unsafe(it); rc == 0; rc = bti_next_unsafe(it)) {
        uint32_t length = 0;
        const auto *data = static_cast<const uint8_t *>(bti_data(it, &length));
        const int16_t type = data && length >= 2 ? int16_t(be16(data)) : 0;
        hfs_catalog_record host;
        if (type == kHFSPlusFileRecord && hfs_catalog_record_to_host(data, length, &host))
            files.push_back(hfs_catalog_record_cnid(&host));
    }
    const bool walked = walkedToTheEnd(it);
    bti_release(it);
    if (!walked) return QStringLiteral("cannot walk the catalog");
    for (uint32_t cnid : files) {
        HFSFile *file = hfs_open_with_cnid(volume, cnid, "r");
        if (!file) return QStringLiteral("cannot open file %1").arg(cnid);
        const bool read = readFileForks(file, cnid, forks);
        hfs_close(file);
        if (!read) return QStringLiteral("cannot read the extents of file %1").arg(cnid);
    }

    // An attribute fork: its fork record (file block 0) then its extension
    // records, each keyed by the file block it starts at.
    bt_tree *attributes = hfs_volume_btree(volume, HFS_BTREE_ATTRIBUTES);
    if (!attributes) return QString();
    it = bti_create(attributes);
    if (!it) return QStringLiteral("cannot walk the attributes tree");
    QString problem;
    for (int rc = bti_goto_first_record_unsafe(it); rc == 0 && problem.isEmpty();
         rc = bti_next_unsafe(it)) {
        uint32_t keyLength = 0, length = 0;
        const auto *key = static_cast<const uint8_t *>(bti_key(it, &keyLength));
        const auto *data = static_cast<const uint8_t *>(bti_data(it, &length));
        if (!key || keyLength < 10 || !data || length < 4) continue;
        const uint32_t type = be32(data);
        const uint8_t *extents = type == kHFSPlusAttrForkData && length >= 88  ? data + 24
                                 : type == kHFSPlusAttrExtents && length >= 72 ? data + 8
                                                                               : nullptr;
        if (!extents) continue;
        char name[1024];
        if (hfs_attr_key_name(key, keyLength, name, sizeof name) < 0) {
            problem = QStringLiteral("cannot read an attribute's name");
            break;
        }
        VolumeFork &f = (*forks)[{be32(key + 2), 2, std::string(name)}];
        if (type == kHFSPlusAttrForkData) f.blocks = be32(data + 20);
        uint32_t fileBlock = type == kHFSPlusAttrForkData ? 0 : be32(key + 6);
        for (int i = 0; i < 8; i++) {
            const uint32_t start = be32(extents + 8 * i), count = be32(extents + 8 * i + 4);
            if (count == 0) break;
            f.extents.push_back({fileBlock, start, count});
            fileBlock += count;
        }
    }
    if (problem.isEmpty() && !walkedToTheEnd(it))
        problem = QStringLiteral("cannot walk the attributes tree");
    bti_release(it);
    // Attributes that own no blocks are no forks of the map.
    for (auto f = forks->begin(); f != forks->end();)
        f = std::get<1>(f->first) == 2 && f->second.extents.empty() ? forks->erase(f)
                                                                    : std::next(f);
    return problem;
}

// The map's forks against the volume's: the same forks, each with the same
// extents at the same file blocks, adding up to the fork's blocks.
QString compareForks(const std::map<ForkKey, std::vector<ForkExtent>> &mapped,
                     const std::map<ForkKey, VolumeFork> &recorded) {
    for (const auto &[key, fork] : recorded) {
        const auto found = mapped.find(key);
        if (found == mapped.end())
            return QStringLiteral("%1: the volume gives it %2 blocks, the map none")
                .arg(forkText(key))
                .arg(fork.blocks);
        const std::vector<ForkExtent> &ours = found->second;
        uint64_t sum = 0;
        for (const ForkExtent &e : ours) sum += e.blockCount;
        if (sum != fork.blocks)
            return QStringLiteral("%1: its entries add up to %2 blocks, the fork has %3")
                .arg(forkText(key))
                .arg(sum)
                .arg(fork.blocks);
        if (ours.size() != fork.extents.size())
            return QStringLiteral("%1: the map holds %2 extents, the volume %3")
                .arg(forkText(key))
                .arg(ours.size())
                .arg(fork.extents.size());
        for (size_t i = 0; i < ours.size(); i++)
            if (!(ours[i] == fork.extents[i]))
                return QStringLiteral("%1: extent %2 is %3 in the map, %4 on the volume")
                    .arg(forkText(key))
                    .arg(i)
                    .arg(extentText(ours[i]), extentText(fork.extents[i]));
    }
    for (const auto &[key, extents] : mapped)
        if (!recorded.count(key))
            return QStringLiteral("%1: the map holds %2 extents of it, the volume none")
                .arg(forkText(key))
                .arg(extents.size());
    return QString();
}

} // namespace

QString QVHFSExtentMap::checkMap() const {
    // With a volume, its forks are read under the volume lock and the map
    // is walked before that lock goes: a move changes the map while it
    // holds the volume lock, so neither can change between the two, and
    // the order of the locks is a move's own. The library opens no legacy
    // HFS file by CNID: such a map is checked within itself only.
    QVHFSVolumeBorrow borrow(volumeHolder().get());
    HFSVolume *volume = borrow && hfs_is_hfs_plus(borrow.get()) ? borrow.get() : nullptr;
    std::map<ForkKey, VolumeFork> recorded;
    QString problem;
    if (volume) {
        hfs_fs_lock(volume);
        problem = readVolumeForks(volume, &recorded);
        if (!problem.isEmpty()) {
            hfs_fs_unlock(volume);
            return QStringLiteral("the volume: ") + problem;
        }
    }
    // Exclusive: in-order iterators write the parity bit under the read lock.
    writeLock();
    const bool hasTree = tree_ != nullptr;
    uint32_t walked = 0;
    const extentMapEntry *previous = nullptr;
    std::map<ForkKey, std::vector<ForkExtent>> forks;
    for (void *p = tree_ ? rbtree_first(tree_) : nullptr; p && problem.isEmpty();
         p = rbtree_next(tree_, p)) {
        const auto &e = *static_cast<const extentMapEntry *>(p);
        ++walked;
        if (e.isBlank() || e.blockCount == 0)
            problem = QStringLiteral("empty or released entry %1 in the map").arg(entryText(e));
        else if (uint64_t(e.startBlock) + e.blockCount > 0xFFFFFFFFull)
            problem = QStringLiteral("entry %1 runs past the last block").arg(entryText(e));
        else if (e.fork() > 2)
            problem = QStringLiteral("entry %1 has no fork").arg(entryText(e));
        else if (previous && uint64_t(previous->startBlock) + previous->blockCount > e.startBlock)
            problem = QStringLiteral("entries %1 and %2 overlap or are out of order")
                          .arg(entryText(*previous), entryText(e));
        // File 0 holds the two volume headers, each an extent of its own.
        if (problem.isEmpty() && e.fileID != 0) {
            const std::string name = e.fork() == 2 && e.attributeName ? e.attributeName : "";
            forks[{e.fileID, e.fork(), name}].push_back({e.fileBlock, e.startBlock, e.blockCount});
        }
        previous = &e;
    }
    if (problem.isEmpty() && tree_ && walked != rbtree_count(tree_))
        problem = QStringLiteral("the tree counts %1 entries, the walk met %2")
                      .arg(rbtree_count(tree_))
                      .arg(walked);
    unlock();
    if (volume) hfs_fs_unlock(volume);
    if (!problem.isEmpty()) return problem;

    // A fork's entries cover its blocks from the first on, each once.
    for (auto &[key, extents] : forks) {
        std::sort(extents.begin(), extents.end());
        uint64_t next = 0;
        for (const ForkExtent &e : extents) {
            if (e.fileBlock != next)
                return QStringLiteral("%1: block %2 follows %3 blocks")
                    .arg(forkText(key))
                    .arg(e.fileBlock)
                    .arg(next);
            next += e.blockCount;
        }
    }
    // A map not built yet holds nothing to compare.
    return volume && hasTree ? compareForks(forks, recorded) : QString();
}
