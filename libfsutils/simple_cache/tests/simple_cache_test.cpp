// Tests of the write-back chunk cache over an instrumented in-memory provider.
#include "libfsutils/simple_cache.h"

#include "libfsutils/testing/fault_device.h"
#include "libfsutils/testing/log_capture.h"
#include "libfsutils/testing/recording_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Chunk length the cache chooses for the 512-byte blocks most tests use;
// ChunkLengthFollowsBlockSize pins that value. Tests that compute offsets or expected lengths with
// it need a provider whose block size gives this same length.
constexpr uint32_t CHUNK = 8192;

// The same seed gives the same bytes on each run, so a failing comparison can be repeated. Tests
// use different seeds for data that must not be mistaken for one another; the low byte of each
// generator output is kept.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// A provider filled with random bytes and a chunk cache on it.
struct fixture {
    cache_ref provider = nullptr;
    cache_ref cache = nullptr;

    // The first option switches the background writer off, hence the negation. Without a writer, a
    // dirty chunk leaves memory only when the test flushes, needs its place for another chunk or
    // drops the cache, so tests can count provider calls exactly.
    fixture(uint64_t size, uint64_t chunks, bool writer = false, uint32_t block_size = 512,
            uint32_t seed = 1) {
        provider = recording_provider_create(size, block_size);
        // The image is replaced before the cache exists, so no read made by the cache can see the
        // provider's earlier contents. Its length has to stay the size the provider was created
        // with.
        state().image = random_bytes(size, seed);
        simple_cache_options options{!writer, chunks};
        cache = simple_cache_create_with_options(provider, &options);
    }
    ~fixture() {
        // The cache goes first: its last release writes dirty chunks back, and the provider must
        // still be there to take them.
        cache_release(cache);
        cache_release(provider);
    }
    recording_provider_state &state() { return recording_provider(provider); }
    // A failed read is reported but still returns the zero-filled buffer, so the caller's own
    // comparison usually fails as well and the test goes on.
    std::vector<uint8_t> read(uint64_t offset, uint64_t length) {
        std::vector<uint8_t> out(length);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot
        // stand in a function that returns one.
        EXPECT_EQ(cache_read(cache, offset, out.data(), length), 0) << "errno " << errno;
        return out;
    }
};

// Every write the provider received covers whole provider blocks of one
// chunk (a write-back writes a chunk's blocks from the first that changed to
// the last), the last one cut at the provider's size.
void expect_whole_block_writes(recording_provider_state &state, uint32_t chunk_len) {
    // The size is taken once, at the time of the check. A cut-off last write made under an earlier
    // size would be judged against the present one, so a test that resizes the provider should
    // clear the log first.
    const uint64_t size = state.snapshot_image().size();
    const uint32_t block = state.block_size;
    for (const auto &r : state.snapshot_log()) {
        if (!r.write) continue;
        EXPECT_EQ(r.offset % block, 0u) << "write at " << r.offset;
        // With a provider of 3 * 8192 + 100 = 24676 bytes, a write of 100 bytes at 24576 is no
        // multiple of 512 but ends exactly at the size, so it passes.
        EXPECT_TRUE(r.length % block == 0 || r.offset + r.length == size)
            << "write at " << r.offset << " of " << r.length;
        EXPECT_GT(r.length, 0u) << "write at " << r.offset;
        // Compares the chunk of the first byte with that of the last. The minus one matters: a
        // full chunk at 0 ends at byte 8191, still chunk 0, while 0 + 8192 would already count as
        // chunk 1.
        EXPECT_EQ(r.offset / chunk_len, (r.offset + r.length - 1) / chunk_len)
            << "write at " << r.offset << " of " << r.length;
    }
}

TEST(SimpleCache, PartialWriteReadsNothingAndProviderGetsWholeBlocks) {
    // The extra 100 bytes make a fourth chunk that is shorter than a chunk and shorter than a
    // block, which the second half of the test writes into.
    fixture f(3 * CHUNK + 100, 8);
    // The model is a plain byte array that receives the same writes as the cache. Reads through
    // the cache must match it at once; the provider must match it only after a flush.
    std::vector<uint8_t> model = f.state().snapshot_image();
    auto data = random_bytes(100, 7);

    ASSERT_EQ(cache_write(f.cache, 50, data.data(), 100), 0);
    std::copy(data.begin(), data.end(), model.begin() + 50);
    EXPECT_EQ(f.state().count(false), 0u) << "a partial write must not read the chunk";
    EXPECT_EQ(f.read(50, 100), data);
    EXPECT_EQ(f.state().count(false), 0u) << "written bytes are served from memory";

    // Another byte of the chunk loads and merges the rest: one whole-chunk read.
    EXPECT_EQ(f.read(0, CHUNK), std::vector<uint8_t>(model.begin(), model.begin() + CHUNK));
    auto log = f.state().snapshot_log();
    // The count(false) checks above count reads and count(true) counts writes, but the log holds
    // both. One entry therefore also proves that the 100 written bytes are still only in memory.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].offset, 0u);
    EXPECT_EQ(log[0].length, CHUNK);

    // A partial write into the last chunk, written back without being read
    // first: the chunk is loaded (cut at the size), then the block written
    // into goes out. Each chunk writes only the block its write changed.
    f.state().clear_log();
    ASSERT_EQ(cache_write(f.cache, 3 * CHUNK + 10, data.data(), 20), 0);
    std::copy(data.begin(), data.begin() + 20, model.begin() + 3 * CHUNK + 10);
    ASSERT_EQ(cache_flush(f.cache), 0);
    log = f.state().snapshot_log();
    ASSERT_EQ(log.size(), 3u); // write chunk 0, read the last chunk, write it
    // Chunk 0 was loaded whole by the read above, so its write-back needs no read. The last chunk
    // holds just 20 known bytes, so its missing ones must be read before its block can go out.
    EXPECT_TRUE(log[0].write && log[2].write);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[0].offset, 0u);
    // The write covered bytes 50 to 149, all inside the first 512-byte block, so one block goes
    // out and the other fifteen of the chunk do not.
    EXPECT_EQ(log[0].length, 512u);
    EXPECT_EQ(log[1].offset, 3u * CHUNK);
    EXPECT_EQ(log[1].length, 100u);
    EXPECT_EQ(log[2].offset, 3u * CHUNK);
    EXPECT_EQ(log[2].length, 100u);
    expect_whole_block_writes(f.state(), CHUNK);
    EXPECT_EQ(f.state().snapshot_image(), model);
    // The check answers 1 when cached data agrees with the provider and 0 when it does not;
    // Diagnostics provokes the 0.
    EXPECT_EQ(cache_check_consistency(f.cache), 1);
}

TEST(SimpleCache, WritesSpanningChunksMergeWithProviderData) {
    // Four chunks for ten chunks of data force constant reuse. A range of up to 3 * 8192 bytes
    // that starts inside a chunk can touch four chunks, for example 24576 bytes from offset 8191,
    // which is the whole pool.
    fixture f(10 * CHUNK, 4);
    std::vector<uint8_t> model = f.state().snapshot_image();
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        uint64_t offset = rng() % model.size();
        // The length is capped at what is left of the provider, so no range is refused. Because
        // the offset is below the size, at least one byte is left and the modulus is not zero: at
        // the last byte, 81919, the length can only be 1.
        uint64_t length = 1 + rng() % std::min<uint64_t>(3 * CHUNK, model.size() - offset);
        if (rng() % 2) {
            auto data = random_bytes(length, rng());
            ASSERT_EQ(cache_write(f.cache, offset, data.data(), length), 0);
            std::copy(data.begin(), data.end(), model.begin() + offset);
        } else {
            ASSERT_EQ(
                f.read(offset, length),
                std::vector<uint8_t>(model.begin() + offset, model.begin() + offset + length));
        }
    }
    // Up to four chunks may still be dirty in memory here, so the provider can be compared with
    // the model only after this flush.
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.state().snapshot_image(), model);
    expect_whole_block_writes(f.state(), CHUNK);
}

