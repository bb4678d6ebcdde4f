// Record insertion and deletion: edits of one node, and the tree-level
// operations that keep the tree balanced (moving records into the left
// sibling, splitting by a new left node, new roots, carrying first keys and
// new nodes up, unlinking emptied nodes, collapsing single-child roots).
#include "btree/btree_internal.h"
#include "libfsutils/fsu_log.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const uint8_t *const NOT_DECODED = reinterpret_cast<const uint8_t *>(uintptr_t(1));

struct Pending {
    const void *key;
    uint32_t keyLength;
    const void *data;
    uint32_t dataLength;
};

uint32_t node_size(const bt_iterator *it) {
    return it->tree->header.nodeSize;
}

int fail(bt_iterator *it, uint32_t error) {
    it->error = error;
    return -1;
}

void count_leaf_records(bt_iterator *it, int delta) {
    if (bt_node_height(it->buffer) != 1) return;
    BTHeaderRec *h = bt_header(it->tree);
    if (!h) return;
    h->leafRecords += uint32_t(delta);
    // Only this field changed, and it changes with every record: store it
    // alone rather than the whole header record.
    bt_put32(it->tree->headerNode + BT_NODE_DESCRIPTOR_SIZE + 6, h->leafRecords);
    bt_mark_buffer_dirty(it->tree, it->tree->headerNode);
}

// Search path of treeDepth + 2 zeroed entries; on the stack for any tree of
// a sensible depth.
class PathBuffer {
  public:
    explicit PathBuffer(uint32_t entries) {
        if (entries <= LOCAL) {
            std::memset(local_, 0, sizeof local_);
            data_ = local_;
        } else {
            heap_.resize(entries);
            data_ = heap_.data();
        }
    }
    bt_path_entry *data() { return data_; }

  private:
    static constexpr uint32_t LOCAL = 16;
    bt_path_entry local_[LOCAL];
    std::vector<bt_path_entry> heap_;
    bt_path_entry *data_;
};

// Opens a gap of `size` bytes for a new record at the iterator's index.
uint8_t *open_gap(bt_iterator *it, uint32_t size) {
    uint8_t *n = it->buffer;
    const uint32_t ns = node_size(it);
    const uint32_t count = bt_node_nrecs(n);
    const uint32_t index = it->record < count ? it->record : count;
    it->record = index;
    const uint32_t at = bt_offset(n, ns, index);
    const uint32_t end = bt_offset(n, ns, count);
    std::memmove(n + at + size, n + at, end - at);
    for (uint32_t i = count + 1; i > index; i--)
        bt_put16(bt_offset_slot(n, ns, i), bt_offset(n, ns, i - 1) + size);
    bt_set_nrecs(n, count + 1);
    return n + at;
}

// A copy of a node's first key (keys live in buffers that later edits move).
std::vector<uint8_t> first_key(bt_tree *tree, uint32_t node, bool *ok) {
    bt_iterator q;
    bti_stack_init(&q, tree);
    std::vector<uint8_t> key;
    *ok = false;
    if (bti_goto_record(&q, node, 0) == 0) {
        uint32_t length;
        auto *k = static_cast<const uint8_t *>(bti_key(&q, &length));
        if (k && length) {
            key.assign(k, k + length);
            *ok = true;
        }
    }
    bti_stack_cleanup_abc(&q);
    return key;
}

// Child named by the iterator's current index record; 0 for none.
uint32_t record_child(bt_iterator *it) {
    uint32_t length;
    auto *data = static_cast<const uint8_t *>(bti_data(it, &length));
    return data && length >= 4 ? bt_get32(data) : 0;
}

uint32_t used_bytes(const bt_iterator *it) {
    return node_size(it) - bti_free_space_in_node(it);
}

// How many entries of the right node (the pending record counted at its
// position) move to the left node so that the left holds at least as many
// bytes as the right; -1 when the right node would still overflow.
int plan_balance(bt_tree *tree, uint32_t usedLeft, bt_iterator *right, uint32_t position,
                 uint32_t pendingSize) {
    const uint32_t ns = tree->header.nodeSize;
    uint64_t usedL = usedLeft;
    uint64_t usedR = used_bytes(right) + pendingSize;
    const uint32_t count = bt_node_nrecs(right->buffer);
    int moved = 0;
    if (usedL < usedR) {
        for (uint32_t e = 0; e <= count; e++) {
            uint32_t s =
                e == position ? pendingSize : bti_record_len(right, e < position ? e : e - 1) + 2;
            usedL += s;
            if (usedL > ns) break;
            usedR -= s;
            moved++;
            if (usedL >= usedR) break;
        }
    }
    return usedR > ns ? -1 : moved;
}

