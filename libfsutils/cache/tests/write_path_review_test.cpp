// Faults of the write path found in review: a chunk cache over a descriptor
// over a real file, checked against the file's bytes read with plain pread.
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/window_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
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

// A temporary file filled with random bytes, a reopenable descriptor on it
// and a chunk cache (no background writer unless asked) on the descriptor.
struct file_stack {
    std::string path;
    cache_ref fd = nullptr;
    cache_ref cache = nullptr;

    file_stack(uint64_t size, uint64_t chunks, uint32_t seed, bool writer = false) {
        char name[] = "/tmp/korvane-write-path-XXXXXX";
        int raw = mkstemp(name);
        EXPECT_GE(raw, 0);
        path = name;
        auto bytes = random_bytes(size, seed);
        EXPECT_EQ(pwrite(raw, bytes.data(), size, 0), ssize_t(size));
        close(raw);
        fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        EXPECT_NE(fd, nullptr);
        simple_cache_options options{!writer, chunks};
        cache = simple_cache_create_with_options(fd, &options);
        EXPECT_NE(cache, nullptr);
    }
    ~file_stack() {
        cache_release(cache);
        cache_release(fd);
        unlink(path.c_str());
    }
    // What the file holds, read past every cache of ours.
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
};

// ---- size changes ----

// Cutting a file discards the bytes past the new end: whatever the cache held
// there, clean or dirty, must not come back when the file grows again.
TEST(WritePathSetSize, BytesCutOffReadAsZerosAfterGrowingAgain) {
    struct step {
        const char *what;
        uint64_t write_offset, write_length; // 0 length: only read it into the cache
        uint64_t cut;                        // new size, then grown back
    };
    const uint64_t size = 8 * CHUNK;
    const step steps[] = {
        {"clean chunk wholly past the cut", 6 * CHUNK, 0, 4 * CHUNK},
        {"dirty whole chunk past the cut", 6 * CHUNK, CHUNK, 4 * CHUNK},
        {"dirty partial chunk past the cut", 6 * CHUNK + 100, 300, 4 * CHUNK},
        {"clean chunk the cut goes through", 3 * CHUNK, 0, 3 * CHUNK + 1000},
        {"dirty chunk the cut goes through", 3 * CHUNK, CHUNK, 3 * CHUNK + 1000},
        {"masked dirty chunk the cut goes through", 3 * CHUNK + 1500, 200, 3 * CHUNK + 1000},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        file_stack f(size, 16, 7);
        std::vector<uint8_t> model = f.file_bytes();
        if (s.write_length) {
            auto data = random_bytes(s.write_length, 8);
            ASSERT_EQ(cache_write(f.cache, s.write_offset, data.data(), s.write_length), 0);
            std::copy(data.begin(), data.end(), model.begin() + s.write_offset);
        } else {
            f.read(s.write_offset, CHUNK);
        }
        ASSERT_EQ(cache_set_size(f.cache, s.cut), 0);
        ASSERT_EQ(cache_set_size(f.cache, size), 0);
        std::fill(model.begin() + s.cut, model.end(), 0);
        EXPECT_EQ(f.read(0, size) == model, true);
        ASSERT_EQ(cache_flush(f.cache), 0);
        EXPECT_EQ(f.file_bytes() == model, true);
    }
}

// A write-back already on its way to the file when the file is cut must not
// extend it again afterwards.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cond;
bool g_gate_armed = false, g_gate_entered = false, g_gate_open = false;
ssize_t gated_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    {
        std::unique_lock lock(g_gate_mutex);
        if (g_gate_armed) {
            g_gate_armed = false;
            g_gate_entered = true;
            g_gate_cond.notify_all();
            g_gate_cond.wait(lock, [] { return g_gate_open; });
        }
    }
    return jt_fd_default_system_calls()->pwrite(fd, buffer, length, offset);
}

