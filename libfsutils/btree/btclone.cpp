// Whole-tree operations: compaction in place (nodes moved below the used
// count, the file cut to it) and the clone of every leaf record into a fresh
// tree.
#include "btree/btree_internal.h"
#include "libfsutils/btree/bt_leaf_rebuild.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

uint32_t header_map_bits(uint32_t nodeSize) {
    return nodeSize * 8 - 2048;
}
uint32_t map_node_bits(uint32_t nodeSize) {
    return nodeSize * 8 - 160;
}

struct Compaction {
    bt_tree *tree;
    void *context;
    bt_progress_fn progress;
    uint32_t used;
    uint32_t visited = 0;
    uint32_t limit; // visits a sound tree cannot exceed
};

enum { MOVE_FAILED = -1, MOVE_DONE = 0, MOVE_STOPPED = 1 };

int fail(bt_iterator *it, uint32_t error) {
    bti_set_error(it, error);
    return MOVE_FAILED;
}

// Moves the iterator's node into the lowest free node when it lies at or
// beyond the used count, and leaves the iterator on the copy. `previousMap`
// names the map node (or the header node) whose fLink names a map node being
// moved. Every buffer a relink needs is had before anything changes, so a
// failure leaves the tree as it was.
int move_node(Compaction &c, bt_iterator *it, uint32_t previousMap = 0) {
    bt_tree *tree = c.tree;
    if (++c.visited > c.limit) return fail(it, BTI_ERR_READ); // a node reached twice
    if (c.progress && c.progress(c.context, c.used, c.visited) == 0) return MOVE_STOPPED;
    const uint32_t old = bti_node(it);
    if (old < c.used) return MOVE_DONE;
    const bt_node_descriptor d = bt_read_descriptor(bti_buffer(it));
    const bool chained = d.kind == kBTLeafNode || d.kind == kBTIndexNode;
    uint8_t *next = nullptr, *prev = nullptr;
    auto release = [&] {
        bt_release_buffer(tree, next);
        bt_release_buffer(tree, prev);
    };
    if (chained && d.fLink) {
        if (d.fLink == old || !(next = bt_get_buffer(tree, d.fLink))) return fail(it, BTI_ERR_READ);
    }
    const uint32_t before = d.kind == kBTMapNode ? previousMap : d.bLink;
    if ((chained && d.bLink) || d.kind == kBTMapNode) {
        if (before == old || !(prev = bt_get_buffer(tree, before))) {
            release();
            return fail(it, BTI_ERR_READ);
        }
    }
    const uint32_t fresh = bt_alloc_node(tree);
    if (fresh == 0) {
        release();
        return fail(it, BTI_ERR_NO_ROOM);
    }
    if (bti_copy_node_to(it, fresh) < 0) {
        (void)bt_free_node(tree, fresh); // failing already; an unfreed node is only a leak
        release();
        return MOVE_FAILED;
    }
    BTHeaderRec *h = bt_header(tree);
    if (next) {
        bt_set_blink(next, fresh);
        bt_mark_buffer_dirty(tree, next);
    } else if (d.kind == kBTLeafNode) {
        h->lastLeafNode = fresh;
    }
    if (prev) {
        bt_set_flink(prev, fresh);
        bt_mark_buffer_dirty(tree, prev);
    } else if (d.kind == kBTLeafNode) {
        h->firstLeafNode = fresh;
    }
    if (h->rootNode == old) h->rootNode = fresh;
    bt_store_header(tree);
    release();
    // The iterator leaves the old node before it is freed (and zeroed);
    // a map node's bit is cleared through the chain that now names the copy.
    const uint32_t record = bti_record_index(it);
    if (bti_goto_record(it, fresh, record) < 0) return MOVE_FAILED;
    if (bt_free_node(tree, old) < 0) return fail(it, BTI_ERR_READ);
    return MOVE_DONE;
}

