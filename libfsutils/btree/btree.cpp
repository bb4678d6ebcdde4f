// Tree handle: create, open, close, header record, record layouts, the node
// check and the debug dumps. The node format is described in btree.h.
#include "btree/btree_internal.h"

#include "libfsutils/fsu_log.h"
#include "libfsutils/fsutils_assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- Assertions and log -------------------------------------------------

extern "C" __attribute__((weak)) void
bt_assertion_failed(const char *expression, const char *function, uint32_t line, const char *file) {
    // Being weak, this definition gives way to a strong bt_assertion_failed linked into the
    // program, which can then report failures its own way.
    fsutils_assertion_failed(expression, function, line, file);
}

// Runs the replaceable handler first and then traps, so a handler that returns cannot let
// execution carry on past a broken condition.
void bt_assert_stop(const char *expression, const char *function, uint32_t line, const char *file) {
    bt_assertion_failed(expression, function, line, file);
    __builtin_trap();
}

// ---- Byte order of the fixed structures --------------------------------

bt_node_descriptor bt_read_descriptor(const void *node) {
    // Fields are read by byte offset, not by overlaying a struct, so neither alignment nor padding
    // matters. The descriptor covers bytes 0 to 13, and kind is converted to a signed value.
    auto *n = static_cast<const uint8_t *>(node);
    return {bt_get32(n), bt_get32(n + 4), int8_t(n[8]), n[9], bt_get16(n + 10), bt_get16(n + 12)};
}

// Mirror of bt_read_descriptor: the offsets and widths of the two must stay the same.
void bt_write_descriptor(void *node, const bt_node_descriptor &d) {
    auto *n = static_cast<uint8_t *>(node);
    bt_put32(n, d.fLink);
    bt_put32(n + 4, d.bLink);
    n[8] = uint8_t(d.kind);
    n[9] = d.height;
    bt_put16(n + 10, d.numRecords);
    bt_put16(n + 12, d.reserved);
}

// Slots count backwards from the end of the node: slot 0 is its last two bytes. In a 4096-byte
// node slot 0 is at 4094 and slot 3 at 4088. The slot after the last record's gives the start of
// the free space.
uint16_t bt_read_record_offset(const void *node, uint32_t nodeSize, uint32_t slot) {
    return bt_offset(static_cast<const uint8_t *>(node), nodeSize, slot);
}

void bt_write_record_offset(void *node, uint32_t nodeSize, uint32_t slot, uint16_t offset) {
    bt_put16(bt_offset_slot(static_cast<uint8_t *>(node), nodeSize, slot), offset);
}

// Decodes 106 bytes (42 plus sixteen 4-byte words) without judging the values;
// bt_load_header_from_node compares the node size afterwards. Several fields sit at offsets that
// are not multiples of their size, such as rootNode at 2, so the record cannot be read through a
// plain struct.
void bt_decode_header(const void *record, BTHeaderRec *h) {
    auto *p = static_cast<const uint8_t *>(record);
    h->treeDepth = bt_get16(p);
    h->rootNode = bt_get32(p + 2);
    h->leafRecords = bt_get32(p + 6);
    h->firstLeafNode = bt_get32(p + 10);
    h->lastLeafNode = bt_get32(p + 14);
    h->nodeSize = bt_get16(p + 18);
    h->maxKeyLength = bt_get16(p + 20);
    h->totalNodes = bt_get32(p + 22);
    h->freeNodes = bt_get32(p + 26);
    h->reserved1 = bt_get16(p + 30);
    h->clumpSize = bt_get32(p + 32);
    h->btreeType = p[36];
    h->keyCompareType = p[37];
    h->attributes = bt_get32(p + 38);
    for (int i = 0; i < 16; i++) h->reserved3[i] = bt_get32(p + 42 + 4 * i);
}

// Must match bt_decode_header offset for offset. It writes just the header record, so the user
// record and the map that follow in node 0 stay as they are.
void bt_encode_header(const BTHeaderRec &h, void *record) {
    auto *p = static_cast<uint8_t *>(record);
    bt_put16(p, h.treeDepth);
    bt_put32(p + 2, h.rootNode);
    bt_put32(p + 6, h.leafRecords);
    bt_put32(p + 10, h.firstLeafNode);
    bt_put32(p + 14, h.lastLeafNode);
    bt_put16(p + 18, h.nodeSize);
    bt_put16(p + 20, h.maxKeyLength);
    bt_put32(p + 22, h.totalNodes);
    bt_put32(p + 26, h.freeNodes);
    bt_put16(p + 30, h.reserved1);
    bt_put32(p + 32, h.clumpSize);
    p[36] = h.btreeType;
    p[37] = h.keyCompareType;
    bt_put32(p + 38, h.attributes);
    for (int i = 0; i < 16; i++) bt_put32(p + 42 + 4 * i, h.reserved3[i]);
}

// ---- Record layouts -----------------------------------------------------