TEST(SimpleCache, LongReadsLoadUncachedRunsInOneProviderRead) {
    // The pool is as large as the provider, so nothing is evicted and the second read can be
    // served from memory. It also keeps runs unbroken: a run may take a quarter of the pool, here
    // 16 chunks, and the longest one expected is 14.
    fixture f(64 * CHUNK, 64);
    std::vector<uint8_t> model = f.state().snapshot_image();
    auto data = random_bytes(10, 3);
    // Ten bytes leave chunk 5 partly filled. It can then be neither skipped as cached nor
    // overwritten by a run, so it splits the 20 chunks into two runs with a merge between them.
    ASSERT_EQ(cache_write(f.cache, 5 * CHUNK + 3, data.data(), data.size()), 0);
    std::copy(data.begin(), data.end(), model.begin() + 5 * CHUNK + 3);

    EXPECT_EQ(f.read(0, 20 * CHUNK),
              std::vector<uint8_t>(model.begin(), model.begin() + 20 * CHUNK));
    auto log = f.state().snapshot_log();
    ASSERT_EQ(log.size(), 3u); // chunks 0-4, the missing bytes of 5, chunks 6-19
    EXPECT_EQ(log[0].length, 5u * CHUNK);
    EXPECT_EQ(log[1].offset, 5u * CHUNK);
    EXPECT_EQ(log[2].offset, 6u * CHUNK);
    EXPECT_EQ(log[2].length, 14u * CHUNK);
    EXPECT_EQ(f.read(0, 20 * CHUNK),
              std::vector<uint8_t>(model.begin(), model.begin() + 20 * CHUNK));
    EXPECT_EQ(f.state().count(false), 3u) << "now served from memory";

    // A failing run read falls back to single chunks, with their retries.
    std::atomic<int> failures{1};
    // The hook runs inside the provider call, and a non-zero result makes that call fail with this
    // errno. The counter is tested before it drops, so 1 fails the first call; after that it goes
    // below zero and all later calls pass.
    f.state().hook = [&](bool, uint64_t, uint64_t) { return failures-- > 0 ? EIO : 0; };
    f.state().clear_log();
    EXPECT_EQ(f.read(32 * CHUNK, 8 * CHUNK),
              std::vector<uint8_t>(model.begin() + 32 * CHUNK, model.begin() + 40 * CHUNK));
    log = f.state().snapshot_log(); // chunk 32 alone, then a run again
    // Three calls were made but two are logged, as the failed read of eight chunks leaves no
    // entry. Chunk 32 is then read by itself, and chunks 33 to 39 form the run of seven.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].length, CHUNK);
    EXPECT_EQ(log[1].length, 7u * CHUNK);
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.state().snapshot_image(), model);
}

// Runs are read straight into chunks that lie back to back and stop where the
// pool wraps; with 6000-byte chunks in 8192-byte slots they go through a
// private buffer. Either way every pass returns the provider's bytes, and a
// chunk later written in part carries them to the provider unchanged.
TEST(SimpleCache, RunLoadsKeepProviderBytesAcrossPoolWrapsAndWideSlots) {
    // With 512-byte blocks a chunk is 8192 bytes long; with 3000-byte blocks it is two blocks,
    // 6000 bytes, and does not fill its slot.
    for (uint32_t block_size : {512u, 3000u}) {
        SCOPED_TRACE(block_size);
        const uint64_t chunk_len = block_size == 512 ? CHUNK : 6000;
        fixture f(40 * chunk_len, 16, false, block_size);
        std::vector<uint8_t> model = f.state().snapshot_image();
        // Reads 40, 37 and then 33 chunks through a pool of 16. The three starts keep the passes
        // from lining up with one another, so that runs begin at differing places in the pool.
        for (uint64_t start : {0u, 3u, 7u}) {
            const uint64_t offset = start * chunk_len, length = (40 - start) * chunk_len;
            EXPECT_EQ(
                f.read(offset, length),
                std::vector<uint8_t>(model.begin() + offset, model.begin() + offset + length));
        }
        size_t full_runs = 0;
        for (const auto &r : f.state().snapshot_log()) {
            // Nothing has been written yet, so there is no partly filled chunk to complete and
            // each provider read starts on a chunk boundary.
            EXPECT_EQ(r.offset % chunk_len, 0u);
            EXPECT_LE(r.length, 4 * chunk_len) << "a run holds at most a quarter of the pool";
            full_runs += r.length == 4 * chunk_len;
        }
        // The first pass reads 40 chunks and can hold at most 40 / 4 = 10 full runs. More than 10
        // therefore proves that later passes, which start with a used pool, still read in full
        // runs.
        EXPECT_GT(full_runs, 10u);
        EXPECT_EQ(cache_check_consistency(f.cache), 1);
        auto data = random_bytes(10, 5);
        // Ten changed bytes make a whole block go out, so the bytes around them come from the
        // cache's copy. A run that had put bytes into the wrong chunk would show up in the
        // provider's image.
        for (uint64_t number = 30; number < 40; ++number) {
            ASSERT_EQ(cache_write(f.cache, number * chunk_len + 7, data.data(), data.size()), 0);
            std::copy(data.begin(), data.end(), model.begin() + number * chunk_len + 7);
        }
        ASSERT_EQ(cache_flush(f.cache), 0);
        EXPECT_EQ(f.state().snapshot_image(), model);
    }
}

// The rows fix the rule: as many whole blocks as fit into 8192 bytes, but at least one. Three
// blocks of 2352 give 7056, since four would be 9408; two of 3000 give 6000; a block of 16384 is a
// chunk by itself.
TEST(SimpleCache, ChunkLengthFollowsBlockSize) {
    struct row {
        uint32_t block_size;
        uint32_t chunk_len;
    };
    const row rows[] = {{512, 8192}, {2048, 8192}, {3000, 6000}, {16384, 16384}, {2352, 7056}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.block_size);
        fixture f(4 * r.chunk_len, 4, false, r.block_size);
        uint64_t size;
        uint32_t block_size;
        ASSERT_EQ(cache_get_geometry(f.cache, &size, &block_size), 0);
        // The provider holds random bytes, not the sync pattern of raw CD sectors, so even
        // 2352-byte blocks are reported as they are. SimpleCacheRaw covers the case where the
        // pattern is found and 2048 is reported.
        EXPECT_EQ(block_size, r.block_size);
        uint8_t byte;
        // Reads a single byte of chunk 1, not chunk 0, so that the load of a whole chunk can be
        // told from a probe at offset 0. The load is the last entry of the log in both cases.
        ASSERT_EQ(cache_read(f.cache, r.chunk_len + 5, &byte, 1), 0);
        auto log = f.state().snapshot_log();
        ASSERT_EQ(log.size(), r.block_size == 2352 ? 2u : 1u); // the sync probe reads sector 0
        EXPECT_EQ(log.back().offset, r.chunk_len);
        EXPECT_EQ(log.back().length, r.chunk_len);
    }
}

