// Iterators: positions in a tree, stepping along the leaf chain and key
// search from the root.
#include "btree/btree_internal.h"

#include <cstring>

namespace {

const uint8_t *const NOT_DECODED = reinterpret_cast<const uint8_t *>(uintptr_t(1));

void mark_undecoded(bt_iterator *it) {
    it->data = NOT_DECODED;
}

uint32_t node_size(const bt_iterator *it) {
    return it->tree->header.nodeSize;
}

void decode(bt_iterator *it) {
    if (it->data != NOT_DECODED) return;
    it->key = nullptr;
    it->data = nullptr;
    it->keyLength = 0;
    it->dataLength = 0;
    if (!it->buffer || it->record >= bt_node_nrecs(it->buffer)) return;
    const uint32_t size = node_size(it);
    uint32_t start = bt_offset(it->buffer, size, it->record);
    uint32_t end = bt_offset(it->buffer, size, it->record + 1);
    bt_record_view v;
    // Nodes passed their check when read; a decode failure can only come
    // from a node changed in memory, and then nothing is exposed.
    if (end < start || end > size ||
        it->tree->decoder(it->tree, it->buffer + start, end - start, &v) < 0)
        return;
    it->key = v.key;
    it->keyLength = uint16_t(v.keyLength);
    it->data = v.data;
    it->dataLength = uint16_t(v.dataLength);
}

void init_iterator(bt_iterator *it, bt_tree *tree, uint32_t magic) {
    std::memset(static_cast<void *>(it), 0, sizeof *it);
    it->tree = tree;
    it->node = ~0u;
    it->magic = magic;
    it->owner = pthread_self();
    mark_undecoded(it);
}

int fail(bt_iterator *it, uint32_t error) {
    it->error = error;
    return -1;
}

// Child node named by the data of the current index record; 0 for none.
uint32_t current_child(bt_iterator *it) {
    decode(it);
    if (!it->data || it->dataLength < 4) return 0;
    return bt_get32(it->data);
}

} // namespace

// ---- Life cycle ---------------------------------------------------------

bt_iterator *bti_create(bt_tree *tree) {
    auto *it = static_cast<bt_iterator *>(tree->callbacks->alloc(sizeof(bt_iterator)));
    if (!it) return nullptr;
    init_iterator(it, tree, BTI_MAGIC_HEAP);
    return it;
}

void bti_stack_init(bt_iterator *it, bt_tree *tree) {
    init_iterator(it, tree, BTI_MAGIC_STACK);
}
void bti_static_init(bt_iterator *it, bt_tree *tree) {
    init_iterator(it, tree, BTI_MAGIC_STATIC);
}

bt_iterator *bti_copy(bt_iterator *source) {
    bt_tree *tree = source->tree;
    auto *it = static_cast<bt_iterator *>(tree->callbacks->alloc(sizeof(bt_iterator)));
    if (!it) {
        source->error = BTI_ERR_NO_MEMORY;
        return nullptr;
    }
    *it = *source;
    it->next = nullptr;
    it->prev = nullptr;
    it->buffer = nullptr;
    if (source->buffer) {
        bt_retain_buffer(tree, source->buffer);
        bti_set_buffer(source->buffer, it);
        it->record = source->record;
        it->key = source->key;
        it->data = source->data;
    }
    return it;
}

void bti_leave_buffer(bt_iterator *it) {
    if (it->buffer) bti_set_buffer(nullptr, it);
}

void bti_release(bt_iterator *iterator) {
    if (!iterator) return;
    bool free = iterator->magic == BTI_MAGIC_HEAP;
    BT_ASSERT(free || iterator->magic == BTI_MAGIC_STATIC);
    bti_leave_buffer(iterator);
    iterator->magic = BTI_MAGIC_RELEASED;
    if (free) iterator->tree->callbacks->free(iterator, sizeof(bt_iterator));
}

void bti_stack_cleanup_abc(bt_iterator *iter) {
    BT_ASSERT(iter->magic == BTI_MAGIC_STACK);
    bti_leave_buffer(iter);
}

uint32_t bti_error(const bt_iterator *it) {
    return it->error;
}
void bti_set_error(bt_iterator *it, uint32_t error) {
    it->error = error;
}
uint32_t bti_node(const bt_iterator *it) {
    return it->buffer ? it->node : 0;
}
uint32_t bti_record_index(const bt_iterator *it) {
    return it->record;
}