namespace {

// Bytes of the key length field for the tree's layout.
uint32_t length_field_size(uint32_t attributes) {
    // Fixed keys win when both attribute bits are set, and then there is no length field. The
    // decoder choice in bt_load_header_from_node tests the bits in the same order; if the two
    // differed, records would be written in one layout and read in another.
    if (attributes & kBTFixedKeysMask) return 0;
    return (attributes & kBTBigKeysMask) ? 2 : 1;
}

// The three decoders differ in the length field size they pass on. They are separate functions so
// that the pointer kept in tree->decoder also tells the layout, which bt_decoder_field reads back
// by comparing addresses.
int decode_fixed(const bt_tree *tree, const uint8_t *record, uint32_t length, bt_record_view *out) {
    return bt_decode_with_field(tree, record, length, 0, out);
}
int decode_big(const bt_tree *tree, const uint8_t *record, uint32_t length, bt_record_view *out) {
    return bt_decode_with_field(tree, record, length, 2, out);
}
int decode_small(const bt_tree *tree, const uint8_t *record, uint32_t length, bt_record_view *out) {
    return bt_decode_with_field(tree, record, length, 1, out);
}

// The stored length of a key: index keys are padded to maxKeyLength unless
// the tree keeps variable-length index keys.
uint32_t stored_key_length(const bt_tree *tree, uint32_t height, uint32_t keyLength) {
    // The fixed-key case comes first because it holds at any height, leaves included. After that,
    // height above 1 means an index node.
    const BTHeaderRec &h = tree->header;
    if (h.attributes & kBTFixedKeysMask) return h.maxKeyLength;
    if (height > 1 && !(h.attributes & kBTVariableIndexKeysMask)) return h.maxKeyLength;
    return keyLength;
}

} // namespace

// Size of the record alone: callers that look for room add 2 for its offset slot. Key part and
// data are each rounded up to an even length. With a 2-byte length field, a 7-byte leaf key and 3
// bytes of data: 2 + 7 = 9, padded to 10, plus 3 and its pad byte gives 14.
uint32_t bt_record_size(const bt_tree *tree, uint32_t height, uint32_t keyLength,
                        uint32_t dataLength) {
    uint32_t field = length_field_size(tree->header.attributes);
    uint32_t stored = stored_key_length(tree, height, keyLength);
    uint32_t size = field + stored;
    size += size & 1;
    return size + dataLength + (dataLength & 1);
}

// Builds a record at `out`, which must have bt_record_size bytes free for the same arguments; the
// return value is that same size. Both take field and stored length from the same helpers, so a
// change to the padding has to be made in both.
uint32_t bt_encode_record(const bt_tree *tree, uint32_t height, uint8_t *out, const void *key,
                          uint32_t keyLength, const void *data, uint32_t dataLength) {
    uint32_t field = length_field_size(tree->header.attributes);
    uint32_t stored = stored_key_length(tree, height, keyLength);
    // A longer key would make the unsigned difference in the memset below wrap to a huge length.
    BT_ASSERT(keyLength <= stored);
    // The field holds the stored length, not keyLength: a 10-byte key in an index record padded to
    // 50 is written with length 50. With fixed keys neither branch runs, as there is no field.
    if (field == 2)
        bt_put16(out, stored);
    else if (field == 1)
        out[0] = uint8_t(stored);
    std::memcpy(out + field, key, keyLength);
    // Zeroes the padding, so that no old node bytes stay behind in the key area.
    std::memset(out + field + keyLength, 0, stored - keyLength);
    uint32_t at = field + stored;
    // Data starts at an even distance from the record's start. Since records begin at 14 and have
    // even sizes, the data is then at an even offset in the node too.
    if (at & 1) out[at++] = 0;
    if (dataLength) std::memcpy(out + at, data, dataLength);
    at += dataLength;
    if (dataLength & 1) out[at++] = 0;
    return at;
}

// Answers the length field size in bytes that the current decoder stands for, or -1 when it is
// none of the three above.
int bt_decoder_field(const bt_tree *tree) {
    if (tree->decoder == decode_fixed) return 0;
    if (tree->decoder == decode_big) return 2;
    if (tree->decoder == decode_small) return 1;
    return -1;
}

// Takes over the header fields from the bytes of node 0 and picks the matching decoder. It returns
// -1, with the handle unchanged, when the node size differs from the one the handle works with.
int bt_load_header_from_node(bt_tree *tree, const uint8_t *node) {
    BTHeaderRec h{};
    bt_decode_header(node + BT_NODE_DESCRIPTOR_SIZE, &h);
    // Buffers are freed with a size computed from header.nodeSize, so the value must not change
    // while the handle lives.
    if (h.nodeSize != tree->header.nodeSize) return -1;
    // After an invalidation the header is read again while readers without
    // the host lock use the fields and the decoder: only what changed is
    // written (a tree read again unchanged writes nothing they read).
    if (std::memcmp(&h, &tree->header, sizeof h) != 0) tree->header = h;
    const auto decoder = h.attributes & kBTFixedKeysMask ? decode_fixed
                         : h.attributes & kBTBigKeysMask ? decode_big
                                                         : decode_small;
    if (tree->decoder != decoder) tree->decoder = decoder;
    return 0;
}

// ---- Node check ---------------------------------------------------------

namespace {

// The memcpy allows an odd address, and the swap turns the big-endian bytes into a number on a
// little-endian processor.
inline uint32_t load_be16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}

// `table` is the free-space slot; the slots above it hold offsets
// numRecords - 1 .. 0. Each offset must not be below the one of the record
// before it nor above `limit`.
bool offsets_ascend(const uint8_t *table, uint32_t count, uint32_t limit) {
    // Shared by both loops: the vector loop takes whole groups of eight, and the plain loop goes
    // on from the same k. For 19 records the first covers 0 to 15 and the second 16 to 18.
    uint32_t k = 0;
#if defined(__SSE2__)
    // Eight offsets at a time (this runs on every node read): a saturating
    // unsigned difference is non-zero exactly where the first value is the
    // greater.
    const __m128i top = _mm_set1_epi16(int16_t(limit));
    __m128i wrong = _mm_setzero_si128();
    for (; k + 8 <= count; k += 8) {
        __m128i offset = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 2 * k));
        // One slot further up is the offset of the preceding record. For the last group this load
        // ends exactly at the end of the table, because the table has count + 1 slots.
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 2 * k + 2));
        // SSE2 has no byte shuffle, so the big-endian values are swapped by shifting each 16-bit
        // lane both ways and joining the halves.
        offset = _mm_or_si128(_mm_slli_epi16(offset, 8), _mm_srli_epi16(offset, 8));
        before = _mm_or_si128(_mm_slli_epi16(before, 8), _mm_srli_epi16(before, 8));
        // With before 100 and offset 80 the difference is 20 and marks an error; with before 80
        // and offset 100 it saturates to 0. Equal offsets also give 0, so an empty record passes
        // here.
        wrong = _mm_or_si128(wrong, _mm_subs_epu16(before, offset));
        // The same trick for the upper bound. It compares unsigned values, so a limit above 32767
        // works although the constant was passed as a signed number.
        wrong = _mm_or_si128(wrong, _mm_subs_epu16(offset, top));
    }
    // The comparison sets each zero byte to 0xff, so the mask is 0xffff exactly when no lane
    // recorded an error.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(wrong, _mm_setzero_si128())) != 0xffff) return false;