TEST(WritePathSetSize, CutWaitsForAWriteBackInFlight) {
    const uint64_t size = 8 * CHUNK, cut = 4 * CHUNK;
    file_stack f(size, 16, 23);
    std::vector<uint8_t> model = f.file_bytes();
    auto data = random_bytes(CHUNK, 24);
    ASSERT_EQ(cache_write(f.cache, 6 * CHUNK, data.data(), data.size()), 0);
    static const jt_fd_system_calls calls = {jt_fd_default_system_calls()->pread, gated_pwrite,
                                             jt_fd_default_system_calls()->ioctl};
    g_gate_armed = true;
    g_gate_entered = g_gate_open = false;
    jt_fd_set_system_calls(&calls);
    std::thread flusher([&] { EXPECT_EQ(cache_flush(f.cache), 0); });
    {
        std::unique_lock lock(g_gate_mutex);
        g_gate_cond.wait(lock, [] { return g_gate_entered; });
    }
    std::thread cutter([&] { EXPECT_EQ(cache_set_size(f.cache, cut), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(g_gate_mutex);
        g_gate_open = true;
        g_gate_cond.notify_all();
    }
    flusher.join();
    cutter.join();
    jt_fd_set_system_calls(nullptr);
    model.resize(cut);
    EXPECT_EQ(cache_size(f.cache), cut);
    EXPECT_EQ(f.file_bytes().size(), cut);
    EXPECT_EQ(f.file_bytes() == model, true);
}

// ---- moves ----

// A move on a chunk cache is done by the provider; every cached chunk it
// lands on must be dropped or it overwrites the moved data later.
TEST(WritePathMove, DestinationPastTheEndIsRefusedNotHalfInvalidated) {
    const uint64_t size = 8 * CHUNK;
    file_stack f(size, 16, 11);
    std::vector<uint8_t> model = f.file_bytes();
    // Dirty bytes in the last chunk, where the destination begins.
    auto dirty = random_bytes(1024, 12);
    ASSERT_EQ(cache_write(f.cache, size - 4096, dirty.data(), dirty.size()), 0);
    std::copy(dirty.begin(), dirty.end(), model.begin() + (size - 4096));

    cache_move_options o{};
    errno = 0;
    EXPECT_EQ(cache_move(f.cache, 0, size - 4096, CHUNK, &o), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(cache_write_skipping_bad_blocks(f.cache, model.data(), 16, size - 4096, &o), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(f.read(0, size) == model, true);
    ASSERT_EQ(cache_flush(f.cache), 0);
    EXPECT_EQ(f.file_bytes() == model, true);
}

// A length that is not a whole number of blocks fails, whatever kind the
// move goes through, rather than moving the whole blocks and succeeding.
TEST(WritePathMove, PartialBlockLengthFailsWithEinvalAndLosesNothing) {
    const uint64_t size = 8 * CHUNK;
    struct kind {
        const char *what;
        std::function<cache_ref(file_stack &)> target;
    };
    const kind kinds[] = {
        {"descriptor", [](file_stack &f) { return cache_retain(f.fd); }},
        {"chunk cache", [](file_stack &f) { return cache_retain(f.cache); }},
        {"window over the chunk cache",
         [](file_stack &f) { return window_cache_create(f.cache, 0, 8 * CHUNK); }},
    };
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.what);
        file_stack f(size, 16, 13);
        std::vector<uint8_t> model = f.file_bytes();
        // Unwritten data where the move would land: a refused move keeps it.
        auto dirty = random_bytes(CHUNK + 3000, 14);
        ASSERT_EQ(cache_write(f.cache, 2 * CHUNK - 500, dirty.data(), dirty.size()), 0);
        std::copy(dirty.begin(), dirty.end(), model.begin() + (2 * CHUNK - 500));
        cache_ref target = k.target(f);
        cache_move_options o{};
        o.block_size = 512;
        errno = 0;
        EXPECT_EQ(cache_move(target, 0, 2 * CHUNK, 1000, &o), -1);
        EXPECT_EQ(errno, EINVAL);
        cache_release(target);
        EXPECT_EQ(f.read(0, size) == model, true);
        ASSERT_EQ(cache_flush(f.cache), 0);
        EXPECT_EQ(f.file_bytes() == model, true);
    }
}

// ---- reopening ----

std::vector<int> g_opens;
int recording_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    g_opens.push_back(flags);
    return open(path, flags & ~O_DIRECT, mode); // the test writes unaligned buffers
}

// A descriptor the pool closed while idle is reopened with the access and
// status flags it was made with, but never creates, truncates or insists on
// creating the file again.
TEST(WritePathReopen, ReopenKeepsAccessFlagsButNeverCreatesOrTruncates) {
    struct reopen_case {
        const char *what;
        int flags;
        bool replace_descriptor; // jt_set_file_descriptor with a fresh one first
        int kept, dropped;
    };
    const reopen_case cases[] = {
        {"created and truncated", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, false,
         O_RDWR | O_DIRECT | O_CLOEXEC, O_CREAT | O_TRUNC | O_EXCL},
        {"created exclusively", O_RDWR | O_CREAT | O_EXCL, false, O_RDWR, O_CREAT | O_EXCL},
        {"descriptor replaced", O_RDWR | O_CLOEXEC, true, O_RDWR | O_CLOEXEC, O_CREAT | O_TRUNC},
    };
    for (const reopen_case &c : cases) {
        SCOPED_TRACE(c.what);
        char dir[] = "/tmp/korvane-reopen-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string path = std::string(dir) + "/image";
        if (!(c.flags & O_CREAT)) close(open(path.c_str(), O_RDWR | O_CREAT, 0600));
        g_opens.clear();
        cache_ref d = jt_fd_open(recording_open, path.c_str(), c.flags, 0600);
        ASSERT_NE(d, nullptr) << std::strerror(errno);
        auto data = random_bytes(4096, 21);
        ASSERT_EQ(cache_write(d, 0, data.data(), data.size()), 0);
        if (c.replace_descriptor) jt_set_file_descriptor(d, open(path.c_str(), c.flags));
        jt_fd_close_idle();
        std::vector<uint8_t> back(4096);
        ASSERT_EQ(cache_read(d, 0, back.data(), back.size()), 0) << std::strerror(errno);
        EXPECT_EQ(back, data);
        ASSERT_GE(g_opens.size(), 2u);
        const int reopen = g_opens.back();
        EXPECT_EQ(reopen & c.kept, c.kept) << std::hex << reopen;
        EXPECT_EQ(reopen & c.dropped, 0) << std::hex << reopen;
        cache_release(d);
        unlink(path.c_str());
        rmdir(dir);
    }
}

// ---- errno ----

// The error of a failed write survives the message printed about it, also
// when standard error itself cannot be written.
int g_fail_errno = 0;
ssize_t failing_pwrite(int, const void *, size_t, off_t) {
    errno = g_fail_errno;
    return -1;
}

TEST(WritePathErrno, FailedWriteKeepsItsErrnoWhenStandardErrorIsBroken) {
    struct failure {
        const char *what;
        int expected;
        std::function<int(file_stack &)> call;
    };
    const failure failures[] = {
        {"descriptor write fails", ENOSPC,
         [](file_stack &f) {
             static const jt_fd_system_calls calls = {jt_fd_default_system_calls()->pread,
                                                      failing_pwrite,
                                                      jt_fd_default_system_calls()->ioctl};
             g_fail_errno = ENOSPC;
             jt_fd_set_system_calls(&calls);
             std::vector<uint8_t> data(CHUNK, 1);
             int r = cache_write(f.fd, 0, data.data(), data.size());
             jt_fd_set_system_calls(nullptr);
             return r;
         }},
        {"no chunk free for a whole-chunk write", ENOBUFS,
         [](file_stack &f) {
             std::vector<uint8_t> data(3 * CHUNK, 2);
             cache_begin_transaction(f.cache);
             int r = cache_write(f.cache, 0, data.data(), data.size());
             cache_rollback_transaction(f.cache);
             return r;
         }},
    };
    for (const failure &c : failures) {
        SCOPED_TRACE(c.what);
        file_stack f(8 * CHUNK, 2, 17);
        int saved_stderr = dup(STDERR_FILENO);
        int read_only = open("/dev/null", O_RDONLY);
        dup2(read_only, STDERR_FILENO); // writes to it fail with EBADF
        close(read_only);
        errno = 0;
        int r = c.call(f);
        int e = errno;
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e, c.expected) << std::strerror(e);
    }
}

