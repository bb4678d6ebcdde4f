// Vectored write-back over the test devices: which writes reach a provider
// that takes vectored writes, at flush, at chunk reuse and from the writer
// thread; and that a failed vectored write ends as the same writes, retries
// and latch as one write per chunk would have.
#include "libfsutils/simple_cache.h"
#include "simple_cache/simple_cache_internal.h"

#include "libfsutils/testing/fault_device.h"
#include "libfsutils/testing/recording_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace simple_cache_detail;

constexpr uint64_t CHUNK = 8192;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Chunk numbers of the cache's chunks that carry `flag`, ascending.
std::vector<uint64_t> chunks_with(cache_ref cache, uint16_t flag) {
    simple_cache *s = impl(cache);
    std::lock_guard lock(s->mutex);
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < s->chunk_count; ++i)
        if ((s->chunks[i].flags & flag) && (s->chunks[i].flags & CCF_IN_TREE))
            out.push_back(s->chunks[i].block);
    std::sort(out.begin(), out.end());
    return out;
}

// Waits until the writer thread has nothing left to do in this cache: no
// chunk on the dirty list (or the error latched) and none being written.
void wait_for_writer(cache_ref cache) {
    simple_cache *s = impl(cache);
    for (int i = 0; i < 10000; ++i) {
        {
            std::lock_guard lock(s->mutex);
            bool busy = false;
            for (uint64_t k = 0; k < s->chunk_count; ++k)
                busy |= (s->chunks[k].flags & CCF_FLUSHING) != 0;
            if (!busy && (dl_empty(&s->dirty) || (s->flags & SC_ERROR))) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the writer did not finish";
}

// Writes whole chunks first..first+count-1 in one transaction, so that they
// become dirty together (the writer thread cannot split them meanwhile).
void write_chunks_at_once(cache_ref cache, uint64_t first, uint64_t count,
                          std::vector<uint8_t> &model, bool held = false) {
    cache_begin_transaction(cache);
    for (uint64_t n = first; n < first + count; ++n) {
        auto data = random_bytes(CHUNK, uint32_t(n * 31 + count));
        ASSERT_EQ(cache_write(cache, n * CHUNK, data.data(), CHUNK), 0) << "errno " << errno;
        std::copy(data.begin(), data.end(), model.begin() + long(n * CHUNK));
    }
    held ? cache_commit_transaction_held(cache) : cache_commit_transaction(cache);
}

// Writes whole chunk n outside any transaction.
void write_chunk(cache_ref cache, uint64_t n, std::vector<uint8_t> &model) {
    auto data = random_bytes(CHUNK, uint32_t(n * 77));
    ASSERT_EQ(cache_write(cache, n * CHUNK, data.data(), CHUNK), 0) << "errno " << errno;
    std::copy(data.begin(), data.end(), model.begin() + long(n * CHUNK));
}

// (first chunk, chunk count) of each write the recording device received.
std::vector<std::pair<uint64_t, uint64_t>> writes_of(recording_provider_state &state) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto &r : state.snapshot_log())
        if (r.write) out.emplace_back(r.offset / CHUNK, (r.length + CHUNK - 1) / CHUNK);
    return out;
}