TEST(SimpleCache, OutOfRangeAndReadOnly) {
    fixture f(2 * CHUNK, 4);
    uint8_t buffer[16] = {};
    testing::internal::CaptureStderr();
    errno = 0;
    // The range starts inside the provider but ends at 16376 + 16 = 16392, past its 16384 bytes.
    // The call fails as a whole; there is no short read.
    EXPECT_EQ(cache_read(f.cache, 2 * CHUNK - 8, buffer, 16), -1);
    EXPECT_EQ(errno, EINVAL);
    // An empty range is still checked: one byte past the end is refused even with length 0, while
    // the last line of this test shows that an empty range exactly at the end is accepted.
    EXPECT_EQ(cache_write(f.cache, 2 * CHUNK + 1, buffer, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[1] cache_read ("), std::string::npos) << err;
    EXPECT_NE(err.find("out-of-range (16384)"), std::string::npos) << err;
    EXPECT_NE(err.find("[2] cache_write ("), std::string::npos) << err;

    cache_set_read_only(f.cache, true);
    EXPECT_TRUE(cache_read_only(f.cache));
    // The range is valid, so the refusal comes from the read-only flag alone. The same call
    // succeeds once the flag is cleared.
    EXPECT_EQ(cache_write(f.cache, 0, buffer, 16), -1);
    EXPECT_EQ(errno, EACCES);
    cache_set_read_only(f.cache, false);
    EXPECT_EQ(cache_write(f.cache, 0, buffer, 16), 0);
    EXPECT_EQ(cache_read(f.cache, 2 * CHUNK, buffer, 0), 0);
}

TEST(SimpleCache, OneCachePerProviderKeepsItsFirstChunkCount) {
    // The count covers all caches of the process, so the test compares with the value at its start
    // and not with fixed numbers.
    uint64_t before = simple_cache_count();
    cache_ref provider = recording_provider_create(8 * CHUNK);
    cache_ref first = simple_cache_create(provider, 2);
    // Asking again for a cache on the same provider returns the existing one with one more
    // reference. The 100 is ignored, which the four provider reads below prove.
    cache_ref second = simple_cache_create(provider, 100);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(simple_cache_count(), before + 1);
    EXPECT_TRUE(is_simple_cache(first));
    EXPECT_FALSE(is_simple_cache(provider));
    EXPECT_STREQ(cache_class_name(first), "simple_cache");

    // Two chunks only: reading three chunks evicts the first.
    uint8_t byte;
    // With room for two chunks, loading chunk 2 drops chunk 0, so the last access reads it again:
    // four reads. Had the second request enlarged the pool, there would be three.
    for (uint64_t n : {0, 1, 2, 0}) ASSERT_EQ(cache_read(second, n * CHUNK, &byte, 1), 0);
    EXPECT_EQ(recording_provider(provider).count(false), 4u);

    // Two creations returned the same cache, so two releases are needed. The first leaves the
    // cache alive, and only the second lowers the count.
    cache_release(second);
    EXPECT_EQ(simple_cache_count(), before + 1);
    cache_release(first);
    EXPECT_EQ(simple_cache_count(), before);
    cache_ref third = simple_cache_create(provider, 2);
    EXPECT_EQ(simple_cache_count(), before + 1);
    cache_release(third);
    cache_release(provider);
}

// Each thread keeps creating and dropping the cache of one provider, so a creation often meets a
// cache that another thread is just releasing. It must get either a live cache or a new one, not
// the one being torn down.
TEST(SimpleCache, ConcurrentCreateAndReleaseNeverRevivesADyingCache) {
    cache_ref provider = recording_provider_create(4 * CHUNK);
    uint64_t before = simple_cache_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([provider, t] {
            for (int i = 0; i < 150; ++i) {
                cache_ref c = simple_cache_create(provider, 4);
                ASSERT_NE(c, nullptr);
                uint8_t byte = static_cast<uint8_t>(t);
                // The four threads write bytes 0, 100, 200 and 300, which all lie in the first
                // 512-byte block. A write-back from an outdated copy of that block would undo
                // another thread's byte, and the check on the image would see it.
                ASSERT_EQ(cache_write(c, t * 100, &byte, 1), 0);
                cache_release(c);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(simple_cache_count(), before);
    // The image is read from the provider directly and no cache exists any more, so these bytes
    // can only have arrived through write-backs.
    auto image = recording_provider(provider).snapshot_image();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(image[t * 100], t); // each final release flushed
    cache_release(provider);
}

TEST(SimpleCache, NewCacheWaitsForTheFinalFlushOfTheOldOne) {
    cache_ref provider = recording_provider_create(4 * CHUNK);
    auto &state = recording_provider(provider);
    simple_cache_options options{true, 4}; // no background writer: the flush is the release's
    cache_ref old_cache = simple_cache_create_with_options(provider, &options);
    ASSERT_NE(old_cache, nullptr);
    const uint8_t byte = 0xa5;
    ASSERT_EQ(cache_write(old_cache, 100, &byte, 1), 0);

    // Hold the final write-back of the old cache until a new cache has been
    // asked for; the new one must not load chunk 0 before that write lands.
    std::mutex m;
    std::condition_variable cv;
    bool writing = false, go = false;
    // Holds the first write inside the provider call. It sets one flag to say that the write has
    // begun and waits for the other; since that one stays set, later writes pass straight through.
    // Reads are not held, so a new cache that did not wait could load old bytes.
    state.hook = [&](bool write, uint64_t, uint64_t) {
        if (write) {
            std::unique_lock lock(m);
            writing = true;
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
        }
        return 0;
    };
    // This drops the only reference, so the release has to write back the dirty byte and stays
    // blocked in the hook. It runs on its own thread to let the test go on meanwhile.
    std::thread closer([&] { cache_release(old_cache); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return writing; });
    }
    std::atomic<cache_ref> new_cache{nullptr};
    // Starts with a value other than 0xa5, so a read that failed or did not take place cannot pass
    // for the expected byte.
    uint8_t seen = 0;
    std::thread opener([&] {
        new_cache = simple_cache_create_with_options(provider, &options);
        if (new_cache) {
            EXPECT_EQ(cache_read(new_cache, 100, &seen, 1), 0);
        }
    });
    // Gives the opener time to ask for the cache while the old write is still held. If it is
    // slower than this, the test still passes but has exercised less.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    closer.join();
    opener.join();
    state.hook = nullptr;
    ASSERT_NE(new_cache.load(), nullptr);
    EXPECT_EQ(seen, byte) << "the new cache read the provider before the old one's last write";
    // Offset 200 shares its 512-byte block with offset 100, so writing it back also sends the new
    // cache's copy of byte 100. Had that copy been loaded too early, the flush would replace 0xa5
    // with the older value.
    const uint8_t other = 0x11;
    ASSERT_EQ(cache_write(new_cache, 200, &other, 1), 0);
    cache_release(new_cache);
    auto image = state.snapshot_image();
    EXPECT_EQ(image[100], byte) << "the new cache's flush put old bytes back";
    EXPECT_EQ(image[200], other);
    cache_release(provider);
}

// ---- transactions ----

TEST(SimpleCacheTransaction, RollbackRestoresEveryByteIncludingUnwrittenData) {
    fixture f(6 * CHUNK, 16);
    std::vector<uint8_t> before = f.state().snapshot_image();
    // Dirty data from before the transaction: a partial chunk and a whole one.
    auto a = random_bytes(3 * CHUNK, 11);
    ASSERT_EQ(cache_write(f.cache, 100, a.data(), 300), 0);
    ASSERT_EQ(cache_write(f.cache, 2 * CHUNK, a.data(), CHUNK), 0);
    std::copy(a.begin(), a.begin() + 300, before.begin() + 100);
    std::copy(a.begin(), a.begin() + CHUNK, before.begin() + 2 * CHUNK);
    std::vector<uint8_t> clean = f.read(4 * CHUNK, CHUNK); // a clean cached chunk

    // The four writes that follow meet four different states of a chunk: dirty in part, dirty as a
    // whole, clean, and not in the cache. Rollback has to bring back each of them.
    cache_begin_transaction(f.cache);
    auto b = random_bytes(6 * CHUNK, 12);
    ASSERT_EQ(cache_write(f.cache, 200, b.data(), 50), 0);            // over the partial one
    // Covers bytes 16374 to 16403: ten bytes in chunk 1, which is not cached, and twenty in chunk
    // 2, which holds unwritten data.
    ASSERT_EQ(cache_write(f.cache, 2 * CHUNK - 10, b.data(), 30), 0); // across two chunks
    ASSERT_EQ(cache_write(f.cache, 4 * CHUNK, b.data(), CHUNK), 0);   // the clean chunk, whole
    ASSERT_EQ(cache_write(f.cache, 5 * CHUNK + 7, b.data(), 9), 0);   // an uncached chunk
    EXPECT_EQ(f.read(200, 50), std::vector<uint8_t>(b.begin(), b.begin() + 50));
    cache_rollback_transaction(f.cache);

    // Read before the flush, so the older dirty data must still be found in the cache: the
    // provider has not received it yet.
    EXPECT_EQ(f.read(0, 6 * CHUNK), before);
    EXPECT_EQ(f.state().count(true), 0u) << "nothing was written during the transaction";
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.state().snapshot_image(), before) << "the pre-transaction dirty data stands";
    EXPECT_EQ(clean, std::vector<uint8_t>(before.begin() + 4 * CHUNK, before.begin() + 5 * CHUNK));
}

TEST(SimpleCacheTransaction, CommitMakesWritesDurableAndRepeatedUseWorks) {
    // Sixteen chunks can hold two versions of all eight, the one from before the transaction and
    // the one inside it, so no round runs out of room.
    fixture f(8 * CHUNK, 16);
    std::vector<uint8_t> model = f.state().snapshot_image();
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        // Unwritten data from before each transaction.
        auto pre = random_bytes(500, rng());
        uint64_t at = rng() % (model.size() - 500);
        ASSERT_EQ(cache_write(f.cache, at, pre.data(), pre.size()), 0);
        std::copy(pre.begin(), pre.end(), model.begin() + at);

        cache_begin_transaction(f.cache);
        // A second model for the open transaction. It replaces the first one on commit and is
        // dropped on rollback, in the same way as the cache's own two versions.
        std::vector<uint8_t> inside = model;
        for (int w = 0; w < 3; ++w) {
            uint64_t offset = rng() % (model.size() - 2 * CHUNK);
            uint64_t length = 1 + rng() % (2 * CHUNK);
            auto data = random_bytes(length, rng());
            ASSERT_EQ(cache_write(f.cache, offset, data.data(), length), 0);
            std::copy(data.begin(), data.end(), inside.begin() + offset);
        }
        EXPECT_EQ(f.read(0, model.size()), inside);
        // Odd rounds commit and even rounds roll back. The flushes after rounds 4, 9, 14 and 19
        // therefore follow both kinds of ending, and rounds between them start with unwritten data
        // still in the cache.
        if (round % 2) {
            cache_commit_transaction(f.cache);
            model = inside;
        } else {
            cache_rollback_transaction(f.cache);
        }
        EXPECT_EQ(f.read(0, model.size()), model);
        if (round % 5 == 4) {
            ASSERT_EQ(cache_flush(f.cache), 0);
            EXPECT_EQ(f.state().snapshot_image(), model);
        }
    }
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.state().snapshot_image(), model);
    expect_whole_block_writes(f.state(), CHUNK);
}

TEST(SimpleCacheTransaction, KeptAsideChunkTakenForReuseIsWrittenBackFirst) {
    // Three places: one for the transaction's chunk 0, one for its earlier version kept aside, and
    // one left over. The kept-aside version holds data that exists nowhere else, so its place may
    // be reused only after a write-back.
    fixture f(8 * CHUNK, 3);
    std::vector<uint8_t> model = f.state().snapshot_image();
    auto a = random_bytes(CHUNK, 21);
    ASSERT_EQ(cache_write(f.cache, 0, a.data(), 1000), 0); // dirty, partial
    std::copy(a.begin(), a.begin() + 1000, model.begin());

    cache_begin_transaction(f.cache);
    auto b = random_bytes(100, 22);
    ASSERT_EQ(cache_write(f.cache, 10, b.data(), 100), 0); // keeps chunk 0 aside
    // Reading other chunks reuses the kept-aside copy: it is written first.
    for (uint64_t n : {3, 4, 5, 6}) EXPECT_EQ(f.read(n * CHUNK, 10).size(), 10u);
    auto image = f.state().snapshot_image();
    // The transaction changed bytes 10 to 109, and the model does not have that change. Equality
    // shows that the earlier version was written and that nothing of the open transaction went
    // with it.
    EXPECT_TRUE(std::equal(model.begin(), model.begin() + CHUNK, image.begin()));
    cache_rollback_transaction(f.cache);
    EXPECT_EQ(f.read(0, CHUNK), std::vector<uint8_t>(model.begin(), model.begin() + CHUNK));
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.state().snapshot_image(), model);
}

TEST(SimpleCacheTransaction, FailsWithEnobufsWhenEveryChunkBelongsToIt) {
    // Chunks changed by an open transaction cannot be written out to make room, as this would
    // expose uncommitted data. With three places and three changed chunks, a fourth has nowhere to
    // go and the write fails without waiting.
    fixture f(8 * CHUNK, 3);
    std::vector<uint8_t> model = f.state().snapshot_image();
    cache_begin_transaction(f.cache);
    uint8_t byte = 0xaa;
    for (uint64_t n = 0; n < 3; ++n) ASSERT_EQ(cache_write(f.cache, n * CHUNK, &byte, 1), 0);
    errno = 0;
    EXPECT_EQ(cache_write(f.cache, 3 * CHUNK, &byte, 1), -1);
    EXPECT_EQ(errno, ENOBUFS);
    cache_rollback_transaction(f.cache);
    // The rollback gives all three places back, so the whole provider can be read through them and
    // the write that failed before now succeeds.
    EXPECT_EQ(f.read(0, model.size()), model);
    EXPECT_EQ(cache_write(f.cache, 3 * CHUNK, &byte, 1), 0);
}

// A transaction committed held reaches the provider only after its release:
// meanwhile it reads as written, tells the sectors it wrote, lets writes
// elsewhere be flushed, and a whole flush waits for the release.
TEST(SimpleCacheTransaction, HeldCommitWaitsForItsReleaseAndTellsWhatItWrote) {
    fixture f(8 * CHUNK, 16);
    std::vector<uint8_t> model = f.state().snapshot_image();
    const std::vector<uint8_t> before = model;
    // Writes to the cache and to the model. A failing assertion leaves only this lambda, before
    // the model is changed, and the test itself goes on.
    auto put = [&](uint64_t offset, uint64_t length, uint32_t seed) {
        auto data = random_bytes(length, seed);
        ASSERT_EQ(cache_write(f.cache, offset, data.data(), length), 0);
        std::copy(data.begin(), data.end(), model.begin() + offset);
    };
    // Bytes written as the provider holds them are not told: a loaded node
    // rewritten with one byte changed tells that sector, one rewritten as it
    // stands tells nothing.
    f.read(4 * CHUNK, 2 * CHUNK);
    // Flips the listed bytes in the model and writes the whole range from there. XOR with a
    // non-zero value always changes a byte, so the list says exactly where the written data
    // differs from what is cached; an empty list rewrites the same bytes.
    auto rewrite = [&](uint64_t offset, uint64_t length, std::vector<uint64_t> changes) {
        for (uint64_t x : changes) model[x] ^= 0x5a;
        ASSERT_EQ(cache_write(f.cache, offset, model.data() + offset, length), 0);
    };
    cache_begin_transaction(f.cache);
    put(600, 100, 1);              // inside sector 1
    put(2 * CHUNK + 512, 1024, 2); // sectors 1 and 2 of chunk 2
    put(3 * CHUNK - 512, 1024, 3); // the last sector of chunk 2, the first of 3
    // Writes 4096 bytes of which one differs, byte 1000 of chunk 4. It lies in the sector from 512
    // to 1023, so that sector alone is expected below.
    rewrite(4 * CHUNK, 4096, {4 * CHUNK + 1000});
    rewrite(5 * CHUNK, CHUNK, {});
    cache_commit_transaction_held(f.cache);
    const std::vector<cache_run> runs = cache_held_runs(f.cache);
    // Runs are in whole sectors and ascending, and neighbours are joined even across a chunk
    // boundary: the third is the last sector of chunk 2 with the first of chunk 3. Chunk 5 is
    // absent, as its rewrite changed nothing.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {512, 512}, {2 * CHUNK + 512, 1024}, {3 * CHUNK - 512, 1024}, {4 * CHUNK + 512, 512}};
    ASSERT_EQ(runs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(runs[i].offset, want[i].first) << i;
        EXPECT_EQ(runs[i].length, want[i].second) << i;
    }
    // The hold reaches further than the runs told: byte 0 and byte 4000 of chunk 3 were not
    // written, but they lie in chunks that were. Chunk 1 was not touched and is free.
    EXPECT_TRUE(cache_range_held(f.cache, 0, 1));
    EXPECT_TRUE(cache_range_held(f.cache, 3 * CHUNK + 4000, 1));
    EXPECT_FALSE(cache_range_held(f.cache, CHUNK, CHUNK));
    EXPECT_EQ(f.read(0, model.size()), model);

    put(6 * CHUNK + 5, 10, 4); // outside the hold
    // A flush of a region without held chunks does not wait for the release. If it did, the test
    // would hang here, as the release comes later on this same thread.
    ASSERT_EQ(cache_flush_region(f.cache, 6 * CHUNK, CHUNK), 0);
    auto image = f.state().snapshot_image();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 4 * CHUNK, before.begin()));
    EXPECT_TRUE(std::equal(image.begin() + 6 * CHUNK, image.end(), model.begin() + 6 * CHUNK));

    std::atomic<bool> flushed{false};
    // The flush needs its own thread because it blocks until the release below, which this thread
    // has to make.
    std::thread flusher([&] {
        EXPECT_EQ(cache_flush(f.cache), 0);
        flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(flushed.load()) << "a whole flush waits for the release";
    image = f.state().snapshot_image();
    // Checked while the flush is waiting, to show that it has not sent part of the held data
    // before it blocked.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 4 * CHUNK, before.begin()));
    cache_release_held(f.cache);
    flusher.join();
    EXPECT_EQ(f.state().snapshot_image(), model);
    EXPECT_TRUE(cache_held_runs(f.cache).empty());
    // Shows that the release ended the hold completely: another transaction can begin, commit in
    // the normal way and be flushed.
    cache_begin_transaction(f.cache); // no hold left
    put(7 * CHUNK, 10, 5);
    cache_commit_transaction(f.cache);
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.state().snapshot_image(), model);
    expect_whole_block_writes(f.state(), CHUNK);
}