// Depth first, each index node before its children. A child's new number is
// written into its parent's record also when the walk stops or fails below
// it, so that no record names a freed node.
int compact_subtree(Compaction &c, bt_iterator *it) {
    int result = move_node(c, it);
    if (result != MOVE_DONE) return result;
    if (bti_node_type(it) != kBTIndexNode) return MOVE_DONE;
    const uint8_t height = bti_node_height(it);
    const uint32_t count = bti_num_records(it);
    for (uint32_t i = 0; i < count; i++) {
        bti_goto_record_in_node(it, i);
        uint32_t length = 0;
        const auto *data = static_cast<const uint8_t *>(bti_data(it, &length));
        if (!data || length < 4) return fail(it, BTI_ERR_ZERO_CHILD);
        const uint32_t child = bt_get32(data);
        if (child == 0) return fail(it, BTI_ERR_ZERO_CHILD);
        bt_iterator sub;
        bti_stack_init(&sub, c.tree);
        result = bti_goto_record(&sub, child, 0);
        if (result == 0 && bti_node_height(&sub) + 1 != height) result = fail(&sub, BTI_ERR_HEIGHT);
        if (result == 0) result = compact_subtree(c, &sub);
        const uint32_t moved = bti_buffer(&sub) ? bti_node(&sub) : child;
        if (result < 0) bti_set_error(it, bti_error(&sub));
        bti_stack_cleanup_abc(&sub);
        if (moved != child) {
            // bti_data points into the node's buffer, which the iterator holds.
            bt_put32(const_cast<uint8_t *>(data), moved);
            bti_mark_dirty(it);
        }
        if (result != MOVE_DONE) return result;
    }
    return MOVE_DONE;
}

// The map chain: nodes moved in chain order, the chain cut where it covers
// the used nodes and the map nodes after the cut freed (last first, so that
// the chain up to each is whole while its bit is cleared).
int compact_map(Compaction &c, bt_iterator *it) {
    bt_tree *tree = c.tree;
    const uint32_t nodeSize = tree->header.nodeSize;
    if (bti_goto_map_record(it) < 0) return MOVE_FAILED;
    uint64_t coverage = header_map_bits(nodeSize);
    uint32_t previous = 0;
    for (;;) {
        const int result = move_node(c, it, previous);
        if (result != MOVE_DONE) return result;
        uint8_t *node = bti_buffer(it);
        if (coverage >= c.used) {
            std::vector<uint32_t> surplus;
            bt_cycle_guard guard(bti_node(it));
            for (uint32_t n = bt_node_flink(node); n != 0;) {
                if (guard.repeats(n) || surplus.size() >= tree->header.totalNodes)
                    return fail(it, BTI_ERR_READ);
                surplus.push_back(n);
                uint8_t *bytes = bt_get_buffer(tree, n);
                if (!bytes) return fail(it, BTI_ERR_READ);
                const bool map = bt_node_kind(bytes) == kBTMapNode;
                const uint32_t following = bt_node_flink(bytes);
                bt_release_buffer(tree, bytes);
                if (!map) return fail(it, BTI_ERR_KIND);
                n = following;
            }
            for (auto at = surplus.rbegin(); at != surplus.rend(); ++at)
                if (bt_free_node(tree, *at) < 0) return fail(it, BTI_ERR_READ);
            bt_set_flink(node, 0);
            bti_mark_dirty(it);
            return MOVE_DONE;
        }
        coverage += map_node_bits(nodeSize);
        previous = bti_node(it);
        const uint32_t following = bt_node_flink(node);
        if (following == 0) return MOVE_DONE;
        if (bti_goto_record(it, following, 0) < 0) return MOVE_FAILED;
        if (bti_node_type(it) != kBTMapNode) return fail(it, BTI_ERR_KIND);
    }
}

// Whether `key` sorts after every key of the tree (false for an empty one).
bool after_last_key(bt_tree *tree, const void *key, uint32_t keyLength) {
    bt_iterator last;
    bti_stack_init(&last, tree);
    bool after = false;
    if (tree->header.lastLeafNode && bti_goto_last_record_unsafe(&last) == 0 &&
        bti_num_records(&last) > 0 && bti_node_type(&last) == kBTLeafNode) {
        bti_goto_record_in_node(&last, bti_num_records(&last) - 1);
        uint32_t length = 0;
        const void *stored = bti_key(&last, &length);
        after = stored && bt_compare_keys(tree, key, keyLength, stored, length) > 0;
    }
    bti_stack_cleanup_abc(&last);
    return after;
}

// Appends a record in key order where the iterator stands after the last
// insertion (on the last record of the last leaf) when it fits there: no
// search from the root and one key comparison. False leaves the iterator
// where it was, for an ordinary insertion.
bool append_in_place(bt_iterator *at, const void *key, uint32_t keyLength, const void *data,
                     uint32_t dataLength) {
    bt_tree *tree = at->tree;
    if (!at->buffer || at->node == 0 || at->node != tree->header.lastLeafNode) return false;
    const uint32_t count = bt_node_nrecs(at->buffer);
    if (count == 0 || at->record + 1 != count || bt_node_kind(at->buffer) != kBTLeafNode ||
        bt_node_height(at->buffer) != 1)
        return false;
    uint32_t length = 0;
    const void *stored = bti_key(at, &length);
    if (!stored || bt_compare_keys(tree, key, keyLength, stored, length) <= 0) return false;
    bt_wait_for_other_iterators(tree, at->buffer);
    bti_goto_record_in_node(at, count);
    if (bti_ll_insert_key_and_data(at, key, keyLength, data, dataLength) == 0) return true;
    bti_goto_record_in_node(at, count - 1);
    bti_set_error(at, 0);
    return false;
}