using runs = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(SimpleCacheVectored, RunsReachTheProviderAsOneWriteAtFlushReuseAndFromTheWriter) {
    struct row {
        const char *what;
        bool vectored; // the provider takes vectored writes
        bool writer;
        uint64_t chunks; // pool size
        std::function<void(cache_ref, std::vector<uint8_t> &)> act;
        runs expected;       // every write the provider sees, in order
        int vectored_writes; // of those, how many came in one vectored call
    };
    const row rows[] = {
        {"flush: ten adjacent chunks in one write",
         true,
         false,
         16,
         [](cache_ref c, std::vector<uint8_t> &m) {
             write_chunks_at_once(c, 2, 10, m);
             EXPECT_EQ(cache_flush(c), 0);
         },
         {{2, 10}},
         1},
        // Chunks are taken from the pool in the order they are written; a
        // run whose memory runs backwards or jumps must still carry each
        // chunk's own bytes to its own place.
        {"flush: chunks written in descending order, one write",
         true,
         false,
         16,
         [](cache_ref c, std::vector<uint8_t> &m) {
             for (uint64_t n : {9, 8, 7, 6, 5, 4, 3, 2}) write_chunk(c, n, m);
             EXPECT_EQ(cache_flush(c), 0);
         },
         {{2, 8}},
         1},
        {"flush: chunks written out of order, one write",
         true,
         false,
         16,
         [](cache_ref c, std::vector<uint8_t> &m) {
             for (uint64_t n : {2, 3, 4, 7, 6, 5, 8, 9}) write_chunk(c, n, m);
             EXPECT_EQ(cache_flush(c), 0);
         },
         {{2, 8}},
         1},
        {"flush: the changed halves of two loaded chunks, one write",
         true,
         false,
         16,
         [](cache_ref c, std::vector<uint8_t> &m) {
             std::vector<uint8_t> loaded(2 * CHUNK);
             ASSERT_EQ(cache_read(c, 2 * CHUNK, loaded.data(), loaded.size()), 0);
             auto data = random_bytes(CHUNK, 3);
             ASSERT_EQ(cache_write(c, 2 * CHUNK + CHUNK / 2, data.data(), CHUNK), 0);
             std::copy(data.begin(), data.end(), m.begin() + long(2 * CHUNK + CHUNK / 2));
             EXPECT_EQ(cache_flush(c), 0);
         },
         {{2, 1}},
         1},
        {"without a vectored write: one write per chunk",
         false,
         false,
         16,
         [](cache_ref c, std::vector<uint8_t> &m) {
             write_chunks_at_once(c, 2, 3, m);
             EXPECT_EQ(cache_flush(c), 0);
         },
         {{2, 1}, {3, 1}, {4, 1}},
         0},
        {"reuse: the least recently used chunk goes out with its neighbours",
         true,
         false,
         8,
         [](cache_ref c, std::vector<uint8_t> &m) {
             write_chunks_at_once(c, 0, 8, m);  // every chunk of the pool dirty
             write_chunks_at_once(c, 20, 1, m); // reuses the least recently used
             EXPECT_EQ(writes_of(recording_provider(impl(c)->provider)), (runs{{0, 8}}));
             EXPECT_EQ(cache_flush(c), 0);
         },
         {{0, 8}, {20, 1}},
         1},
        {"writer: a committed transaction goes out as one run; a held one only once "
         "released",
         true,
         true,
         16,
         [](cache_ref c, std::vector<uint8_t> &m) {
             write_chunks_at_once(c, 0, 4, m);
             wait_for_writer(c);
             write_chunks_at_once(c, 4, 4, m, true);
             write_chunk(c, 3, m); // its held neighbours stay behind
             wait_for_writer(c);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             EXPECT_EQ(writes_of(recording_provider(impl(c)->provider)), (runs{{0, 4}, {3, 1}}));
             cache_release_held(c);
             wait_for_writer(c);
         },
         {{0, 4}, {3, 1}, {4, 4}},
         2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const uint64_t size = 24 * CHUNK;
        cache_ref provider = recording_provider_create(size, 512, r.vectored);
        recording_provider_state &state = recording_provider(provider);
        state.image = random_bytes(size, 5);
        std::vector<uint8_t> model = state.image;
        simple_cache_options options{!r.writer, r.chunks};
        cache_ref cache = simple_cache_create_with_options(provider, &options);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache_writes_vectored(provider), r.vectored);
        r.act(cache, model);
        EXPECT_EQ(writes_of(state), r.expected);
        {
            std::lock_guard lock(state.mutex);
            EXPECT_EQ(state.vectored_writes, r.vectored_writes);
        }
        EXPECT_TRUE(state.snapshot_image() == model);
        EXPECT_EQ(cache_check_consistency(cache), 1);
        cache_release(cache);
        cache_release(provider);
    }
}

