// Node buffers: one shared, reference-counted copy of each node in use,
// found through a 1024-chain hash, kept on a free list after its last release
// and written back in the order it was first dirtied (dirty ones only at a
// flush while the host keeps them). Nodes not held are read one at a time,
// or, while read-ahead is on, a window of nodes at a time.
#include "btree/btree_internal.h"
#include "libfsutils/btree/bt_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Lists whose links are (next, address of the previous one's next).
void hash_insert(bt_tree *tree, bt_buffer *b) {
    bt_buffer **head = &tree->hash[b->node & (BT_HASH_SIZE - 1)];
    b->hashNext = *head;
    if (*head) (*head)->hashPrev = &b->hashNext;
    *head = b;
    b->hashPrev = head;
}

void hash_remove(bt_buffer *b) {
    if (!b->hashPrev) return;
    *b->hashPrev = b->hashNext;
    if (b->hashNext) b->hashNext->hashPrev = b->hashPrev;
    b->hashNext = nullptr;
    b->hashPrev = nullptr;
}

void free_append(bt_tree *tree, bt_buffer *b) {
    b->freeNext = nullptr;
    b->freePrev = tree->freeTail;
    *tree->freeTail = b;
    tree->freeTail = &b->freeNext;
    tree->freeCount++;
}

void free_remove(bt_tree *tree, bt_buffer *b) {
    *b->freePrev = b->freeNext;
    if (b->freeNext)
        b->freeNext->freePrev = b->freePrev;
    else
        tree->freeTail = b->freePrev;
    b->freeNext = nullptr;
    b->freePrev = nullptr;
    tree->freeCount--;
}

void dirty_append(bt_tree *tree, bt_buffer *b) {
    b->dirtyNext = nullptr;
    b->dirtyPrev = tree->dirtyTail;
    *tree->dirtyTail = b;
    tree->dirtyTail = &b->dirtyNext;
}

void dirty_remove(bt_tree *tree, bt_buffer *b) {
    *b->dirtyPrev = b->dirtyNext;
    if (b->dirtyNext)
        b->dirtyNext->dirtyPrev = b->dirtyPrev;
    else
        tree->dirtyTail = b->dirtyPrev;
    b->dirtyNext = nullptr;
    b->dirtyPrev = nullptr;
}

bt_buffer *hash_find(bt_tree *tree, uint32_t node) {
    for (bt_buffer *b = tree->hash[node & (BT_HASH_SIZE - 1)]; b; b = b->hashNext)
        if (b->node == node) return b;
    return nullptr;
}

void take_reference(bt_tree *tree, bt_buffer *b) {
    if (b->refcnt++ == 0) free_remove(tree, b);
}

// The unused buffer to take or free next: the oldest one, or, while the host
// keeps dirty nodes in memory, the oldest that needs no write.
bt_buffer *oldest_unused(bt_tree *tree) {
    if (!bt_keeps_dirty(tree)) return tree->freeHead;
    for (bt_buffer *b = tree->freeHead; b; b = b->freeNext)
        if (!(b->flags & (BT_BUF_DIRTY | BT_BUF_WRITING))) return b;
    return nullptr;
}

constexpr uint64_t kReadAheadBytes = 1u << 20;

// Whether a node's bytes are all zero; one pass over them, eight bytes at a
// time (node sizes are multiples of 512).
bool all_zero(const uint8_t *p, uint32_t size) {
    uint64_t any = 0;
    uint32_t i = 0;
    for (; i + 64 <= size; i += 64) {
        uint64_t w[8];
        std::memcpy(w, p + i, sizeof w);
        any |= w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
        if (any) return false;
    }
    for (; i < size; i++) any |= p[i];
    return any == 0;
}