#endif
    uint32_t bad = 0;
    for (; k < count; k++) {
        uint32_t offset = load_be16(table + 2 * k);
        uint32_t before = load_be16(table + 2 * k + 2);
        bad |= uint32_t(offset < before) | uint32_t(offset > limit);
    }
    return bad == 0;
}

// Every record's key (length field and key) lies inside the record and is
// at most maxKeyLength long, and an index record has room for its child
// number after the key and its pad byte. Offsets have passed
// offsets_ascend, so every read stays in the node and no length is negative.
// Each failure makes a difference negative; only the sign bits are kept and
// looked at once, after the loop (unrolled by two).
template <uint32_t Field, bool Index>
bool keys_fit_with(const uint8_t *n, uint32_t nodeSize, uint32_t count, uint32_t maxKey) {
    // Slot of record 0. Later records have their slots below it, and the slot under a record's own
    // holds that record's end.
    const uint8_t *slot = n + nodeSize - 2;
    uint32_t start = load_be16(slot);
    uint32_t bad = 0;
    // Checks the record from `start` to `end` and then makes its end the next start, so the
    // records must be passed in order.
    auto record = [&](uint32_t end) {
        // The length field is read even from a shorter record: the bytes
        // after it are still inside the node (the offset table follows).
        const uint32_t keyLength = Field == 0   ? maxKey
                                   : Field == 2 ? load_be16(n + start)
                                                : uint32_t(n[start]);
        // A leaf's key must fit; an index record's key, pad byte and child
        // number must (which implies the key fits).
        const uint32_t used = Index ? ((Field + keyLength + 1) & ~1u) + 4 : Field + keyLength;
        // The values are far below 2^31, so bit 31 can be set only by a subtraction that went
        // below zero. An index record of 10 bytes with a 2-byte field and a 7-byte key needs 10 +
        // 4 = 14, and 10 - 14 gives 0xfffffffc.
        bad |= (maxKey - keyLength) | (end - start - used);
        start = end;
    };
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2, slot -= 4) {
        const uint32_t first = load_be16(slot - 2), second = load_be16(slot - 4);
        record(first);
        record(second);
    }
    // The record left over when the count is odd; `slot` already points at its own offset, so its
    // end is one slot lower.
    if (i < count) record(load_be16(slot - 2));
    return (bad & 0x80000000u) == 0;
}

bool keys_fit(const bt_tree *tree, const uint8_t *n, uint32_t nodeSize, uint32_t count,
              bool index) {
    const uint32_t maxKey = tree->header.maxKeyLength;
    // Leaf data may be empty (a key that fills its record exactly); index
    // data starts with a child number.
    const uint32_t field = length_field_size(tree->header.attributes);
    // Layout and node kind are settled once here, as template arguments, which keeps those choices
    // out of the loop over the records.
    if (index)
        return field == 0   ? keys_fit_with<0, true>(n, nodeSize, count, maxKey)
               : field == 2 ? keys_fit_with<2, true>(n, nodeSize, count, maxKey)
                            : keys_fit_with<1, true>(n, nodeSize, count, maxKey);
    return field == 0   ? keys_fit_with<0, false>(n, nodeSize, count, maxKey)
           : field == 2 ? keys_fit_with<2, false>(n, nodeSize, count, maxKey)
                        : keys_fit_with<1, false>(n, nodeSize, count, maxKey);
}

} // namespace