// What a write-back left behind, to be compared between a provider that
// takes vectored writes and one that does not.
struct outcome {
    int result = 0, error = 0;
    std::vector<uint64_t> failed, dirty;
    std::vector<uint8_t> medium;
    int bad_chunk_writes = 0;  // single writes of the chunk that fails
    int bad_chunk_reports = 0; // "flush_chunk, attempt" reports of it
    std::vector<uint8_t> medium_after_invalidation;
    bool operator==(const outcome &) const = default;
};

constexpr uint64_t BAD_CHUNK = 6;

// Ten dirty chunks (0-9) written back over a fault device whose unit 3 of
// chunk 6 fails `failures` times (-1: for ever) with `error`; by a flush, or
// by the writer thread. Afterwards chunk 6 is invalidated whole and the
// cache flushed again.
outcome write_back_over_faults(bool vectored, bool writer, int failures, int error,
                               std::vector<fault_device::op> *log) {
    const uint64_t size = 16 * CHUNK;
    fault_device device(size);
    device.medium = random_bytes(size, 9);
    cache_ref provider = fault_cache_create(&device, vectored);
    simple_cache_options options{!writer, 16};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    std::vector<uint8_t> model = device.medium;
    outcome o;
    {
        std::lock_guard lock(device.mutex);
        device.write_faults[BAD_CHUNK * CHUNK / fault_device::unit + 3] = failures;
        device.write_errno = error;
    }
    testing::internal::CaptureStderr();
    write_chunks_at_once(cache, 0, 10, model);
    if (writer) {
        wait_for_writer(cache);
    } else {
        errno = 0;
        o.result = cache_flush(cache);
        o.error = o.result ? errno : 0;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // "flush_chunk, attempt N (cache, 6) failed, ..." lines.
    const std::string tail = ", " + std::to_string(BAD_CHUNK) + ") failed";
    for (size_t at = 0, end; at < err.size(); at = end + 1) {
        end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        if (line.rfind("flush_chunk, attempt ", 0) == 0 && line.find(tail) != std::string::npos)
            ++o.bad_chunk_reports;
    }
    o.failed = chunks_with(cache, CCF_WRITE_FAILED);
    o.dirty = chunks_with(cache, CCF_DIRTY);
    {
        std::lock_guard lock(device.mutex);
        o.medium = device.medium;
        for (const auto &op : device.log)
            if (op.kind == 'w' && op.offset == BAD_CHUNK * CHUNK) ++o.bad_chunk_writes;
        if (log) *log = device.log;
        device.write_faults.clear();
    }
    cache_invalidate_region(cache, BAD_CHUNK * CHUNK, CHUNK);
    EXPECT_EQ(cache_flush(cache), 0) << "the latch ends with the failed chunk";
    {
        std::lock_guard lock(device.mutex);
        o.medium_after_invalidation = device.medium;
    }
    cache_release(cache);
    cache_release(provider);
    return o;
}

TEST(SimpleCacheVectored, AFailedRunIsRetriedAndLatchedAsSingleWritesAre) {
    struct row {
        int failures; // of the bad unit's writes; -1 for ever
        int error;
        bool latched;
    };
    const row rows[] = {
        {1, EIO, false},    // a passing fault: everything written
        {4, EIO, false},    // still within the five attempts
        {-1, EIO, true},    // five attempts, then chunk 6 alone is marked failed
        {-1, EAGAIN, true}, // another error that is retried
        {-1, ENOSPC, true}, // an error that is not retried: one attempt
    };
    for (bool writer : {false, true}) {
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << (writer ? "writer " : "flush ") << r.failures
                                            << " failures, errno " << r.error);
            const outcome plain =
                write_back_over_faults(false, writer, r.failures, r.error, nullptr);
            std::vector<fault_device::op> log;
            const outcome vectored =
                write_back_over_faults(true, writer, r.failures, r.error, &log);
            // The vectored device saw the run first, as one call.
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.front().kind, 'v');
            EXPECT_EQ(log.front().offset, 0u);
            EXPECT_EQ(log.front().length, 10 * CHUNK);

            EXPECT_EQ(plain.failed,
                      r.latched ? std::vector<uint64_t>{BAD_CHUNK} : std::vector<uint64_t>{});
            EXPECT_EQ(vectored.result, plain.result);
            EXPECT_EQ(vectored.error, plain.error);
            EXPECT_EQ(vectored.failed, plain.failed);
            EXPECT_EQ(vectored.dirty, plain.dirty);
            EXPECT_TRUE(vectored.medium == plain.medium);
            EXPECT_TRUE(vectored.medium_after_invalidation == plain.medium_after_invalidation);
            if (r.latched) {
                // The failing chunk had the same single writes and reports;
                // a failure that passes is used up by the run in part.
                const int attempts = r.error == ENOSPC ? 1 : 5;
                EXPECT_EQ(plain.bad_chunk_writes, attempts);
                EXPECT_EQ(vectored.bad_chunk_writes, attempts);
                EXPECT_EQ(plain.bad_chunk_reports, attempts);
                EXPECT_EQ(vectored.bad_chunk_reports, attempts);
                if (!writer) {
                    EXPECT_EQ(plain.result, -1);
                    EXPECT_EQ(plain.error, r.error);
                }
            } else {
                EXPECT_EQ(plain.result, 0);
                EXPECT_TRUE(plain.dirty.empty());
            }
        }
    }
}

} // namespace

