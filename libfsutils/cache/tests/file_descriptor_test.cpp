// The descriptor kind: the pool's bound on open descriptors, reopening,
// sector handling on character devices and the device block-move request.
#include "libfsutils/jt_file_descriptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t size, uint8_t seed = 1) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 13 + seed + (i >> 9));
    return v;
}

// Operating-system descriptors of this process whose target starts with
// prefix (or, with `exact`, is the path itself).
int count_open(const std::string &prefix, bool exact = false) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        ssize_t n = readlink(link.c_str(), target, sizeof target);
        std::string name(target, size_t(n > 0 ? n : 0));
        if (exact ? name == prefix : name.rfind(prefix, 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

class FileDescriptor : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string base = ::testing::TempDir() + "jt_fd_XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir_ = base + "/";
    }
    void TearDown() override {
        jt_fd_set_system_calls(nullptr);
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const std::string &name) const { return dir_ + name; }
    void write_file(const std::string &p, const std::vector<uint8_t> &data) {
        FILE *f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
    }
    std::vector<uint8_t> read_file(const std::string &p) {
        std::vector<uint8_t> data;
        FILE *f = std::fopen(p.c_str(), "rb");
        if (!f) return data;
        int ch;
        while ((ch = std::fgetc(f)) != EOF) data.push_back(uint8_t(ch));
        std::fclose(f);
        return data;
    }
    std::string dir_;
};

// An open callback that records the flags of every (re)open.
std::mutex g_open_mutex;
std::vector<int> g_open_flags;
int recording_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, unsigned));
        va_end(args);
    }
    {
        std::lock_guard lock(g_open_mutex);
        g_open_flags.push_back(flags);
    }
    return ::open(path, flags, mode);
}