// ---- Positioning --------------------------------------------------------

int bti_goto_record(bt_iterator *it, uint32_t node, uint32_t record) {
    if (!it->buffer || bt_buffer_node(it->buffer) != node) {
        // Node numbers come from disk (header, links, index records): one
        // outside the tree is a failed read, not a request for ~0.
        if (node != 0) {
            BTHeaderRec *h = bt_header(it->tree);
            if (!h || node >= h->totalNodes) return fail(it, BTI_ERR_READ);
        }
        uint8_t *bytes = bt_get_buffer(it->tree, node);
        if (!bytes) return fail(it, BTI_ERR_READ);
        bti_set_buffer(bytes, it);
    }
    uint32_t count = bt_node_nrecs(it->buffer);
    it->record = record < count ? record : count;
    mark_undecoded(it);
    return 0;
}

int bti_goto_map_record(bt_iterator *it) {
    return bti_goto_record(it, 0, 2);
}

namespace {

int goto_header_node(bt_iterator *it, uint32_t BTHeaderRec::*field, uint32_t record) {
    BTHeaderRec *h = bt_header(it->tree);
    if (!h) return fail(it, BTI_ERR_READ);
    if (h->*field == 0) return fail(it, BTI_ERR_EMPTY);
    return bti_goto_record(it, h->*field, record);
}

} // namespace

int bti_goto_first_index_record_unsafe(bt_iterator *it) {
    return goto_header_node(it, &BTHeaderRec::rootNode, 0);
}
int bti_goto_first_record_unsafe(bt_iterator *it) {
    return goto_header_node(it, &BTHeaderRec::firstLeafNode, 0);
}
int bti_goto_last_record_unsafe(bt_iterator *it) {
    return goto_header_node(it, &BTHeaderRec::lastLeafNode, ~0u);
}

void bti_goto_record_in_node(bt_iterator *it, uint32_t record) {
    BT_ASSERT(it && it->buffer);
    uint32_t count = bt_node_nrecs(it->buffer);
    it->record = record < count ? record : count;
    mark_undecoded(it);
}

void bti_reset_record(bt_iterator *it) {
    bti_goto_record_in_node(it, 0);
}
void bti_last_in_node(bt_iterator *it) {
    bti_goto_record_in_node(it, ~0u);
}

// ---- Stepping -----------------------------------------------------------

int bti_next_in_node(bt_iterator *it) {
    BT_ASSERT(it && it->buffer);
    uint32_t count = bt_node_nrecs(it->buffer);
    if (it->record + 1 >= count) {
        it->record = count;
        mark_undecoded(it);
        return fail(it, BTI_ERR_END);
    }
    it->record++;
    mark_undecoded(it);
    return 0;
}

int bti_prev_in_node(bt_iterator *it) {
    BT_ASSERT(it && it->buffer);
    if (it->record == 0) return fail(it, BTI_ERR_BEGIN);
    it->record--;
    mark_undecoded(it);
    return 0;
}

int bti_next_unsafe(bt_iterator *it) {
    BT_ASSERT(it && it->buffer);
    if (it->record + 1 < bt_node_nrecs(it->buffer)) {
        it->record++;
        mark_undecoded(it);
        return 0;
    }
    // Follow fLink past empty nodes; a damaged chain cannot hold more links
    // than the tree has nodes.
    bt_cycle_guard guard(it->node);
    uint8_t *node = it->buffer;
    bt_retain_buffer(it->tree, node);
    for (;;) {
        uint32_t next = bt_node_flink(node);
        bool loop = next != 0 && guard.repeats(next);
        if (next == 0 || loop) {
            bt_release_buffer(it->tree, node);
            it->record = bt_node_nrecs(it->buffer);
            mark_undecoded(it);
            return fail(it, next == 0 ? BTI_ERR_END : BTI_ERR_READ);
        }
        uint8_t *bytes = bt_get_buffer(it->tree, next);
        bt_release_buffer(it->tree, node);
        if (!bytes) return fail(it, BTI_ERR_READ);
        node = bytes;
        if (bt_node_nrecs(node)) break;
    }
    bti_set_buffer(node, it);
    it->record = 0;
    mark_undecoded(it);
    return 0;
}