// Checks a node's bytes against the handle's nodeSize and totalNodes, so the header fields must be
// loaded before it runs, for node 0 as well: with totalNodes still 0, even a link of 0 would be
// refused. The tests build on one another, as the record count must be plausible before the offset
// table is read, and the offsets before the keys. Returns 0, or -1 after logging the first
// failure.
int bt_check_node_internal(bt_tree *tree, const void *node, uint32_t number) {
    const uint8_t *n = static_cast<const uint8_t *>(node);
    const uint32_t nodeSize = tree->header.nodeSize;
    bt_node_descriptor d = bt_read_descriptor(n);
    if (number == 0) {
        // Node 0 holds three records: the header, the user record and the start of the node map. A
        // header node under another number fails the kind test of the next branch.
        if (d.kind != kBTHeaderNode || d.height != 0 || d.numRecords < 3) {
            BT_LOG(tree,
                   "bad BTree header node { fLink = %u, bLink = %u, kind = %d, height = %u, "
                   "numRecords = %u, reserved = %u }\n",
                   d.fLink, d.bLink, d.kind, d.height, d.numRecords, d.reserved);
            return -1;
        }
    } else if (d.kind != kBTLeafNode && d.kind != kBTIndexNode && d.kind != kBTMapNode) {
        BT_LOG(tree, "ERROR: Unknown node type %d in node %u.\n", d.kind, number);
        return -1;
    }
    // The offset table must leave room for the descriptor; a larger count
    // would put the table before the records.
    if (d.numRecords > (nodeSize - BT_NODE_DESCRIPTOR_SIZE) / 2 - 1) {
        // With 4096-byte nodes up to 2040 records pass: their 2041 slots take 4082 bytes and leave
        // just the 14 of the descriptor.
        BT_LOG(tree, "ERROR: Node %u is damaged.  Run a repair utility.\n", number);
        return -1;
    }
    uint32_t first = bt_offset(n, nodeSize, 0);
    if (first != BT_NODE_DESCRIPTOR_SIZE) {
        BT_LOG(tree, "ERROR: First record pointer %u != 14 in node %u.\n", first, number);
        return -1;
    }
    // A link of 0 means no neighbour and passes, as totalNodes is then at least 1. Rejecting
    // larger numbers here keeps code that follows the links, such as the unlinking in delete_at,
    // within the tree.
    if (d.fLink >= tree->header.totalNodes) {
        BT_LOG(tree, "ERROR: Node %u's fLink is out of range (%u, node count %u).\n", number,
               d.fLink, tree->header.totalNodes);
        return -1;
    }
    if (d.bLink >= tree->header.totalNodes) {
        BT_LOG(tree, "ERROR: Node %u's bLink is out of range (%u, node count %u).\n", number,
               d.bLink, tree->header.totalNodes);
        return -1;
    }
    if (d.reserved != 0) {
        BT_LOG(tree, "ERROR: Node %u's reserved field is set to %08x (non-zero).\n", number,
               d.reserved);
        return -1;
    }
    // Offsets ascend from 14 and the records end before the offset table.
    // In leaf and index nodes every key lies inside its record (and index
    // records carry a child number). Every node read goes through here, so
    // both loops are branch-free and only report at the end.
    const uint32_t tableStart = nodeSize - 2 * (d.numRecords + 1u);
    // The order of the tests matters: keys_fit reads at the record offsets and so may run only
    // once offsets_ascend has accepted them. The subtraction for tableStart cannot wrap, thanks to
    // the record count test above.
    if (!offsets_ascend(n + tableStart, d.numRecords, tableStart) ||
        ((d.kind == kBTLeafNode || d.kind == kBTIndexNode) && number != 0 &&
         !keys_fit(tree, n, nodeSize, d.numRecords, d.kind == kBTIndexNode))) {
        BT_LOG(tree, "ERROR: Node %u is damaged.  Run a repair utility.\n", number);
        return -1;
    }
    // Without records offsets_ascend has nothing to compare, so the one remaining slot is held
    // against the table here.
    if (d.numRecords == 0 && bt_offset(n, nodeSize, 0) > tableStart) {
        BT_LOG(tree, "ERROR: Node %u is damaged.  Run a repair utility.\n", number);
        return -1;
    }
    // A map node is one record from 14 to nodeSize - 6, the shape bt_create writes. In a 4096-byte
    // node that is 4076 bytes, or 32608 map bits.
    if (d.kind == kBTMapNode && (d.numRecords != 1 || bt_offset(n, nodeSize, 1) != nodeSize - 6)) {
        BT_LOG(tree, "ERROR: Map node %u is invalid.  Run a repair utility.\n", number);
        return -1;
    }
    // bt_decode_header reads the header record at fixed offsets, so record 0 must be long enough
    // for it. The offsets are known to ascend from 14 by now, so the subtraction cannot go below
    // zero.
    if (number == 0 &&
        bt_offset(n, nodeSize, 1) - BT_NODE_DESCRIPTOR_SIZE < BT_HEADER_RECORD_SIZE) {
        BT_LOG(tree, "ERROR: Node %u is damaged.  Run a repair utility.\n", number);
        return -1;
    }
    return 0;
}

// ---- Handle -------------------------------------------------------------

namespace {

// Allocates a handle through the host's callbacks and puts it in a state where node 0 can be read;
// it does no reading itself. Returns null, with *error set if given, when there is no memory.
bt_tree *open_handle(const bt_callbacks *callbacks, void *context, bt_key_compare compare,
                     uint32_t nodeSize, int *error) {
    auto *tree = static_cast<bt_tree *>(callbacks->alloc(sizeof(bt_tree)));
    if (!tree) {
        if (error) *error = 12; // ENOMEM
        return nullptr;
    }
    std::memset(static_cast<void *>(tree), 0, sizeof(bt_tree));
    tree->callbacks = callbacks;
    // Kept because the host's free callback is told the size along with the pointer.
    tree->handleSize = sizeof(bt_tree);
    tree->context = context;
    tree->compare = compare;
    // The tail of an empty list points at the head field itself, so the first element is appended
    // like a later one. Zeroed memory alone would not give this state.
    tree->freeTail = &tree->freeHead;
    tree->dirtyTail = &tree->dirtyHead;
    tree->owner = pthread_self();
    // Must be set before node 0 is read, since bt_load_header_from_node refuses a header with a
    // different size.
    tree->header.nodeSize = uint16_t(nodeSize);
    tree->decoder = decode_small;
    pthread_mutex_init(&tree->bufferMutex, nullptr);
    pthread_cond_init(&tree->bufferCondition, nullptr);
    pthread_mutex_init(&tree->iteratorMutex, nullptr);
    pthread_cond_init(&tree->iteratorCondition, nullptr);
    pthread_mutex_init(&tree->aheadMutex, nullptr);
    return tree;
}

// Last step of a handle's life: no thread may still use its locks, and free_buffers must have run
// before, because it needs the list and the callbacks kept in the handle.
void free_handle(bt_tree *tree) {
    pthread_mutex_destroy(&tree->bufferMutex);
    pthread_cond_destroy(&tree->bufferCondition);
    pthread_mutex_destroy(&tree->iteratorMutex);
    pthread_cond_destroy(&tree->iteratorCondition);
    pthread_mutex_destroy(&tree->aheadMutex);
    std::free(tree->ahead);
    tree->callbacks->free(tree, tree->handleSize);
}

// Frees every buffer on the free list.
void free_buffers(bt_tree *tree) {
    // The next pointer is taken out before the buffer that holds it is freed.
    while (bt_buffer *b = tree->freeHead) {
        tree->freeHead = b->freeNext;
        tree->callbacks->free(b, tree->header.nodeSize + BT_BUFFER_HEADER_SIZE);
    }
    // Back to the empty state set by open_handle; otherwise the tail could still point into a
    // freed buffer.
    tree->freeTail = &tree->freeHead;
    tree->freeCount = 0;
}

} // namespace

