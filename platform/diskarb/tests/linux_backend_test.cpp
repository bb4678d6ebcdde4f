// The Linux back end against this machine. Tests that attach loop devices
// need root and a kernel that gives them; without either they skip and say why.
#include "platform/diskarb/da_log.h"
#include "platform/diskarb/disk_name.h"
#include "platform/diskarb/linux_backend.h"
#include "platform/diskarb/mount_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace diskarb;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/diskarb-linux-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { EXPECT_EQ(system(("rm -rf " + path).c_str()), 0); }
};

Result finish(std::function<void(Completion)> start) {
    std::promise<Result> p;
    start([&](const DADisk &, const Result &r) { p.set_value(r); });
    auto f = p.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return Dissenter{0, "no completion"};
    return f.get();
}

TEST(LinuxBackend, ListsTheMachinesDevicesWithSysfsSizes) {
    // The machine's devices with their sizes, read before and after the back
    // end's own listing: other programs (other tests) attach and detach loop
    // devices meanwhile, so only a device that stayed the same is compared,
    // and every listed device must have been there at one of the two times.
    auto listing = [] {
        std::map<std::string, uint64_t> out;
        DIR *dir = opendir("/sys/class/block");
        if (!dir) return out;
        while (dirent *e = readdir(dir)) {
            std::string n = e->d_name;
            if (n[0] == '.') continue;
            std::ifstream size("/sys/class/block/" + n + "/size");
            uint64_t sectors = 0;
            if (size >> sectors && sectors > 0) out[n] = sectors;
        }
        closedir(dir);
        return out;
    };
    TempDir state;
    auto before = listing();
    auto backend = LinuxBackend::create(state.path, "/sys", false);
    auto names = backend->disk_names();
    auto after = listing();
    ASSERT_FALSE(before.empty());
    for (const auto &n : names)
        EXPECT_TRUE(before.count(n) || after.count(n)) << n << " is not a device here";
    size_t stable = 0;
    for (const auto &[n, sectors] : before) {
        auto later = after.find(n);
        if (later == after.end() || later->second != sectors) continue;
        SCOPED_TRACE(n);
        stable++;
        auto d = backend->describe(n);
        ASSERT_TRUE(d) << "not listed";
        EXPECT_EQ(desc_number(*d, kDADiskDescriptionMediaSizeKey), sectors * 512);
        EXPECT_EQ(desc_string(*d, kDADiskDescriptionDevicePathKey), "/dev/" + n);
        EXPECT_EQ(desc_bool(*d, kDADiskDescriptionMediaWholeKey), dn_partition_number(n) == 0);
    }
    EXPECT_GT(stable, 0u);
}

TEST(LinuxBackend, DamagedTableLinesAreLoggedOnceAndSkipped) {
    TempDir state;
    std::vector<std::string> log;
    da_set_log_sink([&](const std::string &l) { log.push_back(l); });
    {
        std::ofstream t(state.path + "/mounts");
        t << "/dev/nosuch\t/mnt/x\thfs\n" // three fields
          << "/dev/nosuch2\t/mnt/y\thfs\t0x0\n";
    }
    auto backend = LinuxBackend::create(state.path, "/sys", false);
    backend->rescan();
    backend->rescan();
    da_set_log_sink({});
    EXPECT_THAT(log, ::testing::ElementsAre("mount table: skipping damaged line 1"));
}

TEST(LinuxBackend, UnreadableSysfsIsNotAvailable) {
    TempDir state;
    try {
        LinuxBackend::create(state.path, "/nonexistent-sysfs", false);
        FAIL() << "no exception";
    } catch (const NotAvailable &e) {
        EXPECT_STREQ(e.what(), "diskArbitrationNotAvailable");
    }
}