// Puts the iterator past the last record of the last leaf with the search
// path a key search for a key after every other would give, without
// comparing keys: records cloned in key order all go there. -1 when the
// rightmost spine is not sound (the caller then searches).
int goto_end(bt_iterator *it, bt_path_entry *path) {
    bt_tree *tree = it->tree;
    if (bti_goto_first_index_record_unsafe(it) < 0) return -1;
    uint32_t h = bti_node_height(it);
    if (h != tree->header.treeDepth || h == 0) return -1;
    path[h] = {bti_node(it), 0};
    for (;;) {
        const int8_t kind = bti_node_type(it);
        const uint32_t count = bti_num_records(it);
        if (kind == kBTLeafNode && h == 1) {
            bti_goto_record_in_node(it, count);
            if (count) bti_set_error(it, BTI_ERR_END);
            return 0;
        }
        if (kind != kBTIndexNode || count == 0 || h == 1) return -1;
        bti_goto_record_in_node(it, count - 1);
        uint32_t length = 0;
        const auto *data = static_cast<const uint8_t *>(bti_data(it, &length));
        const uint32_t child = data && length >= 4 ? bt_get32(data) : 0;
        if (child == 0) return -1;
        path[h] = {bti_node(it), count - 1};
        bti_goto_record_in_node(it, count);
        if (bti_goto_record(it, child, 0) < 0 || bti_node_height(it) != h - 1) return -1;
        h--;
        path[h] = {child, 0};
    }
}

} // namespace

int bt_compact(bt_tree *tree, void *context, bt_progress_fn progress) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    if (h->freeNodes > h->totalNodes || h->totalNodes == 0) {
        tree->error = uint32_t(BT_ERR_COMPACT) | BTI_ERR_READ;
        return -1;
    }
    Compaction c{tree, context, progress, h->totalNodes - h->freeNodes, 0, h->totalNodes + 1};
    bt_iterator it;
    bti_stack_init(&it, tree);
    int result = MOVE_DONE;
    if (bti_goto_first_index_record_unsafe(&it) == 0) {
        result = compact_subtree(c, &it);
    } else if (bti_error(&it) != BTI_ERR_EMPTY) {
        result = MOVE_FAILED;
    }
    if (result == MOVE_DONE) result = compact_map(c, &it);
    const uint32_t error = bti_error(&it);
    bti_stack_cleanup_abc(&it);
    if (result == MOVE_STOPPED) return bt_flush(tree) < 0 ? -1 : 0;
    if (result != MOVE_DONE) {
        // Already failing: what can be written is, and the compaction's
        // error is the one the caller reads.
        (void)bt_flush(tree);
        tree->error = BT_ERR_COMPACT | error;
        return -1;
    }
    // Freed nodes are written before the file is cut, so that no write
    // lands beyond its new end.
    if (bt_flush(tree) < 0) return -1;
    h = bt_header(tree);
    h->freeNodes = h->freeNodes + c.used - h->totalNodes;
    h->totalNodes = c.used;
    bt_store_header(tree);
    if (bt_extend_tree(tree, c.used) < 0) return -1;
    return bt_flush(tree);
}

uint32_t bt_compacted_node_count(bt_tree *tree) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return 0;
    const uint32_t used = h->totalNodes - h->freeNodes;
    bt_iterator it;
    bti_stack_init(&it, tree);
    uint32_t result = used;
    if (bti_goto_map_record(&it) < 0) {
        result = h->totalNodes;
    } else {
        uint64_t coverage = header_map_bits(h->nodeSize);
        bt_cycle_guard guard(0);
        bool more = true;
        while (coverage < used && more) {
            coverage += map_node_bits(h->nodeSize);
            const uint32_t next = bt_node_flink(bti_buffer(&it));
            more = next != 0 && !guard.repeats(next) && bti_goto_record(&it, next, 0) == 0;
        }
        // Map nodes past the cover are freed by the compaction.
        uint32_t surplus = 0;
        for (uint32_t n = more ? bt_node_flink(bti_buffer(&it)) : 0; n != 0;) {
            if (guard.repeats(n) || bti_goto_record(&it, n, 0) < 0) break;
            if (n < used) surplus++;
            n = bt_node_flink(bti_buffer(&it));
        }
        result = used - surplus;
    }
    bti_stack_cleanup_abc(&it);
    return result;
}