uint32_t pending_size(bt_tree *tree, uint32_t height, const Pending &rec) {
    return bt_record_size(tree, height, rec.keyLength, rec.dataLength) + 2;
}

// Appends records [from, to) of node `src` at the end of the iterator's node
// in one copy; the caller has made sure they fit.
void append_records(bt_iterator *it, const uint8_t *src, uint32_t from, uint32_t to) {
    if (from >= to) return;
    uint8_t *n = it->buffer;
    const uint32_t ns = node_size(it);
    const uint32_t count = bt_node_nrecs(n);
    const uint32_t srcStart = bt_offset(src, ns, from);
    const uint32_t bytes = bt_offset(src, ns, to) - srcStart;
    const uint32_t at = bt_offset(n, ns, count);
    BT_ASSERT(uint64_t(bytes) + 2 * (to - from) <= bti_free_space_in_node(it));
    std::memcpy(n + at, src + srcStart, bytes);
    for (uint32_t i = from + 1; i <= to; i++)
        bt_put16(bt_offset_slot(n, ns, count + i - from), at + bt_offset(src, ns, i) - srcStart);
    bt_set_nrecs(n, count + (to - from));
}

// Removes the iterator's node's first `k` records in one move.
void remove_front(bt_iterator *it, uint32_t k) {
    if (k == 0) return;
    uint8_t *n = it->buffer;
    const uint32_t ns = node_size(it);
    const uint32_t count = bt_node_nrecs(n);
    BT_ASSERT(k <= count);
    const uint32_t cut = bt_offset(n, ns, k);
    const uint32_t end = bt_offset(n, ns, count);
    const uint32_t shift = cut - BT_NODE_DESCRIPTOR_SIZE;
    std::memmove(n + BT_NODE_DESCRIPTOR_SIZE, n + cut, end - cut);
    for (uint32_t i = k; i <= count; i++)
        bt_put16(bt_offset_slot(n, ns, i - k), bt_offset(n, ns, i) - shift);
    bt_set_nrecs(n, count - k);
}

// Moves records from the front of `right` to the end of `left`, building the
// pending record where its turn comes; `right` (the caller's iterator) ends
// on the pending record. Returns the number of entries that went left.
// Moved records are copied as one block each side of the pending record:
// the leaf record count does not change for them.
int balanced_insert(bt_iterator *left, bt_iterator *right, uint32_t position, const Pending &rec) {
    bt_tree *tree = right->tree;
    const uint32_t height = bt_node_height(right->buffer);
    int count =
        plan_balance(tree, used_bytes(left), right, position, pending_size(tree, height, rec));
    if (count < 0) return -1;
    bt_wait_for_other_iterators(tree, left->buffer);
    bt_wait_for_other_iterators(tree, right->buffer);
    const uint32_t entries = uint32_t(count);
    const bool pendingLeft = position < entries;
    // Records of the right node that move: all counted entries but the
    // pending one.
    const uint32_t moving = pendingLeft ? entries - 1 : entries;
    const uint8_t *src = right->buffer;
    uint32_t pendingIndex = 0;
    if (pendingLeft) {
        append_records(left, src, 0, position);
        left->record = bt_node_nrecs(left->buffer);
        BT_ASSERT(bti_ll_insert_key_and_data(left, rec.key, rec.keyLength, rec.data,
                                             rec.dataLength) == 0);
        pendingIndex = left->record;
        append_records(left, src, position, moving);
    } else {
        append_records(left, src, 0, moving);
    }
    left->record = bt_node_nrecs(left->buffer) ? bt_node_nrecs(left->buffer) - 1 : 0;
    left->data = NOT_DECODED;
    remove_front(right, moving);
    right->data = NOT_DECODED;
    if (moving) {
        bti_mark_dirty(left);
        bti_mark_dirty(right);
    }
    if (!pendingLeft) {
        right->record = position - entries;
        BT_ASSERT(bti_ll_insert_key_and_data(right, rec.key, rec.keyLength, rec.data,
                                             rec.dataLength) == 0);
    } else {
        BT_ASSERT(bti_goto_record(right, left->node, pendingIndex) == 0);
        // goto_record left the record undecoded; nothing else to do.
    }
    return count;
}

