// Fuzzes LZNT1 decompression on raw input, chunk after chunk.
#include "libntfs/ntfs.h"

#include <cstdlib>
#include <vector>

// Decompresses up to 64 chunks, each starting where the last ended, and aborts if a result exceeds
// its capacity or next fails to advance within the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> out(4096);
    const uint8_t *in = data;
    const uint8_t *end = data + size;
    for (int chunks = 0; in < end && chunks < 64; ++chunks) {
        const uint8_t *next = nullptr;
        // Ranges over 1 to 4096, so out always suffices: size 4095 gives 4096, then 1.
        size_t capacity = 1 + (size + chunks) % 4096;
        int64_t n = ntfs_lznt1_decompress(in, size_t(end - in), out.data(), capacity, &next);
        if (n < 0 || n == 0) break;
        if (size_t(n) > capacity || next <= in || next > end) std::abort();
        in = next;
    }
    return 0;
}