uint64_t bt_compacted_size(bt_tree *tree) {
    const uint32_t count = bt_compacted_node_count(tree);
    const BTHeaderRec *h = bt_loaded_header(tree);
    return uint64_t(count) * (h ? h->nodeSize : 0);
}

int bt_clone(bt_tree *source, bt_tree *destination, void *context, bt_clone_filter filter,
             bt_clone_duplicate_key duplicateKey, bt_clone_inserted inserted,
             bt_progress_fn progress, int verifyCount) {
    auto both = [&](uint32_t sourceError, uint32_t destinationError) {
        source->error = sourceError;
        destination->error = destinationError;
        return -1;
    };
    BTHeaderRec *from = bt_header(source);
    if (!from || !bt_header(destination))
        return both(uint32_t(BT_ERR_CLONE) | BTI_ERR_READ, BT_ERR_CLONE);
    // The user data record travels with the tree.
    if (const uint8_t *user = bt_header_user_record(source)) {
        uint8_t *node = bt_get_buffer(destination, 0);
        if (!node) return both(BT_ERR_CLONE, uint32_t(BT_ERR_CLONE) | BTI_ERR_READ);
        std::memcpy(node + BT_NODE_DESCRIPTOR_SIZE + BT_HEADER_RECORD_SIZE, user,
                    BT_USER_RECORD_SIZE);
        bt_mark_buffer_dirty(destination, node);
        bt_release_buffer(destination, node);
    }
    const uint32_t wanted = bt_compacted_node_count(source);
    if (wanted > bt_header(destination)->totalNodes && bt_extend_tree(destination, wanted) < 0)
        return -1;
    const uint32_t total = bt_header(source)->leafRecords;

    bt_iterator it, at;
    bti_stack_init(&it, source);
    bti_stack_init(&at, destination);
    std::vector<uint8_t> rewritten;
    std::vector<bt_path_entry> path;
    int result = 0;
    if (bti_goto_first_record_unsafe(&it) < 0) {
        if (bti_error(&it) != BTI_ERR_EMPTY)
            result = both(BT_ERR_CLONE | bti_error(&it), BT_ERR_CLONE);
    } else {
        for (uint32_t i = 0;;) {
            // An empty first leaf: on to the first record after it.
            if (bti_record_index(&it) >= bti_num_records(&it)) {
                if (bti_next_unsafe(&it) == 0) continue;
                if (bti_error(&it) != BTI_ERR_END)
                    result = both(BT_ERR_CLONE | bti_error(&it), BT_ERR_CLONE);
                break;
            }
            if (bti_node_type(&it) != kBTLeafNode) {
                BT_LOG(source, "Node %u is in the leaf node chain but has type %d.\n",
                       bti_node(&it), int(bti_node_type(&it)));
                result = both(BT_ERR_CLONE_KIND, BT_ERR_CLONE_KIND);
                break;
            }
            uint32_t keyLength = 0, dataLength = 0;
            const void *key = bti_key(&it, &keyLength);
            const void *data = bti_data(&it, &dataLength);
            // A key the destination cannot hold is as unreadable as none.
            const uint32_t maxKey = bt_header(destination)->maxKeyLength;
            if (!key || !data || keyLength == 0 || keyLength > maxKey) {
                BT_LOG(source, "Unable to read record %u from node %u during clone.\n",
                       bti_record_index(&it), bti_node(&it));
                result = both(uint32_t(BT_ERR_CLONE) | BTI_ERR_READ, BT_ERR_CLONE);
                break;
            }
            if (i++ >= total) {
                BT_LOG(source, "Leaf record chain contains more records than indicated in the "
                               "B-Tree header.\n");
                result = both(BT_ERR_CLONE_EXCESS, BT_ERR_CLONE_EXCESS);
                break;
            }
            if (progress && progress(context, total, i - 1) == 0) {
                result = both(BT_ERR_CLONE_STOPPED, BT_ERR_CLONE_STOPPED);
                break;
            }
            if (!filter || filter(context, destination, source, key, keyLength, data, dataLength)) {
                bt_lock(destination);
                int step = append_in_place(&at, key, keyLength, data, dataLength) ? 0 : -1;
                bt_unlock(destination);
                if (step < 0) {
                    path.resize(bt_header(destination)->treeDepth + 2u);
                    // Records in key order go after the last one without a search.
                    bt_lock(destination);
                    if (after_last_key(destination, key, keyLength))
                        step = goto_end(&at, path.data());
                    bt_unlock(destination);
                    if (step < 0) step = bti_find_key(&at, key, keyLength, path.data());
                    if (step < 0 && bti_error(&at) != BTI_ERR_EMPTY) {
                        result = both(BT_ERR_CLONE, BT_ERR_CLONE | bti_error(&at));
                        break;
                    }
                    step = bti_insert_record_unsafe(&at, path.data(), key, keyLength, data,
                                                    dataLength);
                    if (step < 0 && bti_error(&at) == BTI_ERR_DUPLICATE && duplicateKey) {
                        rewritten.assign(keyLength + 32, 0);
                        std::memcpy(rewritten.data(), key, keyLength);
                        uint32_t length = keyLength;
                        while (step < 0 && bti_error(&at) == BTI_ERR_DUPLICATE) {
                            length = duplicateKey(context, rewritten.data(), length);
                            if (length == 0 || length > rewritten.size() || length > maxKey) break;
                            path.resize(bt_header(destination)->treeDepth + 2u);
                            if (bti_find_key(&at, rewritten.data(), length, path.data()) < 0 &&
                                bti_error(&at) != BTI_ERR_EMPTY)
                                break;
                            step = bti_insert_record_unsafe(&at, path.data(), rewritten.data(),
                                                            length, data, dataLength);
                        }
                    }
                }
                if (step == 0 && inserted)
                    step = inserted(context, destination, key, keyLength, data, dataLength);
                if (step < 0) {
                    result = both(BT_ERR_CLONE, BT_ERR_CLONE | bti_error(&at));
                    break;
                }
            }
            if (bti_next_unsafe(&it) < 0) {
                if (bti_error(&it) != BTI_ERR_END)
                    result = both(BT_ERR_CLONE | bti_error(&it), BT_ERR_CLONE);
                break;
            }
        }
    }
    bti_stack_cleanup_abc(&at);
    bti_stack_cleanup_abc(&it);
    if (result == 0 && verifyCount) {
        const uint32_t to = bt_header(destination)->leafRecords;
        const uint32_t got = bt_header(source)->leafRecords;
        if (got != to) {
            BT_LOG(source, "Leaf record count differs after clone (from = %u, to = %u).\n", got,
                   to);
            return both(BT_ERR_CLONE_COUNT, BT_ERR_CLONE_COUNT);
        }
    }
    return result;
}

