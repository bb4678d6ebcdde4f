// The ring that carries extent changes from the disk controller's worker
// thread to the main thread without a lock: one producer, one consumer. TX
// (the next slot to write) is published by the producer with a release
// after it wrote the slot; RX (the next slot to read) by the consumer after
// it read one. Each side reads the other's index with an acquire, so a slot
// is never read before its write, nor written before its read. The ring is
// full when advancing TX would make it equal RX: one slot stays empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// One slot: a changed run of blocks.
struct extent_update {
    uint64_t start;
    uint64_t count;
};

namespace QVExtentUpdateRing {

// Producer: queues the change, or sets the overflow flag and drops it when
// the ring is full. Answers whether it was queued.
inline bool push(std::vector<extent_update> &ring, const std::atomic<int32_t> &rx,
                 std::atomic<int32_t> &tx, std::atomic<bool> &overflowed, extent_update change) {
    const int32_t size = int32_t(ring.size());
    const int32_t at = tx.load(std::memory_order_relaxed);
    const int32_t next = (at + 1) % size;
    if (next == rx.load(std::memory_order_acquire)) {
        overflowed.store(true, std::memory_order_release);
        return false;
    }
    ring[size_t(at)] = change;
    tx.store(next, std::memory_order_release);
    return true;
}

// Consumer: hands at most `limit` changes, oldest first, to `draw`; answers
// how many.
template <class Draw>
int drain(const std::vector<extent_update> &ring, std::atomic<int32_t> &rx,
          const std::atomic<int32_t> &tx, int limit, Draw &&draw) {
    const int32_t size = int32_t(ring.size());
    const int32_t end = tx.load(std::memory_order_acquire);
    int32_t at = rx.load(std::memory_order_relaxed);
    int drawn = 0;
    for (; drawn < limit && at != end; ++drawn) {
        const extent_update change = ring[size_t(at)];
        at = (at + 1) % size;
        rx.store(at, std::memory_order_release);
        draw(change);
    }
    return drawn;
}

// Consumer: drops every pending change.
inline void discard(std::atomic<int32_t> &rx, const std::atomic<int32_t> &tx) {
    rx.store(tx.load(std::memory_order_acquire), std::memory_order_release);
}

} // namespace QVExtentUpdateRing