TEST_F(FileDescriptor, ReadWriteGeometryAndPastTheEnd) {
    std::string p = path("data");
    cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(is_jt_fd(d));
    EXPECT_STREQ(cache_class_name(d), "jt_fd");
    EXPECT_TRUE(jt_fd_is_reopenable(d));
    EXPECT_TRUE(jt_fd_is_writable(d));
    EXPECT_STREQ(jt_fd_path(d), p.c_str());

    auto data = pattern(10000);
    ASSERT_EQ(cache_write(d, 0, data.data(), data.size()), 0);
    std::vector<uint8_t> back(10000);
    ASSERT_EQ(cache_read(d, 0, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
    uint64_t size = 0;
    uint32_t block = 0;
    ASSERT_EQ(cache_get_geometry(d, &size, &block), 0);
    EXPECT_EQ(size, 10000u);
    EXPECT_EQ(block, 512u); // an image file is a device of 512-byte sectors
    EXPECT_EQ(cache_sync(d), 0);

    // Past the end: a short count from jt_pread, EIO from the read slot.
    EXPECT_EQ(jt_pread(d, back.data(), 100, 9950), 50);
    errno = 0;
    EXPECT_EQ(cache_read(d, 9950, back.data(), 100), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(jt_pread(d, back.data(), 100, 20000), 0);

    ASSERT_EQ(cache_set_size(d, 4096), 0);
    EXPECT_EQ(cache_size(d), 4096u);

    // A reopenable descriptor never hands out its raw number.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(jt_fd_fileno(d), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: unsafe attempt to use jt_file_descriptor!\n");
    cache_release(d);
    EXPECT_EQ(count_open(dir_), 0);

    // One made from a descriptor is not reopenable; the system names its path.
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    cache_ref plain = jt_fd_create_with_fd(fd);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(jt_fd_is_reopenable(plain));
    EXPECT_FALSE(jt_fd_is_writable(plain));
    EXPECT_EQ(jt_fd_fileno(plain), fd);
    EXPECT_STREQ(jt_fd_path(plain), p.c_str());
    ASSERT_EQ(cache_read(plain, 100, back.data(), 100), 0);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data() + 100, 100));
    cache_release(plain);
    EXPECT_EQ(count_open(dir_), 0);
}

TEST_F(FileDescriptor, BadInputIsAnError) {
    std::string p = path("data");
    write_file(p, pattern(4096));
    cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDWR);
    ASSERT_NE(d, nullptr);
    uint8_t buffer[200];
    struct range_case {
        uint64_t offset, length;
    };
    const range_case overflowing[] = {
        {UINT64_MAX - 10, 100},
        {uint64_t(INT64_MAX) + 1, 2},
        {uint64_t(INT64_MAX) - 50, 100},
        {CACHE_SPARSE_OFFSET - 1, 100},
    };
    for (const auto &rc : overflowing) {
        errno = 0;
        EXPECT_EQ(cache_read(d, rc.offset, buffer, rc.length), -1) << rc.offset;
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(cache_write(d, rc.offset, buffer, rc.length), -1) << rc.offset;
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(jt_pread(d, buffer, 10, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cache_set_size(d, UINT64_MAX), -1);
    EXPECT_EQ(read_file(p).size(), 4096u);

    // Null descriptors.
    errno = 0;
    EXPECT_EQ(jt_pread(nullptr, buffer, 10, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(lock_fd(nullptr), -1);
    EXPECT_EQ(jt_fd_path(nullptr), nullptr);
    EXPECT_EQ(jt_fd_open_flags(nullptr), -1);
    EXPECT_FALSE(is_jt_fd(nullptr));
    EXPECT_EQ(jt_fd_open(nullptr, nullptr, O_RDONLY), nullptr);

    // A closed descriptor answers EBADF to everything, and stays closed.
    jt_close(d);
    EXPECT_EQ(count_open(dir_), 0);
    auto expect_ebadf = [](long result) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
    };
    expect_ebadf(cache_read(d, 0, buffer, 10));
    expect_ebadf(cache_write(d, 0, buffer, 10));
    expect_ebadf(cache_get_geometry(d, nullptr, nullptr));
    expect_ebadf(cache_sync(d));
    expect_ebadf(jt_pwrite(d, buffer, 10, 0));
    expect_ebadf(lock_fd(d));
    jt_close(d);
    cache_release(d);

    // Closing one that was closed while idle closes it for good.
    cache_ref idle = jt_fd_open(nullptr, p.c_str(), O_RDWR);
    ASSERT_NE(idle, nullptr);
    jt_fd_close_idle();
    jt_close(idle);
    expect_ebadf(cache_read(idle, 0, buffer, 10));
    EXPECT_EQ(count_open(dir_), 0);
    cache_release(idle);

    // A path that cannot be opened gives no descriptor.
    ::testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(jt_fd_open(nullptr, path("missing").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ::testing::internal::GetCapturedStderr();
}

// The lock bits of ours travel with the open flags of the descriptor they
// were recorded for, and go when it is replaced.
TEST_F(FileDescriptor, LockBitsBelongToTheHeldDescriptor) {
    std::string p = path("locked");
    int raw = open(p.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(raw, 0);
    cache_ref d = jt_fd_create(raw, nullptr, nullptr, fcntl(raw, F_GETFL) | JT_O_SHLOCK, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(jt_fd_open_flags(d) & (JT_O_SHLOCK | JT_O_EXLOCK), JT_O_SHLOCK);
    EXPECT_TRUE(jt_fd_is_writable(d));
    jt_set_file_descriptor(d, JT_FD_CLOSED);
    EXPECT_EQ(jt_fd_open_flags(d) & (JT_O_SHLOCK | JT_O_EXLOCK), 0);
    int again = open(p.c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    jt_set_file_descriptor_flags(d, again, fcntl(again, F_GETFL) | JT_O_EXLOCK);
    EXPECT_EQ(jt_fd_open_flags(d) & (JT_O_SHLOCK | JT_O_EXLOCK), JT_O_EXLOCK);
    EXPECT_FALSE(jt_fd_is_writable(d));
    EXPECT_EQ(jt_fd_fileno(d), again);
    cache_release(d);
}

TEST_F(FileDescriptor, ReopenNeverCreatesOrTruncates) {
    std::string p = path("data");
    {
        std::lock_guard lock(g_open_mutex);
        g_open_flags.clear();
    }
    cache_ref d = jt_fd_open(recording_open, p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(jt_fd_open_flags(d) & (O_CREAT | O_TRUNC), 0);
    auto data = pattern(3000);
    ASSERT_EQ(cache_write(d, 0, data.data(), data.size()), 0);

    for (int round = 0; round < 3; ++round) {
        jt_fd_close_idle();
        EXPECT_EQ(count_open(dir_), 0);
        std::vector<uint8_t> back(3000);
        ASSERT_EQ(cache_read(d, 0, back.data(), back.size()), 0);
        EXPECT_EQ(back, data);
    }
    std::lock_guard lock(g_open_mutex);
    ASSERT_EQ(g_open_flags.size(), 4u);
    EXPECT_EQ(g_open_flags[0] & (O_CREAT | O_TRUNC), O_CREAT | O_TRUNC);
    for (size_t i = 1; i < g_open_flags.size(); ++i) {
        EXPECT_EQ(g_open_flags[i] & (O_CREAT | O_TRUNC), 0);
        EXPECT_EQ(g_open_flags[i] & O_ACCMODE, O_RDWR);
    }
    cache_release(d);
    EXPECT_EQ(read_file(p), data);
}

TEST_F(FileDescriptor, FailedReopenAnswersEbadfFromThenOn) {
    std::string p = path("data");
    write_file(p, pattern(1024));
    cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDONLY);
    ASSERT_NE(d, nullptr);
    jt_fd_close_idle();
    ASSERT_EQ(unlink(p.c_str()), 0);

    uint8_t buffer[16];
    ::testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(cache_read(d, 0, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to (re)open file descriptor (" + p + "): " + std::strerror(ENOENT) + "\n");

    // Even once the file is back, the descriptor stays unusable.
    write_file(p, pattern(1024));
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(cache_read(d, 0, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(count_open(dir_), 0);
    cache_release(d);
}

// Creates `count` reopenable descriptors over files filled with their index.
std::vector<cache_ref> make_pool(const std::string &dir, int count,
                                 std::vector<std::string> *paths) {
    std::vector<cache_ref> pool;
    for (int i = 0; i < count; ++i) {
        std::string p = dir + "f" + std::to_string(i);
        cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (!d) return pool;
        std::vector<uint8_t> data(512, uint8_t(i));
        if (cache_write(d, 0, data.data(), data.size()) != 0) return pool;
        pool.push_back(d);
        if (paths) paths->push_back(p);
    }
    return pool;
}

TEST_F(FileDescriptor, PoolNeverHoldsMoreThanTheLimitAcrossThreads) {
    constexpr int descriptors = 150;
    std::vector<cache_ref> pool = make_pool(dir_, descriptors, nullptr);
    ASSERT_EQ(pool.size(), size_t(descriptors));
    EXPECT_LE(count_open(dir_), int(JT_FD_MAX_OPEN));

    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread monitor([&] {
        while (!done.load()) {
            int n = count_open(dir_);
            if (n > most.load()) most = n;
        }
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(unsigned(t) + 1);
            for (int i = 0; i < 300; ++i) {
                int a = int(random() % descriptors);
                int b = int(random() % descriptors);
                if (lock_fd(pool[a]) != 0) {
                    ++bad;
                    continue;
                }
                bool second = b != a && lock_fd(pool[b]) == 0;
                uint8_t buffer[16];
                if (jt_pread(pool[a], buffer, sizeof buffer, 100) != 16 || buffer[0] != uint8_t(a))
                    ++bad;
                if (second) {
                    if (cache_read(pool[b], 0, buffer, sizeof buffer) != 0 ||
                        buffer[15] != uint8_t(b))
                        ++bad;
                    unlock_fd(pool[b]);
                }
                unlock_fd(pool[a]);
            }
        });
    }
    for (auto &w : workers) w.join();
    done = true;
    monitor.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(most.load(), int(JT_FD_MAX_OPEN));
    EXPECT_GT(most.load(), 0);
    for (cache_ref d : pool) cache_release(d);
    EXPECT_EQ(count_open(dir_), 0);
}

TEST_F(FileDescriptor, UseBeyondTheLimitWaitsOrClosesTheLeastRecentlyUsedIdleOne) {
    const int limit = int(JT_FD_MAX_OPEN);
    std::vector<std::string> paths;
    std::vector<cache_ref> pool = make_pool(dir_, limit + 1, &paths);
    ASSERT_EQ(pool.size(), size_t(limit + 1));
    for (int i = 0; i < limit; ++i) ASSERT_EQ(lock_fd(pool[i]), 0);
    EXPECT_EQ(count_open(dir_), limit);

    // Every slot is in use: the next use waits.
    auto waiting = std::async(std::launch::async, [&] { return lock_fd(pool[limit]); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(count_open(paths[limit], true), 0);

    // Ending one use frees its slot for the waiter.
    unlock_fd(pool[5]);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(count_open(paths[5], true), 0);
    EXPECT_EQ(count_open(paths[limit], true), 1);
    EXPECT_EQ(count_open(dir_), limit);

    // With idle ones about, the least recently used is closed without waiting.
    unlock_fd(pool[7]);
    unlock_fd(pool[8]);
    auto immediate = std::async(std::launch::async, [&] { return lock_fd(pool[5]); });
    ASSERT_EQ(immediate.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(immediate.get(), 0);
    EXPECT_EQ(count_open(paths[7], true), 0);
    EXPECT_EQ(count_open(paths[8], true), 1);
    EXPECT_EQ(count_open(paths[5], true), 1);
    EXPECT_EQ(count_open(dir_), limit);

    for (int i = 0; i <= limit; ++i)
        if (i != 7 && i != 8) unlock_fd(pool[i]);
    for (int i = 0; i <= limit; ++i) {
        uint8_t byte = 0;
        ASSERT_EQ(cache_read(pool[i], 511, &byte, 1), 0);
        EXPECT_EQ(byte, uint8_t(i));
    }
    for (cache_ref d : pool) cache_release(d);
    EXPECT_EQ(count_open(dir_), 0);
}

// System calls that record what the kind asks of the system.
struct io_call {
    char op; // 'r' pread, 'w' pwrite
    size_t length;
    off_t offset;
    bool operator==(const io_call &) const = default;
};
std::mutex g_io_mutex;
std::vector<io_call> g_io;
size_t g_write_limit = SIZE_MAX; // a device that writes at most this much per call
std::atomic<int> g_move_requests{0};
int g_move_answer = ENOTTY; // 0: the request succeeds
jt_fd_move_record g_last_record;

ssize_t recording_pread(int fd, void *buffer, size_t length, off_t offset) {
    {
        std::lock_guard lock(g_io_mutex);
        g_io.push_back({'r', length, offset});
    }
    return ::pread(fd, buffer, length, offset);
}
ssize_t recording_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    {
        std::lock_guard lock(g_io_mutex);
        g_io.push_back({'w', length, offset});
    }
    return ::pwrite(fd, buffer, std::min(length, g_write_limit), offset);
}
int recording_ioctl(int fd, unsigned long request, void *argument) {
    if (request != JT_FD_MOVE_REQUEST)
        return jt_fd_default_system_calls()->ioctl(fd, request, argument);
    ++g_move_requests;
    std::memcpy(&g_last_record, argument, sizeof g_last_record);
    if (g_move_answer == 0) return 0;
    errno = g_move_answer;
    return -1;
}
const jt_fd_system_calls g_recording_calls = {recording_pread, recording_pwrite, recording_ioctl};

std::vector<io_call> take_io() {
    std::lock_guard lock(g_io_mutex);
    return std::exchange(g_io, {});
}

TEST_F(FileDescriptor, CharacterDeviceReadsWholeSectors) {
    std::string p = path("device");
    const auto data = pattern(4096);
    write_file(p, data);
    cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDWR);
    ASSERT_NE(d, nullptr);
    reinterpret_cast<jt_file_descriptor *>(d)->flags |= JT_FD_CHARACTER_DEVICE;
    jt_fd_set_system_calls(&g_recording_calls);

    struct read_case {
        off_t offset;
        size_t length;
        ssize_t result;
        std::vector<io_call> io;
    };
    const read_case cases[] = {
        {10, 100, 100, {{'r', 512, 0}}},
        {10, 1000, 1000, {{'r', 512, 0}, {'r', 512, 512}}},
        {100, 1500, 1500, {{'r', 512, 0}, {'r', 1024, 512}, {'r', 512, 1536}}},
        {512, 1024, 1024, {{'r', 1024, 512}}},
        {1024, 10, 10, {{'r', 512, 1024}}},
        // The head sector is whole but the tail sector lies past the end.
        {4000, 200, 96, {{'r', 512, 3584}, {'r', 512, 4096}}},
        // Nothing but a head beyond the end.
        {5000, 10, 0, {{'r', 512, 4608}}},
    };
    for (const auto &rc : cases) {
        std::vector<uint8_t> buffer(rc.length, 0xee);
        take_io();
        EXPECT_EQ(jt_pread(d, buffer.data(), rc.length, rc.offset), rc.result) << rc.offset;
        EXPECT_EQ(take_io(), rc.io) << rc.offset;
        for (ssize_t i = 0; i < rc.result; ++i)
            ASSERT_EQ(buffer[size_t(i)], data[size_t(rc.offset + i)]) << rc.offset << "+" << i;
    }
    jt_fd_set_system_calls(nullptr);
    cache_release(d);
}

TEST_F(FileDescriptor, CharacterDeviceWritesReadModifyWritePartialSectors) {
    struct write_case {
        off_t offset;
        size_t length;
        size_t write_limit;
        ssize_t result;
        std::vector<io_call> io;
    };
    const write_case cases[] = {
        {10, 100, SIZE_MAX, 100, {{'r', 512, 0}, {'w', 512, 0}}},
        {100,
         1500,
         SIZE_MAX,
         1500,
         {{'r', 512, 0}, {'w', 512, 0}, {'w', 1024, 512}, {'r', 512, 1536}, {'w', 512, 1536}}},
        {1024, 512, SIZE_MAX, 512, {{'w', 512, 1024}}},
        // Short sector writes count only the caller's bytes that got through.
        {10, 100, 50, 40, {{'r', 512, 0}, {'w', 512, 0}}},
        {10, 100, 8, 0, {{'r', 512, 0}, {'w', 512, 0}}},
        {10, 600, 300, 290, {{'r', 512, 0}, {'w', 512, 0}}},
        // A short middle write is carried on where it stopped.
        {0, 600, 300, 600, {{'w', 512, 0}, {'w', 212, 300}, {'r', 512, 512}, {'w', 512, 512}}},
        // A tail sector past the end cannot be read: nothing more is written.
        {4000, 200, SIZE_MAX, 96, {{'r', 512, 3584}, {'w', 512, 3584}, {'r', 512, 4096}}},
    };
    for (const auto &wc : cases) {
        std::string p = path("device" + std::to_string(wc.offset) + "_" +
                             std::to_string(wc.length) + "_" + std::to_string(wc.write_limit));
        auto model = pattern(4096);
        write_file(p, model);
        cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDWR);
        ASSERT_NE(d, nullptr);
        reinterpret_cast<jt_file_descriptor *>(d)->flags |= JT_FD_CHARACTER_DEVICE;
        auto fresh = pattern(wc.length, 99);
        take_io();
        g_write_limit = wc.write_limit;
        jt_fd_set_system_calls(&g_recording_calls);
        EXPECT_EQ(jt_pwrite(d, fresh.data(), wc.length, wc.offset), wc.result) << wc.offset;
        jt_fd_set_system_calls(nullptr);
        g_write_limit = SIZE_MAX;
        EXPECT_EQ(take_io(), wc.io) << wc.offset << " " << wc.length;
        cache_release(d);
        if (wc.write_limit == SIZE_MAX) {
            // Bytes around the caller's are kept as they were.
            for (ssize_t i = 0; i < wc.result; ++i) model[size_t(wc.offset + i)] = fresh[size_t(i)];
            EXPECT_EQ(read_file(p), model) << wc.offset;
        }
    }
}

int g_progress_total = -1;
int record_progress(uint64_t total, uint64_t moved, void *) {
    g_progress_total = int(total == moved ? total : 0);
    return 0;
}

TEST_F(FileDescriptor, BlockMoveRequestIsTriedOnceAndNeverAgainAfterEnotty) {
    std::string p = path("image");
    write_file(p, pattern(65536));
    struct move_case {
        const char *name;
        uint32_t mode;
        int answer;
        int results[2];
        int errnos[2];
        int requests;
        uint32_t mode_after;
    };
    const move_case cases[] = {
        {"try, no such request", JT_FD_MOVE_TRY, ENOTTY, {0, 0}, {0, 0}, 1, JT_FD_MOVE_NEVER},
        {"try, request works", JT_FD_MOVE_TRY, 0, {0, 0}, {0, 0}, 2, JT_FD_MOVE_ALWAYS},
        {"try, request fails", JT_FD_MOVE_TRY, EIO, {-1, -1}, {EIO, EIO}, 2, JT_FD_MOVE_ALWAYS},
        {"new descriptor", JT_FD_MOVE_NEVER, 0, {0, 0}, {0, 0}, 0, JT_FD_MOVE_NEVER},
        {"enabled", JT_FD_MOVE_ALWAYS, ENOTTY, {-1, -1}, {ENOTTY, ENOTTY}, 2, JT_FD_MOVE_ALWAYS},
    };
    jt_fd_set_system_calls(&g_recording_calls);
    for (const auto &mc : cases) {
        cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDWR);
        ASSERT_NE(d, nullptr);
        auto *fd = reinterpret_cast<jt_file_descriptor *>(d);
        EXPECT_EQ(fd->move_mode.load(), JT_FD_MOVE_NEVER) << mc.name;
        if (mc.mode == JT_FD_MOVE_ALWAYS)
            jt_fd_enable_move_ioctl(d);
        else
            fd->move_mode = mc.mode;
        g_move_requests = 0;
        g_move_answer = mc.answer;
        cache_move_options options{};
        options.block_size = 4096;
        options.flags = CACHE_MOVE_COPY_NOTHING | CACHE_MOVE_VERIFY;
        options.progress_callback = record_progress;
        for (int i = 0; i < 2; ++i) {
            g_progress_total = -1;
            errno = 0;
            EXPECT_EQ(cache_move(d, 0, 16384, 3 * 4096 + 100, &options), mc.results[i])
                << mc.name << " move " << i;
            if (mc.results[i] != 0) {
                EXPECT_EQ(errno, mc.errnos[i]) << mc.name;
            }
            bool copied = fd->move_mode.load() == JT_FD_MOVE_NEVER;
            if (copied) {
                EXPECT_EQ(g_progress_total, 3) << mc.name; // copy-nothing reports done
            }
        }
        EXPECT_EQ(g_move_requests.load(), mc.requests) << mc.name;
        EXPECT_EQ(fd->move_mode.load(), mc.mode_after) << mc.name;
        if (mc.requests) {
            EXPECT_EQ(g_last_record.source, 0u);
            EXPECT_EQ(g_last_record.length, 3u * 4096); // whole blocks only
            EXPECT_EQ(g_last_record.destination, 16384u);
            EXPECT_EQ(g_last_record.mode, 3u);
        }
        cache_release(d);
    }
    jt_fd_set_system_calls(nullptr);
    // The file is untouched: copy-nothing copies nothing.
    EXPECT_EQ(read_file(p), pattern(65536));
}

TEST_F(FileDescriptor, OpenRelatedAndReplacingTheDescriptor) {
    std::string a = path("a"), b = path("b");
    write_file(a, std::vector<uint8_t>(100, 'a'));
    write_file(b, std::vector<uint8_t>(100, 'b'));
    cache_ref d = jt_fd_open(nullptr, (dir_ + "/a").c_str(), O_RDWR);
    ASSERT_NE(d, nullptr);

    cache_ref related = cache_open_related(d, "b", 1);
    ASSERT_NE(related, nullptr);
    EXPECT_STREQ(jt_fd_path(related), b.c_str()); // one '/' before the name
    EXPECT_FALSE(jt_fd_is_writable(related));
    uint8_t byte = 0;
    ASSERT_EQ(cache_read(related, 0, &byte, 1), 0);
    EXPECT_EQ(byte, 'b');
    cache_release(related);
    related = cache_open_related(d, b.c_str(), 0); // absolute: as given
    ASSERT_NE(related, nullptr);
    EXPECT_TRUE(jt_fd_is_writable(related));
    cache_release(related);
    std::string long_name(2000, 'x');
    errno = 0;
    EXPECT_EQ(cache_open_related(d, long_name.c_str(), 0), nullptr);
    EXPECT_NE(errno, 0);
    cache_release(d);

    // A plain descriptor given a new one keeps its number and reads the new file.
    int fd = ::open(a.c_str(), O_RDONLY);
    cache_ref plain = jt_fd_create_with_fd(fd);
    ASSERT_NE(plain, nullptr);
    jt_set_file_descriptor(plain, ::open(b.c_str(), O_RDONLY));
    EXPECT_EQ(jt_fd_fileno(plain), fd);
    ASSERT_EQ(cache_read(plain, 0, &byte, 1), 0);
    EXPECT_EQ(byte, 'b');
    cache_release(plain);
    EXPECT_EQ(count_open(dir_), 0);
}

} // namespace

namespace {

// Zeroing a range of an image file reads back as written zeros would: on the
// disk's file system and on tmpfs, which cannot zero a range but can punch a
// hole inside the file (past its end the descriptor writes zeros).
TEST_F(FileDescriptor, ZeroRangeOfAnImageFileReadsBackAsZeros) {
    std::vector<std::string> folders = {dir_};
    std::string shm = "/dev/shm/jt_fd_zero_XXXXXX";
    const bool have_shm = mkdtemp(shm.data()) != nullptr;
    if (have_shm) folders.push_back(shm + "/");
    struct zero_case {
        uint64_t offset, length;
    };
    const zero_case cases[] = {
        {65536, 131072},        // whole pages inside
        {100, 5000},            // partial sectors
        {1048576 - 1000, 9000}, // across the end: the file grows
        {3000, 0},              // nothing
    };
    for (const std::string &folder : folders) {
        SCOPED_TRACE(folder);
        const std::string p = folder + "image";
        auto model = pattern(1048576);
        write_file(p, model);
        cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDWR);
        ASSERT_NE(d, nullptr);
        for (const zero_case &c : cases) {
            SCOPED_TRACE(c.offset);
            take_io();
            jt_fd_set_system_calls(&g_recording_calls);
            ASSERT_EQ(cache_zero_range(d, c.offset, c.length), 0);
            jt_fd_set_system_calls(nullptr);
            const auto io = take_io();
            if (c.offset + c.length > model.size()) model.resize(c.offset + c.length);
            std::fill_n(model.begin() + long(c.offset), c.length, 0);
            EXPECT_EQ(cache_size(d), model.size());
            std::vector<uint8_t> back(model.size());
            ASSERT_EQ(cache_read(d, 0, back.data(), back.size()), 0);
            EXPECT_EQ(back, model);
            // Inside the file no zeros pass through a write.
            if (c.offset + c.length <= 1048576) {
                EXPECT_TRUE(io.empty());
            }
        }
        errno = 0;
        EXPECT_EQ(cache_zero_range(d, uint64_t(INT64_MAX), 2), -1);
        EXPECT_EQ(errno, EINVAL);
        cache_release(d);
        EXPECT_EQ(read_file(p), model);
    }
    if (have_shm) {
        const std::string command = "rm -rf '" + shm + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

} // namespace

namespace {

std::atomic<int> g_full_syncs{0}, g_data_syncs{0}, g_failing_syncs{0};
int counting_fsync(int fd) {
    ++g_full_syncs;
    if (g_failing_syncs > 0) {
        --g_failing_syncs;
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}
int counting_fdatasync(int fd) {
    ++g_data_syncs;
    return ::fdatasync(fd);
}

// A sync with nothing written since the descriptor's last successful one is
// left out; every other one reaches the system: after a write through this
// descriptor or another one, a size change or a zeroed range, the first sync
// of a descriptor, and after a sync that failed.
TEST_F(FileDescriptor, SyncIsLeftOutOnlyWhenNothingWasWrittenSinceTheLastOne) {
    const std::string p = path("image");
    write_file(p, pattern(65536));
    jt_fd_set_sync_calls(counting_fsync, counting_fdatasync);
    cache_ref d = jt_fd_open(nullptr, p.c_str(), O_RDWR);
    cache_ref other = jt_fd_open(nullptr, p.c_str(), O_RDWR);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(other, nullptr);
    const std::vector<uint8_t> data = pattern(4096, 7);
    const iovec buffers[] = {{const_cast<uint8_t *>(data.data()), 2048},
                             {const_cast<uint8_t *>(data.data()) + 2048, 2048}};
    struct step {
        const char *what;
        std::function<int()> call;
        int full, data; // syncs that reach the system
    };
    const step steps[] = {
        {"first sync", [&] { return cache_sync(d); }, 1, 0},
        {"again, nothing written", [&] { return cache_sync(d); }, 0, 0},
        {"write", [&] { return cache_write(d, 0, data.data(), data.size()); }, 0, 0},
        {"flush after a write", [&] { return cache_flush(d); }, 0, 1},
        {"sync after the flush", [&] { return cache_sync(d); }, 0, 0},
        {"other's first sync", [&] { return cache_sync(other); }, 1, 0},
        {"write through the other", [&] { return cache_write(other, 8192, data.data(), 512); }, 0,
         0},
        {"sync after the other's write", [&] { return cache_sync(d); }, 1, 0},
        {"vectored write", [&] { return jt_fd_writev(d, 4096, buffers, 2); }, 0, 0},
        {"sync after it", [&] { return cache_sync(d); }, 1, 0},
        {"zeroed range", [&] { return cache_zero_range(d, 16384, 8192); }, 0, 0},
        {"sync after it", [&] { return cache_sync(d); }, 1, 0},
        {"size change", [&] { return cache_set_size(d, 131072); }, 0, 0},
        {"flush after it", [&] { return cache_flush(d); }, 0, 1},
        {"write", [&] { return cache_write(d, 0, data.data(), 512); }, 0, 0},
        {"failing sync",
         [&] {
             g_failing_syncs = 1;
             return cache_sync(d) == -1 ? 0 : -1;
         },
         1, 0},
        {"sync after the failure", [&] { return cache_sync(d); }, 1, 0},
        {"then nothing left", [&] { return cache_flush(d); }, 0, 0},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        const int full = g_full_syncs, data_syncs = g_data_syncs;
        EXPECT_EQ(s.call(), 0);
        EXPECT_EQ(g_full_syncs - full, s.full);
        EXPECT_EQ(g_data_syncs - data_syncs, s.data);
    }
    jt_fd_set_sync_calls(nullptr, nullptr);
    cache_release(other);
    cache_release(d);
}

} // namespace