int bti_prev_unsafe(bt_iterator *it) {
    BT_ASSERT(it && it->buffer);
    if (it->record > 0) {
        uint32_t count = bt_node_nrecs(it->buffer);
        it->record = (it->record > count ? count : it->record) - 1;
        mark_undecoded(it);
        return 0;
    }
    bt_cycle_guard guard(it->node);
    uint8_t *node = it->buffer;
    bt_retain_buffer(it->tree, node);
    for (;;) {
        uint32_t prev = bt_node_blink(node);
        bool loop = prev != 0 && guard.repeats(prev);
        if (prev == 0 || loop) {
            bt_release_buffer(it->tree, node);
            return fail(it, prev == 0 ? BTI_ERR_BEGIN : BTI_ERR_READ);
        }
        uint8_t *bytes = bt_get_buffer(it->tree, prev);
        bt_release_buffer(it->tree, node);
        if (!bytes) return fail(it, BTI_ERR_READ);
        node = bytes;
        if (bt_node_nrecs(node)) break;
    }
    bti_set_buffer(node, it);
    it->record = bt_node_nrecs(node) - 1u;
    mark_undecoded(it);
    return 0;
}

namespace {

enum class Field { Record, Key, Data };

const void *read_part(bt_iterator *it, Field part, uint32_t *length) {
    switch (part) {
    case Field::Record:
        return bti_record(it, length);
    case Field::Key:
        return bti_key(it, length);
    case Field::Data:
        return bti_data(it, length);
    }
    return nullptr;
}

const void *step_and_read(bt_iterator *it, bool forward, Field part, uint32_t *length) {
    if ((forward ? bti_next_unsafe(it) : bti_prev_unsafe(it)) < 0) {
        if (length) *length = 0;
        return nullptr;
    }
    return read_part(it, part, length);
}

} // namespace

const void *bti_next_record(bt_iterator *it, uint32_t *length) {
    return step_and_read(it, true, Field::Record, length);
}
const void *bti_next_key(bt_iterator *it, uint32_t *length) {
    return step_and_read(it, true, Field::Key, length);
}
const void *bti_next_data(bt_iterator *it, uint32_t *length) {
    return step_and_read(it, true, Field::Data, length);
}
const void *bti_prev_record(bt_iterator *it, uint32_t *length) {
    return step_and_read(it, false, Field::Record, length);
}
const void *bti_prev_key(bt_iterator *it, uint32_t *length) {
    return step_and_read(it, false, Field::Key, length);
}
const void *bti_prev_data(bt_iterator *it, uint32_t *length) {
    return step_and_read(it, false, Field::Data, length);
}

// ---- Reading ------------------------------------------------------------

const void *bti_record(bt_iterator *it, uint32_t *length) {
    if (!it->buffer || it->record >= bt_node_nrecs(it->buffer)) {
        if (length) *length = 0;
        return nullptr;
    }
    const uint32_t size = node_size(it);
    uint32_t start = bt_offset(it->buffer, size, it->record);
    if (length) *length = bt_offset(it->buffer, size, it->record + 1) - start;
    return it->buffer + start;
}

const void *bti_key(bt_iterator *it, uint32_t *length) {
    decode(it);
    if (length) *length = it->keyLength;
    return it->key;
}

const void *bti_data(bt_iterator *it, uint32_t *length) {
    decode(it);
    if (length) *length = it->dataLength;
    return it->data;
}

uint32_t bti_record_len(bt_iterator *it, uint32_t record) {
    if (!it->buffer) return 0;
    uint32_t count = bt_node_nrecs(it->buffer);
    if (it->record > count || record >= count) return 0;
    const uint32_t size = node_size(it);
    return uint32_t(bt_offset(it->buffer, size, record + 1) - bt_offset(it->buffer, size, record));
}

int8_t bti_node_type(const bt_iterator *iterator) {
    BT_ASSERT(iterator && iterator->buffer);
    return bt_node_kind(iterator->buffer);
}

uint8_t bti_node_height(const bt_iterator *iterator) {
    BT_ASSERT(iterator && iterator->buffer);
    return bt_node_height(iterator->buffer);
}

uint8_t *bti_buffer(const bt_iterator *it) {
    return it->buffer;
}

uint32_t bti_num_records(const bt_iterator *it) {
    return it->buffer ? bt_node_nrecs(it->buffer) : 0;
}

uint32_t bti_free_space_in_node(const bt_iterator *it) {
    const uint32_t size = node_size(it);
    uint32_t count = bt_node_nrecs(it->buffer);
    return (size - 2 * count - 2) - bt_offset(it->buffer, size, count);
}

