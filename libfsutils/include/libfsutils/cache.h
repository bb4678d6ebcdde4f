// Cache objects: every byte store of the storage library.
//
// A cache is a reference-counted object of a registered kind. A kind is a
// static `cache_fns` record holding its name and a table of operation slots;
// an empty slot makes the generic call below fall back to other slots or fail
// with a fixed errno. Caches stack: a window over a parent, a chunk cache over
// a descriptor, a file over a volume cache.
//
// Every generic call returns 0 (or a value) on success and -1 (or null) with
// errno set on failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct cache_fns;
struct iovec;

// The object header every kind begins with. Kinds put it first:
//   struct my_cache { cache_object header; ...own fields... };
struct cache_object {
    const cache_fns *fns;
    std::atomic<long> refcount;
};
typedef cache_object *cache_ref;

// Offset answered by `map` for a range that holds no data and reads as zeros.
inline constexpr uint64_t CACHE_SPARSE_OFFSET = 0x7fffffffffffffffULL;

// Block-mover flags (see block_mover.h).
enum : uint32_t {
    CACHE_MOVE_VERIFY = 1,        // write back, drop and read back every write
    CACHE_MOVE_ROLLBACK = 2,      // move back what was moved when an overlapping move fails
    CACHE_MOVE_SKIP_BAD = 4,      // unreadable blocks read as zeros, unwritable ones are left
    CACHE_MOVE_ASK_BAD = 8,       // ask the bad-block callback once a block failed twice
    CACHE_MOVE_COPY_NOTHING = 16, // descriptor kind only: report completion, copy nothing
    CACHE_MOVE_NO_SYNC = 32,      // no sync of the device at the end: the caller syncs it
};

// Range callback requests.
enum : int {
    CACHE_RANGE_NEXT_FORWARD = 0,
    CACHE_RANGE_NEXT_BACKWARD = 1,
    CACHE_RANGE_RESTART_FIRST = 2,
    CACHE_RANGE_RESTART_LAST = 3,
};

// A block range answered by a range callback: start in the low 64 bits,
// length in the high 64 bits, both in blocks relative to the start of the run.
typedef unsigned __int128 cache_range_t;
inline constexpr cache_range_t cache_range_make(uint64_t start, uint64_t length) {
    return (static_cast<cache_range_t>(length) << 64) | start;
}
inline constexpr uint64_t cache_range_start(cache_range_t r) {
    return static_cast<uint64_t>(r);
}
inline constexpr uint64_t cache_range_length(cache_range_t r) {
    return static_cast<uint64_t>(r >> 64);
}

typedef cache_range_t (*cache_range_callback)(int request, void *context);
// Returns 1 to cancel the move.
typedef int (*cache_progress_callback)(uint64_t total_blocks, uint64_t blocks_moved, void *context);
// Returns 1 skip this and later bad blocks, 2 fail with EIO, 3 try again,
// above 3 act by the flags.
typedef int (*cache_bad_block_callback)(void *context);

// Options of a move, owned by the caller.
struct cache_move_options {
    uint32_t block_size; // 0 means 512
    uint32_t flags;
    cache_range_callback range_callback;
    void *range_context;
    cache_progress_callback progress_callback;
    void *progress_context;
    cache_bad_block_callback bad_block_callback;
    void *bad_block_context;
    // Where a failed move could not write, when the caller asks: the byte
    // offset of the first block whose write failed for good (a failed run
    // is written again block by block to find it). The caller sets it to
    // UINT64_MAX first; the mover leaves it so when no write failed.
    uint64_t *failed_write;
};

// The class record of a kind: one static record per kind.
struct cache_fns {
    // Class header.
    uint32_t version;
    const char *class_name;
    void (*class_finalize)(cache_ref); // set to cache_finalize at registration
    std::atomic<uint32_t> type_id;     // 0 until registered

