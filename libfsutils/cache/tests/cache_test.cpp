// The generic cache calls on the in-memory kind with chosen slots left empty:
// each call must use the kind's slot when it has one and fall back exactly
// otherwise.
#include "libfsutils/cache.h"
#include "libfsutils/testing/memory_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace fsu_testing;

namespace {

// The `i >> 8` term keeps the data from repeating every 256 bytes: 256 * 7 is 0 modulo 256, so
// without it byte 256 would equal byte 0, and a read displaced by 256 or 4096 would still compare
// equal. With seed 1, byte 0 is 1 and byte 256 is 2.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 1) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 8));
    return v;
}

// Takes over the caller's reference without adding one, so a failed ASSERT, which returns from the
// test early, still releases it. Guards are destroyed in reverse order of declaration, so declare
// the provider's guard before that of the cache mapping onto it.
struct released {
    cache_ref c;
    ~released() { cache_release(c); }
};

TEST(CacheGeneric, ReadWithoutReadSlotGoesThroughMapWithSparseSlices) {
    std::shared_ptr<memory_state> provider_state, top_state;
    cache_ref provider = memory_cache_create(STORE_SLOTS, 20000, &provider_state);
    released p{provider};
    provider_state->data = pattern(20000);
    cache_ref top = memory_cache_create(SLOT_MAP, 0, &top_state);
    released t{top};
    top_state->map_target = provider;
    top_state->map_slice = 4096;
    // Entries are slice indexes, not offsets: with slices of 4096, index 1 is [4096, 8192).
    top_state->sparse_slices = {1};
    // Moves every mapped offset, so offset 1000 of `top` is offset 1100 of the provider. A
    // fallback that ignored the offset returned by the map would read the wrong bytes.
    top_state->map_shift = 100;

    // Prefilled with a nonzero value, so the zeros of the sparse slice must have been written by
    // the read.
    std::vector<uint8_t> buffer(10000, 0xee);
    ASSERT_EQ(cache_read(top, 1000, buffer.data(), buffer.size()), 0);
    // [1000, 4096) from the provider at +100, [4096, 8192) zeros, the rest at +100.
    EXPECT_EQ(provider_state->calls_of("read"),
              (std::vector<call>{{"read", 1100, 3096}, {"read", 8292, 2808}}));
    // Offset 1000 of `top` lands in `buffer[0]`. This also checks that the piece after the sparse
    // slice is placed at `buffer[7192]` (8192 - 1000), not packed against the first piece.
    for (size_t i = 0; i < buffer.size(); ++i) {
        uint64_t o = 1000 + i;
        uint8_t want = (o >= 4096 && o < 8192) ? 0 : provider_state->data[o + 100];
        ASSERT_EQ(buffer[i], want) << "at " << o;
    }

    // The sparse marker as offset reads zeros without touching any kind.
    top_state->clear_calls();
    provider_state->clear_calls();
    std::fill(buffer.begin(), buffer.end(), 0xee);
    ASSERT_EQ(cache_read(top, CACHE_SPARSE_OFFSET, buffer.data(), 100), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 100, 0), 100);
    // The byte just past the requested 100 keeps its fill, so the zeroing stops at the length.
    EXPECT_EQ(buffer[100], 0xee);
    EXPECT_TRUE(top_state->calls.empty());
    EXPECT_TRUE(provider_state->calls.empty());

    // Length 0 asks nothing; a provider that fails fails the read.
    EXPECT_EQ(cache_read(top, 5, buffer.data(), 0), 0);
    EXPECT_TRUE(top_state->calls.empty());
    // Provider byte 9000 lies in the last piece, [8292, 11100), and not in the first, [1100,
    // 4196). The error therefore has to come through after an earlier slice has already succeeded.
    provider_state->fail_start = 9000;
    provider_state->fail_end = 9001;
    errno = 0;
    EXPECT_EQ(cache_read(top, 1000, buffer.data(), 10000), -1);
    EXPECT_EQ(errno, EIO);

    // A null provider fails the read.
    top_state->map_null = true;
    EXPECT_EQ(cache_read(top, 0, buffer.data(), 10), -1);
}

