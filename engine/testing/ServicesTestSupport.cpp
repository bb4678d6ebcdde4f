/*
 * Hands a builder image to a controller as its open volume, loads the free-block set and extent
 * map from it, and runs test code on the controller's worker. openInController has to come first,
 * since loadFreeSetAndMap gives up unless the holder has an open volume. The lock probe keeps its
 * target, counters and saved hook in file-level variables, because the assertion hook is a plain
 * function without context; only one probe may live at a time.
 */
#include "engine/testing/ServicesTestSupport.h"

#include "engine/testing/EngineTestSupport.h"

#include "DiskServices/JTDiskArbitration.h"
#include "InterfaceKit/JTBitmap.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include "JTApp/JTException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <thread>

namespace services_test {

QString hfsDiskName() {
    return QStringLiteral("sdx1");
}

void useMemoryBackend() {
    // The engine tests' one back end, with the same disks.
    engine_test::diskBackend();
}

HFSVolume *openInController(QVDiskController *controller, const std::string &image, uint64_t size,
                            const char *mode) {
    controller->setDiskByName(hfsDiskName());
    auto holder = controller->diskVolumeHolder();
    if (!holder) return nullptr;
    cache_ref fd = jt_fd_open(nullptr, image.c_str(), mode[1] == '+' ? O_RDWR : O_RDONLY);
    if (!fd) return nullptr;
    HFSVolume *volume = hfs_open(fd, 0, 0, size, mode);
    cache_release(fd);
    if (!volume) return nullptr;
    // The holder's old volume is closed only once the new one has opened, so a failed open does
    // not take it away.
    holder->close();
    holder->setHFSVolume(volume);
    controller->forgetScratchFile();
    return volume;
}

void closeInController(QVDiskController *controller) {
    auto holder = controller->diskVolumeHolder();
    if (holder) holder->close();
}

bool loadFreeSetAndMap(QVDiskController *controller) {
    auto holder = controller->diskVolumeHolder();
    if (!holder || !holder->hfsVolume()) return false;
    const std::vector<uint8_t> bits = allocationBits(holder->hfsVolume());
    if (bits.empty()) return false;
    tree_bitmap *set = tb_create();
    if (!set) return false;
    if (tb_init_from_bitmap(set, bits.data(), hfs_total_blocks(holder->hfsVolume()), true) < 0) {
        // Until setBitmap takes the set over below, it belongs to this function and has to be
        // destroyed on failure.
        tb_destroy(set);
        return false;
    }
    controller->setBitmap(std::make_unique<JTBitmap>(set));
    auto map = holder->extentMap();
    if (!map->buildExtentMapWithBitmap(nullptr, false, nullptr)) return false;
    controller->setExtentMap(map);
    return true;
}

bool volumeLockIsFree(HFSVolume *volume) {
    bool free = false;
    // The attempt needs another thread: the caller may hold the lock itself. The join makes `free`
    // final before it is read.
    std::thread([&] {
        free = hfs_fs_trylock_real(volume, __FILE__, __LINE__);
        if (free) hfs_fs_unlock(volume);
    }).join();
    return free;
}

namespace {

HFSVolume *probedVolume = nullptr;
std::atomic<int> probeReports{0}, probeReportsWithTheLockFree{0};
JTAssertionHook probeSavedHook = nullptr;

void probeVolumeLock(const QString &, const char *, const char *, int) {
    ++probeReports;
    if (probedVolume && volumeLockIsFree(probedVolume)) ++probeReportsWithTheLockFree;
}

} // namespace

VolumeLockProbe::VolumeLockProbe(HFSVolume *volume) {
    probedVolume = volume;
    probeReports = probeReportsWithTheLockFree = 0;
    probeSavedHook = JTSetAssertionHook(probeVolumeLock);
}

VolumeLockProbe::~VolumeLockProbe() {
    JTSetAssertionHook(probeSavedHook);
    probedVolume = nullptr;
}

int VolumeLockProbe::reports() const {
    return probeReports.load();
}

int VolumeLockProbe::reportsWithTheLockFree() const {
    return probeReportsWithTheLockFree.load();
}

void WorkerController::runOnWorker(std::function<void()> work) {
    job_ = std::move(work);
    // Read before the job is queued; a quick job could otherwise raise the count first, and the
    // wait would never see it change.
    const int before = done_.load();
    readDiskInBackground(hfsDiskName());
    ASSERT_TRUE(engine_test::waitUntil([&] { return done_.load() != before && !isBusy(); }))
        << "the work did not end within " << engine_test::kWorkerWaitBound.count() << " s";
    ASSERT_EQ(done_.load(), before + 1);
}

bool WorkerController::readDiskWithName(const QString *) {
    try {
        if (job_) job_();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "the job raised: " << e.what();
    }
    // Counted after a caught exception too, so that runOnWorker returns at once instead of waiting
    // out its bound.
    ++done_;
    return true;
}

} // namespace services_test
