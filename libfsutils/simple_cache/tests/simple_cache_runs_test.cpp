// Tests of vectored write-back and of reads that skip the chunks, over a
// descriptor on a temporary file whose system calls are watched.
#include "libfsutils/simple_cache.h"
#include "libfsutils/window_cache.h"
#include "simple_cache/simple_cache_internal.h"

#include "libfsutils/testing/recording_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t CHUNK = 8192;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// What the watched system calls saw, and which chunk they fail.
struct call_record {
    bool vectored;
    uint64_t offset, length;
};
std::mutex g_mutex;
std::vector<call_record> g_writes;
std::atomic<int> g_reads{0};
std::atomic<uint64_t> g_read_length{0};
std::atomic<int> g_run_failures{0};   // vectored writes still to fail
std::atomic<int> g_chunk_failures{0}; // single writes of the bad chunk still to fail
std::atomic<uint64_t> g_bad_chunk{UINT64_MAX};
std::atomic<int> g_short_writes{0};  // vectored writes still to cut short
std::atomic<int> g_read_failures{0}; // reads still to fail

bool covers_bad(uint64_t offset, uint64_t length) {
    uint64_t bad = g_bad_chunk.load() * CHUNK;
    return g_bad_chunk.load() != UINT64_MAX && bad >= offset && bad < offset + length;
}

ssize_t watched_pwritev(int fd, const struct iovec *buffers, int count, off_t offset) {
    uint64_t length = 0;
    for (int i = 0; i < count; ++i) length += buffers[i].iov_len;
    {
        std::lock_guard lock(g_mutex);
        g_writes.push_back({true, uint64_t(offset), length});
    }
    if (covers_bad(uint64_t(offset), length) && g_run_failures-- > 0) {
        errno = EIO;
        return -1;
    }
    if (count > 1 && g_short_writes-- > 0) // a short write ending inside a buffer
        return pwrite(fd, buffers[0].iov_base, buffers[0].iov_len / 2, offset);
    return pwritev(fd, buffers, count, offset);
}

ssize_t watched_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    {
        std::lock_guard lock(g_mutex);
        g_writes.push_back({false, uint64_t(offset), length});
    }
    if (covers_bad(uint64_t(offset), length) && g_chunk_failures-- > 0) {
        errno = EIO;
        return -1;
    }
    return pwrite(fd, buffer, length, offset);
}

ssize_t watched_pread(int fd, void *buffer, size_t length, off_t offset) {
    ++g_reads;
    g_read_length += length;
    if (g_read_failures-- > 0) {
        errno = EIO;
        return -1;
    }
    return pread(fd, buffer, length, offset);
}

const jt_fd_system_calls g_watched = {watched_pread, watched_pwrite,
                                      jt_fd_default_system_calls()->ioctl};

// A chunk cache on a descriptor on a temporary file of random bytes, with the
// model of what the cache should show.
struct file_stack {
    std::string path;
    cache_ref fd = nullptr;
    cache_ref cache = nullptr;
    std::vector<uint8_t> model;