TEST(CacheGeneric, FlushFallbacks) {
    struct flush_case {
        uint32_t slots;
        std::vector<call> want;
    };
    // The rows go down the order of preference: the flush slot, then flush_region over the whole
    // size taken from geometry, then nothing at all, which still counts as success.
    const flush_case cases[] = {
        {SLOT_FLUSH | SLOT_FLUSH_REGION | SLOT_GET_GEOMETRY, {{"flush"}}},
        {SLOT_FLUSH_REGION | SLOT_GET_GEOMETRY, {{"get_geometry"}, {"flush_region", 0, 10000}}},
        // Without geometry the size is 0.
        {SLOT_FLUSH_REGION, {{"flush_region", 0, 0}}},
        {0, {}},
    };
    for (const auto &fc : cases) {
        std::shared_ptr<memory_state> s;
        cache_ref c = memory_cache_create(fc.slots, 10000, &s);
        EXPECT_EQ(cache_flush(c), 0);
        // Compares the whole log, so an extra call or a different order fails as well.
        EXPECT_EQ(s->calls, fc.want) << "slots " << fc.slots;
        // cache_flush_region without the slot is a whole flush.
        if (!(fc.slots & SLOT_FLUSH_REGION)) {
            // Drops what `cache_flush` logged, so the next comparison sees the calls of
            // `cache_flush_region` alone.
            s->clear_calls();
            EXPECT_EQ(cache_flush_region(c, 5, 6), 0);
            EXPECT_EQ(s->calls, fc.want);
        }
        cache_release(c);
    }
}

TEST(CacheGeneric, GeometrySizeBlockSizeAndSyncFallbacks) {
    std::shared_ptr<memory_state> s;
    cache_ref none = memory_cache_create(0, 10000, &s);
    released r1{none};
    uint64_t size = 1;
    uint32_t block = 1;
    // Cleared first, so a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(cache_get_geometry(none, &size, &block), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(cache_set_size(none, 5), -1);
    EXPECT_EQ(errno, ENOSYS);
    // With neither a block_size slot nor geometry the answer is 512, while the size falls back to
    // 0.
    EXPECT_EQ(cache_block_size(none), 512u);
    EXPECT_EQ(cache_size(none), 0u);
    // A missing sync slot is success, unlike missing geometry or set_size, which fail with ENOSYS.
    EXPECT_EQ(cache_sync(none), 0);
    EXPECT_EQ(cache_open_related(none, "x", 0), nullptr);
    cache_invalidate_region(none, 0, 10); // nothing to do, no crash
    EXPECT_TRUE(s->calls.empty());

    // Geometry answers the block size when there is no block_size slot.
    cache_ref geo = memory_cache_create(SLOT_GET_GEOMETRY | SLOT_SET_SIZE | SLOT_SYNC, 10000, &s);
    released r2{geo};
    // `s` now points to the state of `geo`; calls made on `none` would no longer show up in it.
    s->block_size = 4096;
    EXPECT_EQ(cache_block_size(geo), 4096u);
    EXPECT_EQ(cache_size(geo), 10000u);
    EXPECT_EQ(cache_set_size(geo, 777), 0);
    EXPECT_EQ(cache_size(geo), 777u);
    EXPECT_EQ(cache_sync(geo), 0);
    EXPECT_EQ(s->calls_of("sync").size(), 1u);

    // The block_size slot wins over geometry.
    cache_ref both = memory_cache_create(SLOT_GET_GEOMETRY | SLOT_BLOCK_SIZE, 10, &s);
    released r3{both};
    s->block_size = 2048;
    EXPECT_EQ(cache_block_size(both), 2048u);
    // The log holds the one call, so geometry was not asked even though its slot is present.
    EXPECT_EQ(s->calls, (std::vector<call>{{"block_size"}}));
}

