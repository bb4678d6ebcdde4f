// The repair of a torn system B-tree: a new tree is built in memory from the
// records of the old tree's leaf nodes (bt_rebuild_from_leaves), written
// into free blocks, and made the system file's tree by the volume header,
// which names a system file's extents itself. The order keeps every state
// a cut can leave readable:
//  1. the new tree's blocks are marked in use and its nodes written, then a
//     barrier: the header still names the old tree, the new blocks are a
//     leak;
//  2. the volume header names the new tree, then a barrier; the old tree's
//     blocks are freed by the check that follows, whose bitmap write comes
//     after this barrier.
// Nothing is written until the new tree is whole in memory and its blocks
// are found, so a rebuild that fails leaves the volume as it was.
#include "libhfs/hfs_rebuild.h"

#include "hfs_file_internal.h"
#include "hfs_holders.h"
#include "hfs_volume_internal.h"
#include "libfsutils/btree/bt_leaf_rebuild.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_rebuild_leaves";

namespace {

// Trees larger than this are not rebuilt in memory.
constexpr uint64_t kMaxTreeBytes = uint64_t(1) << 30;

// The new tree's storage while it is built: a byte vector.
struct MemoryTree {
    std::vector<uint8_t> bytes;
};

MemoryTree *memory_of(void *context) {
    return static_cast<MemoryTree *>(context);
}

int64_t memory_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    const std::vector<uint8_t> &b = memory_of(context)->bytes;
    if (offset > b.size() || length > b.size() - offset) return -1;
    std::memcpy(buffer, b.data() + offset, length);
    return int64_t(length);
}

int64_t memory_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    std::vector<uint8_t> &b = memory_of(context)->bytes;
    if (offset > b.size() || length > b.size() - offset) return -1;
    std::memcpy(b.data() + offset, buffer, length);
    return int64_t(length);
}

// Grows to exactly what the engine asks: the file's size is worked out
// from the node count afterwards. The tree starts as large as the old one,
// so it seldom grows at all.
int memory_grow(uint32_t *nodes, uint32_t node_size, void *context) {
    std::vector<uint8_t> &b = memory_of(context)->bytes;
    if (uint64_t(*nodes) * node_size > kMaxTreeBytes) return -1;
    try {
        b.resize(size_t(*nodes) * node_size, 0);
    } catch (...) {
        return -1;
    }
    return 0;
}

void *memory_alloc(uint64_t size) {
    return std::malloc(size);
}
void memory_free(void *pointer, uint64_t) {
    std::free(pointer);
}
uint64_t memory_last_error(void *) {
    return 0;
}

void memory_log(void *, const char *format, const char *, uint32_t, void *, ...)
    __attribute__((format(printf, 2, 6)));
void memory_log(void *, const char *format, const char *, uint32_t, void *caller, ...) {
    char text[1024];
    va_list args;
    va_start(args, caller);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hfs_log("(new tree) %s", text);
}

const bt_callbacks kMemoryCallbacks = {
    .read = memory_read,
    .write = memory_write,
    .grow = memory_grow,
    .lock = nullptr,
    .trylock = nullptr,
    .unlock = nullptr,
    .last_error = memory_last_error,
    .alloc = memory_alloc,
    .free = memory_free,
    .close = nullptr,
    .log = memory_log,
    .keep_dirty = nullptr,
};

const char *tree_name(unsigned index) {
    return index == HFS_BTREE_CATALOG   ? "catalog"
           : index == HFS_BTREE_EXTENTS ? "extents overflow"
                                        : "attributes";
}

unsigned file_of(unsigned index) {
    return index == HFS_BTREE_CATALOG   ? HFS_SYS_CATALOG
           : index == HFS_BTREE_EXTENTS ? HFS_SYS_EXTENTS
                                        : HFS_SYS_ATTRIBUTES;
}

// Nodes the tree's file holds.
uint32_t file_nodes(const HFSVolume *v, const HFSFile *f, uint32_t node_size) {
    const uint64_t bytes = std::min<uint64_t>(
        f->data_fork.logicalSize, uint64_t(f->data_fork.totalBlocks) * v->info.blk_size);
    return uint32_t(std::min<uint64_t>(bytes / node_size, UINT32_MAX));
}