    // Operation slots.
    int (*flush)(cache_ref);
    void (*invalidate)(cache_ref);
    int (*read)(cache_ref, uint64_t offset, void *buffer, uint64_t length);
    int (*write)(cache_ref, uint64_t offset, const void *buffer, uint64_t length);
    int (*flush_region)(cache_ref, uint64_t offset, uint64_t length);
    void (*invalidate_region)(cache_ref, uint64_t offset, uint64_t length);
    uint32_t (*block_size)(cache_ref);
    int (*move)(cache_ref, uint64_t source, uint64_t destination, uint64_t length,
                const cache_move_options *options);
    int (*sync)(cache_ref);
    int (*get_geometry)(cache_ref, uint64_t *size, uint32_t *block_size);
    int (*set_size)(cache_ref, uint64_t size);
    // Answers the cache holding (offset, length) and narrows both to the slice
    // it holds; a null offset asks for the provider itself.
    cache_ref (*map)(cache_ref, uint64_t *offset, uint64_t *length);
    int (*zero_range)(cache_ref, uint64_t offset, uint64_t length);
    cache_ref (*open_related)(cache_ref, const char *path, int flags);
    int (*read_skipping_bad_blocks)(cache_ref, void *buffer, uint64_t block_count, uint64_t offset,
                                    const cache_move_options *options);
    int (*write_skipping_bad_blocks)(cache_ref, const void *buffer, uint64_t block_count,
                                     uint64_t offset, const cache_move_options *options);
    void (*finalize)(cache_ref);
};

// Object lifetime.
// A new instance of a kind with `size` bytes (the kind's struct, header
// first), refcount 1; registers the kind on first use.
cache_ref cache_create_instance(cache_fns *fns, size_t size);
// One more reference; answers the cache (null stays null).
cache_ref cache_retain(cache_ref cache);
// Drops a reference; the last one calls the kind's finalize and frees it.
void cache_release(cache_ref cache);
long cache_retain_count(cache_ref cache);
void cache_finalize(cache_ref cache);
const char *cache_class_name(cache_ref cache);

// Generic calls. Each goes to the kind's slot; an empty slot falls back as
// said, or fails with the errno given.
// Whole range or -1 (a read past the end fails); read: through map and the
// provider when the kind has no read slot. write: ENOSYS without a slot.
[[nodiscard]] int cache_read(cache_ref cache, uint64_t offset, void *buffer, uint64_t length);
[[nodiscard]] int cache_write(cache_ref cache, uint64_t offset, const void *buffer,
                              uint64_t length);
// Writes `count` buffers back to back from offset: all of them, or -1. A
// failure says nothing of how much was written. Descriptors write them in one
// request and windows pass them to their parent; kinds registered with
// cache_register_writev get them in one call; other kinds write them one by
// one. cache_writes_vectored: whether the cache takes them in one request.
[[nodiscard]] int cache_writev(cache_ref cache, uint64_t offset, const struct iovec *buffers,
                               int count);
[[nodiscard]] bool cache_writes_vectored(cache_ref cache);
// Gives a kind a vectored write (at most 16 kinds; once per kind, before its
// first instance is used). The operation table has no slot for it, so that
// kinds written without one keep their tables as they are.
typedef int (*cache_writev_call)(cache_ref, uint64_t offset, const struct iovec *buffers,
                                 int count);