    file_stack(uint64_t size, uint64_t chunks, bool writer = false) {
        char name[] = "/tmp/korvane-runs-XXXXXX";
        int raw = mkstemp(name);
        EXPECT_GE(raw, 0);
        path = name;
        model = random_bytes(size, uint32_t(size));
        EXPECT_EQ(pwrite(raw, model.data(), size, 0), ssize_t(size));
        close(raw);
        fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        simple_cache_options options{!writer, chunks};
        cache = simple_cache_create_with_options(fd, &options);
        EXPECT_NE(cache, nullptr);
        std::lock_guard lock(g_mutex);
        g_writes.clear();
        g_reads = 0;
        g_read_length = 0;
        g_run_failures = g_chunk_failures = g_short_writes = g_read_failures = 0;
        g_bad_chunk = UINT64_MAX;
        jt_fd_set_system_calls(&g_watched);
        jt_fd_set_pwritev_call(watched_pwritev);
    }
    ~file_stack() {
        cache_release(cache);
        jt_fd_set_system_calls(nullptr);
        jt_fd_set_pwritev_call(nullptr);
        cache_release(fd);
        unlink(path.c_str());
    }
    void write(uint64_t offset, uint64_t length, uint32_t seed) {
        auto data = random_bytes(length, seed);
        ASSERT_EQ(cache_write(cache, offset, data.data(), length), 0) << "errno " << errno;
        std::copy(data.begin(), data.end(), model.begin() + offset);
    }
    void write_chunks(uint64_t first, uint64_t count) {
        for (uint64_t n = first; n < first + count; ++n) write(n * CHUNK, CHUNK, uint32_t(n + 1));
    }
    std::vector<uint8_t> file_bytes() const {
        int raw = open(path.c_str(), O_RDONLY);
        struct stat st {};
        fstat(raw, &st);
        std::vector<uint8_t> out(size_t(st.st_size));
        EXPECT_EQ(pread(raw, out.data(), out.size(), 0), ssize_t(out.size()));
        close(raw);
        return out;
    }
    std::vector<uint8_t> read(uint64_t offset, uint64_t length) {
        std::vector<uint8_t> out(length);
        EXPECT_EQ(cache_read(cache, offset, out.data(), length), 0) << "errno " << errno;
        return out;
    }
    std::vector<uint8_t> model_range(uint64_t offset, uint64_t length) const {
        return {model.begin() + offset, model.begin() + offset + length};
    }
    // Chunk numbers the cache holds with the given flag.
    std::vector<uint64_t> chunks_with(uint16_t flag) {
        simple_cache_detail::simple_cache *s = simple_cache_detail::impl(cache);
        std::lock_guard lock(s->mutex);
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < s->chunk_count; ++i)
            if (s->chunks[i].flags & flag) out.push_back(s->chunks[i].block);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// (first chunk, chunk count) of every write that reached the file.
std::vector<std::pair<uint64_t, uint64_t>> writes_seen(bool vectored_only) {
    std::lock_guard lock(g_mutex);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto &w : g_writes)
        if (!vectored_only || w.vectored)
            out.emplace_back(w.offset / CHUNK, (w.length + CHUNK - 1) / CHUNK);
    return out;
}

