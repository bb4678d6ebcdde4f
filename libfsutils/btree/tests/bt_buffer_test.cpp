// Node buffers: sharing, flush order, reuse, invalidation, leaks, waiting.
#include "btree/btree_internal.h"
#include "btree/tests/bt_test_host.h"
#include "libfsutils/btree/bt_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

using namespace bttest;

namespace {

// A tree of `leaves` one-record leaves at nodes 1 .. leaves.
struct Fixture {
    MemHost host;
    bt_tree *tree = nullptr;
    explicit Fixture(uint32_t leaves, uint32_t totalNodes = 0) {
        std::vector<uint32_t> keys(leaves);
        std::iota(keys.begin(), keys.end(), 1);
        build_tree(host, 512, keys, 1, 32, totalNodes);
        int error = 0;
        tree = bt_open(&MemHost::callbacks, &host, compare_bytes, &error);
        host.clearStats();
    }
    ~Fixture() {
        if (tree) {
            EXPECT_EQ(bt_close(tree), 0);
        }
    }
};

TEST(BTreeBuffers, TwoThreadsShareOneRead) {
    Fixture f(8);
    f.host.readDelayMs = 100;
    uint8_t *got[2] = {};
    std::thread a([&] { got[0] = bt_get_buffer(f.tree, 5); });
    std::thread b([&] { got[1] = bt_get_buffer(f.tree, 5); });
    a.join();
    b.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(f.host.reads(5), 1);
    EXPECT_EQ(bt_buffer_refcount(got[0]), 2u);
    bt_release_buffer(f.tree, got[0]);
    bt_release_buffer(f.tree, got[1]);
}

TEST(BTreeBuffers, FlushWritesInFirstDirtiedOrder) {
    Fixture f(8);
    uint8_t *n7 = bt_get_buffer(f.tree, 7);
    uint8_t *n3 = bt_get_buffer(f.tree, 3);
    bt_mark_buffer_dirty(f.tree, n7);
    bt_mark_buffer_dirty(f.tree, n3);
    bt_mark_buffer_dirty(f.tree, n7);
    EXPECT_EQ(bt_flush(f.tree), 0);
    EXPECT_EQ(f.host.writeNodes, (std::vector<uint32_t>{7, 3}));
    // Clean now: a second flush writes nothing.
    EXPECT_EQ(bt_flush(f.tree), 0);
    EXPECT_EQ(f.host.writeNodes.size(), 2u);
    bt_release_buffer(f.tree, n7);
    bt_release_buffer(f.tree, n3);
}

TEST(BTreeBuffers, ShortReadFailsAndStaysFailed) {
    Fixture f(8);
    f.host.failReadOffset = 4 * 512;
    EXPECT_EQ(bt_get_buffer(f.tree, 4), nullptr);
    EXPECT_EQ(bt_error(f.tree), uint32_t(BT_ERR_READ));
    f.host.failReadOffset = -1;
    EXPECT_EQ(bt_get_buffer(f.tree, 4), nullptr) << "the failed buffer is still cached";
    EXPECT_EQ(f.host.reads(4), 1);
    // Nodes outside the tree are never read.
    EXPECT_EQ(bt_get_buffer(f.tree, read_header(f.host).totalNodes), nullptr);
    // After invalidation the node is read again.
    bt_invalidate_buffers(f.tree);
    uint8_t *n = bt_get_buffer(f.tree, 4);
    EXPECT_NE(n, nullptr);
    bt_release_buffer(f.tree, n);
}

TEST(BTreeBuffers, ShortWriteFailsTheFlush) {
    Fixture f(4);
    uint8_t *n = bt_get_buffer(f.tree, 2);
    bt_mark_buffer_dirty(f.tree, n);
    f.host.failWriteOffset = 2 * 512;
    EXPECT_EQ(bt_flush(f.tree), -1);
    EXPECT_EQ(bt_error(f.tree), uint32_t(BT_ERR_WRITE));
    // A node whose write failed is refused when it is to be written again.
    f.host.failWriteOffset = -1;
    bt_mark_buffer_dirty(f.tree, n);
    EXPECT_EQ(bt_flush(f.tree), -1);
    bt_release_buffer(f.tree, n);
    bt_invalidate_buffers(f.tree); // drop it so that close can finish
    // The failed write may stay the close's answer.
    (void)bt_close(f.tree);
    f.tree = nullptr;
}

// A node still dirty at close whose write fails: the close says so, and the
// host is closed all the same.
TEST(BTreeBuffers, CloseFailsWhenItsLastWriteFails) {
    Fixture f(4);
    uint8_t *n = bt_get_buffer(f.tree, 3);
    bt_mark_buffer_dirty(f.tree, n);
    bt_release_buffer(f.tree, n);
    f.host.failWriteOffset = 3 * 512;
    const int closedBefore = f.host.closeCalls;
    EXPECT_EQ(bt_close(f.tree), -1);
    f.tree = nullptr;
    EXPECT_EQ(f.host.closeCalls, closedBefore + 1);
}

TEST(BTreeBuffers, FreeListKeeps256AndWritesDirtyOldest) {
    Fixture f(300);
    int64_t base = g_allocated;
    const int64_t each = int64_t(512 + BT_BUFFER_HEADER_SIZE);
    // Buffers are allocated only while none is free: hold 258 at once.
    std::vector<uint8_t *> held;
    for (uint32_t n = 1; n <= 258; n++) held.push_back(bt_get_buffer(f.tree, n));
    // Node 1 dirty and released first: it becomes the oldest free buffer.
    bt_mark_buffer_dirty(f.tree, held[0]);
    for (uint32_t n = 1; n <= 257; n++) bt_release_buffer(f.tree, held[n - 1]);
    // 257 released: the dirty oldest was written first, then freed.
    EXPECT_EQ(f.host.writes(1), 1);
    EXPECT_EQ(f.tree->freeCount, 256u);
    bt_release_buffer(f.tree, held[257]);
    EXPECT_EQ(f.tree->freeCount, 256u);
    EXPECT_EQ(g_allocated - base, 256 * each);
    // The oldest ones (nodes 1 and 2) went; node 258 is still cached.
    f.host.clearStats();
    bt_release_buffer(f.tree, bt_get_buffer(f.tree, 1));
    bt_release_buffer(f.tree, bt_get_buffer(f.tree, 258));
    EXPECT_EQ(f.host.reads(1), 1);
    EXPECT_EQ(f.host.reads(258), 0);
}

// A host that logs its nodes before they go in place keeps dirty nodes in
// memory: past the free list's bound, clean buffers are reused and the pool
// grows, and nothing is written before bt_flush. Once the host lets go, the
// bound writes the oldest dirty one back as before.
bool g_keep_dirty = true;

TEST(BTreeBuffers, AKeepingHostSeesNoWriteBeforeItsFlush) {
    Fixture f(600, 1400);
    static bt_callbacks keeping = MemHost::callbacks; // outlives the tree
    keeping.keep_dirty = [](void *) { return g_keep_dirty; };
    bt_set_host_callbacks(f.tree, &keeping);
    g_keep_dirty = true;
    // Every other node dirtied, 600 touched, the dirty ones released first.
    for (uint32_t n = 1; n <= 600; n++) {
        uint8_t *b = bt_get_buffer(f.tree, n);
        ASSERT_NE(b, nullptr);
        if (n % 2) bt_mark_buffer_dirty(f.tree, b);
        bt_release_buffer(f.tree, b);
    }
    // Inserts that split leaves and take nodes from the map write nothing
    // either: the header and map nodes wait too.
    for (uint32_t k = 1000; k < 1100; k++) {
        const std::vector<uint8_t> key = key32(k);
        ASSERT_EQ(bt_insert_record_unsafe(f.tree, key.data(), 4, key.data(), 4), 0);
    }
    EXPECT_TRUE(f.host.writeNodes.empty()) << f.host.writeNodes.size() << " nodes written";
    EXPECT_TRUE(bt_has_dirty(f.tree));
    // Every dirty node is still cached: none is read again.
    f.host.clearStats();
    for (uint32_t n = 1; n <= 600; n += 2) bt_release_buffer(f.tree, bt_get_buffer(f.tree, n));
    EXPECT_TRUE(f.host.readNodes.empty());
    EXPECT_EQ(bt_flush(f.tree), 0);
    EXPECT_EQ(f.host.writes(1), 1);
    EXPECT_EQ(f.host.writes(599), 1);
    EXPECT_EQ(f.host.writes(2), 0);
    EXPECT_FALSE(bt_has_dirty(f.tree));
    EXPECT_EQ(check_tree(f.tree), "");
    // Let go: a dirty node that becomes the oldest unused is written back
    // once 256 others are released after it.
    g_keep_dirty = false;
    f.host.clearStats();
    uint8_t *first = bt_get_buffer(f.tree, 3);
    bt_mark_buffer_dirty(f.tree, first);
    bt_release_buffer(f.tree, first);
    for (uint32_t n = 4; n <= 600; n++) bt_release_buffer(f.tree, bt_get_buffer(f.tree, n));
    EXPECT_EQ(f.host.writes(3), 1);
    bt_set_host_callbacks(f.tree, &MemHost::callbacks);
}

TEST(BTreeBuffers, InvalidateDropsUnflushedChanges) {
    Fixture f(4);
    uint8_t *n = bt_get_buffer(f.tree, 3);
    bt_mark_buffer_dirty(f.tree, n);
    bt_release_buffer(f.tree, n);
    bt_invalidate_buffers(f.tree);
    EXPECT_EQ(bt_flush(f.tree), 0);
    EXPECT_EQ(f.host.writes(3), 0);
    n = bt_get_buffer(f.tree, 3);
    EXPECT_EQ(f.host.reads(3), 2);
    EXPECT_EQ(f.host.reads(0), 1) << "header read again";
    bt_release_buffer(f.tree, n);
}

// An invalidation (an on-line engine's refresh, a transaction's rollback)
// drops every buffer and the header node under the host lock while readers
// that hold no host lock look the header up and read nodes: the header
// pointer, its fields and the key decoder must not race (ThreadSanitizer).
TEST(BTreeBuffers, ReadersBesideInvalidations) {
    Fixture f(8);
    const BTHeaderRec before = *bt_header(f.tree);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    auto reader = [&] {
        while (!stop) {
            const BTHeaderRec *h = bt_header(f.tree);
            if (!h || h->rootNode != before.rootNode || h->leafRecords != before.leafRecords) {
                ++failures;
                continue;
            }
            bt_iterator it;
            bti_stack_init(&it, f.tree);
            if (bti_goto_record(&it, 5, 0) != 0) ++failures;
            bti_stack_cleanup_abc(&it);
        }
    };
    std::thread a(reader), b(reader);
    for (int i = 0; i < 300; i++) {
        bt_invalidate_buffers(f.tree);
        std::this_thread::yield();
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bt_header(f.tree)->rootNode, before.rootNode);
}

TEST(BTreeBuffers, CloseReportsLeaks) {
    int64_t base = g_allocated;
    {
        Fixture f(4);
        bt_iterator *it = bti_create(f.tree);
        ASSERT_EQ(bti_goto_record(it, 2, 0), 0);
        uint8_t *n = bt_get_buffer(f.tree, 3);
        ASSERT_NE(n, nullptr);
        char want[128];
        std::snprintf(want, sizeof want, "iterator %p leaked (at node 2, record 0)\n",
                      static_cast<void *>(it));
        char wantBuffer[128];
        std::snprintf(wantBuffer, sizeof wantBuffer, "buffer %p leaked (node 3)\n",
                      static_cast<void *>(n));
        EXPECT_EQ(bt_close(f.tree), 0);
        f.tree = nullptr;
        EXPECT_TRUE(f.host.logged(want));
        EXPECT_TRUE(f.host.logged(wantBuffer));
        EXPECT_EQ(f.host.logs.size(), 2u);
    }
    EXPECT_EQ(g_allocated.load(), base);
}

TEST(BTreeBuffers, CloseWaitsForAnotherThreadsIterator) {
    Fixture f(4);
    std::atomic<bool> positioned{false}, release{false};
    std::thread reader([&] {
        bt_iterator it;
        bti_stack_init(&it, f.tree);
        EXPECT_EQ(bti_goto_record(&it, 2, 0), 0);
        positioned = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bti_stack_cleanup_abc(&it);
    });
    while (!positioned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bt_close(f.tree), 0);
    f.tree = nullptr;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    reader.join();
    EXPECT_TRUE(f.host.logs.empty());
}

TEST(BTreeBuffers, WriterWaitsForAnotherThreadsIterator) {
    Fixture f(4);
    std::atomic<bool> positioned{false}, left{false}, writerDone{false};
    bt_iterator it;
    std::thread reader([&] {
        bti_stack_init(&it, f.tree);
        EXPECT_EQ(bti_goto_record(&it, 2, 0), 0);
        positioned = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = true;
        bti_stack_cleanup_abc(&it);
    });
    while (!positioned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint8_t *n = bt_get_buffer(f.tree, 2);
    // An iterator of our own on the node does not hold us up.
    bt_iterator mine;
    bti_stack_init(&mine, f.tree);
    EXPECT_EQ(bti_goto_record(&mine, 2, 0), 0);
    bt_wait_for_other_iterators(f.tree, n);
    writerDone = true;
    EXPECT_TRUE(left.load()) << "returned while the reader was still on the node";
    reader.join();
    bti_stack_cleanup_abc(&mine);
    bt_release_buffer(f.tree, n);
}

// Read-ahead: a walk in node order reads the tree in a few long reads, a
// node written through the tree is never answered with its old bytes, and a
// window the storage cannot give leaves every node readable alone.
TEST(BTreeBuffers, ReadAheadReadsRunsWholeAndNeverAnswersOldBytes) {
    Fixture f(600); // leaves at nodes 1 .. 600
    const uint32_t total = bt_header(f.tree)->totalNodes;
    ASSERT_GT(total, 600u);
    f.host.bytes.resize(std::max<size_t>(f.host.bytes.size(), size_t(total) * 512));
    bt_read_ahead(f.tree, true);
    const auto read = [&](uint32_t from, uint32_t to) {
        for (uint32_t n = from; n < to; n++) {
            uint8_t *b = bt_get_buffer(f.tree, n);
            ASSERT_NE(b, nullptr) << n;
            EXPECT_EQ(std::memcmp(b, f.host.bytes.data() + uint64_t(n) * 512, 512), 0) << n;
            bt_release_buffer(f.tree, b);
        }
    };
    read(1, 601);
    // Node 1 alone, then one window from node 2 to the tree's end.
    EXPECT_EQ(f.host.readCalls.size(), 2u);

    // Node 5 changed and written; then enough other nodes read to push it
    // out of the buffers, and read again: the new bytes.
    uint8_t *n5 = bt_get_buffer(f.tree, 5);
    ASSERT_NE(n5, nullptr);
    n5[14 + 2 + 4 + 3] ^= 0x5a; // the last byte of its record's data
    bt_mark_buffer_dirty(f.tree, n5);
    ASSERT_EQ(bt_flush(f.tree), 0);
    bt_release_buffer(f.tree, n5);
    read(6, 6 + 2 * BT_MAX_FREE_BUFFERS);
    read(5, 6);
    bt_read_ahead(f.tree, false);

    // A window that reaches a node the storage cannot read: that node fails
    // as it would alone, every other one is read, and the window is tried
    // once, not again at every node.
    bt_invalidate_buffers(f.tree);
    f.host.clearStats();
    f.host.failReadOffset = 400 * 512;
    bt_read_ahead(f.tree, true);
    read(1, 400);
    read(401, 601);
    uint8_t *n400 = bt_get_buffer(f.tree, 400);
    EXPECT_EQ(n400, nullptr);
    bt_release_buffer(f.tree, n400);
    size_t windows = 0;
    for (const auto &[offset, length] : f.host.readCalls) windows += length > 512;
    EXPECT_EQ(windows, 1u);
    bt_read_ahead(f.tree, false);
    f.host.failReadOffset = -1;
}

} // namespace
