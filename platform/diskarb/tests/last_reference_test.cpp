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
    auto backend = LinuxBackend::create(state.path, sysfs.path, true);
    auto session = Session::create(backend);
    Handover h;
    // No dispatcher: the callback runs on the watcher thread itself.
    session->on_disk_appeared([&](const DADisk &) { h.on_thread(); });
    std::weak_ptr<Backend> weak = backend;
    add_fake_disk(sysfs.path, "fake0");
    ASSERT_EQ(h.reached.get_future().wait_for(10s), std::future_status::ready)
        << "the watcher did not announce the disk";
    session.reset();
    backend.reset();
    h.dropped.set_value();
    EXPECT_TRUE(wait_gone(weak, 10s));
    // A poll period and more for a watcher that went on into freed memory.
    std::this_thread::sleep_for(400ms);
}

TEST(LastReference, DroppedDuringAnOperationCompletion) {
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
    std::this_thread::sleep_for(100ms);
}

} // namespace
