// The fault device of the tests: an in-memory cache kind, a medium behind an
// optional page cache, with injected read, write, flush and sync faults and a
// log of every call that reaches it. Faults are chosen per 512-byte unit, per
// call kind (flush_errno, sync_errno) or by any rule of the test's
// (fail_call). A chunk cache's writer thread may call it while the test reads
// the log or sets faults: both hold `mutex`. Made with `vectored`, the cache
// takes a vectored write as one call (logged 'v'), faults applying to its
// whole range as to one write.
#pragma once

#include "libfsutils/cache.h"
#include "libfsutils/testing/unit_faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sys/uio.h>
#include <vector>

struct fault_device : unit_faults {
    static constexpr uint64_t unit = 512;

    // What is on the medium.
    std::vector<uint8_t> medium;
    // The page cache, used after enable_page_cache(): writes land here and
    // reach the medium on flush_region or sync; invalidate_region drops clean
    // units; reads are served from here when resident.
    bool page_cache = false;
    std::vector<uint8_t> cached;
    std::vector<uint8_t> state; // per unit: 0 absent, 1 clean, 2 dirty

    // Faults per unit index (read_faults, write_faults): a read covering a
    // failing unit fails at once; a write covering one stores the units
    // before it and then fails, as a real device would.

    // Units whose next stores to the medium are silently dropped.
    std::map<uint64_t, int> lost_writes;
    int read_errno = EIO, write_errno = EIO;
    int flush_errno = 0, sync_errno = 0;
    // Chosen calls fail with call_errno, before they change anything: asked
    // under `mutex` with each call's kind (as in `op`) and range (0, 0 for a
    // sync).
    std::function<bool(char kind, uint64_t offset, uint64_t length)> fail_call;
    int call_errno = EIO;

    struct op {
        char kind; // 'r' read, 'w' write, 'v' vectored write, 'f' flush_region,
                   // 'i' invalidate_region, 's' sync
        uint64_t offset, length;
    };
    std::vector<op> log;
    uint64_t max_read = 0, max_write = 0;

    explicit fault_device(uint64_t size) : medium(size) {}

    void enable_page_cache() {
        page_cache = true;
        cached.assign(medium.size(), 0);
        state.assign(medium.size() / unit, 0);
    }

    // Every write after the next `count` fails (a rule for fail_call).
    void fail_writes_after(int count) {
        fail_call = [count](char kind, uint64_t, uint64_t) mutable {
            return (kind == 'w' || kind == 'v') && count-- <= 0;
        };
    }

    // The chosen-call rule's answer for this call; sets errno when it fails.
    bool chosen_to_fail(char kind, uint64_t offset, uint64_t length) {
        if (!fail_call || !fail_call(kind, offset, length)) return false;
        errno = call_errno;
        return true;
    }

    bool in_range(uint64_t offset, uint64_t length) const {
        return offset <= medium.size() && length <= medium.size() - offset;
    }

    void store(uint64_t offset, const uint8_t *data, uint64_t length) {
        if (lost_writes.empty()) {
            std::memcpy(&medium[offset], data, length);
            return;
        }
        for (uint64_t u = offset / unit; u * unit < offset + length; ++u) {
            uint64_t from = std::max(offset, u * unit);
            uint64_t to = std::min(offset + length, (u + 1) * unit);
            auto lost = lost_writes.find(u);
            if (lost != lost_writes.end() && lost->second != 0) {
                if (lost->second > 0) --lost->second;
                continue;
            }
            std::memcpy(&medium[from], data + (from - offset), to - from);
        }
    }

    void flush(uint64_t offset, uint64_t length) {
        for (uint64_t u = offset / unit; u * unit < offset + length && u < state.size(); ++u) {
            if (state[u] != 2) continue;
            store(u * unit, &cached[u * unit], unit);
            state[u] = 1;
        }
    }

    int read(uint64_t offset, void *buffer, uint64_t length) {
        std::lock_guard<std::mutex> hold(mutex);
        log.push_back({'r', offset, length});
        max_read = std::max(max_read, length);
        if (chosen_to_fail('r', offset, length)) return -1;
        uint64_t bad;
        if (!in_range(offset, length)) {
            errno = EIO;
            return -1;
        }
        if (take(read_faults, unit, offset, length, &bad)) {
            errno = read_errno;
            return -1;
        }
        auto *out = static_cast<uint8_t *>(buffer);
        if (!page_cache) {
            std::memcpy(out, &medium[offset], length);
            return 0;
        }
        for (uint64_t i = 0; i < length;) {
            uint64_t u = (offset + i) / unit;
            uint64_t slice = std::min(length - i, (u + 1) * unit - (offset + i));
            bool resident = state[u] != 0;
            const uint8_t *from = resident ? &cached[offset + i] : &medium[offset + i];
            std::memcpy(out + i, from, slice);
            if (!resident) {
                std::memcpy(&cached[u * unit], &medium[u * unit], unit);
                state[u] = 1;
            }
            i += slice;
        }
        return 0;
    }