TEST(LinuxBackend, WithoutPrivilegesAnImageIsAnImageDiskAndMountIsRefused) {
    if (geteuid() == 0) GTEST_SKIP() << "runs as root: images attach as loop devices";
    TempDir state;
    auto backend = LinuxBackend::create(state.path, "/sys", false);
    std::string img = state.path + "/hfs.img";
    ASSERT_EQ(
        system(("zstd -qdc " KORVANE_SOURCE_DIR "/testdata/hfsplus/macos-made.img.zst > " + img)
                   .c_str()),
        0);
    std::string name = backend->attach_image(img);
    EXPECT_EQ(name, "image0");
    auto d = backend->describe(name);
    ASSERT_TRUE(d);
    EXPECT_EQ(desc_string(*d, kDADiskDescriptionVolumeKindKey), "hfs");
    auto session = Session::create(backend);
    auto r =
        finish([&](Completion c) { session->mount(*session->disk_from_bsd_name(name), "", 0, c); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, kDAReturnNotPrivileged);
}

// Attaches with losetup, as another program would, so that the watcher has to
// notice. Returns the loop device's name, empty when the kernel refuses.
std::string losetup(const std::string &image) {
    std::string dev = run("losetup -f --show -P " + image + " 2>/dev/null");
    return dev.rfind("/dev/", 0) == 0 ? dev.substr(5) : "";
}

// Runs one RootLoopOtherProcess test in this test program started afresh
// (not a fork: a forked copy of a process whose watcher threads run can
// inherit their state half changed); its exit status, -1 when it failed.
int other_process(const std::string &test, std::vector<std::string> env) {
    std::string filter = "--gtest_filter=RootLoopOtherProcess." + test;
    char *argv[] = {const_cast<char *>("diskarb_tests"), filter.data(), nullptr};
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct RootLoopTest : ::testing::Test {
    TempDir state;
    std::shared_ptr<LinuxBackend> backend;
    ThreadDispatcher thread{"Disk Arbitration"};
    std::shared_ptr<Session> session;
    std::mutex lock;
    std::condition_variable event;
    uint64_t events = 0;
    std::vector<std::string> appeared, disappeared, changed;
    // Loop devices this test attached, with their images.
    std::vector<std::pair<std::string, std::string>> loops;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices";
        if (access("/dev/loop-control", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/loop-control on this machine";
        backend = LinuxBackend::create(state.path, "/sys", true);
        session = Session::create(backend);
        session->schedule(&thread);
        session->on_disk_appeared([this](const DADisk &d) { note(appeared, d.bsd_name()); });
        session->on_disk_disappeared([this](const DADisk &d) { note(disappeared, d.bsd_name()); });
        session->on_description_changed(
            [this](const DADisk &, const std::vector<std::string> &) { note(changed, {}); });
    }
    void note(std::vector<std::string> &list, const std::string &name) {
        {
            std::lock_guard<std::mutex> g(lock);
            list.push_back(name);
            events++;
        }
        event.notify_all();
    }
    // Waits until the predicate holds, looking again after every event the
    // session delivers (the watcher rescans at least every quarter second, so
    // a change is always announced). The limit is generous: on a loaded
    // machine the announcement may be late, and a late one is not a fault.
    template <class F> bool await(F pred, std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            uint64_t before;
            {
                std::lock_guard<std::mutex> g(lock);
                before = events;
            }
            if (pred()) return true;
            std::unique_lock<std::mutex> g(lock);
            if (!event.wait_until(g, end, [&] { return events != before; })) return false;
        }
    }
    // Whether the session knows the disk now, backed by this image: a loop
    // name may have been announced before for an earlier holder, or may still
    // count as gone from that holder's detach.
    bool backed_by(const std::string &name, const std::string &image) {
        auto disk = session->disk_from_bsd_name(name);
        auto d = disk ? session->describe(*disk) : std::nullopt;
        return d && desc_string(*d, kDADiskDescriptionImagePathKey) == image;
    }
    bool known(const std::string &name) { return session->disk_from_bsd_name(name).has_value(); }
    void TearDown() override {
        // Only a device still backed by our image is ours: one we ejected may
        // already serve another test or program under the same name.
        for (const auto &[l, image] : loops) {
            std::ifstream backing("/sys/class/block/" + l + "/loop/backing_file");
            std::string file;
            std::getline(backing, file);
            if (file == image) run("losetup -d /dev/" + l + " 2>/dev/null");
        }
        if (backend) backend->settle();
        if (session) session->invalidate();
        session.reset();
        thread.stop();
        backend.reset();
    }
    // Whether the name was announced after the first `from` events: a loop
    // name may have come and gone before, for an earlier holder.
    bool seen(std::vector<std::string> &list, const std::string &name, size_t from = 0) {
        std::lock_guard<std::mutex> g(lock);
        return from < list.size() && std::find(list.begin() + from, list.end(), name) != list.end();
    }
    // The description of a disk by name; an empty one (and a failure) when
    // there is no such disk.
    Description describe(const std::string &name) {
        auto disk = session->disk_from_bsd_name(name);
        auto d = disk ? session->describe(*disk) : std::nullopt;
        if (!d) ADD_FAILURE() << "no disk " << name;
        return d ? *d : Description{};
    }
    size_t mark(std::vector<std::string> &list) {
        std::lock_guard<std::mutex> g(lock);
        return list.size();
    }
    std::string hfs_image(const std::string &name) {
        std::string img = state.path + "/" + name;
        EXPECT_EQ(
            system(("zstd -qdc " KORVANE_SOURCE_DIR "/testdata/hfsplus/macos-made.img.zst > " + img)
                       .c_str()),
            0);
        return img;
    }
    std::string ext4_image(const std::string &name) {
        std::string img = state.path + "/" + name;
        EXPECT_EQ(system(("truncate -s 8M " + img + " && mkfs.ext4 -q -L Ext4Vol " + img).c_str()),
                  0);
        return img;
    }

    // Mounting the HFS+ disk adds a simulated mount a child process sees;
    // unmounting removes it.
    void simulated_mount_round_trip(const std::string &name) {
        auto found = session->disk_from_bsd_name(name);
        ASSERT_TRUE(found) << name;
        auto disk = *found;
        auto r = finish([&](Completion c) { session->mount(disk, "", 0, c); });
        ASSERT_FALSE(r) << r->text;
        std::string at = state.path + "/volumes/hfsplus_test";
        EXPECT_EQ(desc_string(describe(name), kDADiskDescriptionVolumePathKey), at);
        struct stat st;
        EXPECT_EQ(stat(at.c_str(), &st), 0);
        EXPECT_EQ(other_process("SeesTheSimulatedMount",
                                {"KORVANE_TEST_DISK=" + name, "KORVANE_TEST_STATE=" + state.path,
                                 "KORVANE_TEST_MOUNT_POINT=" + at}),
                  0);
        r = finish([&](Completion c) { session->unmount(disk, 0, c); });
        ASSERT_FALSE(r) << r->text;
        std::vector<MountEntry> t;
        ASSERT_EQ(mt_read(state.path, t), 0);
        EXPECT_TRUE(t.empty());
        EXPECT_NE(stat(at.c_str(), &st), 0);
        EXPECT_EQ(desc_string(describe(name), kDADiskDescriptionVolumePathKey), "");
        r = finish([&](Completion c) { session->unmount(disk, 0, c); });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kDAReturnNotMounted);
    }

    // The ext4 disk mounts for real.
    void real_mount_round_trip(const std::string &name) {
        auto found = session->disk_from_bsd_name(name);
        ASSERT_TRUE(found) << name;
        auto disk = *found;
        auto r = finish([&](Completion c) { session->mount(disk, "", 0, c); });
        ASSERT_FALSE(r) << r->text;
        std::string at = state.path + "/volumes/Ext4Vol";
        std::vector<MountInfo> m;
        ASSERT_EQ(mountinfo_read(m), 0);
        bool mounted = false;
        for (const auto &e : m) mounted |= e.mount_point == at && e.source == "/dev/" + name;
        EXPECT_TRUE(mounted);
        std::vector<MountEntry> t;
        ASSERT_EQ(mt_read(state.path, t), 0);
        EXPECT_TRUE(t.empty());
        r = finish([&](Completion c) { session->unmount(disk, 0, c); });
        ASSERT_FALSE(r) << r->text;
        ASSERT_EQ(mountinfo_read(m), 0);
        for (const auto &e : m) EXPECT_NE(e.mount_point, at);
    }
};

// The other processes of the checks below; skipped in a plain run.
TEST(RootLoopOtherProcess, ClaimIsRefused) {
    const char *disk = getenv("KORVANE_TEST_DISK");
    const char *state = getenv("KORVANE_TEST_STATE");
    if (!disk || !state) GTEST_SKIP() << "the other process of a claim check, started by it";
    auto other = LinuxBackend::create(state, "/sys", false);
    Result r = other->do_claim(disk);
    _exit(r && r->status == kDAReturnExclusiveAccess ? 0 : 1);
}

TEST(RootLoopOtherProcess, SeesTheSimulatedMount) {
    const char *disk = getenv("KORVANE_TEST_DISK");
    const char *state = getenv("KORVANE_TEST_STATE");
    const char *at = getenv("KORVANE_TEST_MOUNT_POINT");
    if (!disk || !state || !at) GTEST_SKIP() << "the other process of a mount check, started by it";
    std::vector<MountEntry> t;
    bool ok = mt_read(state, t) == 0 && t.size() == 1 &&
              t[0].device == std::string("/dev/") + disk && t[0].mount_point == at;
    auto other = LinuxBackend::create(state, "/sys", false);
    auto d = other->describe(disk);
    ok = ok && d && desc_string(*d, kDADiskDescriptionVolumePathKey) == at;
    _exit(ok ? 0 : 1);
}

TEST_F(RootLoopTest, WholeLoopDisksAppearMountAndGo) {
    std::string hfs_img = hfs_image("hfs.img"), ext_img = ext4_image("ext4.img");
    std::string hfs = losetup(hfs_img);
    if (hfs.empty()) GTEST_SKIP() << "the kernel refused a loop device";
    loops.emplace_back(hfs, hfs_img);
    std::string ext = losetup(ext_img);
    ASSERT_FALSE(ext.empty());
    loops.emplace_back(ext, ext_img);
    auto attached = std::chrono::steady_clock::now();
    ASSERT_TRUE(await([&] { return backed_by(hfs, hfs_img) && backed_by(ext, ext_img); }))
        << "loop devices " << hfs << " and " << ext << " did not appear";
    auto took = std::chrono::steady_clock::now() - attached;
    EXPECT_LT(took, 2s) << "announced after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";

    auto d = describe(hfs);
    EXPECT_EQ(desc_string(d, kDADiskDescriptionVolumeKindKey), "hfs");
    EXPECT_EQ(desc_string(d, kDADiskDescriptionVolumeNameKey), "hfsplus_test");
    EXPECT_EQ(desc_string(d, kDADiskDescriptionVolumeUUIDKey),
              "AA87CDC6-8430-343D-A2A3-4CF46521E8F8");
    EXPECT_EQ(desc_string(d, kDADiskDescriptionDeviceModelKey), "Disk Image");
    EXPECT_EQ(desc_string(d, kDADiskDescriptionImagePathKey), state.path + "/hfs.img");
    EXPECT_TRUE(desc_bool(d, kDADiskDescriptionMediaWholeKey));
    d = describe(ext);
    EXPECT_EQ(desc_string(d, kDADiskDescriptionVolumeKindKey), "ext4");
    EXPECT_EQ(desc_string(d, kDADiskDescriptionVolumeNameKey), "Ext4Vol");

    simulated_mount_round_trip(hfs);
    real_mount_round_trip(ext);

    // A claim held here is refused to another process.
    auto found = session->disk_from_bsd_name(hfs);
    ASSERT_TRUE(found);
    auto disk = *found;
    ASSERT_FALSE(finish([&](Completion c) { session->claim(disk, 0, nullptr, c); }));
    EXPECT_EQ(other_process("ClaimIsRefused",
                            {"KORVANE_TEST_DISK=" + hfs, "KORVANE_TEST_STATE=" + state.path}),
              0);
    session->unclaim(disk);

    // Eject detaches the loop device; the disappearance follows.
    size_t gone = mark(disappeared);
    auto r = finish([&](Completion c) { session->eject(disk, 0, c); });
    ASSERT_FALSE(r) << r->text;
    EXPECT_TRUE(await([&] { return seen(disappeared, hfs, gone); }));
    // Detached by another program: the watcher notices.
    run("losetup -d /dev/" + ext);
    // (Another test may take the name at once: then it is simply no longer ours.)
    EXPECT_TRUE(await([&] { return seen(disappeared, ext, gone) || !backed_by(ext, ext_img); }));
}

TEST_F(RootLoopTest, AttachedImageIsALoopDiskUntilEjected) {
    std::string img = ext4_image("attach.img");
    std::string name = backend->attach_image(img);
    if (name.empty()) GTEST_SKIP() << "the kernel refused a loop device: " << strerror(errno);
    loops.emplace_back(name, img);
    EXPECT_EQ(name.rfind("loop", 0), 0u) << name;
    auto disk = session->disk_from_bsd_name(name);
    ASSERT_TRUE(disk);
    auto d = describe(name);
    EXPECT_EQ(desc_string(d, kDADiskDescriptionDeviceModelKey), "Disk Image");
    EXPECT_EQ(desc_string(d, kDADiskDescriptionImagePathKey), img);
    EXPECT_EQ(desc_string(d, kDADiskDescriptionVolumeKindKey), "ext4");
    EXPECT_EQ(desc_number(d, kDADiskDescriptionMediaSizeKey), 8u << 20);
    std::ifstream scan("/sys/class/block/" + name + "/loop/partscan");
    int partscan = 0;
    scan >> partscan;
    EXPECT_EQ(partscan, 1);
    auto r = finish([&](Completion c) { session->eject(*disk, 0, c); });
    ASSERT_FALSE(r) << r->text;
    // Detached (another test may have the name again at once: not ours then).
    // A probe of the new device (udev, another test's scan) may still hold it
    // open: the kernel lets it go with that last handle.
    EXPECT_TRUE(await([&] { return !backed_by(name, img); }));
    // Not a loop or image disk: eject is not ours to do.
    auto first = session->disks();
    for (const auto &other : first) {
        auto od = session->describe(other);
        if (!od || desc_string(*od, kDADiskDescriptionDeviceModelKey) == "Disk Image") continue;
        r = finish([&](Completion c) { session->eject(other, 0, c); });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, kDAReturnUnsupported);
        break;
    }
}