using runs = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(SimpleCacheRuns, AdjacentDirtyChunksAreWrittenInOneVectoredWrite) {
    struct row {
        const char *what;
        uint64_t chunks;                        // size of the pool
        std::function<void(file_stack &)> make; // dirties chunks, ends with write-back
        runs expected;                          // every write the file sees, in order
    };
    const row rows[] = {
        {"ten adjacent chunks",
         16,
         [](file_stack &f) {
             f.write_chunks(0, 10);
             EXPECT_EQ(cache_flush(f.cache), 0);
         },
         {{0, 10}}},
        {"a gap splits the run",
         16,
         [](file_stack &f) {
             f.write_chunks(0, 4);
             f.write_chunks(5, 3);
             EXPECT_EQ(cache_flush(f.cache), 0);
         },
         {{0, 4}, {5, 3}}},
        {"runs stop at 256 chunks",
         400,
         [](file_stack &f) {
             f.write_chunks(0, 300);
             EXPECT_EQ(cache_flush(f.cache), 0);
         },
         {{0, 256}, {256, 44}}},
        {"a chunk written in part ends a run; once merged it writes only the blocks it "
         "changed, which the next chunks do not follow",
         16,
         [](file_stack &f) {
             f.write_chunks(0, 4);
             f.write(4 * CHUNK + 100, 50, 99);
             f.write_chunks(5, 3);
             EXPECT_EQ(cache_flush(f.cache), 0);
         },
         {{0, 4}, {4, 1}, {5, 3}}},
        {"the last chunk is cut at the file's end and still joins",
         16,
         [](file_stack &f) {
             uint8_t byte; // loaded whole, then written: no byte missing
             EXPECT_EQ(cache_read(f.cache, 24 * CHUNK, &byte, 1), 0);
             f.write_chunks(21, 3);
             f.write(24 * CHUNK, 700, 5); // the file ends 700 bytes into chunk 24
             EXPECT_EQ(cache_flush(f.cache), 0);
         },
         {{21, 4}}},
        {"reuse writes the least recently used chunk with its neighbours, not the "
         "transaction's",
         8,
         [](file_stack &f) {
             const std::vector<uint8_t> before = f.model;
             f.write_chunks(1, 4);
             f.write_chunks(0, 1); // chunks 1-4 are now the least recently used
             cache_begin_transaction(f.cache);
             f.write_chunks(5, 2);
             f.write_chunks(20, 1); // the last free chunk
             f.write_chunks(21, 1); // reuses the chunk of 1: written with 0 and 2-4
             cache_rollback_transaction(f.cache);
             for (uint64_t n : {5, 6, 20, 21})
                 std::copy(before.begin() + n * CHUNK, before.begin() + (n + 1) * CHUNK,
                           f.model.begin() + n * CHUNK);
             EXPECT_EQ(cache_flush(f.cache), 0);
         },
         {{0, 5}}},
        {"flushing a region keeps the run inside it",
         16,
         [](file_stack &f) {
             f.write_chunks(0, 8);
             EXPECT_EQ(cache_flush_region(f.cache, 2 * CHUNK, 3 * CHUNK), 0);
             EXPECT_EQ(writes_seen(false), (runs{{2, 3}}));
             EXPECT_EQ(cache_flush(f.cache), 0);
         },
         {{2, 3}, {0, 2}, {5, 3}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        file_stack f(r.chunks > 300 ? 301 * CHUNK : 24 * CHUNK + 700, r.chunks);
        r.make(f);
        EXPECT_EQ(writes_seen(false), r.expected);
        EXPECT_TRUE(f.file_bytes() == f.model);
        EXPECT_EQ(cache_check_consistency(f.cache), 1);
    }
}

TEST(SimpleCacheRuns, AFailingChunkInsideARunLatchesOnlyItself) {
    struct row {
        int run_failures;   // vectored writes over chunk 6 that fail
        int chunk_failures; // single writes of chunk 6 that fail
        int short_writes;   // vectored writes cut short first
        bool latched;
    };
    const row rows[] = {
        {1, 0, 0, false}, // the run fails once: chunk by chunk, all written
        {9, 4, 0, false}, // chunk 6 succeeds at its fifth attempt
        {9, 5, 0, true},  // chunk 6 fails five times: it alone is marked failed
        {0, 0, 3, false}, // short vectored writes go on where they stopped
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.run_failures << "/" << r.chunk_failures << "/" << r.short_writes);
        file_stack f(16 * CHUNK, 16);
        const std::vector<uint8_t> before = f.model;
        f.write_chunks(0, 10);
        g_bad_chunk = 6;
        g_run_failures = r.run_failures;
        g_chunk_failures = r.chunk_failures;
        g_short_writes = r.short_writes;
        testing::internal::CaptureStderr();
        int result = cache_flush(f.cache);
        int e = errno;
        std::string err = testing::internal::GetCapturedStderr();
        if (r.run_failures) {
            EXPECT_NE(err.find("flush_run ("), std::string::npos) << err;
        }
        if (!r.latched) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(f.file_bytes() == f.model);
            EXPECT_TRUE(f.chunks_with(simple_cache_detail::CCF_DIRTY).empty());
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(e, EIO);
        EXPECT_EQ(f.chunks_with(simple_cache_detail::CCF_WRITE_FAILED), std::vector<uint64_t>{6});
        // Chunks before it were written one by one; those after wait, dirty.
        auto file = f.file_bytes();
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + 6 * CHUNK, f.model.begin()));
        EXPECT_EQ(f.chunks_with(simple_cache_detail::CCF_DIRTY),
                  (std::vector<uint64_t>{6, 7, 8, 9}));
        // Dropping the failed chunk clears the latch; the rest then goes out.
        cache_invalidate_region(f.cache, 6 * CHUNK, CHUNK);
        EXPECT_EQ(cache_flush(f.cache), 0);
        std::copy(before.begin() + 6 * CHUNK, before.begin() + 7 * CHUNK,
                  f.model.begin() + 6 * CHUNK);
        EXPECT_TRUE(f.file_bytes() == f.model);
    }
}