// Reads one node: from the read-ahead window where it holds the node; as the
// start of a new window where the node follows the window or the node read
// alone last; else alone.
bool read_node(bt_tree *tree, uint32_t node, uint8_t *bytes) {
    const uint32_t size = tree->header.nodeSize;
    const auto alone = [&] {
        return tree->callbacks->read(uint64_t(node) * size, bytes, size, tree->context) ==
               int64_t(size);
    };
    pthread_mutex_lock(&tree->aheadMutex);
    if (!tree->ahead) {
        pthread_mutex_unlock(&tree->aheadMutex);
        return alone();
    }
    bool held = node >= tree->aheadFirst && node - tree->aheadFirst < tree->aheadCount;
    if (!held && !tree->aheadFailed && node < tree->header.totalNodes &&
        (node == tree->aheadNext ||
         (tree->aheadCount && node == tree->aheadFirst + tree->aheadCount))) {
        // Never past the tree's nodes. A window the storage cannot give
        // whole (a header counting more nodes than its file holds) is given
        // up for nodes read alone: it would fail again at every node.
        const uint32_t count = std::min(tree->aheadRoom, tree->header.totalNodes - node);
        const uint64_t length = uint64_t(count) * size;
        tree->aheadFirst = node;
        tree->aheadCount = 0;
        if (tree->callbacks->read(uint64_t(node) * size, tree->ahead, length, tree->context) ==
            int64_t(length)) {
            tree->aheadCount = count;
            held = true;
        } else {
            tree->aheadFailed = true;
        }
    }
    bool ok = true;
    if (held) {
        std::memcpy(bytes, tree->ahead + uint64_t(node - tree->aheadFirst) * size, size);
    } else {
        ok = alone();
        tree->aheadNext = node + 1;
    }
    pthread_mutex_unlock(&tree->aheadMutex);
    return ok;
}

// A node written through the tree: the window may hold its old bytes.
void drop_read_ahead(bt_tree *tree) {
    pthread_mutex_lock(&tree->aheadMutex);
    tree->aheadCount = 0;
    pthread_mutex_unlock(&tree->aheadMutex);
}

} // namespace

void bt_read_ahead(bt_tree *tree, bool on) {
    pthread_mutex_lock(&tree->aheadMutex);
    const uint64_t size = tree->header.nodeSize;
    if (on && tree->aheadUsers++ == 0 && size) {
        // Without room the reads go node by node, as without read-ahead. The
        // window only saves reads: it is not the host's to refuse, whose
        // refusals fail the operation that asked.
        const uint32_t room = uint32_t(std::max<uint64_t>(1, kReadAheadBytes / size));
        tree->ahead = static_cast<uint8_t *>(std::malloc(room * size));
        tree->aheadRoom = tree->ahead ? room : 0;
        tree->aheadCount = 0;
        tree->aheadNext = 0;
        tree->aheadFailed = false;
    } else if (!on && tree->aheadUsers && --tree->aheadUsers == 0 && tree->ahead) {
        std::free(tree->ahead);
        tree->ahead = nullptr;
        tree->aheadRoom = tree->aheadCount = 0;
    }
    pthread_mutex_unlock(&tree->aheadMutex);
}

uint32_t bt_buffer_node(const uint8_t *node) {
    return bt_buffer_of(node)->node;
}
uint32_t bt_buffer_refcount(const uint8_t *node) {
    return bt_buffer_of(node)->refcnt;
}

