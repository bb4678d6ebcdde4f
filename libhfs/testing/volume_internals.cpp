/*
 * Reads and changes volume and file state directly, without the library's usual entry points, so
 * that tests can set up conditions or look at internals. Most functions touch one field through
 * the pointer they are given and take no lock themselves; the references and pointers they return
 * are views into the volume's own state. Two functions build their subject instead:
 * external_journal fills a temporary volume on the stack, and walk_guard_steps creates a small
 * tree whose callbacks keep its bytes in a MemoryTreeHost.
 */
#include "volume_internals.h"

#include "hfs_alloc_internal.h"
#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"
#include "hfs_walk_guard.h"

#include "libhfs/hfs_journal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hfs_testing {

hfs_volume_info &mutable_info(HFSVolume *volume) {
    return volume->info;
}

// A context left over without a callback is reported as null.
void *extent_update_context(const HFSVolume *volume) {
    return volume->extent_update_callback ? volume->extent_update_context : nullptr;
}

uint8_t *mutable_header(HFSVolume *volume) {
    return volume->header;
}

uint32_t *mutable_metadata_zone(HFSVolume *volume) {
    return volume->metadata_zone;
}

void set_writable(HFSVolume *volume, bool writable) {
    volume->writable = writable ? 1 : 0;
}

bool has_quotas(const HFSVolume *volume) {
    return volume->has_quotas;
}

// The count is tested first because the owner means nothing while nobody holds the lock.
bool holds_volume_lock(const HFSVolume *volume) {
    return volume->lockcount > 0 && pthread_equal(volume->owner, pthread_self());
}

void set_file_dirty(HFSFile *file, bool dirty) {
    if (dirty)
        file->flags |= HFSFF_DIRTY;
    else
        file->flags &= ~uint32_t(HFSFF_DIRTY);
}

void set_file_mode(HFSFile *file, uint16_t mode) {
    file->fileMode = mode;
    file->flags |= HFSFF_DIRTY | HFSFF_BSD_INFO;
}

void set_file_owner(HFSFile *file, uint32_t owner, uint32_t group) {
    file->ownerID = owner;
    file->groupID = group;
    file->flags |= HFSFF_DIRTY | HFSFF_BSD_INFO;
}

uint16_t file_mode(const HFSFile *file) {
    return file->fileMode;
}

hfs_journal_header journal_header_of(const HFSVolume *volume) {
    hfs_journal_header header{};
    (void)hfs_journal_get_header(volume, &header); // none: the zeroed header
    return header;
}

uint64_t journal_bytes_logged(const HFSVolume *volume) {
    return volume->journal_bytes_logged;
}

uint64_t journal_transactions(const HFSVolume *volume) {
    return volume->journal_transactions;
}

bool journal_failed(const HFSVolume *volume) {
    return volume->journal_failed;
}

bool alloc_map_built(const HFSVolume *volume) {
    return volume->alloc_state != nullptr;
}

// An unbuilt map and an index past 2 both give {0, 0}; alloc_map_built tells the first case apart.
scan_range alloc_scan_range(const HFSVolume *volume, unsigned index) {
    if (!volume->alloc_state || index >= 3) return {0, 0};
    const hfs_scan_range &r = volume->alloc_state->ranges[index];
    return {r.start, r.count};
}

tree_bitmap *alloc_free_blocks(const HFSVolume *volume) {
    return volume->alloc_state ? volume->alloc_state->free_blocks : nullptr;
}

const bt_callbacks &btree_callbacks() {
    return hfs_btree_callbacks;
}

// The hook stays set for later reads until this is called again, so a test should finish by
// passing null.
void set_tree_read_gap(void (*gap)(HFSFile *file)) {
    hfs_tree_read_gap = gap;
}

void note_extents_moved(HFSFile *file) {
    file->extent_moves++;
}

bool external_journal(const uint8_t header[512], const uint8_t info_block[180], std::string *uuid) {
    // This volume is never opened: whatever is not filled in below stays zero. The journaled bit
    // is set regardless of the attributes in the header bytes.
    HFSVolume probe{};
    std::memcpy(probe.header, header, sizeof probe.header);
    probe.info.signature = kHFSPlusSigWord;
    probe.info.attributes = kHFSVolumeJournaledMask;
    hfs_decode_journal_info_block(info_block, &probe.journal_info_block);
    // The name is copied into the caller's string before probe goes out of scope, and is set even
    // when the result is false.
    const char *name = hfs_external_journal_uuid(&probe);
    *uuid = name ? name : "";
    return hfs_journal_is_external(&probe);
}

// A tree kept in memory, for the walk guard.
struct MemoryTreeHost {
    std::vector<uint8_t> bytes;
    static int64_t read(uint64_t offset, void *buffer, uint64_t length, void *context) {
        auto &b = static_cast<MemoryTreeHost *>(context)->bytes;
        // Testing the offset first keeps the subtraction from wrapping. With 1024 bytes held, 100
        // bytes at 1000 fail because only 24 remain.
        if (offset > b.size() || length > b.size() - offset) return -1;
        std::memcpy(buffer, b.data() + offset, length);
        return int64_t(length);
    }
    static int64_t write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
        auto &b = static_cast<MemoryTreeHost *>(context)->bytes;
        // Writing past the end extends the vector, with zeros in any gap: 512 bytes written at
        // 1024 into a 512-byte vector make it 1536 long.
        if (offset + length > b.size()) b.resize(offset + length);
        std::memcpy(b.data() + offset, buffer, length);
        return int64_t(length);
    }
    // Nothing to reserve here, as write extends the vector itself.
    static int grow(uint32_t *, uint32_t, void *) { return 0; }
    static void *alloc(uint64_t size) { return std::calloc(1, size); }
    static void release(void *pointer, uint64_t) { std::free(pointer); }
    // The shorter key sorts first when it is a prefix of the other: "ab" against "abc" gives 2 - 3
    // = -1.
    static int compare(const void *a, uint32_t la, const void *b, uint32_t lb, void *) {
        int c = std::memcmp(a, b, std::min(la, lb));
        return c ? c : int(la) - int(lb);
    }
};

// Returns -2 when the tree cannot be created, apart from the guard's own results.
int walk_guard_steps(uint32_t total_nodes, const uint32_t *nodes, size_t count) {
    bt_callbacks callbacks{};
    callbacks.read = MemoryTreeHost::read;
    callbacks.write = MemoryTreeHost::write;
    callbacks.grow = MemoryTreeHost::grow;
    callbacks.alloc = MemoryTreeHost::alloc;
    callbacks.free = MemoryTreeHost::release;
    // Must outlive the tree, whose callbacks receive it as their context up to bt_close.
    MemoryTreeHost host;
    bt_tree *tree = bt_create(&callbacks, &host, MemoryTreeHost::compare, 512, 10, 0, total_nodes);
    if (!tree) return -2;
    bt_iterator it{};
    it.tree = tree;
    uint8_t node_bytes = 0; // only its presence is looked at
    it.buffer = &node_bytes;
    // One guard serves the whole walk, so what it has counted carries over from node to node.
    hfs_walk_guard guard;
    int allowed = 0;
    for (size_t i = 0; i < count; i++) {
        it.node = nodes[i];
        // For nodes {4, 7}, a refusal on first reaching 7 returns 1, while a refusal on its second
        // step returns -1 in place of the count.
        if (!guard.step(&it)) break;
        allowed++;
        // Many records of one node count as one node.
        if (!guard.step(&it)) {
            allowed = -1;
            break;
        }
    }
    (void)bt_close(tree); // a memory host: its writes do not fail
    return allowed;
}

} // namespace hfs_testing