// Opens a tree in two steps: a small read to learn the node size, then a full read and check of
// node 0 through bt_header. On failure it returns null and does not call the host's close
// callback, so the context remains the caller's to close.
bt_tree *bt_open(const bt_callbacks *callbacks, void *context, bt_key_compare compare, int *error) {
    uint8_t block[512];
    // The node size is unknown as yet, so a fixed 512 bytes are read; the size field lies at 14 +
    // 18 = 32. A file shorter than 512 bytes fails here as a read error.
    if (callbacks->read(0, block, sizeof block, context) != int64_t(sizeof block)) {
        if (error) *error = 5; // EIO
        return nullptr;
    }
    uint32_t nodeSize = bt_get16(block + BT_NODE_DESCRIPTOR_SIZE + 18);
    if (nodeSize < 512) {
        if (callbacks->log)
            callbacks->log(context, "bt_open: probably not a BTree file (node size: %u)", __FILE__,
                           __LINE__, __builtin_return_address(0), nodeSize);
        if (error) *error = 9; // EBADF
        return nullptr;
    }
    bt_tree *tree = open_handle(callbacks, context, compare, nodeSize, error);
    if (!tree) return nullptr;
    if (!bt_header(tree)) {
        // The tree's own error goes away with the handle, so it is translated first: 5 for a
        // failed read, 9 for contents that were not accepted.
        if (error) *error = tree->error == BT_ERR_READ ? 5 : 9;
        free_buffers(tree);
        free_handle(tree);
        return nullptr;
    }
    return tree;
}

// Writes an empty tree (node 0 and, for large trees, a chain of map nodes) and then opens it in
// the normal way. No root is made: rootNode and treeDepth stay 0 until bti_insert_record_unsafe
// adds the first record. A totalNodes of 0 counts as 1.
bt_tree *bt_create(const bt_callbacks *callbacks, void *context, bt_key_compare compare,
                   uint32_t nodeSize, uint32_t maxKeyLength, uint32_t attributes,
                   uint32_t totalNodes) {
    BT_ASSERT(maxKeyLength != 0 && compare && nodeSize > 256);
    BT_ASSERT(nodeSize <= 0xffff);
    auto *node = static_cast<uint8_t *>(callbacks->alloc(nodeSize));
    if (!node) return nullptr;
    uint32_t total = totalNodes ? totalNodes : 1;
    std::memset(node, 0, nodeSize);
    bt_write_descriptor(node, {0, 0, kBTHeaderNode, 0, 3, 0});
    BTHeaderRec h{};
    h.nodeSize = uint16_t(nodeSize);
    h.maxKeyLength = uint16_t(maxKeyLength);
    h.totalNodes = total;
    h.freeNodes = total - 1;
    h.attributes = maxKeyLength > 40 ? attributes | 0x6 : attributes;
    uint8_t *map = node + sizeof(BTreeNode0);
    // Bit for node 0 itself. Map bits run from the highest bit of a byte down, so node m is bit
    // 0x80 >> (m % 8) of byte m / 8.
    map[0] = 0x80;
    // Record 0 is the 106-byte header, record 1 the 128-byte user record at 120, and record 2 the
    // map from 248 up to the four slots, which fill the last 8 bytes.
    bt_put16(bt_offset_slot(node, nodeSize, 0), 14);
    bt_put16(bt_offset_slot(node, nodeSize, 1), 120);
    bt_put16(bt_offset_slot(node, nodeSize, 2), 248);
    bt_put16(bt_offset_slot(node, nodeSize, 3), nodeSize - 8);

    // Bits in the header node's map: nodeSize less the 248 bytes before it and the 8 bytes of
    // slots, times 8. For 4096 this is 32768 - 2048 = 30720.
    const uint64_t headerBits = uint64_t(nodeSize) * 8 - 2048;
    uint32_t mapNodes = 0;
    if (total > headerBits) {
        // A map node loses 20 bytes (160 bits) to its descriptor, slots and gap, and the rest is
        // cut to whole 32-bit words. For 4096-byte nodes and 100000 nodes in total, 69280 bits are
        // left over at 32608 a node, which rounds up to 3 map nodes.
        uint64_t perNode = (uint64_t(nodeSize) * 8 - 160) & ~uint64_t(31);
        mapNodes = uint32_t((total - headerBits + perNode - 1) / perNode);
        // Map nodes are nodes 1 .. M; they must be within the tree and the
        // header's own map.
        BT_ASSERT(mapNodes < total && mapNodes < headerBits);
        // The map nodes are in use themselves, so they are marked in the header's map and taken
        // off the free count below: 100000 - 1 - 3 = 99996 in the example.
        for (uint32_t m = 1; m <= mapNodes; m++) map[m / 8] |= uint8_t(0x80 >> (m % 8));
        // Written a second time to set fLink to 1, the first map node.
        bt_write_descriptor(node, {1, 0, kBTHeaderNode, 0, 3, 0});
        h.freeNodes = total - 1 - mapNodes;
    }
    // Encoded this late because freeNodes is final only after the map nodes have been counted.
    bt_encode_header(h, node + BT_NODE_DESCRIPTOR_SIZE);

    uint32_t granted = total;
    bool ok = callbacks->grow(&granted, nodeSize, context) >= 0 &&
              callbacks->write(0, node, nodeSize, context) == int64_t(nodeSize);
    if (ok && mapNodes) {
        // The same memory now serves for the map nodes, so the header's contents must go. The zero
        // bits that remain mean free nodes.
        std::memset(node, 0, nodeSize);
        bt_put16(bt_offset_slot(node, nodeSize, 0), 14);
        bt_put16(bt_offset_slot(node, nodeSize, 1), nodeSize - 6);
        for (uint32_t m = 1; ok && m <= mapNodes; m++) {
            // Map nodes are chained by fLink, and the last one has 0. Only the descriptor changes
            // from one to the next.
            bt_write_descriptor(node, {m < mapNodes ? m + 1 : 0, 0, kBTMapNode, 0, 1, 0});
            ok = callbacks->write(uint64_t(m) * nodeSize, node, nodeSize, context) ==
                 int64_t(nodeSize);
        }
    }
    callbacks->free(node, nodeSize);
    if (!ok) return nullptr;
    // Reopening puts the new header through the same checks as an existing file. A failure there
    // also comes back as a plain null.
    return bt_open(callbacks, context, compare, nullptr);
}