TEST(SimpleCacheDeathTest, TransactionMisuseIsFatal) {
    // This style runs the binary anew for each death check and not just a fork of the running
    // process, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fixture f(4 * CHUNK, 4);
    EXPECT_DEATH(cache_commit_transaction(f.cache), "in_transaction");
    EXPECT_DEATH(cache_rollback_transaction(f.cache), "in_transaction");
    // The fatal calls happen in a child process, so the cache here has not changed state and this
    // is its first real transaction. The checks above need none open, those below need one open.
    cache_begin_transaction(f.cache);
    EXPECT_DEATH(cache_begin_transaction(f.cache), "in_transaction");
    EXPECT_DEATH((void)cache_flush(f.cache), "in_transaction");
    EXPECT_DEATH(cache_invalidate_region(f.cache, 0, CHUNK), "in_transaction");
    // Ends the transaction before the fixture releases the cache, whose final flush must not meet
    // an open one.
    cache_rollback_transaction(f.cache);
}

// ---- failures ----

TEST(SimpleCacheFailure, FailedWritesAreRetriedThenLatched) {
    struct row {
        int error;
        int failures;
        int attempts; // writes the provider sees
        bool latched;
    };
    // Up to five attempts are made for EIO and EAGAIN. Four failures are thus overcome by the
    // fifth attempt, while five or nine use up all attempts and latch. ENOSPC is not retried, so a
    // single failure is enough.
    const row rows[] = {
        {EIO, 4, 5, false}, {EIO, 5, 5, true}, {EAGAIN, 9, 5, true}, {ENOSPC, 1, 1, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.error);
        SCOPED_TRACE(r.failures);
        fixture f(4 * CHUNK, 4);
        std::atomic<int> calls{0};
        f.state().hook = [&](bool write, uint64_t, uint64_t) {
            if (!write) return 0;
            // Counts before comparing, so call number k fails as long as k is at most r.failures.
            // With 4 failures, calls 1 to 4 fail and call 5 succeeds.
            return ++calls <= r.failures ? r.error : 0;
        };
        // A whole chunk is written, so the flush has no missing bytes to load and the errors under
        // test come from writes alone.
        uint8_t data[CHUNK] = {1, 2, 3};
        ASSERT_EQ(cache_write(f.cache, 0, data, CHUNK), 0);
        testing::internal::CaptureStderr();
        errno = 0;
        int result = cache_flush(f.cache);
        // Kept at once, since collecting the captured output may change errno before it is
        // checked.
        int flush_errno = errno;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls.load(), r.attempts);
        // The log numbers attempts from 0, so five attempts appear as 0 to 4. The minimum limits
        // the EAGAIN row, which has nine failures ready but reaches only five of them.
        for (int a = 0; a < std::min(r.failures, 5); ++a)
            EXPECT_NE(err.find("flush_chunk, attempt " + std::to_string(a) + " ("),
                      std::string::npos)
                << err;
        if (!r.latched) {
            EXPECT_EQ(result, 0);
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(flush_errno, r.error);
        // Latched: reads, writes and flushes answer EIO.
        f.state().hook = nullptr;
        uint8_t byte;
        // The hook is gone and chunk 3 has not failed, so this EIO comes from the latch, which
        // covers the whole cache. The flush that failed gave the provider's own error; later calls
        // answer EIO whatever it was.
        EXPECT_EQ(cache_read(f.cache, 3 * CHUNK, &byte, 1), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(cache_write(f.cache, 3 * CHUNK, &byte, 1), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(cache_flush(f.cache), -1);
        EXPECT_EQ(errno, EIO);
        // A partial invalidation of the failed dirty chunk keeps the latch...
        cache_invalidate_region(f.cache, 100, 200);
        EXPECT_EQ(cache_read(f.cache, 3 * CHUNK, &byte, 1), -1);
        // ...invalidating it whole clears it.
        cache_invalidate_region(f.cache, 0, CHUNK);
        EXPECT_EQ(cache_read(f.cache, 3 * CHUNK, &byte, 1), 0);
        EXPECT_EQ(cache_write(f.cache, 3 * CHUNK, &byte, 1), 0);
        EXPECT_EQ(cache_flush(f.cache), 0);
    }
}

TEST(SimpleCacheFailure, FailedLoadsAreRetriedAndMarkOnlyTheirChunk) {
    fixture f(4 * CHUNK, 4);
    std::vector<uint8_t> model = f.state().snapshot_image();
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    // The counter is set anew before each part of the test and runs below zero afterwards, so that
    // reads beyond the planned failures succeed. Writes pass and are not counted.
    f.state().hook = [&](bool write, uint64_t, uint64_t) {
        if (write) return 0;
        ++reads;
        return failures-- > 0 ? EIO : 0;
    };
    // Two failures: the third attempt succeeds.
    failures = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.read(0, 10), std::vector<uint8_t>(model.begin(), model.begin() + 10));
    std::string err = testing::internal::GetCapturedStderr();
    // Two failed attempts and the one that worked. The second failure is logged as attempt 1, as
    // numbering starts at 0.
    EXPECT_EQ(reads.load(), 3);
    EXPECT_NE(err.find("pread, attempt 1 ("), std::string::npos) << err;

    // Five failures: the read fails and that chunk answers EIO until evicted;
    // other chunks still read.
    failures = 5;
    reads = 0;
    uint8_t buffer[10];
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_read(f.cache, CHUNK + 5, buffer, 10), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reads.load(), 5);
    EXPECT_NE(err.find("pread, attempt 4 ("), std::string::npos) << err;
    EXPECT_NE(err.find("[1] read_chunk_at ("), std::string::npos) << err;
    // The five failures are used up, so the provider would answer by now. The EIO comes from the
    // mark left on the chunk.
    EXPECT_EQ(cache_read(f.cache, CHUNK, buffer, 10), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(f.read(2 * CHUNK, 10),
              std::vector<uint8_t>(model.begin() + 2 * CHUNK, model.begin() + 2 * CHUNK + 10));
    // Dropping the chunk removes its mark, so the next read goes to the provider again and returns
    // the right bytes.
    cache_invalidate_region(f.cache, CHUNK, CHUNK);
    EXPECT_EQ(f.read(CHUNK, 10),
              std::vector<uint8_t>(model.begin() + CHUNK, model.begin() + CHUNK + 10));

    // A dirty partial chunk whose missing bytes cannot be read is not written:
    // the flush fails and latches.
    uint8_t byte = 9;
    // One byte leaves the chunk partly filled. Its block can be written only after the rest has
    // been read, and the five failures set next make that read give up.
    ASSERT_EQ(cache_write(f.cache, 3 * CHUNK + 1, &byte, 1), 0);
    failures = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_flush(f.cache), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(errno, EIO);
    // The cache must not fill the gap with made-up bytes: no block goes out when its other bytes
    // are unknown.
    EXPECT_EQ(f.state().count(true), 0u);
}

TEST(SimpleCacheFailure, FinalFlushFailureIsVisible) {
    cache_ref provider = recording_provider_create(4 * CHUNK);
    // Without a background writer the explicit flush is the first to meet the error and reports
    // ENOSPC. A writer that got there earlier would have latched the cache, and the flush would
    // answer EIO.
    simple_cache_options options{true, 4};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    recording_provider(provider).hook = [](bool write, uint64_t, uint64_t) {
        return write ? ENOSPC : 0;
    };
    uint8_t byte = 1;
    ASSERT_EQ(cache_write(cache, 0, &byte, 1), 0);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(cache_flush(cache), -1) << "a closing path sees the failure here";
    EXPECT_EQ(errno, ENOSPC);
    // The byte is still unwritten after the failed flush, so the last release tries in vain as
    // well. The capture began before the flush and still runs here, because the release reports
    // its failure in the log.
    cache_release(cache);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("final flush failed"), std::string::npos) << err;
    cache_release(provider);
}