// ---- Rebuild from the leaves --------------------------------------------
//
// A tree whose index a cut tore (an index key that is not its child's first
// key, a child pointer to an erased node, a header naming an erased root)
// still holds its records in its leaf nodes. They are found by reading every
// node of the tree's file, never by following the index or a chain: each
// node is read once, so a looping or lying link cannot hold the scan.

namespace {

// One leaf node of the scan: its links and whether the map has it in use
// (1), free (0) or cannot tell (-1).
struct ScannedLeaf {
    uint32_t node, fLink, bLink;
    int allocated;
    bool damaged; // its records found by salvage_records
};

struct ScannedRecord {
    uint32_t node;
    size_t key, data; // offsets into the arena
    uint32_t keyLength, dataLength;
};

// A node the device cannot give is not a node found to be no leaf: its
// records, if it held any, are unknown, so the scans stop there.
enum class LeafRead { Leaf, Other, Unreadable };

// Reads node `number` as the file holds it, bypassing the node buffers (a
// torn tree's free and erased nodes must not mark the tree damaged). Leaf
// when it is a leaf that passes the node check.
LeafRead read_leaf(bt_tree *tree, uint32_t number, std::vector<uint8_t> &bytes) {
    const uint32_t nodeSize = tree->header.nodeSize;
    if (tree->callbacks->read(uint64_t(number) * nodeSize, bytes.data(), nodeSize, tree->context) !=
        int64_t(nodeSize))
        return LeafRead::Unreadable;
    const bt_node_descriptor d = bt_read_descriptor(bytes.data());
    if (d.kind != kBTLeafNode || d.height != 1) return LeafRead::Other;
    const uint32_t saved = tree->error;
    const bool sound = bt_check_node_internal(tree, bytes.data(), number) == 0;
    tree->error = saved;
    return sound ? LeafRead::Leaf : LeafRead::Other;
}

// Visits every record of a sound leaf node; false when a record does not
// decode.
template <typename Visit> bool each_record(bt_tree *tree, const uint8_t *node, Visit visit) {
    const uint32_t nodeSize = tree->header.nodeSize;
    const uint32_t count = bt_node_nrecs(node);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t at = bt_offset(node, nodeSize, i);
        const uint32_t end = bt_offset(node, nodeSize, i + 1);
        bt_record_view view{};
        if (end < at || !tree->decoder || tree->decoder(tree, node + at, end - at, &view) < 0)
            return false;
        visit(view);
    }
    return true;
}

