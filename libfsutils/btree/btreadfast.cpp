// Fast whole-tree scan: a "BTree Reader" thread reads the used nodes in disk
// order into one of two large buffers while the caller's thread visits the
// other; on the way the nodes in use by the map are compared with the nodes
// reachable from the header.
#include "btree/btree_internal.h"
#include "libfsutils/fsu_alloc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

bt_thread_start bt_start_scan_reader = [](pthread_t *thread, void *(*body)(void *), void *context) {
    return pthread_create(thread, nullptr, body, context);
};

namespace {

constexpr uint64_t SCAN_BUFFER_BYTES = 16u << 20;

// One spare pair of read buffers is kept between scans (both in one mapping):
// faulting 32 MiB in afresh for every scan cost more than reading a
// page-cached tree. A concurrent scan maps its own.
std::mutex g_spare_mutex;
uint8_t *g_spare = nullptr;
size_t g_spare_size = 0;

// Page-aligned room for both buffers, faulted in at once; null on failure.
uint8_t *take_buffers(size_t &size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    {
        std::lock_guard lock(g_spare_mutex);
        if (g_spare && g_spare_size >= size) {
            uint8_t *p = g_spare;
            size = g_spare_size;
            g_spare = nullptr;
            return p;
        }
    }
    return static_cast<uint8_t *>(fsu_map_buffer(size));
}

// Keeps the larger of these buffers and the spare.
void give_back_buffers(uint8_t *p, size_t size) {
    if (!p) return;
    {
        std::lock_guard lock(g_spare_mutex);
        if (!g_spare || g_spare_size < size) {
            std::swap(p, g_spare);
            std::swap(size, g_spare_size);
        }
    }
    fsu_unmap_buffer(p, size);
}

struct ScanContext {
    uint8_t stop;
    uint8_t done;
    uint64_t readerError;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    uint8_t *buffers[2];
    uint8_t full[2];
    bt_tree *tree;
    const uint8_t *inUse;
    uint32_t nodesPerBuffer;
    bool failed; // the reader stopped on a failed read
};

void prefetch_node(const uint8_t *node, uint32_t nodeSize) {
    for (uint32_t at = 0; at < nodeSize; at += 64) __builtin_prefetch(node + at);
}

bool bit(const uint8_t *map, uint32_t node) {
    return map[node / 8] & (0x80 >> (node % 8));
}
void set_bit(uint8_t *map, uint32_t node) {
    map[node / 8] |= uint8_t(0x80 >> (node % 8));
}

// Collects the map records along the map chain and the nodes holding them;
// -1 when the map cannot be read.
int read_maps(bt_tree *tree, std::vector<uint8_t> &map, std::vector<uint32_t> &holders) {
    const uint32_t total = tree->header.totalNodes;
    bt_iterator *it = bti_create(tree);
    if (!it) return -1;
    int result = bti_goto_map_record(it);
    bt_cycle_guard guard(0);
    while (result == 0) {
        holders.push_back(it->node);
        uint32_t length;
        auto *record = static_cast<const uint8_t *>(bti_record(it, &length));
        if (record) map.insert(map.end(), record, record + length);
        uint32_t next = bt_node_flink(it->buffer);
        if (next == 0 || uint64_t(map.size()) * 8 >= total) break;
        if (guard.repeats(next)) {
            result = -1;
            break;
        }
        result = bti_goto_record(it, next, 0);
        if (result == 0 && bt_node_kind(it->buffer) != kBTMapNode) break;
    }
    bti_release(it);
    return result;
}

void set_thread_name() {
    using setname_fn = int (*)(pthread_t, const char *);
    auto fn = reinterpret_cast<setname_fn>(dlsym(RTLD_DEFAULT, "pthread_setname_np"));
    if (fn) fn(pthread_self(), "BTree Reader");
}

} // namespace