uint8_t *bt_get_buffer_ex(bt_tree *tree, uint32_t node, bool read) {
    BT_ASSERT(node != ~0u);
    if (node != 0 && !bt_header(tree)) return nullptr;
    const uint32_t nodeSize = tree->header.nodeSize;
    // Nodes outside the tree are never read: a damaged link must not send
    // us past the tree's storage.
    if (node != 0 && read && node >= tree->header.totalNodes) {
        tree->error = BT_ERR_BAD_NODE;
        return nullptr;
    }
    bool locked = false;
    pthread_mutex_lock(&tree->bufferMutex);
    bt_buffer *b;
    for (;;) {
        b = hash_find(tree, node);
        if (b) {
            if ((b->flags & BT_BUF_READING) && !(b->flags & BT_BUF_FAILED)) {
                pthread_cond_wait(&tree->bufferCondition, &tree->bufferMutex);
                continue;
            }
            uint8_t *result = nullptr;
            if (!(b->flags & BT_BUF_FAILED)) {
                take_reference(tree, b);
                if (!read) b->flags = uint8_t((b->flags & ~BT_BUF_ERASED) | BT_BUF_FRESH);
                result = bt_bytes_of(b);
            }
            pthread_mutex_unlock(&tree->bufferMutex);
            if (locked) bt_host_unlock(tree);
            return result;
        }
        if (read && !locked && tree->callbacks->trylock) {
            if (!tree->callbacks->trylock(tree->context)) {
                pthread_mutex_unlock(&tree->bufferMutex);
                bt_host_lock(tree);
                locked = true;
                pthread_mutex_lock(&tree->bufferMutex);
                continue;
            }
            locked = true;
        }
        b = oldest_unused(tree);
        if (!b) {
            b = static_cast<bt_buffer *>(tree->callbacks->alloc(nodeSize + BT_BUFFER_HEADER_SIZE));
            if (!b) {
                tree->error = BT_ERR_NO_MEMORY;
                pthread_mutex_unlock(&tree->bufferMutex);
                if (locked) bt_host_unlock(tree);
                return nullptr;
            }
            break;
        }
        BT_ASSERT(!b->refcnt);
        if (!(b->flags & (BT_BUF_DIRTY | BT_BUF_WRITING))) {
            free_remove(tree, b);
            hash_remove(b);
            break;
        }
        if (bt_flush_elt(tree, b) < 0) {
            pthread_mutex_unlock(&tree->bufferMutex);
            if (locked) bt_host_unlock(tree);
            return nullptr;
        }
    }
    std::memset(static_cast<void *>(b), 0, BT_BUFFER_HEADER_SIZE);
    b->node = node;
    b->refcnt = 1;
    hash_insert(tree, b);
    uint8_t *bytes = bt_bytes_of(b);
    if (!read) {
        b->flags |= BT_BUF_FRESH;
        pthread_mutex_unlock(&tree->bufferMutex);
        bt_mark_buffer_dirty(tree, bytes);
        return bytes;
    }
    b->flags |= BT_BUF_READING;
    pthread_mutex_unlock(&tree->bufferMutex);

    bool failed = false;
    if (!read_node(tree, node, bytes)) {
        tree->error = BT_ERR_READ;
        failed = true;
    } else if (node == 0 && bt_load_header_from_node(tree, bytes) < 0) {
        tree->error = BT_ERR_BAD_NODE;
        failed = true;
    }
    if (!failed && bt_check_node_internal(tree, bytes, node) < 0) {
        tree->error = BT_ERR_BAD_NODE;
        failed = true;
    }
    if (locked) bt_host_unlock(tree);
    pthread_mutex_lock(&tree->bufferMutex);
    b->flags &= uint8_t(~BT_BUF_READING);
    if (failed) {
        b->flags |= BT_BUF_FAILED;
        bt_release_elt(tree, b);
    }
    pthread_cond_broadcast(&tree->bufferCondition);
    pthread_mutex_unlock(&tree->bufferMutex);
    return failed ? nullptr : bytes;
}

uint8_t *bt_get_buffer(bt_tree *tree, uint32_t node) {
    return bt_get_buffer_ex(tree, node, true);
}
uint8_t *bt_new_buffer(bt_tree *tree, uint32_t node) {
    return bt_get_buffer_ex(tree, node, false);
}

void bt_retain_buffer(bt_tree *tree, uint8_t *node) {
    pthread_mutex_lock(&tree->bufferMutex);
    take_reference(tree, bt_buffer_of(node));
    pthread_mutex_unlock(&tree->bufferMutex);
}

void bt_release_buffer(bt_tree *tree, uint8_t *node) {
    if (!node) return;
    pthread_mutex_lock(&tree->bufferMutex);
    bt_release_elt(tree, bt_buffer_of(node));
    pthread_mutex_unlock(&tree->bufferMutex);
}

