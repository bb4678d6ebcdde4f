// B-tree engine in the HFS Plus node format.
//
// The engine knows nothing of files or volumes: it reaches the tree's bytes,
// its lock, its memory and its log through `bt_callbacks` and a host context.
//
// Node layout (every integer big-endian):
//
//   +--------------------+ 0
//   | node descriptor    |   14 bytes
//   +--------------------+ 14
//   | record 0           |
//   | record 1 ...       |   records grow upwards
//   +--------------------+ offset[numRecords] (free space)
//   | free               |
//   +--------------------+ nodeSize - 2 * (numRecords + 1)
//   | offset[numRecords] |   offset table grows downwards:
//   | ...                |   offset of record i at nodeSize - 2 * (i + 1)
//   | offset[0] = 14     |
//   +--------------------+ nodeSize
//
// Node descriptor `bt_node_descriptor`:
//   offset size  field
//   0      4     fLink        next node of the same kind, 0 for none
//   4      4     bLink        previous node of the same kind, 0 for none
//   8      1     kind         -1 leaf, 0 index, 1 header, 2 map (signed)
//   9      1     height       leaves 1, header and map nodes 0
//   10     2     numRecords
//   12     2     reserved     must be 0
//
// Header node (node 0): record 0 the header record (106 bytes at 14),
// record 1 the user data record (128 bytes at 120), record 2 the map record
// (248 .. nodeSize - 8). Header record `BTHeaderRec`:
//   offset size  field                offset size  field
//   0      2     treeDepth            30     2     reserved1
//   2      4     rootNode             32     4     clumpSize
//   6      4     leafRecords          36     1     btreeType
//   10     4     firstLeafNode        37     1     keyCompareType
//   14     4     lastLeafNode         38     4     attributes
//   18     2     nodeSize             42     64    reserved3[16]
//   20     2     maxKeyLength
//   22     4     totalNodes
//   26     4     freeNodes
//
// Map node: one record at 14 up to nodeSize - 6 (two bytes unused before the
// offset table). Map bits are most-significant-bit first across the header's
// map record and then each map node's record along the fLink chain; a set bit
// means the node is in use.
//
// Record layouts, chosen from `attributes`:
//   0x8 set:  key of exactly maxKeyLength bytes, no length field
//   0x2 set:  u16 key length, key
//   neither:  u8 key length, key
// then a zero pad byte when length field + stored key is odd, then the data,
// then a zero pad byte after odd-length data. Index keys (height above 1) are
// stored zero-filled to maxKeyLength unless 0x4 is set. Index data begins
// with the child node number (u32).
#pragma once

#include <cstdint>
#include <pthread.h>

// Header attribute bits.
enum : uint32_t {
    kBTBigKeysMask = 0x2,
    kBTVariableIndexKeysMask = 0x4,
    kBTFixedKeysMask = 0x8, // our own: keys without a length field
};

enum : int8_t {
    kBTLeafNode = -1,
    kBTIndexNode = 0,
    kBTHeaderNode = 1,
    kBTMapNode = 2,
};

inline constexpr uint32_t BT_NODE_DESCRIPTOR_SIZE = 14;
inline constexpr uint32_t BT_HEADER_RECORD_SIZE = 106;
inline constexpr uint32_t BT_USER_RECORD_SIZE = 128;
inline constexpr uint32_t BT_HASH_SIZE = 1024;
inline constexpr uint32_t BT_MAX_FREE_BUFFERS = 256;

// Tree error codes (`bt_error`).
enum : uint32_t {
    BT_ERR_WRITE = 1,
    BT_ERR_READ = 2,
    BT_ERR_GROW = 4,
    BT_ERR_BAD_NODE_NUMBER = 5,
    BT_ERR_BAD_NODE = 6,
    BT_ERR_NO_MEMORY = 7,
    BT_ERR_SCAN_CALLBACK = 11,
    BT_ERR_SCAN_READER = 12,
    BT_ERR_SCAN_INCONSISTENT = 13,
    BT_ERR_INSERT = 0x1000,
    BT_ERR_DELETE = 0x2000,
    BT_ERR_LOOKUP = 0x3000,
};

// Iterator error codes (`bti_error`).
enum : uint32_t {
    BTI_ERR_READ = 1,
    BTI_ERR_NO_MEMORY = 2,
    BTI_ERR_EMPTY = 3,
    BTI_ERR_HEIGHT = 4,
    BTI_ERR_NO_ROOM = 5,
    BTI_ERR_END = 6,
    BTI_ERR_BEGIN = 7,
    BTI_ERR_ZERO_CHILD = 8,
    BTI_ERR_KIND = 9,
    BTI_ERR_DUPLICATE = 10,
    BTI_ERR_EMPTY_NODE = 11,
    BTI_ERR_PARENT = 12,
};