// Waits for other threads' iterators, drops what this thread left behind, flushes, and frees
// everything. The handle is gone whatever the result, so a caller that gets an error cannot call
// again with the same tree.
int bt_close(bt_tree *tree) {
    // The handle's own reference to node 0 goes first, or the scan below would report it as a
    // leaked buffer.
    if (tree->headerNode) {
        uint8_t *header = tree->headerNode;
        tree->headerNode = nullptr;
        bt_release_buffer(tree, header);
    }
    const pthread_t self = pthread_self();
// The scan starts again from the first chain after each wait or release, because the chains may
// have changed and `b` may no longer be valid. The buffer mutex is taken before the iterator
// mutex.
restart:
    pthread_mutex_lock(&tree->bufferMutex);
    pthread_mutex_lock(&tree->iteratorMutex);
    for (uint32_t chain = 0; chain < BT_HASH_SIZE; chain++) {
        for (bt_buffer *b = tree->hash[chain]; b; b = b->hashNext) {
            if (bt_iterator *it = b->iterators) {
                if (!pthread_equal(it->owner, self)) {
                    // Another thread is still reading: wait until it leaves.
                    pthread_mutex_unlock(&tree->bufferMutex);
                    // The wait gives up the iterator mutex, and the buffer mutex was unlocked just
                    // before, so the other thread can get both while it moves off the buffer.
                    pthread_cond_wait(&tree->iteratorCondition, &tree->iteratorMutex);
                    pthread_mutex_unlock(&tree->iteratorMutex);
                    goto restart;
                }
                // A stack iterator still in place is detached without a message; the other kinds
                // are logged as leaks.
                if (it->magic != BTI_MAGIC_STACK)
                    BT_LOG(tree, "iterator %p leaked (at node %u, record %u)\n",
                           static_cast<void *>(it), it->node, it->record);
                pthread_mutex_unlock(&tree->iteratorMutex);
                pthread_mutex_unlock(&tree->bufferMutex);
                // Heap and static iterators are released whole. For the rest, such as one in a
                // caller's stack frame, just the hold on the buffer is ended, since the memory is
                // not the tree's to free.
                if (it->magic == BTI_MAGIC_HEAP || it->magic == BTI_MAGIC_STATIC)
                    bti_release(it);
                else
                    bti_leave_buffer(it);
                goto restart;
            }
            if (b->refcnt) {
                BT_LOG(tree, "buffer %p leaked (node %u)\n", static_cast<void *>(bt_bytes_of(b)),
                       b->node);
                // References without an iterator have no owner that could be found. Setting the
                // count to 1 lets a single release drop them together.
                b->refcnt = 1;
                bt_release_elt(tree, b);
                pthread_mutex_unlock(&tree->iteratorMutex);
                pthread_mutex_unlock(&tree->bufferMutex);
                goto restart;
            }
        }
    }
    pthread_mutex_unlock(&tree->iteratorMutex);
    pthread_mutex_unlock(&tree->bufferMutex);
    // A node that could not be written is lost with the handle: the caller
    // must hear of it, or a tree missing its last changes passes as closed.
    const int flushed = bt_flush(tree);
    // Forgotten buffers (after an invalidation) that are still dirty are no
    // longer on any chain; the flush above has cleared them.
    free_buffers(tree);
    // The host's close comes after the flush, which still writes through the callbacks. A failed
    // flush overrides the result of a close that went well.
    int result = 0;
    if (tree->callbacks->close) result = int32_t(tree->callbacks->close(tree->context));
    if (flushed < 0) result = -1;
    free_handle(tree);
    return result;
}

uint32_t bt_error(const bt_tree *tree) {
    return tree->error;
}
void bt_set_error(bt_tree *tree, uint32_t error) {
    tree->error = error;
}

