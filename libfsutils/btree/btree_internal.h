// Shared internals of the B-tree engine: node buffers, byte order, offsets,
// logging and assertions.
#pragma once

#include "libfsutils/btree/bt_write_order.h"
#include "libfsutils/btree/btree.h"

#include <cstddef>
#include <cstdint>

// The tree handle; callers see it only through the accessors of btree.h.
struct bt_tree {
    const bt_callbacks *callbacks;
    uint64_t handleSize;
    uint8_t *headerNode; // node 0's bytes, referenced by the handle once loaded
    BTHeaderRec header;
    uint32_t error;
    void *context;
    bt_key_compare compare;
    bt_print_fn keyPrinter;
    bt_print_fn dataPrinter;
    bt_buffer *freeHead;
    bt_buffer **freeTail;
    bt_buffer *dirtyHead;
    bt_buffer **dirtyTail;
    uint32_t freeCount;
    pthread_mutex_t bufferMutex;
    pthread_cond_t bufferCondition;
    pthread_mutex_t iteratorMutex;
    pthread_cond_t iteratorCondition;
    pthread_t owner;
    bt_record_decoder decoder;
    bt_buffer *hash[BT_HASH_SIZE];
    // Read-ahead (bt_read_ahead): nodes [aheadFirst, aheadFirst +
    // aheadCount) as the device held them, in a window of aheadRoom nodes;
    // aheadNext is the node after the last one read alone. A window the
    // storage could not give ends the read-ahead until it is turned on again.
    pthread_mutex_t aheadMutex;
    uint32_t aheadUsers;
    uint8_t *ahead;
    uint32_t aheadRoom, aheadFirst, aheadCount, aheadNext;
    bool aheadFailed;
};

// Buffer header; the node's bytes follow it at BT_BUFFER_HEADER_SIZE.
struct bt_buffer {
    bt_buffer *hashNext;
    bt_buffer **hashPrev; // null when on no chain
    bt_buffer *dirtyNext;
    bt_buffer **dirtyPrev;
    bt_buffer *freeNext;
    bt_buffer **freePrev;
    bt_iterator *iterators;
    uint32_t refcnt;
    uint32_t node;
    uint8_t flags;
    uint32_t wave; // of a dirty leaf: written after the leaves of lower waves
};

enum : uint8_t {
    BT_BUF_DIRTY = 0x1,
    BT_BUF_READING = 0x2,
    BT_BUF_WRITING = 0x4,
    BT_BUF_FAILED = 0x8,
    BT_BUF_FRESH = 0x10,  // a node taken into use since its last write
    BT_BUF_ERASED = 0x20, // a node freed (zeroed) since its last write
};

// Whether `node` was freed since the last write of its zeroed bytes: it is
// not handed out again until then, since the tree on the disk may still
// name it.
bool bt_node_erase_pending(bt_tree *tree, uint32_t node);
// Whether the node's bytes (in memory where a buffer holds them) are all
// zero: 1, 0, or -1 when they cannot be read.
int bt_node_is_zero(bt_tree *tree, uint32_t node);
// The same for `count` nodes from `first`, read in one go: zero[i] is 1
// when node first + i holds only zeros, else 0. 0, or -1 when they cannot
// be read.
int bt_nodes_are_zero(bt_tree *tree, uint32_t first, uint32_t count, uint8_t *zero);

inline constexpr size_t BT_BUFFER_HEADER_SIZE = (sizeof(bt_buffer) + 63) & ~size_t(63);

inline bt_buffer *bt_buffer_of(const uint8_t *node) {
    return reinterpret_cast<bt_buffer *>(const_cast<uint8_t *>(node) - BT_BUFFER_HEADER_SIZE);
}
inline uint8_t *bt_bytes_of(bt_buffer *buffer) {
    return reinterpret_cast<uint8_t *>(buffer) + BT_BUFFER_HEADER_SIZE;
}

inline uint16_t bt_get16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t bt_get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void bt_put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void bt_put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Descriptor fields read straight from node bytes.
inline uint32_t bt_node_flink(const uint8_t *n) {
    return bt_get32(n);
}
inline uint32_t bt_node_blink(const uint8_t *n) {
    return bt_get32(n + 4);
}
inline int8_t bt_node_kind(const uint8_t *n) {
    return int8_t(n[8]);
}
inline uint8_t bt_node_height(const uint8_t *n) {
    return n[9];
}
inline uint16_t bt_node_nrecs(const uint8_t *n) {
    return bt_get16(n + 10);
}
inline void bt_set_flink(uint8_t *n, uint32_t v) {
    bt_put32(n, v);
}
inline void bt_set_blink(uint8_t *n, uint32_t v) {
    bt_put32(n + 4, v);
}
inline void bt_set_nrecs(uint8_t *n, uint32_t v) {
    bt_put16(n + 10, v);
}