uint8_t *bti_record_offset_ptr(const bt_iterator *it, uint32_t record) {
    return bt_offset_slot(it->buffer, node_size(it), record);
}

void bti_mark_dirty(bt_iterator *it) {
    bt_mark_buffer_dirty(it->tree, it->buffer);
}

// ---- Search -------------------------------------------------------------

namespace {

// The first record of the node in the iterator whose key is not below `key`
// (the record count when none); `cmp` learns how that record's key compares.
// The engine's own decoders are inlined in the halving loop.
uint32_t place_in_node(bt_iterator *it, const void *key, uint32_t keyLength, int *cmp) {
    bt_tree *tree = it->tree;
    const int field = bt_decoder_field(tree);
    const uint8_t *bytes = it->buffer;
    const uint32_t size = tree->header.nodeSize;
    uint32_t lo = 0, hi = bt_node_nrecs(bytes);
    *cmp = 1;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t start = bt_offset(bytes, size, mid);
        const uint32_t end = bt_offset(bytes, size, mid + 1);
        bt_record_view v{nullptr, 0, nullptr, 0};
        if (end < start || end > size ||
            (field >= 0
                 ? bt_decode_with_field(tree, bytes + start, end - start, uint32_t(field), &v)
                 : tree->decoder(tree, bytes + start, end - start, &v)) < 0)
            v = {nullptr, 0, nullptr, 0};
        const int c = tree->compare(key, keyLength, v.key, v.keyLength, tree->context);
        if (c > 0) {
            lo = mid + 1;
        } else {
            hi = mid;
            *cmp = c;
        }
    }
    return lo;
}

// Looks for `key` in the left sibling of the leaf in the iterator, which
// stands on its record 0: when that leaf holds a record not below it, the
// iterator stands on the first such record there, else as it was.
bool find_in_left_leaf(bt_iterator *it, const void *key, uint32_t keyLength) {
    const uint32_t node = it->node;
    const uint32_t error = it->error;
    const uint32_t left = bt_node_blink(it->buffer);
    if (!left || left == node) return false;
    if (bti_goto_record(it, left, 0) == 0 && bt_node_kind(it->buffer) == kBTLeafNode &&
        bt_node_height(it->buffer) == 1 && bt_node_flink(it->buffer) == node) {
        int cmp = 1;
        const uint32_t at = place_in_node(it, key, keyLength, &cmp);
        if (at < bt_node_nrecs(it->buffer)) {
            it->record = at;
            it->error = 0;
            mark_undecoded(it);
            return true;
        }
    }
    // Back where the index led, as the search left it.
    if (bti_goto_record(it, node, 0) < 0) return false;
    it->error = error;
    return false;
}

} // namespace