// A node the leaf chain or the header names as a leaf whose descriptor
// (height, kind) or offset table is damaged: its records are found by their
// offsets taken in ascending order. False when they cannot all be read: a
// record that does not decode, keys out of order, or one the tree's owner
// calls invalid.
bool salvage_records(bt_tree *tree, const uint8_t *node, bt_record_check valid,
                     std::vector<bt_record_view> &out) {
    out.clear();
    const uint32_t nodeSize = tree->header.nodeSize;
    const uint32_t count = bt_node_nrecs(node);
    if (count == 0 || BT_NODE_DESCRIPTOR_SIZE + 2 * (uint64_t(count) + 1) > nodeSize) return false;
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i <= count; i++) offsets.push_back(bt_offset(node, nodeSize, i));
    std::sort(offsets.begin(), offsets.end());
    if (offsets.front() != BT_NODE_DESCRIPTOR_SIZE || offsets.back() > nodeSize - 2 * (count + 1))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        bt_record_view view{};
        if (offsets[i + 1] <= offsets[i] || !tree->decoder ||
            tree->decoder(tree, node + offsets[i], offsets[i + 1] - offsets[i], &view) < 0 ||
            view.keyLength == 0)
            return false;
        if (!out.empty() && bt_compare_keys(tree, out.back().key, out.back().keyLength, view.key,
                                            view.keyLength) >= 0)
            return false;
        if (valid && !valid(view.key, view.keyLength, view.data, view.dataLength)) return false;
        out.push_back(view);
    }
    return true;
}

// A node that is what its descriptor says and not a leaf: an index or map
// node that passes the node check, or an erased node. A leaf link to it is
// stale (a cut), not a damaged leaf.
bool plainly_no_leaf(bt_tree *tree, uint32_t number, const uint8_t *node) {
    const uint32_t nodeSize = tree->header.nodeSize;
    if (std::all_of(node, node + nodeSize, [](uint8_t b) { return b == 0; })) return true;
    const bt_node_descriptor d = bt_read_descriptor(node);
    const bool index = d.kind == kBTIndexNode && d.height >= 2;
    const bool map = d.kind == kBTMapNode && d.height == 0;
    if (!index && !map) return false;
    const uint32_t saved = tree->error;
    const bool sound = bt_check_node_internal(tree, node, number) == 0;
    tree->error = saved;
    return sound;
}

// The nodes a scan may read: the file's, whatever the header counts. A
// header counting fewer nodes than its tree uses (a cut inside a rebuild)
// must not hide the leaves past its count; a node past it that no leaf in
// use links to stays out as any free node does.
uint32_t scan_bound(bt_tree *tree, uint32_t fileNodes) {
    return bt_header(tree) ? fileNodes : 0;
}

} // namespace

int bt_scan_leaf_nodes(bt_tree *tree, uint32_t fileNodes, bt_leaf_visit visit, void *context) {
    const uint32_t nodes = scan_bound(tree, fileNodes);
    if (nodes == 0) return -1;
    std::vector<uint8_t> bytes(tree->header.nodeSize);
    std::vector<bt_record_view> salvaged;
    for (uint32_t n = 1; n < nodes; n++) {
        const LeafRead got = read_leaf(tree, n, bytes);
        if (got == LeafRead::Unreadable) {
            BT_LOG(tree, "Node %u could not be read; the scan of its leaves stops.\n", n);
            return -1;
        }
        int stop = 0;
        const auto take = [&](const bt_record_view &r) {
            if (stop == 0) stop = visit(context, n, r.key, r.keyLength, r.data, r.dataLength);
        };
        if (got == LeafRead::Leaf) {
            each_record(tree, bytes.data(), take);
        } else if (!plainly_no_leaf(tree, n, bytes.data()) &&
                   salvage_records(tree, bytes.data(), nullptr, salvaged)) {
            // A leaf whose descriptor or offset table is damaged: the
            // rebuild salvages its records, so they are visited too.
            for (const bt_record_view &r : salvaged) take(r);
        }
        if (stop) return -1;
    }
    return 0;
}