// Blocks nobody may be given: those the allocation file marks, the
// headers, every system file's extents, runs released or pending, and every
// extent any leaf node of the three trees names (free and stale nodes
// included: a torn tree's blocks and files are not known better than that).
// Runs are gathered first and set once merged: a damaged tree may hold many
// records each naming most of the volume, and setting their bits one record
// at a time would take records times blocks.
struct Claimed {
    HFSVolume *v;
    std::vector<uint8_t> bits;
    std::vector<std::pair<uint32_t, uint32_t>> runs; // [start, end)
    void mark(uint32_t start, uint32_t count) {
        const uint32_t blocks = v->info.num_blks;
        if (start >= blocks || count == 0) return;
        runs.push_back({start, start + std::min(count, blocks - start)});
    }
    void settle() {
        std::sort(runs.begin(), runs.end());
        uint32_t done = 0; // blocks below this are set already
        for (const auto &[start, end] : runs) {
            for (uint32_t b = std::max(start, done); b < end; b++)
                bits[b / 8] |= uint8_t(0x80u >> (b % 8));
            done = std::max(done, end);
        }
        runs.clear();
    }
    void mark_record(const uint8_t *extents, uint32_t bytes) {
        for (uint32_t i = 0; i < kHFSPlusExtentDensity && (i + 1) * 8 <= bytes; i++)
            mark(hfs_get_be32(extents + i * 8), hfs_get_be32(extents + i * 8 + 4));
    }
    bool free(uint32_t b) const { return !(bits[b / 8] & (0x80u >> (b % 8))); }
};

int claim_leaf_record(void *context, uint32_t, const void *, uint32_t, const void *data,
                      uint32_t length, unsigned index) {
    Claimed *c = static_cast<Claimed *>(context);
    const auto *d = static_cast<const uint8_t *>(data);
    if (index == HFS_BTREE_EXTENTS) {
        c->mark_record(d, length);
    } else if (index == HFS_BTREE_CATALOG) {
        if (length >= kHFSPlusFileRecordSize && hfs_get_be16(d) == kHFSPlusFileRecord) {
            c->mark_record(d + 88 + 16, 64);  // the data fork's extents
            c->mark_record(d + 168 + 16, 64); // the resource fork's
        }
    } else if (length >= 8) {
        const uint32_t type = hfs_get_be32(d);
        if (type == kHFSPlusAttrForkData && length >= 8 + 80) c->mark_record(d + 8 + 16, 64);
        if (type == kHFSPlusAttrExtents && length >= 8 + 64) c->mark_record(d + 8, 64);
    }
    return 0;
}

template <unsigned Index>
int claim_in(void *context, uint32_t node, const void *key, uint32_t kl, const void *data,
             uint32_t dl) {
    return claim_leaf_record(context, node, key, kl, data, dl, Index);
}

