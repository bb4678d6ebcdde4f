// The memory device of the tests: an in-memory cache kind with a chosen set
// of slots, every slot call recorded, and faults injected on a byte range.
// Kinds with the same slots share one class record. It holds its own bytes,
// or runs over an image the test owns (a string or a byte vector), where it
// can also fail writes after a count, count writes per sector and list the
// ranges written.
#pragma once

#include "libfsutils/cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace fsu_testing {

enum slot : uint32_t {
    SLOT_FLUSH = 1u << 0,
    SLOT_INVALIDATE = 1u << 1,
    SLOT_READ = 1u << 2,
    SLOT_WRITE = 1u << 3,
    SLOT_FLUSH_REGION = 1u << 4,
    SLOT_INVALIDATE_REGION = 1u << 5,
    SLOT_BLOCK_SIZE = 1u << 6,
    SLOT_MOVE = 1u << 8,
    SLOT_SYNC = 1u << 9,
    SLOT_GET_GEOMETRY = 1u << 10,
    SLOT_SET_SIZE = 1u << 11,
    SLOT_MAP = 1u << 12,
    SLOT_ZERO_RANGE = 1u << 13,
    SLOT_OPEN_RELATED = 1u << 14,
};
inline constexpr uint32_t ALL_SLOTS = (1u << 15) - 1;
// A plain block store: read, write and geometry.
inline constexpr uint32_t STORE_SLOTS = SLOT_READ | SLOT_WRITE | SLOT_GET_GEOMETRY;

// One recorded slot call. For reads and writes a is the offset and b the
// length; for moves a, b, c are source, destination and length (or count).
struct call {
    std::string slot;
    uint64_t a = 0, b = 0, c = 0;
    bool operator==(const call &) const = default;
};

struct memory_state {
    std::mutex mutex;
    std::vector<uint8_t> data; // the bytes, unless an image of the test's is set
    std::string *image = nullptr;
    std::vector<uint8_t> *image_bytes = nullptr;
    uint32_t block_size = 512;
    std::vector<call> calls;
    bool record_calls = true;

    // Writes that succeed before every later one fails with EIO (-1: all
    // succeed); writes per 512-byte sector; (offset, length) of each write.
    int writes_left = -1;
    std::vector<uint32_t> *sector_writes = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> *written = nullptr;

    uint8_t *bytes() {
        if (image) return reinterpret_cast<uint8_t *>(image->data());
        if (image_bytes) return image_bytes->data();
        return data.data();
    }
    uint64_t size() const {
        if (image) return image->size();
        if (image_bytes) return image_bytes->size();
        return data.size();
    }
    void resize(uint64_t size) {
        if (image)
            image->resize(size);
        else if (image_bytes)
            image_bytes->resize(size);
        else
            data.resize(size);
    }

    // Reads and writes that touch [fail_start, fail_end) fail with fail_errno.
    uint64_t fail_start = 0, fail_end = 0;
    int fail_errno = EIO;

    // The map slot answers slices that end at multiples of map_slice; slices
    // whose index is in sparse_slices map to the sparse marker, the others to
    // map_target (not retained) at offset + map_shift.
    cache_ref map_target = nullptr;
    uint64_t map_slice = 4096;
    std::set<uint64_t> sparse_slices;
    uint64_t map_shift = 0;
    bool map_null = false; // the map slot answers null with EIO

    // Runs inside the finalize slot.
    std::function<void()> on_finalize;
    bool finalized = false;

    void record(const char *name, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
        if (!record_calls) return;
        std::lock_guard lock(mutex);
        calls.push_back({name, a, b, c});
    }
    std::vector<call> calls_of(const std::string &name) {
        std::lock_guard lock(mutex);
        std::vector<call> out;
        for (const auto &c : calls)
            if (c.slot == name) out.push_back(c);
        return out;
    }
    void clear_calls() {
        std::lock_guard lock(mutex);
        calls.clear();
    }
};

struct memory_cache {
    cache_object header;
    std::shared_ptr<memory_state> *state;
};

inline memory_state &state_of(cache_ref c) {
    return **reinterpret_cast<memory_cache *>(c)->state;
}

