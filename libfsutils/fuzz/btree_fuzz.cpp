// Fuzz target of the B-tree engine: random node bytes and header fields go
// through open, the node check, search, iteration both ways, and (from the
// second byte's top bit) insertion and deletion.
//
// Input: byte 0 selects node size and record layout, byte 1 the operations;
// the rest is the tree file (whole nodes, at most 16).
#include "libfsutils/btree/btree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Host {
    std::vector<uint8_t> bytes;
    size_t limit;       // growth stays below this
    uint64_t treeBytes; // the tree's nodes: as its header gave them at open, then grown
};

int64_t h_read(uint64_t offset, void *buffer, uint64_t length, void *context) {
    auto *h = static_cast<Host *>(context);
    if (offset > h->bytes.size() || length > h->bytes.size() - offset) return -1;
    std::memcpy(buffer, h->bytes.data() + offset, length);
    return int64_t(length);
}

int64_t h_write(uint64_t offset, const void *buffer, uint64_t length, void *context) {
    auto *h = static_cast<Host *>(context);
    // The engine must never write outside the tree's nodes, even where the
    // file goes on past them.
    uint64_t end = offset + length;
    if (end > h->treeBytes) std::abort();
    if (end > h->bytes.size()) return -1; // nodes the header claims but the file lacks
    std::memcpy(h->bytes.data() + offset, buffer, length);
    return int64_t(length);
}

int h_grow(uint32_t *nodes, uint32_t nodeSize, void *context) {
    auto *h = static_cast<Host *>(context);
    uint64_t want = uint64_t(*nodes) * nodeSize;
    if (want > h->limit) return -1;
    if (want > h->bytes.size()) h->bytes.resize(want, 0);
    // A compacted tree is cut: nothing may be written past its new end.
    h->treeBytes = want;
    return 0;
}

void *h_alloc(uint64_t size) {
    return std::malloc(size);
}
void h_free(void *p, uint64_t) {
    std::free(p);
}
uint64_t h_last_error(void *) {
    return 5;
}

// Engine messages go to standard error when BTREE_FUZZ_LOG is set.
void h_log(void *, const char *format, const char *file, uint32_t line, void *, ...) {
    static const bool on = std::getenv("BTREE_FUZZ_LOG") != nullptr;
    if (on) std::fprintf(stderr, "%s:%u: %s", file, line, format);
}

const bt_callbacks callbacks = {h_read,       h_write, h_grow, nullptr, nullptr, nullptr,
                                h_last_error, h_alloc, h_free, nullptr, h_log,   nullptr};

int compare(const void *k1, uint32_t l1, const void *k2, uint32_t l2, void *) {
    int c = std::memcmp(k1, k2, l1 < l2 ? l1 : l2);
    if (c) return c;
    return l1 < l2 ? -1 : l1 > l2 ? 1 : 0;
}

void walk(bt_tree *tree, uint32_t limit) {
    bt_iterator it;
    bti_stack_init(&it, tree);
    uint32_t length;
    if (bti_goto_first_record_unsafe(&it) == 0) {
        for (uint32_t i = 0; i < limit && bti_next_key(&it, &length); i++) bti_data(&it, &length);
    }
    if (bti_goto_last_record_unsafe(&it) == 0) {
        for (uint32_t i = 0; i < limit && bti_prev_record(&it, &length); i++) bti_key(&it, &length);
    }
    bti_stack_cleanup_abc(&it);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t nodeSize = (data[0] & 1) ? 1024 : 512;
    const uint8_t ops = data[1];
    data += 2;
    size -= 2;
    size_t nodes = size / nodeSize + 1;
    if (nodes > 16) nodes = 16;
    Host host;
    host.bytes.assign(nodes * nodeSize, 0);
    std::memcpy(host.bytes.data(), data, size < host.bytes.size() ? size : host.bytes.size());
    host.limit = 64 * nodeSize;
    // Keep the node size so that the fuzzer reaches past the open.
    host.bytes[32] = uint8_t(nodeSize >> 8);
    host.bytes[33] = 0;

    int error = 0;
    host.treeBytes = 0;
    bt_tree *tree = bt_open(&callbacks, &host, compare, &error);
    if (!tree) return 0;
    host.treeBytes = uint64_t(bt_header(tree)->totalNodes) * nodeSize;
    for (uint32_t n = 0; n < nodes; n++) {
        uint8_t *node = bt_get_buffer(tree, n);
        if (node) bt_release_buffer(tree, node);
    }
    walk(tree, 64);
    // Searches for keys taken from the input.
    bt_iterator it;
    bti_stack_init(&it, tree);
    for (size_t at = 0; at + 4 <= size && at < 64; at += 4) {
        uint32_t keyLength = 1 + data[at] % 8;
        bt_path_entry path[40];
        if (bt_header(tree) && bt_header(tree)->treeDepth < 38)
            (void)bti_find_key(&it, data + at, keyLength, path);
        // Damaged trees refuse finds; only crashes matter here.
        (void)bti_find_key_or_next(&it, data + at, keyLength);
        (void)bti_find_key_or_prev(&it, data + at, keyLength);
    }
    bti_stack_cleanup_abc(&it);
    // Insertions and deletions of keys taken from the input.
    if (ops & 0x80) {
        for (size_t at = 0; at + 2 <= size && at < 96; at += 2) {
            uint8_t key[4] = {data[at], data[at + 1], uint8_t(at), 0};
            const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            BTHeaderRec *h = bt_header(tree);
            if (!h || h->maxKeyLength < 3) break;
            // A fuzzed tree may refuse either: only a crash or overrun counts.
            if ((data[at] ^ ops) & 1)
                (void)bt_insert_record_unsafe(tree, key, 3, value, 2 + (ops & 3));
            else
                (void)bt_delete_record_unsafe(tree, key, 3);
        }
        uint64_t readerError;
        // A fuzzed tree may fail the scan: only a crash or overrun counts.
        (void)bt_read_fast(
            tree, [](bt_iterator *, void *) { return 0; }, nullptr, &readerError, ops & 0x40);
        walk(tree, 64);
    }
    if (ops & 0x20) {
        Host copy;
        copy.limit = 256 * nodeSize;
        copy.treeBytes = 0;
        BTHeaderRec *h = bt_header(tree);
        if (h && h->maxKeyLength >= 1 && h->maxKeyLength <= 64) {
            bt_tree *fresh = bt_create(&callbacks, &copy, compare, nodeSize, h->maxKeyLength,
                                       h->attributes & 0xe, 1);
            if (fresh) {
                (void)bt_clone(tree, fresh, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
                walk(fresh, 64);
                (void)bt_close(fresh); // the copy's host may refuse writes past its limit
            }
        }
        (void)bt_compact(tree, nullptr, nullptr); // may refuse a damaged tree
        walk(tree, 64);
    }
    (void)bt_close(tree); // a fuzzed tree's write-back may fail
    return 0;
}