void cache_register_writev(const cache_fns *kind, cache_writev_call call);
// Writes back what the cache holds dirty (flush_region over the whole size
// without a flush slot; 0 without either); invalidate drops clean contents.
[[nodiscard]] int cache_flush(cache_ref cache);
void cache_invalidate(cache_ref cache);
[[nodiscard]] int cache_flush_region(cache_ref cache, uint64_t offset, uint64_t length);
void cache_invalidate_region(cache_ref cache, uint64_t offset, uint64_t length);
// Writes what the cache and the system below it hold unwritten of a region to
// the device and drops every copy of it above the device, so that the next
// read of the region asks the device. Unlike a flush it need not make the data
// durable (the device may still hold it in a volatile cache): cache_sync
// does. Descriptors and windows have it, kinds registered with
// cache_register_write_back too; other kinds flush_region, then
// invalidate_region.
[[nodiscard]] int cache_write_back_region(cache_ref cache, uint64_t offset, uint64_t length);
// Gives a kind a region write-back (at most 16 kinds; once per kind, before
// its first instance is used), outside the operation table as the vectored
// write is.
typedef int (*cache_write_back_call)(cache_ref, uint64_t offset, uint64_t length);
void cache_register_write_back(const cache_fns *kind, cache_write_back_call call);
// Size in bytes (0 when the geometry fails) and block size (512 without a
// slot); get_geometry answers both, either pointer may be null (ENOSYS
// without a slot, as set_size).
uint64_t cache_size(cache_ref cache);
uint32_t cache_block_size(cache_ref cache);
[[nodiscard]] int cache_get_geometry(cache_ref cache, uint64_t *size, uint32_t *block_size);
[[nodiscard]] int cache_set_size(cache_ref cache, uint64_t size);
// Asks the storage under the cache to make its writes durable (0 without a
// slot).
[[nodiscard]] int cache_sync(cache_ref cache);
// The cache that holds (offset, length), narrowing both to what it holds
// there; one level down or to the bottom. A sparse range answers offset
// CACHE_SPARSE_OFFSET. base_provider: the bottom of the stack.
cache_ref cache_map_provider(cache_ref cache, uint64_t *offset, uint64_t *length, bool one_level);
cache_ref cache_base_provider(cache_ref cache);
// Copies `length` bytes from source to destination as memmove would, through
// the kind's move slot or the block mover (then length and offsets in whole
// blocks of options->block_size, 512 by default). Flags: CACHE_MOVE_*.
[[nodiscard]] int cache_move(cache_ref cache, uint64_t source, uint64_t destination,
                             uint64_t length, const cache_move_options *options);
// The block mover itself, whatever slots the kind has.
[[nodiscard]] int cache_move_generic(cache_ref cache, uint64_t source, uint64_t destination,
                                     uint64_t length, const cache_move_options *options);
// Reads or writes block_count blocks at offset; with CACHE_MOVE_SKIP_BAD a
// failing block reads as zeros or is left, and the bad-block callback of the
// options is asked with CACHE_MOVE_ASK_BAD.
[[nodiscard]] int cache_read_skipping_bad_blocks(cache_ref cache, void *buffer,
                                                 uint64_t block_count, uint64_t offset,
                                                 const cache_move_options *options);
[[nodiscard]] int cache_write_skipping_bad_blocks(cache_ref cache, const void *buffer,
                                                  uint64_t block_count, uint64_t offset,
                                                  const cache_move_options *options);
// Zeroes a range (writes of 4096 zero bytes without a slot; the first
// failed write stops it).
[[nodiscard]] int cache_zero_range(cache_ref cache, uint64_t offset, uint64_t length);
// Opens another file beside the cache's own (descriptor kinds: by path and
// open flags); null without a slot.
cache_ref cache_open_related(cache_ref cache, const char *path, int flags);
// Whether a range is all sparse; how much of the range from offset is sparse
// (in *length).
[[nodiscard]] bool cache_range_is_sparse(cache_ref cache, uint64_t offset, uint64_t length,
                                         bool one_level);
[[nodiscard]] int cache_amount_sparse_in_range(cache_ref cache, uint64_t offset, uint64_t *length);

// Weak references: a slot owned by the caller that is emptied (and its
// callback called) when the cache it holds is finalised.
typedef void (*cache_weak_ref_callback)(void *argument);
void cache_weak_ref_set(cache_ref *slot, cache_ref cache, cache_weak_ref_callback callback,
                        void *argument);
void cache_weak_ref_clear(cache_ref *slot);
cache_ref cache_weak_ref_copy(cache_ref *slot);