namespace detail {

inline bool faulty(memory_state &s, uint64_t offset, uint64_t length) {
    return s.fail_start < s.fail_end && offset < s.fail_end && offset + length > s.fail_start;
}

inline bool out_of_range(memory_state &s, uint64_t offset, uint64_t length) {
    return offset > s.size() || length > s.size() - offset;
}

inline int read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    memory_state &s = state_of(c);
    s.record("read", offset, length);
    std::lock_guard lock(s.mutex);
    if (faulty(s, offset, length)) {
        errno = s.fail_errno;
        return -1;
    }
    if (out_of_range(s, offset, length)) {
        errno = EIO;
        return -1;
    }
    if (length) std::memcpy(buffer, s.bytes() + offset, length);
    return 0;
}

inline int write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    memory_state &s = state_of(c);
    s.record("write", offset, length);
    std::lock_guard lock(s.mutex);
    if (faulty(s, offset, length)) {
        errno = s.fail_errno;
        return -1;
    }
    if (out_of_range(s, offset, length)) {
        errno = ENOSPC;
        return -1;
    }
    if (s.writes_left == 0) {
        errno = EIO;
        return -1;
    }
    if (s.writes_left > 0) s.writes_left--;
    if (length) std::memcpy(s.bytes() + offset, buffer, length);
    if (s.written) s.written->push_back({offset, length});
    if (s.sector_writes)
        for (uint64_t i = offset / 512; i < (offset + length + 511) / 512; i++)
            (*s.sector_writes)[i]++;
    return 0;
}

inline int flush(cache_ref c) {
    state_of(c).record("flush");
    return 0;
}
inline void invalidate(cache_ref c) {
    state_of(c).record("invalidate");
}
inline int flush_region(cache_ref c, uint64_t offset, uint64_t length) {
    state_of(c).record("flush_region", offset, length);
    return 0;
}
inline void invalidate_region(cache_ref c, uint64_t offset, uint64_t length) {
    state_of(c).record("invalidate_region", offset, length);
}
inline uint32_t block_size(cache_ref c) {
    state_of(c).record("block_size");
    return state_of(c).block_size;
}
inline int move(cache_ref c, uint64_t source, uint64_t destination, uint64_t length,
                const cache_move_options *) {
    memory_state &s = state_of(c);
    s.record("move", source, destination, length);
    std::lock_guard lock(s.mutex);
    if (out_of_range(s, source, length) || out_of_range(s, destination, length)) {
        errno = EINVAL;
        return -1;
    }
    std::memmove(s.bytes() + destination, s.bytes() + source, length);
    return 0;
}
inline int sync(cache_ref c) {
    state_of(c).record("sync");
    return 0;
}
inline int get_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    memory_state &s = state_of(c);
    s.record("get_geometry");
    std::lock_guard lock(s.mutex);
    if (size) *size = s.size();
    if (block_size) *block_size = s.block_size;
    return 0;
}
inline int set_size(cache_ref c, uint64_t size) {
    memory_state &s = state_of(c);
    s.record("set_size", size);
    std::lock_guard lock(s.mutex);
    s.resize(size);
    return 0;
}
inline cache_ref map(cache_ref c, uint64_t *offset, uint64_t *length) {
    memory_state &s = state_of(c);
    cache_ref target = s.map_target ? s.map_target : c;
    if (!offset) {
        s.record("map");
        return target;
    }
    s.record("map", *offset, length ? *length : 0);
    if (s.map_null) {
        errno = EIO;
        return nullptr;
    }
    uint64_t slice_end = (*offset / s.map_slice + 1) * s.map_slice;
    if (length) *length = std::min(*length, slice_end - *offset);
    if (s.sparse_slices.count(*offset / s.map_slice))
        *offset = CACHE_SPARSE_OFFSET;
    else
        *offset += s.map_shift;
    return target;
}
inline int zero_range(cache_ref c, uint64_t offset, uint64_t length) {
    state_of(c).record("zero_range", offset, length);
    return 0;
}
inline cache_ref open_related(cache_ref c, const char *, int) {
    state_of(c).record("open_related");
    errno = ENOENT;
    return nullptr;
}
inline void finalize(cache_ref c) {
    auto *m = reinterpret_cast<memory_cache *>(c);
    std::shared_ptr<memory_state> state = *m->state;
    delete m->state;
    m->state = nullptr;
    state->record("finalize");
    if (state->on_finalize) state->on_finalize();
    state->finalized = true;
}

} // namespace detail