TEST(CacheGeneric, ZeroRangeWithoutSlotWritesSlicesOf4096) {
    std::shared_ptr<memory_state> s;
    cache_ref c = memory_cache_create(STORE_SLOTS, 20000, &s, 0xff);
    released r{c};
    ASSERT_EQ(cache_zero_range(c, 100, 10000), 0);
    // Slices are counted from the start of the range, not aligned to 4096: 100 + 4096 = 4196, then
    // 8292, and 10000 - 2 * 4096 = 1808 bytes remain.
    EXPECT_EQ(
        s->calls_of("write"),
        (std::vector<call>{{"write", 100, 4096}, {"write", 4196, 4096}, {"write", 8292, 1808}}));
    // The device starts out filled with 0xff, so a write reaching below 100 or past 10099 shows up
    // here.
    for (size_t i = 0; i < s->data.size(); ++i)
        ASSERT_EQ(s->data[i], (i >= 100 && i < 10100) ? 0 : 0xff) << i;

    // The first failed slice stops it.
    s->clear_calls();
    // Byte 5000 is in the second slice, [4196, 8292). The first write succeeds, the second is
    // logged and fails, and the third must not be tried, which gives two logged writes.
    s->fail_start = 5000;
    s->fail_end = 5001;
    EXPECT_EQ(cache_zero_range(c, 100, 10000), -1);
    EXPECT_EQ(s->calls_of("write").size(), 2u);

    // A kind with the slot does it itself.
    cache_ref z = memory_cache_create(STORE_SLOTS | SLOT_ZERO_RANGE, 20000, &s);
    released rz{z};
    EXPECT_EQ(cache_zero_range(z, 100, 10000), 0);
    EXPECT_EQ(s->calls, (std::vector<call>{{"zero_range", 100, 10000}}));
}