void bt_release_elt(bt_tree *tree, bt_buffer *b) {
    BT_ASSERT(b->refcnt);
    if (--b->refcnt) return;
    free_append(tree, b);
    while (tree->freeCount > BT_MAX_FREE_BUFFERS) {
        bt_buffer *oldest = oldest_unused(tree);
        if (!oldest) break; // every unused buffer is dirty and kept
        BT_ASSERT(!oldest->refcnt);
        if (!(oldest->flags & (BT_BUF_DIRTY | BT_BUF_WRITING))) {
            free_remove(tree, oldest);
            hash_remove(oldest);
            tree->callbacks->free(oldest, tree->header.nodeSize + BT_BUFFER_HEADER_SIZE);
        } else if (bt_flush_elt(tree, oldest) < 0) {
            break;
        }
    }
}

void bt_mark_buffer_dirty(bt_tree *tree, uint8_t *node) {
    if (!node) return;
    bt_buffer *b = bt_buffer_of(node);
    pthread_mutex_lock(&tree->bufferMutex);
    if (!(b->flags & BT_BUF_DIRTY)) {
        b->flags |= BT_BUF_DIRTY;
        dirty_append(tree, b);
    }
    pthread_mutex_unlock(&tree->bufferMutex);
}

int bt_flush_elt(bt_tree *tree, bt_buffer *b) {
    while (b->flags & BT_BUF_WRITING) pthread_cond_wait(&tree->bufferCondition, &tree->bufferMutex);
    if (b->flags & BT_BUF_FAILED) {
        tree->error = BT_ERR_WRITE;
        return -1;
    }
    if (!(b->flags & BT_BUF_DIRTY)) return 0;
    dirty_remove(tree, b);
    b->flags = uint8_t((b->flags & ~BT_BUF_DIRTY) | BT_BUF_WRITING);
    const uint32_t node = b->node;
    pthread_mutex_unlock(&tree->bufferMutex);

    const uint32_t nodeSize = tree->header.nodeSize;
    const uint8_t *bytes = bt_bytes_of(b);
    bool failed = false;
    // Forgotten buffers (node ~0 after an invalidation) and nodes beyond the
    // tree are dropped, not written.
    if (node < tree->header.totalNodes) {
        if (bt_node_nrecs(bytes)) BT_ASSERT(bt_check_node_internal(tree, bytes, node) >= 0);
        failed = tree->callbacks->write(uint64_t(node) * nodeSize, bytes, nodeSize,
                                        tree->context) != int64_t(nodeSize);
        drop_read_ahead(tree);
    }

    pthread_mutex_lock(&tree->bufferMutex);
    b->flags &= uint8_t(~BT_BUF_WRITING);
    if (!failed) b->flags &= uint8_t(~(BT_BUF_FRESH | BT_BUF_ERASED));
    if (failed) b->flags |= BT_BUF_FAILED;
    pthread_cond_broadcast(&tree->bufferCondition);
    if (failed) {
        tree->error = BT_ERR_WRITE;
        return -1;
    }
    return 0;
}

int bt_flush(bt_tree *tree) {
    bt_host_lock(tree);
    pthread_mutex_lock(&tree->bufferMutex);
    int result = 0;
    while (bt_buffer *b = tree->dirtyHead) {
        BT_ASSERT(b->flags & BT_BUF_DIRTY);
        if (bt_flush_elt(tree, b) < 0) {
            result = -1;
            break;
        }
    }
    pthread_mutex_unlock(&tree->bufferMutex);
    bt_host_unlock(tree);
    return result;
}