namespace {

// The bytes of each write the recording device received.
std::vector<std::pair<uint64_t, uint64_t>> byte_writes(recording_provider_state &state) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto &r : state.snapshot_log())
        if (r.write) out.emplace_back(r.offset, r.length);
    return out;
}

// Writes the model's bytes at..at+length with those at each of `changes`
// changed first: the rest of the write holds what the cache holds.
void write_changing(cache_ref cache, uint64_t at, uint64_t length, std::vector<uint64_t> changes,
                    std::vector<uint8_t> &model) {
    for (uint64_t x : changes) model[x] ^= 0x5a;
    ASSERT_EQ(cache_write(cache, at, model.data() + at, length), 0) << "errno " << errno;
}

void load(cache_ref cache, uint64_t chunk) {
    uint8_t buffer[CHUNK];
    ASSERT_EQ(cache_read(cache, chunk * CHUNK, buffer, CHUNK), 0);
}

// A write-back writes the provider blocks of a chunk from the first whose
// bytes changed to the last, in one write, not the whole chunk: a node
// rewritten with one record changed, a bitmap byte, a header sector. Blocks
// the cache cannot compare (not loaded, or a copy kept aside by a
// transaction) count as changed.
TEST(SimpleCacheVectored, AWriteBackWritesOnlyTheBlocksThatChanged) {
    constexpr uint64_t C = CHUNK;
    struct row {
        const char *what;
        std::function<void(cache_ref, std::vector<uint8_t> &)> act;
        runs plain, vectored; // (offset, length) of every write, in bytes
    };
    const row rows[] = {
        {"a node rewritten whole with two bytes changed: their blocks and those "
         "between, in one write",
         [](cache_ref c, std::vector<uint8_t> &m) {
             load(c, 0);
             write_changing(c, 0, 4096, {600, 3100}, m);
         },
         {{512, 3072}},
         {{512, 3072}}},
        {"one byte changed: its block",
         [](cache_ref c, std::vector<uint8_t> &m) {
             load(c, 0);
             write_changing(c, 4096, 4096, {4096 + 513}, m);
         },
         {{4096 + 512, 512}},
         {{4096 + 512, 512}}},
        {"the same bytes written again: nothing",
         [](cache_ref c, std::vector<uint8_t> &m) {
             load(c, 1);
             write_changing(c, C, C, {}, m);
             write_changing(c, C + 100, 50, {}, m);
         },
         {},
         {}},
        {"a change across two chunks: one write where the provider takes runs",
         [](cache_ref c, std::vector<uint8_t> &m) {
             load(c, 2);
             load(c, 3);
             write_changing(c, 3 * C - 4096, 8192, {3 * C - 10, 3 * C + 10}, m);
         },
         {{3 * C - 512, 512}, {3 * C, 512}},
         {{3 * C - 512, 1024}}},
        {"a short write into a chunk not loaded: its block, the rest read first",
         [](cache_ref c, std::vector<uint8_t> &m) {
             write_changing(c, 5 * C + 600, 100, {5 * C + 610}, m);
         },
         {{5 * C + 512, 512}},
         {{5 * C + 512, 512}}},
        {"a transaction's changes after its commit: their block",
         [](cache_ref c, std::vector<uint8_t> &m) {
             load(c, 7);
             cache_begin_transaction(c);
             write_changing(c, 7 * C, C, {7 * C + 2000}, m);
             cache_commit_transaction(c);
         },
         {{7 * C + 1536, 512}},
         {{7 * C + 1536, 512}}},
        {"a chunk dirty before a transaction wrote it: the whole chunk",
         [](cache_ref c, std::vector<uint8_t> &m) {
             load(c, 9);
             write_changing(c, 9 * C, 512, {9 * C + 100}, m);
             cache_begin_transaction(c);
             write_changing(c, 9 * C + 4096, 1024, {9 * C + 5000}, m);
             cache_commit_transaction(c);
         },
         {{9 * C, C}},
         {{9 * C, C}}},
    };
    for (bool vectored : {false, true}) {
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << r.what << (vectored ? ", vectored" : ""));
            const uint64_t size = 12 * C;
            cache_ref provider = recording_provider_create(size, 512, vectored);
            recording_provider_state &state = recording_provider(provider);
            state.image = random_bytes(size, 11);
            std::vector<uint8_t> model = state.image;
            simple_cache_options options{true, 16};
            cache_ref cache = simple_cache_create_with_options(provider, &options);
            ASSERT_NE(cache, nullptr);
            r.act(cache, model);
            ASSERT_EQ(cache_flush(cache), 0);
            EXPECT_EQ(byte_writes(state), vectored ? r.vectored : r.plain);
            EXPECT_TRUE(chunks_with(cache, CCF_DIRTY).empty());
            EXPECT_EQ(cache_check_consistency(cache), 1);
            cache_release(cache);
            // What a reader of the provider sees after a reopen.
            EXPECT_TRUE(state.snapshot_image() == model);
            cache = simple_cache_create_with_options(provider, &options);
            std::vector<uint8_t> read(size);
            ASSERT_EQ(cache_read(cache, 0, read.data(), size), 0);
            EXPECT_TRUE(read == model);
            cache_release(cache);
            cache_release(provider);
        }
    }
}

} // namespace