// ---- combined stress ----

// Random writes, reads, moves, flushes, invalidations, size changes and
// transactions on a chunk cache over a descriptor over a real file, with idle
// descriptors closed now and then so that the descriptor is reopened. The
// cache must agree with a byte array at every read, and the file with it
// after the final flush.
TEST(WritePathStress, ChunkCacheOverDescriptorAgreesWithAByteArrayAndTheFile) {
    const uint64_t max_size = 24 * CHUNK;
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        file_stack f(16 * CHUNK, 10, seed, seed == 3);
        std::vector<uint8_t> model = f.file_bytes();
        std::mt19937 rng(seed * 7919);
        auto range = [&](uint64_t max_length) {
            uint64_t offset = rng() % model.size();
            uint64_t length = 1 + rng() % std::min<uint64_t>(max_length, model.size() - offset);
            return std::pair{offset, length};
        };
        for (int op = 0; op < 1500; ++op) {
            unsigned dice = rng() % 100;
            const uint64_t size = model.size();
            if (dice < 30) {
                auto [offset, length] = range(3 * CHUNK);
                auto data = random_bytes(length, rng());
                ASSERT_EQ(cache_write(f.cache, offset, data.data(), length), 0) << errno;
                std::copy(data.begin(), data.end(), model.begin() + offset);
            } else if (dice < 55) {
                auto [offset, length] = range(4 * CHUNK);
                std::vector<uint8_t> got(length);
                ASSERT_EQ(cache_read(f.cache, offset, got.data(), length), 0) << errno;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + offset))
                    << "op " << op << " offset " << offset << " length " << length;
            } else if (dice < 63) {
                const uint64_t blocks = size / 512;
                uint64_t count = 1 + rng() % std::min<uint64_t>(blocks / 2, 40);
                uint64_t from = rng() % (blocks - count + 1), to = rng() % (blocks - count + 1);
                cache_move_options o{};
                o.flags = rng() % 8 == 0 ? CACHE_MOVE_VERIFY | CACHE_MOVE_ROLLBACK : 0;
                ASSERT_EQ(cache_move(f.cache, from * 512, to * 512, count * 512, &o), 0) << errno;
                std::vector<uint8_t> moved(model.begin() + from * 512,
                                           model.begin() + (from + count) * 512);
                std::copy(moved.begin(), moved.end(), model.begin() + to * 512);
            } else if (dice < 68) {
                ASSERT_EQ(cache_flush(f.cache), 0) << errno;
            } else if (dice < 73) {
                auto [offset, length] = range(4 * CHUNK);
                ASSERT_EQ(cache_flush_region(f.cache, offset, length), 0) << errno;
            } else if (dice < 78) {
                // Flushed first, so that invalidating loses nothing.
                auto [offset, length] = range(4 * CHUNK);
                ASSERT_EQ(cache_flush_region(f.cache, offset, length), 0) << errno;
                cache_invalidate_region(f.cache, offset, length);
            } else if (dice < 83) {
                uint64_t new_size = 512 * (8 + rng() % (max_size / 512 - 8)) + rng() % 2 * 100;
                ASSERT_EQ(cache_set_size(f.cache, new_size), 0) << errno;
                model.resize(new_size, 0);
            } else if (dice < 86) {
                jt_fd_close_idle();
            } else if (dice < 90) {
                // Around the cache, straight to the descriptor, in blocks.
                const uint64_t blocks = size / 512;
                uint64_t count = 1 + rng() % std::min<uint64_t>(blocks, 24);
                uint64_t at = 512 * (rng() % (blocks - count + 1));
                cache_move_options o{};
                std::vector<uint8_t> buffer(count * 512);
                if (rng() % 2) {
                    buffer = random_bytes(count * 512, rng());
                    ASSERT_EQ(
                        cache_write_skipping_bad_blocks(f.cache, buffer.data(), count, at, &o), 0)
                        << errno;
                    std::copy(buffer.begin(), buffer.end(), model.begin() + at);
                } else {
                    ASSERT_EQ(cache_read_skipping_bad_blocks(f.cache, buffer.data(), count, at, &o),
                              0)
                        << errno;
                    ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), model.begin() + at));
                }
            } else {
                cache_begin_transaction(f.cache);
                std::vector<uint8_t> inside = model;
                int writes = 1 + rng() % 3;
                for (int w = 0; w < writes; ++w) {
                    uint64_t offset = rng() % size;
                    uint64_t length = 1 + rng() % std::min<uint64_t>(4000, size - offset);
                    auto data = random_bytes(length, rng());
                    ASSERT_EQ(cache_write(f.cache, offset, data.data(), length), 0) << errno;
                    std::copy(data.begin(), data.end(), inside.begin() + offset);
                }
                uint64_t offset = rng() % size, length = std::min<uint64_t>(3000, size - offset);
                std::vector<uint8_t> got(length);
                ASSERT_EQ(cache_read(f.cache, offset, got.data(), length), 0) << errno;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), inside.begin() + offset));
                if (rng() % 2) {
                    cache_commit_transaction(f.cache);
                    model = inside;
                } else {
                    cache_rollback_transaction(f.cache);
                }
            }
        }
        ASSERT_EQ(cache_flush(f.cache), 0) << errno;
        EXPECT_EQ(f.read(0, model.size()) == model, true);
        EXPECT_EQ(f.file_bytes() == model, true);
        EXPECT_EQ(cache_check_consistency(f.cache), 1);
    }
}

} // namespace