// The class record of the kind with the given slots (finalize always set).
inline cache_fns *memory_kind(uint32_t slots) {
    static std::mutex mutex;
    // Kinds live for the whole process, as registered kinds do.
    static auto &kinds = *new std::map<uint32_t, cache_fns *>;
    std::lock_guard lock(mutex);
    cache_fns *&fns = kinds[slots];
    if (fns) return fns;
    fns = new cache_fns{};
    fns->class_name = "memory_cache";
    auto has = [slots](uint32_t s) { return (slots & s) != 0; };
    if (has(SLOT_FLUSH)) fns->flush = detail::flush;
    if (has(SLOT_INVALIDATE)) fns->invalidate = detail::invalidate;
    if (has(SLOT_READ)) fns->read = detail::read;
    if (has(SLOT_WRITE)) fns->write = detail::write;
    if (has(SLOT_FLUSH_REGION)) fns->flush_region = detail::flush_region;
    if (has(SLOT_INVALIDATE_REGION)) fns->invalidate_region = detail::invalidate_region;
    if (has(SLOT_BLOCK_SIZE)) fns->block_size = detail::block_size;
    if (has(SLOT_MOVE)) fns->move = detail::move;
    if (has(SLOT_SYNC)) fns->sync = detail::sync;
    if (has(SLOT_GET_GEOMETRY)) fns->get_geometry = detail::get_geometry;
    if (has(SLOT_SET_SIZE)) fns->set_size = detail::set_size;
    if (has(SLOT_MAP)) fns->map = detail::map;
    if (has(SLOT_ZERO_RANGE)) fns->zero_range = detail::zero_range;
    if (has(SLOT_OPEN_RELATED)) fns->open_related = detail::open_related;
    fns->finalize = detail::finalize;
    return fns;
}

// A new cache of `size` bytes filled with `fill`; the state stays readable
// through the returned pointer after the cache is gone.
inline cache_ref memory_cache_create(uint32_t slots, uint64_t size,
                                     std::shared_ptr<memory_state> *state_out = nullptr,
                                     uint8_t fill = 0) {
    cache_ref c = cache_create_instance(memory_kind(slots), sizeof(memory_cache));
    if (!c) return nullptr;
    auto state = std::make_shared<memory_state>();
    state->data.assign(size, fill);
    reinterpret_cast<memory_cache *>(c)->state = new std::shared_ptr<memory_state>(state);
    if (state_out) *state_out = state;
    return c;
}

// A store over the test's own image (read, write and geometry slots, calls
// not recorded): `sector` is its block size; after `writes_left` writes
// (-1: never) writes fail with EIO; `sector_writes`, when given, counts the
// writes that touch each 512-byte sector; `written`, when given, lists the
// (offset, length) of every write. Writes are serialised, so a chunk cache's
// writer thread may use it too.
inline cache_ref memory_device(std::string *image, uint32_t sector = 512, int writes_left = -1,
                               std::vector<uint32_t> *sector_writes = nullptr,
                               std::vector<std::pair<uint64_t, uint64_t>> *written = nullptr) {
    std::shared_ptr<memory_state> state;
    cache_ref c = memory_cache_create(STORE_SLOTS, 0, &state);
    if (!c) return nullptr;
    state->record_calls = false;
    state->image = image;
    state->block_size = sector;
    state->writes_left = writes_left;
    state->sector_writes = sector_writes;
    state->written = written;
    return c;
}
inline cache_ref memory_device(std::vector<uint8_t> *image,
                               std::vector<std::pair<uint64_t, uint64_t>> *written = nullptr) {
    std::shared_ptr<memory_state> state;
    cache_ref c = memory_cache_create(STORE_SLOTS, 0, &state);
    if (!c) return nullptr;
    state->record_calls = false;
    state->image_bytes = image;
    state->written = written;
    return c;
}

} // namespace fsu_testing