void yikes() {
    fsu_log("Yikes! failed to insert.\n");
}

// A new index root above the split pair [left, node].
int make_new_root(bt_tree *tree, uint32_t height, uint32_t left, uint32_t node) {
    bool okLeft, okNode;
    std::vector<uint8_t> leftKey = first_key(tree, left, &okLeft);
    std::vector<uint8_t> nodeKey = first_key(tree, node, &okNode);
    if (!okLeft || !okNode) return -1;
    uint32_t root = bt_alloc_node(tree);
    if (!root) return -1;
    bt_iterator r;
    bti_stack_init(&r, tree);
    if (bti_init_node(&r, root, kBTIndexNode, uint8_t(height + 1)) < 0) {
        bti_stack_cleanup_abc(&r);
        (void)bt_free_node(tree, root); // failing already; an unfreed node is only a leak
        return -1;
    }
    uint8_t child[4];
    bt_put32(child, node);
    int ret = bti_ll_insert_key_and_data(&r, nodeKey.data(), uint32_t(nodeKey.size()), child, 4);
    if (ret == 0) {
        r.record = 0;
        bt_put32(child, left);
        ret = bti_ll_insert_key_and_data(&r, leftKey.data(), uint32_t(leftKey.size()), child, 4);
    }
    if (ret < 0) fsu_log("err %u\n", r.error);
    BT_ASSERT(ret >= 0);
    bti_stack_cleanup_abc(&r);
    BTHeaderRec *h = &tree->header;
    h->rootNode = root;
    h->treeDepth++;
    bt_store_header(tree);
    return 4;
}

// Inserts into the iterator's node: directly, by balancing into the left
// sibling, or by splitting. Result bits: 1 the node's first key changed,
// 2 a new left node stands on `side`, exactly 4 a new root was made.
int simple_insert(bt_iterator *it, bt_iterator *side, const Pending &rec, bool firstKeyFlag) {
    bt_tree *tree = it->tree;
    const uint32_t node = it->node;
    const uint32_t height = bt_node_height(it->buffer);
    const uint32_t position = it->record;
    const bool isRoot = node == tree->header.rootNode;
    bt_wait_for_other_iterators(tree, it->buffer);
    if (bti_ll_insert_key_and_data(it, rec.key, rec.keyLength, rec.data, rec.dataLength) == 0)
        return position == 0 && !isRoot ? 1 : 0;
    if (it->error != BTI_ERR_NO_ROOM) return -1;

    const uint32_t left = bt_node_blink(it->buffer);
    if (left && bti_goto_record(side, left, 0) < 0) return fail(it, side->error);
    // A sibling of another kind or height (or the node itself) means a
    // damaged tree: records must not move into it.
    if (left && (left == node || bt_node_kind(side->buffer) != bt_node_kind(it->buffer) ||
                 bt_node_height(side->buffer) != height))
        return fail(it, BTI_ERR_KIND);
    if (left) {
        int moved = balanced_insert(side, it, position, rec);
        if (moved >= 0) return (moved > 1 || position != 0 || firstKeyFlag) ? 1 : 0;
    }

    // Split: make sure every node it needs is there before changing anything,
    // and that a new root could take two index records of the longest key
    // (a header whose maxKeyLength leaves no room for them is damaged).
    const uint32_t emptyUsed = BT_NODE_DESCRIPTOR_SIZE + 2;
    if (isRoot &&
        2 * (uint64_t(bt_record_size(tree, height + 1, tree->header.maxKeyLength, 4)) + 2) +
                emptyUsed >
            tree->header.nodeSize) {
        yikes();
        return fail(it, BTI_ERR_NO_ROOM);
    }
    if (plan_balance(tree, emptyUsed, it, position, pending_size(tree, height, rec)) < 0 ||
        bt_reserve_free_nodes(tree, isRoot ? 2 : 1) < 0) {
        yikes();
        return -1;
    }
    const uint32_t fresh = bt_alloc_node(tree);
    if (!fresh) {
        yikes();
        return -1;
    }
    BT_ASSERT(bt_node_blink(it->buffer) < tree->header.totalNodes &&
              fresh < tree->header.totalNodes);
    uint8_t *leftBytes = nullptr;
    if (left) {
        leftBytes = side->buffer;
        bt_retain_buffer(tree, leftBytes);
    }
    const int8_t kind = bt_node_kind(it->buffer);
    if (bti_init_node(side, fresh, kind, uint8_t(height)) < 0) {
        bt_release_buffer(tree, leftBytes);
        (void)bt_free_node(tree, fresh); // failing already; an unfreed node is only a leak
        yikes();
        return -1;
    }
    bt_set_flink(side->buffer, node);
    bt_set_blink(side->buffer, left);
    if (leftBytes) {
        bt_set_flink(leftBytes, fresh);
        bt_mark_buffer_dirty(tree, leftBytes);
        bt_release_buffer(tree, leftBytes);
    } else if (kind == kBTLeafNode) {
        tree->header.firstLeafNode = fresh;
        bt_store_header(tree);
    }
    bt_set_blink(it->buffer, fresh);
    bt_mark_buffer_dirty(tree, it->buffer);
    int moved = balanced_insert(side, it, position, rec);
    BT_ASSERT(moved >= 1);
    bti_mark_dirty(side);
    if (isRoot) {
        if (make_new_root(tree, height, fresh, node) < 0) return -1;
        return 4;
    }
    return 2 | ((moved > 1 || position != 0 || firstKeyFlag) ? 1 : 0);
}

