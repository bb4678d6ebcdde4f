// Node allocation through the map records (header record 2, then each map
// node along the header's fLink chain), and growth of the tree through the
// host, adding map nodes when the existing records cannot describe it.
#include "btree/btree_internal.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

uint64_t header_map_bits(uint32_t nodeSize) {
    return uint64_t(nodeSize) * 8 - 2048;
}
uint64_t map_node_bits(uint32_t nodeSize) {
    return uint64_t(nodeSize) * 8 - 160;
}

// A walk over the map records with a stack iterator. Only map nodes count
// as part of the chain, and the chain cannot be longer than the tree.
struct MapWalk {
    bt_iterator it;
    uint8_t *record = nullptr;
    uint32_t length = 0;
    uint64_t base = 0; // node number of the record's first bit
    bt_cycle_guard guard{0};

    explicit MapWalk(bt_tree *tree) { bti_stack_init(&it, tree); }
    ~MapWalk() { bti_stack_cleanup_abc(&it); }

    bool load() {
        uint32_t n;
        record = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_record(&it, &n)));
        length = n;
        return record != nullptr;
    }
    // First map record; false when it cannot be had.
    bool first() { return bti_goto_map_record(&it) == 0 && load(); }
    // Next map record; false at the end of the chain (it.error 6) or on a
    // failure (it.error 1).
    bool next() {
        uint64_t nextBase = base + uint64_t(length) * 8;
        uint32_t flink = bt_node_flink(it.buffer);
        if (it.record + 1 < bt_node_nrecs(it.buffer) && it.node != 0) {
            it.record++;
        } else {
            if (flink == 0 || guard.repeats(flink)) {
                it.error = BTI_ERR_END;
                return false;
            }
            if (bti_goto_record(&it, flink, 0) < 0) return false;
            if (bt_node_kind(it.buffer) != kBTMapNode) {
                it.error = BTI_ERR_END;
                return false;
            }
        }
        base = nextBase;
        return load();
    }
    // Moves to the record holding node's bit; false when none does.
    bool seek(uint32_t node) {
        if (!first()) return false;
        while (uint64_t(node) >= base + uint64_t(length) * 8)
            if (!next()) return false;
        return true;
    }
    uint8_t &byte_of(uint32_t node) { return record[(node - base) / 8]; }
    uint8_t mask_of(uint32_t node) { return uint8_t(0x80 >> ((node - base) % 8)); }
};

// A host that keeps dirty nodes writes them at its next flush.
int write_now(bt_tree *tree, uint8_t *node) {
    if (bt_keeps_dirty(tree)) return 0;
    bt_host_lock(tree);
    pthread_mutex_lock(&tree->bufferMutex);
    int result = bt_flush_elt(tree, bt_buffer_of(node));
    pthread_mutex_unlock(&tree->bufferMutex);
    bt_host_unlock(tree);
    return result;
}

} // namespace

uint64_t bt_map_coverage(uint32_t nodeSize, uint32_t totalNodes) {
    uint64_t covered = header_map_bits(nodeSize);
    const uint64_t per = map_node_bits(nodeSize);
    if (totalNodes > covered) covered += (totalNodes - covered + per - 1) / per * per;
    return covered;
}

uint32_t bt_alloc_node(bt_tree *tree) {
    BTHeaderRec *h = bt_header(tree);
    // The host is asked only when no node is free: a host that rounds its
    // growth up would otherwise lengthen the file while a node is left.
    if (!h || (h->freeNodes == 0 && bt_reserve_free_nodes(tree, 1) < 0)) return 0;
    // For a host that writes its nodes in order (one that keeps them until
    // its flush), nodes freed since their last write are passed over; when
    // only such nodes are free, the tree grows by one and the walk is made
    // again.
    const bool ordered = bt_keeps_dirty(tree);
    for (int attempt = 0; attempt < 2; attempt++) {
        bool passed_over = false;
        MapWalk walk(tree);
        if (!walk.first()) return 0;
        for (;;) {
            for (uint32_t i = 0; i < walk.length; i++) {
                const uint8_t byte = walk.record[i];
                if (byte == 0xff) continue;
                for (uint32_t bit = 0; bit < 8; bit++) {
                    if (byte & (0x80 >> bit)) continue;
                    const uint64_t node = walk.base + uint64_t(i) * 8 + bit;
                    if (node == 0 || node >= h->totalNodes) {
                        if (passed_over) break; // the free ones were all passed over
                        // The map and freeNodes disagree: a damaged tree.
                        // Fail without touching the map.
                        bt_print_node(&walk.it);
                        tree->error = BT_ERR_GROW;
                        return 0;
                    }
                    if (ordered && bt_node_erase_pending(tree, uint32_t(node))) {
                        passed_over = true;
                        continue;
                    }
                    walk.record[i] |= uint8_t(0x80 >> bit);
                    bti_mark_dirty(&walk.it);
                    h->freeNodes--;
                    bt_store_header(tree);
                    // A header that did not reach the disk fails the
                    // allocation (tree->error says so); the node stays
                    // marked, a leak the check repairs, never a node used
                    // twice.
                    if (bt_flush_header(tree) < 0) return 0;
                    return uint32_t(node);
                }
            }
            if (!walk.next()) {
                if (walk.it.error != BTI_ERR_END) return 0;
                break;
            }
        }
        if (!passed_over || bt_reserve_free_nodes(tree, h->freeNodes + 1) < 0) break;
    }
    tree->error = BT_ERR_GROW;
    return 0;
}