// Offset slot i (i == numRecords is the free-space offset).
inline uint8_t *bt_offset_slot(uint8_t *n, uint32_t nodeSize, uint32_t i) {
    return n + nodeSize - 2 * (i + 1);
}
inline uint16_t bt_offset(const uint8_t *n, uint32_t nodeSize, uint32_t i) {
    return bt_get16(n + nodeSize - 2 * (i + 1));
}

// Messages through the host's log callback, with our place in the source.
#define BT_LOG(tree, format, ...)                                                                  \
    do {                                                                                           \
        if ((tree)->callbacks->log)                                                                \
            (tree)->callbacks->log((tree)->context, format, __FILE__, __LINE__,                    \
                                   __builtin_return_address(0) __VA_OPT__(, ) __VA_ARGS__);        \
    } while (0)

#define BT_ASSERT(expr) ((expr) ? (void)0 : bt_assert_stop(#expr, __func__, __LINE__, __FILE__))
[[noreturn]] void bt_assert_stop(const char *expression, const char *function, uint32_t line,
                                 const char *file);

// Host lock helpers (any slot may be absent).
inline void bt_host_lock(bt_tree *tree) {
    if (tree->callbacks->lock) tree->callbacks->lock(tree->context);
}
inline void bt_host_unlock(bt_tree *tree) {
    if (tree->callbacks->unlock) tree->callbacks->unlock(tree->context);
}

// Whether the host keeps dirty nodes in memory until bt_flush just now.
inline bool bt_keeps_dirty(bt_tree *tree) {
    return tree->callbacks->keep_dirty && tree->callbacks->keep_dirty(tree->context);
}

// Detects a cycle in a chain of node links read from disk (Brent's method):
// a damaged chain must end in an error, not a loop.
struct bt_cycle_guard {
    uint32_t tortoise;
    uint64_t power = 1, length = 0;
    explicit bt_cycle_guard(uint32_t start) : tortoise(start) {}
    bool repeats(uint32_t next) {
        if (next == tortoise) return true;
        if (++length == power) {
            tortoise = next;
            power *= 2;
            length = 0;
        }
        return false;
    }
};

// Splits a record whose key has a length field of `field` bytes (0: keys of
// maxKeyLength bytes) into key and data: the data follows the key and one pad
// byte when that ends at an odd offset. -1 when a length runs past the
// record's end or past maxKeyLength. The tree's decoders are this function.
inline int bt_decode_with_field(const bt_tree *tree, const uint8_t *record, uint32_t length,
                                uint32_t field, bt_record_view *out) {
    uint32_t keyLength;
    if (field == 0)
        keyLength = tree->header.maxKeyLength;
    else if (length < field)
        return -1;
    else
        keyLength = field == 2 ? bt_get16(record) : record[0];
    if (keyLength > tree->header.maxKeyLength) return -1;
    uint32_t dataStart = field + keyLength;
    dataStart += dataStart & 1;
    if (field + keyLength > length) return -1;
    if (dataStart > length) dataStart = length; // a key that fills the record exactly
    out->key = record + field;
    out->keyLength = keyLength;
    out->data = record + dataStart;
    out->dataLength = length - dataStart;
    return 0;
}

// The length field size of the tree's decoder (0, 1 or 2), or -1 when the
// decoder is not one of the engine's own.
int bt_decoder_field(const bt_tree *tree);

// Decodes the header record from node 0's bytes into the handle and picks
// the record decoder; -1 when its nodeSize differs from the one in use.
int bt_load_header_from_node(bt_tree *tree, const uint8_t *node);

// Leaves the iterator's buffer (stack, static and heap alike).
void bti_leave_buffer(bt_iterator *iterator);

// Starts the fast scan's reader thread; tests replace it to see a start that
// fails.
using bt_thread_start = int (*)(pthread_t *thread, void *(*body)(void *), void *context);
extern bt_thread_start bt_start_scan_reader;