// Inserts at the iterator's position in a node of the given height and
// carries changed first keys and new nodes up. The iterator ends on the
// new record.
int insert_at_level(bt_iterator *it, bt_path_entry *path, const Pending &rec, uint32_t height,
                    bool firstKeyFlag) {
    bt_tree *tree = it->tree;
    BT_ASSERT(it->buffer && path);
    const uint32_t node = it->node;
    bt_iterator side;
    bti_stack_init(&side, tree);
    int result = simple_insert(it, &side, rec, firstKeyFlag);
    const uint32_t newNode = result > 0 && result != 4 && (result & 2) ? side.node : 0;
    bti_stack_cleanup_abc(&side);
    if (result < 0) return -1;
    if (result == 4) return 0;
    const uint32_t savedNode = it->node, savedRecord = it->record;

    if (result & 1) {
        // Replace the parent's record of this node by one with its new first key.
        bool ok;
        std::vector<uint8_t> key = first_key(tree, node, &ok);
        if (!ok) return fail(it, BTI_ERR_READ);
        bt_iterator parent;
        bti_stack_init(&parent, tree);
        int r = bti_goto_record(&parent, path[height + 1].node, path[height + 1].record);
        if (r == 0 && record_child(&parent) != node) r = fail(&parent, BTI_ERR_PARENT);
        if (r == 0) {
            bti_ll_delete_record(&parent);
            uint8_t child[4];
            bt_put32(child, node);
            r = insert_at_level(&parent, path, {key.data(), uint32_t(key.size()), child, 4},
                                height + 1, true);
        }
        if (r < 0) it->error = parent.error;
        bti_stack_cleanup_abc(&parent);
        if (r < 0) return -1;
    }
    if (newNode) {
        // The new left node's record goes after the record of its left
        // neighbour in the parent level, found by a fresh search.
        bool ok;
        std::vector<uint8_t> key = first_key(tree, newNode, &ok);
        if (!ok) return fail(it, BTI_ERR_READ);
        std::vector<bt_path_entry> fresh(tree->header.treeDepth + 2u);
        bt_iterator parent;
        bti_stack_init(&parent, tree);
        int r = bti_find_key_unsafe(&parent, key.data(), uint32_t(key.size()), fresh.data());
        if (r == 0) r = bti_goto_record(&parent, fresh[height + 1].node, fresh[height + 1].record);
        if (r == 0) {
            uint32_t length;
            const void *stored = bti_key(&parent, &length);
            if (stored &&
                bt_compare_keys(tree, key.data(), uint32_t(key.size()), stored, length) > 0)
                bti_goto_record_in_node(&parent, parent.record + 1);
            uint8_t child[4];
            bt_put32(child, newNode);
            r = insert_at_level(&parent, fresh.data(), {key.data(), uint32_t(key.size()), child, 4},
                                height + 1, false);
        }
        if (r < 0) it->error = parent.error;
        bti_stack_cleanup_abc(&parent);
        if (r < 0) return -1;
    }
    return bti_goto_record(it, savedNode, savedRecord);
}