int claimed_blocks(HFSVolume *v, Claimed *c) {
    const uint32_t blocks = v->info.num_blks;
    const uint64_t bytes = (uint64_t(blocks) + 7) / 8;
    try {
        c->bits.assign(bytes, 0);
    } catch (...) {
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    HFSFile *alloc = v->system_files[HFS_SYS_ALLOCATION];
    if (hfs_read(alloc, HFSDataFork, 0, c->bits.data(), bytes) != int64_t(bytes)) return -1;
    try {
        const uint32_t bs = v->info.blk_size, ss = v->sector_size;
        const uint32_t head = (bs + 3 * ss - 1) / bs, tail = (bs + 2 * ss - 1) / bs;
        c->mark(0, head);
        if (tail <= blocks) c->mark(blocks - tail, tail);
        for (HFSFile *f : v->system_files)
            if (f)
                for (const HFSPlusExtentDescriptor &e : f->data_fork.extents)
                    c->mark(e.startBlock, e.blockCount);
        for (const auto &[start, count] : v->busy_runs) c->mark(start, count);
        for (const auto &[start, count] : v->pending_runs) c->mark(start, count);
        const bt_leaf_visit visits[] = {claim_in<HFS_BTREE_EXTENTS>, claim_in<HFS_BTREE_CATALOG>,
                                        claim_in<HFS_BTREE_ATTRIBUTES>};
        for (unsigned index : {HFS_BTREE_EXTENTS, HFS_BTREE_CATALOG, HFS_BTREE_ATTRIBUTES}) {
            bt_tree *tree = v->btrees[index];
            const BTHeaderRec *h = tree ? bt_header(tree) : nullptr;
            if (!h) continue;
            HFSFile *f = v->system_files[file_of(index)];
            // A leaf that cannot be read may name blocks in use that the
            // allocation file lost: none are given out then.
            if (bt_scan_leaf_nodes(tree, file_nodes(v, f, h->nodeSize), visits[index], c) < 0)
                return HFS_ERROR(HFS_ERR_READ_DATA, 0,
                                 "The %s btree's nodes could not all be read: the blocks in use "
                                 "are not known",
                                 tree_name(index));
        }
        c->settle();
    } catch (...) {
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    return 0;
}

// Up to a record's worth of free runs holding `wanted` blocks: the first
// run long enough, else the longest runs.
bool find_runs(const Claimed &c, uint32_t wanted, HFSPlusExtentRecord &out) {
    std::memset(out, 0, sizeof(HFSPlusExtentRecord));
    const uint32_t blocks = c.v->info.num_blks;
    std::vector<HFSPlusExtentDescriptor> runs;
    for (uint32_t b = 0; b < blocks;) {
        if (!c.free(b)) {
            b++;
            continue;
        }
        uint32_t end = b;
        while (end < blocks && c.free(end)) end++;
        if (end - b >= wanted) {
            out[0] = {b, wanted};
            return true;
        }
        runs.push_back({b, end - b});
        b = end;
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const HFSPlusExtentDescriptor &a, const HFSPlusExtentDescriptor &b) {
                         return a.blockCount > b.blockCount;
                     });
    uint32_t got = 0;
    for (uint32_t i = 0; i < kHFSPlusExtentDensity && i < runs.size() && got < wanted; i++) {
        out[i] = {runs[i].startBlock, std::min(runs[i].blockCount, wanted - got)};
        got += out[i].blockCount;
    }
    return got == wanted;
}

// What a salvaged record of each tree must be to be kept: a key of the
// tree's shape and a record type with its size. A node whose records are
// not all such is no leaf the repair can read.
bool catalog_record_valid(const void *key, uint32_t kl, const void *data, uint32_t dl) {
    const auto *k = static_cast<const uint8_t *>(key);
    if (kl < 6 || 6 + 2 * uint32_t(hfs_get_be16(k + 4)) != kl || dl < 2) return false;
    const auto *d = static_cast<const uint8_t *>(data);
    switch (hfs_get_be16(d)) {
    case kHFSPlusFolderRecord:
        return dl >= kHFSPlusFolderRecordSize;
    case kHFSPlusFileRecord:
        return dl >= kHFSPlusFileRecordSize;
    case kHFSPlusFolderThreadRecord:
    case kHFSPlusFileThreadRecord:
        return dl >= 10 && 10 + 2 * uint32_t(hfs_get_be16(d + 8)) <= dl;
    default:
        return false;
    }
}

bool extents_record_valid(const void *, uint32_t kl, const void *, uint32_t dl) {
    return kl == kHFSPlusExtentKeyLength && dl >= sizeof(HFSPlusExtentRecord);
}

bool attributes_record_valid(const void *, uint32_t kl, const void *data, uint32_t dl) {
    if (kl < 12 || dl < 8) return false;
    const uint32_t type = hfs_get_be32(static_cast<const uint8_t *>(data));
    return type == kHFSPlusAttrInlineData || (type == kHFSPlusAttrForkData && dl >= 8 + 80) ||
           (type == kHFSPlusAttrExtents && dl >= 8 + 64);
}

bt_record_check record_check_of(unsigned index) {
    return index == HFS_BTREE_CATALOG   ? catalog_record_valid
           : index == HFS_BTREE_EXTENTS ? extents_record_valid
                                        : attributes_record_valid;
}

} // namespace

namespace {

// A rebuild made ready: the new tree whole in memory and the free runs that
// will hold it. Nothing is written to make it.
struct Plan {
    MemoryTree memory;
    BTHeaderRec header{};
    uint32_t blocks = 0, total_nodes = 0;
    HFSPlusExtentRecord runs{};
    bt_leaf_rebuild_stats stats{};
};

int refuse(unsigned index, const char *why) {
    const uint32_t code =
        index == HFS_BTREE_EXTENTS ? HFS_ERR_EXTENTS_INCONSISTENT : HFS_ERR_CATALOG_INCONSISTENT;
    return HFS_ERROR(code, 0, "The %s btree could not be rebuilt from its leaf records: %s",
                     tree_name(index), why);
}

int plan_rebuild(HFSVolume *v, unsigned index, Plan *plan) {
    if (!v || !hfs_is_hfs_plus(v) || index > HFS_BTREE_ATTRIBUTES)
        return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    bt_tree *old = v->btrees[index];
    HFSFile *file = v->system_files[file_of(index)];
    const BTHeaderRec *oh = old ? bt_header(old) : nullptr;
    if (!oh || !file) return refuse(index, "its header node is unreadable");
    const BTHeaderRec header = *oh;
    plan->header = header;
    if (bt_has_dirty(old)) return refuse(index, "it has changes not yet written");
    const uint32_t nodes = file_nodes(v, file, header.nodeSize);
    if (uint64_t(nodes) * header.nodeSize > kMaxTreeBytes) return refuse(index, "it is too large");

    // The new tree, whole in memory.
    bt_tree *fresh =
        bt_create(&kMemoryCallbacks, &plan->memory, bt_get_compare(old), header.nodeSize,
                  header.maxKeyLength, header.attributes, std::max<uint32_t>(nodes, 2));
    if (!fresh) return refuse(index, "no new tree could be made");
    BTHeaderRec *nh = bt_header(fresh);
    nh->keyCompareType = header.keyCompareType;
    nh->btreeType = header.btreeType;
    nh->clumpSize = header.clumpSize;
    bt_store_header(fresh);
    const uint32_t bs = v->info.blk_size;
    int rc = bt_rebuild_from_leaves(old, fresh, nodes, &plan->stats, record_check_of(index));
    if (rc == 0) {
        // The file in whole blocks, every node of them part of the tree.
        const uint64_t tree_bytes = uint64_t(bt_header(fresh)->totalNodes) * header.nodeSize;
        plan->blocks = uint32_t((tree_bytes + bs - 1) / bs);
        const uint64_t fill = uint64_t(plan->blocks) * bs / header.nodeSize;
        if (fill > bt_header(fresh)->totalNodes && bt_extend_tree(fresh, uint32_t(fill)) < 0)
            rc = -1;
    }
    plan->total_nodes = bt_header(fresh)->totalNodes;
    if (bt_close(fresh) < 0) rc = -1;
    if (rc < 0) return refuse(index, "its records could not be copied into a new tree");

    Claimed claimed{v, {}, {}};
    if (claimed_blocks(v, &claimed) < 0) return -1;
    if (!find_runs(claimed, plan->blocks, plan->runs))
        return refuse(index, "not enough free space");
    return 0;
}

} // namespace