TEST(CacheGeneric, MoveDispatch) {
    std::shared_ptr<memory_state> s;
    cache_move_options options{};
    options.block_size = 4096;

    // Equal source and destination: nothing happens.
    cache_ref plain = memory_cache_create(STORE_SLOTS, 20000, &s);
    released r1{plain};
    // 1000 is not a whole number of 512-byte blocks, yet this succeeds: equal offsets have to be
    // recognised before the length is checked.
    EXPECT_EQ(cache_move(plain, 512, 512, 1000, nullptr), 0);
    EXPECT_TRUE(s->calls.empty());
    // Not a whole number of blocks without a move slot.
    errno = 0;
    EXPECT_EQ(cache_move(plain, 0, 512, 1000, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(s->calls.empty());
    // Whole blocks of the options' size: the block mover copies them.
    EXPECT_EQ(cache_move(plain, 0, 8192, 8192, &options), 0);
    EXPECT_FALSE(s->calls_of("write").empty());
    EXPECT_TRUE(s->calls_of("move").empty());

    // The move slot takes the whole move, whole blocks or not.
    cache_ref mover = memory_cache_create(STORE_SLOTS | SLOT_MOVE, 20000, &s);
    released r2{mover};
    // The same offsets and length gave EINVAL on `plain`, so the slot must be tried before the
    // block check.
    EXPECT_EQ(cache_move(mover, 0, 512, 1000, nullptr), 0);
    EXPECT_EQ(s->calls, (std::vector<call>{{"move", 0, 512, 1000}}));
}

TEST(CacheGeneric, InvalidateWalksDownToTheFirstKindWithTheSlot) {
    std::shared_ptr<memory_state> bottom_state, middle_state, top_state;
    cache_ref bottom = memory_cache_create(STORE_SLOTS | SLOT_INVALIDATE, 100, &bottom_state);
    released rb{bottom};
    cache_ref middle = memory_cache_create(SLOT_MAP, 100, &middle_state);
    released rm{middle};
    // Builds the chain top, middle, bottom. The upper two have just the map slot, so an invalidate
    // has to pass through both to find a kind that handles it.
    middle_state->map_target = bottom;
    cache_ref top = memory_cache_create(SLOT_MAP, 100, &top_state);
    released rt{top};
    top_state->map_target = middle;

    cache_invalidate(top);
    EXPECT_EQ(bottom_state->calls_of("invalidate").size(), 1u);
    EXPECT_EQ(cache_base_provider(top), bottom);
    uint64_t offset = 0, length = 10;
    // One step down gives `middle`, while `cache_base_provider` above follows the chain to its
    // end.
    EXPECT_EQ(cache_map_provider(top, &offset, &length, true), middle);

    // A level without map stops the walk.
    cache_ref alone = memory_cache_create(STORE_SLOTS, 100, &top_state);
    released ra{alone};
    cache_invalidate(alone);
    EXPECT_TRUE(top_state->calls.empty());
}

TEST(CacheGeneric, SparseRanges) {
    std::shared_ptr<memory_state> provider_state, top_state;
    cache_ref provider = memory_cache_create(STORE_SLOTS, 40000, &provider_state);
    released rp{provider};
    cache_ref top = memory_cache_create(SLOT_MAP, 0, &top_state);
    released rt{top};
    top_state->map_target = provider;
    top_state->map_slice = 4096;
    // Slices 1 and 2 join into one sparse run, [4096, 12288); slice 4 is [16384, 20480).
    top_state->sparse_slices = {1, 2, 4};

    // Ends exactly at 12288, across two adjacent sparse slices. One byte more, as in the 8193 case
    // below, reaches slice 3, which is mapped, and the answer turns false.
    EXPECT_TRUE(cache_range_is_sparse(top, 4096, 8192, false));
    EXPECT_TRUE(cache_range_is_sparse(top, 5000, 100, true));
    EXPECT_FALSE(cache_range_is_sparse(top, 4096, 8193, false));
    // An empty range counts as sparse, even at offset 0, where the slice is mapped.
    EXPECT_TRUE(cache_range_is_sparse(top, 0, 0, false));

    // `length` goes in as the size of the range and comes back as the number of sparse bytes in
    // it, so it has to be set again before each call.
    uint64_t length = 5 * 4096 + 100; // slices 0..5: 1, 2 and 4 sparse
    ASSERT_EQ(cache_amount_sparse_in_range(top, 0, &length), 0);
    EXPECT_EQ(length, 3u * 4096);
    // A kind without map has no sparse bytes.
    length = 1000;
    ASSERT_EQ(cache_amount_sparse_in_range(provider, 0, &length), 0);
    EXPECT_EQ(length, 0u);
    // A slice without a provider fails.
    top_state->map_null = true;
    length = 1000;
    EXPECT_EQ(cache_amount_sparse_in_range(top, 0, &length), -1);
    // The result is a bool with no room for an error, so a failed lookup reads as not sparse.
    // These bytes were part of the range that answered true earlier.
    EXPECT_FALSE(cache_range_is_sparse(top, 4096, 10, false));
}

TEST(CacheGeneric, NullCacheIsAnErrorNotACrash) {
    uint8_t buffer[16] = {};
    uint64_t size = 0;
    uint32_t block = 0;
    // Resets errno after each check, so the EBADF of one call cannot stand in for the next.
    auto expect_ebadf = [](int result) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
    };
    expect_ebadf(cache_read(nullptr, 0, buffer, sizeof buffer));
    expect_ebadf(cache_write(nullptr, 0, buffer, sizeof buffer));
    expect_ebadf(cache_flush(nullptr));
    expect_ebadf(cache_flush_region(nullptr, 0, 1));
    expect_ebadf(cache_get_geometry(nullptr, &size, &block));
    expect_ebadf(cache_set_size(nullptr, 1));
    expect_ebadf(cache_sync(nullptr));
    expect_ebadf(cache_move(nullptr, 0, 512, 512, nullptr));
    expect_ebadf(cache_zero_range(nullptr, 0, 10));
    expect_ebadf(cache_read_skipping_bad_blocks(nullptr, buffer, 1, 0, nullptr));
    expect_ebadf(cache_write_skipping_bad_blocks(nullptr, buffer, 1, 0, nullptr));
    uint64_t length = 10;
    expect_ebadf(cache_amount_sparse_in_range(nullptr, 0, &length));
    // Calls that return a value instead of a status give their neutral answer; 512 is the same
    // default a cache without slots reports.
    EXPECT_EQ(cache_size(nullptr), 0u);
    EXPECT_EQ(cache_block_size(nullptr), 512u);
    EXPECT_EQ(cache_open_related(nullptr, "x", 0), nullptr);
    EXPECT_EQ(cache_base_provider(nullptr), nullptr);
    EXPECT_FALSE(cache_range_is_sparse(nullptr, 0, 10, false));
    // These return nothing, so getting past them is the whole check.
    cache_invalidate(nullptr);
    cache_invalidate_region(nullptr, 0, 10);
    cache_release(nullptr);
}

// A kind whose finalize blocks until the test lets it go.
struct gate {
    // Guards both flags. Each wait tests its flag under this lock, so it does not matter whether
    // the notification comes before or after the wait begins.
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
    bool open = false;
    // Runs on the finalising thread: announces its arrival, then blocks until `let_go`. The wait
    // gives up the mutex, which lets the other two methods take it.
    void enter_and_wait() {
        std::unique_lock lock(mutex);
        entered = true;
        cond.notify_all();
        cond.wait(lock, [this] { return open; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        cond.wait(lock, [this] { return entered; });
    }
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        cond.notify_all();
    }
};

TEST(CacheWeakReference, CopyDuringFinalisationWaitsThenYieldsNull) {
    std::shared_ptr<memory_state> s;
    cache_ref c = memory_cache_create(STORE_SLOTS, 10, &s);
    gate g;
    // Captures `g` by reference, so the finalising thread must be joined before `g` goes out of
    // scope.
    s->on_finalize = [&g] { g.enter_and_wait(); };
    cache_ref slot = nullptr;
    std::atomic<int> callbacks{0};
    cache_weak_ref_set(
        &slot, c, [](void *argument) { ++*static_cast<std::atomic<int> *>(argument); }, &callbacks);

    // Drops the sole strong reference, so the finalize, and with it the gate, runs on this thread.
    // The weak slot does not count as a reference.
    std::thread finaliser([c] { cache_release(c); });
    // Without this wait the copy could run before the release and obtain a live reference, and the
    // test would no longer exercise a copy during finalisation.
    g.wait_entered();

    std::atomic<bool> copied{false};
    // `std::launch::async` is needed: a deferred task would not start until `get`, and `wait_for`
    // would report deferred instead of timeout.
    auto copy = std::async(std::launch::async, [&] {
        cache_ref r = cache_weak_ref_copy(&slot);
        copied = true;
        return r;
    });
    // The reader must be held while the kind's finalize runs.
    EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(copied.load());

    // Must come before the join, since the finaliser cannot finish while the gate is closed.
    g.let_go();
    finaliser.join();
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_TRUE(s->finalized);
}

TEST(CacheWeakReference, CopyBeforeReleaseKeepsTheCacheAlive) {
    std::shared_ptr<memory_state> s;
    cache_ref c = memory_cache_create(STORE_SLOTS, 10, &s);
    cache_ref slot = nullptr;
    cache_weak_ref_set(&slot, c, nullptr, nullptr);
    // The copy is a strong reference of its own, so the release of `c` below is not the last one
    // and the slot stays filled until `strong` goes.
    cache_ref strong = cache_weak_ref_copy(&slot);
    ASSERT_EQ(strong, c);
    cache_release(c);
    EXPECT_FALSE(s->finalized);
    EXPECT_EQ(slot, c);
    cache_release(strong);
    EXPECT_TRUE(s->finalized);
    EXPECT_EQ(slot, nullptr);

    // A cleared slot is no longer emptied by the finaliser.
    cache_ref d = memory_cache_create(STORE_SLOTS, 10, &s);
    // Reuses the slot that the finaliser of `c` has just emptied.
    cache_weak_ref_set(&slot, d, nullptr, nullptr);
    cache_weak_ref_clear(&slot);
    // Null although `d` is still alive: clearing detaches the slot, it does not release the cache.
    EXPECT_EQ(cache_weak_ref_copy(&slot), nullptr);
    cache_release(d);
    EXPECT_TRUE(s->finalized);
}

// The last release races a weak reader that takes and drops a reference:
// every object must be finalised exactly once, whoever ends up last.
TEST(CacheWeakReference, LastReleaseRacingAWeakReaderFinalisesOnce) {
    // Which thread wins is up to the scheduler, so many rounds are run to meet the different
    // interleavings.
    constexpr int rounds = 2000;
    for (int i = 0; i < rounds; ++i) {
        std::shared_ptr<memory_state> s;
        cache_ref c = memory_cache_create(STORE_SLOTS, 1, &s);
        cache_ref slot = nullptr;
        cache_weak_ref_set(&slot, c, nullptr, nullptr);
        std::atomic<bool> go{false};
        std::thread reader([&] {
            // Spins rather than sleeps, so a reader that is already running makes its copy close
            // to the release in the main thread.
            while (!go.load()) {
            }
            // Null means the finalisation won. Otherwise the reader holds a real reference, and
            // its release may turn out to be the last one.
            if (cache_ref r = cache_weak_ref_copy(&slot)) cache_release(r);
        });
        go = true;
        cache_release(c);
        // Either thread may run the finalize, so the results are settled only after the join. It
        // also has to precede the ASSERTs: an early return would destroy a joinable thread, which
        // terminates the program.
        reader.join();
        ASSERT_TRUE(s->finalized) << "round " << i;
        // `s` keeps the log readable after the cache is gone; a second finalize would show as a
        // second entry.
        ASSERT_EQ(s->calls_of("finalize").size(), 1u) << "round " << i;
        ASSERT_EQ(slot, nullptr);
    }
}

} // namespace