int bt_free_node(bt_tree *tree, uint32_t node) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    if (node == 0) return 0;
    if (node >= h->totalNodes) {
        tree->error = BT_ERR_BAD_NODE_NUMBER;
        return -1;
    }
    MapWalk walk(tree);
    // A bit that cannot be reached stays set, and freeNodes does not count it.
    if (!walk.seek(node)) return -1;
    uint8_t &byte = walk.byte_of(node);
    if (!(byte & walk.mask_of(node))) return 0; // already free
    byte &= uint8_t(~walk.mask_of(node));
    h->freeNodes++;
    bt_store_header(tree);
    bti_mark_dirty(&walk.it);
    // A freed node is written as zeros, after whatever stops naming it.
    if (uint8_t *bytes = bt_new_buffer(tree, node)) {
        std::memset(bytes, 0, h->nodeSize);
        bt_buffer *b = bt_buffer_of(bytes);
        pthread_mutex_lock(&tree->bufferMutex);
        b->flags = uint8_t((b->flags & ~BT_BUF_FRESH) | BT_BUF_ERASED);
        pthread_mutex_unlock(&tree->bufferMutex);
        bt_mark_buffer_dirty(tree, bytes);
        bt_release_buffer(tree, bytes);
    }
    return 0;
}

int bt_mark_node_allocated(bt_tree *tree, uint32_t node) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    MapWalk walk(tree);
    if (!walk.seek(node)) return -1;
    uint8_t &byte = walk.byte_of(node);
    if (byte & walk.mask_of(node)) return -1;
    byte |= walk.mask_of(node);
    h->freeNodes--;
    bt_store_header(tree);
    bti_mark_dirty(&walk.it);
    return 0;
}

int bt_node_is_allocated(bt_tree *tree, uint32_t node) {
    if (!bt_header(tree)) return -1;
    MapWalk walk(tree);
    if (!walk.seek(node)) return -1;
    return (walk.byte_of(node) & walk.mask_of(node)) ? 1 : 0;
}

int bt_reserve_free_nodes(bt_tree *tree, uint32_t wanted) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    if (h->freeNodes >= wanted) return 0;
    uint64_t target = uint64_t(h->totalNodes) + (wanted - h->freeNodes);
    if (target > bt_map_coverage(h->nodeSize, h->totalNodes)) target++;
    if (target > 0xffffffffu) {
        tree->error = BT_ERR_GROW;
        return -1;
    }
    return bt_extend_tree(tree, uint32_t(target));
}

int bt_extend_tree(bt_tree *tree, uint32_t nodes) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    const uint32_t nodeSize = h->nodeSize;
    const uint64_t covered = bt_map_coverage(nodeSize, h->totalNodes);
    BT_ASSERT(nodes >= h->totalNodes);
    // A host that grants less than asked would shrink the tree under its
    // used nodes and wrap freeNodes: count it as a failed growth.
    const uint32_t wanted = nodes;
    if (tree->callbacks->grow(&nodes, nodeSize, tree->context) < 0 || nodes < wanted) {
        tree->error = BT_ERR_GROW;
        return -1;
    }
    const uint32_t old = h->totalNodes;
    if (nodes <= covered) {
        h->totalNodes = nodes;
        h->freeNodes += nodes - old;
        bt_store_header(tree);
        return bt_flush_header(tree);
    }
    // The last map record of the existing chain, found before anything
    // changes so that a failure leaves the header as it was.
    MapWalk walk(tree);
    if (!walk.first()) return -1;
    while (walk.next()) {
    }
    if (walk.it.error != BTI_ERR_END) return -1;

    const uint64_t per = map_node_bits(nodeSize);
    std::vector<uint8_t *> added;
    for (uint64_t m = covered; m < nodes; m += per) {
        uint8_t *bytes = bt_new_buffer(tree, uint32_t(m));
        if (!bytes) {
            for (uint8_t *b : added) bt_release_buffer(tree, b);
            return -1;
        }
        std::memset(bytes, 0, nodeSize);
        uint32_t next = m + per < nodes ? uint32_t(m + per) : 0;
        bt_write_descriptor(bytes, {next, 0, kBTMapNode, 0, 1, 0});
        bytes[BT_NODE_DESCRIPTOR_SIZE] = 0x80;
        bt_put16(bt_offset_slot(bytes, nodeSize, 0), BT_NODE_DESCRIPTOR_SIZE);
        bt_put16(bt_offset_slot(bytes, nodeSize, 1), nodeSize - 6);
        added.push_back(bytes);
    }
    h->totalNodes = nodes;
    h->freeNodes += nodes - old - uint32_t(added.size());
    for (uint8_t *b : added) {
        bt_mark_buffer_dirty(tree, b);
        bt_release_buffer(tree, b);
    }
    bt_store_header(tree);
    if (bt_flush_header(tree) < 0) return -1;
    bt_set_flink(walk.it.buffer, uint32_t(covered));
    bti_mark_dirty(&walk.it);
    return write_now(tree, walk.it.buffer);
}
