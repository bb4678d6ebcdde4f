// The extent-change ring between two real threads, built alone so that it
// also runs under ThreadSanitizer: a producer on a second thread, the
// consumer here, a million changes in order and none lost.
#include "app/controller/QVExtentUpdateRing.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Sends numbered changes from a producer thread to the test's own thread and checks order, loss
// and overflow. The producer pushes at tx and the consumer drains from rx, so each index is
// advanced from one side. The second test joins its producer before it looks at the ring, which
// makes the overflow and the recovery after it repeatable.
constexpr int32_t kSlots = 8192;

struct Ring {
    std::vector<extent_update> ring = std::vector<extent_update>(kSlots, extent_update{0, 0});
    std::atomic<int32_t> rx{0}, tx{0};
    std::atomic<bool> overflowed{false};
    // One slot stays empty to tell full from empty: with rx at 0 and tx at 8191, (8191 + 1) % 8192
    // is 0, so 8191 changes fill the ring. Only the producer calls this, so its own index can be
    // read relaxed.
    bool full() const {
        return (tx.load(std::memory_order_relaxed) + 1) % kSlots ==
               rx.load(std::memory_order_acquire);
    }
};

TEST(ExtentUpdateRing, AMillionChangesCrossInOrderWithNothingLost) {
    constexpr uint64_t kCount = 1000000;
    Ring ring;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint64_t i = 0; i < kCount; ++i) {
            while (ring.full()) std::this_thread::yield();
            ASSERT_TRUE(
                QVExtentUpdateRing::push(ring.ring, ring.rx, ring.tx, ring.overflowed, {i, i * 3}));
        }
        // Set after the last push, so once the consumer sees it tx no longer moves, and equal
        // indices mean that all has been drained.
        done = true;
    });
    uint64_t next = 0;
    bool inOrder = true;
    while (!done.load() || ring.rx.load() != ring.tx.load())
        QVExtentUpdateRing::drain(
            ring.ring, ring.rx, ring.tx, 2048, [&](const extent_update &change) {
                inOrder = inOrder && change.start == next && change.count == next * 3;
                ++next;
            });
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next, kCount);
    EXPECT_FALSE(ring.overflowed.load());
}

TEST(ExtentUpdateRing, AFullRingOverflowsUntilTheConsumerDiscards) {
    Ring ring;
    std::thread([&] {
        for (uint64_t i = 0; i < kSlots - 1; ++i)
            EXPECT_TRUE(
                QVExtentUpdateRing::push(ring.ring, ring.rx, ring.tx, ring.overflowed, {i, 1}));
        // The 8192nd push finds no room, is refused and sets the overflow flag.
        EXPECT_FALSE(
            QVExtentUpdateRing::push(ring.ring, ring.rx, ring.tx, ring.overflowed, {0, 1}));
    }).join();
    EXPECT_TRUE(ring.overflowed.load());
    QVExtentUpdateRing::discard(ring.rx, ring.tx);
    int drawn = 0;
    QVExtentUpdateRing::drain(ring.ring, ring.rx, ring.tx, 2048,
                              [&](const extent_update &) { ++drawn; });
    EXPECT_EQ(drawn, 0);
    std::thread([&] {
        // Discarding emptied the ring without touching the overflow flag, and a push succeeds
        // again.
        EXPECT_TRUE(QVExtentUpdateRing::push(ring.ring, ring.rx, ring.tx, ring.overflowed, {5, 2}));
    }).join();
    QVExtentUpdateRing::drain(ring.ring, ring.rx, ring.tx, 2048, [&](const extent_update &c) {
        EXPECT_EQ(c.start, 5u);
        ++drawn;
    });
    EXPECT_EQ(drawn, 1);
}

} // namespace