int bti_find_key_unsafe(bt_iterator *it, const void *key, uint32_t keyLength, bt_path_entry *path) {
    BT_ASSERT(key && keyLength);
    if (bti_goto_first_index_record_unsafe(it) < 0) return -1;
    bt_tree *tree = it->tree;
    uint32_t h = bt_node_height(it->buffer);
    // The path is sized by treeDepth: a root of another height would send
    // the search outside it.
    if (h != tree->header.treeDepth || h == 0) {
        BT_LOG(tree, "Incorrect node height detected during search (expected %u, saw %u).\n",
               tree->header.treeDepth, h);
        return fail(it, BTI_ERR_HEIGHT);
    }
    if (path) path[h] = {it->node, 0};
    for (;;) {
        int8_t kind = bt_node_kind(it->buffer);
        if (kind != kBTLeafNode && kind != kBTIndexNode) {
            BT_LOG(tree, "Non-leaf node of type %d encountered during search.\n", kind);
            return fail(it, BTI_ERR_KIND);
        }
        const bool index = kind == kBTIndexNode;
        // The stopping place is the first record whose key is not below the
        // searched key; records are in key order, so halving finds the same
        // place as a scan from record 0 would.
        const uint32_t count = bt_node_nrecs(it->buffer);
        int stopCompare = 1;
        const uint32_t lo = place_in_node(it, key, keyLength, &stopCompare);
        it->record = lo;
        mark_undecoded(it);
        const bool atEnd = lo == count;
        const bool stoppedOnEqual = !atEnd && stopCompare == 0;
        if (atEnd && count) it->error = BTI_ERR_END; // as a scan running off the node
        const bool haveRemembered = index && lo > 0;
        uint32_t remembered = 0;
        if (haveRemembered) {
            it->record = lo - 1;
            mark_undecoded(it);
            remembered = current_child(it);
            if (path) path[h] = {it->node, lo - 1};
            it->record = lo;
            mark_undecoded(it);
        }
        if (!index) {
            // Below the leaf's first key: in a sound tree only the first
            // leaf is reached so. Records that moved into the left sibling
            // stand there before the index key naming the leaf's new first
            // record is on the disk (a host without a journal writes the
            // leaves first); a lookup finds them there. A search for a
            // change (with a path) keeps the place the index gives.
            if (!path && lo == 0 && count && stopCompare != 0)
                (void)find_in_left_leaf(it, key, keyLength);
            return 0;
        }

        uint32_t child;
        if (haveRemembered && (atEnd || !stoppedOnEqual)) {
            child = remembered;
        } else {
            child = atEnd ? 0 : current_child(it);
            if (path) path[h].record = it->record;
        }
        if (child == 0) {
            BT_LOG(tree, "Bad (zero) next node during search.\n");
            return fail(it, BTI_ERR_ZERO_CHILD);
        }
        if (bti_goto_record(it, child, 0) < 0) return -1;
        uint32_t height = bt_node_height(it->buffer);
        if (height != h - 1) {
            BT_LOG(tree, "Incorrect node height detected during search (expected %u, saw %u).\n",
                   h - 1, height);
            return fail(it, BTI_ERR_HEIGHT);
        }
        h--;
        if (path) path[h] = {child, 0};
        kind = bt_node_kind(it->buffer);
        if (h == 1 && kind != kBTLeafNode) {
            BT_LOG(tree, "Node of type %d has leaf-node height!\n", kind);
            return fail(it, BTI_ERR_KIND);
        }
        // A node of another kind above the leaves stops the search (at the
        // top of the loop): its records are not keys.
    }
}

int bti_find_key(bt_iterator *it, const void *key, uint32_t keyLength, bt_path_entry *path) {
    bti_leave_buffer(it);
    bt_host_lock(it->tree);
    int result = bti_find_key_unsafe(it, key, keyLength, path);
    bt_host_unlock(it->tree);
    return result;
}

int bti_find_key_or_next(bt_iterator *it, const void *key, uint32_t keyLength) {
    bti_leave_buffer(it);
    bt_host_lock(it->tree);
    int result = bti_find_key_unsafe(it, key, keyLength, nullptr);
    if (result == 0 && it->record >= bt_node_nrecs(it->buffer)) {
        // Past the leaf's last record: the next key is the next leaf's first.
        result = bti_next_unsafe(it);
    }
    bt_host_unlock(it->tree);
    return result;
}

int bti_find_key_or_prev(bt_iterator *it, const void *key, uint32_t keyLength) {
    bti_leave_buffer(it);
    bt_host_lock(it->tree);
    int result = bti_find_key_unsafe(it, key, keyLength, nullptr);
    if (result == 0) {
        uint32_t storedLength;
        const void *stored = bti_key(it, &storedLength);
        bool exact = stored && it->tree->compare(key, keyLength, stored, storedLength,
                                                 it->tree->context) == 0;
        // No key at or before the searched one is a failure, not a position.
        if (!exact) result = bti_prev_unsafe(it);
    }
    bt_host_unlock(it->tree);
    return result;
}

// ---- Node set-up --------------------------------------------------------

int bti_init_node(bt_iterator *it, uint32_t node, int8_t kind, uint8_t height) {
    uint8_t *bytes = bt_new_buffer(it->tree, node);
    if (!bytes) return fail(it, BTI_ERR_READ);
    const uint32_t size = node_size(it);
    std::memset(bytes, 0, size);
    bytes[8] = uint8_t(kind);
    bytes[9] = height;
    bt_put16(bt_offset_slot(bytes, size, 0), BT_NODE_DESCRIPTOR_SIZE);
    bti_set_buffer(bytes, it);
    it->record = 0;
    mark_undecoded(it);
    bt_mark_buffer_dirty(it->tree, bytes);
    return 0;
}

int bti_copy_node_to(bt_iterator *it, uint32_t node) {
    uint8_t *bytes = bt_new_buffer(it->tree, node);
    if (!bytes) return fail(it, BTI_ERR_READ);
    std::memcpy(bytes, it->buffer, node_size(it));
    bt_mark_buffer_dirty(it->tree, bytes);
    bt_release_buffer(it->tree, bytes);
    return 0;
}