inline constexpr uint32_t BTI_MAGIC_HEAP = 0xe444bbbb;
inline constexpr uint32_t BTI_MAGIC_STACK = 0xb111eeec;
inline constexpr uint32_t BTI_MAGIC_STATIC = 0xabcdffff;
inline constexpr uint32_t BTI_MAGIC_RELEASED = 0x0badf00d;

// Node descriptor in host byte order.
struct bt_node_descriptor {
    uint32_t fLink;
    uint32_t bLink;
    int8_t kind;
    uint8_t height;
    uint16_t numRecords;
    uint16_t reserved;
};

// Header record in host byte order.
struct BTHeaderRec {
    uint16_t treeDepth;
    uint32_t rootNode;
    uint32_t leafRecords;
    uint32_t firstLeafNode;
    uint32_t lastLeafNode;
    uint16_t nodeSize;
    uint16_t maxKeyLength;
    uint32_t totalNodes;
    uint32_t freeNodes;
    uint16_t reserved1;
    uint32_t clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    uint32_t attributes;
    uint32_t reserved3[16];
};

// Fixed part of the header node as on disk: descriptor, header record, user
// data record.
struct BTreeNode0 {
    uint8_t descriptor[BT_NODE_DESCRIPTOR_SIZE];
    uint8_t header[BT_HEADER_RECORD_SIZE];
    uint8_t user[BT_USER_RECORD_SIZE];
};
static_assert(sizeof(BTreeNode0) == 248);

// Host callbacks; every one but alloc and free gets the host context.
struct bt_callbacks {
    int64_t (*read)(uint64_t offset, void *buffer, uint64_t length, void *context);
    int64_t (*write)(uint64_t offset, const void *buffer, uint64_t length, void *context);
    int (*grow)(uint32_t *nodes, uint32_t nodeSize, void *context);
    void (*lock)(void *context);
    bool (*trylock)(void *context);
    void (*unlock)(void *context);
    uint64_t (*last_error)(void *context);
    void *(*alloc)(uint64_t size);
    void (*free)(void *pointer, uint64_t size);
    int (*close)(void *context);
    void (*log)(void *context, const char *format, const char *file, uint32_t line, void *caller,
                ...) __attribute__((format(printf, 2, 6)));
    // True while dirty nodes must stay in memory until bt_flush (a host that
    // logs its nodes before they go in place): the buffer pool then reuses
    // clean buffers only and grows past its bound instead of writing one
    // back. Null: dirty nodes are written back when their buffer is wanted.
    bool (*keep_dirty)(void *context);
};

typedef int (*bt_key_compare)(const void *key1, uint32_t len1, const void *key2, uint32_t len2,
                              void *context);
typedef void (*bt_print_fn)(const void *bytes, uint32_t length);

struct bt_tree;
struct bt_iterator;
struct bt_buffer;

// A decoded record: key and data inside the node's bytes.
struct bt_record_view {
    const uint8_t *key;
    uint32_t keyLength;
    const uint8_t *data;
    uint32_t dataLength;
};

// Splits record bytes into key and data; -1 when a length runs past the
// record's end or past maxKeyLength.
typedef int (*bt_record_decoder)(const bt_tree *tree, const uint8_t *record, uint32_t length,
                                 bt_record_view *out);

struct bt_iterator {
    bt_iterator *next;
    bt_iterator **prev;
    bt_tree *tree;
    uint32_t node;
    uint32_t record;
    uint32_t error;
    uint8_t *buffer;
    const uint8_t *key;
    const uint8_t *data; // BTI_NOT_DECODED until the record is decoded
    uint16_t keyLength;
    uint16_t dataLength;
    uint32_t magic;
    pthread_t owner;
};

// One level of a search path, indexed by node height.
struct bt_path_entry {
    uint32_t node;
    uint32_t record;
};

// ---- Tree handle --------------------------------------------------------

// The handle is opaque: callers reach it only through these calls.

// Writes an empty tree (header node, map, no records) of totalNodes nodes
// through the host and answers its handle; null when the host fails.
bt_tree *bt_create(const bt_callbacks *callbacks, void *context, bt_key_compare compare,
                   uint32_t nodeSize, uint32_t maxKeyLength, uint32_t attributes,
                   uint32_t totalNodes);
