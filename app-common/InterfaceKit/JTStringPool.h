// An interning pool of C strings: every equal string gets the same copy,
// valid as long as the pool. Copies are packed into 8192-byte pages (the
// first 8 bytes of a page link to the page before it); a hash set of the
// copies finds an equal one. Not locked.
#pragma once

#include <cstddef>
#include <cstdint>

class JTStringPool {
  public:
    JTStringPool() = default;
    ~JTStringPool();
    JTStringPool(const JTStringPool &) = delete;
    JTStringPool &operator=(const JTStringPool &) = delete;

    static constexpr size_t kPageSize = 8192;
    // The longest string pooled, its zero included: a page less its link.
    static constexpr size_t kMaxPooled = kPageSize - 8;

    // The pool's copy of the string; null for one longer than 8183 bytes
    // (or when memory runs out).
    const char *poolString(const char *string);

    // The hash of a member: 64-bit FNV-1a over the bytes and the
    // terminating zero, each byte taken as signed. The set's table picks
    // its slots with a cheaper hash of the same bytes (FNV-1a's byte-serial
    // multiply chain was the larger part of a lookup); members are the same.
    static uint64_t hash(const char *string);
    // Bytes held: pages and the set's table.
    size_t bytesUsed() const;
    size_t count() const { return count_; }

  private:
    // A member with its length and 32 bits of its slot hash, so that a probe
    // reads the member's bytes only when both match.
    struct Slot {
        const char *string;
        uint32_t tag;
        uint32_t length;
    };
    bool grow();

    char *currentPage_ = nullptr;
    char *ptrInPage_ = nullptr;
    size_t pages_ = 0;
    // Open addressing, linear probing; a power of two slots, at most three
    // quarters full.
    Slot *table_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};