void *bt_background_reader(void *context) {
    auto *ctx = static_cast<ScanContext *>(context);
    set_thread_name();
    bt_tree *tree = ctx->tree;
    const uint32_t total = tree->header.totalNodes;
    const uint32_t ns = tree->header.nodeSize;
    uint32_t b = 0;
    uint32_t done = 0;
    for (;;) {
        pthread_mutex_lock(&ctx->mutex);
        while (ctx->full[b] && !ctx->stop) pthread_cond_wait(&ctx->condition, &ctx->mutex);
        bool stop = ctx->stop;
        pthread_mutex_unlock(&ctx->mutex);
        if (stop || done >= total) break;
        BT_ASSERT(done % ctx->nodesPerBuffer == 0);
        const uint32_t count =
            total - done < ctx->nodesPerBuffer ? total - done : ctx->nodesPerBuffer;
        bool failed = false;
        for (uint32_t i = 0; i < count && !failed;) {
            while (i < count && !bit(ctx->inUse, done + i)) i++;
            uint32_t run = 0;
            while (i + run < count && bit(ctx->inUse, done + i + run)) run++;
            if (!run) break;
            uint64_t length = uint64_t(run) * ns;
            if (tree->callbacks->read(uint64_t(done + i) * ns, ctx->buffers[b] + uint64_t(i) * ns,
                                      length, tree->context) != int64_t(length))
                failed = true;
            i += run;
        }
        pthread_mutex_lock(&ctx->mutex);
        if (failed) {
            ctx->readerError =
                tree->callbacks->last_error ? tree->callbacks->last_error(tree->context) : EIO;
            ctx->failed = true;
        } else {
            ctx->full[b] = 1;
        }
        pthread_cond_broadcast(&ctx->condition);
        pthread_mutex_unlock(&ctx->mutex);
        if (failed) break;
        b ^= 1;
        done += count;
    }
    pthread_mutex_lock(&ctx->mutex);
    ctx->done = 1;
    pthread_cond_broadcast(&ctx->condition);
    pthread_mutex_unlock(&ctx->mutex);
    return nullptr;
}

