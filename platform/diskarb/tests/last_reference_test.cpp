// A back end whose last reference goes while one of its own threads is busy
// for it: the watcher announcing a disk, the operation thread completing an
// operation. The back end is then freed on that thread, which must not touch
// it afterwards (ASan reports a use after free if it does).
#include "platform/diskarb/linux_backend.h"
#include "platform/diskarb/memory_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace diskarb;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/diskarb-lastref-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A disk of a fake sysfs: just enough for the back end to list it.
void add_fake_disk(const std::string &sysfs, const std::string &name) {
    std::string dir = sysfs + "/class/block/" + name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/size") << "2048\n";
    std::ofstream(dir + "/dev") << "250:0\n";
}

// Threads of this process with the name.
int threads_named(const std::string &name) {
    int n = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string c;
        std::getline(comm, c);
        n += c == name;
    }
    return n;
}

bool wait_threads(const std::string &name, int count, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (threads_named(name) != count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

template <class Weak> bool wait_gone(const Weak &weak, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!weak.expired()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The callback runs on the back end's thread and holds it there until the
// test has dropped every reference it had; the thread then drops the last.
struct Handover {
    std::promise<void> reached, dropped;
    std::future<void> dropped_future = dropped.get_future();
    std::atomic<bool> once{false};
    void on_thread() {
        if (once.exchange(true)) return;
        reached.set_value();
        dropped_future.wait_for(10s);
    }
};

TEST(LastReference, DroppedDuringAWatcherEvent) {
    TempDir state, sysfs;
    std::filesystem::create_directories(sysfs.path + "/class/block");
    int watchers = threads_named("diskarb watch");
    auto backend = LinuxBackend::create(state.path, sysfs.path, true);
    auto session = Session::create(backend);
    Handover h;
    // No dispatcher: the callback runs on the watcher thread itself.
    session->on_disk_appeared([&](const DADisk &) { h.on_thread(); });
    std::weak_ptr<Backend> weak = backend;
    // Two disks in one rescan: the watcher is still announcing the second
    // when the first announcement has dropped the last reference.
    add_fake_disk(sysfs.path + "/next", "fake0");
    add_fake_disk(sysfs.path + "/next", "fake1");
    std::filesystem::rename(sysfs.path + "/next/class/block", sysfs.path + "/class/block");
    ASSERT_EQ(h.reached.get_future().wait_for(10s), std::future_status::ready)
        << "the watcher did not announce the disks";
    session.reset();
    backend.reset();
    h.dropped.set_value();
    EXPECT_TRUE(wait_gone(weak, 10s));
    EXPECT_TRUE(wait_threads("diskarb watch", watchers, 10s)) << "the watcher did not end";
}

TEST(LastReference, DroppedDuringAnOperationCompletion) {
    int workers = threads_named("diskarb ops");
    auto backend = MemoryBackend::create();
    backend->add_disk("disk1", {});
    auto session = Session::create(backend);
    Handover h;
    // No dispatcher: the completion runs on the operation thread.
    session->mount(*session->disk_from_bsd_name("disk1"), "", 0,
                   [&](const DADisk &, const Result &) { h.on_thread(); });
    std::weak_ptr<Backend> weak = backend;
    ASSERT_EQ(h.reached.get_future().wait_for(10s), std::future_status::ready);
    session.reset();
    backend.reset();
    h.dropped.set_value();
    EXPECT_TRUE(wait_gone(weak, 10s));
    EXPECT_TRUE(wait_threads("diskarb ops", workers, 10s)) << "the operation thread did not end";
}

} // namespace