namespace {

// The crash model over a provider that takes vectored writes, with the writer
// thread running: random writes, transactions committed, held or rolled back,
// flushes and region flushes. No word of a transaction may reach the provider
// before its commit (or, held, before its release), and the provider as it
// stood at each flush must hold what the cache held when the flush began.
TEST(SimpleCacheVectored, CrashModelWithRunsKeepsTransactionsAndFlushPoints) {
    const uint64_t size = 12 * CHUNK, words = size / 4;
    cache_ref provider = recording_provider_create(size, 512, true);
    recording_provider_state &state = recording_provider(provider);
    state.keep_write_data = true;
    simple_cache_options options{false, 10};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    const uint64_t never = UINT64_MAX;
    std::vector<int> write_txn{-1};    // by write id; -1 outside transactions
    std::vector<uint64_t> visible_seq; // by transaction: when it may reach the provider
    std::vector<uint32_t> model(words, 0);
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> checkpoints;
    std::mt19937 rng(1234);

    // With `same`, the words are written as they stand: nothing changes, so
    // nothing may be written back, not even the old bytes of a chunk.
    auto write_words = [&](std::vector<uint32_t> &target, int txn, bool same = false) {
        uint64_t count = 1 + rng() % 5000; // up to about two and a half chunks
        uint64_t first = rng() % (words - count);
        uint32_t id = static_cast<uint32_t>(write_txn.size());
        write_txn.push_back(txn);
        std::vector<uint32_t> data(count, id);
        if (same) data.assign(target.begin() + long(first), target.begin() + long(first + count));
        int r = cache_write(cache, first * 4, data.data(), count * 4);
        if (r == 0 && !same)
            std::fill(target.begin() + long(first), target.begin() + long(first + count), id);
        return r;
    };

    for (int step = 0; step < 300; ++step) {
        unsigned dice = rng() % 100;
        if (dice < 45) {
            ASSERT_EQ(write_words(model, -1, dice < 8), 0);
        } else if (dice < 75) {
            int txn = static_cast<int>(visible_seq.size());
            visible_seq.push_back(never);
            cache_begin_transaction(cache);
            std::vector<uint32_t> inside = model;
            bool ok = true;
            for (int w = 1 + rng() % 3; w > 0 && ok; --w) {
                if (write_words(inside, txn, rng() % 6 == 0) != 0) {
                    ASSERT_EQ(errno, ENOBUFS);
                    ok = false;
                }
            }
            unsigned end = rng() % 5;
            if (ok && end < 2) {
                visible_seq[txn] = recording_provider_tick();
                cache_commit_transaction(cache);
                model = inside;
            } else if (ok && end < 4) {
                cache_commit_transaction_held(cache);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                visible_seq[txn] = recording_provider_tick();
                cache_release_held(cache);
                model = inside;
            } else {
                cache_rollback_transaction(cache);
            }
        } else if (dice < 88) {
            ASSERT_EQ(cache_flush(cache), 0);
            checkpoints.emplace_back(recording_provider_tick(), model);
        } else {
            uint64_t offset = rng() % size, length = rng() % (size - offset);
            ASSERT_EQ(cache_flush_region(cache, offset, length), 0);
        }
    }
    ASSERT_EQ(cache_flush(cache), 0);
    checkpoints.emplace_back(recording_provider_tick(), model);

    const auto log = state.snapshot_log();
    std::vector<uint32_t> image(words, 0);
    size_t next = 0;
    for (const auto &[cut, expected] : checkpoints) {
        for (; next < log.size() && log[next].seq < cut; ++next) {
            const recorded_io &r = log[next];
            if (!r.write) continue;
            // Only the provider blocks that changed are written.
            ASSERT_EQ(r.offset % 512, 0u);
            ASSERT_EQ(r.length % 512, 0u);
            std::memcpy(reinterpret_cast<uint8_t *>(image.data()) + r.offset, r.data.data(),
                        r.length);
            for (uint64_t w = r.offset / 4; w < (r.offset + r.length) / 4; ++w) {
                const int txn = write_txn[image[w]];
                if (txn >= 0) {
                    ASSERT_LT(visible_seq[txn], r.seq)
                        << "word " << w << " of transaction " << txn << " written early";
                }
            }
        }
        ASSERT_TRUE(image == expected) << "the provider after the flush at " << cut;
    }
    {
        std::lock_guard lock(state.mutex);
        EXPECT_GT(state.vectored_writes, 0);
    }
    cache_release(cache);
    cache_release(provider);
}

} // namespace