int collapse_root(bt_iterator *it) {
    bt_tree *tree = it->tree;
    BT_ASSERT(tree && tree->header.rootNode);
    if (bti_goto_record(it, tree->header.rootNode, 0) < 0) return -1;
    while (bt_node_kind(it->buffer) == kBTIndexNode && bt_node_nrecs(it->buffer) == 1) {
        const uint32_t old = it->node;
        const uint32_t child = record_child(it);
        if (child == 0 || bti_goto_record(it, child, 0) < 0) {
            tree->error = BT_ERR_BAD_NODE_NUMBER;
            return -1;
        }
        tree->header.rootNode = child;
        tree->header.treeDepth--;
        bt_store_header(tree);
        // The tree no longer names the old root: a map that cannot free it
        // leaves a leak, and the failure is answered.
        if (bt_free_node(tree, old) < 0) return -1;
    }
    return 0;
}

} // namespace

// ---- One node -----------------------------------------------------------

int bti_ll_insert_record(bt_iterator *it, const void *bytes, uint32_t length) {
    BT_ASSERT(it && it->buffer && bytes);
    if (uint64_t(length) + 2 > bti_free_space_in_node(it)) return fail(it, BTI_ERR_NO_ROOM);
    std::memcpy(open_gap(it, length), bytes, length);
    bti_mark_dirty(it);
    it->data = NOT_DECODED;
    count_leaf_records(it, 1);
    return 0;
}

int bti_ll_insert_key_and_data(bt_iterator *it, const void *key, uint32_t keyLength,
                               const void *data, uint32_t dataLength) {
    bt_tree *tree = it->tree;
    BT_ASSERT(it->buffer && key && keyLength && (data || dataLength == 0));
    BT_ASSERT(keyLength <= tree->header.maxKeyLength);
    const uint32_t height = bt_node_height(it->buffer);
    const uint32_t size = bt_record_size(tree, height, keyLength, dataLength);
    if (uint64_t(size) + 2 > bti_free_space_in_node(it)) return fail(it, BTI_ERR_NO_ROOM);
    uint8_t *record = open_gap(it, size);
    bt_encode_record(tree, height, record, key, keyLength, data, dataLength);
    const uint32_t dataStart = size - dataLength - (dataLength & 1);
    const uint32_t attributes = tree->header.attributes;
    const uint32_t field =
        (attributes & kBTFixedKeysMask) ? 0 : ((attributes & kBTBigKeysMask) ? 2 : 1);
    it->key = record + field;
    it->keyLength = uint16_t(keyLength);
    it->data = record + dataStart;
    it->dataLength = uint16_t(dataLength);
    bti_mark_dirty(it);
    count_leaf_records(it, 1);
    return 0;
}

void bti_ll_delete_record(bt_iterator *it) {
    BT_ASSERT(it && it->buffer);
    uint8_t *n = it->buffer;
    const uint32_t ns = node_size(it);
    const uint32_t count = bt_node_nrecs(n);
    if (it->record >= count) return;
    const uint32_t at = bt_offset(n, ns, it->record);
    const uint32_t next = bt_offset(n, ns, it->record + 1);
    const uint32_t end = bt_offset(n, ns, count);
    const uint32_t length = next - at;
    std::memmove(n + at, n + next, end - next);
    for (uint32_t i = it->record + 1; i <= count; i++)
        bt_put16(bt_offset_slot(n, ns, i - 1), bt_offset(n, ns, i) - length);
    bt_set_nrecs(n, count - 1);
    bti_mark_dirty(it);
    it->data = NOT_DECODED;
    count_leaf_records(it, -1);
}

// ---- Tree-level insertion -----------------------------------------------