    int write(uint64_t offset, const void *buffer, uint64_t length, char kind = 'w') {
        std::lock_guard<std::mutex> hold(mutex);
        log.push_back({kind, offset, length});
        max_write = std::max(max_write, length);
        if (chosen_to_fail(kind, offset, length)) return -1;
        if (!in_range(offset, length)) {
            errno = ENOSPC;
            return -1;
        }
        uint64_t bad;
        bool fails = take(write_faults, unit, offset, length, &bad);
        uint64_t stored = fails ? std::max(bad * unit, offset) - offset : length;
        const auto *in = static_cast<const uint8_t *>(buffer);
        if (page_cache) {
            std::memcpy(&cached[offset], in, stored);
            for (uint64_t u = offset / unit; u * unit < offset + stored; ++u) state[u] = 2;
        } else {
            store(offset, in, stored);
        }
        if (fails) {
            errno = write_errno;
            return -1;
        }
        return 0;
    }
};

struct fault_cache {
    cache_object header;
    fault_device *device;
};

namespace fault_kind_detail {

inline fault_device *device_of(cache_ref cache) {
    return reinterpret_cast<fault_cache *>(cache)->device;
}

inline int read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    return device_of(c)->read(offset, buffer, length);
}

inline int write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    return device_of(c)->write(offset, buffer, length);
}

inline int writev(cache_ref c, uint64_t offset, const struct iovec *buffers, int count) {
    std::vector<uint8_t> whole;
    for (int i = 0; i < count; ++i) {
        auto *p = static_cast<const uint8_t *>(buffers[i].iov_base);
        whole.insert(whole.end(), p, p + buffers[i].iov_len);
    }
    return device_of(c)->write(offset, whole.data(), whole.size(), 'v');
}

inline int flush_region(cache_ref c, uint64_t offset, uint64_t length) {
    fault_device *d = device_of(c);
    std::lock_guard<std::mutex> hold(d->mutex);
    d->log.push_back({'f', offset, length});
    if (d->chosen_to_fail('f', offset, length)) return -1;
    if (d->flush_errno) {
        errno = d->flush_errno;
        return -1;
    }
    d->flush(offset, length);
    return 0;
}

inline void invalidate_region(cache_ref c, uint64_t offset, uint64_t length) {
    fault_device *d = device_of(c);
    std::lock_guard<std::mutex> hold(d->mutex);
    d->log.push_back({'i', offset, length});
    for (uint64_t u = offset / d->unit; u * d->unit < offset + length && u < d->state.size(); ++u)
        if (d->state[u] == 1) d->state[u] = 0;
}

inline int sync(cache_ref c) {
    fault_device *d = device_of(c);
    std::lock_guard<std::mutex> hold(d->mutex);
    d->log.push_back({'s', 0, 0});
    if (d->chosen_to_fail('s', 0, 0)) return -1;
    if (d->sync_errno) {
        errno = d->sync_errno;
        return -1;
    }
    d->flush(0, d->medium.size());
    return 0;
}

inline int get_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    if (size) *size = device_of(c)->medium.size();
    if (block_size) *block_size = fault_device::unit;
    return 0;
}

inline void fill(cache_fns &record, const char *name) {
    record.class_name = name;
    record.read = read;
    record.write = write;
    record.flush_region = flush_region;
    record.invalidate_region = invalidate_region;
    record.sync = sync;
    record.get_geometry = get_geometry;
}

inline cache_fns *fns(bool vectored) {
    static cache_fns plain{}, with_writev{};
    static const bool filled = [] {
        fill(plain, "fault_cache");
        fill(with_writev, "fault_cache_vectored");
        cache_register_writev(&with_writev, writev);
        return true;
    }();
    (void)filled;
    return vectored ? &with_writev : &plain;
}

} // namespace fault_kind_detail

// A new cache over `device` (which must outlive it); release it when done.
inline cache_ref fault_cache_create(fault_device *device, bool vectored = false) {
    cache_ref cache = cache_create_instance(fault_kind_detail::fns(vectored), sizeof(fault_cache));
    reinterpret_cast<fault_cache *>(cache)->device = device;
    return cache;
}
