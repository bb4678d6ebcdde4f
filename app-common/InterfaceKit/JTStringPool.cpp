#include "InterfaceKit/JTStringPool.h"

#include <cstdlib>
#include <cstring>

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
    const size_t capacity = capacity_ ? capacity_ * 2 : 1024;
    auto *table = static_cast<const char **>(calloc(capacity, sizeof(const char *)));
    if (!table) return false;
    for (size_t i = 0; i < capacity_; i++) {
        if (!table_[i]) continue;
        size_t slot = hash(table_[i]) & (capacity - 1);
        while (table[slot]) slot = (slot + 1) & (capacity - 1);
        table[slot] = table_[i];
    }
    free(table_);
    table_ = table;
    capacity_ = capacity;
    return true;
}

const char *JTStringPool::poolString(const char *string) {
    if ((count_ + 1) * 2 > capacity_ && !grow()) return nullptr;
    size_t slot = hash(string) & (capacity_ - 1);
    for (; table_[slot]; slot = (slot + 1) & (capacity_ - 1))
        if (strcmp(table_[slot], string) == 0) return table_[slot];
    const size_t n = strlen(string) + 1;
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
    table_[slot] = copy;
    count_++;
    return copy;
}

size_t JTStringPool::bytesUsed() const {
    return pages_ * kPageSize + capacity_ * sizeof(const char *);
}
