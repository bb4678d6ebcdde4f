#include "InterfaceKit/JTStringPool.h"

#include <cstdlib>
#include <cstring>

namespace {

// Unaligned loads; a memcpy of a constant size compiles to one move.
inline uint64_t load64(const char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load32(const char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Both halves of the 128-bit product, folded.
inline uint64_t mix(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return uint64_t(r) ^ uint64_t(r >> 64);
}

constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull, kWord = 0xFF51AFD7ED558CCDull,
                   kLast = 0xC4CEB9FE1A85EC53ull;

// The slot hash of the n bytes at s, a word at a time. Every load lies
// inside the n bytes: the last word overlaps the one before it, and short
// strings are read in two overlapping halves or three bytes.
inline uint64_t slotHash(const char *s, size_t n) {
    uint64_t h = kSeed ^ n;
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) h = mix(h ^ load64(s + i), kWord);
        return mix(h ^ load64(s + n - 8), kLast);
    }
    if (n >= 4) return mix(h ^ (load32(s) << 32 | load32(s + n - 4)), kLast);
    if (n > 0)
        return mix(h ^ (uint64_t(uint8_t(s[0])) << 16 | uint64_t(uint8_t(s[n / 2])) << 8 |
                        uint8_t(s[n - 1])),
                   kLast);
    return mix(h, kLast);
}

// Whether the n bytes at a and b are equal; both hold at least n bytes.
inline bool sameBytes(const char *a, const char *b, size_t n) {
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (load64(a + i) != load64(b + i)) return false;
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

} // namespace

JTStringPool::~JTStringPool() {
    free(table_);
    while (currentPage_) {
        char *previous;
        memcpy(&previous, currentPage_, sizeof previous);
        free(currentPage_);
        currentPage_ = previous;
    }
}

uint64_t JTStringPool::hash(const char *string) {
    uint64_t h = 0xcbf29ce484222325ull;
    const char *p = string;
    do {
        h ^= uint64_t(int64_t(int8_t(*p)));
        h *= 0x100000001b3ull;
    } while (*p++);
    return h;
}

bool JTStringPool::grow() {
    // 512 slots of 16 bytes to begin with: 8 KiB, as 1024 pointers were.
    const size_t capacity = capacity_ ? capacity_ * 2 : 512;
    auto *table = static_cast<Slot *>(calloc(capacity, sizeof(Slot)));
    if (!table) return false;
    for (size_t i = 0; i < capacity_; i++) {
        if (!table_[i].string) continue;
        size_t slot = slotHash(table_[i].string, table_[i].length) & (capacity - 1);
        while (table[slot].string) slot = (slot + 1) & (capacity - 1);
        table[slot] = table_[i];
    }
    free(table_);
    table_ = table;
    capacity_ = capacity;
    return true;
}

const char *JTStringPool::poolString(const char *string) {
    if ((count_ + 1) * 4 > capacity_ * 3 && !grow()) return nullptr;
    const size_t length = strlen(string);
    const uint64_t h = slotHash(string, length);
    const uint32_t tag = uint32_t(h >> 32);
    const size_t mask = capacity_ - 1;
    size_t slot = h & mask;
    for (; table_[slot].string; slot = (slot + 1) & mask) {
        const Slot &s = table_[slot];
        // Equal lengths: the member holds as many bytes as the string.
        if (s.tag == tag && s.length == length && sameBytes(s.string, string, length))
            return s.string;
    }
    const size_t n = length + 1;
    if (n > kMaxPooled) return nullptr;
    if (!currentPage_ || kPageSize - size_t(ptrInPage_ - currentPage_) < n) {
        char *page = static_cast<char *>(malloc(kPageSize));
        if (!page) return nullptr;
        memcpy(page, &currentPage_, sizeof currentPage_);
        currentPage_ = page;
        ptrInPage_ = page + 8;
        pages_++;
    }
    char *copy = ptrInPage_;
    memcpy(copy, string, n);
    ptrInPage_ += n;
    table_[slot] = {copy, tag, uint32_t(length)};
    count_++;
    return copy;
}

size_t JTStringPool::bytesUsed() const {
    return pages_ * kPageSize + capacity_ * sizeof(Slot);
}