int hfs_tree_rebuild_possible(HFSVolume *v, unsigned index) {
    if (!v) return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    hfs_lock_guard lock(v);
    Plan plan;
    return plan_rebuild(v, index, &plan);
}

int hfs_rebuild_tree_from_leaves(HFSVolume *v, unsigned index) {
    if (!v || !v->writable || hfs_in_transaction(v))
        return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    hfs_lock_guard lock(v);
    // Its nodes carry the records of moved copies that wait for a sync.
    if (hfs_sync_waiting_copies(v) < 0) return -1;
    Plan plan;
    if (plan_rebuild(v, index, &plan) < 0) return -1;
    const char *name = tree_name(index);
    const uint32_t code =
        index == HFS_BTREE_EXTENTS ? HFS_ERR_EXTENTS_INCONSISTENT : HFS_ERR_CATALOG_INCONSISTENT;
    hfs_log("Rebuilding the %s b-tree from %u leaf nodes: %u records, %u duplicate copies left out",
            name, plan.stats.leaves, plan.stats.records, plan.stats.duplicates);
    bt_tree *old = v->btrees[index];
    HFSFile *file = v->system_files[file_of(index)];
    const BTHeaderRec &header = plan.header;
    const uint32_t bs = v->info.blk_size, blocks = plan.blocks, total_nodes = plan.total_nodes;
    const std::vector<uint8_t> &bytes = plan.memory.bytes;
    const HFSPlusExtentRecord &runs = plan.runs;

    // 1. The new blocks in use and the new tree in them, durable.
    for (const HFSPlusExtentDescriptor &e : runs)
        if (e.blockCount && hfs_mark_allocated(v, &e) < 0) return -1;
    uint64_t at = 0;
    for (const HFSPlusExtentDescriptor &e : runs) {
        const uint64_t length = std::min<uint64_t>(uint64_t(e.blockCount) * bs, bytes.size() - at);
        if (length && cache_write(v->cache, v->offset + uint64_t(e.startBlock) * bs,
                                  bytes.data() + at, length) < 0)
            return HFS_ERROR(HFS_ERR_FSYNC, 0, "Unable to write the rebuilt %s b-tree (errno %d)",
                             name, errno);
        at += length;
    }
    if (cache_flush(v->cache) < 0 || cache_sync(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);

    // 2. The header names it.
    const bt_print_fn key_printer = bt_key_printer(old), data_printer = bt_data_printer(old);
    const bt_key_compare compare = bt_get_compare(old);
    (void)bt_close(old); // read only since the open: nothing of it is written
    v->btrees[index] = nullptr;
    file->btree = nullptr;
    file->data_fork.logicalSize = uint64_t(total_nodes) * header.nodeSize;
    file->data_fork.totalBlocks = blocks;
    std::memcpy(file->data_fork.extents, runs, sizeof runs);
    if (index == HFS_BTREE_CATALOG) hfs_forget_catalog_hints(v);
    bt_tree *opened = hfs_btree_open(file, compare);
    if (!opened) return HFS_ERROR(code, 0, "Unable to open the rebuilt %s btree", name);
    bt_set_printers(opened, key_printer, data_printer);
    v->btrees[index] = opened;
    if (hfs_write_volume_header(v) < 0 || hfs_flush_with_headers(v) < 0) return -1;
    return 0;
}