// A device whose own flush fails at the last release, with nothing of the
// cache's left to write (only read through it), loses nothing: the log
// must not say it did.
TEST(SimpleCacheFailure, AFinalFlushWithNothingDirtySaysNothingWasLost) {
    // Declared before the provider that is built on its address, so it outlives both the provider
    // and the cache.
    fault_device medium(4 * CHUNK);
    cache_ref provider = fault_cache_create(&medium);
    simple_cache_options options{true, 4};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    uint8_t byte = 0;
    ASSERT_EQ(cache_read(cache, CHUNK, &byte, 1), 0);
    // Set after the read, so that the one thing to fail is the device's own flush during the
    // release. The 5 in the expected message is EIO.
    medium.flush_errno = EIO;
    testing::internal::CaptureStderr();
    cache_release(cache);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("unwritten data lost"), std::string::npos) << err;
    EXPECT_NE(err.find("final flush of the device failed (5); nothing was left unwritten"),
              std::string::npos)
        << err;
    cache_release(provider);
}

TEST(SimpleCache, NewChunkWaitsWhileTheLeastRecentlyUsedOneIsInUse) {
    // Two places only: one is taken by the chunk whose load is held up in the provider, the other
    // by chunk 1.
    fixture f(4 * CHUNK, 2);
    std::vector<uint8_t> model = f.state().snapshot_image();
    std::mutex m;
    std::condition_variable cv;
    bool gate_open = false, a_in_provider = false;
    // Blocks just the load of chunk 0, whose read starts at offset 0. Other offsets pass, so what
    // holds up the later threads is the cache and not the provider.
    f.state().hook = [&](bool, uint64_t offset, uint64_t) {
        if (offset != 0) return 0;
        std::unique_lock lock(m);
        a_in_provider = true;
        cv.notify_all();
        cv.wait(lock, [&] { return gate_open; });
        return 0;
    };
    std::thread a(
        [&] { EXPECT_EQ(f.read(0, 10), std::vector<uint8_t>(model.begin(), model.begin() + 10)); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return a_in_provider; });
    }
    // Also shows that a load in progress does not shut out other chunks: this read finishes while
    // thread a is still inside the provider.
    EXPECT_EQ(f.read(CHUNK, 10).size(), 10u); // the other chunk; chunk 0 is now the tail
    std::atomic<bool> c_done{false};
    // Chunk 2 needs a place. The candidate is the least recently used chunk, which thread a still
    // holds, so the read must wait for it and then return correct data, not an error.
    std::thread c([&] {
        EXPECT_EQ(f.read(2 * CHUNK, 10),
                  std::vector<uint8_t>(model.begin() + 2 * CHUNK, model.begin() + 2 * CHUNK + 10));
        c_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(c_done.load()) << "must wait for the referenced tail, not fail";
    {
        std::lock_guard lock(m);
        gate_open = true;
    }
    cv.notify_all();
    a.join();
    c.join();
    EXPECT_TRUE(c_done.load());
}

// ---- raw CD sectors ----

TEST(SimpleCacheRaw, ReadsUserDataOfRawSectorsInBothModes) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        // Offset of the 2048 user bytes in a 2352-byte sector: 12 sync bytes and a 4-byte header
        // come first, and in mode 2 as laid out here another 8 bytes of subheader.
        const uint32_t sectors = 20, user = mode == 1 ? 16 : 24;
        cache_ref provider = recording_provider_create(sectors * 2352, 2352);
        std::vector<uint8_t> image = random_bytes(sectors * 2352, 30 + mode);
        std::vector<uint8_t> expected;
        for (uint32_t s = 0; s < sectors; ++s) {
            uint8_t *sector = image.data() + s * 2352;
            // Builds the sync pattern of a raw sector, ten 0xff bytes between two zeros. Byte 15
            // is the mode, which decides where the user data starts.
            sector[0] = 0;
            std::memset(sector + 1, 0xff, 10);
            sector[11] = 0;
            sector[15] = static_cast<uint8_t>(mode);
            expected.insert(expected.end(), sector + user, sector + user + 2048);
        }
        recording_provider(provider).image = image;
        cache_ref cache = simple_cache_create(provider, 4);
        ASSERT_NE(cache, nullptr);
        uint64_t size;
        uint32_t block_size;
        ASSERT_EQ(cache_get_geometry(cache, &size, &block_size), 0);
        EXPECT_EQ(block_size, 2048u);
        // Sizes and offsets seen through the cache count user data only: 20 sectors give 40960
        // bytes, while the provider holds 20 * 2352 = 47040.
        EXPECT_EQ(size, sectors * 2048u);
        std::vector<uint8_t> all(size);
        ASSERT_EQ(cache_read(cache, 0, all.data(), size), 0);
        EXPECT_EQ(all, expected);
        std::vector<uint8_t> span(5000);
        // Bytes 7000 to 11999 begin inside sector 3, cover sector 4 and end inside sector 5, so
        // headers and trailers between them must be left out.
        ASSERT_EQ(cache_read(cache, 7000, span.data(), span.size()), 0);
        EXPECT_TRUE(std::equal(span.begin(), span.end(), expected.begin() + 7000));
        EXPECT_TRUE(cache_read_only(cache));
        uint8_t byte = 0;
        EXPECT_EQ(cache_write(cache, 0, &byte, 1), -1);
        EXPECT_EQ(errno, EACCES);
        // Clearing the flag does not make such a cache writable, unlike the ordinary one in
        // OutOfRangeAndReadOnly.
        cache_set_read_only(cache, false);
        EXPECT_EQ(cache_write(cache, 0, &byte, 1), -1) << "raw sectors are never written";
        EXPECT_EQ(errno, EACCES);
        cache_release(cache);
        EXPECT_EQ(recording_provider(provider).snapshot_image(), image);
        cache_release(provider);
    }
}