namespace {

bt_write_group group_of(const bt_buffer *b) {
    if (b->flags & BT_BUF_ERASED) return BT_GROUP_ERASED;
    if (b->flags & BT_BUF_FRESH) return BT_GROUP_NEW;
    // Forgotten buffers are dropped by the write, whichever group takes them.
    if (b->node == 0 || b->node == ~0u) return BT_GROUP_HEADER;
    const int8_t kind = bt_node_kind(bt_bytes_of(const_cast<bt_buffer *>(b)));
    if (kind == kBTLeafNode) return BT_GROUP_LEAVES;
    if (kind == kBTHeaderNode || kind == kBTMapNode) return BT_GROUP_HEADER;
    return BT_GROUP_INDEX;
}

bool in_group(const bt_buffer *b, bt_write_group group, uint32_t wave) {
    return group_of(b) == group && (group != BT_GROUP_LEAVES || wave == ~0u || b->wave == wave);
}

} // namespace

uint32_t bt_plan_leaf_waves(bt_tree *tree) {
    bt_host_lock(tree);
    pthread_mutex_lock(&tree->bufferMutex);
    std::vector<bt_buffer *> leaves;
    for (bt_buffer *b = tree->dirtyHead; b; b = b->dirtyNext) {
        b->wave = ~0u; // not planned yet
        if (group_of(b) == BT_GROUP_LEAVES) leaves.push_back(b);
    }
    // The dirty leaf on the left that a leaf waits for: found through the
    // new nodes between them (which the chain on the disk does not hold).
    auto waits_for = [&](const bt_buffer *b) -> bt_buffer * {
        uint32_t left = bt_node_blink(bt_bytes_of(const_cast<bt_buffer *>(b)));
        for (uint32_t steps = 0; left && steps <= tree->header.totalNodes; steps++) {
            bt_buffer *l = hash_find(tree, left);
            if (!l || !(l->flags & BT_BUF_DIRTY)) return nullptr;
            const bt_write_group g = group_of(l);
            if (g == BT_GROUP_LEAVES) return l;
            if (g != BT_GROUP_NEW) return nullptr;
            left = bt_node_blink(bt_bytes_of(l));
        }
        return nullptr;
    };
    uint32_t waves = 0;
    std::vector<bt_buffer *> path;
    for (bt_buffer *b : leaves) {
        path.clear();
        bt_buffer *at = b;
        while (at && at->wave == ~0u && path.size() <= leaves.size()) {
            path.push_back(at);
            at->wave = ~1u; // on the path: a loop of links ends here
            at = waits_for(at);
        }
        uint32_t wave = at && at->wave < ~1u ? at->wave + 1 : 0;
        for (auto it = path.rbegin(); it != path.rend(); ++it) (*it)->wave = wave++;
        waves = std::max(waves, wave);
    }
    pthread_mutex_unlock(&tree->bufferMutex);
    bt_host_unlock(tree);
    return waves;
}

int bt_flush_group(bt_tree *tree, bt_write_group group, uint32_t wave) {
    bt_host_lock(tree);
    pthread_mutex_lock(&tree->bufferMutex);
    int written = 0;
    for (;;) {
        bt_buffer *b = tree->dirtyHead;
        while (b && !in_group(b, group, wave)) b = b->dirtyNext;
        if (!b) break;
        if (bt_flush_elt(tree, b) < 0) {
            written = -1;
            break;
        }
        written++;
    }
    pthread_mutex_unlock(&tree->bufferMutex);
    bt_host_unlock(tree);
    return written;
}

bool bt_node_erase_pending(bt_tree *tree, uint32_t node) {
    pthread_mutex_lock(&tree->bufferMutex);
    const bt_buffer *b = hash_find(tree, node);
    const bool pending = b && (b->flags & BT_BUF_ERASED) && (b->flags & BT_BUF_DIRTY);
    pthread_mutex_unlock(&tree->bufferMutex);
    return pending;
}