int bti_insert_record_unsafe(bt_iterator *it, bt_path_entry *path, const void *key,
                             uint32_t keyLength, const void *data, uint32_t dataLength) {
    bt_tree *tree = it->tree;
    BTHeaderRec *h = bt_header(tree);
    if (!h) return fail(it, BTI_ERR_READ);
    BT_ASSERT(it && key && data && keyLength && keyLength <= h->maxKeyLength);
    const Pending rec{key, keyLength, data, dataLength};
    if (h->rootNode == 0) {
        uint32_t node = bt_alloc_node(tree);
        if (!node) return -1;
        if (bti_init_node(it, node, kBTLeafNode, 1) < 0) {
            (void)bt_free_node(tree, node); // failing already; an unfreed node is only a leak
            return -1;
        }
        if (bti_ll_insert_key_and_data(it, key, keyLength, data, dataLength) < 0) {
            bti_leave_buffer(it);
            (void)bt_free_node(tree, node); // failing already; an unfreed node is only a leak
            return -1;
        }
        h->rootNode = h->firstLeafNode = h->lastLeafNode = node;
        h->treeDepth = 1;
        bt_store_header(tree);
        return 0;
    }
    BT_ASSERT(bti_node(it) && path);
    if (it->record < bt_node_nrecs(it->buffer)) {
        uint32_t storedLength;
        const void *stored = bti_key(it, &storedLength);
        if (stored && bt_compare_keys(tree, stored, storedLength, key, keyLength) == 0)
            return fail(it, BTI_ERR_DUPLICATE);
    }
    return insert_at_level(it, path, rec, bt_node_height(it->buffer), false);
}

int bt_insert_record_unsafe(bt_tree *tree, const void *key, uint32_t keyLength, const void *data,
                            uint32_t dataLength) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    BT_ASSERT(key && data && keyLength && keyLength <= h->maxKeyLength);
    PathBuffer path(h->treeDepth + 2u);
    bt_iterator it;
    bti_stack_init(&it, tree);
    int result = bti_find_key(&it, key, keyLength, path.data());
    if (result < 0 && it.error != BTI_ERR_EMPTY) {
        tree->error = BT_ERR_INSERT + it.error;
    } else {
        result = bti_insert_record_unsafe(&it, path.data(), key, keyLength, data, dataLength);
        if (result < 0) tree->error = BT_ERR_INSERT + it.error;
    }
    bti_stack_cleanup_abc(&it);
    return result;
}

// ---- Deletion -----------------------------------------------------------

namespace {

int delete_at(bt_iterator *it, bt_path_entry *path);

// Removes (freed) or re-keys the parent record of a node of `height`.
int parent_work(bt_iterator *it, bt_path_entry *path, uint32_t height, uint32_t node, bool freed) {
    bt_tree *tree = it->tree;
    bt_iterator parent;
    bti_stack_init(&parent, tree);
    int r = bti_goto_record(&parent, path[height + 1].node, path[height + 1].record);
    if (r == 0 && record_child(&parent) != node) r = fail(&parent, BTI_ERR_PARENT);
    if (r == 0) {
        if (freed) {
            r = delete_at(&parent, path);
        } else {
            bool ok;
            std::vector<uint8_t> key = first_key(tree, node, &ok);
            if (!ok) {
                r = fail(&parent, BTI_ERR_READ);
            } else {
                bti_ll_delete_record(&parent);
                uint8_t child[4];
                bt_put32(child, node);
                r = insert_at_level(&parent, path, {key.data(), uint32_t(key.size()), child, 4},
                                    height + 1, true);
            }
        }
    }
    if (r < 0) it->error = parent.error;
    bti_stack_cleanup_abc(&parent);
    return r;
}

int delete_at(bt_iterator *it, bt_path_entry *path) {
    BT_ASSERT(it && path && it->buffer);
    bt_tree *tree = it->tree;
    uint8_t *n = it->buffer;
    const uint32_t node = it->node;
    const uint32_t height = bt_node_height(n);
    const uint32_t position = it->record;
    if (bt_node_nrecs(n) == 0) return fail(it, BTI_ERR_EMPTY_NODE);
    const bool isRoot = node == tree->header.rootNode;
    bti_ll_delete_record(it);
    if (bt_node_nrecs(n) > 0) {
        if (isRoot) return bt_node_nrecs(n) == 1 ? collapse_root(it) : 0;
        if (position != 0) return 0;
        return parent_work(it, path, height, node, false);
    }
    // Emptied: unlink it from its siblings, reading both before changing either.
    const uint32_t next = bt_node_flink(n), prev = bt_node_blink(n);
    const bool leaf = bt_node_kind(n) == kBTLeafNode;
    uint8_t *prevBytes = prev ? bt_get_buffer(tree, prev) : nullptr;
    uint8_t *nextBytes = next ? bt_get_buffer(tree, next) : nullptr;
    if ((prev && !prevBytes) || (next && !nextBytes)) {
        bt_release_buffer(tree, prevBytes);
        bt_release_buffer(tree, nextBytes);
        return fail(it, BTI_ERR_READ);
    }
    BTHeaderRec *h = &tree->header;
    if (prevBytes) {
        bt_set_flink(prevBytes, next);
        bt_mark_buffer_dirty(tree, prevBytes);
        bt_release_buffer(tree, prevBytes);
    } else if (leaf) {
        h->firstLeafNode = next;
        bt_store_header(tree);
    }
    if (nextBytes) {
        bt_set_blink(nextBytes, prev);
        bt_mark_buffer_dirty(tree, nextBytes);
        bt_release_buffer(tree, nextBytes);
    } else if (leaf) {
        h->lastLeafNode = prev;
        bt_store_header(tree);
    }
    // The node is unlinked whatever the map answers: one that cannot be
    // freed is a leak, and the delete answers the failure once the tree
    // is whole again.
    const int freed = bt_free_node(tree, node);
    if (isRoot) {
        h->rootNode = 0;
        h->treeDepth = 0;
        bt_store_header(tree);
        return freed < 0 ? -1 : 0;
    }
    const int parent = parent_work(it, path, height, node, true);
    return parent < 0 || freed < 0 ? -1 : parent;
}

} // namespace