// ---- the writer thread ----

int count_writer_threads() {
    int n = 0;
    // On Linux this directory has one entry per thread of the process, and the comm file in it
    // holds the thread's name.
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between the listing and this open. The read then yields an empty name,
        // which is not counted.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        n += name == "Cache Writer";
    }
    closedir(dir);
    return n;
}

TEST(SimpleCacheWriter, OneThreadWritesEveryCacheBackInTheBackground) {
    // Two caches with a writer on separate providers and one without. One thread must serve the
    // first two and leave the third alone.
    fixture a(4 * CHUNK, 4, true), b(4 * CHUNK, 4, true, 512, 2), c(4 * CHUNK, 4, false);
    EXPECT_EQ(count_writer_threads(), 1);
    uint8_t data[100];
    std::memset(data, 0x5a, sizeof data);
    ASSERT_EQ(cache_write(a.cache, 10, data, sizeof data), 0);
    ASSERT_EQ(cache_write(b.cache, CHUNK + 10, data, sizeof data), 0);
    ASSERT_EQ(cache_write(c.cache, 10, data, sizeof data), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls because the writer runs in its own time. The deadline only bounds a failure: if it
    // passes, the loop ends and the image checks below fail.
    while ((a.state().count(true) == 0 || b.state().count(true) == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(a.state().snapshot_image()[50], 0x5a);
    EXPECT_EQ(b.state().snapshot_image()[CHUNK + 50], 0x5a);
    expect_whole_block_writes(a.state(), CHUNK);
    // Both other caches have been written by now; this extra time lets a writer that wrongly
    // included the third one show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.state().count(true), 0u) << "a cache without writer waits for a flush";
    EXPECT_EQ(count_writer_threads(), 1);
}

TEST(SimpleCacheWriter, APausedWriterLeavesTheCacheToFlushesAndResumes) {
    fixture f(4 * CHUNK, 4, true);
    uint8_t data[100];
    std::memset(data, 0x6b, sizeof data);
    auto written = [&] { return f.state().snapshot_image()[50] == 0x6b; };
    // Paused before the first write, so the writer has no moment in which it could take the dirty
    // chunk.
    simple_cache_pause_writer(f.cache, true);
    ASSERT_EQ(cache_write(f.cache, 10, data, sizeof data), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.state().count(true), 0u) << "paused, the writer writes nothing";
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_TRUE(written());
    // Dirty again while paused: the writer takes it back on resuming.
    ASSERT_EQ(cache_write(f.cache, CHUNK + 10, data, sizeof data), 0);
    // Taken while the writer is still paused, so it covers just what the flush wrote. Any rise
    // after resuming is the writer's work.
    const uint64_t writes = f.state().count(true);
    simple_cache_pause_writer(f.cache, false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.state().count(true) == writes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(f.state().snapshot_image()[CHUNK + 50], 0x6b);
    // A cache without a writer stays without one.
    fixture quiet(4 * CHUNK, 4, false);
    // Resuming a writer that the cache was created without must not give it one, so its dirty byte
    // stays in memory.
    simple_cache_pause_writer(quiet.cache, false);
    ASSERT_EQ(cache_write(quiet.cache, 10, data, sizeof data), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(quiet.state().count(true), 0u);
}

// ---- move ----

TEST(SimpleCache, MoveKeepsDirtyNeighboursAndFlushesTheSource) {
    fixture f(8 * CHUNK, 8);
    std::vector<uint8_t> model = f.state().snapshot_image();
    auto src = random_bytes(CHUNK, 41), edge = random_bytes(200, 42);
    ASSERT_EQ(cache_write(f.cache, 100, src.data(), 3000), 0); // dirty source
    std::copy(src.begin(), src.begin() + 3000, model.begin() + 100);
    // Dirty bytes next to the destination, in the chunks it starts and ends in.
    ASSERT_EQ(cache_write(f.cache, 3 * CHUNK + 10, edge.data(), 200), 0);
    ASSERT_EQ(cache_write(f.cache, 4 * CHUNK + 3000, edge.data(), 200), 0);
    std::copy(edge.begin(), edge.end(), model.begin() + 3 * CHUNK + 10);
    std::copy(edge.begin(), edge.end(), model.begin() + 4 * CHUNK + 3000);
    // The destination runs from 3 * 8192 + 1000 to 4 * 8192 + 2500. The dirty bytes at 10 to 209
    // of chunk 3 end before it and those at 3000 to 3199 of chunk 4 start after it, so both must
    // survive a move that touches their chunks.
    const uint64_t dst = 3 * CHUNK + 1000, length = CHUNK + 1500;
    // The source is copied with its unwritten 3000 bytes in it. The move must deliver these and
    // not the older bytes the provider still holds.
    std::vector<uint8_t> moved(model.begin(), model.begin() + length);
    ASSERT_EQ(cache_move(f.cache, 0, dst, length, nullptr), 0);
    std::copy(moved.begin(), moved.end(), model.begin() + dst);
    EXPECT_EQ(f.read(0, model.size()), model);
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.state().snapshot_image(), model);
}

TEST(SimpleCache, CallsPassedToTheProvider) {
    fixture f(8 * CHUNK, 8);
    auto data = random_bytes(CHUNK, 51);

    // Reading around the cache first writes back what it holds there.
    ASSERT_EQ(cache_write(f.cache, 100, data.data(), 1000), 0);
    std::vector<uint8_t> buffer(2 * 512);
    cache_move_options options{};
    // Reads two blocks, bytes 0 to 1023, while the dirty data runs from 100 to 1099. The image
    // check expects all of it, so bytes beyond the requested range have been written back as well.
    ASSERT_EQ(cache_read_skipping_bad_blocks(f.cache, buffer.data(), 2, 0, &options), 0);
    auto image = f.state().snapshot_image();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1000, image.begin() + 100));

    // Writing around it leaves the cache agreeing with the provider.
    ASSERT_EQ(cache_write(f.cache, CHUNK + 10, data.data(), 600), 0);
    // Replaces the first block of chunk 1, where bytes 10 to 609 were dirty in the cache. The
    // unwritten bytes must not hide the new block from the read that follows, nor be flushed over
    // it later.
    ASSERT_EQ(cache_write_skipping_bad_blocks(f.cache, data.data() + 1000, 1, CHUNK, &options), 0);
    image = f.state().snapshot_image();
    EXPECT_EQ(f.read(CHUNK, 512),
              std::vector<uint8_t>(image.begin() + CHUNK, image.begin() + CHUNK + 512));
    // The bad-block write goes to the provider in blocks by design; what
    // follows must again reach it in whole chunks.
    f.state().clear_log();

    EXPECT_EQ(cache_sync(f.cache), 0);
    EXPECT_EQ(f.state().syncs, 1);
    EXPECT_EQ(cache_base_provider(f.cache), f.provider);
    // Shrinks the provider to 24581 bytes, which leaves chunk 3 only five bytes long. The cache
    // and the provider must report the same new size.
    ASSERT_EQ(cache_set_size(f.cache, 3 * CHUNK + 5), 0);
    EXPECT_EQ(cache_size(f.cache), 3 * CHUNK + 5);
    EXPECT_EQ(f.state().snapshot_image().size(), 3 * CHUNK + 5);
    ASSERT_EQ(cache_flush(f.cache), 0);
    expect_whole_block_writes(f.state(), CHUNK);
}

TEST(SimpleCache, OpensAFileThroughADescriptor) {
    char path[] = "/tmp/simple_cache_open_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Extends the empty file to 16 chunks that read as zeros, which gives the cache a size to work
    // with.
    ASSERT_EQ(ftruncate(fd, 16 * CHUNK), 0);
    cache_ref cache = simple_cache_open(nullptr, path, O_RDWR);
    ASSERT_NE(cache, nullptr) << errno;
    EXPECT_EQ(cache_size(cache), 16u * CHUNK);
    auto data = random_bytes(100, 61);
    // The 100 bytes lie half in chunk 2 and half in chunk 3, so the flush has to bring two chunks
    // to the file.
    ASSERT_EQ(cache_write(cache, 3 * CHUNK - 50, data.data(), data.size()), 0);
    ASSERT_EQ(cache_flush(cache), 0);
    std::vector<uint8_t> on_disk(100);
    // Reads through the descriptor from mkstemp, independent of the cache, and before the release,
    // so it is the flush that must have delivered the data.
    ASSERT_EQ(pread(fd, on_disk.data(), 100, 3 * CHUNK - 50), 100);
    EXPECT_EQ(on_disk, data);
    cache_release(cache);
    close(fd);
    unlink(path);
    errno = 0;
    // The file has been removed, so opening fails with a null result and the errno of the failed
    // open.
    EXPECT_EQ(simple_cache_open(nullptr, path, O_RDWR), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SimpleCache, Diagnostics) {
    fixture f(8 * CHUNK, 8);
    uint8_t byte = 1;
    f.read(0, 1);
    f.read(CHUNK, 1);
    ASSERT_EQ(cache_write(f.cache, 2 * CHUNK, &byte, 1), 0);
    ASSERT_EQ(cache_write(f.cache, 3 * CHUNK, &byte, 1), 0);
    f.read(5 * CHUNK, 1);
    fsu_testing::log_capture log;
    cache_dump(f.cache);
    cache_dump_chunk(f.cache, 7 * CHUNK);
    std::string out = log.take();
    // Neighbouring chunks in the same state are joined into one line. Chunk 4 is not cached and is
    // left out, so 5 stands alone. Offset 57344 is 7 * 8192, a chunk that has not been touched.
    EXPECT_EQ(out, "0-1 CLEAN\n2-3 DIRTY\n5 CLEAN\nNo chunk at offset 57344\n");
    EXPECT_EQ(cache_check_consistency(f.cache), 1);

    std::vector<uint8_t> zeros(CHUNK, 0);
    zeros[0] = 0xab;
    // A chunk written whole has no gaps to keep track of, so its dump shows a null valid_mask.
    ASSERT_EQ(cache_write(f.cache, 6 * CHUNK, zeros.data(), CHUNK), 0);
    cache_dump_chunk(f.cache, 6 * CHUNK + 100);
    out = log.take();
    std::string zero_line;
    // Sixteen zero bytes as the dump prints them. The first line replaces one of them with ab,
    // hence substr(3), which drops one "00 "; further equal lines are shown as a single star.
    for (int i = 0; i < 16; ++i) zero_line += "00 ";
    EXPECT_EQ(out, "Chunk at block 6:\n  valid_mask : (nil)\n  flags      : 0003\n0000 : ab " +
                       zero_line.substr(3) + "\n0010 : " + zero_line + "\n*\n");

    cache_start_logging_writes(f.cache);
    ASSERT_EQ(cache_write(f.cache, 7 * CHUNK, &byte, 1), 0);
    cache_stop_logging_writes(f.cache);
    ASSERT_EQ(cache_write(f.cache, 7 * CHUNK + 1, &byte, 1), 0);
    std::string err = log.take();
    // rfind with position 0 tests for a prefix. Together with the line count it shows that the
    // first write was logged and the one after the stop was not.
    EXPECT_EQ(err.rfind("write (57344, 1, ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // Changes one bit of chunk 1, which is cached and clean, so the cache and the provider now
    // disagree and the check must answer 0 and name the chunk.
    f.state().image[CHUNK + 3] ^= 1; // behind the cache's back
    EXPECT_EQ(cache_check_consistency(f.cache), 0);
    EXPECT_NE(log.take().find("chunk at block 1 is inconsistenct!"), std::string::npos);
}

// ---- concurrency model ----

// Eight threads read, write, flush, invalidate and run transactions over one
// small cache; each thread owns a slice of the bytes (slices share chunks),
// transactions hold every other thread off.
TEST(SimpleCacheModel, EightThreadsAgreeWithAByteArray) {
    // A slice is 12500 bytes, no multiple of 8192, so neighbouring threads share chunks. The
    // 100000 bytes make 13 chunks, one more than the pool holds, so places are also reused.
    const uint64_t size = 100000, slice = size / 8;
    fixture f(size, 12, true, 512, 9);
    std::vector<uint8_t> model = f.state().snapshot_image();
    // Plain operations hold the gate shared and touch only their own slice of the model, so they
    // cannot race on it. A transaction holds it exclusively, because it writes anywhere and
    // replaces the whole model on commit.
    std::shared_mutex gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            const uint64_t base = t * slice;
            // Picks a range that does not leave the thread's slice. The offset is below the end of
            // the slice, so at least one byte is left and the modulus is not zero.
            auto own_range = [&](uint64_t max) {
                uint64_t offset = base + rng() % slice;
                uint64_t length = 1 + rng() % std::min<uint64_t>(max, base + slice - offset);
                return std::pair{offset, length};
            };
            for (int op = 0; op < 300; ++op) {
                unsigned dice = rng() % 100;
                if (dice < 8) {
                    std::unique_lock lock(gate);
                    cache_begin_transaction(f.cache);
                    std::vector<uint8_t> inside = model;
                    int writes = 1 + rng() % 3;
                    for (int w = 0; w < writes; ++w) {
                        // A write of at most 2000 bytes touches two chunks at most, so three of
                        // them change six chunks, half of the pool. ENOBUFS is therefore not an
                        // acceptable outcome here.
                        uint64_t offset = rng() % (size - 2000), length = 1 + rng() % 2000;
                        auto data = random_bytes(length, rng());
                        ASSERT_EQ(cache_write(f.cache, offset, data.data(), length), 0) << errno;
                        std::copy(data.begin(), data.end(), inside.begin() + offset);
                    }
                    uint64_t offset = rng() % (size - 4000);
                    std::vector<uint8_t> got(4000);
                    ASSERT_EQ(cache_read(f.cache, offset, got.data(), got.size()), 0);
                    ASSERT_TRUE(std::equal(got.begin(), got.end(), inside.begin() + offset));
                    if (rng() % 2) {
                        cache_commit_transaction(f.cache);
                        model = inside;
                    } else {
                        cache_rollback_transaction(f.cache);
                    }
                    continue;
                }
                std::shared_lock lock(gate);
                if (dice < 45) {
                    auto [offset, length] = own_range(3000);
                    auto data = random_bytes(length, rng());
                    ASSERT_EQ(cache_write(f.cache, offset, data.data(), length), 0) << errno;
                    std::copy(data.begin(), data.end(), model.begin() + offset);
                } else if (dice < 85) {
                    auto [offset, length] = own_range(6000);
                    std::vector<uint8_t> got(length);
                    ASSERT_EQ(cache_read(f.cache, offset, got.data(), length), 0) << errno;
                    ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + offset))
                        << "thread " << t << " offset " << offset << " length " << length;
                } else if (dice < 92) {
                    // Other threads may be writing to the chunks at both ends of the slice at this
                    // moment, so a flush also runs against changes in the chunk it is writing.
                    ASSERT_EQ(cache_flush_region(f.cache, base, slice), 0);
                } else if (dice < 95) {
                    ASSERT_EQ(cache_flush(f.cache), 0);
                } else {
                    // Flushed first, so invalidating loses none of this slice.
                    ASSERT_EQ(cache_flush_region(f.cache, base, slice), 0);
                    // A slice can begin and end inside a chunk where a neighbour has unwritten
                    // bytes. These lie outside the region and must survive, or the final
                    // comparison with the model fails.
                    cache_invalidate_region(f.cache, base, slice);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.state().snapshot_image() == model, true);
    EXPECT_EQ(f.read(0, size) == model, true);
    expect_whole_block_writes(f.state(), CHUNK);
}

// ---- crash model ----

// Every word written is the number of its write. The provider's writes are
// recorded with a sequence number; at random cut points (everything after the
// cut lost) no word of a transaction may be on the provider unless the
// transaction was committed before the cut, and right after each successful
// flush the provider holds exactly the committed state.
TEST(SimpleCacheCrash, NoByteOfAnOpenOrRolledBackTransactionReachesTheProvider) {
    // Five chunks of data over a pool of four, with a background writer: data can reach the
    // provider through the writer, reuse of a place or a flush, also while a transaction is open.
    const uint64_t size = 5 * CHUNK, words = size / 4;
    fixture f(size, 4, true);
    // Zero stands for a word that has not been written. Write numbers start at 1, because
    // write_txn already has an entry for 0.
    std::fill(f.state().image.begin(), f.state().image.end(), 0);
    f.state().keep_write_data = true;
    // Stands in for the commit time of a transaction that has not been committed. No cut is
    // larger, so any of its words found on the provider fails the check.
    const uint64_t never = UINT64_MAX;
    std::vector<int> write_txn{-1}; // by write number; -1 outside transactions
    std::vector<uint64_t> commit_seq;
    std::vector<uint32_t> model(words, 0);
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> checkpoints;
    std::mt19937 rng(77);

    auto write_words = [&](std::vector<uint32_t> &target, int txn) {
        // At most 1500 words, or 6000 bytes, so one write touches two chunks at most.
        uint64_t count = 1 + rng() % 1500;
        uint64_t first = rng() % (words - count);
        uint32_t id = static_cast<uint32_t>(write_txn.size());
        // Recorded before the write and kept even if it fails, so that a word of a failed write
        // that still reached the provider can be traced to its transaction. The target changes
        // only on success.
        write_txn.push_back(txn);
        std::vector<uint32_t> data(count, id);
        int r = cache_write(f.cache, first * 4, data.data(), count * 4);
        if (r == 0) std::fill(target.begin() + first, target.begin() + first + count, id);
        return r;
    };

    for (int step = 0; step < 500; ++step) {
        unsigned dice = rng() % 100;
        if (dice < 40) {
            ASSERT_EQ(write_words(model, -1), 0);
        } else if (dice < 70) {
            int txn = static_cast<int>(commit_seq.size());
            commit_seq.push_back(never);
            cache_begin_transaction(f.cache);
            std::vector<uint32_t> inside = model;
            bool ok = true;
            for (int w = 1 + rng() % 2; w > 0 && ok; --w) {
                if (write_words(inside, txn) != 0) {
                    // The transaction may fill the pool, so ENOBUFS is accepted; any other error
                    // ends the test. A transaction that met it is rolled back below, not
                    // committed.
                    ASSERT_EQ(errno, ENOBUFS);
                    ok = false;
                }
                // Now and then leaves the transaction open for a while, which gives the background
                // writer a chance to run and to write what it must not.
                if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            if (ok && rng() % 5 < 3) {
                // The tick is taken before the commit. Taken afterwards, the writer could have
                // sent a committed word with a lower number, and the check would report it as
                // written too early.
                commit_seq[txn] = recording_provider_tick();
                cache_commit_transaction(f.cache);
                model = inside;
            } else {
                cache_rollback_transaction(f.cache);
            }
        } else if (dice < 80) {
            ASSERT_EQ(cache_flush(f.cache), 0);
            // Here the tick comes after the flush, so all writes made by it have lower numbers and
            // are replayed before this point is compared.
            checkpoints.emplace_back(recording_provider_tick(), model);
        } else if (dice < 88) {
            uint64_t offset = rng() % size, length = rng() % (size - offset);
            ASSERT_EQ(cache_flush_region(f.cache, offset, length), 0);
            // Invalidates just what was flushed the line before, so no unwritten data of this
            // range is lost and the model stays as it is.
            if (rng() % 2) cache_invalidate_region(f.cache, offset, length);
        } else {
            uint64_t first = rng() % words, count = rng() % (words - first);
            std::vector<uint32_t> got(count);
            ASSERT_EQ(cache_read(f.cache, first * 4, got.data(), count * 4), 0);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + first)) << step;
        }
    }
    ASSERT_EQ(cache_flush(f.cache), 0);
    checkpoints.emplace_back(recording_provider_tick(), model);

    auto log = f.state().snapshot_log();
    std::vector<uint64_t> cuts;
    for (int i = 0; i < 1000; ++i)
        cuts.push_back(log.front().seq + rng() % (checkpoints.back().first - log.front().seq + 1));
    // Random cuts would seldom hit a checkpoint exactly, so each is added and the full comparison
    // after a flush does take place.
    for (auto &c : checkpoints) cuts.push_back(c.first);
    // In ascending order the log can be replayed once: each cut continues from the image of the
    // one before it.
    std::sort(cuts.begin(), cuts.end());
    std::vector<uint32_t> image(words, 0);
    size_t next = 0, checkpoint = 0, seen_txn_words = 0;
    for (uint64_t cut : cuts) {
        // Applies the writes made before the cut and leaves out those from it on, as if the
        // machine had stopped there.
        for (; next < log.size() && log[next].seq < cut; ++next) {
            if (!log[next].write) continue;
            ASSERT_EQ(log[next].data.size(), log[next].length);
            std::memcpy(reinterpret_cast<uint8_t *>(image.data()) + log[next].offset,
                        log[next].data.data(), log[next].length);
        }
        for (uint64_t w = 0; w < words; ++w) {
            uint32_t id = image[w];
            if (id == 0) continue;
            ASSERT_LT(id, write_txn.size());
            int txn = write_txn[id];
            if (txn < 0) continue;
            ++seen_txn_words;
            // For a commit at tick 40, its words may appear at cut 41 but not at cut 40 or
            // earlier. Words of an open or rolled-back transaction fail at any cut.
            ASSERT_LT(commit_seq[txn], cut)
                << "word " << w << " of transaction " << txn << " on the provider at cut " << cut;
        }
        while (checkpoint < checkpoints.size() && checkpoints[checkpoint].first < cut) ++checkpoint;
        // A cut at a checkpoint is compared word by word with the model saved then. Other cuts may
        // lack recent data, so for them just the rule about transactions holds.
        if (checkpoint < checkpoints.size() && checkpoints[checkpoint].first == cut) {
            ASSERT_TRUE(image == checkpoints[checkpoint].second) << "after the flush at " << cut;
        }
    }
    // Without this the test could pass without testing anything, had no word of a transaction ever
    // reached the provider.
    EXPECT_GT(seen_txn_words, 0u);
    expect_whole_block_writes(f.state(), CHUNK);
}

} // namespace