// Reads node 0 through the host and answers the tree's handle; null with
// *error set when the header is unreadable or not a B-tree header.
bt_tree *bt_open(const bt_callbacks *callbacks, void *context, bt_key_compare compare, int *error);
// Flushes, frees the buffers and the handle, and calls the host's close;
// -1 when the flush or the close failed.
[[nodiscard]] int bt_close(bt_tree *tree);
// The tree's sticky error (BT_ERR_*, 0 when none) and its setter.
uint32_t bt_error(const bt_tree *tree);
void bt_set_error(bt_tree *tree, uint32_t error);
// The header record, reading node 0 first when it is not held; null when
// that read fails. Change it and call bt_store_header to keep the change.
BTHeaderRec *bt_header(bt_tree *tree);
// The header record as the handle holds it, without any read.
const BTHeaderRec *bt_loaded_header(const bt_tree *tree);
// The 128-byte user data record of node 0 while the handle holds node 0,
// else null.
const uint8_t *bt_header_user_record(const bt_tree *tree);
// Copies the header record into node 0 and marks it dirty; bt_flush_header
// also writes node 0 (-1 on a failed write), unless the host keeps dirty
// nodes just now.
void bt_store_header(bt_tree *tree);
[[nodiscard]] int bt_flush_header(bt_tree *tree);
// 0 when a node's descriptor, offsets and record keys are sound, else -1
// with the tree's error set; nothing is trusted before it passes.
[[nodiscard]] int bt_check_node_internal(bt_tree *tree, const void *node, uint32_t number);
// Prints the iterator's node, or every node of the tree, with the printers.
void bt_print_node(bt_iterator *iterator);
void bt_dump(bt_tree *tree);
// Compares two keys with the tree's comparison function.
[[nodiscard]] int bt_compare_keys(bt_tree *tree, const void *key1, uint32_t len1, const void *key2,
                                  uint32_t len2);
// Replaces the key comparison (a volume picks it after reading the header).
void bt_set_compare(bt_tree *tree, bt_key_compare compare);
bt_key_compare bt_get_compare(const bt_tree *tree);
// The printers of keys and data that the dumps use (null: hex bytes).
void bt_set_printers(bt_tree *tree, bt_print_fn keyPrinter, bt_print_fn dataPrinter);
bt_print_fn bt_key_printer(const bt_tree *tree);
bt_print_fn bt_data_printer(const bt_tree *tree);
// The host's callbacks and context; tests swap the callbacks to put faults
// under an operation.
const bt_callbacks *bt_host_callbacks(const bt_tree *tree);
void bt_set_host_callbacks(bt_tree *tree, const bt_callbacks *callbacks);
void *bt_host_context(const bt_tree *tree);
// Takes and drops the host's lock (a missing lock slot does nothing).
void bt_lock(bt_tree *tree);
void bt_unlock(bt_tree *tree);

// Supplied by the linking program; the default passes the failure to the
// storage library's assertion hook. The engine stops after it returns.
extern "C" void bt_assertion_failed(const char *expression, const char *function, uint32_t line,
                                    const char *file);

// Record encoding: the size of a record as the engine writes it, and the
// record itself (returns its size). Height selects leaf or index key storage.
uint32_t bt_record_size(const bt_tree *tree, uint32_t height, uint32_t keyLength,
                        uint32_t dataLength);
uint32_t bt_encode_record(const bt_tree *tree, uint32_t height, uint8_t *out, const void *key,
                          uint32_t keyLength, const void *data, uint32_t dataLength);

// Descriptor and header record conversions.
bt_node_descriptor bt_read_descriptor(const void *node);
void bt_write_descriptor(void *node, const bt_node_descriptor &descriptor);
void bt_decode_header(const void *record, BTHeaderRec *out);
void bt_encode_header(const BTHeaderRec &header, void *record);
// The offsets of a node's records, kept from the node's end backwards; slot
// numRecords holds the offset of the free space.
uint16_t bt_read_record_offset(const void *node, uint32_t nodeSize, uint32_t slot);
void bt_write_record_offset(void *node, uint32_t nodeSize, uint32_t slot, uint16_t offset);

// ---- Node buffers -------------------------------------------------------