// Gives the fields as they stand in the handle without reading node 0, unlike bt_header.
const BTHeaderRec *bt_loaded_header(const bt_tree *tree) {
    return &tree->header;
}
const uint8_t *bt_header_user_record(const bt_tree *tree) {
    // Null while node 0 is not held. The pointer leads into that buffer and takes no reference, so
    // it must not be kept beyond the time the header node stays loaded.
    if (!tree->headerNode) return nullptr;
    return tree->headerNode + BT_NODE_DESCRIPTOR_SIZE + BT_HEADER_RECORD_SIZE;
}
void bt_set_compare(bt_tree *tree, bt_key_compare compare) {
    tree->compare = compare;
}
bt_key_compare bt_get_compare(const bt_tree *tree) {
    return tree->compare;
}
// Either printer may be null; dump_level then prints the bytes in hex.
void bt_set_printers(bt_tree *tree, bt_print_fn keyPrinter, bt_print_fn dataPrinter) {
    tree->keyPrinter = keyPrinter;
    tree->dataPrinter = dataPrinter;
}
bt_print_fn bt_key_printer(const bt_tree *tree) {
    return tree->keyPrinter;
}
bt_print_fn bt_data_printer(const bt_tree *tree) {
    return tree->dataPrinter;
}
const bt_callbacks *bt_host_callbacks(const bt_tree *tree) {
    return tree->callbacks;
}
// The handle and its buffers are later freed through the callbacks set here, so the new free must
// accept memory that came from the old alloc.
void bt_set_host_callbacks(bt_tree *tree, const bt_callbacks *callbacks) {
    tree->callbacks = callbacks;
}
void *bt_host_context(const bt_tree *tree) {
    return tree->context;
}
void bt_lock(bt_tree *tree) {
    bt_host_lock(tree);
}
void bt_unlock(bt_tree *tree) {
    bt_host_unlock(tree);
}

BTHeaderRec *bt_header(bt_tree *tree) {
    // An invalidation drops the header node under the buffer mutex while
    // readers that hold no host lock (a catalog walk beside an on-line
    // engine's refresh) ask here: the pointer is read under it too.
    pthread_mutex_lock(&tree->bufferMutex);
    const bool loaded = tree->headerNode != nullptr;
    pthread_mutex_unlock(&tree->bufferMutex);
    if (loaded) return &tree->header;
    // Read without the mutex held, so two threads can get here at once, each with its own
    // reference to node 0.
    uint8_t *node = bt_get_buffer(tree, 0);
    if (!node) return nullptr;
    pthread_mutex_lock(&tree->bufferMutex);
    // The first thread leaves its reference in the handle, where bt_close drops it. A later one
    // finds the place taken and releases its own.
    bool keep = !tree->headerNode;
    if (keep) tree->headerNode = node;
    pthread_mutex_unlock(&tree->bufferMutex);
    if (!keep) bt_release_buffer(tree, node);
    return &tree->header;
}

// Copies the handle's header fields into node 0 and marks that buffer dirty; callers change
// tree->header first and then call this. If node 0 cannot be read, it returns without storing and
// without a result to tell the caller.
void bt_store_header(bt_tree *tree) {
    if (!bt_header(tree)) return;
    bt_encode_header(tree->header, tree->headerNode + BT_NODE_DESCRIPTOR_SIZE);
    bt_mark_buffer_dirty(tree, tree->headerNode);
}

int bt_flush_header(bt_tree *tree) {
    if (!bt_header(tree)) return -1;
    // Written with the other dirty nodes at the host's flush.
    if (bt_keeps_dirty(tree)) return 0;
    // The host lock is taken outside the buffer mutex, and bt_flush_elt runs with both held.
    bt_host_lock(tree);
    pthread_mutex_lock(&tree->bufferMutex);
    int result = bt_flush_elt(tree, bt_buffer_of(tree->headerNode));
    pthread_mutex_unlock(&tree->bufferMutex);
    bt_host_unlock(tree);
    return result;
}

// The result is negative, zero or positive as key1 sorts before, with or after key2. Insertion
// relies on zero to detect a duplicate key.
int bt_compare_keys(bt_tree *tree, const void *key1, uint32_t len1, const void *key2,
                    uint32_t len2) {
    return tree->compare(key1, len1, key2, len2, tree->context);
}

// ---- Dumps --------------------------------------------------------------

namespace {

void print_bytes(const uint8_t *p, uint32_t length) {
    for (uint32_t i = 0; i < length; i++) fsu_log_text("%02x ", p[i]);
}

} // namespace

// Meant to cope with damaged nodes: a bad record is printed as invalid with a number for the test
// it failed, and the loop goes on to the next.
void bt_print_node(bt_iterator *iterator) {
    bt_tree *tree = iterator->tree;
    const uint8_t *n = iterator->buffer;
    if (!n) return;
    const uint32_t nodeSize = tree->header.nodeSize;
    bt_node_descriptor d = bt_read_descriptor(n);
    fsu_log_text("node %u {\n  fLink = %u\n  bLink = %u\n  kind = %d\n  height = %u\n  "
                 "numRecords = %u\n  reserved = %u\n  (free = %u)\n",
                 iterator->node, d.fLink, d.bLink, d.kind, d.height, d.numRecords, d.reserved,
                 bti_free_space_in_node(iterator));
    // The same bound as in bt_check_node_internal, so a wild record count cannot make the loop
    // read slots from in front of the records.
    uint32_t limit = (nodeSize - BT_NODE_DESCRIPTOR_SIZE) / 2 - 1;
    for (uint32_t i = 0; i < d.numRecords && i < limit; i++) {
        fsu_log_text("  %4u: ", i);
        uint32_t start = bt_offset(n, nodeSize, i), end = bt_offset(n, nodeSize, i + 1);
        bt_record_view v;
        // The decoder is given a record only after its start, its order and its end have been
        // checked. `v` is filled when the decoder succeeds, and the branch that prints the key
        // relies on that.
        if (start < BT_NODE_DESCRIPTOR_SIZE || start >= nodeSize) {
            fsu_log_text("invalid (1)\n");
        } else if (end < start) {
            fsu_log_text("invalid (2)\n");
        } else if (end > nodeSize - 2 * (d.numRecords + 1u)) {
            fsu_log_text("invalid (3)\n");
        } else if ((d.kind == kBTLeafNode || d.kind == kBTIndexNode) &&
                   tree->decoder(tree, n + start, end - start, &v) < 0) {
            fsu_log_text("invalid (4)\n");
        } else if (d.kind == kBTLeafNode || d.kind == kBTIndexNode) {
            fsu_log_text("key = ");
            print_bytes(v.key, v.keyLength);
            if (d.kind == kBTIndexNode && v.dataLength >= 4) {
                fsu_log_text("target = %u\n", bt_get32(v.data));
            } else {
                fsu_log_text("data = ");
                print_bytes(v.data, v.dataLength);
                fsu_log_text("\n");
            }
        } else {
            fsu_log_text("data = ");
            // Header and map nodes have no keys, so their records are shown as raw bytes.
            print_bytes(n + start, end - start);
            fsu_log_text("\n");
        }
    }
    fsu_log_text("}\n");
}