TEST(SimpleCacheRuns, LongReadsSkipTheChunksWhereNothingIsDirty) {
    struct row {
        const char *what;
        std::function<void(file_stack &)> prepare;
        uint64_t length;
        bool through; // simple_cache_read_through rather than cache_read
        int reads;    // provider reads
        size_t taken; // chunks newly cached
    };
    const uint64_t offset = 4 * CHUNK, length = 16 * CHUNK;
    auto nothing = [](file_stack &) {};
    auto clean_9 = [](file_stack &f) {
        uint8_t byte;
        EXPECT_EQ(cache_read(f.cache, 9 * CHUNK, &byte, 1), 0);
    };
    const row rows[] = {
        {"nothing cached", nothing, length, false, 1, 0},
        {"nothing cached, read through", nothing, length, true, 1, 0},
        {"a clean chunk cached", clean_9, length, false, 1, 0},
        {"a dirty whole chunk: read around it", [](file_stack &f) { f.write_chunks(10, 1); },
         length, true, 2, 0},
        {"a chunk written in part: its missing bytes are loaded",
         [](file_stack &f) { f.write(12 * CHUNK + 5, 9, 3); }, length, false, 3, 0},
        {"a chunk of the open transaction",
         [](file_stack &f) {
             cache_begin_transaction(f.cache);
             f.write(19 * CHUNK + 8000, 100, 4);
         },
         length, true, 2, 0},
        {"a dirty chunk outside the range", [](file_stack &f) { f.write_chunks(2, 2); }, length,
         false, 1, 0},
        {"a failed direct read is left to the chunks", [](file_stack &) { g_read_failures = 1; },
         length, false, 3, 16}, // then runs of a quarter of the pool
        {"a short read stays in chunks", nothing, 2 * CHUNK, false, 1, 2},
        {"a short read through", nothing, 2 * CHUNK, true, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        file_stack f(32 * CHUNK, 32);
        r.prepare(f);
        g_reads = 0;
        const size_t cached = f.chunks_with(simple_cache_detail::CCF_IN_TREE).size();
        std::vector<uint8_t> out(r.length);
        int result = r.through ? simple_cache_read_through(f.cache, offset, out.data(), r.length)
                               : cache_read(f.cache, offset, out.data(), r.length);
        ASSERT_EQ(result, 0);
        EXPECT_TRUE(out == f.model_range(offset, r.length));
        EXPECT_EQ(g_reads.load(), r.reads);
        EXPECT_EQ(f.chunks_with(simple_cache_detail::CCF_IN_TREE).size() - cached, r.taken);
        if (simple_cache_detail::in_transaction(simple_cache_detail::impl(f.cache)))
            cache_rollback_transaction(f.cache);
        EXPECT_EQ(cache_check_consistency(f.cache), 1);
    }
}

TEST(SimpleCacheRuns, LongWritesOfUncachedChunksGoStraightToTheFile) {
    struct row {
        const char *what;
        std::function<void(file_stack &)> prepare;
        uint64_t offset, length;
        runs direct;                 // what reached the file before any flush
        bool transaction = false;    // written inside one, then rolled back
        bool left_to_chunks = false; // the direct write failed: the chunks hold it
    };
    auto nothing = [](file_stack &) {};
    const row rows[] = {
        {"whole chunks, nothing cached", nothing, 2 * CHUNK, 16 * CHUNK, {{2, 16}}},
        {"ragged ends stay in chunks", nothing, 2 * CHUNK + 100, 16 * CHUNK, {{3, 15}}},
        {"a chunk cached in range",
         [](file_stack &f) { f.write(9 * CHUNK + 1, 1, 1); },
         2 * CHUNK,
         16 * CHUNK,
         {}},
        {"a clean chunk cached in range",
         [](file_stack &f) {
             uint8_t byte;
             EXPECT_EQ(cache_read(f.cache, 17 * CHUNK, &byte, 1), 0);
         },
         2 * CHUNK,
         16 * CHUNK,
         {}},
        {"a short write", nothing, 2 * CHUNK, 7 * CHUNK, {}},
        {"inside a transaction", nothing, 2 * CHUNK, 16 * CHUNK, {}, true},
        {"a failed direct write is left to the chunks",
         [](file_stack &) { g_chunk_failures = 1; },
         0,
         16 * CHUNK,
         {{0, 16}},
         false,
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        file_stack f(32 * CHUNK, 32);
        const std::vector<uint8_t> before = f.model;
        r.prepare(f);
        g_bad_chunk = 0;
        {
            std::lock_guard lock(g_mutex);
            g_writes.clear();
        }
        if (r.transaction) cache_begin_transaction(f.cache);
        f.write(r.offset, r.length, 11);
        EXPECT_EQ(writes_seen(false), r.direct);
        if (r.transaction) {
            cache_rollback_transaction(f.cache);
            f.model = before;
        }
        const auto cached = f.chunks_with(simple_cache_detail::CCF_IN_TREE);
        for (const auto &w : r.direct) // none of them was copied into a chunk
            for (uint64_t n = w.first; n < w.first + w.second; ++n)
                EXPECT_EQ(std::count(cached.begin(), cached.end(), n), r.left_to_chunks ? 1 : 0)
                    << n;
        EXPECT_TRUE(f.read(0, 32 * CHUNK) == f.model);
        ASSERT_EQ(cache_flush(f.cache), 0);
        EXPECT_TRUE(f.file_bytes() == f.model);
        EXPECT_TRUE(f.chunks_with(simple_cache_detail::CCF_WRITE_FAILED).empty());
    }
}

// Writers, flushes and long reads on one file at once, with the background
// writer: every thread owns its own chunks, so each can check what it reads.
TEST(SimpleCacheRuns, ThreadsWritingFlushingAndReadingLongRangesAgree) {
    constexpr int THREADS = 4;
    constexpr uint64_t PER_THREAD = 24; // chunks
    file_stack f(THREADS * PER_THREAD * CHUNK, 48, true);
    jt_fd_set_system_calls(nullptr);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(uint32_t(t + 1));
            const uint64_t base = t * PER_THREAD * CHUNK, span = PER_THREAD * CHUNK;
            std::vector<uint8_t> buffer(span);
            for (int i = 0; i < 150; ++i) {
                const uint64_t offset = base + rng() % span;
                const uint64_t length =
                    1 + rng() % std::min<uint64_t>(3 * CHUNK, base + span - offset);
                switch (rng() % 5) {
                case 4: { // a long write of whole chunks
                    const uint64_t start = base + (rng() % 8) * CHUNK;
                    const uint64_t n = (8 + rng() % 8) * CHUNK;
                    auto data = random_bytes(n, rng());
                    if (cache_write(f.cache, start, data.data(), n) != 0) ++mismatches;
                    std::copy(data.begin(), data.end(), f.model.begin() + start);
                    break;
                }
                case 0:
                case 1: {
                    auto data = random_bytes(length, rng());
                    if (cache_write(f.cache, offset, data.data(), length) != 0) ++mismatches;
                    std::copy(data.begin(), data.end(), f.model.begin() + offset);
                    break;
                }
                case 2:
                    if (cache_flush_region(f.cache, base, span) != 0) ++mismatches;
                    break;
                case 3: {
                    const uint64_t start = base + (rng() % 8) * CHUNK;
                    const uint64_t n = base + span - start;
                    int r = rng() % 2 ? simple_cache_read_through(f.cache, start, buffer.data(), n)
                                      : cache_read(f.cache, start, buffer.data(), n);
                    if (r != 0 ||
                        !std::equal(buffer.begin(), buffer.begin() + n, f.model.begin() + start))
                        ++mismatches;
                }
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_TRUE(f.file_bytes() == f.model);
}

// cache_writev through each kind: a descriptor in one request, a window
// shifted onto its parent and checked against its bounds, other kinds in a
// loop of writes.
TEST(CacheWritev, DescriptorsWindowsAndOtherKinds) {
    file_stack f(8 * CHUNK, 4);
    auto a = random_bytes(100, 1), b = random_bytes(3000, 2), c = random_bytes(1, 3);
    struct iovec buffers[] = {
        {a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}};
    auto expect_at = [&](const std::vector<uint8_t> &file, uint64_t at) {
        EXPECT_TRUE(std::equal(a.begin(), a.end(), file.begin() + at));
        EXPECT_TRUE(std::equal(b.begin(), b.end(), file.begin() + at + 100));
        EXPECT_EQ(file[at + 3100], c[0]);
    };
    g_short_writes = 1;
    ASSERT_EQ(cache_writev(f.fd, 10, buffers, 4), 0);
    expect_at(f.file_bytes(), 10);
    EXPECT_EQ(writes_seen(true).size(), 2u) << "a short write is continued";
    EXPECT_TRUE(cache_writes_vectored(f.fd));

    cache_ref window = window_cache_create(f.fd, 5000, 4000);
    EXPECT_TRUE(cache_writes_vectored(window));
    ASSERT_EQ(cache_writev(window, 7, buffers, 4), 0);
    expect_at(f.file_bytes(), 5007);
    EXPECT_EQ(cache_writev(window, 1000, buffers, 4), -1) << "past the window's end";
    EXPECT_EQ(errno, EINVAL);
    cache_release(window);

    cache_ref other = recording_provider_create(8 * CHUNK, 512);
    recording_provider(other).image.assign(8 * CHUNK, 0);
    EXPECT_FALSE(cache_writes_vectored(other));
    ASSERT_EQ(cache_writev(other, 20, buffers, 4), 0);
    expect_at(recording_provider(other).snapshot_image(), 20);
    EXPECT_EQ(recording_provider(other).count(true), 3u);
    cache_release(other);

    g_bad_chunk = 0;
    g_run_failures = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache_writev(f.fd, 0, buffers, 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("pwritev failed"), std::string::npos);
}

} // namespace