uint8_t *bt_get_buffer_ex(bt_tree *tree, uint32_t node, bool read);
uint8_t *bt_get_buffer(bt_tree *tree, uint32_t node);
uint8_t *bt_new_buffer(bt_tree *tree, uint32_t node);
void bt_retain_buffer(bt_tree *tree, uint8_t *node);
void bt_release_buffer(bt_tree *tree, uint8_t *node);
void bt_release_elt(bt_tree *tree, bt_buffer *buffer);
void bt_mark_buffer_dirty(bt_tree *tree, uint8_t *node);
[[nodiscard]] int bt_flush(bt_tree *tree);
[[nodiscard]] int bt_flush_elt(bt_tree *tree, bt_buffer *buffer);
// Forgets every node held, dropping unflushed changes; it cannot fail.
void bt_invalidate_buffers(bt_tree *tree);
// Whether a node of the tree is dirty in memory (not yet handed to `write`).
[[nodiscard]] bool bt_has_dirty(bt_tree *tree);
uint32_t bt_buffer_node(const uint8_t *node);
void bt_wait_for_other_iterators(bt_tree *tree, uint8_t *node);
void bti_set_buffer(uint8_t *node, bt_iterator *iterator);

// Reference count of a buffer (for tests and leak reports).
uint32_t bt_buffer_refcount(const uint8_t *node);

// ---- Iterators ----------------------------------------------------------

bt_iterator *bti_create(bt_tree *tree);
bt_iterator *bti_copy(bt_iterator *iterator);
void bti_release(bt_iterator *iterator);
void bti_stack_init(bt_iterator *iterator, bt_tree *tree);
void bti_static_init(bt_iterator *iterator, bt_tree *tree);
void bti_stack_cleanup_abc(bt_iterator *iterator);
uint32_t bti_error(const bt_iterator *iterator);
void bti_set_error(bt_iterator *iterator, uint32_t error);
uint32_t bti_node(const bt_iterator *iterator);
uint32_t bti_record_index(const bt_iterator *iterator);

[[nodiscard]] int bti_goto_record(bt_iterator *iterator, uint32_t node, uint32_t record);
[[nodiscard]] int bti_goto_map_record(bt_iterator *iterator);
[[nodiscard]] int bti_goto_first_index_record_unsafe(bt_iterator *iterator);
[[nodiscard]] int bti_goto_first_record_unsafe(bt_iterator *iterator);
[[nodiscard]] int bti_goto_last_record_unsafe(bt_iterator *iterator);
// Positioning within the current node cannot fail: past the end clamps to the
// record count.
void bti_goto_record_in_node(bt_iterator *iterator, uint32_t record);
void bti_reset_record(bt_iterator *iterator);
void bti_last_in_node(bt_iterator *iterator);

[[nodiscard]] int bti_next_in_node(bt_iterator *iterator);
[[nodiscard]] int bti_next_unsafe(bt_iterator *iterator);
[[nodiscard]] int bti_prev_in_node(bt_iterator *iterator);
[[nodiscard]] int bti_prev_unsafe(bt_iterator *iterator);
const void *bti_next_record(bt_iterator *iterator, uint32_t *length);
const void *bti_next_key(bt_iterator *iterator, uint32_t *length);
const void *bti_next_data(bt_iterator *iterator, uint32_t *length);
const void *bti_prev_record(bt_iterator *iterator, uint32_t *length);
const void *bti_prev_key(bt_iterator *iterator, uint32_t *length);
const void *bti_prev_data(bt_iterator *iterator, uint32_t *length);

const void *bti_record(bt_iterator *iterator, uint32_t *length);
const void *bti_key(bt_iterator *iterator, uint32_t *length);
const void *bti_data(bt_iterator *iterator, uint32_t *length);
uint32_t bti_record_len(bt_iterator *iterator, uint32_t record);
int8_t bti_node_type(const bt_iterator *iterator);
uint8_t bti_node_height(const bt_iterator *iterator);
uint8_t *bti_buffer(const bt_iterator *iterator);
uint32_t bti_num_records(const bt_iterator *iterator);
uint32_t bti_free_space_in_node(const bt_iterator *iterator);
uint8_t *bti_record_offset_ptr(const bt_iterator *iterator, uint32_t record);
void bti_mark_dirty(bt_iterator *iterator);

[[nodiscard]] int bti_find_key_unsafe(bt_iterator *iterator, const void *key, uint32_t keyLength,
                                      bt_path_entry *path);
[[nodiscard]] int bti_find_key(bt_iterator *iterator, const void *key, uint32_t keyLength,
                               bt_path_entry *path);
[[nodiscard]] int bti_find_key_or_next(bt_iterator *iterator, const void *key, uint32_t keyLength);
[[nodiscard]] int bti_find_key_or_prev(bt_iterator *iterator, const void *key, uint32_t keyLength);

[[nodiscard]] int bti_init_node(bt_iterator *iterator, uint32_t node, int8_t kind, uint8_t height);
[[nodiscard]] int bti_copy_node_to(bt_iterator *iterator, uint32_t node);

// ---- Node allocation and growth -----------------------------------------