TEST_F(RootLoopTest, EjectWhileAnotherHandleHoldsTheDeviceReturnsAtOnce) {
    // The kernel only marks a device held open elsewhere to clear on its
    // last close: the eject must not wait for a disappearance that cannot
    // come (it used to pass a whole second), and the device goes with the
    // last handle.
    std::string img = ext4_image("held.img");
    std::string name = backend->attach_image(img);
    if (name.empty()) GTEST_SKIP() << "the kernel refused a loop device: " << strerror(errno);
    loops.emplace_back(name, img);
    auto disk = session->disk_from_bsd_name(name);
    ASSERT_TRUE(disk);
    const int held = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    const auto start = std::chrono::steady_clock::now();
    auto r = finish([&](Completion c) { session->eject(*disk, 0, c); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r) << r->text;
    EXPECT_LT(took, 1s);
    close(held);
    EXPECT_TRUE(await([&] { return !backed_by(name, img); }));
}

TEST_F(RootLoopTest, GptImageWithHfsAndExt4Partitions) {
    std::string img = state.path + "/gpt.img";
    std::string hfs = hfs_image("hfs.img");
    std::string ext = ext4_image("ext4.img");
    // 1 MiB of GPT room, then partitions of 8 MiB (HFS+ type) and 8 MiB (Linux).
    ASSERT_EQ(system(("truncate -s 18M " + img +
                      " && printf 'label: gpt\\nstart=2048, size=16384, "
                      "type=48465300-0000-11AA-AA11-00306543ECAC\\nstart=18432, size=16384, "
                      "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q " +
                      img + " >/dev/null 2>&1")
                         .c_str()),
              0);
    ASSERT_EQ(system(("dd if=" + hfs + " of=" + img +
                      " bs=512 seek=2048 conv=notrunc status=none && dd if=" + ext + " of=" + img +
                      " bs=512 seek=18432 conv=notrunc status=none")
                         .c_str()),
              0);
    std::string loop = losetup(img);
    if (loop.empty()) GTEST_SKIP() << "the kernel refused a loop device";
    loops.emplace_back(loop, img);
    std::string p1 = dn_partition_name(loop, 1), p2 = dn_partition_name(loop, 2);
    ASSERT_TRUE(await([&] { return backed_by(loop, img); })) << "no " << loop;
    // The kernel reads the partition table as the device is configured. A
    // kernel built without the GPT parser gives none: partx then adds them
    // through the kernel's own partition calls, as the scan would have.
    if (!await([&] { return known(p1) && known(p2); }, 2s))
        run("partx -a /dev/" + loop + " 2>/dev/null");
    if (!await([&] { return known(p1) && known(p2); }, 5s))
        GTEST_SKIP() << "the kernel gives no partitions of loop devices (no " << p1 << ")";
    auto d1 = describe(p1);
    EXPECT_EQ(desc_string(d1, kDADiskDescriptionVolumeKindKey), "hfs");
    EXPECT_EQ(desc_string(d1, kDADiskDescriptionVolumeNameKey), "hfsplus_test");
    EXPECT_EQ(desc_string(d1, kDADiskDescriptionMediaContentKey),
              "48465300-0000-11AA-AA11-00306543ECAC");
    EXPECT_FALSE(desc_bool(d1, kDADiskDescriptionMediaWholeKey));
    auto part = session->disk_from_bsd_name(p1);
    ASSERT_TRUE(part);
    auto whole = session->whole_disk(*part);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->bsd_name(), loop);
    auto d2 = describe(p2);
    EXPECT_EQ(desc_string(d2, kDADiskDescriptionVolumeKindKey), "ext4");
    simulated_mount_round_trip(p1);
    real_mount_round_trip(p2);
    size_t gone = mark(disappeared);
    run("losetup -d /dev/" + loop);
    EXPECT_TRUE(await([&] {
        return (seen(disappeared, loop, gone) || !backed_by(loop, img)) &&
               (seen(disappeared, p1, gone) || !known(p1));
    }));
}

} // namespace