namespace {

// Prints the nodes of one level with their links and records, and leaves the iterator on the last
// node it reached. A node that cannot be read ends the level without a message.
void dump_level(bt_tree *tree, bt_iterator *it, uint32_t first, bool leaves) {
    // Walk one level along its fLink chain, at most totalNodes nodes.
    uint32_t node = first;
    bt_cycle_guard guard(first);
    // The guard was created with the first node, so that node is let through without asking it;
    // from then on a repeated node ends a circular chain.
    for (bool start = true; node && (start || !guard.repeats(node)); start = false) {
        if (bti_goto_record(it, node, 0) < 0) return;
        const uint8_t *n = it->buffer;
        fsu_log_text("%09u %09u %09u\n", node, bt_node_flink(n), bt_node_blink(n));
        for (uint32_t r = 0; r < bt_node_nrecs(n); r++) {
            bti_goto_record_in_node(it, r);
            uint32_t keyLength, dataLength;
            auto *key = static_cast<const uint8_t *>(bti_key(it, &keyLength));
            auto *data = static_cast<const uint8_t *>(bti_data(it, &dataLength));
            fsu_log_text("    ");
            if (!keyLength)
                fsu_log_text("<empty> ");
            else if (tree->keyPrinter)
                tree->keyPrinter(key, keyLength);
            else
                print_bytes(key, keyLength);
            if (!leaves) {
                fsu_log_text("-> %u\n", dataLength >= 4 ? bt_get32(data) : 0);
            } else {
                fsu_log_text("%u bytes of data:", dataLength);
                if (tree->dataPrinter)
                    tree->dataPrinter(data, dataLength);
                else
                    print_bytes(data, dataLength);
                fsu_log_text("\n");
            }
        }
        // The link is read while the iterator still holds this buffer; the next bti_goto_record
        // may let it go.
        node = bt_node_flink(n);
    }
}

} // namespace

// Prints the header, then the index levels from the root down, then the leaves. An empty tree has
// 0 for root and first leaf, so the two node sections stay empty.
void bt_dump(bt_tree *tree) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) {
        fsu_log_text("btree: unable to read header!\n");
        return;
    }
    fsu_log_text("Header\n======\n\n");
    fsu_log_text("%-16s%u\n", "treeDepth:", h->treeDepth);
    fsu_log_text("%-16s%u\n", "rootNode:", h->rootNode);
    fsu_log_text("%-16s%u\n", "leafRecords:", h->leafRecords);
    fsu_log_text("%-16s%u\n", "firstLeafNode:", h->firstLeafNode);
    fsu_log_text("%-16s%u\n", "lastLeafNode:", h->lastLeafNode);
    fsu_log_text("%-16s%u\n", "nodeSize:", h->nodeSize);
    fsu_log_text("%-16s%u\n", "maxKeyLength:", h->maxKeyLength);
    fsu_log_text("%-16s%u\n", "totalNodes:", h->totalNodes);
    fsu_log_text("%-16s%u\n", "freeNodes:", h->freeNodes);
    fsu_log_text("%-16s%u\n", "reserved1:", h->reserved1);
    fsu_log_text("%-16s%u\n", "clumpSize:", h->clumpSize);
    fsu_log_text("%-16s%u\n", "btreeType:", h->btreeType);
    fsu_log_text("%-16s%02x\n", "keyCompareType:", h->keyCompareType);
    fsu_log_text("%-16s%08x\n", "attributes:", h->attributes);
    fsu_log_text("%-16s", "reserved3:");
    for (int i = 0; i < 16; i++)
        fsu_log_text("%08x%s", h->reserved3[i],
                     i % 4 == 3 ? (i == 15 ? "\n" : "\n                ") : " ");
    bt_iterator it;
    bti_stack_init(&it, tree);
    fsu_log_text("Index Nodes\n===========\n");
    // Index levels: from the root down along each level's first record.
    uint32_t levelFirst = h->rootNode;
    // Stops above the leaves: with treeDepth 3 it handles depths 3 and 2, and the leaf level is
    // printed separately from firstLeafNode.
    for (uint32_t depth = h->treeDepth; depth > 1 && levelFirst; depth--) {
        dump_level(tree, &it, levelFirst, false);
        // dump_level has moved the iterator along the chain, so it returns to the level's first
        // node, whose first record names the start of the next level. A node that is not an index
        // node ends the descent even if treeDepth promises more levels.
        if (bti_goto_record(&it, levelFirst, 0) < 0 || bt_node_kind(it.buffer) != kBTIndexNode)
            break;
        uint32_t dataLength;
        auto *data = static_cast<const uint8_t *>(bti_data(&it, &dataLength));
        levelFirst = dataLength >= 4 ? bt_get32(data) : 0;
    }
    fsu_log_text("\n\nLeaf Nodes\n==========\n");
    dump_level(tree, &it, h->firstLeafNode, true);
    bti_stack_cleanup_abc(&it);
}