int bti_delete_record_unsafe(bt_iterator *iterator, bt_path_entry *path) {
    BT_ASSERT(iterator && path);
    return delete_at(iterator, path);
}

int bt_delete_record_unsafe(bt_tree *tree, const void *key, uint32_t keyLength) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    BT_ASSERT(tree && key && keyLength);
    PathBuffer path(h->treeDepth + 2u);
    bt_iterator it;
    bti_stack_init(&it, tree);
    int result = bti_find_key(&it, key, keyLength, path.data());
    if (result == 0 && it.record >= bt_node_nrecs(it.buffer)) {
        it.error = BTI_ERR_END;
        result = -1;
    }
    if (result < 0) {
        if (it.error != BTI_ERR_READ) tree->error = BT_ERR_DELETE + it.error;
    } else {
        uint32_t storedLength;
        const void *stored = bti_key(&it, &storedLength);
        if (!stored || bt_compare_keys(tree, key, keyLength, stored, storedLength) != 0) {
            tree->error = BT_ERR_DELETE + 0xd;
            result = -1;
        } else if ((result = bti_delete_record_unsafe(&it, path.data())) < 0 &&
                   it.error != BTI_ERR_READ) {
            tree->error = BT_ERR_DELETE + it.error;
        }
    }
    bti_stack_cleanup_abc(&it);
    return result;
}

int bt_data_for_key(bt_tree *tree, const void *key, uint32_t keyLength, void **data,
                    uint32_t *dataLength) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    BT_ASSERT(tree && key && keyLength && data && dataLength);
    BT_ASSERT(keyLength <= h->maxKeyLength);
    bt_iterator it;
    bti_stack_init(&it, tree);
    int result = bti_find_key(&it, key, keyLength, nullptr);
    if (result == 0 && it.record >= bt_node_nrecs(it.buffer)) {
        it.error = BTI_ERR_END;
        result = -1;
    }
    if (result < 0) {
        if (it.error != BTI_ERR_READ) tree->error = BT_ERR_LOOKUP + it.error;
    } else {
        uint32_t storedLength, length;
        const void *stored = bti_key(&it, &storedLength);
        const void *found = bti_data(&it, &length);
        if (!stored || bt_compare_keys(tree, key, keyLength, stored, storedLength) != 0) {
            tree->error = BT_ERR_LOOKUP + 0xd;
            result = -1;
        } else {
            if (!*data || *dataLength < length) {
                if (*data) tree->callbacks->free(*data, *dataLength);
                *data = length ? tree->callbacks->alloc(length) : nullptr;
                *dataLength = 0;
                if (length && !*data) {
                    tree->error = uint32_t(BT_ERR_LOOKUP) + BTI_ERR_NO_MEMORY;
                    result = -1;
                }
            }
            if (result == 0) {
                if (length) std::memcpy(*data, found, length);
                *dataLength = length;
            }
        }
    }
    bti_stack_cleanup_abc(&it);
    return result;
}