int bt_read_fast(bt_tree *tree, bt_scan_callback callback, void *context, uint64_t *readerError,
                 bool skipChecks) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    // The scan reads the nodes from the disk, so dirty ones are written
    // first. Its answer is not the scan's: a scan beside a writer (the
    // catalog moving under a lookup) may meet a node being written.
    (void)bt_flush(tree);
    const uint32_t total = h->totalNodes;
    const uint32_t ns = h->nodeSize;
    const uint32_t bytes = uint32_t((uint64_t(total) + 7) / 8);
    // The map must describe every node: a header claiming more nodes than
    // its map covers is damaged, and its node count is not to be trusted
    // with an allocation.
    std::vector<uint8_t> map;
    std::vector<uint32_t> holders;
    if (read_maps(tree, map, holders) < 0) return -1;
    if (map.size() < bytes) {
        tree->error = BT_ERR_SCAN_INCONSISTENT;
        return -1;
    }
    auto *maps = static_cast<uint8_t *>(tree->callbacks->alloc(uint64_t(bytes) * 2));
    if (!maps) {
        tree->error = BT_ERR_NO_MEMORY;
        return -1;
    }
    std::memset(maps, 0, size_t(bytes) * 2);
    uint8_t *inUse = maps, *reached = maps + bytes;
    std::memcpy(inUse, map.data(), bytes);
    if (h->rootNode && h->rootNode < total) set_bit(reached, h->rootNode);
    for (uint32_t node : holders)
        if (node < total) set_bit(reached, node);

    ScanContext ctx{};
    ctx.tree = tree;
    ctx.inUse = inUse;
    uint64_t perBuffer = SCAN_BUFFER_BYTES / ns;
    ctx.nodesPerBuffer = uint32_t(perBuffer < total ? perBuffer : total);
    if (ctx.nodesPerBuffer == 0) ctx.nodesPerBuffer = 1;
    const size_t bufferBytes = size_t(ctx.nodesPerBuffer) * ns;
    pthread_mutex_init(&ctx.mutex, nullptr);
    pthread_cond_init(&ctx.condition, nullptr);
    int result = 0;
    int callbackErrno = 0;
    bool callbackStopped = false;
    pthread_t reader;
    bool started = false;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t half = (bufferBytes + page - 1) / page * page;
    size_t mappedBytes = 2 * half;
    uint8_t *mapped = take_buffers(mappedBytes);
    ctx.buffers[0] = mapped;
    ctx.buffers[1] = mapped ? mapped + half : nullptr;
    if (!mapped) {
        tree->error = BT_ERR_NO_MEMORY;
        result = -1;
    } else if (int e = bt_start_scan_reader(&reader, bt_background_reader, &ctx); e != 0) {
        // Without a reader no buffer would ever fill.
        tree->error = BT_ERR_SCAN_READER;
        if (readerError) *readerError = uint64_t(e);
        result = -1;
    } else {
        started = true;
    }

    bt_iterator it;
    bti_stack_init(&it, tree);
    // This thread's errno, found once: looking it up for every record cost
    // more than a small callback.
    int *const error = &errno;
    uint32_t b = 0;
    for (uint32_t n = 0; result == 0 && n < total;) {
        pthread_mutex_lock(&ctx.mutex);
        while (!ctx.full[b] && !ctx.failed) pthread_cond_wait(&ctx.condition, &ctx.mutex);
        bool failed = !ctx.full[b] && ctx.failed;
        pthread_mutex_unlock(&ctx.mutex);
        if (failed) {
            tree->error = BT_ERR_SCAN_READER;
            if (readerError) *readerError = ctx.readerError;
            result = -1;
            break;
        }
        const uint32_t count = total - n < ctx.nodesPerBuffer ? total - n : ctx.nodesPerBuffer;
        for (uint32_t i = 0; i < count && result == 0; i++) {
            const uint32_t node = n + i;
            uint8_t *bytesOfNode = ctx.buffers[b] + size_t(i) * ns;
            if (!bit(inUse, node)) continue;
            // The reader's bytes are rarely still in this processor's caches:
            // ask for the next node while this one is checked and visited.
            if (i + 1 < count) prefetch_node(bytesOfNode + ns, ns);
            const int8_t kind = bt_node_kind(bytesOfNode);
            if (kind != kBTLeafNode && kind != kBTIndexNode) {
                // Only the header and the map chain's nodes are in use as
                // anything else: a leaf that reads as another kind (or as
                // none) lost its records, and the scan must not pass without
                // them.
                if (skipChecks || (node == 0 && kind == kBTHeaderNode) ||
                    (kind == kBTMapNode &&
                     std::find(holders.begin(), holders.end(), node) != holders.end()))
                    continue;
                tree->error = BT_ERR_SCAN_INCONSISTENT;
                result = -1;
                break;
            }
            if (kind == kBTIndexNode && skipChecks) continue;
            // Raw nodes are checked like any node read.
            if (bt_check_node_internal(tree, bytesOfNode, node) < 0) {
                if (skipChecks) continue;
                tree->error = BT_ERR_SCAN_INCONSISTENT;
                result = -1;
                break;
            }
            // The iterator looks at the buffer's bytes; it is never attached
            // to a node buffer, so it must not be stepped.
            it.buffer = bytesOfNode;
            it.node = node;
            const uint32_t records = bt_node_nrecs(bytesOfNode);
            for (uint32_t r = 0; r < records; r++) {
                it.record = r;
                it.data = reinterpret_cast<const uint8_t *>(uintptr_t(1));
                if (kind == kBTIndexNode) {
                    uint32_t length;
                    auto *data = static_cast<const uint8_t *>(bti_data(&it, &length));
                    uint32_t child = data && length >= 4 ? bt_get32(data) : 0;
                    if (child >= total || bit(reached, child)) {
                        tree->error = BT_ERR_SCAN_INCONSISTENT;
                        result = -1;
                        break;
                    }
                    set_bit(reached, child);
                } else {
                    *error = 0;
                    if (callback(&it, context) != 0) {
                        callbackErrno = *error;
                        callbackStopped = true;
                        tree->error = BT_ERR_SCAN_CALLBACK;
                        result = -1;
                        break;
                    }
                }
            }
            it.buffer = nullptr;
        }
        n += count;
        if (result == 0 && n >= total) {
            if (!skipChecks && std::memcmp(inUse, reached, bytes) != 0) {
                tree->error = BT_ERR_SCAN_INCONSISTENT;
                result = -1;
            }
            break;
        }
        pthread_mutex_lock(&ctx.mutex);
        ctx.full[b] = 0;
        pthread_cond_broadcast(&ctx.condition);
        pthread_mutex_unlock(&ctx.mutex);
        b ^= 1;
    }
    it.buffer = nullptr;

    if (started) {
        pthread_mutex_lock(&ctx.mutex);
        ctx.stop = 1;
        pthread_cond_broadcast(&ctx.condition);
        while (!ctx.done) pthread_cond_wait(&ctx.condition, &ctx.mutex);
        pthread_mutex_unlock(&ctx.mutex);
        pthread_join(reader, nullptr);
    }
    give_back_buffers(mapped, mappedBytes);
    pthread_mutex_destroy(&ctx.mutex);
    pthread_cond_destroy(&ctx.condition);
    tree->callbacks->free(maps, uint64_t(bytes) * 2);
    errno = callbackStopped ? callbackErrno : 0;
    return result;
}