int bt_rebuild_from_leaves(bt_tree *source, bt_tree *destination, uint32_t fileNodes,
                           bt_leaf_rebuild_stats *stats, bt_record_check valid) {
    bt_leaf_rebuild_stats counted{};
    auto fail = [&](uint32_t error) {
        destination->error = uint32_t(BT_ERR_CLONE) | error;
        if (stats) *stats = counted;
        return -1;
    };
    const uint32_t nodes = scan_bound(source, fileNodes);
    BTHeaderRec *to = bt_header(destination);
    if (nodes == 0 || !to || to->rootNode != 0) return fail(BTI_ERR_READ);
    if (const uint8_t *user = bt_header_user_record(source)) {
        uint8_t *node = bt_get_buffer(destination, 0);
        if (!node) return fail(BTI_ERR_READ);
        std::memcpy(node + BT_NODE_DESCRIPTOR_SIZE + BT_HEADER_RECORD_SIZE, user,
                    BT_USER_RECORD_SIZE);
        bt_mark_buffer_dirty(destination, node);
        bt_release_buffer(destination, node);
    }

    // Which leaves count: those the map has in use (or cannot tell of),
    // and those a counted leaf links to. A leaf written by a split whose map
    // change a cut lost is linked from its sibling; a freed leaf that was
    // never erased (other systems leave freed nodes as they were) is linked
    // from no leaf in use, and its stale records stay out.
    std::vector<ScannedLeaf> leaves;
    std::vector<uint8_t> bytes(source->header.nodeSize);
    for (uint32_t n = 1; n < nodes; n++) {
        const LeafRead got = read_leaf(source, n, bytes);
        if (got == LeafRead::Unreadable) {
            BT_LOG(source, "Node %u could not be read; the tree is not rebuilt.\n", n);
            return fail(BTI_ERR_READ);
        }
        if (got != LeafRead::Leaf) continue;
        const bt_node_descriptor d = bt_read_descriptor(bytes.data());
        const int allocated = bt_node_is_allocated(source, n);
        leaves.push_back({n, d.fLink, d.bLink, allocated, false});
    }
    std::vector<bool> counted_leaf(leaves.size());
    std::vector<size_t> work;
    std::vector<bt_record_view> salvaged;
    auto index_of = [&](uint32_t node) -> size_t {
        auto at = std::lower_bound(leaves.begin(), leaves.end(), node,
                                   [](const ScannedLeaf &l, uint32_t n) { return l.node < n; });
        return at != leaves.end() && at->node == node ? size_t(at - leaves.begin()) : SIZE_MAX;
    };
    for (size_t i = 0; i < leaves.size(); i++)
        if (leaves[i].allocated != 0) {
            counted_leaf[i] = true;
            work.push_back(i);
        }
    // A node the header or a counted leaf names as a leaf that is no sound
    // leaf is a leaf whose descriptor or offset table was damaged: its
    // records are salvaged, or the rebuild is refused rather than lose them.
    // Returns false to refuse.
    auto take_named = [&](uint32_t link) {
        if (link == 0 || link >= nodes || index_of(link) != SIZE_MAX) return true;
        if (read_leaf(source, link, bytes) == LeafRead::Unreadable) return false;
        if (plainly_no_leaf(source, link, bytes.data())) return true;
        if (!salvage_records(source, bytes.data(), valid, salvaged)) {
            BT_LOG(source,
                   "Leaf node %u is damaged and its records cannot all be read; the tree is "
                   "not rebuilt.\n",
                   link);
            return false;
        }
        BT_LOG(source, "Leaf node %u is damaged; its %zu records are taken by their offsets.\n",
               link, salvaged.size());
        const bt_node_descriptor d = bt_read_descriptor(bytes.data());
        const int allocated = bt_node_is_allocated(source, link);
        const ScannedLeaf leaf{link, d.fLink, d.bLink, allocated, true};
        const auto at =
            std::lower_bound(leaves.begin(), leaves.end(), link,
                             [](const ScannedLeaf &l, uint32_t n) { return l.node < n; });
        const size_t i = size_t(at - leaves.begin());
        leaves.insert(at, leaf);
        counted_leaf.insert(counted_leaf.begin() + ptrdiff_t(i), true);
        for (size_t &w : work)
            if (w >= i) w++;
        work.push_back(i);
        return true;
    };
    if (const BTHeaderRec *h = bt_header(source); h && h->rootNode != 0)
        for (uint32_t named : {h->firstLeafNode, h->lastLeafNode})
            if (!take_named(named)) return fail(BTI_ERR_KIND);
    while (!work.empty()) {
        const ScannedLeaf leaf = leaves[work.back()];
        work.pop_back();
        for (uint32_t link : {leaf.fLink, leaf.bLink}) {
            if (!take_named(link)) return fail(BTI_ERR_KIND);
            const size_t i = link ? index_of(link) : SIZE_MAX;
            if (i == SIZE_MAX || counted_leaf[i]) continue;
            counted_leaf[i] = true;
            work.push_back(i);
        }
    }

    // Their records, in key order; records of one node keep their order.
    std::vector<uint8_t> arena;
    std::vector<ScannedRecord> records;
    for (size_t i = 0; i < leaves.size(); i++) {
        if (!counted_leaf[i]) continue;
        // Read again: the scan above keeps no node's bytes.
        const LeafRead got = read_leaf(source, leaves[i].node, bytes);
        if (leaves[i].damaged ? got == LeafRead::Unreadable ||
                                    !salvage_records(source, bytes.data(), valid, salvaged)
                              : got != LeafRead::Leaf)
            return fail(BTI_ERR_READ);
        counted.leaves++;
        // Keys out of order inside one node are no trace of a cut between
        // node writes but a damaged key, which would come back under a name
        // nobody gave it: the rebuild is refused rather than guess.
        const size_t first = records.size();
        bool ordered = true;
        auto take = [&](const bt_record_view &r) {
            if (records.size() > first) {
                const ScannedRecord &p = records.back();
                ordered = ordered && bt_compare_keys(source, arena.data() + p.key, p.keyLength,
                                                     r.key, r.keyLength) < 0;
            }
            ScannedRecord s{leaves[i].node, arena.size(), 0, r.keyLength, r.dataLength};
            arena.insert(arena.end(), r.key, r.key + r.keyLength);
            s.data = arena.size();
            arena.insert(arena.end(), r.data, r.data + r.dataLength);
            records.push_back(s);
        };
        if (leaves[i].damaged)
            for (const bt_record_view &r : salvaged) take(r);
        else
            each_record(source, bytes.data(), take);
        if (!ordered) {
            BT_LOG(source, "Keys out of order in leaf node %u; it is not rebuilt.\n",
                   leaves[i].node);
            return fail(BTI_ERR_KIND);
        }
    }
    auto key_of = [&](const ScannedRecord &r) { return arena.data() + r.key; };
    // A merge sort: a comparison that hostile keys make inconsistent
    // misorders records but never reads outside them.
    std::stable_sort(
        records.begin(), records.end(), [&](const ScannedRecord &a, const ScannedRecord &b) {
            return bt_compare_keys(source, key_of(a), a.keyLength, key_of(b), b.keyLength) < 0;
        });

    // Two copies of one key (a cut between the writes of a split or a merge
    // leaves a record in both nodes): the copy kept is the one a search of
    // the old tree finds; when the search fails, the first copy in a node
    // the map has in use; else the copy in the lowest-numbered node.
    auto keep_of = [&](size_t first, size_t end) {
        bt_iterator search;
        bti_stack_init(&search, source);
        const uint32_t saved = source->error;
        uint32_t found = 0;
        if (bti_find_key(&search, key_of(records[first]), records[first].keyLength, nullptr) == 0)
            found = bti_node(&search);
        bti_stack_cleanup_abc(&search);
        source->error = saved;
        for (size_t i = first; i < end; i++)
            if (found && records[i].node == found) return i;
        for (size_t i = first; i < end; i++)
            if (leaves[index_of(records[i].node)].allocated == 1) return i;
        size_t lowest = first;
        for (size_t i = first; i < end; i++)
            if (records[i].node < records[lowest].node) lowest = i;
        return lowest;
    };

    bt_iterator at;
    bti_stack_init(&at, destination);
    std::vector<bt_path_entry> path;
    const uint32_t maxKey = to->maxKeyLength;
    int result = 0;
    for (size_t first = 0; first < records.size() && result == 0;) {
        size_t end = first + 1;
        while (end < records.size() &&
               bt_compare_keys(source, key_of(records[first]), records[first].keyLength,
                               key_of(records[end]), records[end].keyLength) == 0)
            end++;
        const ScannedRecord &r = records[end - first > 1 ? keep_of(first, end) : first];
        counted.duplicates += uint32_t(end - first - 1);
        first = end;
        if (r.keyLength == 0 || r.keyLength > maxKey) continue; // unreadable as any tree's key
        const uint8_t *key = key_of(r), *data = arena.data() + r.data;
        // In key order: after the last record without a search, as the
        // clone inserts.
        bt_lock(destination);
        const bool appended = append_in_place(&at, key, r.keyLength, data, r.dataLength);
        int placed = -1;
        if (!appended) {
            path.resize(bt_header(destination)->treeDepth + 2u);
            if (after_last_key(destination, key, r.keyLength)) placed = goto_end(&at, path.data());
        }
        bt_unlock(destination);
        if (!appended) {
            if (placed < 0 && bti_find_key(&at, key, r.keyLength, path.data()) < 0 &&
                bti_error(&at) != BTI_ERR_EMPTY)
                result = -1;
            if (result == 0 && bti_insert_record_unsafe(&at, path.data(), key, r.keyLength, data,
                                                        r.dataLength) < 0)
                result = -1;
        }
        if (result == 0) counted.records++;
    }
    const uint32_t error = bti_error(&at);
    bti_stack_cleanup_abc(&at);
    if (result < 0) return fail(error);
    if (stats) *stats = counted;
    return 0;
}