namespace {

// The ordered index (groups of 64 chunk numbers, the last two found again
// without a look in their tree) against a scan of the pool: chunks claimed,
// reused, evicted and loaded around group edges, with flushes and
// invalidations that walk the index, must leave every ordered walk and every
// lower bound as the pool says, and the bytes as written.
TEST(SimpleCacheIndex, OrderedWalksAgreeWithThePoolAroundGroupEdges) {
    const uint64_t chunks = 640, size = chunks * CHUNK;
    cache_ref provider = recording_provider_create(size, 512);
    std::vector<uint8_t> model(size, 0);
    recording_provider(provider).image = model;
    simple_cache_options options{true, 24};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    simple_cache *s = impl(cache);
    std::mt19937 rng(65);
    // Mostly the numbers beside a group edge, so that groups fill, empty
    // and come back while they are the ones remembered.
    auto pick = [&]() -> uint64_t {
        if (rng() % 4 == 0) return rng() % chunks;
        const uint64_t edge = 64 * (1 + rng() % (chunks / 64 - 1));
        return edge - 3 + rng() % 6;
    };
    auto check_index = [&](int step) {
        std::lock_guard lock(s->mutex);
        std::vector<uint64_t> pool;
        for (uint64_t i = 0; i < s->chunk_count; ++i)
            if (s->chunks[i].flags & CCF_IN_TREE) pool.push_back(s->chunks[i].block);
        std::sort(pool.begin(), pool.end());
        std::vector<uint64_t> walked;
        for (chunk *c = tree_lower_bound(s, 0); c && walked.size() <= pool.size();
             c = tree_lower_bound(s, c->block + 1))
            walked.push_back(c->block);
        ASSERT_EQ(walked, pool) << "step " << step;
        for (int k = 0; k < 8; ++k) {
            const uint64_t from = pick();
            auto expected = std::lower_bound(pool.begin(), pool.end(), from);
            chunk *c = tree_lower_bound(s, from);
            ASSERT_EQ(c ? c->block : UINT64_MAX, expected == pool.end() ? UINT64_MAX : *expected)
                << "step " << step << ", from " << from;
        }
        for (uint64_t n : pool) ASSERT_NE(tree_find(s, n), nullptr) << "step " << step;
    };
    for (int step = 0; step < 1500; ++step) {
        const uint64_t n = pick();
        const unsigned dice = rng() % 10;
        if (dice < 4) { // whole chunks, one to four of them
            const uint64_t count = std::min<uint64_t>(1 + rng() % 4, chunks - n);
            auto data = random_bytes(count * CHUNK, uint32_t(step));
            ASSERT_EQ(cache_write(cache, n * CHUNK, data.data(), data.size()), 0) << errno;
            std::copy(data.begin(), data.end(), model.begin() + long(n * CHUNK));
        } else if (dice < 6) { // a few bytes: a masked chunk
            const uint8_t byte = uint8_t(step);
            const uint64_t at = n * CHUNK + rng() % CHUNK;
            ASSERT_EQ(cache_write(cache, at, &byte, 1), 0) << errno;
            model[at] = byte;
        } else if (dice < 8) {
            uint8_t byte = 0;
            const uint64_t at = n * CHUNK + rng() % CHUNK;
            ASSERT_EQ(cache_read(cache, at, &byte, 1), 0) << errno;
            ASSERT_EQ(byte, model[at]) << "step " << step;
        } else if (dice < 9) {
            const uint64_t length = std::min<uint64_t>((1 + rng() % 200) * CHUNK, size - n * CHUNK);
            ASSERT_EQ(cache_flush_region(cache, n * CHUNK, length), 0);
        } else { // written back first, so that dropping the chunks loses nothing
            const uint64_t offset = n * CHUNK + rng() % CHUNK;
            const uint64_t length = std::min<uint64_t>(1 + rng() % (3 * CHUNK), size - offset);
            ASSERT_EQ(cache_flush_region(cache, offset, length), 0);
            cache_invalidate_region(cache, offset, length);
        }
        check_index(step);
        if (HasFatalFailure()) break;
    }
    ASSERT_EQ(cache_flush(cache), 0);
    EXPECT_EQ(recording_provider(provider).snapshot_image(), model);
    cache_release(cache);
    cache_release(provider);
}

} // namespace