int bt_nodes_are_zero(bt_tree *tree, uint32_t first, uint32_t count, uint8_t *zero) {
    const uint32_t size = tree->header.nodeSize;
    if (count == 0) return 0;
    // Not zero-filled: every byte is read or copied over below.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[uint64_t(size) * count]);
    if (!bytes) return -1;
    if (tree->callbacks->read(uint64_t(first) * size, bytes.get(), uint64_t(size) * count,
                              tree->context) != int64_t(uint64_t(size) * count))
        return -1;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *p = bytes.get() + uint64_t(i) * size;
        // A buffer in memory is newer than the disk.
        pthread_mutex_lock(&tree->bufferMutex);
        bt_buffer *b = hash_find(tree, first + i);
        if (b && !(b->flags & (BT_BUF_READING | BT_BUF_FAILED)))
            std::memcpy(p, bt_bytes_of(b), size);
        pthread_mutex_unlock(&tree->bufferMutex);
        zero[i] = all_zero(p, size);
    }
    return 0;
}

int bt_node_is_zero(bt_tree *tree, uint32_t node) {
    uint8_t zero = 0;
    return bt_nodes_are_zero(tree, node, 1, &zero) < 0 ? -1 : zero;
}

bool bt_has_dirty(bt_tree *tree) {
    pthread_mutex_lock(&tree->bufferMutex);
    bool dirty = false;
    // Forgotten buffers (node ~0) are dropped by the next flush, not written.
    for (bt_buffer *b = tree->dirtyHead; b && !dirty; b = b->dirtyNext) dirty = b->node != ~0u;
    pthread_mutex_unlock(&tree->bufferMutex);
    return dirty;
}

void bt_invalidate_buffers(bt_tree *tree) {
    bt_host_lock(tree);
    pthread_mutex_lock(&tree->bufferMutex);
    for (uint32_t chain = 0; chain < BT_HASH_SIZE; chain++) {
        while (bt_buffer *b = tree->hash[chain]) {
            b->node = ~0u;
            hash_remove(b);
        }
    }
    uint8_t *header = tree->headerNode;
    tree->headerNode = nullptr;
    pthread_mutex_unlock(&tree->bufferMutex);
    drop_read_ahead(tree);
    bt_release_buffer(tree, header);
    bt_host_unlock(tree);
}

void bt_wait_for_other_iterators(bt_tree *tree, uint8_t *node) {
    bt_buffer *b = bt_buffer_of(node);
    const pthread_t self = pthread_self();
    pthread_mutex_lock(&tree->iteratorMutex);
restart:
    for (bt_iterator *it = b->iterators; it; it = it->next) {
        if (!pthread_equal(it->owner, self)) {
            pthread_cond_wait(&tree->iteratorCondition, &tree->iteratorMutex);
            goto restart;
        }
    }
    pthread_mutex_unlock(&tree->iteratorMutex);
}

void bti_set_buffer(uint8_t *node, bt_iterator *it) {
    bt_tree *tree = it->tree;
    if (it->buffer == node) {
        // The iterator already holds a reference of its own.
        if (node) bt_release_buffer(tree, node);
        return;
    }
    uint8_t *old = it->buffer;
    // The old reference is dropped under the buffer mutex before anyone can
    // see the iterator gone: bt_close, woken by the broadcast, must not find
    // the buffer still referenced and free it under us.
    pthread_mutex_lock(&tree->bufferMutex);
    pthread_mutex_lock(&tree->iteratorMutex);
    if (it->prev) {
        *it->prev = it->next;
        if (it->next) it->next->prev = it->prev;
    }
    it->next = nullptr;
    it->prev = nullptr;
    if (node) {
        bt_buffer *b = bt_buffer_of(node);
        it->next = b->iterators;
        if (b->iterators) b->iterators->prev = &it->next;
        b->iterators = it;
        it->prev = &b->iterators;
        it->node = b->node;
    } else {
        it->node = ~0u;
    }
    it->buffer = node;
    pthread_mutex_unlock(&tree->iteratorMutex);
    pthread_cond_broadcast(&tree->iteratorCondition);
    if (old) bt_release_elt(tree, bt_buffer_of(old));
    pthread_mutex_unlock(&tree->bufferMutex);
    it->data = reinterpret_cast<const uint8_t *>(uintptr_t(1));
}