uint32_t bt_alloc_node(bt_tree *tree);
[[nodiscard]] int bt_free_node(bt_tree *tree, uint32_t node);
[[nodiscard]] int bt_mark_node_allocated(bt_tree *tree, uint32_t node);
[[nodiscard]] int bt_node_is_allocated(bt_tree *tree, uint32_t node);
[[nodiscard]] int bt_reserve_free_nodes(bt_tree *tree, uint32_t wanted);
[[nodiscard]] int bt_extend_tree(bt_tree *tree, uint32_t nodes);
// Nodes the map records of a tree of `totalNodes` nodes can describe.
uint64_t bt_map_coverage(uint32_t nodeSize, uint32_t totalNodes);

// ---- Record insertion and deletion --------------------------------------

[[nodiscard]] int bti_ll_insert_record(bt_iterator *iterator, const void *bytes, uint32_t length);
[[nodiscard]] int bti_ll_insert_key_and_data(bt_iterator *iterator, const void *key,
                                             uint32_t keyLength, const void *data,
                                             uint32_t dataLength);
void bti_ll_delete_record(bt_iterator *iterator);
[[nodiscard]] int bt_insert_record_unsafe(bt_tree *tree, const void *key, uint32_t keyLength,
                                          const void *data, uint32_t dataLength);
[[nodiscard]] int bti_insert_record_unsafe(bt_iterator *iterator, bt_path_entry *path,
                                           const void *key, uint32_t keyLength, const void *data,
                                           uint32_t dataLength);
[[nodiscard]] int bt_delete_record_unsafe(bt_tree *tree, const void *key, uint32_t keyLength);
[[nodiscard]] int bti_delete_record_unsafe(bt_iterator *iterator, bt_path_entry *path);
[[nodiscard]] int bt_data_for_key(bt_tree *tree, const void *key, uint32_t keyLength, void **data,
                                  uint32_t *dataLength);

// ---- Compaction and clone -----------------------------------------------

// Progress of a compaction or clone: (context, total, done); 0 stops.
typedef int (*bt_progress_fn)(void *context, uint32_t total, uint32_t done);
// Clone hooks. filter: 0 skips the record. duplicate_key: rewrites in place
// a key the destination holds already and answers its new length (0 gives
// up). inserted: told each inserted record; its result becomes the step's.
typedef int (*bt_clone_filter)(void *context, bt_tree *destination, bt_tree *source,
                               const void *key, uint32_t keyLength, const void *data,
                               uint32_t dataLength);
typedef uint32_t (*bt_clone_duplicate_key)(void *context, void *key, uint32_t keyLength);
typedef int (*bt_clone_inserted)(void *context, bt_tree *destination, const void *key,
                                 uint32_t keyLength, const void *data, uint32_t dataLength);

// Tree error codes of the clone; compaction sets iterator error | 0x4000,
// the clone iterator error | 0x5000 (0x5000 alone on the tree that did not
// fail).
enum : uint32_t {
    BT_ERR_CLONE_COUNT = 8,
    BT_ERR_CLONE_EXCESS = 9,
    BT_ERR_CLONE_KIND = 10,
    BT_ERR_CLONE_STOPPED = 11,
    BT_ERR_COMPACT = 0x4000,
    BT_ERR_CLONE = 0x5000,
};

// Moves every node at or beyond the used count (totalNodes - freeNodes) into
// the lowest free nodes, frees surplus map nodes and cuts the tree to the
// used count through the host's grow callback. Record order and the tree's
// shape are kept. 0 when done or stopped by the progress callback (the
// nodes moved so far stay moved, the node count is kept); -1 with the tree
// error set.
[[nodiscard]] int bt_compact(bt_tree *tree, void *context, bt_progress_fn progress);
// Inserts every leaf record of source, in key order, into destination, a
// fresh tree. 0, or -1 with both trees' errors set; verifyCount compares
// the two leaf counts at the end.
[[nodiscard]] int bt_clone(bt_tree *source, bt_tree *destination, void *context,
                           bt_clone_filter filter, bt_clone_duplicate_key duplicateKey,
                           bt_clone_inserted inserted, bt_progress_fn progress, int verifyCount);
// Nodes (bytes) the tree would take after compaction.
uint32_t bt_compacted_node_count(bt_tree *tree);
uint64_t bt_compacted_size(bt_tree *tree);

// ---- Fast whole-tree scan -----------------------------------------------

typedef int (*bt_scan_callback)(bt_iterator *record, void *context);
[[nodiscard]] int bt_read_fast(bt_tree *tree, bt_scan_callback callback, void *context,
                               uint64_t *readerError, bool skipChecks);
void *bt_background_reader(void *context);
